// Disk devices as files: one FUSE file system in the run folder with one file per disk
// device that has a drive link, sized as the disk, owned by the user whose request created
// the device, mode 0600. Every read and write of such a file becomes a read or write
// request on the device object (opened as the caller), so the driver's own path handles
// each sector. Requests that do not cover whole sectors are turned into sector-aligned
// read-modify-write under a lock of their disk.
//
// The FUSE requests are served by threads of their own; they never touch the driver's
// control paths, so a mount or dismount that waits for a file system to flush through this
// folder cannot deadlock with it.
#define FUSE_USE_VERSION 312 // the loop configuration object of 3.12
#include <fuse.h>

#include "platform/kernel/internal.h"
#include "platform/win32/thread_safety.h"

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

using namespace hv::kernel::detail;

namespace hv::kernel {
namespace {

constexpr int64_t kSector = 512;

// The places of every disk's transfers (see EnterDisk).
Mutex g_gate_lock;
std::condition_variable g_gate_cv;

struct DiskEntry {
    PDEVICE_OBJECT disk = nullptr; // referenced while listed
    std::string name;
    uint32_t uid = 0;
    uint32_t gid = 0;
    int64_t size = 0;
    // Aligned transfers share it; a read-modify-write holds it alone, so that no write
    // lands between its read and its write.
    std::shared_mutex rmw;
    // The disk's transfers being served: when each began.
    std::vector<std::chrono::steady_clock::time_point> serving GUARDED_BY(g_gate_lock);
    ~DiskEntry() {
        if (disk) DereferenceObject(disk);
    }
};

struct OpenDiskFile {
    std::shared_ptr<DiskEntry> entry;
    PFILE_OBJECT file = nullptr;
    HV_REQUESTOR who{};
    uint32_t uid = 0; // whose open it counts as
};

// The threads that serve disk files are shared by every volume, and a transfer waits for its
// volume's container, which may be a file of a FUSE file system of the user's own that stops
// answering. So one disk has at most kTransfersPerDisk transfers served at once (more wait
// their turn); once the oldest of them has waited kStalledAfter, the disk counts as stalled
// and further transfers of it fail at once instead of waiting. A stalled disk holds no more
// than its few threads, and the pool has room for every other disk beside them. Sixteen: the
// volume serves reads and writes of other sectors side by side, and a reader at queue depth
// 16 or a loop device writing back a file system's cache (many megabytes sent at once) keeps
// its container busier, and more cores encrypting, with sixteen of them down at once than
// with eight.
constexpr int kTransfersPerDisk = 16;
constexpr auto kStalledAfter = std::chrono::seconds(5);
constexpr int kMostDiskFiles = 26; // one per drive letter
constexpr int kServingThreads = kMostDiskFiles * kTransfersPerDisk + 24;

// Takes one of the disk's places (*began: when); false when the disk is stalled.
bool EnterDisk(DiskEntry& e, std::chrono::steady_clock::time_point* began) {
    UniqueMutexLock lock(g_gate_lock);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (static_cast<int>(e.serving.size()) < kTransfersPerDisk) {
            e.serving.push_back(now);
            *began = now;
            return true;
        }
        const auto oldest = *std::min_element(e.serving.begin(), e.serving.end());
        if (now - oldest >= kStalledAfter) return false;
        g_gate_cv.wait_until(lock.native(), oldest + kStalledAfter);
    }
}

void LeaveDisk(DiskEntry& e, std::chrono::steady_clock::time_point began) {
    {
        MutexLock lock(g_gate_lock);
        auto it = std::find(e.serving.begin(), e.serving.end(), began);
        if (it != e.serving.end()) e.serving.erase(it);
    }
    g_gate_cv.notify_all();
}

// A place of the disk for one FUSE request's transfers.
class DiskPlace {
public:
    explicit DiskPlace(DiskEntry& e) : e_(e), held_(EnterDisk(e, &began_)) {}
    ~DiskPlace() {
        if (held_) LeaveDisk(e_, began_);
    }
    DiskPlace(const DiskPlace&) = delete;
    DiskPlace& operator=(const DiskPlace&) = delete;
    bool held() const { return held_; }

private:
    DiskEntry& e_;
    std::chrono::steady_clock::time_point began_{};
    bool held_;
};

// Opens of disk files per user: each holds a file object of the driver and memory of the
// host (locked, as all of it), so one user's may not grow without bound.
constexpr int kOpensPerUser = 1024;

Mutex g_lock;
std::map<std::string, std::shared_ptr<DiskEntry>> g_disks GUARDED_BY(g_lock); // by file name
std::map<uint32_t, int> g_opens_of GUARDED_BY(g_lock); // open disk files per user
std::set<OpenDiskFile*> g_open GUARDED_BY(g_lock);     // released at stop when FUSE did not
std::string g_folder GUARDED_BY(g_lock);
// Set and cleared under g_lock; StartDiskFiles, which alone sets it, looks at it without.
struct fuse* g_fuse = nullptr;
std::thread g_loop;

std::string FileNameOf(PDEVICE_OBJECT disk) {
    DeviceInfo* info = InfoOf(disk);
    if (!info || info->name.empty()) return "";
    const std::string& n = info->name;
    return n.substr(n.find_last_of('\\') + 1);
}

// A disk file exists for its owner and root only: other users learn neither its owner nor
// its size, and cannot tell it from a letter that holds nothing.
bool VisibleToCaller(const DiskEntry& e) {
    const struct fuse_context* ctx = fuse_get_context();
    return !ctx || ctx->uid == 0 || ctx->uid == e.uid;
}

std::shared_ptr<DiskEntry> Lookup(const char* path) {
    if (!path || path[0] != '/') return nullptr;
    MutexLock lock(g_lock);
    auto it = g_disks.find(path + 1);
    if (it == g_disks.end() || !VisibleToCaller(*it->second)) return nullptr;
    return it->second;
}

int ErrnoOf(NTSTATUS status) {
    if (status == STATUS_MEDIA_WRITE_PROTECTED) return EROFS;
    if (status == STATUS_ACCESS_DENIED) return EACCES;
    if (status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_NO_MEMORY) return ENOMEM;
    if (status == STATUS_INVALID_PARAMETER) return EINVAL;
    if (status == STATUS_DISK_FULL) return ENOSPC; // the container's file system is full
    return EIO; // a dismounted or failing volume
}

// One whole-sector transfer; answers 0 or a negative errno.
int Transfer(OpenDiskFile* f, UCHAR major, uint8_t* buffer, int64_t offset, int64_t length) {
    LARGE_INTEGER at;
    at.QuadPart = offset;
    ULONG_PTR done = 0;
    const NTSTATUS status =
        major == IRP_MJ_READ
            ? SendAndWait(nullptr, f->file, IRP_MJ_READ, 0, 0, 0, nullptr, 0, buffer, static_cast<ULONG>(length), &at,
                          f->who, &done)
            : SendAndWait(nullptr, f->file, IRP_MJ_WRITE, 0, 0, 0, buffer, static_cast<ULONG>(length), nullptr, 0, &at,
                          f->who, &done);
    if (!NT_SUCCESS(status)) return -ErrnoOf(status);
    return done == static_cast<ULONG_PTR>(length) ? 0 : -EIO;
}

// ---- the file system ------------------------------------------------------------------------
void* DiskInit(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    cfg->direct_io = 1;
    cfg->use_ino = 0;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    // Large transfers: every request costs a round trip through the driver's worker.
    conn->max_write = 1 << 20;
    conn->max_read = 1 << 20; // the same as the mount option max_read
    conn->want &= ~FUSE_CAP_ASYNC_READ;
    // Requests the kernel sends without a waiting caller (a loop device's): room for those a
    // stalled disk holds beside everybody else's.
    conn->max_background = kServingThreads;
    conn->congestion_threshold = kServingThreads * 3 / 4;
    return nullptr;
}

int DiskGetattr(const char* path, struct stat* st, struct fuse_file_info*) {
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        // Each user reaches his own file by name; nobody but root lists what is mounted.
        st->st_mode = S_IFDIR | 0711;
        st->st_nlink = 2;
        return 0;
    }
    auto e = Lookup(path);
    if (!e) return -ENOENT;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_uid = e->uid;
    st->st_gid = e->gid;
    st->st_size = e->size;
    st->st_blksize = 4096;
    st->st_blocks = e->size / 512;
    return 0;
}

int DiskReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
                enum fuse_readdir_flags) {
    if (strcmp(path, "/") != 0) return -ENOTDIR;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    std::vector<std::string> names;
    {
        MutexLock lock(g_lock);
        for (const auto& [name, e] : g_disks)
            if (VisibleToCaller(*e)) names.push_back(name);
    }
    for (const auto& n : names) fill(buf, n.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

// An open of `uid` ended. When the last open file of all has closed, what they cost goes back
// to the system: the allocator keeps freed memory otherwise, all of it locked here.
void ForgetOpen(uint32_t uid) {
    bool last = false;
    {
        MutexLock lock(g_lock);
        auto it = g_opens_of.find(uid);
        if (it != g_opens_of.end() && --it->second <= 0) g_opens_of.erase(it);
        last = g_opens_of.empty();
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Under the sanitizers their own allocator serves every allocation: the C library's
    // arenas are never set up, and trimming them follows a null chunk.
    (void)last;
#else
    if (last) malloc_trim(0);
#endif
}

int DiskOpen(const char* path, struct fuse_file_info* fi) {
    auto e = Lookup(path);
    if (!e) return -ENOENT;
    if (fi->flags & O_TRUNC) return -EPERM; // a disk has its size
    const struct fuse_context* ctx = fuse_get_context();
    {
        MutexLock lock(g_lock);
        int& opens = g_opens_of[ctx->uid];
        if (opens >= kOpensPerUser) return -EMFILE; // "too many open files"
        ++opens;
    }
    // The kernel checked the mode and owner (default_permissions); the driver sees the
    // caller's identity on the open and on every transfer.
    auto* f = new OpenDiskFile;
    f->entry = e;
    f->who = RequestorFor(ctx->uid, ctx->gid, static_cast<uint32_t>(ctx->pid));
    f->uid = ctx->uid;
    const int mode = fi->flags & O_ACCMODE;
    ACCESS_MASK access = FILE_READ_DATA;
    if (mode == O_WRONLY) access = FILE_WRITE_DATA;
    if (mode == O_RDWR) access = FILE_READ_DATA | FILE_WRITE_DATA;
    ResolvedName target;
    target.device = e->disk;
    ReferenceObject(e->disk); // passes to the file object
    const NTSTATUS status = OpenFileObject(target, access, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, f->who,
                                           &f->file, nullptr);
    if (!NT_SUCCESS(status)) {
        delete f;
        ForgetOpen(ctx->uid);
        return -ErrnoOf(status);
    }
    {
        MutexLock lock(g_lock);
        g_open.insert(f);
    }
    fi->fh = reinterpret_cast<uint64_t>(f);
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

void CloseOpenFile(OpenDiskFile* f) {
    CleanupFileObject(f->file);
    DereferenceObject(f->file);
    const uint32_t uid = f->uid;
    delete f;
    ForgetOpen(uid);
}

int DiskRelease(const char*, struct fuse_file_info* fi) {
    auto* f = reinterpret_cast<OpenDiskFile*>(fi->fh);
    {
        MutexLock lock(g_lock);
        if (!g_open.erase(f)) return 0; // already closed at stop
    }
    CloseOpenFile(f);
    return 0;
}

int DiskRead(const char*, char* out, size_t size, off_t offset, struct fuse_file_info* fi) {
    auto* f = reinterpret_cast<OpenDiskFile*>(fi->fh);
    DiskEntry& e = *f->entry;
    if (offset < 0) return -EINVAL;
    if (offset >= e.size || size == 0) return 0;
    const int64_t length = std::min<int64_t>(static_cast<int64_t>(size), e.size - offset);
    const int64_t first = offset / kSector * kSector;
    const int64_t end = (offset + length + kSector - 1) / kSector * kSector;
    DiskPlace place(e);
    if (!place.held()) return -EIO;
    if (first == offset && end == offset + length) {
        std::shared_lock<std::shared_mutex> lock(e.rmw);
        const int r = Transfer(f, IRP_MJ_READ, reinterpret_cast<uint8_t*>(out), offset, length);
        return r < 0 ? r : static_cast<int>(length);
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(end - first));
    std::shared_lock<std::shared_mutex> lock(e.rmw);
    const int r = Transfer(f, IRP_MJ_READ, buffer.data(), first, end - first);
    if (r < 0) return r;
    memcpy(out, buffer.data() + (offset - first), static_cast<size_t>(length));
    explicit_bzero(buffer.data(), buffer.size());
    return static_cast<int>(length);
}

int DiskWrite(const char*, const char* in, size_t size, off_t offset, struct fuse_file_info* fi) {
    auto* f = reinterpret_cast<OpenDiskFile*>(fi->fh);
    DiskEntry& e = *f->entry;
    if (offset < 0) return -EINVAL;
    if (size == 0) return 0;
    if (offset >= e.size) return -ENOSPC;
    const int64_t length = std::min<int64_t>(static_cast<int64_t>(size), e.size - offset);
    const int64_t first = offset / kSector * kSector;
    const int64_t end = (offset + length + kSector - 1) / kSector * kSector;
    DiskPlace place(e);
    if (!place.held()) return -EIO;
    if (first == offset && end == offset + length) {
        std::shared_lock<std::shared_mutex> lock(e.rmw);
        const int r = Transfer(f, IRP_MJ_WRITE, reinterpret_cast<uint8_t*>(const_cast<char*>(in)), offset, length);
        return r < 0 ? r : static_cast<int>(length);
    }
    // Read the partly covered sectors at both ends, lay the new bytes over them, write all.
    std::vector<uint8_t> buffer(static_cast<size_t>(end - first));
    std::unique_lock<std::shared_mutex> lock(e.rmw);
    int r = 0;
    if (offset != first) r = Transfer(f, IRP_MJ_READ, buffer.data(), first, kSector);
    if (r == 0 && (offset + length) % kSector != 0 && (end - kSector != first || offset == first))
        r = Transfer(f, IRP_MJ_READ, buffer.data() + (end - kSector - first), end - kSector, kSector);
    if (r == 0) {
        memcpy(buffer.data() + (offset - first), in, static_cast<size_t>(length));
        r = Transfer(f, IRP_MJ_WRITE, buffer.data(), first, end - first);
    }
    explicit_bzero(buffer.data(), buffer.size());
    return r < 0 ? r : static_cast<int>(length);
}

int DiskFlush(OpenDiskFile* f) {
    ULONG_PTR done = 0;
    const NTSTATUS status =
        SendAndWait(nullptr, f->file, IRP_MJ_FLUSH_BUFFERS, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr, f->who, &done);
    return NT_SUCCESS(status) ? 0 : -ErrnoOf(status);
}

int DiskFsync(const char*, int, struct fuse_file_info* fi) {
    auto* f = reinterpret_cast<OpenDiskFile*>(fi->fh);
    DiskPlace place(*f->entry);
    return place.held() ? DiskFlush(f) : -EIO;
}

int DiskTruncate(const char* path, off_t size, struct fuse_file_info*) {
    auto e = Lookup(path);
    if (!e) return -ENOENT;
    return size == e->size ? 0 : -EPERM;
}

struct fuse_operations MakeOperations() {
    struct fuse_operations ops {};
    ops.init = DiskInit;
    ops.getattr = DiskGetattr;
    ops.readdir = DiskReaddir;
    ops.open = DiskOpen;
    ops.release = DiskRelease;
    ops.read = DiskRead;
    ops.write = DiskWrite;
    ops.fsync = DiskFsync;
    ops.truncate = DiskTruncate;
    return ops;
}

} // namespace

// A mount left by a host that ended without unmounting answers ENOTCONN: detach it.
void DetachStaleMount(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        struct stat parent;
        const std::string up = path.substr(0, path.find_last_of('/'));
        if (stat(up.empty() ? "/" : up.c_str(), &parent) == 0 && parent.st_dev == st.st_dev) return; // not a mount
    } else if (errno != ENOTCONN && errno != EIO) {
        return;
    }
    umount2(path.c_str(), MNT_DETACH);
}

bool StartDiskFiles(const std::string& folder, std::string* error) {
    if (g_fuse) return true;
    DetachStaleMount(folder);
    if (mkdir(folder.c_str(), 0711) != 0 && errno != EEXIST) {
        if (error) *error = "cannot create " + folder + ": " + strerror(errno);
        return false;
    }
    static const struct fuse_operations ops = MakeOperations();
    // default_permissions: the kernel checks each file's owner and mode; allow_other: the
    // owner of a volume is usually not the host's user.
    std::vector<std::string> args = {"kernel-host", "-o", "default_permissions,allow_other,max_read=1048576,fsname=marrowin-disks,subtype=marrowin-disks"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    struct fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    struct fuse* f = fuse_new(&fargs, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&fargs); // what the library added to them
    if (!f) {
        if (error) *error = "the FUSE library refused the disk-file system";
        return false;
    }
    if (fuse_mount(f, folder.c_str()) != 0) {
        fuse_destroy(f);
        if (error) *error = "cannot mount the disk files at " + folder + " (no FUSE here?)";
        return false;
    }
    {
        MutexLock lock(g_lock); // AddDiskFile reads them on the driver's threads
        g_fuse = f;
        g_folder = folder;
    }
    // The serving threads' stacks: twice a system thread's, as they run the same driver code
    // below the library's frames (the library's default is the process's, 8 MiB, all of it
    // locked here).
    size_t stack = 512u << 10;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    stack *= 4; // instrumented frames are larger
#endif
    setenv("FUSE_THREAD_STACK", std::to_string(stack).c_str(), 1);
    g_loop = std::thread([f] {
        struct fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_clone_fd(config, 0);
        fuse_loop_cfg_set_max_threads(config, kServingThreads);
        // Sixteen workers stay once started: a thread per request would cost more than the
        // request (the host locks all its memory, so every new stack is faulted in whole).
        // The others come for the transfers of disks that wait for their containers.
        fuse_loop_cfg_set_idle_threads(config, 16);
        fuse_loop_mt(f, config);
        fuse_loop_cfg_destroy(config);
    });
    return true;
}

namespace {

// Takes the disk files' mount out of the namespace at once. Only root may unmount directly;
// another user's mount goes through the setuid helper.
void DetachMount(const std::string& folder) {
    if (geteuid() == 0) {
        umount2(folder.c_str(), MNT_DETACH);
        return;
    }
    std::string args[] = {"fusermount3", "-u", "-z", "--", folder};
    char* const argv[] = {args[0].data(), args[1].data(), args[2].data(),
                          args[3].data(), args[4].data(), nullptr};
    // The helper must not inherit the stop signals the host blocks for sigwait.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "fusermount3", nullptr, &attr, argv, environ) == 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawnattr_destroy(&attr);
}

} // namespace

void StopDiskFiles() {
    struct fuse* f = nullptr;
    std::string folder;
    {
        MutexLock lock(g_lock);
        f = g_fuse;
        folder = g_folder;
    }
    if (!f) return;
    // The loop's threads read the session's descriptor: it stays open until they are joined
    // (closing it under them could let a late read reach whatever reused its number). Once
    // flagged, the loop ends after its next request, or when the kernel ends the connection
    // as the mount goes. The mount may outlive its detaching (a mount namespace copied while
    // it was there holds it), so a request is made after the flag: a file-system status
    // query through a path handle on the root, which leaves no state in the loop (an opened
    // directory's would stay allocated when its release is never read). The query waits for
    // an answer a flagged loop may never give, so it runs on its own thread, which closing
    // the session's descriptor below releases.
    // file-change: a path handle on the disk files' root; nothing is read or changed
    const int root = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    fuse_exit(f);
    std::thread waker;
    if (root >= 0) {
        waker = std::thread([root] {
            struct statfs st;
            fstatfs(root, &st);
        });
    }
    DetachMount(folder);
    g_loop.join();
    // Closes the descriptor, the connection's last: the kernel ends the connection also for
    // a copy of the mount held elsewhere, and with it a query left unanswered.
    fuse_unmount(f);
    fuse_destroy(f);
    if (waker.joinable()) waker.join();
    if (root >= 0) close(root);
    std::set<OpenDiskFile*> open;
    std::map<std::string, std::shared_ptr<DiskEntry>> disks;
    {
        MutexLock lock(g_lock);
        g_fuse = nullptr;
        open.swap(g_open);
        disks.swap(g_disks);
        g_folder.clear();
    }
    for (OpenDiskFile* file : open) CloseOpenFile(file);
}

std::string DiskFilePath(PDEVICE_OBJECT disk) {
    MutexLock lock(g_lock);
    for (const auto& [name, e] : g_disks)
        if (e->disk == disk) return g_folder + "/" + name;
    return "";
}

namespace detail {

void AddDiskFile(PDEVICE_OBJECT disk) {
    {
        MutexLock lock(g_lock);
        if (!g_fuse) return;
    }
    const std::string name = FileNameOf(disk);
    if (name.empty()) return;
    int64_t size = 0;
    ULONG_PTR done = 0;
    HV_REQUESTOR none{};
    const NTSTATUS status = SendAndWait(disk, nullptr, IRP_MJ_DEVICE_CONTROL, 0, 0, IOCTL_DISK_GET_LENGTH_INFO, nullptr,
                                        0, &size, sizeof size, nullptr, none, &done);
    if (!NT_SUCCESS(status) || done < sizeof size) return;
    auto e = std::make_shared<DiskEntry>();
    ReferenceObject(disk);
    e->disk = disk;
    e->name = name;
    e->size = size;
    if (DeviceInfo* info = InfoOf(disk); info && info->creator.Valid) {
        e->uid = info->creator.UserId;
        e->gid = info->creator.GroupId;
    }
    MutexLock lock(g_lock);
    g_disks[name] = std::move(e);
}

void RemoveDiskFile(PDEVICE_OBJECT disk) {
    std::shared_ptr<DiskEntry> gone;
    MutexLock lock(g_lock);
    for (auto it = g_disks.begin(); it != g_disks.end(); ++it) {
        if (it->second->disk == disk) {
            gone = it->second; // released after the lock, when the last open file lets go
            g_disks.erase(it);
            break;
        }
    }
}

} // namespace detail
} // namespace hv::kernel
