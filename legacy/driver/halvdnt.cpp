// halvdnt.exe: the older generation's service program. It serves the pipe
// "\\.\pipe\halvorn10": one request "unmount <drive index>", one reply "<word> <result>
// <error>" (a word beginning with '-' on failure), dismounting through the legacy client as
// its own dialogs would. Only peers of the program's own user are heard: it acts with its
// user's rights, and nobody else may have it act for them.
//
//   halvdnt.exe            serves until SIGTERM
#include "legacy/client/legacy_driver_client.h"
#include "legacy/client/legacy_protocol.h"
#include "platform/files/changes.h"
#include "platform/files/files.h"
#include "platform/files/locations.h"
#include "platform/files/pipes.h"
#include "platform/files/unique_fd.h"
#include "platform/win32/device_io.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

std::string Answer(const std::string& request) {
    int drive = -1;
    char tail = 0;
    if (sscanf(request.c_str(), "unmount %d%c", &drive, &tail) < 1 || drive < 0 ||
        drive >= legacy_driver::kDrives)
        return "-refused " + std::to_string(legacy_driver::RESULT_BAD_DRIVE) + " 0";
    CLegacyDriverClient client;
    client.m_bInteractive = 0;
    DWORD error = 0;
    int result = 0;
    const BOOL ok = client.DismountDrive(drive, &error, &result);
    return std::string(ok ? "unmounted " : "-failed ") + std::to_string(result) + " " + std::to_string(error);
}

} // namespace

int main() {
    hv::files::SetDeviceOpener(win32::OpenDevice);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = OnStop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    const std::string path = hv::files::PipeSocketPath(legacy_driver::kServicePipeName);
    if (!hv::locations::EnsureDirectory(hv::locations::RunDir() + "/pipe", 0755)) {
        fprintf(stderr, "halvdnt: no pipe folder\n");
        return 1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return 1;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) hv::files::RemoveFile(path);
    const hv::files::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), 8) != 0) {
        fprintf(stderr, "halvdnt: cannot serve %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    // Others may connect; they are turned away by their credentials below.
    chmod(path.c_str(), 0666);
    fprintf(stderr, "halvdnt: serving %s (pid %d)\n", legacy_driver::kServicePipeName, getpid());
    while (!g_stop) {
        pollfd p{listener.get(), POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        const hv::files::UniqueFd peer(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer) continue;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) continue;
        timeval tv{5, 0};
        setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string request;
        char buffer[81];
        ssize_t n;
        while (request.size() <= 80 && (n = read(peer.get(), buffer, sizeof buffer)) > 0)
            request.append(buffer, static_cast<size_t>(n));
        if (request.size() > 80) continue; // not a request of this pipe
        std::string reply = Answer(request);
        if (reply.size() > 80) reply.resize(80);
        ssize_t w = write(peer.get(), reply.data(), reply.size());
        (void)w;
    }
    hv::files::RemoveFile(path);
    return 0;
}
