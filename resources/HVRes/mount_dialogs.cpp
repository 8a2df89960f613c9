// Dialog templates and texts of the components library's mount wizard, driver setup wizard,
// disk profile sheet, mount dialogs and volume properties dialog.
#include "platform/ui/resource_abi.h"
#include "platform/ui/win_types.h"

// Describes wizard pages, property pages and dialogs for mounting disks and setting up the driver,
// and registers them together with a few header texts. Rows of controls go into constant arrays,
// PAGE or DIALOG wraps an array in a template with external linkage, and the function at the end
// passes templates and texts to a callback. A new dialog therefore needs three things: an array, a
// PAGE or DIALOG line and a row in the registration list. Nothing here changes at run time, so the
// pointers passed on stay valid.
#define CHILD (WS_CHILD | WS_VISIBLE)
#define TAB (WS_CHILD | WS_VISIBLE | WS_TABSTOP)
#define CHECK (TAB | BS_AUTOCHECKBOX)
// WS_GROUP opens a radio group that runs in array order until the next control with WS_GROUP. The
// first button is the group's tab stop and the arrow keys reach the others, which is why RADIO has
// neither style.
#define RADIO_FIRST (TAB | WS_GROUP | BS_AUTORADIOBUTTON)
#define RADIO (CHILD | BS_AUTORADIOBUTTON)
#define PUSH (TAB | BS_PUSHBUTTON)
// Typed text is readable in this style; a password field must add ES_PASSWORD in its own row, as
// the 1218 fields do.
#define EDIT (TAB | ES_AUTOHSCROLL)
// Showing the selection always keeps the chosen row marked while the focus is on a button, so the
// user still sees what the button will act on.
#define LIST (TAB | WS_BORDER | LVS_REPORT | 0x0008 /* show selection always */ | LVS_SINGLESEL)
#define NOID 0xFFFF
// Yields two initialisers, the count and the array, which fill the last two members of a template.
// It needs the array itself: for a pointer the division would not give the number of rows.
#define COUNT(items) static_cast<uint16_t>(sizeof items / sizeof items[0]), items
// A page is a child window because a sheet hosts it. The word extern matters: a const at namespace
// scope is otherwise local to its file in C++, and other files could not link to the template.
#define PAGE(name, caption, w, h, items)                                                                     \
    extern const HvDialogTemplate name = {WS_CHILD | WS_CAPTION, 0, 0,           0, w, h, caption,           \
                                          "MS Shell Dlg",        8, COUNT(items)}
// A free-standing box: a popup with a title bar and system menu instead of a child window,
// otherwise filled like PAGE.
#define DIALOG(name, caption, w, h, items)                                                                   \
    extern const HvDialogTemplate name = {WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,                \
                                          0,                                                                 \
                                          0,                                                                 \
                                          0,                                                                 \
                                          w,                                                                 \
                                          h,                                                                 \
                                          caption,                                                           \
                                          "MS Shell Dlg",                                                    \
                                          8,                                                                 \
                                          COUNT(items)}

