// The fenced primitives: every change to a file made on behalf of code outside this layer.
#include "platform/files/changes.h"
#include "platform/files/internal.h"
#include "platform/files/locations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace hv::files {
namespace {

// Changes files, folders and open descriptors after a fence check has passed. Path forms go
// through FolderOf to OpenFolderForChange, which yields an open folder and a last name already
// checked; At forms check that pair with CheckFenceAt, and descriptor forms ask CheckFenceFd.
// Helpers such as OpenChecked and RenameChecked make the system call and assume the check came
// first. The call uses the descriptor that was judged, so it acts in that folder even if the path
// is rearranged meanwhile. RemoveContentsAt builds on the At forms to empty a tree.
constexpr int kAlwaysFlags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
constexpr int kWriteFlags =
    O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC | O_APPEND | O_DSYNC | O_SYNC | O_DIRECT | O_NONBLOCK;
// O_CREAT and O_TRUNC are missing on purpose: OpenDeviceForWriting checks the fence again after
// opening, and a refused file must not have been created or cut by then.
constexpr int kDeviceFlags = O_ACCMODE | O_EXCL | O_DSYNC | O_SYNC | O_DIRECT | O_NONBLOCK;

DWORD OpenError(int err) {
    return err == EBUSY ? ERROR_SHARING_VIOLATION : win32::ErrorFromErrno(err);
}

// openat that retries interrupted opens and turns O_DIRECT into O_DSYNC where the file
// system refuses direct I/O (tmpfs, some FUSE file systems).
int OpenAt(int folder, const char* name, int flags, unsigned mode) {
    int fd;
    do {
        fd = openat(folder, name, flags, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    // The retry drops O_DIRECT, so this test cannot hold twice and the recursion ends after one
    // step: O_WRONLY | O_DIRECT becomes O_WRONLY | O_DSYNC.
    if (fd < 0 && errno == EINVAL && (flags & O_DIRECT))
        return OpenAt(folder, name, (flags & ~O_DIRECT) | O_DSYNC, mode);
    return fd;
}

// The folder and last name of a path given to a path primitive.
DWORD FolderOf(const std::string& path, UniqueFd* folder, std::string* name) {
    DWORD err;
    const std::string native = detail::NativePath(path.c_str(), &err);
    if (err != ERROR_SUCCESS) return err;
    return OpenFolderForChange(native, folder, name);
}

// ERROR_SUCCESS for a call that answered 0, else the Win32 error of errno.
DWORD Result(int rc) {
    return rc == 0 ? ERROR_SUCCESS : win32::ErrorFromErrno(errno);
}

// Runs `change` on the folder and last name of a path, once the fence has allowed it.
template <class Change> DWORD InFolderOf(const std::string& path, Change change) {
    // These locals outlive the call to `change`, so the descriptor stays open until it is done. No
    // second check is needed, as OpenFolderForChange ends with CheckFenceAt on this same pair.
    UniqueFd folder;
    std::string name;
    const DWORD rc = FolderOf(path, &folder, &name);
    return rc == ERROR_SUCCESS ? change(folder.get(), name) : rc;
}

// Runs `change` on a name in an open folder, once the fence has allowed it.
template <class Change> DWORD AtChecked(int folder, const std::string& name, Change change) {
    const DWORD rc = CheckFenceAt(folder, name);
    return rc == ERROR_SUCCESS ? change(folder, name) : rc;
}

// Runs `change` on an open file, once the fence has allowed it where the file really is.
template <class Change> DWORD OnFileChecked(int fd, Change change) {
    const DWORD rc = CheckFenceFd(fd);
    return rc == ERROR_SUCCESS ? change() : rc;
}

DWORD OpenChecked(int folder, const std::string& name, int flags, unsigned mode, UniqueFd* fd) {
    if (flags & ~kWriteFlags) return ERROR_INVALID_PARAMETER;
    const int opened = OpenAt(folder, name.c_str(), flags | kAlwaysFlags, mode);
    if (opened < 0) return OpenError(errno);
    fd->reset(opened);
    return ERROR_SUCCESS;
}

DWORD MakeFolderChecked(int folder, const std::string& name, unsigned mode) {
    return Result(mkdirat(folder, name.c_str(), static_cast<mode_t>(mode)));
}

DWORD RemoveChecked(int folder, const std::string& name) {
    return Result(unlinkat(folder, name.c_str(), 0));
}

DWORD RemoveFolderChecked(int folder, const std::string& name) {
    if (unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0) return ERROR_SUCCESS;
    // POSIX allows either error for a folder that is not empty, and EEXIST must not come out as a
    // name already taken.
    if (errno == ENOTEMPTY || errno == EEXIST) return ERROR_DIR_NOT_EMPTY;
    if (errno == ENOTDIR) return ERROR_DIRECTORY;
    return win32::ErrorFromErrno(errno);
}

DWORD RenameChecked(int from_folder, const std::string& from, int to_folder, const std::string& to,
                    bool replace) {
    if (replace) return Result(renameat(from_folder, from.c_str(), to_folder, to.c_str()));
    if (renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0)
        return ERROR_SUCCESS;
    // EINVAL and ENOSYS mean that the file system or kernel lacks this rename. Other errors, an
    // existing target included, are final and must not reach the fallbacks.
    if (errno != EINVAL && errno != ENOSYS) return win32::ErrorFromErrno(errno);
    // No atomic no-replace rename here: a second name (which never replaces) and the old
    // name's removal.
    if (linkat(from_folder, from.c_str(), to_folder, to.c_str(), 0) == 0) {
        // The file has both names for a moment. If the old one cannot go, the new one is taken
        // back; errno is saved first because that second unlinkat may overwrite it.
        if (unlinkat(from_folder, from.c_str(), 0) == 0) return ERROR_SUCCESS;
        const int err = errno;
        unlinkat(to_folder, to.c_str(), 0);
        return win32::ErrorFromErrno(err);
    }
    if (errno == EEXIST) return ERROR_ALREADY_EXISTS;
    // Folders cannot be linked: a rename after checking that the name is free.
    struct stat st;
    if (fstatat(to_folder, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return ERROR_ALREADY_EXISTS;
    // Only ENOENT shows the name to be free; after an error such as EACCES the rename is not
    // tried.
    if (errno != ENOENT) return win32::ErrorFromErrno(errno);
    return Result(renameat(from_folder, from.c_str(), to_folder, to.c_str()));
}

} // namespace

DWORD CheckFenceFd(int fd) {
    if (!locations::Sandboxed()) return ERROR_SUCCESS;
    std::string real = detail::FdPath(fd);
    // Linux appends this to the path of an unlinked file, so "/a/b (deleted)" is judged as "/a/b".
    // The size test below keeps the subtraction from wrapping.
    const std::string deleted = " (deleted)";
    if (real.size() > deleted.size() &&
        real.compare(real.size() - deleted.size(), deleted.size(), deleted) == 0)
        real.resize(real.size() - deleted.size());
    // A pipe reads like "pipe:[123]" and a failed readlink gives an empty text; neither names a
    // place to judge, so both are refused.
    if (real.empty() || real[0] != '/') return ERROR_ACCESS_DENIED;
    return locations::CheckDestructiveTarget(real);
}

DWORD OpenForWriting(const std::string& path, int flags, unsigned mode, UniqueFd* fd) {
    return InFolderOf(path, [&](int folder, const std::string& name) {
        return OpenChecked(folder, name, flags, mode, fd);
    });
}

DWORD OpenForWritingAt(int folder, const std::string& name, int flags, unsigned mode, UniqueFd* fd) {
    return AtChecked(folder, name, [&](int at, const std::string& entry) {
        return OpenChecked(at, entry, flags, mode, fd);
    });
}

DWORD OpenDeviceForWriting(const std::string& path, int flags, UniqueFd* fd) {
    if (flags & ~kDeviceFlags) return ERROR_INVALID_PARAMETER;
    UniqueFd folder;
    std::string name;
    DWORD rc = FolderOf(path, &folder, &name);
    if (rc != ERROR_SUCCESS) return rc;
    // kAlwaysFlags would add O_NOFOLLOW and refuse the links that name devices. The descriptor
    // stays in a local until the type and fence checks pass, so a refusal leaves *fd untouched.
    UniqueFd opened(OpenAt(folder.get(), name.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0));
    if (!opened) return OpenError(errno);
    struct stat st;
    if (fstat(opened.get(), &st) != 0) return win32::ErrorFromErrno(errno);
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return ERROR_ACCESS_DENIED;
    // The name may have been a link: what was opened must lie inside the fence as well.
    if ((rc = CheckFenceFd(opened.get())) != ERROR_SUCCESS) return rc;
    *fd = std::move(opened);
    return ERROR_SUCCESS;
}

DWORD CreateUniqueFile(const std::string& prefix, unsigned mode, UniqueFd* fd, std::string* path) {
    UniqueFd folder;
    std::string stem;
    // The placeholder gives the check a last name even when the prefix ends in '/': "/tmp/" yields
    // "XXXXXX" and then an empty stem, "/tmp/ab" yields "abXXXXXX" and then "ab".
    DWORD rc = FolderOf(prefix + "XXXXXX", &folder, &stem);
    if (rc != ERROR_SUCCESS) return rc;
    stem.resize(stem.size() - 6);
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937 rng(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = stem;
        for (int i = 0; i < 6; ++i)
            name += kChars[rng() % (sizeof kChars - 1)];
        // O_EXCL makes the creation itself the test for a free name, and only EEXIST leads to
        // another draw. Mode 0600 keeps other users out until fchmod sets the wanted one.
        UniqueFd made(OpenAt(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | kAlwaysFlags, 0600));
        if (!made) {
            if (errno == EEXIST) continue;
            return OpenError(errno);
        }
        // The mode is the caller's, not the umask's.
        if (fchmod(made.get(), mode & 07777) != 0) {
            rc = win32::ErrorFromErrno(errno);
            unlinkat(folder.get(), name.c_str(), 0);
            return rc;
        }
        const size_t slash = prefix.rfind('/');
        *path = (slash == std::string::npos ? std::string() : prefix.substr(0, slash + 1)) + name;
        *fd = std::move(made);
        return ERROR_SUCCESS;
    }
    return ERROR_ALREADY_EXISTS;
}

DWORD CreateFolder(const std::string& path, unsigned mode) {
    return InFolderOf(
        path, [&](int folder, const std::string& name) { return MakeFolderChecked(folder, name, mode); });
}

// Makes the parent by recursion before the folder itself. With only "/a" present, "/a/b/c"
// recurses to "/a/b" and "/a", then makes "/a/b" and "/a/b/c" on the way back. Folders made before
// a failure stay.
DWORD CreateFolders(const std::string& path, unsigned mode) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        const DWORD above = CreateFolders(path.substr(0, slash), mode);
        if (above != ERROR_SUCCESS) return above;
    }
    // For "/a/b/" the recursion has already made "/a/b", so this call finds the name taken and the
    // test below turns that into success.
    const DWORD made = CreateFolder(path, mode);
    // Another process may have made it meanwhile.
    if (made == ERROR_ALREADY_EXISTS && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_SUCCESS;
    return made;
}

DWORD CreateFolderAt(int folder, const std::string& name, unsigned mode) {
    return AtChecked(folder, name,
                     [&](int at, const std::string& entry) { return MakeFolderChecked(at, entry, mode); });
}

DWORD CreateSymbolicLink(const std::string& target, const std::string& path) {
    return InFolderOf(path, [&](int folder, const std::string& name) {
        return Result(symlinkat(target.c_str(), folder, name.c_str()));
    });
}

DWORD RemoveFile(const std::string& path) {
    return InFolderOf(path, RemoveChecked);
}

DWORD RemoveFileAt(int folder, const std::string& name) {
    return AtChecked(folder, name, RemoveChecked);
}

DWORD RemoveFolder(const std::string& path) {
    return InFolderOf(path, RemoveFolderChecked);
}

DWORD RemoveFolderAt(int folder, const std::string& name) {
    return AtChecked(folder, name, RemoveFolderChecked);
}

// The nesting has both folders open and both fence checks passed before either name is touched, so
// a refused `to` leaves `from` as it was.
DWORD Rename(const std::string& from, const std::string& to, bool replace) {
    return InFolderOf(from, [&](int from_folder, const std::string& from_name) {
        return InFolderOf(to, [&](int to_folder, const std::string& to_name) {
            return RenameChecked(from_folder, from_name, to_folder, to_name, replace);
        });
    });
}

DWORD RenameAt(int from_folder, const std::string& from, int to_folder, const std::string& to, bool replace) {
    return AtChecked(from_folder, from, [&](int, const std::string&) {
        return AtChecked(to_folder, to, [&](int, const std::string&) {
            return RenameChecked(from_folder, from, to_folder, to, replace);
        });
    });
}

DWORD TruncateFile(int fd, uint64_t size) {
    // off_t is signed: 2^63 would become a negative length, so such sizes are refused before the
    // cast.
    if (size > static_cast<uint64_t>(INT64_MAX)) return ERROR_INVALID_PARAMETER;
    return OnFileChecked(fd, [&] {
        int rc;
        do {
            rc = ftruncate(fd, static_cast<off_t>(size));
        } while (rc != 0 && errno == EINTR);
        return Result(rc);
    });
}

DWORD SetFileTimes(int fd, const struct timespec times[2]) {
    return OnFileChecked(fd, [&] { return Result(futimens(fd, times)); });
}

DWORD SetFileMode(int fd, unsigned mode) {
    // The mask drops the file type, so a whole st_mode will do: 0100644 becomes 0644.
    return OnFileChecked(fd, [&] { return Result(fchmod(fd, static_cast<mode_t>(mode & 07777))); });
}

DWORD SetExtendedAttribute(int fd, const std::string& name, const void* data, size_t size, int flags) {
    return OnFileChecked(fd, [&] { return Result(fsetxattr(fd, name.c_str(), data, size, flags)); });
}

DWORD RemoveExtendedAttribute(int fd, const std::string& name) {
    return OnFileChecked(fd, [&] { return Result(fremovexattr(fd, name.c_str())); });
}

namespace {

std::function<void(const std::string&)> g_removal_seam;

// Device and inode are kept because a name alone may stand for another entry by the time
// RemoveContentsAt reaches it.
struct Listed {
    std::string name;
    dev_t device;
    ino_t inode;
};

// The entries of an open folder with what each was when listed.
DWORD ListFolder(int folder, std::vector<Listed>* entries) {
    // Opening "." anew gives a readable descriptor with its own read position, even where `folder`
    // was opened with O_PATH and cannot be listed.
    const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return win32::ErrorFromErrno(errno);
    DIR* dir = fdopendir(fd);
    if (!dir) {
        // fdopendir takes over fd only on success, so after a failure it is closed here, with
        // errno saved across close.
        const int err = errno;
        close(fd);
        return win32::ErrorFromErrno(err);
    }
    while (const dirent* e = readdir(dir)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        struct stat st {};
        if (fstatat(folder, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            entries->push_back({e->d_name, st.st_dev, st.st_ino});
    }
    closedir(dir);
    return ERROR_SUCCESS;
}

} // namespace

void SetRemovalSeam(std::function<void(const std::string& path)> hook) {
    g_removal_seam = std::move(hook);
}

DWORD RemoveContentsAt(int folder, const std::string& path, uint64_t device, const ContentsRemoval& how) {
    std::vector<Listed> entries;
    // If the folder cannot be listed, `entries` is empty, the loop does nothing and this error is
    // the answer.
    DWORD first = ListFolder(folder, &entries);
    auto note = [&](DWORD error) {
        if (first == ERROR_SUCCESS) first = error;
    };
    for (const Listed& entry : entries) {
        const std::string entry_path = path + "/" + entry.name;
        if (g_removal_seam) g_removal_seam(entry_path);
        struct stat st {};
        if (fstatat(folder, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            note(win32::ErrorFromErrno(errno));
            continue;
        }
        if (st.st_dev != entry.device || st.st_ino != entry.inode) {
            note(ERROR_FILE_INVALID); // swapped since it was listed: not what the caller chose
            continue;
        }
        // Asked after the identity check, so it judges the entry that was listed. Keeping an entry
        // directly in `folder` is no error, but one further down makes its own folder's removal
        // fail with ERROR_DIR_NOT_EMPTY, which is noted.
        if (how.keep && how.keep(entry_path, st)) continue;
        if (S_ISDIR(st.st_mode)) {
            // Another file system mounted inside is not ours to enter, nor its mount point to remove.
            if (st.st_dev != static_cast<dev_t>(device)) continue;
            UniqueFd sub(openat(folder, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat opened {};
            if (!sub || fstat(sub.get(), &opened) != 0) {
                note(win32::ErrorFromErrno(errno));
                continue;
            }
            // The name may have been swapped between fstatat and openat, so what was opened is
            // compared too; the contents are then reached through this descriptor.
            if (opened.st_dev != entry.device || opened.st_ino != entry.inode) {
                note(ERROR_FILE_INVALID);
                continue;
            }
            // A folder without write permission for its owner could not be emptied.
            if (!(opened.st_mode & S_IWUSR)) SetFileMode(sub.get(), (opened.st_mode & 07777) | S_IWUSR);
            // Contents go first because only an empty folder can be removed. If both steps fail,
            // the inner error is noted first and wins.
            if (const DWORD error = RemoveContentsAt(sub.get(), entry_path, device, how)) note(error);
            if (const DWORD error = RemoveFolderAt(folder, entry.name)) note(error);
            continue;
        }
        if (S_ISREG(st.st_mode) && how.before_removing) how.before_removing(folder, entry.name);
        if (const DWORD error = RemoveFileAt(folder, entry.name)) note(error);
    }
    return first;
}

} // namespace hv::files
