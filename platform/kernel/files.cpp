// The file layer: the host's own driver, whose file-system device serves the files of this
// system and whose disk devices serve the raw devices of the allow-list, and the Zw file
// functions on top of it. Every open is made with the identity of the thread's client, so
// nothing is opened for a client that the client could not open itself.
#include "platform/files/locations.h"
#include "platform/kernel/internal.h"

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
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

using namespace hv::kernel;
using namespace hv::kernel::detail;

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
std::mutex g_share_lock;
std::map<std::pair<dev_t, ino_t>, ShareState> g_shares;

// Transfers whose buffer, offset and length are multiples of this go around the page cache.
constexpr uintptr_t kDirectAlign = 512;

struct HostFile {
    int fd = -1;
    // Opened without intermediate buffering: a second descriptor of the same file with
    // O_DIRECT, used for every transfer that is whole sectors in an aligned buffer (the
    // others take `fd`); -1 where the file system has no direct I/O.
    int direct_fd = -1;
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
    std::mutex times_lock;
    std::vector<std::pair<LONGLONG, timespec>> reported_times;
};

constexpr size_t kReportedTimes = 16;

void RememberReportedTimes(HostFile* f, const FILE_BASIC_INFORMATION& info, const struct stat& st) {
    std::lock_guard<std::mutex> lock(f->times_lock);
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
    std::lock_guard<std::mutex> lock(f->times_lock);
    for (const auto& [known, time] : f->reported_times) {
        if (known != value) continue;
        *exact = time;
        return true;
    }
    return false;
}

bool TakeShare(HostFile* f) {
    if (!f->read && !f->write) return true;
    std::lock_guard<std::mutex> lock(g_share_lock);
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
    std::lock_guard<std::mutex> lock(g_share_lock);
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
    if (f->fd >= 0) close(f->fd);
    if (f->direct_fd >= 0) close(f->direct_fd);
    delete f;
}

int64_t SizeOf(const HostFile* f) {
    if (f->block) {
        uint64_t size = 0;
        if (ioctl(f->fd, BLKGETSIZE64, &size) == 0) return static_cast<int64_t>(size);
        return 0;
    }
    struct stat st;
    return fstat(f->fd, &st) == 0 ? st.st_size : 0;
}

