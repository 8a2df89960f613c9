// The message table of volume creation: the summaries shown after a volume is created and
// the texts of its NTFS step.
#include "volume/client/creation.h"

#include <cinttypes>
#include <cstdio>

const char kNtfsNoFreeDriveText[] = "No free drive letter available. NTFS formatting cannot continue.";
const char kNtfsCannotMountText[] = "Cannot mount volume. NTFS formatting cannot continue.";
const char kNtfsFormatFailedText[] = "NTFS formatting failed.\nTry using FAT file system instead.";
const char kNtfsDismountFailedText[] = "Volume dismount failed.";
const char kNtfsFormattedNotDismountedText[] = "Formatting succeeded but volume cannot be dismounted.";

namespace {
// A volume's size in whole megabytes as every summary gives it: rounded to the nearest, so
// that the same volume reads the same whatever its file system.
int64_t SizeInMegabytes(int64_t sectors) {
    return (sectors * 512 + (1 << 19)) / (1 << 20);
}
} // namespace

std::string NoFileSystemResultText(int64_t sectors, unsigned long seconds) {
    char text[256];
    snprintf(text, sizeof text,
             "Volume size:\t\t%" PRId64 " sectors (%" PRId64
             " MB)\nFile system:\t\tNone\n\nFormatting took %lu seconds.",
             sectors, SizeInMegabytes(sectors), seconds);
    return text;
}

std::string FatResultText(const FatParameters& ft, unsigned long seconds) {
    char text[320];
    snprintf(text, sizeof text,
             "Volume size:\t\t%d sectors (%" PRId64 " MB)\nFile system:\t\tFAT%d\nFAT size:\t\t%d bytes\n"
             "Cluster size:\t\t%d bytes\nClusters available:\t%d\nFormatting took %lu seconds.",
             static_cast<int>(ft.totalSectors), SizeInMegabytes(ft.totalSectors),
             ft.fatType, static_cast<int>(ft.sectorsPerFat * 2 * 512),
             static_cast<int>(ft.sectorsPerCluster * 512), static_cast<int>(ft.clusterCount), seconds);
    return text;
}

std::string NtfsResultText(int64_t sectors, unsigned long seconds) {
    char text[200];
    snprintf(text, sizeof text,
             "Volume size:\t\t%" PRId64 " sectors (%" PRId64
             " MB)\nFile system:\t\tNTFS\n\nFormatting took %lu seconds.",
             sectors, SizeInMegabytes(sectors), seconds);
    return text;
}
