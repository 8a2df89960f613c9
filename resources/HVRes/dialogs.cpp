// Dialog templates of HVRes (dialog units; controls are created visible).
#include "hvres_ids.h"
#include "platform/ui/resource_abi.h"
#include "platform/ui/win_types.h"

// Holds the layouts of sheet and wizard pages, small popup dialogs and the panel of a file dialog,
// all as constant data. Each exported template at the end names its private control array and
// repeats its length as a literal, so both must change together: too small a number drops the last
// controls, too large a one reads past the array. Several layouts use the same ids, which lets
// code address a name field or check box alike in each, but no id may occur twice within one
// layout except 0xFFFF.
#define CHILD (WS_CHILD | WS_VISIBLE)
#define TAB (WS_CHILD | WS_VISIBLE | WS_TABSTOP)

namespace {
// The class HvCustom must be registered before the page is created, or its creation fails. The
// control has no tab stop, so the Tab key passes over it.
const HvDialogItem kGeneral[] = {
    {IDC_HV_DEMO_LABEL, "Static", "Choose a name for the new disk and how it opens.", CHILD, 0, 7, 7, 200, 16},
    {0xFFFF, "Static", "&Name:", CHILD, 0, 7, 30, 40, 8},
    {IDC_HV_DEMO_NAME, "Edit", "", TAB | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, 50, 28, 150, 12},
    {IDC_HV_DEMO_CHECK, "Button", "&Mount the disk when I log on", TAB | BS_AUTOCHECKBOX, 0, 7, 48, 193, 10},
    {IDC_HV_DEMO_BUTTON, "Button", "&Browse...", TAB | BS_PUSHBUTTON, 0, 150, 66, 50, 14},
    {IDC_HV_DEMO_CUSTOM, "HvCustom", "", CHILD, 0, 7, 66, 130, 30},
};
// WS_GROUP on the first radio button opens the group in which BS_AUTORADIOBUTTON clears the other
// choice. The second has neither WS_GROUP, which would split the pair, nor a tab stop, as arrow
// keys move within a group. The drop-down's height of 60 includes its opened list.
const HvDialogItem kOptions[] = {
    {0xFFFF, "Static", "&Cipher:", CHILD, 0, 7, 9, 40, 8},
    {IDC_HV_DEMO_COMBO, "ComboBox", "", TAB | CBS_DROPDOWNLIST, 0, 50, 7, 150, 60},
    {IDC_HV_DEMO_RADIO1, "Button", "&Normal volume", TAB | WS_GROUP | BS_AUTORADIOBUTTON, 0, 7, 30, 120, 10},
    {IDC_HV_DEMO_RADIO2, "Button", "&Hidden volume", CHILD | BS_AUTORADIOBUTTON, 0, 7, 44, 120, 10},
    {0xFFFF, "Static", "", CHILD | SS_ETCHEDHORZ, 0, 7, 62, 193, 1},
    {IDC_HV_DEMO_LABEL, "Static", "Settings take effect the next time the disk is mounted.", CHILD, 0, 7, 68, 193, 16},
};
const HvDialogItem kWelcome[] = {
    {IDC_HV_DEMO_LABEL, "Static", "Welcome to the Demonstration Wizard", CHILD, 0, 7, 8, 160, 20},
    {0xFFFF, "Static", "This wizard shows the pages, buttons and pictures of a wizard.\n\nClick Next to continue.",
     CHILD, 0, 7, 36, 160, 60},
};
// ES_NUMBER blocks typed letters but not pasted text, and sets no range, so the value still needs
// a check. Without ES_AUTOHSCROLL, typing stops where the 60 units of the field are full.
const HvDialogItem kDetails[] = {
    {0xFFFF, "Static", "&Size in megabytes:", CHILD, 0, 7, 9, 70, 8},
    {IDC_HV_DEMO_NAME, "Edit", "100", TAB | ES_NUMBER, WS_EX_CLIENTEDGE, 80, 7, 60, 12},
    {IDC_HV_DEMO_CHECK, "Button", "&Quick format", TAB | BS_AUTOCHECKBOX, 0, 7, 28, 120, 10},
};
// IDOK and IDCANCEL are the numbers that Windows sends for Enter and Escape, so the keys and the
// buttons reach the same code.
const HvDialogItem kDialog[] = {
    {IDC_HV_DEMO_LABEL, "Static", "Enter a name:", CHILD, 0, 7, 7, 100, 8},
    {IDC_HV_DEMO_NAME, "Edit", "", TAB | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, 7, 18, 146, 12},
    {IDC_HV_DEMO_CHECK, "Button", "&Remember", TAB | BS_AUTOCHECKBOX, 0, 7, 36, 100, 10},
    {IDOK, "Button", "OK", TAB | BS_DEFPUSHBUTTON, 0, 49, 54, 50, 14},
    {IDCANCEL, "Button", "Cancel", TAB | BS_PUSHBUTTON, 0, 103, 54, 50, 14},
};
const HvDialogItem kPlaceholder[] = {
    {IDC_HV_DEMO_LABEL, "Static", "This part of the program is not available in this build.", CHILD, 0, 7, 7, 200, 20},
};
// Both labels have ids of their own, so code can change or hide them. The pickers need the date
// classes of the common controls, and with no format style they show a short date.
const HvDialogItem kDateTime[] = {
    {IDC_DATETIME_FIRST_LABEL, "Static", "&From:", CHILD, 0, 7, 9, 40, 8},
    {IDC_DATETIME_FIRST, "SysDateTimePick32", "", TAB, 0, 50, 7, 110, 13},
    {IDC_DATETIME_SECOND_LABEL, "Static", "&To:", CHILD, 0, 7, 27, 40, 8},
    {IDC_DATETIME_SECOND, "SysDateTimePick32", "", TAB, 0, 50, 25, 110, 13},
    {IDOK, "Button", "OK", TAB | BS_DEFPUSHBUTTON, 0, 56, 46, 50, 14},
    {IDCANCEL, "Button", "Cancel", TAB | BS_PUSHBUTTON, 0, 110, 46, 50, 14},
};
// There is no button to end the dialog, and its template has no WS_SYSMENU and so no close box;
// the code that opens it has to take it down.
const HvDialogItem kWaitProgress[] = {
    {IDC_WAIT_PROGRESS_MESSAGE, "Static", "", CHILD, 0, 7, 7, 176, 10},
    {IDC_WAIT_PROGRESS_BAR, "msctls_progress32", "", CHILD, 0, 7, 21, 176, 10},
};
// The places-bar file dialog's part: the places area at the left; the file dialog's own
// controls take the rest (the dialog lays them out around it).
const HvDialogItem kPlacesFile[] = {
    {IDC_PLACES_AREA, "Static", "", CHILD, 0, 0, 0, 56, 190},
};
} // namespace

