// The shred confirmation: a prompt line and an item line, up to two quoted items shortened
// to fit, OK, Cancel and Help (the shredder profile on top of the confirmation).
#pragma once

#include "platform/ui/ui.h"
#include "shared/controls/shade_button.h"

class CShredConfirmDlg : public CDialog {
public:
    explicit CShredConfirmDlg(CWnd* parent = nullptr);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    void OnHelp();

    int m_bQuoteFirst = 0;
    int m_bSecondItem = 0;
    CString m_strItem1;
    CString m_strItem2;
    CString m_strPrompt;
    CString m_strItemLine;

private:
    void Layout();
    CShadeButton m_btnHelp;
    CShadeButton m_btnOk;
    CShadeButton m_btnCancel;
};
