// PKCS #12 files state their own key derivation work; one that asks for more than the
// ceiling is refused before any derivation, whatever part of it asks (its integrity check,
// its certificates' encryption, a key), and a well-formed file opens as before.
#include "platform/certstore/certstore.h"
#include "platform/certstore/internal.h"
#include "platform/certstore/tests/certstore_test_support.h"
#include "platform/files/files.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace cs = hv::certstore;
using cs::detail::kMaxPkcs12Iterations;

namespace {

using cs::testing::MakeCertificate;
using cs::testing::Owned;

const char* kPassword = "pfx password";

// The fixture: a certificate and its key, exported with the library's defaults (PBES2 with
// PBKDF2, 2,048 iterations everywhere).
std::string MakeFixture() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = MakeCertificate(key, 12, "Iterations");
    PKCS12* p12 = PKCS12_create(kPassword, "Iterations", key, cert, nullptr, 0, 0, 2048, 2048, 0);
    std::string der = cs::detail::DerOf(i2d_PKCS12, p12);
    PKCS12_free(p12);
    X509_free(cert);
    EVP_PKEY_free(key);
    return der;
}

// Sets the iteration count stated by an encryption algorithm (old style or PBES2), leaving
// what it encrypted as it is: the count is what the reader must judge before deriving.
void SetIterations(X509_ALGOR* alg, int64_t n) {
    ASSERT_TRUE(alg->parameter && alg->parameter->type == V_ASN1_SEQUENCE);
    if (OBJ_obj2nid(alg->algorithm) == NID_pbes2) {
        PBE2PARAM* pbe2 = static_cast<PBE2PARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
        ASSERT_NE(pbe2, nullptr);
        PBKDF2PARAM* kdf = static_cast<PBKDF2PARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
        ASSERT_NE(kdf, nullptr);
        ASSERT_TRUE(ASN1_INTEGER_set_int64(kdf->iter, n));
        ASSERT_NE(ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf, &pbe2->keyfunc->parameter), nullptr);
        ASSERT_NE(ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2, &alg->parameter), nullptr);
        PBKDF2PARAM_free(kdf);
        PBE2PARAM_free(pbe2);
    } else {
        PBEPARAM* pbe = static_cast<PBEPARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter));
        ASSERT_NE(pbe, nullptr);
        ASSERT_TRUE(ASN1_INTEGER_set_int64(pbe->iter, n));
        ASSERT_NE(ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBEPARAM), pbe, &alg->parameter), nullptr);
        PBEPARAM_free(pbe);
    }
}

struct Counts {
    int64_t mac = 0, certs = 0, key = 0; // 0: as the fixture has it
    int keys = 1;                          // copies of the key bag
};

