// The small dialogs of the briefcase functions: create a briefcase, its description on
// import, the briefcase options of the mount list, a password change and a password entry.
// Each checks its input on OK, shows the first failing check's message and stays open.
#pragma once

#include "platform/ui/ui.h"
#include "shared/banner/banner_ctrl.h"

#include <functional>
#include <string>

// Passwords longer than this many bytes (UTF-8) do not fit the volume format's password
// field; they are refused, never cut, so that what creates a briefcase also opens it.
inline constexpr size_t kBriefcasePasswordMax = 64;
inline constexpr const char* kPasswordTooLong =
    "A password can have at most 64 characters (bytes in UTF-8). Please re-enter";

// Overwrites a password held in a text before it goes.
void WipeText(std::string& text);

// What a new briefcase is made of; the disk creation wizard's request is filled from it.
struct BriefcaseCreation {
    std::string path;     // <virtual-disk folder>/<name>.HVD
    std::string name;     // also the entry's description
    std::string password; // wiped by the owner
    int sizeMB = 0;
    int fileSystem = 1; // FAT32
    int targetKind = 0; // a container file
    int algorithm = 5;  // "AES with 256 bits"
    int keyLength = 5;  // 256 bits
    int quick = 1;
    int storageOption = 0;
    int startPage = 5;     // the wizard's creation page
    CWnd* owner = nullptr; // the wizard presses its own Finish after a good creation
    ~BriefcaseCreation() { WipeText(password); }
};

// The hook to the disk creation wizard: runs the form "CDiskCreatorWizard" (embedded off,
// help on, system menu on) with its request filled from `request`, started at
// request.startPage, modally, and deletes it; tests replace it to see the request.
void RunBriefcaseCreationWizard(CWnd* parent, const BriefcaseCreation& request);
using BriefcaseWizardRunner = std::function<void(CWnd* parent, const BriefcaseCreation& request)>;
// nullptr restores the library's own; returns the previous one.
BriefcaseWizardRunner SetBriefcaseWizardRunner(BriefcaseWizardRunner runner);

class CBCaseCreateDlg : public CDialog {
public:
    explicit CBCaseCreateDlg(CWnd* parent = nullptr);
    ~CBCaseCreateDlg() override;
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    void OnOK() override;
    // The first failing check's message, or nullptr when everything passes.
    const char* Validate() const;
    // The container path of a name in a folder ("" folder: the current directory).
    static std::string BriefcasePath(const std::string& folder, const std::string& name);

    CBannerCtrl m_Banner;
    CString m_strPassword;
    CString m_strConfirm;
    int m_nSize = 50;
    CString m_strName;
};

class BCaseInputDlg : public CDialog {
public:
    explicit BCaseInputDlg(CWnd* parent = nullptr) : CDialog(1078, parent) {}
    void DoDataExchange(CDataExchange* dx) override;
    void OnOK() override;
    CString m_strDescription;
};

class BCaseOptionsDlg : public CDialog {
public:
    explicit BCaseOptionsDlg(CWnd* parent = nullptr) : CDialog(1149, parent) {}
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    void OnOK() override;

    CBannerCtrl m_Banner;
    int m_bShowTrayStartup = 1;
    int m_bCloseOnIdle = 0;
    int m_bClearCache = 1;
    int m_bCloseExplorerWindows = 1;
};

class CChangePwdDlg : public CDialog {
public:
    explicit CChangePwdDlg(CWnd* parent = nullptr) : CDialog(1079, parent) {}
    ~CChangePwdDlg() override;
    void DoDataExchange(CDataExchange* dx) override;
    void OnOK() override;
    // The first failing check: its message and the field that gets the focus; nullptr when
    // everything passes.
    const char* Validate(int* focus) const;

    CString m_strOld;
    CString m_strNew;
    CString m_strConfirm;
};

class CPasswordEntryDlg : public CDialog {
public:
    explicit CPasswordEntryDlg(CWnd* parent = nullptr) : CDialog(1077, parent) {}
    ~CPasswordEntryDlg() override;
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    void OnOK() override;

    CString m_strPassword;
    int m_bReadOnly = 0;
    BOOL m_bHideReadOnly = FALSE;
};
