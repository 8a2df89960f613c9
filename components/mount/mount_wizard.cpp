/*
 * Walks the user through mounting a container file or device on a drive letter, or dismounting a
 * mounted drive, and does the work on a worker thread at the end. The pages share no state
 * directly: they write into the sheet's m_nMode and m_Request, which they reach through WizardOf,
 * and the finish page reads both. Dismounting jumps from the mode page straight to the drive list,
 * and a passphrase derived from a smartcard bypasses the passphrase entry. The mode, target,
 * passphrase and drive must therefore be stored by the earlier pages before Work starts, and the
 * sheet has to outlive the worker.
 */
#include "components/mount/mount_wizard.h"

#include "certificates/sheet_objects.h"
#include "shared/app/module_app.h"
#include "components/disks/disk_creator_wizard.h"
#include "components/mount/mount_common.h"
#include "components/mount/mount_dialogs.h"
#include "components/records/mount_records.h"
#include "platform/files/drives.h"
#include "platform/shell/opener.h"
#include "shared/lists/file_dialogs.h"
#include "volume/client/driver_client.h"
#include "volume/random_pool.h"

#include <cstring>

using hv::components::DiskMessageBox;
using hv::components::WizardSleep;

// Overwrites the characters before the length drops to zero. The writes go through a volatile
// pointer because the compiler may otherwise drop stores to memory that is not read again. An
// empty text passes through unchanged, so repeated wipes do no harm.
void DiskMountRequest::WipeSecret(CString& text) {
    for (char& c : text)
        *static_cast<volatile char*>(&c) = 0;
    // Clearing has to come last: afterwards the loop would find no characters to overwrite.
    text.clear();
}

namespace hv::components {
namespace {
// Null stands for the partition dialog, so nothing has to be installed for normal use.
ChooseDeviceFunction g_choose_device = nullptr;
} // namespace

// Answers the chooser that was in place, so a caller can put it back afterwards; passing null
// returns to the partition dialog. The pointer is plain shared state without a lock.
ChooseDeviceFunction SetChooseDeviceFunction(ChooseDeviceFunction choose) {
    ChooseDeviceFunction previous = g_choose_device;
    g_choose_device = choose;
    return previous;
}

std::string ChooseDevice(CWnd* parent) {
    return g_choose_device ? g_choose_device(parent) : ChooseDeviceWithPartitionDialog(parent);
}

} // namespace hv::components

namespace {
// Answers null when the page sits in no sheet or in a sheet of another class, so callers test the
// result before they use it.
CDiskMountWizard* WizardOf(CPropertyPage* page) {
    return dynamic_cast<CDiskMountWizard*>(page->GetSheet());
}

void SetButtons(CPropertyPage* page, DWORD buttons) {
    if (CPropertySheet* sheet = page->GetSheet()) sheet->SetWizardButtons(buttons);
}

// Ticks one radio of the list page's pair.
void CheckRadio(CWnd* page, int id) {
    // Both buttons are set explicitly, as setting one does not clear the other. Filling the list
    // to match is left to the caller.
    page->CheckDlgButton(1010, id == 1010 ? BST_CHECKED : BST_UNCHECKED);
    page->CheckDlgButton(1021, id == 1021 ? BST_CHECKED : BST_UNCHECKED);
}

// These resource ids double as jump targets: a page's OnWizardNext or OnWizardBack returns one to
// go to that page, 0 to go to the neighbouring page, or -1 to stay.
constexpr int kOptionsPage = 30022;
constexpr int kFilePage = 30023;
constexpr int kPassPage = 30024;
constexpr int kListPage = 30025;
} // namespace

// ---- welcome --------------------------------------------------------------------------------------------

CMTMainPage::CMTMainPage() : CPropertyPage(30021) {
    m_psp.dwFlags |= PSP_HIDEHEADER;
}

BOOL CMTMainPage::OnSetActive() {
    SetButtons(this, PSWIZB_NEXT);
    return CPropertyPage::OnSetActive();
}

// ---- mount or dismount ---------------------------------------------------------------------------------

