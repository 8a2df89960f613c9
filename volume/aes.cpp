// AES (FIPS-197) for 128-, 192- and 256-bit keys. Two block paths give identical results:
// the CPU's AES instructions when present (fast, and free of table lookups whose timing
// depends on secrets), and a portable path over 32-bit words with four lookup tables per
// direction for the inner rounds and byte S-boxes for the last round. All tables are
// computed at compile time, so there is nothing to build at run time.
#include <array>
#include <atomic>
#include <cstring>

#include "volume/ciphers.h"
#include "volume/endian.h"
#include "volume/secure_wipe.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Turns a key into two round-key schedules and runs AES over 16-byte blocks in place, singly, in
// runs or as CBC. AesScheduleKey has to fill an AesSchedule first; the other functions read it and
// do no work when its round count is not valid. Each public call picks its path afresh from the
// detected CPU features and one shared atomic switch, and since both paths read the same
// schedules, a switch needs no new key setup. The plain block functions fall back to the portable
// code, while the CBC functions have no portable form and return false so that the caller can
// chain the blocks itself.
#define HV_AES_X86 1
#endif

namespace {

using hv::LoadLe32;
using hv::Rotl32;
using hv::StoreLe32;

// Multiplies in GF(2^8) by shift and add: a is doubled once per bit of b and added into p wherever
// that bit is set. The loop stops after the highest set bit of b, so b = 0 gives 0.
constexpr uint8_t GfMul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    while (b) {
        if (b & 1) p ^= a;
        // The top bit is tested before the shift drops it; 0x1B is the reduction polynomial 0x11B
        // without its ninth bit. GfMul(0x80, 2) doubles 0x80 to 0x100, which reduces to 0x1B.
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
        b >>= 1;
    }
    return p;
}

constexpr uint8_t Rotl8(uint8_t x, int n) {
    return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

// S-box: multiplicative inverse in GF(2^8) followed by the affine map.
constexpr std::array<uint8_t, 256> MakeSbox() {
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; ++x) {
        uint8_t inv = 0;
        // Zero has no inverse, so "&& x" skips the search and leaves inv at 0, which makes the
        // entry 0x63. For x = 1 the inverse is 1, the rotations combine to 0x1F, and the entry is
        // 0x1F ^ 0x63 = 0x7C.
        for (int y = 1; y < 256 && x; ++y)
            if (GfMul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) {
                inv = static_cast<uint8_t>(y);
                break;
            }
        s[x] =
            static_cast<uint8_t>(inv ^ Rotl8(inv, 1) ^ Rotl8(inv, 2) ^ Rotl8(inv, 3) ^ Rotl8(inv, 4) ^ 0x63);
    }
    return s;
}

constexpr std::array<uint8_t, 256> kSbox = MakeSbox();

// Swaps index and value of the S-box. The S-box is a permutation, so each of the 256 entries is
// written exactly once; S(0) = 0x63 becomes entry 0x63 = 0.
constexpr std::array<uint8_t, 256> MakeInvSbox() {
    std::array<uint8_t, 256> r{};
    for (int x = 0; x < 256; ++x)
        r[kSbox[x]] = static_cast<uint8_t>(x);
    return r;
}

constexpr std::array<uint8_t, 256> kInvSbox = MakeInvSbox();

// Column words are little-endian (row 0 in the low byte). Te[k][x] is the MixColumns
// contribution of S(x) sitting in row k; Td likewise for InvMixColumns of InvS(x).
using Table = std::array<std::array<uint32_t, 256>, 4>;

constexpr Table MakeTe() {
    Table t{};
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = kSbox[x];
        // The bytes from low to high are the factors 2, 1, 1, 3 with which a row 0 byte enters the
        // four rows of its column. For x = 0, s is 0x63 and w is 0xA56363C6.
        const uint32_t w =
            uint32_t(GfMul(s, 2)) | uint32_t(s) << 8 | uint32_t(s) << 16 | uint32_t(GfMul(s, 3)) << 24;
        // The MixColumns matrix is circulant, so a byte in row k uses the same four factors moved
        // down k rows, which is a left rotation by 8 * k bits here. Table 1 at x = 0 is
        // 0x6363C6A5.
        for (int k = 0; k < 4; ++k)
            t[k][x] = Rotl32(w, 8 * k);
    }
    return t;
}

