/*
 * Provides a property sheet with three settings pages and registers it under its form name so that
 * it can be created by that name. The general and shredder pages load a settings record in
 * OnInitDialog, copy it into their members and from there into the check boxes. A click brings the
 * controls back into the members and enables Apply; OnApply then writes the members into the
 * record and saves it. The sheet itself takes its caption from its form entry and adds the pages
 * with their icons and titles.
 */
#include "components/config/driver_config_sheet.h"

#include "components/records/settings_records.h"
#include "shared/core/security.h"
#include "volume/client/driver_connection.h"

namespace {
// A click on any check box: take the controls and enable Apply.
BOOL OnCheckClicked(CPropertyPage* page, WPARAM wp) {
    // The high word of wp carries the notification code. Anything but a click returns FALSE, and
    // the page's OnCommand then passes the command on to the base class.
    if (HIWORD(wp) != BN_CLICKED) return FALSE;
    // Must happen on the click, because OnApply of the general and shredder pages copies the
    // members without fetching the controls itself.
    page->UpdateData(TRUE);
    page->SetModified(TRUE);
    return TRUE;
}
} // namespace

// ---- general ----------------------------------------------------------------------------------------

CHalvornSettingsPage::CHalvornSettingsPage() : CPropertyPage(30050) {}

// Works in both directions: UpdateData(FALSE) sends the members to the check boxes,
// UpdateData(TRUE) reads them back. The ids must match the controls in template 30050.
void CHalvornSettingsPage::DoDataExchange(CDataExchange* dx) {
    CPropertyPage::DoDataExchange(dx);
    DDX_Check(dx, 1255, m_bMountStartup);
    DDX_Check(dx, 1253, m_bQuickFormat);
    DDX_Check(dx, 1254, m_bShredCache);
    DDX_Check(dx, 1257, m_bAutoDetectSmartCard);
}

BOOL CHalvornSettingsPage::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    GeneralSettings general;
    general.Load();
    m_bMountStartup = static_cast<int>(general.m_bMountStartup);
    m_bQuickFormat = static_cast<int>(general.m_bQuickFormat);
    m_bShredCache = static_cast<int>(general.m_bShredCache);
    m_bAutoDetectSmartCard = static_cast<int>(general.m_bAutoDetectSmartCard);
    // Has to follow the assignments above, otherwise the check boxes would show the members'
    // earlier values.
    UpdateData(FALSE);
    return TRUE;
}

BOOL CHalvornSettingsPage::OnSetActive() {
    CSecurityPolicy policy(TRUE);
    // Runs on each activation, so a changed policy shows when the user returns to the page. A set
    // m_bConfigurationManager turns the page's controls off.
    if (policy.Read(FALSE)) EnablePageControls(this, policy.m_bConfigurationManager ? FALSE : TRUE);
    return CPropertyPage::OnSetActive();
}

BOOL CHalvornSettingsPage::OnApply() {
    GeneralSettings general;
    // The record is loaded afresh and only four fields are replaced, so its other contents are
    // saved as they were read and not as defaults.
    general.Load();
    general.m_bMountStartup = static_cast<DWORD>(m_bMountStartup);
    general.m_bQuickFormat = static_cast<DWORD>(m_bQuickFormat);
    general.m_bShredCache = static_cast<DWORD>(m_bShredCache);
    general.m_bAutoDetectSmartCard = static_cast<DWORD>(m_bAutoDetectSmartCard);
    general.Save();
    return CPropertyPage::OnApply();
}

BOOL CHalvornSettingsPage::OnCommand(WPARAM wp, LPARAM lp) {
    // A handled click stops at the left operand, so the base class sees only commands that
    // OnCheckClicked refused.
    return OnCheckClicked(this, wp) || CPropertyPage::OnCommand(wp, lp);
}

// ---- shredder ---------------------------------------------------------------------------------------

CShredSettingsPage::CShredSettingsPage() : CPropertyPage(30048) {}

void CShredSettingsPage::DoDataExchange(CDataExchange* dx) {
    CPropertyPage::DoDataExchange(dx);
    DDX_Check(dx, 1052, m_bDesktopAddin);
    DDX_Check(dx, 1053, m_bSlowPoll);
    DDX_Check(dx, 1045, m_bUnusedSpace);
    DDX_Check(dx, 1043, m_bOnlyWhenFailed);
    DDX_Check(dx, 1044, m_bFiles);
    DDX_Check(dx, 1039, m_bClearSwap);
    DDX_Check(dx, 1040, m_bResultsDialog);
}

