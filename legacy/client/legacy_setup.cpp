// The legacy driver's setup steps: the check that no legacy volume is mounted, the removal
// of old services, the driver's files, its registry key and its service, and the optional
// file class, uninstall entry and program-menu shortcuts that the setup wizard never asks for.
//
// The system folder is the kernel host's install folder and its "Drivers" subfolder the
// folder the host loads driver modules from; the Windows folder is the machine folder. Files
// are installed root-owned by temporary file and rename, so a module the host has loaded is
// never rewritten in place. Only the NT family's entries exist here.
#include "legacy/client/legacy_driver_client.h"

#include "legacy/client/legacy_protocol.h"
#include "platform/files/files.h"
#include "platform/files/locations.h"
#include "platform/kernel/install.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/win32/com_runtime.h"
#include "platform/shell/desktop_entry.h"
#include "platform/shell/shell.h"
#include "volume/client/driver_connection.h"
#include "volume/client/volume_utils.h"

#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

using namespace legacy_driver;

namespace {

// Carries out the separate steps of installing and removing the legacy driver; the order in which
// they run is the caller's choice. The steps share the kFiles and kShortcuts tables, which serve
// both directions, with a SetupMode telling install from removal. Helpers report failure as false
// with the reason in the last error, so code between a failing call and its message has to
// preserve that value. Two orders matter: the files must be in place before a service is created
// on them, and an old service must be gone before one of the same name is created.
constexpr char kDriverFile[] = "halvd10.sys";
constexpr char kServiceProgramFile[] = "halvdnt.exe";
constexpr char kIniFile[] = "hv1.ini";
constexpr char kHostFile[] = "kernel-host";
constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr char kDriverDisplayName[] = "Halvorn Driver Services";
constexpr char kStillMounted[] =
    "Volumes are still mounted; all volumes must be unmounted before uninstallation can continue";
constexpr char kDeviceDriverFailed[] =
    "The installation of the device driver has failed. \nIf you had previously uninstalled the driver, please "
    "reboot your system ";
constexpr char kRegistryFailed[] = "The installation of the registry entries has failed";

enum class Folder { System, Drivers, Windows };

// One file of the setup and how it is treated in both directions. The executable flag is handed to
// the installer, while mayFailOnRemove turns a failed deletion into success, so no question is
// asked about it.
struct SetupFile {
    const char* name;
    Folder folder;
    bool executable;
    bool removeOnly; // the INI file: only removed
    bool mayFailOnRemove;
};
// Of these entries, the driver module is the one whose failed deletion is put to the user. The INI
// entry is skipped on install and needs no source file.
constexpr SetupFile kFiles[] = {
    {.name = kServiceProgramFile, .folder = Folder::System, .executable = true, .removeOnly = false,
     .mayFailOnRemove = true},
    {.name = kDriverFile, .folder = Folder::Drivers, .executable = false, .removeOnly = false,
     .mayFailOnRemove = false},
    {.name = kIniFile, .folder = Folder::Windows, .executable = false, .removeOnly = true, .mayFailOnRemove = true},
};

// Resolves a table entry's folder when it is needed, which lets kFiles stay a compile-time
// constant although the real paths come from calls.
std::string FolderPath(Folder folder) {
    switch (folder) {
    case Folder::System:
        return hv::kernel::HostInstallDir();
    case Folder::Drivers:
        return hv::kernel::DriverInstallDir();
    case Folder::Windows:
        return hv::locations::MachineDir();
    }
    // Reached if the value is none of the enumerators; a new Folder needs its own case above, or
    // its files would get an empty folder path.
    return {};
}

// Makes a folder ready for a file name to be appended. "/opt/x" becomes "/opt/x/", "/opt/x/" stays
// as it is, and an empty string becomes "/", the root.
std::string WithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

// True for a file and for a folder alike. stat follows symbolic links, so a link whose target is
// gone counts as absent, as does a path that cannot be examined.
bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

constexpr DWORD kContinuePending = 5; // SERVICE_CONTINUE_PENDING: no service here pauses

bool IsPending(DWORD state) {
    return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == kContinuePending;
}

// Queries up to three times while the service is between states, pausing after each query.
bool WaitWhilePending(SC_HANDLE service, SERVICE_STATUS* status) {
    for (int i = 0; i < 3; ++i) {
        if (!QueryServiceStatus(service, status)) return false;
        if (!IsPending(status->dwCurrentState)) return true;
        LegacyPause(1000);
    }
    // True here means that the queries worked, not that the service has settled: after three
    // pending answers the status still holds a pending state. Callers have to look at
    // dwCurrentState themselves.
    return true;
}

// One pass of the removal; false with the last error set at the first failing call.
bool StopAndDeleteService(const char* name) {
    SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return false;
    SC_HANDLE service = OpenService(manager, name, SERVICE_ALL_ACCESS);
    // Clears both variables after closing them, so the same lambda can run again once the handles
    // have been reopened further down, and no handle is closed twice.
    auto close = [&] {
        if (service) CloseServiceHandle(service);
        if (manager) CloseServiceHandle(manager);
        service = manager = nullptr;
    };
    if (!service) {
        // The error is saved first and restored after the handles are closed, because the closing
        // calls may change the last error and the caller decides by it whether the service was
        // simply not there.
        const DWORD error = GetLastError();
        close();
        SetLastError(error);
        return false;
    }
    SERVICE_STATUS status{};
    if (!WaitWhilePending(service, &status)) {
        const DWORD error = GetLastError();
        close();
        SetLastError(error);
        return false;
    }
    // A stop request that is refused does not end the pass: the condition is then false and
    // deletion is still attempted. A service that is already stopped gets no stop request.
    if (status.dwCurrentState != SERVICE_STOPPED && ControlService(service, SERVICE_CONTROL_STOP, &status)) {
        // A driver whose host still serves its mounted volumes stays stop-pending.
        if (!WaitWhilePending(service, &status) ||
            (status.dwCurrentState != SERVICE_STOPPED && status.dwCurrentState != SERVICE_STOP_PENDING)) {
            // A service can be in the wrong state without any call having failed, which may leave
            // the last error at 0. The timeout code then stands in, so the caller has a reason to
            // show.
            const DWORD error = GetLastError() ? GetLastError() : static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT);
            close();
            SetLastError(error);
            return false;
        }
    }
    close();
    // Deletion uses newly opened handles. The service manager removes a service marked for
    // deletion once its last handle is closed and it is no longer running, so the close that
    // follows matters as well. If the manager cannot be opened, service is still null from close()
    // and the result is false.
    manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager) service = OpenService(manager, name, SERVICE_ALL_ACCESS);
    const bool deleted = service && DeleteService(service);
    const DWORD error = GetLastError();
    close();
    // The last error is meaningful to the caller when the result is false; after a successful
    // deletion it may hold an older value.
    SetLastError(error);
    return deleted;
}

