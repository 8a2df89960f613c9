#include "platform/shell/trash.h"

#include "platform/files/changes.h"
#include "platform/files/drives.h"
#include "platform/files/mounts.h"
#include "platform/files/unique_fd.h"
#include "platform/shell/shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace hv::shell {
namespace {

constexpr const char* kInfoSuffix = ".trashinfo";
// A record larger than this is not one of ours or of any desktop's.
constexpr size_t kMaxInfoSize = 64 << 10;

std::string HomeTrash() {
    return XdgDataHome() + "/Trash";
}

bool IsUnreserved(unsigned char c) {
    return isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
}

std::string PercentEncode(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (IsUnreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool PercentDecode(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !isxdigit(static_cast<unsigned char>(text[i + 2])))
            return false;
        *out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return out->find('\0') == std::string::npos;
}

// A folder that is ours: a real folder (not a link), owned by us, not writable by others.
bool IsOwnFolder(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 022) == 0;
}

// Makes `path` as a folder of ours (0700) unless it is one already.
DWORD EnsureOwnFolder(const std::string& path) {
    const DWORD made = hv::files::CreateFolder(path, 0700);
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) return made;
    return IsOwnFolder(path) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD EnsureTrash(const std::string& trash) {
    for (const std::string& folder : {trash, trash + "/files", trash + "/info"})
        if (const DWORD error = EnsureOwnFolder(folder)) return error;
    return ERROR_SUCCESS;
}

// The trash of a file system's top folder: .Trash/$uid when .Trash is a real sticky folder,
// else .Trash-$uid. "" when the top folder has neither and none can be made.
std::string TopTrash(const std::string& topdir, bool create) {
    const std::string top = topdir == "/" ? "" : topdir;
    const std::string uid = std::to_string(geteuid());
    struct stat st {};
    const std::string shared = top + "/.Trash";
    if (lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
        const std::string mine = shared + "/" + uid;
        if (create ? EnsureTrash(mine) == ERROR_SUCCESS : IsOwnFolder(mine)) return mine;
    }
    const std::string own = top + "/.Trash-" + uid;
    if (create ? EnsureTrash(own) == ERROR_SUCCESS : IsOwnFolder(own)) return own;
    return {};
}

// The file system of a folder (links followed: a user's data folder may be one).
dev_t DeviceOf(const std::string& folder) {
    struct stat st {};
    return stat(folder.c_str(), &st) == 0 ? st.st_dev : static_cast<dev_t>(-1);
}

// Makes a folder and any missing folder above it (0700).
DWORD MakeFolders(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_DIRECTORY;
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0)
        if (const DWORD error = MakeFolders(path.substr(0, slash))) return error;
    const DWORD made = hv::files::CreateFolder(path, 0700);
    return made == ERROR_ALREADY_EXISTS ? ERROR_SUCCESS : made;
}

std::string Basename(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FormatDate(time_t when) {
    struct tm local {};
    localtime_r(&when, &local);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// Writes the record under a free name ("name", "name.2", ...); the name it took in `*name`.
DWORD ReserveRecord(const std::string& trash, const std::string& base, const std::string& text, std::string* name) {
    for (int n = 1; n < 10000; ++n) {
        *name = n == 1 ? base : base + "." + std::to_string(n);
        const std::string info = trash + "/info/" + *name + kInfoSuffix;
        struct stat st {};
        if (lstat((trash + "/files/" + *name).c_str(), &st) == 0) continue;
        hv::files::UniqueFd fd;
        const DWORD error = hv::files::OpenForWriting(info, O_WRONLY | O_CREAT | O_EXCL, 0600, &fd);
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) continue;
        if (error) return error;
        if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || fsync(fd.get()) != 0) {
            const DWORD failed = win32::ErrorFromErrno(errno);
            hv::files::RemoveFile(info);
            return failed ? failed : ERROR_WRITE_FAULT;
        }
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_EXISTS;
}

uint64_t SizeBelow(const std::string& folder) {
    uint64_t total = 0;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        const std::string path = folder + "/" + name;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) total += SizeBelow(path);
        else if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
    }
    closedir(dir);
    return total;
}