// The fixture re-encoded with other stated counts. The certificates' bags are decrypted and
// encrypted again under the same algorithm with 1 iteration, then given the stated count;
// the integrity check is made with 2 iterations, then given its count: no derivation at the
// stated counts is ever done here.
std::string Reencode(const std::string& der, const Counts& c) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS12* in = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(in, nullptr);
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(in);
    STACK_OF(PKCS7)* out_safes = sk_PKCS7_new_null();
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        const bool encrypted = OBJ_obj2nid(p7->type) == NID_pkcs7_encrypted;
        STACK_OF(PKCS12_SAFEBAG)* bags = encrypted ? PKCS12_unpack_p7encdata(p7, kPassword, -1) : PKCS12_unpack_p7data(p7);
        EXPECT_NE(bags, nullptr);
        const int n = sk_PKCS12_SAFEBAG_num(bags);
        for (int b = 0; b < n; ++b) {
            PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, b);
            if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
            if (c.key) {
                X509_ALGOR* alg = nullptr;
                X509_SIG_getm(const_cast<X509_SIG*>(PKCS12_SAFEBAG_get0_pkcs8(bag)), &alg, nullptr);
                SetIterations(alg, c.key);
            }
            for (int k = 1; k < c.keys; ++k) {
                const std::string bag_der = cs::detail::DerOf(i2d_PKCS12_SAFEBAG, bag);
                const unsigned char* q = reinterpret_cast<const unsigned char*>(bag_der.data());
                sk_PKCS12_SAFEBAG_push(bags, d2i_PKCS12_SAFEBAG(nullptr, &q, static_cast<long>(bag_der.size())));
            }
        }
        PKCS7* again = nullptr;
        if (encrypted) {
            const ASN1_OBJECT* oid = nullptr;
            X509_ALGOR_get0(&oid, nullptr, nullptr, p7->d.encrypted->enc_data->algorithm);
            const int nid = OBJ_obj2nid(oid) == NID_pbes2 ? NID_aes_256_cbc : OBJ_obj2nid(oid);
            again = PKCS12_pack_p7encdata(nid, kPassword, -1, nullptr, 0, 1, bags);
            EXPECT_NE(again, nullptr);
            if (c.certs) SetIterations(again->d.encrypted->enc_data->algorithm, c.certs);
        } else {
            again = PKCS12_pack_p7data(bags);
        }
        sk_PKCS7_push(out_safes, again);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    PKCS12* out = PKCS12_init(NID_pkcs7_data);
    EXPECT_TRUE(PKCS12_pack_authsafes(out, out_safes));
    EXPECT_TRUE(PKCS12_set_mac(out, kPassword, -1, nullptr, 0, 2, nullptr));
    if (c.mac) {
        const ASN1_INTEGER* iter = nullptr;
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, out);
        EXPECT_NE(iter, nullptr);
        ASN1_INTEGER_set_int64(const_cast<ASN1_INTEGER*>(iter), c.mac);
    }
    std::string bytes = cs::detail::DerOf(i2d_PKCS12, out);
    PKCS12_free(out);
    PKCS12_free(in);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    sk_PKCS7_pop_free(out_safes, PKCS7_free);
    return bytes;
}

class Pkcs12Limits : public ::testing::Test {
protected:
    void SetUp() override {
        cs::detail::LoadLegacyProvider();
        fixture_ = MakeFixture();
        ASSERT_FALSE(fixture_.empty());
        dir_ = hv::testing::MakeTempDir("pfx");
    }
    void TearDown() override { cs::testing::Reset(); }
    // Loads a file both ways (a certificate, a memory store): both answer the same.
    std::pair<HRESULT, HRESULT> LoadBoth(const std::string& bytes) {
        const std::string path = dir_ + "/file.pfx";
        EXPECT_EQ(hv::files::ReplaceFileContents(path, bytes), ERROR_SUCCESS);
        Owned file(hv::com::BstrFromUtf8(path)), pw(hv::com::BstrFromUtf8(kPassword)), none(hv::com::BstrFromUtf8(""));
        cs::Certificate cert;
        const HRESULT one = cert.Load(file.b, pw.b, 0, 0);
        description_ = cs::TakeErrorDescription();
        cs::Store memory;
        EXPECT_EQ(memory.Open(cs::kMemoryStore, none.b, cs::kOpenReadWrite), S_OK);
        const HRESULT two = memory.Load(file.b, pw.b, 0);
        cs::TakeErrorDescription();
        return {one, two};
    }
    std::string fixture_, dir_;
    std::u16string description_;
};

TEST_F(Pkcs12Limits, WellFormedFilesOpenAsBefore) {
    EXPECT_EQ(LoadBoth(fixture_), std::make_pair(S_OK, S_OK));
    // Re-encoded with ordinary counts, and with several keys: still opens.
    EXPECT_EQ(LoadBoth(Reencode(fixture_, {.mac = 2000, .certs = 0, .key = 0, .keys = 1})).first, HResultFromWin32(86))
        << "a stale integrity check is a wrong password, not a refusal";
    EXPECT_EQ(LoadBoth(Reencode(fixture_, {.mac = 0, .certs = 0, .key = 0, .keys = 3})), std::make_pair(S_OK, S_OK));
}

