// The framing of requests between user-mode programs and the kernel host. One connection
// to a device's socket is one open handle: the host answers the connection with the status
// of the create, then each request frame with one reply frame.
#pragma once

#include <cstdint>

namespace hv::kernel::transport {

constexpr uint32_t kRequestMagic = 0x51525648; // "HVRQ"
constexpr uint32_t kReplyMagic = 0x50525648;   // "HVRP"
// Larger requests are refused and the connection dropped.
constexpr uint32_t kMaxPayload = 64u << 20;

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

} // namespace hv::kernel::transport
