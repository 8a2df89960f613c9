/*
 * Shows the drives of the legacy driver in a property sheet and carries out commands on them.
 * FillList asks the driver for free letters or mounted volumes and keeps their codes in row order;
 * OnNotify records the row the list reports, and SelectedDrive joins the two into the drive index
 * that dismount and format use. A password change has two halves: the dialog collects and checks
 * the input, then the page opens the driver and makes the change once the dialog has closed with
 * OK. The mount command is a function installed from outside and held in one variable under a
 * mutex.
 */
#include "legacy/ui/disk_profile.h"

#include "certificates/sheet_objects.h"
#include "certificates/smartcard_pages.h"
#include "certificates/smartcard_session.h"
#include "components/mount/mount_wizard.h"
#include "components/shell/format_drive.h"
#include "legacy/ui/control_ids.h"
#include "legacy/ui/mount_list_settings.h"
#include "legacy/ui/mount_servers.h"
#include "platform/win32/com_runtime.h"
#include "shared/animation/window_animator.h"
#include "shared/core/security.h"

#include <cctype>
#include <mutex>

namespace hv::legacy {

namespace {

// Guards g_quick_mount, which SetQuickMountRunner may replace while a page's OnMount reads it.
std::mutex g_runner_mutex;
QuickMountRunner g_quick_mount;

// The sheet's smartcard settings say smartcard mode is on, and the office product's policy
// grants smartcard profiles.
bool SmartcardLocksPasswordChange(CWnd* page) {
    // A policy that cannot be read, a policy without the smartcard grant and a sheet without a
    // session each give false, so the password button keeps the state FillList gave it.
    CSecurityPolicy policy(FALSE);
    if (!policy.Read(FALSE) || !policy.m_bSmartcardProfile) return false;
    SmartcardSession* session = GetSheetSmartcardSession(page);
    return session && session->IsSmartcardEnabled();
}

// Compares the first characters only, without regard to case, so "e:" matches "E:\". An empty
// string matches nothing, not even another empty one. The casts are needed because toupper is
// undefined for negative char values.
bool SameLetter(const std::string& drive, const std::string& letter) {
    return !drive.empty() && !letter.empty() &&
           std::toupper(static_cast<unsigned char>(drive[0])) == std::toupper(static_cast<unsigned char>(letter[0]));
}

} // namespace

std::string LegacyDriverInformationText() {
    return std::string("Pentrel Intelligenece Client Edition 1.1\r\n") +
           "\r\nHalvorn Secure Hard Disk Driver Services 1.0.1\r\n" +
           "\r\n\tEncryption Algorithms: DES, 3-DES and Blowfish\r\n" + "\tKey Lengths: 56, 192 and 256 Bits\r\n" +
           "\tMaximum Volume Size: 2GB\r\n" + "\tSupported File Systems: FAT\r\n" + "\r\nProduct Code: " +
           "HV-LD-1010" + "\r\n" + "Product Manufacturer: Pellory Solutions\r\n";
}

QuickMountRunner SetQuickMountRunner(QuickMountRunner runner) {
    std::lock_guard<std::mutex> hold(g_runner_mutex);
    // After the swap the parameter holds the former runner, so a caller can put it back later.
    // Passing an empty function uninstalls the current one.
    std::swap(runner, g_quick_mount);
    return runner;
}

// ---- the change-password dialog ---------------------------------------------------------------------------

CLegacyChangePasswordDlg::CLegacyChangePasswordDlg(CWnd* parent) : CDialog(149, parent) {}

// Covers the ways out that never reach WipePasswords: after a check in OnOK has failed and the
// user cancels, the members still hold what UpdateData read from the edits.
CLegacyChangePasswordDlg::~CLegacyChangePasswordDlg() {
    DiskMountRequest::WipeSecret(m_strOld);
    DiskMountRequest::WipeSecret(m_strNew);
    DiskMountRequest::WipeSecret(m_strVerify);
}

void CLegacyChangePasswordDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Text(dx, IDC_CHANGE_OLD_PASSWORD, m_strOld);
    DDX_Text(dx, IDC_CHANGE_NEW_PASSWORD, m_strNew);
    DDX_Text(dx, IDC_CHANGE_VERIFY_PASSWORD, m_strVerify);
    DDX_CBString(dx, IDC_CHANGE_DISK, m_strDisk);
}

