// The library's exported functions. Each enters the module state, runs its one modal thing
// and returns 1. Those whose dialogs belong to the disk-wizard work show
// nothing until those dialogs are part of the library.
#include "components/qpn_components.h"

#include "certificates/smartcard_session.h"
#include "components/briefcase/auto_mount_manager.h"
#include "components/briefcase/briefcase_dialogs.h"
#include "components/briefcase/briefcase_manager.h"
#include "components/app/components_app.h"
#include "components/app/system_tools.h"
#include "components/shell/format_drive.h"
#include "shared/animation/window_animator.h"
#include "shared/html/html_dialog.h"
#include "shared/sheets/base_sheet.h"
#include "volume/client/driver_client.h"

#include <memory>

using hv::components::App;
using hv::components::ExportScope;

namespace {
// Creates a form by name with the given parent; nullptr when no sheet was made.
std::unique_ptr<CBaseSheet> MakeForm(const char* name, CWnd* parent) {
    CFormsObjectProvider provider;
    CBaseSheet* sheet = nullptr;
    if (!provider.CreateForm(name, parent, &sheet)) return nullptr;
    return std::unique_ptr<CBaseSheet>(sheet);
}

// The two driver setup wizards: install or uninstall mode. The wizard's own flags (end the
// process, uninstall) are set by its class once the library carries it.
void RunDriverWizard() {
    try {
        std::unique_ptr<CBaseSheet> sheet = MakeForm("CInstallDriverWizard", App().m_pMainWnd);
        if (!sheet) return;
        sheet->m_bEmbedded = FALSE;
        sheet->m_bShowHelp = TRUE;
        sheet->m_bNoSysMenu = FALSE;
        sheet->m_nStartPage = 2;
        sheet->DoModal();
    } catch (...) {
    }
}

RECT ForegroundRect() {
    RECT r{};
    HWND foreground = GetForegroundWindow();
    if (!foreground || !::GetWindowRect(foreground, &r)) ::GetWindowRect(GetDesktopWindow(), &r);
    return r;
}
} // namespace

