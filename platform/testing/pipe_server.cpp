/*
 * Plays the server's side of one call on a thread of its own. The constructor binds and listens
 * before the thread starts, so a client may connect once it returns. The reply goes out only after
 * the client has ended its sending side, and request may be read only after Finish has joined the
 * thread.
 */
#include "platform/testing/pipe_server.h"

#include "platform/files/files.h"
#include "platform/files/locations.h"
#include "platform/files/pipes.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace hv::testing {

OneCallPipeServer::OneCallPipeServer(const std::string& name, std::string reply) : reply_(std::move(reply)) {
    const std::string path = hv::files::PipeSocketPath("\\\\.\\pipe\\" + name);
    EXPECT_TRUE(hv::locations::EnsureDirectory(hv::locations::RunDir() + "/pipe", 0755));
    ::DeleteFile(path.c_str()); // a socket left by an earlier run, if any
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address and the byte held back keep the path NUL-terminated.
    memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    thread_ = std::thread([this] {
        const int peer = accept(listener_, nullptr, nullptr);
        if (peer < 0) return;
        char buffer[256];
        ssize_t n;
        while ((n = read(peer, buffer, sizeof buffer)) > 0) request.append(buffer, static_cast<size_t>(n));
        if (write(peer, reply_.data(), reply_.size()) < 0) request += "!";
        close(peer);
    });
}

// A client must have connected, or the join waits on accept. A second call, as from the
// destructor, only returns the request.
std::string OneCallPipeServer::Finish() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    return request;
}

} // namespace hv::testing