// Opens a path for a client without following magic links (/proc/self/fd/N, /dev/fd/N,
// /proc/N/root...): through them a client would reach files the host has open, which the
// client may have no way to name.
int OpenNoMagicLinks(const std::string& path, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    if (path.rfind("/proc/", 0) == 0 || path.rfind("/dev/fd/", 0) == 0) { // a kernel without openat2
        errno = EACCES;
        return -1;
    }
    return open(path.c_str(), flags, mode);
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

// Opens `path` for a create request; answers a status and, on success, the host file.
NTSTATUS OpenHostFile(const std::string& path, bool raw, PIO_STACK_LOCATION sp, const HV_REQUESTOR& who,
                      HostFile** out, ULONG_PTR* information) {
    if (path.empty() || path[0] != '/') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    const ACCESS_MASK access =
        sp->Parameters.Create.SecurityContext ? sp->Parameters.Create.SecurityContext->DesiredAccess : 0;
    const ULONG disposition = sp->Parameters.Create.Options >> 24;
    const ULONG options = sp->Parameters.Create.Options & 0x00FFFFFF;
    const ULONG share = sp->Parameters.Create.ShareAccess;
    PFILE_OBJECT file = sp->FileObject;
    const bool read = file->ReadAccess;
    const bool write = file->WriteAccess;

    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    flags |= write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
    switch (disposition) {
    case FILE_OPEN:
        break;
    case FILE_CREATE:
        flags |= O_CREAT | O_EXCL;
        break;
    case FILE_OPEN_IF:
        flags |= O_CREAT;
        break;
    case FILE_OVERWRITE:
        flags |= O_TRUNC;
        break;
    case FILE_OVERWRITE_IF:
    case FILE_SUPERSEDE:
        flags |= O_CREAT | O_TRUNC;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    if ((flags & (O_CREAT | O_TRUNC)) && !write) return STATUS_ACCESS_DENIED;
    if (options & FILE_WRITE_THROUGH) flags |= O_DSYNC;
    bool exclusive_device = false;

    int fd = -1;
    int direct_fd = -1;
    int err = 0;
    struct stat st;
    {
        FsIdentity identity(who);
        if (!identity.ok()) return STATUS_ACCESS_DENIED;
        // Block devices are reached only through the allow-list; look before opening, so a
        // device node is never opened (and its driver never woken) for anyone else.
        if (stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            if (!raw && !IsAllowListedPath(path)) return STATUS_ACCESS_DENIED;
            // No sharing on a device asks the kernel for exclusive use (refused while mounted).
            if (write && !(share & FILE_SHARE_WRITE)) {
                flags |= O_EXCL;
                exclusive_device = true;
            }
        }
        fd = OpenNoMagicLinks(path, flags, 0600);
        err = errno;
        if (fd < 0 && !read && !write && (err == EACCES || err == EPERM)) {
            fd = OpenNoMagicLinks(path, O_PATH | O_CLOEXEC, 0);
            err = errno;
        }
        // The same file again without the page cache; the exclusive claim of a device is
        // held by the first descriptor already.
        if (fd >= 0 && (options & FILE_NO_INTERMEDIATE_BUFFERING) && (read || write))
            direct_fd = OpenNoMagicLinks(path, (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_DIRECT, 0600);
    }
    if (fd < 0) return exclusive_device && err == EBUSY ? STATUS_SHARING_VIOLATION : HvStatusFromErrno(err);
    if (fstat(fd, &st) != 0) {
        err = errno;
        close(fd);
        if (direct_fd >= 0) close(direct_fd);
        return HvStatusFromErrno(err);
    }
    if (direct_fd >= 0) {
        // Only if the name still led to the same file.
        struct stat again;
        if (fstat(direct_fd, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
            close(direct_fd);
            direct_fd = -1;
        } else {
            fcntl(direct_fd, F_SETFL, fcntl(direct_fd, F_GETFL) & ~O_NONBLOCK);
        }
    }
    NTSTATUS refuse = STATUS_SUCCESS;
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC) {
        refuse = STATUS_ACCESS_DENIED; // the host's own process files are nobody's container
    } else if (OnHostsOwnMount(fd, st)) {
        refuse = STATUS_ACCESS_DENIED; // as a volume stacked on the driver's own devices is
    } else if (S_ISDIR(st.st_mode)) {
        if (!(options & FILE_DIRECTORY_FILE)) refuse = STATUS_FILE_IS_A_DIRECTORY;
    } else if (options & FILE_DIRECTORY_FILE) {
        refuse = STATUS_NOT_A_DIRECTORY;
    } else if (S_ISBLK(st.st_mode)) {
        if (!raw && !IsAllowListedPath(path)) refuse = STATUS_ACCESS_DENIED;
    } else if (!S_ISREG(st.st_mode)) {
        refuse = STATUS_ACCESS_DENIED; // pipes, sockets and character devices are not containers
    }
    if (refuse != STATUS_SUCCESS) {
        close(fd);
        if (direct_fd >= 0) close(direct_fd);
        return refuse;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    auto* f = new HostFile;
    f->fd = fd;
    f->direct_fd = direct_fd;
    f->dev = st.st_dev;
    f->ino = S_ISBLK(st.st_mode) ? static_cast<ino_t>(st.st_rdev) : st.st_ino;
    f->block = S_ISBLK(st.st_mode);
    f->read = read;
    f->write = write;
    f->shared_read = (share & FILE_SHARE_READ) != 0;
    f->shared_write = (share & FILE_SHARE_WRITE) != 0;
    f->write_attributes = write || (access & (FILE_WRITE_ATTRIBUTES | GENERIC_ALL)) != 0;
    if (!TakeShare(f)) {
        CloseHostFile(f);
        return STATUS_SHARING_VIOLATION;
    }
    *out = f;
    if (information) *information = (flags & O_CREAT) ? FILE_OPENED : FILE_OPENED;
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

NTSTATUS HostDispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = sp->FileObject;
    auto* host = file ? static_cast<HostFile*>(file->FsContext) : nullptr;
    switch (sp->MajorFunction) {
    case IRP_MJ_CREATE: {
        HostFile* f = nullptr;
        ULONG_PTR info = 0;
        NTSTATUS status;
        if (device == g_fs_device) {
            status = OpenHostFile(Narrow(&file->FileName), false, sp, irp->Requestor, &f, &info);
        } else if (!file->FileName.Length) {
            status = OpenHostFile(static_cast<RawDiskExtension*>(device->DeviceExtension)->path, true, sp,
                                  irp->Requestor, &f, &info);
        } else {
            status = STATUS_OBJECT_NAME_NOT_FOUND; // a raw device has no files below it
        }
        if (NT_SUCCESS(status)) file->FsContext = f;
        return Complete(irp, status, info);
    }
    case IRP_MJ_CLEANUP:
        return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLOSE:
        if (host) CloseHostFile(host);
        if (file) file->FsContext = nullptr;
        return Complete(irp, STATUS_SUCCESS, 0);
    default:
        break;
    }
    if (!host) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);

    switch (sp->MajorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE: {
        const bool reading = sp->MajorFunction == IRP_MJ_READ;
        if (reading ? !host->read : !host->write) return Complete(irp, STATUS_ACCESS_DENIED, 0);
        const ULONG length = sp->Parameters.Read.Length;
        int64_t offset = sp->Parameters.Read.ByteOffset.QuadPart;
        // Positional requests of one file object may run on several threads at once.
        if (offset == -2 || (irp->Tail.Overlay.OriginalFileObject && offset == -1))
            offset = __atomic_load_n(&file->CurrentByteOffset.QuadPart, __ATOMIC_RELAXED);
        if (offset < 0) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        auto* buffer = static_cast<char*>(RequestBuffer(irp));
        if (length && !buffer) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        ULONG done = 0;
        int fd = host->fd;
        if (host->direct_fd >= 0 &&
            ((reinterpret_cast<uintptr_t>(buffer) | length | offset) & (kDirectAlign - 1)) == 0)
            fd = host->direct_fd;
        while (done < length) {
            const ssize_t n = reading ? pread(fd, buffer + done, length - done, offset + done)
                                      : pwrite(fd, buffer + done, length - done, offset + done);
            if (n < 0) {
                if (errno == EINTR) continue;
                // A device or file system that wants more alignment than a sector: the
                // cached descriptor serves the rest.
                if (errno == EINVAL && fd != host->fd) {
                    fd = host->fd;
                    continue;
                }
                const NTSTATUS status = HvStatusFromErrno(errno);
                return Complete(irp, status, 0);
            }
            if (n == 0) break; // end of file (reads), or a device that takes no more
            done += static_cast<ULONG>(n);
        }
        if (!reading && done < length) return Complete(irp, STATUS_DISK_FULL, done);
        __atomic_store_n(&file->CurrentByteOffset.QuadPart, offset + done, __ATOMIC_RELAXED);
        if (reading && done == 0 && length > 0) return Complete(irp, STATUS_END_OF_FILE, 0);
        return Complete(irp, STATUS_SUCCESS, done);
    }
    case IRP_MJ_FLUSH_BUFFERS:
        if (host->write && fdatasync(host->fd) != 0) return Complete(irp, HvStatusFromErrno(errno), 0);
        return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_QUERY_INFORMATION: {
        void* out = irp->AssociatedIrp.SystemBuffer;
        const ULONG length = sp->Parameters.QueryFile.Length;
        struct stat st;
        if (fstat(host->fd, &st) != 0) return Complete(irp, HvStatusFromErrno(errno), 0);
        switch (sp->Parameters.QueryFile.FileInformationClass) {
        case FileBasicInformation: {
            if (length < sizeof(FILE_BASIC_INFORMATION)) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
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
            if (S_ISREG(st.st_mode) && ioctl(host->fd, FS_IOC_GETFLAGS, &fs_flags) == 0 &&
                (fs_flags & FS_COMPR_FL))
                attributes |= FILE_ATTRIBUTE_COMPRESSED;
            info.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
            memcpy(out, &info, sizeof info);
            return Complete(irp, STATUS_SUCCESS, sizeof info);
        }
        case FileStandardInformation: {
            if (length < sizeof(FILE_STANDARD_INFORMATION))
                return Complete(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
            FILE_STANDARD_INFORMATION info{};
            info.EndOfFile.QuadPart = SizeOf(host);
            info.AllocationSize.QuadPart =
                host->block ? info.EndOfFile.QuadPart : static_cast<LONGLONG>(st.st_blocks) * 512;
            info.NumberOfLinks = static_cast<ULONG>(st.st_nlink);
            info.Directory = S_ISDIR(st.st_mode);
            memcpy(out, &info, sizeof info);
            return Complete(irp, STATUS_SUCCESS, sizeof info);
        }
        case FileIdInformation: {
            if (length < sizeof(FILE_ID_INFORMATION)) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
            FILE_ID_INFORMATION info{};
            info.VolumeSerialNumber = static_cast<ULONGLONG>(host->dev);
            const uint64_t number = static_cast<uint64_t>(host->ino);
            memcpy(info.FileId, &number, sizeof number);
            if (host->block) info.FileId[15] = 1; // a device node: its number is the device it names
            memcpy(out, &info, sizeof info);
            return Complete(irp, STATUS_SUCCESS, sizeof info);
        }
        case FilePositionInformation: {
            if (length < sizeof(FILE_POSITION_INFORMATION))
                return Complete(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
            FILE_POSITION_INFORMATION info{file->CurrentByteOffset};
            memcpy(out, &info, sizeof info);
            return Complete(irp, STATUS_SUCCESS, sizeof info);
        }
        default:
            return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        }
    }
    case IRP_MJ_SET_INFORMATION: {
        const void* in = irp->AssociatedIrp.SystemBuffer;
        const ULONG length = sp->Parameters.SetFile.Length;
        switch (sp->Parameters.SetFile.FileInformationClass) {
        case FileBasicInformation: {
            if (length < sizeof(FILE_BASIC_INFORMATION)) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
            if (!host->write_attributes) return Complete(irp, STATUS_ACCESS_DENIED, 0);
            FILE_BASIC_INFORMATION info;
            memcpy(&info, in, sizeof info);
            timespec times[2];
            auto convert = [host](const LARGE_INTEGER& t, timespec* ts) {
                if (t.QuadPart == 0 || t.QuadPart == -1) {
                    ts->tv_sec = 0;
                    ts->tv_nsec = UTIME_OMIT;
                    return;
                }
                if (ReportedTime(host, t.QuadPart, ts)) return;
                int64_t seconds;
                uint32_t ns;
                win32::UnixFromFileTime(win32::FromU64(static_cast<uint64_t>(t.QuadPart)), &seconds, &ns);
                ts->tv_sec = seconds;
                ts->tv_nsec = ns;
            };
            // Creation and change times cannot be set here; access and write times can.
            convert(info.LastAccessTime, &times[0]);
            convert(info.LastWriteTime, &times[1]);
            if (futimens(host->fd, times) != 0) return Complete(irp, HvStatusFromErrno(errno), 0);
            return Complete(irp, STATUS_SUCCESS, 0);
        }
        case FileEndOfFileInformation: {
            if (length < sizeof(FILE_END_OF_FILE_INFORMATION))
                return Complete(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
            if (!host->write || host->block) return Complete(irp, STATUS_ACCESS_DENIED, 0);
            FILE_END_OF_FILE_INFORMATION info;
            memcpy(&info, in, sizeof info);
            if (ftruncate(host->fd, info.EndOfFile.QuadPart) != 0)
                return Complete(irp, HvStatusFromErrno(errno), 0);
            return Complete(irp, STATUS_SUCCESS, 0);
        }
        case FilePositionInformation: {
            if (length < sizeof(FILE_POSITION_INFORMATION))
                return Complete(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
            FILE_POSITION_INFORMATION info;
            memcpy(&info, in, sizeof info);
            if (info.CurrentByteOffset.QuadPart < 0) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
            file->CurrentByteOffset = info.CurrentByteOffset;
            return Complete(irp, STATUS_SUCCESS, 0);
        }
        default:
            return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        }
    }
    case IRP_MJ_DEVICE_CONTROL: {
        // The disk queries a container's driver asks of a raw device (or of an image file).
        void* out = irp->AssociatedIrp.SystemBuffer;
        const ULONG length = sp->Parameters.DeviceIoControl.OutputBufferLength;
        const int64_t size = SizeOf(host);
        switch (sp->Parameters.DeviceIoControl.IoControlCode) {
        case 0x7405C: // IOCTL_DISK_GET_LENGTH_INFO
            if (length < 8) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
            memcpy(out, &size, 8);
            return Complete(irp, STATUS_SUCCESS, 8);
        case 0x74004: { // IOCTL_DISK_GET_PARTITION_INFO
            if (length < 32) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
            unsigned char record[32] = {};
            memcpy(record + 8, &size, 8); // partition length; starting offset 0
            const ULONG hidden = 0, number = 1;
            memcpy(record + 16, &hidden, 4);
            memcpy(record + 20, &number, 4);
            record[24] = 0x07; // type: an installable file system
            record[26] = 1;    // recognised
            memcpy(out, record, 32);
            return Complete(irp, STATUS_SUCCESS, 32);
        }
        case 0x70000: { // IOCTL_DISK_GET_DRIVE_GEOMETRY
            if (length < 24) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
            unsigned char record[24] = {};
            const int64_t cylinders = size / 512;
            const ULONG media = 12, tracks = 1, sectors = 1, bytes = 512;
            memcpy(record, &cylinders, 8);
            memcpy(record + 8, &media, 4);
            memcpy(record + 12, &tracks, 4);
            memcpy(record + 16, &sectors, 4);
            memcpy(record + 20, &bytes, 4);
            memcpy(out, record, 24);
            return Complete(irp, STATUS_SUCCESS, 24);
        }
        case 0x74800:  // IOCTL_DISK_CHECK_VERIFY
        case 0x2D4800: // IOCTL_STORAGE_CHECK_VERIFY
            return Complete(irp, STATUS_SUCCESS, 0);
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        }
    }
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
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
    ResolvedName target;
    NTSTATUS status = ResolveName(Narrow(attributes->ObjectName), &target);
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
    std::lock_guard<std::mutex> lock(g_share_lock);
    for (const auto& [key, state] : g_shares)
        if (std::find(devices.begin(), devices.end(), key.first) == devices.end()) devices.push_back(key.first);
    return devices;
}

} // namespace hv::kernel::detail