constexpr Table MakeTd() {
    Table t{};
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = kInvSbox[x];
        // Same layout as in MakeTe with the inverse factors 14, 9, 13, 11. For x = 0, s is 0x52
        // and w is 0x50A7F451.
        const uint32_t w = uint32_t(GfMul(s, 14)) | uint32_t(GfMul(s, 9)) << 8 |
                           uint32_t(GfMul(s, 13)) << 16 | uint32_t(GfMul(s, 11)) << 24;
        for (int k = 0; k < 4; ++k)
            t[k][x] = Rotl32(w, 8 * k);
    }
    return t;
}

constexpr Table kTe = MakeTe();
constexpr Table kTd = MakeTd();

inline uint32_t B0(uint32_t w) {
    return w & 0xFF;
}
inline uint32_t B1(uint32_t w) {
    return (w >> 8) & 0xFF;
}
inline uint32_t B2(uint32_t w) {
    return (w >> 16) & 0xFF;
}
inline uint32_t B3(uint32_t w) {
    return w >> 24;
}

inline uint32_t SubWord(uint32_t w) {
    return uint32_t(kSbox[B0(w)]) | uint32_t(kSbox[B1(w)]) << 8 | uint32_t(kSbox[B2(w)]) << 16 |
           uint32_t(kSbox[B3(w)]) << 24;
}

// InvMixColumns of one column: Td of S(x) cancels Td's own inverse S-box.
inline uint32_t InvMixColumn(uint32_t w) {
    return kTd[0][kSbox[B0(w)]] ^ kTd[1][kSbox[B1(w)]] ^ kTd[2][kSbox[B2(w)]] ^ kTd[3][kSbox[B3(w)]];
}

// Gates the use of a schedule: zero or a stray value is refused before it can steer a loop. The
// largest count, 14, needs 4 * 15 = 60 words, which is exactly the length AesScheduleKey fills.
bool ValidRounds(int32_t rounds) {
    return rounds == 10 || rounds == 12 || rounds == 14;
}

// Encrypts one block in place, reading 4 * (rounds + 1) words from rk. The first key is XORed in
// on loading, rounds - 1 table rounds follow, and the last round is done apart: with 10 rounds
// that is 9 passes of the loop and 44 key words.
void PortableEncrypt(const uint32_t* rk, int rounds, uint8_t* block) {
    uint32_t s0 = LoadLe32(block) ^ rk[0];
    uint32_t s1 = LoadLe32(block + 4) ^ rk[1];
    uint32_t s2 = LoadLe32(block + 8) ^ rk[2];
    uint32_t s3 = LoadLe32(block + 12) ^ rk[3];
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        // ShiftRows is done by the choice of words: output column c takes row n from column (c +
        // n) % 4, so t0 reads s0, s1, s2, s3 and t1 starts one column later.
        const uint32_t t0 = kTe[0][B0(s0)] ^ kTe[1][B1(s1)] ^ kTe[2][B2(s2)] ^ kTe[3][B3(s3)] ^ rk[0];
        const uint32_t t1 = kTe[0][B0(s1)] ^ kTe[1][B1(s2)] ^ kTe[2][B2(s3)] ^ kTe[3][B3(s0)] ^ rk[1];
        const uint32_t t2 = kTe[0][B0(s2)] ^ kTe[1][B1(s3)] ^ kTe[2][B2(s0)] ^ kTe[3][B3(s1)] ^ rk[2];
        const uint32_t t3 = kTe[0][B0(s3)] ^ kTe[1][B1(s0)] ^ kTe[2][B2(s1)] ^ kTe[3][B3(s2)] ^ rk[3];
        // The state is replaced only after all four outputs exist, because each of them reads all
        // four old columns.
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    // The final AES round has no MixColumns, so the Te tables do not fit and plain S-box bytes are
    // put together instead. The order of the arguments again performs ShiftRows.
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return uint32_t(kSbox[B0(a)]) | uint32_t(kSbox[B1(b)]) << 8 | uint32_t(kSbox[B2(c)]) << 16 |
               uint32_t(kSbox[B3(d)]) << 24;
    };
    StoreLe32(block, last(s0, s1, s2, s3) ^ rk[0]);
    StoreLe32(block + 4, last(s1, s2, s3, s0) ^ rk[1]);
    StoreLe32(block + 8, last(s2, s3, s0, s1) ^ rk[2]);
    StoreLe32(block + 12, last(s3, s0, s1, s2) ^ rk[3]);
}

