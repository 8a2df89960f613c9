// Replacing a file as one step: temporary file in the same folder, sync, rename, sync folder.
#include "platform/files/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

namespace hv::files {
namespace detail {

// Writes the new content through writer into a temporary file, so name keeps its old content until
// the rename and every earlier error return leaves it untouched. The writer must leave the
// descriptor open, because the mode, sync and time steps still use it afterwards.
DWORD ReplaceAt(int folder_fd, const std::string& name, const std::function<bool(int fd)>& writer,
                unsigned mode, bool keep_existing_mode, const struct timespec* times) {
    DWORD rc = CheckFenceAt(folder_fd, name);
    if (rc != ERROR_SUCCESS) return rc;
    struct stat old;
    const bool exists = fstatat(folder_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISDIR(old.st_mode)) return ERROR_ACCESS_DENIED;
    // A rename needs write permission on the folder, not on the file it replaces, so without this
    // check a read-only file would be overwritten.
    if (exists && S_ISREG(old.st_mode) && !(old.st_mode & S_IWUSR)) return ERROR_ACCESS_DENIED; // read-only
    const bool keep = exists && keep_existing_mode && S_ISREG(old.st_mode);

    // The temporary name starts with a dot so listings treat it as hidden while it exists.
    std::random_device seed;
    std::mt19937 rng(seed());
    // Cutting name to 200 bytes leaves room for the additions: 1 + 200 + 5 + 8 suffix digits is at
    // most 214, below the usual 255-byte limit for a file name.
    const std::string stem = "." + name.substr(0, 200) + ".tmp-";
    std::string temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        char suffix[16];
        snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rng()));
        temp = stem + suffix;
        // 0600 keeps the content private until fchmod sets the final mode below. Only a new file
        // under keep_existing_mode gets mode here, so the umask applies to it: 0666 with umask 022
        // gives 0644.
        const mode_t create_mode = keep || !keep_existing_mode ? 0600 : static_cast<mode_t>(mode & 07777);
        fd.reset(openat(folder_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        create_mode));
        // O_EXCL makes a taken name fail with EEXIST, which is the one error worth another random
        // suffix.
        if (!fd && errno != EEXIST) return win32::ErrorFromErrno(errno);
    }
    if (!fd) return ERROR_ALREADY_EXISTS;

    // The error code is computed from errno before the call, so the close and unlink in here
    // cannot change it.
    auto abandon = [&](DWORD code) {
        fd.reset();
        unlinkat(folder_fd, temp.c_str(), 0);
        return code;
    };

    // Clearing errno separates a writer that failed in a system call from one that simply returned
    // false, which is reported as ERROR_CANCELLED.
    errno = 0;
    if (!writer(fd.get())) return abandon(errno ? win32::ErrorFromErrno(errno) : ERROR_CANCELLED);
    if (keep) {
        if (fchmod(fd.get(), old.st_mode & 07777) != 0) return abandon(win32::ErrorFromErrno(errno));
        // Giving a file to another owner normally needs root, so other users' replacements stay
        // owned by the caller.
        if (geteuid() == 0 && fchown(fd.get(), old.st_uid, old.st_gid) != 0)
            return abandon(win32::ErrorFromErrno(errno));
    } else if (!keep_existing_mode) {
        if (fchmod(fd.get(), mode & 07777) != 0) return abandon(win32::ErrorFromErrno(errno));
    }
    // The data must reach the disk before the rename, or a crash could leave name pointing at an
    // incomplete file.
    if (fsync(fd.get()) != 0) return abandon(win32::ErrorFromErrno(errno));
    // Times are set after the writer has finished, since a later write would stamp a new
    // modification time.
    if (times && futimens(fd.get(), times) != 0) return abandon(win32::ErrorFromErrno(errno));
    fd.reset();
    if (renameat(folder_fd, temp.c_str(), folder_fd, name.c_str()) != 0)
        return abandon(win32::ErrorFromErrno(errno));
    // Reopening "." gives a descriptor that fsync accepts even if folder_fd was opened with
    // O_PATH. The rename has already taken effect, so a failure here does not change the result.
    UniqueFd dir(openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) fsync(dir.get());
    return ERROR_SUCCESS;
}

} // namespace detail

