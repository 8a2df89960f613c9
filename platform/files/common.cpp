// Helpers shared by the file layer: errors for paths, the fence on open folders, statx.
#include "platform/files/drives.h"
#include "platform/files/internal.h"
#include "platform/files/locations.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

namespace hv::files {

namespace detail {

// Turns paths into something the file layer can judge and act on, and reads file information.
// NativePath converts drive texts, SplitPath separates the last name, and OpenFolderForChange
// joins the steps: it refuses "..", checks the path as text, opens the folder and has CheckFenceAt
// judge where that folder really is. A ChosenRoot on the same thread changes how OpenFolder
// resolves folders below that root. GetFileInfo reads through StatxInfo and words failures with
// PathError; the wildcard matching and JoinPath are plain text work.
std::string NativePath(LPCSTR path, DWORD* error) {
    *error = ERROR_SUCCESS;
    if (!path) {
        *error = ERROR_INVALID_PARAMETER;
        return {};
    }
    if (!*path) {
        *error = ERROR_PATH_NOT_FOUND;
        return {};
    }
    std::string p(path);
    if (!IsDriveText(p)) return p;
    if (HasDotComponent(p)) {
        *error = ERROR_INVALID_NAME; // "." and ".." do not convert (see ToNativePath)
        return {};
    }
    std::string native = ToNativePath(p);
    // A letter that names nothing, or one that another user's volume holds.
    const DWORD letter = 1u << (toupper(static_cast<unsigned char>(p[0])) - 'A');
    if (native.empty()) *error = (GetLogicalDrives() & letter) ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
    return native;
}

// "/a/b/" gives "/a" and "b", "b" gives "." and "b", "/b" gives "/" and "b". The name is empty for
// "/", "." and "..", which callers take as no usable target.
void SplitPath(const std::string& path, std::string* folder, std::string* name) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        *folder = ".";
        *name = p;
    } else {
        *folder = slash == 0 ? "/" : p.substr(0, slash);
        *name = p.substr(slash + 1);
    }
    if (*name == "." || *name == "..") name->clear();
}

// Win32 tells a missing file from a missing folder, while ENOENT covers both, so the parent is
// looked up: for "/a/b/c" without "/a/b" the answer is ERROR_PATH_NOT_FOUND.
DWORD PathError(int err, const std::string& path) {
    if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    if (err != ENOENT) return win32::ErrorFromErrno(err);
    std::string folder, name;
    SplitPath(path, &folder, &name);
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
}

std::string FdPath(int fd) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[4096];
    const ssize_t n = readlink(link, buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink writes no closing zero, so the length has to come from its result.
    return std::string(buf, static_cast<size_t>(n));
}

} // namespace detail

