// Texts by number. Each subsystem adds the numbers its design names.
#include "platform/ui/resource_abi.h"
#include "platform/ui/win_types.h"

#include <cstring>

namespace {
struct Text {
    uint32_t id;
    const char* text;
};
const Text kTexts[] = {
    // The privacy tool's settings: a list file too large to read, and the kinds of its
    // activity records.
    {248, "There is not enough memory to read the list file."},
    {260, "Blocked"},
    {261, "Allowed"},
    {262, "Hidden"},
    {32130, "Demonstration Sheet"},
    {32131, "Demonstration Wizard"},
    {32132, "General"},
    {32133, "Options"},
    {32134, "Create a new disk"},
    {32135, "Choose the name and the size of the new disk."},
    // The product's texts on the splash screen.
    {32140, "Brevolt"},
    {32141, "HALVORN Secure Disks"},
    {32142, "Encrypted disks, shredding and trace cleanup"},
    {32143, "Copyright (C) Pellory. All rights reserved."},
    {32144, "1.0"},
    // The shredder engine's messages and the shredder profile's questions.
    {6013, "The cluster size of drive %s could not be determined."},
    {6014, "The shredder could not allocate its write buffer."},
    {6015, "The selected shred method is not available, or an unexpected error occurred."},
    {6016, "The temporary folder on drive %s could not be created."},
    {6017, "The free space of drive %s could not be determined."},
    {6018, "The directory entries of drive %s could not be wiped."},
    {6019, "Drive %s does not hold a FAT file system; its directory entries were not wiped."},
    {6020, "The file allocation table of drive %s is inconsistent; its directory entries were not wiped."},
    {6021, "Drive %s was in use by another program; its directory entries were not wiped."},
    {6022, "The shred task has nothing to shred."},
    {6023, "The temporary folder on drive %s could not be removed."},
    {6024, "The directory %s is in use; its deleted entries were left as they are."},
    {6025, "A temporary file could not be created."},
    {6026, "The stream %s could not be shredded."},
    {6030, "Do you really want to delete the selected shred method?"},
    {6031, "The method has no passes and cannot be saved. Do you want to leave without saving it?"},
};
constexpr uint32_t kCount = sizeof kTexts / sizeof kTexts[0];
HvResourceEntry g_entries[kCount];
HvResourceTable g_table = {HV_RESOURCE_MAGIC, 1, kCount, g_entries};
} // namespace

extern "C" __attribute__((visibility("default"))) const HvResourceTable* HvGetResourceTable(void) {
    static const bool filled = [] {
        for (uint32_t i = 0; i < kCount; ++i)
            g_entries[i] = HvResourceEntry{RT_STRING, 0, kTexts[i].id, nullptr, kTexts[i].text,
                                           static_cast<uint32_t>(strlen(kTexts[i].text)), 0, 0};
        return true;
    }();
    (void)filled;
    return &g_table;
}
