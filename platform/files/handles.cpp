// File handles: CreateFile and the calls on an open handle.
#include "platform/files/dos_devices.h"
#include "platform/files/drives.h"
#include "platform/files/internal.h"
#include "platform/files/locations.h"
#include "platform/files/raw.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace hv::files {
namespace {

using detail::Fail;
using detail::UniqueFd;

// State behind a file handle. OpenFile settles the rights flags once, and the calls below test
// them rather than the descriptor, because the two can differ: a folder asked for with write
// rights still has a read-only descriptor, and a metadata-only open has one too.
struct FileObject : win32::HandleObject {
    UniqueFd fd;
    std::string path;
    bool can_read = false;
    bool can_write = false;
    // Separate from can_write: FILE_WRITE_ATTRIBUTES alone lets SetFileTime work while WriteFile
    // and SetEndOfFile still answer ERROR_ACCESS_DENIED.
    bool can_write_attributes = false;
    bool directory = false;
    bool path_only = false; // O_PATH: queries only
    bool block_device = false;
    // Delete on close: the folder and name it was opened under, and what it was.
    bool delete_on_close = false;
    // Kept open so the removal at close reaches the same folder even if that folder was renamed or
    // its path now leads elsewhere. Filled only when delete_on_close is set.
    UniqueFd parent;
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;

