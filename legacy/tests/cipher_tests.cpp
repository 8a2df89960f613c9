// The legacy ciphers and sector modes against outside oracles: the published SHA-0 values,
// the published IDEA vector and Crypto++'s IDEA, OpenSSL's Blowfish, DES, Triple DES and
// CAST-128, and a test-side whitening in front of OpenSSL's and Crypto++'s CBC.
#include "legacy/ciphers.h"
#include "legacy/tests/legacy_test_oracles.h"
#include "volume/ciphers.h"
#include "volume/hashes.h"
#include "volume/tests/crypto_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using crypto_test::Hex;
using crypto_test::RandomBytes;
using crypto_test::ToHex;

namespace {

// In order: Triple DES, IDEA, Blowfish, DES and CAST. Ids 0 and 1 are left out because the block
// functions refuse them.
const int kBlockCiphers[] = {36, 37, 38, 39, 40};

// A schedule area as a key context holds it (4-byte aligned).
struct Schedule {
    alignas(8) uint8_t bytes[kLegacyScheduleSize];
};

// The message padded as FIPS 180 pads it, as big-endian words, through shaCompress.
std::string Sha0(const std::string& message) {
    std::vector<uint8_t> padded(message.begin(), message.end());
    padded.push_back(0x80);
    // Stops at 56 modulo 64, so the eight length bytes close the block: "abc" is 3 + 1 + 52 + 8 =
    // 64 bytes.
    while (padded.size() % 64 != 56)
        padded.push_back(0);
    const uint64_t bits = message.size() * 8;
    // Highest byte first, as the padding rule wants the bit count big-endian.
    for (int i = 7; i >= 0; --i)
        padded.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    uint32_t chain[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    for (size_t b = 0; b < padded.size(); b += 64) {
        uint32_t words[16];
        for (int i = 0; i < 16; ++i) {
            const uint8_t* p = &padded[b + 4 * i];
            words[i] = static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        }
        // chain carries over from block to block and ends as the digest.
        shaCompress(chain, words);
    }
    // Five groups of eight digits, four spaces and the terminator take 45 bytes.
    char text[48];
    snprintf(text, sizeof text, "%08X %08X %08X %08X %08X", chain[0], chain[1], chain[2], chain[3], chain[4]);
    return text;
}

} // namespace

TEST(ShaCompress, GivesThePublishedSha0DigestsNotSha1) {
    EXPECT_EQ(Sha0("abc"), "0164B8A9 14CD2A5E 74C4F7FF 082C4D97 F1EDF880");
    // This message is 56 bytes long, so its padding spills into a second block and the chaining
    // between blocks is tested too.
    EXPECT_EQ(Sha0("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "D2516EE1 ACFA5BAF 33DFC1C4 71E43844 9EF134C8");

    // The fixed seed makes a failing round repeatable, here and in the tests below.
    std::mt19937_64 rng(7);
    for (int round = 0; round < 20; ++round) {
        const auto block = RandomBytes(rng, 64);
        uint32_t words[16];
        for (int i = 0; i < 16; ++i)
            words[i] = static_cast<uint32_t>(block[4 * i]) << 24 | block[4 * i + 1] << 16 | block[4 * i + 2] << 8 |
                       block[4 * i + 3];
        // Both functions start from the same chain and the same block. SHA-1 differs from SHA-0 by
        // a one-bit rotation in the message expansion, so equal results would mean that
        // shaCompress had that rotation.
        uint32_t sha0[5] = {1, 2, 3, 4, 5}, sha1[5] = {1, 2, 3, 4, 5};
        shaCompress(sha0, words);
        sha1Transform(sha1, block.data());
        EXPECT_NE(std::memcmp(sha0, sha1, sizeof sha0), 0);
    }
}

TEST(WordsSwapBytes, ReversesEachWord) {
    // Ten bytes are two whole words and a remainder of two, which must stay as it is.
    uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    wordsSwapBytes(data, 10);
    const uint8_t expected[10] = {4, 3, 2, 1, 8, 7, 6, 5, 9, 10};
    EXPECT_EQ(std::memcmp(data, expected, 10), 0);
}

TEST(Idea, PublishedVectorAndCryptoPlusPlus) {
    const auto key = Hex("00010002000300040005000600070008");
    Schedule s;
    ASSERT_TRUE(cipherScheduleKey(LEGACY_CIPHER_IDEA, key.data(), s.bytes));
    auto block = Hex("0000000100020003");
    ASSERT_TRUE(cipherEncryptBlock(LEGACY_CIPHER_IDEA, block.data(), s.bytes));
    EXPECT_EQ(ToHex(block), "11fbed2b01986de5");
    // The same schedule area serves both directions; no second key setup is done for decryption.
    ASSERT_TRUE(cipherDecryptBlock(LEGACY_CIPHER_IDEA, block.data(), s.bytes));
    EXPECT_EQ(ToHex(block), "0000000100020003");

    std::mt19937_64 rng(11);
    for (int round = 0; round < 200; ++round) {
        const auto k = RandomBytes(rng, 16);
        const auto plain = RandomBytes(rng, 8);
        // The decryption subkeys are derived from the encryption ones, and ideaCrypt runs either
        // way depending on which set it is given.
        uint16_t enc[kIdeaSubkeys], dec[kIdeaSubkeys];
        ideaExpandKey(k.data(), enc);
        ideaInvertKey(enc, dec);
        uint8_t ours[8], theirs[8];
        ideaCrypt(plain.data(), ours, enc);
        CryptoPP::IDEAEncryption e(k.data(), 16);
        // The null second argument means that nothing is XORed into the output, which leaves plain
        // ECB on one block.
        e.ProcessAndXorBlock(plain.data(), nullptr, theirs);
        ASSERT_EQ(ToHex(ours, 8), ToHex(theirs, 8));
        // Decryption against Crypto++'s on a random ciphertext.
        CryptoPP::IDEADecryption d(k.data(), 16);
        d.ProcessAndXorBlock(plain.data(), nullptr, theirs);
        // plain plays the ciphertext here, so the inverted subkeys are checked against the library
        // and not just against our own encryption.
        ideaCrypt(plain.data(), ours, dec);
        ASSERT_EQ(ToHex(ours, 8), ToHex(theirs, 8));
    }
}

TEST(Idea, MulInverseOverAllInputs) {
    // IDEA multiplies modulo 65537 with 0 standing for 65536. That value is -1 and so its own
    // inverse, which is why 0 maps to 0; the loop leaves it out because its plain product would be
    // 0.
    EXPECT_EQ(ideaMulInverse(0), 0);
    EXPECT_EQ(ideaMulInverse(1), 1);
    for (uint32_t x = 2; x < 65536; ++x) {
        // For x = 2 the inverse is 32769, since 2 * 32769 = 65538, which leaves 1 modulo 65537.
        // The product is formed in 64 bits, where it cannot overflow.
        const uint64_t product = static_cast<uint64_t>(x) * ideaMulInverse(static_cast<uint16_t>(x)) % 65537;
        ASSERT_EQ(product, 1u) << x;
    }
}

TEST(LegacyCiphers, TableAndDispatch) {
    // No cipher has id 2, so it shows how an unknown id is answered: a placeholder name and a key
    // length of zero.
    EXPECT_STREQ(cipherName(2), "UNKNOWN");
    EXPECT_EQ(cipherKeyBytes(2), 0);
    EXPECT_EQ(cipherKeyBytes(38), 32);
    const struct {
        int id;
        const char* name;
        int keyBytes;
    } table[] = {{0, "NONE", 0},  {1, "MDCSHA", 64}, {36, "TRIPLEDES", 24}, {37, "IDEA", 16},
                 {38, "BLOWFISH", 32}, {39, "DES56", 8}, {40, "CAST", 16}};
    for (const auto& row : table) {
        EXPECT_STREQ(cipherName(row.id), row.name);
        EXPECT_EQ(cipherKeyBytes(row.id), row.keyBytes);
        // Ids 0 and 1 report 8 as well, although they have no block function.
        EXPECT_EQ(cipherBlockBytes(row.id), 8);
    }
    Schedule s;
    uint8_t key[32] = {1}, block[8] = {2};
    // MDCSHA is a sector mode without a block schedule, so this dispatcher refuses it.
    EXPECT_FALSE(cipherScheduleKey(1, key, s.bytes));
    EXPECT_FALSE(cipherEncryptBlock(0, block, s.bytes));
    // A refused call must leave the block as it was.
    EXPECT_EQ(block[0], 2);

    // Every block-cipher id reaches its cipher: one block against the library's ECB.
    std::mt19937_64 rng(5);
    for (int id : kBlockCiphers) {
        // 32 bytes cover the longest key in the group, Blowfish's; the others need fewer.
        const auto k = RandomBytes(rng, 32);
        const auto plain = RandomBytes(rng, 8);
        ASSERT_TRUE(cipherScheduleKey(id, k.data(), s.bytes)) << id;
        auto ours = plain, theirs = plain;
        ASSERT_TRUE(cipherEncryptBlock(id, ours.data(), s.bytes));
        // The null argument takes the place of an IV, which one block in ECB does not use.
        legacy_test::OracleCipher(id, true, k.data(), nullptr, theirs.data(), 8);
        EXPECT_EQ(ToHex(ours), ToHex(theirs)) << id;
        ASSERT_TRUE(cipherDecryptBlock(id, ours.data(), s.bytes));
        EXPECT_EQ(ToHex(ours), ToHex(plain)) << id;
    }
}

// The 32-byte key against OpenSSL's Blowfish with the same key on byte-reversed halves,
// and unlike the library's byte order without the reversal.
TEST(LegacyCiphers, BlowfishWith32ByteKey) {
    std::mt19937_64 rng(3);
    Schedule s;
    for (int round = 0; round < 20; ++round) {
        const auto k = RandomBytes(rng, 32);
        const auto plain = RandomBytes(rng, 8);
        ASSERT_TRUE(cipherScheduleKey(38, k.data(), s.bytes));
        auto ours = plain;
        cipherEncryptBlock(38, ours.data(), s.bytes);
        auto theirs = plain;
        legacy_test::ReverseHalves(theirs.data(), 8);
        // OpenSSL 3 keeps Blowfish in its legacy provider, so the fetch below depends on this
        // being loaded.
        legacy_test::LoadLegacyProvider();
        EVP_CIPHER* bf = EVP_CIPHER_fetch(nullptr, "BF-ECB", nullptr);
        ASSERT_NE(bf, nullptr);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // Initialised in two calls because the key length has to be set in between: the first
        // picks the cipher, the second passes the key, which would otherwise be read at the
        // default length of 16 bytes.
        EVP_EncryptInit_ex2(ctx, bf, nullptr, nullptr, nullptr);
        EVP_CIPHER_CTX_set_key_length(ctx, 32);
        EVP_EncryptInit_ex2(ctx, nullptr, k.data(), nullptr, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        uint8_t out[16];
        int n = 0;
        // One full block comes out of the update itself, so no final call is needed; n is checked
        // below.
        EVP_EncryptUpdate(ctx, out, &n, theirs.data(), 8);
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(bf);
        ASSERT_EQ(n, 8);
        // Kept before the halves are turned back, so that the last check can show the reversal
        // matters.
        const std::string libraryOrder = ToHex(out, 8);
        legacy_test::ReverseHalves(out, 8);
        EXPECT_EQ(ToHex(ours), ToHex(out, 8));
        EXPECT_NE(ToHex(ours), libraryOrder);
    }
}

TEST(LegacyCiphers, BlowfishScheduleRefusesOtherKeyLengths) {
    Schedule s;
    // A recognisable fill: any byte that a refused call wrote would show up in the loop below.
    std::memset(s.bytes, 0xAB, sizeof s.bytes);
    const uint8_t key[64] = {1};
    // 3 and 57 lie just outside Blowfish's key range of 4 to 56 bytes, and the 4 further down is
    // its lower end.
    EXPECT_FALSE(ScheduleBlowfishKey(key, 3, s.bytes));
    EXPECT_FALSE(ScheduleBlowfishKey(key, 57, s.bytes));
    for (uint8_t b : s.bytes)
        ASSERT_EQ(b, 0xAB);
    EXPECT_TRUE(ScheduleBlowfishKey(key, 4, s.bytes));
}

TEST(CbcSectors, EqualWhiteningFollowedByLibraryCbc) {
    std::mt19937_64 rng(17);
    Schedule s;
    for (int id : kBlockCiphers) {
        // The last value makes the second sector's number wrap: sectorNumber + 1 is 0 in 32 bits,
        // and our two-sector call has to agree with that.
        for (uint32_t sectorNumber : {0u, 1u, 77u, 0xFFFFFFFFu}) {
            const auto key = RandomBytes(rng, 32);
            const auto ivArea = RandomBytes(rng, 32);
            const auto plain = RandomBytes(rng, 1024);
            ASSERT_TRUE(cipherScheduleKey(id, key.data(), s.bytes));
            auto ours = plain;
            cbcEncryptSectors(ours.data(), sectorNumber, 2, s.bytes, ivArea.data(), id);
            auto theirs = plain;
            // The oracle takes one sector per call, so a match also shows that no chaining passes
            // from the first sector to the second.
            legacy_test::OracleEncryptSector(id, key.data(), ivArea.data(), sectorNumber, theirs.data());
            legacy_test::OracleEncryptSector(id, key.data(), ivArea.data(), sectorNumber + 1, theirs.data() + 512);
            ASSERT_EQ(ToHex(ours), ToHex(theirs)) << id << " at " << sectorNumber;
            // The oracle's decryption of ours, and our decryption.
            legacy_test::OracleDecryptSector(id, key.data(), ivArea.data(), sectorNumber, theirs.data());
            EXPECT_EQ(ToHex(theirs.data(), 512), ToHex(plain.data(), 512));
            // Works in place: ours holds the plaintext again afterwards, and the check on the
            // wrong sector number starts from there.
            cbcDecryptSectors(ours.data(), sectorNumber, 2, s.bytes, ivArea.data(), id);
            ASSERT_EQ(ToHex(ours), ToHex(plain)) << id << " at " << sectorNumber;
            // The next sector number does not decrypt.
            cbcEncryptSectors(ours.data(), sectorNumber, 1, s.bytes, ivArea.data(), id);
            cbcDecryptSectors(ours.data(), sectorNumber + 1, 1, s.bytes, ivArea.data(), id);
            EXPECT_NE(ToHex(ours.data(), 512), ToHex(plain.data(), 512));
        }
    }
}

TEST(CbcSectors, IvCarriesAndEqualPlaintextsDiffer) {
    Schedule s;
    uint8_t key[32] = {9, 8, 7};
    ASSERT_TRUE(cipherScheduleKey(36, key, s.bytes));
    uint8_t ivLow[32] = {}, ivHigh[32] = {};
    // H = 5, L = FFFFFFFF at sector 1 equals H = 6, L = 0 at sector 0.
    legacy_test::PutLe32(ivLow, 5);
    // The high word comes first in the area and the low word at offset 4, so the carry has to move
    // from bytes 4 to 7 into bytes 0 to 3.
    legacy_test::PutLe32(ivLow + 4, 0xFFFFFFFF);
    legacy_test::PutLe32(ivHigh, 6);
    std::vector<uint8_t> a(512, 0x42), b(512, 0x42), c(1024, 0x42);
    cbcEncryptSectors(a.data(), 1, 1, s.bytes, ivLow, 36);
    cbcEncryptSectors(b.data(), 0, 1, s.bytes, ivHigh, 36);
    EXPECT_EQ(ToHex(a), ToHex(b));
    // Sectors 7 and 8 hold the same plaintext under the same key, so the sector number alone must
    // make them differ.
    cbcEncryptSectors(c.data(), 7, 2, s.bytes, ivLow, 36);
    EXPECT_NE(ToHex(c.data(), 512), ToHex(c.data() + 512, 512));
}

namespace {

// Just the first 64 bytes of the schedule and the first 20 of the IV area are filled with key
// material; the rest stays zero.
struct MdcKey {
    alignas(8) uint8_t schedule[kLegacyScheduleSize] = {};
    alignas(8) uint8_t iv[kLegacyIvAreaSize] = {};
};

MdcKey RandomMdcKey(std::mt19937_64& rng) {
    MdcKey k;
    // 64 bytes of key and 20 of IV.
    const auto bytes = RandomBytes(rng, 84);
    std::memcpy(k.schedule, bytes.data(), 64);
    std::memcpy(k.iv, bytes.data() + 64, 20);
    return k;
}

// Compares two 512-byte sectors as 128 words of 32 bits and counts those that differ, from 0 to
// 128.
int DifferentWords(const uint8_t* a, const uint8_t* b) {
    int n = 0;
    for (int w = 0; w < 128; ++w)
        n += std::memcmp(a + 4 * w, b + 4 * w, 4) != 0;
    return n;
}

} // namespace

TEST(MdcSectors, RoundTripAndSectorNumbers) {
    std::mt19937_64 rng(23);
    for (uint32_t sectorNumber : {0u, 1u, 1000u, 0xFFFFFFFFu}) {
        MdcKey k = RandomMdcKey(rng);
        const auto plain = RandomBytes(rng, 1024);
        auto data = plain;
        mdcEncryptSectors(data.data(), sectorNumber, 2, k.schedule, k.iv, 1);
        EXPECT_NE(ToHex(data), ToHex(plain));
        // The ciphertext is copied before it is decrypted in place, so that the wrong sector
        // number is tried on the same data.
        auto wrong = data;
        mdcDecryptSectors(data.data(), sectorNumber, 2, k.schedule, k.iv, 1);
        EXPECT_EQ(ToHex(data), ToHex(plain)) << sectorNumber;
        mdcDecryptSectors(wrong.data(), sectorNumber + 1, 1, k.schedule, k.iv, 1);
        EXPECT_NE(ToHex(wrong.data(), 512), ToHex(plain.data(), 512));
    }
}

TEST(MdcSectors, EqualPlaintextsDifferAndTheTailReachesEveryWord) {
    std::mt19937_64 rng(29);
    MdcKey k = RandomMdcKey(rng);
    std::vector<uint8_t> two(1024, 0x5A);
    mdcEncryptSectors(two.data(), 41, 2, k.schedule, k.iv, 1);
    // The two sectors are numbered 41 and 42. Two unrelated words agree by chance about once in
    // 2^32, so a full count of 128 is a fair demand, and the fixed seed keeps the outcome stable.
    EXPECT_EQ(DifferentWords(two.data(), two.data() + 512), 128);

    const auto plain = RandomBytes(rng, 512);
    // The first, a middle and the last byte of the sector's final 20 bytes, 492 to 511.
    for (int offset : {492, 500, 511}) {
        auto a = plain, b = plain;
        b[offset] ^= 0x01;
        mdcEncryptSectors(a.data(), 3, 1, k.schedule, k.iv, 1);
        mdcEncryptSectors(b.data(), 3, 1, k.schedule, k.iv, 1);
        // Feedback that ran forward alone would leave the words before the flipped bit unchanged;
        // the full count demands that a change at the very end also reaches the first word.
        EXPECT_EQ(DifferentWords(a.data(), b.data()), 128) << offset;
    }
}

TEST(MdcSectors, IvAdditionCarriesThrough160Bits) {
    std::mt19937_64 rng(31);
    // high starts as a copy of low, so the schedules are equal and just the IVs differ.
    MdcKey low = RandomMdcKey(rng), high = low;
    // Words 3 and 4 (the least significant): x, FFFFFFFF plus 1 gives x + 1, 0.
    uint32_t words[5];
    // Copied in the host's byte order; the addition is expected to work on these words, with word
    // 4 as the lowest.
    std::memcpy(words, low.iv, 20);
    words[3] = 0x1234;
    words[4] = 0xFFFFFFFF;
    std::memcpy(low.iv, words, 20);
    words[3] = 0x1235;
    words[4] = 0;
    std::memcpy(high.iv, words, 20);
    const auto plain = RandomBytes(rng, 512);
    auto a = plain, b = plain;
    // Both calls must arrive at the same sector IV: low plus 1 here, high plus 0 in the next line.
    mdcEncryptSectors(a.data(), 1, 1, low.schedule, low.iv, 1);
    mdcEncryptSectors(b.data(), 0, 1, high.schedule, high.iv, 1);
    EXPECT_EQ(ToHex(a), ToHex(b));
    // All five words carried: FFFFFFFF x 5 plus 1 wraps to zero.
    std::memset(low.iv, 0xFF, 20);
    std::memset(high.iv, 0, 20);
    // Encryption works in place, so both buffers need the plaintext again.
    a = plain;
    b = plain;
    mdcEncryptSectors(a.data(), 1, 1, low.schedule, low.iv, 1);
    mdcEncryptSectors(b.data(), 0, 1, high.schedule, high.iv, 1);
    EXPECT_EQ(ToHex(a), ToHex(b));
}

TEST(MdcStream, CarriesTheRegisterAcrossCalls) {
    std::mt19937_64 rng(37);
    uint32_t key[16], start[5];
    const auto k = RandomBytes(rng, 84);
    std::memcpy(key, k.data(), 64);
    std::memcpy(start, k.data() + 64, 20);
    // 53 is a multiple of neither 4 nor 20, so the stream ends in a partial step of 13 bytes after
    // two of 20.
    const auto plain = RandomBytes(rng, 53);
    auto whole = plain, pieces = plain;
    uint32_t v1[5], v2[5];
    std::memcpy(v1, start, 20);
    std::memcpy(v2, start, 20);
    mdcEncrypt(v1, key, whole.data(), whole.size());
    // The split falls at 20 bytes, the size of the register, so the second call depends entirely
    // on what the first left in v2.
    mdcEncrypt(v2, key, pieces.data(), 20);
    mdcEncrypt(v2, key, pieces.data() + 20, 33);
    EXPECT_EQ(ToHex(whole), ToHex(pieces));
    // Encrypting has advanced v1, so decryption has to begin from the saved start value again.
    std::memcpy(v1, start, 20);
    mdcDecrypt(v1, key, whole.data(), whole.size());
    EXPECT_EQ(ToHex(whole), ToHex(plain));
}

TEST(SectorsNoOp, LeavesTheBuffer) {
    std::vector<uint8_t> data(1024, 0x33);
    // The null schedule and IV must not be touched, whatever the sector number and count.
    sectorsNoOp(data.data(), 0xFFFFFFFF, 2, nullptr, nullptr, 0);
    EXPECT_EQ(data, std::vector<uint8_t>(1024, 0x33));
}
