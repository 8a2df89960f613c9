// Block ciphers against outside oracles: FIPS-197 and OpenSSL for AES, Crypto++ and the
// Twofish submission vectors for Serpent and Twofish, OpenSSL's standard-order Blowfish,
// RFC 2144 for CAST-128, the classic DES vector.
#include <cstring>
#include <random>

#include <crypto++/serpent.h>
#include <crypto++/twofish.h>
#include <gtest/gtest.h>
#include <openssl/blowfish.h>
#include <openssl/evp.h>

#include "volume/ciphers.h"
#include "volume/tests/crypto_test_util.h"

using crypto_test::Hex;
using crypto_test::RandomBytes;
using crypto_test::ToHex;

namespace {

// All three fields are hex text. The key's length also sets the key size, two digits to a byte,
// and the cipher text is compared as a string with what ToHex returns, so it has to be in
// lowercase.
struct KnownAnswer {
    const char* key;
    const char* plain;
    const char* cipher;
};

// FIPS-197 appendix C.1 to C.3.
const KnownAnswer kAesVectors[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
};

// AesScheduleKey takes a key length in bytes or in bits, so each vector is scheduled both ways,
// and each schedule then serves the default and the portable block functions.
TEST(Aes, Fips197VectorsOnBothPaths) {
    for (const auto& v : kAesVectors) {
        const auto key = Hex(v.key);
        for (int lengthInBits : {0, 1}) {
            AesSchedule s;
            // The 24-byte key, for example, is passed as 24 in the first pass and as 192 in the
            // second.
            const int length = lengthInBits ? static_cast<int>(key.size() * 8) : static_cast<int>(key.size());
            ASSERT_EQ(AesScheduleKey(key.data(), length, &s), 0);
            auto block = Hex(v.plain);
            AesEncryptBlock(&s, block.data());
            EXPECT_EQ(ToHex(block), v.cipher);
            AesDecryptBlock(&s, block.data());
            EXPECT_EQ(ToHex(block), v.plain);
            // The block is loaded afresh because EXPECT_EQ does not stop the test: a wrong result
            // above would otherwise be carried into the portable check.
            block = Hex(v.plain);
            AesEncryptBlockPortable(&s, block.data());
            EXPECT_EQ(ToHex(block), v.cipher);
            AesDecryptBlockPortable(&s, block.data());
            EXPECT_EQ(ToHex(block), v.plain);
        }
    }
    // Through the cipher-id operations (AES-256).
    std::vector<uint8_t> schedule(AES_SCHEDULE_SIZE);
    // ScheduleCipherKey takes no key length, so the vector with the full 32-byte key is the one
    // that fits here.
    ScheduleCipherKey(CIPHER_AES, Hex(kAesVectors[2].key).data(), schedule.data());
    auto block = Hex(kAesVectors[2].plain);
    EncryptCipherBlock(CIPHER_AES, block.data(), schedule.data());
    EXPECT_EQ(ToHex(block), kAesVectors[2].cipher);
    DecryptCipherBlock(CIPHER_AES, block.data(), schedule.data());
    EXPECT_EQ(ToHex(block), kAesVectors[2].plain);
}

// A refused key length must return -1 and leave the schedule as it was, which the 0xAB fill makes
// visible byte by byte.
TEST(Aes, RefusesOtherKeyLengthsAndRoundCounts) {
    AesSchedule s;
    std::memset(&s, 0xAB, sizeof(s));
    const uint8_t key[32] = {};
    // The list has near misses such as 15, 33 and 127 as well as plainly wrong sizes. Since the
    // key array holds only 32 bytes, a length of 512 has to be refused before the key is read.
    for (int length : {0, 15, 20, 33, 64, 127, 512})
        EXPECT_EQ(AesScheduleKey(key, length, &s), -1) << length;
    for (size_t i = 0; i < sizeof(s); ++i)
        ASSERT_EQ(reinterpret_cast<uint8_t*>(&s)[i], 0xAB);
    // A schedule with a bad round count leaves the block alone.
    ASSERT_EQ(AesScheduleKey(key, 32, &s), 0);
    // AES runs 10, 12 or 14 rounds, so neither 13 nor 9 belongs to a key size.
    s.encryptionRounds = 13;
    s.decryptionRounds = 9;
    uint8_t block[16] = {1, 2, 3};
    AesEncryptBlock(&s, block);
    AesDecryptBlock(&s, block);
    AesEncryptBlockPortable(&s, block);
    EXPECT_EQ(block[0], 1);
    EXPECT_EQ(block[15], 0);
}

// Runs of every length 1..40 agree with OpenSSL's ECB (so every interleaving width and
// remainder of the fast path is covered), on random keys; the portable path agrees too.
TEST(Aes, MatchesOpenSslOnRandomRuns) {
    // The fixed seed starts the generator in the same state on every run, so a failing trial can
    // be repeated.
    std::mt19937_64 rng(1);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (int trial = 0; trial < 40; ++trial) {
        const auto key = RandomBytes(rng, 32);
        const size_t count = static_cast<size_t>(trial + 1);
        const auto plain = RandomBytes(rng, 16 * count);
        // One spare block leaves OpenSSL room beyond the input length; the resize below drops it
        // again so that whole vectors can be compared.
        std::vector<uint8_t> expected(plain.size() + 16);
        int outLength = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr), 1);
        // With padding off and whole blocks only, the update call delivers all of the ciphertext
        // and no final call is needed.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        ASSERT_EQ(
            EVP_EncryptUpdate(ctx, expected.data(), &outLength, plain.data(), static_cast<int>(plain.size())),
            1);
        expected.resize(plain.size());

        AesSchedule s;
        ASSERT_EQ(AesScheduleKey(key.data(), 32, &s), 0);
        auto data = plain;
        AesEncryptBlocks(&s, data.data(), count);
        ASSERT_EQ(data, expected) << "count " << count;
        AesDecryptBlocks(&s, data.data(), count);
        ASSERT_EQ(data, plain);
        // ECB encrypts each block independently, so block i of the portable path can be checked
        // against the 16 bytes at 16 * i of OpenSSL's output for the whole run.
        for (size_t i = 0; i < count; ++i) {
            uint8_t block[16];
            std::memcpy(block, plain.data() + 16 * i, 16);
            AesEncryptBlockPortable(&s, block);
            ASSERT_EQ(0, std::memcmp(block, expected.data() + 16 * i, 16));
            AesDecryptBlockPortable(&s, block);
            ASSERT_EQ(0, std::memcmp(block, plain.data() + 16 * i, 16));
        }
    }
    EVP_CIPHER_CTX_free(ctx);
}

