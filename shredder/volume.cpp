/*
 * Finds out what the shredder must know about a drive and holds shared helpers for messages, names
 * and paths. A drive letter becomes a root through the bound resolver or the default. That root is
 * either a mounted folder, described by its mount entry, or an image or block device, described by
 * its boot sector. ShredVolumeInfo ties this together and fills the task's volume record, which
 * ShredAllocationUnit reads, so it has to run first. The resolver and the string loader are
 * process-wide, each under its own lock.
 */
#include "shredder/volume.h"

#include "platform/files/changes.h"
#include "platform/files/drives.h"
#include "platform/files/locations.h"
#include "platform/files/mounts.h"
#include "shredder/fat.h"
#include "shredder/file_io.h"
#include "shredder/random_pool.h"
#include "shredder/shims.h"
#include "shredder/task.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <strings.h>

namespace {

std::mutex g_resolverLock;
ShredDriveResolver g_resolver;
std::mutex g_loaderLock;
ShredStringLoader g_loader;

std::string DefaultDriveRoot(char letter) {
    return hv::files::DriveDirectory(letter);
}

// A resolved root that is an image file or a block device rather than a folder: a volume
// that is not mounted, reachable only through the raw layer.
bool IsRawVolume(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

// The engine's own texts, used until the resource library is bound.
const std::map<UINT, std::string>& DefaultTexts() {
    static const std::map<UINT, std::string> texts = {
        {6013, "The cluster size of drive %s could not be determined."},
        {6014, "The shredder could not allocate its write buffer."},
        {6015, "The selected shred method is not available, or an unexpected error occurred."},
        {6016, "The temporary folder on drive %s could not be created."},
        {6017, "The free space of drive %s could not be determined."},
        {6018, "The directory entries of drive %s could not be wiped."},
        {6019, "Drive %s does not hold a FAT file system; its directory entries were not wiped."},
        {6020,
         "The file allocation table of drive %s is inconsistent; its directory entries were not wiped."},
        {6021, "Drive %s was in use by another program; its directory entries were not wiped."},
        {6022, "The shred task has nothing to shred."},
        {6023, "The temporary folder on drive %s could not be removed."},
        {6024, "The directory %s is in use; its deleted entries were left as they are."},
        {6025, "A temporary file could not be created."},
        {6026, "The stream %s could not be shredded."},
    };
    return texts;
}

// Reads the first sector of a device or image; false when it cannot be read.
bool ReadBootSector(const std::string& device, BYTE sector[512]) {
    // Sources of virtual mounts, such as tmpfs, are bare words and name no device that could be
    // opened.
    if (device.empty() || device[0] != '/') return false;
    const hv::files::UniqueFd fd(open(device.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && pread(fd.get(), sector, 512, 0) == 512;
}

using hv::files::MountEntry;

std::string FatName(const BYTE* boot) {
    // A FAT32 boot sector has no 16-bit FAT size.
    return (boot[22] | (boot[23] << 8)) == 0 ? "FAT32" : "FAT";
}

// Asks the block device itself first. Opening it often needs rights the process lacks, so sysfs is
// tried next, and 512 is the last resort.
DWORD DeviceSectorSize(const MountEntry& m) {
    const hv::files::UniqueFd fd(
        m.source.empty() || m.source[0] != '/' ? -1 : open(m.source.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) {
        int size = 0;
        struct stat st {};
        const bool ok =
            fstat(fd.get(), &st) == 0 && S_ISBLK(st.st_mode) && ioctl(fd.get(), BLKSSZGET, &size) == 0;
        if (ok && size > 0) return static_cast<DWORD>(size);
    }
    // A whole disk has its own queue folder; a partition such as 8:1 finds it one level up, in the
    // folder of its disk.
    for (const char* rel : {"/queue/logical_block_size", "/../queue/logical_block_size"}) {
        std::ifstream f("/sys/dev/block/" + std::to_string(m.major) + ":" + std::to_string(m.minor) + rel);
        DWORD size = 0;
        if (f >> size && size) return size;
    }
    return 512;
}

} // namespace

// Returns the resolver it replaces, so that the caller can put it back. An empty one brings back
// the default.
ShredDriveResolver ShredSetDriveResolver(ShredDriveResolver resolver) {
    std::lock_guard<std::mutex> lock(g_resolverLock);
    ShredDriveResolver old = std::move(g_resolver);
    g_resolver = std::move(resolver);
    return old;
}

std::string ShredDriveRoot(char letter) {
    letter = static_cast<char>(toupper(static_cast<unsigned char>(letter)));
    if (letter < 'A' || letter > 'Z') return {};
    ShredDriveResolver resolver;
    {
        // The resolver is copied under the lock and called outside it, so one that itself calls
        // ShredSetDriveResolver does not deadlock.
        std::lock_guard<std::mutex> lock(g_resolverLock);
        resolver = g_resolver;
    }
    return resolver ? resolver(letter) : DefaultDriveRoot(letter);
}

std::string ShredResolveRoot(const std::string& root) {
    if (root.size() >= 2 && root.size() <= 3 && isalpha(static_cast<unsigned char>(root[0])) &&
        root[1] == ':' && (root.size() == 2 || root[2] == '\\' || root[2] == '/'))
        return ShredDriveRoot(root[0]);
    return root;
}

// Gives FAT32, FAT or NTFS where it can tell and the mount's own type otherwise, so ext4 stays
// ext4. Either output pointer may be null. An unreadable boot sector is no failure; only the name
// may be less exact.
BOOL ShredQueryVolume(const std::string& directory, std::string* fileSystemName, std::string* device) {
    MountEntry m;
    if (directory.empty() || !hv::files::FindMountHolding(directory, &m)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    std::string name = m.type;
    BYTE boot[512];
    const bool bootRead = ReadBootSector(m.source, boot);
    if (m.type == "vfat" || m.type == "msdos" || m.type == "fat" || m.type == "fuse.fat" || m.type == "fuse.fusefat") {
        if (bootRead) {
            name = FatName(boot);
        } else {
            // Without the boot sector, the cluster count tells the FAT width.
            struct statfs sf {};
            name = statfs(directory.c_str(), &sf) == 0 && sf.f_blocks >= 65525 ? "FAT32" : "FAT";
        }
    } else if (m.type == "ntfs" || m.type == "ntfs3") {
        name = "NTFS";
    } else if ((m.type == "fuseblk" || m.type == "fuse" || m.type == "fuse.ntfs-3g") && bootRead) {
        // A FUSE mount type does not say what is on the device, so the boot sector decides: NTFS
        // has its mark at offset 3, FAT12 and FAT16 their text at 54 and FAT32 at 82.
        if (memcmp(boot + 3, "NTFS    ", 8) == 0)
            name = "NTFS";
        else if (memcmp(boot + 54, "FAT", 3) == 0 || memcmp(boot + 82, "FAT32", 5) == 0)
            name = FatName(boot);
    }
    if (fileSystemName) *fileSystemName = name;
    if (device) *device = m.source;
    return TRUE;
}

BOOL ShredGetFileSystem(SHRED_VOLUME* volume) {
    if (!volume) return FALSE;
    const std::string dir = !volume->rootDir.empty() ? volume->rootDir : ShredDriveRoot(volume->root[0]);
    std::string name, device;
    // An image is probed itself, because asking for its mount would describe the file system that
    // stores the image, not the one inside it.
    if (IsRawVolume(dir)) {
        hv::files::BootSectorInfo info;
        if (!hv::files::ProbeBootSector(dir, &info)) {
            SetLastError(ERROR_UNRECOGNIZED_VOLUME);
            return FALSE;
        }
        name = info.fs_name;
        device = dir;
    } else if (!ShredQueryVolume(dir, &name, &device)) {
        return FALSE;
    }
    // A device that is already set is kept, so whoever changes the drive has to clear it first.
    if (volume->device.empty()) volume->device = device;
    if (strcasecmp(name.c_str(), "FAT32") == 0)
        volume->fileSystem = kShredFsFat32;
    else if (strcasecmp(name.c_str(), "FAT") == 0)
        volume->fileSystem = kShredFsFat;
    else if (strcasecmp(name.c_str(), "NTFS") == 0)
        volume->fileSystem = kShredFsNtfs;
    else
        volume->fileSystem = kShredFsOther;
    return TRUE;
}

// Sets both outputs even on failure: the cluster size is then 0 and the sector size 512 unless
// something better was learned. A null root resolves to an empty path and fails.
BOOL ShredGetClusterSize(const char* root, DWORD* clusterSize, DWORD* sectorSize) {
    DWORD cluster = 0, sector = 512;
    try {
        const std::string dir = ShredResolveRoot(root ? root : "");
        struct statfs sf {};
        MountEntry m;
        if (IsRawVolume(dir)) {
            // An unmounted FAT volume tells its geometry in its boot sector.
            DWORD c = 0, s = 512;
            if (ShredFatReadBootSector(dir.c_str(), &c, &s)) {
                cluster = c;
                sector = s;
            }
        } else if (!dir.empty() && statfs(dir.c_str(), &sf) == 0) {
            if (hv::files::FindMountHolding(dir, &m)) sector = DeviceSectorSize(m);
            // The file system's allocation unit: the cluster on FAT and NTFS.
            cluster = static_cast<DWORD>(sf.f_bsize);
        }
    } catch (...) {
        // a cluster size left at 0 answers FALSE, which the caller learns
    }
    if (clusterSize) *clusterSize = cluster;
    if (sectorSize) *sectorSize = sector;
    return cluster != 0;
}

// Answers at once when the letter is already held and valid. After a failure the same letter is
// queried again with its root folder kept, while a new letter gets a new root and drops the old
// device. Anything but a letter clears the root folder and device and fails.
BOOL ShredVolumeInfo(CShredTask* task, char letter) {
    SHRED_VOLUME& v = task->m_volume;
    letter = static_cast<char>(toupper(static_cast<unsigned char>(letter)));
    if (letter == v.root[0] && v.valid) return TRUE;
    if (letter < 'A' || letter > 'Z') {
        v.root[0] = ' ';
        v.rootDir.clear();
        v.device.clear();
        v.valid = FALSE;
        return FALSE;
    }
    if (letter != v.root[0]) {
        v.rootDir = ShredDriveRoot(letter);
        v.device.clear();
    }
    v.root[0] = letter;
    v.valid = ShredGetFileSystem(&v) ? TRUE : FALSE;
    // In mode 1 the cluster size is looked up only if the cluster-end option is set, so a TRUE
    // result does not promise a fresh clusterSize there.
    if (task->m_nMode == 1 && !(task->m_library.m_nOptions & kShredOptionClusterEnd)) return v.valid;
    if (!ShredGetClusterSize(v.rootDir.empty() ? v.root : v.rootDir.c_str(), &v.clusterSize, &v.sectorSize)) {
        ShredAddMessage(task, 6013, v.root);
        v.valid = FALSE;
        return FALSE;
    }
    return v.valid;
}

// Raises count to a multiple of the largest of 512, the cluster size and the sector size. For 5000
// and 4096 the rest is 904, and 5000 - 904 + 4096 gives 8192. A count that is already a multiple,
// 0 included, comes back unchanged.
ULONGLONG ShredAllocationUnit(const CShredTask* task, ULONGLONG count) {
    ULONGLONG unit = 512;
    if (task->m_volume.clusterSize > unit) unit = task->m_volume.clusterSize;
    if (task->m_volume.sectorSize > unit) unit = task->m_volume.sectorSize;
    const ULONGLONG rest = count % unit;
    if (rest == 0) return count;
    const ULONGLONG raised = count - rest + unit;
    return raised < count ? count : raised; // no wrap at the top of the range
}

// The buffer needs room for the name, the dot, the extension and a closing zero, 260 bytes at
// most. Lengths 8 and 3 with counter 42 give 12 characters: four random ones, 002A, the dot and
// three random ones. A counter of 0 leaves the whole name random.
char* ShredRandomFileName(char* buffer, DWORD nameLength, DWORD extensionLength, DWORD counter) {
    static const char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    DWORD total = nameLength + (extensionLength ? extensionLength + 1 : 0);
    if (total > 259) total = 259;
    BYTE random[260] = {};
    // Names need not be secret; when the pool cannot serve, the kernel's generator does.
    if (!shred::RandomFill(random, sizeof random)) {
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            for (size_t i = 0; i < sizeof random; ++i)
                random[i] = static_cast<BYTE>(crt_rand());
        }
    }
    // As 256 is 7 * 36 + 4, the first four characters come up slightly more often than the rest,
    // which does no harm in a name.
    for (DWORD i = 0; i < total; ++i)
        buffer[i] = kChars[random[i] % 36];
    shred::RandomWipeBuffer(random, sizeof random);
    // Only the low 16 bits of the counter are written, so the digits repeat after 65536 names. The
    // test against total keeps the copy inside the buffer when an overlong name was cut to 259.
    if (counter != 0 && nameLength >= 4 && nameLength <= total) {
        char digits[8];
        snprintf(digits, sizeof digits, "%04X", counter & 0xFFFF);
        memcpy(buffer + nameLength - 4, digits, 4);
    }
    if (extensionLength && nameLength < total) buffer[nameLength] = '.';
    buffer[total] = 0;
    return buffer;
}

// Integer division drops the remainder: three phases add 33 each and reach 99. A single phase adds
// nothing.
void ShredNextPhase(CShredTask* task) {
    if (task->m_nPhases > 1)
        task->m_nPhasesPercent = static_cast<BYTE>(task->m_nPhasesPercent + 100 / task->m_nPhases);
}

// The target needs one unit for each byte of the source and one for the closing zero. Bytes are
// widened with their sign: 0x41 becomes 0x0041 and 0xE9 becomes 0xFFE9. Equal pointers are
// refused, since the wider writes would overrun source bytes not yet read.
void ShredWidenPath(const char* source, uint16_t* target) {
    if (!source || !target || static_cast<const void*>(source) == static_cast<const void*>(target)) return;
    size_t i = 0;
    for (; source[i]; ++i)
        target[i] = static_cast<uint16_t>(static_cast<int16_t>(static_cast<signed char>(source[i])));
    target[i] = 0;
}

// Repeats the first count bytes, so a count of 2 gives b1 b2 b1 b2. Each call starts again at b1;
// pieces of a longer run join up only if their lengths are multiples of count.
void ShredFill3BytePattern(BYTE* buffer, size_t length, BYTE count, BYTE b1, BYTE b2, BYTE b3) {
    if (!buffer || length == 0 || count == 0 || count > 3) return;
    const BYTE pattern[3] = {b1, b2, b3};
    for (size_t i = 0; i < length; ++i)
        buffer[i] = pattern[i % count];
}

void ShredWin32ErrorText(std::string& text) {
    text.clear();
    const DWORD error = GetLastError();
    if (error == 0) return;
    std::string t = win32::ErrorText(error);
    // Trailing breaks are cut first so that they do not end up as spaces. CR LF pairs are replaced
    // before single characters, so that each pair gives one space and not two.
    while (!t.empty() && isspace(static_cast<unsigned char>(t.back())))
        t.pop_back();
    for (size_t at; (at = t.find("\r\n")) != std::string::npos;)
        t.replace(at, 2, " ");
    for (char& c : t)
        if (c == '\n' || c == '\r') c = ' ';
    text = t;
}

BOOL ShredStampFileTimes(HANDLE file) {
    const int fd = ShredFileDescriptor(file);
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The fields run year, month, day of week, day: this is Tuesday, 1 January 1980, at midnight.
    // It is taken as local time, so the stored UTC value depends on the time zone.
    SYSTEMTIME st{1980, 1, 2, 1, 0, 0, 0, 0};
    FILETIME local, utc;
    if (!SystemTimeToFileTime(&st, &local) || !LocalFileTimeToFileTime(&local, &utc)) return FALSE;
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    win32::UnixFromFileTime(utc, &seconds, &nanoseconds);
    // Access and modification times; a creation time cannot be set on this system.
    struct timespec times[2] = {{seconds, static_cast<long>(nanoseconds)},
                                {seconds, static_cast<long>(nanoseconds)}};
    const DWORD rc = hv::files::SetFileTimes(fd, times);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return FALSE;
    }
    return TRUE;
}

ShredStringLoader ShredSetStringLoader(ShredStringLoader loader) {
    std::lock_guard<std::mutex> lock(g_loaderLock);
    ShredStringLoader old = std::move(g_loader);
    g_loader = std::move(loader);
    return old;
}

std::string ShredLoadString(UINT id) {
    ShredStringLoader loader;
    {
        std::lock_guard<std::mutex> lock(g_loaderLock);
        loader = g_loader;
    }
    // A bound loader answers for every id; the default texts are not consulted even if it returns
    // an empty string.
    if (loader) return loader(id);
    const auto& texts = DefaultTexts();
    const auto it = texts.find(id);
    return it == texts.end() ? std::string() : it->second;
}

void ShredAddMessage(CShredTask* task, UINT messageId, const std::string& path) {
    try {
        std::string text = ShredLoadString(messageId);
        // The path is put in as text, never read as a format.
        const size_t at = text.find("%s");
        if (at != std::string::npos) text.replace(at, 2, path);
        task->m_messages.push_back(text);
    } catch (...) {
        // a message that cannot be stored is lost, never the shredding it reports on
    }
}

void ShredAddMessageNoPath(CShredTask* task, UINT messageId) {
    try {
        std::string text = ShredLoadString(messageId);
        // An id without a text gives an empty string, and no message is stored.
        if (!text.empty()) task->m_messages.push_back(text);
    } catch (...) {
        // a message that cannot be stored is lost, never the shredding it reports on
    }
}

// Appends to files without clearing it. The part after the last slash is the wildcard and the rest
// is a literal folder. Because of lstat a link to a folder is matched by name like a file and not
// entered, so a circle of links cannot trap the recursion. FNM_PERIOD keeps * from matching names
// that begin with a dot.
void ShredSearchFiles(const std::string& pattern, std::vector<std::string>& files, BOOL recurse) {
    std::string folder, filePattern;
    const size_t slash = pattern.rfind('/');
    if (slash == std::string::npos) {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return;
        folder = std::string(cwd) + "/";
        filePattern = pattern;
    } else {
        folder = pattern.substr(0, slash + 1);
        filePattern = pattern.substr(slash + 1);
    }
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> subfolders;
    while (struct dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (lstat((folder + name).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            subfolders.push_back(name);
        } else if (fnmatch(filePattern.c_str(), name.c_str(), FNM_PERIOD) == 0) {
            files.push_back(folder + name);
        }
    }
    // Closed before going down, so a deep tree keeps only one folder open at a time.
    closedir(dir);
    if (recurse)
        for (const auto& sub : subfolders)
            ShredSearchFiles(folder + sub + "/" + filePattern, files, recurse);
}

BOOL ShredIsRawVolume(const std::string& path) {
    return IsRawVolume(path) ? TRUE : FALSE;
}

// Turns a drive path into a system path: with C: at /mnt/c, C:\a\b gives /mnt/c/a/b. Text without
// a drive, and C:a without a separator, comes back unchanged. An empty result means that the path
// was refused or the letter has no root, so callers must check for it.
std::string ShredNativePath(const std::string& text) {
    if (text.size() < 2 || !isalpha(static_cast<unsigned char>(text[0])) || text[1] != ':') return text;
    if (text.size() > 2 && text[2] != '\\' && text[2] != '/') return text;
    // "." and ".." are never folded as text: after a link they would lead elsewhere.
    if (hv::files::HasDotComponent(text)) return {};
    const std::string root = ShredDriveRoot(text[0]);
    if (root.empty()) return {};
    std::string rest;
    for (size_t i = 2; i < text.size(); ++i) {
        const char ch = text[i] == '\\' ? '/' : text[i];
        // Leading and doubled separators are dropped, so rest does not begin with a slash when it
        // is joined to the root. A closing one stays.
        if (ch == '/' && (rest.empty() || rest.back() == '/')) continue;
        rest += ch;
    }
    if (rest.empty()) return root;
    return root.back() == '/' ? root + rest : root + "/" + rest;
}