CMTOptionsPage::CMTOptionsPage() : CPropertyPage(kOptionsPage, 0, 204, 207) {}

void CMTOptionsPage::DoDataExchange(CDataExchange* dx) {
    CPropertyPage::DoDataExchange(dx);
    // The value is the position within the radio group that starts at 2018, so 2018 gives 0
    // (mount) and 2023 gives 1 (dismount), the same numbers the wizard's m_nMode uses.
    DDX_Radio(dx, 2018, m_nMode);
}

BOOL CMTOptionsPage::OnSetActive() {
    SetButtons(this, PSWIZB_BACK | PSWIZB_NEXT);
    // Copies the radio's present state to the wizard on every arrival, so the two agree also after
    // the user comes back from a later page.
    UpdateData(TRUE);
    if (CDiskMountWizard* wizard = WizardOf(this)) wizard->m_nMode = m_nMode;
    return CPropertyPage::OnSetActive();
}

LRESULT CMTOptionsPage::OnWizardNext() {
    // (The driver-services notice of NT-class systems never shows: the check answers "running".)
    UpdateData(TRUE);
    CDiskMountWizard* wizard = WizardOf(this);
    if (wizard) wizard->m_nMode = m_nMode;
    // A dismount needs neither a target nor a passphrase, so it goes directly to the drive list; 0
    // continues with the file page.
    return m_nMode == 1 ? kListPage : 0;
}

// ---- file or device -------------------------------------------------------------------------------------

CMTFilePage::CMTFilePage() : CPropertyPage(kFilePage, 0, 198, 201) {}

void CMTFilePage::DoDataExchange(CDataExchange* dx) {
    CPropertyPage::DoDataExchange(dx);
    DDX_Radio(dx, 1076, m_nSource);
    DDX_Text(dx, 1031, m_strFile);
    DDX_Text(dx, 1032, m_strDevice);
}

BOOL CMTFilePage::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    UpdateData(FALSE);
    UpdateSourceButtons();
    return TRUE;
}

BOOL CMTFilePage::OnSetActive() {
    SetButtons(this, PSWIZB_BACK | PSWIZB_NEXT);
    return CPropertyPage::OnSetActive();
}

// Enables the browse button of the chosen source alone: 1078 for a file, 1097 for a device. It
// reads m_nSource and not the radio, so UpdateData(TRUE) must have run first.
void CMTFilePage::UpdateSourceButtons() {
    const bool file = m_nSource == 0;
    if (CWnd* w = GetDlgItem(1078)) w->EnableWindow(file);
    if (CWnd* w = GetDlgItem(1097)) w->EnableWindow(!file);
}

BOOL CMTFilePage::OnCommand(WPARAM wp, LPARAM lp) {
    if (HIWORD(wp) == BN_CLICKED) {
        switch (LOWORD(wp)) {
        case 1076:
        case 2012:
            UpdateData(TRUE);
            UpdateSourceButtons();
            return TRUE;
        case 1078: {
            // Takes over what was typed in the fields before the dialog opens; without it the
            // later UpdateData(FALSE) would write old member values over that text. An empty path
            // means nothing was chosen and leaves the fields alone.
            UpdateData(TRUE);
            const std::string path = hv::components::BrowseForDiskFile(this, "Select File");
            if (!path.empty()) {
                m_strFile = path;
                UpdateData(FALSE);
            }
            return TRUE;
        }
        case 1097: {
            UpdateData(TRUE);
            const std::string device = hv::components::ChooseDevice(this);
            if (!device.empty()) {
                m_strDevice = device;
                UpdateData(FALSE);
            }
            return TRUE;
        }
        default:
            break;
        }
    }
    return CPropertyPage::OnCommand(wp, lp);
}

