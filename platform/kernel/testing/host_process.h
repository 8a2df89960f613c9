// Tests that talk to a real kernel host process: installs kernel-host and a driver module
// from the build into the sandbox's install folders and starts the host from there, as the
// services layer does, waiting until its service socket answers.
#pragma once

#include <string>
#include <vector>

namespace hv::testing {

// Copies kernel-host and `module_file` (a file of the build's bin folder, such as
// "marrowin.sys") into the sandbox's install folders. False (with a reason) on failure.
bool InstallKernelFiles(const std::string& module_file, std::string* error = nullptr);

// Empty when this process may start a kernel host; otherwise why not, for GTEST_SKIP. The
// host loads only a driver module that root owns, and only root installs one.
std::string KernelHostUnavailable();

class KernelHostProcess {
public:
    KernelHostProcess() = default;
    ~KernelHostProcess();
    KernelHostProcess(const KernelHostProcess&) = delete;
    KernelHostProcess& operator=(const KernelHostProcess&) = delete;

    // A further driver module the host loads beside the first, under its own service name
    // (call before Start).
    void AddDriver(const std::string& module_file, const std::string& service) {
        extra_.push_back({module_file, service});
    }
    // Installs the files and starts the host; true once its service sockets answer.
    bool Start(const std::string& module_file, const std::string& service = "marrowin", std::string* error = nullptr);
    // SIGTERM, then waits; answers the host's exit code (128 + signal when killed).
    int Stop();
    int pid() const { return pid_; }
    // What the host wrote to its standard error.
    std::string Log() const;
    // The file it goes to (a test may watch it for a line).
    const std::string& LogPath() const { return log_path_; }

private:
    void AppendThreadStacks();

    struct Extra {
        std::string module_file;
        std::string service;
    };
    std::vector<Extra> extra_;
    int pid_ = 0;
    std::string log_path_;
};

// The FAT drive servers the host `host` runs (children with "--fat-server" among their
// arguments), with the identity each runs as.
struct FatServer {
    int pid = 0;
    unsigned uid = 0; // real uid
};
std::vector<FatServer> FatServersOf(int host);

// True when a Unix socket at `path` accepts a connection within `timeout_ms`.
bool WaitForSocket(const std::string& path, int timeout_ms);

} // namespace hv::testing