void ListOne(const std::string& trash, const std::string& topdir, std::vector<TrashItem>* items) {
    DIR* dir = opendir((trash + "/info").c_str());
    if (!dir) return;
    const std::string suffix = kInfoSuffix;
    while (const dirent* entry = readdir(dir)) {
        const std::string file = entry->d_name;
        if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string info = trash + "/info/" + file;
        struct stat st {};
        if (lstat(info.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxInfoSize)
            continue;
        std::ifstream in(info, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        TrashItem item;
        if (!ParseTrashInfo(text.str(), &item.original_path, &item.deleted)) continue;
        // A relative path in a drive's trash is relative to that drive's top folder.
        if (item.original_path.empty() || item.original_path[0] != '/') {
            if (topdir.empty()) continue;
            item.original_path = (topdir == "/" ? "" : topdir) + "/" + item.original_path;
        }
        item.trash_folder = trash;
        item.name = file.substr(0, file.size() - suffix.size());
        const std::string stored = trash + "/files/" + item.name;
        if (lstat(stored.c_str(), &st) != 0) continue;
        item.is_folder = S_ISDIR(st.st_mode);
        item.size = item.is_folder ? SizeBelow(stored) : S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
        items->push_back(std::move(item));
    }
    closedir(dir);
}

// Each trash with the top folder its relative paths start from ("" for the home trash).
std::vector<std::pair<std::string, std::string>> TrashesWithTops() {
    std::vector<std::pair<std::string, std::string>> out;
    if (IsOwnFolder(HomeTrash())) out.emplace_back(HomeTrash(), "");
    const dev_t home = DeviceOf(XdgDataHome());
    std::set<std::string> seen;
    for (const hv::files::DriveEntry& drive : hv::files::DriveTable()) {
        if (drive.directory.empty() || !seen.insert(drive.directory).second) continue;
        if (DeviceOf(drive.directory) == home) continue;
        const std::string trash = TopTrash(drive.directory, false);
        if (!trash.empty()) out.emplace_back(trash, drive.directory);
    }
    return out;
}

} // namespace

std::string TrashInfoText(const std::string& path, time_t deleted) {
    return "[Trash Info]\nPath=" + PercentEncode(path) + "\nDeletionDate=" + FormatDate(deleted) + "\n";
}

bool ParseTrashInfo(const std::string& text, std::string* path, time_t* deleted) {
    std::istringstream in(text);
    std::string line;
    bool in_group = false, have_path = false;
    *deleted = 0;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[') {
            in_group = line == "[Trash Info]";
            continue;
        }
        if (!in_group) continue;
        if (line.rfind("Path=", 0) == 0 && !have_path) {
            if (!PercentDecode(line.substr(5), path) || path->empty()) return false;
            have_path = true;
        } else if (line.rfind("DeletionDate=", 0) == 0) {
            struct tm local {};
            const char* end = strptime(line.c_str() + 13, "%Y-%m-%dT%H:%M:%S", &local);
            if (end && *end == '\0') {
                local.tm_isdst = -1;
                *deleted = mktime(&local);
            }
        }
    }
    return have_path;
}

DWORD MoveToTrash(const std::string& given) {
    if (given.empty() || given[0] != '/') return ERROR_INVALID_PARAMETER;
    std::string path = given;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return win32::ErrorFromErrno(errno);
    if (path == "/") return ERROR_ACCESS_DENIED;

    // The home trash serves what lies on its file system; anything else goes to the trash
    // of its own file system, since a trash never copies.
    std::string trash = HomeTrash(), recorded = path;
    if (const DWORD error = MakeFolders(XdgDataHome())) return error;
    if (st.st_dev != DeviceOf(XdgDataHome())) {
        hv::files::MountEntry mount;
        if (!hv::files::FindMountHolding(path, &mount)) return ERROR_PATH_NOT_FOUND;
        trash = TopTrash(mount.mount_point, true);
        if (trash.empty()) return ERROR_ACCESS_DENIED;
        const std::string top = mount.mount_point == "/" ? "" : mount.mount_point;
        if (path.rfind(top + "/", 0) == 0) recorded = path.substr(top.size() + 1);
    } else if (const DWORD error = EnsureTrash(trash)) {
        return error;
    }
    if (path == trash || path.rfind(trash + "/", 0) == 0) return ERROR_ACCESS_DENIED;

    std::string name;
    if (const DWORD error = ReserveRecord(trash, Basename(path), TrashInfoText(recorded, time(nullptr)), &name))
        return error;
    const DWORD moved = hv::files::Rename(path, trash + "/files/" + name, false);
    if (moved != ERROR_SUCCESS) hv::files::RemoveFile(trash + "/info/" + name + kInfoSuffix);
    return moved;
}

std::vector<std::string> TrashFolders() {
    std::vector<std::string> out;
    for (const auto& [trash, top] : TrashesWithTops()) out.push_back(trash);
    return out;
}

std::vector<TrashItem> ListTrash() {
    std::vector<TrashItem> items;
    for (const auto& [trash, top] : TrashesWithTops()) ListOne(trash, top, &items);
    std::stable_sort(items.begin(), items.end(), [](const TrashItem& a, const TrashItem& b) {
        return a.deleted != b.deleted ? a.deleted < b.deleted : a.name < b.name;
    });
    return items;
}

} // namespace hv::shell
