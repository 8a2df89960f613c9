// The file layer: the host's own driver, whose file-system device serves the files of this
// system and whose disk devices serve the raw devices of the allow-list, and the Zw file
// functions on top of it. Every open is made with the identity of the thread's client, so
// nothing is opened for a client that the client could not open itself.
#include "platform/files/locations.h"
#include "platform/files/mounts.h"
#include "platform/files/unique_fd.h"
#include "platform/kernel/internal.h"
#include "platform/win32/thread_safety.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

using namespace hv::kernel;
using namespace hv::kernel::detail;
using hv::Mutex;
using hv::MutexLock;

#ifndef STATUS_INFO_LENGTH_MISMATCH
#define STATUS_INFO_LENGTH_MISMATCH NTSTATUS_VALUE(0xC0000004)
#endif

extern "C" NTSTATUS HvStatusFromErrno(int err) {
    switch (err) {
    case 0:
        return STATUS_SUCCESS;
    case ENOENT:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR:
        return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
        return STATUS_ACCESS_DENIED;
    case EROFS:
        return STATUS_MEDIA_WRITE_PROTECTED;
    case EEXIST:
        return STATUS_OBJECT_NAME_COLLISION;
    case EISDIR:
        return STATUS_FILE_IS_A_DIRECTORY;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
        return STATUS_DISK_FULL;
    case ENOMEM:
        return STATUS_NO_MEMORY;
    case EMFILE:
    case ENFILE:
        return STATUS_TOO_MANY_OPENED_FILES;
    case EBUSY:
    case ETXTBSY:
        return STATUS_SHARING_VIOLATION;
    case ENAMETOOLONG:
        return STATUS_NAME_TOO_LONG;
    case EINVAL:
        return STATUS_INVALID_PARAMETER;
    case EIO:
        return STATUS_IO_DEVICE_ERROR;
    case ENXIO:
    case ENODEV:
        return STATUS_NO_SUCH_DEVICE;
    case ENOMEDIUM:
        return STATUS_NO_MEDIA_IN_DEVICE;
    case ENOTEMPTY:
        return STATUS_DIRECTORY_NOT_EMPTY;
    case EAGAIN:
        return STATUS_FILE_LOCK_CONFLICT;
    case ELOOP:
        return STATUS_OBJECT_NAME_INVALID;
    case ENOTSUP:
        return STATUS_NOT_SUPPORTED;
    case EBADF:
        return STATUS_INVALID_HANDLE;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

namespace {

// ---- opening with the client's identity ---------------------------------------------------------
// The file-system identity (fsuid, fsgid, groups) is per thread on Linux when set through the
// raw system calls, so a request thread can open as its client while others go on as root.
class FsIdentity {
public:
    explicit FsIdentity(const HV_REQUESTOR& who) {
        if (!who.Valid || who.UserId == 0) return; // the kernel itself, or root: no narrowing
        // A caller who already is what this thread acts as opens directly: a host run by an
        // ordinary user cannot set groups, and needs not for its own user.
        if (SameAsThread(who)) return;
        active_ = true;
        saved_uid_ = static_cast<uid_t>(syscall(SYS_setfsuid, -1));
        saved_gid_ = static_cast<gid_t>(syscall(SYS_setfsgid, -1));
        const int n = getgroups(0, nullptr);
        saved_groups_.resize(n > 0 ? n : 0);
        if (n > 0 && getgroups(n, saved_groups_.data()) != n)
            saved_groups_.clear(); // restore none, never wrong ones
        std::vector<gid_t> groups(who.Groups, who.Groups + (who.GroupCount < 32 ? who.GroupCount : 32));
        ok_ = syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
        syscall(SYS_setfsgid, who.GroupId);
        syscall(SYS_setfsuid, who.UserId);
        ok_ = ok_ && static_cast<uid_t>(syscall(SYS_setfsuid, -1)) == who.UserId &&
              static_cast<gid_t>(syscall(SYS_setfsgid, -1)) == who.GroupId;
    }
    ~FsIdentity() {
        if (!active_) return;
        syscall(SYS_setfsuid, saved_uid_);
        syscall(SYS_setfsgid, saved_gid_);
        syscall(SYS_setgroups, saved_groups_.size(), saved_groups_.data());
    }
    // False when the switch failed: the open must then be refused, never made as root.
    bool ok() const { return !active_ || ok_; }

private:
    // Same file-system user and group, and the same set of groups counting the primary one.
    static bool SameAsThread(const HV_REQUESTOR& who) {
        const gid_t gid = static_cast<gid_t>(syscall(SYS_setfsgid, -1));
        if (static_cast<uid_t>(syscall(SYS_setfsuid, -1)) != who.UserId || gid != who.GroupId) return false;
        const int n = getgroups(0, nullptr);
        if (n < 0) return false;
        std::vector<gid_t> mine(static_cast<size_t>(n));
        if (n > 0 && getgroups(n, mine.data()) != n) return false;
        mine.push_back(gid);
        std::vector<gid_t> theirs(who.Groups, who.Groups + (who.GroupCount < 32 ? who.GroupCount : 32));
        theirs.push_back(who.GroupId);
        for (auto* set : {&mine, &theirs}) {
            std::sort(set->begin(), set->end());
            set->erase(std::unique(set->begin(), set->end()), set->end());
        }
        return mine == theirs;
    }

    bool active_ = false;
    bool ok_ = false;
    uid_t saved_uid_ = 0;
    gid_t saved_gid_ = 0;
    std::vector<gid_t> saved_groups_;
};

// ---- share access, as the kernel checks it between opens of one file ---------------------------------
struct ShareState {
    int opens = 0, readers = 0, writers = 0, shared_read = 0, shared_write = 0;
};
Mutex g_share_lock;
std::map<std::pair<dev_t, ino_t>, ShareState> g_shares GUARDED_BY(g_share_lock);

// Transfers whose buffer, offset and length are multiples of this go around the page cache.
constexpr uintptr_t kDirectAlign = 512;

struct HostFile {
    hv::files::UniqueFd fd;
    // Opened without intermediate buffering: a second descriptor of the same file with
    // O_DIRECT, used for every transfer that is whole sectors in an aligned buffer (the
    // others take `fd`); empty where the file system has no direct I/O.
    hv::files::UniqueFd direct_fd;
    dev_t dev = 0;
    ino_t ino = 0;
    bool counted = false; // takes part in share checks
    bool read = false, write = false, shared_read = false, shared_write = false;
    bool write_attributes = false;
    bool block = false;
    bool removable = false;
    // Access and write times as this handle reported them (100 ns units) beside the exact
    // times they stood for, so that a time put back as it was read returns to the
    // nanosecond. The first few are kept: a driver reads the times it restores first.
    Mutex times_lock;
    std::vector<std::pair<LONGLONG, timespec>> reported_times GUARDED_BY(times_lock);
};

constexpr size_t kReportedTimes = 16;

void RememberReportedTimes(HostFile* f, const FILE_BASIC_INFORMATION& info, const struct stat& st) {
    MutexLock lock(f->times_lock);
    for (const auto& [value, exact] : {std::pair{info.LastAccessTime.QuadPart, st.st_atim},
                                       std::pair{info.LastWriteTime.QuadPart, st.st_mtim}}) {
        if (f->reported_times.size() >= kReportedTimes) return;
        auto same = [value = value](const auto& known) { return known.first == value; };
        if (value != 0 && std::none_of(f->reported_times.begin(), f->reported_times.end(), same))
            f->reported_times.emplace_back(value, exact);
    }
}

// The exact time behind a value this handle reported, if it reported that value.
bool ReportedTime(HostFile* f, LONGLONG value, timespec* exact) {
    MutexLock lock(f->times_lock);
    for (const auto& [known, time] : f->reported_times) {
        if (known != value) continue;
        *exact = time;
        return true;
    }
    return false;
}

bool TakeShare(HostFile* f) {
    if (!f->read && !f->write) return true;
    MutexLock lock(g_share_lock);
    ShareState& s = g_shares[{f->dev, f->ino}];
    if ((f->read && s.shared_read < s.opens) || (f->write && s.shared_write < s.opens) ||
        (!f->shared_read && s.readers > 0) || (!f->shared_write && s.writers > 0)) {
        if (s.opens == 0) g_shares.erase({f->dev, f->ino});
        return false;
    }
    s.opens++;
    s.readers += f->read;
    s.writers += f->write;
    s.shared_read += f->shared_read;
    s.shared_write += f->shared_write;
    f->counted = true;
    return true;
}

void ReleaseShare(HostFile* f) {
    if (!f->counted) return;
    MutexLock lock(g_share_lock);
    auto it = g_shares.find({f->dev, f->ino});
    if (it == g_shares.end()) return;
    ShareState& s = it->second;
    s.opens--;
    s.readers -= f->read;
    s.writers -= f->write;
    s.shared_read -= f->shared_read;
    s.shared_write -= f->shared_write;
    if (s.opens == 0) g_shares.erase(it);
    f->counted = false;
}

void CloseHostFile(HostFile* f) {
    ReleaseShare(f);
    delete f; // its descriptors with it
}

int64_t SizeOf(const HostFile* f) {
    if (f->block) {
        uint64_t size = 0;
        if (ioctl(f->fd.get(), BLKGETSIZE64, &size) == 0) return static_cast<int64_t>(size);
        return 0;
    }
    struct stat st;
    return fstat(f->fd.get(), &st) == 0 ? st.st_size : 0;
}

// ---- opening a client's path, one name at a time ----------------------------------------------
// The devices of the file systems that each open for a client is looking into now. A lookup
// on the way may wait on a user's own file system for as long as it likes, and a thread that
// waits there outlives even the host's end: the stop's guard aborts the FUSE connections among
// these (FuseDevicesAlongOpens). Each is recorded before anything is asked of it, however the
// path reaches it (through links, mounts or "..").
Mutex g_opening_lock;
std::map<uint64_t, std::vector<dev_t>> g_opening GUARDED_BY(g_opening_lock);
uint64_t g_last_opening GUARDED_BY(g_opening_lock) = 0;

class NoteOpening {
public:
    NoteOpening() : outer_(current_) {
        MutexLock lock(g_opening_lock);
        id_ = ++g_last_opening;
        g_opening[id_];
        current_ = this;
    }
    ~NoteOpening() {
        current_ = outer_;
        MutexLock lock(g_opening_lock);
        g_opening.erase(id_);
    }
    NoteOpening(const NoteOpening&) = delete;
    NoteOpening& operator=(const NoteOpening&) = delete;

    // The open under way on this thread looks into the file system `device`.
    static void LooksInto(dev_t device) {
        if (!current_) return;
        MutexLock lock(g_opening_lock);
        std::vector<dev_t>& devices = g_opening[current_->id_];
        if (std::find(devices.begin(), devices.end(), device) == devices.end()) devices.push_back(device);
    }

private:
    static thread_local NoteOpening* current_;
    NoteOpening* outer_;
    uint64_t id_ = 0;
};

thread_local NoteOpening* NoteOpening::current_ = nullptr;

// The kind of what the O_PATH descriptor `fd` names, its file system recorded as one the open
// looks into. Only what the kernel has cached is read: a FUSE server is asked nothing.
int KindOf(int fd, mode_t* kind) {
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE, &sx) != 0) return -1;
    NoteOpening::LooksInto(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    *kind = sx.stx_mode & S_IFMT;
    return 0;
}

// Whether the link `name` in `dir` may be followed: not a magic link (/proc/self/fd/N,
// /dev/fd/N, /proc/N/root...), through which a client would reach files the host has open
// that the client may have no way to name, and not one that the kernel's rules on links in
// shared folders keep this thread from following. The kernel answers by following the link
// itself without leaving the link's own file system (recorded already), so it looks into no
// other.
bool MayFollow(int dir, const std::string& name) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    const long fd = syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
    if (fd >= 0) {
        close(static_cast<int>(fd));
        return true;
    }
    if (errno == ENOSYS) errno = EACCES; // a kernel that cannot tell: no link is followed
    return errno != ELOOP && errno != EACCES && errno != EPERM;
}

// Opens a path for a client as the kernel would resolve it, but one name at a time, so that
// each file system the path looks into is recorded before it is asked anything: every name
// is looked up without following (O_PATH, O_NOFOLLOW), a link is read and its target put in
// its place (at most 40 links), and ".." is the kernel's, taken where the walk stands, never
// folded away before the links in front of it. Magic links are refused (MayFollow).
// Permissions are the kernel's: every step is made with the thread's identity.
int OpenNoMagicLinks(const std::string& path, int flags, mode_t mode) {
    constexpr int kMaxLinks = 40;
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    // A last link is followed unless the open asks not to, or asks for a new file.
    const bool follow_last = !(flags & O_NOFOLLOW) && !((flags & O_CREAT) && (flags & O_EXCL));
    std::string rest = path;
    hv::files::UniqueFd dir;
    mode_t kind = 0;
    if (rest[0] != '/') {
        dir.reset(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir || KindOf(dir.get(), &kind) != 0) return -1;
    }
    for (int links = 0;;) {
        if (rest.back() == '/') rest += '.'; // a trailing slash asks for a folder: "/." is one
        if (rest[0] == '/') {
            dir.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!dir || KindOf(dir.get(), &kind) != 0) return -1;
            rest.erase(0, rest.find_first_not_of('/'));
        }
        const size_t slash = rest.find('/');
        const std::string name = rest.substr(0, slash);
        std::string after = slash == std::string::npos ? std::string() : rest.substr(slash);
        after.erase(0, after.find_first_not_of('/'));
        const bool last = after.empty();

        hv::files::UniqueFd at;
        if (!last || follow_last) {
            at.reset(
                openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY)));
            if (!at && !last && errno == ENOTDIR) // a link, or no folder
                at.reset(openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!at && !(last && errno == ENOENT)) return -1; // a missing last name may be made below
            if (at && KindOf(at.get(), &kind) != 0) return -1;
        }
        if (at && kind == S_IFLNK) {
            if (++links > kMaxLinks) {
                errno = ELOOP;
                return -1;
            }
            if (!MayFollow(dir.get(), name)) return -1;
            std::string target(PATH_MAX, '\0');
            const ssize_t n = readlinkat(at.get(), "", target.data(), target.size());
            if (n < 0) return -1;
            if (n == 0 || static_cast<size_t>(n) >= target.size()) {
                errno = n == 0 ? ENOENT : ENAMETOOLONG;
                return -1;
            }
            target.resize(static_cast<size_t>(n));
            rest = last ? target : target + "/" + after; // a relative one from the link's folder, `dir`
            continue;
        }
        if (!last) {
            if (kind != S_IFDIR) {
                errno = ENOTDIR;
                return -1;
            }
            dir = std::move(at);
            rest = after;
            continue;
        }
        const int fd = openat(dir.get(), name.c_str(), flags | O_NOFOLLOW, mode);
        // Made a link since it was looked at: look again.
        if (fd < 0 && errno == ELOOP && follow_last && ++links <= kMaxLinks) continue;
        return fd;
    }
}

