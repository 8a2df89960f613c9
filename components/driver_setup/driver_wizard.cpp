/*
 * Runs the wizard that installs or removes the kernel driver's service. The options page stores
 * the chosen mode in the sheet, and the finish page reads it there to pick its task rows and, in
 * Work, the branch to run. Uninstall, and Install when the driver does not answer yet, check for
 * mounted volumes and other open handles and then stop and delete the service; Install goes on to
 * copy the files and to register and start the service. A step that returns FALSE ends the
 * sequence. Work reaches the wait cursor and the wizard buttons through the GUI thread.
 */
#include "components/driver_setup/driver_wizard.h"

#include "shared/app/module_app.h"
#include "components/mount/mount_common.h"
#include "platform/kernel/install.h"
#include "platform/win32/device_io.h"
#include "platform/services/services.h"
#include "shared/core/security.h"
#include "volume/client/driver_client.h"
#include "volume/client/driver_connection.h"
#include "volume/protocol.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

using hv::components::DiskMessageBox;
using hv::components::WizardSleep;

namespace {
constexpr char kServiceName[] = "marrowin";
constexpr char kDriverFile[] = "marrowin.sys";

// Guards g_source_folder, which SetDriverSourceFolder writes and SourceFolder reads.
std::mutex g_mutex;
std::string g_source_folder;

// The system's text of an error, then the sentence of the failed step.
void ReportServiceFailure(DWORD error, const char* sentence) {
    DiskMessageBox(win32::ErrorText(error));
    DiskMessageBox(sentence);
}

// Owns the service manager and service handles of one pass and closes them when it goes out of
// scope. Close sets both to null, so calling it again does no harm.
struct ServiceHandles {
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    ~ServiceHandles() { Close(); }
    void Close() {
        if (service) CloseServiceHandle(service);
        if (manager) CloseServiceHandle(manager);
        service = manager = nullptr;
    }
    // Drops the handles of an earlier Open first. When only the service fails to open, the manager
    // handle stays here until the next Close.
    bool Open(const char* name) {
        Close();
        manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!manager) return false;
        service = OpenService(manager, name, SERVICE_ALL_ACCESS);
        return service != nullptr;
    }
};

// A handle of our own on the driver's control device; INVALID_HANDLE_VALUE when it is not there.
HANDLE OpenControlDevice() {
    return CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Tells whether the driver is loaded by opening its control device and closing it again at once,
// so the probe leaves no handle behind that CheckBeforeDriverSetup would count.
bool DriverAnswers() {
    HANDLE device = OpenControlDevice();
    if (device == INVALID_HANDLE_VALUE) return false;
    CloseHandle(device);
    return true;
}

bool IsPending(DWORD state) {
    return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == 5;
}

// One pass of opening, stopping and deleting; false with the last error set.
bool StopAndDelete(ServiceHandles& h, const char* name) {
    if (!h.Open(name)) return false;
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(h.service, &status)) return false;
    // Waits up to three seconds, one per round, for a start or stop already under way to settle
    // before a stop is requested.
    for (int i = 0; i < 3 && IsPending(status.dwCurrentState); ++i) {
        WizardSleep(1000);
        if (!QueryServiceStatus(h.service, &status)) return false;
    }
    if (status.dwCurrentState != SERVICE_STOPPED) {
        // The result of the stop request is not used; the state queried afterwards decides whether
        // the pass goes on.
        ControlService(h.service, SERVICE_CONTROL_STOP, &status);
        if (!QueryServiceStatus(h.service, &status)) return false;
        for (int i = 0; i < 3 && IsPending(status.dwCurrentState); ++i) {
            WizardSleep(1000);
            if (!QueryServiceStatus(h.service, &status)) return false;
        }
        // A service that is still stopping after the wait may go on to deletion. One in another
        // state, such as still running, ends the pass with a timeout error that the caller can
        // show.
        if (status.dwCurrentState != SERVICE_STOPPED && status.dwCurrentState != SERVICE_STOP_PENDING) {
            SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
            return false;
        }
    }
    // Opening again closes the handles used for stopping and gets fresh ones for the deletion.
    if (!h.Open(name)) return false;
    return DeleteService(h.service) != FALSE;
}
} // namespace

