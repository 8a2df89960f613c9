// Hostile input into the library's readers: certificates, bundles, enveloped, encrypted and
// signed messages and CRLs, cut short, with lengths far past their end, as random bytes, with
// bits flipped and as broken Base64. Every call answers a code and nothing crashes (the
// sanitizer build runs this too); what cannot be a valid object is refused.
#include "platform/certstore/certstore.h"
#include "platform/certstore/internal.h"
#include "platform/certstore/tests/certstore_test_support.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace cs = hv::certstore;

namespace {

using cs::testing::BytesString;
using cs::testing::Owned;

// Valid samples made in-process with OpenSSL: a self-signed certificate and its key, a CRL it
// issued, a bundle of both, and messages enveloped to, signed by and encrypted with a password.
struct Samples {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::string certDer, crlDer, bundleDer, envelopedDer, signedDer, encryptedDer;

    Samples() {
        key = EVP_RSA_gen(2048);
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x4711);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Hostile"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
        certDer = cs::detail::DerOf(i2d_X509, cert);

        X509_CRL* crl = X509_CRL_new();
        X509_CRL_set_version(crl, 1);
        X509_CRL_set_issuer_name(crl, name);
        ASN1_TIME* now = ASN1_TIME_adj(nullptr, time(nullptr), -1, 0);
        ASN1_TIME* next = ASN1_TIME_adj(nullptr, time(nullptr), 1, 0);
        X509_CRL_set1_lastUpdate(crl, now);
        X509_CRL_set1_nextUpdate(crl, next);
        ASN1_TIME_free(now);
        ASN1_TIME_free(next);
        X509_CRL_sign(crl, key, EVP_sha256());
        crlDer = cs::detail::DerOf(i2d_X509_CRL, crl);

        PKCS7* p7 = PKCS7_new();
        PKCS7_set_type(p7, NID_pkcs7_signed);
        PKCS7_content_new(p7, NID_pkcs7_data);
        PKCS7_add_certificate(p7, cert);
        PKCS7_add_crl(p7, crl);
        bundleDer = cs::detail::DerOf(i2d_PKCS7, p7);
        PKCS7_free(p7);
        X509_CRL_free(crl);

        const std::string content = "hostile content";
        BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
        STACK_OF(X509)* to = sk_X509_new_null();
        sk_X509_push(to, cert);
        CMS_ContentInfo* env = CMS_encrypt(to, in, EVP_aes_256_cbc(), CMS_BINARY);
        envelopedDer = cs::detail::DerOf(i2d_CMS_ContentInfo, env);
        CMS_ContentInfo_free(env);
        sk_X509_free(to);
        BIO_free(in);
        in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
        CMS_ContentInfo* sig = CMS_sign(cert, key, nullptr, in, CMS_BINARY);
        signedDer = cs::detail::DerOf(i2d_CMS_ContentInfo, sig);
        CMS_ContentInfo_free(sig);
        BIO_free(in);

