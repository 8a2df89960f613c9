// Numbers of the find files and file compare tools' resources in HVRes: their dialog
// templates, pictures and control ids. The tools' dialogs and the templates share them.
#pragma once

// Pictures: the tools' dialog icon, the found-file item icon, the Search button's icon and
// its hand cursor.
#define IDI_TOOLS_DIALOG 142
#define IDI_FIND_ITEM 185
#define IDI_FIND_SEARCH 208
#define IDC_FIND_HAND 168

// Find files dialog.
#define IDD_FIND_FILES 102
#define IDC_FIND_LIST 1033
#define IDC_FIND_NAME 1020
#define IDC_FIND_FOLDER 1030
#define IDC_FIND_BROWSE 1049
#define IDC_FIND_SUBFOLDERS 1009
#define IDC_FIND_BY_SIZE 1074
#define IDC_FIND_MIN_SIZE 1083
#define IDC_FIND_MAX_SIZE 1096
#define IDC_FIND_TEXT 1039
#define IDC_FIND_MODE_NEW 2022
#define IDC_FIND_MODE_ADD 2023
#define IDC_FIND_MODE_REMOVE 2024
#define IDC_FIND_STATUS 2011

// File compare dialog.
#define IDD_FILE_COMPARE 30034
#define IDC_CMP_STATUS 2077
#define IDC_CMP_SOURCE_COUNT 1032
#define IDC_CMP_TARGET_COUNT 1024
#define IDC_CMP_MATCHED_COUNT 1028
#define IDC_CMP_SOURCE_LIST 2088
#define IDC_CMP_TARGET_LIST 1023
#define IDC_CMP_MATCHED_LIST 1027
#define IDC_CMP_TABS 1026
#define IDC_CMP_PROGRESS 2057
#define IDC_CMP_FOLDER 1013
#define IDC_CMP_MASKS 1022
#define IDC_CMP_SUBFOLDERS 1069
#define IDC_CMP_RULE_SIZE 1040
#define IDC_CMP_RULE_CHECKSUM 1051
#define IDC_CMP_RULE_CRC 2024
#define IDC_CMP_RULE_BYTES 1061
#define IDC_CMP_BYTES 2040
#define IDC_CMP_SAME_PATH 1086
#define IDC_CMP_BROWSE 1077
#define IDC_CMP_ADD_SOURCE 1030
#define IDC_CMP_ADD_TARGET 1031
#define IDC_CMP_CLEAR_SOURCE 1029
#define IDC_CMP_CLEAR_TARGET 2064
#define IDC_CMP_COMPARE 2083
#define IDC_CMP_REPORT 1025
#define IDC_CMP_EXIT 2072
