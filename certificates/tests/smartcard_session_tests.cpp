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
#include "platform/ui/resources.h"
#include "platform/ui/testing/ui_testing.h"
#include "shared/forms/forms_registry.h"
#include "shared/sheets/base_sheet.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <unistd.h>
#include <stdexcept>
#include <iterator>

namespace {
using hv::smartcard::testing::SoftCertificate;
using hv::smartcard::testing::SoftToken;
using hv::ui::testing::FakeMessageBoxes;

// A file that cannot be opened reads as an empty string, so a missing output shows up later as a
// failed comparison. Binary mode keeps DER and signature bytes as they are.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The unnamed stream is destroyed at the end of the statement, which
// flushes and closes it, so a command started on the next line sees the complete contents.
void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The assertions return from this helper alone; a caller carries on after a failure here. For
// REG_SZ the size counts the terminating null: "OtherText0001" has 13 characters and is passed
// with size 14.
void SetValue(HKEY root, const char* path, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

void SetDword(HKEY root, const char* path, const char* name, DWORD value) {
    SetValue(root, path, name, REG_DWORD, &value, sizeof value);
}

// Any bytes may stand in for the certificate: an empty string saves a value of length zero, and
// plain text saves a value that is no certificate. The session classes take their settings from
// what is saved here, so a test calls this before it starts a search.
void SaveProfile(const std::string& der, DWORD enable = 1, const char* store = "eToken") {
    CSmartcardOptions options(HKEY_CURRENT_USER, "%s", kSmartcardsKey);
    options.m_bEnableSmartcard = enable;
    options.m_strSmartCardStore = store;
    options.m_SelectedSmartcardCert.Write(static_cast<DWORD>(der.size()), der.data());
    ASSERT_EQ(options.Save(), ERROR_SUCCESS);
}

// Loads into a fresh options object, so the answer is what the registry holds now and not a copy
// some session read earlier.
DWORD EnableSetting() {
    CSmartcardOptions options(HKEY_CURRENT_USER, "%s", kSmartcardsKey);
    options.Load();
    return options.m_bEnableSmartcard;
}

// The padding sign '=' is left out on purpose. A 32-byte digest encodes to 44 characters with
// padding at the very end, so it cannot occur among the first 10.
bool IsBase64(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// A certificate with its key in a file of the key folder (not on any device), placed in a
// store folder of the certificate library.
void PlaceSoftwareCertificate(const SoftCertificate& cert, LONG location, const char* store) {
    const std::string folder = hv::certstore::StoreFolder(location, store);
    ASSERT_TRUE(hv::locations::EnsureDirectory(folder, 0700));
    WriteAll(folder + "/software.cer", ReadAll(cert.certDer));
    // The key file is named after the certificate's thumbprint, which is what ties the two
    // together; the certificate's own file name carries no such link.
    const std::string keys = hv::locations::UserConfigDir() + "/certstore/keys";
    ASSERT_TRUE(hv::locations::EnsureDirectory(keys, 0700));
    WriteAll(keys + "/" + cert.thumbprint + ".pem", ReadAll(cert.keyPem));
}

// Gives each test a new token holding one certificate, "card", and a prompt that answers with the
// right PIN. Tests then save a profile and replace the prompt or add certificates as they need.
class SmartcardChecks : public ::testing::Test {
protected:
    // Skipping or failing an assertion here keeps the test body from running, so the tests can
    // rely on the token, the card and the module setting being in place.
    void SetUp() override {
        const std::string missing = SoftToken::Missing();
        if (!missing.empty()) GTEST_SKIP() << "needs a SoftHSM2 token: " << missing;
        ASSERT_TRUE(token.Init());
        ASSERT_TRUE(token.AddCertificate("Profile Holder", "01", true, card));
        // Points the smartcard code at the SoftHSM module through the machine's registry key. The
        // array's sizeof already includes the terminating null.
        SetValue(HKEY_LOCAL_MACHINE, kSmartcardMachineKey, "TokenModule", REG_SZ,
                 hv::smartcard::testing::kSoftHsmModule, sizeof hv::smartcard::testing::kSoftHsmModule);
        UsePin(token.Pin());
    }
    // Runs after a skipped SetUp as well. The prompt is process-wide state, and some tests install
    // one that refers to their own local variables, so it must be gone before another test can
    // reach it.
    void TearDown() override {
        hv::smartcard::Close();
        hv::smartcard::SetPinPrompt(nullptr);
    }
    // The PIN is captured by value because the prompt is called long after this function's
    // argument has gone.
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
    // The thumbprint shows that the certificate found is the saved one, and the removable key
    // shows that the match is the token's copy and not one with its key in a file.
    EXPECT_EQ(session.GetProfileCertificate().GetThumbprint().ToString(), card.thumbprint);
    EXPECT_TRUE(session.GetProfileCertificate().GetPrivateKey().IsRemovable());
    EXPECT_TRUE(session.VerifySmartcardProfile());
    // This check is handed no session, so it covers finding the card without the state built up
    // above.
    EXPECT_TRUE(IsProfileCardPresent());
}

// The session keeps its key object, so the token stays logged in between its operations:
// the PIN is asked once per session, and again for a new one once the first is gone.
TEST_F(SmartcardChecks, APinIsAskedOncePerSession) {
    SaveProfile(ReadAll(card.certDer));
    int asked = 0;
    const std::string pin = token.Pin();
    // Captures by reference so that the count is visible to the test; both captured variables
    // outlive the sessions that use this prompt.
    hv::smartcard::SetPinPrompt([&](const std::string&, std::string& out) {
        ++asked;
        out = pin;
        return true;
    });
    CString first, second;
    {
        // The enclosing braces end this session before the next one starts. If it lived on, its
        // key object could keep the token logged in and the second session might not ask at all.
        SmartcardSession session;
        ASSERT_TRUE(session.CheckSmartcardReady());
        EXPECT_EQ(asked, 0) << "finding the card asks nothing";
        EXPECT_TRUE(session.VerifySmartcardProfile());
        ASSERT_TRUE(session.DeriveSmartcardVolumePassword(first));
        ASSERT_TRUE(session.DeriveSmartcardVolumePassword(second));
        // One proof and two derivations have run by now, and together they cost one prompt.
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(first, second);
    }
    SmartcardSession next;
    ASSERT_TRUE(next.CheckSmartcardReady());
    // Overwrites the value from the first session, so the comparison below is between two
    // sessions, not a repeat of the one above.
    ASSERT_TRUE(next.DeriveSmartcardVolumePassword(second));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(first, second);

    // A wrong PIN is asked for once and not tried again; the password stays as it was.
    hv::smartcard::Close();
    // The session before this still exists, which is why the modules were closed first: a login
    // left open would let the wrong PIN go unasked. Restarting the count makes the 1 expected
    // below belong to the wrong PIN alone.
    asked = 0;
    hv::smartcard::SetPinPrompt([&](const std::string&, std::string& out) {
        ++asked;
        out = "0000";
        return true;
    });
    SmartcardSession wrong;
    ASSERT_TRUE(wrong.CheckSmartcardReady());
    // Starting from a known text tells an output that was left alone from one that was cleared on
    // failure. The other tests of refused derivations use the same marker.
    CString password = "unchanged";
    EXPECT_FALSE(wrong.DeriveSmartcardVolumePassword(password));
    EXPECT_EQ(password, "unchanged");
    EXPECT_EQ(asked, 1);
}

// Covers two different failures: a prompt that supplies a PIN the token rejects, and a prompt that
// returns false and supplies none. In both the certificate is still found, so it is the proof that
// fails and not the search.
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
    // An exact length, asserted before the characters are looked at, since the loop below would
    // pass on an empty string.
    ASSERT_EQ(first.GetLength(), 10);
    for (char c : first)
        EXPECT_TRUE(IsBase64(c)) << first;
    CString again;
    ASSERT_TRUE(session.DeriveSmartcardVolumePassword(again));
    EXPECT_EQ(again, first);
    // A separate session must reach the same text, so nothing random or tied to one session may
    // enter it. This works because PKCS #1 v1.5 signing is deterministic: same key and message,
    // same signature.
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
    // The signed message is the thumbprint text directly followed by the constant, with no
    // separator and no line end.
    WriteAll(dir + "/message", cert.thumbprint + constant);
    // EXPECT is used because the fatal assertions cannot be used in a function that returns a
    // value. If the command fails, the signature reads as empty and the caller's comparison fails
    // too.
    EXPECT_EQ(hv::testing::RunCommand({"openssl", "dgst", "-sha256", "-sign", cert.keyPem, "-out",
                                       dir + "/sig", dir + "/message"}),
              0);
    // The constant goes in a second time here, after the signature and serial number, so changing
    // it alters both what is signed and what is hashed. The order of the three parts matters.
    const std::string material = ReadAll(dir + "/sig") + serial + constant;
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(material.data(), material.size(), digest, &n, EVP_sha256(), nullptr);
    // 32 bytes encode to 44 characters and a terminating null, 45 in all, so 64 is enough.
    unsigned char text[64];
    EVP_EncodeBlock(text, digest, 32);
    // Ten Base64 characters carry 60 bits, which come from the first 8 bytes of the digest.
    return std::string(reinterpret_cast<const char*>(text), 10);
}

// The password made outside the suite: the token signs M with pkcs11-tool (its PKCS #1
// v1.5 SHA-256 mechanism), openssl checks that signature with the certificate's key, and
// openssl hashes signature, serial-number text (as `openssl x509 -serial` prints it) and
// constant into the first 10 Base64 characters.
std::string TokenReference(const SoftToken& token, const SoftCertificate& cert, const std::string& id,
                           const std::string& constant) {
    using hv::testing::RunCommand;
    const std::string dir = hv::testing::MakeTempDir("reference");
    WriteAll(dir + "/message", cert.thumbprint + constant);
    std::string out;
    // The id selects the key on the token, so it must be the one the certificate was stored under;
    // the wrong one would give a valid signature from a different key.
    EXPECT_EQ(RunCommand({"pkcs11-tool", "--module", hv::smartcard::testing::kSoftHsmModule, "--token-label",
                          token.Label(), "--login", "--pin", token.Pin(), "--sign", "-m", "SHA256-RSA-PKCS",
                          "--id", id, "-i", dir + "/message", "-o", dir + "/sig"},
                         &out),
              0)
        << out;
    std::string publicKey;
    // The public key is taken from the certificate, not from the token, so the verification below
    // proves that the token's key belongs to this certificate.
    EXPECT_EQ(RunCommand({"openssl", "x509", "-in", cert.certPem, "-noout", "-pubkey"}, &publicKey), 0);
    WriteAll(dir + "/public.pem", publicKey);
    EXPECT_EQ(RunCommand({"openssl", "dgst", "-sha256", "-verify", dir + "/public.pem", "-signature",
                          dir + "/sig", dir + "/message"},
                         &out),
              0)
        << "the token's signature verifies: " << out;
    std::string serial;
    EXPECT_EQ(RunCommand({"openssl", "x509", "-in", cert.certPem, "-noout", "-serial"}, &serial), 0);
    // The command prints a line such as "serial=80A1B2C3D4E5F60718" and a line end. Everything up
    // to the '=' is cut here and the line end is dropped next, because a stray byte in the hashed
    // text would change the whole result.
    serial = serial.substr(serial.find('=') + 1);
    while (!serial.empty() && (serial.back() == '\n' || serial.back() == '\r'))
        serial.pop_back();
    WriteAll(dir + "/material", ReadAll(dir + "/sig") + serial + constant);
    // The binary option writes the 32 raw bytes. Without it the file would hold the digest as
    // printed text, and its Base64 form would be something else.
    EXPECT_EQ(
        RunCommand({"openssl", "dgst", "-sha256", "-binary", "-out", dir + "/digest", dir + "/material"}), 0);
    std::string text;
    EXPECT_EQ(RunCommand({"openssl", "base64", "-in", dir + "/digest"}, &text), 0);
    // The command breaks its lines after 64 characters, and 44 fit on one, so the first ten
    // contain no line end.
    return text.substr(0, 10);
}

// One table of derivations against the references made outside: cards, constants, a serial
// with its top bit set, one certificate on two tokens; then a child process, another user
// writing the constant, and the token taken away.
TEST_F(SmartcardChecks, DerivedPasswordEqualsTheReferencesMadeOutside) {
    SoftToken other;
    ASSERT_TRUE(other.InitBeside(token, "HV Second Token"));
    SoftCertificate second, topBit;
    ASSERT_TRUE(other.AddCertificate("Second Holder", "02", true, second));
    // The serial number starts with byte 80. DER puts a zero byte before such a positive integer,
    // and this card checks that the extra byte does not reach the serial text that is hashed.
    ASSERT_TRUE(token.AddCertificate("Top Bit Holder", "03", true, topBit, "0x80A1B2C3D4E5F60718"));
    ASSERT_TRUE(other.Write(card, "01", true)) << "the same certificate and key on the second token";
    // States of the machine's constant: the value deleted, present but empty, or set to another
    // text. The first two are expected to behave alike and use the default.
    enum Constant { kMissing, kEmpty, kChanged };
    const char changed[] = "OtherText0001";
    // The name in "what" is also the key in the password map. It has to be unique, and the
    // comparisons after the loop must spell it exactly, since looking up an unknown name would
    // quietly add an empty password. "on" is the token whose key makes the reference.
    struct Row {
        const char* what;
        const SoftCertificate* cert;
        const SoftToken* on;
        const char* id;
        Constant constant;
    };
    const Row rows[] = {
        {"the card, no constant set", &card, &token, "01", kMissing},
        {"the card, an empty constant", &card, &token, "01", kEmpty},
        {"the card, another constant", &card, &token, "01", kChanged},
        {"the second card", &second, &other, "02", kMissing},
        {"a serial with its top bit set", &topBit, &token, "03", kMissing},
    };
    std::map<std::string, std::string> passwords; // by row
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Holds for a missing and an empty value alike; the last branch is the one that replaces
        // it.
        std::string constant = kDefaultDerivationConstant;
        if (row.constant == kMissing) {
            HKEY key = nullptr;
            // The delete matters for the later rows: the third one leaves its own constant in the
            // registry, and the fourth and fifth expect the default again.
            if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSmartcardMachineKey, 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
                RegDeleteValue(key, "DerivationConstant");
                RegCloseKey(key);
            }
        } else if (row.constant == kEmpty) {
            // The size of 1 is the terminating null of an empty string.
            SetValue(HKEY_LOCAL_MACHINE, kSmartcardMachineKey, "DerivationConstant", REG_SZ, "", 1);
        } else {
            SetValue(HKEY_LOCAL_MACHINE, kSmartcardMachineKey, "DerivationConstant", REG_SZ, changed,
                     sizeof changed);
            constant = changed;
        }
        SaveProfile(ReadAll(row.cert->certDer));
        SmartcardSession session;
        ASSERT_TRUE(session.CheckSmartcardReady());
        CString password = "unchanged";
        ASSERT_TRUE(session.DeriveSmartcardVolumePassword(password));
        // Compared with two references made by separate routes. This one has the token sign
        // through pkcs11-tool and takes the serial number from openssl; the next signs with the
        // key file and takes the serial text from the session's certificate.
        EXPECT_EQ(std::string(password), TokenReference(*row.on, *row.cert, row.id, constant));
        EXPECT_EQ(std::string(password),
                  ExpectedPassword(*row.cert, session.GetProfileCertificate().GetSerialNumber().ToString(),
                                   constant))
            << "the same as the key file's signature";
        passwords[row.what] = password;
    }
    // The rows are compared with each other as well, because agreement with the references alone
    // would not state that an empty constant falls back to the default or that a new one has an
    // effect.
    EXPECT_EQ(passwords["the card, an empty constant"], passwords["the card, no constant set"]);
    EXPECT_NE(passwords["the card, another constant"], passwords["the card, no constant set"]);
    EXPECT_NE(passwords["the second card"], passwords["the card, no constant set"])
        << "two cards, two passwords";
    std::string topBitSerial;
    hv::testing::RunCommand({"openssl", "x509", "-in", topBit.certPem, "-noout", "-serial"}, &topBitSerial);
    EXPECT_EQ(topBitSerial, "serial=80A1B2C3D4E5F60718\n");
    // The card was written to the second token under the same id, so signing there must give the
    // first row's result: the password follows the key and certificate, not the token that holds
    // them.
    EXPECT_EQ(TokenReference(other, card, "01", kDefaultDerivationConstant),
              passwords["the card, no constant set"])
        << "one certificate and key on two tokens give one password";

