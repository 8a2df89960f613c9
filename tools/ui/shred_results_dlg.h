// The shred results report: the outcome, the statistics and a numbered list of error and
// failure lines, with Save Report writing them as a text file. Also the binding of the
// shredder engine to this user interface.
#pragma once

#include "platform/ui/ui.h"
#include "shared/lists/list_ctrl.h"

#include <string>
#include <vector>

class CShredResultsDlg : public CDialog {
public:
    CShredResultsDlg();
    // Owned by `owner` (the window that asked for the report).
    explicit CShredResultsDlg(CWnd* owner);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    void OnSaveReport();
    // Writes the report file; FALSE when it could not be written.
    BOOL SaveReportTo(const std::string& path) const;

    const std::vector<std::string>* m_pLines = nullptr;
    CString m_strOutcome;
    CString m_strStatistics;
    CListCtrl m_List;
};

// Binds the shredder engine to the user interface: windows are the class library's, the
// results report is this dialog owned by the window that asked, the options sheet is
// COptionsDlg, notifications are queued to the GUI thread (and dropped for a window that is
// gone by then), the engine's reports are message boxes, and the engine's texts come from
// `texts` (BVAddRes) where it has them.
// Called when the UI extension library initialises and by the unused-space shredder.
void ShredBindUserInterface(HINSTANCE texts);
