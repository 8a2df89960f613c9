#include "platform/shell/file_operation.h"

#include "platform/files/changes.h"
#include "platform/files/copy.h"
#include "platform/files/files.h"
#include "platform/shell/trash.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace hv::shell {
namespace {

std::vector<std::string> SplitList(LPCSTR list) {
    std::vector<std::string> items;
    if (!list) return items;
    for (const char* p = list; *p; p += strlen(p) + 1) items.emplace_back(p);
    return items;
}

std::string BaseName(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Join(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Children(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

// Bytes of the regular files at and below a path (links not followed).
uint64_t TreeBytes(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
    if (!S_ISDIR(st.st_mode)) return 0;
    uint64_t total = 0;
    for (const std::string& name : Children(path)) total += TreeBytes(Join(path, name));
    return total;
}

// "name (2).ext", "name (3).ext" ... the first that does not exist.
std::string FreeName(const std::string& target) {
    const size_t slash = target.rfind('/');
    const std::string folder = target.substr(0, slash + 1), name = target.substr(slash + 1);
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    for (int n = 2; n < 10000; ++n) {
        const std::string candidate = folder + stem + " (" + std::to_string(n) + ")" + ext;
        if (!Exists(candidate)) return candidate;
    }
    return target;
}

class Operation {
public:
    Operation(LPSHFILEOPSTRUCT op, const FileOperationObserver& observer) : op_(op), observer_(observer) {}

    DWORD Run() {
        const std::vector<std::string> sources = SplitList(op_->pFrom);
        const std::vector<std::string> targets = op_->wFunc == FO_DELETE ? std::vector<std::string>{} : SplitList(op_->pTo);
        if (sources.empty()) return ERROR_INVALID_PARAMETER;
        if (op_->wFunc != FO_DELETE && targets.size() != 1 && targets.size() != sources.size())
            return ERROR_INVALID_PARAMETER;
        if (op_->wFunc == FO_COPY || op_->wFunc == FO_MOVE)
            for (const std::string& s : sources) total_ += TreeBytes(s);
        for (size_t i = 0; i < sources.size(); ++i) {
            const std::string& source = sources[i];
            if (op_->wFunc == FO_DELETE) {
                if ((op_->fFlags & FOF_FILESONLY) && IsFolder(source)) continue;
                if (DWORD rc = Delete(source)) return Stop(source, rc);
                continue;
            }
            if (!Exists(source)) return Stop(source, ERROR_FILE_NOT_FOUND);
            std::string target;
            if (targets.size() == sources.size() && (op_->fFlags & FOF_MULTIDESTFILES)) target = targets[i];
            else if (targets.size() == 1 && (sources.size() > 1 || IsFolder(targets[0])) && op_->wFunc != FO_RENAME)
                target = Join(targets[0], BaseName(source));
            else target = targets[targets.size() == 1 ? 0 : i];
            DWORD rc = ERROR_SUCCESS;
            if (op_->wFunc == FO_RENAME) rc = hv::files::Rename(source, target, false);
            else rc = Transfer(source, target, op_->wFunc == FO_MOVE);
            if (rc) return Stop(source, rc);
        }
        return ERROR_SUCCESS;
    }

private:
    DWORD Stop(const std::string& path, DWORD rc) {
        if (rc == ERROR_CANCELLED) {
            op_->fAnyOperationsAborted = TRUE;
        } else if (!(op_->fFlags & FOF_SILENT) && observer_.error) {
            observer_.error(path, rc);
        }
        return rc;
    }

    DWORD Delete(const std::string& path) {
        if (op_->fFlags & FOF_ALLOWUNDO) return MoveToTrash(path);
        return RemoveTree(path);
    }

    DWORD RemoveTree(const std::string& path) {
        if (!IsFolder(path)) return hv::files::RemoveFile(path);
        for (const std::string& name : Children(path))
            if (DWORD rc = RemoveTree(Join(path, name))) return rc;
        return hv::files::RemoveFolder(path);
    }

    // Whether to go on with an existing target, and under which name.
    DWORD Resolve(std::string* target) {
        if (!Exists(*target)) return ERROR_SUCCESS;
        if (op_->fFlags & FOF_RENAMEONCOLLISION) {
            *target = FreeName(*target);
            return ERROR_SUCCESS;
        }
        if (op_->fFlags & FOF_NOCONFIRMATION || !observer_.confirm_replace) return ERROR_SUCCESS;
        return observer_.confirm_replace(*target) ? ERROR_SUCCESS : ERROR_CANCELLED;
    }

    // Missing folders above a target are made, as the shell does without asking under
    // FOF_NOCONFIRMMKDIR (and here in any case: there is nobody to ask).
    static DWORD MakeParents(const std::string& target) {
        const size_t slash = target.rfind('/');
        if (slash == std::string::npos || slash == 0) return ERROR_SUCCESS;
        const std::string parent = target.substr(0, slash);
        if (IsFolder(parent)) return ERROR_SUCCESS;
        if (DWORD rc = MakeParents(parent)) return rc;
        return hv::files::CreateFolder(parent, 0755);
    }

    DWORD Transfer(const std::string& source, std::string target, bool move) {
        if (DWORD rc = MakeParents(target)) return rc;
        if (DWORD rc = Resolve(&target)) return rc;
        if (move) {
            // Within a file system a move is a rename; a folder target stays as it is.
            const DWORD rc = hv::files::Rename(source, target, !IsFolder(source));
            if (rc != ERROR_NOT_SAME_DEVICE) {
                if (rc == ERROR_SUCCESS) done_ += TreeBytes(target);
                return rc;
            }
        }
        if (DWORD rc = CopyTree(source, target)) return rc;
        return move ? RemoveTree(source) : ERROR_SUCCESS;
    }

    DWORD CopyTree(const std::string& source, const std::string& target) {
        struct stat st {};
        if (lstat(source.c_str(), &st) != 0) return win32::ErrorFromErrno(errno);
        if (S_ISLNK(st.st_mode)) {
            std::vector<char> link(4096);
            const ssize_t n = readlink(source.c_str(), link.data(), link.size() - 1);
            if (n < 0) return win32::ErrorFromErrno(errno);
            if (Exists(target)) return ERROR_ALREADY_EXISTS;
            return hv::files::CreateSymbolicLink(std::string(link.data(), static_cast<size_t>(n)), target);
        }
        if (S_ISDIR(st.st_mode)) {
            if (!IsFolder(target))
                if (DWORD rc = hv::files::CreateFolder(target, st.st_mode & 07777)) return rc;
            for (const std::string& name : Children(source))
                if (DWORD rc = CopyTree(Join(source, name), Join(target, name))) return rc;
            return ERROR_SUCCESS;
        }
        if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
        const uint64_t before = done_;
        const bool ok = hv::files::CopyFileWithProgress(source.c_str(), target.c_str(), FALSE,
                                                        [&](uint64_t done, uint64_t) {
                                                            done_ = before + done;
                                                            return !observer_.progress ||
                                                                   observer_.progress(done_, total_, source);
                                                        });
        if (!ok) return GetLastError() ? GetLastError() : ERROR_GEN_FAILURE;
        return ERROR_SUCCESS;
    }

    LPSHFILEOPSTRUCT op_;
    const FileOperationObserver& observer_;
    uint64_t total_ = 0;
    uint64_t done_ = 0;
};

} // namespace

int RunFileOperation(LPSHFILEOPSTRUCT operation, const FileOperationObserver& observer) {
    if (!operation) return ERROR_INVALID_PARAMETER;
    operation->fAnyOperationsAborted = FALSE;
    if (operation->wFunc < FO_MOVE || operation->wFunc > FO_RENAME) return ERROR_INVALID_PARAMETER;
    Operation run(operation, observer);
    return static_cast<int>(run.Run());
}

} // namespace hv::shell

int SHFileOperation(LPSHFILEOPSTRUCT operation) { return hv::shell::RunFileOperation(operation, {}); }