// Twofish submission vectors (bytes as printed in its ECB tables).
TEST(Twofish, SubmissionVectors) {
    const KnownAnswer vectors[] = {
        {"00000000000000000000000000000000", "00000000000000000000000000000000",
         "9f589f5cf6122c32b6bfec2f2ae8c35a"},
        {"0123456789abcdeffedcba98765432100011223344556677", "00000000000000000000000000000000",
         "cfd1d2e5a9be9cdf501f13b892bd2248"},
        {"0000000000000000000000000000000000000000000000000000000000000000",
         "00000000000000000000000000000000", "57ff739d4dc92c1bd7fc01700cc8216f"},
        {"0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff",
         "00000000000000000000000000000000", "37527be0052334b89f0cfccae87cfa20"},
    };
    // TwofishScheduleKey counts the key in bytes, so the decoded size is passed as it is: 16, 24
    // or 32.
    for (const auto& v : vectors) {
        const auto key = Hex(v.key);
        TwofishSchedule s;
        ASSERT_EQ(TwofishScheduleKey(key.data(), static_cast<int>(key.size()), &s), 0);
        auto block = Hex(v.plain);
        TwofishEncryptBlock(&s, block.data());
        EXPECT_EQ(ToHex(block), v.cipher) << v.key;
        TwofishDecryptBlock(&s, block.data());
        EXPECT_EQ(ToHex(block), v.plain);
    }
    TwofishSchedule s;
    const uint8_t key[32] = {};
    // 20 bytes is none of Twofish's three key sizes and must be refused.
    EXPECT_EQ(TwofishScheduleKey(key, 20, &s), -1);
}