extern "C" {

int Automount(void) {
    ExportScope scope;
    RunAutoMountManager(false);
    return 1;
}

int BackupBriefcase(HWND owner) {
    ExportScope scope;
    RunBriefcaseManager(owner, 5);
    return 1;
}

int ChangePassword(void) {
    ExportScope scope;
    RunBriefcaseManager(GetForegroundWindow(), 9);
    return 1;
}

int ChangePasswordForDisk(void) {
    ExportScope scope;
    return 1;
}

int CloseBriefcase(HWND owner) {
    ExportScope scope;
    RunBriefcaseManager(owner, 2);
    return 1;
}

int ConfigSmartcards(void) {
    ExportScope scope;
    try {
        CheckSmartcardLogin(SmartcardLoginGate::None);
    } catch (...) {
    }
    return 1;
}

int CreateBriefcase(HWND owner) {
    ExportScope scope;
    try {
        CBCaseCreateDlg dialog(owner ? CWnd::FromHandle(owner) : nullptr);
        dialog.DoModal();
    } catch (...) {
    }
    return 1;
}

int DeleteBriefcase(HWND owner) {
    ExportScope scope;
    RunBriefcaseManager(owner, 7);
    return 1;
}

int DismountAll(void) {
    ExportScope scope;
    if (AfxMessageBox("Do you want to dismount all secure drives?", MB_YESNO) != IDYES) return 1;
    BeginAppWaitCursor();
    {
        CDriverClient client;
        client.DismountAll(nullptr, TRUE);
    }
    EndAppWaitCursor();
    return 1;
}

int DisplayBriefcaseOptions(HWND owner) {
    ExportScope scope;
    try {
        BCaseOptionsDlg dialog(owner ? CWnd::FromHandle(owner) : App().m_pMainWnd);
        dialog.DoModal();
    } catch (...) {
    }
    return 1;
}

int DisplayNewAboutBox(void) {
    ExportScope scope;
    const RECT rect = ForegroundRect();
    const std::string page = App().m_strModuleFolder + "HELP/aboutbv.htm";
    CHtmlDialog dialog(page.c_str(), FALSE, CWnd::FromHandle(GetActiveWindow()));
    CWindowAnimator animator;
    animator.SetEffect(0);
    animator.AnimateOpen(rect);
    dialog.DoModal();
    animator.AnimateClose(rect);
    return 1;
}

int ExportBriefcase(HWND owner) {
    ExportScope scope;
    RunBriefcaseManager(owner, 4);
    return 1;
}

int FormatDisk(HWND owner, int drive) {
    ExportScope scope;
    // B:, C:, negative numbers and numbers past Z: are refused without a word.
    if (drive == 0 || (drive >= 3 && drive <= 25)) FormatDriveWithLabel(owner, drive, 1, "QUOVAN");
    return 1;
}

int ImportBriefcase(HWND owner) {
    ExportScope scope;
    RunBriefcaseManager(owner, 3);
    return 1;
}

int InstallNewDriverWizard(int) {
    ExportScope scope;
    RunDriverWizard();
    return 1;
}

int LaunchBriefcase(HWND owner, int) {
    ExportScope scope;
    RunBriefcaseManager(owner, 1);
    return 1;
}

int MediaPack(void) {
    ExportScope scope;
    RunAutoMountManager(true);
    return 1;
}

int NewDiskMountWizard(int* result) {
    if (result) *result = 0;
    ExportScope scope;
    App().RunForm("CDiskMountWizard", TRUE, TRUE, FALSE, nullptr, FALSE);
    return 1;
}

int QuickMount(void) {
    ExportScope scope;
    return 1;
}

int QuickMountEx(uint32_t) {
    ExportScope scope;
    return 1;
}

int RestoreBriefcase(HWND owner) {
    ExportScope scope;
    RunBriefcaseManager(owner, 6);
    return 1;
}

int ShowConfiguration(void) {
    ExportScope scope;
    App().RunForm("CDriverConfigSheet", FALSE, TRUE, TRUE, "QUOVAN Configuration", FALSE);
    return 1;
}

int ShowHalvornConfigManager(void) {
    ExportScope scope;
    return 1;
}

int ShowNewDiskCreationWizard(int* result) {
    if (result) *result = 0;
    ExportScope scope;
    App().RunForm("CDiskCreatorWizard", TRUE, TRUE, FALSE, nullptr, FALSE);
    return 1;
}

int ShowNewHalvornProfile(void) {
    ExportScope scope;
    App().RunForm("CDiskProfileSheet", FALSE, TRUE, TRUE, "Halvorn Profile", FALSE);
    return 1;
}

int ShowPartitionDlg(void) {
    ExportScope scope;
    return 1;
}

int SimpleCreateDisk(int) {
    ExportScope scope;
    return 1;
}

int SimpleDismount(HWND owner) {
    ExportScope scope;
    // The profile sheet with its disk-drives page alone, once the sheet is in the library.
    try {
        CWnd* parent = owner ? CWnd::FromHandle(owner) : App().m_pMainWnd;
        std::unique_ptr<CBaseSheet> sheet = MakeForm("CDiskProfileSheet", parent);
        (void)sheet;
    } catch (...) {
    }
    return 1;
}

int SimpleMount(int, int) {
    ExportScope scope;
    return 1;
}

int SimpleTrayStart(int) {
    ExportScope scope;
    return 1;
}

int StartDeviceManager(void) {
    ExportScope scope;
    hv::components::StartSystemTool("devmgmt.msc");
    return 1;
}

int StartDiskDefrag(void) {
    ExportScope scope;
    hv::components::StartSystemTool("dfrg.msc");
    return 1;
}

int StartDiskManagement(void) {
    ExportScope scope;
    hv::components::StartSystemTool("diskmgmt.msc");
    return 1;
}

int StartSharedFolders(void) {
    ExportScope scope;
    hv::components::StartSystemTool("fsmgmt.msc");
    return 1;
}

int StartSysInfo(void) {
    ExportScope scope;
    if (!hv::components::StartSystemTool("msinfo32.exe") && !hv::components::StartSystemTool("winmsd.exe"))
        AfxMessageBox("System Information component is not installed.", MB_OK);
    return 1;
}

int UninstallNewDriverWizard(int) {
    ExportScope scope;
    RunDriverWizard();
    return 1;
}

} // extern "C"
