// The service control manager: services are records in the machine hive
// (SYSTEM\CurrentControlSet\Services\<name>: Type, Start, ErrorControl, ImagePath,
// DisplayName). A kernel-driver service runs in the one kernel-host process, which loads the
// driver module of its ImagePath: the first starts the host, later ones have the running
// host load their module (through its control socket). It counts as running once its
// service socket answers, and until the host has ended (one stopped by a signal, or still
// unloading its driver after a stop, runs). Stopping it unloads its module; a driver with
// mounted volumes stays loaded, the service STOP_PENDING, until its last volume goes. The
// last driver's stop ends the host (SIGTERM when the host does not take requests).
//
// A service of its own process (SERVICE_WIN32_OWN_PROCESS) is a program of the host install
// folder (a bare name in ImagePath is one there), started detached as the host is. It counts
// as running while the pipe named after the service ("\\.\pipe\<name>") answers from the
// process the start recorded, starting while that process lives and does not answer yet; a
// stop sends it SIGTERM and waits for its end.
//
// The host and the module start only from the fixed install folders (platform/kernel
// install.h), owned by root and writable by nobody else. Creating, starting, stopping and
// deleting services need root; querying does not.
#pragma once

#include "platform/win32/win32.h"

#include <chrono>
#include <string>

typedef HANDLE SC_HANDLE;

#define SC_MANAGER_CONNECT 0x0001
#define SC_MANAGER_CREATE_SERVICE 0x0002
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004
#define SC_MANAGER_ALL_ACCESS 0xF003F

#define SERVICE_QUERY_CONFIG 0x0001
#define SERVICE_CHANGE_CONFIG 0x0002
#define SERVICE_QUERY_STATUS 0x0004
#define SERVICE_START 0x0010
#define SERVICE_STOP 0x0020
#define SERVICE_ALL_ACCESS 0xF01FF

#define SERVICE_KERNEL_DRIVER 0x00000001
#define SERVICE_WIN32_OWN_PROCESS 0x00000010
#define SERVICE_BOOT_START 0
#define SERVICE_SYSTEM_START 1
#define SERVICE_AUTO_START 2
#define SERVICE_DEMAND_START 3
#define SERVICE_DISABLED 4
#define SERVICE_ERROR_IGNORE 0
#define SERVICE_ERROR_NORMAL 1

#define SERVICE_STOPPED 1
#define SERVICE_START_PENDING 2
#define SERVICE_STOP_PENDING 3
#define SERVICE_RUNNING 4
#define SERVICE_CONTROL_STOP 1
#define SERVICE_CONTROL_INTERROGATE 4
#define SERVICE_ACCEPT_STOP 1

typedef struct _SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

// Full access (anything beyond connecting and enumerating) needs root: ERROR_ACCESS_DENIED.
SC_HANDLE OpenSCManager(LPCSTR machine, LPCSTR database, DWORD access);
// ERROR_SERVICE_EXISTS when a record of that name is there already.
SC_HANDLE CreateService(SC_HANDLE manager, LPCSTR name, LPCSTR display_name, DWORD access, DWORD type,
                        DWORD start_type, DWORD error_control, LPCSTR binary_path, LPCSTR load_order_group,
                        LPDWORD tag, LPCSTR dependencies, LPCSTR account, LPCSTR password);
// ERROR_SERVICE_DOES_NOT_EXIST for no record (or one marked for deletion that has stopped).
SC_HANDLE OpenService(SC_HANDLE manager, LPCSTR name, DWORD access);
// Starts the service and returns once it runs. ERROR_SERVICE_ALREADY_RUNNING,
// ERROR_SERVICE_DISABLED, ERROR_SERVICE_MARKED_FOR_DELETE, ERROR_ACCESS_DENIED (the host or
// the module is not in its install folder, or not root's alone), ERROR_SERVICE_REQUEST_TIMEOUT
// (it did not answer), ERROR_SERVICE_NO_THREAD (it ended while starting).
BOOL StartService(SC_HANDLE service, DWORD argc, LPCSTR* argv);
// SERVICE_CONTROL_STOP stops a running service (ERROR_SERVICE_NOT_ACTIVE when it is not);
// SERVICE_CONTROL_INTERROGATE only reports.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
// Deletes the record now when the service is stopped, else marks it so that it goes when
// the service stops (ERROR_SERVICE_MARKED_FOR_DELETE when marked already).
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);

namespace hv::services {
// How long a stop waits for the host to end (60 s) before it fails with
// ERROR_SERVICE_REQUEST_TIMEOUT, leaving the host running; answers the previous wait. Tests
// shorten it.
std::chrono::milliseconds SetStopWait(std::chrono::milliseconds wait);
// True while a kernel host (root's) answers on its control socket: a driver service started
// now joins it, and its installed program is not the one it runs.
bool KernelHostRunning();
// Stops the service as SERVICE_CONTROL_STOP does, also while its driver has mounted volumes:
// a driver that is its host's only one ends with the host, whose stop dismounts every volume
// (a drive with files open by force: they fail from then on) and ends within the stop wait.
// A driver with volumes that shares its host with others is left running:
// ERROR_DEPENDENT_SERVICES_RUNNING, `others` naming the other drivers' services.
BOOL StopWithVolumes(SC_HANDLE service, LPSERVICE_STATUS status, std::string* others);
} // namespace hv::services
