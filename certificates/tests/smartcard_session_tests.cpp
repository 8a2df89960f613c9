// The smartcard checks against a real SoftHSM2 token made in the test's sandbox: finding the
// card's copy of the profile certificate, the round trip through the token's private key,
// the derived password, and the login check with its message boxes and sheet.
#include "certificates/smartcard_session.h"
#include "certificates/smartcard_settings.h"

#include "platform/certstore/certstore.h"
#include "platform/files/locations.h"
#include "platform/registry/registry.h"
#include "platform/smartcard/smartcard.h"
#include "platform/smartcard/testing/softhsm_token.h"
#include "platform/testing/sandbox.h"
#include "platform/ui/testing/ui_testing.h"
#include "shared/forms/forms_registry.h"
#include "shared/sheets/base_sheet.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <stdexcept>
#include <iterator>

namespace {
using hv::smartcard::testing::SoftCertificate;
using hv::smartcard::testing::SoftToken;
using hv::ui::testing::FakeMessageBoxes;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

void SetValue(HKEY root, const char* path, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

void SetDword(HKEY root, const char* path, const char* name, DWORD value) {
    SetValue(root, path, name, REG_DWORD, &value, sizeof value);
}

void SaveProfile(const std::string& der, DWORD enable = 1, const char* store = "eToken") {
    CSmartcardOptions options(HKEY_CURRENT_USER, "%s", kSmartcardsKey);
    options.m_bEnableSmartcard = enable;
    options.m_strSmartCardStore = store;
    options.m_SelectedSmartcardCert.Write(static_cast<DWORD>(der.size()), der.data());
    ASSERT_EQ(options.Save(), ERROR_SUCCESS);
}

DWORD EnableSetting() {
    CSmartcardOptions options(HKEY_CURRENT_USER, "%s", kSmartcardsKey);
    options.Load();
    return options.m_bEnableSmartcard;
}

bool IsBase64(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// A certificate with its key in a file of the key folder (not on any device), placed in a
// store folder of the certificate library.
void PlaceSoftwareCertificate(const SoftCertificate& cert, LONG location, const char* store) {
    const std::string folder = hv::certstore::StoreFolder(location, store);
    ASSERT_TRUE(hv::locations::EnsureDirectory(folder, 0700));
    WriteAll(folder + "/software.cer", ReadAll(cert.certDer));
    const std::string keys = hv::locations::UserConfigDir() + "/certstore/keys";
    ASSERT_TRUE(hv::locations::EnsureDirectory(keys, 0700));
    WriteAll(keys + "/" + cert.thumbprint + ".pem", ReadAll(cert.keyPem));
}

class SmartcardChecks : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = SoftToken::Missing();
        if (!missing.empty()) GTEST_SKIP() << "needs a SoftHSM2 token: " << missing;
        ASSERT_TRUE(token.Init());
        ASSERT_TRUE(token.AddCertificate("Profile Holder", "01", true, card));
        SetValue(HKEY_LOCAL_MACHINE, kSmartcardMachineKey, "TokenModule", REG_SZ,
                 hv::smartcard::testing::kSoftHsmModule, sizeof hv::smartcard::testing::kSoftHsmModule);
        UsePin(token.Pin());
    }
    void TearDown() override {
        hv::smartcard::Close();
        hv::smartcard::SetPinPrompt(nullptr);
    }
    void UsePin(const std::string& pin) {
        hv::smartcard::SetPinPrompt([pin](const std::string&, std::string& out) {
            out = pin;
            return true;
        });
    }

    SoftToken token;
    SoftCertificate card;
};

TEST_F(SmartcardChecks, FindsTheCardsCopyAndTheCardOpensTheTestEnvelope) {
    SaveProfile(ReadAll(card.certDer));
    SmartcardSession session;
    ASSERT_TRUE(session.IsSmartcardEnabled());
    ASSERT_TRUE(session.CheckSmartcardReady());
    EXPECT_EQ(session.GetProfileCertificate().GetThumbprint().ToString(), card.thumbprint);
    EXPECT_TRUE(session.GetProfileCertificate().GetPrivateKey().IsRemovable());
    EXPECT_TRUE(session.VerifySmartcardProfile());
    EXPECT_TRUE(IsProfileCardPresent());
}

// The session keeps its key object, so the token stays logged in between its operations:
// the PIN is asked once per session, and again for a new one once the first is gone.
TEST_F(SmartcardChecks, APinIsAskedOncePerSession) {
    SaveProfile(ReadAll(card.certDer));
    int asked = 0;
    const std::string pin = token.Pin();
    hv::smartcard::SetPinPrompt([&](const std::string&, std::string& out) {
        ++asked;
        out = pin;
        return true;
    });
    CString first, second;
    {
        SmartcardSession session;
        ASSERT_TRUE(session.CheckSmartcardReady());
        EXPECT_EQ(asked, 0) << "finding the card asks nothing";
        EXPECT_TRUE(session.VerifySmartcardProfile());
        ASSERT_TRUE(session.DeriveSmartcardVolumePassword(first));
        ASSERT_TRUE(session.DeriveSmartcardVolumePassword(second));
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(first, second);
    }
    SmartcardSession next;
    ASSERT_TRUE(next.CheckSmartcardReady());
    ASSERT_TRUE(next.DeriveSmartcardVolumePassword(second));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(first, second);

    // A wrong PIN is asked for once and not tried again; the password stays as it was.
    hv::smartcard::Close();
    asked = 0;
    hv::smartcard::SetPinPrompt([&](const std::string&, std::string& out) {
        ++asked;
        out = "0000";
        return true;
    });
    SmartcardSession wrong;
    ASSERT_TRUE(wrong.CheckSmartcardReady());
    CString password = "unchanged";
    EXPECT_FALSE(wrong.DeriveSmartcardVolumePassword(password));
    EXPECT_EQ(password, "unchanged");
    EXPECT_EQ(asked, 1);
}

TEST_F(SmartcardChecks, AWrongOrRefusedPinFailsTheProof) {
    SaveProfile(ReadAll(card.certDer));
    UsePin("0000");
    SmartcardSession wrong;
    ASSERT_TRUE(wrong.CheckSmartcardReady()) << "finding the certificate needs no PIN";
    EXPECT_FALSE(wrong.VerifySmartcardProfile());
    hv::smartcard::SetPinPrompt([](const std::string&, std::string&) { return false; });
    SmartcardSession refused;
    ASSERT_TRUE(refused.CheckSmartcardReady());
    EXPECT_FALSE(refused.VerifySmartcardProfile());
}

TEST_F(SmartcardChecks, DerivedPasswordIsTenBase64CharactersAndStable) {
    SaveProfile(ReadAll(card.certDer));
    SmartcardSession session;
    ASSERT_TRUE(session.CheckSmartcardReady());
    CString first = "unchanged";
    ASSERT_TRUE(session.DeriveSmartcardVolumePassword(first));
    ASSERT_EQ(first.GetLength(), 10);
    for (char c : first)
        EXPECT_TRUE(IsBase64(c)) << first;
    CString again;
    ASSERT_TRUE(session.DeriveSmartcardVolumePassword(again));
    EXPECT_EQ(again, first);
    SmartcardSession other;
    ASSERT_TRUE(other.CheckSmartcardReady());
    CString third;
    ASSERT_TRUE(other.DeriveSmartcardVolumePassword(third));
    EXPECT_EQ(third, first);
}

// The card's PKCS #1 v1.5 signature made by the openssl command line with the same key,
// hashed with the serial-number and derivation texts.
std::string ExpectedPassword(const SoftCertificate& cert, const std::string& serial,
                             const std::string& constant) {
    const std::string dir = hv::testing::MakeTempDir("derive");
    WriteAll(dir + "/message", cert.thumbprint + constant);
    EXPECT_EQ(hv::testing::RunCommand({"openssl", "dgst", "-sha256", "-sign", cert.keyPem, "-out",
                                       dir + "/sig", dir + "/message"}),
              0);
    const std::string material = ReadAll(dir + "/sig") + serial + constant;
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(material.data(), material.size(), digest, &n, EVP_sha256(), nullptr);
    unsigned char text[64];
    EVP_EncodeBlock(text, digest, 32);
    return std::string(reinterpret_cast<const char*>(text), 10);
}

TEST_F(SmartcardChecks, DerivedPasswordComesFromTheCardsSignatureAndDiffersPerCard) {
    SoftCertificate second;
    ASSERT_TRUE(token.AddCertificate("Second Holder", "02", true, second));
    CString first, other;
    SaveProfile(ReadAll(card.certDer));
    SmartcardSession a;
    ASSERT_TRUE(a.CheckSmartcardReady());
    ASSERT_TRUE(a.DeriveSmartcardVolumePassword(first));
    EXPECT_EQ(first, ExpectedPassword(card, a.GetProfileCertificate().GetSerialNumber().ToString(),
                                      kDefaultDerivationConstant));
    SaveProfile(ReadAll(second.certDer));
    SmartcardSession b;
    ASSERT_TRUE(b.CheckSmartcardReady());
    ASSERT_TRUE(b.DeriveSmartcardVolumePassword(other));
    EXPECT_NE(other, first);

    // Another derivation text gives another password.
    const char changed[] = "OtherText0001";
    SetValue(HKEY_LOCAL_MACHINE, kSmartcardMachineKey, "DerivationConstant", REG_SZ, changed, sizeof changed);
    CString third;
    ASSERT_TRUE(b.DeriveSmartcardVolumePassword(third));
    EXPECT_EQ(third,
              ExpectedPassword(second, b.GetProfileCertificate().GetSerialNumber().ToString(), changed));

    // An empty text is the default, as a missing one is.
    SetValue(HKEY_LOCAL_MACHINE, kSmartcardMachineKey, "DerivationConstant", REG_SZ, "", 1);
    CString fourth;
    ASSERT_TRUE(b.DeriveSmartcardVolumePassword(fourth));
    EXPECT_EQ(fourth, ExpectedPassword(second, b.GetProfileCertificate().GetSerialNumber().ToString(),
                                       kDefaultDerivationConstant));
}

// Only a signature the certificate verifies, made on a token, derives a password.
TEST_F(SmartcardChecks, NoPasswordFromAnotherKeyOrAKeyFile) {
    SoftCertificate lone, other;
    ASSERT_TRUE(token.AddCertificate("Lone Holder", "0b", false, lone));
    ASSERT_TRUE(token.Delete("0b"));
    ASSERT_TRUE(token.AddCertificate("Other Holder", "0d", true, other));
    ASSERT_TRUE(token.Delete("0d"));
    // The certificate sits beside another certificate's key under its identifier.
    ASSERT_TRUE(token.Write(lone, "0c", false));
    ASSERT_TRUE(token.Write(other, "0c", true));
    SaveProfile(ReadAll(lone.certDer));
    SmartcardSession beside;
    ASSERT_TRUE(beside.CheckSmartcardReady());
    CString password = "unchanged";
    EXPECT_FALSE(beside.DeriveSmartcardVolumePassword(password));
    EXPECT_EQ(password, "unchanged");

    SoftCertificate software;
    ASSERT_TRUE(token.AddCertificate("Software Holder", "0e", false, software));
    ASSERT_TRUE(token.Delete("0e"));
    PlaceSoftwareCertificate(software, hv::certstore::kSmartCardUserStore, "eToken");
    SaveProfile(ReadAll(software.certDer));
    SmartcardSession file;
    ASSERT_TRUE(file.FindProfileCertificateInCardStore());
    EXPECT_FALSE(file.DeriveSmartcardVolumePassword(password)) << "a key in a file is no card";
    EXPECT_EQ(password, "unchanged");
}

TEST_F(SmartcardChecks, NoPasswordWithoutTheCardsKey) {
    SaveProfile(ReadAll(card.certDer));
    SmartcardSession session;
    ASSERT_TRUE(session.CheckSmartcardReady());
    hv::smartcard::SetPinPrompt([](const std::string&, std::string&) { return false; });
    CString password = "unchanged";
    EXPECT_FALSE(session.DeriveSmartcardVolumePassword(password));
    EXPECT_EQ(password, "unchanged");
    SmartcardSession none; // no profile certificate found
    EXPECT_FALSE(none.DeriveSmartcardVolumePassword(password));
    EXPECT_EQ(password, "unchanged");
}

TEST_F(SmartcardChecks, NothingIsFoundWhenUseIsOffOrNothingFitsTheSavedCertificate) {
    SmartcardSession session;
    SaveProfile(ReadAll(card.certDer));
    ASSERT_TRUE(session.CheckSmartcardReady());
    SaveProfile(ReadAll(card.certDer), 0);
    EXPECT_FALSE(session.CheckSmartcardReady()) << "smartcard use off";
    EXPECT_FALSE(session.FindProfileCertificateInCardStore()) << "smartcard use off";
    SaveProfile("");
    EXPECT_FALSE(session.CheckSmartcardReady()) << "no saved certificate";
    SaveProfile("not a certificate");
    EXPECT_FALSE(session.CheckSmartcardReady()) << "a saved value that does not import";

    SoftCertificate absent; // on no inserted token

    ASSERT_TRUE(token.AddCertificate("Someone Else", "05", false, absent));
    ASSERT_TRUE(token.Delete("05"));
    SaveProfile(ReadAll(absent.certDer));
    EXPECT_FALSE(session.CheckSmartcardReady()) << "card not inserted";
    EXPECT_EQ(session.GetProfileCertificate().GetThumbprint().ToString(), card.thumbprint)
        << "a failed search leaves the previous profile certificate";
}

TEST_F(SmartcardChecks, OnlyTheCardStoreSearchAcceptsAKeyThatIsNotOnADevice) {
    SoftCertificate software;
    ASSERT_TRUE(token.AddCertificate("Software Holder", "07", false, software));
    ASSERT_TRUE(token.Delete("07"));
    PlaceSoftwareCertificate(software, hv::certstore::kCurrentUserStore, "My");
    PlaceSoftwareCertificate(software, hv::certstore::kSmartCardUserStore, "eToken");
    SaveProfile(ReadAll(software.certDer));

    SmartcardSession session;
    EXPECT_FALSE(session.FindProfileCertificateInMyStore()) << "a key in a file is not on a removable device";
    EXPECT_TRUE(session.FindProfileCertificateInCardStore());
    EXPECT_EQ(session.GetCertificateCount(), 0);
}

TEST_F(SmartcardChecks, SmartCardStoreSettingChoosesTheCardStoreView) {
    SoftCertificate software;
    ASSERT_TRUE(token.AddCertificate("Physical Store Holder", "08", false, software));
    ASSERT_TRUE(token.Delete("08"));
    PlaceSoftwareCertificate(software, hv::certstore::kSmartCardUserStore, "eToken");
    struct Case {
        const char* setting;
        bool found;
    };
    for (const Case& c : {Case{"eToken", true}, Case{"ETOKEN", true}, Case{"Reader", false}}) {
        SaveProfile(ReadAll(software.certDer), 1, c.setting);
        SmartcardSession session;
        EXPECT_EQ(session.FindProfileCertificateInCardStore() != FALSE, c.found) << c.setting;
    }
    // The token's own certificate shows in both views.
    for (const char* setting : {"eToken", "Reader"}) {
        SaveProfile(ReadAll(card.certDer), 1, setting);
        SmartcardSession session;
        EXPECT_TRUE(session.FindProfileCertificateInCardStore()) << setting;
    }
}

TEST_F(SmartcardChecks, EnumerationKeepsValidCertificatesWithRemovableKeys) {
    SoftCertificate software;
    ASSERT_TRUE(token.AddCertificate("Software Holder", "09", false, software));
    ASSERT_TRUE(token.Delete("09"));
    PlaceSoftwareCertificate(software, hv::certstore::kCurrentUserStore, "My");
    SmartcardSession session;
    session.EnumerateRemovableCertificates();
    EXPECT_EQ(session.GetCertificateCount(), 2);
    ASSERT_EQ(session.GetCertificates().size(), 1u);
    EXPECT_EQ(session.GetCertificates()[0].GetThumbprint().ToString(), card.thumbprint);
}

// ---- the login check ------------------------------------------------------------------------------
struct SheetRun {
    bool ran = false;
    BYTE embedded = 0, showHelp = 0, noSysMenu = 0;
    int pages = 0;
    BOOL pageLoginFlag = FALSE;
    std::string title, description;
    bool throwOnRun = false;
};
SheetRun g_run;

class RecordingSheet : public CBaseSheet {
public:
    RecordingSheet() : CBaseSheet("Disk Profile") {}
    INT_PTR DoModal() override {
        g_run.ran = true;
        g_run.embedded = m_bEmbedded;
        g_run.showHelp = m_bShowHelp;
        g_run.noSysMenu = m_bNoSysMenu;
        g_run.pages = GetPageCount();
        if (!m_pageTitles.empty()) g_run.title = m_pageTitles[0];
        if (!m_pageDescriptions.empty()) g_run.description = m_pageDescriptions[0];
        if (g_run.throwOnRun) throw std::runtime_error("the sheet failed");
        return IDOK;
    }
};

class LoginCheck : public SmartcardChecks {
protected:
    void SetUp() override {
        SmartcardChecks::SetUp();
        if (IsSkipped()) return;
        g_run = SheetRun();
        previousForm =
            InstallFormFactory("CDiskProfileSheet", [](CWnd*) -> CBaseSheet* { return new RecordingSheet; });
        previousPage = SetSmartcardsPageFactory([](BOOL login) {
            g_run.pageLoginFlag = login;
            return std::make_unique<CPropertyPage>();
        });
    }
    void TearDown() override {
        if (!IsSkipped()) {
            InstallFormFactory("CDiskProfileSheet", previousForm);
            SetSmartcardsPageFactory(previousPage);
        }
        SmartcardChecks::TearDown();
    }
    void GrantPolicy(DWORD value) {
        SetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Pellory\\Brevolt\\SecurityPolicy", "SmartcardProfile", value);
    }

