/*
 * Opens the disk driver's control device, installing and starting its service when needed, and
 * carries mount, dismount and query requests to it. ConnectDriver stores the handle in the module
 * state g, and SendToDriver uses that one handle, so a successful ConnectDriver has to come before
 * the volume operations. A request is a fixed-size record that goes out with the parameters and
 * comes back with the driver's answer. A completed mount or dismount is then announced to the
 * registered drive listeners. FinishNtfsVolume chains the pieces: it mounts a new volume, runs
 * mkntfs on it and dismounts it again.
 */
#include "volume/client/driver_connection.h"
#include "platform/files/drives.h"
#include "platform/files/files.h"
#include "platform/files/locations.h"
#include "platform/kernel/install.h"
#include "platform/kernel/utf16.h"
#include "platform/services/com_servers.h"
#include "platform/services/services.h"
#include "platform/win32/device_io.h"
#include "platform/win32/mutex.h"
#include "volume/client/mount_request.h"
#include "volume/client/creation.h"
#include "volume/secure_wipe.h"
#include "volume/client/volume_utils.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr char kServiceName[] = "marrowin";
constexpr char kDriverFile[] = "marrowin.sys";

struct ModuleState {
    // Shared by the requests below. It is INVALID_HANDLE_VALUE while disconnected, which
    // DisconnectDriver and ConnectDriver test for.
    HANDLE driver = INVALID_HANDLE_VALUE;
    int os_kind = OS_NT;
    int major = 5, minor = 1;
    HINSTANCE instance = nullptr;
    HANDLE instance_mutex = nullptr;
    std::string user_guide;
    std::string driver_folder; // "" = the program's folder
} g;
std::once_flag g_initialised;

// Guards both the listener map and the next id.
std::mutex g_listeners_lock;
std::map<int, DriveChangeListener> g_listeners;
int g_next_listener = 1;

// Guards the loader only, not the static buffer that LoadResourceText returns.
std::mutex g_text_lock;
ResourceTextLoader g_text_loader;

// The file layer's CreateFile hands device names to the device client.
void EnsureDeviceClient() {
    // Run on the way to a device open as well as from InitVolumeApplication, so a device name also
    // works for a caller that comes before the start-up call.
    static std::once_flag once;
    std::call_once(once, [] { hv::files::SetDeviceOpener(win32::OpenDevice); });
}

HANDLE OpenDriverDevice() {
    EnsureDeviceClient();
    // Access 0 asks for neither reading nor writing, which is enough for a handle that only
    // carries control requests.
    return CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// A mount request record holds the password: whoever owns it, it is wiped when it goes, on
// every path (the password field with 0xFF bytes, then the whole record with zeros).
struct WipeMountRecord {
    void operator()(VolumeMountRequest* request) const {
        hv::SecureFill(request->szPassword, 0xFF, sizeof request->szPassword);
        hv::SecureWipeObject(*request);
        delete request;
    }
};
using MountRecord = std::unique_ptr<VolumeMountRequest, WipeMountRecord>;

// The capacity counts char16_t units including the terminator, so 4 units hold at most 3
// characters of plain text. A text that does not fit is refused whole and the output stays
// untouched; callers report that instead of sending a shortened path.
bool CopyWide(char16_t* out, size_t capacity, const std::string& text) {
    const std::u16string wide = hv::utf16::FromUtf8(text);
    if (wide.size() + 1 > capacity) return false;
    memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    return true;
}

// The same record serves as input and output, so after a success the caller reads the answer from
// the fields of the request it sent. On failure the reason is in GetLastError.
BOOL SendToDriver(DWORD code, void* record, DWORD size, DWORD* returned = nullptr) {
    DWORD n = 0;
    const BOOL ok = DeviceIoControl(g.driver, code, record, size, record, size, &n, nullptr);
    if (returned) *returned = n;
    return ok;
}

} // namespace

