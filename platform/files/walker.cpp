// The safe folder walk: openat with O_NOFOLLOW all the way down.
#include "platform/files/walker.h"
#include "platform/files/internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace hv::files {
namespace {

using detail::UniqueFd;

EntryKind KindOf(uint32_t mode) {
    if (S_ISREG(mode)) return EntryKind::File;
    if (S_ISDIR(mode)) return EntryKind::Directory;
    // Links show up here only because the callers take the info with AT_SYMLINK_NOFOLLOW, so the
    // mode is the link's own and not its target's.
    if (S_ISLNK(mode)) return EntryKind::Link;
    return EntryKind::Other;
}

// One depth-first walk: Visit checks an entry and opens a folder, Enter reports it, lists it and
// calls Visit for the children. The options and the visitor are held by reference and must outlive
// the walker. Each level of the recursion keeps its folder open, so a tree 50 folders deep holds
// about 50 descriptors at once.
class Walker {
public:
    Walker(const WalkOptions& options, const WalkVisitor& visit) : options_(options), visit_(visit) {}

    DWORD Run(const std::string& root) {
        std::string folder, name;
        detail::SplitPath(root, &folder, &name);
        if (name.empty()) {
            // "/", "." or "..": name the folder by its real path.
            char* real = realpath(root.c_str(), nullptr);
            if (!real) return detail::PathError(errno, root);
            const std::string resolved(real);
            free(real);
            // The file system's root has no parent folder to be looked up in, so it is entered
            // through a descriptor of its own.
            if (resolved == "/")
                return RunFolderRoot(root, UniqueFd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)));
            detail::SplitPath(resolved, &folder, &name);
        }
        // O_PATH gives a handle for the *at calls without needing read permission on the folder.
        // It stays open until Run returns, because the root's entry only borrows it.
        UniqueFd parent(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!parent) return detail::PathError(errno, root);
        WalkEntry entry;
        entry.path = root;
        entry.name = name;
        entry.depth = 0;
        entry.folder_fd = parent.get();
        const int err = detail::StatxInfo(parent.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, name, &entry.info);
        if (err) return detail::PathError(err, root);
        // Must be set before Visit, which compares the device of each entry it gets with this one.
        root_device_ = entry.info.device;
        Visit(entry);
        return stopped_ ? ERROR_CANCELLED : ERROR_SUCCESS;
    }