// Device numbers of the host's own mounts, from the mount table: the disk files and every
// drive folder. A container on one of them would have the host serve a volume's I/O through
// its own disk files: one user's reads could then hold every thread that serves disk files
// while each waits for another.
std::vector<dev_t> OwnMountDevices(std::vector<std::string>* points = nullptr) {
    const std::string disks = hv::locations::RunDir() + "/disks";
    const std::string drives = hv::locations::DrivesDir() + "/";
    std::vector<dev_t> devices;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        if (!(fields >> id >> parent >> numbers >> root >> point)) continue;
        std::string unescaped; // the table writes blanks and backslashes as \ooo
        for (size_t i = 0; i < point.size(); ++i) {
            if (point[i] == '\\' && i + 3 < point.size() && isdigit(static_cast<unsigned char>(point[i + 1]))) {
                unescaped += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                unescaped += point[i];
            }
        }
        if (unescaped != disks && unescaped.rfind(drives, 0) != 0) continue;
        // The cover of an ended drive's folder is no mount the host serves: it stays when
        // the host ends.
        const size_t rest = line.find(" - ");
        std::istringstream tail(rest == std::string::npos ? std::string() : line.substr(rest + 3));
        std::string type, source;
        if (tail >> type >> source && source == kDriveCoverSource) continue;
        unsigned major = 0, minor = 0;
        if (sscanf(numbers.c_str(), "%u:%u", &major, &minor) == 2) devices.push_back(makedev(major, minor));
        if (points) points->push_back(unescaped);
    }
    return devices;
}

