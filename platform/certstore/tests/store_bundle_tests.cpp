// Stores hold each certificate once, in the order first added, however many a bundle holds
// and however often the same one comes again: a memory store keeps its order through adds,
// removals and exports; a persistent store keeps one file per certificate. The large bundle
// of the fuzz target's corpus is made here, the same bytes on every run.
#include "platform/certstore/certstore.h"
#include "platform/certstore/internal.h"
#include "platform/certstore/tests/certstore_test_support.h"
#include "platform/files/files.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace cs = hv::certstore;

namespace {

using cs::testing::BytesString;
using cs::testing::Owned;

// A small certificate of its own per serial, the same bytes on every run: an Ed25519 key
// from a fixed seed signs deterministically, and the dates are fixed.
X509* SmallCertificate(long serial) {
    static EVP_PKEY* const key = [] {
        unsigned char seed[32];
        for (int i = 0; i < 32; ++i)
            seed[i] = static_cast<unsigned char>(i * 7 + 1);
        return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    }();
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("b"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    ASN1_TIME_set_string(X509_getm_notBefore(cert), "260101000000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(cert), "360101000000Z");
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, nullptr);
    return cert;
}

std::string Thumb(X509* cert) {
    return cs::detail::Thumbprint(cert);
}

std::string Pem(const std::vector<X509*>& certs) {
    BIO* bio = BIO_new(BIO_s_mem());
    for (X509* c : certs)
        PEM_write_bio_X509(bio, c);
    std::string out = cs::detail::BioBytes(bio);
    BIO_free(bio);
    return out;
}

std::string Pkcs7(const std::vector<X509*>& certs) {
    PKCS7* p7 = PKCS7_new();
    PKCS7_set_type(p7, NID_pkcs7_signed);
    PKCS7_content_new(p7, NID_pkcs7_data);
    for (X509* c : certs)
        PKCS7_add_certificate(p7, c);
    std::string out = cs::detail::DerOf(i2d_PKCS7, p7);
    PKCS7_free(p7);
    return out;
}

// The thumbprints of a store's certificates in its order.
std::vector<std::string> Held(cs::Store& store) {
    std::shared_ptr<cs::Certificates> certs;
    EXPECT_EQ(store.Certificates(&certs), S_OK);
    std::vector<std::string> out;
    for (auto& c : certs ? certs->items : std::vector<std::shared_ptr<cs::Certificate>>{})
        out.push_back(Thumb(c->X509Cert()));
    return out;
}

// The thumbprints of a PKCS #7 export in its order.
std::vector<std::string> Exported(cs::Store& store) {
    BSTR out = nullptr;
    EXPECT_EQ(store.Export(cs::kSaveAsPkcs7, cs::kEncodeBinary, &out), S_OK);
    const std::string der(reinterpret_cast<const char*>(out), SysStringByteLen(out));
    SysFreeString(out);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
    std::vector<std::string> thumbs;
    for (int i = 0; p7 && i < sk_X509_num(p7->d.sign->cert); ++i)
        thumbs.push_back(Thumb(sk_X509_value(p7->d.sign->cert, i)));
    PKCS7_free(p7);
    return thumbs;
}

class StoreBundles : public ::testing::Test {
protected:
    void SetUp() override {
        for (long i = 1; i <= 5; ++i)
            certs_.push_back(SmallCertificate(i));
    }
    void TearDown() override {
        for (X509* c : certs_)
            X509_free(c);
        cs::testing::Reset();
    }
    std::vector<std::string> Thumbs(std::initializer_list<int> which) {
        std::vector<std::string> out;
        for (int i : which)
            out.push_back(Thumb(certs_[static_cast<size_t>(i)]));
        return out;
    }
    std::vector<X509*> Certs(std::initializer_list<int> which) {
        std::vector<X509*> out;
        for (int i : which)
            out.push_back(certs_[static_cast<size_t>(i)]);
        return out;
    }
    std::shared_ptr<cs::Certificate> Wrapped(int i) {
        return cs::detail::WrapX509(certs_[static_cast<size_t>(i)]);
    }
    std::vector<X509*> certs_;
};

TEST_F(StoreBundles, AMemoryStoreKeepsTheFirstOfEachInTheOrderAdded) {
    Owned none(hv::com::BstrFromUtf8(""));
    cs::Store store;
    ASSERT_EQ(store.Open(cs::kMemoryStore, none.b, cs::kOpenReadWrite), S_OK);
    // A PEM bundle with repeats, then a PKCS #7 bundle partly of the same certificates.
    Owned pem(BytesString(Pem(Certs({0, 1, 0, 2, 1, 0}))));
    ASSERT_EQ(store.Import(pem.b), S_OK);
    EXPECT_EQ(Held(store), Thumbs({0, 1, 2}));
    Owned p7(BytesString(Pkcs7(Certs({2, 3, 0}))));
    ASSERT_EQ(store.Import(p7.b), S_OK);
    EXPECT_EQ(Held(store), Thumbs({0, 1, 2, 3}));
    // Adding one already held changes nothing and is no error.
    EXPECT_EQ(store.Add(Wrapped(1)), S_OK);
    EXPECT_EQ(Held(store), Thumbs({0, 1, 2, 3}));
    // A removed one comes back at the end; removing it twice is an error the second time.
    EXPECT_EQ(store.Remove(Wrapped(1)), S_OK);
    EXPECT_EQ(store.Remove(Wrapped(1)), cs::CRYPT_E_NOT_FOUND);
    EXPECT_EQ(Held(store), Thumbs({0, 2, 3}));
    EXPECT_EQ(store.Add(Wrapped(4)), S_OK);
    EXPECT_EQ(store.Add(Wrapped(1)), S_OK);
    EXPECT_EQ(Held(store), Thumbs({0, 2, 3, 4, 1}));
    EXPECT_EQ(Exported(store), Thumbs({0, 2, 3, 4, 1}));
    // Opened again, the store starts empty and takes the same certificates anew.
    ASSERT_EQ(store.Open(cs::kMemoryStore, none.b, cs::kOpenReadWrite), S_OK);
    EXPECT_TRUE(Held(store).empty());
    ASSERT_EQ(store.Import(p7.b), S_OK);
    EXPECT_EQ(Held(store), Thumbs({2, 3, 0}));
}

TEST_F(StoreBundles, APersistentStoreKeepsOneFilePerCertificate) {
    Owned name(hv::com::BstrFromUtf8("CA"));
    cs::Store store;
    ASSERT_EQ(store.Open(cs::kCurrentUserStore, name.b, cs::kOpenReadWrite), S_OK);
    Owned pem(BytesString(Pem(Certs({0, 1, 0, 2, 1}))));
    ASSERT_EQ(store.Import(pem.b), S_OK);
    // A bundle file of the user's own beside them, holding one of them again and a new one.
    ASSERT_EQ(hv::files::ReplaceFileContents(store.Folder() + "/zz-bundle.pem", Pem(Certs({1, 3}))),
              ERROR_SUCCESS);
    std::vector<std::string> files;
    for (const auto& f : std::filesystem::directory_iterator(store.Folder()))
        files.push_back(f.path().filename().string());
    std::sort(files.begin(), files.end());
    std::vector<std::string> expected;
    for (const auto& t : Thumbs({0, 1, 2}))
        expected.push_back(t + ".cer");
    expected.push_back("zz-bundle.pem");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);
    // Read back: the files in name order, each certificate once.
    std::vector<std::string> held = Held(store);
    std::vector<std::string> want = Thumbs({0, 1, 2});
    std::sort(want.begin(), want.end());
    want.push_back(Thumb(certs_[3]));
    EXPECT_EQ(held, want);
}

// The fuzz target's replayed corpus holds a bundle of this many small certificates, made
// here: a store that took time growing with the square of a bundle's size needs far past
// the replay's per-input limit for it. HV_WRITE_FUZZ_ROWS=1 writes it into the source tree.
constexpr long kCorpusCertificates = 3000;
const char kCorpusRow[] =
    "/platform/certstore/tests/fuzz/fuzz_certificate_import/bundle-of-3000-certificates.p7b";

TEST(StoreBundleCorpus, TheFuzzCorpusHoldsTheLargeBundle) {
    std::vector<X509*> certs;
    for (long i = 1; i <= kCorpusCertificates; ++i)
        certs.push_back(SmallCertificate(i));
    const std::string bundle = Pkcs7(certs);
    for (X509* c : certs)
        X509_free(c);
    const std::string path = std::string(HV_SOURCE_DIR) + kCorpusRow;
    if (const char* write = getenv("HV_WRITE_FUZZ_ROWS"); write && std::string(write) == "1")
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bundle;
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    const std::string committed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(committed == bundle) << "the committed row is not the bundle made here";
    // And a memory store takes every certificate of it, once.
    Owned none(hv::com::BstrFromUtf8("")), encoded(BytesString(committed));
    cs::Store store;
    ASSERT_EQ(store.Open(cs::kMemoryStore, none.b, cs::kOpenReadWrite), S_OK);
    ASSERT_EQ(store.Import(encoded.b), S_OK);
    EXPECT_EQ(Held(store).size(), static_cast<size_t>(kCorpusCertificates));
    cs::testing::Reset();
}

} // namespace
