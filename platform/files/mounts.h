// The mount table of this process, from /proc/self/mountinfo: one reader for everything
// that asks what is mounted where. Each call reads the table afresh; the texts come
// unescaped (the kernel writes a blank, a tab, a newline and a backslash in a path as
// \040, \011, \012 and \134), so they compare with paths as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hv::files {

struct MountEntry {
    unsigned id = 0, parent = 0;
    unsigned major = 0, minor = 0; // the device of the file system (st_dev of its files)
    std::string root;              // the folder of the file system shown here ("/": all of it)
    std::string mount_point;
    std::string options;       // of this mount ("rw,nosuid,relatime")
    std::string type;          // file-system type ("ext4", "fuse.ntfs-3g")
    std::string source;        // "/dev/sda1", "tmpfs", "" when the mount has none
    std::string super_options; // of the file system ("rw,size=16384k")
    uint64_t device() const;   // major and minor as a dev_t
};

// The table in mount order (a later entry at the same mount point hides the earlier one).
std::vector<MountEntry> MountTable();
// The same from another file in mountinfo's format (tests point it at fixtures); empty when
// the file cannot be read.
std::vector<MountEntry> MountTableFrom(const std::string& file);
// Parses mountinfo text; lines that do not have its shape are skipped.
std::vector<MountEntry> ParseMountInfo(const std::string& text);
// One field of mountinfo with its \ooo escapes undone.
std::string UnescapeMountField(const std::string& field);

// Whether a file system is mounted at `path` (compared as given, trailing slashes ignored).
bool IsMountPoint(const std::string& path);
// The mount that holds `path` (links followed): the last entry of the table with the device
// of the file there. False when the path cannot be reached or no entry has its device.
bool FindMountHolding(const std::string& path, MountEntry* entry);

} // namespace hv::files
