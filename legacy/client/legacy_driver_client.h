// The gateway of the legacy dialogs and workers to the older driver generation: opens its
// control device and checks its version, mounts, lists, tests and dismounts legacy volumes,
// defines and removes their drive letters, wipes the driver's password cache, turns its
// result codes into messages and enumerates partitions and drive letters for the dialogs.
// Each dialog action or worker run builds one client on the stack. Messages go through
// ShowVolumeMessage; everything that reaches the system goes through a port (below), so
// tests put a driver of their own there.
#pragma once

#include "legacy/client/legacy_protocol.h"
#include "legacy/format.h"
#include "platform/win32/com_types.h"
#include "platform/win32/oleauto.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/win32.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

using LegacyTextList = std::vector<std::string>;
using LegacyCodeList = std::vector<DWORD>;

// Modes of BuildDriveLists.
enum LegacyListMode : int { LEGACY_LIST_FREE = 0, LEGACY_LIST_MOUNTED = 1 };

// What the client asks of the system. The default port is the real one: CreateFile and
// DeviceIoControl on the host's devices, the DOS-device names, the pause, the beep, the
// shell's opener and the service pipe.
class LegacyDriverPort {
public:
    virtual ~LegacyDriverPort() = default;
    // "\\.\HV10Root" (access 0, no sharing) or a volume "\\.\X:" (read and write, shared).
    virtual HANDLE OpenControlDevice();
    virtual HANDLE OpenVolume(const std::string& name);
    virtual BOOL Control(HANDLE handle, DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize,
                         DWORD* returned);
    virtual void Close(HANDLE handle);
    // DDD_RAW_TARGET_PATH definitions; a removal takes away exactly that definition.
    enum DosNameChange : int { DOS_NAME_DEFINE = 0, DOS_NAME_REMOVE_EXACT = 1 };
    virtual BOOL DefineDosName(const std::string& name, const std::string& target, DosNameChange change);
    virtual BOOL QueryDosName(const std::string& name);
    virtual void Pause(DWORD milliseconds);
    virtual void Beep();
    virtual BOOL OpenFolder(const std::string& url);
    // One request and one reply of at most 80 bytes on a named pipe.
    virtual BOOL CallPipe(const std::string& pipe, const std::string& request, std::string* reply);
};
// nullptr restores the real port; returns the previous one (nullptr for the real one).
LegacyDriverPort* SetLegacyDriverPort(LegacyDriverPort* port);
// The port's pause, for the legacy code's waits.
void LegacyPause(DWORD milliseconds);

// The handles of a conversation with the driver: its control device (closed through the
// port, which tests replace) and the named mutex. Whoever holds this object owns them: it
// closes both when it goes.
struct LegacyDriverHandles {
    LegacyDriverHandles() = default;
    ~LegacyDriverHandles() { Close(); }
    LegacyDriverHandles(const LegacyDriverHandles&) = delete;
    LegacyDriverHandles& operator=(const LegacyDriverHandles&) = delete;
    // Closes the device (through the port) and leaves it invalid.
    void CloseDevice();
    void Close();

    HANDLE device = INVALID_HANDLE_VALUE;
    win32::UniqueHandle mutex;
};

class CLegacyDriverClient {
public:
    // A client with handles of its own (the mutex made, the driver opened once).
    CLegacyDriverClient();
    // A client on handles someone else keeps (the legacy core's context): it opens the driver
    // into them and closes neither; nothing is made at construction.
    explicit CLegacyDriverClient(LegacyDriverHandles& borrowed);
    ~CLegacyDriverClient();
    CLegacyDriverClient(const CLegacyDriverClient&) = delete;
    CLegacyDriverClient& operator=(const CLegacyDriverClient&) = delete;