// Random keys, all key sizes, single blocks and runs, against Crypto++.
template <class Reference, class Schedule>
void DifferentialAgainstCryptopp(int (*schedule)(const uint8_t*, int, Schedule*), bool keyLengthInBits,
                                 void (*encrypt)(const Schedule*, uint8_t*, size_t),
                                 void (*decrypt)(const Schedule*, uint8_t*, size_t)) {
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 60; ++trial) {
        // Key size repeats every 3 trials and run length every 13. As 3 and 13 share no factor,
        // the first 39 trials already pair each size with each length from 1 to 13; trial 14, for
        // example, takes a 32-byte key and 2 blocks.
        const size_t keyBytes = trial % 3 == 0 ? 16 : trial % 3 == 1 ? 24 : 32;
        const auto key = RandomBytes(rng, keyBytes);
        const size_t count = 1 + static_cast<size_t>(trial) % 13;
        const auto plain = RandomBytes(rng, 16 * count);

        typename Reference::Encryption reference(key.data(), key.size());
        std::vector<uint8_t> expected(plain.size());
        for (size_t i = 0; i < count; ++i)
            reference.ProcessBlock(plain.data() + 16 * i, expected.data() + 16 * i);

        Schedule s;
        // The schedule functions differ in their unit: the same 32-byte key is 256 for one that
        // counts bits and 32 for one that counts bytes.
        const int length = static_cast<int>(keyLengthInBits ? keyBytes * 8 : keyBytes);
        // A failed ASSERT leaves only this helper, not the test that called it, so whatever
        // follows the call there still runs.
        ASSERT_EQ(schedule(key.data(), length, &s), 0);
        auto data = plain;
        encrypt(&s, data.data(), count);
        ASSERT_EQ(ToHex(data), ToHex(expected)) << "key " << ToHex(key) << " count " << count;
        decrypt(&s, data.data(), count);
        ASSERT_EQ(data, plain);
    }
}

// Serpent's key length is given in bits, hence the true. The helper covers runs of blocks, and the
// loop after it covers the operations chosen by cipher id.
TEST(Serpent, MatchesCryptoppOnRandomData) {
    DifferentialAgainstCryptopp<CryptoPP::Serpent>(SerpentScheduleKey, true, SerpentEncryptBlocks,
                                                   SerpentDecryptBlocks);
    // Single-block operations take the scalar path.
    std::mt19937_64 rng(3);
    for (int trial = 0; trial < 20; ++trial) {
        const auto key = RandomBytes(rng, 32);
        auto block = RandomBytes(rng, 16);
        uint8_t expected[16];
        // The reference result is taken first, because EncryptCipherBlock overwrites the block in
        // place.
        CryptoPP::Serpent::Encryption(key.data(), 32).ProcessBlock(block.data(), expected);
        std::vector<uint8_t> schedule(SERPENT_SCHEDULE_SIZE);
        ScheduleCipherKey(CIPHER_SERPENT, key.data(), schedule.data());
        const auto plain = block;
        EncryptCipherBlock(CIPHER_SERPENT, block.data(), schedule.data());
        ASSERT_EQ(ToHex(block), ToHex(expected, 16));
        DecryptCipherBlock(CIPHER_SERPENT, block.data(), schedule.data());
        ASSERT_EQ(block, plain);
    }
    SerpentSchedule s;
    const uint8_t key[40] = {};
    // 264 bits are 33 bytes, one more than Serpent's longest key; the 40-byte array keeps even
    // that length within bounds.
    EXPECT_EQ(SerpentScheduleKey(key, 264, &s), -1);
}

// Twofish's key length is given in bytes, hence the false.
TEST(Twofish, MatchesCryptoppOnRandomData) {
    DifferentialAgainstCryptopp<CryptoPP::Twofish>(TwofishScheduleKey, false, TwofishEncryptBlocks,
                                                   TwofishDecryptBlocks);
}

