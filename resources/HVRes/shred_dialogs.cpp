// Dialog templates of the shredding tools (dialog units).
#include "platform/ui/resource_abi.h"
#include "platform/ui/win_types.h"
#include "shred_ids.h"

// Describes the windows of the shredding tools: the wizard's pages, the confirmation, progress and
// result boxes, the drive choice, the option pages and the method editors. Each array lists
// controls in tab order, with positions in dialog units, and a template below the arrays adds the
// frame, title, size and font. The code here fills in no run-time text and registers nothing; the
// templates are reached by name through their external linkage. Control numbers come from
// shred_ids.h and are reused between windows, so a number identifies a control only within its own
// dialog.
#define CHILD (WS_CHILD | WS_VISIBLE)
#define TAB (WS_CHILD | WS_VISIBLE | WS_TABSTOP)
#define EDIT (TAB | ES_AUTOHSCROLL)
#ifndef LVS_SHOWSELALWAYS
// The guards keep the value of the platform header when it has one and supply the Win32 value
// otherwise.
#define LVS_SHOWSELALWAYS 0x0008
#endif
#ifndef LVS_SINGLESEL
#define LVS_SINGLESEL 0x0004
#endif
// One row at a time can be selected, and it stays marked while the focus is on a button.
#define LIST (TAB | WS_BORDER | LVS_REPORT | LVS_SHOWSELALWAYS | LVS_SINGLESEL)
#ifndef CBS_OWNERDRAWFIXED
#define CBS_OWNERDRAWFIXED 0x0010
#endif
// Here DIALOG is only a window style, not a macro that defines a whole template.
#define DIALOG (WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME)

