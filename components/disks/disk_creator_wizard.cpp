/*
 * Runs the disk creation wizard: its pages fill one shared request, and the last page makes the
 * disk from it on a worker thread. Each page reaches the request through the sheet, checks its own
 * input when Next is pressed, and returns -1 to stay where it is. The finish page starts the
 * worker from a timer, and the worker goes through the steps of Create, sending questions and
 * display changes to the GUI thread. A container file is written under a temporary name and
 * renamed when complete, while a device is written through a raw name that is given back
 * afterwards. The sheet and the finish page must wait for the worker before they go, because it
 * uses both.
 */
#include "components/disks/disk_creator_wizard.h"

#include "certificates/sheet_objects.h"
#include "shared/app/module_app.h"
#include "components/disks/disk_dialogs.h"
#include "components/mount/mount_common.h"
#include "components/mount/mount_wizard.h"
#include "components/records/mount_records.h"
#include "platform/files/changes.h"
#include "platform/files/unique_fd.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/resources.h"
#include "resources/HVRes/disk_dialogs.h"
#include "shared/core/security.h"
#include "shared/lists/file_dialogs.h"
#include "volume/client/driver_client.h"
#include "volume/client/creation.h"
#include "volume/format.h"
#include "volume/random_pool.h"
#include "volume/client/ui/format_progress.h"
#include "volume/volume_results.h"
#include "volume/client/volume_utils.h"

#include <QApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

using hv::components::DiskWizardsApp;

namespace {

constexpr UINT kStartTimer = 2;
constexpr int kStateUnticked = 1;

// From the library's own resources: the worker thread has no module state to find them by.
CString LoadText(UINT id) { return LoadStringText(id, DiskWizardsApp().m_hResources); }

// A numbered text with its arguments put in.
std::string NumberedText(UINT id, const std::vector<std::string>& arguments) {
    return FormatMessageText(LoadText(id), arguments);
}

// The characters are overwritten before the string is emptied, since clearing alone need not erase
// them from memory.
void WipeText(CString& text) {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
}

// The smartcard rule of the encryption and passphrase pages: the card's password where a
// typed one would go, when the policy grants smartcard profiles and smartcard use is on.
enum class CardRule { NotApplicable, Derived, NotDerived, Stay };

// A missing session, a policy that cannot be read and a policy without smartcard profiles all
// count as "no card rule", so the user types a passphrase.
bool SmartcardPolicyApplies(SmartcardSession* session) {
    if (!session) return false;
    CSecurityPolicy policy(TRUE);
    if (!policy.Read(FALSE) || !policy.m_bSmartcardProfile) return false;
    return session->IsSmartcardEnabled() != FALSE;
}

// The request's password changes only when the derivation succeeds. The local copy is wiped in
// both cases.
BOOL DeriveInto(SmartcardSession* session, DiskCreationRequest* request) {
    CString password;
    const BOOL derived = session->DeriveSmartcardVolumePassword(password);
    if (derived) request->m_Password.Set(password.c_str());
    WipeText(password);
    return derived;
}

// The encryption page's form: it may run the login check and tells the user why it stays.
CardRule ApplyCardRuleOnEncryptPage(SmartcardSession* session, DiskCreationRequest* request) {
    if (!SmartcardPolicyApplies(session)) return CardRule::NotApplicable;
    // The login check runs only when the card is not ready. If setup is still needed after it, the
    // page stays without a further message from here.
    if (!session->CheckSmartcardReady()) {
        CheckSmartcardLogin(SmartcardLoginGate::None);
        if (session->NeedsSmartcardSetup()) return CardRule::Stay;
    }
    // Asked again because the login check above may have made the card ready in the meantime.
    if (!session->CheckSmartcardReady()) {
        CDiskRequestPage::Message("Your system is configured to use Smartcards. Please make sure that Smartcard/token "
                                  "is inserted into the reader.");
        return CardRule::Stay;
    }
    if (!session->VerifySmartcardProfile()) {
        CDiskRequestPage::Message("Your smartcard pin/profile is not correct. Please make sure that your profile "
                                  "points to the correct certificate.");
        return CardRule::Stay;
    }
    // A derivation that fails is not a reason to stay: NotDerived sends the user on to type a
    // passphrase.
    return DeriveInto(session, request) ? CardRule::Derived : CardRule::NotDerived;
}

// The passphrase page's form: silent.
bool CardGivesPassword(SmartcardSession* session, DiskCreationRequest* request) {
    // The order matters: each test runs only when the one before it passed, and the request's
    // password is written last, once the profile is verified.
    return SmartcardPolicyApplies(session) && session->CheckSmartcardReady() && session->VerifySmartcardProfile() &&
           DeriveInto(session, request);
}

// With nothing selected the caller's own default comes back, so the item data is never read at
// index -1.
int ComboValue(CComboBox& combo, int missing) {
    const int sel = combo.GetCurSel();
    return sel >= 0 ? static_cast<int>(combo.GetItemData(sel)) : missing;
}

} // namespace

// ---- pages ---------------------------------------------------------------------------------------------------

CDiskRequestPage::CDiskRequestPage(UINT template_id, UINT title_id, UINT subtitle_id)
    : CPropertyPage(template_id, 0, title_id, subtitle_id) {
    // A page without a title id, such as the welcome and finish pages, is shown without the wizard
    // header.
    if (!title_id) m_psp.dwFlags |= PSP_HIDEHEADER;
}

// Null when the page sits in a sheet that carries no request, so each caller has to test the
// result before using it.
DiskCreationRequest* CDiskRequestPage::Request() const {
    auto* sheet = dynamic_cast<IDiskRequestSheet*>(GetSheet());
    return sheet ? &sheet->GetRequest() : nullptr;
}

BOOL CDiskRequestPage::OnKillActive() {
    // The index of the page being left is kept so that the passphrase page can tell, when it
    // opens, whether the user is moving forward or back.
    if (auto* sheet = dynamic_cast<IDiskRequestSheet*>(GetSheet())) sheet->m_nLastPage = GetSheet()->GetPageIndex(this);
    return CPropertyPage::OnKillActive();
}

int CDiskRequestPage::Message(const std::string& text, UINT type) {
    // The worker thread calls this too, so the box is opened on the GUI thread and the caller gets
    // the pressed button back as the result.
    return hv::components::CallOnGuiThread([&] { return AfxMessageBox(text.c_str(), type); });
}

CDCMainPage::CDCMainPage() : CDiskRequestPage(IDD_DC_WELCOME, 0, 0) {}

