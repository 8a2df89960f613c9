#include "tools/ui/shred_forms.h"

#include "platform/files/drives.h"

#include "shared/app/module_app.h"
#include "shared/forms/forms_registry.h"
#include "tools/shred_support.h"
#include "tools/ui/drive_dlg.h"
#include "tools/ui/shred_options.h"
#include "tools/ui/shred_texts.h"
#include "tools/ui/shred_wizard.h"

#include <atomic>
#include <memory>

namespace {
std::atomic<HINSTANCE> g_texts{nullptr};
} // namespace

void ShredSetTextLibrary(HINSTANCE texts) {
    g_texts = texts;
}

std::string ShredText(UINT id, const char* fallback) {
    const HINSTANCE texts = g_texts;
    std::string text = texts ? LoadStringText(id, texts) : std::string();
    return text.empty() && fallback ? fallback : text;
}

void InstallShredderForms() {
    InstallFormFactory("CShredWizard", &CShredWizard::Create);
    InstallFormFactory("CShredOptionSheet", &CShredOptionSheet::Create);
}

void RunShredderForm(const char* name, BYTE wizard, BYTE showHelp, BYTE noSystemMenu) {
    if (auto* app = dynamic_cast<CModuleApp*>(AfxGetApp())) {
        app->RunForm(name, wizard, showHelp, noSystemMenu, nullptr, FALSE);
        return;
    }
    // No suite application (a tool or a test): the same steps with the active window as parent.
    CFormsObjectProvider provider;
    CBaseSheet* created = nullptr;
    if (!provider.CreateForm(name, CWnd::FromHandle(GetActiveWindow()), &created) || !created) return;
    std::unique_ptr<CBaseSheet> sheet(created);
    sheet->m_bEmbedded = FALSE;
    sheet->m_bShowHelp = showHelp;
    sheet->m_bNoSysMenu = noSystemMenu;
    if (!wizard) {
        sheet->AddPages();
        sheet->OnPagesAdded();
    }
    sheet->DoModal();
}

BOOL ShredUnusedSpaceCommand(int* out) {
    if (out) *out = 0;
    // Every listed drive may be chosen here, the system's included.
    const HWND owner = GetForegroundWindow();
    DriveDlg dlg(CWnd::FromHandle(owner));
    if (dlg.DoModal() != IDOK) return FALSE;
    // The wipe writes the whole free space of the drive: the user confirms the drive it
    // names (No is the answer that needs no thought).
    std::string named;
    if (dlg.m_strDrive == kAllDrivesRoot) {
        std::vector<std::string> roots;
        CDriveComboBox::GetFixedDrives(roots);
        for (const std::string& root : roots)
            named += "\n" + hv::files::DescribeDrive(root[0]);
    } else {
        named = "\n" + hv::files::DescribeDrive(dlg.m_strDrive[0]);
        // The question names the drive chosen, or is not asked.
        if (hv::files::DriveIdentity(dlg.m_strDrive[0]) != dlg.m_strIdentity) {
            const std::string text = "Drive " + dlg.m_strDrive.substr(0, 2) +
                                     " is no longer the drive you chose; its unused space is not shredded. "
                                     "Choose the drive again.";
            MessageBox(owner, text.c_str(), "Shred Unused Disk Space", MB_OK | MB_ICONERROR);
            return FALSE;
        }
    }
    const std::string question = "Shred the unused space of:\n" + named +
                                 "\n\nThe files on the drive are kept; everything deleted from it can no longer be "
                                 "recovered. Do you want to continue?";
    if (MessageBox(owner, question.c_str(), "Shred Unused Disk Space",
                   MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES)
        return FALSE;
    return ShredStartUnusedSpaceShredder(dlg.m_strDrive, dlg.m_strIdentity);
}