namespace {
// The welcome and finish pages are exterior pages: the sheet draws its watermark beside
// them, so their texts begin at the page's own margin.
const HvDialogItem kMain[] = {
    {IDC_SHRED_TEXT1, "Static", "Welcome to the Pentrel Shredder Wizard", CHILD, 0, 7, 8, 290, 24},
    {IDC_SHRED_TEXT2, "Static",
     "This wizard overwrites files or a whole folder so that their contents cannot be recovered, then "
     "removes them.",
     CHILD, 0, 7, 40, 290, 40},
    {IDC_SHRED_TEXT3, "Static", "To continue, click Next.", CHILD, 0, 7, 170, 290, 10},
};

// Array order differs from screen order on purpose: the folder button at y 56 comes before the
// files text at y 34. The text's WS_GROUP ends the radio group; placed between the two buttons it
// would split them, and both could be checked at once. The folder field is read-only, so its path
// is set by code.
const HvDialogItem kFiles[] = {
    {IDC_SHRED_LABEL1, "Static", "What do you want to shred?", CHILD, 0, 21, 4, 260, 10},
    {IDC_SHRED_MODE_FILES, "Button", "Selected &files", TAB | WS_GROUP | BS_AUTORADIOBUTTON, 0, 21, 20, 120,
     10},
    // The radio group's buttons follow each other.
    {IDC_SHRED_MODE_FOLDER, "Button", "A f&older and everything in it", CHILD | BS_AUTORADIOBUTTON, 0, 21, 56,
     160, 10},
    {IDC_SHRED_FILES_TEXT, "Static", "", CHILD | SS_LEFTNOWORDWRAP | WS_GROUP, 0, 33, 34, 180, 9},
    {IDC_SHRED_CHOOSE_FILES, "Button", "&Choose Files...", TAB | BS_PUSHBUTTON, 0, 220, 31, 70, 14},
    {IDC_SHRED_FOLDER, "Edit", "", EDIT | ES_READONLY, WS_EX_CLIENTEDGE, 33, 70, 183, 12},
    {IDC_SHRED_BROWSE, "Button", "&Browse...", TAB | BS_PUSHBUTTON, 0, 220, 69, 70, 14},
    {IDC_SHRED_LABEL2, "Static", "Shredded items cannot be recovered. Check your choice before you go on.",
     CHILD, 0, 21, 100, 270, 20},
};

// Uses the same three text numbers as the welcome page. The middle text starts empty and has 110
// units of height for what code writes there, ending at 150, above the closing line at 170.
const HvDialogItem kFinish[] = {
    {IDC_SHRED_TEXT1, "Static", "Completing the Pentrel Shredder Wizard", CHILD, 0, 7, 8, 290, 24},
    {IDC_SHRED_TEXT2, "Static", "", CHILD, 0, 7, 40, 290, 110},
    {IDC_SHRED_TEXT3, "Static", "To close this wizard, click Finish.", CHILD, 0, 7, 170, 290, 10},
};

// With SS_ICON the text "#188" is read as icon number 188 and not shown. The prompt and item lines
// do not wrap, so text wider than 200 units is cut off. The Profile button has the number IDHELP,
// so its click arrives as that command, and Enter presses Shred, the default button.
const HvDialogItem kConfirm[] = {
    {0xFFFF, "Static", "#188", CHILD | SS_ICON, 0, 7, 7, 21, 20},
    {IDC_SHRED_CONFIRM_PROMPT, "Static", "", CHILD | SS_LEFTNOWORDWRAP, 0, 36, 10, 200, 9},
    {IDC_SHRED_CONFIRM_ITEM, "Static", "", CHILD | SS_LEFTNOWORDWRAP, 0, 36, 22, 200, 9},
    {IDHELP, "Button", "&Profile", TAB | BS_PUSHBUTTON, 0, 36, 40, 60, 16},
    {IDOK, "Button", "&Shred", TAB | BS_DEFPUSHBUTTON, 0, 110, 40, 60, 16},
    {IDCANCEL, "Button", "Cancel", TAB | BS_PUSHBUTTON, 0, 176, 40, 60, 16},
};

// The upper bar and percentage are for the current pass, the lower ones for the whole run. Both
// percentages start at 0% and are plain texts, so code must update them along with the bars.
// Cancel is the only push button; there is no IDOK here.
const HvDialogItem kProgress[] = {
    {IDC_SHRED_KIND, "Static", "", CHILD | SS_LEFTNOWORDWRAP, 0, 7, 7, 246, 9},
    {IDC_SHRED_ITEM, "Static", "", CHILD | SS_LEFTNOWORDWRAP, 0, 7, 19, 246, 9},
    {IDC_SHRED_STATUS, "Static", "", CHILD | SS_LEFTNOWORDWRAP, 0, 7, 31, 246, 9},
    {IDC_SHRED_PASS_LINE, "Static", "", CHILD | SS_LEFTNOWORDWRAP, 0, 7, 45, 120, 9},
    {IDC_SHRED_TIME_LEFT, "Static", "", CHILD | SS_RIGHT, 0, 133, 45, 120, 9},
    {IDC_SHRED_PASS_BAR, "msctls_progress32", "", CHILD | WS_BORDER, 0, 7, 57, 220, 9},
    {IDC_SHRED_PASS_PERCENT, "Static", "0%", CHILD | SS_RIGHT, 0, 229, 57, 24, 9},
    {0xFFFF, "Static", "Total:", CHILD, 0, 7, 71, 60, 9},
    {IDC_SHRED_TOTAL_BAR, "msctls_progress32", "", CHILD | WS_BORDER, 0, 7, 82, 220, 9},
    {IDC_SHRED_TOTAL_PERCENT, "Static", "0%", CHILD | SS_RIGHT, 0, 229, 82, 24, 9},
    {IDC_SHRED_SHOW_REPORT, "Button", "Show the &report when done", TAB | BS_AUTOCHECKBOX, 0, 7, 102, 150,
     10},
    {IDCANCEL, "Button", "Cancel", TAB | BS_PUSHBUTTON, 0, 193, 98, 60, 16},
};

// The statistics field is a single text control: a line takes 8 dialog units, so its 62 units hold
// seven lines. Both OK and Close are present, and Enter presses OK.
const HvDialogItem kResults[] = {
    {IDC_SHRED_OUTCOME, "Static", "", CHILD | SS_LEFTNOWORDWRAP, 0, 7, 7, 286, 9},
    {IDC_SHRED_STATISTICS, "Static", "", CHILD | SS_SUNKEN, 0, 7, 20, 286, 62},
    {IDC_SHRED_LINES, "SysListView32", "", LIST, WS_EX_CLIENTEDGE, 7, 88, 286, 90},
    {IDC_SHRED_SAVE_REPORT, "Button", "&Save Report...", TAB | BS_PUSHBUTTON, 0, 7, 186, 70, 14},
    {IDOK, "Button", "OK", TAB | BS_DEFPUSHBUTTON, 0, 183, 186, 50, 14},
    {IDCANCEL, "Button", "Close", TAB | BS_PUSHBUTTON, 0, 243, 186, 50, 14},
};

// The combo box is owner-drawn, so the dialog has to paint its entries when it gets WM_DRAWITEM;
// without that the list looks empty.
const HvDialogItem kDrive[] = {
    {IDC_SHRED_DRIVE_PROMPT, "Static", "Choose the drive whose unused space is to be wiped:", CHILD, 0, 7, 7, 186, 9},
    {IDC_SHRED_DRIVES, "ComboBox", "", TAB | CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED, 0, 7, 20, 186, 100},
    {IDOK, "Button", "OK", TAB | BS_DEFPUSHBUTTON, 0, 83, 42, 50, 14},
    {IDCANCEL, "Button", "Cancel", TAB | BS_PUSHBUTTON, 0, 143, 42, 50, 14},
};

// From the method list to the Delete button, numbers and positions equal those of the free space
// page below; only the three check boxes differ. Change the shared part in both arrays.
const HvDialogItem kOptionsFiles[] = {
    {IDC_SHRED_METHODS, "SysListView32", "", LIST, WS_EX_CLIENTEDGE, 7, 7, 236, 70},
    {IDC_SHRED_SELECTED, "Static", "", CHILD | SS_LEFTNOWORDWRAP, 0, 7, 81, 236, 9},
    {IDC_SHRED_EDIT, "Button", "&Edit...", TAB | BS_PUSHBUTTON, 0, 83, 93, 50, 14},
    {IDC_SHRED_NEW, "Button", "&New...", TAB | BS_PUSHBUTTON, 0, 138, 93, 50, 14},
    {IDC_SHRED_DELETE, "Button", "&Delete", TAB | BS_PUSHBUTTON, 0, 193, 93, 50, 14},
    {IDC_SHRED_TIPS, "Button", "Overwrite the &cluster tip of each file", TAB | BS_AUTOCHECKBOX, 0, 7, 114,
     236, 10},
    {IDC_SHRED_NAMES, "Button", "Remove the file &names", TAB | BS_AUTOCHECKBOX, 0, 7, 127, 236, 10},
    {IDC_SHRED_STREAMS, "Button", "Overwrite alternate data &streams", TAB | BS_AUTOCHECKBOX, 0, 7, 140, 236,
     10},
};

// The check boxes have numbers of their own, so code that serves both option pages can tell the
// two sets apart.
const HvDialogItem kOptionsFree[] = {
    {IDC_SHRED_METHODS, "SysListView32", "", LIST, WS_EX_CLIENTEDGE, 7, 7, 236, 70},
    {IDC_SHRED_SELECTED, "Static", "", CHILD | SS_LEFTNOWORDWRAP, 0, 7, 81, 236, 9},
    {IDC_SHRED_EDIT, "Button", "&Edit...", TAB | BS_PUSHBUTTON, 0, 83, 93, 50, 14},
    {IDC_SHRED_NEW, "Button", "&New...", TAB | BS_PUSHBUTTON, 0, 138, 93, 50, 14},
    {IDC_SHRED_DELETE, "Button", "&Delete", TAB | BS_PUSHBUTTON, 0, 193, 93, 50, 14},
    {IDC_SHRED_FREE_SPACE, "Button", "Wipe the &unused space", TAB | BS_AUTOCHECKBOX, 0, 7, 114, 236, 10},
    {IDC_SHRED_ALL_TIPS, "Button", "Wipe the cluster &tips of all files", TAB | BS_AUTOCHECKBOX, 0, 7, 127,
     236, 10},
    {IDC_SHRED_ENTRIES, "Button", "Wipe deleted directory &entries", TAB | BS_AUTOCHECKBOX, 0, 7, 140, 236,
     10},
};

// ES_NUMBER keeps letters out while typing but does not check the range: 0 or 70000 can still be
// typed, so the limits in the label have to be applied in code. The spin control has no up-down
// styles here, so code also has to tie it to the edit field.
const HvDialogItem kPassCount[] = {
    {0xFFFF, "Static", "Number of &passes (1 to 65535):", CHILD, 0, 7, 9, 110, 9},
    {IDC_SHRED_PASSES, "Edit", "", EDIT | ES_NUMBER, WS_EX_CLIENTEDGE, 120, 7, 50, 12},
    {IDC_SHRED_PASSES_SPIN, "msctls_updown32", "", CHILD, 0, 172, 7, 11, 12},
    {IDOK, "Button", "OK", TAB | BS_DEFPUSHBUTTON, 0, 73, 28, 50, 14},
    {IDCANCEL, "Button", "Cancel", TAB | BS_PUSHBUTTON, 0, 133, 28, 50, 14},
};

// The Pattern and Pseudorandom buttons are BS_RADIOBUTTON, not the automatic kind: a click only
// notifies the dialog, which must set and clear the marks itself. The second and third byte fields
// each follow a check box without text, while the first has none. The button numbered
// IDC_SHRED_INSERT reads Copy on screen.
const HvDialogItem kMethod[] = {
    {0xFFFF, "Static", "&Name:", CHILD, 0, 7, 9, 30, 9},
    {IDC_SHRED_NAME, "Edit", "", EDIT, WS_EX_CLIENTEDGE, 40, 7, 203, 12},
    {IDC_SHRED_PASS_LIST, "SysListView32", "", LIST, WS_EX_CLIENTEDGE, 7, 24, 180, 90},
    {IDC_SHRED_ADD, "Button", "&Add", TAB | BS_PUSHBUTTON, 0, 193, 24, 50, 14},
    {IDC_SHRED_INSERT, "Button", "&Copy", TAB | BS_PUSHBUTTON, 0, 193, 42, 50, 14},
    {IDC_SHRED_REMOVE, "Button", "&Remove", TAB | BS_PUSHBUTTON, 0, 193, 60, 50, 14},
    {IDC_SHRED_UP, "Button", "&Up", TAB | BS_PUSHBUTTON, 0, 193, 78, 50, 14},
    {IDC_SHRED_DOWN, "Button", "Do&wn", TAB | BS_PUSHBUTTON, 0, 193, 96, 50, 14},
    {IDC_SHRED_PATTERN, "Button", "&Pattern", TAB | WS_GROUP | BS_RADIOBUTTON, 0, 7, 120, 60, 10},
    {IDC_SHRED_RANDOM, "Button", "Pseudo&random data", CHILD | BS_RADIOBUTTON, 0, 80, 120, 100, 10},
    {IDC_SHRED_PATTERN_LABEL, "Static", "Bytes:", CHILD, 0, 7, 136, 30, 9},
    {IDC_SHRED_BYTE1, "Edit", "00000000", EDIT, WS_EX_CLIENTEDGE, 40, 134, 50, 12},
    {IDC_SHRED_USE2, "Button", "", TAB | BS_AUTOCHECKBOX, 0, 98, 135, 10, 10},
    {IDC_SHRED_BYTE2, "Edit", "00000000", EDIT, WS_EX_CLIENTEDGE, 110, 134, 50, 12},
    {IDC_SHRED_USE3, "Button", "", TAB | BS_AUTOCHECKBOX, 0, 168, 135, 10, 10},
    {IDC_SHRED_BYTE3, "Edit", "00000000", EDIT, WS_EX_CLIENTEDGE, 180, 134, 50, 12},
    {IDC_SHRED_RANDOM_ORDER, "Button", "Run the passes in a ran&dom order", TAB | BS_AUTOCHECKBOX, 0, 7, 154,
     180, 10},
    {IDOK, "Button", "OK", TAB | BS_DEFPUSHBUTTON, 0, 133, 170, 50, 14},
    {IDCANCEL, "Button", "Cancel", TAB | BS_PUSHBUTTON, 0, 193, 170, 50, 14},
};

// Open has the same rectangle as Add (7, 156, 55 by 14) and is spelled without TAB because that
// would make it visible. It starts hidden, so code that shows Open must hide Add.
const HvDialogItem kSelectedFiles[] = {
    {IDC_SHRED_SEL_LABEL, "Static", "These files will be shredded:", CHILD, 0, 7, 7, 200, 9},
    {IDC_SHRED_SEL_LIST, "SysListView32", "", LIST, WS_EX_CLIENTEDGE, 7, 19, 340, 130},
    {IDC_SHRED_SEL_ADD, "Button", "&Add...", TAB | BS_PUSHBUTTON, 0, 7, 156, 55, 14},
    {IDC_SHRED_SEL_REMOVE, "Button", "&Remove", TAB | BS_PUSHBUTTON, 0, 67, 156, 55, 14},
    {IDC_SHRED_SEL_REMOVE_ALL, "Button", "Remove a&ll", TAB | BS_PUSHBUTTON, 0, 127, 156, 55, 14},
    {IDC_SHRED_SEL_OPEN, "Button", "&Open", WS_CHILD | WS_TABSTOP | BS_PUSHBUTTON, 0, 7, 156, 55, 14},
    {IDOK, "Button", "OK", TAB | BS_DEFPUSHBUTTON, 0, 237, 156, 50, 14},
    {IDCANCEL, "Button", "Cancel", TAB | BS_PUSHBUTTON, 0, 297, 156, 50, 14},
};
} // namespace

