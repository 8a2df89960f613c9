#include "platform/services/services.h"
#include "platform/files/changes.h"
#include "platform/files/locations.h"
#include "platform/files/pipes.h"
#include "platform/kernel/install.h"
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
constexpr DWORD kManagerFullRights = SC_MANAGER_ALL_ACCESS & ~(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | 0xF0000);
constexpr DWORD kServiceChangeRights = SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_STOP | DELETE | WRITE_DAC | WRITE_OWNER;

struct ManagerHandle : win32::HandleObject {
    DWORD access = 0;
};
struct ServiceHandle : win32::HandleObject {
    std::string name;
    DWORD access = 0;
};

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    return true;
}

std::string KeyPath(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

bool ReadDword(HKEY key, const char* value, DWORD* out) {
    DWORD type = 0, size = sizeof(DWORD);
    return RegQueryValueEx(key, value, nullptr, &type, reinterpret_cast<BYTE*>(out), &size) == ERROR_SUCCESS &&
           type == REG_DWORD;
}

bool ReadString(HKEY key, const char* value, std::string* out) {
    DWORD type = 0, size = 0;
    if (RegQueryValueEx(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    std::string s(size, '\0');
    if (RegQueryValueEx(key, value, nullptr, &type, reinterpret_cast<BYTE*>(s.data()), &size) != ERROR_SUCCESS)
        return false;
    s.resize(strnlen(s.c_str(), s.size()));
    *out = s;
    return true;
}

struct Record {
    DWORD type = 0, start = SERVICE_DEMAND_START, error_control = SERVICE_ERROR_NORMAL, delete_flag = 0;
    std::string image;
};

DWORD LoadRecord(const std::string& name, Record* record) {
    HKEY key;
    LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, KeyPath(name).c_str(), 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) return ERROR_SERVICE_DOES_NOT_EXIST;
    const bool ok = ReadDword(key, "Type", &record->type) && ReadString(key, "ImagePath", &record->image);
    ReadDword(key, "Start", &record->start);
    ReadDword(key, "ErrorControl", &record->error_control);
    ReadDword(key, "DeleteFlag", &record->delete_flag);
    RegCloseKey(key);
    return ok ? ERROR_SUCCESS : ERROR_SERVICE_DOES_NOT_EXIST;
}

std::string ServiceSocket(const std::string& name) { return hv::locations::RunDir() + "/services/" + name; }

// The state letter of a process or thread from its stat file (0 when it is gone).
char StateOf(const std::string& statFile) {
    std::ifstream stat(statFile);
    std::string s;
    std::getline(stat, s);
    const size_t close_paren = s.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < s.size() ? s[close_paren + 2] : 0;
}

// A process that has not ended; one stopped by a signal (state T) is alive, and so is one
// whose main thread has ended (a zombie) while another of its threads has not: a host whose
// thread waits in the kernel (on a file system that holds a request) keeps its memory and
// whatever it holds until that thread ends, and a second host must not start beside it.
bool ProcessAlive(int pid) {
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    const char state = StateOf(proc + "/stat");
    if (state == 0) return false;
    if (state != 'Z' && state != 'X') return true;
    DIR* tasks = opendir((proc + "/task").c_str());
    if (!tasks) return false;
    bool alive = false;
    while (dirent* t = readdir(tasks)) {
        if (t->d_name[0] == '.') continue;
        const char thread = StateOf(proc + "/task/" + t->d_name + "/stat");
        alive = alive || (thread != 0 && thread != 'Z' && thread != 'X');
    }
    closedir(tasks);
    return alive;
}

// When the process started (clock ticks after boot), so a recorded pid that the system has
// given to another process since is not taken for the host; 0 when it is not there.
unsigned long long StartTime(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(stat, s);
    const size_t close_paren = s.rfind(')');
    if (close_paren == std::string::npos) return 0;
    std::istringstream fields(s.substr(close_paren + 2));
    std::string field;
    // Field 22 of the line; the state (field 3) comes first after the name.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) return strtoull(field.c_str(), nullptr, 10);
    }
    return 0;
}

// The host a start of ours left: "<pid> <start time>", root's, beside the service socket. A
// host stops answering on its socket when a signal stops it or once its stop has begun (it
// still unloads its driver then); it runs until it has ended, so the record, not the
// socket, says whether it is there.
std::string PidRecord(const std::string& name) {
    return hv::locations::RunDir() + "/services/" + name + ".pid";
}

void WritePidRecord(const std::string& name, int pid) {
    hv::files::UniqueFd fd;
    if (hv::files::OpenForWriting(PidRecord(name), O_WRONLY | O_CREAT | O_TRUNC, 0644, &fd) != 0) return;
    const std::string text = std::to_string(pid) + " " + std::to_string(StartTime(pid)) + "\n";
    ssize_t w = write(fd.get(), text.data(), text.size());
    (void)w;
}

// The recorded host while it has not ended (0: none).
int RecordedPid(const std::string& name) {
    const std::string path = PidRecord(name);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return 0;
    std::ifstream in(path);
    int pid = 0;
    unsigned long long start = 0;
    if (!(in >> pid >> start) || pid <= 0 || !ProcessAlive(pid) || StartTime(pid) != start) return 0;
    struct stat proc {};
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &proc) != 0 || proc.st_uid != 0) return 0;
    return pid;
}