BOOL CLegacyChangePasswordDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // The window has its place and size: it grows out of the origin into them.
    OnCreate();
    m_OK.SubclassDlgItem(IDOK, this);
    m_OK.SetIcon(1071, 1071);
    m_Cancel.SubclassDlgItem(IDCANCEL, this);
    m_Cancel.SetIcon(147, 147);
    FillDiskList();
    return TRUE;
}

// Joins two sources: the mount list gives the registered disks, the driver gives the letters in
// use now. With mounted letters D and E, an entry whose drive starts with "e" is left out and one
// on F is offered. An entry with an empty drive matches no letter and is offered too.
void CLegacyChangePasswordDlg::FillDiskList() {
    MountListSettings record;
    record.Load();
    CLegacyDriverClient client;
    client.m_bInteractive = 0;
    client.OpenDriver();
    LegacyTextList paths;
    LegacyCodeList codes;
    m_MountedLetters.clear();
    client.ListMountedVolumes(m_MountedLetters, codes, paths);
    // A disk is left out when its drive names any mounted letter, wherever it stands in the
    // list: a mounted volume's header is not rewritten under the driver.
    std::vector<std::string> names;
    for (int i = 0; i < record.m_List.GetCount(); ++i) {
        const CMountEntry& entry = record.m_List.GetAt(i);
        bool mounted = false;
        for (const std::string& letter : m_MountedLetters)
            mounted = mounted || SameLetter(entry.Drive, letter);
        if (!mounted) names.push_back(entry.FileName);
    }
    // The wrapper lives only for the filling. It must let go of the control before it leaves
    // scope, because a CWnd destroyed while still attached takes its window with it.
    CComboBox disks;
    disks.SubclassDlgItem(IDC_CHANGE_DISK, this);
    for (const std::string& name : names)
        disks.AddString(name.c_str());
    if (!names.empty()) disks.SetCurSel(0);
    disks.UnsubclassWindow();
}

void CLegacyChangePasswordDlg::OnOK() {
    // Has to come before the table, whose conditions are worked out from the members at the moment
    // it is built.
    UpdateData(TRUE);
    const struct {
        bool failed;
        int id;
        const char* text;
    } checks[] = {
        {m_strDisk.empty(), IDC_CHANGE_DISK, "Select a Virtual Disk."},
        {m_strOld.empty(), IDC_CHANGE_OLD_PASSWORD, "Please enter the password"},
        {m_strNew.empty(), IDC_CHANGE_NEW_PASSWORD, "Please enter the new password"},
        {m_strVerify.empty(), IDC_CHANGE_VERIFY_PASSWORD, "Please enter the verify password"},
        {m_strNew != m_strVerify, IDC_CHANGE_NEW_PASSWORD, "New and Verify passwords do not match. Please re-enter."},
        {m_strOld.size() > kMaxLegacyPasswordBytes, IDC_CHANGE_OLD_PASSWORD, kLegacyPasswordTooLong},
        {m_strNew.size() > kMaxLegacyPasswordBytes, IDC_CHANGE_NEW_PASSWORD, kLegacyPasswordTooLong},
    };
    // Only the first failed row is reported, so the order of the table matters. With new password
    // "b" and an empty verify field both the fourth and the fifth row fail, and the user is asked
    // for the verify password instead of being told of a mismatch. The dialog stays open, with the
    // focus on the field to correct.
    for (const auto& check : checks) {
        if (!check.failed) continue;
        AfxMessageBox(check.text, MB_OK);
        if (CWnd* control = GetDlgItem(check.id)) control->SetFocus();
        return;
    }
    EndWhereItStands(IDOK);
}

void CLegacyChangePasswordDlg::OnCancel() { EndWhereItStands(IDCANCEL); }

// Both buttons end here, so that OnDestroy finds m_rcPlaced filled whichever of them closed the
// dialog.
void CLegacyChangePasswordDlg::EndWhereItStands(int result) {
    // The closing animation starts where the window stood, before it is hidden.
    GetWindowRect(&m_rcPlaced);
    if (result == IDOK)
        CDialog::OnOK();
    else
        CDialog::OnCancel();
}

// The members outlive the window, since OnChangePassword reads them after DoModal has returned;
// the caller therefore wipes them itself when it is done. The edits are touched only while there
// is a window; otherwise OnDestroy has already emptied them.
void CLegacyChangePasswordDlg::WipePasswords() {
    DiskMountRequest::WipeSecret(m_strOld);
    DiskMountRequest::WipeSecret(m_strNew);
    DiskMountRequest::WipeSecret(m_strVerify);
    if (m_hWnd) {
        for (int id : {IDC_CHANGE_OLD_PASSWORD, IDC_CHANGE_NEW_PASSWORD, IDC_CHANGE_VERIFY_PASSWORD})
            SetDlgItemText(id, "");
    }
}