// Whether what `fd` opened lies on one of the host's own mounts: a file there, the block
// device of one, or a loop device whose backing file lies there. Decided by what the kernel
// opened, not by the name it was opened by.
bool OnHostsOwnMount(int fd, const struct stat& st) {
    const std::vector<dev_t> own = OwnMountDevices();
    auto ours = [&](dev_t d) { return std::find(own.begin(), own.end(), d) != own.end(); };
    if (ours(st.st_dev)) return true;
    if (!S_ISBLK(st.st_mode)) return false;
    if (ours(st.st_rdev)) return true;
    struct loop_info64 loop {};
    return ioctl(fd, LOOP_GET_STATUS64, &loop) == 0 && ours(static_cast<dev_t>(loop.lo_device));
}

bool IsAllowListedPath(const std::string& path) {
    for (const RawDevice& raw : RawDeviceAllowList())
        if (raw.path == path) return true;
    return false;
}

// What a create request asks, read off its stack location.
struct CreateRequest {
    ACCESS_MASK access = 0;
    ULONG disposition = 0;
    ULONG options = 0;
    ULONG share = 0;
    bool read = false, write = false;
};

CreateRequest CreateRequestOf(PIO_STACK_LOCATION sp) {
    CreateRequest r;
    r.access = sp->Parameters.Create.SecurityContext ? sp->Parameters.Create.SecurityContext->DesiredAccess : 0;
    r.disposition = sp->Parameters.Create.Options >> 24;
    r.options = sp->Parameters.Create.Options & 0x00FFFFFF;
    r.share = sp->Parameters.Create.ShareAccess;
    r.read = sp->FileObject->ReadAccess;
    r.write = sp->FileObject->WriteAccess;
    return r;
}

// How a disposition treats a file that is there and one that is not, and what the request
// reports when it opened one that was there.
struct Disposition {
    bool open_existing = false;
    bool create_missing = false;
    bool truncate = false;
    ULONG_PTR existed = FILE_OPENED;
};

