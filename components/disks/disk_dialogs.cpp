/*
 * Lets the user choose a disk file or a device, change a secure disk's password, create a disk,
 * and list partitions. The password and creation dialogs share a base that handles the mode toggle
 * and browsing; a device comes back from the partition dialog, run modally in selection mode. Each
 * of the two OK handlers reads the controls first and stops at the first failing check with the
 * dialog still open. A password change then calls the volume core directly, while creation fills a
 * request and starts the wizard on its last page.
 */
#include "components/disks/disk_dialogs.h"

#include "shared/app/module_app.h"
#include "components/disks/disk_creator_wizard.h"
#include "components/mount/mount_common.h"
#include "platform/files/drives.h"
#include "platform/ui/hwnd.h"
#include "resources/HVRes/disk_dialogs.h"
#include "shared/lists/file_dialogs.h"
#include "volume/client/driver_client.h"
#include "volume/client/password_change.h"
#include "volume/client/ui/partition_list.h"

#include <QTreeWidget>

#include <cstring>
#include <memory>

using hv::components::AttachBanner;

namespace {

// One buffer for all partition dialogs: the pointer handed out below stays valid after a dialog
// closes, but its text changes with the next focus change.
char g_focusedText[260];

// The characters are overwritten before clear(), which by itself only resets the length and would
// leave the password in memory. explicit_bzero is used because a plain memset here could be
// optimized away.
void WipeText(CString& text) {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
}

void Focus(CDialog* dialog, int id) {
    if (CWnd* control = dialog->GetDlgItem(id)) dialog->GotoDlgCtrl(control);
}

// Caption, cleared path and (for the creation dialog) the size field of the two dialogs'
// mode toggle.
void ApplyMode(CDialog* dialog, int partition, CString& path) {
    // Only the member is cleared here; the caller shows the empty path with its own
    // UpdateData(FALSE).
    dialog->SetDlgItemText(1060, partition ? "Select Partition or a Removable Device" : "Select New Virtual Disk File");
    path.clear();
}

// The first failing check of a password field: its message, or "" when it passes.
std::string CheckPasswordField(const CString& text, const char* empty_message, const char* short_message) {
    // Empty text gets its own message before the length test. Lengths 8 to 64 pass; 7 and 65 fail.
    if (text.empty()) return empty_message;
    if (text.size() < 8) return short_message;
    if (text.size() > 64) return hv::components::kPasswordLongText;
    return {};
}

} // namespace

const char* PartitionDialogFocusedText() { return g_focusedText; }

namespace hv::components {
// m_bSelect has to be set before DoModal, because OnInitDialog picks the banner title from it.
std::string ChooseDeviceWithPartitionDialog(CWnd* parent) {
    CPartitionDlg dialog(parent);
    dialog.m_bSelect = 1;
    if (dialog.DoModal() != IDOK) return {};
    return dialog.m_strResult;
}
} // namespace hv::components

// ---- file or device ----------------------------------------------------------------------------------------

void CDiskTargetDlg::OnModeToggle() {
    // Reading the controls first brings in the new check box state and keeps what was typed
    // elsewhere, since UpdateData(FALSE) below writes every exchanged field back.
    UpdateData(TRUE);
    ApplyMode(this, m_bPartition, m_strPath);
    // A device chosen before the toggle must not satisfy the check in OnOK afterwards.
    m_strDevice.clear();
    UpdateData(FALSE);
}

// A cancelled choice returns before a member is changed, so the earlier target stays.
void CDiskTargetDlg::OnBrowse() {
    UpdateData(TRUE);
    if (m_bPartition) {
        const std::string device = hv::components::ChooseDeviceWithPartitionDialog(this);
        if (device.empty()) return;
        // The device is kept twice: OnOK tests m_strDevice to see that one was chosen, and
        // m_strPath is what the dialog displays.
        m_strDevice = device;
        m_strPath = device;
    } else {
        const std::string path = hv::components::BrowseForDiskFile(this, m_szBrowseTitle, m_bBrowseOpens);
        if (path.empty()) return;
        m_strPath = path;
    }
    UpdateData(FALSE);
}