int CLegacyChangePasswordDlg::OnCreate() {
    AnimateFromOrigin(m_hWnd, m_rcOrigin, m_bZoomAnimation);
    return 0;
}

void CLegacyChangePasswordDlg::OnDestroy() {
    // The passwords' copies in the edits go with the window; clear them first.
    for (int id : {IDC_CHANGE_OLD_PASSWORD, IDC_CHANGE_NEW_PASSWORD, IDC_CHANGE_VERIFY_PASSWORD})
        SetDlgItemText(id, "");
    CDialog::OnDestroy();
    AnimateToOrigin(m_hWnd, m_rcPlaced, m_rcOrigin, m_bZoomAnimation);
}

// ---- the disk drives page ---------------------------------------------------------------------------------

CDiskProfileListPage::CDiskProfileListPage() : CPropertyPage(159) {}

void CDiskProfileListPage::DoDataExchange(CDataExchange* dx) {
    CPropertyPage::DoDataExchange(dx);
    // The radio group yields the index of the checked button, counted from the first one, and that
    // index is used directly as a Mode. The order of the buttons and the values of the enum must
    // stay in step.
    DDX_Radio(dx, IDC_PROFILE_FREE_LETTERS, m_nMode);
}

BOOL CDiskProfileListPage::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    m_Banner.SubclassDlgItem(IDC_PROFILE_BANNER, this);
    m_List.SubclassDlgItem(IDC_PROFILE_LIST, this);
    const struct {
        CIconButton* button;
        int id;
        UINT icon;
    } buttons[] = {{&m_Mount, IDC_PROFILE_MOUNT, 142},
                   {&m_Format, IDC_PROFILE_FORMAT, 1114},
                   {&m_Clear, IDC_PROFILE_CLEAR_CACHE, 1071},
                   {&m_Dismount, IDC_PROFILE_DISMOUNT, 1106},
                   {&m_Change, IDC_PROFILE_CHANGE_PASSWORD, 1113}};
    for (const auto& b : buttons) {
        b.button->SubclassDlgItem(b.id, this);
        b.button->SetIcon(b.icon, b.icon);
    }
    return TRUE;
}

BOOL CDiskProfileListPage::OnSetActive() {
    // Brings m_nMode up to date from the radio buttons first; the list is then read from the
    // driver anew each time the page comes up, so changes made meanwhile appear.
    UpdateData(TRUE);
    FillList(m_nMode);
    return CPropertyPage::OnSetActive();
}

// Letters, codes and paths are parallel lists: index n in each describes row n. Any mode other
// than kFreeLetters is taken as the mounted list.
void CDiskProfileListPage::FillList(int mode) {
    m_DriveCodes.clear();
    m_List.DeleteAllItems();
    CLegacyDriverClient client;
    client.OpenDriver();
    const BOOL administrator = CLegacyDriverClient::IsAdministrator();
    LegacyTextList letters, paths;
    LegacyCodeList codes;
    std::vector<std::string> used, devices;
    if (mode == kFreeLetters) {
        client.ListLogicalDrives(letters, codes, paths);
        used.assign(letters.size(), "Not in Use");
        devices.assign(letters.size(), "Not Assigned");
        m_Mount.EnableWindow(TRUE);
        m_Clear.EnableWindow(TRUE);
        m_Format.EnableWindow(FALSE);
        m_Dismount.EnableWindow(FALSE);
    } else {
        client.ListMountedVolumes(letters, codes, paths);
        used.assign(letters.size(), "In Use");
        devices.assign(paths.begin(), paths.end());
        // Every column needs one cell per letter: with three letters and two paths the third
        // device name becomes empty, and surplus paths are cut off.
        devices.resize(letters.size());
        m_Mount.EnableWindow(TRUE);
        m_Clear.EnableWindow(TRUE);
        m_Change.EnableWindow(TRUE);
        // Formatting and dismounting need a mounted volume to work on, so both stay disabled while
        // the list is empty.
        m_Format.EnableWindow(!letters.empty());
        m_Dismount.EnableWindow(!letters.empty());
    }
    // Must come from the same query as the rows shown, because SelectedDrive uses the row number
    // as its index into this list.
    m_DriveCodes = codes;
    m_List.SetHeadings({"Drive Letter", "In Use", "Device Name", "Dismount Permissions"});
    m_List.SetColumnData(0, letters);
    m_List.SetColumnData(1, used);
    m_List.SetColumnData(2, devices);
    m_List.SetColumnData(3, std::vector<std::string>(letters.size(), administrator ? "Yes" : "No"));
    m_List.BuildList();
    const int widths[] = {110, 150, 150, 150};
    for (int c = 0; c < 4; ++c)
        m_List.SetColumnWidth(c, widths[c]);
    for (int row = 0; row < m_List.GetItemCount(); ++row)
        m_List.SetItemMark(row, TRUE);
    if (m_List.GetItemCount() > 0 && m_nSelected >= 0)
        m_List.SetItemState(m_nSelected, LVIS_SELECTED, LVIS_SELECTED);
    // Has to follow the branches above: the mounted branch enables the button again on each
    // refill, and the smartcard rule must have the last word.
    if (SmartcardLocksPasswordChange(this)) m_Change.EnableWindow(FALSE);
    m_List.SetFocus();
}

