// The library's exported functions. Each enters the module state, runs its one modal thing
// and returns 1. Those whose dialogs belong to the disk-wizard work show
// nothing until those dialogs are part of the library.
#include "components/qpn_components.h"

#include "certificates/smartcard_session.h"
#include "components/briefcase/auto_mount_manager.h"
#include "components/briefcase/briefcase_dialogs.h"
#include "components/briefcase/briefcase_manager.h"
#include "components/app/components_app.h"
#include "components/disks/disk_dialogs.h"
#include "components/driver_setup/driver_wizard.h"
#include "components/mount/mount_dialogs.h"
#include "components/profile/disk_profile_sheet.h"
#include "components/shell/format_drive.h"
#include "platform/files/drives.h"
#include "platform/shell/desktop_entry.h"
#include "platform/shell/opener.h"
#include "platform/shell/shell.h"
#include "shared/core/system_tools.h"
#include "shared/animation/about_box.h"
#include "shared/sheets/base_sheet.h"
#include "volume/client/driver_client.h"

#include <algorithm>
#include <memory>
#include <sys/stat.h>
#include <string>
#include <vector>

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

// The driver setup wizard on its finish page, in install (0) or uninstall (1) mode.
void RunDriverWizard(int mode, int end_process) {
    try {
        std::unique_ptr<CBaseSheet> sheet = MakeForm("CInstallDriverWizard", App().m_pMainWnd);
        if (!sheet) return;
        if (auto* wizard = dynamic_cast<CInstallDriverWizard*>(sheet.get())) {
            wizard->m_nMode = mode;
            wizard->m_bEndProcess = end_process ? 1 : 0;
        }
        sheet->m_bEmbedded = FALSE;
        sheet->m_bShowHelp = TRUE;
        sheet->m_bNoSysMenu = FALSE;
        sheet->m_nStartPage = 2;
        sheet->DoModal();
    } catch (...) {
        // an export never lets an exception cross into its caller; the dialog showed what failed
    }
}

// "E:", "E: and F:", "E:, F: and G:".
std::string LetterList(const std::vector<char>& letters) {
    std::string text;
    for (size_t i = 0; i < letters.size(); ++i) {
        if (i) text += i + 1 == letters.size() ? " and " : ", ";
        text += std::string(1, letters[i]) + ":";
    }
    return text;
}

// Close All dismounts the drives of this library's driver, and only those: its question
// names them, and names the drives of the older driver generation (volumes the kernel host
// mounted that this driver does not list), which stay mounted for their own profile.
std::string CloseAllQuestion() {
    std::string question = "Do you want to dismount all secure drives?";
    std::vector<char> dismounted, staying;
    {
        CDriverClient client;
        DriveTextList letters, paths;
        DriveValueList values;
        // Without the driver's list nothing can be told apart: the question stays plain.
        if (client.EnsureDriverOpen() != 0 || !client.GetMountedDrives(letters, values, paths))
            return question;
        for (const std::string& letter : letters)
            if (!letter.empty()) dismounted.push_back(letter[0]);
    }
    for (const hv::files::DriveEntry& drive : hv::files::DriveTable())
        if (drive.registered &&
            std::find(dismounted.begin(), dismounted.end(), drive.letter) == dismounted.end())
            staying.push_back(drive.letter);
    if (!dismounted.empty()) question += "\n\nDismounted: " + LetterList(dismounted);
    if (!staying.empty())
        question += std::string(dismounted.empty() ? "\n\n" : "\n") + "Left mounted: " + LetterList(staying) +
                    (staying.size() == 1 ? ", a disk" : ", disks") +
                    " of the older driver generation, which the Halvorn Profile (older driver) dismounts.";
    return question;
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
    CChangePasswordDlg dialog(CWnd::FromHandle(GetActiveWindow()));
    dialog.DoModal();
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
        // an export never lets an exception cross into its caller; the login showed what failed
    }
    return 1;
}

int CreateBriefcase(HWND owner) {
    ExportScope scope;
    try {
        CBCaseCreateDlg dialog(owner ? CWnd::FromHandle(owner) : nullptr);
        dialog.DoModal();
    } catch (...) {
        // an export never lets an exception cross into its caller; the dialog showed what failed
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
    if (AfxMessageBox(CloseAllQuestion().c_str(), MB_YESNO) != IDYES) return 1;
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
        // an export never lets an exception cross into its caller; the dialog showed what failed
    }
    return 1;
}