BOOL CDCMainPage::OnSetActive() {
    if (CPropertySheet* sheet = GetSheet()) sheet->SetWizardButtons(PSWIZB_NEXT);
    return CPropertyPage::OnSetActive();
}

// -- target

DCVolumePage::DCVolumePage() : CDiskRequestPage(IDD_DC_VOLUME, 198, 201) {}

BOOL DCVolumePage::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    m_nSource = 0;
    CheckDlgButton(1076, BST_CHECKED);
    CheckDlgButton(2012, BST_UNCHECKED);
    // Sets the enabled state of the controls to match the file choice ticked above.
    ApplySource();
    return TRUE;
}

BOOL DCVolumePage::OnSetActive() {
    if (CPropertySheet* sheet = GetSheet()) sheet->SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    return CPropertyPage::OnSetActive();
}

void DCVolumePage::ApplySource() {
    CWnd* edit = GetDlgItem(1031); // a plain window object: the edit's own messages go to it
    CWnd* browse = GetDlgItem(1078);
    CWnd* device = GetDlgItem(1097);
    if (m_nSource == 0) {
        // Read again each time the file choice is applied, and kept for OnWizardNext, so the name
        // is checked under the same option the page was showing.
        m_bFolderOption = hv::components::ReadDiskFolderOption();
        // With the folder option on, the user types a bare name and browsing is off. With it off,
        // the field is read-only and is filled through Browse.
        if (edit) edit->SendMessage(EM_SETREADONLY, m_bFolderOption ? FALSE : TRUE, 0);
        SetDlgItemText(1060, m_bFolderOption ? "Enter Virtual Disk Name" : "Select Virtual Disk File");
        if (browse) browse->EnableWindow(m_bFolderOption ? FALSE : TRUE);
        if (device) device->EnableWindow(FALSE);
    } else {
        if (browse) browse->EnableWindow(FALSE);
        if (device) device->EnableWindow(TRUE);
    }
}

void DCVolumePage::Browse() {
    const std::string path = hv::components::BrowseForDiskFile(this, "Select File");
    // An empty result leaves the earlier choice in the field.
    if (!path.empty()) SetDlgItemText(1031, path.c_str());
}

void DCVolumePage::ChooseDevice() {
    // The library's device choice: the partition dialog unless the library put its own.
    const std::string device = hv::components::ChooseDevice(this);
    // As with Browse, an empty answer keeps the device chosen before.
    if (!device.empty()) SetDlgItemText(1032, device.c_str());
}

BOOL DCVolumePage::OnCommand(WPARAM wp, LPARAM lp) {
    if (HIWORD(wp) == BN_CLICKED) {
        switch (LOWORD(wp)) {
        case 1076:
            m_nSource = 0;
            ApplySource();
            return TRUE;
        case 2012:
            m_nSource = 1;
            ApplySource();
            return TRUE;
        case 1078:
            Browse();
            return TRUE;
        case 1097:
            ChooseDevice();
            return TRUE;
        default:
            break;
        }
    }
    return CPropertyPage::OnCommand(wp, lp);
}

LRESULT DCVolumePage::OnWizardNext() {
    DiskCreationRequest* request = Request();
    if (!request) return -1;
    // The driver services are always reported as running here: nothing to say.
    CString device, name;
    GetDlgItemText(1032, device);
    GetDlgItemText(1031, name);
    // Taken from the button itself, the state the user sees, and passed to the check to decide
    // which of the two texts counts.
    const bool is_device = IsDlgButtonChecked(2012) == BST_CHECKED;
    std::string path;
    const std::string message = hv::components::CheckVolumeTarget(is_device, device, name, m_bFolderOption,
                                                                   DiskWizardsApp().m_strVirtualDiskFolder, &path);
    // The path is filled only when there is no message, so it must not be used before this test.
    if (!message.empty()) {
        Message(message);
        return -1;
    }
    // Only the path of the chosen kind is written. The other field may still hold a value from an
    // earlier visit, so later code has to go by m_nTargetKind and not by which path is filled.
    if (is_device) {
        request->m_nTargetKind = DISK_TARGET_DEVICE;
        request->m_strDevicePath = path;
    } else {
        request->m_nTargetKind = DISK_TARGET_FILE;
        request->m_strFilePath = path;
    }
    return CPropertyPage::OnWizardNext();
}

// -- encryption

CDCEncryptPage::CDCEncryptPage() : CDiskRequestPage(IDD_DC_ENCRYPT, 171, 174) {}

BOOL CDCEncryptPage::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    m_Algorithms.SubclassDlgItem(1038, this);
    m_KeyLengths.SubclassDlgItem(1039, this);
    // The algorithms must come first: FillKeyLengths reads the selected algorithm and would leave
    // its list empty without one.
    FillAlgorithms();
    FillKeyLengths();
    CheckDlgButton(1223, BST_CHECKED);
    return TRUE;
}

void CDCEncryptPage::FillAlgorithms() {
    m_Algorithms.ResetContent();
    for (const hv::components::AlgorithmChoice& c : hv::components::kAlgorithmChoices) {
        const int index = m_Algorithms.AddString(c.name);
        // The code travels with the item as its data, so later steps do not depend on the item's
        // position or text.
        m_Algorithms.SetItemData(index, static_cast<DWORD_PTR>(c.code));
    }
    m_Algorithms.SetCurSel(0);
}

BOOL CDCEncryptPage::OnSetActive() {
    if (CPropertySheet* sheet = GetSheet()) sheet->SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    return CPropertyPage::OnSetActive();
}

void CDCEncryptPage::FillKeyLengths() {
    m_KeyLengths.ResetContent();
    const hv::components::AlgorithmChoice* choice =
        hv::components::FindAlgorithmChoice(ComboValue(m_Algorithms, -1));
    // An empty key-length list has no selection, which makes OnWizardNext ask for a key length
    // instead of going on.
    if (!choice) return;
    // Each algorithm has exactly one key length in the table, so the list is rebuilt with a single
    // entry and that entry is selected.
    const int index = m_KeyLengths.AddString(choice->keyLength);
    m_KeyLengths.SetItemData(index, static_cast<DWORD_PTR>(choice->keyLengthCode));
    m_KeyLengths.SetCurSel(index);
}

void CDCEncryptPage::SelectRecommended() {
    // Looks for the code and not a fixed position, so the order of the list can change without
    // breaking the recommended choice.
    for (int i = 0; i < m_Algorithms.GetCount(); ++i)
        if (static_cast<int>(m_Algorithms.GetItemData(i)) == kRecommendedAlgorithm) {
            m_Algorithms.SetCurSel(i);
            break;
        }
    // The key length belongs to the algorithm, so its list has to be rebuilt after the selection
    // is changed from code.
    FillKeyLengths();
}