// Stores the chosen target in the request and then lets the smartcard rule decide the next page.
// The path of the other kind is not cleared, which is harmless because Operate picks the path by
// targetKind. Only an empty field is refused here; whether the target can be mounted shows when
// the driver tries.
LRESULT CMTFilePage::OnWizardNext() {
    UpdateData(TRUE);
    CDiskMountWizard* wizard = WizardOf(this);
    if (!wizard) return -1;
    DiskMountRequest& request = wizard->m_Request;
    if (m_nSource == 1) {
        if (m_strDevice.empty()) {
            AfxMessageBox("Please select a device or a partition", MB_OK);
            return -1;
        }
        request.targetKind = 1;
        request.devicePath = m_strDevice;
    } else {
        if (m_strFile.empty()) {
            AfxMessageBox("Please select a virtual disk file", MB_OK);
            return -1;
        }
        request.targetKind = 0;
        request.filePath = m_strFile;
    }
    // Reset on each pass, since the user may have come back after an earlier pass took the
    // passphrase from a card. A flag left set would make the passphrase page skip its own input.
    request.passwordFromCard = false;
    CString derived;
    switch (hv::components::ApplyWizardSmartcardRule(GetSheetSmartcardSession(this), &derived)) {
    case hv::components::SmartcardRule::Stay:
        return -1;
    case hv::components::SmartcardRule::Derived:
        // The old passphrase is wiped before the assignment, because assigning a longer text may
        // release the old buffer with its contents still in it. The local copy is wiped as soon as
        // the request holds its own.
        DiskMountRequest::WipeSecret(request.password);
        request.password = derived;
        DiskMountRequest::WipeSecret(derived);
        request.passwordFromCard = true;
        // Jumps over the passphrase page, as the request already has its passphrase.
        return kListPage;
    case hv::components::SmartcardRule::Typed:
        break;
    }
    return 0;
}

// ---- passphrase -------------------------------------------------------------------------------------------

MTPassPage::MTPassPage() : CPropertyPage(kPassPage, 0, 177, 180) {}

void MTPassPage::DoDataExchange(CDataExchange* dx) {
    CPropertyPage::DoDataExchange(dx);
    DDX_Text(dx, 1218, m_strPassword);
    DDX_Check(dx, 2039, m_bCache);
}

// Covers a card passphrase that is available by the time this page is reached. It is moved into
// the request and the page presses its own Next button. The message is posted, not sent, so that
// it is handled after the activation has finished.
BOOL MTPassPage::OnSetActive() {
    SetButtons(this, PSWIZB_BACK | PSWIZB_NEXT);
    CDiskMountWizard* wizard = WizardOf(this);
    CString derived;
    if (wizard && hv::components::SmartcardPasswordAvailable(GetSheetSmartcardSession(this), &derived)) {
        DiskMountRequest::WipeSecret(wizard->m_Request.password);
        wizard->m_Request.password = derived;
        DiskMountRequest::WipeSecret(derived);
        wizard->m_Request.passwordFromCard = true;
        wizard->PostMessage(PSM_PRESSBUTTON, PSBTN_NEXT, 0);
    }
    return CPropertyPage::OnSetActive();
}

BOOL MTPassPage::OnCommand(WPARAM wp, LPARAM lp) {
    if (LOWORD(wp) == 2039 && HIWORD(wp) == BN_CLICKED) {
        UpdateData(TRUE);
        return TRUE;
    }
    return CPropertyPage::OnCommand(wp, lp);
}

// Accepts 8 up to kMaxPassphraseBytes bytes and hands the passphrase and the cache choice to the
// request. The length is size(), which counts bytes: 7 is refused and 8 passes. A passphrase from
// a card goes through without this check, since the edit field was not used for it.
LRESULT MTPassPage::OnWizardNext() {
    CDiskMountWizard* wizard = WizardOf(this);
    if (!wizard) return -1;
    if (wizard->m_Request.passwordFromCard) return 0;
    UpdateData(TRUE);
    const char* refusal = nullptr;
    if (m_strPassword.size() < 8)
        refusal = "Minimum passphrase length is 8 characters. Please re-enter.";
    else if (m_strPassword.size() > hv::components::kMaxPassphraseBytes)
        refusal = hv::components::kPassphraseTooLong;
    if (refusal) {
        AfxMessageBox(refusal, MB_OK);
        // The member and the edit control hold separate copies, so both are emptied before the
        // user types again.
        DiskMountRequest::WipeSecret(m_strPassword);
        SetDlgItemText(1218, "");
        if (CWnd* edit = GetDlgItem(1218)) edit->SetFocus();
        return -1;
    }
    // A ticked box gives 1, which Operate passes on to the driver client as the mount option.
    wizard->m_Request.mountOptions = m_bCache;
    DiskMountRequest::WipeSecret(wizard->m_Request.password);
    wizard->m_Request.password = m_strPassword;
    return 0;
}

