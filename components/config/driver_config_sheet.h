// The configuration sheet: general, shredder and driver settings pages, each bound to its
// settings records in the registry.
#pragma once

#include "shared/sheets/base_sheet.h"

// General settings of the virtual-disk product (template 30050).
class CHalvornSettingsPage : public CPropertyPage {
public:
    CHalvornSettingsPage();
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnApply() override;
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnCommand(WPARAM wp, LPARAM lp) override;

    int m_bMountStartup = 0;        // 1255
    int m_bQuickFormat = 0;         // 1253
    int m_bShredCache = 0;          // 1254
    int m_bAutoDetectSmartCard = 0; // 1257
};

// Shredder settings (template 30048); the page-file value follows "Clear swap".
class CShredSettingsPage : public CPropertyPage {
public:
    CShredSettingsPage();
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnApply() override;
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnCommand(WPARAM wp, LPARAM lp) override;

    int m_bDesktopAddin = 0;      // 1052
    int m_bSlowPoll = 0;          // 1053, always shown clear and saved 0
    int m_bUnusedSpace = 0;       // 1045
    int m_bOnlyWhenFailed = 0;    // 1043
    int m_bFiles = 0;             // 1044
    int m_bClearSwap = 0;         // 1039
    int m_bResultsDialog = 0;     // 1040
    BYTE m_bAdministrator = FALSE;
};

// Driver options, kept for the life of the sheet only (template 30061).
class CDriverSettings : public CPropertyPage {
public:
    CDriverSettings();
    BOOL OnInitDialog() override;
    BOOL OnApply() override;
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnCommand(WPARAM wp, LPARAM lp) override;

    int m_b1031 = 1, m_b1033 = 0, m_b1003 = 0, m_b1004 = 0, m_b1029 = 1, m_b1030 = 1;
};

class CDriverConfigSheet : public CBaseSheet {
public:
    CDriverConfigSheet(LPCTSTR caption, CWnd* parent = nullptr, UINT select_page = 0);
    ~CDriverConfigSheet() override;
    static CBaseSheet* Create(CWnd* parent);
    using CWnd::Create;
    static const FormEntry& FormEntryOf();

    const FormEntry* GetFormEntry() const override;
    BOOL AddPages() override;

    CHalvornSettingsPage m_General;
    CShredSettingsPage m_Shredder;
    CDriverSettings m_Driver;
};

namespace hv::components {
// Installs the sheet's create function in the forms registry (the library does it when it starts).
void InstallConfigurationSheet();
} // namespace hv::components
