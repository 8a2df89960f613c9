// Numbers of the resources in HVRes that the shared code and its tests use. Other
// subsystems keep the numbers their designs give in their own headers.
#pragma once

// Strips of 16 x 16 images of the key-data list: its state marks (four: empty, ticked,
// grey tick, cross; black is the mask colour) and its row icons (certificate, smartcard,
// disk, task; transparent ground).
#define IDB_KEYDATA_MARKS 213
#define IDB_KEYDATA_ICONS 216

// Wizard-97 pictures of the forms registry.
#define IDB_WIZARD_HEADER 8256
#define IDB_WATERMARK_DISKCREATOR 8257
#define IDB_WATERMARK_DISKMOUNT 8258
#define IDB_WATERMARK_DRIVER 8259
#define IDB_WATERMARK_SHREDDER 8260
#define IDB_SPLASH 1022
#define IDB_SPLASH_LOGO1 144
#define IDB_SPLASH_LOGO2 2091

// The places-bar file dialog: its template (the places area is control 1432), the open and
// save buttons' 16 x 16 pictures and the strip of the five 32 x 32 place icons (magenta is
// the mask colour of all three).
#define IDD_PLACES_FILE_DIALOG 281
#define IDB_PLACES_OPEN 282
#define IDB_PLACES_SAVE 283
#define IDB_PLACES_ICONS 284
#define IDC_PLACES_AREA 1432

// Page icons (32 x 32).
#define IDI_HV_SHIELD 32100
#define IDI_HV_KEY 32101
#define IDI_HV_DISK 32102
#define IDI_HV_GEAR 32103
#define IDI_HV_INFO 32104

// Demonstration and placeholder templates.
#define IDD_HV_DEMO_GENERAL 32110
#define IDD_HV_DEMO_OPTIONS 32111
#define IDD_HV_DEMO_WELCOME 32112
#define IDD_HV_DEMO_DETAILS 32113
#define IDD_HV_DEMO_DIALOG 32114
#define IDD_HV_PLACEHOLDER_PAGE 32115

// Controls of those templates.
#define IDC_HV_DEMO_NAME 1001
#define IDC_HV_DEMO_CHECK 1002
#define IDC_HV_DEMO_BUTTON 1003
#define IDC_HV_DEMO_COMBO 1004
#define IDC_HV_DEMO_RADIO1 1005
#define IDC_HV_DEMO_RADIO2 1006
#define IDC_HV_DEMO_LABEL 1007
#define IDC_HV_DEMO_CUSTOM 1008

#define IDR_HV_DEMO_MENU 32120

// The date and time dialog and its controls.
#define IDD_DATETIME 1099
#define IDC_DATETIME_FIRST_LABEL 1030
#define IDC_DATETIME_FIRST 1050
#define IDC_DATETIME_SECOND 1051
#define IDC_DATETIME_SECOND_LABEL 1052

// The please-wait window and its controls.
#define IDD_WAIT_PROGRESS 2070
#define IDC_WAIT_PROGRESS_BAR 1007
#define IDC_WAIT_PROGRESS_MESSAGE 1115

// The smartcard pages: templates, the smartcard icon, and the View button's icon and cursor.
#define IDD_SMARTCARD_PROFILE 30037
#define IDD_SMART_CERT_STORE 30051
#define IDI_SMARTCARD 175
#define IDI_SMARTCARD_VIEW 208
#define IDC_SMARTCARD_VIEW_CURSOR 168