// Mirrors PortableEncrypt, but rk must be the decryption schedule, which is already reversed and
// has InvMixColumns applied to its inner keys. That is what lets a round do its table lookups
// first and add the key last, just as encryption does.
void PortableDecrypt(const uint32_t* rk, int rounds, uint8_t* block) {
    uint32_t s0 = LoadLe32(block) ^ rk[0];
    uint32_t s1 = LoadLe32(block + 4) ^ rk[1];
    uint32_t s2 = LoadLe32(block + 8) ^ rk[2];
    uint32_t s3 = LoadLe32(block + 12) ^ rk[3];
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        // InvShiftRows runs the other way: output column c takes row n from column (c - n) % 4, so
        // t0 reads s0, s3, s2, s1.
        const uint32_t t0 = kTd[0][B0(s0)] ^ kTd[1][B1(s3)] ^ kTd[2][B2(s2)] ^ kTd[3][B3(s1)] ^ rk[0];
        const uint32_t t1 = kTd[0][B0(s1)] ^ kTd[1][B1(s0)] ^ kTd[2][B2(s3)] ^ kTd[3][B3(s2)] ^ rk[1];
        const uint32_t t2 = kTd[0][B0(s2)] ^ kTd[1][B1(s1)] ^ kTd[2][B2(s0)] ^ kTd[3][B3(s3)] ^ rk[2];
        const uint32_t t3 = kTd[0][B0(s3)] ^ kTd[1][B1(s2)] ^ kTd[2][B2(s1)] ^ kTd[3][B3(s0)] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return uint32_t(kInvSbox[B0(a)]) | uint32_t(kInvSbox[B1(b)]) << 8 | uint32_t(kInvSbox[B2(c)]) << 16 |
               uint32_t(kInvSbox[B3(d)]) << 24;
    };
    // The final round uses the bare inverse S-box, and the arguments follow the same backward
    // column order as the table rounds.
    StoreLe32(block, last(s0, s3, s2, s1) ^ rk[0]);
    StoreLe32(block + 4, last(s1, s0, s3, s2) ^ rk[1]);
    StoreLe32(block + 8, last(s2, s1, s0, s3) ^ rk[2]);
    StoreLe32(block + 12, last(s3, s2, s1, s0) ^ rk[3]);
}

#ifdef HV_AES_X86

// Lets single functions use AES instructions while the rest of the file is built for the baseline
// CPU. Functions marked with it may run only after UseAesInstructions has returned true, or the
// processor raises an illegal instruction fault.
#define HV_AESNI __attribute__((target("aes,sse2")))

// Eight blocks in flight hide the latency of the AES round instructions.
HV_AESNI void AesNiEncrypt(const uint32_t* keys, int rounds, uint8_t* blocks, size_t count) {
    // Round keys are read from the schedule where they are used rather than copied to a
    // local array, so no copy of them is left behind on the stack.
    auto k = [keys](int r) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + 4 * r)); };
    // The unaligned loads and stores put no alignment demand on the blocks or the schedule. A
    // count of 19 makes two passes here and leaves three blocks for the loop below.
    while (count >= 8) {
        __m128i b[8];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i)
            b[i] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), k(0));
        // The round loop is outermost so that eight independent instructions follow each other;
        // with the blocks outermost, each instruction would wait for the result of the one before
        // it.
        for (int r = 1; r < rounds; ++r)
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i)
                b[i] = _mm_aesenc_si128(b[i], k(r));
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks + 16 * i),
                             _mm_aesenclast_si128(b[i], k(rounds)));
        blocks += 128;
        count -= 8;
    }
    for (; count; --count, blocks += 16) {
        __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks)), k(0));
        for (int r = 1; r < rounds; ++r)
            b = _mm_aesenc_si128(b, k(r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks), _mm_aesenclast_si128(b, k(rounds)));
    }
}

