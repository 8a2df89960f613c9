// The drive table: which directory a drive letter names, and what kind of drive it is.
//
// C: is "/". A volume mounted by our driver at letter X is mounted at <DrivesDir()>/X and is
// registered by the mounting code (RegisterDrive); the registration is a small record in
// DrivesDir(), so every process sees it. Other real file systems of /proc/self/mountinfo
// get the letters that are still free, from D: upwards, in the order they were mounted. A
// letter stays with its mount while it stays mounted, whatever is mounted or unmounted beside
// it, and a new mount takes a letter no other mount has held while such
// letters remain (so a letter chosen in a dialog does not come to name another drive). Every
// program of the user gives a mount the same letter: the letters given are kept in the user's
// letter record (DriveLetterRecordPath), which holds nothing but letters by mount, for this
// boot, and is rebuilt when it is in any other form. Pseudo file systems (proc, sysfs,
// cgroup, devpts...), anything under /proc, /sys, /dev or /run (except removable media
// under /run/media), snap images, bind mounts of a file system that already has a letter,
// and mount points that are not folders get none.
//
// Building the table reads the mount table only: a mount whose file system does not answer
// (a network share whose server went away, a stalled FUSE program) still gets its letter.
// Whatever needs the file system itself (size, label, free space, its trash) is asked on a
// worker with a time limit (AskWithin); a drive that does not answer in time is reported as
// not answering (ERROR_NOT_READY, DriveAnswers false) instead of being waited for.
//
// A volume of our driver that another user mounted has a record only its owner (and root)
// reads. For everyone else its letter is taken and nothing more: GetLogicalDrives has it and
// no other mount takes it (so no dialog offers it as a free letter), but it is no drive of
// theirs: it is not in DriveTable (so no list offers it to be opened, shredded or
// formatted), GetDriveType answers DRIVE_UNKNOWN for it, and its texts ("X:\...") name
// nothing: what is asked or opened through them gets ERROR_ACCESS_DENIED. This is decided
// from the record alone, without a look at the mount (which may not answer).
//
// Drive types come from the file system type and /sys/block: network file systems are
// DRIVE_REMOTE, iso9660/udf and sr* devices DRIVE_CDROM, tmpfs/ramfs/zram DRIVE_RAMDISK,
// devices with the removable flag DRIVE_REMOVABLE, everything else (overlay too) DRIVE_FIXED.
//
// Stored values that hold a drive letter ("X:\dir\file") keep that text; ToNativePath turns
// it into the real path when a file is opened, ToDriveText gives the text for a real path.
#pragma once

#include "platform/win32/win32.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6

// File-system flags of GetVolumeInformation.
#define FILE_CASE_SENSITIVE_SEARCH 0x00000001
#define FILE_CASE_PRESERVED_NAMES 0x00000002
#define FILE_UNICODE_ON_DISK 0x00000004
#define FILE_PERSISTENT_ACLS 0x00000008
#define FILE_VOLUME_QUOTAS 0x00000020
#define FILE_SUPPORTS_SPARSE_FILES 0x00000040
#define FILE_READ_ONLY_VOLUME 0x00080000

// Bit n set for each letter 'A'+n in the table.
DWORD GetLogicalDrives();
// "C:\\\0D:\\\0...\0"; returns the characters needed (without the final NUL) when the buffer
// is too small, else the characters written.
DWORD GetLogicalDriveStrings(DWORD size, LPSTR buffer);
// `root`: "X:\", "X:" or the native root folder of a drive; null means the drive of the
// current folder. DRIVE_NO_ROOT_DIR for anything that is not a drive root, DRIVE_UNKNOWN for
// the letter of another user's volume.
UINT GetDriveType(LPCSTR root);
// Volume label, serial number, longest name, file-system flags and file-system name
// ("NTFS", "FAT", "FAT32", "exFAT", "CDFS", "UDF", else the Linux type in capitals, "EXT4").
// `root` as for GetDriveType; a native folder that is not a drive root is answered for the
// file system it is on. A buffer too small gives ERROR_BAD_LENGTH.
BOOL GetVolumeInformation(LPCSTR root, LPSTR label, DWORD label_size, LPDWORD serial, LPDWORD max_component,
                          LPDWORD fs_flags, LPSTR fs_name, DWORD fs_name_size);
