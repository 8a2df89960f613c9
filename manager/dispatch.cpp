/*
 * Turns command numbers from the program's menus, tray, action list and task list into calls on
 * IManagerRoutes. OnCommand, RunAction and OnTaskItem each map their own number range, and many of
 * their entries end in the same few helpers: Components and UiExt call a named export of a
 * library, RunProgramFromAppFolder starts a sibling program. Work that belongs to the frame, such
 * as restoring or closing it, goes through the optional callbacks in steps. The router keeps no
 * state between commands beyond its folder, the owner window and those callbacks.
 */
#include "manager/dispatch.h"

#include "manager/manager_ids.h"
#include "platform/files/drives.h"
#include "platform/shell/opener.h"

#include <cstdlib>

#include <utility>

namespace hv::manager {

namespace {
// Library names handed to CallExport. The export names used further down are plain strings too, so
// a misspelt one is not caught when compiling.
constexpr const char* kComponents = "QPNComponents";
constexpr const char* kUiExt = "HV_UIEXT";

// Commands the frame answers; every other command of its bars shows disabled.
constexpr UINT kHandled[] = {
    ID_SHOW_WELCOME,    ID_SHRED_WIZARD,       ID_CLEANUP_WIZARD,   ID_PROFILE_EDITOR, ID_TRAY_PROFILE,
    ID_CONFIGURATION,   ID_SHRED_UNUSED,       ID_CREATE_BRIEFCASE, ID_TRAY_CREATE,    ID_OPEN_BRIEFCASE,
    ID_TRAY_OPEN,       ID_OPEN_BRIEFCASE_BAR, ID_SYSTEM_INFO,      ID_FILE_COMPARE,   ID_FIND_FILES,
    ID_FORMAT_DISK,     ID_TRAY_RESTORE,       ID_TRAY_CLOSE_ALL,   ID_TRAY_ABOUT,     ID_TRAY_EXIT,
    ID_DISK_MANAGEMENT, ID_DISK_DEFRAG,        ID_SHARED_FOLDERS,   ID_DEVICE_MANAGER, ID_DISK_SPACE,
    ID_SHRED_OPTIONS,   ID_CUSTOMIZE,          ID_APP_ABOUT,        ID_APP_EXIT,
};
} // namespace

// An empty folder stays empty instead of becoming "/", because RunProgramFromAppFolder takes empty
// as "unknown". Any other folder ends in a slash from here on, so names can be appended directly.
CCommandRouter::CCommandRouter(IManagerRoutes& routes, std::string program_folder)
    : routes_(routes), folder_(std::move(program_folder)) {
    if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
}

// Calls that leave out the owner or the argument get the defaults of the declaration.
int CCommandRouter::Components(const char* name, HWND owner_window, int arg) {
    return routes_.CallExport(kComponents, name, owner_window, arg);
}

int CCommandRouter::UiExt(const char* name) {
    return routes_.CallExport(kUiExt, name);
}

// Takes the first drive in table order that is registered and has a file system type; letter Q
// gives "Q:\". An empty HOME counts as unset and falls through to "C:\".
std::string CCommandRouter::ExploreTarget() {
    // "C:" is the root folder here, where nothing of the user's lies: Explore opens the first
    // secure drive that is mounted, else the user's home folder.
    for (const hv::files::DriveEntry& drive : hv::files::DriveTable())
        if (drive.registered && !drive.fs_type.empty()) return std::string(1, drive.letter) + ":\\";
    const char* home = std::getenv("HOME");
    return home && *home ? home : "C:\\";
}

// Tells whether a command is in kHandled. That list must match the cases of OnCommand: a case
// added there without an entry here would work, but its item would show disabled.
bool CCommandRouter::Handles(UINT id) {
    for (UINT handled : kHandled)
        if (handled == id) return true;
    return false;
}

// With the folder "/opt/app/", "Vantrick.exe" starts "/opt/app/Vantrick". The comparison is
// case-sensitive, and a name that is nothing but ".exe" is left as it is.
void CCommandRouter::RunProgramFromAppFolder(const std::string& file_name) {
    if (folder_.empty()) return; // the program's own file name could not be read
    std::string name = file_name;
    // Our programs carry no ".exe".
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    routes_.StartProgram(folder_ + name, {});
}

// Opens the target folder and shows a message if that fails. GetLastError is read before the
// message text is put together, since calls made in between could replace the code that picks the
// text.
void CCommandRouter::Explore() {
    const std::string target = ExploreTarget();
    // A silent action reads as a broken one: say what is missing, as System Information does.
    if (!routes_.OpenDocument(target))
        routes_.Message(GetLastError() == hv::shell::ERROR_NO_FOLDER_PROGRAM
                            ? "Explore: no file manager is installed to open " + target +
                                  " (the desktop names no program for folders)."
                            : "Explore: no file manager could be started for " + target +
                                  " (xdg-open, of xdg-utils, is missing).",
                        MB_OK | MB_ICONINFORMATION);
}

// Passes the export a drive number counted from A, so "D:\" becomes 3. A cancelled choice, an
// empty root or anything not starting with a capital letter A to Z ends here without formatting.
void CCommandRouter::FormatDisk() {
    std::string root;
    if (!routes_.ChooseDrive(owner, &root) || root.empty()) return;
    const char letter = root[0];
    if (letter < 'A' || letter > 'Z') return;
    Components("FormatDisk", owner, letter - 'A');
}

// The tray's way out, which asks first. Any answer other than IDYES keeps the program running.
void CCommandRouter::Exit() {
    if (routes_.Message(kExitQuestion, MB_YESNO | MB_ICONQUESTION) != IDYES) return;
    if (steps.exit) steps.exit();
}

// Returns true for each command it knows, even if the matching step is not set and nothing
// happens. False tells the caller that the command is not handled here.
bool CCommandRouter::OnCommand(UINT id) {
    switch (id) {
    case ID_SHOW_WELCOME:
        // The steps are optional callbacks, and calling an empty std::function throws, hence the
        // test before each call.
        if (steps.show_welcome) steps.show_welcome();
        return true;
    case ID_SHRED_WIZARD:
        UiExt("ShowShredderWizard");
        return true;
    case ID_CLEANUP_WIZARD:
        UiExt("ShowCleanupWizard");
        return true;
    case ID_PROFILE_EDITOR:
    case ID_TRAY_PROFILE:
        RunProgramFromAppFolder("Vantrick.exe");
        return true;
    case ID_CONFIGURATION:
        Components("ShowConfiguration");
        return true;
    case ID_SHRED_UNUSED:
        UiExt("ShredUnusedSpace");
        return true;
    case ID_CREATE_BRIEFCASE:
    case ID_TRAY_CREATE:
        RunProgramFromAppFolder("Satchmake.exe");
        return true;
    case ID_OPEN_BRIEFCASE:
    // The menu, tray and bar commands for opening share one action, so a change here affects all
    // three.
    case ID_TRAY_OPEN:
    case ID_OPEN_BRIEFCASE_BAR:
        Components("LaunchBriefcase", owner, 0);
        return true;
    case ID_SYSTEM_INFO:
        Components("StartSysInfo");
        return true;
    case ID_FILE_COMPARE:
        UiExt("ShowFileCompare");
        return true;
    case ID_FIND_FILES:
        UiExt("ShowFindFiles");
        return true;
    case ID_FORMAT_DISK:
        FormatDisk();
        return true;
    case ID_TRAY_RESTORE:
        if (steps.restore) steps.restore();
        return true;
    case ID_TRAY_CLOSE_ALL:
        Components("DismountAll");
        return true;
    // The tray's About shows the components library's box, while ID_APP_ABOUT below prefers the
    // frame's own step.
    case ID_TRAY_ABOUT:
        Components("DisplayNewAboutBox");
        return true;
    case ID_TRAY_EXIT:
        Exit();
        return true;
    case ID_DISK_MANAGEMENT:
        Components("StartDiskManagement");
        return true;
    case ID_DISK_DEFRAG:
        Components("StartDiskDefrag");
        return true;
    case ID_SHARED_FOLDERS:
        Components("StartSharedFolders");
        return true;
    case ID_DEVICE_MANAGER:
        Components("StartDeviceManager");
        return true;
    case ID_DISK_SPACE:
        routes_.ShowDiskSpace(owner);
        return true;
    case ID_SHRED_OPTIONS:
        UiExt("ShowShredderOptions");
        return true;
    case ID_CUSTOMIZE:
        routes_.ShowCustomize(owner);
        return true;
    case ID_APP_ABOUT:
        // The about step takes precedence; the library's box is the fallback when none is set.
        if (steps.about)
            steps.about();
        else
            UiExt("DisplayAboutBox");
        return true;
    // Unlike ID_TRAY_EXIT this asks no question here.
    case ID_APP_EXIT:
        // The menu bar's Exit closes the frame as its system menu would.
        if (steps.exit) steps.exit();
        return true;
    default:
        return false;
    }
}

// Runs an entry of the action list by its number. The numbers are separate from the command ids of
// OnCommand, though many lead to the same export or program, so a change to such an action may be
// needed in both places. Unknown numbers are ignored without a message.
void CCommandRouter::RunAction(UINT action) {
    switch (action) {
    case 1001:
        RunProgramFromAppFolder("Satchmake.exe");
        break;
    case 1002:
        Components("LaunchBriefcase", owner, 0);
        break;
    case 1003:
        RunProgramFromAppFolder("Vantrick.exe");
        break;
    case 1004:
        FormatDisk();
        break;
    case 1005:
        Components("ChangePassword");
        break;
    case 1006:
        routes_.ShowDiskSpace(owner);
        break;
    case 1007:
        Components("StartDiskDefrag");
        break;
    case 1008:
        Components("StartDiskManagement");
        break;
    case 1009:
        Components("StartSharedFolders");
        break;
    case 1010:
        Components("StartDeviceManager");
        break;
    case 1011:
        Components("StartSysInfo");
        break;
    case 1012:
        Components("ConfigSmartcards");
        break;
    // Both numbers show the same notice and start nothing.
    case 1013:
    case 1021:
        routes_.Message(kAlphaText, MB_OK | MB_ICONINFORMATION);
        break;
    case 1014:
        Components("ShowPartitionDlg");
        break;
    case 1015:
        UiExt("ShowShredderWizard");
        break;
    case 1016:
        UiExt("ShredUnusedSpace");
        break;
    case 1017:
        UiExt("ShowCleanupWizard");
        break;
    case 1018:
        Components("ShowConfiguration");
        break;
    case 1019:
        UiExt("ShowShredderOptions");
        break;
    case 1020:
        // The one action that can report its own failure, through the messages in Explore.
        Explore();
        break;
    case 1022:
        routes_.ShowMobileSetup(owner);
        break;
    // This action and the next three pass the owner window and leave the numeric argument at its
    // default.
    case 1023:
        Components("CloseBriefcase", owner);
        break;
    case 1024:
        Components("ImportBriefcase", owner);
        break;
    case 1025:
        Components("ExportBriefcase", owner);
        break;
    case 1026:
        Components("DeleteBriefcase", owner);
        break;
    // Goes straight to the library's box and does not look at steps.about, as ID_APP_ABOUT does.
    case 1028:
        UiExt("DisplayAboutBox");
        break;
    case 1029:
        Components("DisplayBriefcaseOptions", owner);
        break; // also without a window
    case 1030:
        Components("DismountAll");
        break;
    case 1031:
        RunProgramFromAppFolder("QuovanBurn.exe");
        break;
    default:
        break; // 1027 and everything outside 1001..1031
    }
}

// Runs an entry of the task list, which has its own numbers. The document paths are built from the
// program folder on each call: "/opt/app/" gives "/opt/app/Help/" followed by the file name. The
// names contain spaces and must match the installed files exactly. Unknown items do nothing.
void CCommandRouter::OnTaskItem(UINT item) {
    const std::string help = folder_ + "Help/";
    const std::string faq = help + "Quovan Briefcase 2005 FAQ.pdf";
    const std::string manual = help + "Quovan Briefcase 2005 User Reference Manual.pdf";
    const std::string started = help + "Quovan Briefcase 2005 Getting Started.pdf";
    switch (item) {
    case 303:
        UiExt("ShowFindFiles");
        break;
    case 311:
        Components("StartSharedFolders");
        break;
    case 315:
        UiExt("ShowFileCompare");
        break;
    case 316:
        Components("StartDiskManagement");
        break;
    case 317:
        Components("StartDiskDefrag");
        break;
    case 318:
        routes_.ShowDiskSpace(owner);
        break;
    case 319:
        UiExt("ShredUnusedSpace");
        break;
    case 320:
        FormatDisk();
        break;
    // Help goes through ShowHelp, whereas the PDF documents below are handed to OpenDocument.
    case 322:
        routes_.ShowHelp(HelpFile());
        break;
    case 323:
        routes_.OpenDocument(manual);
        break;
    case 324:
        routes_.OpenDocument(faq);
        break;
    case 326:
    // Six items share one notice; to bring one to life, take its case out of this group.
    case 327:
    case 328:
    case 329:
    case 330:
    case 331:
        routes_.Message(kSoonText, MB_OK | MB_ICONINFORMATION);
        break;
    case 333:
        routes_.OpenDocument(started);
        break;
    case 712:
        RunProgramFromAppFolder("Satchmake.exe");
        break;
    case 713:
        Components("LaunchBriefcase", owner, 0);
        break;
    // Shows a notice of its own text, separate from the one shared by 326 to 331.
    case 714:
        routes_.Message(kBetaText, MB_OK | MB_ICONINFORMATION);
        break;
    default:
        break;
    }
}

} // namespace hv::manager
