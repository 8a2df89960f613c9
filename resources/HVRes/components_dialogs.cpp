// Dialog templates of the components library (numbers and control ids as its dialogs use
// them): the configuration sheet's three pages, the disk space dialog and the format dialog.
#include "platform/ui/resource_abi.h"
#include "platform/ui/win_types.h"

// Defines settings pages and popup dialogs as constant data: private arrays of controls, and below
// them the exported templates that point to them. A control id is unique only within its own
// template; 1003 is a check box on the driver page, a drop-down list in the disk space dialog and
// a progress bar in the format dialog. Array order gives the tab order, and the & in a label sends
// the focus to the next control that can take it, so a label has to stay directly before its
// field. The item counts in the templates are written by hand and must follow every change to an
// array.
#define CHILD (WS_CHILD | WS_VISIBLE)
#define TAB (WS_CHILD | WS_VISIBLE | WS_TABSTOP)
// BS_AUTOCHECKBOX flips its own mark on a click, so the dialog code need not toggle it and can
// simply read the state.
#define CHECK (TAB | BS_AUTOCHECKBOX)
// Marks controls that share one id, such as labels and the group box; a lookup by id cannot single
// out one of them, so a text that has to change at run time needs a number of its own.
#define NOID 0xFFFF
// The same as TAB without WS_VISIBLE. A hidden button gets no clicks and is skipped by the Tab
// key, but keeps WS_TABSTOP, so showing it is enough to bring it into the tab order.
#define HIDDEN (WS_CHILD | WS_TABSTOP)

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
    {1039, "Button", "&Clear the swap space at shutdown", CHECK, 0, 7, 104, 236, 10},
    {1041, "Static",
     "Not available on this system: nothing here clears the swap space at shutdown; encrypted swap "
     "keeps it unreadable.",
     CHILD, 0, 18, 116, 225, 26},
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
// ---- briefcases ----
#define PASSWORD (TAB | ES_AUTOHSCROLL | ES_PASSWORD)
// Keeps the selected row highlighted after the focus has left the list. In both managers below,
// pressing an action button moves the focus, and the row would otherwise look unselected.
#define LVS_SHOWSELALWAYS 0x0008
// 30064: create a briefcase.
const HvDialogItem kBriefcaseCreate[] = {
    {NOID, "Static", "Briefcase &name:", CHILD, 0, 7, 9, 80, 8},
    {1031, "Edit", "", TAB | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, 90, 7, 143, 12},
    {NOID, "Static", "&Password:", CHILD, 0, 7, 27, 80, 8},
    {1218, "Edit", "", PASSWORD, WS_EX_CLIENTEDGE, 90, 25, 143, 12},
    {NOID, "Static", "&Confirm password:", CHILD, 0, 7, 45, 80, 8},
    {1219, "Edit", "", PASSWORD, WS_EX_CLIENTEDGE, 90, 43, 143, 12},
    {NOID, "Static", "&Size (MB, at most 500):", CHILD, 0, 7, 63, 80, 8},
    {1206, "Edit", "", TAB | ES_AUTOHSCROLL | ES_NUMBER, WS_EX_CLIENTEDGE, 90, 61, 50, 12},
    {IDOK, "Button", "&Create", TAB | BS_DEFPUSHBUTTON, 0, 129, 84, 50, 14},
    {IDCANCEL, "Button", "Cancel", TAB | BS_PUSHBUTTON, 0, 183, 84, 50, 14},
};
// 1077: a briefcase's password.
const HvDialogItem kPasswordEntry[] = {
    {NOID, "Static", "Enter the &password of the briefcase:", CHILD, 0, 7, 7, 186, 8},
    {1218, "Edit", "", PASSWORD, WS_EX_CLIENTEDGE, 7, 18, 186, 12},
    {1065, "Button", "Open &read-only", CHECK, 0, 7, 36, 186, 10},
    {IDOK, "Button", "OK", TAB | BS_DEFPUSHBUTTON, 0, 89, 52, 50, 14},
    {IDCANCEL, "Button", "Cancel", TAB | BS_PUSHBUTTON, 0, 143, 52, 50, 14},
};
// 1078: an imported briefcase's description.
const HvDialogItem kBriefcaseInput[] = {
    {NOID, "Static", "Enter a &description for the imported briefcase:", CHILD, 0, 7, 7, 186, 8},
    {1024, "Edit", "", TAB | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, 7, 18, 186, 12},
    {IDOK, "Button", "OK", TAB | BS_DEFPUSHBUTTON, 0, 89, 38, 50, 14},
    {IDCANCEL, "Button", "Cancel", TAB | BS_PUSHBUTTON, 0, 143, 38, 50, 14},
};
// 1079: change a briefcase's password.
const HvDialogItem kChangePassword[] = {
    {NOID, "Static", "&Old password:", CHILD, 0, 7, 9, 80, 8},
    {1208, "Edit", "", PASSWORD, WS_EX_CLIENTEDGE, 90, 7, 103, 12},
    {NOID, "Static", "&New password:", CHILD, 0, 7, 27, 80, 8},
    {2060, "Edit", "", PASSWORD, WS_EX_CLIENTEDGE, 90, 25, 103, 12},
    {NOID, "Static", "&Confirm new password:", CHILD, 0, 7, 45, 80, 8},
    {2079, "Edit", "", PASSWORD, WS_EX_CLIENTEDGE, 90, 43, 103, 12},
    {IDOK, "Button", "OK", TAB | BS_DEFPUSHBUTTON, 0, 89, 64, 50, 14},
    {IDCANCEL, "Button", "Cancel", TAB | BS_PUSHBUTTON, 0, 143, 64, 50, 14},
};
// 1149: briefcase options.
const HvDialogItem kBriefcaseOptions[] = {
    {1065, "Button", "&Open the QUOVAN Manager window at startup", CHECK, 0, 7, 7, 226, 10},
    {1066, "Button", "Close briefcases when the computer is &idle", CHECK, 0, 7, 21, 226, 10},
    {1209, "Button", "Clear the password &cache when closing", CHECK, 0, 7, 35, 226, 10},
    {1210, "Button", "Close &Explorer windows of a closed briefcase", CHECK, 0, 7, 49, 226, 10},
    {IDOK, "Button", "OK", TAB | BS_DEFPUSHBUTTON, 0, 129, 68, 50, 14},
    {IDCANCEL, "Button", "Cancel", TAB | BS_PUSHBUTTON, 0, 183, 68, 50, 14},
};
// 30071: the briefcase manager; one action button shows at a time (the dialog shows the
// mode's own; the others start hidden, all in one place).
const HvDialogItem kBriefcaseManager[] = {
    {1033, "SysListView32", "", TAB | WS_BORDER | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS, WS_EX_CLIENTEDGE,
     7, 7, 300, 110},
    {1090, "Button", "&Import", TAB, 0, 7, 124, 60, 18},
    {1085, "Button", "&Restore", HIDDEN, 0, 7, 124, 60, 18},
    {1082, "Button", "&Open", HIDDEN, 0, 7, 124, 60, 18},
    {1073, "Button", "&Export", HIDDEN, 0, 7, 124, 60, 18},
    {1083, "Button", "Clo&se", HIDDEN, 0, 7, 124, 60, 18},
    {1084, "Button", "&Backup", HIDDEN, 0, 7, 124, 60, 18},
    {1051, "Button", "S&hred", HIDDEN, 0, 7, 124, 60, 18},
    {1086, "Button", "&Change", HIDDEN, 0, 7, 124, 60, 18},
    {1087, "Button", "&Help", TAB, 0, 177, 124, 60, 18},
    // "Close" is the close-a-briefcase action here: the dialog's own button says Exit.
    {IDOK, "Button", "E&xit", TAB, 0, 247, 124, 60, 18},
};
// 30072: the auto-mount manager and the media pack (the pack's buttons start hidden).
const HvDialogItem kAutoMountManager[] = {
    {1033, "SysListView32", "", TAB | WS_BORDER | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS, WS_EX_CLIENTEDGE,
     7, 7, 300, 110},
    {1090, "Button", "&Register", TAB, 0, 7, 124, 56, 18},
    {1082, "Button", "&Mount", TAB, 0, 67, 124, 56, 18},
    {1083, "Button", "&Dismount", TAB, 0, 127, 124, 56, 18},
    {1051, "Button", "De-re&gister", TAB, 0, 187, 124, 56, 18},
    {1052, "Button", "&Copy to Folder", HIDDEN, 0, 7, 124, 70, 18},
    {1053, "Button", "&Burn", HIDDEN, 0, 81, 124, 56, 18},
    {IDOK, "Button", "Close", TAB, 0, 251, 124, 56, 18},
};
} // namespace

