/*
 * Mounts, dismounts and lists volumes by sending control requests to the driver, and tells the
 * user what went wrong. Requests go through g_port, the real connection or one set in its place,
 * on one handle shared by all clients of the process, which EnsureDriverOpen has to obtain first.
 * A request can fail in two ways: the control call fails and leaves a last error, or it succeeds
 * and the record carries a non-zero result code. Mounts and dismounts that worked are broadcast,
 * and MountAndOpen and the dismount methods keep the stored mount list in step.
 */
#include "volume/client/driver_client.h"
#include "volume/client/mount_request.h"

#include "components/records/mount_records.h"
#include "platform/shell/opener.h"
#include "platform/files/drives.h"
#include "platform/kernel/utf16.h"
#include "platform/registry/registry.h"
#include "platform/win32/device_io.h"
#include "volume/crypto.h"
#include "volume/secure_wipe.h"
#include "volume/client/volume_utils.h"


#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>


namespace {

// ---- the real port: the procedural connection and DeviceIoControl ------------------------------
class RealPort : public DriverClientPort {
public:
    int Connect() override { return ConnectDriver(); }
    HANDLE SharedHandle() override { return GetDriverHandle(); }
    void Disconnect() override { DisconnectDriver(); }
    HANDLE Open() override {
        return CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    void Close(HANDLE handle) override { CloseHandle(handle); }
    // One buffer serves as input and output, so the driver's reply overwrites the request. Callers
    // read nReturnCode from the record they sent. Counting into a local first lets a caller pass
    // null for returned.
    BOOL Control(HANDLE handle, DWORD code, void* buffer, DWORD size, DWORD* returned) override {
        DWORD n = 0;
        const BOOL ok = DeviceIoControl(handle, code, buffer, size, buffer, size, &n, nullptr);
        if (returned) *returned = n;
        return ok;
    }
};

RealPort g_real_port;
DriverClientPort* g_port = &g_real_port;


// ---- class-wide state ------------------------------------------------------------------------------------
// The client's driver handle, shared by every client of the process; `own` when it was
// opened straight by OpenDriverDevice rather than taken from the procedural connection.
HANDLE s_handle = INVALID_HANDLE_VALUE;
bool s_own = false;
int s_os_kind = OS_NT;
bool s_once = false;
int s_wait_cursors = 0;

constexpr char kNoDriverText[] = "Halvorn has failed to communicate with Halvorn Driver Services";

// TRUE means only that the control call worked: the driver's own verdict is in the record's result
// code. After FALSE the reason is in GetLastError. The handle is not checked here.
BOOL Send(DWORD code, void* record, DWORD size) {
    DWORD returned = 0;
    return g_port->Control(s_handle, code, record, size, &returned);
}

int Message(HWND owner, unsigned id, unsigned style) {
    return ShowVolumeMessage(owner, id, DriverClientMessageText(id), nullptr, style);
}

std::string DriveText(int drive) {
    return std::string(1, static_cast<char>('A' + drive)) + ":";
}

// The path as the list shows it: a container's "\??\" dropped, a device path kept.
std::string ListedPath(const char16_t* slot) {
    const std::string text = NarrowField(slot, MARROWIN_LISTED_PATH);
    if (text.compare(0, 7, "\\Device") == 0) return text;
    return text.size() > 4 ? text.substr(4) : std::string();
}

// The answer is read from whether the control call works, so a failure for any reason, a missing
// driver handle included, counts as an empty cache.
bool IsPasswordCacheEmptyNow() {
    DWORD returned = 0;
    return !g_port->Control(s_handle, IOCTL_PASSWORD_CACHE_STATUS, nullptr, 0, &returned);
}

void LoadMountList(MountListSettings& settings, bool purge) {
    COptionRecord::InitKey(settings, HKEY_CURRENT_USER, MOUNT_LIST_KEY);
    if (purge) settings.PurgeMissing(TRUE);
    settings.Load();
}

// Ignores case, so "e:\" matches "E:\". The casts are needed because toupper is undefined for
// negative values other than EOF, which a plain char can hold.
bool SameDriveText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (toupper(static_cast<unsigned char>(a[i])) != toupper(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Overwrites a request's password with 0xFF bytes, then zeros.
void WipeRequestPassword(VolumeMountRequest* request) {
    // Both passes cover the whole array, not just the password's length. The zeros left behind
    // matter to the retry in Mount, which copies the password back without a terminator.
    hv::SecureFill(request->szPassword, 0xFF, sizeof request->szPassword);
    hv::SecureWipe(request->szPassword, sizeof request->szPassword);
}

void SimpleBeep() { fputc('\a', stderr); }
std::function<void()> g_beep = SimpleBeep;

} // namespace

// ---- free functions ----------------------------------------------------------------------------------------
DriverClientPort* SetDriverClientPort(DriverClientPort* port) {
    // Null stands for the real port in both directions, so passing the returned value back later
    // restores the port that was in use before.
    DriverClientPort* previous = g_port == &g_real_port ? nullptr : g_port;
    g_port = port ? port : &g_real_port;
    // A handle means something only to the port that gave it, so the shared one is forgotten here,
    // not closed, and the next EnsureDriverOpen asks the new port.
    s_handle = INVALID_HANDLE_VALUE;
    s_own = false;
    return previous;
}


std::function<void()> SetDriverClientBeep(std::function<void()> beep) {
    std::function<void()> previous = std::move(g_beep);
    g_beep = beep ? std::move(beep) : SimpleBeep;
    return previous;
}

// Goes from the largest unit down, and the first limit that s exceeds decides. Up to 99 of a unit
// there is one decimal; above that the fraction is cut off, so 150.9 GB gives "150 GB". The limits
// are strict: exactly 1 MB is shown as "1024 KB". Sizes of 1 to 1023 bytes give "0 KB", and zero
// or a negative size gives an empty text.
std::string FormatVolumeSizeText(int64_t s) {
    constexpr int64_t KB = 1LL << 10, MB = 1LL << 20, GB = 1LL << 30, TB = 1LL << 40, PB = 1LL << 50;
    char text[64];
    if (s > 99 * PB) snprintf(text, sizeof text, "%lld PB", static_cast<long long>(s / PB));
    else if (s > PB) snprintf(text, sizeof text, "%.1f PB", static_cast<double>(s) / PB);
    else if (s > 99 * TB) snprintf(text, sizeof text, "%lld TB", static_cast<long long>(s / TB));
    else if (s > TB) snprintf(text, sizeof text, "%.1f TB", static_cast<double>(s) / TB);
    else if (s > 99 * GB) snprintf(text, sizeof text, "%lld GB", static_cast<long long>(s / GB));
    else if (s > GB) snprintf(text, sizeof text, "%.1f GB", static_cast<double>(s) / GB);
    else if (s > 99 * MB) snprintf(text, sizeof text, "%lld MB", static_cast<long long>(s / MB));
    else if (s > MB) snprintf(text, sizeof text, "%.1f MB", static_cast<double>(s) / MB);
    else if (s > 0) snprintf(text, sizeof text, "%lld KB", static_cast<long long>(s / KB));
    else text[0] = 0;
    return text;
}

// Puts a handle opened here in place of the shared one; 0 on success, 1 on failure. Only an
// earlier handle of this kind is closed first, since one taken from the procedural connection
// belongs to that layer.
int OpenDriverDevice() {
    if (s_own && s_handle != INVALID_HANDLE_VALUE) g_port->Close(s_handle);
    s_handle = g_port->Open();
    s_own = s_handle != INVALID_HANDLE_VALUE;
    return s_own ? 0 : 1;
}

// Shows the current last error, so a caller that does other work after a failure has to save the
// error and set it again before calling this. The second argument is ignored.
DWORD ShowWin32ErrorMessage(HWND owner, int) {
    return ShowLastWin32Error(owner);
}

void ShowMountErrorMessage(HWND owner, int, int code) {
    const bool caps = WarnCapsLock(owner, TRUE) != 0;
    // The id depends on the Caps Lock state as well as the code. 0 means that nothing is shown,
    // and -1 that the last Win32 error is shown instead of a message of our own.
    const int id = DriverClientMessageId(code, caps);
    if (id == 0) return;
    if (id == -1) {
        ShowWin32ErrorMessage(owner);
        return;
    }
    // These two texts have a placeholder to fill; the resource text is preferred and the built-in
    // table is the fallback. The value goes in as text even for %d: with code 42, "Unknown error
    // (%d)." becomes "Unknown error (42)."
    if (id == 25056 || id == 25027) {
        std::string pattern = LoadResourceText(static_cast<unsigned>(id));
        if (pattern.empty()) pattern = DriverClientMessageText(static_cast<unsigned>(id));
        const std::string text = FormatMessageText(pattern, {id == 25056 ? "3.1a" : std::to_string(code)});
        ShowVolumeMessage(owner, 0, text.c_str(), nullptr, VOLUME_MB_ICONERROR);
        return;
    }
    Message(owner, static_cast<unsigned>(id), VOLUME_MB_ICONERROR);
}

void NarrowInPlace(char16_t* text) {
    WideToAnsiInPlace(text);
}

// Calls may be nested, and only the outermost pair changes the cursor: in Begin, Begin, End, End
// the first and the last call do. An End without a Begin does nothing.
void BeginAppWaitCursor() {
    if (s_wait_cursors++ == 0) SetBusyCursor();
}

void EndAppWaitCursor() {
    if (s_wait_cursors > 0 && --s_wait_cursors == 0) SetArrowCursor();
}

void ShowStartingCursor() {
    SetStartingCursor();
}

const char* LoadModuleText(unsigned id) {
    return LoadResourceText(id);
}

// ---- the client ------------------------------------------------------------------------------------------------
CDriverClient::CDriverClient() {
    // A handle this process opened on its own stays until a client closes it.
    if (!s_own) s_handle = INVALID_HANDLE_VALUE;
    s_os_kind = OS_NT;
    if (!s_once) {
        InitVolumeApplication(nullptr);
        s_once = true;
        s_handle = g_port->SharedHandle();
    }
    m_hInstanceMutex = GetInstanceMutex();
}

CDriverClient::~CDriverClient() {
    // Closes the shared handle so that a later client connects again. Nothing is connected
    // only to be closed: that could install the driver while a dialog closes.
    if (s_own && s_handle != INVALID_HANDLE_VALUE) g_port->Close(s_handle);
    g_port->Disconnect();
    s_handle = INVALID_HANDLE_VALUE;
    s_own = false;
    // The instance mutex belongs to the procedural layer, which keeps it for the process.
    m_hInstanceMutex = nullptr;
}

// 0 when the shared handle can be used, 1 when not. Unless OpenDriverDevice opened the handle, the
// connection is asked again each time, because another client's destructor may have disconnected
// it. Connect's result is not used: the handle read after it decides.
int CDriverClient::EnsureDriverOpen() {
    if (!s_own) s_handle = g_port->SharedHandle();
    if (s_handle == INVALID_HANDLE_VALUE) {
        g_port->Connect();
        s_handle = g_port->SharedHandle();
    }
    return s_handle != INVALID_HANDLE_VALUE ? 0 : 1;
}

std::string CDriverClient::ResolveVolumePath(const std::string& path, BOOL* isDevice) {
    BOOL device = FALSE;
    std::string resolved = ResolvedDevicePath(path, &device);
    // Only the file name decides: a dot in a folder's name ("/home/a.b/data") is no extension.
    const size_t name = resolved.rfind('/');
    // Any dot in the file name counts as an extension: "data" becomes "data.HVD", while "data.img"
    // and ".data" stay as they are. Without a slash the whole text is the name, and a device never
    // gets an extension.
    if (!device && resolved.find('.', name == std::string::npos ? 0 : name + 1) == std::string::npos)
        resolved += ".HVD";
    if (isDevice) *isDevice = device;
    return resolved;
}

BOOL CDriverClient::ListMounted(MountedVolumeList* list) {
    memset(list, 0, sizeof *list);
    return Send(IOCTL_LIST_MOUNTED, list, sizeof *list);
}

// Expects a resolved path, as Mount passes it, and sets *drive only when it returns 1. A listing
// that fails also gives 0, so 0 does not prove that the volume is not mounted.
int CDriverClient::IsVolumeMounted(const std::string& path, std::string* drive) {
    const std::u16string wanted = ListedForm(path);
    auto list = std::make_unique<MountedVolumeList>();
    if (!ListMounted(list.get())) return 0;
    for (int i = 0; i < MARROWIN_DRIVES; ++i) {
        const char16_t* slot = list->wszVolume[i];
        // A slot may be full to its last character with no terminator, so the count stops at the
        // slot's size. Empty slots never match.
        size_t n = 0;
        while (n < static_cast<size_t>(MARROWIN_LISTED_PATH) && slot[n]) ++n;
        // Linux paths are case-sensitive: the same path is the same spelling.
        if (n && std::u16string(slot, n) == wanted) {
            if (drive) *drive = DriveText(i);
            return 1;
        }
    }
    return 0;
}

// Gives the driver's result code, 0 for success. A request that could not be sent gives 1, after
// its error has been shown.
int CDriverClient::SendDismount(int drive, int force) {
    DriveDismountRequest request{drive, force, 0};
    if (!Send(IOCTL_DISMOUNT_VOLUME, &request, sizeof request)) {
        ShowWin32ErrorMessage(nullptr);
        return 1;
    }
    return request.nReturnCode;
}

BOOL CDriverClient::WipePasswordCache() {
    if (EnsureDriverOpen() != 0) {
        ShowVolumeMessage(nullptr, 0, kNoDriverText, nullptr, VOLUME_MB_ICONERROR);
        return FALSE;
    }
    DWORD returned = 0;
    if (!g_port->Control(s_handle, IOCTL_WIPE_PASSWORD_CACHE, nullptr, 0, &returned)) {
        ShowWin32ErrorMessage(nullptr);
        return FALSE;
    }
    return TRUE;
}

// The meaning of mask depends on mode: its bits are mounted volumes for DRIVE_LIST_MOUNTED and
// drives in use otherwise. Mask 0x30 gives E: and F: in the first case; in the second it gives D:
// and then goes on from G:, since A: to C: are never offered. Entries with the same index belong
// together, but paths stays empty for free drives.
void CDriverClient::BuildDriveLists(DriveTextList& letters, DriveValueList& values, DriveTextList& paths, DWORD mask,
                                    int mode, const MountedVolumeList* list) {
    letters.clear();
    values.clear();
    paths.clear();
    if (mode == DRIVE_LIST_MOUNTED) {
        for (int d = 0; d < MARROWIN_DRIVES; ++d) {
            if (!(mask & (1u << d))) continue;
            letters.push_back(DriveText(d));
            values.push_back(MakeDriveItemValue(static_cast<char>('A' + d), true));
            paths.push_back(list ? ListedPath(list->wszVolume[d]) : std::string());
        }
        return;
    }
    for (int d = 3; d < MARROWIN_DRIVES; ++d) {
        if (mask & (1u << d)) continue;
        letters.push_back(DriveText(d));
        values.push_back(MakeDriveItemValue(static_cast<char>('A' + d), false));
    }
}

BOOL CDriverClient::GetMountedDrives(DriveTextList& letters, DriveValueList& values, DriveTextList& paths) {
    if (EnsureDriverOpen() != 0) {
        ShowVolumeMessage(nullptr, 0, kNoDriverText, nullptr, VOLUME_MB_ICONERROR);
        return FALSE;
    }
    auto list = std::make_unique<MountedVolumeList>();
    if (!ListMounted(list.get())) {
        ShowWin32ErrorMessage(nullptr);
        return FALSE;
    }
    BuildDriveLists(letters, values, paths, list->ulMountedDrives, DRIVE_LIST_MOUNTED, list.get());
    return TRUE;
}

BOOL CDriverClient::GetFreeDriveLetters(DriveTextList& letters, DriveValueList& values, DriveTextList& paths) {
    const DWORD mask = GetLogicalDrives();
    if (mask == 0) return FALSE; // C: is always there: no mask could be read
    BuildDriveLists(letters, values, paths, mask, DRIVE_LIST_FREE, nullptr);
    return TRUE;
}

// Fills five lists in parallel, one row for each mounted volume and each free drive from D: on, in
// letter order. Blanks in the rows of free drives keep the lists equally long. A drive used by
// something else gets no row, and the fourth argument is ignored.
void CDriverClient::GetMountedVolumeDetails(DriveTextList& letters, DriveValueList& values, DriveTextList& paths,
                                            DriveTextList*, DriveTextList& sizes, DriveTextList& algorithms) {
    letters.clear();
    values.clear();
    paths.clear();
    sizes.clear();
    algorithms.clear();
    // A missing driver does not end the method: the listing below then fails, its mask is set to
    // 0, and the free drives are still shown.
    if (EnsureDriverOpen() != 0) ShowVolumeMessage(nullptr, 0, kNoDriverText, nullptr, VOLUME_MB_ICONERROR);
    auto list = std::make_unique<MountedVolumeList>();
    if (!ListMounted(list.get())) {
        ShowWin32ErrorMessage(nullptr);
        list->ulMountedDrives = 0;
    }
    const DWORD used = GetLogicalDrives();
    for (int d = 0; d < MARROWIN_DRIVES; ++d) {
        const char letter = static_cast<char>('A' + d);
        if (list->ulMountedDrives & (1u << d)) {
            letters.push_back(DriveText(d));
            values.push_back(MakeDriveItemValue(letter, true));
            paths.push_back(ListedPath(list->wszVolume[d]));
            sizes.push_back(FormatVolumeSizeText(list->diskLength[d]));
            char name[ALGORITHM_NAME_SIZE];
            algorithms.push_back(GetAlgorithmName(name, list->ea[d]));
        } else if (d >= 3 && !(used & (1u << d))) {
            letters.push_back(DriveText(d));
            values.push_back(MakeDriveItemValue(letter, false));
            paths.push_back(" ");
            sizes.push_back(" ");
            algorithms.push_back(" ");
        }
    }
}

// Gives 1 for a mount with exclusive access, 2 for a shared one, 0 when the driver refused the
// volume with a result code or there was no password to try, and -1 for the other failures. With
// quiet set no message is shown and no question asked. A driver that could not be opened is
// noticed only when a request fails.
int CDriverClient::Mount(int drive, const std::string& path, const char* password, int cache, int shared,
                         const VolumeMountOptions* options, int quiet) {
    EnsureDriverOpen();
    BOOL isDevice = FALSE;
    // What is checked is what would be sent: the resolved path.
    const std::string resolved = ResolveVolumePath(path, &isDevice);
    if (IsVolumeMounted(resolved, nullptr)) {
        if (!quiet) Message(nullptr, 25063, VOLUME_MB_ICONINFORMATION);
        return -1;
    }
    if (!IsDriveLetterFree(drive)) {
        // Taken since it was offered (another mount, a file system the system mounted): said,
        // so that the dialog that offered it can offer the others.
        SetLastError(ERROR_ALREADY_ASSIGNED);
        if (!quiet) ShowWin32ErrorMessage(nullptr);
        return -1;
    }
    const size_t passwordLength = password ? strlen(password) : 0;
    // Without a password only the driver's cached ones could open the volume, so with an empty
    // cache nothing is sent and 0 comes back with no message.
    if (passwordLength == 0 && IsPasswordCacheEmptyNow()) return 0;

    auto request = std::make_unique<VolumeMountRequest>();
    MountRequestSettings settings;
    settings.drive = drive;
    settings.cache = cache;
    settings.shared = shared;
    settings.options = options;
    const DWORD refused = FillMountRequest(request.get(), resolved, password, passwordLength, settings);
    if (refused != ERROR_SUCCESS) {
        SetLastError(refused);
        if (!quiet) ShowWin32ErrorMessage(nullptr);
        return -1;
    }

    bool repairing = false;
    // Sends until the mount is accepted or given up. Each continue first changes what led to it:
    // repairing becomes true, or bExclusiveAccess becomes 0. A first send refused with a sharing
    // violation, a yes from the user and a second, shared send that works end in a return of 2.
    // Once repairing is set it also holds for a later shared try.
    for (bool retry = false;; retry = true) {
        // Each send wipes the password from the record: a second try puts it back.
        if (retry && passwordLength) memcpy(request->szPassword, password, passwordLength);
        const DWORD code = repairing ? IOCTL_MOUNT_VOLUME_REPAIRING : IOCTL_MOUNT_VOLUME;
        const BOOL ok = Send(code, request.get(), sizeof *request);
        // Taken before the wipe and set again after it, so that the calls in between cannot change
        // the error that is shown and left for the caller.
        const DWORD error = GetLastError();
        WipeRequestPassword(request.get());
        if (ok) break;
        SetLastError(error);
        // The drive's file system was refused as damaged (as a crash may leave it): the user
        // may have its repair tool mend it, and the volume mounts then. Offered once, and not
        // to a read-only mount, which writes nothing.
        if (error == ERROR_DISK_CORRUPT && !repairing && !request->bMountReadOnly && !quiet) {
            if (Message(nullptr, 25126, VOLUME_MB_YESNO | VOLUME_MB_ICONWARNING) != VOLUME_IDYES) return -1;
            repairing = true;
            continue;
        }
        if (error != ERROR_SHARING_VIOLATION) {
            if (!quiet) ShowWin32ErrorMessage(nullptr);
            return -1;
        }
        // Exclusive access was refused, so shared access is the next step. A quiet mount takes it
        // without asking; otherwise the user has to agree, and the default button is No. If the
        // request was already shared, nothing is left to try.
        if (request->bExclusiveAccess) {
            if (quiet || Message(nullptr, isDevice ? 25069 : 25121,
                                 VOLUME_MB_YESNO | VOLUME_MB_ICONWARNING | VOLUME_MB_DEFBUTTON2) == VOLUME_IDYES) {
                request->bExclusiveAccess = 0;
                continue;
            }
            return -1;
        }
        if (!quiet) Message(nullptr, isDevice ? 25064 : 25119, VOLUME_MB_ICONERROR);
        return -1;
    }
    const int code = request->nReturnCode;
    if (code != 0) {
        // The driver took the request but refused the volume. If no password was given, a
        // wrong-password result only means that no cached one fitted, so it is not reported.
        if (!quiet && !(passwordLength == 0 && code == MOUNT_RESULT_WRONG_PASSWORD))
            ShowMountErrorMessage(nullptr, 0, code);
        return 0;
    }
    BroadcastDriveChange(DBT_DEVICEARRIVAL, drive, 0);
    return request->bExclusiveAccess ? 1 : 2;
}

int CDriverClient::MountAndOpen(DWORD driveItem, const std::string& path, int cache, const char* password,
                                BOOL openExplorer, const VolumeMountOptions* options, int shared, int quiet) {
    const VolumeMountOptions none{0, 0};
    const int drive = DriveItemNumber(driveItem);
    const int result = Mount(drive, path, password, cache, shared, options ? options : &none, quiet);
    if (result != 1 && result != 2) return 0;
    const char letter = static_cast<char>('A' + drive);
    if (openExplorer) {
        std::string folder = hv::files::DriveDirectory(letter);
        if (folder.empty()) folder = hv::files::DriveMountDirectory(letter);
        // The file manager on the drive's root, as a double-click would open it.
        hv::shell::OpenDocument(folder);
    }
    MountListSettings settings;
    LoadMountList(settings, true);
    for (int i = 0; i < settings.m_List.GetCount(); ++i) {
        CMountEntry& entry = settings.m_List.GetAt(i);
        // Compared with the path as the caller gave it, not as Mount resolved it. Only an entry
        // already in the list gets the drive, in the form "E:\", which ForgetDriveInMountList
        // looks for; a new path is not added.
        if (entry.FileName == path) {
            entry.Drive = DriveText(drive) + "\\";
            settings.Save();
            break;
        }
    }
    return 1;
}

// Clears the drive of the first entry recorded on it and keeps the entry itself. The list is saved
// only when something changed.
void CDriverClient::ForgetDriveInMountList(int drive) {
    MountListSettings settings;
    LoadMountList(settings, false);
    const std::string root = DriveText(drive) + "\\";
    for (int i = 0; i < settings.m_List.GetCount(); ++i) {
        CMountEntry& entry = settings.m_List.GetAt(i);
        if (SameDriveText(entry.Drive, root)) {
            entry.Drive.clear();
            settings.Save();
            return;
        }
    }
}

int CDriverClient::Dismount(int drive, int force) {
    EnsureDriverOpen();
    int result = SendDismount(drive, force);
    // Sends up to five times in all with the caller's force, 50 ms apart, to let a short use of
    // the volume end. If it is still in use, a sixth send forces the dismount, even when the
    // caller passed force 0.
    for (int sends = 1; result == MOUNT_RESULT_IN_USE && sends < 5; ++sends) {
        Sleep(50);
        result = SendDismount(drive, force);
    }
    if (result == MOUNT_RESULT_IN_USE) result = SendDismount(drive, 1);
    if (result == 0) {
        BroadcastDriveChange(DBT_DEVICEREMOVECOMPLETE, drive, 0);
        ForgetDriveInMountList(drive);
        return 1;
    }
    // The driver has no volume on this drive, so the recorded drive is out of date and goes,
    // though the call still returns 0.
    if (result == MOUNT_RESULT_NOT_MOUNTED) ForgetDriveInMountList(drive);
    return 0;
}

BOOL CDriverClient::ForceDismountLetter(DWORD driveItem, const char*) {
    return Dismount(DriveItemNumber(driveItem), 1) ? TRUE : FALSE;
}

// Each round lists the mounted volumes, asks the driver to dismount them all, and then compares
// with a new list. The list is checked before the result is judged, because some volumes may be
// gone even when others were still in use. With nothing mounted it returns without a beep.
void CDriverClient::DismountAll(HWND window, int force) {
    // Counted for the whole call, not for each round: waits used up before the user is asked are
    // not available again for the forced round.
    int tries = 5;
    auto list = std::make_unique<MountedVolumeList>();
    for (;;) {
        ShowStartingCursor();
        EnsureDriverOpen();
        if (!ListMounted(list.get())) {
            SetArrowCursor();
            ShowWin32ErrorMessage(window);
            return;
        }
        const DWORD before = list->ulMountedDrives;
        if (before == 0) {
            SetArrowCursor();
            return;
        }
        for (int d = 0; d < MARROWIN_DRIVES; ++d)
            if (before & (1u << d)) CloseExplorerWindowsOfDrive(window, d);

        DriveDismountRequest request{0, force, 0};
        bool sent = Send(IOCTL_DISMOUNT_ALL, &request, sizeof request);
        while (sent && request.nReturnCode == MOUNT_RESULT_IN_USE && tries > 0) {
            Sleep(50);
            --tries;
            request = DriveDismountRequest{0, force, 0};
            sent = Send(IOCTL_DISMOUNT_ALL, &request, sizeof request);
        }
        if (!sent) {
            const DWORD error = GetLastError();
            SetArrowCursor();
            SetLastError(error);
            ShowWin32ErrorMessage(window);
            return;
        }
        const int result = request.nReturnCode;

        // The drives that went away, as the driver lists them now.
        const bool listed = ListMounted(list.get());
        // If the new listing fails, nothing counts as gone and the stored list is left alone.
        // Otherwise, with 0x30 before and 0x20 after, gone is 0x10 and only E: is announced.
        const DWORD after = listed ? list->ulMountedDrives : before;
        const DWORD gone = before & ~after;
        if (gone) BroadcastDriveChange(DBT_DEVICEREMOVECOMPLETE, 0, gone);
        SetArrowCursor();

        // Only volumes that are really gone lose their recorded drive.
        if (listed) {
            MountListSettings settings;
            LoadMountList(settings, true);
            for (int i = 0; i < settings.m_List.GetCount(); ++i) {
                CMountEntry& entry = settings.m_List.GetAt(i);
                if (entry.Drive.empty()) continue;
                const int d = toupper(static_cast<unsigned char>(entry.Drive[0])) - 'A';
                // Keeps an entry whose drive is still mounted. All others lose their drive,
                // including those whose drive was not mounted before this call or whose first
                // character is no drive letter.
                if (d >= 0 && d < MARROWIN_DRIVES && (after & (1u << d))) continue;
                entry.Drive.clear();
            }
            settings.Save();
        }

        if (result == 0) {
            if (m_bBeep == 1) g_beep();
            return;
        }
        // A yes starts a whole new round with force set, on a new list of what is still mounted.
        // Any other answer leaves the remaining volumes as they are.
        if (result == MOUNT_RESULT_IN_USE) {
            if (Message(window, 8, VOLUME_MB_YESNO | VOLUME_MB_ICONWARNING) != VOLUME_IDYES) return;
            force = 1;
            continue;
        }
        Message(window, 25122, VOLUME_MB_ICONERROR);
        return;
    }
}