// The aesdec instruction applies InvMixColumns before it adds the round key, so it needs the same
// transformed inner keys as PortableDecrypt. One decryption schedule therefore serves both paths.
HV_AESNI void AesNiDecrypt(const uint32_t* keys, int rounds, uint8_t* blocks, size_t count) {
    // Round keys are read from the schedule where they are used rather than copied to a
    // local array, so no copy of them is left behind on the stack.
    auto k = [keys](int r) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + 4 * r)); };
    while (count >= 8) {
        __m128i b[8];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i)
            b[i] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), k(0));
        for (int r = 1; r < rounds; ++r)
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i)
                b[i] = _mm_aesdec_si128(b[i], k(r));
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks + 16 * i),
                             _mm_aesdeclast_si128(b[i], k(rounds)));
        blocks += 128;
        count -= 8;
    }
    for (; count; --count, blocks += 16) {
        __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks)), k(0));
        for (int r = 1; r < rounds; ++r)
            b = _mm_aesdec_si128(b, k(r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks), _mm_aesdeclast_si128(b, k(rounds)));
    }
}

// CBC decryption has no chain once the ciphertext is known: eight blocks are decrypted at
// once, then each is XORed with the ciphertext before it, read back from memory before it
// is overwritten (outputs are stored from the last block of the group to the first).
HV_AESNI void AesNiCbcDecrypt(const uint32_t* keys, int rounds, uint8_t* data, size_t blocks,
                              const CbcChainStart& start) {
    auto k = [keys](int r) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + 4 * r)); };
    auto at = [](uint8_t* p) { return reinterpret_cast<__m128i*>(p); };
    // Stored blocks carry this extra XOR on top of the CBC ciphertext. It has to come off both
    // before decryption and before a block is used as a chain value.
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(start.whitening));
    // The IV is used as it stands, without the whitening, since prev holds chain values from which
    // the whitening is already removed.
    __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(start.iv));
    while (blocks >= 8) {
        __m128i b[8];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i)
            b[i] = _mm_xor_si128(_mm_xor_si128(_mm_loadu_si128(at(data + 16 * i)), w), k(0));
        for (int r = 1; r < rounds; ++r)
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i)
                b[i] = _mm_aesdec_si128(b[i], k(r));
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i)
            b[i] = _mm_aesdeclast_si128(b[i], k(rounds));
        // Block 7 of the group, at byte 7 * 16 = 112, is the chain value for the next group. It
        // must be saved now, because the stores below replace it with plaintext.
        const __m128i next = _mm_xor_si128(_mm_loadu_si128(at(data + 112)), w);
#pragma GCC unroll 8
        // Going downwards keeps block i - 1 as ciphertext until block i has used it; an ascending
        // loop would read back plaintext from the second step on.
        for (int i = 7; i >= 1; --i)
            _mm_storeu_si128(at(data + 16 * i),
                             _mm_xor_si128(b[i], _mm_xor_si128(_mm_loadu_si128(at(data + 16 * (i - 1))), w)));
        // Block 0 has no predecessor inside the group, so it takes the IV or the last ciphertext
        // of the group before.
        _mm_storeu_si128(at(data), _mm_xor_si128(b[0], prev));
        prev = next;
        data += 128;
        blocks -= 8;
    }
    for (; blocks; --blocks, data += 16) {
        // Kept in a register because the store below overwrites it, and the next block needs it as
        // prev.
        const __m128i c = _mm_xor_si128(_mm_loadu_si128(at(data)), w);
        __m128i b = _mm_xor_si128(c, k(0));
        for (int r = 1; r < rounds; ++r)
            b = _mm_aesdec_si128(b, k(r));
        _mm_storeu_si128(at(data), _mm_xor_si128(_mm_aesdeclast_si128(b, k(rounds)), prev));
        prev = c;
    }
}

// The same with VAES: each 256-bit register holds two blocks, sixteen blocks per group.
#define HV_VAES __attribute__((target("vaes,avx2,aes")))

// (Helpers rather than lambdas: a lambda does not inherit the function's target.)
HV_VAES inline __m256i BroadcastKey(const uint32_t* keys, int r) {
    // The 256-bit AES instructions treat their two 128-bit halves as separate blocks, so the same
    // round key is needed in both.
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + 4 * r)));
}