    // Runs before the members are destroyed, so fd is still open while dev and ino are compared.
    // The inode therefore cannot be freed and reused by another file, and a match really means the
    // same file. If the name was renamed away or replaced, nothing is removed. The fence is asked
    // again here because the answer is needed at closing time, not at opening time.
    ~FileObject() override {
        if (!delete_on_close) return;
        // Remove the name only if it still names the file this handle opened.
        struct stat st;
        if (fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev &&
            st.st_ino == ino && CheckFenceAt(parent.get(), name) == ERROR_SUCCESS)
            unlinkat(parent.get(), name.c_str(), directory ? AT_REMOVEDIR : 0);
    }
};

// Guards g_opener, which SetDeviceOpener may swap while other threads open devices.
std::mutex g_opener_lock;
DeviceOpener g_opener;

// "\\.\<device>" through the installed opener, else the kernel host's device.
HANDLE OpenNamedDevice(const std::string& device, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    DeviceOpener opener;
    {
        // The opener is copied under the lock and called after it is released. A slow open then
        // does not block other threads, and an opener that itself calls SetDeviceOpener does not
        // deadlock on this non-recursive mutex.
        std::lock_guard<std::mutex> lock(g_opener_lock);
        opener = g_opener;
    }
    if (!opener) return win32::OpenDevice(device, access, share, disposition, flags);
    return opener(device, access, share, disposition, flags);
}

// Gives null when the handle is not a file handle; callers turn that into ERROR_INVALID_HANDLE, or
// into -1 or "" in the two helpers. The object stays owned by the handle.
FileObject* Object(HANDLE h) {
    return win32::HandleAs<FileObject>(h);
}

// Accepts the prefix with backslashes or slashes. The size must exceed 4, so a bare prefix without
// a device name is not taken as one and goes through NativePath like an ordinary path.
bool StartsWithDeviceNamespace(const std::string& p) {
    return p.size() > 4 && (p.compare(0, 4, "\\\\.\\") == 0 || p.compare(0, 4, "//./") == 0);
}

// These masks are tested for any common bit, not for all bits. GENERIC_ALL is in each of them, so
// it asks for reading, writing and metadata changes together.
constexpr DWORD kReadRights = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
// Rights that change the entry without writing data. DELETE alone, for example, opens a read-only
// descriptor yet still counts as destructive in OpenFile, so it goes through the fence.
constexpr DWORD kMetaWriteRights =
    GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | DELETE | WRITE_DAC | WRITE_OWNER;

// Returns the Win32 error; on success *out holds the new handle object.
DWORD OpenFile(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
               FileObject** out, bool* existed) {
    // The range test relies on the dispositions being consecutive, from CREATE_NEW (1) to
    // TRUNCATE_EXISTING (5).
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return ERROR_INVALID_PARAMETER;
    const bool want_read = access & kReadRights;
    const bool want_write = access & kWriteRights;
    const bool meta_write = access & kMetaWriteRights;
    const bool truncating = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    const bool delete_on_close = flags & FILE_FLAG_DELETE_ON_CLOSE;
    if (disposition == TRUNCATE_EXISTING && !want_write) return ERROR_INVALID_PARAMETER;
    // One flag decides three things together: whether the fence is passed, whether the name is
    // resolved relative to the checked folder, and whether a final link is refused. A new right or
    // flag that can change something must be included here.
    const bool destructive = want_write || meta_write || truncating || delete_on_close;

    UniqueFd parent;
    std::string name;
    int dirfd = AT_FDCWD;
    if (destructive) {
        const DWORD rc = OpenFolderForChange(path, &parent, &name);
        if (rc != ERROR_SUCCESS) return rc;
        // From here the name is looked up relative to the folder that passed the fence, never
        // through the full path again, so check and open concern the same folder. Otherwise
        // AT_FDCWD with the whole path is used and links are followed.
        dirfd = parent.get();
    } else {
        name = path;
    }

    // Each round starts from a fresh stat and rebuilds all flags. Only a race leads to another
    // round; any other outcome returns. The limit of 8 keeps a constantly changing entry from
    // holding the caller forever.
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct stat st;
        const bool exists = fstatat(dirfd, name.c_str(), &st, destructive ? AT_SYMLINK_NOFOLLOW : 0) == 0;
        if (!exists && errno != ENOENT) return detail::PathError(errno, path);
        int oflags = O_CLOEXEC | O_NOCTTY | (destructive ? O_NOFOLLOW : 0);
        if (want_read && want_write)
            oflags |= O_RDWR;
        else if (want_write)
            oflags |= O_WRONLY;
        else
            oflags |= O_RDONLY;
        // Append-only access: FILE_APPEND_DATA without any right to overwrite. O_APPEND makes the
        // kernel put each write at the end wherever the file pointer stands. FILE_GENERIC_WRITE
        // holds FILE_WRITE_DATA as well, so it does not get this mode.
        if ((access & FILE_APPEND_DATA) && !(access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)))
            oflags |= O_APPEND;
        if (flags & FILE_FLAG_WRITE_THROUGH) oflags |= O_DSYNC;
        bool direct = flags & FILE_FLAG_NO_BUFFERING;
        // The mode matters only when the file is created, and it limits later opens, not this
        // descriptor. A new read-only file can therefore still be filled through the handle that
        // created it. The umask applies to both values.
        mode_t create_mode = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
        bool is_dir = false, is_block = false;

