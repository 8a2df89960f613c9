// The disk profile sheet: the mounted disk drives, the system-wide disk options, the driver
// information and the smartcards page; also shown with its disk drives page alone (the
// dismount export) or its smartcards page alone (the smartcard login check).
#pragma once

#include "components/mount/mount_dialogs.h"
#include "shared/controls/icon_button.h"
#include "shared/controls/shade_button.h"
#include "shared/controls/statics.h"
#include "shared/core/option_record.h"
#include "shared/lists/key_data_list.h"
#include "shared/sheets/base_sheet.h"

#include <memory>
#include <string>
#include <vector>

#define DISK_OPTIONS_KEY "Software\\Pellory\\Halvorn\\1.0\\Options"

// The disk options of the options page, read by the disk creation wizard.
class DiskOptionsRecord : public COptionRecord {
public:
    DiskOptionsRecord(HKEY root = HKEY_CURRENT_USER, const char* format = DISK_OPTIONS_KEY, ...)
        __attribute__((format(printf, 3, 4)));
    ~DiskOptionsRecord() = default;
    LONG Exchange(HKEY key, BOOL save, BOOL defaultsOnly) override;

    DWORD m_bQuickEncrypt = 1;
    DWORD m_AlgoIndex = 1;
    DWORD m_PoolSize = 300;
    std::string m_strFolder = "C:\\";
    DWORD m_FolderOption = 0;
};

// The mounted disks page: drive letters with their mounted secure disks.
class CDiskExplorerPage : public CPropertyPage {
public:
    CDiskExplorerPage();
    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wp, LPARAM lp) override;
    BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) override;

    void Refresh();
    void SelectRow(int row);
    void QuickMount();
    void Dismount();
    void Properties();
    void DiskSpace();
    void OpenDriveC();

    // Row state of a row: the drive number of a mounted volume, 255 for a free letter.
    int RowState(int row) const { return static_cast<int>(m_List.GetItemData(row)); }

    CKeyDataList m_List;      // 1033
    CIconButton m_Mount;      // 1042
    CIconButton m_Dismount;   // 2076
    CIconButton m_Properties; // 2014
    CIconButton m_Space;      // 1000
    CIconButton m_OpenC;      // 1014
    std::vector<DWORD> m_DriveCodes;
    int m_nSelected = -1;
};

// The options page's lists. The algorithms in the order of their codes in the creation
// wizard (3-DES, AES, Blowfish, Twofish), so the record's default index 1 is AES, which the
// wizard also starts with; the pool list's first item stands for the record's default.
inline constexpr const char* kProfileAlgorithms[] = {"Triple DES 192 Bits", "AES 256 Bits",
                                                     "Blowfish 448 Bits", "Twofish 256 Bits"};
inline constexpr const char* kProfilePoolSizes[] = {"Default", "Small", "Medium", "Large"};

class CDiskProfileOptionsPage : public CPropertyPage {
public:
    CDiskProfileOptionsPage();
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnApply() override;
    BOOL OnCommand(WPARAM wp, LPARAM lp) override;

    int m_bQuickEncrypt = 1;      // 1084
    int m_nAlgoIndex = 0;         // 1038
    int m_nPoolIndex = 0;         // 1143
    CString m_strFolder = "c:\\"; // 1032
    int m_nFolderOption = 0;      // 1082 / 1083

private:
    bool m_bFilling = false;
};

class CDiskProfileInfoPage : public CPropertyPage {
public:
    // The text shown; the UI extension library gives its own.
    explicit CDiskProfileInfoPage(std::string text = DefaultText());
    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wp, LPARAM lp) override;
    static std::string DefaultText();

    std::string m_strText;
    CColorStatic m_Static;  // 1118
    CShadeButton m_SysInfo; // 2071
};

class CDiskProfileSheet : public CBaseSheet {
public:
    CDiskProfileSheet(LPCTSTR caption, CWnd* parent = nullptr);
    ~CDiskProfileSheet() override;
    static CBaseSheet* Create(CWnd* parent);
    using CWnd::Create;
    const FormEntry* GetFormEntry() const override;
    BOOL AddPages() override;
    // The disk drives page alone, as the dismount export shows it.
    void AddDiskDrivesPageOnly();

    CDiskExplorerPage m_Explorer;
    CDiskProfileOptionsPage m_Options;
    CDiskProfileInfoPage m_Info;
    std::unique_ptr<CPropertyPage> m_pSmartcards; // from the Smartcards page's maker
};

namespace hv::components {
void InstallDiskProfileSheet();
} // namespace hv::components