TEST_F(Pkcs12Limits, CountsAboveTheCeilingAreRefusedBeforeAnyDerivation) {
    const int64_t above = static_cast<int64_t>(kMaxPkcs12Iterations) + 1;
    const HRESULT refused = HResultFromWin32(ERROR_INVALID_DATA);
    const struct {
        Counts counts;
        const char* what;
    } cases[] = {
        {{.mac = above}, "integrity check"},
        {{.mac = 2147483647}, "integrity check"}, // ran for minutes
        {{.mac = INT64_MAX}, "integrity check"},
        {{.mac = -5}, "integrity check"},
        {{.certs = above}, "certificates"},
        {{.certs = 2147483647}, "certificates"},
        {{.key = above}, "key"},
        {{.key = 2147483647}, "key"},
        {{.key = 2000000, .keys = 30}, "in all"}, // each below the ceiling, too many together
    };
    for (const auto& c : cases) {
        const std::string bytes = Reencode(fixture_, c.counts);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(LoadBoth(bytes), std::make_pair(refused, refused)) << c.what;
        const std::string text(description_.begin(), description_.end());
        EXPECT_NE(text.find(c.what), std::string::npos) << text;
        // Reported, not asserted on: no derivation at the stated count was started.
        RecordProperty(std::string("refusal_ms_") + std::to_string(&c - cases),
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - started)
                                            .count()));
    }
}

TEST_F(Pkcs12Limits, ACountAtTheCeilingIsDerived) {
    // The integrity check stated at exactly the ceiling is computed (and, re-encoded, does not
    // match: the answer of a wrong password, not the refusal).
    const std::string bytes = Reencode(fixture_, {.mac = static_cast<int64_t>(kMaxPkcs12Iterations)});
    const std::string path = dir_ + "/file.pfx";
    ASSERT_EQ(hv::files::ReplaceFileContents(path, bytes), ERROR_SUCCESS);
    Owned file(hv::com::BstrFromUtf8(path)), pw(hv::com::BstrFromUtf8(kPassword));
    cs::Certificate cert;
    EXPECT_EQ(cert.Load(file.b, pw.b, 0, 0), HResultFromWin32(86));
}

// ---- Files of several parts, read as OpenSSL's own reader reads them ----

// One part of a file: plain or encrypted, its certificates (indexes into the fixture's) and
// perhaps the key, stated with `keyCount` iterations (0: the 1 it was encrypted with).
struct Part {
    bool encrypted;
    std::vector<int> certs;
    bool key = false;
    int64_t keyCount = 0;
};

class Pkcs12Parts : public ::testing::Test {
protected:
    void SetUp() override {
        cs::detail::LoadLegacyProvider();
        key_ = EVP_EC_gen("P-256");
        EVP_PKEY* other = EVP_EC_gen("P-256");
        certs_ = {MakeCertificate(key_, 1, "Part 1"), MakeCertificate(other, 2, "Part 2"),
                  MakeCertificate(other, 3, "Part 3")};
        EVP_PKEY_free(other);
        dir_ = hv::testing::MakeTempDir("parts");
    }
    void TearDown() override {
        for (X509* c : certs_)
            X509_free(c);
        EVP_PKEY_free(key_);
        cs::testing::Reset();
    }