private:
    DWORD RunFolderRoot(const std::string& root, UniqueFd self) {
        WalkEntry entry;
        entry.path = root;
        entry.folder_fd = self.get();
        const int err = detail::StatxInfo(self.get(), "", AT_EMPTY_PATH, "", &entry.info);
        if (err) return win32::ErrorFromErrno(err);
        entry.kind = EntryKind::Directory;
        root_device_ = entry.info.device;
        UniqueFd dir;
        if (options_.max_depth != 0) {
            // An O_PATH descriptor cannot be listed, so the folder is opened a second time for
            // reading.
            dir.reset(openat(self.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!dir) entry.error = win32::ErrorFromErrno(errno);
        }
        Enter(entry, std::move(dir));
        return stopped_ ? ERROR_CANCELLED : ERROR_SUCCESS;
    }

    // True only for Continue. Just Enter needs the result, to leave a folder out; elsewhere it can
    // be ignored, since a Stop is remembered in stopped_ and silences later reports.
    bool Report(const WalkEntry& entry) {
        if (stopped_) return false;
        const WalkAction action = visit_(entry);
        if (action == WalkAction::Stop) stopped_ = true;
        return action == WalkAction::Continue;
    }

    // `entry` has its info filled and its folder_fd set.
    void Visit(WalkEntry& entry) {
        entry.kind = KindOf(entry.info.mode);
        entry.other_device = entry.info.device != root_device_;
        // A mount point is itself reported but not entered; with regular_files_only it is passed
        // over silently.
        if (options_.one_file_system && entry.other_device) {
            if (!options_.regular_files_only) Report(entry);
            return;
        }
        if (entry.kind != EntryKind::Directory) {
            if (!options_.regular_files_only || entry.kind == EntryKind::File) Report(entry);
            return;
        }
        UniqueFd dir;
        // With max_depth 2, folders at depths 0 and 1 are opened, and those at depth 2 are
        // reported but not entered.
        if (options_.max_depth < 0 || entry.depth < options_.max_depth) {
            dir.reset(
                openat(entry.folder_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!dir) {
                // The entry was a folder when examined, so ELOOP or ENOTDIR means that its name
                // now leads to a link or a file.
                entry.error =
                    errno == ELOOP || errno == ENOTDIR ? ERROR_ACCESS_DENIED : win32::ErrorFromErrno(errno);
            } else {
                // The folder must still be the one that was listed, not something put in its place.
                struct stat st;
                // An inode number is unique only within one file system, so the device is compared
                // too.
                if (fstat(dir.get(), &st) != 0 || st.st_ino != entry.info.inode ||
                    static_cast<uint64_t>(st.st_dev) != entry.info.device) {
                    entry.error = ERROR_ACCESS_DENIED;
                    dir.reset();
                }
            }
        }
        Enter(entry, std::move(dir));
    }

    // `dir` is empty when the folder is not to be entered or could not be opened. A SkipFolder
    // answer returns before the listing, so such a folder gets no visit after its contents either.
    void Enter(WalkEntry& entry, UniqueFd dir) {
        const bool report = !options_.regular_files_only || entry.error != ERROR_SUCCESS;
        if (report && !Report(entry)) return;
        if (!dir) return;

        std::vector<std::string> names;
        // closedir also closes the descriptor its stream was made from, so the stream gets a
        // duplicate and `dir` stays open for the children.
        DIR* d = fdopendir(dup(dir.get()));
        if (!d) {
            ReportFolderError(entry, errno);
            return;
        }
        for (;;) {
            // readdir returns null both at the end and on failure; only errno, cleared beforehand,
            // tells them apart.
            errno = 0;
            dirent* e = readdir(d);
            if (!e) break;
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            names.emplace_back(e->d_name);
        }
        const int list_errno = errno;
        closedir(d);
        // The names read before the failure are still walked.
        if (list_errno) ReportFolderError(entry, list_errno);
        // The whole listing is read and closed before the first child is visited, so a visitor can
        // remove entries without disturbing it.
        std::sort(names.begin(), names.end());

        for (const std::string& name : names) {
            if (stopped_) return;
            WalkEntry child;
            child.name = name;
            child.relative = entry.relative.empty() ? name : entry.relative + "/" + name;
            child.path = JoinPath(entry.path, name);
            child.depth = entry.depth + 1;
            child.folder_fd = dir.get();
            // Without making a file system mounted on an entry fetch fresh attributes: a
            // mount that does not answer is reported, not waited for.
            const int err = detail::StatxInfo(dir.get(), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC,
                                              name, &child.info);
            if (err == ENOENT) continue; // removed while we walked
            if (err) {
                child.error = win32::ErrorFromErrno(err);
                Report(child);
                continue;
            }
            Visit(child);
        }
        if (options_.folders_after_contents && !stopped_) {
            // The parent's descriptor is still open here, so a visitor that removed the contents
            // can now remove the folder itself.
            WalkEntry after = entry;
            after.after_contents = true;
            if (!options_.regular_files_only) Report(after);
        }
    }

    // Works on a copy, so the error does not stick to the entry that the children and the later
    // visit are built from.
    void ReportFolderError(const WalkEntry& folder, int err) {
        WalkEntry failed = folder;
        failed.error = win32::ErrorFromErrno(err);
        Report(failed);
    }

    const WalkOptions& options_;
    const WalkVisitor& visit_;
    uint64_t root_device_ = 0;
    bool stopped_ = false;
};

} // namespace

DWORD Walk(const std::string& root, const WalkOptions& options, const WalkVisitor& visit) {
    DWORD err;
    const std::string native = detail::NativePath(root.c_str(), &err);
    if (err != ERROR_SUCCESS) return err;
    Walker walker(options, visit);
    return walker.Run(native);
}

std::vector<WalkEntry> ListTree(const std::string& root, const WalkOptions& options, DWORD* result) {
    std::vector<WalkEntry> entries;
    const DWORD rc = Walk(root, options, [&](const WalkEntry& e) {
        entries.push_back(e);
        entries.back().folder_fd = -1; // closed once the walk moves on
        return WalkAction::Continue;
    });
    if (result) *result = rc;
    return entries;
}

DWORD RemoveWalkEntry(const WalkEntry& entry) {
    // A slash in the name would let the calls below reach outside the folder. Entries from
    // ListTree are refused too, as their folder_fd is -1.
    if (entry.folder_fd < 0 || entry.name.empty() || entry.name.find('/') != std::string::npos)
        return ERROR_INVALID_PARAMETER;
    DWORD rc = CheckFenceAt(entry.folder_fd, entry.name);
    if (rc != ERROR_SUCCESS) return rc;
    struct stat st;
    if (fstatat(entry.folder_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : win32::ErrorFromErrno(errno);
    if (st.st_ino != entry.info.inode) return ERROR_FILE_NOT_FOUND; // no longer the entry that was reported
    // unlinkat asks for write permission on the folder, not on the file, so a read-only file has
    // to be refused here.
    if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) return ERROR_ACCESS_DENIED;
    if (unlinkat(entry.folder_fd, entry.name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
        return errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY : win32::ErrorFromErrno(errno);
    return ERROR_SUCCESS;
}

} // namespace hv::files