// The remembered row can be older than the current list, so it is checked against the codes first:
// row 4 in a list of two gives -1. The result counts from A: as 0, so E: is 4; A:, B: and C: (0 to
// 2) are refused, which keeps dismount and format away from them.
int CDiskProfileListPage::SelectedDrive() const {
    if (m_nSelected < 0 || m_nSelected >= static_cast<int>(m_DriveCodes.size())) return -1;
    const int drive = legacy_driver::DriveFromCode(m_DriveCodes[static_cast<size_t>(m_nSelected)]);
    return drive >= 3 && drive <= 25 ? drive : -1;
}

BOOL CDiskProfileListPage::OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) {
    auto* header = reinterpret_cast<NMHDR*>(lp);
    // The cast below is valid only for this notification, so both the control and the code are
    // checked first. The item can be -1, which SelectedDrive treats as no selection.
    if (header && header->idFrom == IDC_PROFILE_LIST && header->code == LVN_ITEMCHANGED) {
        const auto* change = reinterpret_cast<NMLISTVIEW*>(lp);
        m_nSelected = change->iItem;
        if (result) *result = 0;
        return TRUE;
    }
    return CPropertyPage::OnNotify(wp, lp, result);
}

BOOL CDiskProfileListPage::OnCommand(WPARAM wp, LPARAM lp) {
    if (HIWORD(wp) == BN_CLICKED) {
        switch (LOWORD(wp)) {
        case IDC_PROFILE_FREE_LETTERS:
        case IDC_PROFILE_MOUNTED:
            // Keeps m_nMode in step with the click, since OnSetActive refills the list from it the
            // next time the page is shown.
            UpdateData(TRUE);
            FillList(LOWORD(wp) == IDC_PROFILE_FREE_LETTERS ? kFreeLetters : kMounted);
            return TRUE;
        case IDC_PROFILE_MOUNT:
            OnMount();
            return TRUE;
        case IDC_PROFILE_DISMOUNT:
            OnDismount();
            return TRUE;
        case IDC_PROFILE_FORMAT:
            OnFormat();
            return TRUE;
        case IDC_PROFILE_CLEAR_CACHE:
            OnClearCache();
            return TRUE;
        case IDC_PROFILE_CHANGE_PASSWORD:
            OnChangePassword();
            return TRUE;
        default:
            break;
        }
    }
    return CPropertyPage::OnCommand(wp, lp);
}

void CDiskProfileListPage::OnMount() {
    // The runner is copied under the lock and called after its release. It shows a modal dialog,
    // and holding the mutex that long would block SetQuickMountRunner, or deadlock if the runner
    // itself called it.
    QuickMountRunner runner;
    {
        std::lock_guard<std::mutex> hold(g_runner_mutex);
        runner = g_quick_mount;
    }
    if (runner) runner(GetParent());
}

