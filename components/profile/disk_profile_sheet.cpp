/*
 * Shows mounted volumes, edits the stored disk options and displays driver information on the
 * pages of one sheet. The sheet holds its pages as members, and the factory registered at the end
 * creates it. The drives page rebuilds its list from the driver after a mount or dismount and
 * keeps m_DriveCodes and the row data in step with the rows; the buttons act on m_nSelected, an
 * index into both. The options page loads a DiskOptionsRecord when it opens and writes one back on
 * Apply.
 */
#include "components/profile/disk_profile_sheet.h"

#include "certificates/smartcard_session.h"
#include "components/mount/mount_common.h"
#include "shared/app/module_app.h"
#include "shared/core/system_tools.h"
#include "components/diskspace/disk_space_dlg.h"
#include "platform/files/drives.h"
#include "platform/shell/opener.h"
#include "platform/win32/device_io.h"
#include "shared/core/security.h"
#include "volume/client/driver_client.h"
#include "volume/protocol.h"

#include <iterator>

namespace {
// The list's click notifications (the list control here reports changes only).
constexpr UINT kNmClick = 0u - 2u;
constexpr UINT kNmDblClick = 0u - 3u;

// The Smartcards page from the maker its code installed; none without a maker.
std::unique_ptr<CPropertyPage> MakeSmartcardsPage(BOOL login) {
    // The setter hands back the factory it replaces, so the current one is read by swapping in
    // null and at once putting it back; between the two calls no maker is installed.
    const SmartcardsPageFactory factory = SetSmartcardsPageFactory(nullptr);
    SetSmartcardsPageFactory(factory);
    return factory ? factory(login) : nullptr;
}
} // namespace

// ---- the options record ----------------------------------------------------------------------------

DiskOptionsRecord::DiskOptionsRecord(HKEY root, const char* format, ...) {
    va_list args;
    va_start(args, format);
    SetKey(root, FormatKeyPath(format, args));
    va_end(args);
    // Gives the members their defaults without touching the key; a caller has to load the record
    // to get the stored values.
    Exchange(nullptr, FALSE, TRUE);
}

// One routine serves defaults, loading and saving, so the value names and their order stand in one
// place. With defaultsOnly set the key is not used and may be null. Loading returns ERROR_SUCCESS
// even if values were missing, because result changes only when a save fails.
LONG DiskOptionsRecord::Exchange(HKEY key, BOOL save, BOOL defaultsOnly) {
    if (defaultsOnly) {
        m_bQuickEncrypt = 1;
        m_AlgoIndex = 1;
        m_strFolder = "C:\\";
        m_FolderOption = 0;
        m_PoolSize = 300;
        return ERROR_SUCCESS;
    }
    if (save) OnBeforeSave();
    LONG result = ERROR_SUCCESS;
    // Values in their stored order; saving stops at the first that fails, loading puts the
    // default in place of one it cannot read.
    const auto dword = [&](const char* name, DWORD& member, DWORD def) {
        const LONG rc = ExchangeDword(key, name, &member, save);
        if (rc == ERROR_SUCCESS) return true;
        if (save) {
            result = rc;
            return false;
        }
        member = def;
        return true;
    };
    const auto text = [&](const char* name, std::string& member, const char* def) {
        const LONG rc = ExchangeString(key, name, member, save);
        if (rc == ERROR_SUCCESS) return true;
        if (save) {
            result = rc;
            return false;
        }
        member = def;
        return true;
    };
    // Each helper returns false only for a failed save, and || then skips the remaining values. If
    // m_strFolder cannot be written, the first two values are already stored and the last two are
    // left as they were.
    if (!dword("m_bQuickEncrypt", m_bQuickEncrypt, 1) || !dword("m_AlgoIndex", m_AlgoIndex, 1) ||
        !text("m_strFolder", m_strFolder, "C:\\") || !dword("m_FolderOption", m_FolderOption, 0) ||
        !dword("m_PoolSize", m_PoolSize, 300))
        return result;
    if (!save) OnAfterLoad();
    return result;
}

// ---- mounted disks page ------------------------------------------------------------------------------

