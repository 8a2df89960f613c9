// The token layer against a real SoftHSM2 token made in the test's sandbox.
#include "platform/smartcard/smartcard.h"
#include "platform/smartcard/testing/softhsm_token.h"

#include "platform/certstore/certstore.h"
#include "platform/files/locations.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace {
using namespace hv::certstore;
using hv::smartcard::testing::SoftCertificate;
using hv::smartcard::testing::SoftToken;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class SmartcardLayer : public ::testing::Test {
protected:
    // GTEST_SKIP and a failed ASSERT both return from here and keep the test body from running, so
    // a body may rely on one token, one certificate with its key under id 01, a prompt that gives
    // the right PIN and an open module. The token comes before Open because Init sets the
    // configuration the module reads.
    void SetUp() override {
        const std::string missing = SoftToken::Missing();
        if (!missing.empty()) GTEST_SKIP() << "needs a SoftHSM2 token: " << missing;
        ASSERT_TRUE(token.Init());
        ASSERT_TRUE(token.AddCertificate("Card Holder", "01", true, card));
        const std::string pin = token.Pin();
        hv::smartcard::SetPinPrompt([pin](const std::string&, std::string& out) {
            out = pin;
            return true;
        });
        ASSERT_TRUE(hv::smartcard::Open(hv::smartcard::testing::kSoftHsmModule));
    }
    // GoogleTest runs this after a skipped or failed SetUp too. The prompt lives outside the
    // fixture, so it is removed here to keep it from answering in the next test.
    void TearDown() override {
        hv::smartcard::Close();
        hv::smartcard::SetPinPrompt(nullptr);
    }

    // Envelopes `text` to the card's certificate with the openssl command line.
    std::string EnvelopeWithOpenssl(const std::string& text) {
        const std::string dir = hv::testing::MakeTempDir("cms");
        std::ofstream(dir + "/plain", std::ios::binary) << text;
        EXPECT_EQ(hv::testing::RunCommand({"openssl", "cms", "-encrypt", "-binary", "-aes256", "-outform",
                                           "DER", "-in", dir + "/plain", "-out", dir + "/msg", card.certPem}),
                  0);
        return ReadAll(dir + "/msg");
    }

    // The BSTR serves as a plain byte buffer here: its length is given and read back in bytes, so
    // zero bytes and odd lengths survive. On failure `plain` is left as it was, which lets a test
    // check that nothing was opened.
    HRESULT DecryptWithLibrary(const std::string& message, std::string& plain) {
        EnvelopedData env;
        BSTR b = SysAllocStringByteLen(message.data(), static_cast<UINT>(message.size()));
        const HRESULT hr = env.Decrypt(b);
        SysFreeString(b);
        if (SUCCEEDED(hr)) {
            BSTR content = nullptr;
            env.get_Content(&content);
            plain.assign(reinterpret_cast<const char*>(content), SysStringByteLen(content));
            SysFreeString(content);
        }
        return hr;
    }

    SoftToken token;
    SoftCertificate card;
};

TEST_F(SmartcardLayer, ListsTheTokensCertificateWithItsIdAndLabel) {
    const auto certs = hv::smartcard::ListCertificates();
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(certs[0].der, ReadAll(card.certDer));
    EXPECT_EQ(certs[0].thumbprint, card.thumbprint);
    EXPECT_EQ(certs[0].tokenLabel, token.Label());
    // The id was given to pkcs11-tool as the hexadecimal text "01" and comes back as the single
    // byte 1.
    EXPECT_EQ(certs[0].id, std::vector<unsigned char>{0x01});
}