DWORD ReplaceFileAtomically(const std::string& path, const std::function<bool(int fd)>& writer, unsigned mode,
                            ReplaceMode how) {
    DWORD err;
    const std::string native = detail::NativePath(path.c_str(), &err);
    if (err != ERROR_SUCCESS) return err;
    detail::UniqueFd folder;
    std::string name;
    err = OpenFolderForChange(native, &folder, &name);
    if (err != ERROR_SUCCESS) return err;
    return detail::ReplaceAt(folder.get(), name, writer, mode, how == ReplaceMode::KeepExisting);
}

DWORD ReplaceFileContents(const std::string& path, const void* data, size_t size, unsigned mode,
                          ReplaceMode how) {
    return ReplaceFileAtomically(
        path,
        [&](int fd) {
            const char* p = static_cast<const char*>(data);
            size_t done = 0;
            // write may take only part of the data: if 4096 of 10000 bytes go out, the next call
            // starts at offset 4096 with 5904 left. On failure errno is left for ReplaceAt to
            // translate.
            while (done < size) {
                const ssize_t n = write(fd, p + done, size - done);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return false;
                }
                done += static_cast<size_t>(n);
            }
            return true;
        },
        mode, how);
}

// Reads until end of file with no size limit. A failed open leaves data as it was, while a failed
// read leaves the part already appended.
DWORD ReadFileContents(const std::string& path, std::string* data) {
    DWORD err;
    const std::string native = detail::NativePath(path.c_str(), &err);
    if (err != ERROR_SUCCESS) return err;
    detail::UniqueFd fd(open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return detail::PathError(errno, native);
    struct stat st;
    if (fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    data->clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n == 0) return ERROR_SUCCESS;
        if (n < 0) {
            if (errno == EINTR) continue;
            return win32::ErrorFromErrno(errno);
        }
        data->append(buf, static_cast<size_t>(n));
    }
}

// Accepts only a regular file of at most limit bytes, and data is empty after any error. An empty
// allow_folder skips the folder check.
DWORD ReadRegularFile(const std::string& path, size_t limit, std::string* data,
                      const std::function<bool(const std::string& real_folder)>& allow_folder) {
    data->clear();
    DWORD err;
    const std::string native = detail::NativePath(path.c_str(), &err);
    if (err != ERROR_SUCCESS) return err;
    std::string folder_path, name;
    detail::SplitPath(native, &folder_path, &name);
    if (name.empty()) return ERROR_ACCESS_DENIED;
    // The folder is opened once and the file inside it, so the folder checked is the one read.
    detail::UniqueFd folder(open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return detail::PathError(errno, native);
    if (allow_folder && !allow_folder(detail::FdPath(folder.get()))) return ERROR_ACCESS_DENIED;
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    detail::UniqueFd fd(openat(folder.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    // O_NOFOLLOW makes a symbolic link in the last component fail with ELOOP, and opening a socket
    // gives ENXIO; both count as denied.
    if (!fd) return errno == ELOOP || errno == ENXIO ? ERROR_ACCESS_DENIED : detail::PathError(errno, native);
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return win32::ErrorFromErrno(errno);
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
    // This rejects a large file before memory is reserved, but the size may be outdated by the
    // time of reading, so the loop checks limit again.
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit) return ERROR_FILE_TOO_LARGE;
    data->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    for (;;) {
        // One byte past the end shows a file that grew while read.
        if (done == data->size()) data->resize(std::min(limit + 1, std::max<size_t>(done * 2, done + 4096)));
        const ssize_t n = read(fd.get(), data->data() + done, data->size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            data->clear();
            return win32::ErrorFromErrno(errno);
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
        if (done > limit) {
            data->clear();
            return ERROR_FILE_TOO_LARGE;
        }
    }
    // Drops the unused tail of the buffer, which also covers a file that shrank after fstat.
    data->resize(done);
    return ERROR_SUCCESS;
}

} // namespace hv::files