// ---- drive letter -----------------------------------------------------------------------------------------

MTListPage::MTListPage() : CPropertyPage(kListPage, 0, 200, 246) {}

// Attaches the control objects to the dialog's windows, which has to happen before FillList uses
// m_List. The pair starts on the available drives.
BOOL MTListPage::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    m_List.SubclassDlgItem(1033, this);
    m_Static.SubclassDlgItem(2045, this);
    m_Properties.SubclassDlgItem(2056, this);
    m_Properties.SetIcon(142, 142);
    m_Properties.SetBtnCursor(168);
    m_Properties.SetShade(CShadeButton::SHS_NOISE, 8, 10, 0, RGB(0, 0, 255));
    CheckRadio(this, 1010);
    return TRUE;
}

// Refills the list on every arrival, because letters may have been taken or freed while the user
// was on other pages. A dismount first switches the radio to the mounted drives, and the list then
// follows whichever radio is ticked.
BOOL MTListPage::OnSetActive() {
    CDiskMountWizard* wizard = WizardOf(this);
    const bool dismount = wizard && wizard->m_nMode == 1;
    if (dismount) CheckRadio(this, 1021);
    FillList(IsDlgButtonChecked(1021) == BST_CHECKED ? 1 : 0);
    SetButtons(this, PSWIZB_BACK | PSWIZB_NEXT);
    return CPropertyPage::OnSetActive();
}