CDiskExplorerPage::CDiskExplorerPage() : CPropertyPage(30066) {}

BOOL CDiskExplorerPage::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    m_List.SubclassDlgItem(1033, this);
    const struct {
        CIconButton* button;
        int id;
        UINT icon;
    } buttons[] = {{&m_Mount, 1042, 142},
                   {&m_Dismount, 2076, 1113},
                   {&m_Properties, 2014, 1114},
                   {&m_Space, 1000, 1071},
                   {&m_OpenC, 1014, 1106}};
    for (const auto& b : buttons) {
        b.button->SubclassDlgItem(b.id, this);
        // Small icons leave room for the buttons' words.
        // (The button owns both of its icons.)
        b.button->SetIcon(LoadIconSized(AfxGetResourceHandle(), b.icon, 16, 16),
                          LoadIconSized(AfxGetResourceHandle(), b.icon, 16, 16));
    }
    Refresh();
    return TRUE;
}

// Row i of the list, letters[i] and m_DriveCodes[i] must describe the same drive, since the button
// handlers go from the selected row straight to its drive code.
void CDiskExplorerPage::Refresh() {
    m_List.DeleteAllItems();
    m_List.EnableFullRowDraw(TRUE);
    CDriverClient client;
    client.EnsureDriverOpen();
    DriveTextList letters, paths, sizes, algorithms;
    DriveValueList values;
    client.GetMountedVolumeDetails(letters, values, paths, nullptr, sizes, algorithms);
    m_List.SetHeadings({"Drive", "Volume Name", "Size", "Algorithm"});
    m_List.SetColumnData(0, letters);
    m_List.SetColumnData(1, paths);
    m_List.SetColumnData(2, sizes);
    m_List.SetColumnData(3, algorithms);
    m_List.SetRowFlags(std::vector<UINT>(letters.size(), 1));
    m_List.BuildList();
    const int widths[] = {50, 260, 60, 70};
    for (int c = 0; c < 4; ++c)
        m_List.SetColumnWidth(c, widths[c]);
    m_DriveCodes.assign(values.begin(), values.end());
    for (size_t i = 0; i < letters.size(); ++i) {
        const int row = static_cast<int>(i);
        m_List.SetItemMark(row, TRUE);
        // A letter without a volume, or one whose volume answers nothing, is free (255).
        VolumePropertiesRecord record{};
        record.driveNo = i < values.size() ? DriveItemNumber(values[i]) : 0;
        DWORD returned = 0;
        const bool asked = DeviceIoControl(GetDriverHandle(), IOCTL_GET_VOLUME_PROPERTIES, &record,
                                           sizeof record, &record, sizeof record, &returned, nullptr);
        // A volume with number 4 and a non-zero length stores 4; the same answer with length 0, or
        // a failed request, stores 255, which SelectRow reads as free.
        m_List.SetItemData(row,
                           asked && record.diskLength != 0 ? static_cast<DWORD_PTR>(record.driveNo) : 255);
    }
    // The selection outlives the rebuild. SelectRow is called again because the same row may have
    // changed between free and mounted, and the buttons have to follow; if the list has become
    // shorter the old index is left, and the handlers check it against m_DriveCodes.
    if (m_nSelected >= 0 && m_nSelected < m_List.GetItemCount()) {
        m_List.SetItemState(m_nSelected, LVIS_SELECTED, LVIS_SELECTED);
        SelectRow(m_nSelected);
    }
    m_List.SetFocus();
}

// A negative row clears the selection and leaves the buttons as they are. Otherwise Mount is
// enabled for a free letter alone, Dismount and Properties for a mounted one alone.
void CDiskExplorerPage::SelectRow(int row) {
    m_nSelected = row;
    if (row < 0) return;
    const bool free = RowState(row) == 255;
    m_Mount.EnableWindow(free);
    m_Dismount.EnableWindow(!free);
    m_Properties.EnableWindow(!free);
    m_List.SetFocus();
}