namespace {
// ---- mount wizard -----------------------------------------------------------------------------------
const HvDialogItem kMountWelcome[] = {
    {NOID, "Static", "Welcome to the Disk Mount Wizard", CHILD, 0, 7, 8, 300, 20},
    {NOID, "Static",
     "This wizard mounts a secure disk (a virtual disk file or a device) on a free drive letter, or "
     "dismounts a "
     "mounted one.\n\nClick Next to continue.",
     CHILD, 0, 7, 40, 300, 80},
};
// A template cannot carry a check mark, so neither choice is set until code checks one of them.
const HvDialogItem kMountOptions[] = {
    {NOID, "Static", "What do you want to do?", CHILD, 0, 21, 4, 260, 10},
    {2018, "Button", "&Mount a secure disk on a drive letter", RADIO_FIRST, 0, 28, 22, 250, 10},
    {2023, "Button", "&Dismount a mounted secure disk", RADIO, 0, 28, 40, 250, 10},
};
// The edit field and button between the two radio buttons have no WS_GROUP, so 1076 and 2012 stay
// in one group and exclude each other. A WS_GROUP on 1031 or 1078 would split them and let both be
// checked. Fields and buttons are centred on each other: 19 + 12 / 2 and 18 + 14 / 2 are both 25.
const HvDialogItem kMountFile[] = {
    {1076, "Button", "Virtual disk &file:", RADIO_FIRST, 0, 21, 6, 120, 10},
    {1031, "Edit", "", EDIT, WS_EX_CLIENTEDGE, 30, 19, 200, 12},
    {1078, "Button", "&Browse...", PUSH, 0, 236, 18, 50, 14},
    {2012, "Button", "&Device or partition:", RADIO, 0, 21, 40, 120, 10},
    {1032, "Edit", "", EDIT | ES_READONLY, WS_EX_CLIENTEDGE, 30, 53, 200, 12},
    {1097, "Button", "&Select...", PUSH, 0, 236, 52, 50, 14},
};
// The label must stay directly before 1218, since its access key moves the focus to the next
// control in the array.
const HvDialogItem kMountPass[] = {
    {NOID, "Static", "&Passphrase:", CHILD, 0, 21, 8, 60, 8},
    {1218, "Edit", "", EDIT | ES_PASSWORD, WS_EX_CLIENTEDGE, 84, 6, 190, 12},
    {2039, "Button", "&Cache the passphrase in the driver", CHECK, 0, 84, 26, 190, 10},
};
// The radio buttons and the list have the numbers 1010, 1021 and 1033, as on the legacy disk
// drives page. The text 2045 has a number too, so code can replace it at run time.
const HvDialogItem kMountList[] = {
    {1010, "Button", "&Available drives", RADIO_FIRST, 0, 14, 2, 100, 10},
    {1021, "Button", "&Mounted drives", RADIO, 0, 120, 2, 100, 10},
    {1033, "SysListView32", "", LIST, WS_EX_CLIENTEDGE, 14, 16, 290, 70},
    {2045, "Static", "Select a drive letter.", CHILD, 0, 14, 92, 220, 10},
    {2056, "Button", "&Properties", PUSH, 0, 244, 90, 60, 14},
};
// The finish pages of the mount and driver wizards share their controls.
const HvDialogItem kTaskFinish[] = {
    {1037, "Static", "Completing the wizard", CHILD, 0, 7, 8, 300, 12},
    {1060, "Static", "Please wait while the wizard works through the tasks below.", CHILD, 0, 7, 24, 300, 18},
    {1191, "SysListView32", "", LIST, WS_EX_CLIENTEDGE, 7, 44, 300, 88},
    {1087, "msctls_progress32", "", CHILD, 0, 7, 136, 300, 8},
    {1042, "Button", "", PUSH, 0, 7, 150, 20, 18},
    {1059, "Static", "www.pellory.example", CHILD, 0, 32, 154, 200, 10},
};
// ---- driver setup wizard ----------------------------------------------------------------------------
const HvDialogItem kDriverWelcome[] = {
    {NOID, "Static", "Welcome to the Halvorn Driver Setup Wizard", CHILD, 0, 7, 8, 300, 20},
    {NOID, "Static",
     "This wizard installs the Halvorn Driver Services or removes them.\n\nAll secure disks must be "
     "dismounted "
     "first.\n\nClick Next to continue.",
     CHILD, 0, 7, 40, 300, 80},
};
// Text 1060 starts empty and shows nothing until code fills it; it reaches down to 60 + 76 = 136
// of the page's 143 units.
const HvDialogItem kDriverOptions[] = {
    {NOID, "Static", "What do you want to do?", CHILD, 0, 21, 4, 260, 10},
    {1198, "Button", "&Install the Halvorn Driver Services", RADIO_FIRST, 0, 28, 22, 250, 10},
    {1199, "Button", "&Uninstall the Halvorn Driver Services", RADIO, 0, 28, 40, 250, 10},
    // Why both choices are locked, for a user who may not change the driver services.
    {1060, "Static", "", CHILD, 0, 21, 60, 280, 76},
};
// ---- disk profile sheet -----------------------------------------------------------------------------
const HvDialogItem kDiskExplorer[] = {
    {1033, "SysListView32", "", LIST, WS_EX_CLIENTEDGE, 7, 7, 236, 124},
    {1042, "Button", "&Mount", PUSH, 0, 7, 137, 44, 18},
    {2076, "Button", "&Dismount", PUSH, 0, 55, 137, 44, 18},
    {2014, "Button", "P&roperties", PUSH, 0, 103, 137, 44, 18},
    {1000, "Button", "&Space", PUSH, 0, 151, 137, 44, 18},
    {1014, "Button", "&Open C:", PUSH, 0, 199, 137, 44, 18},
};
// The check box stands before the WS_GROUP of 1082 and so outside the radio group. The folder
// field is read-only: its text is set by code, not typed. The combo boxes' height of 80 includes
// the dropped list.
const HvDialogItem kProfileOptions[] = {
    {1084, "Button", "&Quick encryption of new disks", CHECK, 0, 7, 7, 236, 10},
    {NOID, "Static", "&Encryption algorithm:", CHILD, 0, 7, 26, 90, 8},
    {1038, "ComboBox", "", TAB | CBS_DROPDOWNLIST | WS_VSCROLL, 0, 100, 24, 143, 80},
    {NOID, "Static", "Random &pool size:", CHILD, 0, 7, 44, 90, 8},
    {1143, "ComboBox", "", TAB | CBS_DROPDOWNLIST | WS_VSCROLL, 0, 100, 42, 143, 80},
    {NOID, "Static", "Virtual disk folder:", CHILD, 0, 7, 62, 90, 8},
    {1032, "Edit", "", EDIT | ES_READONLY, WS_EX_CLIENTEDGE, 7, 73, 236, 12},
    {1082, "Button", "&Browse for each new disk file", RADIO_FIRST, 0, 7, 92, 236, 10},
    {1083, "Button", "&Type disk names; keep the files in the virtual disk folder", RADIO, 0, 7, 106, 236,
     10},
};
// The driver text's longest line, its tab included, takes one row.
const HvDialogItem kProfileInfo[] = {
    {2093, "Edit", "", TAB | WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_READONLY, WS_EX_CLIENTEDGE, 7, 7, 266,
     110},
    {1118, "Static", "More about this computer:", CHILD, 0, 7, 126, 150, 10},
    {2071, "Button", "System &Information", PUSH, 0, 193, 122, 80, 18},
};
// ---- dialogs ------------------------------------------------------------------------------------------
const HvDialogItem kFastMount[] = {
    {1076, "Button", "Virtual disk &file:", RADIO_FIRST, 0, 7, 6, 120, 10},
    {1031, "Edit", "", EDIT, WS_EX_CLIENTEDGE, 16, 18, 190, 12},
    {1078, "Button", "&Browse...", PUSH, 0, 210, 17, 50, 14},
    {2012, "Button", "&Device or partition:", RADIO, 0, 7, 36, 120, 10},
    {1032, "Edit", "", EDIT | ES_READONLY, WS_EX_CLIENTEDGE, 16, 48, 190, 12},
    {1097, "Button", "&Select...", PUSH, 0, 210, 47, 50, 14},
    {1061, "Static", "Drive letter:", CHILD, 0, 7, 70, 60, 8},
    {1001, "ComboBox", "", TAB | CBS_DROPDOWNLIST | WS_VSCROLL, 0, 70, 68, 60, 80},
    {1060, "Static", "Password:", CHILD, 0, 7, 88, 60, 8},
    {1218, "Edit", "", EDIT | ES_PASSWORD, WS_EX_CLIENTEDGE, 70, 86, 136, 12},
    {IDOK, "Button", "&Mount", TAB | BS_DEFPUSHBUTTON, 0, 156, 108, 50, 14},
    {IDCANCEL, "Button", "Cancel", PUSH, 0, 210, 108, 50, 14},
};
// Takes a file only, so the radio buttons and the device field of the previous dialog are absent;
// the remaining fields keep its numbers 1031, 1078, 1001 and 1218.
const HvDialogItem kSimpleMount[] = {
    {NOID, "Static", "Virtual disk &file:", CHILD, 0, 7, 8, 60, 8},
    {1031, "Edit", "", EDIT, WS_EX_CLIENTEDGE, 70, 6, 136, 12},
    {1078, "Button", "&Browse...", PUSH, 0, 210, 5, 50, 14},
    {NOID, "Static", "&Drive letter:", CHILD, 0, 7, 28, 60, 8},
    {1001, "ComboBox", "", TAB | CBS_DROPDOWNLIST | WS_VSCROLL, 0, 70, 26, 60, 80},
    {NOID, "Static", "&Password:", CHILD, 0, 7, 48, 60, 8},
    {1218, "Edit", "", EDIT | ES_PASSWORD, WS_EX_CLIENTEDGE, 70, 46, 136, 12},
    {IDOK, "Button", "&Launch", TAB | BS_DEFPUSHBUTTON, 0, 156, 68, 50, 14},
    {IDCANCEL, "Button", "Cancel", PUSH, 0, 210, 68, 50, 14},
};
// Mount is the default button but has the number 1042, so Enter arrives as command 1042 and not as
// IDOK. The Close button is IDCANCEL, which Esc sends as well.
const HvDialogItem kQuickMount[] = {
    {NOID, "Static", "&Secure disk:", CHILD, 0, 7, 8, 60, 8},
    {1000, "ComboBox", "", TAB | CBS_DROPDOWNLIST | WS_VSCROLL, 0, 70, 6, 190, 80},
    {NOID, "Static", "&Drive letter:", CHILD, 0, 7, 28, 60, 8},
    {1001, "ComboBox", "", TAB | CBS_DROPDOWNLIST | WS_VSCROLL, 0, 70, 26, 60, 80},
    {NOID, "Static", "&Password:", CHILD, 0, 7, 48, 60, 8},
    {1218, "Edit", "", EDIT | ES_PASSWORD, WS_EX_CLIENTEDGE, 70, 46, 136, 12},
    {1042, "Button", "&Mount", TAB | BS_DEFPUSHBUTTON, 0, 156, 68, 50, 14},
    {IDCANCEL, "Button", "Close", PUSH, 0, 210, 68, 50, 14},
};
// Without a Cancel button the dialog can still receive IDCANCEL, because Esc and the title bar's
// close box send it.
const HvDialogItem kVolumeProperties[] = {
    {1030, "SysListView32", "", LIST, WS_EX_CLIENTEDGE, 7, 7, 250, 150},
    {IDOK, "Button", "OK", TAB | BS_DEFPUSHBUTTON, 0, 207, 163, 50, 14},
};
} // namespace