// Rebuilds the rows, m_Values and the selection together. The three must stay in step, since the
// other methods use the selected row as an index into m_Values.
void MTListPage::FillList(int which) {
    // Saved first, because rebuilding may raise change notifications that OnNotify writes into
    // m_nSelected.
    const int previous = m_nSelected;
    m_nShown = which;
    m_List.DeleteAllItems();
    m_List.EnableFullRowDraw(TRUE);
    m_List.SetHeadings({"Drive Letter", "In Use", "Device Name", "Dismount Permissions"});
    DriveTextList letters, paths;
    DriveValueList values;
    const bool administrator = ListDrives(which, letters, values, paths);
    // A row needs both a letter and a drive code, so the shorter list sets the count: three
    // letters and two codes give two rows. A missing device path does not drop the row, it only
    // leaves the name empty.
    const size_t n = std::min(letters.size(), values.size());
    std::vector<std::string> in_use, names, permissions;
    for (size_t i = 0; i < n; ++i) {
        in_use.emplace_back(which == 0 ? "Not in Use" : "In Use");
        names.push_back(which == 0
                            ? std::string("Not Assigned")
                            : hv::components::WithoutNtPrefix(i < paths.size() ? paths[i] : std::string()));
        // A free letter needs no permission, so it shows "Yes"; a mounted drive shows "Yes" to an
        // administrator alone.
        permissions.emplace_back(which == 0 || administrator ? "Yes" : "No");
    }
    // Cuts surplus letters so that all four columns have n entries.
    letters.resize(n);
    m_List.SetColumnData(0, letters);
    m_List.SetColumnData(1, in_use);
    m_List.SetColumnData(2, names);
    m_List.SetColumnData(3, permissions);
    m_List.SetRowFlags(std::vector<UINT>(n, 1));
    m_List.BuildList();
    const int widths[] = {110, 150, 150, 150};
    for (int c = 0; c < 4; ++c)
        m_List.SetColumnWidth(c, widths[c]);
    for (size_t i = 0; i < n; ++i)
        m_List.SetItemMark(static_cast<int>(i), TRUE);
    m_Values.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
    // The selection is kept by row number, not by drive letter: row 2 stays selected while there
    // are three rows and becomes -1 when only two are left.
    m_nSelected = previous >= 0 && previous < static_cast<int>(n) ? previous : -1;
    if (m_nSelected >= 0)
        m_List.SetItemState(m_nSelected, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    m_List.SetFocus();
}

// Opens its own client for each listing, so the list shows the state at the time of the call. It
// is virtual so that a derived page can supply other drives while FillList keeps building the
// rows.
bool MTListPage::ListDrives(int which, DriveTextList& letters, DriveValueList& values, DriveTextList& paths) {
    CDriverClient client;
    if (which == 0)
        client.GetFreeDriveLetters(letters, values, paths);
    else
        client.GetMountedDrives(letters, values, paths);
    return client.IsAdministrator() != 0;
}

BOOL MTListPage::OnCommand(WPARAM wp, LPARAM lp) {
    if (HIWORD(wp) == BN_CLICKED) {
        switch (LOWORD(wp)) {
        case 1010:
            FillList(0);
            return TRUE;
        case 1021:
            FillList(1);
            return TRUE;
        case 2056:
            OnPropertiesButton();
            return TRUE;
        default:
            break;
        }
    }
    return CPropertyPage::OnCommand(wp, lp);
}

// The list holds drive codes with the letter in the high 16 bits, while the dialog expects a drive
// number counted from A: as 0, so the code is converted first.
void MTListPage::OnPropertiesButton() {
    CVolumeProperties properties(this);
    if (m_nSelected >= 0 && m_nSelected < static_cast<int>(m_Values.size()))
        properties.m_nDrive = DriveItemNumber(m_Values[static_cast<size_t>(m_nSelected)]);
    properties.DoModal();
}

BOOL MTListPage::OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) {
    auto* header = reinterpret_cast<NMHDR*>(lp);
    if (header && header->idFrom == 1033 && header->code == LVN_ITEMCHANGED) {
        const auto* change = reinterpret_cast<NMLISTVIEW*>(lp);
        // The list control reports -1 when a change applies to all items at once; that names no
        // row, so the selection stays as it was.
        if (change->iItem >= 0) m_nSelected = change->iItem;
        if (result) *result = 0;
        return TRUE;
    }
    return CPropertyPage::OnNotify(wp, lp, result);
}

// Checks that the list shown fits the mode, then that a row is chosen, and stores its drive code.
// The test for no mounted drives comes before the row test, because an empty list also has no
// selection and would get the less exact message.
LRESULT MTListPage::OnWizardNext() {
    CDiskMountWizard* wizard = WizardOf(this);
    if (!wizard) return -1;
    const bool dismount = wizard->m_nMode == 1;
    if (!dismount && m_nShown == 1) {
        AfxMessageBox("Please select an available drive", MB_OK);
        return -1;
    }
    if (dismount && m_nShown == 0) {
        AfxMessageBox("Please select a mounted drive. You cannot dismount an available drive.", MB_OK);
        return -1;
    }
    if (dismount && m_Values.empty()) {
        AfxMessageBox("No Halvorn drives are mounted. Please select a mounted drive to dismount", MB_OK);
        return -1;
    }
    // Without a row chosen there is no drive to work on.
    if (m_nSelected < 0 || m_nSelected >= static_cast<int>(m_Values.size())) {
        AfxMessageBox(dismount ? "Please select a mounted drive. You cannot dismount an available drive."
                               : "Please select an available drive",
                      MB_OK);
        return -1;
    }
    // The whole code is stored, not just the letter, because Operate hands it to the driver client
    // unchanged.
    wizard->m_Request.drive = static_cast<int>(m_Values[static_cast<size_t>(m_nSelected)]);
    return 0;
}

// Retraces the jumps made on the way here. A dismount came from the options page, and with a card
// passphrase the passphrase page could press Next again and send the user straight back, so the
// file page is the target.
LRESULT MTListPage::OnWizardBack() {
    CDiskMountWizard* wizard = WizardOf(this);
    if (wizard && wizard->m_nMode == 1) return kOptionsPage;
    if (wizard && wizard->m_Request.passwordFromCard) return kFilePage;
    return 0;
}