// Creates the service and starts it; TRUE when it runs. The last error tells what failed.
bool CreateAndStart(const char* name, const char* display, DWORD type, const std::string& image) {
    SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return false;
    // Creation fails if a service of this name is still registered, so an old one has to be
    // removed beforehand. The service is registered to start automatically, and the StartService
    // call below spares waiting for the next system start.
    SC_HANDLE created = CreateService(manager, name, display, SERVICE_ALL_ACCESS, type, SERVICE_AUTO_START,
                                      SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
    if (!created) {
        const DWORD error = GetLastError();
        CloseServiceHandle(manager);
        SetLastError(error);
        return false;
    }
    CloseServiceHandle(created);
    SC_HANDLE service = OpenService(manager, name, SERVICE_ALL_ACCESS);
    // An automatic service may have been started by someone else between creation and this call,
    // so "already running" counts as success. If the start fails, the service stays registered;
    // nothing here deletes it again.
    const bool started =
        service && (StartService(service, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING);
    // Success sets the last error to ERROR_SUCCESS, which also clears the "already running" code.
    // A failure is read here, before the handles are closed.
    const DWORD error = started ? ERROR_SUCCESS : GetLastError();
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    SetLastError(error);
    return started;
}

// One program-menu entry. The target is relative to the program folder; the link is appended
// directly to the menu folder's path and therefore starts with its own slash.
struct ShortcutLink {
    const char* target;
    const char* arguments;
    const char* link;
};
constexpr ShortcutLink kShortcuts[] = {
    {"Ombrule.exe", "/e /b", "/Mount Volume.lnk"},
    {"Ombrule.exe", "/e /b", "/Unmount Volume.lnk"},
    {"Tessaly.exe", "", "/Create Volume.lnk"},
    {"License.txt", "", "/License.lnk"},
    {"Manual.hlp", "", "/Manual.hlp.lnk"},
};

// The file a shell link is written to: the link's name with ".desktop" for ".lnk".
std::string DesktopEntryPath(const std::string& link) {
    // The removal step needs this mapping to find what was created: "/License.lnk" gives
    // "/License.desktop", and "/Manual.hlp.lnk" gives "/Manual.hlp.desktop", since just the last
    // suffix is replaced. A name without ".lnk" has ".desktop" added.
    const std::string suffix = ".lnk";
    if (link.size() >= suffix.size() && link.compare(link.size() - suffix.size(), suffix.size(), suffix) == 0)
        return link.substr(0, link.size() - suffix.size()) + ".desktop";
    return link + ".desktop";
}

} // namespace

// ---- the steps --------------------------------------------------------------------------------------

BOOL CLegacyDriverClient::UninstallCheck(HWND owner) {
    // TRUE lets the uninstallation go on, FALSE holds it back. FALSE comes solely from a failed
    // DismountAll, after the user has been told that volumes are still mounted.
    const int opened = OpenDriver();
    if (opened != 0) {
        if (opened == RESULT_WIN32_ERROR) {
            // A missing device is the ordinary case on a machine without the driver, so it passes
            // without a message; other Win32 errors are shown.
            if (GetLastError() != ERROR_FILE_NOT_FOUND) ShowLastError(owner);
        } else {
            ShowResultMessage(owner, opened);
        }
        return TRUE; // no driver: nothing mounted
    }
    DWORD error = 0;
    int result = 0;
    const BOOL dismounted = DismountAll(owner, &error, &result);
    if (!dismounted)
        ShowVolumeMessage(owner, 0, kStillMounted, m_strTitle.c_str(), VOLUME_MB_OK | VOLUME_MB_ICONERROR);
    // Closed whether or not the dismount succeeded, so a refused uninstallation leaves no device
    // handle open and can be tried again.
    m_handles.CloseDevice();
    return dismounted;
}

// Returns TRUE even when the removal failed: the failure is shown, not returned. A service that
// does not exist is what the caller wants anyway and gives no message.
BOOL CLegacyDriverClient::RemoveService(HWND owner, const char* name) {
    if (!StopAndDeleteService(name) && GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) ShowLastError(owner);
    return TRUE;
}

// Walks kFiles in the given direction. FALSE means that the user declined to continue after a
// failure; files handled before that point stay as they are. TRUE does not prove that the files
// are all in place, because the user may have chosen to continue, and without interaction failures
// are passed over.
BOOL CLegacyDriverClient::InstallFiles(HWND owner, const std::string& sourceFolder, SetupMode mode) {
    const std::string source = WithSlash(sourceFolder);
    for (const SetupFile& file : kFiles) {
        if (mode == SETUP_INSTALL && file.removeOnly) continue;
        const std::string folder = FolderPath(file.folder);
        const std::string destination = WithSlash(folder) + file.name;
        bool done;
        if (mode == SETUP_INSTALL) {
            const int err = hv::kernel::InstallFile(source + file.name, folder, file.name, file.executable);
            // InstallFile answers with an errno value while DeleteIfPresent leaves a Win32 error.
            // Converting here lets the message below read the last error for both directions.
            if (err) SetLastError(win32::ErrorFromErrno(err));
            done = err == 0;
        } else {
            // A file that is already gone counts as removed, so an uninstallation can be repeated.
            done = DeleteIfPresent(destination) || file.mayFailOnRemove;
        }
        if (done) continue;
        if (!m_bInteractive) continue;
        const std::string reason = win32::ErrorText(GetLastError());
        const std::string question =
            mode == SETUP_INSTALL
                ? FormatMessageText("The installation of '%s' has failed. %s Do you want to continue with the Install?",
                                    {destination, reason})
                : FormatMessageText(
                      "The uninstallation of '%s' has failed. %s Do you want to continue with the Uninstall?",
                      {destination, reason});
        if (ShowVolumeMessage(owner, 0, question.c_str(), m_strTitle.c_str(), VOLUME_MB_YESNO | VOLUME_MB_ICONERROR) !=
            VOLUME_IDYES)
            return FALSE;
    }
    // The driver runs in the kernel host: a machine without one gets it from beside us.
    if (mode == SETUP_INSTALL && !Exists(hv::kernel::InstalledHostPath()) && Exists(source + kHostFile)) {
        const int err = hv::kernel::InstallFile(source + kHostFile, hv::kernel::HostInstallDir(), kHostFile, true);
        if (err) {
            SetLastError(win32::ErrorFromErrno(err));
            if (m_bInteractive) {
                const std::string question =
                    FormatMessageText("The installation of '%s' has failed. %s Do you want to continue with the Install?",
                                      {hv::kernel::InstalledHostPath(), win32::ErrorText(GetLastError())});
                if (ShowVolumeMessage(owner, 0, question.c_str(), m_strTitle.c_str(),
                                      VOLUME_MB_YESNO | VOLUME_MB_ICONERROR) != VOLUME_IDYES)
                    return FALSE;
            }
        }
    }
    return TRUE;
}

// Collects the values first and then writes them in one loop, so the optional groups share the
// error handling. The first failure ends the step with FALSE; values written before it remain.
// Running the step again is possible, because RegCreateKeyEx opens a key that already exists.
BOOL CLegacyDriverClient::WriteRegistry(HWND owner, const std::string& programFolder,
                                        FileClassEntry fileClass, UninstallEntry uninstallEntry) {
    const std::string folder = WithSlash(programFolder);
    // Holds either kind of value: type decides whether text or number is written, and the other
    // member is left empty or 0.
    struct Value {
        const char* key;
        const char* name; // nullptr: the default value
        DWORD type;
        std::string text;
        DWORD number;
    };
    std::vector<Value> values = {
        {"SYSTEM\\CurrentControlSet\\Services\\hv1nt4", "Type", REG_DWORD, {}, 1},
        {"SYSTEM\\CurrentControlSet\\Services\\hv1nt4", "Start", REG_DWORD, {}, 1},
        {"SYSTEM\\CurrentControlSet\\Services\\hv1nt4", "ErrorControl", REG_DWORD, {}, 1},
        {"SYSTEM\\CurrentControlSet\\Services\\hv1nt4", "Group", REG_SZ, "Primary disk", 0},
    };
    if (fileClass == WITH_FILE_CLASS) {
        values.push_back({"SOFTWARE\\Classes\\hv1_volume\\DefaultIcon", nullptr, REG_SZ,
                          FormatMessageText("%sPlinthar.exe", {folder}), 0});
        values.push_back({"SOFTWARE\\Classes\\hv1_volume\\Shell\\open\\command", nullptr, REG_SZ,
                          FormatMessageText("%sPlinthar.exe /e /b /v %%1", {folder}), 0});
        values.push_back({"SOFTWARE\\Classes\\.HVD", nullptr, REG_SZ, "hv1_volume", 0});
    }
    if (uninstallEntry == WITH_UNINSTALL_ENTRY) {
        const char* key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\HV1";
        values.push_back({key, "UninstallString", REG_SZ,
                          FormatMessageText("%sVavuzadev.exe /u", {WithSlash(hv::locations::MachineDir())}), 0});
        values.push_back({key, "DisplayName", REG_SZ, "HV1", 0});
    }
    for (const Value& v : values) {
        HKEY key = nullptr;
        LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, v.key, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
        if (rc == ERROR_SUCCESS) {
            if (v.type == REG_DWORD)
                rc = RegSetValueEx(key, v.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.number), 4);
            else
                rc = RegSetValueEx(key, v.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.text.c_str()),
                                   static_cast<DWORD>(v.text.size() + 1));
            RegCloseKey(key);
        }
        if (rc != ERROR_SUCCESS) {
            // Registry functions return their error instead of setting the last error, so it is
            // copied there for ShowLastError.
            SetLastError(static_cast<DWORD>(rc));
            ShowLastError(owner);
            ShowVolumeMessage(owner, 0, kRegistryFailed, m_strTitle.c_str(), VOLUME_MB_OK | VOLUME_MB_ICONERROR);
            return FALSE;
        }
    }
    return TRUE;
}

