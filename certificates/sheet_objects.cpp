/*
 * Ties the certificate code to the sheets: start-up installs the factories and handlers, sheets
 * built later get a session and enrolment settings through the factory, and the two getters find
 * those objects again from a sheet or page window.
 */
#include "certificates/sheet_objects.h"

#include "certificates/cert_viewer.h"
#include "certificates/secret_prompt.h"
#include "certificates/smartcard_pages.h"
#include "platform/ui/ui.h"
#include "shared/sheets/base_sheet.h"

#include <QApplication>

namespace {

// Kept here because the page factory's signature passes only the login flag. It is read when a
// page is made, so a later start-up call changes the pages made after it.
BOOL g_policyKeySelector = FALSE;

std::unique_ptr<CPropertyPage> MakeLoginSmartcardsPage(BOOL loginFlag) {
    return hv::certpages::MakeSmartcardsPage(loginFlag, g_policyKeySelector);
}

std::unique_ptr<CSheetOwnedObjects> MakeCertificateObjects() {
    return std::make_unique<CSheetCertificateObjects>();
}

// Tries the window as a sheet first, then as a page whose sheet is asked. The last cast gives null
// when the sheet owns no objects or objects of another type.
CSheetCertificateObjects* ObjectsOf(CWnd* window) {
    if (!window) return nullptr;
    auto* sheet = dynamic_cast<CBaseSheet*>(window);
    if (!sheet) {
        if (auto* page = dynamic_cast<CPropertyPage*>(window))
            sheet = dynamic_cast<CBaseSheet*>(page->GetSheet());
    }
    return sheet ? dynamic_cast<CSheetCertificateObjects*>(sheet->GetOwnedObjects()) : nullptr;
}

} // namespace

SmartcardSession* GetSheetSmartcardSession(CWnd* sheetOrPage) {
    CSheetCertificateObjects* objects = ObjectsOf(sheetOrPage);
    // Points into the sheet's own objects: callers must not delete it or keep it longer than the
    // sheet.
    return objects ? &objects->m_session : nullptr;
}

CEnrolmentSettings* GetSheetEnrolmentSettings(CWnd* sheetOrPage) {
    CSheetCertificateObjects* objects = ObjectsOf(sheetOrPage);
    return objects ? &objects->m_enrolment : nullptr;
}

void InitCertificatesLibrary(BOOL policyKeySelector) {
    SetSheetOwnedObjectsFactory(MakeCertificateObjects);
    g_policyKeySelector = policyKeySelector;
    hv::certpages::InstallSmartCertSheet();
    SetSmartcardsPageFactory(MakeLoginSmartcardsPage);
    // Keep a prompt someone installed before (a test); a program without a QApplication has
    // nobody to ask, nor anybody to show a certificate to.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        if (!hv::certstore::HaveSecretPrompt()) hv::certstore::SetSecretPrompt(AskForSecretInDialog);
        // Replaces an earlier display handler, unlike the prompt above.
        hv::certstore::SetDisplayHandler(hv::certpages::ShowCertificateViewer);
    }
}
