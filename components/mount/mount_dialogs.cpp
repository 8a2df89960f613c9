/*
 * Runs the dialogs that mount a container or device at a drive letter, and the one that shows a
 * mounted volume's properties. The mount dialogs first let the smartcard start fill or refuse the
 * password, then offer free letters, check the input and call CDriverClient::MountAndOpen, where
 * only the answer 1 counts as mounted. After a failure they stay open with the letters listed
 * again. In the first two dialogs m_nPresetDrive fixes the letter unless it is kChooseDrive; the
 * registered-disks dialog stays open after a success too and refills its lists. The properties
 * dialog fetches one record from the driver and lists the rows VolumePropertyRows makes of it.
 */
#include "components/mount/mount_dialogs.h"

#include "components/mount/mount_common.h"
#include "components/mount/mount_wizard.h"
#include "components/records/mount_records.h"
#include "platform/win32/device_io.h"
#include "volume/client/driver_client.h"
#include "volume/crypto.h"
#include "volume/header.h"
#include "volume/protocol.h"

#include <QDateTime>
#include <QLocale>

#include <cstring>
#include <ctime>
#include <strings.h>

using hv::components::kMaxPassphraseBytes;
using hv::components::AttachBanner;
using hv::components::kPassphraseTooLong;

#ifndef LVS_EX_HEADERDRAGDROP
// Supplied only where the platform's headers lack it; an existing definition wins.
#define LVS_EX_HEADERDRAGDROP 0x00000010
#endif

namespace {
void Wipe(CString& text) {
    DiskMountRequest::WipeSecret(text);
}

void Focus(CDialog* dialog, int id) {
    if (CWnd* w = dialog->GetDlgItem(id)) dialog->GotoDlgCtrl(w);
}

// The driver record's UTF-16 path as text.
std::string VolumePathText(const VolumePropertiesRecord& record) {
    // The one extra element stays zero after the copy, so a path that fills the whole field still
    // ends. This holds as long as wszVolume has no more than MARROWIN_LISTED_PATH units.
    char16_t wide[MARROWIN_LISTED_PATH + 1] = {};
    memcpy(wide, record.wszVolume, sizeof record.wszVolume);
    // The narrow text replaces the wide text in the same buffer, which is why the array is read as
    // char afterwards.
    NarrowInPlace(wide);
    return reinterpret_cast<const char*>(wide);
}

// A header's times are FILETIME values of the local time at which they were written: shown as
// they are, in the user's format (taken as a moment and moved to this zone again, a
// volume made at 10:00 in UTC+2 would show 12:00).
std::string LocalDateTime(int64_t filetime) {
    // FILETIME counts 100 ns from 1601; the Unix epoch is 11644473600 s later.
    const qint64 seconds = filetime / 10000000LL - 11644473600LL;
    // Labelled UTC only so that Qt applies no zone shift. A FILETIME of 116444736000000000 gives
    // 11644473600 - 11644473600 = 0 seconds, shown as midnight on 1 January 1970; fractions of a
    // second are dropped.
    const QDateTime local = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    const QLocale locale = QLocale::system();
    return (locale.toString(local.date(), QLocale::ShortFormat) + " " +
            locale.toString(local.time(), QLocale::ShortFormat))
        .toStdString();
}
// After a mount that failed, which may have lost its letter meanwhile: the free letters
// again, and the list in focus when the chosen one is gone.
void OfferDrivesAgain(CDialog* dialog, CComboBox& drives) {
    // The refill has already selected a substitute if one was left. Moving the focus there shows
    // the user that the letter changed before OK is pressed again.
    if (!hv::components::RefillFreeDriveLetters(drives)) dialog->GotoDlgCtrl(&drives);
}

// The drive combo box's chosen text, taken when the dialog's data is saved.
void ExchangeChosenDrive(CDataExchange* dx, CComboBox& drives, CString& drive) {
    // Acts only when data is saved and the combo box is attached, so the exchange may also run
    // before SubclassDlgItem.
    if (!drives.m_hWnd || !dx->m_bSaveAndValidate) return;
    const int index = drives.GetCurSel();
    // Cleared first: without a selection the text stays empty, which OnOK refuses as a missing
    // drive letter.
    drive.clear();
    if (index >= 0) drives.GetLBText(index, drive);
}
} // namespace

