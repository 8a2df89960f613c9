// The drive table and the volume queries built on it.
#include "platform/files/drives.h"
#include "platform/files/files.h"
#include "platform/files/internal.h"
#include "platform/files/locations.h"
#include "platform/files/mounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

namespace hv::files {
namespace {

using detail::Fail;
using detail::UniqueFd;

std::mutex g_sources_lock;
DriveTableSources g_sources;

// Which mount holds which letter (by MountKey), and every letter a mount has held: what the
// letter record says, or where there is none to be had, what this process has given.
struct LetterRecord {
    std::map<std::string, char> letters;
    std::array<bool, 26> held{};
};
std::mutex g_letters_lock;
LetterRecord g_letters;
// The last answer, with what it was given and the record it came from: while neither the
// mounts nor the record change, the record is not read again.
struct LetterCache {
    bool valid = false;
    std::string path;
    std::vector<std::string> keys;
    std::array<bool, 26> used{};
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime {};
    off_t size = 0;
    std::vector<char> letters;
};
LetterCache g_letter_cache;

// A mount, for as long as it stays mounted: its number, device and folder.
std::string MountKey(const MountEntry& r) {
    return std::to_string(r.id) + " " + std::to_string(r.major) + ":" + std::to_string(r.minor) + " " +
           r.mount_point;
}

DriveTableSources Sources() {
    std::lock_guard<std::mutex> lock(g_sources_lock);
    return g_sources;
}

bool Under(const std::string& path, const std::string& folder) {
    if (folder == "/") return path[0] == '/';
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

bool PseudoFileSystem(const std::string& type) {
    static const std::set<std::string> kPseudo = {
        "proc",
        "sysfs",
        "cgroup",
        "cgroup2",
        "devtmpfs",
        "devpts",
        "mqueue",
        "debugfs",
        "tracefs",
        "securityfs",
        "pstore",
        "bpf",
        "configfs",
        "fusectl",
        "hugetlbfs",
        "autofs",
        "binfmt_misc",
        "efivarfs",
        "rpc_pipefs",
        "nsfs",
        "selinuxfs",
        "rootfs",
        "nfsd",
        "fuse.gvfsd-fuse",
        "fuse.portal",
        "fuse.lxcfs",
        "overlayfs-meta",
        "fuse.marrowin-disks"}; // the kernel host's disk devices: a device folder, not a drive
    return kPseudo.count(type) != 0;
}

bool RemoteFileSystem(const std::string& type) {
    static const std::set<std::string> kRemote = {
        "nfs",        "nfs4",        "cifs",      "smb3",         "smbfs",
        "ncpfs",      "9p",          "afs",       "ceph",         "glusterfs",
        "fuse.sshfs", "fuse.rclone", "fuse.s3fs", "davfs",        "fuse.glusterfs",
        "lustre",     "fuse.davfs2", "coda",      "fuse.smbnetfs"};
    return kRemote.count(type) != 0;
}

std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The whole-disk folder in sysfs for a device number, "" when there is none.
std::string SysfsDisk(const std::string& sysfs, unsigned major, unsigned minor) {
    const std::string link = sysfs + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    char* real = realpath(link.c_str(), nullptr);
    if (!real) return {};
    std::string dir(real);
    free(real);
    struct stat st;
    if (stat((dir + "/partition").c_str(), &st) == 0) dir = dir.substr(0, dir.rfind('/'));
    return dir;
}

UINT DriveTypeOf(const MountEntry& r, const std::string& sysfs) {
    if (RemoteFileSystem(r.type)) return DRIVE_REMOTE;
    if (r.type == "iso9660" || r.type == "udf") return DRIVE_CDROM;
    if (r.type == "tmpfs" || r.type == "ramfs") return DRIVE_RAMDISK;
    if (r.major != 0) {
        const std::string disk = SysfsDisk(sysfs, r.major, r.minor);
        if (!disk.empty()) {
            const std::string name = disk.substr(disk.rfind('/') + 1);
            if (name.rfind("sr", 0) == 0) return DRIVE_CDROM;
            if (name.rfind("zram", 0) == 0 || name.rfind("ram", 0) == 0) return DRIVE_RAMDISK;
            if (ReadLine(disk + "/removable") == "1") return DRIVE_REMOVABLE;
        }
    }
    return DRIVE_FIXED;
}

std::string RecordPathIn(const std::string& folder, char letter) {
    return folder + "/" + std::string(1, letter) + ".drive";
}

std::string RecordPath(char letter) {
    return RecordPathIn(locations::DrivesDir(), letter);
}

// Registered volumes, from their records in the drives folder. The folder is found once for
// all letters, and where there is none, no letter is looked for (a table is built for every
// path a program names: the letters' questions were most of its cost). A record that is there
// but cannot be read is another user's volume (its owner alone reads it): its letter goes into
// *others and it gives no entry. Only the record is looked at, never the mount.
std::vector<DriveEntry> RegisteredDrives(DWORD* others) {
    std::vector<DriveEntry> drives;
    const std::string folder = locations::DrivesDir();
    struct stat found;
    if (stat(folder.c_str(), &found) != 0) return drives;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const std::string record = RecordPathIn(folder, letter);
        std::ifstream in(record);
        if (!in) {
            struct stat st;
            if (lstat(record.c_str(), &st) == 0) *others |= 1u << (letter - 'A');
            continue;
        }
        DriveEntry e;
        e.letter = letter;
        e.directory = DriveMountDirectory(letter);
        e.registered = true;
        e.type = DRIVE_FIXED;
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("device=", 0) == 0)
                e.device = line.substr(7);
            else if (line == "removable=1")
                e.type = DRIVE_REMOVABLE;
        }
        drives.push_back(std::move(e));
    }
    return drives;
}

