/*
 * Builds the rows of the disk list by trying numbered device names, finding the block device or
 * image behind each, and reading its size, type and drive letter. ListPartitionsToView goes disk
 * by disk: Exists decides whether a name gets a row, NativePathOf turns it into a path, Query
 * measures it and AddRow appends the result. Partition types come from the raw boot sectors that
 * PartitionTypeOnDisk reads, not from the file system inside. A device that exists but can't be
 * queried keeps its row, with the size left blank.
 */
#include "volume/client/ui/partition_list.h"

#include "platform/files/drives.h"
#include "platform/files/raw.h"
#include "platform/kernel/host.h"
#include "platform/ui/hwnd.h"
#include "volume/client/driver_connection.h"

#include <QTreeWidget>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

namespace {

struct NameRow {
    uint8_t type;
    const char* name;
};
// Searched from the top by PartitionTypeName. The types are decimal here while the fallback text
// is hexadecimal: 131 is 0x83. A type left out, such as 14, is shown as its number.
constexpr NameRow kTypeNames[] = {
    {0, "Empty/unused"}, {1, "FAT12"},        {2, "Xenix"},        {3, "Xenix"},
    {4, "FAT16"},        {5, "Extended"},     {7, "NTFS"},         {8, "DELL (spanning)"},
    {10, "OS/2 BM"},     {11, "FAT32"},       {12, "FAT32"},
    {15, "Extended"},    {17, "Hidden FAT"},  {18, "Config/diagnostics"}, {20, "Hidden FAT"},
    {22, "Hidden FAT"},  {23, "Hidden NTFS"}, {27, "Hidden FAT"},  {28, "Hidden FAT"},
    {30, "Hidden FAT"},  {60, "PMagic recovery"}, {61, "Hidden NetWare"}, {65, "Linux/MINIX"},
    {66, "SFS/LDM/Linux Swap"}, {67, "Linux"}, {81, "Novell"},     {85, "EZ-Drive"},
    {99, "UNIX"},        {100, "Novell"},     {101, "Novell"},     {102, "Novell"},
    {103, "Novell"},     {104, "Novell"},     {105, "Novell"},     {116, "Scramdisk"},
    {120, "XOSL FS"},    {128, "MINIX"},      {129, "MINIX"},      {130, "Linux Swap"},
    {131, "Linux"},      {134, "NTFS volume set"}, {135, "NTFS volume set"}, {147, "Hidden Linux"},
    {159, "BSD/OS"},     {160, "Hibernation"}, {161, "Hibernation"}, {165, "BSD"},
    {168, "Mac OS-X"},   {169, "NetBSD"},     {171, "Mac OS-X Boot"}, {184, "BSDI BSD/386 swap"},
    {194, "Hidden Linux"}, {195, "Hidden Linux swap"}, {251, "VMware"}, {252, "VMware swap"},
    {253, "Linux RAID"}, {254, "WinNT hidden"},
};

struct PartitionInfo {
    // Says only that the size was read; `type` can still be -1 when no partition table could be
    // followed.
    bool ok = false;
    int64_t length = 0;
    int type = -1; // -1: not known
    bool removable = false;
};

// The caller's path format with the disk and partition numbers put in (never through printf).
std::string Format(const char* format, int a, int b) {
    // Arguments beyond the last conversion are ignored, so a format with a single %d, such as
    // "Harddisk %d:", simply leaves `b` unused.
    return FormatMessageText(format, {std::to_string(a), std::to_string(b)});
}

std::string UpperAscii(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// The block device or image that a device name stands for ("" when none).
std::string NativePathOf(const std::string& name) {
    // Both sides are upper-cased, so the case of a device name doesn't matter; the first match
    // wins.
    const std::string wanted = UpperAscii(name);
    for (const hv::kernel::RawDevice& raw : hv::kernel::RawDeviceAllowList())
        if (UpperAscii(raw.nt_name) == wanted) return raw.path;
    return {};
}

// The driver can vouch for a name that the raw-device list lacks. Such a name has no native path,
// so Query answers `ok` false and the row shows no size, type or letter.
bool Exists(const std::string& name) {
    // The driver answers for the names it can open; without it the platform's list does.
    if (GetDriverHandle() != INVALID_HANDLE_VALUE) {
        std::vector<unsigned char> work(sizeof(OpenTestRequest));
        return TestOpenVolumeFile(name.c_str(), work.data()) != 0;
    }
    const std::string native = NativePathOf(name);
    struct stat st {};
    return !native.empty() && stat(native.c_str(), &st) == 0;
}

std::string ReadSysfs(const std::string& path) {
    // A file that can't be opened reads as "", which callers take as "attribute absent". getline
    // drops the newline, so the value can be compared with "1" directly.
    std::ifstream in(path);
    std::string value;
    std::getline(in, value);
    return value;
}

std::string SysfsOf(const struct stat& st) {
    return "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

bool ReadSector(const std::string& path, uint64_t offset, uint8_t* sector) {
    HANDLE h = hv::files::OpenRawDevice(path, {});
    if (h == INVALID_HANDLE_VALUE) return false;
    size_t done = 0;
    // A short read counts as failure, so callers never look at a partly filled sector.
    const bool ok = hv::files::ReadAt(h, offset, sector, 512, &done) == 0 && done == 512;
    CloseHandle(h);
    return ok;
}

// Tells a partition table from a plain boot sector, as both end in 55 AA. The four 16-byte entries
// start at 446; each must have status 0 or 0x80, and at least one needs a non-zero type.
bool HasPartitionTable(const uint8_t* mbr) {
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) return false;
    bool any = false;
    for (int e = 0; e < 4; ++e) {
        const uint8_t* p = mbr + 446 + 16 * e;
        if (p[0] != 0 && p[0] != 0x80) return false; // a boot sector's code, not a table
        if (p[4] != 0) any = true;
    }
    return any;
}

// The top byte is widened before the shift: 0x80 << 24 would not fit a signed int. The other
// shifts stay below 2^24.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// The type byte of partition `number` of a disk: 1..4 the primary entries, 5 and up the
// logical partitions of the extended one, in chain order. -1 when there is none.
int PartitionTypeOnDisk(const std::string& disk, int number) {
    uint8_t mbr[512];
    if (number < 1 || !ReadSector(disk, 0, mbr) || !HasPartitionTable(mbr)) return -1;
    // Byte 4 of a 16-byte entry is its type: partition 2 is read at 446 + 16 + 4 = 466. An unused
    // slot gives 0, not -1.
    if (number <= 4) return mbr[446 + 16 * (number - 1) + 4];
    uint64_t extended = 0;
    for (int e = 0; e < 4; ++e) {
        const uint8_t* p = mbr + 446 + 16 * e;
        // Bytes 8 to 11 hold the start sector. If several entries are extended, the last one is
        // followed.
        if (p[4] == 5 || p[4] == 15 || p[4] == 0x85) extended = Le32(p + 8);
    }
    if (!extended) return -1;
    uint64_t ebr = extended;
    // The upper bound also ends a chain that loops back on itself.
    for (int logical = 5; logical <= 64; ++logical) {
        uint8_t sector[512];
        if (!ReadSector(disk, ebr * 512, sector) || sector[510] != 0x55 || sector[511] != 0xAA) return -1;
        // In each chained sector the first entry describes the logical partition and the second
        // points to the next link.
        if (logical == number) return sector[446 + 4];
        const uint8_t* next = sector + 446 + 16;
        if (next[4] == 0 || Le32(next + 8) == 0) return -1;
        // Links count from the start of the whole extended partition, not from the current sector.
        // With it at 8192 and a link of 2000, the next sector read is 10192, however deep the
        // chain is.
        ebr = extended + Le32(next + 8);
    }
    return -1;
}

// Number 0 means the whole disk. `disk` is the path whose table is read when the kernel can't name
// the parent disk itself, as with image files.
PartitionInfo Query(const std::string& native, const std::string& disk, int number) {
    PartitionInfo info;
    if (native.empty()) return info;
    HANDLE h = hv::files::OpenRawDevice(native, {});
    if (h == INVALID_HANDLE_VALUE) return info;
    hv::files::RawGeometry geometry;
    // The handle is closed before the result is tested, so both outcomes release it.
    const bool sized = hv::files::GetRawGeometry(h, &geometry) == 0;
    CloseHandle(h);
    if (!sized) return info;
    info.ok = true;
    info.length = static_cast<int64_t>(geometry.size);
    struct stat st {};
    const bool block = stat(native.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    if (number == 0) {
        // A whole disk has no type byte; its table is never read here. Images are not block
        // devices and so count as not removable.
        info.type = 0;
        info.removable = block && ReadSysfs(SysfsOf(st) + "/removable") == "1";
        return info;
    }
    // A partition of a block device: its number and disk as the kernel knows them.
    if (block) {
        const std::string sys = SysfsOf(st);
        // The kernel gives this attribute to partitions only. For a whole disk it reads as "", and
        // the type is then looked up through `disk` and `number` below.
        const std::string partition = ReadSysfs(sys + "/partition");
        if (!partition.empty()) {
            char real[PATH_MAX];
            // The sysfs entry is a link to the partition's directory, which lies inside its disk's
            // directory. Resolving the link first makes ".." the disk: for loop0p1 the last path
            // component becomes loop0, read as /dev/loop0.
            if (realpath((sys + "/..").c_str(), real)) {
                const std::string parent = real;
                const std::string name = parent.substr(parent.rfind('/') + 1);
                info.type = PartitionTypeOnDisk("/dev/" + name, atoi(partition.c_str()));
                return info;
            }
        }
    }
    info.type = PartitionTypeOnDisk(disk, number);
    return info;
}

// The drive letter the system gives a device ("" when it has none).
std::string DriveLetterOf(const std::string& native) {
    if (native.empty()) return {};
    char real[PATH_MAX];
    // Both sides are resolved so that different links to one device compare equal; a path that
    // can't be resolved is compared as written. `real` may be reused below because its text is
    // already copied.
    const std::string wanted = realpath(native.c_str(), real) ? real : native;
    for (const hv::files::DriveEntry& d : hv::files::DriveTable()) {
        if (d.device.empty()) continue;
        const std::string device = realpath(d.device.c_str(), real) ? std::string(real) : d.device;
        if (device == wanted) return std::string(1, d.letter) + ":";
    }
    return {};
}

int AddRow(QTreeWidget* tree, const std::vector<std::string>& columns) {
    auto* item = new QTreeWidgetItem;
    for (size_t c = 0; c < columns.size(); ++c) item->setText(static_cast<int>(c), QString::fromStdString(columns[c]));
    // The tree owns the item from here on. The returned index stays valid while rows are only
    // appended.
    tree->addTopLevelItem(item);
    return tree->topLevelItemCount() - 1;
}

} // namespace

std::string PartitionTypeName(uint8_t type) {
    char text[32];
    // Answered before the table is searched, so an entry for 6 there would have no effect.
    if (type == 6) {
        snprintf(text, sizeof text, "Unformatted (0x%02X)", type);
        return text;
    }
    for (const NameRow& r : kTypeNames)
        if (r.type == type) return r.name;
    snprintf(text, sizeof text, "0x%02X", type);
    return text;
}

std::string PartitionSizeText(int64_t L) {
    constexpr int64_t MB = 1LL << 20, GB = 1LL << 30, TB = 1LL << 40, PB = 1LL << 50;
    char text[64];
    // Each unit has two forms: one decimal up to 99 units, whole numbers cut off above that.
    // 500000000000 bytes are 465.66 GB and show as "465 GB". The comparisons are strict, so
    // exactly 1 GB still shows as "1024 MB".
    if (L > 99 * PB) snprintf(text, sizeof text, "%d PB", static_cast<int>(L / PB));
    else if (L > PB) snprintf(text, sizeof text, "%.1f PB", static_cast<double>(L) / PB);
    else if (L > 99 * TB) snprintf(text, sizeof text, "%d TB", static_cast<int>(L / TB));
    else if (L > TB) snprintf(text, sizeof text, "%.1f TB", static_cast<double>(L) / TB);
    else if (L > 99 * GB) snprintf(text, sizeof text, "%d GB", static_cast<int>(L / GB));
    else if (L > GB) snprintf(text, sizeof text, "%.1f GB", static_cast<double>(L) / GB);
    else snprintf(text, sizeof text, "%d MB", static_cast<int>(L / MB));
    return text;
}

// Appends to whatever the tree already holds, and the answer counts those rows and the empty
// separators too. A caller that refreshes the list has to clear it first.
int ListPartitionsToView(HWND listView, const char* pathFormat) {
    auto* tree = qobject_cast<QTreeWidget*>(hv::ui::WidgetOf(listView));
    if (!tree || !pathFormat) return 0;
    if (tree->columnCount() < 4) tree->setColumnCount(4);
    for (int i = 0; i < 64; ++i) {
        bool anyRow = false, removable = false;
        int diskRow = -1;
        int64_t diskLength = 0;
        std::string disk;
        for (int j = 0; j <= 32; ++j) {
            const std::string path = Format(pathFormat, i, j);
            if (!Exists(path)) {
                // Partition 0 stands for the disk itself: without it the disk is skipped and the
                // next number tried. A missing partition is only a gap, so 5 is found even when 3
                // and 4 are absent.
                if (j == 0) break;
                continue;
            }
            const std::string native = NativePathOf(path);
            if (j == 0) disk = native;
            const PartitionInfo info = Query(native, disk, j);
            // Partition 1 as long as the disk: the disk carries no partition table.
            if (j == 1 && info.ok && info.length == diskLength) {
                // The disk row takes the letter and partition 1 gets no row. `info.ok` keeps two
                // failed queries, both of length 0, from looking like this case. The separator
                // still follows, because the disk row has already set `anyRow`.
                tree->topLevelItem(diskRow)->setText(1, QString::fromStdString(DriveLetterOf(native)));
                break;
            }
            const std::string size = info.ok ? PartitionSizeText(info.length) : std::string();
            if (j == 0) {
                diskLength = info.length;
                removable = info.removable;
                diskRow = AddRow(tree, {Format("Harddisk %d:", i, 0), "", size, removable ? "Removable" : ""});
            } else {
                // Type -1 has to be caught before the cast, which would turn it into 255 and show
                // "0xFF".
                const std::string type = info.type >= 0 ? PartitionTypeName(static_cast<uint8_t>(info.type)) : "";
                AddRow(tree, {path, DriveLetterOf(native), size, type});
                // Reached only when partition 1 differs from the whole disk; a removable disk
                // keeps its "Removable" text.
                if (j == 1 && !removable && diskRow >= 0) tree->topLevelItem(diskRow)->setText(3, " ");
            }
            anyRow = true;
        }
        // A disk that has no partitions at all is used whole: its own letter, if any.
        if (diskRow >= 0 && tree->topLevelItemCount() == diskRow + 1 &&
            tree->topLevelItem(diskRow)->text(1).isEmpty())
            tree->topLevelItem(diskRow)->setText(1, QString::fromStdString(DriveLetterOf(disk)));
        // Must come after the whole-disk check above, which recognises a disk without partitions
        // by its row being the last in the tree.
        if (anyRow) AddRow(tree, {"", "", "", ""});
    }
    return tree->topLevelItemCount();
}

int AddFloppyDevicesToList(HWND listView, const char* pathFormat) {
    auto* tree = qobject_cast<QTreeWidget*>(hv::ui::WidgetOf(listView));
    if (!tree || !pathFormat) return 0;
    if (tree->columnCount() < 4) tree->setColumnCount(4);
    int added = 0;
    for (int i = 0; i < 8; ++i) {
        const std::string name = Format(pathFormat, i, 0);
        const std::string native = NativePathOf(name);
        struct stat st {};
        // Unlike the disk list, this never asks the driver: a floppy needs an entry in the
        // raw-device list whose path exists.
        if (native.empty() || stat(native.c_str(), &st) != 0) continue;
        // Number 0 asks for the size of the whole device; the type column is fixed text.
        const PartitionInfo info = Query(native, native, 0);
        AddRow(tree, {name, DriveLetterOf(native), info.ok ? PartitionSizeText(info.length) : "", "Floppy"});
        ++added;
    }
    return added;
}
