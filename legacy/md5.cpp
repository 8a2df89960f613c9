/*
 * Computes MD5 over a caller-held context, builds HMAC-MD5 on top of it and derives keys by
 * iterating that HMAC. Input collects in the context's 64-byte buffer, and md5Transform folds each
 * filled block into the four state words. A context must go through md5Init before its first
 * update and again after md5Final, which leaves it zeroed. The key derivation takes its first step
 * through hmacMd5 and then drives md5Transform directly on blocks it has padded itself, so its
 * padding and bit lengths must agree with what md5Final would produce. Buffers that held keys,
 * passwords or intermediate digests are wiped before the functions return.
 */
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

// n must lie in 1 to 31, because a shift by 32 is undefined for a 32-bit value; the steps below
// use 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Assembled byte by byte, so p needs no alignment and the host's byte order does not matter: 01 02
// 03 04 gives 0x04030201.
inline uint32_t Load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void Store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

void InitState(uint32_t state[4]) {
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
}

} // namespace

// The four rounds written out step by step (RFC 1321's own form): each step's message
// word, constant and shift are fixed, so nothing is looked up or branched on per step. The
// words are read straight from the block, leaving no copy of it to wipe.
#define HV_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Picks the bit of x where z is 1 and the bit of y where z is 0, without a branch; F makes the
// same kind of choice with x as the selector.
#define HV_MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define HV_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define HV_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to two statements and reads `block` from the surrounding scope, so it must stand as a
// statement of its own and not as the body of an unbraced if or loop.
#define HV_MD5_STEP(f, a, b, c, d, k, t, s)                                                                  \
    a += f(b, c, d) + Load32(block + 4 * (k)) + (t);                                                         \
    a = Rotl(a, s) + b