bool DispositionOf(ULONG disposition, Disposition* out) {
    switch (disposition) {
    case FILE_OPEN:
        *out = {true, false, false, FILE_OPENED};
        return true;
    case FILE_CREATE:
        *out = {false, true, false, FILE_OPENED};
        return true;
    case FILE_OPEN_IF:
        *out = {true, true, false, FILE_OPENED};
        return true;
    case FILE_OVERWRITE:
        *out = {true, false, true, FILE_OVERWRITTEN};
        return true;
    case FILE_OVERWRITE_IF:
        *out = {true, true, true, FILE_OVERWRITTEN};
        return true;
    case FILE_SUPERSEDE:
        *out = {true, true, true, FILE_SUPERSEDED};
        return true;
    default:
        return false;
    }
}

// Opens `path` as the disposition asks. A file that may be opened or made is first opened as
// it is and made (exclusively) only when missing, so `*created` tells which of the two
// happened even when another process makes or removes it meanwhile.
int OpenByDisposition(const std::string& path, int flags, const Disposition& d, bool* created) {
    *created = false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (d.open_existing) {
            const int fd = OpenNoMagicLinks(path, flags | (d.truncate ? O_TRUNC : 0), 0600);
            if (fd >= 0 || errno != ENOENT || !d.create_missing) return fd;
        }
        const int fd = OpenNoMagicLinks(path, flags | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) *created = true;
        if (fd >= 0 || errno != EEXIST || !d.open_existing) return fd;
        // Made by someone else between the two opens: open it as one that was there.
    }
    errno = EEXIST;
    return -1;
}

// The descriptors an open made, before they become a host file.
struct OpenedFile {
    hv::files::UniqueFd fd;
    hv::files::UniqueFd direct_fd; // empty where the request wants the page cache, or none is to be had
    struct stat st {};
    bool created = false;
};

// Opens with the client's identity; a block device only through the allow-list, looked at
// before opening so that a device node is never opened (and its driver never woken) for
// anyone else.
NTSTATUS OpenAsClient(const std::string& path, bool raw, const CreateRequest& r, const Disposition& d,
                      const HV_REQUESTOR& who, OpenedFile* opened) {
    const NoteOpening opening;
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    flags |= r.write ? (r.read ? O_RDWR : O_WRONLY) : O_RDONLY;
    if (r.options & FILE_WRITE_THROUGH) flags |= O_DSYNC;
    bool exclusive_device = false;
    FsIdentity identity(who);
    if (!identity.ok()) return STATUS_ACCESS_DENIED;
    struct stat st;
    const hv::files::UniqueFd named(OpenNoMagicLinks(path, O_PATH | O_CLOEXEC, 0));
    if (named && fstat(named.get(), &st) == 0 && S_ISBLK(st.st_mode)) {
        if (!raw && !IsAllowListedPath(path)) return STATUS_ACCESS_DENIED;
        // No sharing on a device asks the kernel for exclusive use (refused while mounted).
        if (r.write && !(r.share & FILE_SHARE_WRITE)) {
            flags |= O_EXCL;
            exclusive_device = true;
        }
    }
    opened->fd.reset(OpenByDisposition(path, flags, d, &opened->created));
    int err = errno;
    if (!opened->fd && !r.read && !r.write && (err == EACCES || err == EPERM)) {
        opened->fd.reset(OpenNoMagicLinks(path, O_PATH | O_CLOEXEC, 0));
        err = errno;
    }
    if (!opened->fd) return exclusive_device && err == EBUSY ? STATUS_SHARING_VIOLATION : HvStatusFromErrno(err);
    // The same file again without the page cache; the exclusive claim of a device is held by
    // the first descriptor already.
    if ((r.options & FILE_NO_INTERMEDIATE_BUFFERING) && (r.read || r.write))
        opened->direct_fd.reset(OpenNoMagicLinks(path, (flags & ~O_EXCL) | O_DIRECT, 0600));
    return STATUS_SUCCESS;
}

// Keeps the uncached descriptor only if the name still led to the same file.
void KeepDirectIfSameFile(OpenedFile* opened) {
    if (!opened->direct_fd) return;
    struct stat again;
    if (fstat(opened->direct_fd.get(), &again) != 0 || again.st_dev != opened->st.st_dev ||
        again.st_ino != opened->st.st_ino) {
        opened->direct_fd.reset();
        return;
    }
    fcntl(opened->direct_fd.get(), F_SETFL, fcntl(opened->direct_fd.get(), F_GETFL) & ~O_NONBLOCK);
}