// The pid of the running host (0: not running): the one answering on the service socket; a
// root process that holds the socket but does not answer (stopped by a signal) still runs;
// else the host our start recorded while it lives.
int RunningPid(const std::string& name) {
    const std::string path = ServiceSocket(name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return 0;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const hv::files::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return 0;
    int pid = 0;
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // Only root's own host counts: the socket's peer must be root.
        ucred cred{};
        socklen_t len = sizeof cred;
        char buf[64] = {};
        timeval tv{2, 0};
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == 0) {
            ssize_t n = recv(fd.get(), buf, sizeof buf - 1, 0);
            if (n > 0 && sscanf(buf, "running %d", &pid) != 1 && sscanf(buf, "stopping %d", &pid) != 1) pid = 0;
            if (n > 0 && pid != cred.pid)
                pid = 0;
            else if (n <= 0 && ProcessAlive(cred.pid))
                pid = cred.pid;
        }
    }
    return pid ? pid : RecordedPid(name);
}

// True while the service's host answers that its stop waits for the driver's volumes.
bool StopPending(const std::string& name) {
    const std::string path = ServiceSocket(name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const hv::files::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    ucred cred{};
    socklen_t len = sizeof cred;
    timeval tv{2, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64] = {};
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) return false;
    return recv(fd.get(), buf, sizeof buf - 1, 0) > 0 && strncmp(buf, "stopping ", 9) == 0;
}

