/*
 * Checks the block cipher selector and its key derivation against outside references: published
 * vectors, OpenSSL's library and command line, and Python. The helpers build byte buffers from hex
 * text or counting patterns, run one encryption through a fresh selector and return the result as
 * hex text, so that answers compare as strings. A selector receives its parameters, then the key,
 * then the data before it encrypts, while decryption takes the cipher text as an argument. Tests
 * that need an outside program or OpenSSL's legacy provider skip themselves when it is absent.
 */
#include "certificates/engine_block_cipher_selector.h"

#include "platform/testing/sandbox.h"

#include <cryptopp/cryptlib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// An empty buffer is handled apart, so no iterator range is built from its data pointer.
std::vector<BYTE> Bytes(const CByteBuffer& b) {
    return b.GetLength() ? std::vector<BYTE>(b.GetData(), b.GetData() + b.GetLength()) : std::vector<BYTE>{};
}

// Empty text skips the parser and gives an empty buffer. A parse failure is recorded without
// stopping the test, and the buffer is returned in either case.
CByteBuffer FromHex(std::string hex) {
    CByteBuffer b;
    if (!hex.empty()) {
        EXPECT_TRUE(b.FromHex(hex.data()));
    }
    return b;
}

std::string ToHex(const CByteBuffer& b) {
    std::string s;
    b.ToHex(s);
    return s;
}

// Gives n bytes that count up from start, so that swapped, shifted or dropped bytes show in a
// comparison. Counting(3, 0x10) is 10 11 12; past FF the cast wraps the value round to 00.
CByteBuffer Counting(DWORD n, BYTE start = 0) {
    CByteBuffer b(n, false);
    for (DWORD i = 0; i < n; ++i)
        b.GetData()[i] = static_cast<BYTE>(start + i);
    return b;
}

// Returns void because ASSERT_TRUE leaves the function with a plain return. That return ends only
// this helper, so a caller that must stop as well wraps the call in ASSERT_NO_FATAL_FAILURE.
void EncryptInto(int32_t type, int32_t keyCode, const CByteBuffer& key, const CByteBuffer& data,
                 CByteBuffer& out) {
    CBlockCipherSelector s;
    s.SetParams(type, keyCode);
    s.SetKey(key);
    s.SetData(data);
    ASSERT_TRUE(s.Encrypt(out));
}

std::string Encrypt(int32_t type, int32_t keyCode, const CByteBuffer& key, const CByteBuffer& data) {
    CByteBuffer out;
    EncryptInto(type, keyCode, key, data, out); // a failure is recorded; the caller goes on
    return ToHex(out);
}