BOOL CLegacyDriverClient::RemoveRegistry(HWND) {
    // Deepest first; the driver's own key "hv1nt4" stays.
    static const char* const kKeys[] = {
        "SOFTWARE\\Classes\\hv1_volume\\Shell\\open\\command",
        "SOFTWARE\\Classes\\hv1_volume\\Shell\\open",
        "SOFTWARE\\Classes\\hv1_volume\\Shell",
        "SOFTWARE\\Classes\\hv1_volume\\DefaultIcon",
        "SOFTWARE\\Classes\\hv1_volume",
        "SOFTWARE\\Classes\\.HVD",
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\HV1",
    };
    // RegDeleteKey refuses a key that still has subkeys, which is why a parent has to follow its
    // children in the list. The results are ignored: the optional groups may never have been
    // written, and a missing key must not stop the removal.
    for (const char* key : kKeys) RegDeleteKey(HKEY_LOCAL_MACHINE, key);
    return TRUE;
}

// The image path is the one InstallFiles gives the driver module, built from the same folder and
// file name. A change to either has to reach both places, or the service would point to a file
// that is not there.
BOOL CLegacyDriverClient::InstallDriverService(HWND owner) {
    const std::string image = WithSlash(hv::kernel::DriverInstallDir()) + kDriverFile;
    if (CreateAndStart(kDriverServiceName, kDriverDisplayName, SERVICE_KERNEL_DRIVER, image)) return TRUE;
    ShowLastError(owner);
    ShowVolumeMessage(owner, 0, kDeviceDriverFailed, m_strTitle.c_str(), VOLUME_MB_OK | VOLUME_MB_ICONERROR);
    return FALSE;
}