// ---- quick mount (CFastMountDlg) -----------------------------------------------------------------

CFastMountDlg::CFastMountDlg(CWnd* parent) : CDialog(142, parent) {}
CFastMountDlg::~CFastMountDlg() {
    // Covers the ways out that skip OnOK's own wipe, such as Cancel after a failed mount.
    Wipe(m_strPassword);
}

void CFastMountDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Text(dx, 1031, m_strFile);
    // The member is the zero-based position in the radio group that starts at 1076: 0 means the
    // file, 1 the device. OnOK chooses the path by it.
    DDX_Radio(dx, 1076, m_nSource);
    DDX_Text(dx, 1032, m_strDevice);
    DDX_Text(dx, 1218, m_strPassword);
    ExchangeChosenDrive(dx, m_Drives, m_strDrive);
}

BOOL CFastMountDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    m_DriveLabel.SubclassDlgItem(1061, this);
    m_PasswordLabel.SubclassDlgItem(1060, this);
    m_Drives.SubclassDlgItem(1001, this);
    AttachBanner(this, m_Banner, 1115, "Mount the Secure Disks",
                 "Please select Disk File or Partition and enter password to mount the disk");
    // A refusal has already been shown to the user, so the dialog only has to end, before any
    // letters are listed.
    if (!hv::components::SmartcardStartOfMountDialog(this, m_Session, 1218)) {
        EndDialog(IDCANCEL);
        return TRUE;
    }
    UpdateData(FALSE);
    // (The smartcard start may have put a derived password into the field.)
    if (m_nPresetDrive == kChooseDrive)
        hv::components::FillFreeDriveLetters(m_Drives);
    else
        m_Drives.EnableWindow(FALSE);
    // No click has arrived yet, so the browse buttons are matched to the radio buttons once here.
    UpdateSourceButtons();
    return TRUE;
}

void CFastMountDlg::UpdateSourceButtons() {
    // Tests the device button, so a group with nothing checked counts as a file. Exactly one of
    // the two browse buttons is then enabled.
    const bool file = IsDlgButtonChecked(2012) != BST_CHECKED;
    if (CWnd* w = GetDlgItem(1078)) w->EnableWindow(file);
    if (CWnd* w = GetDlgItem(1097)) w->EnableWindow(!file);
}

BOOL CFastMountDlg::OnCommand(WPARAM wp, LPARAM lp) {
    if (HIWORD(wp) == BN_CLICKED) {
        switch (LOWORD(wp)) {
        case 1076:
        case 2012:
            UpdateSourceButtons();
            return TRUE;
        case 1078: {
            const std::string path = hv::components::BrowseForDiskFile(this, "Select File");
            // A cancelled browse gives an empty path and leaves the field's former text alone.
            if (!path.empty()) SetDlgItemText(1031, path.c_str());
            return TRUE;
        }
        case 1097: {
            const std::string device = hv::components::ChooseDevice(this);
            if (!device.empty()) SetDlgItemText(1032, device.c_str());
            return TRUE;
        }
        default:
            break;
        }
    }
    // Everything not handled above, OK and Cancel included, must reach the base class.
    return CDialog::OnCommand(wp, lp);
}

