/*
 * Exercises the engine's library path, where content is sealed into a CMS message under a
 * password. Messages cross between the engine and the openssl program in both directions, through
 * files in a temporary directory or captured output, and also pass from one engine to another. An
 * engine gets its content and secret before it encrypts; a reader needs the secret before Decrypt
 * and then gives up the content. The format version is set before the engines are built, and
 * Decrypt is told separately which version the data has.
 */
#include "certificates/engine_protected_data.h"
#include "certificates/tests/engine_test_helpers.h"

#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace hv::certstore;
using namespace engine_test;

// The library path writes CMS with a password recipient: openssl cms reads what it writes,
// and it reads what openssl cms writes; at version 2 the text operations still go there.
TEST(ProtectedData, LibraryPathAgainstOpenSslCms) {
    if (!hv::testing::HaveProgram("openssl")) GTEST_SKIP() << "no openssl program";
    SetFormatVersion(2);
    const std::string dir = hv::testing::MakeTempDir("cms");
    // The last two bytes are one accented letter in UTF-8, so the password also tests that
    // non-ASCII text reaches both sides as the same bytes. Its spaces are why the shell commands
    // quote it.
    const std::string password = "card secret \xC3\xA9";
    const char content[] = "volume password text";

    CProtectedData engine;
    // The string carries raw bytes, not UTF-16 text, and the length leaves out the terminating
    // zero. Were it counted, openssl's output would end in an extra byte and the comparison below
    // would fail.
    BSTR text = SysAllocStringByteLen(content, sizeof content - 1);
    engine.SetContent(text);
    SysFreeString(text);
    ASSERT_EQ(engine.SetSecret(password.c_str(), kSecretPassword), S_OK);
    const std::string base64 = engine.Encrypt(kEncodeBase64).ToString();
    ASSERT_FALSE(base64.empty());
    {
        // Closing the scope flushes the message to disk before the shell command reads it.
        std::ofstream f(dir + "/msg.b64");
        f << base64;
    }
    std::string log;
    // Line breaks are stripped and the base64 is decoded to DER before openssl sees it. The
    // default provider is named beside the legacy one because naming any provider turns off its
    // automatic loading. Errors are merged into the output so that a failure can show them.
    ASSERT_EQ(hv::testing::RunCommand({"sh", "-c",
                                       "tr -d '\\r\\n' < '" + dir + "/msg.b64' | base64 -d > '" + dir +
                                           "/msg.der' && openssl cms -decrypt -provider legacy -provider "
                                           "default -inform DER -binary -in '" +
                                           dir + "/msg.der' -out '" + dir + "/plain.bin' -pwri_password '" +
                                           password + "' 2>&1"},
                                      &log),
              0)
        << log;
    std::ifstream plain(dir + "/plain.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(plain), std::istreambuf_iterator<char>()), content);

    // The other way: openssl encrypts, the engine (library path, data of version 1) decrypts.
    {
        std::ofstream f(dir + "/in.bin", std::ios::binary);
        f << "from openssl";
    }
    std::string theirs;
    // -w0 keeps the base64 on one line, and the captured output is the message itself. Standard
    // error is not merged here, as it would corrupt that text.
    ASSERT_EQ(hv::testing::RunCommand({"sh", "-c",
                                       "openssl cms -encrypt -binary -aes-256-cbc -outform DER -in '" + dir +
                                           "/in.bin' -pwri_password '" + password + "' | base64 -w0"},
                                      &theirs),
              0);
    CProtectedData reader;
    ASSERT_EQ(reader.SetSecret(password.c_str(), kSecretPassword), S_OK);
    // Base64 is ASCII, so widening each char to one UTF-16 unit gives the right text.
    const std::u16string wide(theirs.begin(), theirs.end());
    BSTR message = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    EXPECT_EQ(reader.Decrypt(message, 1), S_OK);
    const CPkiString got = reader.GetContentText();
    // The content comes back as packed bytes inside the string, so it is measured with
    // SysStringByteLen and read as char; the character count would be half as large.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.GetBSTR()), SysStringByteLen(got.GetBSTR())),
              "from openssl");

    // A wrong password has to end in this exact error code, so callers can rely on it. The message
    // string is still needed here and is released afterwards.
    CProtectedData wrong;
    ASSERT_EQ(wrong.SetSecret("not it", kSecretPassword), S_OK);
    EXPECT_EQ(wrong.Decrypt(message, 1), static_cast<HRESULT>(0x80090005u));
    SysFreeString(message);

    // The message's algorithm comes from the library object; the engine's own members are
    // for the built-in path only.
    const CPkiAlgorithm algorithm = engine.GetAlgorithm();
    ASSERT_FALSE(algorithm.IsEmpty());
    EXPECT_EQ(engine.m_nAlgorithm, -1);

    // Without a secret the library refuses, and the text operation raises its code.
    CProtectedData noSecret;
    BSTR some = SysAllocStringByteLen(content, 4);
    noSecret.SetContent(some);
    SysFreeString(some);
    // ADD_FAILURE is reached only if Encrypt returns normally, so a silent success fails the test
    // as well.
    try {
        noSecret.Encrypt(kEncodeBase64);
        ADD_FAILURE() << "no exception";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), CAPICOM_E_ENCRYPT_NO_SECRET);
    }
}