// Gives the count alone, so each template names its array twice. Both names must be the same
// array, or the count would not fit the rows.
#define COUNT(a) static_cast<uint16_t>(sizeof a / sizeof a[0])
extern const HvDialogTemplate hvres_dlg_shred_main = {
    WS_CHILD | WS_CAPTION, 0,    0, 0, 317, 193, "Pentrel Shredder Wizard", "MS Shell Dlg", 8,
    COUNT(kMain),          kMain};
// An inner page, 50 units lower than the 193 of the welcome and finish pages.
extern const HvDialogTemplate hvres_dlg_shred_files = {
    WS_CHILD | WS_CAPTION, 0,     0, 0, 317, 143, "Pentrel Shredder Wizard", "MS Shell Dlg", 8,
    COUNT(kFiles),         kFiles};
extern const HvDialogTemplate hvres_dlg_shred_finish = {
    WS_CHILD | WS_CAPTION, 0,      0, 0, 317, 193, "Pentrel Shredder Wizard", "MS Shell Dlg", 8,
    COUNT(kFinish),        kFinish};
extern const HvDialogTemplate hvres_dlg_shred_confirm = {
    DIALOG, 0, 0, 0, 243, 63, "Confirm Shredding", "MS Shell Dlg", 8, COUNT(kConfirm), kConfirm};