// The count of 10 is four label and field pairs plus two buttons. ES_NUMBER stops letters being
// typed into the size field, but the limit of 500 stands only in the label's text, so the range
// has to be checked in code.
extern const HvDialogTemplate hvres_dlg_briefcase_create = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 0, 240, 105, "Create Briefcase", "MS Shell Dlg", 8, 10,
    kBriefcaseCreate};
// The password field has the same id, 1218, as in the create dialog above. Enter presses OK
// through BS_DEFPUSHBUTTON, and Escape sends IDCANCEL.
extern const HvDialogTemplate hvres_dlg_password_entry = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 0, 200, 73, "Password", "MS Shell Dlg", 8, 5,
    kPasswordEntry};
// The height leaves a margin of 7 units under the buttons: they start at 38 and are 14 high, so 38
// + 14 + 7 = 59. A row added above them moves both the buttons and this number.
extern const HvDialogTemplate hvres_dlg_briefcase_input = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 0, 200, 59, "Briefcase Description", "MS Shell Dlg", 8,
    4, kBriefcaseInput};
// Three label and field pairs and two buttons make 8. The old, new and confirming fields are 1208,
// 2060 and 2079, which differ from the password ids of the other briefcase dialogs, so code that
// reads the fields cannot be shared by id alone.
extern const HvDialogTemplate hvres_dlg_briefcase_change_password = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 0, 200, 85, "Change Password", "MS Shell Dlg", 8, 8,
    kChangePassword};