void CDiskProfileListPage::OnDismount() {
    UpdateData(TRUE);
    if (m_List.GetItemCount() == 0) return;
    const int drive = SelectedDrive();
    if (drive < 0) return;
    if (AfxMessageBox("Do you wish to dismount this disk?", MB_YESNO) != IDYES) return;
    // The page runs on the GUI thread, which holds no COM of its own: initialised for the call.
    bool created = false;
    CoInitialize(nullptr);
    // The flag tells two failures apart: a server that could not be created is reported with its
    // error, while a dismount that failed on a created server only skips the success branch. The
    // mount list forgets the letter only after a success; for index 4 that is 'E'.
    const HRESULT result = DismountThroughServer(drive, &created);
    CoUninitialize();
    if (!created) AfxMessageBox(ServerNotCreatedText(false, result).c_str(), MB_OK | MB_ICONERROR);
    if (created && SUCCEEDED(result)) {
        ForgetDriveLetter(static_cast<char>('A' + drive));
        AfxMessageBox("Disk dismounted successfully", MB_OK);
        FillList(kMounted);
    }
    // Reached after a failed dismount as well as after a successful one, but not when the user
    // answered No. If the driver does not open, the cache is left alone without a message from
    // here.
    CLegacyDriverClient client;
    client.m_bInteractive = 0;
    if (client.OpenDriver() == 0) client.ClearPasswordCache();
}

void CDiskProfileListPage::OnFormat() {
    // Only the NT family is built here: the format routine is always there.
    const int drive = SelectedDrive();
    if (drive < 0) return;
    FormatDriveWithLabel(m_hWnd, drive, 1, "Halvorn");
}

void CDiskProfileListPage::OnClearCache() {
    if (AfxMessageBox("Do you wish to clear the cache of Halvorn Driver Services?", MB_YESNO) != IDYES) return;
    CLegacyDriverClient client;
    const int opened = client.OpenDriver();
    // OpenDriver gives 0 when the driver is open. A 1 is shown through the last-error message, any
    // other value through the message for that result code; OnChangePassword makes the same
    // distinction.
    if (opened == 1) {
        client.ShowLastError(m_hWnd);
        return;
    }
    if (opened != 0) {
        client.ShowResultMessage(m_hWnd, opened);
        return;
    }
    if (client.ClearPasswordCache()) AfxMessageBox("Operation Completed successfully", MB_OK);
}

void CDiskProfileListPage::OnChangePassword() {
    CLegacyChangePasswordDlg dialog(GetParent());
    if (dialog.DoModal() != IDOK) return;
    CLegacyDriverClient client;
    const int opened = client.OpenDriver();
    if (opened != 0) {
        if (opened == 1) client.ShowLastError(m_hWnd);
        else client.ShowResultMessage(m_hWnd, opened);
        dialog.WipePasswords();
        return;
    }
    // The passwords are needed up to this call and are wiped right after it, before the message
    // box, which may stay open for long. The path where the driver did not open wipes them too,
    // and after Cancel the dialog's destructor does.
    const BOOL changed = client.ChangePassword(dialog.m_strDisk, dialog.m_strOld.c_str(), dialog.m_strNew.c_str());
    dialog.WipePasswords();
    if (changed)
        AfxMessageBox("Password changed.", MB_OK);
    else
        AfxMessageBox("Password change operation failed. Please make sure that you enter old passwords correctly",
                      MB_OK);
}

// ---- the sheet --------------------------------------------------------------------------------------------

CLegacyDiskProfileSheet::CLegacyDiskProfileSheet(LPCTSTR caption, CWnd* parent) : CDiskProfileSheet(caption, parent) {
    m_Info.m_strText = LegacyDriverInformationText();
}

CBaseSheet* CLegacyDiskProfileSheet::Create(CWnd* parent) {
    // The registered caption is preferred; the literal stands in when the form is not in the
    // registry.
    const FormEntry* entry = FindFormEntry("CDiskProfileSheet");
    return new CLegacyDiskProfileSheet(entry ? entry->m_szCaption : "Halvorn Profile", parent);
}

BOOL CLegacyDiskProfileSheet::AddPages() {
    m_imgSmall.Create(16, 16, 0, 1, 1);
    m_imgLarge.Create(32, 32, ILC_COLOR24 | ILC_MASK, 0, 5);
    AddPageInfo(&m_Drives, 142, "Disk Drives", "Manage your Halvorn virtual Disk Drives");
    AddPageInfo(&m_Options, 1114, "System Options", "Configure your Halvorn System wide options");
    AddPageInfo(&m_Info, 1069, "Driver Information", "System Information about Halvorn Driver Services");
    // Created only when there is none yet, so a page already set is kept. The sheet receives a
    // bare pointer, so m_pSmartcards has to keep the page alive as long as the sheet uses it.
    if (!m_pSmartcards) m_pSmartcards = std::make_unique<CSmartcardProfile>(FALSE);
    AddPageInfo(m_pSmartcards.get(), 175, "Smartcards", "Configure Smartcard and Tokens support within Halvorn");
    return TRUE;
}

} // namespace hv::legacy