namespace hv::components {
// Sets the folder the driver files are copied from and returns the one set before, so that a
// caller can put it back. With an empty folder, SourceFolder falls back to the module's own
// folder.
std::string SetDriverSourceFolder(const std::string& folder) {
    std::lock_guard<std::mutex> hold(g_mutex);
    std::string previous = g_source_folder;
    g_source_folder = folder;
    return previous;
}

namespace {
void EndProcess() { ExitProcessNow(0); }

std::string SourceFolder() {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (!g_source_folder.empty()) return g_source_folder;
    return DiskWizardsApp().m_strModuleFolder;
}
} // namespace
} // namespace hv::components

// ---- the steps ------------------------------------------------------------------------------------------

BOOL CopyDriverFile(CWnd*) {
    // The folder may come with or without a closing slash; one is added when it is missing, so
    // "/opt/x" and "/opt/x/" lead to the same files.
    std::string folder = hv::components::SourceFolder();
    if (folder.empty() || folder.back() != '/') folder += '/';
    int err =
        hv::kernel::InstallFile(folder + kDriverFile, hv::kernel::DriverInstallDir(), kDriverFile, false);
    // The kernel host that serves the module goes with it.
    struct stat st {};
    const std::string host = folder + "kernel-host";
    // The host is optional: when it is not in the source folder, the copy of the driver file alone
    // decides the result. A failed driver copy skips it.
    if (!err && stat(host.c_str(), &st) == 0)
        err = hv::kernel::InstallFile(host, hv::kernel::HostInstallDir(), "kernel-host", true);
    return err == 0;
}

