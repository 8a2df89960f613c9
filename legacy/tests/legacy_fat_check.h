// An independent check of a legacy FAT layout, written from the FAT rules: the cluster
// count follows from what is written, the type from the cluster count (FAT12 below 4085,
// FAT16 below 65525) and the FAT must hold an entry for every cluster and the two reserved.
#pragma once

#include "legacy/format.h"

#include <cstdint>
#include <string>

namespace legacy_test {

inline int64_t FileSystemSectors(const LegacyFormatParams& p) {
    return p.totalSectors16 ? p.totalSectors16 : p.totalSectors32;
}

// Empty when the layout is sound, else what is wrong.
inline std::string LayoutFault(const LegacyFormatParams& p) {
    const int64_t fs = FileSystemSectors(p);
    if (fs > p.totalSectors) return "file system larger than the volume";
    if ((p.totalSectors16 != 0) == (p.totalSectors32 != 0)) return "both or neither total field set";
    if (p.totalSectors16 && fs >= 65536) return "16-bit total above 65535";
    if (p.sectorsPerCluster < 1 || p.sectorsPerCluster > 64 || (p.sectorsPerCluster & (p.sectorsPerCluster - 1)))
        return "sectors per cluster";
    const int64_t metadata = 1 + 2 * static_cast<int64_t>(p.sectorsPerFat) + 32;
    if (fs <= metadata) return "no data area";
    const int64_t clusters = (fs - metadata) / p.sectorsPerCluster;
    if (clusters != p.clusterCount) return "cluster count " + std::to_string(p.clusterCount) + " but " +
                                           std::to_string(clusters) + " in the layout";
    const int type = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
    if (type != p.fatType) return "FAT" + std::to_string(p.fatType) + " with " + std::to_string(clusters) + " clusters";
    const int64_t entries = static_cast<int64_t>(p.sectorsPerFat) * 512 * 8 / type;
    if (entries < clusters + 2) return "FAT too small";
    // A smaller file system than the volume only where no layout fills it: then it ends
    // after its last cluster.
    if (fs < p.totalSectors && fs != metadata + clusters * p.sectorsPerCluster) return "unused sectors inside";
    return "";
}

} // namespace legacy_test
