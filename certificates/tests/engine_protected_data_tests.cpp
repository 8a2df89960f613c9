/*
 * Covers the engine's stored settings, its handling of byte buffers at different format versions,
 * the built-in ciphers and secret derivation. Engines read a format version that earlier steps put
 * in the registry, and from version 2 byte buffers are kept and encrypted by the engine itself
 * instead of the library object. For that path a test sets the algorithm and key length members,
 * gives the secret and content, and compares the output with ECB computed by OpenSSL. Derived
 * secrets are compared with Python's PBKDF2.
 */
#include "certificates/engine_protected_data.h"

#include "certificates/tests/engine_test_helpers.h"
#include "platform/registry/registry.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace hv::certstore;
using namespace engine_test;

// ECB over the zero-filled content by OpenSSL, computed here from the cipher alone.
std::vector<BYTE> OpenSslEcb(const EVP_CIPHER* cipher, const CByteBuffer& key, const CByteBuffer& content) {
    // Rounding up follows the cipher's own block size, so 20 bytes become 32 for AES and 13 bytes
    // become 16 for Triple DES. The added bytes are zero.
    const int block = EVP_CIPHER_get_block_size(cipher);
    std::vector<BYTE> padded = Bytes(content);
    padded.resize((padded.size() + block - 1) / block * block, 0);
    std::vector<BYTE> out(padded.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // Only a pointer is passed, and OpenSSL reads as many bytes as the cipher's key length, so the
    // caller's key must be at least that long.
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.GetData(), nullptr), 1);
    // Without padding the update call writes every block, and no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, padded.data(), static_cast<int>(padded.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