TEST_F(SmartcardLayer, PublishedCertificateHasARemovableHardwareKey) {
    ASSERT_EQ(hv::smartcard::Publish(), 1);
    for (LONG location : {kSmartCardUserStore, kCurrentUserStore}) {
        auto certs = LoadStoreCertificates(location, "My");
        ASSERT_EQ(certs.size(), 1u) << location;
        BSTR thumb = nullptr;
        certs[0]->get_Thumbprint(&thumb);
        EXPECT_EQ(std::u16string(thumb), std::u16string(card.thumbprint.begin(), card.thumbprint.end()));
        SysFreeString(thumb);
        VARIANT_BOOL has = 0, removable = 0, hardware = 0;
        certs[0]->HasPrivateKey(&has);
        EXPECT_EQ(has, VARIANT_TRUE);
        std::shared_ptr<PrivateKey> key;
        ASSERT_EQ(certs[0]->get_PrivateKey(&key), S_OK);
        key->IsRemovable(&removable);
        key->IsHardwareDevice(&hardware);
        EXPECT_EQ(removable, VARIANT_TRUE);
        EXPECT_EQ(hardware, VARIANT_TRUE);
    }
    EXPECT_EQ(LoadStoreCertificates(kSmartCardUserStore, "eToken").size(), 1u);
}

TEST_F(SmartcardLayer, OpensAMessageFromTheOpensslCommandLineWithTheTokenKey) {
    ASSERT_EQ(hv::smartcard::Publish(), 1);
    std::string plain;
    // The command line used only the certificate's public key; opening the message takes the
    // private key, for which the fixture's prompt gives the PIN.
    ASSERT_EQ(DecryptWithLibrary(EnvelopeWithOpenssl("token secret"), plain), S_OK);
    EXPECT_EQ(plain, "token secret");
}

// Signs "content" with the card's certificate as the store lists it.
HRESULT SignWithCard() {
    auto certs = LoadStoreCertificates(kCurrentUserStore, "My");
    // E_FAIL differs from the PIN results the callers expect, so a store with no certificate or
    // with several shows up as a failed check there.
    if (certs.size() != 1) return E_FAIL;
    SignedData data;
    BSTR content = SysAllocStringByteLen("content", 7);
    data.put_Content(content);
    SysFreeString(content);
    auto signer = std::make_shared<Signer>();
    signer->put_Certificate(certs[0]);
    BSTR out = nullptr;
    const HRESULT hr = data.Sign(signer, VARIANT_FALSE, kEncodeBinary, &out);
    SysFreeString(out);
    return hr;
}

// A refused or wrong PIN comes back as itself from decryption and signing, asked once per
// operation and never tried again by the layer; the description never holds the PIN.
TEST_F(SmartcardLayer, RefusedOrWrongPinLeavesTheMessageClosed) {
    ASSERT_EQ(hv::smartcard::Publish(), 1);
    const std::string message = EnvelopeWithOpenssl("token secret");
    std::string plain;
    int asked = 0;
    // The counter is not reset in this test: each operation must add exactly one, so a silent
    // second try in decryption or signing would show as a higher number.
    hv::smartcard::SetPinPrompt([&](const std::string&, std::string&) {
        ++asked;
        return false;
    });
    EXPECT_EQ(DecryptWithLibrary(message, plain), kCancelledByUser);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(SignWithCard(), kCancelledByUser);
    EXPECT_EQ(asked, 2);
    hv::smartcard::SetPinPrompt([&](const std::string& label, std::string& pin) {
        EXPECT_EQ(label, token.Label());
        ++asked;
        pin = "0000";
        return true;
    });
    EXPECT_EQ(DecryptWithLibrary(message, plain), kWrongPin);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(SignWithCard(), kWrongPin);
    EXPECT_EQ(asked, 4);
    EXPECT_TRUE(plain.empty());
}

// The prompt hears the token's PIN state; a request the token layer did not make is not a PIN.
TEST_F(SmartcardLayer, TheSecretPromptSeamCarriesTheRequest) {
    SecretRequest seen;
    // "x" is not the token's PIN, so kWrongPin below shows that this prompt was asked and not the
    // one the fixture installed.
    SetSecretPrompt([&](const SecretRequest& request, std::string& secret) {
        seen = request;
        secret = "x";
        return true;
    });
    ASSERT_EQ(hv::smartcard::Publish(), 1);
    std::string plain;
    EXPECT_EQ(DecryptWithLibrary(EnvelopeWithOpenssl("t"), plain), kWrongPin);
    EXPECT_EQ(seen.kind, SecretRequest::kTokenPin);
    EXPECT_EQ(seen.name, token.Label());
    // Clearing the two allowed bits must leave zero: the token may report a low count or a last
    // try, but another flag fails the check.
    EXPECT_EQ(seen.flags & ~(kPinCountLow | kPinFinalTry), 0u);
    SetSecretPrompt(nullptr);
    // Removing this prompt must not bring the fixture's back: with nobody to give a PIN, the
    // result is the same as a refusal.
    EXPECT_EQ(DecryptWithLibrary(EnvelopeWithOpenssl("t"), plain), kCancelledByUser) << "nobody to ask";
}

