// The library's exported functions. Each enters the module state, stores 0 through its
// pointer where it has one, runs its one modal tool and returns 1.
#include "uiext/hv_uiext.h"

#include "shared/sheets/base_sheet.h"
#include "uiext/app/tools.h"
#include "tools/ui/shred_forms.h"
#include "uiext/app/uiext_app.h"

#include <memory>
#include <string>

using hv::uiext::App;
using hv::uiext::ExportScope;

extern "C" {

int ShowShredderWizard(int* result) {
    ExportScope scope;
    *result = 0;
    App().RunForm("CShredWizard", TRUE, TRUE, FALSE, nullptr, FALSE);
    return 1;
}

int ShowShredderOptions(void) {
    ExportScope scope;
    App().RunForm("CShredOptionSheet", FALSE, TRUE, TRUE, "Shredder Profile", FALSE);
    return 1;
}

int ShowCleanupWizard(int* result) {
    ExportScope scope;
    *result = 0;
    App().RunForm("CCleanupSheet", FALSE, TRUE, TRUE, "Internet Cleanup Manager", FALSE);
    return 1;
}

int ShowFindFiles(int* result) {
    ExportScope scope;
    *result = 0;
    hv::uiext::RunFindFiles(result);
    return 1;
}

int ShowFileCompare(int* result) {
    ExportScope scope;
    *result = 0;
    hv::uiext::RunFileCompare(result);
    return 1;
}

int ShredUnusedSpace(int* result) {
    ExportScope scope;
    ShredUnusedSpaceCommand(result);
    return 1;
}

int DisplayAboutBox(void) {
    ExportScope scope;
    App().ShowAboutBox(CWnd::FromHandle(GetForegroundWindow()));
    return 1;
}

int ShowDiskCreationWizard(int* result) {
    ExportScope scope;
    *result = 0;
    App().RunForm("CDiskCreatorWizard", TRUE, TRUE, FALSE, nullptr, FALSE);
    return 1;
}

int DiskMountWizard(int* result) {
    ExportScope scope;
    *result = 0;
    App().RunForm("CDiskMountWizard", TRUE, TRUE, FALSE, nullptr, FALSE);
    return 1;
}

int ShowDriverWizard(int* result) {
    ExportScope scope;
    *result = 0;
    App().RunForm("CInstallDriverWizard", TRUE, TRUE, FALSE, nullptr, FALSE);
    return 1;
}

int ShowHalvornProfile(void) {
    ExportScope scope;
    App().RunForm("CDiskProfileSheet", FALSE, TRUE, TRUE, "Halvorn Profile", FALSE);
    return 1;
}

int DriverWizard(int silent) {
    ExportScope scope;
    try {
        // The main window object has no window: the wizard has no owner.
        CFormsObjectProvider provider;
        CBaseSheet* created = nullptr;
        if (provider.CreateForm("CInstallDriverWizard", App().m_pMainWnd, &created) && created) {
            std::unique_ptr<CBaseSheet> wizard(created);
            wizard->m_bEmbedded = FALSE;
            wizard->m_bShowHelp = TRUE;
            wizard->m_bNoSysMenu = FALSE;
            hv::uiext::PrepareDriverSetup(wizard.get(), silent);
            // The progress page.
            wizard->m_nStartPage = 2;
            wizard->DoModal();
        }
    } catch (...) {
        // an export never lets an exception cross into its caller; the wizard showed what failed
    }
    return 1;
}

} // extern "C"
