// A client of the kernel host's sockets that speaks the framing byte by byte, as a hostile
// program would: whole or partial frames, lies about lengths, replies left unread.
#pragma once

#include "platform/win32/transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace hv::testing {

using hv::kernel::transport::ReplyFrame;
using hv::kernel::transport::RequestFrame;

inline RequestFrame Frame(uint32_t code, uint32_t input_length, uint32_t output_length, uint8_t major = 0x0E) {
    RequestFrame f{};
    f.magic = hv::kernel::transport::kRequestMagic;
    f.major = major;
    f.code = code;
    f.input_length = input_length;
    f.output_length = output_length;
    return f;
}

class RawClient {
public:
    // Connects and takes the answer to the create (within `ms`).
    explicit RawClient(const std::string& path, int ms = 5000) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            Close();
            return;
        }
        ReplyFrame reply{};
        std::vector<uint8_t> out;
        if (!ReadReply(&reply, &out, ms)) return;
        answered_ = true;
        created_ = reply.status;
    }
    ~RawClient() { Close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool answered() const { return answered_; }   // the host answered the create
    int32_t created() const { return created_; }  // the create's status
    bool open() const { return answered_ && created_ == 0; }
    int fd() const { return fd_; }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    bool Send(const void* data, size_t n) {
        auto* p = static_cast<const char*>(data);
        while (n) {
            const ssize_t w = send(fd_, p, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    bool SendRequest(const RequestFrame& frame, const void* input, size_t n) {
        return Send(&frame, sizeof frame) && (n == 0 || Send(input, n));
    }

    // Exactly `n` bytes within the time left; false on the end of the stream or the time.
    bool Read(void* data, size_t n, std::chrono::steady_clock::time_point deadline) {
        auto* p = static_cast<char*>(data);
        while (n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t r = recv(fd_, p, n, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                ended_ = true;
                return false;
            }
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    bool ReadReply(ReplyFrame* reply, std::vector<uint8_t>* out, int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        if (!Read(reply, sizeof *reply, deadline) || reply->magic != hv::kernel::transport::kReplyMagic ||
            reply->output_length > hv::kernel::transport::kMaxPayload)
            return false;
        out->resize(reply->output_length);
        return reply->output_length == 0 || Read(out->data(), out->size(), deadline);
    }
    // One request and its reply; false when no reply came within `ms`.
    bool Call(const RequestFrame& frame, const void* input, size_t n, ReplyFrame* reply, std::vector<uint8_t>* out,
              int ms = 5000) {
        return SendRequest(frame, input, n) && ReadReply(reply, out, ms);
    }

    // True when the host closes the connection within `ms`; whatever it still sends is
    // read and dropped.
    bool ClosedWithin(int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char buf[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (poll(&pfd, 1, static_cast<int>(left.count() > 0 ? left.count() : 0)) <= 0) continue;
            const ssize_t r = recv(fd_, buf, sizeof buf, 0);
            if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return true;
        }
        return false;
    }
    bool ended() const { return ended_; }

private:
    int fd_ = -1;
    bool answered_ = false;
    bool ended_ = false;
    int32_t created_ = -1;
};

} // namespace hv::testing