        if (exists) {
            if (disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
            if (S_ISLNK(st.st_mode)) return ERROR_ACCESS_DENIED; // only when destructive: never followed
            if (S_ISDIR(st.st_mode)) {
                // A folder cannot be emptied by truncation, so CREATE_ALWAYS and TRUNCATE_EXISTING
                // are refused even with FILE_FLAG_BACKUP_SEMANTICS.
                if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || truncating) return ERROR_ACCESS_DENIED;
                // Folders open for reading only; write rights are remembered for the handle.
                oflags = (oflags & ~(O_WRONLY | O_RDWR | O_APPEND | O_DSYNC)) | O_RDONLY | O_DIRECTORY;
                direct = false;
                is_dir = true;
            } else if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR) &&
                       (want_write || truncating || delete_on_close)) {
                // Metadata rights alone pass this test, so the times of a read-only file can still
                // be changed through a handle.
                return ERROR_ACCESS_DENIED; // the read-only attribute holds even for root
            }
            if (S_ISBLK(st.st_mode)) {
                is_block = true;
                if (share == 0) oflags |= O_EXCL; // exclusive open of a device
            }
            // O_TRUNC is left out for devices and other special files, which are opened as they
            // are.
            if (truncating && S_ISREG(st.st_mode)) oflags |= O_TRUNC;
            *existed = true;
        } else {
            if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)
                return detail::PathError(ENOENT, path);
            // O_EXCL makes the kernel create the file only if the name is still free. If another
            // process took it since the stat, the open fails with EEXIST and the loop looks again,
            // now seeing an existing file.
            oflags |= O_CREAT | O_EXCL;
            *existed = false;
        }

        int fd = openat(dirfd, name.c_str(), oflags | (direct ? O_DIRECT : 0), create_mode);
        if (fd < 0 && direct && errno == EINVAL) {
            // The file system has no direct I/O: keep the promise that writes reach the
            // medium before they complete.
            fd = openat(dirfd, name.c_str(), oflags | O_DSYNC, create_mode);
        }
        bool path_only = false;
        // O_PATH needs no read permission on the file itself, only search permission on the
        // folders leading to it. Such a descriptor can be queried but not read or positioned,
        // which is why path_only is remembered.
        if (fd < 0 && errno == EACCES && !want_read && !want_write && !destructive && exists) {
            // Access 0 asks only for queries.
            fd = openat(dirfd, name.c_str(), O_PATH | O_CLOEXEC, 0);
            path_only = fd >= 0;
        }
        if (fd < 0) {
            // EEXIST after finding nothing means the name appeared; ENOENT after finding something
            // means it vanished. Both are settled by a new look.
            if ((errno == EEXIST && !exists) || (errno == ENOENT && exists)) continue; // raced: look again
            if (errno == EEXIST) return ERROR_FILE_EXISTS;
            if (errno == EBUSY && is_block) return ERROR_SHARING_VIOLATION;
            if (errno == ELOOP) return ERROR_ACCESS_DENIED;
            return detail::PathError(errno, path);
        }
        // Owns the descriptor from here, so the early returns below close it; on success it moves
        // into the handle object.
        UniqueFd guard(fd);
        struct stat now;
        if (fstat(fd, &now) != 0) return win32::ErrorFromErrno(errno);
        if (S_ISDIR(now.st_mode) && !is_dir) return ERROR_ACCESS_DENIED; // became a folder meanwhile

        auto* obj = new FileObject;
        obj->fd = std::move(guard);
        obj->path = path;
        obj->can_read = !path_only && !is_dir && want_read;
        obj->can_write = !is_dir && want_write;
        obj->can_write_attributes = meta_write;
        obj->directory = is_dir;
        obj->path_only = path_only;
        obj->block_device = is_block || S_ISBLK(now.st_mode);
        // The identity comes from fstat on the opened descriptor, not from the earlier look by
        // name, so it describes the file this handle really holds. Moving parent is possible
        // because dirfd is not used after this point.
        if (delete_on_close) {
            obj->delete_on_close = true;
            obj->parent = std::move(parent);
            obj->name = name;
            obj->dev = now.st_dev;
            obj->ino = now.st_ino;
        }
        if (flags & FILE_FLAG_SEQUENTIAL_SCAN) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        if (flags & FILE_FLAG_RANDOM_ACCESS) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
        *out = obj;
        return ERROR_SUCCESS;
    }
    return ERROR_SHARING_VIOLATION; // the entry kept changing under us
}

// False for null, all-zero and all-ones times, the values that mean "leave this time alone".
bool ValidTime(const FILETIME* ft) {
    if (!ft) return false;
    if (ft->dwLowDateTime == 0 && ft->dwHighDateTime == 0) return false;
    if (ft->dwLowDateTime == 0xFFFFFFFFu && ft->dwHighDateTime == 0xFFFFFFFFu) return false;
    return true;
}