BOOL CDCEncryptPage::OnCommand(WPARAM wp, LPARAM lp) {
    if (LOWORD(wp) == 1038 && HIWORD(wp) == CBN_SELCHANGE) {
        FillKeyLengths();
        return TRUE;
    }
    if (LOWORD(wp) == 1040 && HIWORD(wp) == BN_CLICKED) {
        const bool recommended = IsDlgButtonChecked(1040) == BST_CHECKED;
        // The box says AES with 256 bits: the lists show it (and the disk is made so),
        // whatever was chosen before they were locked.
        if (recommended) SelectRecommended();
        // Unticking the box unlocks both lists but keeps the recommended values selected; the
        // earlier choice is not brought back.
        m_Algorithms.EnableWindow(recommended ? FALSE : TRUE);
        m_KeyLengths.EnableWindow(recommended ? FALSE : TRUE);
        return TRUE;
    }
    return CPropertyPage::OnCommand(wp, lp);
}

LRESULT CDCEncryptPage::OnWizardNext() {
    DiskCreationRequest* request = Request();
    if (!request) return -1;
    if (m_Algorithms.GetCurSel() < 0) {
        Message("Please select an encryption algorithm");
        return -1;
    }
    if (m_KeyLengths.GetCurSel() < 0) {
        Message("Please select key length");
        return -1;
    }
    request->m_nStorageOption = IsDlgButtonChecked(1224) == BST_CHECKED ? 1 : 0;
    request->m_nAlgorithm = ComboValue(m_Algorithms, 5);
    request->m_nKeyLength = ComboValue(m_KeyLengths, 5);
    // Runs after the choices are stored, because a derived password skips the passphrase page and
    // leaves no later chance to store them on the way.
    switch (ApplyCardRuleOnEncryptPage(GetSheetSmartcardSession(this), request)) {
    case CardRule::Stay:
        return -1;
    case CardRule::Derived:
        // Returning a page's template id makes the wizard jump to that page, here past the
        // passphrase page.
        return IDD_DC_SIZE; // the card's password: no passphrase to type
    // Covers both NotApplicable and NotDerived: in either case the passphrase page comes next.
    default:
        return CPropertyPage::OnWizardNext();
    }
}

BOOL CDCEncryptPage::OnWizardFinish() {
    if (CPropertySheet* sheet = GetSheet()) sheet->SetWizardButtons(PSWIZB_FINISH);
    return TRUE;
}

// -- passphrase

CDCPswPage::CDCPswPage() : CDiskRequestPage(IDD_DC_PASSWORD, 177, 180) {}

BOOL CDCPswPage::OnSetActive() {
    CPropertySheet* sheet = GetSheet();
    if (sheet) sheet->SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    const BOOL shown = CPropertyPage::OnSetActive();
    DiskCreationRequest* request = Request();
    // The card is asked again on each visit, so the request's password is derived afresh when the
    // user comes back to this page.
    if (sheet && request && CardGivesPassword(GetSheetSmartcardSession(this), request)) {
        // Skipped in the direction of travel: forward after the encryption page, else back.
        auto* holder = dynamic_cast<IDiskRequestSheet*>(sheet);
        const int here = sheet->GetPageIndex(this);
        // In this wizard the page has index 3. Coming from encryption (2) leads to size (4), and
        // coming back from size (4) leads to encryption (2).
        const int from = holder ? holder->m_nLastPage : here - 1;
        const int to = from < here ? here + 1 : here - 1;
        // The change of page waits until this activation has finished, since switching from inside
        // it would nest one activation in another. The window is the timer's context, so nothing
        // runs once the window is gone.
        QTimer::singleShot(0, hv::ui::WidgetOf(sheet->m_hWnd), [sheet, to] { sheet->SetActivePage(to); });
    }
    return shown;
}

LRESULT CDCPswPage::OnWizardNext() {
    DiskCreationRequest* request = Request();
    if (!request) return -1;
    CString passphrase, confirmation;
    GetDlgItemText(1218, passphrase);
    GetDlgItemText(1071, confirmation);
    const std::string message = hv::components::CheckPassphrase(passphrase.c_str(), confirmation.c_str());
    // Stored only after the check has passed, so the request keeps its earlier password when the
    // input is refused.
    if (message.empty()) request->m_Password.Set(passphrase.c_str());
    // Both local copies are wiped before the message box below opens, because that box can stay on
    // the screen for any length of time.
    WipeText(passphrase);
    WipeText(confirmation);
    if (!message.empty()) {
        Message(message);
        hv::components::ClearPasswordFields(*this, 1218, 1071);
        return -1;
    }
    return CPropertyPage::OnWizardNext();
}

// -- size

namespace {
struct ClusterChoice {
    const char* text;
    int bytes;
};
// The FAT the core writes for a disk of this size and cluster (12, 16 or 32); 0 for none.
int FatTypeFor(int64_t size_bytes, int sectors_per_cluster) {
    FatParameters ft{};
    // The count is in 512-byte sectors, with one sector left out: a 4 MB disk gives (4194304 -
    // 512) / 512 = 8191.
    ft.totalSectors = static_cast<uint32_t>((size_bytes - 512) / 512);
    ft.sectorsPerCluster = static_cast<uint32_t>(sectors_per_cluster);
    // 0 stands for parameters that could not be computed, and callers must handle it apart from
    // the real types 12, 16 and 32.
    return ComputeFatParameters(&ft) ? static_cast<int>(ft.fatType) : 0;
}
// "Default" carries the same 4096 bytes as the fifth entry, so later code needs no special case
// for it.
constexpr ClusterChoice kClusterChoices[] = {
    {"Default", 4096},   {"512 Bytes", 512}, {"1024 Bytes", 1024}, {"2048 Bytes", 2048}, {"4096 Bytes", 4096},
    {"8 KB", 8192},      {"16 KB", 16384},   {"32 KB", 32768},     {"64 KB", 65536},
};
} // namespace

CDCSizePage::CDCSizePage() : CDiskRequestPage(IDD_DC_SIZE, 183, 187) {}

