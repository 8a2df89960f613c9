// hv-driver-service: starts the disk driver's service the way the suite's programs do
// (installing the kernel host and driver module beside this program into their root-owned
// place first), or stops it. The run script calls it; it needs root outside a test root.
#include "platform/kernel/install.h"
#include "platform/services/services.h"
#include "volume/client/driver_connection.h"
#include "volume/client/volume_utils.h"

#include <cstdio>
#include <string>

namespace {

constexpr char kService[] = "marrowin";
constexpr char kModule[] = "marrowin.sys";

// The older driver generation's module, which joins the one host as its own service. Its
// record keeps automatic start, and it is started again by hand after a restart.
constexpr char kLegacyService[] = "halvd10";
constexpr char kLegacyModule[] = "halvd10.sys";
// Its mount and dismount servers, installed and registered with the module.
constexpr char kLegacyComLibrary[] = "halvcom.so";

// The service's state (SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED...), or 0 when
// there is no such service (or no right to see it).
DWORD ServiceState(const char* name = kService) {
    SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return 0;
    DWORD state = 0;
    if (SC_HANDLE service = OpenService(manager, name, SERVICE_QUERY_STATUS)) {
        SERVICE_STATUS status{};
        if (QueryServiceStatus(service, &status)) state = status.dwCurrentState;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return state;
}

// Starts the service `name` (called `what` in the messages) through `install` unless it runs.
int Start(const char* name, const char* what, int (*install)()) {
    if (ServiceState(name) == SERVICE_RUNNING) {
        std::printf("hv-driver-service: the %s is running\n", what);
        return 0;
    }
    const int result = install();
    if (result == 0) {
        std::printf("hv-driver-service: the %s is started\n", what);
        return 0;
    }
    std::fprintf(stderr, "hv-driver-service: the %s could not be started (%d, error %u)\n", what, result,
                 static_cast<unsigned>(GetLastError()));
    return 1;
}

int InstallLegacyService() {
    return StartKernelDriverService(win32::ProgramFolder(), kLegacyService, kLegacyModule, SERVICE_AUTO_START, true,
                                    kLegacyComLibrary);
}

// Stops the service in every state: its driver's volumes are dismounted (a drive with files
// open by force, once its owner's grace to close them is over) and the kernel host ends
// within its stop wait; or it says what keeps the service running and answers 1.
int Stop(const char* name, const char* what) {
    SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service =
        manager ? OpenService(manager, name, SERVICE_STOP | SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS status{};
    std::string others;
    const bool stopped = service && hv::services::StopWithVolumes(service, &status, &others);
    const DWORD error = GetLastError();
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    // Only root stops a service; an ordinary user is told so unless it is seen stopped.
    if (!service && error == ERROR_ACCESS_DENIED) {
        if (ServiceState(name) != SERVICE_STOPPED) {
            std::fprintf(stderr, "hv-driver-service: stopping the %s needs root\n", what);
            return 1;
        }
    }
    if (stopped || (service && error == ERROR_SERVICE_NOT_ACTIVE) || (manager && !service)) {
        std::printf("hv-driver-service: the %s is stopped\n", what);
        return 0;
    }
    if (error == ERROR_DEPENDENT_SERVICES_RUNNING) {
        std::fprintf(stderr,
                     "hv-driver-service: the %s keeps running: volumes are mounted on it and its kernel host also "
                     "serves %s; dismount them, or stop %s first\n",
                     what, others.c_str(), others.c_str());
        return 1;
    }
    if (error == ERROR_SERVICE_REQUEST_TIMEOUT) {
        std::fprintf(stderr, "hv-driver-service: the %s could not be stopped: its kernel host did not end in time "
                             "(its log is in the run folder's services folder)\n", what);
        return 1;
    }
    std::fprintf(stderr, "hv-driver-service: the %s could not be stopped (error %u)\n", what,
                 static_cast<unsigned>(error));
    return 1;
}

// What the service is now: running (0), stopping while its volumes are mounted (0: it still
// serves them), or stopped (3) while its driver is installed (a started service's record
// goes with its stop; its installed files stay, and a start runs them again); else not
// installed (3).
int Status(const char* name, const char* module) {
    const DWORD state = ServiceState(name);
    if (state == SERVICE_RUNNING || state == SERVICE_START_PENDING) {
        std::printf("hv-driver-service: %s\n", state == SERVICE_RUNNING ? "running" : "starting");
        return 0;
    }
    if (state == SERVICE_STOP_PENDING) {
        std::printf("hv-driver-service: stopping (running until its volumes are dismounted)\n");
        return 0;
    }
    const bool installed =
        state != 0 || hv::kernel::IsTrustedInstalledFile(hv::kernel::DriverInstallDir() + "/" + module,
                                                         hv::kernel::DriverInstallDir());
    std::printf("hv-driver-service: %s\n", installed ? "stopped" : "not installed");
    return 3;
}

} // namespace

int main(int argc, char** argv) {
    BindVolumeConsole();
    std::string action = argc >= 2 && argc <= 3 ? argv[1] : "";
    const std::string which = argc == 3 ? argv[2] : kService;
    if (which != kService && which != kLegacyService) action.clear();
    const bool legacy = which == kLegacyService;
    const char* what = legacy ? "legacy driver service" : "driver service";
    if (action == "start") return Start(which.c_str(), what, legacy ? InstallLegacyService : InstallDriverService);
    if (action == "stop") return Stop(which.c_str(), what);
    if (action == "status") return Status(which.c_str(), legacy ? kLegacyModule : kModule);
    std::fprintf(stderr, "usage: hv-driver-service start|stop|status [marrowin|halvd10]\n");
    return 2;
}