BOOL CDiskExplorerPage::OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) {
    auto* header = reinterpret_cast<NMHDR*>(lp);
    if (header && header->idFrom == 1033) {
        const auto* change = reinterpret_cast<NMLISTVIEW*>(lp);
        if (header->code == LVN_ITEMCHANGED || header->code == kNmClick) {
            // iItem is -1 for a click beside the rows; the former selection then stays.
            if (change->iItem >= 0) SelectRow(change->iItem);
            if (result) *result = 0;
            return TRUE;
        }
        if (header->code == kNmDblClick) {
            if (change->iItem >= 0) m_nSelected = change->iItem;
            if (result) *result = 0;
            return TRUE;
        }
    }
    return CPropertyPage::OnNotify(wp, lp, result);
}

BOOL CDiskExplorerPage::OnCommand(WPARAM wp, LPARAM lp) {
    if (HIWORD(wp) == BN_CLICKED) {
        switch (LOWORD(wp)) {
        case 1042:
            QuickMount();
            return TRUE;
        case 2076:
            Dismount();
            return TRUE;
        case 2014:
            Properties();
            return TRUE;
        case 1000:
            DiskSpace();
            return TRUE;
        case 1014:
            OpenDriveC();
            return TRUE;
        default:
            break;
        }
    }
    return CPropertyPage::OnCommand(wp, lp);
}

void CDiskExplorerPage::QuickMount() {
    if (m_nSelected >= 0 && m_nSelected < static_cast<int>(m_DriveCodes.size()))
        hv::components::RunQuickMount(m_DriveCodes[static_cast<size_t>(m_nSelected)]);
    // Runs whatever came of the mount, even with no row chosen, so that the list is read afresh
    // from the driver.
    Refresh();
}

void CDiskExplorerPage::Dismount() {
    if (m_nSelected < 0 || m_nSelected >= static_cast<int>(m_DriveCodes.size())) return;
    if (AfxMessageBox("Do you want to dismount this disk?", MB_YESNO) != IDYES) return;
    CDriverClient client;
    client.EnsureDriverOpen();
    client.Dismount(DriveItemNumber(m_DriveCodes[static_cast<size_t>(m_nSelected)]), 1);
    // The driver is asked again rather than the row edited, so a volume that stayed mounted still
    // shows as mounted.
    Refresh();
}

void CDiskExplorerPage::Properties() {
    // Without a chosen row there is no volume to show.
    if (m_nSelected < 0 || m_nSelected >= static_cast<int>(m_DriveCodes.size())) return;
    CVolumeProperties properties(AfxGetApp() ? AfxGetApp()->m_pMainWnd : nullptr);
    properties.m_nDrive = DriveItemNumber(m_DriveCodes[static_cast<size_t>(m_nSelected)]);
    properties.DoModal();
}

void CDiskExplorerPage::DiskSpace() {
    CDiskSpaceInfoDlg dialog(this);
    dialog.DoModal();
}

void CDiskExplorerPage::OpenDriveC() {
    std::string root = hv::files::DriveDirectory('C');
    hv::shell::OpenDocument(root.empty() ? std::string("/") : root);
}

// ---- system options page ------------------------------------------------------------------------------

CDiskProfileOptionsPage::CDiskProfileOptionsPage() : CPropertyPage(30027) {}

// UpdateData(TRUE) moves the controls into the members and UpdateData(FALSE) the other way, both
// through this one list. The radio pair is given by its first button: 0 means 1082, 1 means 1083
// and -1 neither.
void CDiskProfileOptionsPage::DoDataExchange(CDataExchange* dx) {
    CPropertyPage::DoDataExchange(dx);
    DDX_Check(dx, 1084, m_bQuickEncrypt);
    DDX_CBIndex(dx, 1038, m_nAlgoIndex);
    DDX_CBIndex(dx, 1143, m_nPoolIndex);
    DDX_Text(dx, 1032, m_strFolder);
    DDX_Radio(dx, 1082, m_nFolderOption);
}