HV_VAES void VaesCbcDecrypt(const uint32_t* keys, int rounds, uint8_t* data, size_t blocks,
                            const CbcChainStart& start) {
    auto at = [](uint8_t* p) { return reinterpret_cast<__m256i*>(p); };
    const __m128i w1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(start.whitening));
    const __m256i w = _mm256_broadcastsi128_si256(w1);
    __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(start.iv));
    // For 35 blocks this makes two passes, and the remaining three go to AesNiCbcDecrypt.
    while (blocks >= 16) {
        __m256i b[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
            b[j] = _mm256_xor_si256(_mm256_xor_si256(_mm256_loadu_si256(at(data + 32 * j)), w),
                                    BroadcastKey(keys, 0));
        for (int r = 1; r < rounds; ++r) {
            const __m256i key = BroadcastKey(keys, r);
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j)
                b[j] = _mm256_aesdec_epi128(b[j], key);
        }
        const __m256i last = BroadcastKey(keys, rounds);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
            b[j] = _mm256_aesdeclast_epi128(b[j], last);
        // Block 15, at byte 15 * 16 = 240, carries the chain into the next group and is saved
        // before the stores reach it.
        const __m128i next = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 240)), w1);
        // Pair j is XORed with the ciphertext one block before it, read before it is stored over.
#pragma GCC unroll 8
        for (int j = 7; j >= 1; --j)
            _mm256_storeu_si256(
                at(data + 32 * j),
                _mm256_xor_si256(b[j], _mm256_xor_si256(_mm256_loadu_si256(at(data + 32 * j - 16)), w)));
        // The loop above stopped at pair 1, so the first 32 bytes are still ciphertext here. Block
        // 0 in the low half is XORed with prev, and block 1 in the high half with the ciphertext
        // of block 0.
        const __m128i first = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), w1);
        _mm256_storeu_si256(at(data), _mm256_xor_si256(b[0], _mm256_set_m128i(first, prev)));
        prev = next;
        data += 256;
        blocks -= 16;
    }
    // At most 15 blocks are left. The chain goes on by passing prev as the IV: it is already free
    // of whitening, which is the form AesNiCbcDecrypt expects.
    if (blocks) {
        CbcChainStart rest;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rest.iv), prev);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rest.whitening), w1);
        AesNiCbcDecrypt(keys, rounds, data, blocks, rest);
        // The stack copy holds the whitening value, so it is erased before returning.
        hv::SecureWipeObject(rest);
    }
}

// CBC encryption is a chain within each lane; up to eight lanes advance together.
template <int kLanes>
HV_AESNI void AesNiCbcEncryptLanes(const uint32_t* keys, int rounds, uint8_t* data, size_t stride,
                                   size_t blocks, const CbcChainStart* starts) {
    // All lanes share one key schedule; what differs per lane is the IV and the whitening in
    // starts[l], so starts must hold kLanes entries.
    auto k = [keys](int r) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + 4 * r)); };
    auto at = [](uint8_t* p) { return reinterpret_cast<__m128i*>(p); };
    __m128i chain[kLanes];
#pragma GCC unroll 8
    for (int l = 0; l < kLanes; ++l)
        chain[l] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(starts[l].iv));
    // Only data moves on, so lane l stays l * stride bytes further. With a stride of 512, block 3
    // of lane 2 lies at 2 * 512 + 3 * 16 = 1072.
    for (size_t i = 0; i < blocks; ++i, data += 16) {
#pragma GCC unroll 8
        for (int l = 0; l < kLanes; ++l)
            chain[l] = _mm_xor_si128(_mm_xor_si128(chain[l], _mm_loadu_si128(at(data + l * stride))), k(0));
        for (int r = 1; r < rounds; ++r)
#pragma GCC unroll 8
            for (int l = 0; l < kLanes; ++l)
                chain[l] = _mm_aesenc_si128(chain[l], k(r));
#pragma GCC unroll 8
        for (int l = 0; l < kLanes; ++l) {
            // The chain keeps the ciphertext without whitening, and only the stored copy gets it.
            // The CBC decryptors rely on this when they strip the whitening before chaining.
            chain[l] = _mm_aesenclast_si128(chain[l], k(rounds));
            _mm_storeu_si128(at(data + l * stride),
                             _mm_xor_si128(chain[l], _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                                         starts[l].whitening))));
        }
    }
}

bool DetectAesInstructions() {
    // Fills in the CPU data that __builtin_cpu_supports reads. The explicit call matters if this
    // runs from a static initialiser, before the compiler's runtime has done it.
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
}
#else
bool DetectAesInstructions() {
    return false;
}
#endif

// Relaxed ordering is enough for this flag because it publishes no other data: a thread that sees
// a change late just uses the other path a little longer.
std::atomic<bool> g_hardwareAllowed{true};