TEST(ProtectedData, ByteBufferLibraryRoundTripAtVersionOne) {
    // At version 1 byte buffers go through the library object as text does, unlike from version 2
    // on.
    SetFormatVersion(1);
    CProtectedData engine;
    // 37 bytes are no multiple of a cipher block. The exact comparison at the end therefore shows
    // that this path restores the original length, with no filling left behind.
    const CByteBuffer content = Counting(37, 3);
    engine.SetContentFromBuffer(content);
    ASSERT_EQ(engine.SetSecretFromBuffer(Counting(16, 5), 0), S_OK);
    CByteBuffer message;
    ASSERT_TRUE(engine.EncryptToBuffer(kEncodeBase64, message));

    CProtectedData reader;
    ASSERT_EQ(reader.SetSecretFromBuffer(Counting(16, 5), 0), S_OK);
    // The helper reports fatal failures that end only itself; the wrapper stops the test before it
    // reads content that was never decrypted.
    ASSERT_NO_FATAL_FAILURE(DecryptBuffer(reader, message, 1));
    CByteBuffer plain;
    ASSERT_TRUE(reader.GetContent(plain));
    EXPECT_EQ(Bytes(plain), Bytes(content));

    // Copies share the library object.
    CProtectedData copy(reader);
    CByteBuffer again;
    ASSERT_TRUE(copy.GetContent(again));
    EXPECT_EQ(Bytes(again), Bytes(content));
}

// A buffer secret is its bytes, every one of them: secrets differing only in an odd last
// byte open only their own messages, and openssl opens ours with the same bytes as its
// password. New messages wrap the key with 100 000 PBKDF2 iterations.
TEST(ProtectedData, BufferSecretsKeepEveryByteAndUseManyIterations) {
    if (!hv::testing::HaveProgram("openssl")) GTEST_SKIP() << "no openssl program";
    SetFormatVersion(1);
    const std::string dir = hv::testing::MakeTempDir("odd");
    // Both secrets of a pair have the same odd length, 3, 1 or 7 bytes, and differ in the last
    // byte alone. Code that handled secrets in two-byte units and dropped the rest would treat
    // them as equal.
    struct Case {
        const char* secret;
        const char* other;
    };
    for (const Case& c : {Case{"abc", "abd"}, Case{"x", "y"}, Case{"seven77", "seven78"}}) {
        SCOPED_TRACE(c.secret);
        const CByteBuffer secret(static_cast<DWORD>(strlen(c.secret)), c.secret, true);
        const CByteBuffer other(static_cast<DWORD>(strlen(c.other)), c.other, true);
        CProtectedData engine;
        engine.SetContentFromBuffer(Counting(21, 7));
        ASSERT_EQ(engine.SetSecretFromBuffer(secret, 0), S_OK);
        CByteBuffer message;
        // The binary form is the DER message itself, so it can be written to a file for openssl
        // without decoding.
        ASSERT_TRUE(engine.EncryptToBuffer(kEncodeBinary, message));

        CProtectedData wrong;
        ASSERT_EQ(wrong.SetSecretFromBuffer(other, 0), S_OK);
        // CopyToBstr allocates the string and the caller has to free it, also when decryption
        // fails.
        BSTR text = nullptr;
        ASSERT_TRUE(message.CopyToBstr(&text, 0));
        // Any failure will do here; no particular code is expected.
        EXPECT_NE(wrong.Decrypt(text, 1), S_OK);
        SysFreeString(text);

        CProtectedData right;
        ASSERT_EQ(right.SetSecretFromBuffer(secret, 0), S_OK);
        ASSERT_NO_FATAL_FAILURE(DecryptBuffer(right, message, 1));

        {
            std::ofstream f(dir + "/msg.der", std::ios::binary);
            f.write(reinterpret_cast<const char*>(message.GetData()), message.GetLength());
        }
        std::string log;
        // The arguments are passed as a list without a shell, so the secret needs no quoting.
        EXPECT_EQ(hv::testing::RunCommand({"openssl", "cms", "-decrypt", "-provider", "legacy", "-provider",
                                           "default", "-inform", "DER", "-binary", "-in", dir + "/msg.der",
                                           "-out", dir + "/plain.bin", "-pwri_password", c.secret},
                                          &log),
                  0)
            << log;
        std::string parsed;
        ASSERT_EQ(hv::testing::RunCommand({"openssl", "asn1parse", "-inform", "DER", "-in", dir + "/msg.der"},
                                          &parsed),
                  0);
        EXPECT_NE(parsed.find("PBKDF2"), std::string::npos) << parsed;
        // asn1parse prints integers in hex: 0x0186A0 is 1 * 65536 + 34464 = 100000. A change of
        // the iteration count must change this text too.
        EXPECT_NE(parsed.find("INTEGER           :0186A0"), std::string::npos) << "100000 iterations\n"
                                                                               << parsed;
    }
}

} // namespace