    // A child process derives the same password.
    SaveProfile(ReadAll(card.certDer));
    // The child hands its password back through a file, since its exit code can tell no more than
    // success or failure.
    const std::string childFile = hv::testing::MakeTempDir("child") + "/password";
    hv::registry::CloseHives(); // the child opens the hives afresh
    const int rc = hv::testing::RunAsUser(getuid(), getgid(), [&] {
        hv::smartcard::Close(); // the parent's modules are not the child's
        SmartcardSession session;
        CString password;
        if (!session.CheckSmartcardReady() || !session.DeriveSmartcardVolumePassword(password)) return 1;
        WriteAll(childFile, std::string(password));
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // The first row is the right one to compare with because the last row of the table deleted the
    // constant again.
    EXPECT_EQ(ReadAll(childFile), passwords["the card, no constant set"]);

    // The constant is the machine's: another user cannot change it.
    if (hv::testing::CanSwitchUser()) {
        hv::registry::CloseHives();
        // The result tells the cases apart: 2 means the user was not switched, 1 means the
        // constant could be written, and 0 means it was refused, either when opening the key or
        // when setting the value.
        EXPECT_EQ(hv::testing::RunAsUnprivileged([&] {
                      if (geteuid() == 0) return 2;
                      HKEY key = nullptr;
                      if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kSmartcardMachineKey, 0, nullptr, 0, KEY_WRITE,
                                         nullptr, &key, nullptr) != ERROR_SUCCESS)
                          return 0;
                      const LONG r = RegSetValueEx(key, "DerivationConstant", 0, REG_SZ,
                                                   reinterpret_cast<const BYTE*>(changed), sizeof changed);
                      RegCloseKey(key);
                      return r == ERROR_SUCCESS ? 1 : 0;
                  }),
                  0);
    }