// Detected once, thread-safely (static initialisation), on first use.
bool UseAesInstructions() {
    static const bool detected = DetectAesInstructions();
    // The flag can only hold back instructions the CPU has; setting it to true does not enable
    // missing ones.
    return detected && g_hardwareAllowed.load(std::memory_order_relaxed);
}

bool UseVectorAesInstructions() {
#ifdef HV_AES_X86
#if defined(__clang__) && __clang_major__ < 15
    // clang before 15 cannot ask for VAES by name (the fuzz build of the documents, which
    // never encrypts): the AES-NI path serves.
    static const bool detected = false;
#else
    // These checks cover the features named in HV_VAES, so a CPU with AES but without VAES or AVX2
    // stays on the 128-bit path.
    static const bool detected =
        DetectAesInstructions() && __builtin_cpu_supports("vaes") && __builtin_cpu_supports("avx2");
#endif
    // Detection is cached, but the switch is read on every call, so AesAllowHardware(false) turns
    // off this path too.
    return detected && UseAesInstructions();
#else
    return false;
#endif
}

} // namespace

// Reports whether the instructions would be used now, not just whether the CPU has them: it is
// false after AesAllowHardware(false).
bool AesHardwareAvailable() {
    return UseAesInstructions();
}

void AesAllowHardware(bool allowed) {
    g_hardwareAllowed.store(allowed, std::memory_order_relaxed);
}

// Takes the key length in bytes or in bits, so 32 and 256 mean the same. Any other length returns
// -1 with the schedule untouched; success returns 0 with both directions filled.
int AesScheduleKey(const uint8_t* key, int keyLength, AesSchedule* schedule) {
    int words;
    switch (keyLength) {
    case 16:
    case 128:
        words = 4;
        break;
    case 24:
    case 192:
        words = 6;
        break;
    case 32:
    case 256:
        words = 8;
        break;
    default:
        return -1;
    }
    // Key lengths of 4, 6 and 8 words give 10, 12 and 14 rounds, and thus totals of 44, 52 and 60
    // words.
    const int rounds = words + 6;
    const int total = 4 * (rounds + 1);
    uint32_t* w = schedule->encryptionKeys;
    for (int i = 0; i < words; ++i)
        w[i] = LoadLe32(key + 4 * i);
    // The round constant belongs to row 0, which is the low byte of a word, so it is XORed in
    // without a shift. It doubles at each use: 1, 2, 4 and so on to 0x80, then 0x1B and 0x36.
    uint8_t rcon = 1;
    for (int i = words; i < total; ++i) {
        uint32_t t = w[i - 1];
        if (i % words == 0) {
            // RotWord moves byte 1 to byte 0: a right rotation of the little-endian word.
            t = SubWord(hv::Rotr32(t, 8)) ^ rcon;
            rcon = GfMul(rcon, 2);
        } else if (words > 6 && i % words == 4) {
            // Only 256-bit keys get this extra substitution, halfway through each group of eight
            // words: i = 12, 20, 28 and so on.
            t = SubWord(t);
        }
        w[i] = w[i - words] ^ t;
    }
    // Shorter keys leave a tail, words 44 to 59 for 128 bits. Clearing it keeps words of an
    // earlier, longer key from staying in a reused schedule.
    for (int i = total; i < 60; ++i)
        w[i] = 0;
    schedule->encryptionRounds = rounds;

    uint32_t* d = schedule->decryptionKeys;
    for (int r = 0; r <= rounds; ++r)
        for (int c = 0; c < 4; ++c) {
            // Round keys are taken in reverse while the words inside each keep their order: with
            // 10 rounds, word 1 of decryption key 0 is w[41].
            const uint32_t k = w[4 * (rounds - r) + c];
            // The outer two keys stay as they are, because no InvMixColumns step stands between
            // them and the data.
            d[4 * r + c] = (r == 0 || r == rounds) ? k : InvMixColumn(k);
        }
    for (int i = total; i < 60; ++i)
        d[i] = 0;
    schedule->decryptionRounds = rounds;
    return 0;
}

// Both round counts must be valid, so a schedule good in only one direction is refused for either
// use.
bool AesScheduleUsable(const AesSchedule* s) {
    return ValidRounds(s->encryptionRounds) && ValidRounds(s->decryptionRounds);
}