    void Init();
    // 0 ready, 1 the device does not open or the version request fails (last error set),
    // 16 another driver version.
    int OpenDriver();
    BOOL IsDriverAvailable() { return OpenDriver() == 0; }
    // TRUE exactly when the driver mounted the volume (result 0) and its letter is defined.
    BOOL MountVolume(DWORD driveCode, const std::string& path, int cache, const char* password, BOOL openExplorer);
    BOOL ListMountedVolumes(LegacyTextList& letters, LegacyCodeList& codes, LegacyTextList& paths);
    BOOL ListLogicalDrives(LegacyTextList& letters, LegacyCodeList& codes, LegacyTextList& paths);
    void BuildDriveLists(LegacyTextList& letters, LegacyCodeList& codes, LegacyTextList& paths, DWORD mask, int mode,
                         legacy_driver::MountList* list);
    // FALSE with *result 1 (and *error) when a call failed, 14 when the volume stayed in use,
    // or the driver's own non-zero result; TRUE with *result 0 when it is dismounted.
    BOOL DismountDrive(int drive, DWORD* error, int* result);
    // The drive's side of a dismount: its volume locked (the lock passes), its file system
    // dismounted and the volume released, the volume handle closed; the driver keeps the
    // volume. FALSE with *result 1 or 14 as DismountDrive's.
    BOOL LockAndDismount(int drive, DWORD* error, int* result);
    BOOL DismountAll(HWND owner, DWORD* error, int* result);
    // The platform's way of dismounting one drive or all, showing a Win32 failure's text.
    BOOL DismountDriveShowingError(HWND owner, int drive);
    BOOL DismountAllShowingError(HWND owner);
    BOOL ClearPasswordCache();
    BOOL TestVolumeOpen(const std::string& path, legacy_driver::OpenTest* record);

    void ShowResultMessage(HWND owner, int code);
    // The text ShowResultMessage shows for a driver result code (for 1, the last error's).
    static std::string ResultMessageText(int code);
    void ShowLastError(HWND owner);
    BOOL FormatLastError(char* buffer, size_t size);
    static const char* LoadText(unsigned id);
    static const char* LoadTexts(const unsigned ids[4]);

    // Floppy names resolved, devices told; a file path without any '.' gets `extension`.
    static std::string NormalizeVolumePath(const std::string& path, BOOL* isDevice, const char* extension = ".HVD");
    // "hvformat" and the process id defined as a raw name of `device`: 0, or 1 on failure.
    int DefineRawDevice(const std::string& device, std::string* dosName, std::string* win32Path);
    int RemoveRawDevice(const std::string& device, const std::string& dosName);
    // The names that open, in order (the dialog selects the second); answers their count.
    int FillPartitionList(LegacyTextList& items, const char* format = "\\Device\\Harddisk%d\\Partition%d");
    int FillFloppyList(LegacyTextList& items);

    // A new volume on a normalised target with the format record's label: 0, 1 (the target
    // did not open or a write failed), or the header's result.
    int CreateVolume(const std::string& target, BOOL isDevice, int64_t sizeBytes, int32_t volumeType,
                     const char* password, int32_t cipherId, int32_t prfSelector, LegacyFormatParams* params,
                     HWND owner);
    // What a creation target offers, shown in `output` (texts 65 and 69, in MB): a file
    // target's free space on the file system of RootOfPath (*sizeMb untouched), or a device's
    // size (*sizeMb set). FALSE, with why in `output` or a box, when it cannot be read.
    // Devices are those of the raw-device allow-list only. (In hv_legacy_core_ui.)
    BOOL ShowTargetSize(BOOL isDevice, HWND owner, HWND output, const std::string& path, int* sizeMb);
    static void FormatSizeText(BOOL isDevice, HWND output, const std::string& path, uint64_t sizeBytes);
    static void ShowAccessError(HWND output);
    // "X:" gives "X:\", "\\server\share..." gives "\\server\share\", a native path its
    // nearest existing folder (the target does not exist yet), anything else its first
    // character.
    static std::string RootOfPath(const std::string& path);
    // TRUE when the volume now opens with the new password.
    BOOL ChangePassword(const std::string& path, const char* oldPassword, const char* newPassword);

