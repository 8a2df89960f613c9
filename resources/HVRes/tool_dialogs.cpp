// Dialog templates of the find files and file compare tools (dialog units).
#include "platform/ui/resource_abi.h"
#include "platform/ui/win_types.h"
#include "tool_ids.h"

// Describes two dialogs as constant data: one row for each control, and a template that adds the
// window's style, size, title and font and points at the rows. Nothing runs here. The resource
// table stores pointers to the two templates, and code that opens a dialog reaches the rows
// through them. The style macros decide which controls start visible and which ones the Tab key
// stops at.
#define CHILD (WS_CHILD | WS_VISIBLE)
// In the radio groups only the first button uses this; the others use CHILD, since the arrow keys
// move within a group.
#define TAB (WS_CHILD | WS_VISIBLE | WS_TABSTOP)
#define EDIT (TAB | ES_AUTOHSCROLL)
// ES_NUMBER limits typing to digits, but the field can still be left empty.
#define NUMBER (TAB | ES_AUTOHSCROLL | ES_NUMBER)
#ifndef LVS_SHOWSELALWAYS
// Keeps the selected rows marked while the list does not have the focus. It is defined here only
// if the headers have not done so.
#define LVS_SHOWSELALWAYS 0x0008
#endif

namespace {
// A row holds id, class, text, style, extended style, x, y, width and height. Row order is also
// the Tab order, and a label's & key moves to the control after it, so each label must stay
// directly before its field. Labels that no code addresses share the id 0xFFFF. WS_GROUP on "New
// list" opens the radio group and WS_GROUP on Search ends it.
const HvDialogItem kFindFiles[] = {
    {0xFFFF, "Static", "&Named:", CHILD, 0, 7, 9, 60, 8},
    {IDC_FIND_NAME, "Edit", "", EDIT, WS_EX_CLIENTEDGE, 70, 7, 150, 12},
    {0xFFFF, "Static", "&Look in:", CHILD, 0, 7, 25, 60, 8},
    {IDC_FIND_FOLDER, "Edit", "", EDIT, WS_EX_CLIENTEDGE, 70, 23, 150, 12},
    {IDC_FIND_BROWSE, "Button", "&Browse...", TAB | BS_PUSHBUTTON, 0, 224, 22, 50, 14},
    {IDC_FIND_SUBFOLDERS, "Button", "Include &subfolders", TAB | BS_AUTOCHECKBOX, 0, 70, 39, 150, 10},
    {0xFFFF, "Static", "&Containing text:", CHILD, 0, 7, 55, 60, 8},
    {IDC_FIND_TEXT, "Edit", "", EDIT, WS_EX_CLIENTEDGE, 70, 53, 150, 12},
    {IDC_FIND_BY_SIZE, "Button", "Si&ze between", TAB | BS_AUTOCHECKBOX, 0, 7, 71, 60, 10},
    {IDC_FIND_MIN_SIZE, "Edit", "0", NUMBER, WS_EX_CLIENTEDGE, 70, 70, 45, 12},
    {0xFFFF, "Static", "and", CHILD, 0, 120, 72, 16, 8},
    {IDC_FIND_MAX_SIZE, "Edit", "0", NUMBER, WS_EX_CLIENTEDGE, 138, 70, 45, 12},
    {0xFFFF, "Static", "KB", CHILD, 0, 188, 72, 20, 8},
    {IDC_FIND_MODE_NEW, "Button", "&New list", TAB | WS_GROUP | BS_AUTORADIOBUTTON, 0, 7, 89, 70, 10},
    {IDC_FIND_MODE_ADD, "Button", "&Add to list", CHILD | BS_AUTORADIOBUTTON, 0, 80, 89, 70, 10},
    {IDC_FIND_MODE_REMOVE, "Button", "&Remove from list", CHILD | BS_AUTORADIOBUTTON, 0, 153, 89, 80, 10},
    {IDOK, "Button", "Search", TAB | WS_GROUP | BS_DEFPUSHBUTTON, 0, 280, 7, 56, 30},
    {IDC_FIND_STATUS, "Static", "", CHILD | SS_LEFTNOWORDWRAP, 0, 7, 104, 329, 9},
    {IDC_FIND_LIST, "SysListView32", "", TAB | WS_BORDER | LVS_REPORT | LVS_SHOWSELALWAYS, WS_EX_CLIENTEDGE, 7,
     116, 329, 118},
};

// The matched count and list use plain WS_CHILD, without WS_VISIBLE, because they cover the same
// area as the two Search lists: x from 7 to 353, y from 36 to 156. WS_GROUP on the "Bytes" label
// ends the group of comparison rules. Ids need to be unique only within one dialog: 2024 is the
// CRC-32 rule here and "Remove from list" in the other.
const HvDialogItem kFileCompare[] = {
    {IDC_CMP_TABS, "HvToolTabs", "", TAB, 0, 7, 7, 346, 14},
    // The Search tab.
    {IDC_CMP_SOURCE_COUNT, "Static", "Source files (0)", CHILD, 0, 7, 26, 170, 8},
    {IDC_CMP_TARGET_COUNT, "Static", "Target files (0)", CHILD, 0, 183, 26, 170, 8},
    {IDC_CMP_SOURCE_LIST, "SysListView32", "", TAB | WS_BORDER | LVS_REPORT | LVS_SHOWSELALWAYS,
     WS_EX_CLIENTEDGE, 7, 36, 170, 120},
    {IDC_CMP_TARGET_LIST, "SysListView32", "", TAB | WS_BORDER | LVS_REPORT | LVS_SHOWSELALWAYS,
     WS_EX_CLIENTEDGE, 183, 36, 170, 120},
    // The Compare tab, in the Search tab's place: hidden until it is chosen.
    {IDC_CMP_MATCHED_COUNT, "Static", "Matched files (0)", WS_CHILD, 0, 7, 26, 346, 8},
    {IDC_CMP_MATCHED_LIST, "SysListView32", "", WS_CHILD | WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_SHOWSELALWAYS,
     WS_EX_CLIENTEDGE, 7, 36, 346, 120},
    // Adding files.
    {0xFFFF, "Static", "&Folder:", CHILD, 0, 7, 164, 40, 8},
    {IDC_CMP_FOLDER, "Edit", "", EDIT, WS_EX_CLIENTEDGE, 50, 162, 190, 12},
    {IDC_CMP_BROWSE, "Button", "&Browse...", TAB | BS_PUSHBUTTON, 0, 244, 161, 50, 14},
    {0xFFFF, "Static", "&Masks:", CHILD, 0, 7, 180, 40, 8},
    {IDC_CMP_MASKS, "Edit", "", EDIT, WS_EX_CLIENTEDGE, 50, 178, 190, 12},
    {IDC_CMP_SUBFOLDERS, "Button", "Include &subfolders", TAB | BS_AUTOCHECKBOX, 0, 244, 179, 100, 10},
    {IDC_CMP_ADD_SOURCE, "Button", "Add to &source", TAB | BS_PUSHBUTTON, 0, 50, 194, 60, 14},
    {IDC_CMP_ADD_TARGET, "Button", "Add to &target", TAB | BS_PUSHBUTTON, 0, 114, 194, 60, 14},
    {IDC_CMP_CLEAR_SOURCE, "Button", "Clear s&ource", TAB | BS_PUSHBUTTON, 0, 178, 194, 60, 14},
    {IDC_CMP_CLEAR_TARGET, "Button", "Clear t&arget", TAB | BS_PUSHBUTTON, 0, 242, 194, 60, 14},
    // Comparing.
    {IDC_CMP_RULE_SIZE, "Button", "Si&ze", TAB | WS_GROUP | BS_AUTORADIOBUTTON, 0, 7, 214, 40, 10},
    {IDC_CMP_RULE_CHECKSUM, "Button", "Chec&ksum", CHILD | BS_AUTORADIOBUTTON, 0, 50, 214, 50, 10},
    {IDC_CMP_RULE_CRC, "Button", "&CRC-32", CHILD | BS_AUTORADIOBUTTON, 0, 103, 214, 45, 10},
    {IDC_CMP_RULE_BYTES, "Button", "Co&ntent", CHILD | BS_AUTORADIOBUTTON, 0, 151, 214, 45, 10},
    {0xFFFF, "Static", "Bytes (0 = all):", CHILD | WS_GROUP, 0, 200, 215, 55, 8},
    {IDC_CMP_BYTES, "Edit", "0", NUMBER, WS_EX_CLIENTEDGE, 256, 213, 40, 12},
    {IDC_CMP_SAME_PATH, "Button", "Allow the same &path", TAB | BS_AUTOCHECKBOX, 0, 7, 228, 120, 10},
    {IDC_CMP_COMPARE, "Button", "Co&mpare", TAB | BS_PUSHBUTTON, 0, 183, 227, 55, 14},
    {IDC_CMP_REPORT, "Button", "Save &report...", TAB | BS_PUSHBUTTON, 0, 242, 227, 55, 14},
    {IDC_CMP_EXIT, "Button", "Exit", TAB | BS_PUSHBUTTON, 0, 301, 227, 52, 14},
    {IDC_CMP_PROGRESS, "msctls_progress32", "", CHILD | WS_BORDER, 0, 7, 246, 346, 8},
    {IDC_CMP_STATUS, "Static", "Ready", CHILD | SS_LEFTNOWORDWRAP, 0, 7, 257, 346, 9},
};
} // namespace

// A const object is local to its source by default in C++, so extern is needed for the table to
// link to it. The row count is computed from the array, 19 here, and follows when rows are added.
// The window size is not: the list ends at 336 by 234, which leaves a margin of 7 inside 343 by
// 241.
extern const HvDialogTemplate hvres_dlg_find_files = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 0, 343, 241, "Find Files",
    "MS Shell Dlg", 8, sizeof kFindFiles / sizeof kFindFiles[0], kFindFiles};
// The status line ends at y 266, so a further row at the bottom needs more than the present height
// of 270.
extern const HvDialogTemplate hvres_dlg_file_compare = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 0, 360, 270, "File Compare",
    "MS Shell Dlg", 8, sizeof kFileCompare / sizeof kFileCompare[0], kFileCompare};