// The caller's name serves as both service name and display name. Unlike the driver step, a
// failure shows just the error itself.
BOOL CLegacyDriverClient::InstallServiceProgram(HWND owner, const char* name) {
    const std::string image = WithSlash(hv::kernel::HostInstallDir()) + kServiceProgramFile;
    if (CreateAndStart(name, name, SERVICE_WIN32_OWN_PROCESS, image)) return TRUE;
    ShowLastError(owner);
    return FALSE;
}

// Creates or removes the menu folder and its links. SKIP_SHORTCUTS applies to installation alone;
// a removal still looks for links that an earlier installation may have made.
BOOL CLegacyDriverClient::CreateShortcuts(HWND owner, const std::string& programFolder,
                                          ShortcutCreation create, SetupMode mode) {
    if (mode == SETUP_INSTALL && create == SKIP_SHORTCUTS) return TRUE;
    const std::string folder = ProgramsFolder(owner) + "/HV1";
    // The first call merely tests for the folder. On removal a missing folder means there is
    // nothing to delete; on install the user is asked before the second call creates it.
    if (EnsureFolder(folder, FALSE) != 0) {
        if (mode == SETUP_REMOVE) return TRUE;
        const std::string question =
            FormatMessageText("The program folder '%s' does not exist. Do you want to create this folder?", {folder});
        if (ShowVolumeMessage(owner, 0, question.c_str(), m_strTitle.c_str(), VOLUME_MB_YESNO | VOLUME_MB_ICONERROR) !=
            VOLUME_IDYES)
            return FALSE;
        if (EnsureFolder(folder, TRUE) != 0) {
            ShowLastError(owner);
            ShowVolumeMessage(owner, 0, FormatMessageText("The folder '%s' could not be created", {folder}).c_str(),
                              m_strTitle.c_str(), VOLUME_MB_OK | VOLUME_MB_ICONERROR);
            return FALSE;
        }
    }
    const std::string program = WithSlash(programFolder);
    for (const ShortcutLink& link : kShortcuts) {
        const std::string path = folder + link.link;
        if (mode == SETUP_INSTALL) {
            // A link that cannot be created ends the step at once, without a message from here,
            // and leaves the links made before it.
            if (CreateShellLink(program + link.target, link.arguments, path) != S_OK) return FALSE;
        } else if (!DeleteIfPresent(DesktopEntryPath(path))) {
            return FALSE;
        }
    }
    // RemoveDirectory takes only an empty folder, so the links have to be deleted first. Anything
    // else stored in the folder makes this fail, and the error is shown.
    if (mode == SETUP_REMOVE && !RemoveFolderIfPresent(folder)) {
        ShowLastError(owner);
        return FALSE;
    }
    return TRUE;
}