TEST(ProtectedDataSettings, FirstConstructionWritesTheDefaults) {
    HKEY key = nullptr;
    // The settings key must not exist yet, or the test could not tell that construction creates
    // it.
    ASSERT_NE(RegOpenKeyEx(HKEY_CURRENT_USER, kProtectedDataKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    CProtectedData engine;
    EXPECT_EQ(engine.GetFormatVersion(), 1);
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, kProtectedDataKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    char text[100] = {};
    DWORD type = 0, size = sizeof text;
    ASSERT_EQ(RegQueryValueEx(key, "KVX_DefParameters", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    // Six letters and the terminating zero make 7 bytes.
    EXPECT_EQ(size, 7u) << "written with its terminating zero";
    EXPECT_STREQ(text, "AES256");
    DWORD version = 0;
    // The size is both input and output, and the query above left 7 in it, so it is set again to
    // the four bytes of the number.
    size = 4;
    ASSERT_EQ(
        RegQueryValueEx(key, "KVX_FormatVersion", nullptr, &type, reinterpret_cast<BYTE*>(&version), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(version, 1u);
    RegCloseKey(key);

    // A long parameters text is read in a second attempt, and kept as it stands.
    const std::string longText(150, 'P');
    CProtectedDataSettings settings(HKEY_CURRENT_USER, "%s", kProtectedDataKey);
    // 150 characters do not fit a 100-byte first read, which forces the longer route.
    settings.m_strDefParameters = longText;
    settings.m_nFormatVersion = 3;
    ASSERT_EQ(settings.Save(), ERROR_SUCCESS);
    CProtectedDataSettings again(HKEY_CURRENT_USER, "%s", kProtectedDataKey);
    // Constructing the settings object yields the defaults even though other values are stored;
    // the registry is read when Load is called.
    EXPECT_EQ(again.m_strDefParameters, "AES256");
    ASSERT_EQ(again.Load(), ERROR_SUCCESS);
    EXPECT_EQ(again.m_strDefParameters, longText);
    // A new engine picks up the saved version, which is how a stored setting reaches later
    // operations.
    EXPECT_EQ(CProtectedData().GetFormatVersion(), 3);
}

TEST(ProtectedData, ConstructionFailureRaisesTheLibraryCode) {
    // Makes creation of the library object fail with a chosen code, which the constructor must
    // raise unchanged.
    hv::certstore::testing::FailCreation(clsid::EncryptedData, static_cast<HRESULT>(0x80040154u));
    try {
        CProtectedData engine;
        ADD_FAILURE() << "no exception";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), static_cast<HRESULT>(0x80040154u));
    }
    // Withdraws the arranged failure, so that the construction below and later tests work
    // normally.
    hv::certstore::testing::Reset();
    EXPECT_NO_THROW(CProtectedData());
}

TEST(ProtectedData, ByteBuffersStayLocalFromVersionTwo) {
    const CByteBuffer content = Counting(20);
    {
        SetFormatVersion(2);
        CProtectedData engine;
        engine.SetContentFromBuffer(content);
        // Holds three bytes beforehand, so a match proves that GetContent replaces the output.
        CByteBuffer out = Counting(3);
        ASSERT_TRUE(engine.GetContent(out));
        EXPECT_EQ(Bytes(out), Bytes(content));
        // The library was not told: it has no content to give.
        EXPECT_THROW(engine.GetContentText(), _com_error);
        engine.SetContentFromBuffer(CByteBuffer());
        ASSERT_TRUE(engine.GetContent(out));
        EXPECT_EQ(Bytes(out), Bytes(content)) << "an empty buffer changes nothing";
        // An empty secret is refused with a code, whereas empty content is silently ignored.
        EXPECT_EQ(engine.SetSecretFromBuffer(CByteBuffer(), 0), E_FAIL);
    }
    {
        SetFormatVersion(1);
        CProtectedData engine;
        CByteBuffer out = Counting(3);
        EXPECT_FALSE(engine.GetContent(out)) << "the library has no content yet";
        EXPECT_EQ(out.GetLength(), 0u);
        engine.SetContentFromBuffer(content);
        ASSERT_TRUE(engine.GetContent(out));
        EXPECT_EQ(Bytes(out), Bytes(content)) << "through the library's content string";
        EXPECT_EQ(SysStringByteLen(engine.GetContentText().GetBSTR()), 20u)
            << "the library holds the same bytes";
    }
}

TEST(ProtectedData, BuiltInAesMatchesAnIndependentSample) {
    SetFormatVersion(2);
    CProtectedData engine;
    // These two members select the built-in cipher and must be set before encrypting.
    engine.m_nAlgorithm = kAlgorithmAes;
    engine.m_nKeyLength = kKeyLength256;
    const CByteBuffer secret = Counting(40, 9); // only the first 32 bytes are the key
    const CByteBuffer content = Counting(20, 1);
    ASSERT_EQ(engine.SetSecretFromBuffer(secret, 0), S_OK);
    engine.SetContentFromBuffer(content);
    CByteBuffer sealed;
    ASSERT_TRUE(engine.EncryptToBuffer(0, sealed));
    // 20 bytes of content give 32 bytes of bare cipher text. No header records the algorithm or
    // the original length, which is why the reader below has to be set up in the same way.
    ASSERT_EQ(sealed.GetLength(), 32u);
    EXPECT_EQ(Bytes(sealed),
              OpenSslEcb(EVP_aes_256_ecb(), CByteBuffer(32, secret.GetData(), false), content));

    CProtectedData reader;
    reader.m_nAlgorithm = kAlgorithmAes;
    reader.m_nKeyLength = kKeyLength256;
    ASSERT_EQ(reader.SetSecretFromBuffer(secret, 0), S_OK);
    // The 2 declares the data's version and sends it to the built-in path.
    ASSERT_NO_FATAL_FAILURE(DecryptBuffer(reader, sealed, 2));
    CByteBuffer plain;
    ASSERT_TRUE(reader.GetContent(plain));
    ASSERT_EQ(plain.GetLength(), 32u) << "whole blocks come back";
    // Only the first 20 bytes are compared, because the other 12 are filling that the reader
    // cannot tell from content.
    EXPECT_EQ(std::memcmp(plain.GetData(), content.GetData(), 20), 0);
}

TEST(ProtectedData, BuiltInCipherAndKeyMapping) {
    OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    SetFormatVersion(2);
    const CByteBuffer secret = Counting(32, 0x21);
    // 13 bytes fill up to 16 with either block size, as two blocks of 8 or one of 16, so one input
    // suits both Triple DES and AES.
    const CByteBuffer content = Counting(13, 0x40);
    struct Case {
        const char* name;
        LONG algorithm;
        LONG keyLength;
        const EVP_CIPHER* cipher; // null: refused
        // The secret is longer than some keys; this many leading bytes of it go to OpenSSL for
        // comparison.
        DWORD keyBytes;
    };
    const Case cases[] = {
        {"3DES two keys", kAlgorithm3Des, kKeyLength128, EVP_des_ede_ecb(), 16},
        {"3DES three keys", kAlgorithm3Des, kKeyLength192, EVP_des_ede3_ecb(), 24},
        {"AES-128", kAlgorithmAes, kKeyLength128, EVP_aes_128_ecb(), 16},
        {"AES-192", kAlgorithmAes, kKeyLength192, EVP_aes_192_ecb(), 24},
        {"40 bits", kAlgorithmAes, kKeyLength40, nullptr, 0},
        {"56 bits", kAlgorithm3Des, kKeyLength56, nullptr, 0},
        {"maximum", kAlgorithmAes, kKeyLengthMaximum, nullptr, 0},
        {"unknown algorithm", 7, kKeyLength128, nullptr, 0},
        {"DES refuses 16 key bytes", kAlgorithmDes, kKeyLength128, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CProtectedData engine;
        engine.m_nAlgorithm = c.algorithm;
        engine.m_nKeyLength = c.keyLength;
        ASSERT_EQ(engine.SetSecretFromBuffer(secret, 0), S_OK);
        engine.SetContentFromBuffer(content);
        CByteBuffer out = Counting(5);
        // For the DES row too, EncryptToBuffer has to return false and let no exception reach the
        // caller.
        if (!c.cipher) {
            EXPECT_FALSE(engine.EncryptToBuffer(0, out));
            EXPECT_EQ(out.GetLength(), 0u);
            // 16 bytes are whole blocks for either block size, so the failure comes from the
            // cipher or key setting and not from the length.
            BSTR sixteen = SysAllocStringByteLen("0123456789abcdef", 16);
            EXPECT_EQ(engine.Decrypt(sixteen, 2), E_FAIL);
            SysFreeString(sixteen);
            // GetContent still succeeds but returns nothing: the 13 bytes set earlier are gone, so
            // a caller cannot mistake old content for a decryption result.
            ASSERT_TRUE(engine.GetContent(out));
            EXPECT_EQ(out.GetLength(), 0u) << "a failed decryption leaves no content";
            continue;
        }
        ASSERT_TRUE(engine.EncryptToBuffer(0, out));
        EXPECT_EQ(Bytes(out),
                  OpenSslEcb(c.cipher, CByteBuffer(c.keyBytes, secret.GetData(), false), content));
    }
    // RC4 is mapped to RC6 and RC2 to RC2: both round-trip.
    for (const LONG algorithm : {kAlgorithmRc4, kAlgorithmRc2}) {
        // These two are checked by a round trip alone, with no outside reference. The same engine
        // decrypts, so its original content is replaced by the result.
        CProtectedData engine;
        engine.m_nAlgorithm = algorithm;
        engine.m_nKeyLength = kKeyLength128;
        ASSERT_EQ(engine.SetSecretFromBuffer(secret, 0), S_OK);
        engine.SetContentFromBuffer(content);
        CByteBuffer out;
        ASSERT_TRUE(engine.EncryptToBuffer(0, out));
        ASSERT_NO_FATAL_FAILURE(DecryptBuffer(engine, out, 2));
        CByteBuffer plain;
        engine.GetContent(plain);
        // The result includes filling, so it may be longer than 13 bytes; the check also keeps
        // memcmp from reading past the end.
        ASSERT_GE(plain.GetLength(), 13u);
        EXPECT_EQ(std::memcmp(plain.GetData(), content.GetData(), 13), 0);
    }
    if (deflt) OSSL_PROVIDER_unload(deflt);
}

TEST(ProtectedData, DeriveSecretMatchesPython) {
    if (!hv::testing::HaveProgram("python3")) GTEST_SKIP() << "no python3";
    // Of the 34 bytes, the first 20 act as salt and the next 10 as password. The last 4 are not
    // given to Python, so they must not affect the result.
    const CByteBuffer input = Counting(34, 0x61);
    CByteBuffer out;
    ASSERT_TRUE(CProtectedData::DeriveSecret(input, out));
    ASSERT_EQ(out.GetLength(), 256u);
    // Two hex digits stand for a byte, so offset 40 with length 20 selects bytes 20 to 29, the
    // password, and the first 40 digits are the salt.
    const std::string h = Hex(input);
    std::string expected;
    ASSERT_EQ(
        hv::testing::RunCommand(
            {"python3", "-c",
             "import hashlib,sys;sys.stdout.write(hashlib.pbkdf2_hmac('sha1',bytes.fromhex('" +
                 h.substr(40, 20) + "'),bytes.fromhex('" + h.substr(0, 40) + "'),1000,256).hex().upper())"},
            &expected),
        0);
    EXPECT_EQ(Hex(out), expected);
    EXPECT_FALSE(CProtectedData::DeriveSecret(CByteBuffer(), out));
    // 29 bytes leave one too few for a 20-byte salt and a 10-byte password, so derivation refuses
    // them.
    EXPECT_FALSE(CProtectedData::DeriveSecret(Counting(29), out));
}

} // namespace
