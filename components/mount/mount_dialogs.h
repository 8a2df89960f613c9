// The one-step mount dialogs (CFastMountDlg of the quick-mount exports and the mounted disks
// page, SimpleMountDialog of the simple-mount export, CQuickMountDlg over the registered
// disks) and the properties dialog of a mounted volume.
#pragma once

#include "certificates/smartcard_session.h"
#include "platform/ui/ui.h"
#include "shared/banner/banner_ctrl.h"
#include "shared/controls/statics.h"
#include "shared/lists/sort_list_ctrl.h"

#include <string>
#include <utility>
#include <vector>

inline constexpr int kChooseDrive = 255; // preset drive code: let the user choose

struct VolumePropertiesRecord;

class CFastMountDlg : public CDialog {
public:
    explicit CFastMountDlg(CWnd* parent = nullptr);
    ~CFastMountDlg() override;
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnCommand(WPARAM wp, LPARAM lp) override;
    void OnOK() override;

    CString m_strFile;     // 1031
    int m_nSource = 0;     // 1076 file / 2012 device
    CString m_strDevice;   // 1032
    CString m_strDrive;    // 1001
    CString m_strPassword; // 1218
    CComboBox m_Drives;
    CColorStatic m_DriveLabel;    // 1061
    CColorStatic m_PasswordLabel; // 1060
    DWORD m_nPresetDrive = kChooseDrive;
    SmartcardSession m_Session;
    CBannerCtrl m_Banner;

private:
    void UpdateSourceButtons();
};

class SimpleMountDialog : public CDialog {
public:
    explicit SimpleMountDialog(CWnd* parent = nullptr);
    ~SimpleMountDialog() override;
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnCommand(WPARAM wp, LPARAM lp) override;
    void OnOK() override;

    CString m_strFile; // 1031
    CString m_strSecondPath;
    BOOL m_bUseSecondPath = FALSE; // never set: the file path is used
    CString m_strDrive;            // 1001
    CString m_strPassword;         // 1218
    CComboBox m_Drives;
    DWORD m_nPresetDrive = kChooseDrive;
    SmartcardSession m_Session;
    CBannerCtrl m_Banner;
};

class CQuickMountDlg : public CDialog {
public:
    explicit CQuickMountDlg(CWnd* parent = nullptr);
    ~CQuickMountDlg() override;
    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wp, LPARAM lp) override;
    // Fills the disk list (registered disks not mounted now) and the free letters.
    void FillLists();
    void Mount();
    // The smartcard start of the initialisation: FALSE when the dialog ends with Cancel.
    virtual BOOL StartSmartcard();
    // The disk, drive and password chosen; FALSE when one is missing or the password is longer
    // than `max_password` bytes (the message `too_long`): the message was shown, the password wiped.
    BOOL ReadMountChoice(CString& disk, CString& drive, CString& password, size_t max_password,
                         const char* too_long);

    CComboBox m_Disks;  // 1000
    CComboBox m_Drives; // 1001
    std::vector<std::string> m_MountedLetters;
    SmartcardSession m_Session;
    CBannerCtrl m_Banner;
};

class CVolumeProperties : public CDialog {
public:
    explicit CVolumeProperties(CWnd* parent = nullptr);
    ~CVolumeProperties() override;
    BOOL OnInitDialog() override;

    // The rows shown (property, value); empty when the request failed.
    const std::vector<std::pair<std::string, std::string>>& Rows() const { return m_Rows; }

    int m_nDrive = 0;     // drive number, A: is 0
    CSortListCtrl m_List; // 1030
    CBannerCtrl m_Banner;

private:
    std::vector<std::pair<std::string, std::string>> m_Rows;
};

namespace hv::components {
// The quick mount dialog over the foreground window, on `drive` (a drive code) or with the
// drive to choose (kChooseDrive).
void RunQuickMount(DWORD drive);
// The rows of the properties dialog for a driver record (shared with its tests).
std::vector<std::pair<std::string, std::string>> VolumePropertyRows(const ::VolumePropertiesRecord& record);
} // namespace hv::components
