// Dialog templates and the dialog icon of the legacy core's procedural front end: the usage
// box, the device choice, the password fields, the splash box and the notice with its
// check box.
#include "legacy_ids.h"
#include "platform/ui/resource_abi.h"
#include "platform/ui/win_types.h"

#include <cstddef>

#define CHILD (WS_CHILD | WS_VISIBLE)
#define TAB (WS_CHILD | WS_VISIBLE | WS_TABSTOP)
#define NOID 0xFFFF

extern const uint8_t hv_res_icon_32102_png[];
extern const uint32_t hv_res_icon_32102_png_size;

namespace {
// A modal box of the core in the platform's dialog font.
template <size_t N>
constexpr HvDialogTemplate Box(const char* caption, int16_t cx, int16_t cy, const HvDialogItem (&items)[N]) {
    return {WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 0, cx, cy, caption, "MS Shell Dlg", 8,
            static_cast<uint16_t>(N), items};
}

const HvDialogItem kUsage[] = {
    {NOID, "Static", "The program takes these options (long and short form):", CHILD, 0, 7, 7, 226, 10},
    {IDC_LEGACY_USAGE_TEXT, "Edit", "", TAB | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL,
     WS_EX_CLIENTEDGE, 7, 20, 226, 100},
    {IDOK, "Button", "OK", TAB | BS_DEFPUSHBUTTON, 0, 183, 126, 50, 14},
};
const HvDialogItem kDevice[] = {
    {NOID, "Static", "&Device or partition:", CHILD, 0, 7, 9, 80, 10},
    {IDC_LEGACY_DEVICE_COMBO, "ComboBox", "", TAB | CBS_DROPDOWNLIST | WS_VSCROLL, 0, 7, 21, 206, 80},
    {IDOK, "Button", "OK", TAB | BS_DEFPUSHBUTTON, 0, 109, 44, 50, 14},
    {IDCANCEL, "Button", "Cancel", TAB | BS_PUSHBUTTON, 0, 163, 44, 50, 14},
};
const HvDialogItem kPassword[] = {
    {NOID, "Static", "&Password:", CHILD, 0, 7, 9, 56, 10},
    {IDC_LEGACY_PASSWORD, "Edit", "", TAB | ES_AUTOHSCROLL | ES_PASSWORD, WS_EX_CLIENTEDGE, 66, 7, 150, 12},
    {NOID, "Static", "&Confirm:", CHILD, 0, 7, 27, 56, 10},
    {IDC_LEGACY_PASSWORD_REPEAT, "Edit", "", TAB | ES_AUTOHSCROLL | ES_PASSWORD, WS_EX_CLIENTEDGE, 66, 25,
     150, 12},
    {IDOK, "Button", "OK", TAB | BS_DEFPUSHBUTTON | WS_DISABLED, 0, 112, 46, 50, 14},
    {IDCANCEL, "Button", "Cancel", TAB | BS_PUSHBUTTON, 0, 166, 46, 50, 14},
};
// The splash control lies under the others: it paints the version across the box.
const HvDialogItem kSplash[] = {
    // The version line is painted in a strip of its own, above the icon and the name.
    {IDC_LEGACY_SPLASH_VERSION, "CORESPLASH", "", CHILD, 0, 0, 0, 193, 16},
    {NOID, "Static", "#25002", CHILD | SS_ICON, 0, 7, 20, 20, 20},
    {NOID, "Static", "Halvorn Encrypted Disks", CHILD, 0, 36, 26, 150, 10},
    {IDOK, "Button", "OK", TAB | BS_DEFPUSHBUTTON, 0, 136, 60, 50, 14},
};
const HvDialogItem kNotice[] = {
    {IDC_LEGACY_NOTICE_TEXT, "Static", "", CHILD, 0, 7, 7, 206, 40},
    {IDC_LEGACY_NOTICE_CHECK, "Button", "&I have read this", TAB | BS_AUTOCHECKBOX, 0, 7, 52, 150, 10},
    {IDOK, "Button", "OK", TAB | BS_DEFPUSHBUTTON, 0, 163, 68, 50, 14},
};

const HvDialogTemplate kUsageDialog = Box("Usage", 240, 147, kUsage);
const HvDialogTemplate kDeviceDialog = Box("Select a Device", 220, 65, kDevice);
const HvDialogTemplate kPasswordDialog = Box("Password", 223, 67, kPassword);
const HvDialogTemplate kSplashDialog = Box("Halvorn", 193, 81, kSplash);
const HvDialogTemplate kNoticeDialog = Box("Halvorn", 220, 89, kNotice);
} // namespace

// Adds this file's templates and the dialog icon to the table (called by its filler).
void HvResAddLegacyCoreResources(void (*add)(uint16_t type, uint32_t id, const void* data, uint32_t size)) {
    const struct {
        uint32_t id;
        const HvDialogTemplate* dialog;
    } dialogs[] = {
        {IDD_LEGACY_USAGE, &kUsageDialog},       {IDD_LEGACY_DEVICE, &kDeviceDialog},
        {IDD_LEGACY_PASSWORD, &kPasswordDialog}, {IDD_LEGACY_SPLASH, &kSplashDialog},
        {IDD_LEGACY_NOTICE, &kNoticeDialog},
    };
    for (const auto& d : dialogs)
        add(RT_DIALOG, d.id, d.dialog, sizeof *d.dialog);
    add(RT_ICON, IDI_LEGACY_CORE, hv_res_icon_32102_png, hv_res_icon_32102_png_size);
}
