// The controls of the HVRes templates that the legacy disk wizards and the disk profile
// address (the templates give them these numbers; the components' disk pages share them).
#pragma once

namespace hv::legacy {

// The device choice of the creation and mount wizards (its list is IDC_LEGACY_DEVICE_COMBO).
inline constexpr int IDD_DEVICE_SELECT = 154;

// The disk creation wizard's encryption page.
inline constexpr int IDC_DC_RECOMMENDED_ENCRYPTION = 1040;
inline constexpr int IDC_DC_KIND_NORMAL = 1223;   // the first radio: HMAC-SHA-1 here
inline constexpr int IDC_DC_KIND_PORTABLE = 1224; // the second radio: HMAC-MD5 here
// Its size page.
inline constexpr int IDC_DC_SIZE_LIMITS = 1024;
inline constexpr int IDC_DC_SPACE_CAPTION = 1068;
inline constexpr int IDC_DC_SIZE = 1070;
inline constexpr int IDC_DC_SPACE = 1075;
inline constexpr int IDC_DC_CLUSTER_SIZE = 1204;
inline constexpr int IDC_DC_FILE_SYSTEM = 1205;
inline constexpr int IDC_DC_FILE_SYSTEM_CAPTION = 1207;
inline constexpr int IDC_DC_CLUSTER_SIZE_CAPTION = 1208;
inline constexpr int IDC_DC_FILE_SYSTEM_NOTE = 1209;
// Its last page.
inline constexpr int IDC_DC_QUICK_MOUNT = 1042;

// The quick mount box.
inline constexpr int IDC_QUICK_MOUNT_PASSWORD = 1218;
inline constexpr int IDC_QUICK_MOUNT_MOUNT = 1042;

// The disk profile's drives page.
inline constexpr int IDC_PROFILE_BANNER = 2045;
inline constexpr int IDC_PROFILE_FREE_LETTERS = 1010;
inline constexpr int IDC_PROFILE_MOUNTED = 1021;
inline constexpr int IDC_PROFILE_LIST = 1033;
inline constexpr int IDC_PROFILE_MOUNT = 2071;
inline constexpr int IDC_PROFILE_DISMOUNT = 2076;
inline constexpr int IDC_PROFILE_FORMAT = 2082;
inline constexpr int IDC_PROFILE_CLEAR_CACHE = 23081;
inline constexpr int IDC_PROFILE_CHANGE_PASSWORD = 2063;
// The password change box.
inline constexpr int IDC_CHANGE_DISK = 1000;
inline constexpr int IDC_CHANGE_OLD_PASSWORD = 1095;
inline constexpr int IDC_CHANGE_NEW_PASSWORD = 2007;
inline constexpr int IDC_CHANGE_VERIFY_PASSWORD = 1082;

} // namespace hv::legacy