// Blowfish here reads each 4-byte half little-endian: standard Blowfish of the block with
// the bytes of each half reversed, reversed again on output.
TEST(Blowfish, IsStandardBlowfishWithHalvesByteReversed) {
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 20; ++trial) {
        // 56 bytes, or 448 bits, is the longest key Blowfish takes. OpenSSL gets the same key
        // bytes in the same order; only the data halves are reversed.
        const auto key = RandomBytes(rng, 56);
        const auto plain = RandomBytes(rng, 8);
        std::vector<uint8_t> schedule(BLOWFISH_SCHEDULE_SIZE);
        ScheduleCipherKey(CIPHER_BLOWFISH, key.data(), schedule.data());
        auto block = plain;
        EncryptCipherBlock(CIPHER_BLOWFISH, block.data(), schedule.data());

        uint8_t reversed[8], expected[8];
        // Indexes 0 to 7 map to 3, 2, 1, 0, 7, 6, 5, 4: for i = 5 the source is 4 + 3 - 1 = 6.
        for (int i = 0; i < 8; ++i)
            reversed[i] = plain[(i / 4) * 4 + 3 - i % 4];
        BF_KEY reference;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        BF_set_key(&reference, 56, key.data());
        BF_ecb_encrypt(reversed, expected, &reference, BF_ENCRYPT);
#pragma GCC diagnostic pop
        // Reversing a half twice restores it, so the same index formula turns the reference output
        // back into this cipher's byte order.
        for (int i = 0; i < 8; ++i)
            ASSERT_EQ(block[i], expected[(i / 4) * 4 + 3 - i % 4]);
        DecryptCipherBlock(CIPHER_BLOWFISH, block.data(), schedule.data());
        ASSERT_EQ(block, plain);
    }
}

// RFC 2144 appendix B.1 (128-bit key), and the classic DES vector.
TEST(OpenSslCiphers, PublishedVectors) {
    // One buffer takes the CAST schedule and then the DES one, so the triple DES size must not be
    // smaller than either.
    std::vector<uint8_t> schedule(TRIPLEDES_SCHEDULE_SIZE);
    ScheduleCipherKey(CIPHER_CAST, Hex("0123456712345678234567893456789a").data(), schedule.data());
    auto block = Hex("0123456789abcdef");
    EncryptCipherBlock(CIPHER_CAST, block.data(), schedule.data());
    EXPECT_EQ(ToHex(block), "238b4fe5847e44b2");
    DecryptCipherBlock(CIPHER_CAST, block.data(), schedule.data());
    EXPECT_EQ(ToHex(block), "0123456789abcdef");

    ScheduleCipherKey(CIPHER_DES, Hex("133457799bbcdff1").data(), schedule.data());
    block = Hex("0123456789abcdef");
    EncryptCipherBlock(CIPHER_DES, block.data(), schedule.data());
    EXPECT_EQ(ToHex(block), "85e813540f0ab405");
    DecryptCipherBlock(CIPHER_DES, block.data(), schedule.data());
    EXPECT_EQ(ToHex(block), "0123456789abcdef");
}

// Triple DES encrypts, decrypts and encrypts again with its three keys. When they are equal the
// first two steps cancel out and a single DES encryption remains, which gives a check without
// outside vectors.
TEST(OpenSslCiphers, TripleDesWithEqualKeysIsDes) {
    std::mt19937_64 rng(5);
    for (int trial = 0; trial < 10; ++trial) {
        const auto key = RandomBytes(rng, 8);
        std::vector<uint8_t> triple(key);
        // Both inserts copy from key rather than from triple itself, whose iterators a
        // reallocation would invalidate. The result is 24 bytes, the same 8 three times.
        triple.insert(triple.end(), key.begin(), key.end());
        triple.insert(triple.end(), key.begin(), key.end());
        std::vector<uint8_t> des(DES_SCHEDULE_SIZE), tdes(TRIPLEDES_SCHEDULE_SIZE);
        ScheduleCipherKey(CIPHER_DES, key.data(), des.data());
        ScheduleCipherKey(CIPHER_TRIPLEDES, triple.data(), tdes.data());
        const auto plain = RandomBytes(rng, 8);
        auto a = plain, b = plain;
        EncryptCipherBlock(CIPHER_DES, a.data(), des.data());
        EncryptCipherBlock(CIPHER_TRIPLEDES, b.data(), tdes.data());
        ASSERT_EQ(a, b);
        // Two operations that did nothing would also agree with each other, so the output must
        // differ from the input too.
        ASSERT_NE(a, plain);
        DecryptCipherBlock(CIPHER_TRIPLEDES, b.data(), tdes.data());
        ASSERT_EQ(b, plain);
    }
}

