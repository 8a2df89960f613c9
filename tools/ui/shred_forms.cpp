#include "tools/ui/shred_forms.h"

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
    DriveDlg dlg(CWnd::FromHandle(GetForegroundWindow()));
    if (dlg.DoModal() != IDOK) return FALSE;
    return ShredStartUnusedSpaceShredder(dlg.m_strDrive);
}