// Whether what was opened may serve as a container for this request: decided by what the
// kernel opened, never by the name.
NTSTATUS CheckOpenedKind(const std::string& path, bool raw, ULONG options, const OpenedFile& opened) {
    const struct stat& st = opened.st;
    struct statfs fs;
    if (fstatfs(opened.fd.get(), &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC)
        return STATUS_ACCESS_DENIED; // the host's own process files are nobody's container
    if (OnHostsOwnMount(opened.fd.get(), st))
        return STATUS_ACCESS_DENIED; // as a volume stacked on the driver's own devices is
    if (S_ISDIR(st.st_mode)) return (options & FILE_DIRECTORY_FILE) ? STATUS_SUCCESS : STATUS_FILE_IS_A_DIRECTORY;
    if (options & FILE_DIRECTORY_FILE) return STATUS_NOT_A_DIRECTORY;
    if (S_ISBLK(st.st_mode)) return raw || IsAllowListedPath(path) ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
    if (!S_ISREG(st.st_mode)) return STATUS_ACCESS_DENIED; // pipes, sockets and character devices are not containers
    return STATUS_SUCCESS;
}

std::unique_ptr<HostFile> MakeHostFile(OpenedFile* opened, const CreateRequest& r) {
    const struct stat& st = opened->st;
    auto f = std::make_unique<HostFile>();
    f->fd = std::move(opened->fd);
    f->direct_fd = std::move(opened->direct_fd);
    f->dev = st.st_dev;
    f->ino = S_ISBLK(st.st_mode) ? static_cast<ino_t>(st.st_rdev) : st.st_ino;
    f->block = S_ISBLK(st.st_mode);
    f->read = r.read;
    f->write = r.write;
    f->shared_read = (r.share & FILE_SHARE_READ) != 0;
    f->shared_write = (r.share & FILE_SHARE_WRITE) != 0;
    f->write_attributes = r.write || (r.access & (FILE_WRITE_ATTRIBUTES | GENERIC_ALL)) != 0;
    return f;
}

// Opens `path` for a create request; answers a status and, on success, the host file. The
// information value says what the open did, as the platform documents it: FILE_CREATED,
// FILE_OPENED, FILE_OVERWRITTEN or FILE_SUPERSEDED; FILE_EXISTS and FILE_DOES_NOT_EXIST
// beside the refusals of a disposition that wants the file missing or there.
NTSTATUS OpenHostFile(const std::string& path, bool raw, PIO_STACK_LOCATION sp, const HV_REQUESTOR& who,
                      HostFile** out, ULONG_PTR* information) {
    if (path.empty() || path[0] != '/') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    const CreateRequest r = CreateRequestOf(sp);
    Disposition d;
    if (!DispositionOf(r.disposition, &d)) return STATUS_INVALID_PARAMETER;
    if ((d.create_missing || d.truncate) && !r.write) return STATUS_ACCESS_DENIED;

    OpenedFile opened;
    NTSTATUS status = OpenAsClient(path, raw, r, d, who, &opened);
    if (status == STATUS_OBJECT_NAME_COLLISION && !d.open_existing) *information = FILE_EXISTS;
    if (status == STATUS_OBJECT_NAME_NOT_FOUND && !d.create_missing) *information = FILE_DOES_NOT_EXIST;
    if (!NT_SUCCESS(status)) return status;
    if (fstat(opened.fd.get(), &opened.st) != 0) return HvStatusFromErrno(errno);
    KeepDirectIfSameFile(&opened);
    status = CheckOpenedKind(path, raw, r.options, opened);
    if (!NT_SUCCESS(status)) return status;
    fcntl(opened.fd.get(), F_SETFL, fcntl(opened.fd.get(), F_GETFL) & ~O_NONBLOCK);

    const bool created = opened.created;
    std::unique_ptr<HostFile> f = MakeHostFile(&opened, r);
    if (!TakeShare(f.get())) return STATUS_SHARING_VIOLATION;
    *out = f.release();
    *information = created ? FILE_CREATED : d.existed;
    return STATUS_SUCCESS;
}

// ---- the host's driver ---------------------------------------------------------------------------
struct RawDiskExtension {
    char path[PATH_MAX];
};

PDRIVER_OBJECT g_host_driver = nullptr;
PDEVICE_OBJECT g_fs_device = nullptr;
std::mutex g_host_lock;

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void* RequestBuffer(PIRP irp) {
    if (irp->MdlAddress) return MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
    if (irp->UserBuffer) return irp->UserBuffer;
    return irp->AssociatedIrp.SystemBuffer;
}

void FillTimes(const struct stat& st, FILE_BASIC_INFORMATION* info) {
    FILETIME ft;
    auto set = [&](const timespec& ts, LARGE_INTEGER* out) {
        out->QuadPart = win32::FileTimeFromUnix(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec), &ft)
                            ? static_cast<LONGLONG>(win32::ToU64(ft))
                            : 0;
    };
    // No birth time in stat; the oldest known time stands in for creation.
    set(st.st_ctim.tv_sec < st.st_mtim.tv_sec ? st.st_ctim : st.st_mtim, &info->CreationTime);
    set(st.st_atim, &info->LastAccessTime);
    set(st.st_mtim, &info->LastWriteTime);
    set(st.st_ctim, &info->ChangeTime);
}

// One request to the host's driver: each handler answers a status and fills `information`;
// the dispatch completes the request.
struct HostRequest {
    PDEVICE_OBJECT device;
    PIRP irp;
    PIO_STACK_LOCATION sp;
    PFILE_OBJECT file;
    HostFile* host; // null before the create and after the close
};
using HostHandler = NTSTATUS (*)(const HostRequest&, ULONG_PTR* information);

NTSTATUS HostCreate(const HostRequest& r, ULONG_PTR* information) {
    HostFile* f = nullptr;
    NTSTATUS status;
    if (r.device == g_fs_device) {
        std::string path;
        if (!NarrowName(&r.file->FileName, &path)) return STATUS_OBJECT_NAME_INVALID;
        status = OpenHostFile(path, false, r.sp, r.irp->Requestor, &f, information);
    } else if (!r.file->FileName.Length) {
        status = OpenHostFile(static_cast<RawDiskExtension*>(r.device->DeviceExtension)->path, true, r.sp,
                              r.irp->Requestor, &f, information);
    } else {
        status = STATUS_OBJECT_NAME_NOT_FOUND; // a raw device has no files below it
    }
    if (NT_SUCCESS(status)) r.file->FsContext = f;
    return status;
}

NTSTATUS HostCleanup(const HostRequest&, ULONG_PTR*) { return STATUS_SUCCESS; }

