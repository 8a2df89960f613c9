// A program run as a service of its own in the services tests: it answers "pong <pid>" on
// the pipe "\\.\pipe\hvprog" until SIGTERM.
#include "platform/files/changes.h"
#include "platform/files/locations.h"
#include "platform/files/pipes.h"
#include "platform/files/unique_fd.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {
// The handler and the main loop share this flag; volatile sig_atomic_t is the type a signal
// handler may write while the loop reads it.
volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }
} // namespace

int main() {
    // A peer that closes before the reply would otherwise end the process with SIGPIPE; with it
    // ignored, write just fails.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = OnStop;
    sigaction(SIGTERM, &stop, nullptr);
    const std::string path = hv::files::PipeSocketPath("\\\\.\\pipe\\hvprog");
    if (!hv::locations::EnsureDirectory(hv::locations::RunDir() + "/pipe", 0755)) return 1;
    // bind fails when the path exists, so a socket left by a killed run has to go first.
    hv::files::RemoveFile(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return 1;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const hv::files::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), 8) != 0)
        return 1;
    while (!g_stop) {
        pollfd p{listener.get(), POLLIN, 0};
        // The 100 ms limit bounds how late a SIGTERM is noticed when it lands between the test of
        // g_stop and poll.
        if (poll(&p, 1, 100) <= 0) continue;
        const hv::files::UniqueFd peer(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer) continue;
        char buffer[80];
        timeval tv{2, 0};
        setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The request's bytes are dropped; the reply waits for the peer's end of input or two
        // seconds of silence.
        while (read(peer.get(), buffer, sizeof buffer) > 0) {
        }
        const std::string reply = "pong " + std::to_string(getpid());
        ssize_t w = write(peer.get(), reply.data(), reply.size());
        (void)w;
    }
    hv::files::RemoveFile(path);
    return 0;
}