// Lets the volume's owner read a record that stays its writer's: an access list entry for
// that user (owner rw, that user r, nobody else), or where the file system keeps no access
// lists, the owner's group. Owners that are the writer need nothing.
bool LetRead(int fd, int uid, int gid) {
    if (uid < 0 || static_cast<uid_t>(uid) == geteuid()) return true;
    struct Entry {
        uint16_t tag;
        uint16_t perm;
        uint32_t id;
    };
    constexpr uint32_t kNone = 0xFFFFFFFF;
    const struct {
        uint32_t version;
        Entry entries[5];
    } acl = {2, {{0x01, 6, kNone}, {0x02, 4, static_cast<uint32_t>(uid)}, {0x04, 0, kNone}, {0x10, 4, kNone}, {0x20, 0, kNone}}};
    if (fsetxattr(fd, "system.posix_acl_access", &acl, sizeof acl, 0) == 0) return true;
    if (errno != EOPNOTSUPP || gid < 0) return false;
    return fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) == 0 && fchmod(fd, 0640) == 0;
}

char Upper(char c) {
    return static_cast<char>(toupper(static_cast<unsigned char>(c)));
}

std::string Normalise(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

uint16_t Le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

std::string Trimmed(const unsigned char* p, size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && (s.back() == ' ' || s.back() == 0))
        s.pop_back();
    return s;
}

// Label from udev's /dev/disk/by-label links (escapes like \x20 decoded).
std::string LabelFromUdev(const std::string& device) {
    if (device.empty() || device[0] != '/') return {};
    char* real = realpath(device.c_str(), nullptr);
    if (!real) return {};
    const std::string target(real);
    free(real);
    DIR* d = opendir("/dev/disk/by-label");
    if (!d) return {};
    std::string label;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string link = std::string("/dev/disk/by-label/") + e->d_name;
        char* r = realpath(link.c_str(), nullptr);
        if (!r) continue;
        const bool match = target == r;
        free(r);
        if (!match) continue;
        const std::string raw = e->d_name;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] == 'x') {
                label += static_cast<char>(strtol(raw.substr(i + 2, 2).c_str(), nullptr, 16));
                i += 3;
            } else {
                label += raw[i];
            }
        }
        break;
    }
    closedir(d);
    return label;
}

// Finds the drive for a root text or folder. `exact_root` demands a drive root.
bool ResolveDrive(LPCSTR root, bool exact_root, DriveEntry* entry, std::string* folder) {
    std::string path;
    if (!root) {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return false;
        path = cwd;
        exact_root = false;
    } else {
        path = root;
    }
    if (IsDriveText(path)) {
        const bool is_root = path.size() == 2 || (path.size() == 3 && (path[2] == '\\' || path[2] == '/'));
        if (exact_root && !is_root) return false;
        if (!is_root) {
            path = ToNativePath(path);
            if (path.empty()) return false;
        } else {
            if (!FindDrive(path[0], entry)) return false;
            *folder = entry->directory;
            return true;
        }
    }
    if (path.empty() || path[0] != '/') {
        char* real = realpath(path.empty() ? "." : path.c_str(), nullptr);
        if (!real) return false;
        path = real;
        free(real);
    }
    path = Normalise(path);
    if (exact_root) {
        for (const DriveEntry& e : DriveTable())
            if (Normalise(e.directory) == path) {
                *entry = e;
                *folder = path;
                return true;
            }
        return false;
    }
    char* real = realpath(path.c_str(), nullptr);
    if (real) {
        path = real;
        free(real);
    }
    const char letter = DriveOfPath(path);
    if (!letter || !FindDrive(letter, entry)) return false;
    *folder = path;
    return true;
}

bool CopyOut(const std::string& text, LPSTR buffer, DWORD size) {
    if (!buffer) return true;
    if (text.size() + 1 > size) return false;
    memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

// Questions still waiting for a file system, by key: while one waits, its key answers "no
// answer" at once. Never destroyed: an abandoned worker may finish while the process exits.
struct Pending {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
};
std::mutex& PendingLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::map<std::string, std::shared_ptr<Pending>>& PendingByKey() {
    static auto* pending = new std::map<std::string, std::shared_ptr<Pending>>;
    return *pending;
}

// Whether a mount shows a file rather than a folder (only a part of a file system, a bind
// mount, can: the root of a whole one is always a folder). Asked of the file system with a
// bound and without making it fetch fresh attributes; the answer cannot change while the
// mount stays, so it is remembered per mount. A mount that does not answer counts as a folder
// (it keeps a letter, and says it does not answer when asked more).
bool MountsAFile(const MountEntry& r) {
    static auto* known_lock = new std::mutex;
    static auto* known = new std::map<std::string, bool>;
    const std::string key = std::to_string(r.id) + " " + std::to_string(r.major) + ":" + std::to_string(r.minor) +
                            " " + r.mount_point;
    {
        std::lock_guard<std::mutex> lock(*known_lock);
        if (auto it = known->find(key); it != known->end()) return it->second;
    }
    const std::string mp = r.mount_point;
    const std::optional<int> kind = AskWithin<int>("mount " + key, [mp] {
        struct statx st {};
        if (statx(AT_FDCWD, mp.c_str(), AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW, STATX_TYPE,
                  &st) != 0)
            return -1;
        return S_ISDIR(st.stx_mode) ? 0 : 1;
    });
    if (!kind) return false;
    // Only a mount point that exists is remembered: a fixture names places that may come.
    if (*kind >= 0) {
        std::lock_guard<std::mutex> lock(*known_lock);
        (*known)[key] = *kind == 1;
    }
    return *kind == 1;
}

// statvfs of `path` within the bound: 0, an errno value, or -1 when the file system did not
// answer in time.
int StatvfsWithin(const std::string& path, struct statvfs* out) {
    struct Answer {
        int err = 0;
        struct statvfs vfs {};
    };
    const std::optional<Answer> answer = AskWithin<Answer>(DriveKeyOfPath(path), [path] {
        Answer a;
        if (statvfs(path.c_str(), &a.vfs) != 0) a.err = errno ? errno : EIO;
        return a;
    });
    if (!answer) return -1;
    *out = answer->vfs;
    return answer->err;
}

// The Win32 error for a failed StatvfsWithin.
DWORD StatvfsError(int err, const std::string& path) {
    return err < 0 ? static_cast<DWORD>(ERROR_NOT_READY) : detail::PathError(err, path);
}


// ---- the letter record ---------------------------------------------------------------------
//
// Which letter each mount holds is kept per user in a small text file beside the settings,
// so that every program of the user names a mount by the same letter for as long as it stays
// mounted. It is rewritten as a whole (a new file renamed over the old), under an exclusive
// lock of a file beside it, and only by the drive table. Its content is a hint about letters
// and nothing more: a mount is matched by its key against the mount table, whose own entry
// gives the folder; a record that is not exactly in the form written here (or is not the
// user's own regular file, or names another boot or another mount table) is rebuilt from the
// letters the rebuilding process has given.
//
//   halvorn drive letters 1
//   boot <the kernel's boot id>
//   source <the mount table read, escaped>
//   held <every letter a mount has held, in order>
//   <letter> <mount id> <major>:<minor> <mount point, escaped>   one line per lettered mount

constexpr size_t kLetterRecordLimit = 64 * 1024;
constexpr const char* kLetterRecordHeader = "halvorn drive letters 1";

std::string LetterRecordPath() {
    return locations::UserConfigDir() + "/drive-letters";
}

// The id of this boot: mount numbers start again at every boot, and so does the record.
const std::string& BootId() {
    static const std::string id = [] {
        std::string line = ReadLine("/proc/sys/kernel/random/boot_id");
        const bool sane = line.size() == 36 && std::all_of(line.begin(), line.end(), [](char c) {
                              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
                          });
        return sane ? line : std::string("unknown");
    }();
    return id;
}

// Blanks, control characters and backslashes as \ooo: one field per line stays one field.
std::string EscapeField(const std::string& text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= ' ' || c == '\\' || c == 0x7f) {
            char code[5];
            snprintf(code, sizeof code, "\\%03o", c);
            out += code;
        } else {
            out += ch;
        }
    }
    return out;
}

