// Dialog templates of the cleanup sheet's two pages and the trashed item's properties
// dialog (dialog units).
#include "cleanup_ids.h"
#include "platform/ui/resource_abi.h"
#include "platform/ui/win_types.h"

// Builds two child pages and one popup dialog out of constant tables. Each control list is an
// array private to this file, and the exported template at the end points to its list and carries
// the number of entries. The order of the entries is also the tab order, so moving a row changes
// how the keyboard walks the dialog. The ids tie the controls to the code that drives them.
#define CHILD (WS_CHILD | WS_VISIBLE)
#define TAB (WS_CHILD | WS_VISIBLE | WS_TABSTOP)
#ifndef LVS_SHOWSELALWAYS
// Without this style the list would stop highlighting its selected rows as soon as a click on a
// button beside it takes the focus.
#define LVS_SHOWSELALWAYS 0x0008
#endif
#ifndef LBS_OWNERDRAWVARIABLE
#define LBS_OWNERDRAWVARIABLE 0x0020
#endif
#ifndef LBS_NOTIFY
#define LBS_NOTIFY 0x0001
#endif
#ifndef LBS_HASSTRINGS
// An owner-drawn list box stores no text of its own unless this flag is set; with it the list
// keeps the strings and returns them for LB_GETTEXT.
#define LBS_HASSTRINGS 0x0040
#endif

namespace {
const HvDialogItem kInternet[] = {
    {IDC_CLEANUP_NOTE, "Static", "Select the information you want to shred, then press Shred; Shred All shreds every kind.",
     CHILD, 0, 7, 7, 286, 16},
    {IDC_CLEANUP_CATEGORIES, "ListBox", "",
     TAB | WS_BORDER | WS_VSCROLL | LBS_OWNERDRAWVARIABLE | LBS_HASSTRINGS | LBS_NOTIFY, WS_EX_CLIENTEDGE, 7, 26,
     226, 170},
    {IDC_CLEANUP_SHRED, "Button", "&Shred", TAB | BS_PUSHBUTTON, 0, 239, 26, 54, 30},
    {IDC_CLEANUP_SHRED_ALL, "Button", "Shred &All", TAB | BS_PUSHBUTTON, 0, 239, 62, 54, 30},
};

const HvDialogItem kRecycle[] = {
    {IDC_RECYCLE_LIST, "SysListView32", "", TAB | WS_BORDER | LVS_REPORT | LVS_SHOWSELALWAYS, WS_EX_CLIENTEDGE, 7, 7,
     226, 166},
    {IDC_RECYCLE_RESTORE, "Button", "&Restore", TAB | BS_PUSHBUTTON, 0, 239, 7, 54, 22},
    {IDC_RECYCLE_RESTORE_ALL, "Button", "Restore A&ll", TAB | BS_PUSHBUTTON, 0, 239, 35, 54, 22},
    {IDC_RECYCLE_PROPERTIES, "Button", "&Properties", TAB | BS_PUSHBUTTON, 0, 239, 151, 54, 22},
    {IDC_RECYCLE_MONITOR_BIN, "Button", "&Monitor the Recycle Bin", TAB | BS_AUTOCHECKBOX, 0, 7, 179, 140, 10},
    {IDC_RECYCLE_MONITOR_FOLDERS, "Button", "Monitor the drives' Recycle&d folders", TAB | BS_AUTOCHECKBOX, 0, 7,
     191, 160, 10},
};

// The captions share the id 0xFFFF and cannot be told apart by it, while each value next to them
// has its own id and starts empty. SS_LEFTNOWORDWRAP cuts a value off at 160 units instead of
// wrapping it into the next row, 14 units below.
const HvDialogItem kTrashProperties[] = {
    {0xFFFF, "Static", "Name:", CHILD, 0, 7, 9, 60, 8},
    {IDC_TRASH_PROP_NAME, "Static", "", CHILD | SS_LEFTNOWORDWRAP, 0, 70, 9, 160, 8},
    {0xFFFF, "Static", "Original location:", CHILD, 0, 7, 23, 60, 8},
    {IDC_TRASH_PROP_LOCATION, "Static", "", CHILD | SS_LEFTNOWORDWRAP, 0, 70, 23, 160, 8},
    {0xFFFF, "Static", "Date deleted:", CHILD, 0, 7, 37, 60, 8},
    {IDC_TRASH_PROP_DELETED, "Static", "", CHILD | SS_LEFTNOWORDWRAP, 0, 70, 37, 160, 8},
    {0xFFFF, "Static", "Size:", CHILD, 0, 7, 51, 60, 8},
    {IDC_TRASH_PROP_SIZE, "Static", "", CHILD | SS_LEFTNOWORDWRAP, 0, 70, 51, 160, 8},
    {0xFFFF, "Static", "Type:", CHILD, 0, 7, 65, 60, 8},
    {IDC_TRASH_PROP_TYPE, "Static", "", CHILD | SS_LEFTNOWORDWRAP, 0, 70, 65, 160, 8},
    {IDOK, "Button", "OK", TAB | BS_DEFPUSHBUTTON, 0, 180, 82, 50, 14},
};
} // namespace

// The count comes from the array, 4 here, so a new row needs no change in this place. Without
// WS_VISIBLE the page stays hidden until its host shows it.
extern const HvDialogTemplate hvres_dlg_cleanup_internet = {
    WS_CHILD | WS_CAPTION, 0, 0, 0, 300, 204, "Shred Internet Information", "MS Shell Dlg", 8,
    sizeof kInternet / sizeof kInternet[0], kInternet};
extern const HvDialogTemplate hvres_dlg_cleanup_recycle = {
    WS_CHILD | WS_CAPTION, 0, 0, 0, 300, 204, "Clean Recycle Bin", "MS Shell Dlg", 8,
    sizeof kRecycle / sizeof kRecycle[0], kRecycle};
extern const HvDialogTemplate hvres_dlg_trash_properties = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 0, 237, 103, "Properties", "MS Shell Dlg", 8,
    sizeof kTrashProperties / sizeof kTrashProperties[0], kTrashProperties};