void CFastMountDlg::OnOK() {
    UpdateData(TRUE);
    const char* refusal = nullptr;
    int focus = 0;
    // The first failing check wins, and its comma expression sets both the message and the control
    // to focus. The password limit counts bytes: 64 pass, 65 are refused. The letter is checked
    // only when the user has to choose one.
    if (m_nSource == 0 && m_strFile.empty())
        refusal = "Please select a virtual disk file", focus = 1031;
    else if (m_nSource == 1 && m_strDevice.empty())
        refusal = "Please select a device or a partition", focus = 1032;
    else if (m_strPassword.empty())
        refusal = "Please enter password", focus = 1218;
    else if (m_strPassword.size() > kMaxPassphraseBytes)
        refusal = kPassphraseTooLong, focus = 1218;
    else if (m_nPresetDrive == kChooseDrive && m_strDrive.empty())
        refusal = "Please select a Drive Letter", focus = 1001;
    if (refusal) {
        AfxMessageBox(refusal, MB_OK);
        Focus(this, focus);
        return;
    }
    // A preset drive is used as it stands. Otherwise the code comes from the item data; the
    // empty-letter check above guarantees a selection, so GetCurSel cannot be -1 here.
    DWORD drive = m_nPresetDrive;
    if (m_nPresetDrive == kChooseDrive)
        drive = static_cast<DWORD>(m_Drives.GetItemData(m_Drives.GetCurSel()));
    CDriverClient client;
    client.EnsureDriverOpen();
    const std::string& path = m_nSource == 1 ? m_strDevice : m_strFile;
    if (client.MountAndOpen(drive, path, 1, m_strPassword.c_str(), TRUE, nullptr, 0, 0) != 1) {
        // With a preset drive there is no list to refresh; in both cases the dialog stays open for
        // another try.
        if (m_nPresetDrive == kChooseDrive) OfferDrivesAgain(this, m_Drives);
        return;
    }
    Wipe(m_strPassword);
    CDialog::OnOK();
}

// ---- simple mount (SimpleMountDialog) --------------------------------------------------------------

SimpleMountDialog::SimpleMountDialog(CWnd* parent) : CDialog(30063, parent) {}
SimpleMountDialog::~SimpleMountDialog() {
    // Reached on Cancel as well, where OnOK has not wiped the password.
    Wipe(m_strPassword);
}

void SimpleMountDialog::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Text(dx, 1031, m_strFile);
    DDX_Text(dx, 1218, m_strPassword);
    ExchangeChosenDrive(dx, m_Drives, m_strDrive);
}

BOOL SimpleMountDialog::OnInitDialog() {
    CDialog::OnInitDialog();
    m_Drives.SubclassDlgItem(1001, this);
    AttachBanner(this, m_Banner, 1115, "Launch the Secure Disk",
                 "Please select Virtual Disk File and enter password to launch as drive");
    if (!hv::components::SmartcardStartOfMountDialog(this, m_Session, 1218)) {
        EndDialog(IDCANCEL);
        return TRUE;
    }
    if (m_nPresetDrive == kChooseDrive) {
        CDriverClient client;
        // The letters are listed only if the driver opens (0 means it did). Otherwise the list
        // stays empty, and OnOK refuses for want of a letter.
        if (client.EnsureDriverOpen() == 0) hv::components::FillFreeDriveLetters(m_Drives);
    } else {
        m_Drives.EnableWindow(FALSE);
    }
    return TRUE;
}

BOOL SimpleMountDialog::OnCommand(WPARAM wp, LPARAM lp) {
    if (LOWORD(wp) == 1078 && HIWORD(wp) == BN_CLICKED) {
        const std::string path = hv::components::BrowseForDiskFile(this, "Select File");
        if (!path.empty()) SetDlgItemText(1031, path.c_str());
        return TRUE;
    }
    return CDialog::OnCommand(wp, lp);
}

void SimpleMountDialog::OnOK() {
    // (The driver-services notice never shows: the check answers "running".)
    UpdateData(TRUE);
    // The same first-failure order as in CFastMountDlg::OnOK, without the choice of a device.
    const char* refusal = nullptr;
    int focus = 0;
    if (m_strFile.empty())
        refusal = "Please select a virtual disk file", focus = 1031;
    else if (m_strPassword.empty())
        refusal = "Please enter password", focus = 1218;
    else if (m_strPassword.size() > kMaxPassphraseBytes)
        refusal = kPassphraseTooLong, focus = 1218;
    else if (m_nPresetDrive == kChooseDrive && m_strDrive.empty())
        refusal = "Please select a Drive Letter", focus = 1001;
    if (refusal) {
        AfxMessageBox(refusal, MB_OK);
        Focus(this, focus);
        return;
    }
    CDriverClient client;
    if (client.EnsureDriverOpen() != 0) {
        // Closing here would read as a mount that worked: say so and stay.
        AfxMessageBox("Halvorn has failed to communicate with Halvorn Driver Services", MB_OK);
        return;
    }
    DWORD drive = m_nPresetDrive;
    if (m_nPresetDrive == kChooseDrive)
        drive = static_cast<DWORD>(m_Drives.GetItemData(m_Drives.GetCurSel()));
    // The second path replaces only what gets mounted: the check above still requires m_strFile to
    // be filled when m_bUseSecondPath is set.
    const std::string& path = m_bUseSecondPath ? m_strSecondPath : m_strFile;
    if (client.MountAndOpen(drive, path, 1, m_strPassword.c_str(), TRUE, nullptr, 0, 0) != 1) {
        if (m_nPresetDrive == kChooseDrive) OfferDrivesAgain(this, m_Drives);
        return;
    }
    Wipe(m_strPassword);
    CDialog::OnOK();
}