int DisplayNewAboutBox(void) {
    ExportScope scope;
    hv::shared::ShowAnimatedPage(App().m_strModuleFolder + "HELP/aboutbv.htm",
                                 hv::shared::WindowOrScreenRect(GetForegroundWindow()));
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

int InstallNewDriverWizard(int end_process) {
    ExportScope scope;
    RunDriverWizard(0, end_process);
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
    try {
        hv::components::RunQuickMount(kChooseDrive);
    } catch (...) {
        // an export never lets an exception cross into its caller; the dialog showed what failed
    }
    return 1;
}

int QuickMountEx(uint32_t drive) {
    ExportScope scope;
    try {
        hv::components::RunQuickMount(drive);
    } catch (...) {
        // an export never lets an exception cross into its caller; the dialog showed what failed
    }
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
    CPartitionDlg dialog(CWnd::FromHandle(GetForegroundWindow()));
    dialog.DoModal();
    return 1;
}

int SimpleCreateDisk(int) {
    ExportScope scope;
    CDiskCreateDialog dialog(CWnd::FromHandle(GetForegroundWindow()));
    dialog.DoModal();
    return 1;
}

int SimpleDismount(HWND owner) {
    ExportScope scope;
    // The profile sheet with its disk drives page alone.
    try {
        CWnd* parent = owner ? CWnd::FromHandle(owner) : App().m_pMainWnd;
        std::unique_ptr<CBaseSheet> sheet = MakeForm("CDiskProfileSheet", parent);
        auto* profile = dynamic_cast<CDiskProfileSheet*>(sheet.get());
        if (!profile) return 1;
        profile->m_bEmbedded = FALSE;
        profile->m_bShowHelp = TRUE;
        profile->m_bNoSysMenu = FALSE;
        profile->AddDiskDrivesPageOnly();
        profile->DoModal();
    } catch (...) {
        // an export never lets an exception cross into its caller; the sheet showed what failed
    }
    return 1;
}

int SimpleMount(int, int drive) {
    ExportScope scope;
    try {
        SimpleMountDialog dialog(CWnd::FromHandle(GetForegroundWindow()));
        dialog.m_nPresetDrive = static_cast<DWORD>(drive);
        // Started for a disk file (the desktop's default program of the disk files): the
        // file is filled in.
        if (const std::vector<std::string> files = hv::shell::DesktopSelection(); !files.empty())
            dialog.m_strFile = files.front();
        dialog.DoModal();
    } catch (...) {
        // an export never lets an exception cross into its caller; the dialog showed what failed
    }
    return 1;
}

int SimpleTrayStart(int) {
    ExportScope scope;
    return 1;
}

int StartDeviceManager(void) {
    ExportScope scope;
    hv::shared::StartSystemTool("devmgmt.msc");
    return 1;
}

int StartDiskDefrag(void) {
    ExportScope scope;
    // Said as System Information says it: a silent button reads as a broken one.
    if (!hv::shared::StartSystemTool("dfrg.msc"))
        AfxMessageBox("Disk Defragmentation component is not installed. Linux file systems seldom need "
                      "defragmenting; e4defrag (e2fsprogs) defragments an ext4 file system from a terminal.",
                      MB_OK);
    return 1;
}

int StartDiskManagement(void) {
    ExportScope scope;
    if (!hv::shared::StartSystemTool("diskmgmt.msc"))
        AfxMessageBox("Disk Management component is not installed. Install GNOME Disks (gnome-disks) to manage "
                      "disks and partitions.",
                      MB_OK);
    return 1;
}

int StartSharedFolders(void) {
    ExportScope scope;
    // The desktop's counterpart is a folder: the user's public folder, else the documents.
    if (!hv::shared::SystemToolFor("fsmgmt.msc").program.empty()) {
        if (!hv::shared::StartSystemTool("fsmgmt.msc"))
            AfxMessageBox("Shared Documents could not be started.", MB_OK);
        return 1;
    }
    struct stat st {};
    std::string folder = hv::shell::XdgUserDir("PUBLICSHARE", "Public");
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        folder = hv::shell::XdgUserDir("DOCUMENTS", "Documents");
    if (!hv::shell::OpenDocument(folder))
        AfxMessageBox((GetLastError() == hv::shell::ERROR_NO_FOLDER_PROGRAM
                           ? "Shared Documents: no file manager is installed to open " + folder +
                                 " (the desktop names no program for folders)."
                           : "Shared Documents: no file manager could be started for " + folder +
                                 " (xdg-open, of xdg-utils, is missing).")
                          .c_str(),
                      MB_OK);
    return 1;
}

int StartSysInfo(void) {
    ExportScope scope;
    if (!hv::shared::StartSystemInformation()) AfxMessageBox("System Information component is not installed.", MB_OK);
    return 1;
}

int UninstallNewDriverWizard(int end_process) {
    ExportScope scope;
    RunDriverWizard(1, end_process);
    return 1;
}

} // extern "C"
