// Numbers of the cleanup sheet's resources in HVRes: its two page templates, their control
// ids, and its pictures. The sheet's pages and the templates share them.
#pragma once

// The internet-trace page.
#define IDD_CLEANUP_INTERNET 30028
#define IDC_CLEANUP_NOTE 2045
#define IDC_CLEANUP_SHRED 1024
#define IDC_CLEANUP_SHRED_ALL 1026
#define IDC_CLEANUP_CATEGORIES 1011

// The recycle-bin page.
#define IDD_CLEANUP_RECYCLE 30029
#define IDC_RECYCLE_LIST 1033
#define IDC_RECYCLE_MONITOR_FOLDERS 1098
#define IDC_RECYCLE_MONITOR_BIN 1085
#define IDC_RECYCLE_RESTORE 1050
#define IDC_RECYCLE_RESTORE_ALL 1060
#define IDC_RECYCLE_PROPERTIES 1076
#define IDC_RECYCLE_EMPTY 30000

// The trashed item's properties dialog (ours).
#define IDD_TRASH_PROPERTIES 30900
#define IDC_TRASH_PROP_NAME 1201
#define IDC_TRASH_PROP_LOCATION 1202
#define IDC_TRASH_PROP_DELETED 1203
#define IDC_TRASH_PROP_SIZE 1204
#define IDC_TRASH_PROP_TYPE 1205

// Pictures: the page icons, the eighteen category icons, the buttons' icons and cursor.
#define IDI_CLEANUP_INTERNET_PAGE 1104
#define IDI_CLEANUP_RECYCLE_PAGE 1099
#define IDI_CLEANUP_SHRED 181
#define IDI_CLEANUP_SHRED_ALL 169
#define IDI_CLEANUP_RESTORE 1082
#define IDI_CLEANUP_PROPERTIES 1107
#define IDC_CLEANUP_HAND 168
