/*
 * Carries one request and its reply over a Unix stream socket. PipeSocketPath turns the pipe name
 * into a socket path, and CallNamedPipe connects there, sends the request, closes its sending half
 * and gathers the reply until the server closes. Nothing is kept between calls: the connection
 * belongs to the one call, and *read is zeroed at the start so that early failures report no
 * bytes.
 */
#include "platform/files/pipes.h"

#include "platform/files/locations.h"
#include "platform/files/unique_fd.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace hv::files {

std::string PipeSocketPath(const std::string& name) {
    static const char kPrefix[] = "\\\\.\\pipe\\";
    const size_t n = sizeof kPrefix - 1;
    // The prefix is compared without regard to case, and at least one character must follow it.
    if (name.size() <= n || strncasecmp(name.c_str(), kPrefix, n) != 0) return {};
    const std::string leaf = name.substr(n);
    // A separator or a dot name would lead out of the pipe folder, so neither is accepted.
    if (leaf == "." || leaf == ".." || leaf.find_first_of("/\\") != std::string::npos) return {};
    return locations::RunDir() + "/pipe/" + leaf;
}

} // namespace hv::files

BOOL CallNamedPipe(LPCSTR name, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD read, DWORD timeout) {
    if (read) *read = 0;
    const std::string path = hv::files::PipeSocketPath(name ? name : "");
    sockaddr_un address{};
    // The path must be shorter than sun_path: the address starts zeroed, and the byte left over
    // ends the string.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        SetLastError(ERROR_BAD_PATHNAME);
        return FALSE;
    }
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size());
    hv::files::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        SetLastError(win32::ErrorFromErrno(errno));
        return FALSE;
    }
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        SetLastError(errno == ENOENT || errno == ECONNREFUSED ? ERROR_FILE_NOT_FOUND : win32::ErrorFromErrno(errno));
        return FALSE;
    }
    const auto* p = static_cast<const char*>(in);
    for (DWORD sent = 0; sent < inSize;) {
        // Without MSG_NOSIGNAL, a server that has closed its end would raise SIGPIPE, which by
        // default ends the process.
        const ssize_t w = send(fd.get(), p + sent, inSize - sent, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            SetLastError(ERROR_BROKEN_PIPE);
            return FALSE;
        }
        sent += static_cast<DWORD>(w);
    }
    // The server sees end of file after the request, which is how it can tell that the request is
    // complete.
    shutdown(fd.get(), SHUT_WR);
    const int wait = timeout == NMPWAIT_WAIT_FOREVER ? -1 : timeout == 0 ? 50 : static_cast<int>(timeout);
    auto* q = static_cast<char*>(out);
    DWORD got = 0;
    for (;;) {
        pollfd pfd{fd.get(), POLLIN, 0};
        const int ready = poll(&pfd, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            SetLastError(ERROR_SEM_TIMEOUT);
            return FALSE;
        }
        char scratch[256];
        // With the buffer full, one more read goes to scratch to tell an exact fit from a longer
        // reply. For outSize 4, a 4-byte reply then reads 0 and succeeds, while a 5-byte one gives
        // ERROR_MORE_DATA with *read at 4.
        const bool room = got < outSize;
        const ssize_t r = room ? recv(fd.get(), q + got, outSize - got, 0) : recv(fd.get(), scratch, sizeof scratch, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            SetLastError(ERROR_BROKEN_PIPE);
            return FALSE;
        }
        if (r == 0) break;
        if (!room) {
            if (read) *read = got;
            SetLastError(ERROR_MORE_DATA);
            return FALSE;
        }
        got += static_cast<DWORD>(r);
    }
    if (read) *read = got;
    return TRUE;
}