void md5Transform(uint32_t state[4], const uint8_t block[64]) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    // The words are taken in order, 0 to 15. Instead of moving values between variables, each line
    // passes a, b, c and d rotated by one place, so the register being updated is the first
    // argument.
    HV_MD5_STEP(HV_MD5_F, a, b, c, d, 0, 0xd76aa478, 7);
    HV_MD5_STEP(HV_MD5_F, d, a, b, c, 1, 0xe8c7b756, 12);
    HV_MD5_STEP(HV_MD5_F, c, d, a, b, 2, 0x242070db, 17);
    HV_MD5_STEP(HV_MD5_F, b, c, d, a, 3, 0xc1bdceee, 22);
    HV_MD5_STEP(HV_MD5_F, a, b, c, d, 4, 0xf57c0faf, 7);
    HV_MD5_STEP(HV_MD5_F, d, a, b, c, 5, 0x4787c62a, 12);
    HV_MD5_STEP(HV_MD5_F, c, d, a, b, 6, 0xa8304613, 17);
    HV_MD5_STEP(HV_MD5_F, b, c, d, a, 7, 0xfd469501, 22);
    HV_MD5_STEP(HV_MD5_F, a, b, c, d, 8, 0x698098d8, 7);
    HV_MD5_STEP(HV_MD5_F, d, a, b, c, 9, 0x8b44f7af, 12);
    HV_MD5_STEP(HV_MD5_F, c, d, a, b, 10, 0xffff5bb1, 17);
    HV_MD5_STEP(HV_MD5_F, b, c, d, a, 11, 0x895cd7be, 22);
    HV_MD5_STEP(HV_MD5_F, a, b, c, d, 12, 0x6b901122, 7);
    HV_MD5_STEP(HV_MD5_F, d, a, b, c, 13, 0xfd987193, 12);
    HV_MD5_STEP(HV_MD5_F, c, d, a, b, 14, 0xa679438e, 17);
    HV_MD5_STEP(HV_MD5_F, b, c, d, a, 15, 0x49b40821, 22);

    // The word index advances by 5 modulo 16: 1, 6, 11, 0, 5 and so on.
    HV_MD5_STEP(HV_MD5_G, a, b, c, d, 1, 0xf61e2562, 5);
    HV_MD5_STEP(HV_MD5_G, d, a, b, c, 6, 0xc040b340, 9);
    HV_MD5_STEP(HV_MD5_G, c, d, a, b, 11, 0x265e5a51, 14);
    HV_MD5_STEP(HV_MD5_G, b, c, d, a, 0, 0xe9b6c7aa, 20);
    HV_MD5_STEP(HV_MD5_G, a, b, c, d, 5, 0xd62f105d, 5);
    HV_MD5_STEP(HV_MD5_G, d, a, b, c, 10, 0x02441453, 9);
    HV_MD5_STEP(HV_MD5_G, c, d, a, b, 15, 0xd8a1e681, 14);
    HV_MD5_STEP(HV_MD5_G, b, c, d, a, 4, 0xe7d3fbc8, 20);
    HV_MD5_STEP(HV_MD5_G, a, b, c, d, 9, 0x21e1cde6, 5);
    HV_MD5_STEP(HV_MD5_G, d, a, b, c, 14, 0xc33707d6, 9);
    HV_MD5_STEP(HV_MD5_G, c, d, a, b, 3, 0xf4d50d87, 14);
    HV_MD5_STEP(HV_MD5_G, b, c, d, a, 8, 0x455a14ed, 20);
    HV_MD5_STEP(HV_MD5_G, a, b, c, d, 13, 0xa9e3e905, 5);
    HV_MD5_STEP(HV_MD5_G, d, a, b, c, 2, 0xfcefa3f8, 9);
    HV_MD5_STEP(HV_MD5_G, c, d, a, b, 7, 0x676f02d9, 14);
    HV_MD5_STEP(HV_MD5_G, b, c, d, a, 12, 0x8d2a4c8a, 20);

    // The word index advances by 3 modulo 16: 5, 8, 11, 14, 1 and so on.
    HV_MD5_STEP(HV_MD5_H, a, b, c, d, 5, 0xfffa3942, 4);
    HV_MD5_STEP(HV_MD5_H, d, a, b, c, 8, 0x8771f681, 11);
    HV_MD5_STEP(HV_MD5_H, c, d, a, b, 11, 0x6d9d6122, 16);
    HV_MD5_STEP(HV_MD5_H, b, c, d, a, 14, 0xfde5380c, 23);
    HV_MD5_STEP(HV_MD5_H, a, b, c, d, 1, 0xa4beea44, 4);
    HV_MD5_STEP(HV_MD5_H, d, a, b, c, 4, 0x4bdecfa9, 11);
    HV_MD5_STEP(HV_MD5_H, c, d, a, b, 7, 0xf6bb4b60, 16);
    HV_MD5_STEP(HV_MD5_H, b, c, d, a, 10, 0xbebfbc70, 23);
    HV_MD5_STEP(HV_MD5_H, a, b, c, d, 13, 0x289b7ec6, 4);
    HV_MD5_STEP(HV_MD5_H, d, a, b, c, 0, 0xeaa127fa, 11);
    HV_MD5_STEP(HV_MD5_H, c, d, a, b, 3, 0xd4ef3085, 16);
    HV_MD5_STEP(HV_MD5_H, b, c, d, a, 6, 0x04881d05, 23);
    HV_MD5_STEP(HV_MD5_H, a, b, c, d, 9, 0xd9d4d039, 4);
    HV_MD5_STEP(HV_MD5_H, d, a, b, c, 12, 0xe6db99e5, 11);
    HV_MD5_STEP(HV_MD5_H, c, d, a, b, 15, 0x1fa27cf8, 16);
    HV_MD5_STEP(HV_MD5_H, b, c, d, a, 2, 0xc4ac5665, 23);

    // The word index advances by 7 modulo 16: 0, 7, 14, 5, 12 and so on.
    HV_MD5_STEP(HV_MD5_I, a, b, c, d, 0, 0xf4292244, 6);
    HV_MD5_STEP(HV_MD5_I, d, a, b, c, 7, 0x432aff97, 10);
    HV_MD5_STEP(HV_MD5_I, c, d, a, b, 14, 0xab9423a7, 15);
    HV_MD5_STEP(HV_MD5_I, b, c, d, a, 5, 0xfc93a039, 21);
    HV_MD5_STEP(HV_MD5_I, a, b, c, d, 12, 0x655b59c3, 6);
    HV_MD5_STEP(HV_MD5_I, d, a, b, c, 3, 0x8f0ccc92, 10);
    HV_MD5_STEP(HV_MD5_I, c, d, a, b, 10, 0xffeff47d, 15);
    HV_MD5_STEP(HV_MD5_I, b, c, d, a, 1, 0x85845dd1, 21);
    HV_MD5_STEP(HV_MD5_I, a, b, c, d, 8, 0x6fa87e4f, 6);
    HV_MD5_STEP(HV_MD5_I, d, a, b, c, 15, 0xfe2ce6e0, 10);
    HV_MD5_STEP(HV_MD5_I, c, d, a, b, 6, 0xa3014314, 15);
    HV_MD5_STEP(HV_MD5_I, b, c, d, a, 13, 0x4e0811a1, 21);
    HV_MD5_STEP(HV_MD5_I, a, b, c, d, 4, 0xf7537e82, 6);
    HV_MD5_STEP(HV_MD5_I, d, a, b, c, 11, 0xbd3af235, 10);
    HV_MD5_STEP(HV_MD5_I, c, d, a, b, 2, 0x2ad7d2bb, 15);
    HV_MD5_STEP(HV_MD5_I, b, c, d, a, 9, 0xeb86d391, 21);

    // Adding the block's starting state, modulo 2^32, is what keeps the compression from being run
    // backwards: the steps alone are invertible for a known block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef HV_MD5_STEP