    // The second token taken away and the modules loaded afresh: its card derives nothing.
    SaveProfile(ReadAll(second.certDer));
    SmartcardSession gone;
    // The card has to be found while its token is still there. The removal then comes between
    // search and derivation, so the failure below belongs to the derivation.
    ASSERT_TRUE(gone.CheckSmartcardReady());
    ASSERT_TRUE(other.Remove());
    hv::smartcard::Close();
    CString password = "unchanged";
    EXPECT_FALSE(gone.DeriveSmartcardVolumePassword(password));
    EXPECT_EQ(password, "unchanged");
}

// Only a signature the certificate verifies, made on a token, derives a password.
TEST_F(SmartcardChecks, NoPasswordFromAnotherKeyOrAKeyFile) {
    SoftCertificate lone, other;
    // Adding a certificate and deleting it again leaves its files on disk for the test to use
    // while the token no longer holds it. Several tests below use the same pair of calls.
    ASSERT_TRUE(token.AddCertificate("Lone Holder", "0b", false, lone));
    ASSERT_TRUE(token.Delete("0b"));
    ASSERT_TRUE(token.AddCertificate("Other Holder", "0d", true, other));
    ASSERT_TRUE(token.Delete("0d"));
    // The certificate sits beside another certificate's key under its identifier.
    ASSERT_TRUE(token.Write(lone, "0c", false));
    ASSERT_TRUE(token.Write(other, "0c", true));
    SaveProfile(ReadAll(lone.certDer));
    SmartcardSession beside;
    // The search matches the certificate and is satisfied. It is the signature, made by the other
    // certificate's key, that does not verify against this one, so the derivation has to notice
    // the mismatch itself.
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
    // Uses the card store search directly because it accepts a certificate whose key is in a file,
    // which gets the session as far as a derivation that must then be refused.
    ASSERT_TRUE(file.FindProfileCertificateInCardStore());
    EXPECT_FALSE(file.DeriveSmartcardVolumePassword(password)) << "a key in a file is no card";
    EXPECT_EQ(password, "unchanged");
}

