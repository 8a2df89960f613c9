// A small PKI made with the openssl command line for each test: a CA, a user certificate
// it issued (with key usage, extended key usage and an e-mail name), the user's PKCS #12,
// and a self-signed stranger.
#pragma once

#include "certificates/cert_pki.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace certtest {

// Reads in binary mode so that DER bytes arrive unchanged. A file that cannot be opened gives an
// empty string, not an error, so a missing output shows up only in the comparison that follows.
inline std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces any earlier content. The stream is closed on return, so a command started next sees the
// complete file.
inline void Spit(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

inline CByteBuffer Buffer(const std::string& bytes) {
    return CByteBuffer(static_cast<DWORD>(bytes.size()), bytes.data(), false);
}

// Takes the length from the buffer, so zero bytes inside DER data do not cut the string short.
inline std::string Bytes(const CByteBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetLength());
}

class PkiTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!hv::testing::HaveProgram("openssl")) GTEST_SKIP() << "the openssl command is not installed";
        dir = hv::testing::MakeTempDir("pki");
        // Besides supplying the extensions, this file is the sample content of several message
        // tests, one of which searches it for "digitalSignature". Changing the text can affect
        // those tests.
        Spit(dir + "/user.ext", "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                "extendedKeyUsage=emailProtection,clientAuth\n"
                                "subjectAltName=email:alice@example.org\n"
                                "basicConstraints=CA:FALSE\n");
        // Comes first because the user's certificate is signed with this key. -nodes leaves the
        // key files unencrypted, so no command stops to ask for a passphrase.
        Run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/ca.key", "-out",
             dir + "/ca.crt", "-days", "30", "-subj", "/O=Example/CN=Test CA", "-addext",
             "basicConstraints=critical,CA:TRUE,pathlen:1", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign,digitalSignature"});
        Run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/user.key", "-out", dir + "/user.csr",
             "-subj", "/O=Example/CN=Alice Example"});
        // The extensions are added here, at signing, because the request carries none. The 20 days
        // fall inside the CA's 30, so the user's certificate does not outlast its issuer.
        Run({"x509", "-req", "-in", dir + "/user.csr", "-CA", dir + "/ca.crt", "-CAkey", dir + "/ca.key",
             "-set_serial", "0x0123456789ABCDEF", "-days", "20", "-extfile", dir + "/user.ext", "-out",
             dir + "/user.crt"});
        Run({"x509", "-in", dir + "/user.crt", "-outform", "DER", "-out", dir + "/user.der"});
        Run({"pkcs12", "-export", "-inkey", dir + "/user.key", "-in", dir + "/user.crt", "-passout",
             "pass:secret", "-out", dir + "/user.p12"});
        Run({"pkcs12", "-export", "-inkey", dir + "/ca.key", "-in", dir + "/ca.crt", "-passout",
             "pass:secret", "-out", dir + "/ca.p12"});
        // Self-signed and never installed by InstallUser, which gives tests a signer with an
        // untrusted root and a recipient whose key the user lacks.
        Run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/stranger.key", "-out",
             dir + "/stranger.crt", "-days", "30", "-subj", "/CN=Stranger"});
    }

    void TearDown() override {
        // The prompt is set for the whole process, not for one store, so it would otherwise still
        // answer in the next test.
        hv::certstore::SetSecretPrompt(nullptr);
        hv::certstore::testing::Reset();
    }

    std::string Run(const std::vector<std::string>& args, int expected = 0) {
        std::vector<std::string> argv{"openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string output;
        const int rc = hv::testing::RunCommand(argv, &output);
        // A wrong exit code is recorded together with openssl's output, but the test goes on;
        // later checks may then fail as a consequence.
        EXPECT_EQ(rc, expected) << output;
        return output;
    }

    // The user's certificate and key in the personal store, the CA in the trusted roots.
    void InstallUser() {
        CPkiStore my;
        ASSERT_EQ(my.Open(hv::certstore::kCurrentUserStore, "My", hv::certstore::kOpenReadWrite), S_OK);
        ASSERT_EQ(my.Load((dir + "/user.p12").c_str(), "secret", 0), S_OK);
        // The key is kept under the file's password; the user types it when it is used.
        hv::certstore::SetSecretPrompt([](const hv::certstore::SecretRequest&, std::string& secret) {
            // Must equal the password given to -passout in SetUp, or the installed key could not
            // be used.
            secret = "secret";
            return true;
        });
        CPkiStore root;
        ASSERT_EQ(root.Open(hv::certstore::kCurrentUserStore, "Root", hv::certstore::kOpenReadWrite), S_OK);
        // Only the certificate goes in, without the CA's key. It is what lets a full chain check
        // of the user's certificate succeed.
        ASSERT_EQ(root.Import(Buffer(Slurp(dir + "/ca.crt"))), S_OK);
    }

    CPkiCertificate FromFile(const std::string& name) {
        CPkiCertificate c;
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns one.
        EXPECT_EQ(c.Import(Buffer(Slurp(dir + "/" + name))), S_OK);
        return c;
    }

    CPkiCertificate UserFromStore() {
        CPkiStore my;
        EXPECT_EQ(my.Open(hv::certstore::kCurrentUserStore), S_OK);
        CPkiCertificates certs = my.GetCertificates();
        // Item 1 is certain to be the user only while the store holds a single certificate, so a
        // test that adds another cannot rely on this helper.
        EXPECT_EQ(certs.GetCount(), 1);
        return certs.GetItem(1);
    }

    std::string dir;
};

// S_OK here means only that no _com_error was thrown: the value f returns is discarded, so a call
// that reports failure through its result has to be checked directly.
template <class F> HRESULT CodeOf(F f) {
    try {
        f();
    } catch (const _com_error& e) {
        return e.Error();
    }
    return S_OK;
}

} // namespace certtest
