/*
 * Turns client calls into fixed-size records that go to the older driver and come back overwritten
 * with its answer. A device handle is kept only after the version check, so OpenDriver has to
 * succeed before Send is of use. Mounting asks the driver first and then defines the drive letter.
 * Dismounting locks the volume, releases its file system, asks the driver, and removes the letter
 * last. Device, letter and pipe calls go through the shared g_port. Failure reasons travel in the
 * thread's last error, which is why several methods save and restore it around later calls.
 */
#include "legacy/client/legacy_driver_client.h"

#include "legacy/client/legacy_volume.h"
#include "platform/files/changes.h"
#include "platform/files/dos_devices.h"
#include "platform/files/drives.h"
#include "platform/files/locations.h"
#include "platform/files/pipes.h"
#include "platform/kernel/host.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/utf16.h"
#include "platform/shell/shell_execute.h"
#include "platform/win32/device_io.h"
#include "platform/win32/mutex.h"
#include "platform/win32/version.h"
#include "volume/client/driver_client.h"
#include "volume/client/driver_connection.h"
#include "volume/secure_wipe.h"
#include "volume/client/volume_utils.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

using namespace legacy_driver;

namespace {

LegacyDriverPort g_real_port;
// Shared by every client in the process. A handle is closed through whichever port is set at that
// moment, so swap ports only while no client holds a device.
LegacyDriverPort* g_port = &g_real_port;

constexpr char kTitle[] = "Halvorn 1.0";
constexpr char kNoDriverText[] = "Halvorn has failed to communicate with Halvorn Driver Services";
constexpr DWORD kLockAttempts = 16;
constexpr DWORD kLockPause = 1000;

// Drive 0 gives "A:" and 25 gives "Z:". The range is not checked here, so callers must pass a
// valid drive index.
std::string DriveText(int drive) { return std::string(1, static_cast<char>('A' + drive)) + ":"; }

// The request's password overwritten with 0xFF bytes, then zeros.
void WipeBytes(void* bytes, size_t size) {
    hv::SecureFill(bytes, 0xFF, size);
    hv::SecureWipe(bytes, size);
}

// A path into a record's UTF-16 field: false (ERROR_FILENAME_EXCED_RANGE) when it does not
// fit whole, since a cut path would name another file.
bool PutPath(char16_t* field, const std::string& path) {
    const std::u16string wide = hv::utf16::FromUtf8(path);
    // The comparison is >= because one unit must stay free for the terminator: kPathChars - 1
    // units fit, kPathChars do not. Checking before the copy leaves the field untouched on
    // failure.
    if (wide.size() >= static_cast<size_t>(kPathChars)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // Clearing the whole field supplies the terminator and keeps remains of an earlier path out of
    // the record sent to the driver.
    memset(field, 0, kPathChars * sizeof(char16_t));
    memcpy(field, wide.data(), wide.size() * sizeof(char16_t));
    return true;
}

// A slot filled to its end has no terminator, so the scan is bounded. kListedPathBytes counts
// bytes, hence the division by 2 to get UTF-16 units.
std::string SlotText(const char16_t* slot) {
    size_t n = 0;
    while (n < kListedPathBytes / 2 && slot[n]) ++n;
    return hv::utf16::ToUtf8(std::u16string(slot, n));
}

} // namespace

// ---- the real port -------------------------------------------------------------------------------
HANDLE LegacyDriverPort::OpenControlDevice() {
    return CreateFile(kControlDeviceName, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}
HANDLE LegacyDriverPort::OpenVolume(const std::string& name) {
    return CreateFile(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
}
BOOL LegacyDriverPort::Control(HANDLE handle, DWORD code, void* input, DWORD inputSize, void* output,
                               DWORD outputSize, DWORD* returned) {
    // A synchronous DeviceIoControl needs somewhere to put its byte count, while callers of
    // Control may pass null for theirs. The local count serves both.
    DWORD n = 0;
    const BOOL ok = DeviceIoControl(handle, code, input, inputSize, output, outputSize, &n, nullptr);
    if (returned) *returned = n;
    return ok;
}
void LegacyDriverPort::Close(HANDLE handle) { CloseHandle(handle); }
namespace {
// A handle the port opened: closed through the port when its holder goes, unless handed on.
struct CloseThroughPort {
    // The handle may come from a replacement port and mean nothing to CloseHandle, so it has to go
    // back to the port.
    void operator()(HANDLE handle) const { g_port->Close(handle); }
};
using PortHandle = win32::BasicUniqueHandle<CloseThroughPort>;

// Raw-target names ("hvformat" and the process id) name only the device an allowed NT name
// stands for; nothing else can be named.
std::string AllowedDevicePath(const std::string& ntName) {
    // The whole name must match, ignoring ASCII case. The result is the path of the matching list
    // entry, not the caller's text, and an empty result means the name is not on the list.
    for (const hv::kernel::RawDevice& raw : hv::kernel::RawDeviceAllowList())
        if (hv::kernel::UpperAscii(raw.nt_name) == hv::kernel::UpperAscii(ntName)) return raw.path;
    return {};
}
bool IsDriveName(const std::string& name) {
    return name.size() == 2 && name[1] == ':' && isalpha(static_cast<unsigned char>(name[0]));
}
} // namespace

// Drive letters keep their target as given, while other names have theirs resolved through the
// allow-list. Removal resolves in the same way, so passing the same target as at definition yields
// the same path for the exact match.
BOOL LegacyDriverPort::DefineDosName(const std::string& name, const std::string& target, DosNameChange change) {
    DWORD flags = DDD_RAW_TARGET_PATH;
    if (change == DOS_NAME_REMOVE_EXACT) flags |= DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE;
    if (IsDriveName(name)) return DefineDosDevice(flags, name.c_str(), target.c_str());
    const std::string device = AllowedDevicePath(target);
    if (device.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND); // only the raw devices the host may open
        return FALSE;
    }
    return DefineDosDevice(flags, name.c_str(), device.c_str());
}
BOOL LegacyDriverPort::QueryDosName(const std::string& name) {
    char target[1040];
    return QueryDosDevice(name.c_str(), target, sizeof target) != 0;
}
void LegacyDriverPort::Pause(DWORD milliseconds) { Sleep(milliseconds); }
void LegacyDriverPort::Beep() { fputc('\a', stderr); }
BOOL LegacyDriverPort::OpenFolder(const std::string& url) {
    // ShellExecute returns a number dressed as a handle: values above 32 mean success, the rest
    // are error codes.
    return reinterpret_cast<intptr_t>(ShellExecute(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL)) > 32
               ? TRUE
               : FALSE;
}
BOOL LegacyDriverPort::CallPipe(const std::string& pipe, const std::string& request, std::string* reply) {
    char in[80] = {}, out[80] = {};
    // The request is cut to the 80-byte buffer. The one sent by DismountThroughService is far
    // shorter: "unmount 25" takes 10 bytes.
    const size_t n = request.size() < sizeof in ? request.size() : sizeof in;
    memcpy(in, request.data(), n);
    DWORD read = 0;
    if (!CallNamedPipe(pipe.c_str(), in, static_cast<DWORD>(n), out, sizeof out, &read, NMPWAIT_WAIT_FOREVER))
        return FALSE;
    // The byte count sets the length, because a reply that fills all 80 bytes has no terminator.
    reply->assign(out, read);
    return TRUE;
}

// Returning nullptr for the real port lets a caller hand the result straight back to restore what
// was there. The port is not owned, so it must outlive its use here.
LegacyDriverPort* SetLegacyDriverPort(LegacyDriverPort* port) {
    LegacyDriverPort* previous = g_port == &g_real_port ? nullptr : g_port;
    g_port = port ? port : &g_real_port;
    return previous;
}

int LegacyOsClass() { return OS_NT; }

void LegacyPause(DWORD milliseconds) { g_port->Pause(milliseconds); }

// ---- construction --------------------------------------------------------------------------------
void LegacyDriverHandles::CloseDevice() {
    // Marking the handle invalid makes repeated calls harmless, for instance an explicit Close
    // followed by the destructor's, and lets OpenDriver open the device again.
    if (device != INVALID_HANDLE_VALUE) g_port->Close(device);
    device = INVALID_HANDLE_VALUE;
}

void LegacyDriverHandles::Close() {
    CloseDevice();
    mutex.reset();
}

// m_handles refers to the client's own member, whose destructor closes the device and the mutex.
// The outcome of opening the driver is not kept, so later calls find out through OpenDriver or a
// failing Send.
CLegacyDriverClient::CLegacyDriverClient() : m_handles(m_ownHandles) { Init(); }

// The borrowed handles must outlive the client. Methods that go straight to Send, such as
// MountVolume and DismountDrive, expect OpenDriver to have succeeded on these handles beforehand.
CLegacyDriverClient::CLegacyDriverClient(LegacyDriverHandles& borrowed) : m_strTitle(kTitle), m_handles(borrowed) {}

CLegacyDriverClient::~CLegacyDriverClient() = default;

void CLegacyDriverClient::Init() {
    m_strTitle = kTitle;
    // The class is the NT family's whatever the system answers: only its branches are built.
    OSVERSIONINFO version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (!GetVersionEx(&version)) ReportError(25047);
    // The mutex is created per client and never waited on: its only use is to exist, so
    // finding it there already (every client after the first) is no failure.
    m_handles.mutex.reset(CreateMutex(nullptr, TRUE, m_strTitle.c_str()));
    // ReportError has an empty body, so construction goes on to OpenDriver in both of these cases.
    if (!m_handles.mutex) ReportError(25017);
    else if (GetLastError() == ERROR_ALREADY_EXISTS) ReportError(25018);
    OpenDriver();
}

int CLegacyDriverClient::OpenDriver() {
    // An open device has already passed the version check, so repeated calls cost nothing and
    // cannot replace the handle.
    if (m_handles.device != INVALID_HANDLE_VALUE) return 0;
    PortHandle device(g_port->OpenControlDevice());
    if (!device) return RESULT_WIN32_ERROR;
    uint32_t version = 0;
    DWORD returned = 0;
    if (!g_port->Control(device.get(), IOCTL_VERSION, &version, sizeof version, &version, sizeof version,
                         &returned))
        return RESULT_WIN32_ERROR;
    // Another generation's driver is never used: the next call asks again.
    if (version != kDriverVersion) return RESULT_WRONG_VERSION;
    // The handle is handed over only here. Until then the holder closes it through the port on the
    // failure returns above.
    m_handles.device = device.release();
    return 0;
}

// The same buffer is input and output, so the answer replaces the request. TRUE means only that
// the call went through. Where a record has a result field, the driver's verdict is there and must
// be checked separately.
BOOL CLegacyDriverClient::Send(DWORD code, void* record, DWORD size) {
    DWORD returned = 0;
    return g_port->Control(m_handles.device, code, record, size, record, size, &returned);
}

// ---- mounting ------------------------------------------------------------------------------------
BOOL CLegacyDriverClient::MountVolume(DWORD driveCode, const std::string& path, int cache, const char* password,
                                      BOOL openExplorer) {
    BOOL isDevice = FALSE;
    m_strWorkPath = NormalizeVolumePath(path, &isDevice);
    MountRequest* request = &m_mountRequest;
    // The record is a member reused by later mounts, so a previous result or path must not leak
    // into this request.
    memset(request, 0, sizeof *request);
    if (!PutPath(request->path, m_strWorkPath)) {
        ShowLastError(nullptr);
        return FALSE;
    }
    const int drive = DriveFromCode(driveCode);
    request->drive = drive;
    request->cache = cache;
    request->mountTime = static_cast<int32_t>(time(nullptr));
    // A null password counts as empty, and no more than kLegacyPasswordMax bytes are read or sent.
    // The length travels in its own field.
    const size_t length = password ? strnlen(password, kLegacyPasswordMax) : 0;
    if (length) memcpy(request->password, password, length);
    request->passwordLength = static_cast<int32_t>(length);

    const BOOL sent = Send(IOCTL_MOUNT, request, sizeof *request);
    // Read before the wipe, which could change it. The wipe comes before both failure checks
    // because the record outlives this call and can be read through LastMountRequest.
    const DWORD error = GetLastError();
    WipeBytes(request->password, sizeof request->password);
    if (!sent) {
        SetLastError(error);
        ShowLastError(nullptr);
        return FALSE;
    }
    if (request->result != RESULT_OK) {
        ShowResultMessage(nullptr, request->result);
        return FALSE;
    }
    // The letter is tied to the driver's device of the same drive: for drive 3, "D:" points to the
    // prefix followed by "D". DismountDrive must build the identical target to remove it.
    std::string target = kVolumeDevicePrefix;
    target += static_cast<char>('A' + drive);
    if (!g_port->DefineDosName(DriveText(drive), target, LegacyDriverPort::DOS_NAME_DEFINE)) {
        // A volume no letter reaches would stay mounted unseen: take it away again.
        const DWORD defineError = GetLastError();
        DismountRequest undo{0, drive};
        Send(IOCTL_DISMOUNT, &undo, sizeof undo);
        SetLastError(defineError);
        return FALSE;
    }
    // The volume is mounted and has its letter by now, so a folder window that fails to open does
    // not change the result.
    if (openExplorer) g_port->OpenFolder("file://" + DriveText(drive) + "\\");
    if (m_bBeepAfterMount == 1) g_port->Beep();
    return TRUE;
}

// ---- lists ---------------------------------------------------------------------------------------
BOOL CLegacyDriverClient::ListMountedVolumes(LegacyTextList& letters, LegacyCodeList& codes, LegacyTextList& paths) {
    if (OpenDriver() != 0) {
        ShowVolumeMessage(nullptr, 0, kNoDriverText, m_strTitle.c_str(), VOLUME_MB_OK);
        return FALSE;
    }
    auto list = std::make_unique<MountList>();
    memset(list.get(), 0, sizeof *list);
    if (!Send(IOCTL_LIST, list.get(), sizeof *list)) {
        ShowLastError(nullptr);
        return FALSE;
    }
    BuildDriveLists(letters, codes, paths, list->mask, LEGACY_LIST_MOUNTED, list.get());
    return TRUE;
}

BOOL CLegacyDriverClient::ListLogicalDrives(LegacyTextList& letters, LegacyCodeList& codes, LegacyTextList& paths) {
    // Zero is how GetLogicalDrives reports failure. The caller's lists are then left as they were.
    const DWORD mask = GetLogicalDrives();
    if (mask == 0) return FALSE;
    // Despite the method's name, the lists receive letters that are not in use. Free mode never
    // reads the mount list, so null is fine.
    BuildDriveLists(letters, codes, paths, mask, LEGACY_LIST_FREE, nullptr);
    return TRUE;
}

// In mounted mode the three lists run in parallel, so entry n of each describes the same drive:
// mask 0x18 has bits 3 and 4 set and gives "D:" and "E:". In free mode paths stays empty.
void CLegacyDriverClient::BuildDriveLists(LegacyTextList& letters, LegacyCodeList& codes, LegacyTextList& paths,
                                          DWORD mask, int mode, MountList* list) {
    letters.clear();
    codes.clear();
    paths.clear();
    for (int i = 0; i < kDrives; ++i) {
        const bool set = (mask >> i) & 1;
        if (mode == LEGACY_LIST_MOUNTED) {
            if (!set) continue;
            letters.push_back(DriveText(i));
            paths.push_back(list ? SlotText(list->paths[i]) : std::string());
            codes.push_back(DriveCode(i, true));
        } else if (i >= 3 && !set) {
            letters.push_back(DriveText(i));
            codes.push_back(DriveCode(i, false));
        }
    }
}

// ---- dismounting ---------------------------------------------------------------------------------
BOOL CLegacyDriverClient::LockVolume(int drive, HANDLE* volume, DWORD* error, int* result) {
    const std::string name = "\\\\.\\" + DriveText(drive);
    // Two passes of 16 attempts with a one-second pause between them make at most 32 tries. Each
    // try opens a fresh handle, and a refused one is closed before the next.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass) g_port->Pause(kLockPause);
        for (DWORD attempt = 0; attempt < kLockAttempts; ++attempt) {
            PortHandle handle(g_port->OpenVolume(name));
            if (!handle) {
                *error = GetLastError();
                *result = RESULT_WIN32_ERROR;
                return FALSE;
            }
            DWORD returned = 0;
            // The open handle is handed to the caller because the lock lasts only as long as that
            // handle does.
            if (g_port->Control(handle.get(), FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned)) {
                *volume = handle.release();
                return TRUE;
            }
            const DWORD lockError = GetLastError();
            // Access denied is taken to mean that the volume is in use, which may pass, so only
            // that is retried. Other errors end the attempt at once.
            if (lockError != ERROR_ACCESS_DENIED) {
                *error = lockError;
                *result = RESULT_WIN32_ERROR;
                return FALSE;
            }
        }
    }
    *error = 0;
    *result = RESULT_NOT_LOCKED;
    // Error 0 together with RESULT_NOT_LOCKED separates a volume still in use from a failed call,
    // so callers that show Win32 texts stay quiet for it.
    return FALSE;
}

BOOL CLegacyDriverClient::DismountDrive(int drive, DWORD* error, int* result) {
    DWORD ignoredError = 0;
    int ignoredResult = 0;
    // Null outputs are redirected to locals because LockAndDismount and the code below write
    // through both pointers unchecked.
    if (!error) error = &ignoredError;
    if (!result) result = &ignoredResult;
    // The file system must let go before the driver drops the volume. The letter goes last, so a
    // volume the driver refuses to dismount keeps its letter.
    if (!LockAndDismount(drive, error, result)) return FALSE;

    DismountRequest request{0, drive};
    if (!Send(IOCTL_DISMOUNT, &request, sizeof request)) {
        *error = GetLastError();
        *result = RESULT_WIN32_ERROR;
        return FALSE;
    }
    if (request.result != RESULT_OK) {
        // The volume is still there: whoever asked must see that it is.
        *result = request.result;
        return FALSE;
    }
    // The driver has already dropped the volume here, so a failure from this step concerns the
    // letter and not the volume.
    if (!g_port->DefineDosName(DriveText(drive), std::string(kVolumeDevicePrefix) + static_cast<char>('A' + drive),
                               LegacyDriverPort::DOS_NAME_REMOVE_EXACT)) {
        *error = GetLastError();
        *result = RESULT_WIN32_ERROR;
        return FALSE;
    }
    return TRUE;
}

BOOL CLegacyDriverClient::LockAndDismount(int drive, DWORD* error, int* result) {
    *error = 0;
    *result = RESULT_OK;
    HANDLE locked = INVALID_HANDLE_VALUE;
    if (!LockVolume(drive, &locked, error, result)) return FALSE;
    // Holding the handle until return keeps the lock across both control calls. TRUE from this
    // method means the lock was obtained; the answers of those calls do not affect it.
    const PortHandle volume(locked);
    DWORD returned = 0;
    g_port->Control(volume.get(), FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned);
    g_port->Control(volume.get(), IOCTL_RELEASE_VOLUME, nullptr, 0, nullptr, 0, &returned);
    return TRUE;
}

BOOL CLegacyDriverClient::DismountAll(HWND owner, DWORD* error, int* result) {
    DWORD ignoredError = 0;
    int ignoredResult = 0;
    if (!error) error = &ignoredError;
    if (!result) result = &ignoredResult;
    auto list = std::make_unique<MountList>();
    memset(list.get(), 0, sizeof *list);
    if (!Send(IOCTL_LIST, list.get(), sizeof *list)) {
        *error = GetLastError();
        *result = RESULT_WIN32_ERROR;
        return FALSE;
    }
    BOOL all = TRUE;
    // One failing drive does not stop the rest, and an empty mask yields TRUE. Both outputs are
    // reset for each drive, so they describe the last one tried; only the returned value covers
    // the whole run.
    for (int i = 0; i < kDrives; ++i) {
        if (!((list->mask >> i) & 1)) continue;
        if (!DismountDrive(i, error, result)) {
            all = FALSE;
            if (*result == RESULT_WIN32_ERROR) {
                // ShowLastError reads the thread's last error, which closing handles may have
                // changed since the failure, so the saved code is put back first.
                SetLastError(*error);
                ShowLastError(owner);
            }
        }
    }
    return all;
}

BOOL CLegacyDriverClient::DismountDriveShowingError(HWND owner, int drive) {
    DWORD error = 0;
    int result = 0;
    const BOOL ok = DismountDrive(drive, &error, &result);
    // Only Win32 failures get a box. A volume still in use or a refusal by the driver is reported
    // by FALSE alone.
    if (!ok && result == RESULT_WIN32_ERROR) {
        SetLastError(error);
        ShowLastError(owner);
    }
    return ok;
}

BOOL CLegacyDriverClient::DismountAllShowingError(HWND owner) {
    DWORD error = 0;
    int result = 0;
    // DismountAll already shows its per-drive Win32 failures over the owner window, so the two
    // outputs are dropped.
    return DismountAll(owner, &error, &result);
}

BOOL CLegacyDriverClient::ClearPasswordCache() {
    if (OpenDriver() != 0) {
        ShowVolumeMessage(nullptr, 0, kNoDriverText, m_strTitle.c_str(), VOLUME_MB_OK);
        return FALSE;
    }
    DWORD returned = 0;
    if (!g_port->Control(m_handles.device, IOCTL_WIPE_CACHE, nullptr, 0, nullptr, 0, &returned)) {
        ShowLastError(nullptr);
        return FALSE;
    }
    return TRUE;
}

BOOL CLegacyDriverClient::TestVolumeOpen(const std::string& path, OpenTest* record) {
    OpenTest local{};
    if (!record) record = &local;
    memset(record, 0, sizeof *record);
    // The path is sent as given. Floppy names and missing extensions must have been resolved with
    // NormalizeVolumePath beforehand.
    if (!PutPath(record->path, path)) return FALSE;
    // A sharing violation means the target exists but is in use, so it counts as openable.
    // FillPartitionList therefore keeps busy partitions in its list.
    if (!Send(IOCTL_OPEN_TEST, record, sizeof *record)) return GetLastError() == ERROR_SHARING_VIOLATION;
    return TRUE;
}

// ---- messages ------------------------------------------------------------------------------------
std::string CLegacyDriverClient::ResultMessageText(int code) {
    // Codes our own driver keeps silent (0, 17, 100) are unknown ones of this driver.
    const int id = code == 0 || code == 17 || code == 100 ? 25027 : DriverClientMessageId(code, false);
    // For these codes the text comes from the thread's last error, so nothing that may change it
    // should run between the failure and this call.
    if (id == -1) return win32::ErrorText(GetLastError());
    const char* own = LoadText(static_cast<unsigned>(id));
    // This client's own text wins, then the driver client's, and an id unknown to both gives an
    // empty pattern.
    std::string pattern = *own ? own : (DriverClientMessageText(static_cast<unsigned>(id)) ?: "");
    if (id == 25056) return FormatMessageText(pattern, {kDriverVersionText});
    // The unknown-code text names the number: code 17 maps to 25027 and gets "17" inserted.
    if (id == 25027) return FormatMessageText(pattern, {std::to_string(code)});
    return pattern;
}

void CLegacyDriverClient::ShowResultMessage(HWND owner, int code) {
    // Win32 failures take the ShowLastError route, which stays silent for a non-interactive
    // client. Driver results below are shown regardless of that setting.
    if (DriverClientMessageId(code, false) == -1) {
        ShowLastError(owner);
        return;
    }
    const std::string text = ResultMessageText(code);
    ShowVolumeMessage(owner, 0, text.c_str(), m_strTitle.c_str(), VOLUME_MB_ICONERROR);
}

void CLegacyDriverClient::ShowLastError(HWND owner) {
    if (!m_bInteractive) return;
    const std::string text = win32::ErrorText(GetLastError());
    ShowVolumeMessage(owner, 0, text.c_str(), nullptr, VOLUME_MB_OK);
}

BOOL CLegacyDriverClient::FormatLastError(char* buffer, size_t size) {
    if (!buffer || !size) return FALSE;
    const std::string text = win32::ErrorText(GetLastError());
    // A text too long for the buffer is cut but still terminated. An empty text leaves an empty
    // string and makes the method answer FALSE.
    snprintf(buffer, size, "%s", text.c_str());
    return text.empty() ? FALSE : TRUE;
}

const char* CLegacyDriverClient::LoadText(unsigned id) { return LoadResourceText(id); }

const char* CLegacyDriverClient::LoadTexts(const unsigned ids[4]) {
    // The returned pointer stays valid until the same thread calls this again, and the caller must
    // not free it. Joined text beyond 1023 bytes is cut.
    static thread_local char buffer[1024];
    std::string all;
    // The first id is loaded even when it is 0. A later 0 is skipped rather than ending the list,
    // so ids a, 0, b, 0 give the texts of a and b.
    for (int i = 0; i < 4; ++i)
        if (i == 0 || ids[i]) all += LoadResourceText(ids[i]);
    snprintf(buffer, sizeof buffer, "%s", all.c_str());
    return buffer;
}

// ---- paths and devices ---------------------------------------------------------------------------
std::string CLegacyDriverClient::NormalizeVolumePath(const std::string& path, BOOL* isDevice, const char* extension) {
    std::string text = path;
    if (text == "Floppy (A:)") text = "\\Device\\Floppy0";
    else if (text == "Floppy (B:)") text = "\\Device\\Floppy1";
    // Seven characters are exactly the length of "\Device", compared without regard to case. The
    // floppy names are replaced first so that they are recognised as devices too.
    std::string upper = text.substr(0, 7);
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    const BOOL device = upper == "\\DEVICE" ? TRUE : FALSE;
    if (isDevice) *isDevice = device;
    // A dot anywhere in the path counts, even in a folder name: "C:\vol" becomes "C:\vol.HVD" by
    // default, while "C:\my.dir\vol" stays as it is.
    if (!device && text.find('.') == std::string::npos) text += extension;
    return text;
}

int CLegacyDriverClient::DefineRawDevice(const std::string& device, std::string* dosName, std::string* win32Path) {
    // Process 1234 gets "hvformat1234", opened as "\\.\hvformat1234". The name is the same for
    // every call in a process, so it serves one raw device at a time. Both outputs are filled even
    // when the definition fails.
    const std::string name = "hvformat" + std::to_string(static_cast<unsigned long>(getpid()));
    if (dosName) *dosName = name;
    if (win32Path) *win32Path = "\\\\.\\" + name;
    return g_port->DefineDosName(name, device, LegacyDriverPort::DOS_NAME_DEFINE) ? 0 : 1;
}

int CLegacyDriverClient::RemoveRawDevice(const std::string& device, const std::string& dosName) {
    // The device must be the one given to DefineRawDevice, since only an exact match is removed.
    return g_port->DefineDosName(dosName, device, LegacyDriverPort::DOS_NAME_REMOVE_EXACT) ? 0 : 1;
}

int CLegacyDriverClient::FillPartitionList(LegacyTextList& items, const char* format) {
    for (int disk = 0; disk < 64; ++disk) {
        bool diskEnds = false;
        for (int partition = 1; partition <= 4 && !diskEnds; ++partition) {
            // The format is the caller's text: its numbers go in without printf.
            const std::string name = FormatMessageText(format, {std::to_string(disk), std::to_string(partition)});
            if (TestVolumeOpen(name, nullptr)) {
                items.push_back(name);
            } else {
                // A missing first partition ends the whole search, while a later gap ends only
                // that disk. If disk 0 has partitions 1, 2 and 4, disk 1 has partition 1 and disk
                // 2 has none, three names are added. The count includes entries the caller already
                // had in items.
                if (partition == 1) return static_cast<int>(items.size());
                diskEnds = true;
            }
        }
    }
    return static_cast<int>(items.size());
}

int CLegacyDriverClient::FillFloppyList(LegacyTextList& items) {
    // These texts are turned back into device names by NormalizeVolumePath, so both places must
    // change together.
    if (g_port->QueryDosName("A:")) items.push_back("Floppy (A:)");
    if (g_port->QueryDosName("B:")) items.push_back("Floppy (B:)");
    return static_cast<int>(items.size());
}

// ---- volumes -------------------------------------------------------------------------------------
int CLegacyDriverClient::CreateVolume(const std::string& target, BOOL isDevice, int64_t sizeBytes, int32_t volumeType,
                                      const char* password, int32_t cipherId, int32_t prfSelector,
                                      LegacyFormatParams* params, HWND) {
    char label[11];
    // The label is copied by length and no terminator is added. params is read at once and must
    // not be null.
    memcpy(label, params->volumeLabel, sizeof label);
    return legacyCreateVolume(target, isDevice != FALSE, sizeBytes, volumeType, password, cipherId, prfSelector,
                              params, label);
}

BOOL CLegacyDriverClient::ChangePassword(const std::string& path, const char* oldPassword, const char* newPassword) {
    BOOL isDevice = FALSE;
    const std::string target = NormalizeVolumePath(path, &isDevice);
    BeginWait();
    const BOOL ok = legacyChangePassword(target, isDevice != FALSE, oldPassword, newPassword);
    // Restoring the cursor may change the last error, which tells the caller why the password
    // change failed.
    const DWORD error = GetLastError();
    EndWait();
    SetLastError(error);
    return ok;
}

// ---- small helpers -------------------------------------------------------------------------------
BOOL CLegacyDriverClient::IsAdministrator() { return ::IsAdministrator() ? TRUE : FALSE; }

void CLegacyDriverClient::BeginWait() {
    SetBusyCursor();
    m_bWaiting = true;
}
void CLegacyDriverClient::EndWait() {
    SetArrowCursor();
    m_bWaiting = false;
}
void CLegacyDriverClient::ShowStartingCursor() { SetStartingCursor(); }

void* CLegacyDriverClient::Allocate(size_t size) {
    // malloc(0) may return null, so asking for at least one byte makes null mean only that memory
    // ran out. ReportError does not stop the call, so the caller must check for null and releases
    // the block with free.
    void* block = malloc(size ? size : 1);
    if (!block) ReportError(25007);
    return block;
}

void CLegacyDriverClient::WideToAnsiInPlace(char16_t* text) { NarrowInPlace(text); }
void CLegacyDriverClient::AnsiToWideInPlace(char* text, size_t bufferBytes) { ::AnsiToWideInPlace(text, bufferBytes); }

std::string CLegacyDriverClient::LowerCase(const std::string& text) {
    std::string out = text;
    // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the cast.
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// ---- the service program and the COM call shape --------------------------------------------------
void CLegacyDriverClient::DismountThroughService(DWORD driveCode) {
    const int drive = DriveFromCode(driveCode);
    std::string reply;
    if (!g_port->CallPipe(kServicePipeName, "unmount " + std::to_string(drive), &reply)) {
        ShowLastError(nullptr);
        return;
    }
    char word[81] = {};
    int code = 0;
    unsigned long error = 0;
    // The reply must hold a word, a result code and a Win32 error, as in "- 1 5". The width of 80
    // leaves room for the terminator in the 81-byte buffer.
    if (sscanf(reply.c_str(), "%80s %d %lu", word, &code, &error) != 3) {
        // A reply that is not the service's own never counts as a dismount.
        SetLastError(ERROR_INVALID_DATA);
        ShowLastError(nullptr);
        return;
    }
    // Only the first character decides: a leading '-' means failure, anything else means the
    // service dismounted the volume.
    if (word[0] != '-') {
        g_port->Beep();
        return;
    }
    // A code other than RESULT_WIN32_ERROR is a verdict on the volume and is shown as it stands.
    // When a system call failed in the service, the dismount is tried again from this process.
    if (code != RESULT_WIN32_ERROR) {
        ShowResultMessage(nullptr, code);
        return;
    }
    DWORD ownError = 0;
    int result = 0;
    DismountDrive(drive, &ownError, &result);
    SetLastError(ownError);
    ShowLastError(nullptr);
}

HRESULT CLegacyDriverClient::MountFromStrings(DWORD driveCode, BSTR path, int, BSTR password) {
    if (OpenDriver() != 0) return E_FAIL;
    // The length comes from the BSTR itself, and a null string counts as an empty path.
    const std::string narrowPath = path ? hv::utf16::ToUtf8(std::u16string(path, SysStringLen(path))) : std::string();
    // Every copy of the password is wiped once passed on.
    std::u16string widePassword = password ? std::u16string(password, SysStringLen(password)) : std::u16string();
    std::string narrowPassword = hv::utf16::ToUtf8(widePassword);
    WipeBytes(widePassword.data(), widePassword.size() * sizeof(char16_t));
    // The caller's string is wiped in place, so it is all zeros after the call. Its size is taken
    // in bytes: 8 characters occupy 16.
    if (password) WipeBytes(password, SysStringByteLen(password));
    const BOOL ok = MountVolume(driveCode, narrowPath, 0, narrowPassword.c_str(), FALSE);
    WipeBytes(narrowPassword.data(), narrowPassword.size());
    // The HRESULT does not say why a mount failed. When the driver refused it, its own code can
    // still be read through LastMountRequest.
    return ok ? S_OK : E_FAIL;
}
