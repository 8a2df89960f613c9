/*
 * Keeps a library's folder, decides which kind of message box appears and runs forms by name. The
 * folder goes to both the application object and the module state, when there is one.
 */
#include "shared/app/module_app.h"

#include "shared/forms/forms_registry.h"
#include "shared/html/html_dialog.h"
#include "shared/sheets/base_sheet.h"

#include <memory>

CModuleApp::CModuleApp(LPCTSTR app_name) : CWinApp(app_name) {}

void CModuleApp::SetModuleFolder(const std::string& folder) {
    m_strModuleFolder = folder;
    // An empty folder stays empty; a slash would turn it into the root directory.
    if (!m_strModuleFolder.empty() && m_strModuleFolder.back() != '/') m_strModuleFolder += '/';
    if (hv::ui::ModuleState* state = GetModuleState()) state->module_folder = m_strModuleFolder;
}

int CModuleApp::DoMessageBox(LPCTSTR text, UINT type, UINT help_id) {
    // The HTML pages have one button or Yes and No; every other set of buttons (OK and
    // Cancel among them) is the platform's box, which shows them all and answers the one
    // pressed.
    if (!hv::shared::HtmlPagesShowButtons(type)) return CWinApp::DoMessageBox(text, type, help_id);
    // The low four bits hold the button set, so icon and default button flags do not affect the
    // choice.
    const bool yes_no = (type & 0xF) != MB_OK;
    return hv::shared::ShowHtmlMessageBox(GetActiveWindow(), text ? text : "", yes_no);
}

CWnd* CModuleApp::FormParent() const {
    if (m_formParentRule == FormParentRule::Desktop) return nullptr;
    return CWnd::FromHandle(GetForegroundWindow());
}

void CModuleApp::RunForm(LPCTSTR form_name, BYTE wizard, BYTE show_help, BYTE no_system_menu, LPCTSTR caption,
                         BYTE embedded) {
    try {
        CFormsObjectProvider provider;
        CBaseSheet* created = nullptr;
        CWnd* parent = FormParent();
        // An unknown form ends quietly; the message below is for exceptions only.
        if (!provider.CreateForm(form_name, parent, &created) || !created) return;
        // The sheet is owned here from now on, and is destroyed before the provider that made it.
        std::unique_ptr<CBaseSheet> sheet(created);
        sheet->m_bEmbedded = embedded;
        if (caption) sheet->SetTitle(caption);
        sheet->m_bShowHelp = show_help;
        sheet->m_bNoSysMenu = no_system_menu;
        // Only a sheet that is no wizard gets its pages here, after its options are set.
        if (!wizard) {
            sheet->AddPages();
            sheet->OnPagesAdded();
        }
        sheet->DoModal();
    } catch (...) {
        AfxMessageBox("Execption in creating the Module", MB_OK);
    }
}
