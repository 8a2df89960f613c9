// The three option dialogs of CD burns: boot image, session to continue, ISO header texts.
// Each edits the main dialog's members directly.
#pragma once

#include "platform/burn/burn_toolkit.h"
#include "platform/ui/ui.h"
#include "shared/lists/list_ctrl.h"

#include <string>

class CBurnDlg;

class CBootOptions : public CDialog {
public:
    explicit CBootOptions(CBurnDlg* owner);
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    void OnOK() override;
    void OnBrowse();
    void OnReset();

    CString m_strLoadSegment = "07C0";
    CString m_strSectorCount = "1";
    CString m_strBootImage;
    CString m_strDeveloperId;
    CBurnDlg* m_pBurnDlg;

private:
    void ShowValues();
};

class CMultiSession : public CDialog {
public:
    explicit CMultiSession(CBurnDlg* owner);
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    void OnOK() override;
    void OnCancel() override;
    void OnTimer(UINT_PTR id) override;
    void Refresh();
    // A change of the writer's medium: an arrival (or a changed medium) refreshes the list
    // 3000 ms later, a removal at once.
    void OnMediumChange(hv::burn::MediumChange change);

    enum : UINT_PTR { kPollTimer = 1, kArrivalTimer = 2 };
    static constexpr UINT kPollMs = 500;
    static constexpr UINT kArrivalDelayMs = 3000;
    bool m_bArrivalPending = false;
    CListCtrl m_List;
    CBurnDlg* m_pBurnDlg;
};

class CExtInfos : public CDialog {
public:
    explicit CExtInfos(CBurnDlg* owner);
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    void OnOK() override;
    void OnReset();

    CString m_strFields[8]; // edits 1028 to 1035
    CBurnDlg* m_pBurnDlg;
};