#undef HV_MD5_I
#undef HV_MD5_H
#undef HV_MD5_G
#undef HV_MD5_F

void md5Init(Md5Context* context) {
    InitState(context->state);
    context->count[0] = context->count[1] = 0;
    std::memset(context->buffer, 0, sizeof context->buffer);
}

// A length of zero skips the loop, so data may then be null.
void md5Update(Md5Context* context, const void* data, size_t length) {
    const uint8_t* input = static_cast<const uint8_t*>(data);
    // The fill level is not stored but derived from the bit count: after 70 bytes the count is
    // 560, 560 >> 3 is 70, and 70 & 63 leaves 6 bytes in the buffer.
    size_t used = (context->count[0] >> 3) & 63;
    // Added in 64 bits so that a carry out of the low word reaches the high one; the total wraps
    // at 2^64 bits.
    const uint64_t bits = (uint64_t(context->count[1]) << 32 | context->count[0]) + uint64_t(length) * 8;
    context->count[0] = uint32_t(bits);
    context->count[1] = uint32_t(bits >> 32);
    while (length > 0) {
        // used is below 64 here, so take is at least 1 and the loop advances.
        const size_t take = std::min(length, kMd5BlockLength - used);
        std::memcpy(context->buffer + used, input, take);
        used += take;
        input += take;
        length -= take;
        // A full block is compressed at once, so the buffer holds at most 63 pending bytes between
        // calls and the level derived from the count stays right.
        if (used == kMd5BlockLength) {
            md5Transform(context->state, context->buffer);
            used = 0;
        }
    }
}

void md5Final(uint8_t digest[16], Md5Context* context) {
    // The length is saved before padding, because md5Update counts the padding bytes as well.
    uint8_t length[8];
    Store32(length, context->count[0]);
    Store32(length + 4, context->count[1]);
    const size_t used = (context->count[0] >> 3) & 63;
    static const uint8_t padding[64] = {0x80};
    // Fills up to 56 modulo 64, leaving room for the length, and adds at least the 0x80 byte: 55
    // pending bytes take 1 byte of padding, 56 take 64 and spill into another block.
    md5Update(context, padding, used < 56 ? 56 - used : 120 - used);
    // These eight bytes complete the block, so the last md5Transform has run when the state is
    // read.
    md5Update(context, length, sizeof length);
    for (int i = 0; i < 4; ++i)
        Store32(digest + 4 * i, context->state[i]);
    Wipe(context, sizeof *context);
}

