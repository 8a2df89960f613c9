/*
 * Computes Tiger digests on top of the Crypto++ compression step. TigerHash keeps a 24-byte state,
 * feeds it the whole 64-byte blocks through TigerCompress and then the completed tail. Between
 * calls the state is little-endian bytes, so Load64 and Store64 make the digest independent of the
 * host's byte order.
 */
#include "shredder/tiger.h"

#include "shredder/shims.h"

#include <cryptopp/tiger.h>

#include <cstring>

namespace shred {
namespace {
uint64_t Load64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
void Store64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
} // namespace

void TigerCompress(const uint8_t block[64], uint8_t state[24]) {
    // The compression function is Crypto++'s; only the byte order is ours.
    alignas(16) CryptoPP::word64 words[8];
    alignas(16) CryptoPP::word64 digest[3];
    for (int i = 0; i < 8; ++i)
        words[i] = Load64(block + 8 * i);
    for (int i = 0; i < 3; ++i)
        digest[i] = Load64(state + 8 * i);
    CryptoPP::Tiger::Transform(digest, words);
    for (int i = 0; i < 3; ++i)
        Store64(state + 8 * i, digest[i]);
    ShredSecureZero(words, sizeof words);
    ShredSecureZero(digest, sizeof digest);
}

void TigerHash(const void* message, uint64_t length, uint8_t digest[24]) {
    uint8_t state[24];
    Store64(state, 0x0123456789ABCDEFULL);
    Store64(state + 8, 0xFEDCBA9876543210ULL);
    Store64(state + 16, 0xF096A5B4C3B2E187ULL);
    const auto* p = static_cast<const uint8_t*>(message);
    uint64_t left = length;
    while (left >= 64) {
        TigerCompress(p, state);
        p += 64;
        left -= 64;
    }
    uint8_t block[64] = {};
    if (left) memcpy(block, p, static_cast<size_t>(left));
    block[left] = 0x01;
    // The last eight bytes belong to the bit length. A tail of 56 bytes puts 0x01 at index 56,
    // inside that field, so this block goes out first and a zeroed one carries the length; 55
    // bytes still fit.
    if (left >= 56) {
        TigerCompress(block, state);
        memset(block, 0, sizeof block);
    }
    Store64(block + 56, length << 3);
    TigerCompress(block, state);
    memcpy(digest, state, 24);
    ShredSecureZero(block, sizeof block);
    ShredSecureZero(state, sizeof state);
}

} // namespace shred