timespec ToTimespec(const FILETIME* ft) {
    timespec ts{};
    if (!ValidTime(ft)) {
        // UTIME_OMIT tells the kernel to keep the present value of this one time, so access and
        // write times can be set independently.
        ts.tv_nsec = UTIME_OMIT;
        return ts;
    }
    int64_t sec;
    uint32_t nsec;
    win32::UnixFromFileTime(*ft, &sec, &nsec);
    ts.tv_sec = sec;
    ts.tv_nsec = nsec;
    return ts;
}

// Writes *size only on success. A block device reports st_size 0, so its length in bytes has to
// come from the BLKGETSIZE64 request.
DWORD FdSize(const FileObject* obj, uint64_t* size) {
    struct stat st;
    if (fstat(obj->fd.get(), &st) != 0) return win32::ErrorFromErrno(errno);
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (ioctl(obj->fd.get(), BLKGETSIZE64, &bytes) != 0) return win32::ErrorFromErrno(errno);
        *size = bytes;
    } else {
        *size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size); // folders have no data size
    }
    return ERROR_SUCCESS;
}

} // namespace

int HandleFd(HANDLE file) {
    FileObject* obj = Object(file);
    return obj ? obj->fd.get() : -1;
}

std::string HandlePath(HANDLE file) {
    FileObject* obj = Object(file);
    return obj ? obj->path : std::string();
}

std::string DeviceSocketPath(const std::string& name) {
    if (name.size() <= 4 || name.compare(0, 4, "\\\\.\\") != 0) return {};
    const std::string device = name.substr(4);
    // A separator, "." or ".." would make the result name something other than a direct entry of
    // the run directory, so such names give "".
    if (device.empty() || device == "." || device == ".." || device.find_first_of("/\\") != std::string::npos)
        return {};
    return hv::locations::RunDir() + "/" + device;
}

DeviceOpener SetDeviceOpener(DeviceOpener opener) {
    std::lock_guard<std::mutex> lock(g_opener_lock);
    DeviceOpener old = std::move(g_opener);
    g_opener = std::move(opener);
    return old;
}

} // namespace hv::files

using namespace hv::files;
using hv::files::detail::Fail;

// Sorts the name into one of three routes: a drive letter device, another device name, or an
// ordinary path taken through NativePath. Device names either go to OpenNamedDevice, which returns
// its handle directly, or are replaced by a native path that OpenFile then opens like any other.
HANDLE CreateFile(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                  DWORD flags_and_attributes, HANDLE) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string target(path);
    if (StartsWithDeviceNamespace(target)) {
        const std::string device = target.substr(4);
        if (device.size() == 2 && device[1] == ':' && isalpha(static_cast<unsigned char>(device[0]))) {
            DriveEntry drive;
            const bool found = FindDrive(device[0], &drive);
            // A volume that the kernel host serves: the handle reaches the host's volume, which
            // locks and dismounts it (its data is read and written through its disk file). A
            // letter taken by another user's volume is no drive of this user's, but the host
            // is the one to answer for it (it refuses).
            const std::string letter = std::string(1, static_cast<char>(toupper(device[0]))) + ":";
            // The prefix is rebuilt with backslashes because DeviceSocketPath accepts only that
            // form, while the caller may have written slashes. The letter is made upper case, so
            // "m:" and "M:" reach the same socket.
            const std::string socket = DeviceSocketPath("\\\\.\\" + letter);
            // GetLogicalDrives has one bit per letter with A as bit 0, so M is tested with 1 <<
            // 12. True means the letter is in use although FindDrive does not know it.
            const bool others = !found && (GetLogicalDrives() & (1u << (letter[0] - 'A')));
            struct stat st;
            if (((found && drive.registered) || others) && lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
                return OpenNamedDevice(letter, access, share, disposition, flags_and_attributes);
            if (!found || drive.device.empty() || drive.device[0] != '/') {
                SetLastError(ERROR_FILE_NOT_FOUND);
                return INVALID_HANDLE_VALUE;
            }
            target = drive.device;
        } else {
            // A raw-target name ("\\.\hvformat<pid>") opens what it names, with the caller's
            // own rights; any other name is a device of the kernel host.
            const std::string raw = DosDeviceTarget(device);
            if (raw.empty()) return OpenNamedDevice(device, access, share, disposition, flags_and_attributes);
            target = raw;
        }
    } else {
        DWORD err;
        target = detail::NativePath(path, &err);
        if (err != ERROR_SUCCESS) {
            SetLastError(err);
            return INVALID_HANDLE_VALUE;
        }
    }
    FileObject* obj = nullptr;
    bool existed = false;
    const DWORD rc = OpenFile(target, access, share, disposition, flags_and_attributes, &obj, &existed);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return INVALID_HANDLE_VALUE;
    }
    // Set on success too: callers of CREATE_ALWAYS and OPEN_ALWAYS read the last error to learn
    // whether the file was there before, so a stale value must not remain.
    SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                     ? ERROR_ALREADY_EXISTS
                     : ERROR_SUCCESS);
    return ::win32::MakeHandle(obj);
}