bool UnescapeField(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c <= ' ' || c == 0x7f) return false;
        if (c != '\\') {
            *out += text[i];
            continue;
        }
        if (i + 3 >= text.size()) return false;
        unsigned value = 0;
        for (size_t k = 1; k <= 3; ++k) {
            const char d = text[i + k];
            if (d < '0' || d > '7') return false;
            value = value * 8 + static_cast<unsigned>(d - '0');
        }
        if (value > 0xff) return false;
        *out += static_cast<char>(value);
        i += 3;
    }
    return true;
}

// "<id> <major>:<minor> <absolute mount point>", as MountKey makes it.
bool WellFormedKey(const std::string& key) {
    size_t at = 0;
    auto number = [&](char end) {
        const size_t start = at;
        while (at < key.size() && key[at] >= '0' && key[at] <= '9')
            ++at;
        if (at == start || at - start > 10 || at >= key.size() || key[at] != end) return false;
        ++at;
        return true;
    };
    return number(' ') && number(':') && number(' ') && at < key.size() && key[at] == '/';
}

// A key in the record: its numbers as they are, its mount point escaped.
std::string KeyField(const std::string& key) {
    const size_t numbers = key.find(' ', key.find(' ') + 1);
    return key.substr(0, numbers + 1) + EscapeField(key.substr(numbers + 1));
}

bool KeyFromField(const std::string& field, std::string* key) {
    const size_t first = field.find(' ');
    const size_t numbers = first == std::string::npos ? first : field.find(' ', first + 1);
    std::string mount_point;
    if (numbers == std::string::npos || !UnescapeField(field.substr(numbers + 1), &mount_point)) return false;
    *key = field.substr(0, numbers + 1) + mount_point;
    return WellFormedKey(*key);
}

std::string SourceOfRecord(const DriveTableSources& sources) {
    return sources.mountinfo + " " + sources.sysfs;
}

std::string FormatLetterRecord(const LetterRecord& record, const std::string& source) {
    std::string text = std::string(kLetterRecordHeader) + "\nboot " + BootId() + "\nsource " +
                       EscapeField(source) + "\nheld ";
    for (int i = 0; i < 26; ++i)
        if (record.held[i]) text += static_cast<char>('A' + i);
    text += "\n";
    std::vector<std::pair<char, std::string>> by_letter;
    for (const auto& [key, letter] : record.letters)
        by_letter.emplace_back(letter, key);
    std::sort(by_letter.begin(), by_letter.end());
    for (const auto& [letter, key] : by_letter)
        text += std::string(1, letter) + " " + KeyField(key) + "\n";
    return text;
}

// False for anything but a record in exactly the written form.
bool ParseLetterRecord(const std::string& text, const std::string& source, LetterRecord* out) {
    if (text.empty() || text.back() != '\n') return false;
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (lines.size() < 4 || lines[0] != kLetterRecordHeader || lines[1] != "boot " + BootId() ||
        lines[2] != "source " + EscapeField(source) || lines[3].rfind("held ", 0) != 0)
        return false;
    LetterRecord record;
    char last = 0;
    for (size_t i = 5; i < lines[3].size(); ++i) {
        const char l = lines[3][i];
        if (l < 'D' || l > 'Z' || l <= last) return false;
        record.held[l - 'A'] = true;
        last = l;
    }
    std::set<char> seen;
    for (size_t n = 4; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        if (line.size() < 3 || line[0] < 'D' || line[0] > 'Z' || line[1] != ' ') return false;
        std::string key;
        if (!KeyFromField(line.substr(2), &key)) return false;
        if (!seen.insert(line[0]).second || record.letters.count(key)) return false;
        if (!record.held[line[0] - 'A']) return false;
        record.letters[key] = line[0];
    }
    *out = std::move(record);
    return true;
}