// The welcome and finish pages are 193 units high and the pages between them 143, the usual Wizard
// 97 sizes: the 50 units less leave room for the header above an inner page.
PAGE(hvres_dlg_mount_welcome, "Disk Mount Wizard", 317, 193, kMountWelcome);
PAGE(hvres_dlg_mount_options, "Disk Mount Wizard", 317, 143, kMountOptions);
PAGE(hvres_dlg_mount_file, "Disk Mount Wizard", 317, 143, kMountFile);
PAGE(hvres_dlg_mount_pass, "Disk Mount Wizard", 317, 143, kMountPass);
PAGE(hvres_dlg_mount_list, "Disk Mount Wizard", 317, 143, kMountList);
// Shares its item array with hvres_dlg_driver_finish, so a change to kTaskFinish alters both
// wizards.
PAGE(hvres_dlg_mount_finish, "Disk Mount Wizard", 317, 193, kTaskFinish);
PAGE(hvres_dlg_driver_welcome, "Halvorn Driver Setup Wizard", 317, 193, kDriverWelcome);
PAGE(hvres_dlg_driver_options, "Halvorn Driver Setup Wizard", 317, 143, kDriverOptions);
PAGE(hvres_dlg_driver_finish, "Halvorn Driver Setup Wizard", 317, 193, kTaskFinish);
// The size is the content plus a margin of 7: 199 + 44 + 7 = 250 across and 137 + 18 + 7 = 162
// down.
PAGE(hvres_dlg_disk_explorer, "Disk Drives", 250, 162, kDiskExplorer);
PAGE(hvres_dlg_profile_options, "System Options", 250, 162, kProfileOptions);
// Wider than the other two profile pages to hold the text field: 7 + 266 + 7 = 280.
PAGE(hvres_dlg_profile_info, "Driver Information", 280, 162, kProfileInfo);
DIALOG(hvres_dlg_fast_mount, "Mount Secure Disk", 267, 129, kFastMount);
DIALOG(hvres_dlg_simple_mount, "Launch the Secure Disk", 267, 89, kSimpleMount);
DIALOG(hvres_dlg_quick_mount, "Quick Mount", 267, 89, kQuickMount);
DIALOG(hvres_dlg_volume_properties, "Secue Disk Properties", 264, 184, kVolumeProperties);

