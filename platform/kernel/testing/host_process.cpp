/*
 * Runs a real kernel host as a child process for tests and inspects what it spawns. Start installs
 * the host binary and the driver modules, forks and execs the host with its output sent to a log
 * file, then polls until each service socket accepts a connection. Stop ends the child and turns
 * its wait status into one exit number. Both rely on pid_, which is nonzero only while there is a
 * child still to be reaped. A separate helper scans /proc for the fat servers that a given host
 * has as children.
 */
#include "platform/kernel/testing/host_process.h"
#include "platform/files/locations.h"
#include "platform/kernel/install.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace hv::testing {

// Copies the host first and the module only if that succeeded, so err keeps the first failure. The
// installer's result is treated as an errno value, with 0 for success, and error may be null.
bool InstallKernelFiles(const std::string& module_file, std::string* error) {
    const std::string bin = std::string(HV_BINARY_DIR) + "/bin/";
    int err = hv::kernel::InstallFile(bin + "kernel-host", hv::kernel::HostInstallDir(), "kernel-host", true);
    if (!err)
        err = hv::kernel::InstallFile(bin + module_file, hv::kernel::DriverInstallDir(), module_file, false);
    if (err && error) *error = std::string("cannot install the kernel files: ") + strerror(err);
    return err == 0;
}

// An empty string means the host can run here; otherwise the text is the reason it cannot.
std::string KernelHostUnavailable() {
    if (geteuid() != 0) return "needs root: the kernel host loads only driver modules owned by root";
    return {};
}

// Polls by connecting instead of checking that the path exists, since a socket file can be present
// with nobody listening. Each attempt uses a new descriptor and closes it at once, so the server
// sees a brief connection with no data.
bool WaitForSocket(const std::string& path, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

KernelHostProcess::~KernelHostProcess() {
    if (pid_) Stop();
}

// Returns true only once the main service and every entry in extra_ accept connections, so extra_
// has to be filled before the call. A failure after the fork leaves pid_ at 0 with the child
// reaped.
bool KernelHostProcess::Start(const std::string& module_file, const std::string& service,
                              std::string* error) {
    if (!InstallKernelFiles(module_file, error)) return false;
    for (const Extra& e : extra_) {
        const int err = hv::kernel::InstallFile(std::string(HV_BINARY_DIR) + "/bin/" + e.module_file,
                                                hv::kernel::DriverInstallDir(), e.module_file, false);
        if (err) {
            if (error) *error = std::string("cannot install the kernel files: ") + strerror(err);
            return false;
        }
    }
    hv::locations::EnsureDirectory(hv::locations::RunDir(), 0755);
    log_path_ = hv::locations::SandboxRoot() + "/kernel-host-" + service + ".log";
    const std::string program = hv::kernel::InstalledHostPath();
    const std::string module = hv::kernel::DriverInstallDir() + "/" + module_file;
    // Each module is followed by its own service name, so the order of the arguments carries the
    // pairing.
    std::vector<std::string> args = {program, "--driver", module, "--service", service};
    for (const Extra& e : extra_) {
        args.insert(args.end(), {"--driver", hv::kernel::DriverInstallDir() + "/" + e.module_file, "--service",
                                 e.service});
    }
    // These pointers refer to the strings inside args, so args must not be changed or destroyed
    // before execv.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Append mode keeps output from earlier runs of the same service and lets later writers add to
    // the end.
    const int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        if (error) *error = "fork failed";
        return false;
    }
    if (pid == 0) {
        if (log >= 0) {
            // The duplicates do not inherit close-on-exec, so stdout and stderr survive execv
            // while the original log descriptor closes.
            dup2(log, 1);
            dup2(log, 2);
        }
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit avoids running the parent's exit handlers in the
        // forked copy, and the parent sees status 127 in its waitpid.
        _exit(127);
    }
    if (log >= 0) close(log);
    pid_ = pid;
    const std::string socket_path = hv::locations::RunDir() + "/services/" + service;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        // The short wait per socket lets the loop return regularly to the check for an early exit,
        // so a host that crashes at once is reported without using up the 120 seconds.
        bool all = WaitForSocket(socket_path, 100);
        for (const Extra& e : extra_)
            all = all && WaitForSocket(hv::locations::RunDir() + "/services/" + e.service, 100);
        if (all) return true;
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped, so its number may be reused; clearing pid_ keeps Stop and
            // the destructor from signalling an unrelated process.
            pid_ = 0;
            if (error) *error = "kernel-host ended at start: " + Log();
            return false;
        }
    }
    if (error) *error = "kernel-host did not answer: " + Log();
    Stop();
    return false;
}

// Returns -1 when nothing is running, the host's own exit code when it exited, or 128 plus the
// signal number when it was killed: a host that had to be ended with SIGKILL (9) gives 137.
int KernelHostProcess::Stop() {
    if (!pid_) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (r < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() > deadline) {
            // The stacks must be taken before SIGKILL, while the threads still exist.
            AppendThreadStacks();
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A host that does not end on SIGTERM is hung somewhere in its shutdown: its threads' stacks
// go into its log (when gdb is there) before it is killed, so the failure says where.
void KernelHostProcess::AppendThreadStacks() {
    const int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) return;
    const std::string pid = std::to_string(pid_);
    // The timeout command limits gdb to 60 seconds, so a stuck debugger cannot block Stop for
    // good. If gdb cannot be run, the shutdown still goes on to the kill.
    const char* argv[] = {
        "timeout", "60", "gdb", "-batch", "-nx", "-p", pid.c_str(), "-ex", "thread apply all bt", nullptr};
    fflush(nullptr);
    const pid_t gdb = fork();
    if (gdb == 0) {
        dup2(log, 1);
        dup2(log, 2);
        execvp(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    close(log);
    if (gdb > 0) {
        int status;
        while (waitpid(gdb, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// Finds direct children only, by comparing each process's PPid with host. If /proc cannot be
// opened, the result is empty.
std::vector<FatServer> FatServersOf(int host) {
    std::vector<FatServer> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        // Only the all-digit entries in /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        bool server = false;
        // Arguments in cmdline are separated by NUL bytes, so this matches a whole argument and
        // not part of a longer one. A process that has already gone yields no arguments and is
        // skipped.
        for (std::string arg; std::getline(cmdline, arg, '\0');) server = server || arg == "--fat-server";
        if (!server) continue;
        std::ifstream status(entry.path() / "status");
        int parent = 0;
        unsigned uid = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("PPid:", 0) == 0) parent = std::stoi(line.substr(5));
            // The Uid line lists several ids and stoul stops after the first, the real uid:
            // "Uid:", tab, 1000, tab, 0 gives 1000.
            if (line.rfind("Uid:", 0) == 0) uid = static_cast<unsigned>(std::stoul(line.substr(4)));
        }
        if (parent == host) found.push_back({std::stoi(name), uid});
    }
    return found;
}

// Reads the whole file afresh on each call, so it also works while the host is still writing.
std::string KernelHostProcess::Log() const {
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace hv::testing
