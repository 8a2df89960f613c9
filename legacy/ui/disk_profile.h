// The legacy disk profile: the disk drives page (free letters or mounted legacy volumes, with
// mount, dismount, format, clear-cache and change-password commands), the old change-password
// dialog, and the profile sheet that shows them with the components' options page, this
// product's driver information and the Smartcards page.
#pragma once

#include "components/profile/disk_profile_sheet.h"
#include "legacy/client/legacy_driver_client.h"
#include "legacy/ui/password_limit.h"
#include "shared/controls/icon_button.h"
#include "shared/lists/key_data_list.h"

#include <functional>
#include <string>
#include <vector>

namespace hv::legacy {

// The product text of the driver information page.
std::string LegacyDriverInformationText();

// The quick mount dialog the Mount command runs modally with the sheet as parent (the mount
// dialogs install it); returns the previous one. Without one, Mount does nothing.
using QuickMountRunner = std::function<void(CWnd* parent)>;
QuickMountRunner SetQuickMountRunner(QuickMountRunner runner);

// The old change-password dialog (template 149).
class CLegacyChangePasswordDlg : public CDialog {
public:
    explicit CLegacyChangePasswordDlg(CWnd* parent = nullptr);
    ~CLegacyChangePasswordDlg() override;

    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    void OnDestroy() override;
    // This platform sends no WM_CREATE: OnInitDialog runs it first, once the window exists.
    int OnCreate();

    // The registered disks not mounted, into combo box 1000; the first selected.
    void FillDiskList();
    // Wipes the three passwords, here and in their edits.
    void WipePasswords();

    CIconButton m_OK;      // IDOK, icon 1071
    CIconButton m_Cancel;  // IDCANCEL, icon 147
    CString m_strOld;      // 1095
    CString m_strNew;      // 2007
    CString m_strVerify;   // 1082
    CString m_strDisk;     // 1000
    LegacyTextList m_MountedLetters;
    // The opening animation's origin and style (zooming rectangles when set).
    RECT m_rcOrigin{0, 0, 0, 0};
    BYTE m_bZoomAnimation = 0;

private:
    void EndWhereItStands(int result);
    RECT m_rcPlaced{0, 0, 0, 0};
};

// The disk drives page (template 159).
class CDiskProfileListPage : public CPropertyPage {
public:
    enum Mode { kFreeLetters = 0, kMounted = 1 };

    CDiskProfileListPage();
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnCommand(WPARAM wp, LPARAM lp) override;
    BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) override;

    void FillList(int mode);
    void OnMount();
    void OnDismount();
    void OnFormat();
    void OnClearCache();
    void OnChangePassword();

    CStatic m_Banner;        // 2045
    CKeyDataList m_List;     // 1033
    CIconButton m_Mount;     // 2071
    CIconButton m_Format;    // 2082
    CIconButton m_Clear;     // 23081
    CIconButton m_Dismount;  // 2076
    CIconButton m_Change;    // 2063
    int m_nMode = kFreeLetters; // radio group 1010 / 1021
    LegacyCodeList m_DriveCodes;
    int m_nSelected = -1;

private:
    // The drive index (D: 3 to Z: 25) of the selected row, or -1.
    int SelectedDrive() const;
};

// "CDiskProfileSheet" of the UI extension library.
class CLegacyDiskProfileSheet : public CDiskProfileSheet {
public:
    CLegacyDiskProfileSheet(LPCTSTR caption, CWnd* parent = nullptr);
    static CBaseSheet* Create(CWnd* parent);
    using CWnd::Create;
    BOOL AddPages() override;

    CDiskProfileListPage m_Drives;
};

} // namespace hv::legacy
