// Dialog templates of the components library (numbers and control ids as its dialogs use
// them): the configuration sheet's three pages, the disk space dialog and the format dialog.
#include "platform/ui/resource_abi.h"
#include "platform/ui/win_types.h"

#define CHILD (WS_CHILD | WS_VISIBLE)
#define TAB (WS_CHILD | WS_VISIBLE | WS_TABSTOP)
#define CHECK (TAB | BS_AUTOCHECKBOX)
#define NOID 0xFFFF

namespace {
// 30050: general settings page.
const HvDialogItem kGeneralSettings[] = {
    {NOID, "Static", "These settings apply to your secure disks.", CHILD, 0, 7, 7, 236, 10},
    {1255, "Button", "&Mount my secure disks when I log on", CHECK, 0, 14, 24, 222, 10},
    {1253, "Button", "Use &quick format for new disks", CHECK, 0, 14, 40, 222, 10},
    {1254, "Button", "&Shred the disk cache when a disk is closed", CHECK, 0, 14, 56, 222, 10},
    {1257, "Button", "&Detect my smartcard or token automatically", CHECK, 0, 14, 72, 222, 10},
};
// 30048: shredder settings page.
const HvDialogItem kShredderSettings[] = {
    {1052, "Button", "&Enable the shredder on the desktop", CHECK, 0, 7, 7, 236, 10},
    {1053, "Button", "Gather extra &randomness at start (slower)", CHECK, 0, 7, 21, 236, 10},
    {NOID, "Button", "Results", CHILD | BS_GROUPBOX, 0, 7, 36, 236, 62},
    {1045, "Button", "Show results after wiping &unused space", CHECK, 0, 14, 48, 222, 10},
    {1044, "Button", "Show results after shredding &files", CHECK, 0, 14, 61, 222, 10},
    {1043, "Button", "Show results &only when something failed", CHECK, 0, 14, 74, 222, 10},
    {1040, "Button", "Show the results &dialog", CHECK, 0, 14, 87, 222, 10},
    {1039, "Button", "&Clear the swap space at shutdown (administrators)", CHECK, 0, 7, 104, 236, 10},
};
// 30061: driver settings page.
const HvDialogItem kDriverSettings[] = {
    {NOID, "Static", "These options apply until the window is closed.", CHILD, 0, 7, 7, 236, 10},
    {1031, "Button", "&Cache passwords in the driver", CHECK, 0, 14, 24, 222, 10},
    {1033, "Button", "Mount disks &read-only", CHECK, 0, 14, 38, 222, 10},
    {1003, "Button", "Mount disks as &removable media", CHECK, 0, 14, 52, 222, 10},
    {1004, "Button", "Try the &backup header", CHECK, 0, 14, 66, 222, 10},
    {1029, "Button", "&Wipe cached passwords when all disks are closed", CHECK, 0, 14, 80, 222, 10},
    {1030, "Button", "&Beep when all disks are closed", CHECK, 0, 14, 94, 222, 10},
};
// 30067: disk space information.
const HvDialogItem kDiskSpace[] = {
    {NOID, "Static", "Select a Drive:", CHILD, 0, 7, 7, 80, 10},
    {1003, "ComboBox", "", TAB | CBS_DROPDOWNLIST | WS_VSCROLL, 0, 6, 18, 114, 88},
    // The chart paints itself (a class of the suite's own).
    {1000, "DiskSpaceChart", "", CHILD | WS_BORDER, 0, 7, 38, 174, 165},
    {IDOK, "Button", "OK", TAB | BS_DEFPUSHBUTTON, 0, 131, 210, 50, 14},
};
// 30070: format a drive.
const HvDialogItem kFormatDrive[] = {
    {NOID, "Static", "&Volume label:", CHILD, 0, 7, 9, 60, 8},
    {1001, "Edit", "", TAB | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, 70, 7, 123, 12},
    {NOID, "Static", "File system:  FAT", CHILD, 0, 7, 26, 186, 8},
    {1002, "Button", "&Quick format (the data area is not overwritten)", CHECK, 0, 7, 40, 186, 10},
    {1003, "msctls_progress32", "", CHILD, 0, 7, 58, 186, 10},
    {1004, "Static", "", CHILD, 0, 7, 72, 186, 8},
    {IDOK, "Button", "&Start", TAB | BS_DEFPUSHBUTTON, 0, 89, 88, 50, 14},
    {IDCANCEL, "Button", "Close", TAB | BS_PUSHBUTTON, 0, 143, 88, 50, 14},
};
} // namespace

extern const HvDialogTemplate hvres_dlg_general_settings = {
    WS_CHILD | WS_CAPTION, 0, 0, 0, 250, 120, "General", "MS Shell Dlg", 8, 5, kGeneralSettings};
extern const HvDialogTemplate hvres_dlg_shredder_settings = {
    WS_CHILD | WS_CAPTION, 0, 0, 0, 250, 120, "Shredder", "MS Shell Dlg", 8, 8, kShredderSettings};
extern const HvDialogTemplate hvres_dlg_driver_settings = {
    WS_CHILD | WS_CAPTION, 0, 0, 0, 250, 120, "Driver", "MS Shell Dlg", 8, 7, kDriverSettings};
extern const HvDialogTemplate hvres_dlg_disk_space = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 0, 188, 231, "Disk Space Information", "MS Sans Serif", 8,
    4, kDiskSpace};
extern const HvDialogTemplate hvres_dlg_format_drive = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 0, 200, 109, "Format", "MS Shell Dlg", 8, 8, kFormatDrive};