// Compares whole components, so "a/../b" is caught and "a..b" is not. An end at the last character
// moves start past size(), which stops the loop.
bool HasParentComponent(const std::string& path) {
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end - start == 2 && path.compare(start, 2, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

DWORD CheckFenceAt(int folder_fd, const std::string& name) {
    if (!locations::Sandboxed()) return ERROR_SUCCESS;
    // The name must be a single component. With "../x" or "a/b" the change would land outside the
    // folder whose real path is judged below.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return ERROR_ACCESS_DENIED;
    const std::string real = detail::FdPath(folder_fd);
    if (real.empty() || real[0] != '/') return ERROR_ACCESS_DENIED;
    return locations::CheckDestructiveTarget(JoinPath(real, name));
}

namespace {

// Points into the innermost live ChosenRoot of this thread and owns nothing; null means that none
// is in force.
thread_local const std::string* t_chosen_root = nullptr;

// The folder `dir`, below the thread's chosen root without following a link below it.
int OpenFolder(const std::string& dir) {
    const std::string* root = t_chosen_root;
    // The root must match up to a component border: "/data" covers "/data/x" but not "/database".
    // A folder outside the root, or the root itself, is opened in the ordinary way, links
    // followed.
    if (!root || dir.size() <= root->size() || dir.compare(0, root->size(), *root) != 0 ||
        (dir[root->size()] != '/' && root->back() != '/'))
        return open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const detail::UniqueFd top(open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!top) return -1;
    // RESOLVE_BENEATH rejects absolute paths, so the rest must not start with '/'.
    std::string below = dir.substr(root->size());
    while (!below.empty() && below[0] == '/') below.erase(0, 1);
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    const long fd = syscall(SYS_openat2, top.get(), below.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    // A kernel without openat2: one name at a time, none of them a link.
    int at = dup(top.get());
    for (size_t start = 0; at >= 0 && start < below.size();) {
        size_t end = below.find('/', start);
        if (end == std::string::npos) end = below.size();
        const std::string part = below.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        // O_NOFOLLOW covers just the last component, which is why each name gets its own openat;
        // the previous descriptor is closed at every step.
        const int next = openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(at);
        at = next;
    }
    return at;
}

} // namespace

ChosenRoot::ChosenRoot(const std::string& root) : root_(root), saved_(t_chosen_root) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    // The pointer refers to this object's own member, so the object must stay in place while in
    // force. Nested roots must end in reverse order on the same thread, as each destructor
    // restores the one saved before it.
    t_chosen_root = &root_;
}

ChosenRoot::~ChosenRoot() { t_chosen_root = saved_; }

DWORD OpenFolderForChange(const std::string& path, UniqueFd* folder, std::string* name) {
    if (HasParentComponent(path)) return ERROR_ACCESS_DENIED;
    if (locations::CheckDestructiveTarget(path) != ERROR_SUCCESS) return ERROR_ACCESS_DENIED;
    std::string dir;
    detail::SplitPath(path, &dir, name);
    if (name->empty()) return ERROR_ACCESS_DENIED; // "/" and "." are never targets
    const int fd = OpenFolder(dir);
    if (fd < 0 && (errno == ELOOP || errno == EXDEV)) return ERROR_ACCESS_DENIED; // a link below the root
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : win32::ErrorFromErrno(errno);
    // The descriptor is handed over before the last check, so *folder may be set although the
    // answer is an error; callers must look at the answer first.
    folder->reset(fd);
    return CheckFenceAt(fd, *name);
}

namespace detail {

int StatxInfo(int dirfd, const char* name, int flags, const std::string& display_name, FileInfo* info) {
    struct statx sx {};
    if (statx(dirfd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return errno;
    info->size = sx.stx_size;
    info->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    info->inode = sx.stx_ino;
    info->mode = sx.stx_mode;
    info->links = sx.stx_nlink;
    info->is_link = S_ISLNK(sx.stx_mode);
    auto ft = [](const struct statx_timestamp& t) {
        FILETIME f{};
        // A time that FILETIME cannot hold is reported as zero instead of failing the whole call.
        if (!win32::FileTimeFromUnix(t.tv_sec, t.tv_nsec, &f)) f = FILETIME{};
        return f;
    };
    info->last_access = ft(sx.stx_atime);
    info->last_write = ft(sx.stx_mtime);
    if (sx.stx_mask & STATX_BTIME) {
        info->creation = ft(sx.stx_btime);
    } else {
        // No birth time on this file system: the older of change and modification time is
        // the closest stand-in.
        const auto& older =
            (sx.stx_ctime.tv_sec < sx.stx_mtime.tv_sec ||
             (sx.stx_ctime.tv_sec == sx.stx_mtime.tv_sec && sx.stx_ctime.tv_nsec < sx.stx_mtime.tv_nsec))
                ? sx.stx_ctime
                : sx.stx_mtime;
        info->creation = ft(older);
    }
    // stx_attributes_mask tells which bits the file system supports; the others carry no
    // information and are dropped.
    info->attributes =
        AttributesFromMode(sx.stx_mode, display_name, sx.stx_attributes & sx.stx_attributes_mask);
    return 0;
}

} // namespace detail

DWORD AttributesFromMode(uint32_t mode, const std::string& name, uint64_t statx_attributes) {
    DWORD a = 0;
    if (S_ISDIR(mode))
        a |= FILE_ATTRIBUTE_DIRECTORY;
    else if (S_ISLNK(mode))
        a |= FILE_ATTRIBUTE_REPARSE_POINT;
    else if (S_ISREG(mode))
        a |= FILE_ATTRIBUTE_ARCHIVE;
    // Only the owner's write bit counts: 0464 is read-only although the group may write. Links are
    // left out, since their own mode bits mean nothing.
    if (!S_ISLNK(mode) && !(mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
    if (name.size() > 1 && name[0] == '.' && name != "..") a |= FILE_ATTRIBUTE_HIDDEN;
    if (statx_attributes & STATX_ATTR_COMPRESSED) a |= FILE_ATTRIBUTE_COMPRESSED;
    if (statx_attributes & STATX_ATTR_ENCRYPTED) a |= FILE_ATTRIBUTE_ENCRYPTED;
    // FILE_ATTRIBUTE_NORMAL stands alone, for instance for a writable socket whose name has no
    // leading dot.
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

DWORD GetFileInfo(const std::string& path, FileInfo* info, bool follow) {
    std::string folder, name;
    detail::SplitPath(path, &folder, &name);
    const int err = detail::StatxInfo(AT_FDCWD, path.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, name, info);
    if (err) return detail::PathError(err, path);
    return ERROR_SUCCESS;
}

DWORD CheckDestructivePath(const std::string& path) {
    if (!locations::Sandboxed()) return ERROR_SUCCESS;
    detail::UniqueFd folder;
    std::string name;
    const DWORD rc = OpenFolderForChange(path, &folder, &name);
    // A folder that does not exist yet is judged by the lexical check alone.
    if (rc == ERROR_PATH_NOT_FOUND) return locations::CheckDestructiveTarget(path);
    return rc;
}

namespace {

// On a mismatch the latest '*' takes one more character and matching resumes behind it. For "a*b"
// and "acbb" the star first takes "c", "b" matches too early with one "b" left over, then the star
// takes "cb" and the last "b" fits.
bool MatchesPattern(const char* pattern, const char* pattern_end, const char* name) {
    const char* star = nullptr;
    const char* resume = nullptr;
    auto same = [](char a, char b) {
        return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
    };
    while (*name) {
        if (pattern < pattern_end && *pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (pattern < pattern_end && (*pattern == '?' || same(*pattern, *name))) {
            ++pattern;
            ++name;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (pattern < pattern_end && *pattern == '*')
        ++pattern;
    return pattern == pattern_end;
}

} // namespace

bool MatchesWildcard(const std::string& pattern_text, const std::string& name_text) {
    // A name never holds '/': a mask that does would name another folder, not a file.
    if (pattern_text.find('/') != std::string::npos) return false;
    if (pattern_text == "*.*") return true;
    const char* pattern = pattern_text.c_str();
    const char* end = pattern + pattern_text.size();
    if (MatchesPattern(pattern, end, name_text.c_str())) return true;
    // A trailing ".*" also matches a name without extension, as "abc.*" finds "abc".
    return pattern_text.size() >= 2 && pattern_text.compare(pattern_text.size() - 2, 2, ".*") == 0 &&
           MatchesPattern(pattern, end - 2, name_text.c_str());
}

// Puts a single '/' at the seam: "/a/" with "/b" and "/a" with "b" both give "/a/b".
std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (name.empty()) return folder;
    if (folder.back() == '/') return name[0] == '/' ? folder + name.substr(1) : folder + name;
    return name[0] == '/' ? folder + name : folder + "/" + name;
}

} // namespace hv::files