BOOL CDCSizePage::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    m_Clusters.SubclassDlgItem(1204, this);
    m_FileSystems.SubclassDlgItem(1205, this);
    m_FileSystems.ResetContent();
    m_FileSystems.SetItemData(m_FileSystems.AddString("FAT32"), DISK_FS_FAT32);
    m_FileSystems.SetItemData(m_FileSystems.AddString("NTFS"), DISK_FS_NTFS);
    // Index 1 is NTFS, the second string added above.
    m_FileSystems.SetCurSel(1);
    m_Clusters.ResetContent();
    for (const ClusterChoice& c : kClusterChoices)
        m_Clusters.SetItemData(m_Clusters.AddString(c.text), static_cast<DWORD_PTR>(c.bytes));
    m_Clusters.SetCurSel(0);
    // The smallest size the file system chosen at first (NTFS) can be made with.
    SetDlgItemInt(1070, 4);
    return TRUE;
}

BOOL CDCSizePage::OnSetActive() {
    if (CPropertySheet* sheet = GetSheet()) sheet->SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    CWnd* size = GetDlgItem(1070);
    // Enabled first on each visit, because the user may have gone back and changed from a device,
    // which locks the field, to a file.
    if (size) size->EnableWindow(TRUE);
    DiskCreationRequest* request = Request();
    if (request && request->m_nTargetKind == DISK_TARGET_DEVICE) {
        // A device has its own size: whole megabytes of it.
        const int64_t bytes = hv::components::DeviceTargetSize(request->m_strDevicePath);
        // The shift by 20 drops a partial megabyte: 5767168 bytes (5.5 MB) show as 5. A size that
        // cannot be read shows as 0.
        SetDlgItemInt(1070, bytes > 0 ? static_cast<UINT>(bytes >> 20) : 0);
        if (size) size->EnableWindow(FALSE);
    }
    return CPropertyPage::OnSetActive();
}

LRESULT CDCSizePage::OnWizardNext() {
    DiskCreationRequest* request = Request();
    if (!request) return -1;
    const int fs = ComboValue(m_FileSystems, DISK_FS_NTFS);
    request->m_nFileSystem = fs;
    const int size = static_cast<int>(GetDlgItemInt(1070));
    const std::string message =
        hv::components::CheckDiskSize(request->m_nTargetKind != DISK_TARGET_DEVICE, fs, size);
    if (!message.empty()) {
        Message(message);
        return -1;
    }
    // The core chooses the FAT by size: a disk too small for FAT32 gets FAT12 or FAT16, which
    // the user is told and agrees to before anything is made.
    if (fs == DISK_FS_FAT32 && request->m_nTargetKind != DISK_TARGET_DEVICE) {
        // The size is widened before the multiplication, because 2048 MB in bytes no longer fits a
        // 32-bit int. The cluster goes in as sectors: 4096 / 512 = 8.
        const int type = FatTypeFor(static_cast<int64_t>(size) * 1048576, ComboValue(m_Clusters, 4096) / 512);
        // Type 0 also lands here and is worded as "another FAT". Answering anything but Yes keeps
        // the page open, so the size or cluster can be changed.
        if (type != 32) {
            const std::string made = type ? "FAT" + std::to_string(type) : std::string("another FAT");
            const std::string text = "A disk of " + std::to_string(size) +
                                     " MB with clusters of this size is too small for FAT32: it would be formatted "
                                     "with " +
                                     made + ".\n\nDo you want to create it with " + made + "?";
            if (Message(text, MB_YESNO | MB_ICONQUESTION) != IDYES) return -1;
        }
    }
    // Reached only once the checks and the FAT question are passed, so a refused size is never
    // stored in the request.
    request->m_nSize = size;
    if (request->m_nFileSystem != DISK_FS_FAT32 && request->m_nFileSystem != DISK_FS_NTFS)
        request->m_nFileSystem = DISK_FS_NTFS;
    request->m_nClusterSize = ComboValue(m_Clusters, 4096);
    return CPropertyPage::OnWizardNext();
}

// -- creation

CDCFinishPage::CDCFinishPage() : CDiskRequestPage(IDD_DC_FINISH, 0, 0) {}

// The worker runs on this object's members, and destroying a std::thread that is still joinable
// would end the program.
CDCFinishPage::~CDCFinishPage() { WaitForWorker(); }

BOOL CDCFinishPage::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    m_Title.SubclassDlgItem(1037, this);
    m_Subtitle.SubclassDlgItem(1060, this);
    m_Link.SubclassDlgItem(1059, this);
    m_Busy.SubclassDlgItem(1087, this);
    m_Tasks.SubclassDlgItem(1191, this);
    m_QuickMount.SubclassDlgItem(1042, this);
    m_Title.SetBold(TRUE);
    m_Subtitle.SetBold(TRUE);
    m_Link.SetURL("https://www.pellory.example/");
    m_QuickMount.SetIcon(IDI_DC_TAB, IDI_DC_TAB);
    m_QuickMount.SetBtnCursor(168);
    m_QuickMount.SetTooltipText("Create Virtual Disk...");
    m_QuickMount.SetShade(CShadeButton::SHS_SOFTBUMP, 8, 10);
    m_QuickMount.SetColor(0, RGB(255, 255, 255));
    m_QuickMount.SetColor(1, RGB(0, 0, 255));
    // Nothing enables it: the quick mount dialog is reached elsewhere.
    m_QuickMount.EnableWindow(FALSE);
    SetFormatProgressTarget(m_hWnd, 0, 0, 1019);
    return TRUE;
}