// Ignores the CPU switch, so this path can be run on its own on any machine. With a bad round
// count the block is left unchanged and nothing is reported.
void AesEncryptBlockPortable(const AesSchedule* s, uint8_t* block) {
    if (ValidRounds(s->encryptionRounds)) PortableEncrypt(s->encryptionKeys, s->encryptionRounds, block);
}

void AesDecryptBlockPortable(const AesSchedule* s, uint8_t* block) {
    if (ValidRounds(s->decryptionRounds)) PortableDecrypt(s->decryptionKeys, s->decryptionRounds, block);
}

// Returns silently on a bad round count, leaving the data as it was; callers that must know ask
// AesScheduleUsable first. A count of 0 does nothing.
void AesEncryptBlocks(const AesSchedule* s, uint8_t* blocks, size_t count) {
    if (!ValidRounds(s->encryptionRounds)) return;
#ifdef HV_AES_X86
    if (UseAesInstructions()) {
        AesNiEncrypt(s->encryptionKeys, s->encryptionRounds, blocks, count);
        return;
    }
#endif
    for (size_t i = 0; i < count; ++i)
        PortableEncrypt(s->encryptionKeys, s->encryptionRounds, blocks + 16 * i);
}

void AesDecryptBlocks(const AesSchedule* s, uint8_t* blocks, size_t count) {
    if (!ValidRounds(s->decryptionRounds)) return;
#ifdef HV_AES_X86
    if (UseAesInstructions()) {
        AesNiDecrypt(s->decryptionKeys, s->decryptionRounds, blocks, count);
        return;
    }
#endif
    for (size_t i = 0; i < count; ++i)
        PortableDecrypt(s->decryptionKeys, s->decryptionRounds, blocks + 16 * i);
}

bool AesCbcEncryptLanes(const AesSchedule* s, uint8_t* data, int lanes, size_t stride, size_t blocks,
                        const CbcChainStart* starts) {
#ifdef HV_AES_X86
    // False is returned before any data is changed, so the caller can still process the same
    // buffer another way.
    if (!UseAesInstructions() || !ValidRounds(s->encryptionRounds)) return false;
    const uint32_t* k = s->encryptionKeys;
    const int r = s->encryptionRounds;
    // Turns the run-time lane count into a template argument, so the inner loops have a fixed
    // length the compiler can unroll. Counts outside 1 to 8 return false.
    switch (lanes) {
    case 1:
        AesNiCbcEncryptLanes<1>(k, r, data, stride, blocks, starts);
        return true;
    case 2:
        AesNiCbcEncryptLanes<2>(k, r, data, stride, blocks, starts);
        return true;
    case 3:
        AesNiCbcEncryptLanes<3>(k, r, data, stride, blocks, starts);
        return true;
    case 4:
        AesNiCbcEncryptLanes<4>(k, r, data, stride, blocks, starts);
        return true;
    case 5:
        AesNiCbcEncryptLanes<5>(k, r, data, stride, blocks, starts);
        return true;
    case 6:
        AesNiCbcEncryptLanes<6>(k, r, data, stride, blocks, starts);
        return true;
    case 7:
        AesNiCbcEncryptLanes<7>(k, r, data, stride, blocks, starts);
        return true;
    case 8:
        AesNiCbcEncryptLanes<8>(k, r, data, stride, blocks, starts);
        return true;
    default:
        return false;
    }
#else
    (void)s, (void)data, (void)lanes, (void)stride, (void)blocks, (void)starts;
    return false;
#endif
}

bool AesCbcDecrypt(const AesSchedule* s, uint8_t* data, size_t blocks, const CbcChainStart& start) {
#ifdef HV_AES_X86
    if (!UseAesInstructions() || !ValidRounds(s->decryptionRounds)) return false;
    // The switch is read again here. If it was turned off since the check above, the 128-bit path
    // runs and the result is the same.
    if (UseVectorAesInstructions())
        VaesCbcDecrypt(s->decryptionKeys, s->decryptionRounds, data, blocks, start);
    else
        AesNiCbcDecrypt(s->decryptionKeys, s->decryptionRounds, data, blocks, start);
    return true;
#else
    (void)s, (void)data, (void)blocks, (void)start;
    return false;
#endif
}

void AesEncryptBlock(const AesSchedule* s, uint8_t* block) {
    AesEncryptBlocks(s, block, 1);
}
void AesDecryptBlock(const AesSchedule* s, uint8_t* block) {
    AesDecryptBlocks(s, block, 1);
}
