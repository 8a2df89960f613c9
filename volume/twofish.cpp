// Twofish (16 rounds) with 128-, 192- and 256-bit keys, key and block as little-endian
// words. The fixed permutations q0/q1 and the MDS products are computed at compile time;
// the key schedule folds the key-dependent S-boxes and the MDS matrix into four 256-entry
// word tables, so the g function is four lookups.
#include <array>
#include <cstring>

#include "volume/ciphers.h"
#include "volume/endian.h"
#include "volume/secure_wipe.h"

namespace {

using hv::LoadLe32;
using hv::Rotl32;
using hv::Rotr32;
using hv::StoreLe32;

using Nibbles = std::array<uint8_t, 16>;

// Rotates a 4-bit value right by one: 1 becomes 8. The input must be below 16, as higher bits
// would shift into the result.
constexpr uint8_t Ror4(uint8_t x) {
    return static_cast<uint8_t>(((x >> 1) | (x << 3)) & 15);
}

// The q permutations, built from their four 4-bit tables t0..t3.
constexpr std::array<uint8_t, 256> MakeQ(const Nibbles& t0, const Nibbles& t1, const Nibbles& t2,
                                         const Nibbles& t3) {
    std::array<uint8_t, 256> q{};
    for (int x = 0; x < 256; ++x) {
        const uint8_t a0 = static_cast<uint8_t>(x >> 4), b0 = static_cast<uint8_t>(x & 15);
        const uint8_t a1 = a0 ^ b0;
        // The mask keeps only the lowest bit of a0, moved up to bit 3.
        const uint8_t b1 = static_cast<uint8_t>(a0 ^ Ror4(b0) ^ ((8 * a0) & 15));
        const uint8_t a2 = t0[a1], b2 = t1[b1];
        const uint8_t a3 = a2 ^ b2;
        const uint8_t b3 = static_cast<uint8_t>(a2 ^ Ror4(b2) ^ ((8 * a2) & 15));
        const uint8_t a4 = t2[a3], b4 = t3[b3];
        // The halves change places: b4 becomes the high nibble. Traced for q0 and x = 0: t0 and t1
        // give 8 and 0xE, the mix gives 6 and 0xF, and t2 and t3 give 9 and 0xA, so the entry is
        // 0xA9.
        q[x] = static_cast<uint8_t>(16 * b4 + a4);
    }
    return q;
}

constexpr std::array<uint8_t, 256> kQ0 =
    MakeQ({0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
          {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
          {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
          {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA});
constexpr std::array<uint8_t, 256> kQ1 =
    MakeQ({0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
          {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
          {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
          {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA});

// Multiplication in GF(2^8) modulo the given polynomial (0x169 for MDS, 0x14D for RS).
constexpr uint8_t GfMul(uint8_t a, uint8_t b, unsigned poly) {
    unsigned p = 0, x = a;
    while (b) {
        if (b & 1) p ^= x;
        x <<= 1;
        if (x & 0x100) x ^= poly;
        b >>= 1;
    }
    return static_cast<uint8_t>(p);
}

constexpr uint8_t kMds[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B}, {0x5B, 0xEF, 0xEF, 0x01}, {0xEF, 0x5B, 0x01, 0xEF}, {0xEF, 0x01, 0xEF, 0x5B}};

constexpr uint8_t kRs[4][8] = {{0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
                               {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
                               {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
                               {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};

// kMdsColumn[j][y]: column j of the MDS matrix times y, as a little-endian word.
constexpr std::array<std::array<uint32_t, 256>, 4> MakeMdsColumns() {
    std::array<std::array<uint32_t, 256>, 4> t{};
    for (int j = 0; j < 4; ++j)
        for (int y = 0; y < 256; ++y) {
            // Row i lands in byte i, the lowest first: column 0 times 1 gives 0xEFEF5B01.
            uint32_t w = 0;
            for (int i = 0; i < 4; ++i)
                w |= uint32_t(GfMul(kMds[i][j], static_cast<uint8_t>(y), 0x169)) << (8 * i);
            t[j][y] = w;
        }
    return t;
}

constexpr auto kMdsColumn = MakeMdsColumns();

inline uint8_t Byte(uint32_t w, int i) {
    return static_cast<uint8_t>(w >> (8 * i));
}

// The q chain of h for one input byte position i, with the key words L[0..k-1].
inline uint8_t QChain(int i, uint8_t y, const uint32_t* L, int k) {
    if (k == 4) {
        static constexpr bool useQ1[4] = {true, false, false, true};
        y = (useQ1[i] ? kQ1[y] : kQ0[y]) ^ Byte(L[3], i);
    }
    if (k >= 3) {
        static constexpr bool useQ1[4] = {true, true, false, false};
        y = (useQ1[i] ? kQ1[y] : kQ0[y]) ^ Byte(L[2], i);
    }
    switch (i) {
    case 0:
        return kQ1[kQ0[kQ0[y] ^ Byte(L[1], 0)] ^ Byte(L[0], 0)];
    case 1:
        return kQ0[kQ0[kQ1[y] ^ Byte(L[1], 1)] ^ Byte(L[0], 1)];
    case 2:
        return kQ1[kQ1[kQ0[y] ^ Byte(L[1], 2)] ^ Byte(L[0], 2)];
    default:
        return kQ0[kQ1[kQ1[y] ^ Byte(L[1], 3)] ^ Byte(L[0], 3)];
    }
}

// The matrix product is linear, so XORing one precomputed column product per input byte gives the
// whole product.
uint32_t H(uint32_t x, const uint32_t* L, int k) {
    uint32_t z = 0;
    for (int i = 0; i < 4; ++i)
        z ^= kMdsColumn[i][QChain(i, Byte(x, i), L, k)];
    return z;
}

// Holds a reference into the schedule rather than a copy, so the schedule must outlive it.
struct Tables {
    const uint32_t (&s)[4][256];
    uint32_t G0(uint32_t x) const {
        return s[0][x & 0xFF] ^ s[1][(x >> 8) & 0xFF] ^ s[2][(x >> 16) & 0xFF] ^ s[3][x >> 24];
    }
    uint32_t G1(uint32_t x) const { // g(ROL(x, 8))
        // Rotating left by 8 would bring the top byte to position 0, so the table indexes are
        // shifted instead and the rotation is saved.
        return s[0][x >> 24] ^ s[1][x & 0xFF] ^ s[2][(x >> 8) & 0xFF] ^ s[3][(x >> 16) & 0xFF];
    }
};

// N blocks interleaved: the rounds of one block form a long dependency chain, so running
// several independent blocks side by side keeps the lookup units busy.
template <int N> void EncryptN(const TwofishSchedule* ks, uint8_t* blocks) {
    const Tables t{ks->sboxMds};
    const uint32_t* k = ks->subkeys;
    uint32_t a[N], b[N], c[N], d[N];
    for (int n = 0; n < N; ++n) {
        const uint8_t* p = blocks + 16 * n;
        // Subkeys 0 to 3 are mixed in before the rounds, 4 to 7 after them, and the rounds use 8
        // to 39.
        a[n] = LoadLe32(p) ^ k[0];
        b[n] = LoadLe32(p + 4) ^ k[1];
        c[n] = LoadLe32(p + 8) ^ k[2];
        d[n] = LoadLe32(p + 12) ^ k[3];
    }
    // Each pass does two rounds with the roles of a, b and c, d exchanged, so no words have to be
    // swapped. The last pass, r = 14, ends with subkey 39.
    for (int r = 0; r < 16; r += 2) {
#pragma GCC unroll 4
        for (int n = 0; n < N; ++n) {
            const uint32_t t0 = t.G0(a[n]), t1 = t.G1(b[n]);
            // The two sums wrap modulo 2^32. Note the order: c is XORed and then rotated right,
            // while d is rotated left before its XOR; decryption mirrors this exactly.
            c[n] = Rotr32(c[n] ^ (t0 + t1 + k[2 * r + 8]), 1);
            d[n] = Rotl32(d[n], 1) ^ (t0 + 2 * t1 + k[2 * r + 9]);
        }
#pragma GCC unroll 4
        for (int n = 0; n < N; ++n) {
            const uint32_t t0 = t.G0(c[n]), t1 = t.G1(d[n]);
            a[n] = Rotr32(a[n] ^ (t0 + t1 + k[2 * r + 10]), 1);
            b[n] = Rotl32(b[n], 1) ^ (t0 + 2 * t1 + k[2 * r + 11]);
        }
    }
    for (int n = 0; n < N; ++n) {
        uint8_t* p = blocks + 16 * n;
        // c and d are stored first, which takes back the swap of the final round.
        StoreLe32(p, c[n] ^ k[4]);
        StoreLe32(p + 4, d[n] ^ k[5]);
        StoreLe32(p + 8, a[n] ^ k[6]);
        StoreLe32(p + 12, b[n] ^ k[7]);
    }
}

// Undoes EncryptN in place with the same schedule: output subkeys come off first, the rounds run
// backwards, and the input subkeys come off last. Words are loaded as c, d, a, b to match the
// order in which encryption stored them.
template <int N> void DecryptN(const TwofishSchedule* ks, uint8_t* blocks) {
    const Tables t{ks->sboxMds};
    const uint32_t* k = ks->subkeys;
    uint32_t a[N], b[N], c[N], d[N];
    for (int n = 0; n < N; ++n) {
        const uint8_t* p = blocks + 16 * n;
        c[n] = LoadLe32(p) ^ k[4];
        d[n] = LoadLe32(p + 4) ^ k[5];
        a[n] = LoadLe32(p + 8) ^ k[6];
        b[n] = LoadLe32(p + 12) ^ k[7];
    }
    // r must be signed, since the loop ends when it reaches -2.
    for (int r = 14; r >= 0; r -= 2) {
#pragma GCC unroll 4
        for (int n = 0; n < N; ++n) {
            const uint32_t t0 = t.G0(c[n]), t1 = t.G1(d[n]);
            // A round leaves the inputs of g unchanged, so the same t0 and t1 can be computed
            // again and XORed out. a is rotated before the XOR and b after it, the reverse of
            // encryption.
            a[n] = Rotl32(a[n], 1) ^ (t0 + t1 + k[2 * r + 10]);
            b[n] = Rotr32(b[n] ^ (t0 + 2 * t1 + k[2 * r + 11]), 1);
        }
#pragma GCC unroll 4
        for (int n = 0; n < N; ++n) {
            const uint32_t t0 = t.G0(a[n]), t1 = t.G1(b[n]);
            c[n] = Rotl32(c[n], 1) ^ (t0 + t1 + k[2 * r + 8]);
            d[n] = Rotr32(d[n] ^ (t0 + 2 * t1 + k[2 * r + 9]), 1);
        }
    }
    for (int n = 0; n < N; ++n) {
        uint8_t* p = blocks + 16 * n;
        StoreLe32(p, a[n] ^ k[0]);
        StoreLe32(p + 4, b[n] ^ k[1]);
        StoreLe32(p + 8, c[n] ^ k[2]);
        StoreLe32(p + 12, d[n] ^ k[3]);
    }
}

// Matches the unroll count in the round loops; one batch is 64 bytes.
constexpr int kInterleave = 4;

} // namespace

// Returns 0, or -1 for any key length other than 16, 24 or 32 bytes, in which case the schedule is
// not touched.
int TwofishScheduleKey(const uint8_t* key, int keyBytes, TwofishSchedule* ks) {
    if (keyBytes != 16 && keyBytes != 24 && keyBytes != 32) return -1;
    const int k = keyBytes / 8;
    uint32_t even[4] = {}, odd[4] = {}, sbox[4] = {};
    for (int i = 0; i < k; ++i) {
        // Even-numbered key words feed one half of the subkeys and odd-numbered ones the other; a
        // 32-byte key gives four of each.
        even[i] = LoadLe32(key + 8 * i);
        odd[i] = LoadLe32(key + 8 * i + 4);
        // S-box key word i: the RS matrix times key bytes 8i..8i+7; the words are used in
        // reverse order (S_{k-1} first in the list handed to h).
        uint32_t s = 0;
        for (int r = 0; r < 4; ++r) {
            uint8_t v = 0;
            for (int c = 0; c < 8; ++c)
                v ^= GfMul(kRs[r][c], key[8 * i + c], 0x14D);
            s |= uint32_t(v) << (8 * r);
        }
        // With k = 4, the word from key bytes 0 to 7 goes to index 3. Entries from k upwards stay
        // zero.
        sbox[k - 1 - i] = s;
    }
    ks->keyWordCount = static_cast<uint32_t>(k);
    // Multiplying by this copies a small number into all four bytes: 38 becomes 0x26262626. The
    // largest, 39, still fits in a byte, so nothing carries over.
    constexpr uint32_t rho = 0x01010101;
    // Two subkeys a pass make 40: eight for the whitening at both ends and two for each of the 16
    // rounds.
    for (int i = 0; i < 20; ++i) {
        const uint32_t a = H(2 * i * rho, even, k);
        const uint32_t b = Rotl32(H((2 * i + 1) * rho, odd, k), 8);
        ks->subkeys[2 * i] = a + b;
        ks->subkeys[2 * i + 1] = Rotl32(a + 2 * b, 9);
    }
    for (int i = 0; i < 4; ++i)
        ks->sboxKeys[i] = sbox[i];
    for (int i = 0; i < 3; ++i)
        ks->reserved[i] = 0;
    // Needs the finished sbox words. Each entry joins the q chain and the matrix column for one
    // byte, so XORing four entries equals H with these words.
    for (int x = 0; x < 256; ++x)
        for (int i = 0; i < 4; ++i)
            ks->sboxMds[i][x] = kMdsColumn[i][QChain(i, static_cast<uint8_t>(x), sbox, k)];
    // These stack arrays hold the key and words derived from it, so they are erased before
    // returning.
    hv::SecureWipeObject(even);
    hv::SecureWipeObject(odd);
    hv::SecureWipeObject(sbox);
    return 0;
}

void TwofishEncryptBlock(const TwofishSchedule* ks, uint8_t* block) {
    EncryptN<1>(ks, block);
}
void TwofishDecryptBlock(const TwofishSchedule* ks, uint8_t* block) {
    DecryptN<1>(ks, block);
}

// Encrypts in place, each 16-byte block on its own, so batching does not affect the result. Ten
// blocks run as two batches of four and two singles; a count of zero does nothing.
void TwofishEncryptBlocks(const TwofishSchedule* ks, uint8_t* blocks, size_t count) {
    for (; count >= kInterleave; count -= kInterleave, blocks += 16 * kInterleave)
        EncryptN<kInterleave>(ks, blocks);
    for (; count; --count, blocks += 16)
        EncryptN<1>(ks, blocks);
}

void TwofishDecryptBlocks(const TwofishSchedule* ks, uint8_t* blocks, size_t count) {
    for (; count >= kInterleave; count -= kInterleave, blocks += 16 * kInterleave)
        DecryptN<kInterleave>(ks, blocks);
    // Takes the up to three blocks that do not fill a batch.
    for (; count; --count, blocks += 16)
        DecryptN<1>(ks, blocks);
}