// ---- finish
// -------------------------------------------------------------------------------------------------

CMTFinishPage::CMTFinishPage() : CTaskFinishPage(30026) {}

// The positions matter: Work and Operate tick these rows by the numbers 0 to 4, so a row added or
// moved here needs matching changes there. An unknown mode gives no rows, and Work does nothing
// for it.
std::vector<std::string> CMTFinishPage::TaskRows() {
    CDiskMountWizard* wizard = WizardOf(this);
    if (!wizard || (wizard->m_nMode != 0 && wizard->m_nMode != 1)) return {};
    return {"Requesting the Halvorn Driver Services", "Setting up disk mounting parameters",
            "Creating encrypted channel...", "Mounting device", "Finalising encryption settings..."};
}

std::string CMTFinishPage::EndedLine(bool failed) {
    CDiskMountWizard* wizard = WizardOf(this);
    if (!wizard || (wizard->m_nMode != 0 && wizard->m_nMode != 1)) return {};
    if (wizard->m_nMode == 0)
        return failed ? "The disk was not mounted. Back leads to the pages to mend what was said."
                      : "The disk was mounted.";
    return failed ? "The drive was not dismounted." : "The drive was dismounted.";
}

// Runs on the worker thread: contacts the driver, makes sure a random pool is running, and leaves
// the mount or dismount itself to Operate. The mode is copied once at the start, so every step
// works with the same value.
void CMTFinishPage::Work() {
    CDiskMountWizard* wizard = WizardOf(this);
    if (!wizard) return;
    const int mode = wizard->m_nMode;
    if (mode != 0 && mode != 1) return;
    CDriverClient client;
    // The result 0 means the driver is open and 1 means a Windows error is to be shown; other
    // values are driver error codes with their own messages.
    if (const int opened = client.EnsureDriverOpen(); opened == 1)
        ShowWin32ErrorMessage(nullptr);
    else if (opened != 0)
        ShowMountErrorMessage(nullptr, 0, opened);
    MarkRow(0);
    WizardSleep(1000);
    // A pool the program already runs is left running for it.
    const bool pool = !ProcessRandomPool().IsRunning() && StartRandomPool() == 0;
    // The driver services were reached: that step stays ticked, the others are ticked as
    // they are done.
    for (int row = 1; row < RowCount(); ++row)
        ClearRow(row);
    // A failure is recorded without returning, so that a pool started above is stopped after a
    // failed operation as well.
    if (!Operate(client, wizard->m_Request, mode)) WorkFailed();
    if (pool) StopRandomPool();
}

