// Hashes, HMACs and PBKDF2 against published vectors, OpenSSL and Python's hashlib.
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ripemd.h>
#include <openssl/sha.h>

#include "platform/testing/sandbox.h"
#include "volume/hashes.h"
#include "volume/tests/crypto_test_util.h"

using crypto_test::Hex;
using crypto_test::RandomBytes;
using crypto_test::ToHex;

namespace {

// Hashes the message through the incremental calls and returns the digest as 40 hex digits. The
// step is size / pieces + 1, so it is never zero and the last piece is the short one: 56 bytes in
// 3 pieces go in as 19, 19 and 18. The piece count is an upper bound on the updates; "abc" with 3
// gives a step of 2 and just two calls, and an empty message goes straight from init to final.
std::string Sha1Hex(const std::string& message, size_t pieces = 1) {
    Sha1Context c;
    sha1Init(&c);
    // Feeding the message in uneven pieces exercises the buffering.
    const size_t step = message.size() / pieces + 1;
    for (size_t i = 0; i < message.size(); i += step)
        sha1Update(&c, message.data() + i, std::min(step, message.size() - i));
    uint8_t digest[20];
    sha1Final(digest, &c);
    return ToHex(digest, 20);
}

// Splits the message the same way as Sha1Hex, so both hashes meet their buffer with the same
// pattern of updates. RIPEMD-160 shares SHA-1's 64-byte block and 20-byte digest.
std::string Ripemd160Hex(const std::string& message, size_t pieces = 1) {
    Ripemd160Context c;
    ripemd160Init(&c);
    const size_t step = message.size() / pieces + 1;
    for (size_t i = 0; i < message.size(); i += step)
        ripemd160Update(&c, message.data() + i, std::min(step, message.size() - i));
    uint8_t digest[20];
    ripemd160Final(digest, &c);
    return ToHex(digest, 20);
}

// 56 bytes, or 448 bits: with the 0x80 byte and the 8-byte length the message needs 65 bytes, one
// more than a block holds, so the padding spills into a second block.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// A million bytes is exactly 15625 blocks of 64, so the data ends on a block edge and the padding
// needs a block of its own.
const std::string kMillion(1000000, 'a');

TEST(Sha1, PublishedVectors) {
    // One piece hands the message over whole; 3 and 7 make the million bytes arrive in chunks of
    // 333334 and 142858, neither a multiple of 64, so the buffer holds a partial block between
    // updates.
    for (size_t pieces : {1, 3, 7}) {
        EXPECT_EQ(Sha1Hex("", pieces), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
        EXPECT_EQ(Sha1Hex("abc", pieces), "a9993e364706816aba3e25717850c26c9cd0d89d");
        EXPECT_EQ(Sha1Hex(k448, pieces), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
        EXPECT_EQ(Sha1Hex(kMillion, pieces), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    }
}

// The context holds chaining state and message bytes, so sha1Final has to wipe it once the digest
// is out. Reading the struct as raw bytes covers the whole object without naming its fields. A
// context wiped like this needs sha1Init before it can be used again.
TEST(Sha1, FinalClearsContext) {
    Sha1Context c;
    sha1Init(&c);
    sha1Update(&c, "abc", 3);
    uint8_t digest[20];
    sha1Final(digest, &c);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&c);
    for (size_t i = 0; i < sizeof(c); ++i)
        ASSERT_EQ(p[i], 0);
}

TEST(Ripemd160, PublishedVectors) {
    for (size_t pieces : {1, 3, 7}) {
        EXPECT_EQ(Ripemd160Hex("", pieces), "9c1185a5c5e9fc54612808977ee8f548b2258d31");
        EXPECT_EQ(Ripemd160Hex("abc", pieces), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
        EXPECT_EQ(Ripemd160Hex("message digest", pieces), "5d0689ef49d2fae572b881b123a85ffa21595f36");
        EXPECT_EQ(Ripemd160Hex(k448, pieces), "12a053384a9c0c88e405a06c27dcf49ada62eb2b");
        EXPECT_EQ(Ripemd160Hex(kMillion, pieces), "52783243c1697bdbe16d37f97f68f08325dc1528");
    }
}

// The raw compression functions against OpenSSL's exported ones, on random states and
// blocks (also the portable SHA-1 path against the one the CPU gets).
TEST(Transforms, MatchOpenSsl) {
    // A fixed seed gives the 200 trials the same states and blocks on each run, so a failure can
    // be reproduced.
    std::mt19937_64 rng(21);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    for (int trial = 0; trial < 200; ++trial) {
        const auto block = RandomBytes(rng, 64);
        // Random chaining values rather than the standard initial ones, so the compression is
        // tested in states like those in the middle of a message.
        uint32_t state[5];
        for (auto& w : state)
            w = static_cast<uint32_t>(rng());

        // SHA1_Init fills in the rest of the OpenSSL context; the five state words are then
        // replaced, so SHA1_Transform starts from the same point as our functions.
        SHA_CTX sha;
        SHA1_Init(&sha);
        sha.h0 = state[0], sha.h1 = state[1], sha.h2 = state[2], sha.h3 = state[3], sha.h4 = state[4];
        SHA1_Transform(&sha, block.data());
        uint32_t ours[5], portable[5];
        // The transforms update the state in place, so each implementation gets its own copy and
        // state stays intact for the RIPEMD-160 half below.
        std::memcpy(ours, state, sizeof(ours));
        std::memcpy(portable, state, sizeof(portable));
        sha1Transform(ours, block.data());
        sha1TransformPortable(portable, block.data());
        const uint32_t expected[5] = {sha.h0, sha.h1, sha.h2, sha.h3, sha.h4};
        ASSERT_EQ(0, std::memcmp(ours, expected, sizeof(ours)));
        ASSERT_EQ(0, std::memcmp(portable, expected, sizeof(ours)));

        RIPEMD160_CTX rmd;
        RIPEMD160_Init(&rmd);
        rmd.A = state[0], rmd.B = state[1], rmd.C = state[2], rmd.D = state[3], rmd.E = state[4];
        RIPEMD160_Transform(&rmd, block.data());
        // ours is refilled from state because the SHA-1 transform has overwritten it.
        std::memcpy(ours, state, sizeof(ours));
        ripemd160Transform(ours, block.data());
        const uint32_t expectedRmd[5] = {rmd.A, rmd.B, rmd.C, rmd.D, rmd.E};
        ASSERT_EQ(0, std::memcmp(ours, expectedRmd, sizeof(ours)));
    }
#pragma GCC diagnostic pop
}

// One key and message with the expected digest under both hashes. Key and data are std::string so
// that their length travels with them whatever bytes they hold; the digests are lowercase hex, as
// ToHex returns them.
struct HmacCase {
    std::string key;
    std::string data;
    const char* sha1;
    const char* ripemd160;
};

std::string Bytes(size_t n, uint8_t value) {
    return std::string(n, static_cast<char>(value));
}

// Bytes 0x01 up to n; Counting(25) is the key 0x01 to 0x19 of the fourth case.
std::string Counting(size_t n) {
    std::string s;
    for (size_t i = 1; i <= n; ++i)
        s += static_cast<char>(i);
    return s;
}

// RFC 2202 (HMAC-SHA-1) and RFC 2286 (HMAC-RIPEMD-160): the same seven keys and messages.
const HmacCase kHmacCases[] = {
    {Bytes(20, 0x0B), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00",
     "24cb4bd67d20fc1a5d2ed7732dcc39377f0a5668"},
    {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
     "dda6c0213a485a9e24f4742064a7f033b43c4069"},
    {Bytes(20, 0xAA), Bytes(50, 0xDD), "125d7342b9ac11cd91a39af48aa17b4f63f175d3",
     "b0b105360de759960ab4f35298e116e295d8e7c1"},
    {Counting(25), Bytes(50, 0xCD), "4c9007f4026250c6bc8414f9bf50c86c2d7235da",
     "d5ca862f4d21d5e610e18b4cf1beb97a4365ecf4"},
    {Bytes(20, 0x0C), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04",
     "7619693978f91d90539ae786500ff3d8e0518e39"},
    {Bytes(80, 0xAA), "Test Using Larger Than Block-Size Key - Hash Key First",
     "aa4ae5e15272d00e95705637ce8a3b55ed402112", "6466ca07ac5eac29e1bd523e5ada7605b791fd8b"},
    {Bytes(80, 0xAA), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
     "e8e99d0f45237d786d6bbaa7965c7808bbff1a91", "69ea60798d71616cce5fd0871e23754cd75d5a0a"},
};

TEST(Hmac, PublishedVectors) {
    // HMAC replaces a key longer than the 64-byte block by its hash, which the two 80-byte keys
    // reach; the shorter ones are padded with zeros.
    for (const auto& c : kHmacCases) {
        uint8_t out[20];
        HmacSha1(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out, 20);
        EXPECT_EQ(ToHex(out, 20), c.sha1) << c.data;
        HmacRipemd160(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out);
        EXPECT_EQ(ToHex(out, 20), c.ripemd160) << c.data;
    }
    // HmacSha1 writes only the requested prefix.
    uint8_t out[20];
    // The 0xEE fill shows which bytes were written: 12 requested bytes give 24 hex digits, the
    // start of the full digest for the same key, and the 8 bytes behind them must still hold the
    // marker.
    std::memset(out, 0xEE, sizeof(out));
    HmacSha1("Jefe", 4, "what do ya want for nothing?", 28, out, 12);
    EXPECT_EQ(ToHex(out, 12), "effcdf6ae5eb2fa2d27416d5");
    for (int i = 12; i < 20; ++i)
        EXPECT_EQ(out[i], 0xEE);
}

// Empty keys, keys of 64 and 65 bytes (the edge of hashing the key) and random data,
// against OpenSSL's HMAC.
TEST(Hmac, MatchesOpenSslAtKeyLengthEdges) {
    std::mt19937_64 rng(4);
    // The data length grows with the key, from 100 to 300 bytes, so the place where the message
    // ends within its last block varies too.
    for (size_t keyLength : {0, 1, 63, 64, 65, 200}) {
        const auto key = RandomBytes(rng, keyLength + 1); // non-null pointer for length 0
        const auto data = RandomBytes(rng, 100 + keyLength);
        uint8_t ours[20], theirs[20];
        unsigned length = 0;
        HmacSha1(key.data(), keyLength, data.data(), data.size(), ours, 20);
        HMAC(EVP_sha1(), key.data(), static_cast<int>(keyLength), data.data(), data.size(), theirs, &length);
        ASSERT_EQ(ToHex(ours, 20), ToHex(theirs, 20)) << keyLength;
        HmacRipemd160(key.data(), keyLength, data.data(), data.size(), ours);
        HMAC(EVP_ripemd160(), key.data(), static_cast<int>(keyLength), data.data(), data.size(), theirs,
             &length);
        ASSERT_EQ(ToHex(ours, 20), ToHex(theirs, 20)) << keyLength;
    }
}

// RFC 6070 (the 2^24-iteration case is left out for time).
TEST(Pbkdf2, Rfc6070Sha1) {
    // The hex length sets how much key is derived: 40 digits ask for one block of 20 bytes, 50
    // digits for 25 bytes, meaning a second block cut to 5, and 32 digits for a block cut to 16.
    // The last case has a zero byte inside password and salt, so both are built with explicit
    // lengths.
    const struct {
        std::string password, salt;
        int iterations;
        const char* expected;
    } cases[] = {
        {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const auto& c : cases) {
        const size_t length = std::strlen(c.expected) / 2;
        // Four marker bytes sit behind the requested length to catch a final block that is copied
        // whole instead of cut.
        std::vector<uint8_t> out(length + 4, 0xEE);
        DeriveKeySha1(c.password.data(), c.password.size(), c.salt.data(), c.salt.size(), c.iterations,
                      out.data(), length);
        EXPECT_EQ(ToHex(out.data(), length), c.expected);
        for (size_t i = length; i < out.size(); ++i)
            EXPECT_EQ(out[i], 0xEE) << "wrote past the requested length";
    }
    // One block directly; an iteration count below 1 behaves as 1.
    uint8_t block[20];
    // The last argument is the block index, which counts from 1. A 20-byte key is block 1 alone,
    // so the digest has to be the one-iteration result of the first case.
    Pbkdf2Sha1Block("password", 8, "salt", 4, 0, block, 1);
    EXPECT_EQ(ToHex(block, 20), "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6");
}

// Both PRFs at the output lengths that matter (1 byte, one block, the 152-byte header key,
// 255 whole blocks) with 2000 iterations, against OpenSSL's PKCS5_PBKDF2_HMAC; passwords
// empty, ordinary and longer than a block.
TEST(Pbkdf2, MatchesOpenSslForBothPrfs) {
    std::mt19937_64 rng(8);
    const auto salt = RandomBytes(rng, 64);
    const std::string passwords[] = {"", "correct horse battery staple", std::string(100, 'p')};
    for (const auto& password : passwords) {
        // 152 bytes are seven blocks and 12 bytes of an eighth. 5100 is 255 blocks, the largest
        // count at which an index kept in one byte still equals the four-byte index of the
        // standard.
        for (size_t length : {1, 20, 152, 5100}) {
            // 28 is the length of the middle password.
            if (length == 5100 && password.size() != 28) continue; // the long output once is enough
            for (int prf = 1; prf <= 2; ++prf) {
                std::vector<uint8_t> ours(length), theirs(length);
                const char* pw = password.empty() ? "" : password.data();
                // prf 1 is HMAC-SHA-1 and 2 is HMAC-RIPEMD-160; the same number picks the matching
                // OpenSSL digest below.
                if (prf == 1)
                    DeriveKeySha1(pw, password.size(), salt.data(), salt.size(), 2000, ours.data(), length);
                else
                    DeriveKeyRipemd160(pw, password.size(), salt.data(), salt.size(), 2000, ours.data(),
                                       length);
                ASSERT_EQ(PKCS5_PBKDF2_HMAC(pw, static_cast<int>(password.size()), salt.data(),
                                            static_cast<int>(salt.size()), 2000,
                                            prf == 1 ? EVP_sha1() : EVP_ripemd160(), static_cast<int>(length),
                                            theirs.data()),
                          1);
                ASSERT_EQ(ours, theirs)
                    << "prf " << prf << " length " << length << " password " << password.size();
            }
        }
    }
}

// Only the low byte of the block index is written: block 257 is block 1. A zero-length
// request writes nothing.
TEST(Pbkdf2, BlockIndexLowByteAndEmptyRequest) {
    // 257 is 0x101, whose low byte is 1, so both calls hash the same salt and index.
    uint8_t a[20], b[20];
    Pbkdf2Ripemd160Block("pw", 2, "salt", 4, 10, a, 1);
    Pbkdf2Ripemd160Block("pw", 2, "salt", 4, 10, b, 257);
    EXPECT_EQ(ToHex(a, 20), ToHex(b, 20));
    uint8_t out[20];
    std::memset(out, 0xEE, sizeof(out));
    DeriveKeySha1("pw", 2, "salt", 4, 10, out, 0);
    for (uint8_t v : out)
        EXPECT_EQ(v, 0xEE);
    // Salts longer than the original 124-byte working buffer are handled whole.
    const std::string salt(300, 's');
    // Forty bytes take two blocks, so the index has to land right behind the 300th salt byte
    // twice, once as 1 and once as 2.
    uint8_t ours[40], theirs[40];
    DeriveKeyRipemd160("pw", 2, salt.data(), salt.size(), 3, ours, 40);
    PKCS5_PBKDF2_HMAC("pw", 2, reinterpret_cast<const uint8_t*>(salt.data()), 300, 3, EVP_ripemd160(), 40,
                      theirs);
    EXPECT_EQ(ToHex(ours, 40), ToHex(theirs, 40));
}

// Python's hashlib as a third, independent reference.
TEST(Pbkdf2, MatchesPythonHashlib) {
    if (!hv::testing::HaveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
    // The doubled backslashes leave the escapes for Python to read. Two lines come back, one per
    // hash; hashlib raises ValueError for a digest it does not offer, and the script then prints a
    // fixed word so that the SHA-1 line can still be compared.
    const char* script = "import hashlib\n"
                         "pw=b'p\\xe4ssw\\x00rd'; salt=bytes(range(64))\n"
                         "print(hashlib.pbkdf2_hmac('sha1', pw, salt, 2000, 152).hex())\n"
                         "try:\n"
                         "  print(hashlib.pbkdf2_hmac('ripemd160', pw, salt, 2000, 152).hex())\n"
                         "except ValueError:\n"
                         "  print('unavailable')\n";
    std::string output;
    ASSERT_EQ(hv::testing::RunCommand({"python3", "-c", script}, &output), 0) << output;
    // The explicit length of 8 keeps the zero byte and the two letters after it. The salt below
    // repeats Python's bytes(range(64)), the values 0 to 63.
    const std::string password("p\xe4ssw\0rd", 8);
    uint8_t salt[64];
    for (int i = 0; i < 64; ++i)
        salt[i] = static_cast<uint8_t>(i);
    uint8_t key[152];
    DeriveKeySha1(password.data(), password.size(), salt, 64, 2000, key, 152);
    std::string expected = ToHex(key, 152) + "\n";
    DeriveKeyRipemd160(password.data(), password.size(), salt, 64, 2000, key, 152);
    const std::string ripemd = ToHex(key, 152);
    // If Python has no RIPEMD-160, the expected text takes the same word, which leaves the SHA-1
    // key as the part under test.
    if (output.find("unavailable") == std::string::npos)
        expected += ripemd + "\n";
    else
        expected += "unavailable\n";
    EXPECT_EQ(output, expected);
}

} // namespace