// ---- registered disks (CQuickMountDlg) -------------------------------------------------------------

CQuickMountDlg::CQuickMountDlg(CWnd* parent) : CDialog(30036, parent) {}
// There is no password member to wipe here: Mount reads the field into a local and clears that
// itself.
CQuickMountDlg::~CQuickMountDlg() = default;

BOOL CQuickMountDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    m_Disks.SubclassDlgItem(1000, this);
    m_Drives.SubclassDlgItem(1001, this);
    AttachBanner(this, m_Banner, 1115, "Quick Mount",
                 "Please select a Secure Disk and enter password to mount the disk");
    // Must come before FillLists, which decides by the password field's enabled state whether to
    // empty it.
    if (!StartSmartcard()) {
        EndDialog(IDCANCEL);
        return TRUE;
    }
    FillLists();
    GotoDlgCtrl(&m_Disks);
    // FALSE tells the dialog manager that the focus is already set; TRUE would move it to the
    // first control.
    return FALSE;
}

BOOL CQuickMountDlg::StartSmartcard() {
    return hv::components::SmartcardStartOfMountDialog(this, m_Session, 1218);
}

// Rebuilds both lists: the registered containers that are not mounted, and the free letters. It
// runs when the dialog opens and after each successful mount.
void CQuickMountDlg::FillLists() {
    m_Disks.ResetContent();
    // A password the smartcard gave stays; a typed one goes with each refill.
    if (CWnd* edit = GetDlgItem(1218); edit && edit->IsWindowEnabled()) SetDlgItemText(1218, "");
    MountListSettings settings;
    COptionRecord::InitKey(settings, HKEY_CURRENT_USER, MOUNT_LIST_KEY);
    settings.PurgeMissing(TRUE);
    settings.Load();
    CDriverClient client;
    client.EnsureDriverOpen();
    DriveTextList letters, paths;
    DriveValueList values;
    // Cleared before asking, so a failed query leaves no stale letters; every registered disk is
    // then offered.
    m_MountedLetters.clear();
    if (client.GetMountedDrives(letters, values, paths)) m_MountedLetters = letters;
    for (int i = 0; i < settings.m_List.GetCount(); ++i) {
        const CMountEntry& entry = settings.m_List.GetAt(i);
        // "X:\" after a wizard mount, "X:" after one of ours: the letter decides.
        bool mounted = false;
        // Compares the first characters without regard to case, so "E:\" matches "e:". An entry
        // with no recorded drive counts as not mounted.
        for (const std::string& letter : m_MountedLetters)
            if (!entry.Drive.empty() && !letter.empty() && toupper(entry.Drive[0]) == toupper(letter[0]))
                mounted = true;
        if (!mounted) m_Disks.AddString(entry.FileName.c_str());
    }
    if (m_Disks.GetCount() > 0) m_Disks.SetCurSel(0);
    hv::components::FillFreeDriveLetters(m_Drives);
}

BOOL CQuickMountDlg::OnCommand(WPARAM wp, LPARAM lp) {
    if (LOWORD(wp) == 1042 && HIWORD(wp) == BN_CLICKED) {
        // Mount does not end the dialog, so several disks can be mounted one after another.
        Mount();
        return TRUE;
    }
    return CDialog::OnCommand(wp, lp);
}