    // Iteration counts of 1 and 2 throughout: only the stated key count may be high, and it
    // is never derived here.
    std::string Build(const std::vector<Part>& parts, const char* pass, bool mac = true) {
        STACK_OF(PKCS7)* safes = sk_PKCS7_new_null();
        for (const Part& part : parts) {
            STACK_OF(PKCS12_SAFEBAG)* bags = sk_PKCS12_SAFEBAG_new_null();
            for (int c : part.certs)
                EXPECT_NE(PKCS12_add_cert(&bags, certs_[static_cast<size_t>(c)]), nullptr);
            if (part.key) {
                PKCS12_SAFEBAG* bag = PKCS12_add_key(&bags, key_, 0, 1, NID_aes_256_cbc, pass);
                EXPECT_NE(bag, nullptr);
                if (bag && part.keyCount) {
                    X509_ALGOR* alg = nullptr;
                    X509_SIG_getm(const_cast<X509_SIG*>(PKCS12_SAFEBAG_get0_pkcs8(bag)), &alg, nullptr);
                    SetIterations(alg, part.keyCount);
                }
            }
            PKCS7* p7 = part.encrypted ? PKCS12_pack_p7encdata(NID_aes_256_cbc, pass, -1, nullptr, 0, 1, bags)
                                       : PKCS12_pack_p7data(bags);
            EXPECT_NE(p7, nullptr);
            sk_PKCS7_push(safes, p7);
            sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
        }
        PKCS12* p12 = PKCS12_init(NID_pkcs7_data);
        EXPECT_TRUE(PKCS12_pack_authsafes(p12, safes));
        if (mac) {
            EXPECT_TRUE(PKCS12_set_mac(p12, pass, -1, nullptr, 0, 2, nullptr));
        }
        std::string der = cs::detail::DerOf(i2d_PKCS12, p12);
        PKCS12_free(p12);
        sk_PKCS7_pop_free(safes, PKCS7_free);
        return der;
    }

    // What a file gives, as thumbprints in order with "+key" after the one holding the key:
    // OpenSSL's PKCS12_parse (its certificate, then the others), a memory store's Load and a
    // certificate's Load ("" when it fails).
    struct Read {
        std::vector<std::string> openssl, store;
        std::string certificate;
    };
    Read ReadAll(const std::string& der, const char* pass) {
        Read r;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
        EVP_PKEY* key = nullptr;
        X509* cert = nullptr;
        STACK_OF(X509)* ca = nullptr;
        if (p12 && PKCS12_parse(p12, pass, &key, &cert, &ca)) {
            if (cert) r.openssl.push_back(cs::detail::Thumbprint(cert) + (key ? "+key" : ""));
            for (int i = 0; ca && i < sk_X509_num(ca); ++i)
                r.openssl.push_back(cs::detail::Thumbprint(sk_X509_value(ca, i)));
        } else {
            r.openssl.push_back("failed");
        }
        ERR_clear_error();
        EVP_PKEY_free(key);
        X509_free(cert);
        sk_X509_pop_free(ca, X509_free);
        PKCS12_free(p12);

        const std::string path = dir_ + "/parts.pfx";
        EXPECT_EQ(hv::files::ReplaceFileContents(path, der), ERROR_SUCCESS);
        Owned file(hv::com::BstrFromUtf8(path)), pw(hv::com::BstrFromUtf8(pass)),
            none(hv::com::BstrFromUtf8(""));
        cs::Store memory;
        EXPECT_EQ(memory.Open(cs::kMemoryStore, none.b, cs::kOpenReadWrite), S_OK);
        if (SUCCEEDED(memory.Load(file.b, pw.b, 0))) {
            std::shared_ptr<cs::Certificates> certs;
            memory.Certificates(&certs);
            for (auto& c : certs->items)
                r.store.push_back(cs::detail::Thumbprint(c->X509Cert()) + (c->m_key ? "+key" : ""));
        } else {
            r.store.push_back("failed");
        }
        cs::TakeErrorDescription();
        cs::Certificate one;
        if (SUCCEEDED(one.Load(file.b, pw.b, 0, 0)))
            r.certificate = cs::detail::Thumbprint(one.X509Cert()) + (one.m_key ? "+key" : "");
        cs::TakeErrorDescription();
        return r;
    }

    EVP_PKEY* key_ = nullptr;
    std::vector<X509*> certs_; // the first is the key's
    std::string dir_;
};

