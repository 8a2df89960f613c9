// The list in which the user picks a disk or partition to encrypt: one row per disk
// ("Harddisk %d:"), one per partition under it (device path, drive letter, size, type
// name), an empty row after each disk. Devices are named as the driver names them
// ("\Device\Harddisk%d\Partition%d"); the platform's raw-device list says which block
// device or image each name stands for.
#pragma once

#include "platform/ui/win_types.h"

#include <cstdint>
#include <string>

// Fills the list view (a report list) and answers its row count (0 when it is no list).
int ListPartitionsToView(HWND listView, const char* pathFormat);

// Adds one row per floppy device that the raw-device list names ("\Device\Floppy%d" with
// the number put in): device path, drive letter, size and "Floppy". Answers the rows added.
int AddFloppyDevicesToList(HWND listView, const char* pathFormat);

// The name of a partition type byte ("FAT32", "Linux", "0x09"...).
std::string PartitionTypeName(uint8_t type);
// The size text of a partition length: "465 GB", "1.5 GB", "500 MB".
std::string PartitionSizeText(int64_t bytes);