// Free and total bytes of the file system holding `folder` (null: the current folder).
// This and the volume queries fail with ERROR_NOT_READY when the file system does not
// answer within DriveAnswerBound().
BOOL GetDiskFreeSpaceEx(LPCSTR folder, PULARGE_INTEGER free_to_caller, PULARGE_INTEGER total,
                        PULARGE_INTEGER total_free);
// Old form: the sector size of the device (512 for file systems without one), clusters of
// the file system's fragment size; cluster counts are capped at 0xFFFFFFFF.
BOOL GetDiskFreeSpace(LPCSTR root, LPDWORD sectors_per_cluster, LPDWORD bytes_per_sector,
                      LPDWORD free_clusters, LPDWORD total_clusters);

inline DWORD GetLogicalDriveStringsA(DWORD n, LPSTR b) {
    return GetLogicalDriveStrings(n, b);
}
inline UINT GetDriveTypeA(LPCSTR r) {
    return GetDriveType(r);
}
inline BOOL GetVolumeInformationA(LPCSTR r, LPSTR l, DWORD ls, LPDWORD s, LPDWORD m, LPDWORD f, LPSTR n,
                                  DWORD ns) {
    return GetVolumeInformation(r, l, ls, s, m, f, n, ns);
}
inline BOOL GetDiskFreeSpaceExA(LPCSTR f, PULARGE_INTEGER a, PULARGE_INTEGER t, PULARGE_INTEGER tf) {
    return GetDiskFreeSpaceEx(f, a, t, tf);
}
inline BOOL GetDiskFreeSpaceA(LPCSTR r, LPDWORD s, LPDWORD b, LPDWORD f, LPDWORD t) {
    return GetDiskFreeSpace(r, s, b, f, t);
}