// The four check boxes start unmarked, since a template cannot carry their state; code has to set
// the marks before the user sees them. Id 1065 means something else here than in the password
// dialog, where it is the read-only box.
extern const HvDialogTemplate hvres_dlg_briefcase_options = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 0, 240, 89, "Briefcase Options", "MS Shell Dlg", 8, 6,
    kBriefcaseOptions};
// All 11 entries count, hidden ones included. Import and the seven hidden buttons share the
// rectangle at 7, 124, so whoever shows one of them must hide the one before it. No button has
// BS_DEFPUSHBUTTON, so the template names no default action for Enter.
extern const HvDialogTemplate hvres_dlg_briefcase_manager = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 0, 314, 149, "Briefcase Manager", "MS Shell Dlg", 8, 11,
    kBriefcaseManager};
// The two hidden buttons cover 7 to 77 and 81 to 137 and so overlap Register, Mount and Dismount,
// which lie between 7 and 183. Those three have to be hidden before the pack's buttons are shown.
extern const HvDialogTemplate hvres_dlg_auto_mount_manager = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 0, 314, 149, "Auto Mount Manager", "MS Shell Dlg", 8, 8,
    kAutoMountManager};

// WS_CHILD without WS_VISIBLE lets a host window create the page hidden and show it when its turn
// comes. The caption is the title that a property sheet puts on the page's tab.
extern const HvDialogTemplate hvres_dlg_general_settings = {
    WS_CHILD | WS_CAPTION, 0, 0, 0, 250, 120, "General", "MS Shell Dlg", 8, 5, kGeneralSettings};
// The count of 9 includes the group box and the note under the swap option. The box spans 36 to 98
// and so frames the four result options, the last of which ends at 97; it only draws a frame, and
// the options are not its children.
extern const HvDialogTemplate hvres_dlg_shredder_settings = {
    WS_CHILD | WS_CAPTION, 0, 0, 0, 250, 146, "Shredder", "MS Shell Dlg", 8, 9, kShredderSettings};
// One heading and six check boxes make 7. The page is 250 wide because the heading ends at 7 + 236
// = 243 and the right margin is 7.
extern const HvDialogTemplate hvres_dlg_driver_settings = {
    WS_CHILD | WS_CAPTION, 0, 0, 0, 250, 120, "Driver", "MS Shell Dlg", 8, 7, kDriverSettings};
// DiskSpaceChart has to be a registered window class before this dialog is created, because
// Windows refuses to create a dialog holding an unknown class. The font differs from the other
// templates, and dialog units are scaled by the font, so equal numbers may give other pixel sizes
// here.
extern const HvDialogTemplate hvres_dlg_disk_space = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 0, 188, 231, "Disk Space Information", "MS Sans Serif", 8,
    4, kDiskSpace};
// The progress bar and the text line below it (1003 and 1004) start empty and are for code to
// fill. The bar's class comes from the common controls library, which must be loaded before the
// dialog is created.
extern const HvDialogTemplate hvres_dlg_format_drive = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 0, 200, 109, "Format", "MS Shell Dlg", 8, 8, kFormatDrive};