TEST_F(Pkcs12Parts, FilesOfSeveralPartsGiveWhatOpenSslsReaderGives) {
    const struct {
        const char* what;
        std::vector<Part> parts;
        const char* pass;
        bool mac;
    } cases[] = {
        {"exporter's layout: certificates encrypted, the key apart",
         {{true, {1, 0, 2}}, {false, {}, true}},
         kPassword,
         true},
        {"the key inside the encrypted part", {{true, {2, 1, 0}, true}}, kPassword, true},
        {"the key first, certificates after",
         {{false, {}, true}, {true, {1}}, {false, {0, 2}}},
         kPassword,
         true},
        {"certificates only", {{true, {1, 2}}}, kPassword, true},
        {"an empty password", {{true, {1, 0}}, {false, {}, true}}, "", true},
        {"no integrity check and no password", {{true, {0, 1}}, {false, {}, true}}, "", false},
        // OpenSSL wants the integrity check when there is a password.
        {"no integrity check", {{true, {0, 1}}, {false, {}, true}}, kPassword, false},
    };
    for (const auto& c : cases) {
        const Read r = ReadAll(Build(c.parts, c.pass, c.mac), c.pass);
        const bool opens = c.mac || !*c.pass;
        EXPECT_EQ(r.openssl == std::vector<std::string>{"failed"}, !opens) << c.what;
        EXPECT_EQ(r.store, r.openssl) << c.what;
        // A certificate takes the one the key belongs to, and opens only when there is one.
        EXPECT_EQ(r.certificate, r.openssl[0].find("+key") != std::string::npos ? r.openssl[0] : "")
            << c.what;
    }
    // A wrong password opens nothing.
    const std::string der = Build({{true, {0}}, {false, {}, true}}, kPassword);
    EXPECT_EQ(ReadAll(der, "wrong").store, std::vector<std::string>{"failed"});
}

TEST_F(Pkcs12Parts, KeysInsideAnEncryptedPartAreCountedBeforeAnyIsDecrypted) {
    const int64_t above = static_cast<int64_t>(kMaxPkcs12Iterations) + 1;
    const std::string path = dir_ + "/parts.pfx";
    ASSERT_EQ(hv::files::ReplaceFileContents(path, Build({{true, {0, 1}, true, above}}, kPassword)),
              ERROR_SUCCESS);
    Owned file(hv::com::BstrFromUtf8(path)), pw(hv::com::BstrFromUtf8(kPassword));
    cs::Certificate cert;
    EXPECT_EQ(cert.Load(file.b, pw.b, 0, 0), HResultFromWin32(ERROR_INVALID_DATA));
    const std::u16string description = cs::TakeErrorDescription();
    const std::string text(description.begin(), description.end());
    EXPECT_NE(text.find("key"), std::string::npos) << text;
}

// The fuzz target's replayed corpus holds a file made here: its key inside the encrypted
// part, two more certificates, 200,000 iterations for each of its parts (a few tenths of a
// second each), under the password the target tries. HV_WRITE_FUZZ_ROWS=1 writes it into
// the source tree; the committed one opens as such a file does.
TEST_F(Pkcs12Parts, TheFuzzCorpusHoldsAFileOfSeveralParts) {
    const std::string path =
        std::string(HV_SOURCE_DIR) +
        "/platform/certstore/tests/fuzz/fuzz_certificate_import/pkcs12-key-in-encrypted-part.pfx";
    if (const char* write = getenv("HV_WRITE_FUZZ_ROWS"); write && std::string(write) == "1") {
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        for (X509* c : certs_)
            PKCS12_add_cert(&bags, c);
        PKCS12_add_key(&bags, key_, 0, 200000, NID_aes_256_cbc, "password");
        STACK_OF(PKCS7)* safes = nullptr;
        PKCS12_add_safe(&safes, bags, NID_aes_256_cbc, 200000, "password");
        PKCS12* p12 = PKCS12_add_safes(safes, 0);
        PKCS12_set_mac(p12, "password", -1, nullptr, 0, 200000, nullptr);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << cs::detail::DerOf(i2d_PKCS12, p12);
        PKCS12_free(p12);
        sk_PKCS7_pop_free(safes, PKCS7_free);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Read r = ReadAll(der, "password");
    ASSERT_EQ(r.openssl.size(), 3u);
    EXPECT_NE(r.openssl[0].find("+key"), std::string::npos);
    EXPECT_EQ(r.store, r.openssl);
}

} // namespace