NTSTATUS HostClose(const HostRequest& r, ULONG_PTR*) {
    if (r.host) CloseHostFile(r.host);
    if (r.file) r.file->FsContext = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS HostTransfer(const HostRequest& r, ULONG_PTR* information) {
    HostFile* host = r.host;
    const bool reading = r.sp->MajorFunction == IRP_MJ_READ;
    if (reading ? !host->read : !host->write) return STATUS_ACCESS_DENIED;
    const ULONG length = r.sp->Parameters.Read.Length;
    int64_t offset = r.sp->Parameters.Read.ByteOffset.QuadPart;
    // Positional requests of one file object may run on several threads at once.
    if (offset == -2 || (r.irp->Tail.Overlay.OriginalFileObject && offset == -1))
        offset = __atomic_load_n(&r.file->CurrentByteOffset.QuadPart, __ATOMIC_RELAXED);
    if (offset < 0) return STATUS_INVALID_PARAMETER;
    auto* buffer = static_cast<char*>(RequestBuffer(r.irp));
    if (length && !buffer) return STATUS_INVALID_PARAMETER;
    ULONG done = 0;
    int fd = host->fd.get();
    if (host->direct_fd && ((reinterpret_cast<uintptr_t>(buffer) | length | offset) & (kDirectAlign - 1)) == 0)
        fd = host->direct_fd.get();
    while (done < length) {
        const ssize_t n = reading ? pread(fd, buffer + done, length - done, offset + done)
                                  : pwrite(fd, buffer + done, length - done, offset + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A device or file system that wants more alignment than a sector: the cached
            // descriptor serves the rest.
            if (errno == EINVAL && fd != host->fd.get()) {
                fd = host->fd.get();
                continue;
            }
            return HvStatusFromErrno(errno);
        }
        if (n == 0) break; // end of file (reads), or a device that takes no more
        done += static_cast<ULONG>(n);
    }
    if (!reading && done < length) {
        *information = done;
        return STATUS_DISK_FULL;
    }
    __atomic_store_n(&r.file->CurrentByteOffset.QuadPart, offset + done, __ATOMIC_RELAXED);
    if (reading && done == 0 && length > 0) return STATUS_END_OF_FILE;
    *information = done;
    return STATUS_SUCCESS;
}

NTSTATUS HostFlush(const HostRequest& r, ULONG_PTR*) {
    if (r.host->write && fdatasync(r.host->fd.get()) != 0) return HvStatusFromErrno(errno);
    return STATUS_SUCCESS;
}

// ---- information classes: each answers into (or reads from) the request's buffer
template <class Info> NTSTATUS Answer(const Info& info, void* out, ULONG length, ULONG_PTR* information) {
    if (length < sizeof info) return STATUS_INFO_LENGTH_MISMATCH;
    memcpy(out, &info, sizeof info);
    *information = sizeof info;
    return STATUS_SUCCESS;
}

NTSTATUS QueryBasic(HostFile* host, const struct stat& st, void* out, ULONG length, ULONG_PTR* information) {
    if (length < sizeof(FILE_BASIC_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    FILE_BASIC_INFORMATION info{};
    FillTimes(st, &info);
    RememberReportedTimes(host, info, st);
    ULONG attributes = 0;
    if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (S_ISBLK(st.st_mode)) attributes |= FILE_ATTRIBUTE_DEVICE;
    if (!(st.st_mode & 0222)) attributes |= FILE_ATTRIBUTE_READONLY;
    if (S_ISREG(st.st_mode) && static_cast<int64_t>(st.st_blocks) * 512 < st.st_size)
        attributes |= FILE_ATTRIBUTE_SPARSE_FILE;
    int fs_flags = 0;
    if (S_ISREG(st.st_mode) && ioctl(host->fd.get(), FS_IOC_GETFLAGS, &fs_flags) == 0 && (fs_flags & FS_COMPR_FL))
        attributes |= FILE_ATTRIBUTE_COMPRESSED;
    info.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
    return Answer(info, out, length, information);
}

NTSTATUS QueryStandard(HostFile* host, const struct stat& st, void* out, ULONG length, ULONG_PTR* information) {
    FILE_STANDARD_INFORMATION info{};
    info.EndOfFile.QuadPart = SizeOf(host);
    info.AllocationSize.QuadPart = host->block ? info.EndOfFile.QuadPart : static_cast<LONGLONG>(st.st_blocks) * 512;
    info.NumberOfLinks = static_cast<ULONG>(st.st_nlink);
    info.Directory = S_ISDIR(st.st_mode);
    return Answer(info, out, length, information);
}

NTSTATUS QueryId(HostFile* host, void* out, ULONG length, ULONG_PTR* information) {
    FILE_ID_INFORMATION info{};
    info.VolumeSerialNumber = static_cast<ULONGLONG>(host->dev);
    const uint64_t number = static_cast<uint64_t>(host->ino);
    memcpy(info.FileId, &number, sizeof number);
    if (host->block) info.FileId[15] = 1; // a device node: its number is the device it names
    return Answer(info, out, length, information);
}

NTSTATUS HostQueryInformation(const HostRequest& r, ULONG_PTR* information) {
    void* out = r.irp->AssociatedIrp.SystemBuffer;
    const ULONG length = r.sp->Parameters.QueryFile.Length;
    struct stat st;
    if (fstat(r.host->fd.get(), &st) != 0) return HvStatusFromErrno(errno);
    switch (r.sp->Parameters.QueryFile.FileInformationClass) {
    case FileBasicInformation: return QueryBasic(r.host, st, out, length, information);
    case FileStandardInformation: return QueryStandard(r.host, st, out, length, information);
    case FileIdInformation: return QueryId(r.host, out, length, information);
    case FilePositionInformation:
        return Answer(FILE_POSITION_INFORMATION{r.file->CurrentByteOffset}, out, length, information);
    default: return STATUS_INVALID_PARAMETER;
    }
}

// A time as the request gives it, for futimens: 0 and -1 leave the time alone; a value this
// handle reported goes back to the nanosecond.
timespec TimeToSet(HostFile* host, const LARGE_INTEGER& t) {
    timespec ts{0, UTIME_OMIT};
    if (t.QuadPart == 0 || t.QuadPart == -1) return ts;
    if (ReportedTime(host, t.QuadPart, &ts)) return ts;
    int64_t seconds;
    uint32_t ns;
    win32::UnixFromFileTime(win32::FromU64(static_cast<uint64_t>(t.QuadPart)), &seconds, &ns);
    ts.tv_sec = seconds;
    ts.tv_nsec = ns;
    return ts;
}

NTSTATUS SetBasic(HostFile* host, const void* in) {
    if (!host->write_attributes) return STATUS_ACCESS_DENIED;
    FILE_BASIC_INFORMATION info;
    memcpy(&info, in, sizeof info);
    // Creation and change times cannot be set here; access and write times can.
    const timespec times[2] = {TimeToSet(host, info.LastAccessTime), TimeToSet(host, info.LastWriteTime)};
    if (futimens(host->fd.get(), times) != 0) return HvStatusFromErrno(errno);
    return STATUS_SUCCESS;
}

NTSTATUS SetEndOfFile(HostFile* host, const void* in) {
    if (!host->write || host->block) return STATUS_ACCESS_DENIED;
    FILE_END_OF_FILE_INFORMATION info;
    memcpy(&info, in, sizeof info);
    if (ftruncate(host->fd.get(), info.EndOfFile.QuadPart) != 0) return HvStatusFromErrno(errno);
    return STATUS_SUCCESS;
}

NTSTATUS SetPosition(PFILE_OBJECT file, const void* in) {
    FILE_POSITION_INFORMATION info;
    memcpy(&info, in, sizeof info);
    if (info.CurrentByteOffset.QuadPart < 0) return STATUS_INVALID_PARAMETER;
    file->CurrentByteOffset = info.CurrentByteOffset;
    return STATUS_SUCCESS;
}

NTSTATUS HostSetInformation(const HostRequest& r, ULONG_PTR*) {
    const void* in = r.irp->AssociatedIrp.SystemBuffer;
    const ULONG length = r.sp->Parameters.SetFile.Length;
    auto fits = [length](size_t size) { return length >= size; };
    switch (r.sp->Parameters.SetFile.FileInformationClass) {
    case FileBasicInformation:
        return fits(sizeof(FILE_BASIC_INFORMATION)) ? SetBasic(r.host, in) : STATUS_INFO_LENGTH_MISMATCH;
    case FileEndOfFileInformation:
        return fits(sizeof(FILE_END_OF_FILE_INFORMATION)) ? SetEndOfFile(r.host, in) : STATUS_INFO_LENGTH_MISMATCH;
    case FilePositionInformation:
        return fits(sizeof(FILE_POSITION_INFORMATION)) ? SetPosition(r.file, in) : STATUS_INFO_LENGTH_MISMATCH;
    default: return STATUS_INVALID_PARAMETER;
    }
}

// ---- the disk queries a container's driver asks of a raw device (or of an image file); the
// codes and the geometry and partition records are kernel.h's

NTSTATUS AnswerRecord(const void* record, ULONG size, void* out, ULONG length, ULONG_PTR* information) {
    if (length < size) return STATUS_BUFFER_TOO_SMALL;
    memcpy(out, record, size);
    *information = size;
    return STATUS_SUCCESS;
}

NTSTATUS HostDeviceControl(const HostRequest& r, ULONG_PTR* information) {
    void* out = r.irp->AssociatedIrp.SystemBuffer;
    const ULONG length = r.sp->Parameters.DeviceIoControl.OutputBufferLength;
    const int64_t size = SizeOf(r.host);
    switch (r.sp->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_DISK_GET_LENGTH_INFO:
        return AnswerRecord(&size, sizeof size, out, length, information);
    case IOCTL_DISK_GET_PARTITION_INFO: {
        PARTITION_INFORMATION p{};
        p.PartitionLength = size; // starting at offset 0
        p.PartitionNumber = 1;
        p.PartitionType = 0x07; // an installable file system
        p.RecognizedPartition = 1;
        return AnswerRecord(&p, sizeof p, out, length, information);
    }
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
        constexpr uint32_t kSectorBytes = 512;
        const DISK_GEOMETRY g{size / kSectorBytes, FixedMedia, 1, 1, kSectorBytes};
        return AnswerRecord(&g, sizeof g, out, length, information);
    }
    case IOCTL_DISK_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY:
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// The handler of a request kind; those after the create want an open host file.
HostHandler HandlerOf(UCHAR major, bool* needs_file) {
    *needs_file = true;
    switch (major) {
    case IRP_MJ_CREATE: *needs_file = false; return HostCreate;
    case IRP_MJ_CLEANUP: *needs_file = false; return HostCleanup;
    case IRP_MJ_CLOSE: *needs_file = false; return HostClose;
    case IRP_MJ_READ:
    case IRP_MJ_WRITE: return HostTransfer;
    case IRP_MJ_FLUSH_BUFFERS: return HostFlush;
    case IRP_MJ_QUERY_INFORMATION: return HostQueryInformation;
    case IRP_MJ_SET_INFORMATION: return HostSetInformation;
    case IRP_MJ_DEVICE_CONTROL: return HostDeviceControl;
    default: return nullptr;
    }
}

NTSTATUS HostDispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = sp->FileObject;
    const HostRequest request{device, irp, sp, file, file ? static_cast<HostFile*>(file->FsContext) : nullptr};
    bool needs_file = false;
    const HostHandler handler = HandlerOf(sp->MajorFunction, &needs_file);
    if (!handler || (needs_file && !request.host)) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    ULONG_PTR information = 0;
    const NTSTATUS status = handler(request, &information);
    return Complete(irp, status, information);
}

void DestroyHostDriver(void*) {}

PDRIVER_OBJECT HostDriver() {
    if (g_host_driver) return g_host_driver;
    g_host_driver = static_cast<PDRIVER_OBJECT>(
        AllocateObject(ObjectKind::Driver, sizeof(DRIVER_OBJECT), DestroyHostDriver));
    static WCHAR name[] = u"\\FileSystem\\HostIo";
    RtlInitUnicodeString(&g_host_driver->DriverName, name);
    for (auto& f : g_host_driver->MajorFunction)
        f = HostDispatch;
    return g_host_driver;
}

} // namespace

namespace hv::kernel::detail {

PDEVICE_OBJECT FileSystemDevice() {
    std::lock_guard<std::mutex> lock(g_host_lock);
    if (!g_fs_device) {
        if (!NT_SUCCESS(IoCreateDevice(HostDriver(), 0, nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE,
                                       &g_fs_device)))
            BugCheck("no file-system device");
        g_fs_device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    return g_fs_device;
}

PDEVICE_OBJECT RawDiskDevice(const std::string& nt_name, const std::string& path) {
    std::lock_guard<std::mutex> lock(g_host_lock);
    if (PDEVICE_OBJECT existing = LookupDeviceName(nt_name)) return existing;
    if (path.size() >= PATH_MAX) return nullptr;
    const std::u16string wide = Widen(nt_name);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, wide.c_str());
    PDEVICE_OBJECT device = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(HostDriver(), sizeof(RawDiskExtension), &name, FILE_DEVICE_DISK, 0, FALSE,
                                   &device)))
        return nullptr;
    memcpy(static_cast<RawDiskExtension*>(device->DeviceExtension)->path, path.c_str(), path.size() + 1);
    device->Flags |= DO_DIRECT_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
}

void ReleaseHostDevices() {
    std::lock_guard<std::mutex> lock(g_host_lock);
    if (!g_host_driver) return;
    while (PDEVICE_OBJECT d = g_host_driver->DeviceObject)
        IoDeleteDevice(d);
    g_fs_device = nullptr;
}

} // namespace hv::kernel::detail