namespace hv::files {

struct DriveEntry {
    char letter = 0;       // 'A'..'Z'
    std::string directory; // the folder the letter names
    std::string fs_type;   // Linux type ("ext4", "vfat"); "" for a registered drive not seen mounted
    std::string device;    // source device ("/dev/sdb1"), "" when there is none
    UINT type = DRIVE_UNKNOWN;
    bool registered = false; // a volume of our driver
    unsigned major = 0, minor = 0;
};

// Where the table comes from. Tests point these at fixtures.
struct DriveTableSources {
    std::string mountinfo = "/proc/self/mountinfo";
    std::string sysfs = "/sys"; // holds dev/block/<major>:<minor>
    // Mount points for which this answers true get no letter (the test sandbox hides the
    // mounts of other sandboxes running beside it).
    std::function<bool(const std::string& mount_point)> hidden;
};
// Replaces the sources for this process (and forgets the letters given so far); returns the
// previous ones.
DriveTableSources SetDriveTableSources(const DriveTableSources& sources);

// Whether a mount lies beside this process's sandbox (HV_ROOT), in the folder that holds it,
// and not under it: another test's sandbox or its drives, which are not this world.
bool MountBesideSandbox(const std::string& mount_point);

// How long a question to a file system is waited for before it counts as not answering.
std::chrono::milliseconds DriveAnswerBound();

// Runs `work` on a worker and waits up to `bound` for it to finish; false when it has not.
// A worker that has not finished is left to finish on its own (a request to a file system
// that does not answer can be neither cancelled nor interrupted); while it has not, every
// further question under the same `key` answers false at once, so a mount that never
// answers holds one thread, not one per question. `work` may outlive the caller: it owns
// what it uses.
bool RunWithin(const std::string& key, std::function<void()> work, std::chrono::milliseconds bound);
// The same with a result: empty when `ask` did not answer in time.
template <class T, class F>
std::optional<T> AskWithin(const std::string& key, F ask, std::chrono::milliseconds bound = DriveAnswerBound()) {
    auto answer = std::make_shared<std::optional<T>>();
    if (!RunWithin(key, [answer, ask]() mutable { *answer = ask(); }, bound)) return std::nullopt;
    return std::move(*answer);
}

// The letter record: which letter each mount holds, shared by the user's programs (in the
// user's settings folder; see drives.cpp for its form).
std::string DriveLetterRecordPath();

// The whole table, ordered by letter (read afresh on every call): the drives this user can
// use, without the letters of other users' volumes.
std::vector<DriveEntry> DriveTable();
// One drive; false when the letter names none.
bool FindDrive(char letter, DriveEntry* entry);
// The folder of a drive, "" when there is none.
std::string DriveDirectory(char letter);
// What a letter is, for the user to recognise the drive before anything is done to it:
// `K: "LABEL", 24 MB, ext4, mounted at /media/stick` (the label and the parts that cannot
// be read are left out; a drive that does not answer says so in place of its label and
// size); "" when the letter names no drive.
std::string DescribeDrive(char letter);
// Whether the file system of a drive answers (its folder's file-system facts are read
// within DriveAnswerBound()). Registered volumes not mounted yet answer.
bool DriveAnswers(const DriveEntry& drive);
bool DriveAnswers(char letter);
// The key under which questions to a drive's file system are asked (AskWithin).
std::string DriveKey(const DriveEntry& drive);
// The key for a question about `native_path`: that of the drive holding it.
std::string DriveKeyOfPath(const std::string& native_path);

// Who a letter is now, for a job chosen for a drive to check that the letter still names the
// drive it was chosen for: "<major>:<minor> <folder> <serial>" of its file system (the serial,
// in hex, is left out when none can be read), and for a volume of our driver the stamp of its
// registration (new at every mount); "" for no drive.
std::string DriveIdentity(char letter);
// The drive whose folder holds `native_path` (the deepest one), 0 when none (cannot happen
// for absolute paths: C: holds everything).
char DriveOfPath(const std::string& native_path);

// What the mounting code tells the table about a volume of our driver.
struct DriveRegistration {
    std::string device;     // the volume's disk device (raw access through "\\.\X:")
    bool removable = false; // mounted as removable media
    // The volume's owner, who may read the record besides its writer; -1: nobody else.
    // Other users see the letter taken and nothing of what it holds.
    int owner_uid = -1;
    int owner_gid = -1;
};
// Folder at which the volume of letter X is mounted: <DrivesDir()>/X.
std::string DriveMountDirectory(char letter);
// Registers letter X for a mounted volume: creates its folder and record. C: cannot be
// registered (ERROR_INVALID_DRIVE); a registered letter gives ERROR_ALREADY_EXISTS.
DWORD RegisterDrive(char letter, const DriveRegistration& registration);
// Forgets the registration and removes the folder when it is empty and not mounted on.
DWORD UnregisterDrive(char letter);

// True for "X:", "X:\..." and "X:/..." texts.
bool IsDriveText(const std::string& text);
// True when a text holds a "." or ".." component ('\' and '/' both separate components).
bool HasDotComponent(const std::string& text);
// "X:\dir\file" to the native path under the drive's folder; "" when the letter names no
// drive or the text holds a "." or ".." component (after a link ".." would lead elsewhere
// than the text reads, so such texts name nothing). Other texts are returned as they are.
std::string ToNativePath(const std::string& text);
// A native absolute path as "X:\dir\file", using the deepest drive that holds it; "" when
// no drive text names exactly this path: a name holding a backslash (which would read as
// a separator), or a "." or ".." component. The result always converts back to the path.
std::string ToDriveText(const std::string& native_path);

// Volume facts read from the first sector of a device or image (FAT12/16/32, NTFS, exFAT).
struct BootSectorInfo {
    std::string fs_name; // "FAT", "FAT32", "NTFS", "exFAT"
    std::string label;   // from the boot sector (FAT only); "" when none
    DWORD serial = 0;
};
bool ProbeBootSector(const std::string& device, BootSectorInfo* info);

} // namespace hv::files