// The record's text when it is the user's own regular file of a sane size; "" otherwise.
std::string ReadLetterRecord(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        st.st_size <= 0 || static_cast<size_t>(st.st_size) > kLetterRecordLimit)
        return {};
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        got += static_cast<size_t>(n);
    }
    return text;
}

// The letters of the mounts `keys` (0: none left), the letters in `used` being taken
// already; `record` is updated to hold exactly these mounts.
std::vector<char> AssignLetters(const std::vector<std::string>& keys, std::array<bool, 26> used,
                                LetterRecord* record) {
    std::vector<char> letter_of(keys.size(), 0);
    for (size_t i = 0; i < keys.size(); ++i) {
        auto it = record->letters.find(keys[i]);
        if (it != record->letters.end() && !used[it->second - 'A']) {
            letter_of[i] = it->second;
            used[it->second - 'A'] = true;
        }
    }
    auto free_letter = [&](bool fresh) -> char {
        for (char l = 'D'; l <= 'Z'; ++l)
            if (!used[l - 'A'] && (!fresh || !record->held[l - 'A'])) return l;
        return 0;
    };
    std::map<std::string, char> now;
    for (size_t i = 0; i < keys.size(); ++i) {
        char letter = letter_of[i];
        if (!letter) letter = free_letter(true);
        if (!letter) letter = free_letter(false);
        if (!letter) continue;
        letter_of[i] = letter;
        used[letter - 'A'] = true;
        record->held[letter - 'A'] = true;
        now[keys[i]] = letter;
    }
    record->letters = std::move(now);
    return letter_of;
}

bool SameRecordFile(const LetterCache& cache, const std::string& path, const struct stat& st) {
    return cache.path == path && cache.dev == st.st_dev && cache.ino == st.st_ino &&
           cache.mtime.tv_sec == st.st_mtim.tv_sec && cache.mtime.tv_nsec == st.st_mtim.tv_nsec &&
           cache.size == st.st_size;
}

// The letters of the mounts `keys`, the same in every process of the user: read from the
// letter record and written back when they change. Where the record cannot be had (no
// settings folder can be made, a read-only home), the letters hold for this process alone.
std::vector<char> LettersFor(const std::vector<std::string>& keys, const std::array<bool, 26>& used,
                             const DriveTableSources& sources) {
    std::lock_guard<std::mutex> lock(g_letters_lock);
    const std::string path = LetterRecordPath();
    struct stat st {};
    const bool have_record = lstat(path.c_str(), &st) == 0;
    LetterCache& cache = g_letter_cache;
    if (cache.valid && have_record && SameRecordFile(cache, path, st) && cache.keys == keys && cache.used == used)
        return cache.letters;
    cache.valid = false;

    const std::string folder = locations::UserConfigDir();
    UniqueFd lock_fd;
    if (locations::EnsureDirectory(folder, 0700))
        lock_fd.reset(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    // Taken with a bound: a program stopped while it held the lock must not hold every
    // window of the user. Meanwhile this process answers from the letters it has given.
    bool locked = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (lock_fd && !(locked = flock(lock_fd.get(), LOCK_EX | LOCK_NB) == 0) &&
           (errno == EWOULDBLOCK || errno == EINTR) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!locked) return AssignLetters(keys, used, &g_letters);

    const std::string source = SourceOfRecord(sources);
    const std::string before = ReadLetterRecord(path);
    LetterRecord record;
    // Missing, foreign or garbled: rebuilt from what this process has given, so that its own
    // letters do not move (a fresh process starts from nothing).
    if (!ParseLetterRecord(before, source, &record)) record = g_letters;
    const std::vector<char> letters = AssignLetters(keys, used, &record);
    const std::string after = FormatLetterRecord(record, source);
    if (after != before && ReplaceFileContents(path, after, 0600, ReplaceMode::Exactly) != ERROR_SUCCESS)
        return AssignLetters(keys, used, &g_letters);
    g_letters = record;
    if (lstat(path.c_str(), &st) == 0) {
        cache.valid = true;
        cache.path = path;
        cache.keys = keys;
        cache.used = used;
        cache.dev = st.st_dev;
        cache.ino = st.st_ino;
        cache.mtime = st.st_mtim;
        cache.size = st.st_size;
        cache.letters = letters;
    }
    return letters;
}

} // namespace

bool MountBesideSandbox(const std::string& mount_point) {
    const std::string sandbox = hv::locations::SandboxRoot();
    const std::string beside = sandbox.substr(0, sandbox.find_last_of('/') + 1);
    return beside.size() > 1 && mount_point.rfind(beside, 0) == 0 && !Under(mount_point, sandbox);
}

std::string DriveLetterRecordPath() {
    return LetterRecordPath();
}

std::chrono::milliseconds DriveAnswerBound() {
    // Long enough for a share over a slow link, short enough that a window stays usable.
    return std::chrono::milliseconds(700);
}

