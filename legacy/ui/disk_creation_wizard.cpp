/*
 * Collects the choices for a legacy virtual disk, creates the volume on a worker thread and
 * records it in the mount list. The pages work on one request held by the sheet; TaskRows copies
 * it into m_Data, which is what the worker reads. Work runs CreationThread, which keeps the random
 * pool open around CreationWorker; that one prepares the target, has the driver client write the
 * volume and stores the entry. Message boxes and control changes needed by the worker go through
 * CallOnGuiThread, which waits for the result, or PostToGuiThread, which does not.
 */
#include "legacy/ui/disk_creation_wizard.h"

#include "components/mount/mount_common.h"
#include "components/records/mount_records.h"
#include "legacy/ciphers.h"
#include "legacy/header.h"
#include "legacy/client/legacy_driver_client.h"
#include "legacy/client/legacy_volume.h"
#include "legacy/random_pool.h"
#include "legacy/ui/control_ids.h"
#include "legacy/ui/mount_list_settings.h"
#include "platform/files/changes.h"
#include "platform/files/unique_fd.h"
#include "platform/ui/app.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/resources.h"
#include "resources/HVRes/disk_dialogs.h"
#include "shared/app/module_app.h"
#include "volume/client/driver_connection.h"
#include "volume/client/volume_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <iterator>

