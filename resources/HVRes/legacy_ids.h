// Numbers of the legacy core's dialog templates, its icon and its controls in HVRes.
#pragma once

// The icon of the core's dialog class.
#define IDI_LEGACY_CORE 25002

// Templates.
#define IDD_LEGACY_USAGE 25100
#define IDD_LEGACY_DEVICE 25101
#define IDD_LEGACY_PASSWORD 25102
#define IDD_LEGACY_SPLASH 25103
#define IDD_LEGACY_NOTICE 25104

// Controls.
#define IDC_LEGACY_USAGE_TEXT 1025
#define IDC_LEGACY_DEVICE_COMBO 25015
#define IDC_LEGACY_NOTICE_CHECK 25200
#define IDC_LEGACY_NOTICE_TEXT 25201
#define IDC_LEGACY_PASSWORD 25202
#define IDC_LEGACY_PASSWORD_REPEAT 25203
#define IDC_LEGACY_SPLASH_VERSION 25204