        cs::EncryptedData encrypted;
        Owned text(hv::com::BstrFromUtf8(content)), secret(hv::com::BstrFromUtf8("password"));
        encrypted.put_Content(text.b);
        encrypted.SetSecret(secret.b, cs::kSecretPassword);
        Owned out;
        if (SUCCEEDED(encrypted.Encrypt(cs::kEncodeBinary, &out.b)))
            encryptedDer = std::string(reinterpret_cast<const char*>(out.b), SysStringByteLen(out.b));
    }
    ~Samples() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

const Samples& TheSamples() {
    static const Samples samples;
    return samples;
}

// The hostile forms of a valid encoding, each with whether it must be refused: every strict
// prefix (cut short), lengths claiming far more than there is, random bytes of several sizes
// (seeded, so a finding repeats), and single flipped bits, which may still read.
struct Hostile {
    std::string bytes;
    bool mustFail;
    std::string what;
};

std::vector<Hostile> HostileForms(const std::string& valid) {
    std::vector<Hostile> forms;
    // Long messages are cut at every byte of their head and then in steps.
    for (size_t n = 0; n < valid.size(); n += (n < 200 ? 1 : 37))
        forms.push_back({valid.substr(0, n), true, "cut to " + std::to_string(n)});
    const std::string body = valid.size() > 4 ? valid.substr(4) : std::string();
    for (const std::string& head :
         {std::string("\x30\x84\x7f\xff\xff\xff", 6), std::string("\x30\x84\xff\xff\xff\xff", 6),
          std::string("\x30\x88\xff\xff\xff\xff\xff\xff\xff\xff", 10),
          std::string("\x30\x89\x01\x00\x00\x00\x00\x00\x00\x00\x00", 11), std::string("\x30\x80", 2)})
        forms.push_back({head + body, true, "huge length"});
    std::mt19937 random(20261214);
    for (size_t size : {1u, 2u, 16u, 300u, 4096u}) {
        std::string noise(size, '\0');
        for (char& c : noise)
            c = static_cast<char>(random() & 0xFF);
        forms.push_back({noise, true, "random " + std::to_string(size)});
        noise[0] = '\x30'; // random bytes behind a SEQUENCE tag
        forms.push_back({noise, true, "random sequence " + std::to_string(size)});
    }
    for (int i = 0; i < 24 && !valid.empty(); ++i) {
        std::string flipped = valid;
        const size_t at = random() % flipped.size();
        flipped[at] = static_cast<char>(flipped[at] ^ (1 << (random() % 8)));
        forms.push_back({flipped, false, "bit flipped at " + std::to_string(at)});
    }
    return forms;
}

// Broken Base64 and PEM texts, as wide text the way callers hand text in.
std::vector<std::string> BrokenTexts(const std::string& valid) {
    const std::string b64 = cs::detail::Base64(valid);
    return {"",
            "====",
            "MII",
            "!!!!not base64!!!!",
            b64.substr(0, b64.size() / 2),
            b64.substr(0, b64.size() - 3) + "@#$",
            std::string(100000, 'A'),
            "-----BEGIN CERTIFICATE-----\n" + b64.substr(0, 40) + "\n",
            "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n",
            "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"};
}

// Runs a reader over every hostile form of `valid` and every broken text.
void Feed(const std::string& valid, const std::function<HRESULT(BSTR)>& read) {
    ASSERT_FALSE(valid.empty()) << "the valid sample was not made";
    {
        Owned good(BytesString(valid));
        (void)read(good.b); // the sample itself, as a baseline: must not crash either
    }
    for (const Hostile& h : HostileForms(valid)) {
        Owned input(BytesString(h.bytes));
        const HRESULT hr = read(input.b);
        if (h.mustFail) {
            EXPECT_TRUE(FAILED(hr)) << h.what << ": " << std::hex << hr;
        }
        cs::TakeErrorDescription();
    }
    for (const std::string& text : BrokenTexts(valid)) {
        Owned wide(hv::com::BstrFromUtf8(text));
        EXPECT_TRUE(FAILED(read(wide.b))) << text.substr(0, 60);
        cs::TakeErrorDescription();
    }
}

class HostileInput : public ::testing::Test {
protected:
    void TearDown() override { cs::testing::Reset(); }
};

TEST_F(HostileInput, CertificateImport) {
    Feed(TheSamples().certDer, [](BSTR input) {
        cs::Certificate cert;
        return cert.Import(input);
    });
}

// A store import refuses what does not read and writes nothing of it.
TEST_F(HostileInput, StoreImportOfCertificatesAndBundles) {
    for (const std::string* valid : {&TheSamples().certDer, &TheSamples().bundleDer}) {
        Feed(*valid, [](BSTR input) {
            cs::Store memory;
            Owned none(hv::com::BstrFromUtf8(""));
            EXPECT_EQ(memory.Open(cs::kMemoryStore, none.b, cs::kOpenReadWrite), S_OK);
            return memory.Import(input);
        });
    }
    cs::Store ca;
    Owned name(hv::com::BstrFromUtf8("CA"));
    ASSERT_EQ(ca.Open(cs::kCurrentUserStore, name.b, cs::kOpenReadWrite), S_OK);
    for (const Hostile& h : HostileForms(TheSamples().bundleDer)) {
        if (!h.mustFail) continue;
        Owned input(BytesString(h.bytes));
        EXPECT_TRUE(FAILED(ca.Import(input.b))) << h.what;
    }
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(ca.Folder(), ec)) << "nothing refused was written";
}