// Repeats the read until the request is full, the end is reached or an error occurs. With a
// 100-byte file and a 4096-byte request, the first read gives 100, the second gives 0, and the
// call returns TRUE with 100.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read_count, LPOVERLAPPED overlapped) {
    if (read_count) *read_count = 0;
    FileObject* obj = Object(file);
    if (!obj) return Fail(ERROR_INVALID_HANDLE);
    if (obj->directory) return Fail(ERROR_INVALID_FUNCTION);
    if (!obj->can_read) return Fail(ERROR_ACCESS_DENIED);
    if (!buffer && size) return Fail(ERROR_NOACCESS);
    const int fd = obj->fd.get();
    // Joins the two halves: OffsetHigh 1 and Offset 0x10 give 0x100000010. The cast comes before
    // the shift because a 32-bit value cannot be shifted by 32.
    uint64_t offset =
        overlapped ? (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset : 0;
    DWORD done = 0;
    DWORD error = ERROR_SUCCESS;
    while (done < size) {
        char* p = static_cast<char*>(buffer) + done;
        const ssize_t n = overlapped ? pread(fd, p, size - done, static_cast<off_t>(offset + done))
                                     : read(fd, p, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = win32::ErrorFromErrno(errno);
            break;
        }
        if (n == 0) break;
        done += static_cast<DWORD>(n);
    }
    if (overlapped) {
        overlapped->InternalHigh = done;
        overlapped->Internal = error;
        // pread leaves the file pointer alone, so it is moved by hand to the end of the transfer.
        // After an error it stays where it was.
        if (error == ERROR_SUCCESS) lseek(fd, static_cast<off_t>(offset + done), SEEK_SET);
    }
    if (read_count) *read_count = done;
    if (error != ERROR_SUCCESS) return Fail(error);
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    if (written) *written = 0;
    FileObject* obj = Object(file);
    if (!obj) return Fail(ERROR_INVALID_HANDLE);
    if (obj->directory) return Fail(ERROR_INVALID_FUNCTION);
    if (!obj->can_write) return Fail(ERROR_ACCESS_DENIED);
    if (!buffer && size) return Fail(ERROR_NOACCESS);
    const int fd = obj->fd.get();
    uint64_t offset =
        overlapped ? (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset : 0;
    DWORD done = 0;
    DWORD error = ERROR_SUCCESS;
    while (done < size) {
        const char* p = static_cast<const char*>(buffer) + done;
        const ssize_t n = overlapped ? pwrite(fd, p, size - done, static_cast<off_t>(offset + done))
                                     : write(fd, p, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = win32::ErrorFromErrno(errno);
            break;
        }
        if (n == 0) {
            // A write that takes nothing without an error would otherwise repeat forever, so it
            // ends the loop as a full disk.
            error = ERROR_DISK_FULL;
            break;
        }
        done += static_cast<DWORD>(n);
    }
    if (overlapped) {
        overlapped->InternalHigh = done;
        overlapped->Internal = error;
        if (error == ERROR_SUCCESS) lseek(fd, static_cast<off_t>(offset + done), SEEK_SET);
    }
    // Stored before the error is returned, so after a failure partway the caller still learns how
    // many bytes were written.
    if (written) *written = done;
    if (error != ERROR_SUCCESS) return Fail(error);
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER new_position, DWORD method) {
    FileObject* obj = Object(file);
    if (!obj || obj->path_only) return Fail(ERROR_INVALID_HANDLE);
    int whence;
    switch (method) {
    case FILE_BEGIN:
        whence = SEEK_SET;
        break;
    case FILE_CURRENT:
        whence = SEEK_CUR;
        break;
    case FILE_END:
        whence = SEEK_END;
        break;
    default:
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (method == FILE_BEGIN && distance.QuadPart < 0) return Fail(ERROR_NEGATIVE_SEEK);
    const off_t pos = lseek(obj->fd.get(), static_cast<off_t>(distance.QuadPart), whence);
    if (pos < 0) return Fail(errno == EINVAL ? ERROR_NEGATIVE_SEEK : win32::ErrorFromErrno(errno));
    if (new_position) new_position->QuadPart = pos;
    SetLastError(NO_ERROR);
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distance_high, DWORD method) {
    FileObject* obj = Object(file);
    if (!obj || obj->path_only) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    LARGE_INTEGER move;
    // With a high part, the low part is taken as unsigned: high 1 and distance -1 give
    // 0x1FFFFFFFF. Without the uint32_t cast, sign extension would overwrite the high half.
    // Without a high part, distance is a plain signed move, so -16 goes back 16 bytes.
    if (distance_high) {
        move.QuadPart =
            static_cast<LONGLONG>((static_cast<uint64_t>(static_cast<uint32_t>(*distance_high)) << 32) |
                                  static_cast<uint32_t>(distance));
    } else {
        move.QuadPart = distance;
    }
    const off_t before = lseek(obj->fd.get(), 0, SEEK_CUR);
    LARGE_INTEGER now;
    if (!SetFilePointerEx(file, move, &now, method)) return INVALID_SET_FILE_POINTER;
    // 0xFFFFFFFF is excluded as well as anything larger, because it equals
    // INVALID_SET_FILE_POINTER. The largest position this form can report is therefore 0xFFFFFFFE.
    if (!distance_high && now.QuadPart > 0xFFFFFFFELL) {
        // The position does not fit the 32-bit answer: put it back and fail.
        lseek(obj->fd.get(), before, SEEK_SET);
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (distance_high) *distance_high = now.HighPart;
    SetLastError(NO_ERROR);
    return now.LowPart;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
    FileObject* obj = Object(file);
    if (!obj) return Fail(ERROR_INVALID_HANDLE);
    if (!size) return Fail(ERROR_INVALID_PARAMETER);
    uint64_t bytes = 0;
    const DWORD rc = FdSize(obj, &bytes);
    if (rc != ERROR_SUCCESS) return Fail(rc);
    size->QuadPart = static_cast<LONGLONG>(bytes);
    return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD size_high) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
    if (size_high) *size_high = static_cast<DWORD>(size.HighPart);
    SetLastError(NO_ERROR);
    return size.LowPart;
}

// The file pointer sets the new length and does not move. Beyond the present end, ftruncate
// extends the file and the added part reads as zeros.
BOOL SetEndOfFile(HANDLE file) {
    FileObject* obj = Object(file);
    if (!obj) return Fail(ERROR_INVALID_HANDLE);
    if (!obj->can_write) return Fail(ERROR_ACCESS_DENIED);
    const off_t pos = lseek(obj->fd.get(), 0, SEEK_CUR);
    if (pos < 0) return Fail(win32::ErrorFromErrno(errno));
    if (ftruncate(obj->fd.get(), pos) != 0) return Fail(win32::ErrorFromErrno(errno));
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    FileObject* obj = Object(file);
    if (!obj || obj->path_only) return Fail(ERROR_INVALID_HANDLE);
    // Writes out the device's cached blocks and drops them. Its result is not examined; fsync
    // below decides what the caller is told.
    if (obj->block_device) ioctl(obj->fd.get(), BLKFLSBUF, 0);
    if (fsync(obj->fd.get()) != 0) return Fail(win32::ErrorFromErrno(errno));
    return TRUE;
}

BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME last_access, LPFILETIME last_write) {
    FileObject* obj = Object(file);
    if (!obj) return Fail(ERROR_INVALID_HANDLE);
    FileInfo info;
    // The empty name with AT_EMPTY_PATH asks about the descriptor itself, so the answer is right
    // even after the file was renamed or deleted.
    const int err = detail::StatxInfo(obj->fd.get(), "", AT_EMPTY_PATH, "", &info);
    if (err) return Fail(win32::ErrorFromErrno(err));
    if (creation) *creation = info.creation;
    if (last_access) *last_access = info.last_access;
    if (last_write) *last_write = info.last_write;
    return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME*, const FILETIME* last_access, const FILETIME* last_write) {
    FileObject* obj = Object(file);
    if (!obj) return Fail(ERROR_INVALID_HANDLE);
    if (!obj->can_write_attributes) return Fail(ERROR_ACCESS_DENIED);
    // The order is fixed by futimens: access time first, then modification time. If both are to be
    // left alone, the call changes nothing and succeeds.
    const timespec times[2] = {ToTimespec(last_access), ToTimespec(last_write)};
    int rc;
    if (obj->path_only) {
        const std::string proc = "/proc/self/fd/" + std::to_string(obj->fd.get());
        rc = utimensat(AT_FDCWD, proc.c_str(), times, 0);
    } else {
        rc = futimens(obj->fd.get(), times);
    }
    if (rc != 0) return Fail(win32::ErrorFromErrno(errno));
    return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION out) {
    FileObject* obj = Object(file);
    if (!obj) return Fail(ERROR_INVALID_HANDLE);
    if (!out) return Fail(ERROR_INVALID_PARAMETER);
    FileInfo info;
    std::string folder, name;
    detail::SplitPath(obj->path, &folder, &name);
    // A descriptor has no name, so the last part of the path used at opening is handed in for the
    // attributes that depend on it, such as hidden for a leading dot.
    const int err = detail::StatxInfo(obj->fd.get(), "", AT_EMPTY_PATH, name, &info);
    if (err) return Fail(win32::ErrorFromErrno(err));
    uint64_t size = info.size;
    // Replaces the size from statx with the device's real length. If the query fails, size keeps
    // its earlier value, since FdSize stores only on success.
    if (obj->block_device) FdSize(obj, &size);
    out->dwFileAttributes = info.attributes;
    out->ftCreationTime = info.creation;
    out->ftLastAccessTime = info.last_access;
    out->ftLastWriteTime = info.last_write;
    // Folds the 64-bit device number into 32 bits by combining both halves, so a difference in
    // either half shows: 0x100000002 becomes 3.
    out->dwVolumeSerialNumber = static_cast<DWORD>(info.device ^ (info.device >> 32));
    out->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    out->nFileSizeLow = static_cast<DWORD>(size);
    out->nNumberOfLinks = info.links;
    out->nFileIndexHigh = static_cast<DWORD>(info.inode >> 32);
    out->nFileIndexLow = static_cast<DWORD>(info.inode);
    return TRUE;
}

// Only the device name and the disposition go on to the connection; access, share and flags are
// not used here.
HANDLE win32::OpenDevice(const std::string& device, DWORD, DWORD, DWORD disposition, DWORD) {
    return win32::ConnectDevice(hv::files::DeviceSocketPath("\\\\.\\" + device), disposition);
}