// One request to the running kernel host (root's, on its control socket); false when no
// host answers there. Several drivers share the one host: a driver service is started by
// loading its module into the host that runs, and stopped by unloading it.
bool AskRunningHost(const std::string& request, std::string* reply) {
    const std::string path = hv::locations::RunDir() + "/services/kernel-host.control";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const hv::files::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) return false;
    timeval tv{30, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string line = request + "\n";
    if (send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
    char buf[1024] = {};
    const ssize_t n = recv(fd.get(), buf, sizeof buf - 1, 0);
    if (n <= 0) return false;
    reply->assign(buf, static_cast<size_t>(n));
    while (!reply->empty() && reply->back() == '\n') reply->pop_back();
    return true;
}

void DeleteRecord(const std::string& name) { RegDeleteTree(HKEY_LOCAL_MACHINE, KeyPath(name).c_str()); }

// Starts a service's program detached from the caller (its own session, reparented away
// from us), with standard error going to a log beside its socket. Answers its pid, or 0.
int SpawnDetached(std::vector<std::string> args, const std::string& name) {
    const std::string log_path = hv::locations::RunDir() + "/services/" + name + ".log";
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return 0;
    // The parent's ends close on every path; the child uses them only until exec.
    hv::files::UniqueFd from_child(pipefd[0]), to_parent(pipefd[1]);
    hv::files::UniqueFd log;
    hv::files::OpenForWriting(log_path, O_WRONLY | O_CREAT | O_APPEND, 0600, &log); // no log: nothing is lost
    const hv::files::UniqueFd null_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return 0;
    if (child == 0) {
        setsid();
        const pid_t grandchild = fork();
        if (grandchild != 0) {
            int pid = grandchild > 0 ? grandchild : 0;
            ssize_t w = write(to_parent.get(), &pid, sizeof pid);
            (void)w;
            _exit(0);
        }
        if (null_fd) dup2(null_fd.get(), 0);
        if (log) {
            dup2(log.get(), 1);
            dup2(log.get(), 2);
        }
        // A service outlives its starter: it keeps none of the starter's descriptors (an
        // open log or socket of the caller would stay open for as long as the host runs).
        close_range(3, ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    to_parent.reset(); // so that the read below ends when the child does
    int pid = 0;
    if (read(from_child.get(), &pid, sizeof pid) != sizeof pid) pid = 0;
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return pid;
}

int SpawnHost(const std::string& host, const std::string& module, const std::string& name) {
    return SpawnDetached({host, "--driver", module, "--service", name}, name);
}

// ---- services of their own process ----------------------------------------------------------
// A program of the host install folder run as a service of its own: its process is the one
// our start recorded, and it counts as running while the pipe named after the service
// ("\\.\pipe\<name>") answers from that process. Until then it is starting.
bool IsOwnProcess(const Record& record) { return record.type == SERVICE_WIN32_OWN_PROCESS; }

// The program of a record: a bare name is one of the host install folder.
std::string ProgramPath(const Record& record) {
    if (!record.image.empty() && record.image[0] == '/') return record.image;
    return hv::kernel::HostInstallDir() + "/" + record.image;
}

// True when the program's pipe is served by `pid` itself (the listener's credentials).
bool ProgramAnswers(const std::string& name, int pid) {
    const std::string path = hv::files::PipeSocketPath("\\\\.\\pipe\\" + name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const hv::files::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid == pid;
}

// The pid of the service's process while it has not ended (0: none), whatever its kind.
int ServicePid(const std::string& name, const Record& record) {
    return IsOwnProcess(record) ? RecordedPid(name) : RunningPid(name);
}

} // namespace

SC_HANDLE OpenSCManager(LPCSTR, LPCSTR, DWORD access) {
    if ((access & kManagerFullRights) && geteuid() != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto* h = new ManagerHandle;
    h->access = access;
    return win32::MakeHandle(h);
}

SC_HANDLE CreateService(SC_HANDLE manager, LPCSTR name, LPCSTR display_name, DWORD access, DWORD type, DWORD start_type,
                        DWORD error_control, LPCSTR binary_path, LPCSTR, LPDWORD, LPCSTR, LPCSTR, LPCSTR) {
    auto* m = win32::HandleAs<ManagerHandle>(manager);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!(m->access & SC_MANAGER_CREATE_SERVICE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (!name || !ValidName(name) || !binary_path || !*binary_path) {
        SetLastError(!name || !ValidName(name) ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (type != SERVICE_KERNEL_DRIVER && type != SERVICE_WIN32_OWN_PROCESS) {
        SetLastError(ERROR_INVALID_PARAMETER); // driver services and programs of their own
        return nullptr;
    }
    HKEY key;
    DWORD disposition = 0;
    LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, KeyPath(name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                             &disposition);
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return nullptr;
    }
    if (disposition == REG_OPENED_EXISTING_KEY) {
        RegCloseKey(key);
        // A record marked for deletion is still the service while it runs (a driver whose
        // host keeps it for its mounted volumes); once stopped it is gone, and the name free.
        Record record;
        if (LoadRecord(name, &record) == ERROR_SUCCESS && record.delete_flag) {
            if (ServicePid(name, record)) {
                SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
                return nullptr;
            }
            DeleteRecord(name);
            rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, KeyPath(name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &key, &disposition);
            if (rc != ERROR_SUCCESS) {
                SetLastError(static_cast<DWORD>(rc));
                return nullptr;
            }
        } else {
            SetLastError(ERROR_SERVICE_EXISTS);
            return nullptr;
        }
    }
    const std::string display = display_name ? display_name : name;
    RegSetValueEx(key, "Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), 4);
    RegSetValueEx(key, "Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start_type), 4);
    RegSetValueEx(key, "ErrorControl", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&error_control), 4);
    RegSetValueEx(key, "ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(binary_path),
                  static_cast<DWORD>(strlen(binary_path) + 1));
    RegSetValueEx(key, "DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(display.c_str()),
                  static_cast<DWORD>(display.size() + 1));
    RegCloseKey(key);
    auto* s = new ServiceHandle;
    s->name = name;
    s->access = access;
    SetLastError(ERROR_SUCCESS);
    return win32::MakeHandle(s);
}

SC_HANDLE OpenService(SC_HANDLE manager, LPCSTR name, DWORD access) {
    if (!win32::HandleAs<ManagerHandle>(manager)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!name || !ValidName(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    Record record;
    if (LoadRecord(name, &record) != ERROR_SUCCESS) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    if (record.delete_flag && !ServicePid(name, record)) {
        // Marked for deletion and stopped: the record goes now.
        if (geteuid() == 0) DeleteRecord(name);
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    if ((access & kServiceChangeRights) && geteuid() != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto* s = new ServiceHandle;
    s->name = name;
    s->access = access;
    return win32::MakeHandle(s);
}

BOOL StartService(SC_HANDLE service, DWORD, LPCSTR*) {
    auto* s = win32::HandleAs<ServiceHandle>(service);
    if (!s) return Fail(ERROR_INVALID_HANDLE);
    if (!(s->access & SERVICE_START)) return Fail(ERROR_ACCESS_DENIED);
    Record record;
    if (LoadRecord(s->name, &record) != ERROR_SUCCESS) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (record.delete_flag) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (record.start == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);
    if (ServicePid(s->name, record)) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    std::string why;
    if (IsOwnProcess(record)) {
        const std::string program = ProgramPath(record);
        if (!hv::kernel::IsTrustedInstalledFile(program, hv::kernel::HostInstallDir(), &why)) {
            fprintf(stderr, "services: not starting %s: %s\n", s->name.c_str(), why.c_str());
            return Fail(ERROR_ACCESS_DENIED);
        }
        if (!hv::locations::EnsureDirectory(hv::locations::RunDir() + "/services", 0755))
            return Fail(ERROR_ACCESS_DENIED);
        const int pid = SpawnDetached({program}, s->name);
        if (!pid) return Fail(ERROR_SERVICE_NO_THREAD);
        WritePidRecord(s->name, pid);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ProgramAnswers(s->name, pid)) return TRUE;
            if (!ProcessAlive(pid)) {
                hv::files::RemoveFile(PidRecord(s->name));
                return Fail(ERROR_SERVICE_NO_THREAD);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGTERM);
        return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    if (!hv::kernel::IsTrustedInstalledFile(record.image, hv::kernel::DriverInstallDir(), &why) ||
        !hv::kernel::IsTrustedInstalledFile(hv::kernel::InstalledHostPath(), hv::kernel::HostInstallDir(), &why)) {
        fprintf(stderr, "services: not starting %s: %s\n", s->name.c_str(), why.c_str());
        return Fail(ERROR_ACCESS_DENIED);
    }
    if (!hv::locations::EnsureDirectory(hv::locations::RunDir() + "/services", 0755)) return Fail(ERROR_ACCESS_DENIED);
    // A host runs already (another driver's): the module joins it. Its pid is recorded under
    // the service that started it, so this one runs exactly while its socket answers.
    std::string reply;
    if (AskRunningHost("load " + record.image + " " + s->name, &reply)) {
        if (reply != "ok") {
            fprintf(stderr, "services: not starting %s: the host answers %s\n", s->name.c_str(), reply.c_str());
            return Fail(ERROR_SERVICE_NO_THREAD);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (RunningPid(s->name)) return TRUE;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    const int pid = SpawnHost(hv::kernel::InstalledHostPath(), record.image, s->name);
    if (!pid) return Fail(ERROR_SERVICE_NO_THREAD);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (RunningPid(s->name) == pid) {
            WritePidRecord(s->name, pid);
            return TRUE;
        }
        if (!ProcessAlive(pid)) return Fail(ERROR_SERVICE_NO_THREAD);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGTERM);
    return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
}

namespace {
std::atomic<long long> g_stop_wait_ms{60000};
std::chrono::milliseconds StopWait() {
    return std::chrono::milliseconds(g_stop_wait_ms.load());
}
} // namespace

namespace hv::services {
std::chrono::milliseconds SetStopWait(std::chrono::milliseconds wait) {
    return std::chrono::milliseconds(g_stop_wait_ms.exchange(wait.count()));
}
bool KernelHostRunning() {
    std::string reply;
    return AskRunningHost("status", &reply);
}
} // namespace hv::services

namespace {
void FillStatus(const std::string& name, DWORD type, LPSERVICE_STATUS status) {
    memset(status, 0, sizeof *status);
    status->dwServiceType = type;
    if (type == SERVICE_WIN32_OWN_PROCESS) {
        const int pid = RecordedPid(name);
        status->dwCurrentState = !pid ? SERVICE_STOPPED : ProgramAnswers(name, pid) ? SERVICE_RUNNING : SERVICE_START_PENDING;
        status->dwControlsAccepted = pid ? SERVICE_ACCEPT_STOP : 0;
        return;
    }
    const bool running = RunningPid(name) != 0;
    status->dwCurrentState = !running ? SERVICE_STOPPED : StopPending(name) ? SERVICE_STOP_PENDING : SERVICE_RUNNING;
    status->dwControlsAccepted = running ? SERVICE_ACCEPT_STOP : 0;
}
} // namespace

namespace {
// Stops the running service `s` (its process `pid`). A kernel driver is asked of the host
// with `verb`: "unload" leaves a driver with mounted volumes loaded, its stop pending;
// "stop" ends a host that serves no other driver, whose own stop dismounts every volume,
// and answers "busy <services>" when others share the host (ERROR_DEPENDENT_SERVICES_RUNNING,
// their names in `others`).
BOOL StopRunning(const ServiceHandle& s, const Record& record, int pid, const char* verb, LPSERVICE_STATUS status,
                 std::string* others) {
    if (IsOwnProcess(record)) {
        // A program of its own stops on SIGTERM.
        kill(pid, SIGTERM);
    } else {
        // In a host of several drivers only this one is unloaded.
        std::string reply;
        if (AskRunningHost(std::string(verb) + " " + s.name, &reply) && reply != "ok last") {
            if (reply == "pending") {
                if (status) FillStatus(s.name, record.type, status);
                return TRUE;
            }
            if (reply.rfind("busy ", 0) == 0) {
                if (others) *others = reply.substr(5);
                return Fail(ERROR_DEPENDENT_SERVICES_RUNNING);
            }
            if (reply != "ok") return Fail(ERROR_SERVICE_NOT_ACTIVE);
            hv::files::RemoveFile(PidRecord(s.name));
            if (record.delete_flag) DeleteRecord(s.name);
            if (status) FillStatus(s.name, record.type, status);
            return TRUE;
        }
        if (reply != "ok last") kill(pid, SIGTERM);
    }
    // A process that has not ended by then (a host's driver does not unload, or a signal
    // stopped it) still runs: its record stays, and so does the service's.
    const auto deadline = std::chrono::steady_clock::now() + StopWait();
    while (ProcessAlive(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    hv::files::RemoveFile(PidRecord(s.name));
    if (record.delete_flag) DeleteRecord(s.name);
    if (status) FillStatus(s.name, record.type, status);
    return TRUE;
}

// The service of a handle that may stop it, its record and its running process.
BOOL StoppableService(SC_HANDLE service, ServiceHandle** s, Record* record, int* pid) {
    *s = win32::HandleAs<ServiceHandle>(service);
    if (!*s) return Fail(ERROR_INVALID_HANDLE);
    if (LoadRecord((*s)->name, record) != ERROR_SUCCESS) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (!((*s)->access & SERVICE_STOP)) return Fail(ERROR_ACCESS_DENIED);
    *pid = ServicePid((*s)->name, *record);
    if (!*pid) return Fail(ERROR_SERVICE_NOT_ACTIVE);
    return TRUE;
}
} // namespace

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
    auto* s = win32::HandleAs<ServiceHandle>(service);
    if (!s) return Fail(ERROR_INVALID_HANDLE);
    Record record;
    if (LoadRecord(s->name, &record) != ERROR_SUCCESS) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (control == SERVICE_CONTROL_INTERROGATE) {
        if (status) FillStatus(s->name, record.type, status);
        return TRUE;
    }
    if (control != SERVICE_CONTROL_STOP) return Fail(ERROR_INVALID_SERVICE_CONTROL);
    int pid = 0;
    if (!StoppableService(service, &s, &record, &pid)) return FALSE;
    return StopRunning(*s, record, pid, "unload", status, nullptr);
}

namespace hv::services {
BOOL StopWithVolumes(SC_HANDLE service, LPSERVICE_STATUS status, std::string* others) {
    ServiceHandle* s = nullptr;
    Record record;
    int pid = 0;
    if (!StoppableService(service, &s, &record, &pid)) return FALSE;
    return StopRunning(*s, record, pid, "stop", status, others);
}
} // namespace hv::services

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    auto* s = win32::HandleAs<ServiceHandle>(service);
    if (!s) return Fail(ERROR_INVALID_HANDLE);
    if (!status) return Fail(ERROR_INVALID_PARAMETER);
    Record record;
    if (LoadRecord(s->name, &record) != ERROR_SUCCESS) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    FillStatus(s->name, record.type, status);
    return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
    auto* s = win32::HandleAs<ServiceHandle>(service);
    if (!s) return Fail(ERROR_INVALID_HANDLE);
    if (!(s->access & DELETE)) return Fail(ERROR_ACCESS_DENIED);
    Record record;
    if (LoadRecord(s->name, &record) != ERROR_SUCCESS) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (record.delete_flag) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (!ServicePid(s->name, record)) {
        DeleteRecord(s->name);
        return TRUE;
    }
    HKEY key;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, KeyPath(s->name).c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    const DWORD one = 1;
    RegSetValueEx(key, "DeleteFlag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
    RegCloseKey(key);
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    if (!win32::HandleAs<ManagerHandle>(handle) && !win32::HandleAs<ServiceHandle>(handle))
        return Fail(ERROR_INVALID_HANDLE);
    return CloseHandle(handle);
}