// ---- start-up and diagnostics ----------------------------------------------------------------------
void InitVolumeApplication(HINSTANCE instance) {
    // Every caller returns with the module set up (see the header); what the first call
    // stores is only read afterwards, by the thread that drives the volume operations.
    std::call_once(g_initialised, [instance] {
        // Only the first call's instance is kept; later calls skip the whole block.
        g.instance = instance;
        g.os_kind = OS_NT;
        g.major = 5; // the same fixed record the settings layer reports: NT 5.1
        g.minor = 1;
        g.user_guide = win32::ProgramFolder() + "/Marrowin User Guide.pdf";
        g.instance_mutex = CreateMutex(nullptr, TRUE, nullptr);
        EnsureDeviceClient();
        // Registers the last stage of creating an NTFS volume, so that the creation code can reach
        // the mounting and formatting done here.
        SetNtfsFinishFunction(FinishNtfsVolume);
    });
}

// Does not return. std::exit does not unwind the stack, so destructors of the callers' local
// objects do not run.
void FatalErrorExit(unsigned textId) {
    fputc('\a', stderr);
    ShowVolumeMessage(nullptr, textId, nullptr, nullptr, VOLUME_MB_ICONERROR);
    std::exit(1);
}

void* AllocOrDie(size_t size) {
    // malloc(0) may return null without being out of memory. Asking for at least one byte makes
    // null mean failure and nothing else. The block is released with free.
    void* p = malloc(size ? size : 1);
    if (!p) FatalErrorExit(25007);
    return p;
}

DWORD ShowLastWin32Error(HWND window) {
    // Read first, because building and showing the message may change the thread's last error. The
    // same code is returned to the caller.
    const DWORD error = GetLastError();
    ShowVolumeMessage(window, 0, win32::ErrorText(error).c_str(), nullptr, VOLUME_MB_ICONERROR);
    return error;
}

// Returns the previous loader so that a caller can put it back later.
ResourceTextLoader SetResourceTextLoader(ResourceTextLoader loader) {
    std::lock_guard<std::mutex> lock(g_text_lock);
    ResourceTextLoader old = std::move(g_text_loader);
    g_text_loader = std::move(loader);
    return old;
}

// The pointer refers to one static buffer: the next call overwrites it, and a caller that needs
// the text longer must copy it. Texts are cut to 255 bytes, and without a loader the result is "".
const char* LoadResourceText(unsigned id) {
    static char buffer[256];
    std::string text;
    {
        std::lock_guard<std::mutex> lock(g_text_lock);
        // The loader runs with the lock held, and the mutex is not recursive, so a loader must not
        // call LoadResourceText or SetResourceTextLoader itself.
        if (g_text_loader) text = g_text_loader(id);
    }
    snprintf(buffer, sizeof buffer, "%s", text.c_str());
    return buffer;
}

void WideToAnsiInPlace(char16_t* text) {
    size_t n = 0;
    while (text[n]) ++n;
    const std::string utf8 = hv::utf16::ToUtf8(std::u16string(text, n));
    char* out = reinterpret_cast<char*>(text);
    // UTF-8 may need more room than the wide text had, and only the n + 1 units up to the
    // terminator are known to exist. One euro sign takes 3 + 1 bytes and fits the 4 available; two
    // take 6 + 1 and exceed 6, so the result becomes empty rather than overrunning.
    if (utf8.size() + 1 > (n + 1) * sizeof(char16_t)) {
        out[0] = 0;
        return;
    }
    memcpy(out, utf8.c_str(), utf8.size() + 1);
}