// The high word of wp is the notification and the low word the control, so only real clicks on the
// two controls are taken; everything else goes to the base class.
BOOL CDiskTargetDlg::OnCommand(WPARAM wp, LPARAM lp) {
    if (HIWORD(wp) == BN_CLICKED && LOWORD(wp) == 1065) {
        OnModeToggle();
        return TRUE;
    }
    if (HIWORD(wp) == BN_CLICKED && LOWORD(wp) == 1078) {
        OnBrowse();
        return TRUE;
    }
    return CDialog::OnCommand(wp, lp);
}

// ---- change password --------------------------------------------------------------------------------------------

CChangePasswordDlg::CChangePasswordDlg(CWnd* parent)
    : CDiskTargetDlg(IDD_CHANGE_PASSWORD, parent, TRUE, "Select Virtual Disk File") {}

// Runs however the dialog was closed, so the three passwords are wiped after a cancel too.
CChangePasswordDlg::~CChangePasswordDlg() {
    WipeText(m_strOld);
    WipeText(m_strNew);
    WipeText(m_strConfirm);
}

// The same list serves both directions of UpdateData. The ids do not follow the field order: 1220
// is the new password and 1219 its confirmation, and the focus ids in OnOK rely on that.
void CChangePasswordDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Text(dx, 1218, m_strOld);
    DDX_Text(dx, 1220, m_strNew);
    DDX_Text(dx, 1219, m_strConfirm);
    DDX_Check(dx, 1065, m_bPartition);
    DDX_Text(dx, 1031, m_strPath);
}

BOOL CChangePasswordDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    AttachBanner(this, m_Banner, IDI_CHANGE_PASSWORD, "Change Password On A Secure Disk",
                 "Please select File and enter New password for the Secure Disk");
    return TRUE;
}

void CChangePasswordDlg::OnOK() {
    UpdateData(TRUE);
    // Returns nothing, so "return fail(...)" reports and leaves the handler in one step; focus 0
    // leaves the focus alone.
    const auto fail = [this](const std::string& message, int focus) {
        AfxMessageBox(message.c_str(), MB_OK);
        if (focus) Focus(this, focus);
    };
    if (m_bPartition && m_strDevice.empty()) return fail(hv::components::kNoPartitionText, 0);
    if (!m_bPartition && m_strPath.empty()) return fail(hv::components::kNoDiskFileText, 0);
    const char* kShort = "Minimum Password length is 8. Please re-enter";
    std::string message = CheckPasswordField(m_strOld, "Please enter OLD Password", kShort);
    if (!message.empty()) return fail(message, 1218);
    message = CheckPasswordField(m_strNew, "Please enter NEW Password", kShort);
    if (!message.empty()) return fail(message, 1220);
    message = CheckPasswordField(m_strConfirm, "Please confirm NEW Password", kShort);
    if (!message.empty()) return fail(message, 1219);
    // Compared only after each field has passed by itself, so an empty or short entry gets its
    // more specific message first.
    if (m_strNew != m_strConfirm) return fail("New and confirm Passwords do not match. Please re-enter", 1219);
    if (m_strNew == m_strOld) return fail("New and Old Passwords cannot be same. Please re-enter", 1220);

    // A device is re-keyed through the block device or image its name stands for.
    const std::string path = m_bPartition ? hv::components::DeviceNativePath(m_strPath) : std::string(m_strPath);
    BeginAppWaitCursor();
    // An empty native path counts as result 1 without calling the core; 0 is the only success.
    const int result = path.empty() ? 1 : ChangeVolumePassword(path.c_str(), m_strOld.c_str(), m_strNew.c_str(), 0, m_hWnd);
    EndAppWaitCursor();
    if (result != 0) return fail("Incorrect Password. Please check if you entered correct password", 0);
    AfxMessageBox("Password Changed.", MB_OK);
    EndDialog(IDOK);
}

// ---- simple creation ----------------------------------------------------------------------------------------

CDiskCreateDialog::CDiskCreateDialog(CWnd* parent) : CDiskTargetDlg(IDD_DISK_CREATE, parent, FALSE, "Select File") {}

CDiskCreateDialog::~CDiskCreateDialog() {
    WipeText(m_strPassword);
    WipeText(m_strConfirm);
}