TEST_F(SmartcardChecks, NoPasswordWithoutTheCardsKey) {
    SaveProfile(ReadAll(card.certDer));
    SmartcardSession session;
    ASSERT_TRUE(session.CheckSmartcardReady());
    // Set after the card was found, so the refusal can affect the derivation alone.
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
    // The working case comes first, so each failure below is due to the one setting changed before
    // it. The same session is kept throughout because the last check needs the certificate found
    // here.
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
    // The result of a search must therefore be judged by its return value; the certificate held by
    // the session may come from an earlier one.
    EXPECT_EQ(session.GetProfileCertificate().GetThumbprint().ToString(), card.thumbprint)
        << "a failed search leaves the previous profile certificate";
}

TEST_F(SmartcardChecks, OnlyTheCardStoreSearchAcceptsAKeyThatIsNotOnADevice) {
    SoftCertificate software;
    ASSERT_TRUE(token.AddCertificate("Software Holder", "07", false, software));
    ASSERT_TRUE(token.Delete("07"));
    // The same certificate and key file go into both stores, so the two searches below differ in
    // nothing but the rule they apply to the key.
    PlaceSoftwareCertificate(software, hv::certstore::kCurrentUserStore, "My");
    PlaceSoftwareCertificate(software, hv::certstore::kSmartCardUserStore, "eToken");
    SaveProfile(ReadAll(software.certDer));

    SmartcardSession session;
    EXPECT_FALSE(session.FindProfileCertificateInMyStore()) << "a key in a file is not on a removable device";
    EXPECT_TRUE(session.FindProfileCertificateInCardStore());
    // A successful search does not fill the certificate list; that is done by the enumeration
    // tested further down.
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
    // Two spellings of the same name must both find it, so the setting is compared without regard
    // to case. With "Reader" the copy placed in the eToken store folder is out of view.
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
    // The count and the list differ: the count is 2, taking in the certificate with its key in a
    // file, while the list keeps one entry, the card's.
    EXPECT_EQ(session.GetCertificateCount(), 2);
    ASSERT_EQ(session.GetCertificates().size(), 1u);
    EXPECT_EQ(session.GetCertificates()[0].GetThumbprint().ToString(), card.thumbprint);
}