void AnsiToWideInPlace(char* text, size_t buffer_bytes) {
    // The conversion makes a separate copy, so the source may be overwritten afterwards.
    // buffer_bytes is the size of the whole buffer, not the text length: "abc" needs 8 bytes. If
    // the room is too small, the text becomes an empty wide string.
    const std::u16string wide = hv::utf16::FromUtf8(text);
    if ((wide.size() + 1) * sizeof(char16_t) > buffer_bytes) {
        if (buffer_bytes >= 2) memset(text, 0, 2);
        return;
    }
    memcpy(text, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
}

HANDLE GetInstanceMutex() { return g.instance_mutex; }
HANDLE GetDriverHandle() { return g.driver; }
int GetOperatingSystemKind() { return g.os_kind; }
std::string GetUserGuidePath() { return g.user_guide; }

// ---- driver connection ----------------------------------------------------------------------------------
std::string SetDriverFileFolder(const std::string& folder) {
    std::string old = g.driver_folder;
    g.driver_folder = folder;
    return old;
}

// May be called repeatedly: the handle is reset after closing, so a second call closes nothing.
void DisconnectDriver() {
    if (g.driver != INVALID_HANDLE_VALUE) CloseHandle(g.driver);
    g.driver = INVALID_HANDLE_VALUE;
}

int InstallDriverService() {
    const std::string folder = g.driver_folder.empty() ? win32::ProgramFolder() : g.driver_folder;
    const std::string file = (folder.empty() ? std::string(".") : folder) + "/" + kDriverFile;
    struct stat st;
    // Checked before the service manager is involved, so that a missing driver file gets its own
    // message. Both results of 100 from here mean that the user has already been told why.
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        ShowVolumeMessage(nullptr, 25081, nullptr, nullptr, VOLUME_MB_ICONERROR);
        return 100;
    }
    const int result = StartKernelDriverService(folder, kServiceName, kDriverFile, SERVICE_DEMAND_START, false);
    if (result == 100) ShowVolumeMessage(nullptr, 25082, nullptr, nullptr, VOLUME_MB_ICONERROR);
    return result;
}