void CDiskCreateDialog::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Text(dx, 1218, m_strPassword);
    DDX_Text(dx, 1219, m_strConfirm);
    DDX_Text(dx, 1206, m_nSize);
    DDX_Text(dx, 1031, m_strPath);
    DDX_Check(dx, 1065, m_bPartition);
}

BOOL CDiskCreateDialog::OnInitDialog() {
    CDialog::OnInitDialog();
    AttachBanner(this, m_Banner, IDI_DISK_CREATE, "Create A Secure Disk",
                 "Please select File and enter password to create the disk");
    return TRUE;
}

void CDiskCreateDialog::OnModeToggle() {
    UpdateData(TRUE);
    // The size applies to files only: for a device OnOK skips the size checks and CreateDisk sends
    // 0.
    if (CWnd* size = GetDlgItem(1206)) size->EnableWindow(m_bPartition ? FALSE : TRUE);
    CDiskTargetDlg::OnModeToggle();
}

void CDiskCreateDialog::OnOK() {
    UpdateData(TRUE);
    const auto fail = [this](const char* message, int focus) {
        AfxMessageBox(message, MB_OK);
        if (focus) Focus(this, focus);
    };
    if (m_bPartition && m_strDevice.empty()) return fail(hv::components::kNoPartitionText, 0);
    if (!m_bPartition && m_strPath.empty()) return fail(hv::components::kNoDiskFileText, 0);
    if (m_strPassword.empty()) return fail("Please enter password for new secure disk", 0);
    if (m_strConfirm.empty()) return fail("Please re-enter password for confirmation", 0);
    if (m_strPassword.size() < 8) return fail("Minimum Password length is 8. Please re-enter password", 0);
    if (m_strPassword.size() > 64) return fail(hv::components::kPasswordLongText, 0);
    // Exactly: a disk is never made under a password the user did not confirm.
    if (m_strPassword != m_strConfirm) return fail("Passwords do not match. Please re-enter password(s)", 0);
    if (!m_bPartition) {
        // Also catches negative sizes, which the cast below would turn into huge ones.
        if (m_nSize < 1) return fail("Please enter size of the virtual disk", 0);
        std::string folder = m_strPath;
        const size_t slash = folder.rfind('/');
        // Free space is asked of the containing folder, as the file need not exist yet:
        // "/data/a.img" gives "/data", "/a.img" gives "/", and "a.img" gives ".".
        folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : folder.substr(0, slash));
        ULARGE_INTEGER free_to_caller{}, total{}, free_total{};
        // A failed query counts as no free space, and since the size is at least 1 the next test
        // then refuses.
        if (!GetDiskFreeSpaceExA(folder.c_str(), &free_to_caller, &total, &free_total)) free_to_caller.QuadPart = 0;
        // The size is in megabytes and is widened before multiplying: 4096 gives 4294967296 bytes,
        // which no longer fits 32 bits. Exactly enough space passes.
        if (free_to_caller.QuadPart < static_cast<uint64_t>(m_nSize) * 1048576ull)
            return fail(hv::components::kFreeSpaceText, 1206);
    }
    CreateDisk();
    // Reached once the wizard has returned, whatever it ended with: IDOK means the input was
    // accepted, not that a disk exists.
    EndDialog(IDOK);
}

void CDiskCreateDialog::CreateDisk() {
    // The wizard runs modally, so this dialog and the members the lambda reads outlive the call.
    // Page 5, counted from 0, is the sixth and last page, which creates the disk.
    hv::components::RunFilledDiskCreatorWizard(
        this,
        [this](DiskCreationRequest& request) {
            if (m_bPartition) {
                request.m_strDevicePath = m_strDevice;
                request.m_nTargetKind = DISK_TARGET_DEVICE;
                request.m_nSize = 0;
            } else {
                request.m_strFilePath = m_strPath;
                request.m_nTargetKind = DISK_TARGET_FILE;
                request.m_nSize = m_nSize;
            }
            request.m_Password.Set(m_strPassword.c_str());
            request.m_nFileSystem = DISK_FS_FAT32;
            // The algorithm code the wizard names kRecommendedAlgorithm, AES. The key length below
            // is likewise a code, not a number of bits.
            request.m_nAlgorithm = 5;
            request.m_nKeyLength = 5;
            request.m_nStorageOption = 0;
            request.m_pOwner = this;
        },
        5);
}

