// Dialog templates of the UI extension library's legacy disk profile: the disk drives page
// and the old change-password dialog.
#include "platform/ui/resource_abi.h"
#include "platform/ui/win_types.h"

// Lays out a disk drives page and a change-password dialog as constant tables and hands both to a
// callback as dialog resources. The style macros feed the item rows, COUNT ties each row array to
// its template, and the function at the end passes the two templates on. The data is static and
// constant, so the pointers handed over stay valid for the whole run.
#define CHILD (WS_CHILD | WS_VISIBLE)
#define TAB (WS_CHILD | WS_VISIBLE | WS_TABSTOP)
#define RADIO_FIRST (TAB | WS_GROUP | BS_AUTORADIOBUTTON)
#define RADIO (CHILD | BS_AUTORADIOBUTTON)
#define PUSH (TAB | BS_PUSHBUTTON)
// The password style is built in, so a field for plain text cannot use EDIT here.
#define EDIT (TAB | ES_AUTOHSCROLL | ES_PASSWORD)
#define LIST (TAB | WS_BORDER | LVS_REPORT | 0x0008 /* show selection always */ | LVS_SINGLESEL)
#define NOID 0xFFFF
// Expands to two initialisers, the item count and the array, so it must come last in a template.
#define COUNT(items) static_cast<uint16_t>(sizeof items / sizeof items[0]), items

namespace {
const HvDialogItem kProfileDrives[] = {
    {2045, "Static", "Halvorn Disk Drives", CHILD, 0, 7, 4, 300, 10},
    {1010, "Button", "&Free drive letters", RADIO_FIRST, 0, 7, 18, 110, 10},
    {1021, "Button", "M&ounted Halvorn disks", RADIO, 0, 125, 18, 120, 10},
    {1033, "SysListView32", "", LIST, WS_EX_CLIENTEDGE, 7, 32, 300, 112},
    {2071, "Button", "&Mount", PUSH, 0, 7, 150, 54, 18},
    {2076, "Button", "&Dismount", PUSH, 0, 65, 150, 56, 18},
    {2082, "Button", "&Format", PUSH, 0, 125, 150, 54, 18},
    {23081, "Button", "&Clear cache", PUSH, 0, 183, 150, 56, 18},
    {2063, "Button", "C&hange password", PUSH, 0, 243, 150, 64, 18},
};
// Each label stands just before its field, because a label's access key moves the focus to the
// next control in array order.
const HvDialogItem kChangePassword[] = {
    {NOID, "Static", "&Virtual disk:", CHILD, 0, 7, 9, 70, 8},
    {1000, "ComboBox", "", TAB | CBS_DROPDOWNLIST | WS_VSCROLL, 0, 80, 7, 170, 80},
    {NOID, "Static", "&Old password:", CHILD, 0, 7, 29, 70, 8},
    {1095, "Edit", "", EDIT, WS_EX_CLIENTEDGE, 80, 27, 170, 12},
    {NOID, "Static", "&New password:", CHILD, 0, 7, 47, 70, 8},
    {2007, "Edit", "", EDIT, WS_EX_CLIENTEDGE, 80, 45, 170, 12},
    {NOID, "Static", "&Verify password:", CHILD, 0, 7, 65, 70, 8},
    {1082, "Edit", "", EDIT, WS_EX_CLIENTEDGE, 80, 63, 170, 12},
    {IDOK, "Button", "OK", TAB | BS_DEFPUSHBUTTON, 0, 140, 84, 52, 18},
    {IDCANCEL, "Button", "Cancel", PUSH, 0, 198, 84, 52, 18},
};
} // namespace

extern const HvDialogTemplate hvres_dlg_legacy_profile_drives = {
    WS_CHILD | WS_CAPTION, 0, 0, 0, 314, 174, "Disk Drives", "MS Shell Dlg", 8, COUNT(kProfileDrives)};
extern const HvDialogTemplate hvres_dlg_legacy_change_password = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 0, 257, 109, "Change Password", "MS Shell Dlg", 8,
    COUNT(kChangePassword)};

// Adds this file's templates to the table (called by its filler).
void HvResAddLegacyProfileResources(void (*add)(uint16_t type, uint32_t id, const void* data, uint32_t size)) {
    // The size covers the template alone; its items are reached through the pointer inside it.
    add(RT_DIALOG, 159, &hvres_dlg_legacy_profile_drives, sizeof hvres_dlg_legacy_profile_drives);
    add(RT_DIALOG, 149, &hvres_dlg_legacy_change_password, sizeof hvres_dlg_legacy_change_password);
}
