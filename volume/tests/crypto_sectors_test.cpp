// Tables, key data, CRC-32, sector IVs and the CBC-with-whitening passes.
//
// The passes are checked against a reference written here from the format's formulas
// (its own bitwise CRC, its own CBC loop) over block ciphers from outside: OpenSSL for
// AES, Blowfish, CAST-128 and Triple DES, Crypto++ for Serpent and Twofish. A Python
// reference (crypto_sector_reference.py: zlib's CRC, OpenSSL through ctypes) checks the
// algorithms it can key.
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include <unistd.h>

#include <crypto++/serpent.h>
#include <crypto++/twofish.h>
#include <gtest/gtest.h>
#include <openssl/blowfish.h>
#include <openssl/cast.h>
#include <openssl/des.h>
#include <openssl/evp.h>

#include "platform/testing/sandbox.h"
#include "volume/crypto.h"
#include "volume/tests/crypto_test_util.h"

using crypto_test::Hex;
using crypto_test::RandomBytes;
using crypto_test::ToHex;

namespace {

// ---------------------------------------------------------------- tables

TEST(Tables, AlgorithmWalkNamesAndModes) {
    // Row n, counting from 0, belongs to algorithm id n + 1, which is how the loop below indexes
    // it. Cascade names give the last cipher first: AES-Twofish-Serpent, id 10, encrypts with
    // Serpent, then Twofish, then AES. Triple DES is a single cipher but carries the outer-CBC
    // mode.
    const struct {
        const char* name;
        const char* mode;
        const char* capitalised;
    } expected[] = {
        {"AES", "CBC", "CBC"},
        {"Blowfish", "CBC", "CBC"},
        {"CAST5", "CBC", "CBC"},
        {"Serpent", "CBC", "CBC"},
        {"Triple DES", "outer-CBC", "Outer-CBC"},
        {"Twofish", "CBC", "CBC"},
        {"AES-Blowfish", "inner-CBC", "Inner-CBC"},
        {"AES-Blowfish-Serpent", "inner-CBC", "Inner-CBC"},
        {"AES-Twofish", "outer-CBC", "Outer-CBC"},
        {"AES-Twofish-Serpent", "outer-CBC", "Outer-CBC"},
        {"Serpent-AES", "outer-CBC", "Outer-CBC"},
        {"Serpent-Twofish-AES", "outer-CBC", "Outer-CBC"},
        {"Twofish-Serpent", "outer-CBC", "Outer-CBC"},
    };
    int visited = 0;
    // NextAlgorithmId returns 0 after the last id, which ends the walk. Ids have to be consecutive
    // from 1, since expected is indexed by the number visited so far.
    for (int32_t id = FirstAlgorithmId(); id; id = NextAlgorithmId(id)) {
        ASSERT_EQ(id, visited + 1);
        char name[ALGORITHM_NAME_SIZE], mode[ALGORITHM_NAME_SIZE];
        EXPECT_STREQ(GetAlgorithmName(name, id), expected[visited].name);
        EXPECT_STREQ(GetAlgorithmModeName(mode, id, 0), expected[visited].mode);
        EXPECT_STREQ(GetAlgorithmModeName(mode, id, 1), expected[visited].capitalised);
        ++visited;
    }
    EXPECT_EQ(visited, 13);
    // The 120 bytes belong to algorithm 8: 56 for Blowfish and 32 each for AES and Serpent.
    EXPECT_EQ(GetLargestAlgorithmKeySize(), 120);
    char text[ALGORITHM_NAME_SIZE];
    // 0 and 14 are the neighbours of the valid range 1 to 13. Mode names fall back to a
    // placeholder, while an unknown algorithm name is an empty string.
    EXPECT_STREQ(GetAlgorithmModeName(text, 0, 0), "[unknown]");
    EXPECT_STREQ(GetAlgorithmModeName(text, 14, 1), "[unknown]");
    EXPECT_STREQ(GetAlgorithmName(text, 99), "");
    EXPECT_STREQ(GetPrfName(PRF_HMAC_SHA1), "HMAC-SHA-1");
    EXPECT_STREQ(GetPrfName(PRF_HMAC_RIPEMD160), "HMAC-RIPEMD-160");
    EXPECT_STREQ(GetPrfName(3), "Unknown");
}

TEST(Tables, CipherQueries) {
    EXPECT_STREQ(GetCipherName(CIPHER_DES), "DES");
    EXPECT_STREQ(GetCipherName(CIPHER_CAST), "CAST5");
    EXPECT_EQ(GetCipherBlockSize(CIPHER_TWOFISH), 16);
    // Three DES keys of 56 effective bits are 168 bits, or 21 bytes. The schedule is still built
    // from 24 key bytes, so this figure says how far a key offset advances, not how much is read.
    EXPECT_EQ(GetCipherKeySize(CIPHER_TRIPLEDES), 21);
    // 18 subkeys and four tables of 256 entries, 4 bytes apiece: 72 + 4096 = 4168.
    EXPECT_EQ(GetCipherScheduleSize(CIPHER_BLOWFISH), 4168);
    // Unknown cipher ids give a null entry, a null name or a size of 0, so a caller has to test
    // for these before using the result.
    EXPECT_EQ(FindCipherEntry(8), nullptr);
    EXPECT_EQ(GetCipherName(0), nullptr);
    EXPECT_EQ(GetCipherBlockSize(42), 0);

    // Algorithm 10 encrypts with Serpent first and AES last.
    EXPECT_EQ(FirstCipherOfAlgorithm(10), CIPHER_SERPENT);
    EXPECT_EQ(LastCipherOfAlgorithm(10), CIPHER_AES);
    // The walk functions return 0 past either end and also for a cipher outside the algorithm, as
    // CAST5 is for 10. That makes 0 the stop value for loops over a row.
    EXPECT_EQ(NextCipherOfAlgorithm(10, CIPHER_SERPENT), CIPHER_TWOFISH);
    EXPECT_EQ(NextCipherOfAlgorithm(10, CIPHER_AES), 0);
    EXPECT_EQ(NextCipherOfAlgorithm(10, CIPHER_CAST), 0);
    EXPECT_EQ(PreviousCipherOfAlgorithm(10, CIPHER_AES), CIPHER_TWOFISH);
    EXPECT_EQ(PreviousCipherOfAlgorithm(10, CIPHER_SERPENT), 0);
    EXPECT_EQ(LastCipherOfAlgorithm(1), CIPHER_AES);
    EXPECT_EQ(GetAlgorithmKeySize(8), 120);
    EXPECT_EQ(GetAlgorithmKeySize(5), 21);
    // Algorithm 10 fills the schedule area exactly, and the loop at the end makes sure that no
    // algorithm needs more. A new cascade with larger schedules would need the constant raised.
    EXPECT_EQ(GetAlgorithmScheduleSize(10), KEY_SCHEDULE_AREA_SIZE);
    EXPECT_EQ(GetAlgorithmMode(7), MODE_INNER_CBC);
    EXPECT_EQ(GetAlgorithmMode(0), 0);
    EXPECT_EQ(GetAlgorithmMode(14), 0);
    EXPECT_EQ(NextAlgorithmId(13), 0);
    EXPECT_EQ(NextAlgorithmId(-5), 0);
    for (int32_t id = 1; id <= ALGORITHM_COUNT; ++id)
        EXPECT_LE(GetAlgorithmScheduleSize(id), KEY_SCHEDULE_AREA_SIZE);
}

// ---------------------------------------------------------------- key data

// AddressSanitizer turns mlock into a no-op, so the locked size cannot be seen there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Reads the process's locked memory from the VmLck line of Linux's /proc/self/status. substr(6)
// drops the label, and stol skips the blanks and stops before the unit, so a line with 64 kB gives
// 64. The result is -1 if the file or the line cannot be found, and the caller then leaves the
// lock checks out.
long LockedKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST(KeyDataBlock, AllocatesLockedFreshBlocks) {
    // Taken before the allocation because other locked memory may already count in the figure; the
    // test looks at the difference.
    const long before = LockedKilobytes();
    KeyData* k = AllocKeyData();
    ASSERT_NE(k, nullptr);
    // A fresh block has algorithm id -1, which no algorithm uses, and a zeroed schedule area,
    // sampled here at one byte.
    EXPECT_EQ(k->algorithmId, -1);
    EXPECT_EQ(k->hiddenVolumeSize, 0u);
    EXPECT_EQ(k->keySchedule[100], 0);
    // Checked as root, where the limit on locked memory does not get in the way of mlock. Locking
    // works in whole pages, so the growth can exceed the size of the struct and the comparison is
    // a lower bound.
    if (geteuid() == 0 && before >= 0 && !kSanitized) {
        EXPECT_GE(LockedKilobytes() - before, static_cast<long>(sizeof(KeyData) / 1024));
    }
    // The block is writable throughout, then wiped and released.
    std::memset(k->keySchedule, 0x5A, sizeof(k->keySchedule));
    k->hiddenVolumeOffset = 1;
    // After this call k must not be touched. The locked total has to return to its starting value,
    // so the block must be unlocked as well as released.
    FreeKeyData(k);
    if (geteuid() == 0 && before >= 0 && !kSanitized) {
        EXPECT_EQ(LockedKilobytes(), before);
    }
    // Freeing null has to be accepted, as with free().
    FreeKeyData(nullptr);
}

TEST(KeyDataBlock, ScheduleAlgorithmKeysLaysOutTheRow) {
    std::mt19937_64 rng(12);
    const auto key = RandomBytes(rng, 128);
    // Rebuilds the schedule area cipher by cipher and compares. Keys and schedules are packed
    // without gaps in the order of encryption, each with its own offset: in algorithm 7 Blowfish
    // takes key bytes 0 to 55 and schedule bytes 0 to 4167, so the AES key starts at 56 and its
    // schedule at 4168. The single-cipher passes further down depend on these offsets.
    for (int32_t id = 1; id <= ALGORITHM_COUNT; ++id) {
        KeyData* k = AllocKeyData();
        ScheduleAlgorithmKeys(id, key.data(), k->keySchedule);
        size_t keyOffset = 0, scheduleOffset = 0;
        for (int32_t c = FirstCipherOfAlgorithm(id); c; c = NextCipherOfAlgorithm(id, c)) {
            std::vector<uint8_t> expected(static_cast<size_t>(GetCipherScheduleSize(c)));
            ScheduleCipherKey(c, key.data() + keyOffset, expected.data());
            ASSERT_EQ(0, std::memcmp(expected.data(), k->keySchedule + scheduleOffset, expected.size()))
                << "algorithm " << id << " cipher " << c;
            keyOffset += static_cast<size_t>(GetCipherKeySize(c));
            scheduleOffset += expected.size();
        }
        // Bytes behind the last schedule keep the zeros of the fresh block, which shows that
        // nothing was written past the row.
        for (size_t i = scheduleOffset; i < sizeof(k->keySchedule); ++i)
            ASSERT_EQ(k->keySchedule[i], 0);
        FreeKeyData(k);
    }
}

// ---------------------------------------------------------------- CRC and IVs

// Bitwise CRC-32, written independently of the table-driven one.
uint32_t BitwiseCrc(const uint8_t* p, size_t n) {
    // Starting from all ones and inverting at the end makes an empty input give 0, as the test
    // below expects of ComputeCrc32.
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // The polynomial is in its bit-reversed form, so bits leave at the low end. 0u - (crc & 1)
        // is all ones when the low bit is set and zero otherwise, which applies the polynomial
        // without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// CRC of a 32-bit word taken low byte first, whatever the host's byte order: 0x12345678 is fed as
// 78 56 34 12.
uint32_t RefCrcOfWord(uint32_t w) {
    const uint8_t b[4] = {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
    return BitwiseCrc(b, 4);
}

TEST(Crc32, CheckValueAndZlib) {
    // 0xCBF43926 is the standard check value of this CRC for the digits 1 to 9.
    EXPECT_EQ(ComputeCrc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(ComputeCrc32("", 0), 0u);
    EXPECT_EQ(Crc32OfWord(0x12345678), ComputeCrc32("\x78\x56\x34\x12", 4));

    if (!hv::testing::HaveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
    std::mt19937_64 rng(2);
    const std::string dir = hv::testing::MakeTempDir("crc");
    std::string expected;
    for (int i = 0; i < 6; ++i) {
        // Lengths are 2 to the power 2i + 1: 2, 8, 32, 128, 512 and 2048 bytes.
        const auto data = RandomBytes(rng, static_cast<size_t>(1) << (2 * i + 1));
        // The temporary stream closes at the end of the statement, so the file is complete before
        // Python opens it.
        std::ofstream(dir + "/" + std::to_string(i), std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        expected += std::to_string(ComputeCrc32(data.data(), data.size())) + "\n";
    }
    std::string output;
    ASSERT_EQ(hv::testing::RunCommand(
                  {"python3", "-c",
                   "import sys,zlib\n"
                   "for i in range(6): print(zlib.crc32(open(sys.argv[1]+'/'+str(i),'rb').read()))",
                   dir},
                  &output),
              0)
        << output;
    EXPECT_EQ(output, expected);
}

TEST(SectorIv, FollowsTheFormulas) {
    std::mt19937_64 rng(6);
    const auto seed = RandomBytes(rng, 32);
    uint32_t s[8];
    std::memcpy(s, seed.data(), 32); // little-endian host
    // Sector numbers at the edges of the two 32-bit halves: 0xFFFFFFFF sets the low half alone,
    // 0x100000000 the high half alone, and the last one gives both halves different values.
    for (uint64_t sector : {0ull, 1ull, 0xFFFFFFFFull, 0x100000000ull, 0x123456789ABCDEF0ull}) {
        const uint32_t lo = static_cast<uint32_t>(sector), hi = static_cast<uint32_t>(sector >> 32);
        uint32_t t[8];
        // The seed is eight words; even ones are XORed with the low half of the sector number and
        // odd ones with the high half. For sector 0x100000000 the even words stay as they are and
        // the odd ones flip bit 0.
        for (int i = 0; i < 8; ++i)
            t[i] = s[i] ^ ((i & 1) ? hi : lo);
        uint32_t iv[4] = {}, w[2] = {};
        ComputeSectorIv(seed.data(), sector, 16, iv, w);
        EXPECT_EQ(0, std::memcmp(iv, t, 16));
        // A 16-byte IV uses up t[0] to t[3], so the whitening is drawn from the other four words.
        EXPECT_EQ(w[0], RefCrcOfWord(t[4]) ^ RefCrcOfWord(t[7]));
        EXPECT_EQ(w[1], RefCrcOfWord(t[5]) ^ RefCrcOfWord(t[6]));
        // An 8-byte IV takes two words; the pattern behind them shows a write that goes too far.
        // The whitening then also uses t[2] and t[3], which the shorter IV leaves free.
        uint32_t iv8[4] = {0, 0, 0xAAAAAAAA, 0xAAAAAAAA};
        ComputeSectorIv(seed.data(), sector, 8, iv8, w);
        EXPECT_EQ(iv8[0], t[0]);
        EXPECT_EQ(iv8[1], t[1]);
        EXPECT_EQ(iv8[2], 0xAAAAAAAAu);
        EXPECT_EQ(w[0], RefCrcOfWord(t[5]) ^ RefCrcOfWord(t[2]));
        EXPECT_EQ(w[1], RefCrcOfWord(t[4]) ^ RefCrcOfWord(t[3]));
    }
}

// ---------------------------------------------------------------- reference passes

// One block cipher from outside, keyed from the volume's key bytes.
struct RefCipher {
    int blockSize = 0;
    std::function<void(uint8_t*, bool)> block; // in place; true encrypts
};

// Builds the outside cipher for one id. The lambdas own their key material, by copy or shared
// pointer, so the result outlives the key buffer and can be copied, as std::function requires. An
// id without a case comes back with an empty function.
RefCipher MakeRefCipher(int32_t id, const uint8_t* key) {
    RefCipher r;
    r.blockSize = GetCipherBlockSize(id);
    switch (id) {
    case CIPHER_AES: {
        std::vector<uint8_t> k(key, key + 32);
        r.block = [k](uint8_t* b, bool encrypt) {
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, k.data(), nullptr, encrypt ? 1 : 0);
            // Padding is off because EVP would otherwise hold back the last block when decrypting,
            // and the 16 bytes would not come out of EVP_CipherUpdate. ECB adds no chaining, so
            // one call is one raw AES block.
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            int n = 0;
            uint8_t out[32];
            EVP_CipherUpdate(ctx, out, &n, b, 16);
            std::memcpy(b, out, 16);
            EVP_CIPHER_CTX_free(ctx);
        };
        break;
    }
    case CIPHER_SERPENT: {
        // Crypto++ has separate types for the two directions, so both are keyed here once and the
        // lambda picks one per call.
        auto e = std::make_shared<CryptoPP::Serpent::Encryption>(key, 32);
        auto d = std::make_shared<CryptoPP::Serpent::Decryption>(key, 32);
        r.block = [e, d](uint8_t* b, bool encrypt) {
            if (encrypt)
                e->ProcessBlock(b);
            else
                d->ProcessBlock(b);
        };
        break;
    }
    case CIPHER_TWOFISH: {
        auto e = std::make_shared<CryptoPP::Twofish::Encryption>(key, 32);
        auto d = std::make_shared<CryptoPP::Twofish::Decryption>(key, 32);
        r.block = [e, d](uint8_t* b, bool encrypt) {
            if (encrypt)
                e->ProcessBlock(b);
            else
                d->ProcessBlock(b);
        };
        break;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    case CIPHER_BLOWFISH: {
        auto ks = std::make_shared<BF_KEY>();
        BF_set_key(ks.get(), 56, key);
        // Standard Blowfish on the block with the bytes of each half reversed.
        r.block = [ks](uint8_t* b, bool encrypt) {
            uint8_t t[8];
            // The index (i / 4) * 4 + 3 - i % 4 maps 0 to 3, 1 to 2, 4 to 7 and so on. It is its
            // own inverse, so the same expression restores the order after the cipher.
            for (int i = 0; i < 8; ++i)
                t[i] = b[(i / 4) * 4 + 3 - i % 4];
            BF_ecb_encrypt(t, t, ks.get(), encrypt ? BF_ENCRYPT : BF_DECRYPT);
            for (int i = 0; i < 8; ++i)
                b[i] = t[(i / 4) * 4 + 3 - i % 4];
        };
        break;
    }
    case CIPHER_CAST: {
        auto ks = std::make_shared<CAST_KEY>();
        CAST_set_key(ks.get(), 16, key);
        r.block = [ks](uint8_t* b, bool encrypt) {
            CAST_ecb_encrypt(b, b, ks.get(), encrypt ? CAST_ENCRYPT : CAST_DECRYPT);
        };
        break;
    }
    case CIPHER_TRIPLEDES: {
        auto ks = std::make_shared<std::array<DES_key_schedule, 3>>();
        // Three full 8-byte keys, 24 bytes in all, although GetCipherKeySize counts 21. The
        // unchecked call is needed because random key bytes lack the odd parity that the checking
        // one demands.
        for (int i = 0; i < 3; ++i) {
            DES_cblock k;
            std::memcpy(k, key + 8 * i, 8);
            DES_set_key_unchecked(&k, &(*ks)[static_cast<size_t>(i)]);
        }
        r.block = [ks](uint8_t* b, bool encrypt) {
            DES_cblock t;
            std::memcpy(t, b, 8);
            // Encrypt, decrypt, encrypt with the three keys; the decrypt flag undoes these steps
            // in reverse order.
            DES_ecb3_encrypt(&t, &t, &(*ks)[0], &(*ks)[1], &(*ks)[2], encrypt ? DES_ENCRYPT : DES_DECRYPT);
            std::memcpy(b, t, 8);
        };
        break;
    }
#pragma GCC diagnostic pop
    default:
        break;
    }
    return r;
}

// The cipher order is the order of encryption, which the passes below rely on; mode decides
// between one shared chain and a pass per cipher.
struct RefAlgorithm {
    std::vector<RefCipher> ciphers; // row order
    int mode = 0;
};

// Row order, mode and key sizes come from the library's own tables, which the Tables tests compare
// with fixed values; the ciphers themselves come from outside. The key pointer advances by the
// counted size, so AES in algorithm 7 is keyed from byte 56. Triple DES reads beyond its count but
// stands alone in its row, so no neighbour is affected.
RefAlgorithm MakeRefAlgorithm(int32_t algorithmId, const uint8_t* key) {
    RefAlgorithm a;
    a.mode = GetAlgorithmMode(algorithmId);
    for (int32_t c = FirstCipherOfAlgorithm(algorithmId); c; c = NextCipherOfAlgorithm(algorithmId, c)) {
        a.ciphers.push_back(MakeRefCipher(c, key));
        key += GetCipherKeySize(c);
    }
    return a;
}

// Writes blockSize bytes to iv and two words to w. The formulas are written out again instead of
// calling ComputeSectorIv, so an error there cannot cancel out in the comparison.
void RefSectorIv(const uint8_t* seed, uint64_t sector, int blockSize, uint8_t* iv, uint32_t* w) {
    uint32_t t[8];
    for (int i = 0; i < 8; ++i) {
        uint32_t s;
        std::memcpy(&s, seed + 4 * i, 4);
        t[i] = s ^ static_cast<uint32_t>((i & 1) ? sector >> 32 : sector);
    }
    std::memcpy(iv, t, static_cast<size_t>(blockSize));
    if (blockSize == 8) {
        w[0] = RefCrcOfWord(t[5]) ^ RefCrcOfWord(t[2]);
        w[1] = RefCrcOfWord(t[4]) ^ RefCrcOfWord(t[3]);
    } else {
        w[0] = RefCrcOfWord(t[4]) ^ RefCrcOfWord(t[7]);
        w[1] = RefCrcOfWord(t[5]) ^ RefCrcOfWord(t[6]);
    }
}

// CBC with whitening, block by block, as the format states it.
void RefCbcEncrypt(const std::vector<const RefCipher*>& cascade, const uint8_t* iv, const uint32_t* w,
                   uint8_t* data, size_t length) {
    // The first cipher sets the block size for the loop, so the ciphers of a cascade must share
    // one size and the cascade must not be empty.
    const int b = cascade[0]->blockSize;
    uint8_t chain[16];
    std::memcpy(chain, iv, static_cast<size_t>(b));
    // The loop stops when less than a block is left: 451 bytes in 16-byte blocks are 28 blocks and
    // 3 untouched bytes.
    for (size_t off = 0; off + static_cast<size_t>(b) <= length; off += static_cast<size_t>(b)) {
        uint8_t* block = data + off;
        for (int i = 0; i < b; ++i)
            block[i] ^= chain[i];
        for (const RefCipher* c : cascade)
            c->block(block, true);
        // The chain takes the ciphertext before whitening; saving it after the loop below would
        // give different data from the second block on. Whitening XORs w[0] into even words and
        // w[1] into odd ones, so a 16-byte block gets w[0], w[1], w[0], w[1] and an 8-byte block
        // gets each once.
        std::memcpy(chain, block, static_cast<size_t>(b));
        for (int word = 0; word < b / 4; ++word) {
            uint32_t v;
            std::memcpy(&v, block + 4 * word, 4);
            v ^= w[word & 1];
            std::memcpy(block + 4 * word, &v, 4);
        }
    }
}

void RefEncryptSectors(const RefAlgorithm& a, const uint8_t* seed, uint64_t first, uint8_t* data,
                       size_t count) {
    for (size_t n = 0; n < count; ++n) {
        uint8_t* sector = data + 512 * n;
        uint8_t iv[16];
        uint32_t w[2];
        // Outer-CBC has one IV and one chain, with the block passed through the whole cascade.
        // Otherwise there is a full pass per cipher, and IV and whitening are computed again each
        // time because the block size can change, as from Blowfish's 8 to AES's 16. A single
        // cipher in plain CBC is just one such pass.
        if (a.mode == MODE_OUTER_CBC) {
            std::vector<const RefCipher*> cascade;
            for (const auto& c : a.ciphers)
                cascade.push_back(&c);
            RefSectorIv(seed, first + n, cascade[0]->blockSize, iv, w);
            RefCbcEncrypt(cascade, iv, w, sector, 512);
        } else {
            for (const auto& c : a.ciphers) {
                RefSectorIv(seed, first + n, c.blockSize, iv, w);
                RefCbcEncrypt({&c}, iv, w, sector, 512);
            }
        }
    }
}

// A volume key (random key bytes, schedules in a key-data block, IV seed).
struct TestVolume {
    // Raw key and seed are kept beside the schedules because the reference is keyed from them and
    // must not depend on ScheduleAlgorithmKeys.
    std::vector<uint8_t> key;
    std::vector<uint8_t> seed;
    // Owned by this object and freed in the destructor, so a TestVolume has to stay a local that
    // is not copied; two copies would free the same block.
    KeyData* keyData = nullptr;
    int32_t algorithm = 0;

    // The same id and rngSeed give the same volume, so a failing case can be rebuilt from the two
    // numbers.
    TestVolume(int32_t algorithmId, uint64_t rngSeed) : algorithm(algorithmId) {
        std::mt19937_64 rng(rngSeed);
        key = RandomBytes(rng, 128); // Triple DES reads past its counted 21 bytes
        seed = RandomBytes(rng, 32);
        keyData = AllocKeyData();
        keyData->algorithmId = algorithmId;
        std::memcpy(keyData->ivSeed, seed.data(), 32);
        ScheduleAlgorithmKeys(algorithmId, key.data(), keyData->keySchedule);
    }
    ~TestVolume() { FreeKeyData(keyData); }
    void Encrypt(uint8_t* data, uint64_t first, uint64_t count) const {
        EXPECT_TRUE(
            EncryptVolumeSectors(data, first, count, keyData->keySchedule, keyData->ivSeed, algorithm));
    }
    void Decrypt(uint8_t* data, uint64_t first, uint64_t count) const {
        EXPECT_TRUE(
            DecryptVolumeSectors(data, first, count, keyData->keySchedule, keyData->ivSeed, algorithm));
    }
};

// Every algorithm, single sectors around the 32-bit carry and runs of 1 to 19 sectors
// (every lane grouping) crossing it: equal to the reference, and decryption restores.
TEST(Sectors, AllAlgorithmsMatchTheReferenceAndRoundTrip) {
    std::mt19937_64 rng(30);
    for (int32_t id = 1; id <= ALGORITHM_COUNT; ++id) {
        const TestVolume v(id, 100 + static_cast<uint64_t>(id));
        const RefAlgorithm ref = MakeRefAlgorithm(id, v.key.data());
        for (uint64_t sector : {0ull, 1ull, 0xFFFFFFFFull, 0x100000000ull}) {
            const auto plain = RandomBytes(rng, 512);
            auto data = plain, expected = plain;
            v.Encrypt(data.data(), sector, 1);
            RefEncryptSectors(ref, v.seed.data(), sector, expected.data(), 1);
            ASSERT_EQ(ToHex(data), ToHex(expected)) << "algorithm " << id << " sector " << sector;
            v.Decrypt(data.data(), sector, 1);
            ASSERT_EQ(data, plain) << "algorithm " << id << " sector " << sector;
        }
        for (uint64_t count : {2ull, 7ull, 8ull, 9ull, 19ull}) {
            // The run starts four sectors before 0x100000000, so counts from 7 up see the high
            // half change in the middle of one call, while the run of 2 stays below it.
            const uint64_t first = 0xFFFFFFFFull - 3;
            const auto plain = RandomBytes(rng, 512 * count);
            auto data = plain, expected = plain;
            v.Encrypt(data.data(), first, count);
            RefEncryptSectors(ref, v.seed.data(), first, expected.data(), count);
            ASSERT_EQ(data, expected) << "algorithm " << id << " count " << count;
            v.Decrypt(data.data(), first, count);
            ASSERT_EQ(data, plain) << "algorithm " << id << " count " << count;
        }
    }
}

// The same without the CPU's AES instructions: the portable AES path under every pass.
TEST(Sectors, PortableAesPathMatchesTheReference) {
    // Set before the volumes are built, so key scheduling and passes both run under it. The
    // comparisons are EXPECT and not ASSERT, since a return in the middle would skip the call that
    // allows the hardware path again for the tests that follow.
    AesAllowHardware(false);
    std::mt19937_64 rng(31);
    // These four contain AES: alone, in an inner-CBC cascade, and in outer-CBC cascades of two and
    // three ciphers.
    for (int32_t id : {1, 7, 9, 12}) {
        const TestVolume v(id, 400 + static_cast<uint64_t>(id));
        const RefAlgorithm ref = MakeRefAlgorithm(id, v.key.data());
        const auto plain = RandomBytes(rng, 512 * 9);
        auto data = plain, expected = plain;
        v.Encrypt(data.data(), 77, 9);
        RefEncryptSectors(ref, v.seed.data(), 77, expected.data(), 9);
        EXPECT_EQ(data, expected) << "algorithm " << id;
        v.Decrypt(data.data(), 77, 9);
        EXPECT_EQ(data, plain) << "algorithm " << id;
    }
    AesAllowHardware(true);
}

// Moving the same plaintext to another sector number changes every block of it.
TEST(Sectors, EveryBlockDependsOnTheSectorNumber) {
    const std::vector<uint8_t> plain(512, 0x42);
    for (int32_t id = 1; id <= ALGORITHM_COUNT; ++id) {
        const TestVolume v(id, 7);
        const int b = GetCipherBlockSize(FirstCipherOfAlgorithm(id));
        // The first pair differs in the low half of the number alone, the last in the high half
        // alone, where bit 40 becomes bit 8, and the middle pair in both. Code that dropped the
        // high half would give equal sectors for the last pair.
        for (auto [s1, s2] : {std::pair{0ull, 1ull}, std::pair{0xFFFFFFFFull, 0x100000000ull},
                              std::pair{5ull, 5ull | (1ull << 40)}}) {
            auto a = plain, c = plain;
            v.Encrypt(a.data(), s1, 1);
            v.Encrypt(c.data(), s2, 1);
            for (int off = 0; off < 512; off += b)
                EXPECT_NE(0, std::memcmp(a.data() + off, c.data() + off, static_cast<size_t>(b)))
                    << "algorithm " << id << " block " << off / b;
        }
    }
}

// Mode 2 is one CBC chain through the whole cascade; mode 3 runs one full pass per cipher,
// each starting over with its own IV: rebuilt from single-cipher passes.
TEST(Sectors, OuterAndInnerCbcFromSingleCipherPasses) {
    std::mt19937_64 rng(44);
    const auto plain = RandomBytes(rng, 512);
    const uint64_t sector = 0x1234567890ull;
    {
        const TestVolume v(9, 1); // Twofish then AES, outer-CBC
        auto data = plain, expected = plain;
        v.Encrypt(data.data(), sector, 1);
        uint32_t iv[4], w[2];
        ComputeSectorIv(v.seed.data(), sector, 16, iv, w);
        // With algorithm id 9 the call runs the whole row. In the calls below the algorithm is 0
        // and a single cipher is named, with the schedule pointer moved to that cipher's own part.
        ASSERT_TRUE(CbcEncryptWhitened(iv, expected.data(), 512, v.keyData->keySchedule, w, 9, 0));
        EXPECT_EQ(data, expected);
        // Not the same as two passes.
        auto twoPasses = plain;
        // Two passes chain and whiten twice, and the second starts from data that the first has
        // already whitened, so the result has to differ from the single chain.
        ASSERT_TRUE(
            CbcEncryptWhitened(iv, twoPasses.data(), 512, v.keyData->keySchedule, w, 0, CIPHER_TWOFISH));
        ASSERT_TRUE(CbcEncryptWhitened(iv, twoPasses.data(), 512,
                                       v.keyData->keySchedule + TWOFISH_SCHEDULE_SIZE, w, 0, CIPHER_AES));
        EXPECT_NE(data, twoPasses);
    }
    {
        const TestVolume v(7, 2); // Blowfish then AES, inner-CBC
        auto data = plain, expected = plain;
        v.Encrypt(data.data(), sector, 1);
        uint32_t iv[4], w[2];
        // Each pass needs its own values: 8 IV bytes for Blowfish, then a new computation at 16
        // for AES, which also changes the seed words that the whitening comes from.
        ComputeSectorIv(v.seed.data(), sector, 8, iv, w);
        ASSERT_TRUE(
            CbcEncryptWhitened(iv, expected.data(), 512, v.keyData->keySchedule, w, 0, CIPHER_BLOWFISH));
        ComputeSectorIv(v.seed.data(), sector, 16, iv, w);
        ASSERT_TRUE(CbcEncryptWhitened(iv, expected.data(), 512,
                                       v.keyData->keySchedule + BLOWFISH_SCHEDULE_SIZE, w, 0, CIPHER_AES));
        EXPECT_EQ(data, expected);
        // Decryption undoes the passes in reverse. iv and w still hold the AES values from the
        // last encryption, so AES goes first, and they are then computed again for Blowfish.
        ASSERT_TRUE(CbcDecryptWhitened(iv, expected.data(), 512,
                                       v.keyData->keySchedule + BLOWFISH_SCHEDULE_SIZE, w, 0, CIPHER_AES));
        ComputeSectorIv(v.seed.data(), sector, 8, iv, w);
        ASSERT_TRUE(
            CbcDecryptWhitened(iv, expected.data(), 512, v.keyData->keySchedule, w, 0, CIPHER_BLOWFISH));
        EXPECT_EQ(expected, plain);
    }
}

// The header area: one IV and whitening for the whole buffer, by the algorithm's mode.
TEST(HeaderArea, MatchesTheReferenceAndRoundTrips) {
    std::mt19937_64 rng(50);
    for (int32_t id = 1; id <= ALGORITHM_COUNT; ++id) {
        const TestVolume v(id, 200 + static_cast<uint64_t>(id));
        const RefAlgorithm ref = MakeRefAlgorithm(id, v.key.data());
        const auto headerSeed = RandomBytes(rng, 32);
        uint32_t iv[4], w[2];
        // The IV is the first 16 bytes of the seed and the whitening is bytes 8 to 15, so the two
        // overlap for 16-byte ciphers; an 8-byte cipher takes bytes 0 to 7 as its IV. No sector
        // number enters here.
        std::memcpy(iv, headerSeed.data(), 16);
        std::memcpy(w, headerSeed.data() + 8, 8);
        for (size_t length : {448u, 451u}) { // a trailing partial block is left alone
            const auto plain = RandomBytes(rng, length);
            auto data = plain, expected = plain;
            ASSERT_TRUE(EncryptHeaderArea(data.data(), length, v.keyData->keySchedule, iv, w, id));
            if (ref.mode == MODE_OUTER_CBC) {
                std::vector<const RefCipher*> cascade;
                for (const auto& c : ref.ciphers)
                    cascade.push_back(&c);
                RefCbcEncrypt(cascade, headerSeed.data(), w, expected.data(), length);
            } else {
                // The inner passes all start from the same IV and whitening, unlike those over
                // sectors, where both are derived per cipher.
                for (const auto& c : ref.ciphers)
                    RefCbcEncrypt({&c}, headerSeed.data(), w, expected.data(), length);
            }
            ASSERT_EQ(data, expected) << "algorithm " << id;
            ASSERT_TRUE(DecryptHeaderArea(data.data(), length, v.keyData->keySchedule, iv, w, id));
            ASSERT_EQ(data, plain) << "algorithm " << id;
        }
    }
}

// Serpent has 16-byte blocks, so 15 bytes is the longest buffer with no whole block in it. Having
// nothing to do counts as success and the data stays as it was, in contrast to the failures in the
// next test, which wipe the buffer.
TEST(Passes, ShortBuffersAreLeftAlone) {
    const TestVolume v(4, 3);
    uint32_t iv[4] = {1, 2, 3, 4}, w[2] = {5, 6};
    std::vector<uint8_t> data(15, 0x11);
    const auto original = data;
    EXPECT_TRUE(CbcEncryptWhitened(iv, data.data(), 0, v.keyData->keySchedule, w, 4, 0));
    EXPECT_TRUE(CbcEncryptWhitened(iv, data.data(), 15, v.keyData->keySchedule, w, 4, 0));
    EXPECT_TRUE(CbcDecryptWhitened(iv, data.data(), 15, v.keyData->keySchedule, w, 0, CIPHER_SERPENT));
    EXPECT_TRUE(EncryptHeaderArea(data.data(), 15, v.keyData->keySchedule, iv, w, 4));
    EXPECT_EQ(data, original);

    std::vector<uint8_t> sectors(1024, 0x22);
    const auto sectorsOriginal = sectors;
    EXPECT_TRUE(EncryptVolumeSectors(sectors.data(), 0, 0, v.keyData->keySchedule, v.keyData->ivSeed, 4));
    EXPECT_EQ(sectors, sectorsOriginal);
}

// A pass that cannot run fails and leaves nothing of its input: never the plaintext where
// ciphertext was asked for, nor the reverse.
TEST(Passes, UnknownAlgorithmsFailClosed) {
    const TestVolume v(4, 3);
    const TestVolume mixed(7, 4); // Blowfish then AES: no whole-row pass over one block size
    uint32_t iv[4] = {1, 2, 3, 4}, w[2] = {5, 6};
    using Pass = std::function<bool(uint8_t*, size_t)>;
    // The passes hold the volumes, iv and w by reference and run in the loop further down, while
    // these are still in scope; id is captured by value because its loop variable is gone by then.
    struct Case {
        std::string what;
        Pass pass;
    };
    std::vector<Case> cases;
    for (int32_t id : {0, -1, 14, 1000}) {
        const std::string n = " " + std::to_string(id);
        cases.push_back({"encrypt sectors" + n, [&, id](uint8_t* d, size_t len) {
                             return EncryptVolumeSectors(d, 0, len / 512, v.keyData->keySchedule,
                                                         v.keyData->ivSeed, id);
                         }});
        cases.push_back({"decrypt sectors" + n, [&, id](uint8_t* d, size_t len) {
                             return DecryptVolumeSectors(d, 0, len / 512, v.keyData->keySchedule,
                                                         v.keyData->ivSeed, id);
                         }});
        cases.push_back({"encrypt header area" + n, [&, id](uint8_t* d, size_t len) {
                             return EncryptHeaderArea(d, len, v.keyData->keySchedule, iv, w, id);
                         }});
        cases.push_back({"decrypt header area" + n, [&, id](uint8_t* d, size_t len) {
                             return DecryptHeaderArea(d, len, v.keyData->keySchedule, iv, w, id);
                         }});
        if (id != 0) // 0 selects the single cipher
            cases.push_back({"whole-row CBC" + n, [&, id](uint8_t* d, size_t len) {
                                 return CbcEncryptWhitened(iv, d, len, v.keyData->keySchedule, w, id,
                                                           CIPHER_AES);
                             }});
    }
    // A key-data block whose AES schedule was never built (round count 0).
    KeyDataPtr unscheduled(AllocKeyData());
    ASSERT_NE(unscheduled, nullptr);
    // Algorithm 9 has AES last and 11 has it first, so the refusal has to wipe the buffer wherever
    // AES stands in the row, even if another cipher could have run.
    for (int32_t id : {1, 9, 11}) { // AES; Twofish-AES; AES-Serpent
        const std::string n = " " + std::to_string(id);
        cases.push_back({"unscheduled key, encrypt sectors" + n, [&, id](uint8_t* d, size_t len) {
                             return EncryptVolumeSectors(d, 0, len / 512, unscheduled->keySchedule,
                                                         unscheduled->ivSeed, id);
                         }});
        cases.push_back({"unscheduled key, decrypt sectors" + n, [&, id](uint8_t* d, size_t len) {
                             return DecryptVolumeSectors(d, 0, len / 512, unscheduled->keySchedule,
                                                         unscheduled->ivSeed, id);
                         }});
        cases.push_back({"unscheduled key, header area" + n, [&, id](uint8_t* d, size_t len) {
                             return EncryptHeaderArea(d, len, unscheduled->keySchedule, iv, w, id);
                         }});
    }
    cases.push_back({"unknown single cipher", [&](uint8_t* d, size_t len) {
                         return CbcEncryptWhitened(iv, d, len, v.keyData->keySchedule, w, 0, 99);
                     }});
    // Algorithm 7 is valid for sectors, which it encrypts cipher by cipher. One chain over the row
    // would have to mix blocks of 8 and 16 bytes, so this call must refuse.
    cases.push_back({"whole row of mixed block sizes, encrypt", [&](uint8_t* d, size_t len) {
                         return CbcEncryptWhitened(iv, d, len, mixed.keyData->keySchedule, w, 7, 0);
                     }});
    cases.push_back({"whole row of mixed block sizes, decrypt", [&](uint8_t* d, size_t len) {
                         return CbcDecryptWhitened(iv, d, len, mixed.keyData->keySchedule, w, 7, 0);
                     }});
    for (const Case& c : cases) {
        // Two sectors of a pattern that runs through all 256 byte values, since 13 is odd. Just 4
        // of the 1024 bytes are zero beforehand, so a wipe cannot be mistaken for old content.
        std::vector<uint8_t> buffer(1024);
        for (size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = static_cast<uint8_t>(i * 13 + 1);
        EXPECT_FALSE(c.pass(buffer.data(), buffer.size())) << c.what;
        EXPECT_EQ(buffer, std::vector<uint8_t>(1024, 0)) << c.what << ": the input is wiped";
    }

    // The cipher functions cannot know an unknown cipher's block size: they refuse and
    // touch nothing.
    uint8_t block[16] = {1, 2, 3, 4};
    // 64 bytes are enough here because the ids below must be refused before the schedule is
    // written. block serves both as data and as key.
    uint8_t schedule[64] = {};
    for (int32_t id : {0, 8, -1, 100}) {
        EXPECT_FALSE(EncryptCipherBlocks(id, block, 1, schedule)) << id;
        EXPECT_FALSE(DecryptCipherBlock(id, block, schedule)) << id;
        EXPECT_FALSE(ScheduleCipherKey(id, block, schedule)) << id;
    }
    // A known cipher with an unbuilt schedule is refused too, and at this level the block is left
    // alone; the wiping is done by the passes tested above.
    EXPECT_FALSE(EncryptCipherBlocks(CIPHER_AES, block, 1, unscheduled->keySchedule));
    EXPECT_FALSE(DecryptCipherBlocks(CIPHER_AES, block, 1, unscheduled->keySchedule));
    EXPECT_EQ(block[0], 1);
    EXPECT_FALSE(ScheduleAlgorithmKeys(14, v.key.data(), v.keyData->keySchedule));
}

// Several threads encrypting and decrypting with one key-data block at once give the
// results of a single thread.
TEST(Sectors, ConcurrentUseOfOneKeyDataBlock) {
    // One id for each mode: plain CBC, inner-CBC and outer-CBC.
    for (int32_t id : {1, 8, 10}) {
        const TestVolume v(id, 9);
        std::mt19937_64 rng(static_cast<uint64_t>(id));
        constexpr int kThreads = 8;
        constexpr uint64_t kSectors = 64;
        std::vector<std::vector<uint8_t>> plain, expected, actual;
        // Plaintexts and expected ciphertexts are made on this thread first, and the vectors reach
        // their final size before the threads start, so no element moves while they run. Thread t
        // works on sectors 1000t to 1000t + 63.
        for (int t = 0; t < kThreads; ++t) {
            plain.push_back(RandomBytes(rng, 512 * kSectors));
            expected.push_back(plain.back());
            v.Encrypt(expected.back().data(), 1000u * static_cast<uint64_t>(t), kSectors);
            actual.push_back(plain.back());
        }
        std::vector<std::thread> threads;
        // Each thread writes its own element, so no lock is needed. The elements are int because
        // vector<bool> packs neighbours together, where such writes would race.
        std::vector<int> restored(kThreads, 0);
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < 20; ++round) {
                    auto data = plain[static_cast<size_t>(t)];
                    v.Encrypt(data.data(), 1000u * static_cast<uint64_t>(t), kSectors);
                    // The ciphertext of the last round is what gets compared after the joins;
                    // restored counts the rounds whose decryption gave back the plaintext, so it
                    // must reach 20.
                    actual[static_cast<size_t>(t)] = data;
                    v.Decrypt(data.data(), 1000u * static_cast<uint64_t>(t), kSectors);
                    restored[static_cast<size_t>(t)] += data == plain[static_cast<size_t>(t)];
                }
            });
        for (auto& th : threads)
            th.join();
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(actual[static_cast<size_t>(t)], expected[static_cast<size_t>(t)]);
            EXPECT_EQ(restored[static_cast<size_t>(t)], 20);
        }
    }
}

// The Python reference (zlib's CRC-32, OpenSSL's ciphers through ctypes) for the
// algorithms it can key: single ciphers in mode 1 and the Blowfish/AES inner-CBC cascade.
TEST(Sectors, MatchThePythonReference) {
    if (!hv::testing::HaveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
    const std::string script = std::string(HV_SOURCE_DIR) + "/volume/tests/crypto_sector_reference.py";
    std::mt19937_64 rng(77);
    std::string jobs, expected;
    for (int32_t id : {1, 2, 3, 5, 7}) {
        const TestVolume v(id, 300 + static_cast<uint64_t>(id));
        // Three sectors from here are 0xFFFFFFFE, 0xFFFFFFFF and 0x100000000, so the run crosses
        // the 32-bit edge.
        const uint64_t first = 0xFFFFFFFEull;
        const auto plain = RandomBytes(rng, 512 * 3);
        auto data = plain;
        v.Encrypt(data.data(), first, 3);
        // One job per line: kind, algorithm id, key, seed, first sector and plaintext, with the
        // byte strings in hex. The key goes out at its full 128 bytes, so the 24 that Triple DES
        // reads are included. The answers are compared as one text, so jobs and expected must grow
        // in the same order.
        jobs += "sectors " + std::to_string(id) + " " + ToHex(v.key) + " " + ToHex(v.seed) + " " +
                std::to_string(first) + " " + ToHex(plain) + "\n";
        expected += ToHex(data) + "\n";

        const auto headerSeed = RandomBytes(rng, 32);
        const auto header = RandomBytes(rng, 448);
        uint32_t iv[4], w[2];
        // Same split of the seed as in the HeaderArea test. The job line carries the seed whole
        // and has no sector number.
        std::memcpy(iv, headerSeed.data(), 16);
        std::memcpy(w, headerSeed.data() + 8, 8);
        data = header;
        ASSERT_TRUE(EncryptHeaderArea(data.data(), 448, v.keyData->keySchedule, iv, w, id));
        jobs += "header " + std::to_string(id) + " " + ToHex(v.key) + " " + ToHex(headerSeed) + " " +
                ToHex(header) + "\n";
        expected += ToHex(data) + "\n";
    }
    const std::string jobFile = hv::testing::MakeTempDir("reference") + "/jobs";
    // The unnamed stream closes at the end of this statement, which flushes the jobs before the
    // script reads the file.
    std::ofstream(jobFile) << jobs;
    std::string output;
    ASSERT_EQ(hv::testing::RunCommand({"python3", script, "batch", jobFile}, &output), 0) << output;
    EXPECT_EQ(output, expected);
}

} // namespace
