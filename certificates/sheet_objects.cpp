#include "certificates/sheet_objects.h"

#include "certificates/secret_prompt.h"
#include "platform/ui/ui.h"
#include "shared/sheets/base_sheet.h"

#include <QApplication>

namespace {

std::unique_ptr<CSheetOwnedObjects> MakeCertificateObjects() {
    return std::make_unique<CSheetCertificateObjects>();
}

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
    return objects ? &objects->m_session : nullptr;
}

CEnrolmentSettings* GetSheetEnrolmentSettings(CWnd* sheetOrPage) {
    CSheetCertificateObjects* objects = ObjectsOf(sheetOrPage);
    return objects ? &objects->m_enrolment : nullptr;
}

void InitCertificatesLibrary() {
    SetSheetOwnedObjectsFactory(MakeCertificateObjects);
    // Keep a prompt someone installed before (a test); a program without a QApplication has
    // nobody to ask.
    if (!hv::certstore::HaveSecretPrompt() && qobject_cast<QApplication*>(QCoreApplication::instance()))
        hv::certstore::SetSecretPrompt(AskForSecretInDialog);
}