BOOL CDiskProfileOptionsPage::OnInitDialog() {
    // Filling the lists reports selection changes: they are not the user's.
    m_bFilling = true;
    CPropertyPage::OnInitDialog();
    CComboBox algorithms, pools;
    algorithms.SubclassDlgItem(1038, this);
    for (const char* name : kProfileAlgorithms)
        algorithms.AddString(name);
    pools.SubclassDlgItem(1143, this);
    for (const char* size : kProfilePoolSizes)
        pools.AddString(size);
    // These wrappers are locals; they let go of the controls here so that their end does not take
    // the dialog's combo boxes with them.
    algorithms.UnsubclassWindow();
    pools.UnsubclassWindow();
    DiskOptionsRecord options;
    options.Load();
    m_bQuickEncrypt = static_cast<int>(options.m_bQuickEncrypt);
    // An index that names no item (the record's own pool default, 300, is one) shows the
    // list's default item rather than an empty list.
    const auto item = [](DWORD index, size_t count, int fallback) {
        // A stored algorithm of 7 fails 7 < 4 and becomes 1, AES; 2 passes and stays 2, Blowfish.
        return index < count ? static_cast<int>(index) : fallback;
    };
    m_nAlgoIndex = item(options.m_AlgoIndex, std::size(kProfileAlgorithms), 1);
    m_nPoolIndex = item(options.m_PoolSize, std::size(kProfilePoolSizes), 0);
    m_nFolderOption = static_cast<int>(options.m_FolderOption);
    m_strFolder = hv::components::DiskWizardsApp().m_strVirtualDiskFolder;
    // Has to follow the filling of the lists, as an index can only select an item that exists;
    // m_bFilling falls after it so that OnCommand does not take these changes for the user's.
    UpdateData(FALSE);
    m_bFilling = false;
    return TRUE;
}

BOOL CDiskProfileOptionsPage::OnSetActive() {
    CSecurityPolicy policy(TRUE);
    // Checked at each activation, so a changed policy shows when the user comes back to the page.
    // A set m_bHalvornProfile turns the controls off.
    if (policy.Read(FALSE)) EnablePageControls(this, policy.m_bHalvornProfile ? FALSE : TRUE);
    return CPropertyPage::OnSetActive();
}

BOOL CDiskProfileOptionsPage::OnApply() {
    UpdateData(TRUE);
    DiskOptionsRecord options;
    options.Load();
    options.m_bQuickEncrypt = static_cast<DWORD>(m_bQuickEncrypt);
    options.m_AlgoIndex = static_cast<DWORD>(m_nAlgoIndex);
    // The record gets the list index, not a size: a default of 300 that was shown as item 0 is
    // stored as 0 after Apply, and item 3 as 3.
    options.m_PoolSize = static_cast<DWORD>(m_nPoolIndex);
    options.m_strFolder = m_strFolder;
    options.m_FolderOption = static_cast<DWORD>(m_nFolderOption);
    options.Save();
    return CPropertyPage::OnApply();
}

BOOL CDiskProfileOptionsPage::OnCommand(WPARAM wp, LPARAM lp) {
    const int id = LOWORD(wp), code = HIWORD(wp);
    if (m_bFilling) return CPropertyPage::OnCommand(wp, lp);
    // The code is tested together with the id because notification codes are numbered per control
    // class: 1 is CBN_SELCHANGE from a combo box but BN_PAINT from a button. SetModified then
    // enables the sheet's Apply button.
    if ((code == CBN_SELCHANGE && (id == 1038 || id == 1143)) ||
        (code == BN_CLICKED && (id == 1082 || id == 1083))) {
        UpdateData(TRUE);
        SetModified(TRUE);
        return TRUE;
    }
    if (code == BN_CLICKED && id == 1084) {
        UpdateData(TRUE);
        SetModified(TRUE);
        return TRUE;
    }
    return CPropertyPage::OnCommand(wp, lp);
}

// ---- driver information page ----------------------------------------------------------------------------

CDiskProfileInfoPage::CDiskProfileInfoPage(std::string text)
    : CPropertyPage(4237), m_strText(std::move(text)) {}