// Fills the three strings and answers TRUE when they can be used; the caller must then wipe the
// password. The length limit and its message are parameters, so they belong to the caller. `disk`
// and `drive` must come in empty, because a list without a selection leaves them untouched and the
// checks would miss it.
BOOL CQuickMountDlg::ReadMountChoice(CString& disk, CString& drive, CString& password, size_t max_password,
                                     const char* too_long) {
    if (m_Disks.GetCurSel() >= 0) m_Disks.GetLBText(m_Disks.GetCurSel(), disk);
    if (m_Drives.GetCurSel() >= 0) m_Drives.GetLBText(m_Drives.GetCurSel(), drive);
    GetDlgItemText(1218, password);
    const char* refusal = nullptr;
    if (disk.empty())
        refusal = "Please select a Virtual Disk";
    else if (drive.empty())
        refusal = "Please select a Drive Letter";
    else if (password.empty())
        refusal = "Please enter password";
    else if (password.size() > max_password)
        refusal = too_long;
    if (!refusal) return TRUE;
    // Wiped before the message box, which can stay open for as long as the user leaves it.
    Wipe(password);
    AfxMessageBox(refusal, MB_OK);
    return FALSE;
}

void CQuickMountDlg::Mount() {
    CString disk, drive, password;
    if (!ReadMountChoice(disk, drive, password, kMaxPassphraseBytes, kPassphraseTooLong)) return;
    CDriverClient client;
    client.EnsureDriverOpen();
    client.WipePasswordCache();
    // ReadMountChoice has accepted a non-empty letter, so a selection exists and its item data is
    // the drive code.
    const DWORD code = static_cast<DWORD>(m_Drives.GetItemData(m_Drives.GetCurSel()));
    const int mounted = client.MountAndOpen(code, disk, 1, password.c_str(), TRUE, nullptr, 0, 0);
    // Wiped before the result is examined, so success and failure are both covered.
    Wipe(password);
    if (mounted != 1) {
        OfferDrivesAgain(this, m_Drives);
        return;
    }
    MountListSettings settings;
    COptionRecord::InitKey(settings, HKEY_CURRENT_USER, MOUNT_LIST_KEY);
    settings.Load();
    // The drive's root, as the driver client writes it.
    const std::string root = drive + "\\";
    for (int i = 0; i < settings.m_List.GetCount(); ++i) {
        CMountEntry& entry = settings.m_List.GetAt(i);
        // File names are case-sensitive here: another case is another container.
        if (entry.FileName == disk) {
            // The loop goes on after a match, so duplicate entries for one container all receive
            // the drive and all disappear from the list.
            entry.Drive = root;
            settings.Save();
        }
    }
    // Must follow the save: FillLists loads the settings again and would otherwise still offer the
    // disk just mounted. It also empties a typed password.
    FillLists();
}

// ---- properties (CVolumeProperties) ------------------------------------------------------------------

CVolumeProperties::CVolumeProperties(CWnd* parent) : CDialog(129, parent) {}
CVolumeProperties::~CVolumeProperties() = default;