// ---- the Zw file functions -----------------------------------------------------------------------
extern "C" NTSTATUS ZwCreateFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                 PIO_STATUS_BLOCK iosb, PLARGE_INTEGER, ULONG, ULONG share_access,
                                 ULONG disposition, ULONG options, PVOID, ULONG) {
    if (!handle || !attributes || !attributes->ObjectName) return STATUS_INVALID_PARAMETER;
    std::string name;
    ResolvedName target;
    NTSTATUS status = NarrowName(attributes->ObjectName, &name) ? ResolveName(name, &target)
                                                                : STATUS_OBJECT_NAME_INVALID;
    ULONG_PTR information = 0;
    if (NT_SUCCESS(status)) {
        PFILE_OBJECT file = nullptr;
        status = OpenFileObject(target, access, share_access, disposition, options, ThreadIdentity(), &file,
                                &information);
        if (NT_SUCCESS(status)) {
            *handle = CreateHandle(file);
            DereferenceObject(file);
        }
    }
    if (iosb) {
        iosb->Status = status;
        iosb->Information = information;
    }
    return status;
}

extern "C" NTSTATUS ZwOpenFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                               PIO_STATUS_BLOCK iosb, ULONG share_access, ULONG options) {
    return ZwCreateFile(handle, access, attributes, iosb, nullptr, 0, share_access, FILE_OPEN, options,
                        nullptr, 0);
}