// Hashes the key block XOR 0x36 followed by the message, then the key block XOR 0x5c followed by
// that digest. out is written last, after both inputs have been read, so it may overlap them.
void hmacMd5(const void* message, size_t messageLength, const void* key, size_t keyLength, uint8_t out[16]) {
    // The zeros are the padding of a shorter key, or of the 16-byte digest that replaces a long
    // one; a key of exactly 64 bytes is taken as it is.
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
    // The context has to be set up again for each hash, since md5Final wipes it.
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

namespace {

// The padded key block of an HMAC keyed with the 16-byte `key`, XOR `pad`.
void KeyBlock(const uint8_t key[kMd5DigestLength], uint8_t pad, uint8_t out[kMd5BlockLength]) {
    for (size_t i = 0; i < kMd5DigestLength; ++i)
        out[i] = key[i] ^ pad;
    // The key's zero padding XOR pad is pad itself.
    std::memset(out + kMd5DigestLength, pad, kMd5BlockLength - kMd5DigestLength);
}

} // namespace

// After the first step every key is the previous 16-byte result and the message is always
// the password, so each step is hashed straight from blocks prepared once: the password
// with its padding and length (the inner hash after one key block), and the outer hash's
// single block, whose last 48 bytes never change. Same bytes as hmacMd5 at every step.
void pbkdf2HmacMd5Block(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
                        int iterations, uint8_t out[16], uint32_t blockIndex) {
    // The four index bytes keep this buffer from being empty even without a salt.
    std::vector<uint8_t> first(saltLength + 4);
    if (saltLength) std::memcpy(first.data(), salt, saltLength);
    first[saltLength] = uint8_t(blockIndex >> 24);
    first[saltLength + 1] = uint8_t(blockIndex >> 16);
    first[saltLength + 2] = uint8_t(blockIndex >> 8);
    first[saltLength + 3] = uint8_t(blockIndex);
    uint8_t u[kMd5DigestLength];
    hmacMd5(password, passwordLength, first.data(), first.size(), u);
    Wipe(first.data(), first.size());
    // out is written before the password is copied into the tail below, so the two must not
    // overlap.
    std::memcpy(out, u, sizeof u);
    // A count of 1, and also zero or a negative one, yields the first step's result alone.
    if (iterations < 2) {
        Wipe(u, sizeof u);
        return;
    }
    // The inner message after its key block: the password, 0x80, zeros, the bit length of
    // key block and password.
    const size_t tailLength = (passwordLength + 8) / kMd5BlockLength * kMd5BlockLength + kMd5BlockLength;
    // tailLength is the smallest multiple of 64 that holds the password, the 0x80 byte and the 8
    // length bytes: 55 password bytes give 64, 56 give 128.
    std::vector<uint8_t> tail(tailLength, 0);
    if (passwordLength) std::memcpy(tail.data(), password, passwordLength);
    tail[passwordLength] = 0x80;
    // The key block counts too, since it is hashed first: an 8-byte password gives (64 + 8) * 8 =
    // 576 bits.
    const uint64_t innerBits = (uint64_t(kMd5BlockLength) + passwordLength) * 8;
    Store32(tail.data() + tailLength - 8, uint32_t(innerBits));
    Store32(tail.data() + tailLength - 4, uint32_t(innerBits >> 32));
    // The outer message after its key block: the inner digest, then its fixed padding.
    uint8_t outer[kMd5BlockLength] = {};
    outer[kMd5DigestLength] = 0x80;
    // (64 + 16) * 8 = 640 bits; the high length word stays zero from the initialiser.
    Store32(outer + kMd5BlockLength - 8, uint32_t((kMd5BlockLength + kMd5DigestLength) * 8));
    uint8_t keyBlock[kMd5BlockLength];
    uint32_t state[4];
    // Starts at 2 because hmacMd5 has done the first step.
    for (int j = 2; j <= iterations; ++j) {
        KeyBlock(u, 0x36, keyBlock);
        InitState(state);
        md5Transform(state, keyBlock);
        for (size_t at = 0; at < tailLength; at += kMd5BlockLength)
            md5Transform(state, tail.data() + at);
        // Replaces just the digest at the front of the block; the 0x80 and the length behind it
        // serve each pass.
        for (int i = 0; i < 4; ++i)
            Store32(outer + 4 * i, state[i]);
        // u must still hold the previous result here, as both key blocks of a step come from the
        // same key; it is overwritten after the outer hash.
        KeyBlock(u, 0x5c, keyBlock);
        InitState(state);
        md5Transform(state, keyBlock);
        md5Transform(state, outer);
        for (int i = 0; i < 4; ++i)
            Store32(u + 4 * i, state[i]);
        // The output is the XOR of the results of all steps, not the last result.
        for (size_t i = 0; i < kMd5DigestLength; ++i)
            out[i] ^= u[i];
    }
    Wipe(tail.data(), tail.size());
    Wipe(outer, sizeof outer);
    Wipe(keyBlock, sizeof keyBlock);
    Wipe(state, sizeof state);
    Wipe(u, sizeof u);
}

void pbkdf2HmacMd5(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
                   int iterations, uint8_t* out, size_t outLength) {
    uint8_t block[kMd5DigestLength];
    // For 40 bytes, blocks 1, 2 and 3 supply 16, 16 and 8; a length of zero writes nothing.
    for (uint32_t index = 1; outLength > 0; ++index) {
        pbkdf2HmacMd5Block(password, passwordLength, salt, saltLength, iterations, block, index);
        const size_t take = std::min(outLength, kMd5DigestLength);
        std::memcpy(out, block, take);
        out += take;
        outLength -= take;
    }
    Wipe(block, sizeof block);
}