// Published single-block vectors: FIPS-197 C.3, the DES worked example, the NIST SP 800-67
// Triple DES example, the Twofish and RC6 submission vectors.
TEST(BlockCipherSelector, PublishedVectors) {
    // Hex fields are written in upper case because they are compared as text with what ToHex
    // returns.
    struct Case {
        const char* name;
        int32_t type;
        int32_t keyCode;
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {"AES-256", BCS_RIJNDAEL, BCS_KEY_256,
         "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
         "00112233445566778899AABBCCDDEEFF", "8EA2B7CA516745BFEAFC49904B496089"},
        {"AES-128", BCS_RIJNDAEL, BCS_KEY_128, "000102030405060708090A0B0C0D0E0F",
         "00112233445566778899AABBCCDDEEFF", "69C4E0D86A7B0430D8CDB78070B4C55A"},
        {"3DES", BCS_DES_EDE3, BCS_KEY_192, "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123",
         "5468652071756663", "A826FD8CE53B855F"},
        {"Twofish-256", BCS_TWOFISH, BCS_KEY_256,
         "0000000000000000000000000000000000000000000000000000000000000000",
         "00000000000000000000000000000000", "57FF739D4DC92C1BD7FC01700CC8216F"},
        {"RC6-128", BCS_RC6, BCS_KEY_128, "00000000000000000000000000000000",
         "00000000000000000000000000000000", "8FC3A53656B1F778C129DF4E9848A41E"},
        {"RC6-256", BCS_RC6_20, BCS_KEY_256,
         "0123456789ABCDEF0112233445566778899AABBCCDDEEFF01032547698BADCFE",
         "02132435465768798A9BACBDCEDFE0F1", "C8241816F0D7E48920AD16A1674E5D48"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CByteBuffer key = FromHex(c.key);
        EXPECT_EQ(Encrypt(c.type, c.keyCode, key, FromHex(c.plain)), c.cipher);

        // A second selector that never sees SetData proves that decryption depends on the
        // parameters, the key and its argument, and on nothing left over from the encryption.
        CBlockCipherSelector s;
        s.SetParams(c.type, c.keyCode);
        s.SetKey(key);
        CByteBuffer plain;
        ASSERT_TRUE(s.Decrypt(FromHex(c.cipher), plain));
        EXPECT_EQ(ToHex(plain), c.plain);
    }
}

// OpenSSL's own ECB implementations as a second opinion over several blocks, including the
// ciphers whose key or parameters the published vectors above do not cover.
TEST(BlockCipherSelector, MatchesOpenSslOverSeveralBlocks) {
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider by name stops OpenSSL from loading the default one by itself, so it is
    // loaded explicitly; without it the AES and Triple DES lookups could fail.
    OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    if (!legacy) GTEST_SKIP() << "OpenSSL's legacy provider (DES, RC2, Blowfish) is not installed";
    struct Case {
        const char* name;
        int32_t type;
        int32_t keyCode;
        const EVP_CIPHER* (*cipher)();
        // Effective key bits for RC2; 0 leaves the context as it is.
        int rc2Bits;
    };
    const Case cases[] = {
        {"DES", BCS_DES, BCS_KEY_128, EVP_des_ecb, 0}, // refused below: DES takes 8 bytes
        {"3DES three keys", BCS_DES_EDE3, BCS_KEY_192, EVP_des_ede3_ecb, 0},
        {"3DES two keys", BCS_DES_EDE2, BCS_KEY_128, EVP_des_ede_ecb, 0},
        {"RC2 1024", BCS_RC2, BCS_KEY_128, EVP_rc2_ecb, 1024},
        {"AES-192", BCS_RIJNDAEL, BCS_KEY_192, EVP_aes_192_ecb, 0},
        {"Blowfish 128", BCS_BLOWFISH, BCS_KEY_128, EVP_bf_ecb, 0},
        {"Blowfish 448", BCS_BLOWFISH, BCS_KEY_448, EVP_bf_ecb, 0},
    };
    // 56 bytes serve the longest case, Blowfish with 448 bits; shorter keys are a prefix of the
    // same buffer.
    const CByteBuffer key = Counting(56, 0x31);
    // 48 bytes are three 16-byte blocks or six 8-byte ones, so no case needs filling and both
    // sides see identical input.
    const CByteBuffer data = Counting(48, 0x80);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t keyBytes = CBlockCipherSelector::KeyBytes(c.keyCode);
        // This row checks an exception, not a false return: 16 key bytes reach a cipher that takes
        // 8. The loop moves on before the row's OpenSSL cipher is used.
        if (c.type == BCS_DES) {
            CBlockCipherSelector s;
            s.SetParams(c.type, c.keyCode);
            s.SetKey(key);
            s.SetData(data);
            CByteBuffer out;
            EXPECT_THROW(s.Encrypt(out), CryptoPP::Exception) << "the cipher library refuses the key length";
            continue;
        }
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // The first call sets just the cipher. Key length and RC2 bits have to be in place before
        // the second call supplies the key, because the key schedule is computed from them.
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, c.cipher(), nullptr, nullptr, nullptr), 1);
        ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(keyBytes)), 1);
        if (c.rc2Bits) {
            ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, c.rc2Bits, nullptr), 1);
        }
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.GetData(), nullptr), 1);
        // With padding off, the output is as long as the input and the update call delivers all 48
        // bytes, so no final call is needed.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        std::vector<BYTE> expected(data.GetLength());
        int n = 0;
        ASSERT_EQ(
            EVP_EncryptUpdate(ctx, expected.data(), &n, data.GetData(), static_cast<int>(data.GetLength())),
            1);
        EVP_CIPHER_CTX_free(ctx);

        // Wrapped in a buffer so that both sides go through the same ToHex and agree on letter
        // case.
        CByteBuffer want(static_cast<DWORD>(expected.size()), expected.data(), false);
        EXPECT_EQ(Encrypt(c.type, c.keyCode, key, data), ToHex(want));
    }
    OSSL_PROVIDER_unload(legacy);
    if (deflt) OSSL_PROVIDER_unload(deflt);
}

