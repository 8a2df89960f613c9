// RIPEMD-160 (Dobbertin, Bosselaers, Preneel): two parallel lines of 80 steps over
// little-endian message words. The steps are unrolled at compile time from the published
// word-selection and rotation tables.
#include <cstring>
#include <utility>

#include "volume/block_hash.h"
#include "volume/endian.h"
#include "volume/hashes.h"
#include "volume/secure_wipe.h"

namespace {

using hv::Rotl32;

constexpr int kLeftWord[80] = {0,  1, 2,  3, 4,  5,  6, 7,  8, 9,  10, 11, 12, 13, 14, 15, 7,  4,  13, 1,
                               10, 6, 15, 3, 12, 0,  9, 5,  2, 14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,
                               2,  7, 0,  6, 13, 11, 5, 12, 1, 9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15,
                               14, 5, 6,  2, 4,  0,  5, 9,  7, 12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
constexpr int kRightWord[80] = {5,  14, 7,  0,  9,  2,  11, 4,  13, 6, 15, 8, 1,  10, 3,  12, 6, 11, 3, 7,
                                0,  13, 5,  10, 14, 15, 8,  12, 4,  9, 1,  2, 15, 5,  1,  3,  7, 14, 6, 9,
                                11, 8,  12, 2,  10, 0,  4,  13, 8,  6, 4,  1, 3,  11, 15, 0,  5, 12, 2, 13,
                                9,  7,  10, 14, 12, 15, 10, 4,  1,  5, 8,  7, 6,  2,  13, 14, 0, 3,  9, 11};
constexpr int kLeftShift[80] = {11, 14, 15, 12, 5, 8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13,
                                11, 9,  7,  15, 7, 12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15,
                                14, 8,  13, 6,  5, 12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,
                                8,  6,  5,  12, 9, 15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr int kRightShift[80] = {
    8, 9,  9,  11, 13, 15, 15, 5,  7,  7, 8, 11, 14, 14, 12, 6, 9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12,
    7, 6,  15, 13, 11, 9,  7,  15, 11, 8, 6, 6,  14, 12, 13, 5, 14, 13, 13, 7,  5,  15, 5,  8,  11, 14, 14,
    6, 14, 6,  9,  12, 9,  12, 5,  15, 8, 8, 5,  12, 9,  12, 5, 14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
constexpr uint32_t kLeftConstant[5] = {0x00000000u, 0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xA953FD4Eu};
constexpr uint32_t kRightConstant[5] = {0x50A28BE6u, 0x5C4DD124u, 0x6D703EF3u, 0x7A6D76E9u, 0x00000000u};

// The five boolean functions; the left line uses them in order 0..4, the right 4..0.
template <int F> inline uint32_t Function(uint32_t x, uint32_t y, uint32_t z) {
    if constexpr (F == 0)
        return x ^ y ^ z;
    else if constexpr (F == 1)
        return (x & y) | (~x & z);
    else if constexpr (F == 2)
        return (x | ~y) ^ z;
    else if constexpr (F == 3)
        return (x & z) | (y & ~z);
    else
        return x ^ (y | ~z);
}

// One step: a = rol(a + f(b, c, d) + x + k, s) + e; c = rol(c, 10); then the registers
// rotate (handled by the caller's renaming).
template <int F>
inline void Step(uint32_t& a, uint32_t b, uint32_t& c, uint32_t d, uint32_t e, uint32_t x, uint32_t k,
                 int s) {
    a = Rotl32(a + Function<F>(b, c, d) + x + k, s) + e;
    c = Rotl32(c, 10);
}

template <bool kLeft, size_t... T>
inline void Line(uint32_t* v, const uint32_t* x, std::index_sequence<T...>) {
    // Role r (a = 0 ... e = 4) of step T sits in v[(r - T) mod 5]: the new value is
    // written where a was and is b of the next step, e becomes the next a, and so on.
    ((kLeft
          ? Step<int(T / 16)>(v[(80 - T) % 5], v[(81 - T) % 5], v[(82 - T) % 5], v[(83 - T) % 5],
                              v[(84 - T) % 5], x[kLeftWord[T]], kLeftConstant[T / 16], kLeftShift[T])
          : Step<4 - int(T / 16)>(v[(80 - T) % 5], v[(81 - T) % 5], v[(82 - T) % 5], v[(83 - T) % 5],
                                  v[(84 - T) % 5], x[kRightWord[T]], kRightConstant[T / 16], kRightShift[T])),
     ...);
}

} // namespace

void ripemd160Transform(uint32_t* state, const uint8_t* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = hv::LoadLe32(block + 4 * i);
    uint32_t left[5] = {state[0], state[1], state[2], state[3], state[4]};
    uint32_t right[5] = {state[0], state[1], state[2], state[3], state[4]};
    Line<true>(left, x, std::make_index_sequence<80>{});
    Line<false>(right, x, std::make_index_sequence<80>{});
    // After 80 steps the roles are back in place (80 is a multiple of 5).
    const uint32_t t = state[1] + left[2] + right[3];
    state[1] = state[2] + left[3] + right[4];
    state[2] = state[3] + left[4] + right[0];
    state[3] = state[4] + left[0] + right[1];
    state[4] = state[0] + left[1] + right[2];
    state[0] = t;
    hv::SecureWipeObject(x);
}

void ripemd160Init(Ripemd160Context* context) { hv::detail::BlockHashInit(context); }

void ripemd160Update(Ripemd160Context* context, const void* bytes, size_t length) {
    hv::detail::BlockHashUpdate<Ripemd160Context, ripemd160Transform>(context, bytes, length);
}

void ripemd160Final(uint8_t* digest, Ripemd160Context* context) {
    uint8_t length[8];
    hv::StoreLe32(length, context->count[0]);
    hv::StoreLe32(length + 4, context->count[1]);
    static const uint8_t padding[64] = {0x80};
    ripemd160Update(context, padding, hv::detail::BlockHashPadLength(context));
    ripemd160Update(context, length, 8);
    for (int i = 0; i < 5; ++i)
        hv::StoreLe32(digest + 4 * i, context->state[i]);
    hv::SecureWipe(context, sizeof(*context));
}