BOOL CDCFinishPage::OnSetActive() {
    const BOOL shown = CPropertyPage::OnSetActive();
    m_Busy.SetRange32(500, 600);
    m_Busy.SetPos(600);
    m_Busy.ModifyStyleEx(0, WS_EX_STATICEDGE);
    m_Busy.SetColors(7, RGB(255, 0, 0), RGB(255, 255, 0), RGB(0, 255, 0), RGB(0, 255, 255), RGB(0, 0, 255),
                     RGB(255, 0, 255), RGB(255, 0, 0));
    m_Busy.StartMarquee(2, 1);
    m_Busy.ShowWindow(SW_SHOW);
    if (CPropertySheet* sheet = GetSheet()) {
        // Finish stays off until the worker's last posted step turns it on.
        sheet->SetWizardButtons(PSWIZB_DISABLEDFINISH);
        // Also after the sheet's own opening state, which arrives posted when this is the start page.
        if (!m_bStarted) sheet->PostMessage(PSM_SETWIZBUTTONS, 0, PSWIZB_DISABLEDFINISH);
    }
    DiskCreationRequest* request = Request();
    if (request && !m_bStarted && request->m_nTargetKind == DISK_TARGET_DEVICE && request->m_nSize < 1) {
        // A caller that names only the device: the disk fills it.
        const int64_t bytes = hv::components::DeviceTargetSize(request->m_strDevicePath);
        // Rounded down to whole megabytes, as on the size page. If the size is unreadable, m_nSize
        // stays below 1 and the worker makes nothing.
        if (bytes > 0) request->m_nSize = static_cast<int>(bytes >> 20);
    }
    // The list is built before the start only, so coming back to the page does not wipe the marks
    // of a running or finished creation.
    if (request && request->m_nSize >= 1 && !m_bStarted) {
        m_Tasks.DeleteAllItems();
        m_Tasks.EnableFullRowDraw(TRUE);
        m_Tasks.SetHeadings({"Task Progress List"});
        m_Tasks.SetColumnData(0, {"Requesting the Halvorn Driver Services", "Setting up creation parameters",
                                  "Creating device...", "Verifying device", "Formatting device and setting up sectors",
                                  "Finalising the clusters..."});
        // The disk icon beside each step: the tick is the state mark's, once the step is done.
        m_Tasks.SetRowImages(std::vector<UINT>(6, 2));
        m_Tasks.SetRowFlags(std::vector<UINT>(6, 0));
        m_Tasks.BuildList();
        for (int row = 0; row < 6; ++row) m_Tasks.SetItemMark(row, FALSE);
        m_Tasks.SetColumnWidth(0, 280);
        // What will be made, from the start; the creation confirms it once the core has chosen.
        const PlannedDisk planned = PlanOf(*request);
        ShowSummary(planned.fs, planned.cluster, request->AlgorithmText());
    }
    // The timer starts even for a request without a size: the worker then reports that nothing was
    // created and enables Finish, so the user is not left with a dead page.
    if (!m_bStarted) SetTimer(kStartTimer, 1200);
    return shown;
}

void CDCFinishPage::OnTimer(UINT_PTR id) {
    if (id != kStartTimer) {
        CPropertyPage::OnTimer(id);
        return;
    }
    // A window timer repeats until it is killed, and this one is meant to fire once. The
    // m_bStarted test below covers a tick that comes after the start.
    KillTimer(kStartTimer);
    if (m_bStarted) return;
    m_bStarted = true;
    // Must be set before the thread exists. The worker clears it as its last act, so setting it
    // afterwards could overwrite that and leave WaitForWorker looping for ever.
    m_bRunning = true;
    m_worker = std::thread([this] { Worker(); });
}

BOOL CDCFinishPage::OnWizardFinish() {
    auto* sheet = dynamic_cast<CBaseSheet*>(GetSheet());
    // Only an embedded sheet tells the main window. A sheet run by RunFilledDiskCreatorWizard has
    // the flag off and posts nothing.
    if (sheet && sheet->m_bEmbedded && DiskWizardsApp().m_pMainWnd) DiskWizardsApp().m_pMainWnd->PostMessage(2024, 101, 0);
    return CPropertyPage::OnWizardFinish();
}

BOOL CDCFinishPage::OnQueryCancel() {
    // The sheet has asked already; a running creation stops and leaves nothing behind.
    if (m_bRunning) {
        // Set before the abort request, and the order matters. Create first resets the abort flag
        // and then reads m_bCancelled, so an abort lost to that reset is still seen through this
        // flag.
        m_bCancelled = true;
        SetFormatProgressAbort(1);
        WaitForWorker();
    }
    return TRUE;
}