// ---- partitions ---------------------------------------------------------------------------------------------

CPartitionDlg::CPartitionDlg(CWnd* parent) : CDialog(IDD_PARTITIONS, parent) {}

BOOL CPartitionDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    {
        // The inner block destroys the client before the lists are filled.
        CDriverClient client;
        client.EnsureDriverOpen();
    }
    AttachBanner(this, m_Banner, IDI_PARTITIONS,
                 m_bSelect ? "Select Partition or whole Hard Disk" : "View All Partitions and Hard disks",
                 "All Partitions are shown under Hard disk entries.");
    m_List.SubclassDlgItem(1004, this);
    m_List.SetExtendedStyle(m_List.GetExtendedStyle() | LVS_EX_FULLROWSELECT);
    m_List.InsertColumn(0, "Device", LVCFMT_LEFT, 154);
    m_List.InsertColumn(1, "Drive", LVCFMT_LEFT, 38);
    m_List.InsertColumn(2, "Size", LVCFMT_RIGHT, 62);
    m_List.InsertColumn(3, "Type", LVCFMT_LEFT, 112);
    ListPartitionsToView(m_List.m_hWnd, "\\Device\\Harddisk%d\\Partition%d");
    AddFloppyDevicesToList(m_List.m_hWnd, "\\Device\\Floppy%d");
    if (QTreeWidget* tree = m_List.tree())
        QObject::connect(tree, &QTreeWidget::itemDoubleClicked, tree, [this] { OnDoubleClick(); });
    // OK starts disabled; UpdateOkButton enables it once a usable row has the focus.
    if (CWnd* ok = GetDlgItem(IDOK)) ok->EnableWindow(FALSE);
    return TRUE;
}

// With no focused row the text is empty, which disables OK. A first column starting with a space
// does the same, matching the rows TakeChoice refuses.
void CPartitionDlg::UpdateOkButton() {
    const int row = m_List.GetNextItem(-1, LVNI_FOCUSED);
    const CString text = row >= 0 ? m_List.GetItemText(row, 0) : CString();
    // Longer text is cut to 259 characters and stays terminated.
    snprintf(g_focusedText, sizeof g_focusedText, "%s", text.c_str());
    if (CWnd* ok = GetDlgItem(IDOK)) ok->EnableWindow(g_focusedText[0] && g_focusedText[0] != ' ');
}

BOOL CPartitionDlg::OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) {
    const auto* header = reinterpret_cast<const NMHDR*>(lp);
    if (header && header->idFrom == 1004 && header->code == LVN_ITEMCHANGED) {
        UpdateOkButton();
        return TRUE;
    }
    return CDialog::OnNotify(wp, lp, result);
}

// Works from the selected row, while the OK button follows the focused one, so the text is tested
// again here. m_strResult changes only when TRUE is returned.
BOOL CPartitionDlg::TakeChoice() {
    const int row = m_List.GetNextItem(-1, LVNI_SELECTED);
    if (row < 0) return FALSE;
    CString text = m_List.GetItemText(row, 0);
    if (text.empty() || text[0] == ' ') return FALSE;
    if (text[0] == 'H') {
        // A whole disk: "Harddisk %d:" stands for its partition 0.
        int disk = -1;
        if (sscanf(text.c_str(), "Harddisk %d", &disk) != 1) return FALSE;
        // For example, "Harddisk 1:" becomes "\Device\Harddisk1\Partition0"; other rows are passed
        // on as they are listed.
        text = "\\Device\\Harddisk" + std::to_string(disk) + "\\Partition0";
    }
    m_strResult = text;
    return TRUE;
}

void CPartitionDlg::OnDoubleClick() {
    if (m_bSelect) return;
    if (TakeChoice()) EndDialog(IDOK);
}

// Without a usable row the dialog stays open, so IDOK from here means m_strResult was set.
void CPartitionDlg::OnOK() {
    if (TakeChoice()) EndDialog(IDOK);
}