extern const HvDialogTemplate hvres_dlg_general = {
    WS_CHILD | WS_CAPTION, 0, 0, 0, 210, 100, "General", "MS Shell Dlg", 8, 6, kGeneral};
extern const HvDialogTemplate hvres_dlg_options = {
    WS_CHILD | WS_CAPTION, 0, 0, 0, 210, 100, "Options", "MS Shell Dlg", 8, 6, kOptions};
extern const HvDialogTemplate hvres_dlg_welcome = {
    WS_CHILD | WS_CAPTION, 0, 0, 0, 175, 110, "Welcome", "MS Shell Dlg", 8, 2, kWelcome};
extern const HvDialogTemplate hvres_dlg_details = {
    WS_CHILD | WS_CAPTION, 0, 0, 0, 210, 80, "Details", "MS Shell Dlg", 8, 3, kDetails};
extern const HvDialogTemplate hvres_dlg_dialog = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 0, 160, 75, "Name", "MS Shell Dlg", 8, 5, kDialog};
extern const HvDialogTemplate hvres_dlg_placeholder = {
    WS_CHILD | WS_CAPTION, 0, 0, 0, 210, 100, "Not available", "MS Shell Dlg", 8, 1, kPlaceholder};
extern const HvDialogTemplate hvres_dlg_datetime = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 0, 167, 67, "Date and Time", "MS Shell Dlg", 8, 6,
    kDateTime};
extern const HvDialogTemplate hvres_dlg_wait_progress = {
    WS_POPUP | WS_CAPTION, 0, 0, 0, 190, 38, "Please Wait...", "MS Shell Dlg", 8, 2, kWaitProgress};
// The panel becomes a child inside another dialog, so it has no caption and is visible from the
// start. WS_CLIPSIBLINGS keeps it from painting over neighbouring windows.
extern const HvDialogTemplate hvres_dlg_places_file = {
    WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0, 56, 190, "", "MS Shell Dlg", 8, 1, kPlacesFile};