// The openssl command line decrypts what the selector encrypted (AES-256, ECB, no padding);
// the selector fills the short last block with zero bytes.
TEST(BlockCipherSelector, OpenSslCommandLineReadsTheOutput) {
    if (!hv::testing::HaveProgram("openssl")) GTEST_SKIP() << "no openssl program";
    const CByteBuffer key = Counting(32, 7);
    // 20 bytes are one full block and 4 bytes of a second, so the selector has to add 12 zero
    // bytes to reach 32.
    const CByteBuffer data = Counting(20, 0x40);
    CByteBuffer out;
    ASSERT_NO_FATAL_FAILURE(EncryptInto(BCS_RIJNDAEL, BCS_KEY_256, key, data, out));
    ASSERT_EQ(out.GetLength(), 32u);

    const std::string dir = hv::testing::MakeTempDir("enc");
    {
        // The inner scope closes the stream, which flushes the file before openssl opens it.
        std::ofstream f(dir + "/in.bin", std::ios::binary);
        f.write(reinterpret_cast<const char*>(out.GetData()), out.GetLength());
    }
    // Without -nopad openssl would look for its own padding in the last block and reject the zero
    // bytes. ECB needs no initialization vector, so the key is the sole secret argument.
    ASSERT_EQ(hv::testing::RunCommand({"openssl", "enc", "-d", "-aes-256-ecb", "-nopad", "-K", ToHex(key),
                                       "-in", dir + "/in.bin", "-out", dir + "/out.bin"}),
              0);
    std::ifstream f(dir + "/out.bin", std::ios::binary);
    // The extra parentheses round the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<BYTE> plain((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<BYTE> expected = Bytes(data);
    expected.resize(32, 0);
    EXPECT_EQ(plain, expected);
}

// Runs the cipher types 0 to 9, except DES, through lengths around the block boundary. One
// selector per type is reused for every length, so SetData must fully replace the earlier data.
TEST(BlockCipherSelector, WholeBlocksAndRoundTrips) {
    const CByteBuffer key = Counting(56, 1);
    for (int32_t type = 0; type <= 9; ++type) {
        SCOPED_TRACE(type);
        // A key length each cipher takes: 24 bytes for three-key Triple DES, 16 otherwise.
        const int32_t code = type == BCS_DES_EDE3 ? BCS_KEY_192 : BCS_KEY_128;
        CBlockCipherSelector s;
        s.SetParams(type, code);
        // DES takes exactly 8 key bytes, which no key code gives (see the OpenSSL test).
        if (type == BCS_DES) continue;
        s.SetKey(key);
        const uint32_t b = CBlockCipherSelector::BlockSize(type);
        // Covers nothing, a single byte, one byte either side of a full block, the full block
        // itself and several blocks.
        for (DWORD n : {0u, 1u, b - 1, b, b + 1, 3 * b}) {
            const CByteBuffer data = Counting(n, 0x55);
            s.SetData(data);
            CByteBuffer cipher, plain;
            ASSERT_TRUE(s.Encrypt(cipher));
            // The length is rounded up to whole blocks: with b = 16, n = 17 gives (17 + 15) / 16 *
            // 16 = 32, n = 16 stays 16 and n = 0 stays 0.
            EXPECT_EQ(cipher.GetLength(), (n + b - 1) / b * b) << n;
            ASSERT_TRUE(s.Decrypt(cipher, plain));
            ASSERT_EQ(plain.GetLength(), cipher.GetLength());
            // The decrypted text may be longer than the expected data because of the filling, and
            // the comparison must still succeed.
            EXPECT_TRUE(s.DecryptAndCompare(cipher, data));
            // Rounding up adds at most b - 1 bytes, so b + 1 extra bytes are certain to exceed the
            // decrypted length. With b = 16 and n = 1, 18 bytes are expected but 16 come back.
            CByteBuffer longer = data;
            longer.Append(b + 1, nullptr);
            EXPECT_FALSE(s.DecryptAndCompare(cipher, longer)) << "expected longer than the result";
        }
    }
}