namespace {
template <class Body> NTSTATUS WithFile(HANDLE handle, PIO_STATUS_BLOCK iosb, Body body) {
    void* object = ObjectFromHandle(handle, true);
    if (!object) return STATUS_INVALID_HANDLE;
    NTSTATUS status = STATUS_OBJECT_TYPE_MISMATCH;
    ULONG_PTR information = 0;
    if (HeaderOf(object)->kind == ObjectKind::File)
        status = body(static_cast<PFILE_OBJECT>(object), &information);
    DereferenceObject(object);
    if (iosb) {
        iosb->Status = status;
        iosb->Information = information;
    }
    return status;
}
} // namespace

extern "C" NTSTATUS ZwReadFile(HANDLE handle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK iosb,
                               PVOID buffer, ULONG length, PLARGE_INTEGER offset, PULONG) {
    return WithFile(handle, iosb, [&](PFILE_OBJECT file, ULONG_PTR* info) {
        LARGE_INTEGER at = offset ? *offset : file->CurrentByteOffset;
        return FileRequest(file, IRP_MJ_READ, 0, nullptr, 0, buffer, length, &at, info);
    });
}

extern "C" NTSTATUS ZwWriteFile(HANDLE handle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK iosb,
                                PVOID buffer, ULONG length, PLARGE_INTEGER offset, PULONG) {
    return WithFile(handle, iosb, [&](PFILE_OBJECT file, ULONG_PTR* info) {
        LARGE_INTEGER at = offset ? *offset : file->CurrentByteOffset;
        return FileRequest(file, IRP_MJ_WRITE, 0, buffer, length, nullptr, 0, &at, info);
    });
}

extern "C" NTSTATUS ZwFlushBuffersFile(HANDLE handle, PIO_STATUS_BLOCK iosb) {
    return WithFile(handle, iosb, [&](PFILE_OBJECT file, ULONG_PTR* info) {
        return FileRequest(file, IRP_MJ_FLUSH_BUFFERS, 0, nullptr, 0, nullptr, 0, nullptr, info);
    });
}

extern "C" NTSTATUS ZwQueryInformationFile(HANDLE handle, PIO_STATUS_BLOCK iosb, PVOID information,
                                           ULONG length, FILE_INFORMATION_CLASS information_class) {
    return WithFile(handle, iosb, [&](PFILE_OBJECT file, ULONG_PTR* info) {
        return FileRequest(file, IRP_MJ_QUERY_INFORMATION, information_class, nullptr, 0, information, length,
                           nullptr, info);
    });
}

extern "C" NTSTATUS ZwSetInformationFile(HANDLE handle, PIO_STATUS_BLOCK iosb, PVOID information,
                                         ULONG length, FILE_INFORMATION_CLASS information_class) {
    return WithFile(handle, iosb, [&](PFILE_OBJECT file, ULONG_PTR* info) {
        return FileRequest(file, IRP_MJ_SET_INFORMATION, information_class, information, length, nullptr, 0,
                           nullptr, info);
    });
}

extern "C" NTSTATUS ZwDeviceIoControlFile(HANDLE handle, HANDLE, PIO_APC_ROUTINE, PVOID,
                                          PIO_STATUS_BLOCK iosb, ULONG code, PVOID input, ULONG input_length,
                                          PVOID output, ULONG output_length) {
    return WithFile(handle, iosb, [&](PFILE_OBJECT file, ULONG_PTR* info) {
        return FileRequest(file, IRP_MJ_DEVICE_CONTROL, code, input, input_length, output, output_length,
                           nullptr, info);
    });
}

namespace hv::kernel::detail {

std::vector<dev_t> HostMountDevices() { return OwnMountDevices(); }

std::vector<std::string> HostMountPoints() {
    std::vector<std::string> points;
    OwnMountDevices(&points);
    return points;
}

std::vector<dev_t> OpenFileDevices() {
    std::vector<dev_t> devices;
    MutexLock lock(g_share_lock);
    for (const auto& [key, state] : g_shares)
        if (std::find(devices.begin(), devices.end(), key.first) == devices.end()) devices.push_back(key.first);
    return devices;
}

std::vector<dev_t> FuseDevicesAlongOpens() {
    std::vector<dev_t> along;
    {
        MutexLock lock(g_opening_lock);
        for (const auto& [id, devices] : g_opening)
            along.insert(along.end(), devices.begin(), devices.end());
    }
    std::vector<dev_t> devices;
    if (along.empty()) return devices;
    for (const hv::files::MountEntry& e : hv::files::MountTable()) {
        if (e.type != "fuse" && e.type.rfind("fuse.", 0) != 0 && e.type != "fuseblk") continue;
        const dev_t d = static_cast<dev_t>(e.device());
        if (std::find(along.begin(), along.end(), d) != along.end() &&
            std::find(devices.begin(), devices.end(), d) == devices.end())
            devices.push_back(d);
    }
    return devices;
}

} // namespace hv::kernel::detail