// ---- folder and link helpers ------------------------------------------------------------------------

int CLegacyDriverClient::EnsureFolder(const std::string& path, BOOL create) {
    std::string folder = path;
    const bool driveRoot = folder.size() == 3 && folder[1] == ':';
    // A trailing separator is dropped, except where it carries meaning: "C:\" is the root of a
    // drive while "C:" is its current folder, and a lone "/" would become empty.
    if (!driveRoot && folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    if (create == 1 && !Exists(folder)) MakeFolderPath(folder);
    return Exists(folder) ? 0 : -1;
}

// Creates the missing levels from the top down, because CreateDirectory makes one level and needs
// its parent. Results are not checked here; EnsureFolder tests the whole path afterwards.
void CLegacyDriverClient::MakeFolderPath(const std::string& path) {
    // Each level in turn; one that exists already is no failure.
    std::string built;
    size_t start = 0;
    if (path.rfind("\\\\", 0) == 0) {
        // A network prefix (server and share) stays as it is.
        size_t share = path.find_first_of("\\/", 2);
        // For "\\srv\share\dir" the first search finds the separator after "srv" and this one the
        // separator after "share". The prefix is then "\\srv\share", and creation starts at "dir".
        // With no second separator the whole path is prefix and nothing is created.
        share = share == std::string::npos ? share : path.find_first_of("\\/", share + 1);
        built = path.substr(0, share);
        start = share == std::string::npos ? path.size() : share + 1;
    } else if (path.size() >= 2 && path[1] == ':') {
        built = path.substr(0, 2);
        // Skips the drive, colon and separator: "C:\x\y" starts at index 3 and creates "C:/x",
        // then "C:/x/y". A bare "C:" starts at its end, so the loop does not run.
        start = path.size() > 2 ? 3 : 2;
    } else if (!path.empty() && (path[0] == '/' || path[0] == '\\')) {
        start = 1;
    }
    while (start < path.size()) {
        size_t end = path.find_first_of("\\/", start);
        if (end == std::string::npos) end = path.size();
        // An empty part, as between the slashes of "a//b", is skipped and adds no separator.
        if (end > start) {
            // The first part of a relative path gets no slash in front: "a/b" creates "a", then
            // "a/b". For "/a/b" built is empty too, but the leading slash must be put back, giving
            // "/a", then "/a/b".
            built += (built.empty() && (path[0] != '/' && path[0] != '\\')) ? "" : "/";
            built += path.substr(start, end - start);
            CreateDirectory(built.c_str(), nullptr);
        }
        start = end + 1;
    }
}

// Treats an absent file as success, so the last error says something about this call only when it
// returns FALSE.
BOOL CLegacyDriverClient::DeleteIfPresent(const std::string& path) {
    if (!Exists(path)) return TRUE;
    return DeleteFile(path.c_str());
}

BOOL CLegacyDriverClient::RemoveFolderIfPresent(const std::string& path) {
    if (!Exists(path)) return TRUE;
    return RemoveDirectory(path.c_str());
}

HRESULT CLegacyDriverClient::CreateShellLink(const std::string& target, const std::string& arguments,
                                             const std::string& linkPath) {
    // MAX_PATH is 260 and counts the terminator, so a link path may have at most 259 characters.
    if (linkPath.size() >= MAX_PATH) return E_INVALIDARG;
    std::vector<std::string> words;
    std::istringstream split(arguments);
    // Arguments are split at white space: "/e /b" becomes two words and an empty string none.
    // Quotes have no special meaning, so an argument containing a space cannot be passed this way.
    for (std::string word; split >> word;) words.push_back(word);
    const DWORD rc = hv::shell::CreateShellLink(target, words, linkPath);
    // Converts the Win32 code into the HRESULT form that CreateShortcuts compares with S_OK.
    return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
}

std::string CLegacyDriverClient::ProgramsFolder(HWND) { return hv::shell::SpecialFolderPath(CSIDL_PROGRAMS); }
