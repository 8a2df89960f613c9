// The driver client object that the disk dialogs and the main program construct to talk to
// the disk driver: mount a volume (open it in the file manager and record its drive in the
// mount list), dismount one or all volumes with retries, list the mounted volumes and the
// free drive letters for list controls, wipe the password cache, and show the message of a
// mount result code. It has no user interface of its own: messages go through
// ShowVolumeMessage, the file manager through a seam below.
#pragma once

#include "platform/win32/win32.h"
#include "volume/client/driver_connection.h"
#include "volume/client/volume_utils.h"

#include <functional>
#include <string>
#include <vector>

// Drive item value of the list controls: the upper-case letter's character code in the
// high 16 bits, 1 (a mounted volume) or 0 (a free letter) in the low 16 bits.
constexpr DWORD MakeDriveItemValue(char letter, bool mounted) {
    return (static_cast<DWORD>(static_cast<unsigned char>(letter)) << 16) | (mounted ? 1u : 0u);
}
constexpr char DriveItemLetter(DWORD value) { return static_cast<char>(value >> 16); }
constexpr int DriveItemNumber(DWORD value) { return static_cast<int>(value >> 16) - 'A'; }

using DriveTextList = std::vector<std::string>;
using DriveValueList = std::vector<DWORD>;

// Modes of CDriverClient::BuildDriveLists.
enum DriveListMode : int { DRIVE_LIST_FREE = 0, DRIVE_LIST_MOUNTED = 1 };

// How the client reaches the driver. The default goes through the procedural connection
// (ConnectDriver, its handle) and DeviceIoControl; tests put an in-process driver here.
class DriverClientPort {
public:
    virtual ~DriverClientPort() = default;
    virtual int Connect() = 0;        // as ConnectDriver
    virtual HANDLE SharedHandle() = 0; // the procedural driver handle
    virtual void Disconnect() = 0;    // closes the procedural handle
    virtual HANDLE Open() = 0;        // opens the control device, installing nothing
    virtual void Close(HANDLE handle) = 0;
    virtual BOOL Control(HANDLE handle, DWORD code, void* buffer, DWORD size, DWORD* returned) = 0;
};
// nullptr restores the real port; returns the previous one (nullptr for the real one).
DriverClientPort* SetDriverClientPort(DriverClientPort* port);

// The system's simple beep after a complete DismountAll (default: the terminal bell);
// the user interface binds its own. Returns the previous one.
std::function<void()> SetDriverClientBeep(std::function<void()> beep);

// Size text of the mounted-volume list: "1.5 GB", "100 GB", "1024 KB"; empty for 0.
std::string FormatVolumeSizeText(int64_t bytes);

// Opens "\\.\Marrowin" straight into the client handle, installing nothing: 0 when it is
// open, 1 when that fails. The driver setup wizard uses it to learn whether the driver runs.
int OpenDriverDevice();
// A message with the system's text for the last error; returns the code.
DWORD ShowWin32ErrorMessage(HWND owner, int unused = 0);
// The message for a mount result code, from the client's table.
void ShowMountErrorMessage(HWND owner, int unused, int code);
// Converts a wide string in its own buffer to narrow text (empty on failure).
void NarrowInPlace(char16_t* text);
void BeginAppWaitCursor();
void EndAppWaitCursor();
void ShowStartingCursor();
// A text of the module's resources in a 256-character static buffer ("" when missing).
const char* LoadModuleText(unsigned id);

// The components library's own texts of the message ids it shows; the resource library's
// text of an id takes precedence where it has one. nullptr for an id without a text.
const char* DriverClientMessageText(unsigned id);

class CDriverClient {
public:
    CDriverClient();
    ~CDriverClient();
    CDriverClient(const CDriverClient&) = delete;
    CDriverClient& operator=(const CDriverClient&) = delete;

    // 0 when the client then holds a valid driver handle, non-zero otherwise.
    int EnsureDriverOpen();

    // Resolves floppy names, tells devices, and gives a container path without any "."
    // the extension ".HVD". Answers the resolved path; *isDevice set for a device.
    static std::string ResolveVolumePath(const std::string& path, BOOL* isDevice);
    // 1 when the driver has the path mounted; *drive then "X:".
    int IsVolumeMounted(const std::string& path, std::string* drive);
    int SendDismount(int drive, int force);
    BOOL WipePasswordCache();
    BOOL GetMountedDrives(DriveTextList& letters, DriveValueList& values, DriveTextList& paths);
    BOOL GetFreeDriveLetters(DriveTextList& letters, DriveValueList& values, DriveTextList& paths);
    void BuildDriveLists(DriveTextList& letters, DriveValueList& values, DriveTextList& paths, DWORD mask, int mode,
                         const MountedVolumeList* list);
    void GetMountedVolumeDetails(DriveTextList& letters, DriveValueList& values, DriveTextList& paths,
                                 DriveTextList* unused, DriveTextList& sizes, DriveTextList& algorithms);

    // -1 refused or failed, 0 not mounted (a result code, or an empty password that no
    // cached password opens), 1 mounted with exclusive access, 2 mounted shared.
    int Mount(int drive, const std::string& path, const char* password, int cache, int shared,
              const VolumeMountOptions* options, int quiet);
    // 1 mounted (and recorded in the mount list), 0 not.
    int MountAndOpen(DWORD driveItem, const std::string& path, int cache, const char* password, BOOL openExplorer,
                     const VolumeMountOptions* options, int shared, int quiet);
    // 1 dismounted, 0 not.
    int Dismount(int drive, int force);
    BOOL ForceDismountLetter(DWORD driveItem, const char* unused = nullptr);
    void DismountAll(HWND window, int force);

    int IsAdministrator() { return ::IsAdministrator(); }
    int CanUseVolumePath() { return 1; }
    int DefineRawDeviceName(const char* target, char* name, char* devicePath, BOOL alreadyDefined) {
        return ::DefineRawDeviceName(target, name, devicePath, alreadyDefined);
    }

    // Set by the owner: DismountAll beeps after a complete dismount when it is 1.
    int m_bBeep = 0;

private:
    BOOL ListMounted(MountedVolumeList* list);
    // Clears Drive of the first mount-list entry whose Drive is the drive's root.
    void ForgetDriveInMountList(int drive);

    std::string m_Text;
    BYTE m_bActive = 1;
    HANDLE m_hInstanceMutex = nullptr;
    DWORD m_Reserved = 0;
};