bool RunWithin(const std::string& key, std::function<void()> work, std::chrono::milliseconds bound) {
    auto pending = std::make_shared<Pending>();
    {
        std::lock_guard<std::mutex> lock(PendingLock());
        auto& by_key = PendingByKey();
        if (by_key.count(key)) return false; // an earlier question has not been answered yet
        by_key[key] = pending;
    }
    try {
        std::thread([pending, key, work = std::move(work)] {
            work();
            {
                std::lock_guard<std::mutex> lock(PendingLock());
                auto& by_key = PendingByKey();
                if (auto it = by_key.find(key); it != by_key.end() && it->second == pending) by_key.erase(it);
            }
            {
                std::lock_guard<std::mutex> lock(pending->lock);
                pending->done = true;
            }
            pending->answered.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(PendingLock());
        PendingByKey().erase(key);
        return false;
    }
    std::unique_lock<std::mutex> lock(pending->lock);
    return pending->answered.wait_for(lock, bound, [&] { return pending->done; });
}

DriveTableSources SetDriveTableSources(const DriveTableSources& sources) {
    std::lock_guard<std::mutex> lock(g_sources_lock);
    DriveTableSources old = g_sources;
    g_sources = sources;
    // Another machine: the letters given so far were of the old one.
    std::lock_guard<std::mutex> letters_lock(g_letters_lock);
    g_letters = {};
    g_letter_cache = {};
    return old;
}

namespace {

// The table, and in *others the letters of other users' volumes: taken, but not this user's
// drives (see RegisteredDrives).
std::vector<DriveEntry> TableAndOthers(DWORD* others) {
    const DriveTableSources sources = Sources();
    const std::vector<MountEntry> records = MountTableFrom(sources.mountinfo);
    const std::string drives_dir = locations::DrivesDir();

    std::vector<DriveEntry> table;
    bool used[26] = {};
    std::set<std::pair<unsigned, unsigned>> devices_with_letter;

    DriveEntry c;
    c.letter = 'C';
    c.directory = "/";
    c.type = DRIVE_FIXED;
    for (const MountEntry& r : records)
        if (r.mount_point == "/") {
            c.fs_type = r.type;
            c.device = r.source;
            c.major = r.major;
            c.minor = r.minor;
        }
    if (c.major || c.minor) devices_with_letter.insert({c.major, c.minor});
    used['C' - 'A'] = true;
    table.push_back(c);

    *others = 0;
    for (DriveEntry& e : RegisteredDrives(others)) {
        if (used[e.letter - 'A']) continue;
        for (const MountEntry& r : records)
            if (r.mount_point == e.directory) {
                e.fs_type = r.type;
                e.major = r.major;
                e.minor = r.minor;
            }
        used[e.letter - 'A'] = true;
        table.push_back(e);
    }
    for (int i = 0; i < 26; ++i)
        if (*others & (1u << i)) used[i] = true;

    // The file systems that can be seen, in mount order; a mount over an earlier one at the
    // same place takes its turn.
    std::vector<MountEntry> visible;
    for (const MountEntry& r : records) {
        if (r.mount_point.empty() || r.mount_point[0] != '/' || r.mount_point == "/") continue;
        std::erase_if(visible, [&](const MountEntry& v) { return v.mount_point == r.mount_point; });
        visible.push_back(r);
    }
    std::vector<const MountEntry*> lettered;
    for (const MountEntry& r : visible) {
        if (PseudoFileSystem(r.type)) continue;
        const std::string& mp = r.mount_point;
        if ((Under(mp, "/proc") || Under(mp, "/sys") || Under(mp, "/dev") || Under(mp, "/run")) &&
            !Under(mp, "/run/media"))
            continue;
        if (Under(mp, "/snap") || Under(mp, drives_dir)) continue;
        if (sources.hidden && sources.hidden(mp)) continue;
        // Other tests' sandboxes take no letters, in every process alike: a program started in
        // the sandbox must name the drives its starter names, and the kernel host draws the
        // same line.
        if (MountBesideSandbox(mp)) continue;
        if (devices_with_letter.count({r.major, r.minor})) continue; // another view of a lettered file system
        if (r.root != "/" && MountsAFile(r)) continue;                 // a file mounted over a file
        devices_with_letter.insert({r.major, r.minor});
        lettered.push_back(&r);
    }

    // Letters stay where they were given, in every process of the user alike (the letter
    // record): a mount keeps its letter for as long as it stays mounted, whatever comes and
    // goes beside it, and a new mount takes a letter that no other mount has held while such
    // letters remain. A first table gives them in mount order, from D: upwards.
    std::vector<std::string> keys;
    for (const MountEntry* r : lettered)
        keys.push_back(MountKey(*r));
    std::array<bool, 26> taken{};
    std::copy(std::begin(used), std::end(used), taken.begin());
    const std::vector<char> letter_of = LettersFor(keys, taken, sources);
    for (size_t i = 0; i < lettered.size(); ++i) {
        const MountEntry& r = *lettered[i];
        const char letter = letter_of[i];
        if (!letter) continue; // all 26 taken
        DriveEntry e;
        e.letter = letter;
        e.directory = r.mount_point;
        e.fs_type = r.type;
        e.device = r.source;
        e.major = r.major;
        e.minor = r.minor;
        e.type = DriveTypeOf(r, sources.sysfs);
        table.push_back(std::move(e));
    }
    std::sort(table.begin(), table.end(),
              [](const DriveEntry& a, const DriveEntry& b) { return a.letter < b.letter; });
    return table;
}

// The letter of another user's volume that `root` ("X:", "X:\" or its folder) names; 0 for
// anything else.
char OtherUsersLetter(LPCSTR root) {
    if (!root) return 0;
    const std::string text = root;
    const bool drive_root = IsDriveText(text) && (text.size() == 2 || text.size() == 3);
    if (!drive_root && (text.empty() || text[0] != '/')) return 0;
    DWORD others = 0;
    TableAndOthers(&others);
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        if (!(others & (1u << (letter - 'A')))) continue;
        if (drive_root ? Upper(text[0]) == letter : Normalise(text) == DriveMountDirectory(letter)) return letter;
    }
    return 0;
}

} // namespace

std::vector<DriveEntry> DriveTable() {
    DWORD others = 0;
    return TableAndOthers(&others);
}

bool FindDrive(char letter, DriveEntry* entry) {
    letter = Upper(letter);
    if (letter < 'A' || letter > 'Z') return false;
    for (DriveEntry& e : DriveTable())
        if (e.letter == letter) {
            if (entry) *entry = std::move(e);
            return true;
        }
    return false;
}

std::string DriveDirectory(char letter) {
    if (Upper(letter) == 'C') return "/";
    DriveEntry e;
    return FindDrive(letter, &e) ? e.directory : std::string();
}

char DriveOfPath(const std::string& native_path) {
    const std::string path = Normalise(native_path);
    if (path.empty() || path[0] != '/') return 0;
    char best = 0;
    size_t best_len = 0;
    for (const DriveEntry& e : DriveTable()) {
        const std::string dir = Normalise(e.directory);
        if (Under(path, dir) && (best == 0 || dir.size() > best_len)) {
            best = e.letter;
            best_len = dir.size();
        }
    }
    return best;
}

std::string DriveMountDirectory(char letter) {
    return locations::DrivesDir() + "/" + std::string(1, Upper(letter));
}

DWORD RegisterDrive(char letter, const DriveRegistration& registration) {
    letter = Upper(letter);
    if (letter < 'A' || letter > 'Z' || letter == 'C') return ERROR_INVALID_DRIVE;
    if (registration.device.find('\n') != std::string::npos) return ERROR_INVALID_PARAMETER;
    if (!locations::EnsureDirectory(locations::DrivesDir())) return ERROR_PATH_NOT_FOUND;
    const std::string dir = DriveMountDirectory(letter);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return win32::ErrorFromErrno(errno);
    const std::string record = RecordPath(letter);
    UniqueFd folder;
    std::string name;
    DWORD rc = OpenFolderForChange(record, &folder, &name);
    if (rc != ERROR_SUCCESS) return rc;
    // Written aside and renamed into place without replacing: two registrations of one
    // letter cannot both succeed, and a reader never sees half a record.
    const std::string temp = "." + name + ".tmp-" + std::to_string(getpid());
    {
        UniqueFd fd(
            openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return win32::ErrorFromErrno(errno);
        if (!LetRead(fd.get(), registration.owner_uid, registration.owner_gid)) {
            const int err = errno;
            unlinkat(folder.get(), temp.c_str(), 0);
            return win32::ErrorFromErrno(err);
        }
        const std::string text =
            "device=" + registration.device + "\nremovable=" + (registration.removable ? "1" : "0") + "\n";
        if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            fsync(fd.get()) != 0) {
            const int err = errno;
            unlinkat(folder.get(), temp.c_str(), 0);
            return win32::ErrorFromErrno(err ? err : EIO);
        }
    }
    if (renameat2(folder.get(), temp.c_str(), folder.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        unlinkat(folder.get(), temp.c_str(), 0);
        return err == EEXIST ? ERROR_ALREADY_EXISTS : win32::ErrorFromErrno(err);
    }
    return ERROR_SUCCESS;
}

DWORD UnregisterDrive(char letter) {
    letter = Upper(letter);
    if (letter < 'A' || letter > 'Z') return ERROR_INVALID_DRIVE;
    UniqueFd folder;
    std::string name;
    DWORD rc = OpenFolderForChange(RecordPath(letter), &folder, &name);
    if (rc == ERROR_PATH_NOT_FOUND) return ERROR_INVALID_DRIVE;
    if (rc != ERROR_SUCCESS) return rc;
    if (unlinkat(folder.get(), name.c_str(), 0) != 0)
        return errno == ENOENT ? ERROR_INVALID_DRIVE : win32::ErrorFromErrno(errno);
    // The mount folder goes when nothing is mounted on it and it is empty; otherwise it stays.
    const std::string letter_name(1, letter);
    if (CheckFenceAt(folder.get(), letter_name) == ERROR_SUCCESS)
        unlinkat(folder.get(), letter_name.c_str(), AT_REMOVEDIR);
    return ERROR_SUCCESS;
}

bool IsDriveText(const std::string& text) {
    return text.size() >= 2 && isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
           (text.size() == 2 || text[2] == '\\' || text[2] == '/');
}

bool HasDotComponent(const std::string& text) {
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find_first_of("\\/", start);
        if (end == std::string::npos) end = text.size();
        const size_t n = end - start;
        if ((n == 1 || n == 2) && text.compare(start, n, std::string(n, '.')) == 0) return true;
        start = end + 1;
    }
    return false;
}

std::string ToNativePath(const std::string& text) {
    if (!IsDriveText(text)) return text;
    if (HasDotComponent(text)) return {};
    const std::string dir = DriveDirectory(text[0]);
    if (dir.empty()) return {};
    std::string rest;
    for (size_t i = 2; i < text.size(); ++i) {
        const char ch = text[i] == '\\' ? '/' : text[i];
        if (ch == '/' && (rest.empty() || rest.back() == '/')) continue;
        rest += ch;
    }
    return rest.empty() ? dir : JoinPath(dir, rest);
}

std::string ToDriveText(const std::string& native_path) {
    std::string path = native_path;
    if (path.empty()) return {};
    if (path[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return {};
        path = JoinPath(cwd, path);
    }
    const char letter = DriveOfPath(path);
    if (!letter) return {};
    const std::string dir = Normalise(DriveDirectory(letter));
    path = Normalise(path);
    const std::string rest = dir == "/" ? path.substr(1) : path.substr(std::min(path.size(), dir.size() + 1));
    // Name by name: a backslash inside a name would come back as a separator.
    std::string text = std::string(1, letter) + ":\\";
    std::string native = dir;
    bool first = true;
    for (size_t start = 0; start < rest.size();) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        const std::string name = rest.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        if (name == "." || name == ".." || name.find('\\') != std::string::npos) return {};
        text += (first ? "" : "\\") + name;
        native = JoinPath(native, name);
        first = false;
    }
    // Checked the other way too: the text must name this very path again.
    if (Normalise(ToNativePath(text)) != native) return {};
    return text;
}

bool ProbeBootSector(const std::string& device, BootSectorInfo* info) {
    UniqueFd fd(open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return false;
    unsigned char s[512];
    if (pread(fd.get(), s, sizeof s, 0) != static_cast<ssize_t>(sizeof s)) return false;
    BootSectorInfo out;
    if (!memcmp(s + 3, "NTFS    ", 8)) {
        out.fs_name = "NTFS";
        out.serial = Le32(s + 0x48);
    } else if (!memcmp(s + 3, "EXFAT   ", 8)) {
        out.fs_name = "exFAT";
        out.serial = Le32(s + 100);
    } else {
        const uint16_t bytes_per_sector = Le16(s + 11);
        const unsigned sectors_per_cluster = s[13];
        const bool sane = (bytes_per_sector == 512 || bytes_per_sector == 1024 || bytes_per_sector == 2048 ||
                           bytes_per_sector == 4096) &&
                          sectors_per_cluster && !(sectors_per_cluster & (sectors_per_cluster - 1)) &&
                          Le16(s + 14) != 0 && s[16] != 0 && s[510] == 0x55 && s[511] == 0xAA;
        if (!sane) return false;
        const bool fat32 = Le16(s + 22) == 0 && Le32(s + 36) != 0;
        const unsigned char* ext = s + (fat32 ? 64 : 36); // drive number, reserved, signature, serial, label
        out.fs_name = fat32 ? "FAT32" : "FAT";
        if (ext[2] == 0x29) {
            out.serial = Le32(ext + 3);
            out.label = Trimmed(ext + 7, 11);
            if (out.label == "NO NAME") out.label.clear();
        }
    }
    *info = out;
    return true;
}

} // namespace hv::files

using namespace hv::files;

DWORD GetLogicalDrives() {
    DWORD mask = 0;
    for (const DriveEntry& e : TableAndOthers(&mask))
        mask |= 1u << (e.letter - 'A');
    SetLastError(ERROR_SUCCESS);
    return mask;
}

DWORD GetLogicalDriveStrings(DWORD size, LPSTR buffer) {
    std::string text;
    const DWORD mask = GetLogicalDrives();
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        if (!(mask & (1u << (letter - 'A')))) continue;
        text += letter;
        text += ":\\";
        text += '\0';
    }
    const DWORD needed = static_cast<DWORD>(text.size());
    if (!buffer || size < needed + 1) return needed + 1;
    memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = 0;
    return needed;
}