// Static because it is the constructor's default argument, evaluated before there is an object.
std::string CDiskProfileInfoPage::DefaultText() {
    return "Halvorn Secure Disk Edition\r\n"
           "\r\n"
           "Halvorn Secure Hard Disk Driver Services 2.0.1\r\n"
           "\r\n"
           "\tEncryption Algorithms: AES, 3-DES, Twofish and Blowfish\r\n"
           "\tKey Lengths: 256, 192, 256 and 448 Bits\r\n"
           "\tMaximum Volume Size: 32GB on FAT32 and Unlimited on NTFS\r\n"
           "\tSupported File Systems: FAT/FAT32/NTFS\r\n"
           "\r\n"
           "Product code: HV-SD-2001\r\n"
           "Pellory Software\r\n";
}

BOOL CDiskProfileInfoPage::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    SetDlgItemText(2093, m_strText.c_str());
    m_Static.SubclassDlgItem(1118, this);
    m_SysInfo.SubclassDlgItem(2071, this);
    m_SysInfo.SetIcon(142, 142);
    m_SysInfo.SetBtnCursor(168);
    m_SysInfo.SetShade(CShadeButton::SHS_NOISE, 8, 10, 0, RGB(0, 0, 255));
    return TRUE;
}

BOOL CDiskProfileInfoPage::OnCommand(WPARAM wp, LPARAM lp) {
    if (LOWORD(wp) == 2071 && HIWORD(wp) == BN_CLICKED) {
        if (!hv::shared::StartSystemInformation())
            AfxMessageBox("System Information component is not installed.", MB_OK);
        return TRUE;
    }
    return CPropertyPage::OnCommand(wp, lp);
}

// ---- the sheet
// ----------------------------------------------------------------------------------------------

CDiskProfileSheet::CDiskProfileSheet(LPCTSTR caption, CWnd* parent) : CBaseSheet(caption, parent, 0) {
    ShowHeaderBanner(TRUE);
}

CDiskProfileSheet::~CDiskProfileSheet() {
    // Runs while the page members still exist; they are destroyed after this body, and the window
    // must not outlive them.
    if (m_hWnd) CPropertySheet::DestroyWindow();
}

CBaseSheet* CDiskProfileSheet::Create(CWnd* parent) {
    const FormEntry* entry = FindFormEntry("CDiskProfileSheet");
    return new CDiskProfileSheet(entry ? entry->m_szCaption : "Halvorn Profile", parent);
}

const FormEntry* CDiskProfileSheet::GetFormEntry() const {
    const FormEntry* entry = FindFormEntry("CDiskProfileSheet");
    return entry ? entry : &BaseSheetFormEntry();
}

BOOL CDiskProfileSheet::AddPages() {
    m_imgSmall.Create(16, 16, 0, 1, 1);
    m_imgLarge.Create(32, 32, ILC_COLOR24 | ILC_MASK, 0, 5);
    AddPageInfo(&m_Explorer, 142, "Disk Drives", "Manage your Halvorn virtual Disk Drives");
    AddPageInfo(&m_Options, 1114, "System Options", "Configure your Halvorn System wide options");
    AddPageInfo(&m_Info, 1069, "Driver Information", "System Information about Halvorn Driver Services");
    // The Smartcards page comes from its own maker; without one the sheet has three pages.
    if (!m_pSmartcards) m_pSmartcards = MakeSmartcardsPage(FALSE);
    if (m_pSmartcards)
        AddPageInfo(m_pSmartcards.get(), 175, "Smartcards",
                    "Configure Smartcard and Tokens support within Halvorn");
    return TRUE;
}

void CDiskProfileSheet::AddDiskDrivesPageOnly() {
    m_imgSmall.Create(16, 16, 0, 1, 1);
    m_imgLarge.Create(32, 32, ILC_COLOR24 | ILC_MASK, 0, 5);
    AddPageInfo(&m_Explorer, 142, "Disk Drives", "Mount/Dismount your virtual Disk Drives");
    // This route does not go through AddPages, so it makes the call that follows the adding of
    // pages itself.
    OnPagesAdded();
}

namespace hv::components {
void InstallDiskProfileSheet() {
    // The same name is used in the FindFormEntry calls above; change them together.
    InstallFormFactory("CDiskProfileSheet", &CDiskProfileSheet::Create);
}
} // namespace hv::components
