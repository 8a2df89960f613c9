#include "tools/shred_support.h"

#include "platform/files/drives.h"
#include "platform/files/walker.h"
#include "tools/text_file.h"

#include <climits>
#include <cstdlib>

namespace {

// The real path, or the text itself when it cannot be resolved.
std::string Resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer)) return buffer;
    return path;
}

// A drive's folder as a real path, without asking the file system mounted there (which may
// not answer): the mount table's folders are real paths already; a volume of ours is
// resolved through the folder that holds it.
std::string DriveFolder(const hv::files::DriveEntry& drive) {
    if (!drive.registered) return drive.directory;
    const size_t slash = drive.directory.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return drive.directory;
    return Resolved(drive.directory.substr(0, slash)) + drive.directory.substr(slash);
}

// True when `path` is `folder` or lies below it, compared by whole components.
bool IsAtOrBelow(const std::string& path, const std::string& folder) {
    if (folder == "/") return true;
    if (path.compare(0, folder.size(), folder) != 0) return false;
    return path.size() == folder.size() || path[folder.size()] == '/';
}

const char* const kSystemArea[] = {"/usr",   "/bin",    "/sbin", "/lib", "/lib32",
                                   "/lib64", "/libx32", "/boot", "/etc"};
const char* const kWindowsArea[] = {"/var", "/dev", "/proc", "/sys", "/run"};

} // namespace

ShredFolderVerdict ShredCheckFolder(const std::string& folder) {
    const std::string path = Resolved(folder);
    if (path == "/") return ShredFolderVerdict::WholeDrive;
    for (const hv::files::DriveEntry& drive : hv::files::DriveTable()) {
        if (drive.letter == 'A' || drive.letter == 'B') continue;
        if (!drive.directory.empty() && DriveFolder(drive) == path)
            return ShredFolderVerdict::WholeDrive;
    }
    for (const char* area : kSystemArea)
        if (IsAtOrBelow(path, area)) return ShredFolderVerdict::SystemArea;
    for (const char* area : kWindowsArea)
        if (IsAtOrBelow(path, area)) return ShredFolderVerdict::WindowsArea;
    return ShredFolderVerdict::Allowed;
}

const char* ShredRefusalText(ShredFolderVerdict verdict) {
    switch (verdict) {
    case ShredFolderVerdict::WholeDrive:
        return "You can not shred this folder because it represents the whole drive.";
    case ShredFolderVerdict::SystemArea:
        return "You can not shred any folder in Windows System Area because it may contain critical files "
               "required "
               "by Operating System.";
    case ShredFolderVerdict::WindowsArea:
        return "You can not shred any folder in Windows Area because it may contain critical files required "
               "by "
               "Operating System.";
    case ShredFolderVerdict::Allowed:
        break;
    }
    return "";
}

BOOL ShredCollectFiles(const std::string& folder, std::vector<std::string>* files,
                       std::vector<std::string>* folders, BOOL recursive, int* fileCount, int* folderCount,
                       ShredCollectedFiles* collected) {
    if (folder.empty()) return FALSE;
    hv::files::WalkOptions options;
    options.one_file_system = true;
    if (!recursive) options.max_depth = 1;
    bool listed = true;
    const DWORD result = hv::files::Walk(folder, options, [&](const hv::files::WalkEntry& e) {
        if (e.depth == 0) {
            // The root must be a folder of its own, not a link to one.
            if (e.kind != hv::files::EntryKind::Directory || e.error != ERROR_SUCCESS) {
                listed = false;
                if (folderCount) ++*folderCount;
                return hv::files::WalkAction::Stop;
            }
        }
        if (e.error != ERROR_SUCCESS && e.depth == 0) listed = false;
        if (e.other_device) return hv::files::WalkAction::SkipFolder;
        switch (e.kind) {
        case hv::files::EntryKind::Directory: {
            if (folderCount) ++*folderCount;
            std::string path = e.path;
            if (path.empty() || path.back() != '/') path += '/';
            if (folders) folders->insert(folders->begin(), path);
            break;
        }
        case hv::files::EntryKind::File:
            if (e.error == ERROR_SUCCESS) {
                if (files) files->push_back(e.path);
                if (collected) (*collected)[e.path] = {folder, e.info.device, e.info.inode};
                if (fileCount) ++*fileCount;
            }
            break;
        default:
            break; // links, FIFOs, sockets and devices stay
        }
        return hv::files::WalkAction::Continue;
    });
    if (result != ERROR_SUCCESS && result != ERROR_CANCELLED) {
        // The root itself could not be examined; it still counts as a folder.
        if (listed && folderCount) ++*folderCount;
        return FALSE;
    }
    return listed ? TRUE : FALSE;
}

std::string ShredEngineText(const std::string& nativePath) {
    const std::string text = hv::files::ToDriveText(nativePath);
    if (text.empty() || hv::files::ToNativePath(text) != nativePath) return "";
    return text;
}

BOOL ShredWriteReport(const std::string& path, const std::string& statistics,
                      const std::vector<std::string>* lines) {
    CTextFileWriter file;
    if (!file.Create(path)) return FALSE;
    file.WriteString("Information:\n  ");
    file.WriteString(statistics);
    if (lines && !lines->empty()) {
        file.WriteString("\n\nFailures:\n");
        for (const std::string& line : *lines) {
            file.WriteString("  ");
            file.WriteString(line);
            file.WriteString("\n");
        }
    }
    return file.Close() ? TRUE : FALSE;
}

BOOL ShredStartUnusedSpaceShredder(const std::string& root, const std::string& chosen) {
    win32::ProcessRequest request;
    request.program = "Vornash";
    request.args = {"-disk", root};
    // A single drive goes with who it is now: Vornash wipes nothing when the letter names
    // another file system by the time it starts (letters follow the mounts).
    if (root.size() >= 2 && root[1] == ':' && root[0] != ' ') {
        const std::string identity = chosen.empty() ? hv::files::DriveIdentity(root[0]) : chosen;
        if (!identity.empty()) request.args.insert(request.args.end(), {"-identity", identity});
    }
    return win32::StartProcess(request).error == ERROR_SUCCESS ? TRUE : FALSE;
}
