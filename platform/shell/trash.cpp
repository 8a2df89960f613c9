#include "platform/shell/trash.h"

#include "platform/files/changes.h"
#include "platform/files/files.h"
#include "platform/files/drives.h"
#include "platform/files/mounts.h"
#include "platform/files/unique_fd.h"
#include "platform/shell/shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <climits>
#include <cstring>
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

// One item of a trash by its name in files/; false when its record or the item is missing.
bool ReadOne(const std::string& trash, const std::string& topdir, const std::string& name, TrashItem* item) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
    const std::string info = trash + "/info/" + name + kInfoSuffix;
    // A record is a small regular file: a FIFO or device put in its place is not waited on.
    std::string text;
    if (hv::files::ReadRegularFile(info, kMaxInfoSize, &text) != ERROR_SUCCESS) return false;
    *item = TrashItem{};
    if (!ParseTrashInfo(text, &item->original_path, &item->deleted)) return false;
    // A relative path in a drive's trash is relative to that drive's top folder.
    if (item->original_path[0] != '/') {
        if (topdir.empty()) return false;
        item->original_path = (topdir == "/" ? "" : topdir) + "/" + item->original_path;
    }
    item->trash_folder = trash;
    item->name = name;
    const std::string stored = trash + "/files/" + name;
    struct stat st {};
    if (lstat(stored.c_str(), &st) != 0) return false;
    item->is_folder = S_ISDIR(st.st_mode);
    item->device = st.st_dev;
    item->inode = st.st_ino;
    item->size = item->is_folder ? SizeBelow(stored) : S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
}

void ListOne(const std::string& trash, const std::string& topdir, std::vector<TrashItem>* items) {
    DIR* dir = opendir((trash + "/info").c_str());
    if (!dir) return;
    const std::string suffix = kInfoSuffix;
    while (const dirent* entry = readdir(dir)) {
        const std::string file = entry->d_name;
        if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        TrashItem item;
        if (ReadOne(trash, topdir, file.substr(0, file.size() - suffix.size()), &item))
            items->push_back(std::move(item));
    }
    closedir(dir);
}

// Each trash with the top folder its relative paths start from ("" for the home trash). A
// drive is asked for its trash within `bound`; the top folders of those that did not answer
// go to `unanswered` when given.
std::vector<std::pair<std::string, std::string>>
TrashesWithTops(std::chrono::milliseconds bound = hv::files::DriveAnswerBound(),
                std::vector<std::string>* unanswered = nullptr) {
    std::vector<std::pair<std::string, std::string>> out;
    if (IsOwnFolder(HomeTrash())) out.emplace_back(HomeTrash(), "");
    const dev_t home = DeviceOf(XdgDataHome());
    std::set<std::string> seen;
    for (const hv::files::DriveEntry& drive : hv::files::DriveTable()) {
        if (drive.directory.empty() || !seen.insert(drive.directory).second) continue;
        // Asked with a bound: a drive that does not answer shows no trash rather than
        // holding the caller.
        const std::string top = drive.directory;
        const std::optional<std::string> trash = hv::files::AskWithin<std::string>(
            hv::files::DriveKey(drive),
            [top, home] { return DeviceOf(top) == home ? std::string() : TopTrash(top, false); }, bound);
        if (!trash && unanswered) unanswered->push_back(drive.directory);
        if (trash && !trash->empty()) out.emplace_back(*trash, drive.directory);
    }
    return out;
}