namespace hv::components {
void RunQuickMount(DWORD drive) {
    CFastMountDlg dialog(CWnd::FromHandle(GetForegroundWindow()));
    // Set before DoModal, because OnInitDialog reads it to decide between filling the letter list
    // and disabling it.
    dialog.m_nPresetDrive = drive;
    dialog.DoModal();
}

// Depends only on the record and the current time, with no window or driver call. The order of the
// rows is the order shown.
std::vector<std::pair<std::string, std::string>> VolumePropertyRows(const ::VolumePropertiesRecord& r) {
    std::vector<std::pair<std::string, std::string>> rows;
    // Reused for several rows; each row copies the text into its own string before the next
    // snprintf overwrites it.
    char text[256];
    rows.emplace_back("Volume Location", WithoutNtPrefix(VolumePathText(r)));
    snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(r.diskLength));
    rows.emplace_back("Volume Size", text);
    rows.emplace_back("Volume Type", r.hiddenVolume == 1 ? "Hidden" : "Normal");
    rows.emplace_back("Access Mode", r.readOnly ? "Read-Only" : "Read-Write");
    char name[ALGORITHM_NAME_SIZE] = {};
    rows.emplace_back("Encryption Algorithm", GetAlgorithmName(name, r.ea));
    // The key size comes in bytes: 32 gives "256 bits".
    snprintf(text, sizeof text, "%d bits", 8 * GetAlgorithmKeySize(r.ea));
    rows.emplace_back("Key Size", text);
    std::string block;
    if (GetAlgorithmMode(r.ea) == 3) {
        // Inner-CBC: every cipher's block, from the last to the first.
        for (int32_t c = LastCipherOfAlgorithm(r.ea); c != 0; c = PreviousCipherOfAlgorithm(r.ea, c)) {
            // The slash precedes every block but the first: blocks of 16 and then 8 bytes give
            // "128/64 bits".
            if (!block.empty()) block += "/";
            block += std::to_string(8 * GetCipherBlockSize(c));
        }
        block += " bits";
    } else {
        // In the other modes a single number is shown, taken from the first cipher.
        block = std::to_string(8 * GetCipherBlockSize(FirstCipherOfAlgorithm(r.ea))) + " bits";
    }
    rows.emplace_back("Block Size", block);
    char mode[ALGORITHM_NAME_SIZE] = {};
    rows.emplace_back("Mode", GetAlgorithmModeName(mode, r.ea, 1));
    rows.emplace_back("PKCS5 PRF", GetPrfName(r.pkcs5));
    rows.emplace_back("PKCS5 Iterations", std::to_string(r.pkcs5Iterations));
    rows.emplace_back("Volume Created", LocalDateTime(r.volumeCreationTime));
    // Both local times: the header's and now.
    const int64_t now = static_cast<int64_t>(LocalFileTimeNow());
    // One day is 864000000000 units of 100 ns. The division drops the remainder: a password
    // changed 36 hours ago shows 1 day, one changed 23 hours ago shows 0.
    const int64_t days = (now - r.headerCreationTime) / (864000000000LL);
    snprintf(text, sizeof text, " (%lld days ago)", static_cast<long long>(days));
    rows.emplace_back("Password Changed", LocalDateTime(r.headerCreationTime) + text);
    return rows;
}
} // namespace hv::components

BOOL CVolumeProperties::OnInitDialog() {
    CDialog::OnInitDialog();
    AttachBanner(this, m_Banner, 1098, "Secue Disk Properties",
                 "Shows the Secure disk properties including Encryption Algorithm.");
    m_List.SubclassDlgItem(1030, this);
    m_List.SetExtendedStyle(LVS_EX_FULLROWSELECT | LVS_EX_HEADERDRAGDROP);
    m_List.InsertColumn(0, "Property", LVCFMT_LEFT, 107);
    m_List.InsertColumn(1, "Value", LVCFMT_LEFT, 213);
    CDriverClient client;
    VolumePropertiesRecord record{};
    // m_nDrive must be set before the dialog opens. The one record serves as both request and
    // answer, so the driver's reply overwrites it.
    record.driveNo = m_nDrive;
    DWORD returned = 0;
    // The && keeps the request from being sent unless the driver opened, which EnsureDriverOpen
    // reports as 0.
    const bool asked = client.EnsureDriverOpen() == 0 &&
                       DeviceIoControl(GetDriverHandle(), IOCTL_GET_VOLUME_PROPERTIES, &record, sizeof record,
                                       &record, sizeof record, &returned, nullptr);
    if (!asked) {
        // A zeroed record would show a volume of 0 bytes made in 1601: the error instead.
        ShowWin32ErrorMessage(m_hWnd);
        // The dialog stays open with its columns and no rows, for the user to close.
        return TRUE;
    }
    m_Rows = hv::components::VolumePropertyRows(record);
    for (size_t i = 0; i < m_Rows.size(); ++i) {
        const int row = m_List.InsertItem(static_cast<int>(i), m_Rows[i].first.c_str());
        // Uses the row InsertItem returned, so the value lands beside its property wherever the
        // list placed it.
        m_List.SetItemText(row, 1, m_Rows[i].second.c_str());
    }
    return TRUE;
}