TEST(BlockCipherSelector, KeysAndParameters) {
    const CByteBuffer key32 = Counting(32, 0xA0);
    const CByteBuffer data = Counting(20, 3);

    // Types 3 and 9 are the same cipher.
    EXPECT_EQ(Encrypt(BCS_RC6, BCS_KEY_256, key32, data), Encrypt(BCS_RC6_20, BCS_KEY_256, key32, data));
    // Code 4 takes the first 24 bytes of a 32-byte source.
    EXPECT_EQ(Encrypt(BCS_RIJNDAEL, BCS_KEY_192, key32, data),
              Encrypt(BCS_RIJNDAEL, BCS_KEY_192, CByteBuffer(24, key32.GetData(), false), data));
    // Blowfish encrypts 16 bytes into exactly 16.
    EXPECT_EQ(Encrypt(BCS_BLOWFISH, BCS_KEY_128, key32, Counting(16)).size(), 32u);

    // Holds a pointer to the key, so the buffers it names must outlive the table.
    struct Refused {
        int32_t type;
        int32_t code;
        const CByteBuffer* key;
    };
    // 15 bytes are one short of what the 128-bit key code needs.
    const CByteBuffer empty, short15 = Counting(15);
    // The first rows vary the key code, the next two the key, and the last two use types just
    // outside the range 0 to 9. Each row has a single bad value, so the refusal can be traced to
    // it.
    const Refused refused[] = {
        {BCS_RIJNDAEL, 2, &key32},
        {BCS_RIJNDAEL, 0, &key32},
        {BCS_RIJNDAEL, -1, &key32},
        {BCS_RIJNDAEL, BCS_KEY_128, &empty},
        {BCS_RIJNDAEL, BCS_KEY_128, &short15},
        {10, BCS_KEY_128, &key32},
        {-1, BCS_KEY_128, &key32},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(testing::Message() << r.type << "/" << r.code << "/" << r.key->GetLength());
        CBlockCipherSelector s;
        s.SetParams(r.type, r.code);
        s.SetKey(*r.key);
        s.SetData(data);
        // Starts with four bytes, so a length of 0 afterwards proves that a refusal clears the
        // output.
        CByteBuffer out = Counting(4);
        EXPECT_FALSE(s.Encrypt(out));
        EXPECT_EQ(out.GetLength(), 0u);
        // 16 bytes are whole blocks for ciphers of 8- or 16-byte blocks, so the refusal does not
        // hinge on the input's length.
        EXPECT_FALSE(s.Decrypt(Counting(16), out));
        EXPECT_EQ(out.GetLength(), 0u);
    }

    // AlignLength rounds its argument up in place to the block size of the chosen type. Blowfish
    // has 8-byte blocks, so 13 becomes 16 and a second call changes nothing; Twofish has 16-byte
    // blocks, so 17 becomes 32.
    CBlockCipherSelector s;
    s.SetParams(BCS_BLOWFISH, BCS_KEY_128);
    uint32_t n = 13;
    s.AlignLength(n);
    EXPECT_EQ(n, 16u);
    s.AlignLength(n);
    EXPECT_EQ(n, 16u);
    s.SetParams(BCS_TWOFISH, BCS_KEY_128);
    n = 17;
    s.AlignLength(n);
    EXPECT_EQ(n, 32u);
}