// Does the mount or dismount and ticks rows 1 to 4 on the way. Each early return leaves the
// remaining rows unticked, so the list shows how far the work got.
bool CMTFinishPage::Operate(CDriverClient& client, const DiskMountRequest& request, int mode) {
    MarkRow(1);
    WizardSleep(1000);
    MarkRow(2);
    WizardSleep(1000);
    if (const int opened = client.EnsureDriverOpen(); opened != 0) {
        if (opened == 1)
            ShowWin32ErrorMessage(nullptr);
        else
            ShowMountErrorMessage(nullptr, 0, opened);
        return false;
    }
    const DWORD drive = static_cast<DWORD>(request.drive);
    if (mode == 0) {
        // Only a targetKind of 1 selects the device path; other values use the file path.
        const std::string& path = request.targetKind == 1 ? request.devicePath : request.filePath;
        if (client.MountAndOpen(drive, path, request.mountOptions, request.password.c_str(), FALSE, nullptr,
                                0, 0) != 1)
            return false;
        // The file manager opens on the new drive from the GUI thread.
        const char letter = DriveItemLetter(drive);
        // The letter is captured by value because the posted call may run after this method has
        // returned. If the drive has no directory, its mount directory is opened instead.
        hv::ui::PostToGuiThread([letter] {
            std::string folder = hv::files::DriveDirectory(letter);
            if (folder.empty()) folder = hv::files::DriveMountDirectory(letter);
            hv::shell::OpenDocument(folder);
        });
    } else {
        // The drive goes first and the saved mount list is changed afterwards, so a failed
        // dismount leaves the stored entries as they were.
        if (!client.ForceDismountLetter(drive)) return false;
        MountListSettings settings;
        COptionRecord::InitKey(settings, HKEY_CURRENT_USER, MOUNT_LIST_KEY);
        settings.PurgeMissing(TRUE);
        settings.Save();
        settings.Load();
        const char letter = DriveItemLetter(drive);
        // Only the first character of the stored drive is compared, so an entry with "E:" matches
        // the letter E. Matching entries stay in the list and lose just their drive, and the loop
        // goes on because several entries may name the same letter.
        for (int i = 0; i < settings.m_List.GetCount(); ++i) {
            CMountEntry& entry = settings.m_List.GetAt(i);
            if (!entry.Drive.empty() && entry.Drive[0] == letter) {
                entry.Drive.clear();
                settings.Save();
            }
        }
    }
    // "Mounting device" is ticked once the device is mounted (or dismounted), not before.
    MarkRow(3);
    WizardSleep(1000);
    // The password the driver may have kept goes, also when the user asked to keep it.
    if (!client.WipePasswordCache())
        DiskMessageBox("Halvorn has failed to communicate with Halvorn Driver Services");
    // Reached also when the wipe failed: the disk is already mounted or dismounted by then, so the
    // message is shown but the operation still counts as done.
    MarkRow(4);
    WizardSleep(1000);
    return true;
}

// ---- the sheet
// ------------------------------------------------------------------------------------------------

CDiskMountWizard::CDiskMountWizard(LPCTSTR caption, CWnd* parent) : CTaskWizardSheet(caption, parent, 0) {}
// The worker uses m_Request and the pages, which are members of this class. Waiting in the
// destructor's body keeps them alive until it has ended, as members are destroyed only after the
// body.
CDiskMountWizard::~CDiskMountWizard() {
    m_Finish.WaitForWorker();
}

CBaseSheet* CDiskMountWizard::Create(CWnd* parent) {
    return new CDiskMountWizard("Disk Mount Wizard", parent);
}

// Falls back to the base sheet's entry when none is found under this name, so the result is not
// null.
const FormEntry* CDiskMountWizard::GetFormEntry() const {
    const FormEntry* entry = FindFormEntry("CDiskMountWizard");
    return entry ? entry : &BaseSheetFormEntry();
}

BOOL CDiskMountWizard::AddPages() {
    return AddMountPages(&m_List, &m_Finish);
}

// Adds the pages in the order in which a return value of 0 moves through them, with one tab title
// per page. The sheet keeps pointers to the pages, so `list` and `finish` must live as long as it
// does, as the member pages do.
BOOL CDiskMountWizard::AddMountPages(CPropertyPage* list, CPropertyPage* finish) {
    m_imgSmall.Create(16, 16, 0, 1, 1);
    m_imgLarge.Create(32, 32, ILC_COLOR24 | ILC_MASK, 0, 5);
    CPropertyPage* pages[] = {&m_Main, &m_Options, &m_File, &m_Pass, list, finish};
    for (CPropertyPage* page : pages) {
        AddSheetPage(page);
        if (HICON icon = AfxGetApp() ? AfxGetApp()->LoadIcon(188) : nullptr) {
            m_imgSmall.Add(icon);
            // The image list makes its own copy of the icon, so the loaded one is released in each
            // round.
            DestroyIcon(icon);
        }
        m_tabTitles.emplace_back("Halvorn Disk Mount Wizard");
    }
    return TRUE;
}

namespace hv::components {
// Has to run before the wizard can be created by name. The name must be the same as the one
// GetFormEntry looks up.
void InstallMountWizard() {
    InstallFormFactory("CDiskMountWizard", &CDiskMountWizard::Create);
}
} // namespace hv::components