// Leaves out WS_SYSMENU, unlike the DIALOG style, so the title bar has no close box while the work
// runs.
extern const HvDialogTemplate hvres_dlg_shred_progress = {WS_POPUP | WS_CAPTION | DS_MODALFRAME,
                                                          0,
                                                          0,
                                                          0,
                                                          260,
                                                          121,
                                                          "Shredding",
                                                          "MS Shell Dlg",
                                                          8,
                                                          COUNT(kProgress),
                                                          kProgress};
extern const HvDialogTemplate hvres_dlg_shred_results = {
    DIALOG, 0, 0, 0, 300, 207, "Shred Results", "MS Shell Dlg", 8, COUNT(kResults), kResults};
extern const HvDialogTemplate hvres_dlg_shred_drive = {
    DIALOG, 0, 0, 0, 200, 63, "Select Disk", "MS Shell Dlg", 8, COUNT(kDrive), kDrive};
// The caption is the page's name, which a property sheet shows on the tab.
extern const HvDialogTemplate hvres_dlg_shred_options_files = {
    WS_CHILD | WS_CAPTION, 0, 0, 0, 250, 157, "Files", "MS Shell Dlg", 8, COUNT(kOptionsFiles),
    kOptionsFiles};
extern const HvDialogTemplate hvres_dlg_shred_options_free = {
    WS_CHILD | WS_CAPTION, 0,           0, 0, 250, 157, "Free Space", "MS Shell Dlg", 8,
    COUNT(kOptionsFree),   kOptionsFree};
extern const HvDialogTemplate hvres_dlg_shred_pass_count = {
    DIALOG, 0, 0, 0, 190, 49, "Number of Passes", "MS Shell Dlg", 8, COUNT(kPassCount), kPassCount};
// Bottom edge: the buttons end at 170 + 14 = 184, and a margin of 7 gives 191.
extern const HvDialogTemplate hvres_dlg_shred_method = {
    DIALOG, 0, 0, 0, 250, 191, "Shred Method", "MS Shell Dlg", 8, COUNT(kMethod), kMethod};
// List and Cancel button both end at 347 (7 + 340 and 297 + 50), so the width is 347 + 7 = 354.
extern const HvDialogTemplate hvres_dlg_shred_selected_files = {
    DIALOG,        0, 0, 0, 354, 177, "Select Files to Shred", "MS Shell Dlg", 8, COUNT(kSelectedFiles),
    kSelectedFiles};
