#include "legacy/md5.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Not optimised away: the compiler may not drop a store through a volatile pointer.
void Wipe(void* p, size_t n) {
    volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
    while (n--)
        *b++ = 0;
}

inline uint32_t Rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

inline uint32_t Load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void Store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

} // namespace

void md5Transform(uint32_t state[4], const uint8_t block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = Load32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        switch (i / 16) {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
            break;
        }
        const uint32_t next = b + Rotl(a + f + kSine[i] + x[g], kShift[i / 16][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    Wipe(x, sizeof x);
}

void md5Init(Md5Context* context) {
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->count[0] = context->count[1] = 0;
    std::memset(context->buffer, 0, sizeof context->buffer);
}

void md5Update(Md5Context* context, const void* data, size_t length) {
    const uint8_t* input = static_cast<const uint8_t*>(data);
    size_t used = (context->count[0] >> 3) & 63;
    const uint64_t bits = (uint64_t(context->count[1]) << 32 | context->count[0]) + uint64_t(length) * 8;
    context->count[0] = uint32_t(bits);
    context->count[1] = uint32_t(bits >> 32);
    while (length > 0) {
        const size_t take = std::min(length, kMd5BlockLength - used);
        std::memcpy(context->buffer + used, input, take);
        used += take;
        input += take;
        length -= take;
        if (used == kMd5BlockLength) {
            md5Transform(context->state, context->buffer);
            used = 0;
        }
    }
}

void md5Final(uint8_t digest[16], Md5Context* context) {
    uint8_t length[8];
    Store32(length, context->count[0]);
    Store32(length + 4, context->count[1]);
    const size_t used = (context->count[0] >> 3) & 63;
    static const uint8_t padding[64] = {0x80};
    md5Update(context, padding, used < 56 ? 56 - used : 120 - used);
    md5Update(context, length, sizeof length);
    for (int i = 0; i < 4; ++i)
        Store32(digest + 4 * i, context->state[i]);
    Wipe(context, sizeof *context);
}

void hmacMd5(const void* message, size_t messageLength, const void* key, size_t keyLength, uint8_t out[16]) {
    uint8_t block[kMd5BlockLength] = {};
    Md5Context context;
    if (keyLength > kMd5BlockLength) {
        md5Init(&context);
        md5Update(&context, key, keyLength);
        md5Final(block, &context);
    } else if (keyLength > 0) {
        std::memcpy(block, key, keyLength);
    }
    uint8_t pad[kMd5BlockLength];
    for (size_t i = 0; i < kMd5BlockLength; ++i)
        pad[i] = block[i] ^ 0x36;
    uint8_t inner[kMd5DigestLength];
    md5Init(&context);
    md5Update(&context, pad, sizeof pad);
    md5Update(&context, message, messageLength);
    md5Final(inner, &context);
    for (size_t i = 0; i < kMd5BlockLength; ++i)
        pad[i] = block[i] ^ 0x5c;
    md5Init(&context);
    md5Update(&context, pad, sizeof pad);
    md5Update(&context, inner, sizeof inner);
    md5Final(out, &context);
    Wipe(block, sizeof block);
    Wipe(pad, sizeof pad);
    Wipe(inner, sizeof inner);
}

void pbkdf2HmacMd5Block(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
                        int iterations, uint8_t out[16], uint32_t blockIndex) {
    std::vector<uint8_t> first(saltLength + 4);
    if (saltLength) std::memcpy(first.data(), salt, saltLength);
    first[saltLength] = uint8_t(blockIndex >> 24);
    first[saltLength + 1] = uint8_t(blockIndex >> 16);
    first[saltLength + 2] = uint8_t(blockIndex >> 8);
    first[saltLength + 3] = uint8_t(blockIndex);
    uint8_t u[kMd5DigestLength];
    hmacMd5(password, passwordLength, first.data(), first.size(), u);
    Wipe(first.data(), first.size());
    std::memcpy(out, u, sizeof u);
    for (int j = 2; j <= iterations; ++j) {
        uint8_t next[kMd5DigestLength];
        hmacMd5(password, passwordLength, u, sizeof u, next);
        std::memcpy(u, next, sizeof u);
        Wipe(next, sizeof next);
        for (size_t i = 0; i < kMd5DigestLength; ++i)
            out[i] ^= u[i];
    }
    Wipe(u, sizeof u);
}

void pbkdf2HmacMd5(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
                   int iterations, uint8_t* out, size_t outLength) {
    uint8_t block[kMd5DigestLength];
    for (uint32_t index = 1; outLength > 0; ++index) {
        pbkdf2HmacMd5Block(password, passwordLength, salt, saltLength, iterations, block, index);
        const size_t take = std::min(outLength, kMd5DigestLength);
        std::memcpy(out, block, take);
        out += take;
        outLength -= take;
    }
    Wipe(block, sizeof block);
}
