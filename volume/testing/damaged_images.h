// Test support: plain volume images damaged as a crash leaves them, each holding KEPT.TXT
// with the given text whole, for the repair of a drive's file system. Each makes `image`
// (already of the volume's size) and answers "" or what went wrong; `work` is a folder for
// its own files.
#pragma once

#include <string>
#include <vector>

namespace hv::volume::testing {
// NTFS whose $MFT and its mirror differ (a mirror record changed), which ntfs-3g refuses.
std::string MakeDamagedNtfs(const std::string& image, const std::string& kept, const std::string& work);
// FAT16 where a second file's chain leads into a free cluster, which our FAT file system
// serves read-only only.
std::string MakeDamagedFat(const std::string& image, const std::string& kept, const std::string& work);
// The programs each needs.
inline std::vector<const char*> DamagedNtfsTools() { return {"mkntfs", "ntfscp", "ntfs-3g", "ntfsfix"}; }
inline std::vector<const char*> DamagedFatTools() { return {"mkfs.fat", "mcopy", "fsck.fat"}; }
} // namespace hv::volume::testing