    // ---- the legacy driver's setup (legacy_setup.cpp); each step shows its own messages
    // over `owner`. A non-interactive client shows no Win32 error texts and asks nothing.
    enum SetupMode : int { SETUP_INSTALL = 0, SETUP_REMOVE = 1 };
    // What WriteRegistry writes beside the driver's key, and whether CreateShortcuts makes the
    // shortcuts when installing.
    enum FileClassEntry : int { WITHOUT_FILE_CLASS = 0, WITH_FILE_CLASS = 1 };
    enum UninstallEntry : int { WITHOUT_UNINSTALL_ENTRY = 0, WITH_UNINSTALL_ENTRY = 1 };
    enum ShortcutCreation : int { SKIP_SHORTCUTS = 0, MAKE_SHORTCUTS = 1 };
    // TRUE when no legacy volume is mounted any more (all were dismounted, or none is).
    BOOL UninstallCheck(HWND owner);
    // Stops and deletes the service; always TRUE (what failed was shown).
    BOOL RemoveService(HWND owner, const char* name);
    // Copies (install) or deletes (remove) the driver's files; TRUE when every file was
    // handled or the user chose to go on.
    BOOL InstallFiles(HWND owner, const std::string& sourceFolder, SetupMode mode);
    // The driver's key, and as asked the file class and the uninstall entry.
    BOOL WriteRegistry(HWND owner, const std::string& programFolder, FileClassEntry fileClass,
                       UninstallEntry uninstallEntry);
    BOOL RemoveRegistry(HWND owner);
    // Creates and starts the driver service "halvd10"; TRUE when it runs.
    BOOL InstallDriverService(HWND owner);
    // The program-menu shortcuts (desktop entries): made (when asked) in install mode, removed
    // in remove mode.
    BOOL CreateShortcuts(HWND owner, const std::string& programFolder, ShortcutCreation create,
                         SetupMode mode);
    // 0 when the folder exists (or was made with the create flag), non-zero otherwise.
    static int EnsureFolder(const std::string& path, BOOL create);
    static void MakeFolderPath(const std::string& path);
    // A path that does not exist counts as deleted.
    static BOOL DeleteIfPresent(const std::string& path);
    static BOOL RemoveFolderIfPresent(const std::string& path);
    // A shell link: a desktop entry named after the link (".lnk" becomes ".desktop") whose
    // Exec holds the target and the arguments.
    static HRESULT CreateShellLink(const std::string& target, const std::string& arguments,
                                   const std::string& linkPath);
    // The user's programs folder of the desktop's menus.
    static std::string ProgramsFolder(HWND owner);
    // The complete sequences with their closing message (setup_sequences.cpp, with the windows),
    // and the service program's service.
    BOOL InstallSequence(HWND owner);
    BOOL UninstallSequence(HWND owner);
    void ShowSetupResult(HWND owner, SetupMode mode, BOOL succeeded);
    BOOL InstallServiceProgram(HWND owner, const char* name);

    static BOOL IsAdministrator();
    void BeginWait();
    void EndWait();
    void* Allocate(size_t size);
    static void WideToAnsiInPlace(char16_t* text);
    static void AnsiToWideInPlace(char* text, size_t bufferBytes);
    static std::string LowerCase(const std::string& text);
    static void ShowStartingCursor();
    void ReportError(unsigned) {}
    void DismountThroughService(DWORD driveCode);
    // The mount server's call: MountVolume with no cache and no folder window. The password
    // string's characters are wiped (0xFF, then zeros) once passed on, as every copy is;
    // the caller still frees it.
    HRESULT MountFromStrings(DWORD driveCode, BSTR path, int unused, BSTR password);

    // The last mount request as it came back, its password field wiped.
    const legacy_driver::MountRequest& LastMountRequest() const { return m_mountRequest; }

    int m_bInteractive = 1;
    int m_bBeepAfterMount = 0;
    std::string m_strTitle;
    std::string m_strLibraryFolder;

private:
    BOOL Send(DWORD code, void* record, DWORD size);
    BOOL LockVolume(int drive, HANDLE* volume, DWORD* error, int* result);

    LegacyDriverHandles m_ownHandles; // empty for a client on borrowed handles
    LegacyDriverHandles& m_handles;
    bool m_bWaiting = false;
    std::string m_strWorkPath;
    legacy_driver::MountRequest m_mountRequest{};
};

// The operating-system class of the legacy code: always the NT family here.
int LegacyOsClass();
