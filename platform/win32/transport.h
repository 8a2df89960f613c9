// The framing of requests between user-mode programs and the kernel host. One connection
// to a device's socket is one open handle: the host answers the connection with the status
// of the create, then each request frame with one reply frame.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace hv::kernel::transport {

constexpr uint32_t kRequestMagic = 0x51525648; // "HVRQ"
constexpr uint32_t kReplyMagic = 0x50525648;   // "HVRP"
// The most bytes a request may carry either way: the largest record of the drivers'
// control protocols is 3748 bytes (the list of mounted volumes). Larger announcements are
// refused before anything is read or allocated for them, and the connection is dropped.
constexpr uint32_t kMaxPayload = 4096;

#pragma pack(push, 1)
struct RequestFrame {
    uint32_t magic;
    uint8_t major;
    uint8_t minor;
    uint8_t flags;
    uint8_t reserved;
    uint32_t code;
    uint32_t input_length;  // bytes that follow the frame
    uint32_t output_length; // bytes the caller can take back
    int64_t offset;
};
struct ReplyFrame {
    uint32_t magic;
    int32_t status;
    uint64_t information;
    uint32_t output_length; // bytes that follow the frame
    uint32_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(RequestFrame) == 28);
static_assert(sizeof(ReplyFrame) == 24);

// Whole frames only: a short read or write means the peer is gone.
inline bool ReadAll(int fd, void* data, size_t n) {
    auto* p = static_cast<char*>(data);
    while (n) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

inline bool WriteAll(int fd, const void* data, size_t n) {
    auto* p = static_cast<const char*>(data);
    while (n) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace hv::kernel::transport