// The items of one trash; that of a drive is read within `bound` (nothing when it does not
// answer, its top folder then going to `unanswered` when given).
void ListWithin(const std::string& trash, const std::string& topdir, std::vector<TrashItem>* items,
                std::chrono::milliseconds bound, std::vector<std::string>* unanswered) {
    if (topdir.empty()) return ListOne(trash, topdir, items);
    const std::optional<std::vector<TrashItem>> listed = hv::files::AskWithin<std::vector<TrashItem>>(
        hv::files::DriveKeyOfPath(topdir),
        [trash, topdir] {
            std::vector<TrashItem> found;
            ListOne(trash, topdir, &found);
            return found;
        },
        bound);
    if (listed) items->insert(items->end(), listed->begin(), listed->end());
    else if (unanswered)
        unanswered->push_back(topdir);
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

namespace {

// The top folder a trash restores below ("" for the home trash), or false when the folder
// is no trash of this user.
bool TopOfTrash(const std::string& trash_folder, std::string* top) {
    for (const auto& [trash, t] : TrashesWithTops())
        if (trash == trash_folder) {
            *top = t;
            return true;
        }
    return false;
}

bool HasDotComponent(const std::string& path) {
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(pos, end - pos);
        if (part == "." || part == "..") return true;
        pos = end + 1;
    }
    return false;
}

bool Below(const std::string& path, const std::string& top) {
    return top == "/" ? path.size() > 1 && path[0] == '/' : path.compare(0, top.size() + 1, top + "/") == 0;
}

// Makes the missing folders above `path` (0755 less the umask), through the fence.
DWORD MakeParents(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == 0 || slash == std::string::npos) return ERROR_SUCCESS;
    const std::string parent = path.substr(0, slash);
    struct stat st {};
    if (lstat(parent.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
    if (const DWORD error = MakeParents(parent)) return error;
    const DWORD made = hv::files::CreateFolder(parent, 0755);
    return made == ERROR_ALREADY_EXISTS ? ERROR_SUCCESS : made;
}

// Opens `folder`, a folder at or below a drive's `top`, from the top down without following a
// link on the way (a drive's record may name a link that leads off the drive), making each
// missing folder (0755 less the umask) through the fence as it goes. Nothing is made when a
// link or a file stands in the way.
DWORD OpenFolderBelowTop(const std::string& top, const std::string& folder, hv::files::UniqueFd* out) {
    hv::files::UniqueFd at(open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at) return win32::ErrorFromErrno(errno);
    if (folder != top && !Below(folder, top)) return ERROR_ACCESS_DENIED;
    const std::string rest = folder.size() > top.size() ? folder.substr(top == "/" ? 1 : top.size() + 1) : "";
    // Folders are made only past the last one that exists, so a link on the way is met
    // before anything is made.
    std::vector<std::string> parts;
    for (size_t pos = 0; pos < rest.size();) {
        size_t end = rest.find('/', pos);
        if (end == std::string::npos) end = rest.size();
        if (end > pos) parts.push_back(rest.substr(pos, end - pos));
        pos = end + 1;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        hv::files::UniqueFd next(openat(at.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next && errno == ENOENT) {
            const DWORD made = hv::files::CreateFolderAt(at.get(), parts[i], 0755);
            if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) return made;
            next.reset(openat(at.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!next) return errno == ELOOP || errno == ENOTDIR ? ERROR_ACCESS_DENIED : win32::ErrorFromErrno(errno);
        at = std::move(next);
    }
    *out = std::move(at);
    return ERROR_SUCCESS;
}

// Copies a file across file systems, synced, never over an existing name.
DWORD CopySynced(const std::string& from, const std::string& to) {
    if (!CopyFile(from.c_str(), to.c_str(), TRUE)) return GetLastError();
    hv::files::UniqueFd fd(open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || fsync(fd.get()) != 0) {
        hv::files::RemoveFile(to);
        return ERROR_WRITE_FAULT;
    }
    return ERROR_SUCCESS;
}

// Whether the trashed entry `st` is still the item that was listed (an item listed
// without its identity is taken as it is).
bool SameItem(const TrashItem& listed, const struct stat& st) {
    return (!listed.device && !listed.inode) || (st.st_dev == listed.device && st.st_ino == listed.inode);
}

} // namespace

bool FindTrashItem(const std::string& trash_folder, const std::string& name, TrashItem* item) {
    std::string top;
    return TopOfTrash(trash_folder, &top) && ReadOne(trash_folder, top, name, item);
}

DWORD RestoreFromTrash(const TrashItem& given) {
    TrashItem item;
    std::string top;
    if (!TopOfTrash(given.trash_folder, &top) || !ReadOne(given.trash_folder, top, given.name, &item))
        return ERROR_FILE_NOT_FOUND;
    const std::string& target = item.original_path;
    if (target.empty() || target[0] != '/' || target == "/" || HasDotComponent(target)) return ERROR_ACCESS_DENIED;
    if (!top.empty() && !Below(target, top)) return ERROR_ACCESS_DENIED;
    const size_t slash = target.find_last_of('/');
    const std::string name = target.substr(slash + 1);
    if (name.empty()) return ERROR_ACCESS_DENIED;
    hv::files::UniqueFd folder;
    if (top.empty()) {
        struct stat st {};
        if (lstat(target.c_str(), &st) == 0) return ERROR_ALREADY_EXISTS;
        if (const DWORD error = MakeParents(target)) return error;
        folder.reset(open(slash == 0 ? "/" : target.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder) return win32::ErrorFromErrno(errno);
    } else if (const DWORD error = OpenFolderBelowTop(top, target.substr(0, slash), &folder)) {
        return error;
    }
    struct stat st {};
    if (fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return ERROR_ALREADY_EXISTS;
    hv::files::UniqueFd stored_folder(open((item.trash_folder + "/files").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!stored_folder) return win32::ErrorFromErrno(errno);
    if (fstatat(stored_folder.get(), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return win32::ErrorFromErrno(errno);
    if (!SameItem(given, st)) return ERROR_FILE_INVALID;
    DWORD error = hv::files::RenameAt(stored_folder.get(), item.name, folder.get(), name, false);
    if (error == ERROR_NOT_SAME_DEVICE && !item.is_folder) {
        // The folder reached above, by its descriptor: the copy lands where the checks looked.
        const std::string stored = item.trash_folder + "/files/" + item.name;
        error = CopySynced(stored, "/proc/self/fd/" + std::to_string(folder.get()) + "/" + name);
        if (!error) error = hv::files::RemoveFile(stored);
    }
    if (error) return error;
    hv::files::RemoveFile(item.trash_folder + "/info/" + item.name + kInfoSuffix);
    return ERROR_SUCCESS;
}

DWORD EraseFromTrash(const TrashItem& given) {
    TrashItem item;
    if (!FindTrashItem(given.trash_folder, given.name, &item)) return ERROR_FILE_NOT_FOUND;
    const std::string files = item.trash_folder + "/files";
    hv::files::UniqueFd stored(open(files.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat top {}, st {};
    if (!stored || fstat(stored.get(), &top) != 0) return win32::ErrorFromErrno(errno);
    if (fstatat(stored.get(), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return win32::ErrorFromErrno(errno);
    if (!SameItem(given, st)) return ERROR_FILE_INVALID;
    if (S_ISDIR(st.st_mode)) {
        // The folder and everything below it by their own descriptors: a folder inside swapped
        // for a link (a trashed folder others could write to) leads nowhere outside.
        if (st.st_dev != top.st_dev) return ERROR_ACCESS_DENIED;
        hv::files::UniqueFd folder(
            openat(stored.get(), item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (!folder || fstat(folder.get(), &opened) != 0) return win32::ErrorFromErrno(errno);
        if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return ERROR_FILE_INVALID;
        // A folder without write permission for its owner could not be emptied.
        if (!(opened.st_mode & S_IWUSR)) hv::files::SetFileMode(folder.get(), (opened.st_mode & 07777) | 0700);
        if (const DWORD error = hv::files::RemoveContentsAt(folder.get(), files + "/" + item.name, top.st_dev))
            return error;
        if (const DWORD error = hv::files::RemoveFolderAt(stored.get(), item.name)) return error;
    } else if (const DWORD error = hv::files::RemoveFileAt(stored.get(), item.name)) {
        return error;
    }
    return hv::files::RemoveFile(item.trash_folder + "/info/" + item.name + kInfoSuffix);
}

TrashCount CountTrash(char drive) {
    TrashCount count;
    drive = static_cast<char>(toupper(static_cast<unsigned char>(drive)));
    for (const TrashItem& item : ListTrash()) {
        if (drive && hv::files::DriveOfPath(item.trash_folder) != drive) continue;
        ++count.items;
        count.bytes += item.size;
    }
    return count;
}

TrashWatcher::TrashWatcher() {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    // The home trash may be made later: its data folder tells.
    inotify_add_watch(fd_, XdgDataHome().c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    for (const std::string& trash : TrashFolders())
        Watch(trash);
}

TrashWatcher::TrashWatcher(const std::vector<std::string>& trashes) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    for (const std::string& trash : trashes)
        Watch(trash);
}

void TrashWatcher::Watch(const std::string& trash) {
    constexpr uint32_t kEvents =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF;
    inotify_add_watch(fd_, trash.c_str(), IN_CREATE | IN_ONLYDIR | IN_DONT_FOLLOW);
    for (const char* sub : {"/files", "/info"})
        inotify_add_watch(fd_, (trash + sub).c_str(), kEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
}

TrashWatcher::~TrashWatcher() {
    if (fd_ >= 0) close(fd_);
}

bool TrashWatcher::Drain() {
    if (fd_ < 0) return false;
    bool any = false;
    alignas(inotify_event) char buffer[4096];
    while (read(fd_, buffer, sizeof buffer) > 0)
        any = true;
    return any;
}

std::vector<TrashItem> ListTrash() {
    return ListTrash(hv::files::DriveAnswerBound(), nullptr);
}

std::vector<TrashItem> ListTrash(std::chrono::milliseconds bound, std::vector<std::string>* unanswered) {
    std::vector<TrashItem> items;
    for (const auto& [trash, top] : TrashesWithTops(bound, unanswered))
        ListWithin(trash, top, &items, bound, unanswered);
    std::stable_sort(items.begin(), items.end(), [](const TrashItem& a, const TrashItem& b) {
        return a.deleted != b.deleted ? a.deleted < b.deleted : a.name < b.name;
    });
    return items;
}

} // namespace hv::shell

HRESULT SHQueryRecycleBinA(LPCSTR root, LPSHQUERYRBINFO info) {
    if (!info || info->cbSize < sizeof(SHQUERYRBINFO)) return E_INVALIDARG;
    char drive = 0;
    if (root && *root) {
        drive = static_cast<char>(toupper(static_cast<unsigned char>(root[0])));
        const std::string rest = root + 1;
        if (drive < 'A' || drive > 'Z' || (rest != ":" && rest != ":\\" && rest != ":/") ||
            hv::files::DriveDirectory(drive).empty())
            return E_INVALIDARG;
    }
    const hv::shell::TrashCount count = hv::shell::CountTrash(drive);
    info->i64NumItems = static_cast<int64_t>(count.items);
    info->i64Size = static_cast<int64_t>(count.bytes);
    return S_OK;
}