UINT GetDriveType(LPCSTR root) {
    DriveEntry entry;
    std::string folder;
    if (!root) {
        if (!ResolveDrive(nullptr, false, &entry, &folder)) return DRIVE_UNKNOWN;
        return entry.type;
    }
    if (!ResolveDrive(root, true, &entry, &folder)) return OtherUsersLetter(root) ? DRIVE_UNKNOWN : DRIVE_NO_ROOT_DIR;
    return entry.type;
}

BOOL GetVolumeInformation(LPCSTR root, LPSTR label, DWORD label_size, LPDWORD serial, LPDWORD max_component,
                          LPDWORD fs_flags, LPSTR fs_name, DWORD fs_name_size) {
    DriveEntry entry;
    std::string folder;
    if (!ResolveDrive(root, false, &entry, &folder))
        return Fail(OtherUsersLetter(root) ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
    // Everything that reads the file system or its device, asked with a bound.
    struct Facts {
        int err = 0;
        struct statvfs vfs {};
        BootSectorInfo probe;
        bool probed = false;
        std::string udev_label;
        bool have_dev = false;
        dev_t dev = 0;
    };
    const std::optional<Facts> facts = AskWithin<Facts>(DriveKey(entry), [folder, device = entry.device] {
        Facts f;
        if (statvfs(folder.c_str(), &f.vfs) != 0) {
            f.err = errno ? errno : EIO;
            return f;
        }
        f.probed = !device.empty() && device[0] == '/' && ProbeBootSector(device, &f.probe);
        if (!f.probed || f.probe.label.empty()) f.udev_label = LabelFromUdev(device);
        struct stat st;
        if (stat(folder.c_str(), &st) == 0) {
            f.have_dev = true;
            f.dev = st.st_dev;
        }
        return f;
    });
    if (!facts) return Fail(ERROR_NOT_READY);
    if (facts->err) return Fail(detail::PathError(facts->err, folder));
    const struct statvfs& vfs = facts->vfs;
    const BootSectorInfo& probe = facts->probe;
    const bool probed = facts->probed;
    const std::string& type = entry.fs_type;
    std::string name;
    if (type == "vfat" || type == "msdos" || type == "fat")
        name = probed ? probe.fs_name : "FAT";
    else if (type == "ntfs" || type == "ntfs3")
        name = "NTFS";
    else if (type == "exfat")
        name = "exFAT";
    else if (type == "iso9660")
        name = "CDFS";
    else if (type == "udf")
        name = "UDF";
    else if ((type.empty() || type == "fuseblk" || type.rfind("fuse", 0) == 0) && probed)
        name = probe.fs_name;
    else {
        name = type;
        for (char& ch : name)
            ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    }

    std::string volume_label = probed ? probe.label : std::string();
    if (volume_label.empty()) volume_label = facts->udev_label;

    DWORD flags;
    if (name == "FAT" || name == "FAT32" || name == "exFAT")
        flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    else if (name == "CDFS" || name == "UDF")
        flags = FILE_UNICODE_ON_DISK;
    else
        flags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK |
                FILE_PERSISTENT_ACLS | FILE_SUPPORTS_SPARSE_FILES;
    if (vfs.f_flag & ST_RDONLY) flags |= FILE_READ_ONLY_VOLUME;

    DWORD volume_serial = probed && probe.serial ? probe.serial : 0;
    if (!volume_serial) {
        const uint64_t fsid = vfs.f_fsid;
        volume_serial = static_cast<DWORD>(fsid ^ (fsid >> 32));
    }
    if (!volume_serial && facts->have_dev) volume_serial = static_cast<DWORD>(facts->dev ^ (facts->dev >> 32));

    if (!CopyOut(volume_label, label, label_size) || !CopyOut(name, fs_name, fs_name_size))
        return Fail(ERROR_BAD_LENGTH);
    if (serial) *serial = volume_serial;
    if (max_component) *max_component = static_cast<DWORD>(vfs.f_namemax);
    if (fs_flags) *fs_flags = flags;
    return TRUE;
}

BOOL GetDiskFreeSpaceEx(LPCSTR folder, PULARGE_INTEGER free_to_caller, PULARGE_INTEGER total,
                        PULARGE_INTEGER total_free) {
    DWORD err = ERROR_SUCCESS;
    const std::string native = folder ? detail::NativePath(folder, &err) : std::string(".");
    if (err != ERROR_SUCCESS) return Fail(err);
    struct statvfs vfs;
    if (const int rc = StatvfsWithin(native, &vfs); rc != 0) return Fail(StatvfsError(rc, native));
    const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (free_to_caller) free_to_caller->QuadPart = static_cast<uint64_t>(vfs.f_bavail) * unit;
    if (total) total->QuadPart = static_cast<uint64_t>(vfs.f_blocks) * unit;
    if (total_free) total_free->QuadPart = static_cast<uint64_t>(vfs.f_bfree) * unit;
    return TRUE;
}

BOOL GetDiskFreeSpace(LPCSTR root, LPDWORD sectors_per_cluster, LPDWORD bytes_per_sector,
                      LPDWORD free_clusters, LPDWORD total_clusters) {
    DWORD err = ERROR_SUCCESS;
    const std::string native = root ? detail::NativePath(root, &err) : std::string(".");
    if (err != ERROR_SUCCESS) return Fail(err);
    struct statvfs vfs;
    if (const int rc = StatvfsWithin(native, &vfs); rc != 0) return Fail(StatvfsError(rc, native));
    const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    const DWORD sector = unit >= 512 ? 512 : static_cast<DWORD>(unit);
    auto cap = [](uint64_t v) { return static_cast<DWORD>(std::min<uint64_t>(v, 0xFFFFFFFFu)); };
    if (bytes_per_sector) *bytes_per_sector = sector;
    if (sectors_per_cluster) *sectors_per_cluster = static_cast<DWORD>(unit / sector);
    if (free_clusters) *free_clusters = cap(vfs.f_bavail);
    if (total_clusters) *total_clusters = cap(vfs.f_blocks);
    return TRUE;
}

namespace hv::files {

std::string DriveIdentity(char letter) {
    DriveEntry entry;
    if (!FindDrive(letter, &entry)) return "";
    std::string identity = std::to_string(entry.major) + ":" + std::to_string(entry.minor) + " " + entry.directory;
    // Device numbers come back: a loop device freed by one volume is the next one's, at the
    // same folder. The file system's serial tells the two apart.
    DWORD serial = 0;
    const std::string root = std::string(1, letter) + ":\\";
    if (GetVolumeInformation(root.c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0) && serial) {
        char text[16];
        snprintf(text, sizeof text, " %08X", static_cast<unsigned>(serial));
        identity += text;
    }
    // A volume of ours may also come back with the serial of another (it is the time of its
    // creation, in seconds): its registration, made afresh at every mount, is its own.
    struct stat record {};
    if (entry.registered && lstat(RecordPath(letter).c_str(), &record) == 0)
        identity += " @" + std::to_string(record.st_ino) + "." + std::to_string(record.st_ctim.tv_sec) + "." +
                    std::to_string(record.st_ctim.tv_nsec);
    return identity;
}

std::string DriveKey(const DriveEntry& drive) {
    return "drive " + std::to_string(drive.major) + ":" + std::to_string(drive.minor) + " " + drive.directory;
}

std::string DriveKeyOfPath(const std::string& native_path) {
    DriveEntry entry;
    const char letter = DriveOfPath(native_path);
    if (letter && FindDrive(letter, &entry)) return DriveKey(entry);
    return "path " + native_path;
}

bool DriveAnswers(const DriveEntry& drive) {
    if (drive.directory.empty()) return true;
    const std::string dir = drive.directory;
    // Any answer counts, an error too: what matters is that the file system answers.
    return RunWithin(
        DriveKey(drive),
        [dir] {
            struct statvfs st;
            (void)statvfs(dir.c_str(), &st);
        },
        DriveAnswerBound());
}

bool DriveAnswers(char letter) {
    DriveEntry entry;
    return !FindDrive(letter, &entry) || DriveAnswers(entry);
}

std::string DescribeDrive(char letter) {
    DriveEntry entry;
    if (!FindDrive(letter, &entry)) return "";
    std::string text = std::string(1, entry.letter) + ":";
    const std::string root = text + "\\";
    char label[MAX_PATH + 1] = {};
    char fs_name[MAX_PATH + 1] = {};
    const bool read = GetVolumeInformation(root.c_str(), label, sizeof label, nullptr, nullptr, nullptr, fs_name,
                                           sizeof fs_name) != FALSE;
    if (!read && GetLastError() == ERROR_NOT_READY) {
        text += " (not answering)";
    } else {
        if (read && label[0]) text += std::string(" \"") + label + "\"";
        const std::string dir = entry.directory, device = entry.device;
        const std::optional<unsigned long long> size =
            AskWithin<unsigned long long>(DriveKey(entry), [dir, device]() -> unsigned long long {
                struct statvfs st {};
                if (!dir.empty() && statvfs(dir.c_str(), &st) == 0 && st.f_blocks)
                    return static_cast<unsigned long long>(st.f_blocks) * st.f_frsize;
                if (device.empty() || device[0] != '/') return 0;
                // A file system that tells no size (some FUSE servers): the size of its device.
                UniqueFd fd(open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
                const off_t end = fd ? lseek(fd.get(), 0, SEEK_END) : -1;
                return end > 0 ? static_cast<unsigned long long>(end) : 0;
            });
        const unsigned long long bytes = size.value_or(0);
        if (!size) text += " (not answering)";
        if (bytes > 0) {
            const unsigned long long mb = (bytes + (1ull << 19)) >> 20;
            text +=
                mb >= 10240 ? ", " + std::to_string((mb + 512) / 1024) + " GB" : ", " + std::to_string(mb) + " MB";
        }
    }
    const std::string fs = fs_name[0] ? std::string(fs_name) : entry.fs_type;
    if (!fs.empty()) text += ", " + fs;
    if (!entry.directory.empty()) text += ", mounted at " + entry.directory;
    return text;
}

} // namespace hv::files