// Python is the oracle for both derivations (256 bytes): hashlib's PBKDF2-HMAC-SHA-1, and
// for the MD5 path the legacy exchanged form (the password is each HMAC's message), which
// hashlib's PBKDF2-HMAC-MD5 does not give.
TEST(BlockCipherSelector, DeriveKeyMatchesPython) {
    if (!hv::testing::HaveProgram("python3")) GTEST_SKIP() << "no python3";
    const CByteBuffer salt = Counting(24, 0x10); // only the first 20 bytes count
    for (const bool md5 : {false, true}) {
        // The empty password must be accepted too and give a full 256 bytes.
        for (const char* password :
             {"", "pw", "a password longer than sixty-four bytes, the HMAC block size, ok"}) {
            SCOPED_TRACE(testing::Message() << md5 << " '" << password << "'");
            const CByteBuffer pw(static_cast<DWORD>(std::strlen(password)), password, true);
            // Starts non-empty, so the length check shows that old contents are replaced and not
            // appended to.
            CByteBuffer out = Counting(3);
            ASSERT_TRUE(CBlockCipherSelector::DeriveKey(pw, salt, 1000, md5, out));
            ASSERT_EQ(out.GetLength(), 256u);
            // 40 hex digits are the first 20 of the 24 salt bytes. Python never sees the last 4,
            // so the results agree only if the selector ignores them as well.
            const std::string args = "bytes.fromhex('" + ToHex(pw) + "'),bytes.fromhex('" +
                                     ToHex(salt).substr(0, 40) + "'),1000,256";
            std::string expected, standard;
            // Each block starts with an HMAC keyed by the salt and a big-endian block counter;
            // after that the previous digest becomes the key, with the password as message
            // throughout. The digests of a block are XORed together. MD5 gives 16 bytes a block,
            // so 256 bytes take 16 blocks.
            const std::string exchanged =
                "import hmac,sys\n"
                "def f(pw,salt,it,n):\n"
                " out=b''\n"
                " i=1\n"
                " while len(out)<n:\n"
                "  u=hmac.new(salt+i.to_bytes(4,'big'),pw,'md5').digest();b=bytearray(u)\n"
                "  for _ in range(it-1):\n"
                "   u=hmac.new(u,pw,'md5').digest();b=bytearray(x^y for x,y in zip(b,u))\n"
                "  out+=bytes(b);i+=1\n"
                " return out[:n]\n"
                "sys.stdout.write(f(" +
                args + ").hex().upper())";
            const std::string hashlib =
                std::string("import hashlib,sys;sys.stdout.write(hashlib.pbkdf2_hmac('") +
                (md5 ? "md5" : "sha1") + "'," + args + ").hex().upper())";
            ASSERT_EQ(hv::testing::RunCommand({"python3", "-c", md5 ? exchanged : hashlib}, &expected), 0);
            EXPECT_EQ(ToHex(out), expected);
            // Guards against someone replacing the exchanged form by the standard one: the derived
            // key must differ from what hashlib gives for the same input.
            if (md5) {
                ASSERT_EQ(hv::testing::RunCommand({"python3", "-c", hashlib}, &standard), 0);
                EXPECT_NE(ToHex(out), standard);
            }
        }
    }
    // A 19-byte salt is one byte below the 20 that are used, so derivation returns false and
    // empties the output.
    CByteBuffer out = Counting(3);
    EXPECT_FALSE(CBlockCipherSelector::DeriveKey(Counting(4), Counting(19), 10, false, out)) << "short salt";
    EXPECT_EQ(out.GetLength(), 0u);
}

} // namespace