// ---- the login check ------------------------------------------------------------------------------
struct SheetRun {
    bool ran = false;
    BYTE embedded = 0, showHelp = 0, noSysMenu = 0;
    int pages = 0;
    // Filled in by the page factory that the fixture installs, not by the sheet.
    BOOL pageLoginFlag = FALSE;
    std::string title, description;
    // -1 means that no sheet has run, which differs from 0, a sheet with an empty image list.
    int smallIcons = -1, largeIcons = -1;
    // The one field that is an input: a test sets it before the run to make the sheet throw.
    // Resetting the record clears it too.
    bool throwOnRun = false;
};
// Global because the factory lambdas capture nothing and the tests never hold the sheet
// themselves; the record has to outlive it.
SheetRun g_run;

// Takes the place of the real profile sheet. It shows no window, notes how the login check set it
// up, and answers as if the user had pressed OK.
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
        g_run.smallIcons = m_imgSmall.GetImageCount();
        g_run.largeIcons = m_imgLarge.GetImageCount();
        // Thrown after everything has been recorded, so a failing run still counts as having run.
        if (g_run.throwOnRun) throw std::runtime_error("the sheet failed");
        return IDOK;
    }
};

// Adds recording replacements for the sheet and its page, and fake message boxes, so that the
// login check runs without a user.
class LoginCheck : public SmartcardChecks {
protected:
    void SetUp() override {
        SmartcardChecks::SetUp();
        // A skip in the base SetUp returns from that function alone, so it has to be checked here
        // before any factory is replaced.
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
        // After a skip nothing was installed and the saved factories are still null; putting them
        // back would wipe out the real ones.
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
    // A missing policy value and a value of 0 are both tried, and both must leave the user alone.
    CheckSmartcardLogin(); // no policy key
    GrantPolicy(0);
    CheckSmartcardLogin();
    EXPECT_TRUE(boxes.requests.empty());
    EXPECT_FALSE(g_run.ran);
    // Use stays off. A check that gets past the policy switches it on when automatic detection is
    // off, so 0 shows that it stopped early.
    EXPECT_EQ(EnableSetting(), 0u);
}

TEST_F(LoginCheck, ACompleteProfileWithItsCardPassesSilently) {
    GrantPolicy(1);
    // Automatic detection is on here, and the saved profile has use on, its certificate and its
    // card; with all of these the check has nothing to ask or show.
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
    // The profile is not saved again: the first run switched use on, and that alone takes this run
    // past the search to the proof, where the wrong PIN set above counts.
    g_run = SheetRun();
    CheckSmartcardLogin();
    ASSERT_EQ(boxes.requests.size(), 1u);
    EXPECT_EQ(boxes.requests[0].text, "Smartcard/token login failed");
    EXPECT_TRUE(g_run.ran);
}

// The Smartcards page comes with its icon (175: a resource module holding only that icon
// gives both lists one), banner title and description; a sheet that fails while it runs
// does not take the login check down with it.
TEST_F(LoginCheck, ThePageCarriesItsBannerAndAFailingSheetIsSwallowed) {
    HINSTANCE suite = hv::ui::LoadResourceLibrary("HVRes");
    ASSERT_NE(suite, nullptr) << "libHVRes.so beside the test program";
    const HvResourceEntry* icon = hv::ui::FindResource(suite, RT_ICON, 175);
    ASSERT_NE(icon, nullptr);
    // Copies the one entry into a table of its own, so an image list filled from that module can
    // get no other icon. The array and the table last until the end of the test, past the release
    // of the module.
    const HvResourceEntry only[] = {*icon};
    const HvResourceTable table{HV_RESOURCE_MAGIC, 1, 1, only};
    HINSTANCE onlyIcon175 = hv::ui::RegisterResourceTable(&table, "/icon175.so");
    hv::ui::ModuleState state{"login-check", onlyIcon175, {}, nullptr};
    SaveProfile("", 0);
    {
        // Makes the one-icon module current for this run alone; the braces restore the earlier
        // state before the second run.
        hv::ui::ModuleStateScope scope(state);
        CheckSmartcardLogin(SmartcardLoginGate::None);
    }
    ASSERT_TRUE(g_run.ran);
    g_run.throwOnRun = false;
    // A copy is needed because the record is reset for the second run, while the table below
    // compares values from both.
    const SheetRun shown = g_run;

    g_run = SheetRun();
    // Must follow the reset, which would clear it.
    g_run.throwOnRun = true;
    boxes.requests.clear();
    bool escaped = false;
    // Caught here so that an escaping exception becomes one failed row in the table instead of
    // ending the test before its modules are released.
    try {
        CheckSmartcardLogin(SmartcardLoginGate::None);
    } catch (...) {
        escaped = true;
    }
    const struct {
        const char* what;
        std::string got, expected;
    } rows[] = {
        {"small icon 175", std::to_string(shown.smallIcons), "1"},
        {"large icon 175", std::to_string(shown.largeIcons), "1"},
        {"title", shown.title, "Smartcards"},
        {"description", shown.description, "Configure Smartcard and Tokens support within Halvorn"},
        {"a throwing sheet ran", g_run.ran ? "yes" : "no", "yes"},
        {"its exception is swallowed", escaped ? "escaped" : "swallowed", "swallowed"},
        {"the check still finishes", std::to_string(EnableSetting()), "1"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.got, row.expected) << row.what;
    EXPECT_TRUE(hv::ui::FreeResourceLibrary(onlyIcon175));
    EXPECT_TRUE(hv::ui::FreeResourceLibrary(suite));
}

// No policy is granted, yet the box and the sheet appear: with the gate set to None the missing
// right does not stop the check, unlike the default call tested above.
TEST_F(LoginCheck, TheComponentsLibrarysCheckHasNoGate) {
    SaveProfile("", 0);
    CheckSmartcardLogin(SmartcardLoginGate::None);
    ASSERT_EQ(boxes.requests.size(), 1u);
    EXPECT_EQ(boxes.requests[0].text, kInsertCard);
    EXPECT_TRUE(g_run.ran);
    EXPECT_EQ(EnableSetting(), 1u);
}

} // namespace
