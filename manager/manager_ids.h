// Numbers of the main program's resources, commands, actions and task-panel items.
#pragma once

namespace hv::manager {

// Resources.
inline constexpr unsigned kMainFrameResource = 128; // frame, tray icon, accelerators
// The notification icon's popup is this menu's first submenu.
inline constexpr unsigned kTrayMenu = 141;
inline constexpr unsigned kTabColourMenu = 795;
inline constexpr unsigned kMenuBar = 796;
inline constexpr unsigned kToolbar = 134;
inline constexpr unsigned kDiskSpaceTemplate = 102;
inline constexpr unsigned kHandCursor = 168; // the shaded buttons' cursor
inline constexpr unsigned kControlPanelTemplate = 104;
inline constexpr unsigned kMobileSetupTemplate = 2023;
inline constexpr unsigned kWelcomeButtonBitmap = 144;
inline constexpr unsigned kToolbarBitmap = 152;
inline constexpr unsigned kPanelBitmap = 200;
// The strip of 16-pixel images behind the items of all three task panels; an item's image number
// is an index into it.
inline constexpr unsigned kPanelAlphaBitmap = 201;
inline constexpr unsigned kAboutTemplateId = 235;
inline constexpr unsigned kControlPanelTemplateId = 234;
inline constexpr unsigned kAppTitleString = 57344; // AFX_IDS_APP_TITLE

// Docking panes.
inline constexpr unsigned kWelcomePane = 1446;
inline constexpr unsigned kToolsPane = 1448;
inline constexpr unsigned kHelpPane = 101;

// Controls.
inline constexpr unsigned kWelcomeButton = 1001;
// The same number as a group in the tools panel. Control ids and group ids are separate sets, so
// they do not clash.
inline constexpr unsigned kShowAtStartupCheck = 300;
inline constexpr unsigned kActionList = 1033;
// Shares 1001 with kWelcomeButton; a control id needs to be unique only within its own parent.
inline constexpr unsigned kLaunchButton = 1001;
inline constexpr unsigned kCreateButton = 1002;
inline constexpr unsigned kOpenButton = 1003;
inline constexpr unsigned kCloseButton = 1013;

// Commands.
enum Command : unsigned {
    // Also the id of the welcome panel's first group, and so of that group's caption string.
    ID_SHOW_WELCOME = 711,
    ID_SHRED_WIZARD = 1023,
    ID_CLEANUP_WIZARD = 1033,
    ID_PROFILE_EDITOR = 1041,
    ID_CONFIGURATION = 1073,
    ID_SHRED_UNUSED = 1074,
    ID_CREATE_BRIEFCASE = 2008,
    ID_OPEN_BRIEFCASE = 2009,
    ID_SYSTEM_INFO = 2010,
    ID_FILE_COMPARE = 2011,
    // The tools pane takes its icon from this number as well, so changing it affects more than the
    // command.
    ID_FIND_FILES = 12900,
    ID_FORMAT_DISK = 32833,
    ID_TOOLBAR_UNHANDLED = 32835,
    // The tray menu's default item, shown as such when the popup opens.
    ID_TRAY_RESTORE = 32836,
    ID_TRAY_CREATE = 32837,
    ID_TRAY_OPEN = 32838,
    ID_TRAY_CLOSE_ALL = 32839,
    ID_TRAY_PROFILE = 32840,
    ID_TRAY_ABOUT = 32842,
    ID_TRAY_EXIT = 32843,
    ID_DISK_MANAGEMENT = 32844,
    ID_DISK_DEFRAG = 32845,
    ID_SHARED_FOLDERS = 32846,
    ID_DEVICE_MANAGER = 32847,
    ID_DISK_SPACE = 32848,
    ID_SHRED_OPTIONS = 32849,
    ID_OPEN_BRIEFCASE_BAR = 33988,
    ID_CUSTOMIZE = 35001,
    ID_APP_EXIT = 57665,
    ID_HELP_TOPICS = 57667,
    ID_APP_ABOUT = 57664,
    // Sent by Ctrl+N, as ID_FILE_OPEN is by Ctrl+O.
    ID_FILE_NEW = 57600,
    ID_FILE_OPEN = 57601,
    ID_FILE_PRINT_SETUP = 57606,
    ID_TAB_BLUE = 797,
    ID_TAB_MAGENTA = 804,
    ID_TAB_NONE = 808,
};

// The tab workspace's colours and "none".
inline constexpr unsigned kFirstTabColour = 0x1000000;
// Inclusive: the range holds eight values, and kNoTabColour lies outside it.
inline constexpr unsigned kLastTabColour = 0x1000007;
inline constexpr unsigned kNoTabColour = 0xFFFFFF;

// Timer of the mount-list purge and the idle check.
inline constexpr unsigned kPurgeTimer = 1;
inline constexpr unsigned kPurgeIntervalMs = 31000;
// Ten minutes, compared at 31-second ticks: if the last input falls on a tick, the nineteenth tick
// after it (589 s) is too early and the twentieth (620 s) is due.
inline constexpr unsigned kIdleLimitMs = 600000;

} // namespace hv::manager