namespace {
// The unnamed namespace keeps this type apart from types of the same name in other source files.
struct Text {
    uint32_t id;
    const char* text;
};
// Header texts of the wizard pages, by number (the passphrase and location pages share theirs
// with the creation wizard's, added with its texts).
const Text kTexts[] = {
    {191, "Driver Setup"},
    {195, "Choose whether to install or to remove the Halvorn Driver Services."},
    {200, "Drive Letter"},
    {204, "Mount or Dismount"},
    {207, "Choose whether to mount a secure disk or to dismount a mounted one."},
    {246, "Select the drive letter of the secure disk."},
};
} // namespace

// Adds this file's templates and texts to the table (called by its filler).
void HvResAddMountResources(void (*add)(uint16_t type, uint32_t id, const void* data, uint32_t size)) {
    // Pairs each template with the number it is opened by. A template left out here still compiles
    // and links but is not added to the table by this function. The numbers are plain literals, so
    // code that opens a dialog has to use the same value.
    const struct {
        uint32_t id;
        const HvDialogTemplate* dialog;
    } dialogs[] = {
        {30021, &hvres_dlg_mount_welcome},   {30022, &hvres_dlg_mount_options},
        {30023, &hvres_dlg_mount_file},      {30024, &hvres_dlg_mount_pass},
        {30025, &hvres_dlg_mount_list},      {30026, &hvres_dlg_mount_finish},
        {30018, &hvres_dlg_driver_welcome},  {30019, &hvres_dlg_driver_options},
        {30020, &hvres_dlg_driver_finish},   {30066, &hvres_dlg_disk_explorer},
        {30027, &hvres_dlg_profile_options}, {4237, &hvres_dlg_profile_info},
        {142, &hvres_dlg_fast_mount},        {30063, &hvres_dlg_simple_mount},
        {30036, &hvres_dlg_quick_mount},     {129, &hvres_dlg_volume_properties},
    };
    // The size is taken through the pointer, which gives the template's size; sizeof d.dialog
    // would give only that of a pointer.
    for (const auto& d : dialogs)
        add(RT_DIALOG, d.id, d.dialog, sizeof *d.dialog);
    // The length leaves out the terminating zero: "Drive Letter" is added with size 12. Texts go
    // in under RT_STRING, apart from the dialogs' numbers.
    for (const Text& t : kTexts)
        add(RT_STRING, t.id, t.text, static_cast<uint32_t>(__builtin_strlen(t.text)));
}