// The next card search would write a token's certificate again, so removing it is refused.
TEST_F(SmartcardLayer, ATokensCertificateCannotBeRemovedFromTheStore) {
    ASSERT_EQ(hv::smartcard::Publish(), 1);
    Store my;
    BSTR name = hv::com::BstrFromUtf8("My");
    ASSERT_EQ(my.Open(kCurrentUserStore, name, kOpenReadWrite), S_OK);
    SysFreeString(name);
    std::shared_ptr<Certificates> certs;
    ASSERT_EQ(my.Certificates(&certs), S_OK);
    ASSERT_EQ(certs->items.size(), 1u);
    // The store was opened for writing, so the refusal can't be put down to the open mode; the
    // count afterwards shows that the certificate is still listed.
    EXPECT_EQ(my.Remove(certs->items[0]), E_ACCESSDENIED);
    EXPECT_EQ(LoadStoreCertificates(kCurrentUserStore, "My").size(), 1u);
}

TEST_F(SmartcardLayer, CertificatesOfARemovedTokenLeaveTheStores) {
    SoftCertificate second;
    // No key goes on the token for this one, yet it must be counted and get a note file like the
    // other.
    ASSERT_TRUE(token.AddCertificate("Second Holder", "02", false, second));
    ASSERT_EQ(hv::smartcard::Publish(), 2);
    const std::string notes = hv::locations::UserConfigDir() + "/certstore/keys/";
    EXPECT_TRUE(Exists(notes + card.thumbprint + ".info"));
    EXPECT_TRUE(Exists(notes + second.thumbprint + ".info"));

    ASSERT_TRUE(token.Delete("01"));
    // Delete took the first certificate's objects but left the token, so this Publish must drop
    // one entry and its note while keeping the second.
    ASSERT_EQ(hv::smartcard::Publish(), 1);
    auto certs = LoadStoreCertificates(kCurrentUserStore, "My");
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_FALSE(Exists(notes + card.thumbprint + ".info"));
    EXPECT_TRUE(Exists(notes + second.thumbprint + ".info"));

    hv::smartcard::Close();
    // Zero and not -1: having no tokens to show counts as a successful run, and it must still
    // clear the stores.
    EXPECT_EQ(hv::smartcard::Publish(), 0) << "no module open: no token shown";
    EXPECT_TRUE(LoadStoreCertificates(kSmartCardUserStore, "My").empty());
}

TEST_F(SmartcardLayer, RegisteredModulesShowTheCardButNoTrustAnchors) {
    // The fixture opened SoftHSM2 by its own path, so that module is closed first and the card has
    // to be found through p11-kit.
    hv::smartcard::Close();
    std::string modules;
    hv::testing::RunCommand({"p11-kit", "list-modules"}, &modules);
    if (modules.find("softhsm2") == std::string::npos)
        GTEST_SKIP() << "SoftHSM2 is not registered with p11-kit";
    ASSERT_TRUE(hv::smartcard::Open(""));
    const auto certs = hv::smartcard::ListCertificates();
    ASSERT_EQ(certs.size(), 1u) << "the system trust module's authorities are not card certificates";
    EXPECT_EQ(certs[0].thumbprint, card.thumbprint);
}

// Uses no fixture, so it runs without SoftHSM2 as well. LoadKey gets the right provider name, so
// its null can't be put down to that name.
TEST(SmartcardModule, AMissingModuleDoesNotOpen) {
    EXPECT_FALSE(hv::smartcard::Open("/nonexistent/module.so"));
    EXPECT_FALSE(hv::smartcard::IsOpen());
    EXPECT_EQ(hv::smartcard::LoadKey("00", hv::smartcard::kProviderName), nullptr);
}

} // namespace