TEST_F(HostileInput, EnvelopedAndEncryptedDecrypt) {
    Feed(TheSamples().envelopedDer, [](BSTR input) {
        cs::EnvelopedData message;
        return message.Decrypt(input);
    });
    Feed(TheSamples().encryptedDer, [](BSTR input) {
        cs::EncryptedData message;
        Owned secret(hv::com::BstrFromUtf8("password"));
        message.SetSecret(secret.b, cs::kSecretPassword);
        return message.Decrypt(input);
    });
}

TEST_F(HostileInput, SignedDataVerify) {
    for (VARIANT_BOOL detached : {VARIANT_FALSE, VARIANT_TRUE}) {
        for (LONG flag : {cs::kVerifySignatureOnly, cs::kVerifySignatureAndCertificate}) {
            Feed(TheSamples().signedDer, [&](BSTR input) {
                cs::SignedData message;
                if (detached) {
                    Owned content(hv::com::BstrFromUtf8("hostile content"));
                    message.put_Content(content.b);
                }
                return message.Verify(input, detached, flag);
            });
        }
    }
}

// CRL files a store holds are read whatever they contain: those that do not read are left
// out, and a status, a chain and the CRL lookup over them answer codes.
TEST_F(HostileInput, CrlReading) {
    const std::string folder = cs::StoreFolder(cs::kCurrentUserStore, "CA");
    ASSERT_FALSE(folder.empty());
    std::filesystem::create_directories(folder);
    int written = 0;
    for (const Hostile& h : HostileForms(TheSamples().crlDer)) {
        std::ofstream(folder + "/hostile" + std::to_string(written++) + ".crl", std::ios::binary) << h.bytes;
    }
    for (const std::string& text : BrokenTexts(TheSamples().crlDer))
        std::ofstream(folder + "/hostile" + std::to_string(written++) + ".crl", std::ios::binary)
            << "-----BEGIN X509 CRL-----\n"
            << text << "\n-----END X509 CRL-----\n";
    std::vector<X509_CRL*> crls = cs::LoadStoreCrls(cs::kCurrentUserStore, "CA");
    EXPECT_LT(crls.size(), static_cast<size_t>(written)) << "what does not read is left out";
    for (X509_CRL* crl : crls)
        X509_CRL_free(crl);

    auto cert = std::make_shared<cs::Certificate>();
    cert->SetX509(TheSamples().cert);
    std::shared_ptr<cs::CertificateStatus> status;
    ASSERT_EQ(cert->IsValid(&status), S_OK);
    ASSERT_EQ(status->put_CheckFlag(cs::kCheckOfflineRevocation | cs::kCheckSignatureValidity), S_OK);
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(status->get_Result(&ok), S_OK);
    cs::Chain chain;
    VARIANT_BOOL built = VARIANT_TRUE;
    EXPECT_EQ(chain.Build(cert, &built), S_OK);

    cs::Store ca;
    Owned name(hv::com::BstrFromUtf8("CA"));
    ASSERT_EQ(ca.Open(cs::kCurrentUserStore, name.b, cs::kOpenReadOnly), S_OK);
    cs::HCERTSTORE handle = nullptr;
    ASSERT_EQ(ca.get_StoreHandle(&handle), S_OK);
    cs::PCCERT_CONTEXT issuer = nullptr;
    ASSERT_EQ(cert->get_CertContext(&issuer), S_OK);
    cs::PCCRL_CONTEXT crl = nullptr;
    int found = 0;
    for (;;) {
        DWORD flags = cs::CERT_STORE_SIGNATURE_FLAG | cs::CERT_STORE_TIME_VALIDITY_FLAG;
        crl = cs::CertGetCRLFromStore(handle, issuer, crl, &flags);
        if (!crl) break;
        ++found;
    }
    EXPECT_LE(found, written);
    EXPECT_TRUE(cs::CertFreeCertificateContext(issuer));
    EXPECT_TRUE(cs::CertCloseStore(handle, 0));
}

} // namespace
