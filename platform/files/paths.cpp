// Calls on paths: attributes, delete, folders, rename, copy and folder enumeration.
#include "platform/files/copy.h"
#include "platform/files/internal.h"
#include "platform/files/locations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace hv::files {
namespace {

using detail::Fail;
using detail::UniqueFd;

// The result of one search, gathered in full by FindFirstFile. `next` is the index of the entry
// FindNextFile hands out next, so changes in the folder after the first call do not show.
struct FindObject : win32::HandleObject {
    std::vector<WIN32_FIND_DATAA> entries;
    size_t next = 0;
};

void FillFindData(const FileInfo& info, const std::string& name, WIN32_FIND_DATAA* data) {
    memset(data, 0, sizeof *data);
    data->dwFileAttributes = info.attributes;
    data->ftCreationTime = info.creation;
    data->ftLastAccessTime = info.last_access;
    data->ftLastWriteTime = info.last_write;
    // A folder has no data size of its own (st_size is the folder's allocation).
    const uint64_t size = (info.attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : info.size;
    // The 64-bit size is split into two halves: 0x100000005 gives high 1 and low 5.
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    // A name too long for the array is cut to one byte less than it holds; the zero left there by
    // the memset ends the string.
    const size_t n = std::min(name.size(), sizeof data->cFileName - 1);
    memcpy(data->cFileName, name.data(), n);
}

// A mode with the read-only attribute set or cleared.
mode_t ModeForAttributes(mode_t mode, DWORD attributes) {
    // Read-only takes away all three write bits (0644 becomes 0444), while clearing it gives back
    // only the owner's (0444 becomes 0644). The owner's bit is also the one that delete, move and
    // copy test.
    if (attributes & FILE_ATTRIBUTE_READONLY) return mode & ~static_cast<mode_t>(0222);
    if (!(mode & S_IWUSR)) return mode | S_IWUSR;
    return mode;
}

BOOL SyncFolder(int folder_fd) {
    // fsync refuses an O_PATH descriptor, so the folder is opened anew for reading through the one
    // given, whatever kind that is.
    UniqueFd dir(openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && fsync(dir.get()) == 0;
}

// Copies the contents of `from` into `to` from their current positions. With a progress
// function the copy goes in pieces, reporting after each; a false answer stops it with
// errno ECANCELED.
bool CopyData(int from, int to, const CopyProgress& progress = {}, uint64_t total = 0) {
    if (progress) {
        constexpr size_t kPiece = 8u << 20;
        uint64_t done = 0;
        // Asked once before any byte moves, so a caller can cancel at the start and learns the
        // total even for an empty file.
        if (!progress(0, total)) {
            errno = ECANCELED;
            return false;
        }
        for (;;) {
            ssize_t n = copy_file_range(from, nullptr, to, nullptr, kPiece, 0);
            if (n < 0 && errno == EINTR) continue;
            // These errors mean the kernel cannot copy directly between this pair of files. One
            // buffer of up to 1 MiB then goes through read and write, and the next round tries
            // copy_file_range again. Both ways move the descriptors' own positions, so they can
            // alternate without a gap or a repeat.
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                std::vector<char> buf(1 << 20);
                n = read(from, buf.data(), buf.size());
                if (n < 0 && errno == EINTR) continue;
                // write may take less than it was given, so the rest is offered again until the
                // whole buffer is out.
                for (ssize_t off = 0; n > 0 && off < n;) {
                    const ssize_t w = write(to, buf.data() + off, static_cast<size_t>(n - off));
                    if (w < 0) {
                        if (errno == EINTR) continue;
                        return false;
                    }
                    off += w;
                }
            }
            // n is now the result of whichever call ran last, copy_file_range or read: negative is
            // a real failure, zero the end of the source.
            if (n < 0) return false;
            if (n == 0) return true;
            done += static_cast<uint64_t>(n);
            if (!progress(done, total)) {
                errno = ECANCELED;
                return false;
            }
        }
    }
    for (;;) {
        // With nobody to report to, up to 1 GiB is asked for per call, and the loop runs until a
        // call copies nothing.
        const ssize_t n = copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n > 0) continue;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
        break; // fall back to read and write
    }
    // Whatever copy_file_range managed before it failed has already advanced both positions, so
    // this loop carries on from there.
    std::vector<char> buf(1 << 20);
    for (;;) {
        const ssize_t n = read(from, buf.data(), buf.size());
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = write(to, buf.data() + off, static_cast<size_t>(n - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            off += w;
        }
    }
}

// Copies the open file `src` to `name` in `folder_fd`.
DWORD CopyInto(int src, int folder_fd, const std::string& name, bool fail_if_exists,
               const CopyProgress& progress = {}) {
    struct stat st;
    if (fstat(src, &st) != 0) return win32::ErrorFromErrno(errno);
    if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    struct stat dst;
    // The target is looked at without following a link, so a link in that place counts as an
    // existing entry even when it points nowhere.
    if (fstatat(folder_fd, name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0) {
        if (fail_if_exists) return ERROR_FILE_EXISTS;
        if (S_ISDIR(dst.st_mode)) return ERROR_ACCESS_DENIED;
        // Replacing a file needs write permission on its folder, not on the file, so the read-only
        // attribute has to be enforced here.
        if (S_ISREG(dst.st_mode) && !(dst.st_mode & S_IWUSR)) return ERROR_ACCESS_DENIED;
        // Equal device and inode mean the same file, also when it is reached through a second hard
        // link.
        if (dst.st_dev == st.st_dev && dst.st_ino == st.st_ino) return ERROR_SHARING_VIOLATION; // onto itself
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    // The callback saves errno at the moment the copy fails, because calls made afterwards inside
    // ReplaceAt could overwrite it. The saved value wins over ReplaceAt's own code, and ECANCELED
    // becomes ERROR_CANCELLED so callers can tell a stop from a fault.
    int copy_errno = 0;
    const DWORD rc = detail::ReplaceAt(
        folder_fd, name,
        [&](int fd) {
            if (CopyData(src, fd, progress, static_cast<uint64_t>(st.st_size))) return true;
            copy_errno = errno;
            return false;
        },
        st.st_mode & 07777, false, times);
    if (rc != ERROR_SUCCESS && copy_errno == ECANCELED) return ERROR_CANCELLED;
    if (rc != ERROR_SUCCESS && copy_errno) return win32::ErrorFromErrno(copy_errno);
    return rc;
}

} // namespace
} // namespace hv::files

using namespace hv::files;
using hv::files::detail::Fail;
using hv::files::detail::UniqueFd;

DWORD GetFileAttributes(LPCSTR path) {
    DWORD err;
    const std::string native = detail::NativePath(path, &err);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return INVALID_FILE_ATTRIBUTES;
    }
    FileInfo info;
    err = GetFileInfo(native, &info, false);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attributes = info.attributes;
    struct stat st;
    // stat follows the link, so a link to a folder is reported as a folder too. A link whose
    // target cannot be reached keeps only its own attributes.
    if (info.is_link && stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    return attributes;
}

BOOL GetFileAttributesEx(LPCSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID out) {
    if (level != GetFileExInfoStandard || !out) return Fail(ERROR_INVALID_PARAMETER);
    // The attributes come from GetFileAttributes so that a link to a folder carries the directory
    // flag here as well; the size below is then given as 0 for it. Times come from the second
    // lookup, of the entry itself.
    const DWORD attributes = GetFileAttributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return FALSE;
    DWORD err;
    const std::string native = detail::NativePath(path, &err);
    FileInfo info;
    err = GetFileInfo(native, &info, false);
    if (err != ERROR_SUCCESS) return Fail(err);
    auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(out);
    data->dwFileAttributes = attributes;
    data->ftCreationTime = info.creation;
    data->ftLastAccessTime = info.last_access;
    data->ftLastWriteTime = info.last_write;
    const uint64_t size = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : info.size;
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    return TRUE;
}

BOOL SetFileAttributes(LPCSTR path, DWORD attributes) {
    DWORD err;
    const std::string native = detail::NativePath(path, &err);
    if (err != ERROR_SUCCESS) return Fail(err);
    // This is the value a failed GetFileAttributes returns. It has every bit set, so passing it on
    // would make the file read-only.
    if (attributes == INVALID_FILE_ATTRIBUTES) return Fail(ERROR_INVALID_PARAMETER);
    UniqueFd folder;
    std::string name;
    err = OpenFolderForChange(native, &folder, &name);
    if (err != ERROR_SUCCESS) return Fail(err);
    // O_PATH needs no read permission on the file, and O_NOFOLLOW keeps hold of the entry itself
    // rather than a link's target.
    UniqueFd entry(openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) return Fail(detail::PathError(errno, native));
    struct stat st;
    if (fstat(entry.get(), &st) != 0) return Fail(win32::ErrorFromErrno(errno));
    if (S_ISLNK(st.st_mode)) return TRUE; // a link has no attributes of its own to change
    const mode_t mode = ModeForAttributes(st.st_mode & 07777, attributes);
    // Only the read-only attribute maps to the mode, so a request that changes just other
    // attributes succeeds here without touching the file.
    if (mode == (st.st_mode & 07777)) return TRUE;
    // fchmod does not accept an O_PATH descriptor. Going through its /proc entry changes the very
    // file examined above, even if the name has come to mean another one since.
    const std::string proc = "/proc/self/fd/" + std::to_string(entry.get());
    if (chmod(proc.c_str(), mode) != 0) return Fail(win32::ErrorFromErrno(errno));
    return TRUE;
}

DWORD GetTempPath(DWORD size, LPSTR buffer) {
    const std::string temp = hv::locations::UserTempDir();
    if (temp.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    const std::string path = temp + "/";
    // Too small a buffer yields the size needed with the terminator, success the length without
    // it. For "/tmp/" a size of 5 returns 6 and writes nothing, while a size of 6 returns 5.
    if (!buffer || size <= path.size()) return static_cast<DWORD>(path.size() + 1);
    memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

BOOL DeleteFile(LPCSTR path) {
    DWORD err;
    const std::string native = detail::NativePath(path, &err);
    if (err != ERROR_SUCCESS) return Fail(err);
    UniqueFd folder;
    std::string name;
    err = OpenFolderForChange(native, &folder, &name);
    if (err != ERROR_SUCCESS) return Fail(err);
    struct stat st;
    // Not following links means a link is judged, and then removed, as itself; its target stays.
    if (fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(detail::PathError(errno, native));
    if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    // unlink asks only for permission on the folder, so without this test a read-only file would
    // be deleted.
    if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) return Fail(ERROR_ACCESS_DENIED);
    // EISDIR covers a folder that took the name after the check above, and gives the same answer
    // as that check.
    if (unlinkat(folder.get(), name.c_str(), 0) != 0)
        return Fail(errno == EISDIR ? ERROR_ACCESS_DENIED : detail::PathError(errno, native));
    return TRUE;
}

BOOL CreateDirectory(LPCSTR path, LPSECURITY_ATTRIBUTES) {
    DWORD err;
    const std::string native = detail::NativePath(path, &err);
    if (err != ERROR_SUCCESS) return Fail(err);
    // The process's umask takes bits away from 0777; a umask of 022 leaves 0755. Parent folders
    // are not created: a missing one gives ERROR_PATH_NOT_FOUND. Any existing entry of that name,
    // a file too, gives ERROR_ALREADY_EXISTS.
    if (mkdir(native.c_str(), 0777) != 0) {
        if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
        if (errno == ENOENT || errno == ENOTDIR) return Fail(ERROR_PATH_NOT_FOUND);
        return Fail(win32::ErrorFromErrno(errno));
    }
    return TRUE;
}

BOOL RemoveDirectory(LPCSTR path) {
    DWORD err;
    const std::string native = detail::NativePath(path, &err);
    if (err != ERROR_SUCCESS) return Fail(err);
    UniqueFd folder;
    std::string name;
    err = OpenFolderForChange(native, &folder, &name);
    if (err != ERROR_SUCCESS) return Fail(err);
    struct stat st;
    if (fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(detail::PathError(errno, native));
    if (S_ISLNK(st.st_mode)) {
        // A link to a folder goes itself, as a folder link does on Windows.
        struct stat target;
        // Flag 0 follows the link, to see whether it leads to a folder. A link to a file, or to
        // nothing, is refused.
        if (fstatat(folder.get(), name.c_str(), &target, 0) != 0 || !S_ISDIR(target.st_mode))
            return Fail(ERROR_DIRECTORY);
        // The link is removed with a plain unlink, since AT_REMOVEDIR works only on real folders.
        if (unlinkat(folder.get(), name.c_str(), 0) != 0) return Fail(win32::ErrorFromErrno(errno));
        return TRUE;
    }
    if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
    if (unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR) != 0) {
        // POSIX allows either errno for a folder that still has entries.
        if (errno == ENOTEMPTY || errno == EEXIST) return Fail(ERROR_DIR_NOT_EMPTY);
        return Fail(detail::PathError(errno, native));
    }
    return TRUE;
}

BOOL MoveFileEx(LPCSTR existing, LPCSTR new_name, DWORD flags) {
    if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) return Fail(ERROR_NOT_SUPPORTED);
    if (!new_name) return Fail(ERROR_INVALID_PARAMETER);
    DWORD err;
    const std::string from = detail::NativePath(existing, &err);
    if (err != ERROR_SUCCESS) return Fail(err);
    const std::string to = detail::NativePath(new_name, &err);
    if (err != ERROR_SUCCESS) return Fail(err);
    UniqueFd from_dir, to_dir;
    std::string from_name, to_name;
    // Moving takes the name away from its folder, so the source is fenced as well.
    if ((err = OpenFolderForChange(from, &from_dir, &from_name)) != ERROR_SUCCESS) return Fail(err);
    if ((err = OpenFolderForChange(to, &to_dir, &to_name)) != ERROR_SUCCESS) return Fail(err);
    struct stat src;
    if (fstatat(from_dir.get(), from_name.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(detail::PathError(errno, from));
    const bool replace = flags & MOVEFILE_REPLACE_EXISTING;
    struct stat dst;
    const bool target_exists = fstatat(to_dir.get(), to_name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0;
    // On a file system that ignores case, renaming "a.txt" to "A.TXT" finds the source itself at
    // the target. That must not count as an existing target, so it skips the checks below and is
    // renamed without RENAME_NOREPLACE.
    const bool same_entry = target_exists && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino;
    if (target_exists && !same_entry) {
        if (!replace) return Fail(ERROR_ALREADY_EXISTS);
        if (S_ISDIR(dst.st_mode)) return Fail(ERROR_ACCESS_DENIED);
        if (S_ISREG(dst.st_mode) && !(dst.st_mode & S_IWUSR)) return Fail(ERROR_ACCESS_DENIED);
    }
    // RENAME_NOREPLACE has the kernel refuse a target that appeared after the check above, which
    // the check alone could not catch.
    int rc = renameat2(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str(),
                       replace || same_entry ? 0 : RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL && !replace && !same_entry) {
        // File systems without RENAME_NOREPLACE: the target was checked above.
        rc = renameat(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str());
    }
    if (rc != 0) {
        if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
        if (errno != EXDEV)
            return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : win32::ErrorFromErrno(errno));
        // Across file systems a move is a copy followed by a delete. It is done only with the
        // caller's leave and only for regular files; folders and links are refused.
        if (!(flags & MOVEFILE_COPY_ALLOWED) || !S_ISREG(src.st_mode)) return Fail(ERROR_NOT_SAME_DEVICE);
        // The name is opened again here, and O_NOFOLLOW makes this fail with ELOOP if a link has
        // taken its place since the fstatat.
        UniqueFd source(
            openat(from_dir.get(), from_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        if (!source) return Fail(errno == ELOOP ? ERROR_ACCESS_DENIED : win32::ErrorFromErrno(errno));
        err = CopyInto(source.get(), to_dir.get(), to_name, !replace);
        if (err != ERROR_SUCCESS) return Fail(err);
        // The source goes only once the copy has succeeded, so a failure before this point leaves
        // it in place. If the removal itself fails, both files exist and the call reports the
        // error.
        if (unlinkat(from_dir.get(), from_name.c_str(), 0) != 0) return Fail(win32::ErrorFromErrno(errno));
    }
    if (flags & MOVEFILE_WRITE_THROUGH) {
        // The target folder is synced first, so that the new name is sent to disk before the loss
        // of the old one.
        SyncFolder(to_dir.get());
        SyncFolder(from_dir.get());
    }
    return TRUE;
}

BOOL MoveFile(LPCSTR existing, LPCSTR new_name) {
    // Without MOVEFILE_REPLACE_EXISTING, another entry already at the target makes the move fail
    // with ERROR_ALREADY_EXISTS.
    return MoveFileEx(existing, new_name, MOVEFILE_COPY_ALLOWED);
}

BOOL CopyFile(LPCSTR existing, LPCSTR new_name, BOOL fail_if_exists) {
    // An empty progress function sends CopyData down its branch without reports.
    return CopyFileWithProgress(existing, new_name, fail_if_exists, {});
}

BOOL hv::files::CopyFileWithProgress(LPCSTR existing, LPCSTR new_name, BOOL fail_if_exists,
                                     const CopyProgress& progress) {
    DWORD err;
    const std::string from = detail::NativePath(existing, &err);
    if (err != ERROR_SUCCESS) return Fail(err);
    const std::string to = detail::NativePath(new_name, &err);
    if (err != ERROR_SUCCESS) return Fail(err);
    UniqueFd to_dir;
    std::string to_name;
    if ((err = OpenFolderForChange(to, &to_dir, &to_name)) != ERROR_SUCCESS) return Fail(err);
    // Unlike the target, the source is opened with links followed, so copying a link copies the
    // content it leads to.
    UniqueFd source(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!source) return Fail(detail::PathError(errno, from));
    err = CopyInto(source.get(), to_dir.get(), to_name, fail_if_exists, progress);
    if (err != ERROR_SUCCESS) return Fail(err);
    return TRUE;
}

HANDLE FindFirstFile(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
    DWORD err;
    const std::string native = detail::NativePath(pattern, &err);
    if (err != ERROR_SUCCESS || !data) {
        SetLastError(err != ERROR_SUCCESS ? err : ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // The folder is what precedes the last '/'; the rest is the name pattern.
    const size_t slash = native.rfind('/');
    // "/a/b*.txt" searches "/a" for "b*.txt", "/x" searches "/" for "x", and "x*" without a slash
    // searches the current folder.
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : native.substr(0, slash));
    std::string mask = slash == std::string::npos ? native : native.substr(slash + 1);
    // On Windows "*.*" also matches names without a dot, so it has to mean every name here.
    if (mask == "*.*") mask = "*";
    UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                         : win32::ErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    std::vector<std::string> names;
    // A pattern that ends in a slash leaves an empty mask; nothing is then read, and the search
    // ends in ERROR_FILE_NOT_FOUND.
    if (!mask.empty()) {
        // closedir closes the descriptor the stream was given, so it gets a duplicate; `dir` is
        // still needed to look up each entry below.
        DIR* d = fdopendir(dup(dir.get()));
        if (!d) {
            SetLastError(win32::ErrorFromErrno(errno));
            return INVALID_HANDLE_VALUE;
        }
        while (dirent* e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            if (MatchesWildcard(mask, e->d_name)) names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    // readdir returns names in no set order. Sorting by bytes makes the listing repeatable, with
    // "B" before "a".
    std::sort(names.begin(), names.end());
    auto* find = new FindObject;
    for (const std::string& name : names) {
        FileInfo info;
        // From what is already known of each entry: an entry that is the mount point of a
        // file system that does not answer is listed without waiting for it.
        if (detail::StatxInfo(dir.get(), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, name, &info) != 0)
            continue; // gone
        WIN32_FIND_DATAA entry;
        FillFindData(info, name, &entry);
        find->entries.push_back(entry);
    }
    // This covers both no match and matches that all vanished before they could be looked up, so a
    // handle always has at least one entry behind it.
    if (find->entries.empty()) {
        delete find;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *data = find->entries[0];
    // Entry 0 has just been given to the caller, so FindNextFile starts at 1.
    find->next = 1;
    SetLastError(ERROR_SUCCESS);
    return ::win32::MakeHandle(find);
}

BOOL FindNextFile(HANDLE handle, LPWIN32_FIND_DATAA data) {
    auto* find = ::win32::HandleAs<FindObject>(handle);
    if (!find) return Fail(ERROR_INVALID_HANDLE);
    if (!data) return Fail(ERROR_INVALID_PARAMETER);
    if (find->next >= find->entries.size()) return Fail(ERROR_NO_MORE_FILES);
    *data = find->entries[find->next++];
    return TRUE;
}

BOOL FindClose(HANDLE handle) {
    // The kind of handle is checked first, so that a handle which is not a search is refused
    // instead of being closed.
    if (!::win32::HandleAs<FindObject>(handle)) return Fail(ERROR_INVALID_HANDLE);
    return CloseHandle(handle);
}