// Copies the driver, and if given the COM library, to the install folders, then creates and starts
// the service. Returns 0 when it runs, 100 when the service manager denies access, and 1 for other
// failures, with the cause in the last error. keep_record makes the service entry permanent and
// accepts one that already exists or runs; without it an existing entry is a failure.
int StartKernelDriverService(const std::string& folder, const char* service_name, const char* module_file,
                             DWORD start_type, bool keep_record, const char* com_library) {
    SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return GetLastError() == ERROR_ACCESS_DENIED ? 100 : 1;
    // Installing puts the files where only root can write; the service starts them from there.
    struct stat st;
    const std::string file = (folder.empty() ? std::string(".") : folder) + "/" + module_file;
    int err = hv::kernel::InstallFile(file, hv::kernel::DriverInstallDir(), module_file, false);
    // A running host is joined, not replaced: its program stays as it is (a new one is
    // installed when no host runs).
    const std::string host = folder + "/kernel-host";
    // A missing kernel-host file is not an error; the step is skipped and the installation goes
    // on.
    if (!err && stat(host.c_str(), &st) == 0 && !hv::services::KernelHostRunning())
        err = hv::kernel::InstallFile(host, hv::kernel::HostInstallDir(), "kernel-host", true);
    if (!err && com_library)
        err = hv::kernel::InstallFile((folder.empty() ? std::string(".") : folder) + "/" + com_library,
                                      hv::kernel::HostInstallDir(), com_library, false);
    // InstallFile reports errno values, which are translated here so that callers find a Win32
    // code in GetLastError.
    if (err) {
        CloseServiceHandle(manager);
        SetLastError(win32::ErrorFromErrno(err));
        return 1;
    }
    if (com_library) {
        const HRESULT registered = hv::services::RegisterComLibrary(com_library);
        if (FAILED(registered)) {
            CloseServiceHandle(manager);
            // An HRESULT with 0x8007 in its upper half wraps a Win32 error, which is unpacked:
            // 0x80070005 becomes 5, access denied. Other failures have no such code and are
            // reported as ERROR_INVALID_FUNCTION.
            SetLastError((static_cast<DWORD>(registered) >> 16) == 0x8007 ? static_cast<DWORD>(HRESULT_CODE(registered))
                                                                      : ERROR_INVALID_FUNCTION);
            return 1;
        }
    }
    const std::string image = hv::kernel::DriverInstallDir() + "/" + module_file;
    SC_HANDLE service = CreateService(manager, service_name, service_name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                      start_type, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
    if (!service && keep_record && GetLastError() == ERROR_SERVICE_EXISTS)
        service = OpenService(manager, service_name, SERVICE_ALL_ACCESS);
    if (!service) {
        CloseServiceHandle(manager);
        return 1;
    }
    BOOL started = StartService(service, 0, nullptr);
    if (!started && keep_record && GetLastError() == ERROR_SERVICE_ALREADY_RUNNING) started = TRUE;
    // Saved before the service calls below, which may replace it, and put back only if the start
    // failed.
    const DWORD error = GetLastError();
    // Without keep_record the entry disappears when the driver stops.
    if (!keep_record) DeleteService(service);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    if (!started) SetLastError(error);
    return started ? 0 : 1;
}

namespace {
// A service installed earlier but stopped is started before anything is installed.
bool StartInstalledService() {
    SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return false;
    bool started = false;
    if (SC_HANDLE service = OpenService(manager, kServiceName, SERVICE_START | SERVICE_QUERY_STATUS)) {
        // A service that is already running counts as started, so ConnectDriver tries the device
        // again instead of installing.
        started = StartService(service, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return started;
}
} // namespace

// Tries the cheapest way first: open the device, then start an installed service and open again,
// then install and open once more. Returns 0 when connected, 16 when the driver answers with a
// different version, the installer's code if that failed, and 1 otherwise. After a 16 the handle
// stays open until the next DisconnectDriver or ConnectDriver.
int ConnectDriver() {
    DisconnectDriver();
    g.driver = OpenDriverDevice();
    if (g.driver == INVALID_HANDLE_VALUE) {
        if (StartInstalledService()) g.driver = OpenDriverDevice();
    }
    if (g.driver == INVALID_HANDLE_VALUE) {
        const int result = InstallDriverService();
        if (result != 0) return result;
        g.driver = OpenDriverDevice();
        if (g.driver == INVALID_HANDLE_VALUE) return 1;
    }
    uint32_t version = 0;
    DWORD returned = 0;
    if (!DeviceIoControl(g.driver, IOCTL_GET_DRIVER_VERSION, &version, 4, &version, 4, &returned, nullptr)) return 1;
    return version == MARROWIN_DRIVER_VERSION ? 0 : 16;
}

// ---- volume operations ---------------------------------------------------------------------------------
int TestOpenVolumeFile(const char* path, void* work) {
    // The work buffer belongs to the caller and must hold at least an OpenTestRequest.
    auto* request = static_cast<OpenTestRequest*>(work);
    memset(request, 0, sizeof *request);
    if (!CopyWide(request->wszFileName, MARROWIN_MAX_PATH, path)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    if (SendToDriver(IOCTL_TEST_OPEN_FILE, request, sizeof *request)) return 1;
    // A sharing violation means that the file is there but in use by someone else, so it counts as
    // a positive answer.
    return GetLastError() == ERROR_SHARING_VIOLATION ? 1 : 0;
}

int IsVolumeMounted(const char* path) {
    // The driver's list is compared in its own notation, so the path is first brought into that
    // form. A failed list request gives 0, the same as not mounted.
    const std::u16string wanted = ListedForm(path);
    auto list = std::make_unique<MountedVolumeList>();
    memset(list.get(), 0, sizeof *list);
    if (!SendToDriver(IOCTL_LIST_MOUNTED, list.get(), sizeof *list)) return 0;
    for (int i = 0; i < MARROWIN_DRIVES; ++i) {
        const char16_t* slot = list->wszVolume[i];
        // A slot that is completely filled has no terminator, so the scan is bounded by the slot
        // length.
        size_t n = 0;
        while (n < static_cast<size_t>(MARROWIN_LISTED_PATH) && slot[n]) ++n;
        if (std::u16string(slot, n) == wanted) return 1;
    }
    return 0;
}

int IsPasswordCacheEmpty() {
    DWORD returned;
    // The answer lies in whether the request succeeds, not in any data. A failed request, for
    // instance without a connection, therefore also reads as an empty cache.
    return DeviceIoControl(g.driver, IOCTL_PASSWORD_CACHE_STATUS, nullptr, 0, nullptr, 0, &returned, nullptr) ? 0 : 1;
}

// Returns the driver's own code, 0 for success, or 1 when the request could not be delivered, in
// which case the error has been shown.
int DismountDrive(HWND window, int drive, int force) {
    DriveDismountRequest request{drive, force, 0};
    if (!SendToDriver(IOCTL_DISMOUNT_VOLUME, &request, sizeof request)) {
        ShowLastWin32Error(window);
        return 1;
    }
    return request.nReturnCode;
}

// Note the reversed result: 1 is success here, while DismountDrive uses 0.
int DismountDriveRetrying(HWND window, int drive, int force) {
    int result = DismountDrive(window, drive, force);
    // Makes up to five attempts in total with 50 ms between them, so a briefly open file costs at
    // most about 200 ms of waiting. Any result other than in use ends the loop at once.
    for (int attempt = 1; result == MOUNT_RESULT_IN_USE && attempt < 5; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        result = DismountDrive(window, drive, force);
    }
    if (result == MOUNT_RESULT_IN_USE) {
        // Forcing needs the user's consent, with No as the default button. Declining returns 0
        // without a further error message.
        if (ShowVolumeMessage(window, 25072, nullptr, nullptr,
                              VOLUME_MB_YESNO | VOLUME_MB_ICONWARNING | VOLUME_MB_DEFBUTTON2) != VOLUME_IDYES)
            return 0;
        result = DismountDrive(window, drive, 1);
    }
    if (result == 0) {
        BroadcastDriveChange(DBT_DEVICEREMOVECOMPLETE, drive, 0);
        return 1;
    }
    ShowVolumeMessage(window, 25074, nullptr, nullptr, VOLUME_MB_ICONERROR);
    return 0;
}

namespace {

// Sends the mount request, asking whether to share a container that is in use. It takes
// the record, so the password is wiped as soon as the driver has answered or the request
// is given up. The driver's result code, with *exclusive telling how the volume was
// mounted; or -1 when the request failed or was not sent again (the user has been told
// unless quiet).
int SendMountRequest(MountRecord request, HWND window, BOOL is_device, int quiet, int32_t* exclusive) {
    auto show = [&](unsigned id, unsigned style) {
        // Quiet mode answers every question with No, so a quiet mount never falls back from
        // exclusive to shared access by itself.
        return quiet ? VOLUME_IDNO : ShowVolumeMessage(window, id, nullptr, nullptr, style);
    };
    for (;;) {
        const BOOL ok = SendToDriver(IOCTL_MOUNT_VOLUME, request.get(), sizeof *request);
        // Taken right after the request, since destroying the record or showing a message may
        // change the last error.
        const DWORD error = GetLastError();
        if (ok) break;
        if (error != ERROR_SHARING_VIOLATION) {
            request.reset();
            SetLastError(error);
            if (!quiet) ShowLastWin32Error(window);
            return -1;
        }
        // Shared access was already requested, so there is nothing left to offer. This also ends
        // the loop: after one switch to shared access a second violation arrives here, giving at
        // most two requests. The record is wiped before the message waits for the user.
        if (!request->bExclusiveAccess) {
            request.reset();
            show(is_device ? 25016 : 25071, VOLUME_MB_ICONERROR);
            return -1;
        }
        if (show(is_device ? 25021 : 25073, VOLUME_MB_YESNO | VOLUME_MB_ICONWARNING | VOLUME_MB_DEFBUTTON2) !=
            VOLUME_IDYES)
            return -1;
        // The record, password included, is kept through the question because the same request is
        // sent again with only this field changed.
        request->bExclusiveAccess = 0;
    }
    *exclusive = request->bExclusiveAccess;
    return request->nReturnCode;
}

} // namespace

// Returns 1 when mounted exclusively, 2 when mounted shared, 0 when the driver refuses the volume
// or no password is available, and -1 when the request was refused or failed.
int MountVolumeRequest(HWND window, int drive, const char* path, const char* password, int cache, int shared,
                       const VolumeMountOptions* options, int quiet) {
    BOOL is_device = FALSE;
    // Unbounded: a path the record cannot hold is refused below, never cut here.
    const std::string resolved = ResolvedDevicePath(path, &is_device);
    if (IsVolumeMounted(resolved.c_str())) {
        if (!quiet) ShowVolumeMessage(window, 25015, nullptr, nullptr, VOLUME_MB_ICONINFORMATION);
        return -1;
    }
    const size_t password_length = strlen(password);
    // An empty password means trying the cached ones. With nothing cached no password could fit,
    // so the driver is not asked and no message appears.
    if (password_length == 0 && IsPasswordCacheEmpty()) return 0;

    MountRecord request(new VolumeMountRequest);
    MountRequestSettings settings;
    settings.drive = drive;
    settings.cache = cache;
    settings.shared = shared;
    settings.options = options;
    // Off only for version 5.0. The fixed 5.1 record set at start-up gives 1.
    settings.mountManager = (g.major == 5 && g.minor == 0) ? 0 : 1;
    const DWORD refused = FillMountRequest(request.get(), resolved, password, password_length, settings);
    if (refused != ERROR_SUCCESS) {
        SetLastError(refused);
        if (!quiet) ShowLastWin32Error(window);
        return -1;
    }

    int32_t exclusive = 0;
    // Ownership moves into the call, so the record is already wiped when the result is handled and
    // any message is shown.
    const int code = SendMountRequest(std::move(request), window, is_device, quiet, &exclusive);
    if (code < 0) return -1;
    if (code != 0) {
        if (!quiet) ShowVolumeErrorMessage(window, code);
        return 0;
    }
    BroadcastDriveChange(DBT_DEVICEARRIVAL, drive, 0);
    return exclusive ? 1 : 2;
}

BOOL QueryLinkTarget(const char* link, char* target, size_t target_size) {
    auto request = std::make_unique<LinkResolveRequest>();
    memset(request.get(), 0, sizeof *request);
    // Emptied first, so a failed query leaves "" in the target rather than old contents. A longer
    // result is cut to target_size.
    if (target_size) target[0] = 0;
    if (!CopyWide(request->symLinkName, MARROWIN_MAX_PATH, link)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    const BOOL ok = SendToDriver(IOCTL_RESOLVE_SYMBOLIC_LINK, request.get(), sizeof *request);
    if (ok && target_size) snprintf(target, target_size, "%s", NarrowField(request->targetName, MARROWIN_MAX_PATH).c_str());
    return ok;
}

// Finds the drive letter whose link leads to the same device as the path. The path is resolved
// first, or used as it stands if it is no link, and then compared with the target of
// \DosDevices\A:, B: and so on. Returns the first matching drive number, such as 2 for C:, or -1.
int ResolveDosDevicePath(const char* path) {
    char resolved[1040] = {};
    if (!QueryLinkTarget(path, resolved, sizeof resolved)) snprintf(resolved, sizeof resolved, "%s", path);
    for (int drive = 0; drive < MARROWIN_DRIVES; ++drive) {
        char link[32], target[1040];
        snprintf(link, sizeof link, "\\DosDevices\\%c:", 'A' + drive);
        if (QueryLinkTarget(link, target, sizeof target) && strcmp(target, resolved) == 0) return drive;
    }
    return -1;
}

// On success the caller owns the handle and must keep it open while it writes to the volume, since
// closing it gives up the lock.
HANDLE LockAndDismountVolume(int drive) {
    EnsureDeviceClient();
    char name[16];
    snprintf(name, sizeof name, "\\\\.\\%c:", 'A' + drive);
    HANDLE volume = CreateFile(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (volume == INVALID_HANDLE_VALUE) return volume;
    DWORD returned;
    constexpr DWORD kLockVolume = 0x90018, kDismountVolume = 0x90020;
    // A volume that is not both locked and dismounted is in use: nothing may write it. The
    // handle's close releases whatever it got (and the file system comes back).
    if (!DeviceIoControl(volume, kLockVolume, nullptr, 0, nullptr, 0, &returned, nullptr) ||
        !DeviceIoControl(volume, kDismountVolume, nullptr, 0, nullptr, 0, &returned, nullptr)) {
        // CloseHandle may change the last error, so the reason for the refusal is carried across
        // it.
        const DWORD error = GetLastError();
        CloseHandle(volume);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return volume;
}

// Goes by the effective user id, so a program running with root's rights on behalf of another user
// counts as administrator.
int IsAdministrator() { return geteuid() == 0 ? 1 : 0; }

// ---- drive letters and notifications -------------------------------------------------------------------
int IsDriveLetterFree(int drive) {
    if (drive < 0 || drive >= MARROWIN_DRIVES) return 0;
    // Bit 0 stands for A:, so drive 3 (D:) tests the mask 8. Numbers outside the range were
    // refused above, which keeps the shift valid.
    return (GetLogicalDrives() & (1u << drive)) ? 0 : 1;
}

int FirstFreeDriveLetter() {
    const DWORD used = GetLogicalDrives();
    // Starts at 3, so A:, B: and C: are never offered. With C: and D: in use (mask 0x0C) the
    // result is 4, which is E:.
    for (int drive = 3; drive < MARROWIN_DRIVES; ++drive)
        if (!(used & (1u << drive))) return drive;
    return -1;
}

int LastFreeDriveLetter() {
    const DWORD used = GetLogicalDrives();
    for (int drive = MARROWIN_DRIVES - 1; drive >= 3; --drive)
        if (!(used & (1u << drive))) return drive;
    return -1;
}

void BroadcastDriveChange(DWORD event, int drive, DWORD driveMask) {
    // A given mask takes precedence over the drive number. Otherwise drive 4 gives 0x10, and a
    // number outside 0 to 31 gives an empty mask.
    const DWORD mask = driveMask ? driveMask : (drive >= 0 && drive < 32 ? (1u << drive) : 0);
    std::map<int, DriveChangeListener> listeners;
    {
        std::lock_guard<std::mutex> lock(g_listeners_lock);
        // The listeners are called from a copy, after the lock is released, so one of them may add
        // or remove listeners without a deadlock. A listener removed during a broadcast may still
        // receive that event.
        listeners = g_listeners;
    }
    for (auto& [id, listener] : listeners) listener(event, mask);
}

int AddDriveChangeListener(DriveChangeListener listener) {
    std::lock_guard<std::mutex> lock(g_listeners_lock);
    // Ids only count upward, so the id of a removed listener is not handed to a later one.
    const int id = g_next_listener++;
    g_listeners[id] = std::move(listener);
    return id;
}

void RemoveDriveChangeListener(int id) {
    std::lock_guard<std::mutex> lock(g_listeners_lock);
    g_listeners.erase(id);
}

int CloseExplorerWindowsOfDrive(HWND, int) { return 0; }

// ---- NTFS volumes ---------------------------------------------------------------------------------------
namespace {

// The file through which a mounted drive's sectors are reached: what the drive table says,
// else the kernel host's file for the drive's volume device.
std::string DriveDeviceFile(int drive) {
    const char letter = static_cast<char>('A' + drive);
    hv::files::DriveEntry entry;
    struct stat st;
    // The table's entry is used only if it is an absolute path to an existing regular file.
    // Otherwise drive 4 gives the file "MarrowinVolumeE" under the run folder's disks.
    if (hv::files::FindDrive(letter, &entry) && !entry.device.empty() && entry.device[0] == '/' &&
        stat(entry.device.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return entry.device;
    return hv::locations::RunDir() + "/disks/MarrowinVolume" + letter;
}

extern "C" char** environ;

// Runs a program with its argument vector (never a shell); its exit code, or -1.
int RunProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must stay unchanged until the spawn has
    // returned.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input and standard output go to /dev/null, so the tool can neither wait for an answer nor
    // print there. Standard error stays connected.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const std::string program = win32::FindProgram(args[0]); // administrative tools lie in sbin
    const int err = program.empty() ? ENOENT
                                    : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return -1;
    int status = 0;
    // A signal may interrupt the wait; it is repeated so that the child is still collected and its
    // real exit code returned. A child ended by a signal gives -1.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int FormatNtfsVolume(int drive, int clusterSize) {
    if (drive < 3 || drive > 25) return 0;
    // mkntfs refuses a target that is not a block device unless forced, and the drive may be
    // reached through a regular file.
    std::vector<std::string> args = {"mkntfs", "--quick", "--force", "--quiet", "--sector-size", "512"};
    // The size is given in 512-byte sectors in the low 24 bits: 8 becomes 4096 bytes. With 0 the
    // option is left out and mkntfs chooses the size.
    const int64_t clusterBytes = static_cast<int64_t>(clusterSize & 0xFFFFFF) * 512;
    if (clusterBytes > 0) {
        args.push_back("--cluster-size");
        args.push_back(std::to_string(clusterBytes));
    }
    args.push_back(DriveDeviceFile(drive));
    // mkntfs writes through the mounted drive's device file, so the volume has to be mounted
    // before this is called.
    return RunProgram(args) == 0 ? 1 : 0;
}

int FinishNtfsVolume(VolumeCreationParams* p) {
    const int drive = LastFreeDriveLetter();
    if (drive < 0) {
        ShowVolumeMessage(p->window, 0, kNtfsNoFreeDriveText, nullptr, VOLUME_MB_ICONERROR);
        return MOUNT_RESULT_NO_FREE_DRIVE;
    }
    // volumePath takes precedence, and containerPath is used when it is empty.
    const std::string& path = p->volumePath.empty() ? p->containerPath : p->volumePath;
    const VolumeMountOptions options{0, 0};
    // Both 0 and -1 mean not mounted. The password is not cached and shared access is requested.
    if (MountVolumeRequest(p->window, drive, path.c_str(), p->password, 0, 1, &options, 0) <= 0) {
        ShowVolumeMessage(p->window, 0, kNtfsCannotMountText, nullptr, VOLUME_MB_ICONERROR);
        return MOUNT_RESULT_MOUNT_FAILED;
    }
    if (!FormatNtfsVolume(drive, p->clusterSize)) {
        ShowVolumeMessage(p->window, 0, kNtfsFormatFailedText, nullptr, VOLUME_MB_ICONERROR);
        // The drive was mounted only for formatting, so it is dismounted after a failure too. The
        // result stays the format failure even if the dismount also fails.
        if (!DismountDriveRetrying(p->window, drive, 0))
            ShowVolumeMessage(p->window, 0, kNtfsDismountFailedText, nullptr, VOLUME_MB_ICONERROR);
        return MOUNT_RESULT_FORMAT_FAILED;
    }
    // The volume is finished by now, so a drive that stays mounted earns a warning and the result
    // is still success.
    if (!DismountDriveRetrying(p->window, drive, 0))
        ShowVolumeMessage(p->window, 0, kNtfsFormattedNotDismountedText, nullptr, VOLUME_MB_ICONWARNING);
    return MOUNT_RESULT_SUCCESS;
}
