// The FAT file system of a drive, served over FUSE where the running kernel has no FAT
// driver. The host runs it as a process of its own program (kernel-host --fat-server),
// one per drive, on the drive's disk file: the host never waits on writes that go through
// its own disk files. What it serves comes on its standard input, never in its arguments,
// which every user sees.
//
// It is not the drive owner's process: it runs under the drive's own id (confine.h), which
// no user and no other drive has, so the owner cannot stop or trace it under the host's feet,
// and a fault that a hostile image reaches can signal no process but itself. It opens the
// drive's device and gives up every right root has (see Confine) before it reads a byte of
// it, so the image is parsed with nothing but the device (and, once mounted, its FUSE
// connection). The mount, root's work, is made by a child forked before the device is
// opened, which reads nothing of the image: it waits until the server has said how the image
// may be served (a damaged one read-only), mounts it, hands the server the FUSE connection
// and ends. What the owner may do on the drive the kernel decides from the modes and owner
// the server reports (default_permissions).
//
// A killed host kills it at once (SIGKILL), with its mount left in place: from then on every
// call on the drive fails (ENOTCONN) until the next host clears the mount. Nothing it still
// held could reach the container anyway, and an orderly end would unmount the drive and
// leave the bare drive folder in its place, where a program still at work on the drive
// would go on creating, writing and fsyncing files that are in no container. The host's own
// stop unmounts the drive (or sends SIGTERM after a forced detach): then it writes out what
// it holds and ends.
//
// File data is answered once it is kept for the device: a few writes at a time go down to
// it on a thread of their own while the next write comes in (on a drive, each is a trip
// through the host and the volume's encryption), in their order and before anything
// written after them. The FAT and directory entries follow when the file is closed (each
// close(2) flushes, and waits for the file data) or synced; a file write that failed on the
// device is answered to that file's writes, and to the closes and fsyncs of whoever
// changed it, until its bytes are written again (a reader does not hear of it, and once the
// device takes writes again, other writes go on). fsync (of a file or a folder) returns once the
// device has made all of it durable, so a file that was fsynced
// is in the container with its data, its directory entry and its FAT. What no close or
// sync wrote (a new folder, a rename) goes out within a few seconds, as a kernel file
// system writes back its dirty metadata.
#define FUSE_USE_VERSION 312
#include <fuse.h>
#include <fuse_lowlevel.h>

#include "platform/fat/fat.h"
#include "platform/files/unique_fd.h"
#include "platform/kernel/confine.h"
#include "platform/kernel/fat_server.h"
#include "platform/kernel/internal.h"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hv::kernel {
namespace {

// Set once the host forces the drive off (SIGUSR1, see ToldForced in drive_mounts.cpp): from
// then on a change is answered only once it is on the device, with its FAT and directory
// entry. The force may take this program down before its write-out on its way out is done
// (it did not answer the unmount in time, or its write-out stalled), and a change it had only
// kept would be lost though its writer heard it was done; so each change from here on is in
// the container, or its writer hears it failed.
std::atomic<bool> g_forced{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Wakes the write-back (a semaphore: the one wake a signal handler may give).
sem_t g_wake;

void NoteForced(int) {
    g_forced.store(true);
    sem_post(&g_wake);
}

struct Served {
    std::unique_ptr<hv::fat::FileSystem> fs;
    uid_t uid = 0;
    gid_t gid = 0;
};

Served g_served;

hv::fat::FileSystem& Fs() { return *g_served.fs; }

// A change that went well, once the drive is forced: written out before it is answered (a
// file's own, and what failed of its writes, through the handle that changed it).
int Through(int r, const struct fuse_file_info* fi = nullptr) {
    if (r < 0 || !g_forced.load()) return r;
    const int out = fi ? Fs().Flush(fi->fh) : Fs().WriteBack();
    return out < 0 ? out : r;
}

void Fill(const hv::fat::Attributes& a, struct stat* st) {
    memset(st, 0, sizeof *st);
    // The drive belongs to the volume's owner alone (umask 077); a read-only file loses its
    // write bit.
    st->st_mode = a.directory ? S_IFDIR | 0700 : S_IFREG | (a.readOnly ? 0400 : 0600);
    st->st_nlink = a.directory ? 2 : 1;
    st->st_uid = g_served.uid;
    st->st_gid = g_served.gid;
    st->st_size = static_cast<off_t>(a.size);
    st->st_blksize = 65536;
    st->st_blocks = static_cast<blkcnt_t>((a.size + 511) / 512);
    st->st_mtim.tv_sec = a.modified;
    st->st_ctim.tv_sec = a.modified;
    st->st_atim.tv_sec = a.accessed ? a.accessed : a.modified;
}

void* Init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    // Names are found without regard to case, so the kernel caches no name or attribute:
    // "a.txt" and "A.TXT" are one file to us and would be two to its caches.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->use_ino = 0;
    // A file removed while open is removed at once (no hidden rename): its handles keep
    // its clusters until they close (and its path, for the calls that name it, is none).
    cfg->hard_remove = 1;
    conn->max_write = 1 << 20;
    conn->max_read = 1 << 20; // the same as the mount option max_read
    // As far as the mount's own read-ahead goes (see WidenReadAhead): the kernel keeps the
    // smaller of the two.
    conn->max_readahead = 1 << 20;
    return nullptr;
}

void Destroy(void*) {
    Fs().Unmount();
}

int Getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    hv::fat::Attributes a;
    if (!fi && !path) return -ENOENT;
    const int r = fi ? Fs().HandleAttributes(fi->fh, &a) : Fs().Stat(path, &a);
    if (r < 0) return r;
    Fill(a, st);
    return 0;
}

int Readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*, enum fuse_readdir_flags) {
    if (!path) return -ENOENT;
    std::vector<hv::fat::DirectoryItem> items;
    const int r = Fs().List(path, &items);
    if (r < 0) return r;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto& i : items) {
        struct stat st;
        Fill(i.attributes, &st);
        fill(buf, i.name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

// What an open's flags ask of the file: only when missing (O_EXCL), emptied (O_TRUNC).
unsigned OpenHow(int flags) {
    return (flags & O_EXCL ? hv::fat::kOpenExclusive : 0u) | (flags & O_TRUNC ? hv::fat::kOpenTruncate : 0u);
}

int Open(const char* path, struct fuse_file_info* fi) {
    if (!path) return -ENOENT;
    uint64_t handle = 0;
    const int r = Fs().OpenFile(path, OpenHow(fi->flags), &handle);
    if (r < 0) return r;
    fi->fh = handle;
    return 0;
}

int Create(const char* path, mode_t, struct fuse_file_info* fi) {
    if (!path) return -ENOENT;
    uint64_t handle = 0;
    const int r = Fs().OpenFile(path, hv::fat::kOpenCreate | OpenHow(fi->flags), &handle);
    if (r < 0) return r;
    fi->fh = handle;
    const int out = Through(0, fi);
    if (out < 0) Fs().Close(handle); // not answered as open: nobody releases it
    return out;
}

int Release(const char*, struct fuse_file_info* fi) { return Fs().Close(fi->fh); }

int Read(const char*, char* out, size_t size, off_t offset, struct fuse_file_info* fi) {
    if (offset < 0) return -EINVAL;
    return Fs().Read(fi->fh, static_cast<uint64_t>(offset), out, size);
}

int Write(const char*, const char* in, size_t size, off_t offset, struct fuse_file_info* fi) {
    if (offset < 0) return -EINVAL;
    return Through(Fs().Write(fi->fh, static_cast<uint64_t>(offset), in, size), fi);
}

int Truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    if (size < 0) return -EINVAL;
    if (fi) return Through(Fs().Truncate(fi->fh, static_cast<uint64_t>(size)), fi);
    return path ? Through(Fs().TruncatePath(path, static_cast<uint64_t>(size))) : -ENOENT;
}

int Fsync(const char*, int, struct fuse_file_info* fi) { return fi ? Fs().Sync(fi->fh) : Fs().Sync(); }
int Fsyncdir(const char*, int, struct fuse_file_info*) { return Fs().Sync(); }
// Every close(2): what the file changed is written out, and what failed of the closer's own
// reaches it (a reader's close is failed by nobody's writes).
int Flush(const char*, struct fuse_file_info* fi) { return Fs().Flush(fi->fh); }
int Unlink(const char* path) { return Through(Fs().Unlink(path)); }
int Mkdir(const char* path, mode_t) { return Through(Fs().MakeDirectory(path)); }
int Rmdir(const char* path) { return Through(Fs().RemoveDirectory(path)); }

int Rename(const char* from, const char* to, unsigned int flags) {
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return -EINVAL; // no exchange on FAT
    return Through(Fs().Rename(from, to, (flags & RENAME_NOREPLACE) != 0));
}

int Utimens(const char* path, const struct timespec tv[2], struct fuse_file_info*) {
    if (!path) return 0; // a file removed while open has no entry to stamp
    const int64_t now = time(nullptr);
    auto pick = [&](const struct timespec& t) -> int64_t {
        if (t.tv_nsec == UTIME_OMIT) return -1;
        return t.tv_nsec == UTIME_NOW ? now : t.tv_sec;
    };
    return Through(Fs().SetTimes(path, tv ? pick(tv[0]) : now, tv ? pick(tv[1]) : now));
}

// FAT keeps one permission: whether a file may be written.
int Chmod(const char* path, mode_t mode, struct fuse_file_info*) {
    return path ? Through(Fs().SetReadOnly(path, (mode & 0200) == 0)) : 0; // a removed file has no entry
}

int Chown(const char*, uid_t uid, gid_t gid, struct fuse_file_info*) {
    if ((uid != static_cast<uid_t>(-1) && uid != g_served.uid) || (gid != static_cast<gid_t>(-1) && gid != g_served.gid))
        return -EPERM;
    return 0;
}

int Statfs(const char*, struct statvfs* st) {
    hv::fat::SpaceInfo space;
    const int r = Fs().Space(&space);
    if (r < 0) return r;
    memset(st, 0, sizeof *st);
    st->f_bsize = space.clusterSize;
    st->f_frsize = space.clusterSize;
    st->f_blocks = space.clusters;
    st->f_bfree = space.freeClusters;
    st->f_bavail = space.freeClusters;
    st->f_namemax = 255;
    return 0;
}

struct fuse_operations Operations() {
    struct fuse_operations ops {};
    ops.init = Init;
    ops.destroy = Destroy;
    ops.getattr = Getattr;
    ops.readdir = Readdir;
    ops.open = Open;
    ops.create = Create;
    ops.release = Release;
    ops.read = Read;
    ops.write = Write;
    ops.truncate = Truncate;
    ops.fsync = Fsync;
    ops.fsyncdir = Fsyncdir;
    ops.flush = Flush;
    ops.unlink = Unlink;
    ops.mkdir = Mkdir;
    ops.rmdir = Rmdir;
    ops.rename = Rename;
    ops.utimens = Utimens;
    ops.chmod = Chmod;
    ops.chown = Chown;
    ops.statfs = Statfs;
    return ops;
}

// Writes back what is pending every few seconds until stopped, and at once when the drive is
// forced (NoteForced wakes it): what was answered before the force is written out then,
// without waiting for the next change.
class WriteBackTimer {
public:
    WriteBackTimer()
        : thread_([this] {
              for (;;) {
                  struct timespec at {};
                  clock_gettime(CLOCK_REALTIME, &at);
                  at.tv_sec += 5;
                  while (sem_timedwait(&g_wake, &at) != 0 && errno == EINTR) {
                  }
                  if (stop_.load()) return;
                  Fs().WriteBack();
              }
          }) {}
    ~WriteBackTimer() {
        stop_.store(true);
        sem_post(&g_wake);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The kernel reads a FUSE file ahead in 128 KiB requests, each a trip through this process
// and, on a drive, through the host: files read in order come in 1 MiB requests (as large
// as the mount takes) once this mount's read-ahead is that large. Its own setting, gone with
// the mount; only root may make it, so without it reads stay as they were. Made before the
// loop answers the kernel's first request, which takes the smaller of it and Init's.
void WidenReadAhead(const std::string& folder) {
    const std::string device = detail::MountedDeviceNumbers(folder); // the last mount there is ours
    if (device.empty() || device.find_first_not_of("0123456789:") != std::string::npos) return;
    // file-change: this mount's own read-ahead setting in sysfs, no file
    const int fd = open(("/sys/class/bdi/" + device + "/read_ahead_kb").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const char kb[] = "1024";
    if (write(fd, kb, sizeof kb - 1) < 0) {
    }
    close(fd);
}

// One of the drives' ids (confine.h), in decimal.
bool ParseId(const std::string& number, uint32_t* id) {
    if (number.empty() || number.size() > 10 || number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long value = std::stoull(number);
    if (value > UINT32_MAX || !IsDriveProgramId(static_cast<uint32_t>(value))) return false;
    *id = static_cast<uint32_t>(value);
    return true;
}

// What the host sends on the standard input: the device, the folder and ro|rw (or mend: the
// repair's own step, no folder served), one a line; then the drive's own id (confine.h), and
// the mount id of the host's cover at the folder (0: none), see MountFuseAt.
bool ReadOrders(std::string* device, std::string* folder, std::string* mode, uint32_t* id, uint32_t* cover) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > 3 * 4096) return false;
    }
    std::istringstream lines(text);
    std::string number;
    if (!std::getline(lines, *device) || !std::getline(lines, *folder) || !std::getline(lines, *mode) ||
        device->empty() || folder->empty())
        return false;
    if (!std::getline(lines, number)) return true;
    if (!ParseId(number, id)) return false;
    if (!std::getline(lines, number)) return true;
    if (number.empty() || number.size() > 10 || number.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(number) > UINT32_MAX)
        return false;
    *cover = static_cast<uint32_t>(std::stoull(number));
    return true;
}

// Gives up every right beyond the descriptors the process holds: its root becomes an empty
// folder that is deleted at once (nothing to read, nothing can be made in it), and it takes
// the drive's own id `id` with no group and no capability (see DropToId). A server that an
// ordinary user runs on an image of his own keeps his rights, which are his anyway.
bool Confine(uint32_t id, std::string* why) {
    if (geteuid() != 0) return true;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (A sanitizer build keeps /proc: its checks at exit read the process's maps.)
    if (!EnterEmptyRoot(why)) return false;
#endif
    return DropToId(id, why);
}

// What the server tells the mounter once it has read the image: mount it writable or
// read-only (anything else, or nothing: not at all).
constexpr char kServeWritable = 'w', kServeReadOnly = 'r';

// The FUSE options of the drive's mount, which the mounter mounts with and the server serves
// under.
std::string MountOptions(const std::string& device, bool readOnly) {
    // The owner alone (the kernel checks the modes getattr gives), no device files and no
    // set-user-id programs from a volume.
    return detail::DriveMountOptions("allow_other,default_permissions,max_read=1048576,fsname=" + device +
                                     ",subtype=fat" + (readOnly ? ",ro" : ""));
}

struct fuse* NewFuse(const std::string& options, const struct fuse_operations& ops) {
    std::vector<std::string> args = {"kernel-host", "-o", options};
    std::vector<char*> argvOut;
    for (auto& a : args) argvOut.push_back(a.data());
    struct fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argvOut.size()), argvOut.data());
    struct fuse* f = fuse_new(&fargs, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&fargs);
    return f;
}

// The repair's first step, before fsck.fat (see FinishInterruptedMoves), with no rights
// beyond the open device either.
int Mend(const std::string& device, uint32_t id) {
    // file-change: the drive's own block device, mended before it is mounted
    const hv::files::UniqueFd fd(open(device.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) {
        fprintf(stderr, "kernel-host: FAT repair: cannot open %s: %s\n", device.c_str(), strerror(errno));
        return 1;
    }
    const off_t size = lseek(fd.get(), 0, SEEK_END);
    std::string why;
    if (!Confine(id, &why)) {
        fprintf(stderr, "kernel-host: FAT repair: not done: %s\n", why.c_str());
        return 1;
    }
    hv::fat::DescriptorDevice blocks(fd.get(), size > 0 ? static_cast<uint64_t>(size) : 0);
    const int r = hv::fat::FileSystem::FinishInterruptedMoves(&blocks, &why);
    fprintf(stderr, "kernel-host: FAT repair: %s\n", why.c_str());
    return r < 0 ? 1 : 0;
}

// The mounter: a child forked before the image is opened, which keeps root's rights and
// reads nothing of the image. Once the server has read it and said how it may be served, it
// makes the mount (root's work), hands the server the FUSE connection and ends.
int MountFor(const std::string& device, const std::string& folder, bool readOnly, int link, uint32_t cover) {
    char verdict = 0;
    if (!ReceiveByte(link, &verdict) || (verdict != kServeWritable && verdict != kServeReadOnly))
        return 1; // not to be served: the server said why
    if (cover) {
        // The folder is covered since its last drive was forced away: the file system comes
        // in beneath the cover, which goes only then.
        // file-change: a new FUSE connection, no file
        const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        const int made =
            fuse < 0
                ? errno
                : MountFuseAt(device, folder, "fuse", "fat",
                              MS_NOSUID | MS_NODEV | (readOnly || verdict == kServeReadOnly ? MS_RDONLY : 0),
                              "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=" +
                                  std::to_string(getuid()) + ",group_id=" + std::to_string(getgid()) +
                                  ",allow_other,default_permissions,max_read=1048576",
                              cover);
        if (made != 0) {
            fprintf(stderr, "kernel-host: FAT drive %s: cannot mount it: %s\n", folder.c_str(),
                    strerror(made));
            if (fuse >= 0) close(fuse);
            return 1;
        }
        WidenReadAhead(folder);
        const bool handed = SendByte(link, verdict, fuse);
        close(fuse); // the server's copy keeps the connection; without it the mount ends
        return handed ? 0 : 1;
    }
    static const struct fuse_operations none {};
    struct fuse* f = NewFuse(MountOptions(device, readOnly || verdict == kServeReadOnly), none);
    if (!f || fuse_mount(f, folder.c_str()) != 0) {
        fprintf(stderr, "kernel-host: FAT drive %s: cannot mount it\n", folder.c_str());
        if (f) fuse_destroy(f);
        return 1;
    }
    WidenReadAhead(folder);
    const bool handed = SendByte(link, verdict, fuse_session_fd(fuse_get_session(f)));
    if (!handed) fuse_unmount(f); // nobody would serve it
    // Otherwise the connection is the server's now: this process never served it, so its
    // end neither answers nor unmounts anything.
    fuse_destroy(f);
    return handed ? 0 : 1;
}

// The link to the mounter, closed and the mounter waited for once it has done its part (or
// the server ends before).
struct Mounter {
    pid_t pid;
    int link;
    void Done() {
        if (link >= 0) close(link);
        link = -1;
        while (pid > 0 && waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid = 0;
    }
    ~Mounter() { Done(); }
};

// The server: it opens the device, gives up every right (Confine) before it reads a byte of
// it, tells the mounter how the image may be served, and serves it on the FUSE connection
// the mounter sends back once the mount is made.
int Serve(Mounter& mounter, const std::string& device, const std::string& folder, bool readOnly, uint32_t id) {
    // file-change: the drive's own block device, which this file system alone writes
    const hv::files::UniqueFd fd(open(device.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (!fd) {
        fprintf(stderr, "kernel-host: FAT drive %s: cannot open %s: %s\n", folder.c_str(), device.c_str(), strerror(errno));
        return 1;
    }
    struct stat opened {};
    if (fstat(fd.get(), &opened) != 0) {
        fprintf(stderr, "kernel-host: FAT drive %s: cannot look at %s: %s\n", folder.c_str(), device.c_str(),
                strerror(errno));
        return 1;
    }
    const off_t size = lseek(fd.get(), 0, SEEK_END);
    if (std::string refusal; !Confine(id, &refusal)) {
        fprintf(stderr, "kernel-host: FAT drive %s: not served: %s\n", folder.c_str(), refusal.c_str());
        return 1;
    }
    // From here on the process holds only the volume's device and its link to the mounter:
    // what it reads from a possibly hostile image is handled with no rights beyond them.
    hv::fat::DescriptorDevice blocks(fd.get(), size > 0 ? static_cast<uint64_t>(size) : 0);
    // The word that the drive is forced goes to the thread that answers the kernel (its
    // helpers below do not take it), so a request that comes after it is answered knowing it.
    sigset_t word, before;
    sigemptyset(&word);
    sigaddset(&word, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &word, &before);
    // Outlives the file system, which syncs through it on its way out.
    hv::fat::PipelinedDevice behind(&blocks);
    std::string why;
    if (hv::fat::FileSystem::Open(&behind, readOnly, &g_served.fs, &why) < 0) {
        fprintf(stderr, "kernel-host: FAT drive %s: not mounted: %s\n", folder.c_str(), why.c_str());
        return 1;
    }
    if (!readOnly && g_served.fs->ReadOnly()) {
        fprintf(stderr, "kernel-host: FAT drive %s: served read-only: %s (fsck.fat can repair it)\n", folder.c_str(),
                why.c_str());
        readOnly = true;
    }
    g_served.uid = opened.st_uid;
    g_served.gid = opened.st_gid;
    char answer = 0;
    int connection = -1;
    const bool mounted = SendByte(mounter.link, readOnly ? kServeReadOnly : kServeWritable) &&
                         ReceiveByte(mounter.link, &answer, &connection) && connection >= 0;
    mounter.Done();
    if (!mounted) {
        g_served.fs.reset();
        return 1; // the mounter said why
    }
    static const struct fuse_operations ops = Operations();
    struct fuse* f = NewFuse(MountOptions(device, readOnly), ops);
    // The connection the mounter made: the session serves it and leaves its mount alone.
    const std::string made = "/dev/fd/" + std::to_string(connection);
    if (!f || fuse_mount(f, made.c_str()) != 0) {
        if (f) fuse_destroy(f);
        close(connection);
        g_served.fs.reset();
        return 1;
    }
    // SIGTERM (the host's stop after a forced detach) ends the loop; the file system is
    // unmounted (synced, its free count written) on the way out.
    fuse_set_signal_handlers(fuse_get_session(f));
    int loop = 0;
    {
        const WriteBackTimer timer;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        loop = fuse_loop(f);
    }
    fuse_remove_signal_handlers(fuse_get_session(f));
    fuse_unmount(f);
    fuse_destroy(f);
    const int synced = g_served.fs->Unmount();
    g_served.fs.reset();
    return loop == 0 && synced == 0 ? 0 : 1;
}

} // namespace

int RunFatServer(int argc, char** argv) {
    // The host's end must end this program as it is (see above), not in order: SIGKILL, which
    // the host also arms before it starts this program, so there is no moment without it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The host's word that the drive is forced may come at any time from now on.
    sem_init(&g_wake, 0, 0);
    struct sigaction forced {};
    forced.sa_handler = NoteForced;
    forced.sa_flags = SA_RESTART;
    sigemptyset(&forced.sa_mask);
    sigaction(SIGUSR1, &forced, nullptr);
    // <device> <folder> ro|rw: the host sends them on the standard input, since other
    // users see every process's arguments; a user who serves an image of his own may give
    // them as arguments. The owner is not among them: it is the owner of the device.
    std::string device, folder, mode;
    uint32_t id = 0, cover = 0;
    if (argc == 3 || argc == 4) {
        device = argv[0];
        folder = argv[1];
        mode = argv[2];
    }
    if ((argc != 0 && argc != 3 && argc != 4) ||
        (argc == 0 && !ReadOrders(&device, &folder, &mode, &id, &cover)) ||
        (argc == 4 && !ParseId(argv[3], &id)) || (mode != "ro" && mode != "rw" && mode != "mend")) {
        fprintf(stderr, "usage: kernel-host --fat-server <device> <folder> ro|rw|mend [<id>] (or these on the "
                        "standard input, one a line)\n");
        return 2;
    }
    // The host gives every drive's server the drive's own id. Root who runs one by hand without
    // an id keeps root's id, with no capability.
    if (mode == "mend") return Mend(device, id);
    const bool readOnly = mode == "ro";
    // Two processes: the mounter, forked before the image is opened, makes the mount with
    // root's rights and reads nothing of the image; this process reads it with no rights at
    // all, and serves it.
    int link[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) {
        fprintf(stderr, "kernel-host: FAT drive %s: no link to its mounter: %s\n", folder.c_str(), strerror(errno));
        return 1;
    }
    const pid_t server = getpid();
    const pid_t mounter = fork();
    if (mounter < 0) {
        fprintf(stderr, "kernel-host: FAT drive %s: cannot start its mounter: %s\n", folder.c_str(), strerror(errno));
        return 1;
    }
    if (mounter == 0) {
        // It ends with the server, and ends as a forked child does (_exit): what it leaves
        // (libfuse's note of the mount it made and handed over) is the server's now.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != server) _exit(1);
        close(link[0]);
        _exit(MountFor(device, folder, readOnly, link[1], cover));
    }
    close(link[1]);
    Mounter helper{mounter, link[0]};
    return Serve(helper, device, folder, readOnly, id);
}

} // namespace hv::kernel