BOOL RegisterDriverService(CWnd*) {
    ServiceHandles h;
    h.manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    DWORD error = 0;
    if (h.manager) {
        const std::string image = hv::kernel::DriverInstallDir() + "/" + kDriverFile;
        // Creation may fail because the service is registered already. The result is therefore not
        // checked, and the OpenService call below decides whether there is a service to start.
        SC_HANDLE created = CreateService(h.manager, kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                                          SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                          image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        if (created) CloseServiceHandle(created);
        h.service = OpenService(h.manager, kServiceName, SERVICE_ALL_ACCESS);
        // A service that is already running counts as success, since the wanted state is reached.
        if (h.service &&
            (StartService(h.service, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING))
            return TRUE;
    }
    // The error is read while h still holds its handles, before closing them or showing a message
    // could replace it.
    error = GetLastError();
    ReportServiceFailure(error, "The installation of the device driver has failed");
    return FALSE;
}

// Stops and deletes the named service, with one more attempt when it is still marked for deletion
// from before. A service that does not exist counts as removed, which lets a first installation
// pass through here.
BOOL RemoveDriverService(CWnd*, const char* name) {
    {
        // The inner scope closes this pass's handles before the retry. Windows removes a service
        // marked for deletion once its open handles are closed, so holding them would keep it in
        // place.
        ServiceHandles h;
        if (StopAndDelete(h, name)) return TRUE;
    }
    DWORD error = GetLastError();
    if (error == ERROR_SERVICE_MARKED_FOR_DELETE) {
        WizardSleep(1000);
        ServiceHandles h;
        if (StopAndDelete(h, name)) return TRUE;
        error = GetLastError();
    }
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) return TRUE;
    ReportServiceFailure(error, "The uninstallation of the device driver has failed");
    return FALSE;
}

// Returns TRUE when the driver may be replaced or removed. It has to run before
// RemoveDriverService, because stopping the driver would pull it away from volumes in use.
BOOL CheckBeforeDriverSetup(CWnd*) {
    // The process's own connection would count as another program holding the driver.
    DisconnectDriver();
    HANDLE device = OpenControlDevice();
    if (device == INVALID_HANDLE_VALUE) {
        // A missing device only means the driver is not loaded.
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            DiskMessageBox(win32::ErrorText(error));
        return TRUE;
    }
    // Both queries go through the one device handle, which is closed on the common way out, so a
    // refusal is recorded here instead of returned at once.
    BOOL passed = TRUE;
    auto list = std::make_unique<MountedVolumeList>();
    DWORD returned = 0;
    if (!DeviceIoControl(device, IOCTL_LIST_MOUNTED, list.get(), sizeof *list, list.get(), sizeof *list,
                         &returned, nullptr)) {
        DiskMessageBox(win32::ErrorText(GetLastError()));
        passed = FALSE;
    } else if (list->ulMountedDrives != 0) {
        DiskMessageBox(
            "Volumes are still mounted. All volumes must be dismounted before installation can continue.");
        passed = FALSE;
    }
    uint32_t handles = 0;
    // The device handle opened above is one of those counted, so 1 means that nobody else holds
    // the driver and 2 means that another handle is open. Testing passed keeps a second message
    // from following the first.
    if (DeviceIoControl(device, IOCTL_GET_OPEN_HANDLE_COUNT, &handles, sizeof handles, &handles,
                        sizeof handles, &returned, nullptr) &&
        passed && handles > 1) {
        DiskMessageBox("Please close all open Quovan windows first.");
        passed = FALSE;
    }
    CloseHandle(device);
    return passed;
}

// ---- pages ----------------------------------------------------------------------------------------------

namespace {
CInstallDriverWizard* WizardOf(CPropertyPage* page) {
    return dynamic_cast<CInstallDriverWizard*>(page->GetSheet());
}
IDriverSetupSheet* SetupSheetOf(CPropertyPage* page) {
    return dynamic_cast<IDriverSetupSheet*>(page->GetSheet());
}

// Why the choices of the options page are locked for a user who is not root, whether the
// driver services run now, and how the administrator starts them.
std::string NotAdministratorText(IDriverSetupSheet* wizard) {
    // A user id without an account entry gives null, and the number is shown in place of the name.
    const passwd* user = getpwuid(geteuid());
    std::string text =
        "Only the administrator (root) may install or remove the Halvorn Driver Services, and this "
        "wizard runs as the user \"" +
        std::string(user ? user->pw_name : std::to_string(geteuid())) + "\": both choices are locked.";
    const bool running = wizard && wizard->DriverServicesRunning();
    text += running ? "\n\nThe Halvorn Driver Services are running."
                    : "\n\nThe Halvorn Driver Services are not running.";
    // The name is appended without a separator, so m_strModuleFolder has to end in a slash.
    const std::string service = hv::components::DiskWizardsApp().m_strModuleFolder + "hv-driver-service";
    struct stat st {};
    // The start command is offered when the services are stopped and the program is really there,
    // so the text does not name a file the administrator cannot run.
    if (!running && stat(service.c_str(), &st) == 0)
        text += " The administrator starts them with:\nsudo " + service + " start";
    return text;
}
} // namespace

CInstMainPage::CInstMainPage() : CPropertyPage(30018) {
    m_psp.dwFlags |= PSP_HIDEHEADER;
}

BOOL CInstMainPage::OnSetActive() {
    if (CPropertySheet* sheet = GetSheet()) sheet->SetWizardButtons(PSWIZB_NEXT);
    return CPropertyPage::OnSetActive();
}

CInstOptionsPage::CInstOptionsPage() : CPropertyPage(30019, 0, 191, 195) {}

void CInstOptionsPage::DoDataExchange(CDataExchange* dx) {
    CPropertyPage::DoDataExchange(dx);
    DDX_Radio(dx, 1198, m_nMode);
}

// Takes the mode from the sheet, so a choice stored by OnWizardNext is shown again when the user
// comes back to this page.
BOOL CInstOptionsPage::OnSetActive() {
    if (CPropertySheet* sheet = GetSheet()) sheet->SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    if (IDriverSetupSheet* wizard = SetupSheetOf(this)) {
        m_nMode = wizard->m_nMode;
        UpdateData(FALSE);
    }
    // Only an administrator (root) changes the driver service: the page says so, or nothing.
    SetDlgItemText(1060, IsAdministrator() ? "" : NotAdministratorText(SetupSheetOf(this)).c_str());
    if (!IsAdministrator()) {
        EnablePageControls(this, TRUE);
        // (Posted too: the sheet's own first button state is posted when it opens.)
        if (CPropertySheet* sheet = GetSheet()) {
            // Leaving out PSWIZB_NEXT keeps a user who is not root from going on to the finish
            // page, where the work is done.
            sheet->SetWizardButtons(PSWIZB_BACK);
            sheet->PostMessage(PSM_SETWIZBUTTONS, 0, PSWIZB_BACK);
        }
    }
    return CPropertyPage::OnSetActive();
}

// Stores the choice in the sheet for the finish page. Returning -1 keeps the wizard on this page,
// and the sheet's mode then stays as it was.
LRESULT CInstOptionsPage::OnWizardNext() {
    UpdateData(TRUE);
    IDriverSetupSheet* wizard = SetupSheetOf(this);
    if (m_nMode == 0 && wizard && wizard->DriverServicesRunning()) {
        if (AfxMessageBox(
                "Halvorn has detected that Halvorn Driver Services are running. Please make sure that you "
                "do not unnecessarily reinstall Driver Services as this may make your system unstable, Do "
                "you want to continue?",
                MB_YESNO) != IDYES)
            return -1;
    }
    if (wizard) wizard->m_nMode = m_nMode;
    return 0;
}

CInstFinishPage::CInstFinishPage() : CTaskFinishPage(30020) {}

// The rows have to match the marking in CInstFinishPage: Install marks rows 0 to 5 and Uninstall
// rows 0 to 4. A mode other than 1 gives the installation rows, the same choice that Work makes.
std::vector<std::string> DriverSetupTaskRows(int mode) {
    if (mode == 1)
        return {"Stopping the Halvorn Driver Services", "Uninstalling Halvorn Drivers",
                "Uninstalling Halvorn Service", "De-Registering Halvorn Service", "Removing Halvorn Service"};
    return {"Unloading the Halvorn Driver Services",   "Installing Halvorn Drivers",
            "Setting up Halvorn services for startup", "Registering Halvorn Service",
            "Starting Halvorn Driver Services",        "Verifying Halvorn Driver Services"};
}

std::vector<std::string> CInstFinishPage::TaskRows() {
    CInstallDriverWizard* wizard = WizardOf(this);
    return DriverSetupTaskRows(wizard ? wizard->m_nMode : 0);
}

bool CInstFinishPage::Install() {
    if (DriverAnswers()) {
        // Installed and running: nothing to change.
        for (int row = 0; row < 6; ++row) {
            MarkRow(row);
            WizardSleep(20);
        }
        return true;
    }
    // The cursor belongs to the GUI thread, so the change is handed over and waited for. Work ends
    // the wait cursor after either branch.
    hv::ui::RunOnGuiThreadAndWait([] { BeginAppWaitCursor(); });
    // The check comes first, so a refusal leaves the existing service untouched. Both calls show
    // their own message, and on failure the rows are cleared.
    if (!CheckBeforeDriverSetup(nullptr) || !RemoveDriverService(nullptr, kServiceName)) {
        ClearRows();
        return false;
    }
    MarkRow(0);
    WizardSleep(500);
    MarkRow(1);
    WizardSleep(500);
    // The old service has been removed by now, so the driver file is not replaced under a
    // registered service. The copy also has to come before the registration, which starts the
    // service from the installed file.
    if (!CopyDriverFile(nullptr)) return false;
    MarkRow(2);
    WizardSleep(1000);
    MarkRow(3);
    WizardSleep(500);
    if (!RegisterDriverService(nullptr)) return false;
    MarkRow(4);
    WizardSleep(1000);
    MarkRow(5);
    WizardSleep(500);
    return true;
}

bool CInstFinishPage::Uninstall() {
    hv::ui::RunOnGuiThreadAndWait([] { BeginAppWaitCursor(); });
    if (!CheckBeforeDriverSetup(nullptr) || !RemoveDriverService(nullptr, kServiceName)) {
        ClearRows();
        return false;
    }
    // The removal is complete at this point; the loop marks the five rows at a pace of one a
    // second.
    for (int row = 0; row < 5; ++row) {
        MarkRow(row);
        WizardSleep(1000);
    }
    return true;
}

// Carries out the chosen mode step by step, with waits between the rows. It reads the mode and the
// end-of-process flag through the sheet, so the sheet has to outlive it; the wizard's destructor
// sees to that.
void CInstFinishPage::Work() {
    CInstallDriverWizard* wizard = WizardOf(this);
    if (!wizard) return;
    {
        // The product's policy key is made with its default rights when it cannot be read.
        CSecurityPolicy policy(TRUE);
        if (!policy.Read(FALSE)) {
            policy.Save();
            policy.Write();
        }
    }
    const bool complete = wizard->m_nMode == 1 ? Uninstall() : Install();
    hv::ui::RunOnGuiThreadAndWait([] { EndAppWaitCursor(); });
    if (complete && wizard->m_bEndProcess) {
        // Finish is enabled first (on the GUI thread), then the process ends.
        HWND page = m_hWnd;
        // The job is posted and not waited for, so the page may be gone when it runs. The captured
        // window handle is looked up first and this is merely compared as a pointer, so a
        // destroyed page is not used. The process ends in either case.
        hv::ui::PostToGuiThread([this, page] {
            if (hv::ui::WidgetOf(page) && CWnd::FromHandlePermanent(page) == this)
                if (CPropertySheet* sheet = GetSheet()) sheet->SetWizardButtons(PSWIZB_FINISH);
            hv::components::EndProcess();
        });
    }
}

// ---- the sheet --------------------------------------------------------------------------------------------

CInstallDriverWizard::CInstallDriverWizard(LPCTSTR caption, CWnd* parent)
    : CTaskWizardSheet(caption, parent, 0) {}
CInstallDriverWizard::~CInstallDriverWizard() {
    // The worker uses the sheet and its pages, so it has to finish before the members are
    // destroyed.
    m_Finish.WaitForWorker();
}

bool CInstallDriverWizard::DriverServicesRunning() { return DriverAnswers(); }

CBaseSheet* CInstallDriverWizard::Create(CWnd* parent) {
    return new CInstallDriverWizard("Driver Setup Wizard", parent);
}

// Falls back to the general entry of the base sheet when no form is registered under this name, so
// the returned pointer comes from one of the two.
const FormEntry* CInstallDriverWizard::GetFormEntry() const {
    const FormEntry* entry = FindFormEntry("CInstallDriverWizard");
    return entry ? entry : &BaseSheetFormEntry();
}

// Adds the pages in the order given, which is the order the wizard walks through. A page gets its
// title even when the icon cannot be loaded, so the titles stay in step with the pages.
void AddDriverSetupPages(CBaseSheet& sheet, std::initializer_list<CPropertyPage*> pages) {
    sheet.m_imgSmall.Create(16, 16, 0, 1, 1);
    sheet.m_imgLarge.Create(32, 32, ILC_COLOR24 | ILC_MASK, 0, 5);
    for (CPropertyPage* page : pages) {
        sheet.AddSheetPage(page);
        if (HICON icon = AfxGetApp() ? AfxGetApp()->LoadIcon(188) : nullptr) {
            sheet.m_imgSmall.Add(icon);
            DestroyIcon(icon);
        }
        sheet.m_tabTitles.emplace_back("Halvorn Driver Setup Wizard");
    }
}

BOOL CInstallDriverWizard::AddPages() {
    // The pages are members of the sheet, so their addresses stay valid as long as the sheet
    // exists.
    AddDriverSetupPages(*this, {&m_Main, &m_Options, &m_Finish});
    return TRUE;
}

namespace hv::components {
void InstallDriverWizard() {
    // Registers Create under the class name, so the wizard can be made by name without its type
    // being known to the caller.
    InstallFormFactory("CInstallDriverWizard", &CInstallDriverWizard::Create);
}
} // namespace hv::components