// Every cipher id: runs through the multi-block operations equal block-by-block results,
// and decryption undoes encryption. Unknown ids touch nothing.
TEST(CipherIds, RunsEqualSingleBlocksAndRoundTrip) {
    // ScheduleCipherKey is not told the key length, so keyBytes has to cover what it reads for
    // that id. A new cipher id needs its own row to be tested here.
    const struct {
        int32_t id;
        int keyBytes;
        int blockSize;
        int scheduleSize;
    } ciphers[] = {
        {CIPHER_AES, 32, 16, AES_SCHEDULE_SIZE},
        {CIPHER_BLOWFISH, 56, 8, BLOWFISH_SCHEDULE_SIZE},
        {CIPHER_CAST, 16, 8, CAST_SCHEDULE_SIZE},
        {CIPHER_SERPENT, 32, 16, SERPENT_SCHEDULE_SIZE},
        {CIPHER_TRIPLEDES, 24, 8, TRIPLEDES_SCHEDULE_SIZE},
        {CIPHER_TWOFISH, 32, 16, TWOFISH_SCHEDULE_SIZE},
        {CIPHER_DES, 8, 8, DES_SCHEDULE_SIZE},
    };
    std::mt19937_64 rng(9);
    for (const auto& c : ciphers) {
        const auto key = RandomBytes(rng, static_cast<size_t>(c.keyBytes));
        // Guard bytes after the schedule catch a schedule larger than its table size.
        std::vector<uint8_t> schedule(static_cast<size_t>(c.scheduleSize) + 64, 0xCD);
        ScheduleCipherKey(c.id, key.data(), schedule.data());
        for (size_t i = static_cast<size_t>(c.scheduleSize); i < schedule.size(); ++i)
            ASSERT_EQ(schedule[i], 0xCD) << "cipher " << c.id;
        // Eleven blocks are not a multiple of 2, 4 or 8, so code that works in groups of those
        // sizes must handle a remainder as well.
        const auto plain = RandomBytes(rng, static_cast<size_t>(c.blockSize) * 11);
        auto run = plain, single = plain;
        EncryptCipherBlocks(c.id, run.data(), 11, schedule.data());
        for (int i = 0; i < 11; ++i)
            EncryptCipherBlock(c.id, single.data() + i * c.blockSize, schedule.data());
        ASSERT_EQ(run, single) << "cipher " << c.id;
        // Rules out a cipher that leaves its data alone, which would pass both the comparison
        // above and the round trip below.
        ASSERT_NE(run, plain);
        DecryptCipherBlocks(c.id, run.data(), 11, schedule.data());
        ASSERT_EQ(run, plain) << "cipher " << c.id;
    }

    uint8_t schedule[64] = {};
    uint8_t block[16] = {1, 2, 3, 4};
    // The key starts with a non-zero byte, so key material copied into the all-zero schedule would
    // show in the check after the loop.
    const uint8_t key[64] = {5};
    // The ids include a negative and a large one, which would fall outside a table indexed without
    // a range check.
    for (int32_t id : {0, 8, -1, 100}) {
        ScheduleCipherKey(id, key, schedule);
        EncryptCipherBlock(id, block, schedule);
        DecryptCipherBlock(id, block, schedule);
    }
    for (uint8_t b : schedule)
        ASSERT_EQ(b, 0);
    // Bytes 0 and 3 were set to 1 and 4, and byte 4 was zero-filled, so the samples cover both set
    // and unset parts of the block.
    EXPECT_EQ(block[0], 1);
    EXPECT_EQ(block[3], 4);
    EXPECT_EQ(block[4], 0);
}

} // namespace
