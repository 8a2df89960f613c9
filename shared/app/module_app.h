// The application object services of the suite's libraries: the module folder where the
// HTML pages are found, every message box as an HTML page, and running a form by name.
// A library's application class derives from it and sets the folder when it starts.
#pragma once

#include "platform/ui/ui.h"

class CModuleApp : public CWinApp {
public:
    explicit CModuleApp(LPCTSTR app_name = nullptr);

    // Sets m_strModuleFolder (ending in '/') and the module state's folder.
    void SetModuleFolder(const std::string& folder);
    // Abort/retry/ignore and retry/cancel boxes are the platform's; Yes/No (and
    // Yes/No/Cancel, which has no Cancel answer) show the Yes/No page; every other kind
    // shows the one-button page. Each HTML box beeps first.
    int DoMessageBox(LPCTSTR text, UINT type, UINT help_id) override;
    // Creates the named form through the forms registry with the library's form parent
    // (FormParent) and runs it modally; any exception shows "Execption in creating the Module".
    void RunForm(LPCTSTR form_name, BYTE wizard, BYTE show_help, BYTE no_system_menu, LPCTSTR caption,
                 BYTE embedded);

    // Which window a form run by RunForm gets as parent: the foreground window (the UI
    // extension library) or none, the desktop (the components library).
    enum class FormParentRule { Foreground, Desktop };
    CWnd* FormParent() const;

    CString m_strModuleFolder;
    // The user's folder of secure virtual disks, where the disk wizards' file dialogs open.
    CString m_strVirtualDiskFolder;
    // The library's resource library (HVRes), whose texts and templates its pages load.
    HINSTANCE m_hResources = nullptr;
    FormParentRule m_formParentRule = FormParentRule::Foreground;
};
