// The buffering that SHA-1 and RIPEMD-160 share: 64-byte blocks, a 64-bit bit count, the
// same starting state. Only the compression and the byte order of the final length differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hv::detail {

template <class Context> void BlockHashInit(Context* context) {
    context->state[0] = 0x67452301u;
    context->state[1] = 0xEFCDAB89u;
    context->state[2] = 0x98BADCFEu;
    context->state[3] = 0x10325476u;
    context->state[4] = 0xC3D2E1F0u;
    context->count[0] = context->count[1] = 0;
}

template <class Context, void (*Transform)(uint32_t*, const uint8_t*)>
void BlockHashUpdate(Context* context, const void* bytes, size_t length) {
    if (!length) return;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    size_t used = (context->count[0] >> 3) & 63;
    const uint64_t bits = (uint64_t(context->count[1]) << 32 | context->count[0]) + uint64_t(length) * 8;
    context->count[0] = static_cast<uint32_t>(bits);
    context->count[1] = static_cast<uint32_t>(bits >> 32);
    if (used) {
        const size_t take = length < 64 - used ? length : 64 - used;
        std::memcpy(context->buffer + used, p, take);
        used += take;
        p += take;
        length -= take;
        if (used < 64) return;
        Transform(context->state, context->buffer);
    }
    for (; length >= 64; length -= 64, p += 64)
        Transform(context->state, p);
    std::memcpy(context->buffer, p, length);
}

// Bytes of padding that bring the message to 56 bytes modulo 64, before the length.
template <class Context> size_t BlockHashPadLength(const Context* context) {
    const size_t used = (context->count[0] >> 3) & 63;
    return used < 56 ? 56 - used : 120 - used;
}

} // namespace hv::detail