    FormCreateFunction previousForm = nullptr;
    SmartcardsPageFactory previousPage = nullptr;
    FakeMessageBoxes boxes;
};

const char kInsertCard[] = "Your system is configured to use Smartcards. Please make sure that "
                           "Smartcard/token is inserted into the reader.";

TEST_F(LoginCheck, WithoutThePolicyRightNothingHappens) {
    SaveProfile(ReadAll(card.certDer), 0);
    CheckSmartcardLogin(); // no policy key
    GrantPolicy(0);
    CheckSmartcardLogin();
    EXPECT_TRUE(boxes.requests.empty());
    EXPECT_FALSE(g_run.ran);
    EXPECT_EQ(EnableSetting(), 0u);
}

TEST_F(LoginCheck, ACompleteProfileWithItsCardPassesSilently) {
    GrantPolicy(1);
    SetDword(HKEY_CURRENT_USER, kGeneralKey, "m_bAutoDetectSmartCard", 1);
    SaveProfile(ReadAll(card.certDer));
    CheckSmartcardLogin();
    EXPECT_TRUE(boxes.requests.empty());
    EXPECT_FALSE(g_run.ran);
}

TEST_F(LoginCheck, AFailedProofIsReportedAndAnIncompleteProfileOpensTheSheet) {
    GrantPolicy(1);
    SaveProfile(ReadAll(card.certDer), 0);
    // Use off: nothing is found, so the user is asked to insert the card.
    UsePin("0000");
    CheckSmartcardLogin();
    ASSERT_EQ(boxes.requests.size(), 1u);
    EXPECT_EQ(boxes.requests[0].text, kInsertCard);
    EXPECT_TRUE(g_run.ran);
    EXPECT_EQ(g_run.embedded, FALSE);
    EXPECT_EQ(g_run.showHelp, TRUE);
    EXPECT_EQ(g_run.noSysMenu, FALSE);
    EXPECT_EQ(g_run.pages, 1);
    EXPECT_TRUE(g_run.pageLoginFlag);
    EXPECT_EQ(EnableSetting(), 1u) << "automatic detection is off, so use is switched on afterwards";

    // Use on, card found, wrong PIN: the proof fails; the profile is still incomplete.
    boxes.requests.clear();
    g_run = SheetRun();
    CheckSmartcardLogin();
    ASSERT_EQ(boxes.requests.size(), 1u);
    EXPECT_EQ(boxes.requests[0].text, "Smartcard/token login failed");
    EXPECT_TRUE(g_run.ran);
}

// The Smartcards page comes with its banner title and description; a sheet that
// fails while it runs does not take the login check down with it.
TEST_F(LoginCheck, ThePageCarriesItsBannerAndAFailingSheetIsSwallowed) {
    SaveProfile("", 0);
    CheckSmartcardLogin(SmartcardLoginGate::None);
    ASSERT_TRUE(g_run.ran);
    EXPECT_EQ(g_run.title, "Smartcards");
    EXPECT_EQ(g_run.description, "Configure Smartcard and Tokens support within Halvorn");

    g_run = SheetRun();
    g_run.throwOnRun = true;
    boxes.requests.clear();
    EXPECT_NO_THROW(CheckSmartcardLogin(SmartcardLoginGate::None));
    EXPECT_TRUE(g_run.ran);
    EXPECT_EQ(EnableSetting(), 1u) << "the check still finishes";
}

TEST_F(LoginCheck, TheComponentsLibrarysCheckHasNoGate) {
    SaveProfile("", 0);
    CheckSmartcardLogin(SmartcardLoginGate::None);
    ASSERT_EQ(boxes.requests.size(), 1u);
    EXPECT_EQ(boxes.requests[0].text, kInsertCard);
    EXPECT_TRUE(g_run.ran);
    EXPECT_EQ(EnableSetting(), 1u);
}

} // namespace
