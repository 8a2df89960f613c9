// The secure-disk dialogs of this part of the library: changing a disk's password,
// requesting a new disk (the creation runs in the creation wizard's last page) and choosing
// or viewing the partitions and devices.
#pragma once

#include "platform/ui/ui.h"
#include "shared/banner/banner_ctrl.h"
#include "shared/lists/list_ctrl.h"

#include <string>

// What the change-password and simple-creation dialogs share: a file or a device (check box
// 1065) chosen through the browse button 1078, which opens the partition dialog or the disk
// file dialog.
class CDiskTargetDlg : public CDialog {
public:
    CDiskTargetDlg(UINT id, CWnd* parent, BOOL browseOpens, const char* browseTitle)
        : CDialog(id, parent), m_bBrowseOpens(browseOpens), m_szBrowseTitle(browseTitle) {}
    BOOL OnCommand(WPARAM wp, LPARAM lp) override;

    virtual void OnModeToggle();
    void OnBrowse();

    int m_bPartition = 0; // 1065
    CString m_strPath;    // 1031
    CString m_strDevice;  // chosen through the partition dialog

private:
    BOOL m_bBrowseOpens;
    const char* m_szBrowseTitle;
};

class CChangePasswordDlg : public CDiskTargetDlg {
public:
    explicit CChangePasswordDlg(CWnd* parent = nullptr);
    ~CChangePasswordDlg() override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void DoDataExchange(CDataExchange* dx) override;

    CString m_strOld;     // 1218
    CString m_strNew;     // 1220
    CString m_strConfirm; // 1219
    CBannerCtrl m_Banner;
};

class CDiskCreateDialog : public CDiskTargetDlg {
public:
    explicit CDiskCreateDialog(CWnd* parent = nullptr);
    ~CDiskCreateDialog() override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void DoDataExchange(CDataExchange* dx) override;

    // The size field follows the mode.
    void OnModeToggle() override;
    // Runs the creation wizard on its last page with the request this dialog collected.
    void CreateDisk();

    CString m_strPassword; // 1218
    CString m_strConfirm;  // 1219
    int m_nSize = 10;      // 1206
    CBannerCtrl m_Banner;
};

class CPartitionDlg : public CDialog {
public:
    explicit CPartitionDlg(CWnd* parent = nullptr);
    BOOL OnInitDialog() override;
    void OnOK() override;
    BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) override;

    void UpdateOkButton();
    void OnDoubleClick();
    // The device path of the chosen row; FALSE when no row is chosen.
    BOOL TakeChoice();

    BYTE m_bSelect = 0;  // the user chooses a device (1) or only looks (0)
    CString m_strResult; // the chosen device path after IDOK
    CListCtrl m_List;
    CBannerCtrl m_Banner;
};

// The text of the focused row, shared by every partition dialog.
const char* PartitionDialogFocusedText();

// Messages of the dialogs that the tests compare with.
namespace hv::components {
inline constexpr const char* kNoPartitionText = "Please select a new removable media/Partition for secure Disk";
inline constexpr const char* kNoDiskFileText = "Please select/provide a new file name for secure Disk";
inline constexpr const char* kFreeSpaceText = "The size you have entered is more than the space available. Please "
                                              "check your disk size and re-enter the size";
} // namespace hv::components
