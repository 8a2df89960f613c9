// The procedural driver client of the volume core: start-up, the connection to the driver
// (installing and starting its service when it cannot be opened), the small volume
// operations that need the driver, drive letters, change broadcasts and the message table
// of the mount result codes. The module state is process-wide and used from one thread.
#pragma once

#include "platform/win32/win32.h"
#include "volume/protocol.h"

#include <functional>
#include <string>
#include <vector>

// Operating-system kinds.
enum : int { OS_WIN95 = 10, OS_WIN_OTHER = 11, OS_NT = 12 };

// ---- start-up and diagnostics ---------------------------------------------------------------------
// Once per process: stores the instance, the system version (the NT family, version 5.1:
// not Windows 2000, so volumes register with the mount manager), the user guide path and
// the instance mutex, and binds the NTFS step of volume creation. Any thread may call it,
// any number of times: the first call does the work, a concurrent one waits for it, later
// ones do nothing (the first instance stays). Window classes belong to the user interface,
// which registers them.
void InitVolumeApplication(HINSTANCE instance);
[[noreturn]] void FatalErrorExit(unsigned textId);
void* AllocOrDie(size_t size);
// Shows the system's text for the last error (error icon) and returns the error code.
DWORD ShowLastWin32Error(HWND window);
// The text of a resource id in one 256-character static buffer ("" when there is none).
const char* LoadResourceText(unsigned id);
// Where LoadResourceText finds texts. The shipped modules set none: the client's own table
// (DriverClientMessageText) holds the text of every id the clients show, and the callers fall
// back to it, or to their module's resources, when this answers "". Tests give texts of their own.
using ResourceTextLoader = std::function<std::string(unsigned id)>;
ResourceTextLoader SetResourceTextLoader(ResourceTextLoader loader);
// In place: the wide text's UTF-8 form (an empty string when it does not fit), and the
// UTF-8 text's wide form in a buffer of `buffer_bytes` (empty when it does not fit).
void WideToAnsiInPlace(char16_t* text);
void AnsiToWideInPlace(char* text, size_t buffer_bytes);
HANDLE GetInstanceMutex();
HANDLE GetDriverHandle();
int GetOperatingSystemKind();
std::string GetUserGuidePath();

// ---- driver connection --------------------------------------------------------------------------------
// Opens "\\.\Marrowin"; when it cannot be opened, first starts an installed service, then
// installs and starts one. 0 connected to the right version; 1 the device or the version
// request failed; 16 another driver version; 100 no driver file or no right to install
// (the user has been told).
int ConnectDriver();
// Installs the driver file "marrowin.sys" of the program's folder (and the kernel host
// beside it) into the install folder, creates the demand-start kernel service "marrowin"
// for it, starts it and marks it for deletion. 0, 1 or 100 as above.
int InstallDriverService();
// Installs the driver module `module_file` of `folder` (and the kernel host beside it) into
// the install folders, creates the kernel service `service_name` for it with `start_type`
// and starts it (in the one host that runs, else a new one). With keep_record a record
// there already is used and a service that runs already counts as started; without it the
// record is marked for deletion once started. With `com_library` that in-process server
// library of `folder` is installed into the host install folder as well and its classes are
// registered (its "DllRegisterServer"). 0 started, 1 failed (last error set), 100 no right
// to install.
int StartKernelDriverService(const std::string& folder, const char* service_name, const char* module_file,
                             DWORD start_type, bool keep_record, const char* com_library = nullptr);
// The folder in which InstallDriverService looks for the driver file (default: the
// program's folder; tests point it elsewhere). Returns the previous folder.
std::string SetDriverFileFolder(const std::string& folder);
// Closes the driver handle (the next call connects again).
void DisconnectDriver();

// ---- volume operations ---------------------------------------------------------------------------------
// 1 when the driver can open the path now (or a partition is in use, but exists), else 0.
// `work` is a 536-byte buffer for the request.
int TestOpenVolumeFile(const char* path, void* work);
int IsVolumeMounted(const char* path);
int IsPasswordCacheEmpty();
int DismountDrive(HWND window, int drive, int force);
int DismountDriveRetrying(HWND window, int drive, int force);
struct VolumeMountOptions {
    int32_t readOnly;
    int32_t removable;
};
// -1 refused or failed, 0 a result code (or an empty password with an empty cache), 1
// mounted with exclusive access, 2 mounted shared.
int MountVolumeRequest(HWND window, int drive, const char* path, const char* password, int cache, int shared,
                       const VolumeMountOptions* options, int quiet);
void ShowVolumeErrorMessage(HWND window, int code);
// The message ids of a result code: the procedural table (with the icon it shows) and the
// driver client class's table. 0: no message; -1: the system's text for the last error.
// Ids 25056 and 25027 are texts formatted with "3.1a" and with the code.
int ProceduralMessageId(int code, bool capsLock, unsigned* style);
int DriverClientMessageId(int code, bool capsLock);
// A message text with its arguments put in, never through printf: the n-th %s, %d, %i or %u
// (flags, width and precision ignored) becomes the n-th argument, %% becomes %, and
// everything else, conversions past the last argument included, stays as written.
std::string FormatMessageText(const std::string& text, const std::vector<std::string>& arguments);
BOOL QueryLinkTarget(const char* link, char* target, size_t target_size);
int ResolveDosDevicePath(const char* path);
// Opens the drive's volume (drive 0 is A:), locks it and dismounts its file system: the
// handle, which keeps the lock until FSCTL_UNLOCK_VOLUME or its close (both mount the file
// system again). INVALID_HANDLE_VALUE with the error when the volume cannot be opened, is in
// use, or the caller may not lock it.
HANDLE LockAndDismountVolume(int drive);
int IsAdministrator();

// ---- NTFS volumes ---------------------------------------------------------------------------------------
// Formats the volume mounted at `drive` (D: to Z:) as NTFS: mkntfs, quick, 512-byte sectors,
// clusters of `clusterSize` sectors (0: mkntfs chooses), no label, on the drive's device
// file. 1 when it succeeded, else 0.
int FormatNtfsVolume(int drive, int clusterSize);
// The NTFS end of a volume creation (bound by InitVolumeApplication): mounts the new volume
// on the last free letter, formats it and dismounts it. 0, 4, 34 or 36.
int FinishNtfsVolume(struct VolumeCreationParams* params);

// ---- drive letters and notifications ----------------------------------------------------------------------
int IsDriveLetterFree(int drive);
int FirstFreeDriveLetter();
int LastFreeDriveLetter();
#define DBT_DEVICEARRIVAL 0x8000
#define DBT_DEVICEREMOVECOMPLETE 0x8004
// No shell or window broadcast exists here: the change goes to the listeners of this
// process (event, unit mask).
void BroadcastDriveChange(DWORD event, int drive, DWORD driveMask);
using DriveChangeListener = std::function<void(DWORD event, DWORD unitMask)>;
int AddDriveChangeListener(DriveChangeListener listener);
void RemoveDriveChangeListener(int id);
// No file manager windows exist here: nothing to close, answers 0.
int CloseExplorerWindowsOfDrive(HWND window, int drive);
