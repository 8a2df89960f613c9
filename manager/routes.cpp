/*
 * Carries out the calls that leave the main program. CallExport finds an export by name in one of
 * two tables and runs it through a common signature, while the other LibraryRoutes methods start
 * processes, open documents, show dialogs or use the driver client directly. The class has no data
 * members; the tables are built on first use and then shared. ChooseDrive is the one method that
 * changes process-wide state, the current resource handle, and it puts it back.
 */
#include "manager/routes.h"

#include "components/diskspace/disk_space_dlg.h"
#include "components/qpn_components.h"
#include "manager/manager_ids.h"
#include "manager/views.h"
#include "platform/files/drives.h"
#include "platform/files/locations.h"
#include "platform/shell/opener.h"
#include "platform/ui/app.h"
#include "platform/ui/frame.h"
#include "platform/ui/help.h"
#include "platform/ui/resources.h"
#include "platform/win32/win32.h"
#include "tools/ui/drive_dlg.h"
#include "uiext/hv_uiext.h"
#include "volume/client/driver_client.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <functional>
#include <map>

namespace hv::manager {

namespace {
using Export = std::function<int(HWND owner, int arg)>;

// The lambdas bring exports with different parameters to one shape and drop what an export does
// not take. Only FormatDisk and LaunchBriefcase use the number. The keys are matched exactly,
// including case.
const std::map<std::string, Export>& ComponentExports() {
    static const std::map<std::string, Export> table = {
        {"ChangePassword", [](HWND, int) { return ::ChangePassword(); }},
        {"CloseBriefcase", [](HWND o, int) { return ::CloseBriefcase(o); }},
        {"ConfigSmartcards", [](HWND, int) { return ::ConfigSmartcards(); }},
        {"DeleteBriefcase", [](HWND o, int) { return ::DeleteBriefcase(o); }},
        {"DismountAll", [](HWND, int) { return ::DismountAll(); }},
        {"DisplayBriefcaseOptions", [](HWND o, int) { return ::DisplayBriefcaseOptions(o); }},
        {"DisplayNewAboutBox", [](HWND, int) { return ::DisplayNewAboutBox(); }},
        {"ExportBriefcase", [](HWND o, int) { return ::ExportBriefcase(o); }},
        {"FormatDisk", [](HWND o, int drive) { return ::FormatDisk(o, drive); }},
        {"ImportBriefcase", [](HWND o, int) { return ::ImportBriefcase(o); }},
        {"LaunchBriefcase", [](HWND o, int a) { return ::LaunchBriefcase(o, a); }},
        {"ShowConfiguration", [](HWND, int) { return ::ShowConfiguration(); }},
        {"ShowNewHalvornProfile", [](HWND, int) { return ::ShowNewHalvornProfile(); }},
        {"ShowPartitionDlg", [](HWND, int) { return ::ShowPartitionDlg(); }},
        {"StartDeviceManager", [](HWND, int) { return ::StartDeviceManager(); }},
        {"StartDiskDefrag", [](HWND, int) { return ::StartDiskDefrag(); }},
        {"StartDiskManagement", [](HWND, int) { return ::StartDiskManagement(); }},
        {"StartSharedFolders", [](HWND, int) { return ::StartSharedFolders(); }},
        {"StartSysInfo", [](HWND, int) { return ::StartSysInfo(); }},
    };
    return table;
}

const std::map<std::string, Export>& UiExtExports() {
    // The handlers ignore the output arguments.
    static const std::map<std::string, Export> table = {
        {"DisplayAboutBox", [](HWND, int) { return ::DisplayAboutBox(); }},
        {"ShowCleanupWizard",
         [](HWND, int) {
             // The export needs an address that stays valid until it returns; the value is then
             // dropped and only the result goes back to the caller.
             int out = 0;
             return ::ShowCleanupWizard(&out);
         }},
        {"ShowFileCompare",
         [](HWND, int) {
             int out = 0;
             return ::ShowFileCompare(&out);
         }},
        {"ShowFindFiles",
         [](HWND, int) {
             int out = 0;
             return ::ShowFindFiles(&out);
         }},
        {"ShowShredderOptions", [](HWND, int) { return ::ShowShredderOptions(); }},
        {"ShowShredderWizard",
         [](HWND, int) {
             int out = 0;
             return ::ShowShredderWizard(&out);
         }},
        {"ShredUnusedSpace",
         [](HWND, int) {
             int out = 0;
             return ::ShredUnusedSpace(&out);
         }},
    };
    return table;
}
} // namespace

std::string ComponentsFolder() {
    Dl_info info{};
    // An export of the components library: where it was loaded from.
    if (!dladdr(reinterpret_cast<void*>(&::DismountAll), &info) || !info.dli_fname) return "";
    // The loader owns the name, so it is copied before being cut.
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    // The slash is kept so that a file name can be appended directly: "/usr/lib/libx.so" gives
    // "/usr/lib/". A name without a slash gives an empty string.
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

int LibraryRoutes::CallExport(const std::string& library, const std::string& name, HWND owner, int arg) {
    // Only the exact name "HV_UIEXT" selects the UI extension table; any other library name is
    // looked up among the components' exports.
    const auto& table = library == "HV_UIEXT" ? UiExtExports() : ComponentExports();
    auto it = table.find(name);
    return it == table.end() ? -1 : it->second(owner, arg);
}

void LibraryRoutes::StartProgram(const std::string& program, const std::vector<std::string>& args) {
    win32::ProcessRequest request;
    request.program = program;
    // Arguments stay separate strings, so one with spaces needs no quoting.
    request.args = args;
    // Waiting would block the calling thread until the other program ends.
    request.wait = false;
    win32::StartProcess(request); // a failed start is silent
}

bool LibraryRoutes::OpenDocument(const std::string& path) {
    // Drive texts ("C:\") name the drive's folder here.
    const bool drive_text = path.size() >= 2 && path[1] == ':';
    // The length test comes first, so that path[1] exists. "C:\Docs" has a colon there and is
    // converted; "/home/a" does not and goes through unchanged.
    return hv::shell::OpenDocument(drive_text ? hv::files::ToNativePath(path) : path);
}

int LibraryRoutes::Message(const std::string& text, UINT type) {
    return AfxMessageBox(text.c_str(), type);
}

bool LibraryRoutes::ChooseDrive(HWND owner, std::string* root) {
    // The dialog's template lives in HVRes: make it the resources in effect meanwhile.
    HINSTANCE previous = AfxGetResourceHandle();
    HINSTANCE hvres = hv::ui::LoadResourceLibrary("HVRes");
    // If HVRes does not load, the current resources stay in effect. The switch comes before the
    // dialog is constructed, so that its template is looked up in HVRes.
    if (hvres) AfxSetResourceHandle(hvres);
    DriveDlg dialog(CWnd::FromHandle(owner));
    dialog.m_bRefuseSystemDrive = 1;
    // This chooser picks the one drive to format (the template's prompt is the free-space wipe's).
    dialog.m_strPrompt = "Choose the drive to format:";
    dialog.m_bSingleDrives = 1;
    const bool ok = dialog.DoModal() == IDOK;
    // Restored before the result is looked at, so OK and Cancel both leave the program with its
    // own resources.
    AfxSetResourceHandle(previous);
    // On Cancel the caller's string is left untouched; on OK the pointer must be valid.
    if (ok) *root = dialog.m_strDrive;
    return ok;
}

void LibraryRoutes::ShowDiskSpace(HWND owner) {
    // The template number is the one BuildTable files the HVRes layout under, so this relies on
    // the manager's resources having been registered.
    CDiskSpaceInfoDlg dialog(CWnd::FromHandle(owner), kDiskSpaceTemplate, kMainFrameResource);
    dialog.DoModal();
}

void LibraryRoutes::ShowHelp(const std::string& file) {
    // The null owner means the help window is not tied to any window of the program.
    HtmlHelp(nullptr, file.c_str(), HH_DISPLAY_TOPIC, 0);
}

void LibraryRoutes::ShowMobileSetup(HWND owner) {
    MobileUseSetupDlg dialog(CWnd::FromHandle(owner));
    dialog.DoModal();
}

void LibraryRoutes::ShowCustomize(HWND owner) {
    // Works from the menu bar template that BuildTable registers under this number.
    hv::ui::ShowCommandsCustomizeSheet(owner, kMenuBar, 0);
}

void LibraryRoutes::DismountAllForced(HWND owner) {
    // No driver running, nothing mounted: the client would install and start one.
    struct stat st {};
    // A missing path and one that is not a socket both end the call here. The test has to stay
    // ahead of EnsureDriverOpen, which would otherwise start a driver just to dismount nothing.
    if (::stat((hv::locations::RunDir() + "/Marrowin").c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
    CDriverClient client;
    // Any non-zero result means the driver could not be opened; the method then returns without a
    // message.
    if (client.EnsureDriverOpen() != 0) return;
    // TRUE asks for the forced dismount. The result is not passed on, so callers cannot tell
    // whether a volume stayed mounted.
    client.DismountAll(owner, TRUE);
}

} // namespace hv::manager
