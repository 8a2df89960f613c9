// Resources of the legacy disk creation wizard: the device choice (template 154) and the
// numbered texts of the creation, the size page and the target's size.
#include "platform/ui/resource_abi.h"
#include "platform/ui/win_types.h"

#include <cstring>
#include <iterator>

#define CHILD (WS_CHILD | WS_VISIBLE)
#define TAB (WS_CHILD | WS_VISIBLE | WS_TABSTOP)
#define NOID 0xFFFF


namespace {
// 154: the device (partition or floppy) a legacy volume is made on or mounted from. OK and
// Cancel are icon buttons.
const HvDialogItem kDeviceSelect[] = {
    {NOID, "Static", "Select the device or partition:", CHILD, 0, 7, 9, 200, 10},
    {25015, "ComboBox", "", TAB | CBS_DROPDOWNLIST | WS_VSCROLL, 0, 7, 21, 206, 80},
    {IDOK, "Button", "OK", TAB | BS_OWNERDRAW, 0, 127, 42, 40, 20},
    {IDCANCEL, "Button", "Cancel", TAB | BS_OWNERDRAW, 0, 173, 42, 40, 20},
};
const HvDialogTemplate kDeviceSelectDialog = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 0, 220, 70, "Select Device", "MS Shell Dlg", 8,
    static_cast<uint16_t>(std::size(kDeviceSelect)), kDeviceSelect};

struct Text {
    uint32_t id;
    const char* text;
};
// 51 to 53 together are the statistics of a new volume, filled in this order: heads, sectors
// per track, media descriptor, total sectors, FATs, FAT type, sectors per cluster, sectors per
// FAT, clusters, root entries, serial number, the label phrase (54 or 55) and milliseconds.
const Text kTexts[] = {
    {51, "The virtual disk was created.\n\nHeads: %s\nSectors per track: %s\nMedia descriptor: %s\n"},
    {52, "Total sectors: %s\nNumber of FATs: %s\nFAT type: FAT%s\nSectors per cluster: %s\nSectors per FAT: %s\n"},
    {53, "Clusters: %s\nRoot directory entries: %s\nSerial number: %s\n%s\nTime taken: %s ms"},
    {54, "The volume has no label."},
    {55, "Volume label: %s"},
    {65, "Free space on %s: %s MB"},
    {66, "The size of the target cannot be read."},
    {69, "Size of the device %s: %s MB"},
    {86, "The device is too large for a virtual disk."},
    {87, "The device has no room for a virtual disk."},
};
} // namespace

// Adds this file's template and texts (the Cancel icon, 147, is the shredder's) to the table (called by its filler).
void HvResAddLegacyCreationResources(void (*add)(uint16_t type, uint32_t id, const void* data, uint32_t size)) {
    add(RT_DIALOG, 154, &kDeviceSelectDialog, sizeof kDeviceSelectDialog);
    for (const Text& t : kTexts)
        add(RT_STRING, t.id, t.text, static_cast<uint32_t>(strlen(t.text)));
}