namespace hv::legacy {

namespace {

constexpr UINT_PTR kProgressTimer = 255;
constexpr int kMaxSizeMb = 2048;

using hv::components::CallOnGuiThread;
using hv::components::WizardSleep;

// A numbered text of the library's resources with its arguments put in.
std::string Numbered(UINT id, const std::vector<std::string>& arguments = {}) {
    return FormatMessageText(LoadStringText(id, hv::components::DiskWizardsApp().m_hResources), arguments);
}

// The bytes are overwritten before clear(), which only resets the length and would leave the
// password in memory. Wiping an already empty text does nothing, so repeated calls are harmless.
void Wipe(CString& text) {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
}

// The digits argument is a minimum width with leading zeros: 0x1A2B with 8 digits gives
// "00001A2B".
std::string Hex(unsigned value, int digits) {
    char text[16];
    snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// The algorithms of the older generation: item data is the wizard's algorithm code; the key
// length follows the position in the list.
struct LegacyAlgorithm {
    const char* name;
    int code;
};
// This table and kKeyLengths are paired by position, so both must keep the same order and length:
// entry 2 is Blowfish, code 6, with 256 bits, code 5.
constexpr LegacyAlgorithm kAlgorithms[] = {{"DES", 0}, {"Triple DES", 1}, {"Blowfish", 6}};
struct LegacyKeyLength {
    const char* text;
    int code;
};
constexpr LegacyKeyLength kKeyLengths[] = {{"56 Bits", 0}, {"192 Bits", 4}, {"256 Bits", 5}};

// The summary's algorithm: the name and key length the encryption page offered for it.
std::string AlgorithmText(int code) {
    for (size_t i = 0; i < std::size(kAlgorithms); ++i)
        if (kAlgorithms[i].code == code) {
            // Only the number before the space is kept: code 6 gives "Blowfish with 256 bits".
            const std::string bits = kKeyLengths[i].text;
            return std::string(kAlgorithms[i].name) + " with " + bits.substr(0, bits.find(' ')) + " bits";
        }
    // The recursion ends after one step because code 1 is in the table.
    return AlgorithmText(1); // the cipher the worker takes for an unknown code
}

} // namespace

// Joins texts 51 to 53 into one template and fills it with thirteen arguments, whose order here
// must match the numbering of the inserts in those texts.
std::string CreationStatistics(const LegacyFormatParams& params, DWORD milliseconds) {
    static const char kNoLabel[11] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    // The label is a fixed field of characters without a terminator, so it is compared and copied
    // by size. Eleven spaces, which CreationWorker sets beforehand, count as no label.
    const std::string label = memcmp(params.volumeLabel, kNoLabel, sizeof kNoLabel) == 0
                                  ? Numbered(54)
                                  : Numbered(55, {std::string(params.volumeLabel, sizeof params.volumeLabel)});
    const std::string format = Numbered(51) + Numbered(52) + Numbered(53);
    auto n = [](int32_t v) { return std::to_string(v); };
    // The mask keeps the low byte of the media value, so even a sign-extended -8 prints as 0xF8
    // and not as 0xFFFFFFF8.
    return FormatMessageText(format, {n(params.heads), n(params.sectorsPerTrack), "0x" + Hex(params.media & 0xFF, 2),
                                      n(params.totalSectors), n(params.numberOfFats), n(params.fatType),
                                      n(params.sectorsPerCluster), n(params.sectorsPerFat), n(params.clusterCount),
                                      n(params.rootEntries), Hex(static_cast<unsigned>(params.creationTime), 8),
                                      label, std::to_string(milliseconds)});
}

// ---- encryption --------------------------------------------------------------------------------

BOOL CDCEncryptPage::OnInitDialog() {
    ::CDCEncryptPage::OnInitDialog();
    // Nothing here is AES, and the radio group chooses the key derivation.
    if (CWnd* recommended = GetDlgItem(IDC_DC_RECOMMENDED_ENCRYPTION)) recommended->ShowWindow(SW_HIDE);
    SetDlgItemText(IDC_DC_KIND_NORMAL, "HMAC-SHA-&1");
    SetDlgItemText(IDC_DC_KIND_PORTABLE, "HMAC-&MD5");
    return TRUE;
}

void CDCEncryptPage::FillAlgorithms() {
    m_Algorithms.ResetContent();
    m_KeyLengths.ResetContent();
    for (const LegacyAlgorithm& a : kAlgorithms)
        m_Algorithms.SetItemData(m_Algorithms.AddString(a.name), static_cast<DWORD_PTR>(a.code));
    // Triple DES is preselected, the same algorithm that AlgorithmText falls back to.
    m_Algorithms.SetCurSel(1);
}

void CDCEncryptPage::FillKeyLengths() {
    m_KeyLengths.ResetContent();
    const int position = m_Algorithms.GetCurSel();
    // The list position is used directly as an index into kKeyLengths, so the list must show the
    // algorithms in table order. With no selection the position is negative and the key length
    // list stays empty.
    if (position < 0 || position >= static_cast<int>(std::size(kKeyLengths))) return;
    const LegacyKeyLength& key = kKeyLengths[position];
    const int index = m_KeyLengths.AddString(key.text);
    m_KeyLengths.SetItemData(index, static_cast<DWORD_PTR>(key.code));
    m_KeyLengths.SetCurSel(index);
}

// ---- size ----------------------------------------------------------------------------------------

CDCSizePage::CDCSizePage() : CDiskRequestPage(IDD_DC_SIZE, 183, 187) {}

BOOL CDCSizePage::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    // The user chooses neither file system nor cluster size here: both are computed from the size,
    // as ShowSummary shows.
    for (int id : {IDC_DC_CLUSTER_SIZE, IDC_DC_FILE_SYSTEM, IDC_DC_FILE_SYSTEM_CAPTION, IDC_DC_CLUSTER_SIZE_CAPTION,
                   IDC_DC_FILE_SYSTEM_NOTE})
        if (CWnd* control = GetDlgItem(id)) control->ShowWindow(SW_HIDE);
    SetDlgItemText(IDC_DC_SIZE_LIMITS, "The size of a virtual disk is between 1 MB and 2048 MB.");
    SetDlgItemText(IDC_DC_SPACE_CAPTION, "Space for the new virtual disk:");
    SetDlgItemInt(IDC_DC_SIZE, 1);
    return TRUE;
}

// Runs at each activation, since the user may have gone back and changed the target. The size
// field is enabled first, so that a file target chosen after a device becomes editable again.
BOOL CDCSizePage::OnSetActive() {
    CWnd* size = GetDlgItem(IDC_DC_SIZE);
    if (size) size->EnableWindow(TRUE);
    if (CPropertySheet* sheet = GetSheet()) sheet->SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    DiskCreationRequest* request = Request();
    CWnd* output = GetDlgItem(IDC_DC_SPACE);
    if (request && output) {
        const BOOL device = request->m_nTargetKind == DISK_TARGET_DEVICE ? TRUE : FALSE;
        CLegacyDriverClient client;
        int mb = 0;
        const BOOL shown = client.ShowTargetSize(device, m_hWnd, output->m_hWnd,
                                                 device ? request->m_strDevicePath : request->m_strFilePath, &mb);
        // A device dictates the size, so the field is locked and shows the device's megabytes. If
        // the size could not be found it shows 0, which OnWizardNext refuses.
        if (device) {
            if (size) size->EnableWindow(FALSE);
            SetDlgItemInt(IDC_DC_SIZE, shown ? static_cast<UINT>(mb) : 0);
        }
    }
    return CPropertyPage::OnSetActive();
}

LRESULT CDCSizePage::OnWizardNext() {
    DiskCreationRequest* request = Request();
    if (!request) return -1;
    CString text;
    GetDlgItemText(IDC_DC_SIZE, text);
    // Text without a leading number gives 0 and is refused below, while "12abc" counts as 12. A
    // number too large for long saturates and fails the upper limit, so the later cast to int
    // cannot overflow. 2048 passes, 2049 does not.
    const long size = strtol(text.c_str(), nullptr, 10);
    if (size > kMaxSizeMb) {
        Message("Virtual Disk size is limited to 2GB (2048 MB). Please re-enter");
        return -1;
    }
    if (size <= 0) {
        Message("Virtual Disk size range is between 1MB and 2GB (2048 MB). Please re-enter");
        return -1;
    }
    request->m_nSize = static_cast<int>(size);
    return CPropertyPage::OnWizardNext();
}

// ---- creation ------------------------------------------------------------------------------------

CLegacyCreationFinishPage::CLegacyCreationFinishPage() : CTaskFinishPage(IDD_DC_FINISH) {}

CDiskCreatorWizard* CLegacyCreationFinishPage::Wizard() const {
    return dynamic_cast<CDiskCreatorWizard*>(GetSheet());
}

std::vector<std::string> CLegacyCreationFinishPage::TaskRows() {
    CDiskCreatorWizard* wizard = Wizard();
    if (!wizard) return {};
    // What the pages chose is fixed from here on: the worker reads the wizard data.
    wizard->m_Data.CopyFrom(wizard->m_Request);
    // The hash choice travels in the request's storage option. CreationWorker turns 1 into prf 1
    // and any other value into prf 0.
    wizard->m_Data.m_nHash = wizard->m_Request.m_nStorageOption;
    // The positions of these texts are the row numbers 0 to 5 that CreationThread, CreationWorker
    // and RecordCreated pass to MarkRow.
    return {"Requesting the Halvorn Driver Services", "Setting up creation parameters", "Creating device...",
            "Verifying device",
            "Formatting device and setting up sectors", "Finalising the clusters..."};
}

void CLegacyCreationFinishPage::SetTimerRunning(BOOL run) {
    // The exchange returns the former state, so only a real change posts a call: a second TRUE in
    // a row does nothing.
    if (m_bTimerRunning.exchange(run != FALSE) == (run != FALSE)) return;
    const HWND page = m_hWnd;
    hv::ui::PostToGuiThread([this, page, run] {
        // The page may be gone by the time the posted call runs, so the handle must still belong
        // to this object before a member is touched.
        if (!hv::ui::WidgetOf(page) || CWnd::FromHandlePermanent(page) != this) return;
        if (run)
            SetTimer(kProgressTimer, 500);
        else
            KillTimer(kProgressTimer);
    });
}

void CLegacyCreationFinishPage::OnTimer(UINT_PTR id) {
    // The progress timer only shows that the page is alive: the busy bar moves by itself.
    if (id == kProgressTimer) return;
    CTaskFinishPage::OnTimer(id);
}

// Blocks the worker until the user has answered, so the returned button can decide how the
// creation goes on.
int CLegacyCreationFinishPage::Message(const std::string& text, UINT type) {
    return CallOnGuiThread([&] { return AfxMessageBox(text.c_str(), type); });
}

void CLegacyCreationFinishPage::ShowLastError() {
    // The last error belongs to the thread that set it. It is read on the worker and set again on
    // the GUI thread, where the client reports it.
    const DWORD error = GetLastError();
    CallOnGuiThread([&] {
        SetLastError(error);
        CLegacyDriverClient client;
        client.ShowLastError(m_hWnd);
        return 0;
    });
}

void CLegacyCreationFinishPage::Work() {
    // Starts as a failure, so each early return before CreateVolume has delivered its result ends
    // as not created.
    m_nResult = -1;
    CreationThread();
    // The page's "Please wait" line gives way to how it ended.
    CDiskCreatorWizard* wizard = Wizard();
    // The posted call keeps only the pointer, so the text must still exist when that call runs.
    const char* ended = CreationEndedText(wizard && wizard->m_Data.m_nSize > 0, false, m_nResult == 0);
    const HWND page = m_hWnd;
    hv::ui::PostToGuiThread([this, page, ended] {
        if (!hv::ui::WidgetOf(page) || CWnd::FromHandlePermanent(page) != this) return;
        SetDlgItemText(1060, ended);
    });
}

void CLegacyCreationFinishPage::CreationThread() {
    CDiskCreatorWizard* wizard = Wizard();
    if (!wizard) return;
    CDiskWizardData& data = wizard->m_Data;
    if (data.m_nSize <= 0) return;
    {
        // This client serves only to report the state of the driver and is gone at the end of the
        // block; CreationWorker uses one of its own.
        CLegacyDriverClient client;
        const int opened = client.OpenDriver();
        // Only a device target of the 9x family needed the driver: creation goes on.
        if (opened == 1)
            ShowLastError();
        else if (opened != 0)
            CallOnGuiThread([&] {
                client.ShowResultMessage(m_hWnd, opened);
                return 0;
            });
    }
    MarkRow(0);
    WizardSleep(1000);
    // The pool must be open before CreationWorker starts and is closed only after it has returned,
    // whichever way it ended.
    if (randomPoolOpen() != 0) {
        // Without random bytes no key could be made.
        Message(Numbered(25035), MB_OK | MB_ICONERROR);
        return;
    }
    for (int row = 1; row < 6; ++row) ClearRow(row);
    CreationWorker(data);
    CallOnGuiThread([] {
        SetArrowCursor();
        return 0;
    });
    randomPoolClose();
}

void CLegacyCreationFinishPage::CreationWorker(CDiskWizardData& data) {
    MarkRow(1);
    WizardSleep(1000);
    CLegacyDriverClient client;
    const int32_t cipher = data.CipherId();
    const int32_t prf = data.m_nHash == 1 ? 1 : 0;
    // The cast comes before the multiplication because the largest size, 2048 * 1048576 =
    // 2147483648, is one more than a 32-bit int can hold.
    const int64_t sizeBytes = static_cast<int64_t>(data.m_nSize) * 1048576;

    CMountEntry entry;
    // The page's choice selects the name and the type recorded in the mount list. How the target
    // is prepared and written follows isDevice, which NormalizeVolumePath sets from the name
    // itself.
    const bool deviceChosen = data.m_nDevice == 1;
    entry.FileName = deviceChosen ? data.m_strDevicePath : data.m_strFilePath;
    entry.Size = static_cast<DWORD>(data.m_nSize);
    entry.Type = deviceChosen ? MOUNT_TYPE_DEVICE : MOUNT_TYPE_FILE;

    BOOL isDevice = FALSE;
    const std::string path = CLegacyDriverClient::NormalizeVolumePath(entry.FileName, &isDevice);
    CString password = data.m_strPassword;
    MarkRow(2);
    WizardSleep(500);

    std::string rawName;
    bool rawDefined = false;
    // Common exit of all paths from here on: it wipes the password copy and enables the quick
    // mount button again.
    auto end = [&] {
        Wipe(password);
        CallOnGuiThread([this] {
            SetArrowCursor();
            if (CWnd* button = GetDlgItem(IDC_DC_QUICK_MOUNT)) button->EnableWindow(TRUE);
            return 0;
        });
    };
    // On a refusal rawDefined is still false, so there is no raw name to remove.
    if (!PrepareTarget(client, path, isDevice, &rawName, &rawDefined)) return end();

    MarkRow(3);
    WizardSleep(300);
    ShowSummary(sizeBytes, data.m_nAlgorithm);
    LegacyFormatParams params{};
    memset(params.volumeLabel, ' ', sizeof params.volumeLabel);
    CallOnGuiThread([] {
        SetStartingCursor();
        return 0;
    });
    SetTimerRunning(TRUE);
    const DWORD started = GetTickCount();
    // The allow-list names the device; the raw name stands for it while it is written.
    const int result = client.CreateVolume(path, isDevice, sizeBytes, LEGACY_VOLUME_HV10, password.c_str(), cipher,
                                           prf, &params, m_hWnd);
    const DWORD ended = GetTickCount();
    SetTimerRunning(FALSE);
    Wipe(password);
    m_nResult = result;
    MarkRow(4);
    WizardSleep(200);

    // Removing the raw name or reporting its failure may change the last error, so the value is
    // held across this step.
    const DWORD error = GetLastError();
    if (rawDefined && client.RemoveRawDevice(path, rawName) != 0) ShowLastError();
    SetLastError(error);

    if (result != 0) {
        ShowLastError();
        Message(Numbered(25036, {path}), MB_OK | MB_ICONERROR);
        // A failed creation removes the file at the path. A user who declined in PrepareTarget
        // never gets here, so that file stays.
        if (!isDevice) hv::files::RemoveFile(path);
        return end();
    }
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFF00 to 0x100 is
    // 0x200, or 512 ms.
    RecordCreated(entry, params, ended - started);
    end();
}

void CLegacyCreationFinishPage::ShowSummary(int64_t sizeBytes, int algorithm) {
    // The geometry the format will give the volume, computed as the writing computes it.
    LegacyFormatParams planned{};
    planned.totalSectors = static_cast<int32_t>(legacyFileSystemSectors(sizeBytes, LEGACY_VOLUME_HV10));
    fatParamsCompute(&planned);
    const std::string fs = "FAT" + std::to_string(planned.fatType);
    // Sectors have 512 bytes, so 8 sectors per cluster are passed on as 4096.
    const std::string cluster = ClusterSizeText(planned.sectorsPerCluster * 512);
    const std::string algorithmText = AlgorithmText(algorithm);
    const HWND page = m_hWnd;
    // The texts are captured by value because this function returns without waiting for the posted
    // call.
    hv::ui::PostToGuiThread([this, page, fs, cluster, algorithmText] {
        if (!hv::ui::WidgetOf(page) || CWnd::FromHandlePermanent(page) != this) return;
        ShowCreationSummary(*this, fs, cluster, algorithmText);
    });
}

// Asks for consent and makes the target writable. False means that the user declined or a step
// failed, and the caller must then write nothing. rawDefined becomes true only once a raw name
// exists that the caller has to remove.
bool CLegacyCreationFinishPage::PrepareTarget(CLegacyDriverClient& client, const std::string& path,
                                              BOOL isDevice, std::string* rawName, bool* rawDefined) {
    if (isDevice) {
        if (Message(Numbered(25039, {"device", path, ""}), MB_YESNO | MB_ICONWARNING) != IDYES) return false;
        std::string win32Path;
        if (client.DefineRawDevice(path, rawName, &win32Path) != 0) {
            ShowLastError();
            return false;
        }
        *rawDefined = true;
    } else {
        // lstat does not follow links, so a link to a missing file counts as existing and is asked
        // about.
        struct stat st {};
        const bool exists = lstat(path.c_str(), &st) == 0;
        const int testError = exists ? 0 : errno;
        // Only a path that surely does not exist goes on without a question. A denied lookup gets
        // text 58; an existing file or another error gets 25038.
        if (exists || testError != ENOENT) {
            const bool denied = testError == EACCES;
            if (Message(Numbered(denied ? 58 : 25038, {path}), MB_YESNO | MB_ICONQUESTION) != IDYES) return false;
        }
        // A read-only file refuses the creation even to an administrator.
        const bool readOnly = exists && ((st.st_mode & S_IWUSR) == 0 ||
                                         (access(path.c_str(), R_OK | W_OK) != 0 && errno == EACCES));
        if (readOnly) {
            hv::files::UniqueFd fd;
            // Opened for reading only, since a file without write permission may refuse more. The
            // owner's read and write bits are added and the others kept: 0444 becomes 0644.
            const bool made = hv::files::OpenForWriting(path, O_RDONLY, 0, &fd) == ERROR_SUCCESS &&
                              hv::files::SetFileMode(fd.get(), (st.st_mode & 07777) | S_IRUSR | S_IWUSR) ==
                                  ERROR_SUCCESS;
            if (!made) {
                Message(Numbered(25037), MB_OK | MB_ICONERROR);
                return false;
            }
        }
    }
    return true;
}

void CLegacyCreationFinishPage::RecordCreated(const CMountEntry& entry, const LegacyFormatParams& params,
                                              DWORD milliseconds) {
    const std::string statistics = CreationStatistics(params, milliseconds);
    MarkRow(5);
    // Waits until the user closes the box, so the mount list changes only after that.
    Message(statistics, MB_OK | MB_ICONINFORMATION);
    // The new volume replaces every entry of its path.
    UpdateMountList([&entry](MountListSettings& record) {
        // Counts down because a removal shifts the later entries: going up, removing entry 1 would
        // move entry 2 into its place and skip it.
        for (int i = record.m_List.GetCount() - 1; i >= 0; --i)
            if (record.m_List.GetAt(i).FileName == entry.FileName) record.m_List.RemoveAt(i);
        record.m_List.Add(entry);
        record.Save();
    });
}

// ---- the sheet -------------------------------------------------------------------------------------

CDiskCreatorWizard::CDiskCreatorWizard(LPCTSTR caption, CWnd* parent, UINT select_page)
    : CTaskWizardSheet(caption, parent, select_page) {}

// The worker uses m_Data and the pages, which are destroyed after this body, so it must have
// finished first.
CDiskCreatorWizard::~CDiskCreatorWizard() { m_Finish.WaitForWorker(); }

namespace {
const FormEntry& CreatorFormEntry() {
    const FormEntry* entry = FindFormEntry("CDiskCreatorWizard");
    // An unregistered name falls back to the base sheet's entry, so the caption and GetFormEntry
    // have a valid entry either way.
    return entry ? *entry : BaseSheetFormEntry();
}
} // namespace

CBaseSheet* CDiskCreatorWizard::Create(CWnd* parent) {
    return new CDiskCreatorWizard(CreatorFormEntry().m_szCaption, parent, 0);
}

const FormEntry* CDiskCreatorWizard::GetFormEntry() const { return &CreatorFormEntry(); }

BOOL CDiskCreatorWizard::AddPages() {
    // The pages are members of the sheet, so their addresses stay valid for as long as it exists.
    hv::components::AddDiskCreationPages(*this, {&m_Main, &m_Volume, &m_Encrypt, &m_Password, &m_Size, &m_Finish});
    return TRUE;
}

} // namespace hv::legacy