void CDCFinishPage::WaitForWorker() {
    // Makes repeated calls harmless: the cancel handler and both destructors call this, and after
    // the first join there is nothing left to wait for.
    if (!m_worker.joinable()) return;
    // The worker may be waiting for the GUI thread (a question, a posted row): serve it.
    while (m_bRunning) {
        // The GUI thread keeps handling events in slices of up to 10 ms. If it simply blocked
        // here, a worker waiting for an answer from it would never end.
        if (qApp && QThread::currentThread() == qApp->thread())
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The flag is cleared at the very end of Worker, so this join takes only a moment.
    m_worker.join();
}

// Returns at once; the work runs later on the window's thread. What it captures must therefore be
// held by value, or outlive the call. Without a window the work is dropped.
void CDCFinishPage::Post(std::function<void()> work) {
    QWidget* widget = hv::ui::WidgetOf(m_hWnd);
    if (!widget) return;
    QMetaObject::invokeMethod(widget, std::move(work), Qt::QueuedConnection);
}

void CDCFinishPage::MarkRow(int row, bool done) { m_Tasks.PostItemMark(row, done ? TRUE : FALSE); }

void CDCFinishPage::ShowSummary(const std::string& fs, const std::string& cluster, const std::string& algorithm) {
    {
        // The GUI thread and the worker both come through here, so the stored texts are changed
        // under the lock. The lock is released before the display work is queued.
        std::lock_guard<std::mutex> lock(m_summaryLock);
        m_strSummaryFs = fs;
        m_strSummarySector = "512 Bytes";
        m_strSummaryCluster = cluster;
        m_strSummaryAlgorithm = algorithm;
    }
    // The strings are copied into the queued work, since the caller's own may be gone by the time
    // it runs.
    Post([this, fs, cluster, algorithm] { ShowCreationSummary(*this, fs, cluster, algorithm); });
}

void ShowCreationSummary(CWnd& page, const std::string& fs, const std::string& cluster,
                         const std::string& algorithm) {
    page.SetDlgItemText(1200, fs.c_str());
    page.SetDlgItemText(1201, "512 Bytes");
    page.SetDlgItemText(1202, cluster.c_str());
    page.SetDlgItemText(1203, algorithm.c_str());
}

const char* CreationEndedText(bool ran, bool cancelled, bool created) {
    // The order of the tests sets the wording: a run that never began is reported first, and a
    // cancelled one is called cancelled even though its result is a failure too.
    return !ran        ? "Nothing was created."
           : cancelled ? "The creation was cancelled."
           : created   ? "The virtual disk was created."
                       : "The virtual disk was not created.";
}

void CDCFinishPage::Worker() {
    DiskCreationRequest* request = Request();
    bool press_finish = false;
    // The same limit as in OnSetActive, so the steps run only when the task list has been built.
    const bool run = request && request->m_nSize >= 1;
    if (run) {
        CDriverClient client;
        const int opened = client.EnsureDriverOpen();
        if (opened == 1)
            hv::components::CallOnGuiThread([&] { return static_cast<int>(ShowWin32ErrorMessage(m_hWnd)); });
        else if (opened != 0)
            hv::components::CallOnGuiThread([&] {
                ShowMountErrorMessage(m_hWnd, 0, opened);
                return 0;
            });
        MarkRow(0, true);
        hv::components::WizardSleep(1000);
        // The pool is started before Create and stopped after it, so it runs for the whole of the
        // creation.
        StartRandomPool();
        for (int row = 1; row < 6; ++row) MarkRow(row, false);
        m_nResult = Create(*request);
        // Finish is pressed for the user only after a full success, and only when the request
        // names an owner dialog whose window still exists.
        press_finish = m_nResult == VOLUME_RESULT_SUCCESS && !m_bCancelled && request->m_pOwner &&
                       request->m_pOwner->m_hWnd;
        StopRandomPool();
    }
    // The page's "Please wait" line gives way to how it ended.
    const char* ended = CreationEndedText(run, m_bCancelled, m_nResult == VOLUME_RESULT_SUCCESS);
    // The texts in ended are string literals, so the pointer stays valid after the worker has
    // returned.
    Post([this, press_finish, ended] {
        m_Busy.StopMarquee();
        m_Busy.ShowWindow(SW_HIDE);
        SetDlgItemText(1060, ended);
        CPropertySheet* sheet = GetSheet();
        if (!sheet) return;
        // Finish has to be enabled before it is pressed for the user on the next line.
        sheet->SetWizardButtons(PSWIZB_FINISH);
        if (press_finish) sheet->PressButton(PSBTN_FINISH);
    });
    // Must stay the last statement. Once this is false, WaitForWorker stops serving events and
    // joins, so a later call that needs an answer from the GUI thread would hang.
    m_bRunning = false;
}

namespace {
// The partitions of a whole disk held locked while it is written.
struct HeldVolumes {
    std::vector<HANDLE> handles;
    // The handles are kept open until the target goes out of scope at the end of Create, whichever
    // way it returns. Failed locks may be in the list too and are passed over.
    ~HeldVolumes() {
        for (HANDLE h : handles)
            if (h != INVALID_HANDLE_VALUE && h) CloseHandle(h);
    }
};

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // A bare name gives ".", "/a.HVD" gives "/", and "/disks/a.HVD" gives "/disks". The root needs
    // its own case, as cutting at position 0 would leave an empty text.
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What the volume core chose for a FAT volume of this size and cluster size.
std::string FatTypeText(int64_t size_bytes, int sectors_per_cluster) {
    const int type = FatTypeFor(size_bytes, sectors_per_cluster);
    // Falls back to a plain "FAT" when no type can be computed, so the summary still has something
    // to show.
    return type ? "FAT" + std::to_string(type) : "FAT";
}

} // namespace

std::string ClusterSizeText(int bytes) {
    // Whole division is enough for the sizes offered: 65536 gives "64 KB" and 512 stays "512
    // Bytes".
    if (bytes >= 1024) return std::to_string(bytes / 1024) + " KB";
    return std::to_string(bytes) + " Bytes";
}

// The summary's file system and cluster size for a request, before the core has run.
PlannedDisk PlanOf(const DiskCreationRequest& request) {
    const int64_t size_bytes = static_cast<int64_t>(request.m_nSize) * 1048576;
    // A cluster below one sector falls back to 8 sectors, which is 4096 bytes. Create uses the
    // same formula, and the two must agree or the summary would announce another cluster size than
    // the one asked of the core.
    const int cluster_sectors = request.m_nClusterSize >= 512 ? request.m_nClusterSize / 512 : 8;
    const bool ntfs = request.m_nFileSystem == DISK_FS_NTFS;
    return {ntfs ? "NTFS" : FatTypeText(size_bytes, cluster_sectors), ClusterSizeText(cluster_sectors * 512)};
}

// The disk being made: where it goes and what is held while it is written.
struct DiskCreationTarget {
    CMountEntry entry;       // the mount list's row of the new disk
    bool device = false;     // a device or partition rather than a container file
    std::string resolved;    // the path the driver will be asked to mount
    BOOL isDevice = FALSE;   // what resolving the path found
    std::string volumePath;  // what the core writes: a temporary file or the device's raw name
    bool replacing = false;  // a container file of that name is there already
    // The raw name and path are filled when a device is prepared, and SettleTarget needs the name
    // to give it back.
    char rawName[MAX_PATH] = {};
    char rawPath[MAX_PATH] = {};
    HeldVolumes held;
    // The device's native path, used both to define the raw name and to remove it; it stays empty
    // for a file target.
    std::string native;
};

namespace {
// The busy cursor from the preparation of the target to the end of the core's work, put
// back to the arrow whichever way that ends.
class BusyCursor {
public:
    // Create runs on the worker thread, so both cursor changes are handed to the GUI thread.
    BusyCursor() {
        hv::components::CallOnGuiThread([] {
            SetStartingCursor();
            return 0;
        });
    }
    // Doing this in the destructor covers the early return in Create when the preparation fails or
    // the user says no.
    ~BusyCursor() {
        hv::components::CallOnGuiThread([] {
            SetArrowCursor();
            return 0;
        });
    }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

// The new disk takes its row in the mount list, in place of any row of the same file.
void RememberDisk(const CMountEntry& entry) {
    MountListSettings list;
    list.PurgeMissing(TRUE);
    list.Load();
    // Walks from the end because RemoveAt shifts the later rows down, and a forward walk would
    // skip the row after each removed one. File names are compared exactly as written.
    for (int i = list.m_List.GetCount() - 1; i >= 0; --i)
        if (list.m_List.GetAt(i).FileName == entry.FileName) list.m_List.RemoveAt(i);
    list.m_List.Add(entry);
    list.Save();
}
} // namespace

bool CDCFinishPage::ConfirmAsOrdinaryUser(const DiskCreationRequest& request) {
    if (IsAdministrator()) return true;
    // The second button, Cancel, is the default, so pressing Enter without reading does not start
    // the creation.
    const UINT warning = MB_OKCANCEL | MB_ICONWARNING | MB_DEFBUTTON2;
    // An NTFS disk on a device asks two questions, one after the other, and both need OK.
    if (request.m_nFileSystem == DISK_FS_NTFS && Message(LoadText(25125), warning) != IDOK) return false;
    if (request.m_nTargetKind == DISK_TARGET_DEVICE && Message(LoadText(25124), warning) != IDOK) return false;
    return true;
}

bool CDCFinishPage::PrepareFileTarget(DiskCreationTarget& target) {
    const std::string& path = target.entry.FileName;
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link counts as an existing file even when what
    // it points to is gone.
    if (lstat(path.c_str(), &st) == 0) {
        // errno is read only after access has failed, when it holds a fresh value. A failure for
        // another reason than EACCES is not treated as denied.
        const bool denied = access(path.c_str(), R_OK | W_OK) != 0 && errno == EACCES;
        if (Message(NumberedText(denied ? 58 : 25038, {path}), MB_YESNO) != IDYES) return false;
        target.replacing = true;
        // The new disk is written beside the old file and replaces it when complete, so a
        // denied file needs only a folder we may write.
        if (denied && access(FolderOf(path).c_str(), W_OK | X_OK) != 0) {
            Message(LoadText(25037));
            return false;
        }
    }
    hv::files::UniqueFd fd;
    // For "/disks/work.HVD" the temporary name starts with "/disks/.work.HVD.". Being in the same
    // folder, it can later be renamed into place without copying. Mode 0600 keeps it to the owner,
    // and the descriptor closes on return while the file stays for the core to write.
    const DWORD made =
        hv::files::CreateUniqueFile(FolderOf(path) + "/." + BaseName(path) + ".", 0600, &fd, &target.volumePath);
    if (made != ERROR_SUCCESS) {
        SetLastError(made);
        ShowLastErrorOnGuiThread();
        Message(NumberedText(25036, {path}));
        return false;
    }
    return true;
}

bool CDCFinishPage::PrepareDeviceTarget(DiskCreationTarget& target) {
    const std::string& name = target.entry.FileName;
    target.native = hv::components::DeviceNativePath(name);
    // A drive index, 0 for A, or a negative number when the device has no letter.
    const int drive = ResolveDosDevicePath(name.c_str());
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // "\Device\Harddisk0\Partition2" is a partition, while "Partition0" or a name without a
    // partition part means the whole device. This picks only the word used in the question.
    const bool whole = upper.find("PARTITION") == std::string::npos || upper.find("PARTITION0") != std::string::npos;
    const std::string drive_text = drive >= 0 ? std::string("(") + static_cast<char>('A' + drive) + ":) " : "";
    if (Message(NumberedText(25039, {whole ? "device" : "partition", name, drive_text}), MB_YESNO) != IDYES)
        return false;
    if (drive >= 0) {
        HANDLE h = LockAndDismountVolume(drive);
        if (h != INVALID_HANDLE_VALUE && h) CloseHandle(h);
    }
    int disk = -1;
    // For a whole disk named through Partition0, the partitions that have a drive letter are
    // locked and dismounted too, and the locks are held while the disk is written.
    if (upper.find("\\PARTITION0") != std::string::npos &&
        sscanf(name.c_str(), "\\Device\\Harddisk%d\\", &disk) == 1) {
        for (int part = 1; part <= 31; ++part) {
            const std::string partition =
                "\\Device\\Harddisk" + std::to_string(disk) + "\\Partition" + std::to_string(part);
            const int letter = ResolveDosDevicePath(partition.c_str());
            if (letter >= 0) target.held.handles.push_back(LockAndDismountVolume(letter));
        }
    }
    // An unknown device name stops here before any raw name is defined. No call has failed in that
    // case, so the error code is set by hand.
    if (target.native.empty() || DefineRawDeviceName(target.native.c_str(), target.rawName, target.rawPath, FALSE) != 0) {
        if (target.native.empty()) SetLastError(ERROR_FILE_NOT_FOUND);
        ShowLastErrorOnGuiThread();
        return false;
    }
    // From here on the core writes to the raw path, and SettleTarget must run to give the raw name
    // back.
    target.volumePath = target.rawPath;
    return true;
}

// The raw name given back, or the finished container moved into place; the result of it all.
int CDCFinishPage::SettleTarget(DiskCreationTarget& target, int result) {
    if (target.device) {
        // The creation's own error code is saved, because removing the raw name or showing a
        // message can change it.
        const DWORD error = GetLastError();
        if (RemoveRawDeviceName(target.native.c_str(), target.rawName) != 0) ShowLastErrorOnGuiThread();
        SetLastError(error);
    } else if (result == VOLUME_RESULT_SUCCESS && !m_bCancelled) {
        // Complete: the new container takes the place of the old file (or of nothing).
        const DWORD moved = hv::files::Rename(target.volumePath, target.entry.FileName, target.replacing);
        if (moved != ERROR_SUCCESS) {
            SetLastError(moved);
            // A failed move turns a finished creation into a failure, so the block below removes
            // the temporary file and tells the user.
            result = VOLUME_RESULT_OS_ERROR;
        }
    }
    // An old container is still untouched when the core failed, because only the rename above
    // replaces it. The temporary file is removed, and a cancelled run ends without the failure
    // message, as the user asked for it.
    if (result != VOLUME_RESULT_SUCCESS || m_bCancelled) {
        if (!target.device) hv::files::RemoveFile(target.volumePath); // gone already when the core removed it
        if (!m_bCancelled) Message(NumberedText(25036, {target.entry.FileName}));
        // A cancel can come after the core has succeeded. That case returns -1, so the caller does
        // not take it for a created disk.
        return result != VOLUME_RESULT_SUCCESS ? result : -1;
    }
    return VOLUME_RESULT_SUCCESS;
}

void CDCFinishPage::ShowLastErrorOnGuiThread() {
    hv::components::CallOnGuiThread([&] { return static_cast<int>(ShowLastWin32Error(m_hWnd)); });
}

int CDCFinishPage::Create(DiskCreationRequest& request) {
    using hv::components::WizardSleep;
    MarkRow(1, true);
    WizardSleep(1000);
    const std::string algorithm_text = request.AlgorithmText();
    // A refusal here or in the preparation returns -1, which Worker reports as a disk that was not
    // created.
    if (!ConfirmAsOrdinaryUser(request)) return -1;

    // Lives until the function returns, so the partition locks in it also last through
    // SettleTarget.
    DiskCreationTarget target;
    VolumeCreationParams params;
    // Widened before multiplying: 4096 MB is 4294967296 bytes, more than a 32-bit int can hold.
    const int64_t size_bytes = static_cast<int64_t>(request.m_nSize) * 1048576;
    const int cluster_sectors = request.m_nClusterSize >= 512 ? request.m_nClusterSize / 512 : 8;
    const bool ntfs = request.m_nFileSystem == DISK_FS_NTFS;
    int result;
    {
        BusyCursor busy;
        target.device = request.m_nTargetKind == DISK_TARGET_DEVICE;
        CMountEntry& entry = target.entry;
        entry.FileName = target.device ? request.m_strDevicePath : request.m_strFilePath;
        entry.Type = target.device ? MOUNT_TYPE_DEVICE : MOUNT_TYPE_FILE;
        if (!request.m_strDescription.empty()) entry.Description = request.m_strDescription;
        entry.Size = static_cast<DWORD>(request.m_nSize);
        target.resolved = CDriverClient::ResolveVolumePath(entry.FileName, &target.isDevice);

        MarkRow(2, true);
        WizardSleep(500);
        if (!(target.device ? PrepareDeviceTarget(target) : PrepareFileTarget(target))) return -1;

        MarkRow(3, true);
        WizardSleep(300);
        const PlannedDisk planned = PlanOf(request);
        ShowSummary(planned.fs, planned.cluster, algorithm_text);
        params.containerPath = target.volumePath;
        params.isDevice = target.isDevice;
        // A device gives the core two names, the raw path to write and the resolved path. For a
        // file both are the temporary file.
        params.volumePath = target.device ? target.resolved : target.volumePath;
        params.size = size_bytes;
        // Points into the request's own buffer, so the request must not be cleared or changed
        // until the core returns.
        params.password = request.m_Password.c_str();
        params.algorithmId = request.AlgorithmId();
        params.prfId = 1;
        params.fileSystem = ntfs ? FILESYS_NTFS : FILESYS_FAT;
        // Given in sectors, 8 for 4096 bytes, whereas clusterSizeOut further down comes back in
        // bytes. Mixing the two would be wrong by a factor of 512.
        params.clusterSize = cluster_sectors;
        params.window = m_hWnd;
        params.progress = FormatProgressDisplay();
        // Clears an abort left over from an earlier run. It has to come before the m_bCancelled
        // test: a cancel from before the reset is caught by that test, and a later one sets the
        // abort again.
        SetFormatProgressAbort(0);
        result = m_bCancelled ? VOLUME_RESULT_OS_ERROR
                              : (request.m_nSparse ? CreateSparseVolume(&params) : CreateVolume(&params));
        SetFormatProgressAbort(0);
    }

    MarkRow(4, true);
    WizardSleep(200);
    // Handled before the target is settled, because the process is ended here. The return is for
    // the case where tests have replaced the exit and it comes back.
    if (result == VOLUME_RESULT_OUT_OF_MEMORY) {
        Message(LoadText(25007));
        hv::components::ExitProcessNow(1);
        return result;
    }
    result = SettleTarget(target, result);
    if (result != VOLUME_RESULT_SUCCESS) return result;

    // The summary tells what the core made.
    if (!ntfs && params.clusterSizeOut > 0)
        ShowSummary(FatTypeText(size_bytes, params.clusterSizeOut / 512), ClusterSizeText(params.clusterSizeOut),
                    algorithm_text);
    MarkRow(5, true);
    WizardSleep(500);
    // Done only after the target is settled, so the mount list never gets a row for a disk that
    // failed or was cancelled on the way.
    RememberDisk(target.entry);
    Message(params.resultText);
    return VOLUME_RESULT_SUCCESS;
}

// ---- the sheet -----------------------------------------------------------------------------------------------

CDiskCreatorWizard::CDiskCreatorWizard(LPCTSTR caption, CWnd* parent, UINT select_page)
    : CBaseSheet(caption, parent, select_page) {}

// The worker uses the request and the pages through this sheet, so it has to finish while the
// sheet is still whole, before the members begin to be destroyed.
CDiskCreatorWizard::~CDiskCreatorWizard() { m_Finish.WaitForWorker(); }

const FormEntry& CDiskCreatorWizard::FormEntryOf() {
    const FormEntry* entry = FindFormEntry("CDiskCreatorWizard");
    // Falls back to the base sheet's entry, so the reference is valid even when the registry has
    // no entry of this name.
    return entry ? *entry : BaseSheetFormEntry();
}

CBaseSheet* CDiskCreatorWizard::Create(CWnd* parent) {
    // The sheet is made on the heap and belongs to the caller; RunFilledDiskCreatorWizard puts it
    // into a unique_ptr.
    return new CDiskCreatorWizard(FormEntryOf().m_szCaption, parent, 0);
}

const FormEntry* CDiskCreatorWizard::GetFormEntry() const { return &FormEntryOf(); }

BOOL CDiskCreatorWizard::AddPages() {
    // This order gives the page indexes, 0 to 5. The passphrase page's skip relies on its
    // neighbours being encryption and size, and callers that pass a start page count in the same
    // order.
    hv::components::AddDiskCreationPages(*this, {&m_Main, &m_Volume, &m_Encrypt, &m_Password, &m_Size, &m_Finish});
    return TRUE;
}

namespace hv::components {
void AddDiskCreationPages(CBaseSheet& sheet, std::initializer_list<CPropertyPage*> pages) {
    sheet.m_imgSmall.Create(16, 16, ILC_COLOR, 1, 1);
    sheet.m_imgLarge.Create(32, 32, ILC_COLOR24 | ILC_MASK, 0, 5);
    static const CString kTabTitle("Halvorn Disk Creation Wizard");
    for (CPropertyPage* page : pages) {
        sheet.AddSheetPage(page);
        // Without an application object, or when the icon does not load, the page is still added,
        // only without an image.
        if (HICON icon = AfxGetApp() ? AfxGetApp()->LoadIcon(IDI_DC_TAB) : nullptr) {
            sheet.m_imgSmall.Add(icon); // the list keeps its own copy
            DestroyIcon(icon);
        }
        // Added for each page, with or without an icon, so the titles stay in step with the pages.
        sheet.m_tabTitles.push_back(kTabTitle);
    }
}

// The name must match the one used by FormEntryOf and RunFilledDiskCreatorWizard, which find the
// wizard by this text.
void InstallDiskCreatorWizard() { InstallFormFactory("CDiskCreatorWizard", &CDiskCreatorWizard::Create); }

void RunFilledDiskCreatorWizard(CWnd* parent, const std::function<void(DiskCreationRequest&)>& fill,
                                int startPage) {
    try {
        CFormsObjectProvider provider;
        CBaseSheet* made = nullptr;
        if (!provider.CreateForm("CDiskCreatorWizard", parent, &made) || !made) return;
        // Ownership is taken at once, so the early return below and an exception from fill both
        // delete the sheet.
        std::unique_ptr<CBaseSheet> sheet(made);
        sheet->m_bEmbedded = FALSE;
        sheet->m_bShowHelp = TRUE;
        sheet->m_bNoSysMenu = FALSE;
        auto* holder = dynamic_cast<IDiskRequestSheet*>(made);
        if (!holder) return;
        // The request is filled before the sheet opens, so a start page that reads it, such as the
        // finish page with its size test, finds the caller's values.
        fill(holder->GetRequest());
        sheet->m_nStartPage = startPage;
        sheet->DoModal();
    } catch (...) {
        // called from menus and exports, which take no exception; the wizard showed what failed
    }
}
} // namespace hv::components