BOOL CShredSettingsPage::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    m_bAdministrator = IsAdministrator() ? TRUE : FALSE;
    // Nothing on this system clears the swap space at shutdown (the value the setting was
    // meant for is read by no one here): the check shows the user's "ClearSwap" and the
    // page says why it cannot be changed.
    if (CWnd* swap = GetDlgItem(1039)) swap->EnableWindow(FALSE);
    ShredderSettings shredder;
    shredder.Load();
    m_bDesktopAddin = static_cast<int>(shredder.m_bDesktopAddinEnabled);
    m_bUnusedSpace = static_cast<int>(shredder.m_bResultsForUnusedSpace);
    m_bOnlyWhenFailed = static_cast<int>(shredder.m_bResultsOnlyWhenFailed);
    m_bFiles = static_cast<int>(shredder.m_bResultsForFiles);
    // Shown although the box is disabled. Since the user cannot click it, the value loaded here is
    // the one OnApply writes back.
    m_bClearSwap = static_cast<int>(shredder.m_bClearSwap);
    m_bResultsDialog = static_cast<int>(shredder.m_bResultsDialog);
    m_bSlowPoll = 0;
    UpdateData(FALSE);
    return TRUE;
}

BOOL CShredSettingsPage::OnSetActive() { return CPropertyPage::OnSetActive(); }

BOOL CShredSettingsPage::OnApply() {
    ShredderSettings shredder;
    // Loaded first for the same reason as on the general page: fields this page does not set keep
    // their stored values.
    shredder.Load();
    shredder.m_bSlowPollEnabled = 0;
    shredder.m_bDesktopAddinEnabled = static_cast<DWORD>(m_bDesktopAddin);
    shredder.m_bResultsForUnusedSpace = static_cast<DWORD>(m_bUnusedSpace);
    shredder.m_bResultsOnlyWhenFailed = static_cast<DWORD>(m_bOnlyWhenFailed);
    shredder.m_bResultsForFiles = static_cast<DWORD>(m_bFiles);
    shredder.m_bClearSwap = static_cast<DWORD>(m_bClearSwap);
    shredder.m_bResultsDialog = static_cast<DWORD>(m_bResultsDialog);
    shredder.Save();
    return CPropertyPage::OnApply();
}

BOOL CShredSettingsPage::OnCommand(WPARAM wp, LPARAM lp) {
    return OnCheckClicked(this, wp) || CPropertyPage::OnCommand(wp, lp);
}

// ---- driver -----------------------------------------------------------------------------------------

CDriverSettings::CDriverSettings() : CPropertyPage(30061) {}

void CDriverSettings::DoDataExchange(CDataExchange* dx) {
    CPropertyPage::DoDataExchange(dx);
    DDX_Check(dx, 1031, m_b1031);
    DDX_Check(dx, 1033, m_b1033);
    DDX_Check(dx, 1003, m_b1003);
    DDX_Check(dx, 1004, m_b1004);
    DDX_Check(dx, 1029, m_b1029);
    DDX_Check(dx, 1030, m_b1030);
}

BOOL CDriverSettings::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    UpdateData(FALSE);
    return TRUE;
}

BOOL CDriverSettings::OnApply() {
    UpdateData(TRUE);
    return CPropertyPage::OnApply();
}

BOOL CDriverSettings::OnCommand(WPARAM wp, LPARAM lp) {
    return OnCheckClicked(this, wp) || CPropertyPage::OnCommand(wp, lp);
}

// ---- the sheet --------------------------------------------------------------------------------------

CDriverConfigSheet::CDriverConfigSheet(LPCTSTR caption, CWnd* parent, UINT select_page)
    : CBaseSheet(caption, parent, select_page) {
    ShowHeaderBanner(TRUE);
}

CDriverConfigSheet::~CDriverConfigSheet() = default;

// Looks the form up by the name it is registered under. If there is no such entry the base sheet's
// is used, so callers can take the caption without a null test.
const FormEntry& CDriverConfigSheet::FormEntryOf() {
    const FormEntry* entry = FindFormEntry("CDriverConfigSheet");
    return entry ? *entry : BaseSheetFormEntry();
}

// Matches the signature the form factory expects. The sheet is allocated with new and handed to
// the caller, and nothing here deletes it.
CBaseSheet* CDriverConfigSheet::Create(CWnd* parent) {
    return new CDriverConfigSheet(FormEntryOf().m_szCaption, parent, 0);
}

const FormEntry* CDriverConfigSheet::GetFormEntry() const { return &FormEntryOf(); }

BOOL CDriverConfigSheet::AddPages() {
    m_imgSmall.Create(16, 16, 0, 1, 1);
    m_imgLarge.Create(32, 32, ILC_COLOR24 | ILC_MASK, 0, 5);
    // The pages are passed by address and not allocated here, so they must outlive their use by
    // the sheet.
    AddPageInfo(&m_General, 1114, "QUOVAN Settings", "Display QUOVAN Nimbrel Component Settings");
    AddPageInfo(&m_Shredder, 1099, "Shredder Settings", "Display Shredder Component Settings");
    AddPageInfo(&m_Driver, 1107, "Driver Settings", "Display Driver Component Settings");
    return TRUE;
}

namespace hv::components {
// Has to run before the form is requested by name. The string must stay the same as the one
// FormEntryOf looks up, or the sheet falls back to the base caption.
void InstallConfigurationSheet() { InstallFormFactory("CDriverConfigSheet", &CDriverConfigSheet::Create); }
} // namespace hv::components
