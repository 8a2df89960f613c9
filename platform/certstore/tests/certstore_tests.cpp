/*
 * Drives the certificate library from the outside and compares its answers with those of the
 * openssl command. The fixtures have openssl make keys, certificates and CRLs in a temporary
 * folder; the tests load or import these into stores and then check return codes, files on disk
 * and chain verdicts. Results come back through out parameters, while failure reasons are also
 * kept aside and fetched by separate calls such as GetLastError, TakeKeyFailure and
 * TakeErrorDescription, so these must be read right after the call they belong to. The display
 * handler, key loader and secret prompt are set by free functions and outlive the object under
 * test, which is why tests set them back to nullptr and the fixtures reset the library in
 * TearDown.
 */
#include "platform/certstore/certstore.h"
#include "platform/certstore/internal.h"
#include "platform/files/changes.h"
#include "platform/files/locations.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace cs = hv::certstore;

namespace {

// The caller owns the returned string. The tests put it straight into an Owned, which frees it
// even when an ASSERT leaves the test early.
BSTR Text(const char* s) {
    return hv::com::BstrFromUtf8(s);
}

// An aggregate, so it can be filled in braces from a call that returns a BSTR, or left empty and
// passed as &x.b to a call that fills it. Use a fresh holder for each output: filling one that
// already holds a string would lose the first. Don't copy it, since both copies would free the
// same string.
struct Owned {
    BSTR b = nullptr;
    ~Owned() { SysFreeString(b); }
};

// Gives each test its own RSA key, self-signed certificate and PKCS #12 file named "card". Nothing
// is put into a store here; a test chooses whether it comes in through Load, Import or Add.
class LibraryTest : public ::testing::Test {
protected:
    // A skip or a failed ASSERT in here keeps the test body from running, so the bodies may take
    // the three card files for granted.
    void SetUp() override {
        if (!hv::testing::HaveProgram("openssl")) GTEST_SKIP() << "the openssl command is not installed";
        dir = hv::testing::MakeTempDir("pki");
        std::string out;
        // With -nodes the key file is written without a password, which lets LoadFromToken read it
        // later without asking for one.
        ASSERT_EQ(hv::testing::RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                           "-keyout", dir + "/card.key", "-out", dir + "/card.crt", "-days",
                                           "5", "-subj", "/CN=Card Holder"},
                                          &out),
                  0)
            << out;
        // The same key and certificate again, this time under the password "pw". Tests that load
        // card.p12 must pass that password, and the encrypted key test expects the stored key to
        // open with it as well.
        ASSERT_EQ(
            hv::testing::RunCommand({"openssl", "pkcs12", "-export", "-inkey", dir + "/card.key", "-in",
                                     dir + "/card.crt", "-passout", "pass:pw", "-out", dir + "/card.p12"},
                                    &out),
            0)
            << out;
    }
    // GoogleTest runs this after a failed or skipped test too, so an ASSERT that leaves a test
    // before its own clean-up lines still ends in a reset.
    void TearDown() override { cs::testing::Reset(); }
    std::string dir;
};

TEST_F(LibraryTest, StoreNamesLocationsAndModes) {
    cs::Store store;
    Owned my{Text("my")};
    ASSERT_EQ(store.Open(cs::kCurrentUserStore, my.b, cs::kOpenReadWrite), S_OK);
    // The store was opened as "my" but its folder is "My": the known name's spelling decides the
    // path, not the caller's. Without that, a file system that tells case apart would hold several
    // stores for one name.
    EXPECT_EQ(store.Folder(), hv::locations::UserConfigDir() + "/certstore/user/My");
    Owned mixed{Text("mY")};
    cs::Store again;
    ASSERT_EQ(again.Open(cs::kCurrentUserStore, mixed.b, cs::kOpenReadOnly), S_OK);
    EXPECT_EQ(again.Folder(), store.Folder()) << "names compare without case";
    // The store name becomes a folder name, so one with a slash in it is refused rather than taken
    // as a path.
    Owned bad{Text("a/b")};
    EXPECT_EQ(cs::Store().Open(cs::kCurrentUserStore, bad.b, 0), E_INVALIDARG);
    EXPECT_EQ(cs::Store().Open(cs::kDirectoryUserStore, my.b, 0), cs::CAPICOM_E_NOT_SUPPORTED);
    // Location and name are good here, so the refusal can only come from the mode 3.
    EXPECT_EQ(cs::Store().Open(cs::kCurrentUserStore, my.b, 3), cs::CAPICOM_E_STORE_INVALID_OPEN_MODE);
    std::shared_ptr<cs::Certificates> certs;
    EXPECT_EQ(cs::Store().Certificates(&certs), cs::CAPICOM_E_STORE_NOT_OPENED);

    // The card store is what the smartcard layer puts there; this library only reads it.
    cs::Store card;
    // Asking for the most access allowed succeeds on a store that can't be written. The limit
    // shows up later, when Add is refused.
    ASSERT_EQ(card.Open(cs::kSmartCardUserStore, my.b, cs::kOpenMaxAllowed), S_OK);
    auto cert = std::make_shared<cs::Certificate>();
    Owned file{Text((dir + "/card.p12").c_str())}, pw{Text("pw")};
    // The certificate is really loaded before Add is tried, so the E_ACCESSDENIED below can't be
    // put down to an empty certificate.
    ASSERT_EQ(cert->Load(file.b, pw.b, 0, 0), S_OK);
    EXPECT_EQ(card.Add(cert), E_ACCESSDENIED);
}

TEST_F(LibraryTest, KeysOnTokensAreMarkedRemovable) {
    cs::Store store;
    Owned my{Text("My")};
    ASSERT_EQ(store.Open(cs::kCurrentUserStore, my.b, cs::kOpenReadWrite), S_OK);
    Owned file{Text((dir + "/card.p12").c_str())}, pw{Text("pw")};
    // Loading the PKCS #12 file brings in both parts: the certificate appears in the store's list,
    // and its key becomes a file in the keys folder.
    ASSERT_EQ(store.Load(file.b, pw.b, 0), S_OK);
    std::shared_ptr<cs::Certificates> certs;
    ASSERT_EQ(store.Certificates(&certs), S_OK);
    ASSERT_EQ(certs->items.size(), 1u);
    Owned thumb;
    ASSERT_EQ(certs->items[0]->get_Thumbprint(&thumb.b), S_OK);
    // Key files are named after the certificate's thumbprint. The same base name takes ".pem" for
    // the key itself and ".info" for what is known about it.
    const std::string keyBase =
        hv::locations::UserConfigDir() + "/certstore/keys/" + hv::com::BstrToUtf8(thumb.b);
    struct stat st;
    ASSERT_EQ(stat((keyBase + ".pem").c_str(), &st), 0);
    // The mask keeps the nine permission bits and drops the file type bits of st_mode. Only the
    // owner may read or write a key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The stream is a temporary that ends with this statement, so the text is flushed and the file
    // closed before the store is read again.
    std::ofstream(keyBase + ".info") << "provider=Token Provider\nremovable=1\nhardware=1\n";
    // The list is fetched anew so that the certificate objects checked below are made after the
    // .info file was written.
    ASSERT_EQ(store.Certificates(&certs), S_OK);
    std::shared_ptr<cs::PrivateKey> key;
    ASSERT_EQ(certs->items[0]->get_PrivateKey(&key), S_OK);
    // Both start at 0, so the VARIANT_TRUE expected below must have been written by the calls.
    VARIANT_BOOL removable = 0, hardware = 0;
    EXPECT_EQ(key->IsRemovable(&removable), S_OK);
    EXPECT_EQ(key->IsHardwareDevice(&hardware), S_OK);
    EXPECT_EQ(removable, VARIANT_TRUE);
    EXPECT_EQ(hardware, VARIANT_TRUE);
    Owned provider;
    key->get_ProviderName(&provider.b);
    EXPECT_EQ(hv::com::BstrToUtf8(provider.b), "Token Provider");
    cs::PrivateKey other;
    Owned escape{Text("../../etc/passwd")}, none{Text("")};
    // A container name with path steps in it must be refused, otherwise opening a key could reach
    // files outside the keys folder.
    EXPECT_EQ(other.Open(escape.b, none.b, 0, 0, cs::kCurrentUserStore, VARIANT_TRUE), E_INVALIDARG);
}

TEST_F(LibraryTest, Base64TextAndErrorDescriptions) {
    auto cert = std::make_shared<cs::Certificate>();
    Owned file{Text((dir + "/card.crt").c_str())}, pw{Text("")};
    ASSERT_EQ(cert->Load(file.b, pw.b, 0, 0), S_OK);
    Owned text;
    ASSERT_EQ(cert->Export(cs::kEncodeBase64, &text.b), S_OK);
    const std::string base64 = hv::com::BstrToUtf8(text.b);
    // The text is broken after 64 characters: positions 0 to 63 are base64 and positions 64 and 65
    // hold the line break. The next check wants the last line ended in the same way.
    EXPECT_EQ(base64.substr(64, 2), "\r\n");
    EXPECT_EQ(base64.substr(base64.size() - 2), "\r\n");
    Owned nothing;
    // An unknown encoding type fails and also leaves a description behind, which the next two
    // lines take and then find gone.
    EXPECT_EQ(cert->Export(7, &nothing.b), cs::CAPICOM_E_ENCODE_INVALID_TYPE);
    EXPECT_FALSE(cs::TakeErrorDescription().empty());
    EXPECT_TRUE(cs::TakeErrorDescription().empty()) << "taken once";
    EXPECT_EQ(cert->Display(), cs::CAPICOM_E_NOT_SUPPORTED);
    // Display has no window of its own: it answers "not supported" until a handler is set, then
    // returns what the handler returns.
    cs::SetDisplayHandler([](X509*) { return S_OK; });
    EXPECT_EQ(cert->Display(), S_OK);
    // The handler isn't tied to the certificate, so it is removed here to keep it from answering
    // in later tests.
    cs::SetDisplayHandler(nullptr);
}

TEST(Library, SettingsAreProcessWideAndClassesAreKnownByIdentifier) {
    cs::ObjectPtr a, b;
    ASSERT_EQ(cs::CreateObject(cs::clsid::Settings, &a), S_OK);
    // The identifier is written out to pin it: were the constant for Settings to change, this
    // literal would still have to create the same class.
    ASSERT_EQ(cs::CreateObject("{a996e48c-d3dc-4244-89f7-afa33ec60679}", &b), S_OK);
    auto first = std::dynamic_pointer_cast<cs::Settings>(a),
         second = std::dynamic_pointer_cast<cs::Settings>(b);
    ASSERT_TRUE(first && second);
    // Written through one object and read through the other. The value is shared even though the
    // two were created by separate calls.
    EXPECT_EQ(first->put_ActiveDirectorySearchLocation(2), S_OK);
    LONG location = 0;
    EXPECT_EQ(second->get_ActiveDirectorySearchLocation(&location), S_OK);
    EXPECT_EQ(location, 2);
    // A value out of range is refused with an error.
    EXPECT_EQ(first->put_ActiveDirectorySearchLocation(9), E_INVALIDARG);
    // The setting lives as long as the process, so it goes back to 0 for whatever test runs next.
    first->put_ActiveDirectorySearchLocation(0);
    cs::ObjectPtr unknown;
    EXPECT_EQ(cs::CreateObject("{00000000-0000-0000-0000-000000000000}", &unknown), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(unknown, nullptr);
}

} // namespace

namespace {

// The loader is a plain function that can capture nothing, so the test hands it the key's path
// through this variable and reads the number of calls from g_loads.
std::string g_tokenKeyFile;
// Not set back between tests, so it can only show that the loader ran at all, not how often one
// operation called it.
int g_loads = 0;

// Stands in for a token: it knows the provider written in the .info file and returns nullptr for
// another one or for a file it can't open. The key read from the file is passed on to the caller
// and not freed here.
EVP_PKEY* LoadFromToken(const std::string&, const std::string& provider) {
    ++g_loads;
    if (provider != "Token Provider") return nullptr;
    FILE* f = fopen(g_tokenKeyFile.c_str(), "r");
    if (!f) return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return key;
}

TEST_F(LibraryTest, TokenKeysComeThroughTheLoader) {
    std::ifstream pem(dir + "/card.crt");
    std::string text((std::istreambuf_iterator<char>(pem)), std::istreambuf_iterator<char>());
    cs::Store store;
    // SysAllocStringByteLen copies the file's bytes as they are. BstrFromUtf8 would widen each
    // character to two bytes, and Import would get different data.
    Owned my{Text("My")}, cert{SysAllocStringByteLen(text.data(), static_cast<UINT>(text.size()))};
    ASSERT_EQ(store.Open(cs::kCurrentUserStore, my.b, cs::kOpenReadWrite), S_OK);
    ASSERT_EQ(store.Import(cert.b), S_OK);
    std::shared_ptr<cs::Certificates> certs;
    ASSERT_EQ(store.Certificates(&certs), S_OK);
    ASSERT_EQ(certs->items.size(), 1u);
    VARIANT_BOOL has = 0;
    certs->items[0]->HasPrivateKey(&has);
    // Only the certificate was imported, with neither a key file nor an .info file beside it. This
    // is the starting point for the change seen after the loader is set.
    EXPECT_EQ(has, VARIANT_FALSE);
    Owned thumb;
    certs->items[0]->get_Thumbprint(&thumb.b);
    // An ofstream doesn't create missing folders and would fail without a word, so the keys folder
    // is made sure of before the .info file is written into it.
    ASSERT_TRUE(hv::locations::EnsureDirectory(hv::locations::UserConfigDir() + "/certstore/keys", 0700));
    std::ofstream(hv::locations::UserConfigDir() + "/certstore/keys/" + hv::com::BstrToUtf8(thumb.b) +
                  ".info")
        << "provider=Token Provider\nremovable=1\nhardware=1\n";

    g_tokenKeyFile = dir + "/card.key";
    cs::SetKeyLoader(&LoadFromToken);
    // Fetched again so that the certificate object is made with the .info file and the loader both
    // in place. Together they make HasPrivateKey answer true although no .pem was written.
    ASSERT_EQ(store.Certificates(&certs), S_OK);
    certs->items[0]->HasPrivateKey(&has);
    EXPECT_EQ(has, VARIANT_TRUE);

    cs::EnvelopedData envelope;
    std::shared_ptr<cs::Recipients> recipients;
    envelope.Recipients(&recipients);
    recipients->Add(certs->items[0]);
    // The length 10 is that of "card check" in bytes, without the closing zero.
    Owned content{SysAllocStringByteLen("card check", 10)}, message;
    ASSERT_EQ(envelope.put_Content(content.b), S_OK);
    ASSERT_EQ(envelope.Encrypt(cs::kEncodeBase64, &message.b), S_OK);
    // A second object opens the message, so nothing left over from encrypting can help it; the key
    // has to come through the loader.
    cs::EnvelopedData opener;
    EXPECT_EQ(opener.Decrypt(message.b), S_OK);
    EXPECT_GT(g_loads, 0);
    cs::SetKeyLoader(nullptr);
    cs::EnvelopedData without;
    // The same message with the loader gone: the certificate is still in the store, but no key can
    // be had for it, so no recipient matches.
    EXPECT_EQ(without.Decrypt(message.b), cs::CAPICOM_E_ENVELOP_RECIPIENT_NOT_FOUND);
}

} // namespace

namespace {

// Root's machine "Root" store is readable by every user and changed by root only; the key
// folder stays the owner's.
TEST_F(LibraryTest, MachineStoresAreReadableByUsersAndWrittenByRoot) {
    // Checked at run time because the test writes to the machine's own store and then gives up
    // root's rights to look at it as another user.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the machine's stores are root's";
    cs::Store root;
    Owned name{Text("Root")};
    ASSERT_EQ(root.Open(cs::kLocalMachineStore, name.b, cs::kOpenReadWrite), S_OK);
    auto cert = std::make_shared<cs::Certificate>();
    Owned file{Text((dir + "/card.crt").c_str())}, pw{Text("")};
    ASSERT_EQ(cert->Load(file.b, pw.b, 0, 0), S_OK);
    ASSERT_EQ(root.Add(cert), S_OK);
    struct stat st;
    ASSERT_EQ(stat(root.Folder().c_str(), &st), 0);
    // The folder needs its execute bits for other users to enter it, hence 0755; the certificate
    // file below needs only reading, hence 0644.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    Owned thumb;
    ASSERT_EQ(cert->get_Thumbprint(&thumb.b), S_OK);
    ASSERT_EQ(stat((root.Folder() + "/" + hv::com::BstrToUtf8(thumb.b) + ".cer").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Each step answers with its own number instead of an EXPECT, so that rc tells which one went
    // wrong: 3, for example, means that a plain user was not refused when opening the store for
    // writing.
    const int rc = hv::testing::RunAsUnprivileged([&] {
        cs::Store reader;
        if (reader.Open(cs::kLocalMachineStore, name.b, cs::kOpenReadOnly) != S_OK) return 1;
        std::shared_ptr<cs::Certificates> certs;
        if (reader.Certificates(&certs) != S_OK || certs->items.size() != 1) return 2;
        if (cs::Store().Open(cs::kLocalMachineStore, name.b, cs::kOpenReadWrite) != E_ACCESSDENIED) return 3;
        cs::Store most;
        // Unlike the explicit read-write mode just before, the "maximum" mode falls back to what
        // the user may do. The opening succeeds and the refusal comes from Remove.
        if (most.Open(cs::kLocalMachineStore, name.b, cs::kOpenMaxAllowed) != S_OK) return 4;
        if (most.Remove(certs->items[0]) != E_ACCESSDENIED) return 5;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace

namespace {

// Reads the whole file as bytes, with no line end translation. A file that can't be opened gives
// an empty string, not an error, so callers notice it only through what they compare.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A key from a PKCS #12 file is kept encrypted under the file's password, in a form the
// openssl command line opens, and asked for once per key object through the prompt.
TEST_F(LibraryTest, KeysFromPkcs12FilesAreStoredEncrypted) {
    cs::Store store;
    Owned my{Text("My")};
    ASSERT_EQ(store.Open(cs::kCurrentUserStore, my.b, cs::kOpenReadWrite), S_OK);
    Owned file{Text((dir + "/card.p12").c_str())}, pw{Text("pw")};
    ASSERT_EQ(store.Load(file.b, pw.b, 0), S_OK);
    std::shared_ptr<cs::Certificates> certs;
    ASSERT_EQ(store.Certificates(&certs), S_OK);
    ASSERT_EQ(certs->items.size(), 1u);
    Owned thumb;
    ASSERT_EQ(certs->items[0]->get_Thumbprint(&thumb.b), S_OK);
    const std::string keyFile =
        hv::locations::UserConfigDir() + "/certstore/keys/" + hv::com::BstrToUtf8(thumb.b) + ".pem";
    // The PEM label alone tells the two forms apart: an unencrypted PKCS #8 key begins with "BEGIN
    // PRIVATE KEY", which is not a part of this text.
    EXPECT_NE(ReadText(keyFile).find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);

    std::string out;
    EXPECT_EQ(
        hv::testing::RunCommand(
            {"openssl", "pkcs8", "-in", keyFile, "-passin", "pass:pw", "-out", dir + "/opened.pem"}, &out),
        0)
        << out;
    // Opening with "pw" proves little unless another password fails, so both are tried.
    EXPECT_NE(hv::testing::RunCommand({"openssl", "pkcs8", "-in", keyFile, "-passin", "pass:other"}, &out),
              0);
    ASSERT_EQ(hv::testing::RunCommand({"openssl", "asn1parse", "-in", keyFile}, &out), 0);
    // These are the names asn1parse prints for the algorithms in the file's header. It prints
    // integers in hexadecimal, so the last part stands for 0x0186A0, that is 100000.
    for (const char* part : {"PBES2", "PBKDF2", "hmacWithSHA256", "aes-256-cbc", ":0186A0"})
        EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;

    std::shared_ptr<cs::PrivateKey> key;
    ASSERT_EQ(certs->items[0]->get_PrivateKey(&key), S_OK);
    VARIANT_BOOL isProtected = 0;
    EXPECT_EQ(key->IsProtected(&isProtected), S_OK);
    EXPECT_EQ(isProtected, VARIANT_TRUE);

    // Nobody to ask (no prompt, stdin or not): no key, the cancel code, nothing waits.
    cs::SetSecretPrompt(nullptr);
    // Taking the failure empties it, so the code read after the next call must come from that call
    // and not from an earlier one.
    cs::TakeKeyFailure();
    EXPECT_EQ(key->Key(), nullptr);
    EXPECT_EQ(cs::TakeKeyFailure(), cs::kKeyPromptCancelled);

    int asked = 0;
    std::string answer = "wrong";
    cs::SecretRequest seen;
    // The prompt refers to locals of this test, so it must be replaced before they go out of
    // scope. The test swaps it for one that captures nothing further down.
    cs::SetSecretPrompt([&](const cs::SecretRequest& request, std::string& secret) {
        ++asked;
        seen = request;
        secret = answer;
        return true;
    });
    // The first question, answered with "wrong". The failed attempt must not be remembered,
    // otherwise the right answer below would never be asked for.
    EXPECT_EQ(key->Key(), nullptr);
    EXPECT_EQ(cs::TakeKeyFailure(), cs::kWrongKeyPassword);
    EXPECT_EQ(seen.kind, cs::SecretRequest::kKeyPassphrase);
    EXPECT_EQ(seen.name, "Card Holder");
    answer = "pw";
    EXPECT_NE(key->Key(), nullptr);
    // The count runs: one question for the wrong password, one for the right one, none for this
    // call. That makes 2, where a key read afresh each time would make 3.
    EXPECT_NE(key->Key(), nullptr);
    EXPECT_EQ(asked, 2) << "asked once more, then kept by the key object";

    // Operations that need the key report the prompt's answer as themselves.
    ASSERT_EQ(
        hv::testing::RunCommand({"sh", "-c",
                                 "printf secret | openssl cms -encrypt -binary -aes256 -outform DER -out '" +
                                     dir + "/msg' '" + dir + "/card.crt'"}),
        0);
    const std::string message = ReadText(dir + "/msg");
    // Uses a new EnvelopedData for each call, so no key opened by one attempt is left in the
    // object for the next.
    auto decrypt = [&] {
        cs::EnvelopedData env;
        BSTR b = SysAllocStringByteLen(message.data(), static_cast<UINT>(message.size()));
        const HRESULT hr = env.Decrypt(b);
        SysFreeString(b);
        return hr;
    };
    answer = "wrong";
    // The key object above already holds the opened key, yet decrypting asks again and fails: an
    // opened key belongs to its object and isn't shared through the library.
    EXPECT_EQ(decrypt(), cs::kWrongKeyPassword);
    // Returning false means the user gave no answer, and it gets a code different from that of a
    // wrong password.
    cs::SetSecretPrompt([](const cs::SecretRequest&, std::string&) { return false; });
    EXPECT_EQ(decrypt(), cs::kKeyPromptCancelled);
    cs::SetSecretPrompt([](const cs::SecretRequest&, std::string& secret) {
        secret = "pw";
        return true;
    });
    EXPECT_EQ(decrypt(), S_OK);
    cs::SetSecretPrompt(nullptr);
}

// A PKCS #12 file with an empty password protected nothing: its key stays a plain owner-only
// file that needs no prompt.
TEST_F(LibraryTest, KeysFromUnprotectedFilesStayPlain) {
    std::string out;
    ASSERT_EQ(hv::testing::RunCommand({"openssl", "pkcs12", "-export", "-inkey", dir + "/card.key", "-in",
                                       dir + "/card.crt", "-passout", "pass:", "-out", dir + "/open.p12"},
                                      &out),
              0)
        << out;
    cs::Store store;
    Owned my{Text("My")};
    ASSERT_EQ(store.Open(cs::kCurrentUserStore, my.b, cs::kOpenReadWrite), S_OK);
    Owned file{Text((dir + "/open.p12").c_str())}, pw{Text("")};
    ASSERT_EQ(store.Load(file.b, pw.b, 0), S_OK);
    std::shared_ptr<cs::Certificates> certs;
    ASSERT_EQ(store.Certificates(&certs), S_OK);
    ASSERT_EQ(certs->items.size(), 1u);
    std::shared_ptr<cs::PrivateKey> key;
    ASSERT_EQ(certs->items[0]->get_PrivateKey(&key), S_OK);
    // Starts as VARIANT_TRUE so that the VARIANT_FALSE expected next must have been written by the
    // call.
    VARIANT_BOOL isProtected = VARIANT_TRUE;
    key->IsProtected(&isProtected);
    EXPECT_EQ(isProtected, VARIANT_FALSE);
    // With no prompt set, a key that needed a password could not be opened, so the success on the
    // next line shows that nothing was asked.
    cs::SetSecretPrompt(nullptr);
    EXPECT_NE(key->Key(), nullptr);
    EXPECT_NE(ReadText(key->path).find("BEGIN PRIVATE KEY"), std::string::npos);
}

} // namespace

namespace {

// Chain verdicts beside `openssl verify` over a PKI made by make_pki.sh: the root in "Root",
// the CAs in "CA", and the row's CRLs in "CA" too.
class ChainTable : public ::testing::Test {
protected:
    void SetUp() override {
        if (!hv::testing::HaveProgram("openssl")) GTEST_SKIP() << "the openssl command is not installed";
        pki = hv::testing::MakeTempDir("pki");
        std::string out;
        ASSERT_EQ(
            hv::testing::RunCommand(
                {"sh", std::string(HV_SOURCE_DIR) + "/platform/certstore/tests/make_pki.sh", pki}, &out),
            0)
            << out;
        // Only the root goes into "Root"; the intermediate CAs go into "CA", where they help to
        // build a chain but aren't trusted by themselves. The openssl calls make the same split
        // with -CAfile and -untrusted.
        Put(cs::kCurrentUserStore, "Root", "root.crt");
        for (const char* ca : {"inter.crt", "sub.crt", "nc.crt"})
            Put(cs::kCurrentUserStore, "CA", ca);
    }
    void TearDown() override { cs::testing::Reset(); }

    // Import works out from the bytes what it was given, so certificates, CRLs and bundles go
    // through here alike. A failed ASSERT returns from Put only: the test is marked as failed, but
    // a loop calling it goes on.
    void Put(LONG location, const char* store, const std::string& file) {
        cs::Store s;
        Owned name{Text(store)};
        ASSERT_EQ(s.Open(location, name.b, cs::kOpenReadWrite), S_OK);
        const std::string bytes = ReadText(pki + "/" + file);
        Owned data;
        data.b = SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size()));
        ASSERT_EQ(s.Import(data.b), S_OK) << file;
    }
    // Removes the CRLs and leaves the CA certificates in the same folder alone, as the chains
    // still need them. If the folder can't be read, the error code form of the iterator gives an
    // empty range and nothing is done.
    void ClearCrls() {
        const std::string folder = cs::StoreFolder(cs::kCurrentUserStore, "CA");
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
            if (entry.path().extension() == ".crl") hv::files::RemoveFile(entry.path().string());
    }

    std::string pki;
};

TEST_F(ChainTable, VerdictsAgreeWithOpensslVerify) {
    constexpr LONG kAll = 0xE7; // root, time, signature, complete chain, name and basic constraints
    // Clearing just the time bit lets expired.crt pass while its signature, chain and constraints
    // are still checked.
    constexpr LONG kAllNoTime = kAll & ~cs::kCheckTimeValidity;
    // Without this added bit CRLs are not consulted, which is why revoked.crt passes with kAll
    // even when the CRL naming it is present.
    constexpr LONG kWithCrls = kAll | cs::kCheckOfflineRevocation;
    struct Row {
        const char* cert;
        LONG flags;
        std::vector<std::string> crls; // "bundle.p7b" (intermediate and its CRL) is imported as a bundle
        HRESULT code;                  // S_OK: passes
        bool openssl = true;           // has an openssl verify counterpart
    };
    const std::vector<std::string> current = {"root.crl", "inter.crl", "sub.crl", "nc.crl"};
    // With revocation asked for, a status that can't be settled is a failure: a missing CRL, an
    // expired one and one with a bad signature share the code 0x80092013. Good.crt therefore needs
    // usable CRLs to pass, while revoked.crt gets its own code, 0x800B010C.
    const Row rows[] = {
        {"good.crt", kAll, {}, S_OK},
        {"expired.crt", kAll, {}, static_cast<HRESULT>(0x800B0101u)},
        {"future.crt", kAll, {}, static_cast<HRESULT>(0x800B0101u)},
        {"expired.crt", kAllNoTime, {}, S_OK},
        {"revoked.crt", kWithCrls, current, static_cast<HRESULT>(0x800B010Cu)},
        {"revoked.crt", kAll, current, S_OK},
        {"good.crt", kWithCrls, current, S_OK},
        {"good.crt", kWithCrls, {}, static_cast<HRESULT>(0x80092013u)},
        {"good.crt", kWithCrls, {"root.crl", "inter-expired.crl"}, static_cast<HRESULT>(0x80092013u)},
        {"good.crt", kWithCrls, {"root.crl", "inter-badsig.crl"}, static_cast<HRESULT>(0x80092013u)},
        {"revoked.crt", kWithCrls, {"root.crl", "bundle.p7b"}, static_cast<HRESULT>(0x800B010Cu)},
        {"good.crt", kWithCrls, {"root.crl", "bundle.p7b"}, S_OK},
        {"deep.crt", kAll, {}, static_cast<HRESULT>(0x80096019u)},
        {"outside.crt", kAll, {}, static_cast<HRESULT>(0x800B0114u)},
        {"inside.crt", kAll, {}, S_OK},
        {"notnested.crt", kAll, {}, S_OK},
        {"notnested.crt", kAll | cs::kCheckNestedValidity, {}, static_cast<HRESULT>(0x800B0102u), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << row.cert << " flags " << std::hex << row.flags << " crls " << row.crls.size());
        // The stores last for the whole test, so a CRL from the row before would otherwise decide
        // this one.
        ClearCrls();
        std::vector<std::string> crlArgs;
        for (const std::string& crl : row.crls) {
            if (crl == "bundle.p7b") {
                Put(cs::kCurrentUserStore, "CA", crl);
                // The bundle stands for the intermediate and its CRL. Openssl already gets that
                // certificate through -untrusted, so only the CRL file is added for it.
                crlArgs.insert(crlArgs.end(), {"-CRLfile", pki + "/inter.crl"});
            } else {
                Put(cs::kCurrentUserStore, "CA", crl);
                crlArgs.insert(crlArgs.end(), {"-CRLfile", pki + "/" + crl});
            }
        }
        auto cert = std::make_shared<cs::Certificate>();
        Owned file{Text((pki + "/" + row.cert).c_str())}, pw{Text("")};
        ASSERT_EQ(cert->Load(file.b, pw.b, 0, 0), S_OK);
        std::shared_ptr<cs::CertificateStatus> status;
        ASSERT_EQ(cert->IsValid(&status), S_OK);
        // The flags must be set before get_Result, which gives its verdict by them.
        ASSERT_EQ(status->put_CheckFlag(row.flags), S_OK);
        // A bad chain is not a failed call: get_Result still returns S_OK, with the verdict in ok
        // and the reason in the last error. Clearing that first keeps an older code from passing
        // as this row's reason.
        SetLastError(0);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(status->get_Result(&ok), S_OK);
        EXPECT_EQ(ok == VARIANT_TRUE, row.code == S_OK);
        if (row.code != S_OK) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(row.code));
        }

        // The chain is built with the same flags and agrees.
        cs::Chain chain;
        VARIANT_BOOL built = VARIANT_FALSE;
        ASSERT_EQ(chain.Build(cert, &built), S_OK);
        EXPECT_EQ(built, ok);
        LONG whole = 0, end = 0;
        // Index 0 asks for the status of the whole chain and 1 for its first element, the
        // certificate itself.
        ASSERT_EQ(chain.get_Status(0, &whole), S_OK);
        ASSERT_EQ(chain.get_Status(1, &end), S_OK);
        // Holds when each bit of the element is set for the chain too: with end 0x1 and whole 0x21
        // the result is 0x1, equal to end. With whole 0x20 it would be 0 and the check would fail.
        EXPECT_EQ(whole & end, end) << "element bits are part of the whole chain's";

        if (!row.openssl) continue;
        std::vector<std::string> argv = {"openssl",    "verify",           "-CAfile",    pki + "/root.crt",
                                         "-untrusted", pki + "/inter.crt", "-untrusted", pki + "/sub.crt",
                                         "-untrusted", pki + "/nc.crt"};
        if (row.flags & cs::kCheckOfflineRevocation) {
            // Asks openssl for a CRL at each level of the chain, not just for the end certificate,
            // to match the library's check.
            argv.push_back("-crl_check_all");
            argv.insert(argv.end(), crlArgs.begin(), crlArgs.end());
        }
        if (!(row.flags & cs::kCheckTimeValidity)) argv.push_back("-no_check_time");
        argv.push_back(pki + "/" + row.cert);
        std::string out;
        const int rc = hv::testing::RunCommand(argv, &out);
        // Compared with the library's own verdict and not with the table, so the row's code and
        // openssl each test the library separately.
        EXPECT_EQ(rc == 0, ok == VARIANT_TRUE) << out;
    }
}

// A detached signature checked with its certificate answers the chain's first problem, as
// `openssl cms -verify` accepts or refuses it; checked for the signature only, every one of
// them verifies.
TEST_F(ChainTable, SignatureChecksWithCertificatesNameTheChainsFirstProblem) {
    // A signer that chains to nothing in "Root". It signs correctly, so only the certificate check
    // can refuse it.
    std::string out;
    ASSERT_EQ(hv::testing::RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                       pki + "/self.key", "-out", pki + "/self.crt", "-days", "5", "-subj",
                                       "/CN=Self Signed"},
                                      &out),
              0)
        << out;
    {
        std::ofstream cas(pki + "/cas.pem", std::ios::binary);
        // PEM files can simply be joined, and openssl then reads the root and both CAs from one
        // -CAfile.
        for (const char* file : {"root.crt", "inter.crt", "sub.crt"}) cas << ReadText(pki + "/" + file);
    }
    const std::string content = "signed content\n";
    {
        std::ofstream f(pki + "/content.bin", std::ios::binary);
        f << content;
    }
    struct Row {
        // The base name of a .crt and a .key file in the folder; the signature is written beside
        // them as .p7s.
        const char* signer;
        HRESULT code;
    } rows[] = {
        {"good", S_OK},
        {"expired", static_cast<HRESULT>(0x800B0101u)}, // CERT_E_EXPIRED
        {"deep", static_cast<HRESULT>(0x80096019u)},    // TRUST_E_BASIC_CONSTRAINTS
        {"self", cs::CERT_E_UNTRUSTEDROOT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.signer);
        const std::string sig = pki + "/" + row.signer + ".p7s";
        ASSERT_EQ(hv::testing::RunCommand({"openssl", "cms", "-sign", "-binary", "-outform", "DER", "-in",
                                           pki + "/content.bin", "-signer", pki + "/" + row.signer + ".crt",
                                           "-inkey", pki + "/" + row.signer + ".key", "-out", sig},
                                          &out),
                  0)
            << out;
        const std::string der = ReadText(sig);
        Owned message;
        message.b = SysAllocStringByteLen(der.data(), static_cast<UINT>(der.size()));
        Owned data;
        data.b = SysAllocStringByteLen(content.data(), static_cast<UINT>(content.size()));
        for (LONG flag : {cs::kVerifySignatureAndCertificate, cs::kVerifySignatureOnly}) {
            cs::SignedData signedData;
            // The signature is detached and carries no content of its own, so the content has to
            // be set before Verify can compare anything.
            ASSERT_EQ(signedData.put_Content(data.b), S_OK);
            EXPECT_EQ(signedData.Verify(message.b, VARIANT_TRUE, flag),
                      flag == cs::kVerifySignatureOnly ? S_OK : row.code);
            // Takes away the description a refused check may have left, so it isn't still there
            // for the next round.
            cs::TakeErrorDescription();
        }
        // The CAs beside the root: without partial chains openssl still needs the root.
        const int rc = hv::testing::RunCommand({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                                                sig, "-content", pki + "/content.bin", "-CAfile", pki + "/cas.pem",
                                                "-purpose", "any", "-out", "/dev/null"},
                                               &out);
        // Openssl is asked only for yes or no here; which problem it met first isn't compared.
        EXPECT_EQ(rc == 0, row.code == S_OK) << out;
    }
}

// The CRL lookup the document library runs over "Ca": the CRLs the issuer named, each
// call after the previous one; a passed check clears its flag, a failed one keeps it.
TEST_F(ChainTable, CrlLookupByIssuerClearsThePassedChecks) {
    auto inter = std::make_shared<cs::Certificate>();
    Owned file{Text((pki + "/inter.crt").c_str())}, pw{Text("")};
    ASSERT_EQ(inter->Load(file.b, pw.b, 0, 0), S_OK);
    cs::PCCERT_CONTEXT issuer = nullptr;
    ASSERT_EQ(inter->get_CertContext(&issuer), S_OK);
    ASSERT_NE(issuer, nullptr);
    // The context must show the certificate's DER bytes even though inter.crt was read from a
    // file, as callers compare and parse these bytes directly.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(issuer->pbCertEncoded), issuer->cbCertEncoded),
              cs::detail::DerOf(i2d_X509, inter->X509Cert()));
    // openssl's own reading of each CRL's signature under the intermediate's key.
    const auto opensslSignatureOk = [&](const std::string& crl) {
        std::string out;
        hv::testing::RunCommand(
            {"openssl", "crl", "-noout", "-in", pki + "/" + crl, "-CAfile", pki + "/inter.crt"}, &out);
        // Goes by the text openssl prints, not by its exit status, which isn't looked at here.
        return out.find("verify OK") != std::string::npos;
    };
    struct Row {
        std::vector<std::string> crls;
        std::vector<DWORD> found; // the flags left after each CRL found, starting from 3 each time
    };
    // The signature flag has the value 1 and the time flag 2. Root.crl was issued by the root and
    // not by the intermediate, so it is never found: four CRLs in the last row give three results.
    const Row rows[] = {
        {{}, {}},
        {{"root.crl"}, {}},
        {{"inter.crl"}, {0}},
        {{"inter-badsig.crl"}, {cs::CERT_STORE_SIGNATURE_FLAG}},
        {{"inter-expired.crl"}, {cs::CERT_STORE_TIME_VALIDITY_FLAG}},
        {{"root.crl", "inter.crl", "inter-badsig.crl", "inter-expired.crl"}, {0, 1, 2}},
    };
    // Checks the test's own files first. The expired CRL has a good signature, so in its row only
    // the time flag may stay set.
    EXPECT_TRUE(opensslSignatureOk("inter.crl"));
    EXPECT_FALSE(opensslSignatureOk("inter-badsig.crl"));
    EXPECT_TRUE(opensslSignatureOk("inter-expired.crl"));
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.crls.size() << " CRLs");
        ClearCrls();
        for (const std::string& crl : row.crls)
            Put(cs::kCurrentUserStore, "CA", crl);
        cs::Store ca;
        Owned name{Text("Ca")};
        ASSERT_EQ(ca.Open(cs::kCurrentUserStore, name.b, cs::kOpenReadOnly), S_OK);
        cs::HCERTSTORE handle = nullptr;
        ASSERT_EQ(ca.get_StoreHandle(&handle), S_OK);
        ASSERT_NE(handle, nullptr);
        std::vector<DWORD> found;
        cs::PCCRL_CONTEXT crl = nullptr;
        for (;;) {
            // Set anew for each CRL because the call clears bits in it. Carried over, a check
            // passed by one CRL would no longer be made for the next.
            DWORD flags = cs::CERT_STORE_SIGNATURE_FLAG | cs::CERT_STORE_TIME_VALIDITY_FLAG;
            SetLastError(0);
            // Passing the previous CRL makes the search go on after it. That context is handed
            // back with the call, so the loop doesn't free it.
            crl = cs::CertGetCRLFromStore(handle, issuer, crl, &flags);
            if (!crl) {
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(cs::CRYPT_E_NOT_FOUND));
                EXPECT_EQ(flags, 3u) << "nothing found leaves the flags";
                break;
            }
            EXPECT_EQ(crl->hCertStore, handle);
            found.push_back(flags);
        }
        // The order in which the store returns its CRLs isn't part of the expectation, so the
        // results are sorted before they are compared.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, row.found);
        EXPECT_TRUE(cs::CertCloseStore(handle, 0));
    }

    // The flags carried from call to call, as the document library passes them: after a CRL
    // that passed both, the later ones check nothing more.
    ClearCrls();
    Put(cs::kCurrentUserStore, "CA", "inter.crl");
    Put(cs::kCurrentUserStore, "CA", "inter-badsig.crl");
    cs::Store ca;
    Owned name{Text("CA")};
    ASSERT_EQ(ca.Open(cs::kCurrentUserStore, name.b, cs::kOpenReadOnly), S_OK);
    cs::HCERTSTORE handle = nullptr;
    ASSERT_EQ(ca.get_StoreHandle(&handle), S_OK);
    DWORD flags = 3;
    cs::PCCRL_CONTEXT first = cs::CertGetCRLFromStore(handle, issuer, nullptr, &flags);
    ASSERT_NE(first, nullptr);
    // Copied now because first is passed to the next call and must not be used after it.
    const std::string firstDer(reinterpret_cast<const char*>(first->pbCrlEncoded), first->cbCrlEncoded);
    // Either CRL may come first. The flags tell which one did: 0 means the good one, and a
    // signature flag still set means the bad one. The file to compare with is chosen by that.
    const bool firstGood = flags == 0;
    hv::testing::RunCommand({"openssl", "crl", "-in", pki + (firstGood ? "/inter.crl" : "/inter-badsig.crl"),
                             "-outform", "DER", "-out", pki + "/first.der"});
    EXPECT_EQ(firstDer, ReadText(pki + "/first.der"));
    cs::PCCRL_CONTEXT second = cs::CertGetCRLFromStore(handle, issuer, first, &flags);
    ASSERT_NE(second, nullptr);
    // Good first: the bad one after it is checked for nothing. Bad first (flags 1): the good
    // one clears the signature flag. Either way the carried flags end at 0.
    EXPECT_EQ(flags, 0u);
    // A CRL context keeps its store: its bytes stay readable after the handle is closed.
    EXPECT_TRUE(cs::CertCloseStore(handle, 0));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(second->pbCrlEncoded), second->cbCrlEncoded).size(),
              second->cbCrlEncoded);
    EXPECT_TRUE(cs::CertFreeCRLContext(second));

    // Bad calls: unknown flags, a signature check without an issuer, no store.
    ASSERT_EQ(ca.get_StoreHandle(&handle), S_OK);
    flags = 4;
    EXPECT_EQ(cs::CertGetCRLFromStore(handle, issuer, nullptr, &flags), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    flags = cs::CERT_STORE_SIGNATURE_FLAG;
    // Checking a signature takes the issuer's key, so this flag without an issuer is a bad
    // argument. The time flag alone, used further down, needs no issuer.
    EXPECT_EQ(cs::CertGetCRLFromStore(handle, nullptr, nullptr, &flags), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    EXPECT_EQ(cs::CertGetCRLFromStore(nullptr, issuer, nullptr, &flags), nullptr);
    EXPECT_EQ(cs::CertGetCRLFromStore(handle, issuer, nullptr, nullptr), nullptr);
    flags = cs::CERT_STORE_TIME_VALIDITY_FLAG;
    cs::PCCRL_CONTEXT any = cs::CertGetCRLFromStore(handle, nullptr, nullptr, &flags);
    EXPECT_NE(any, nullptr) << "without an issuer every CRL is found";
    // The refused call must leave the context alone, because the next line still has to free it
    // successfully.
    EXPECT_FALSE(cs::CertFreeCertificateContext(reinterpret_cast<cs::PCCERT_CONTEXT>(any))) << "another kind";
    EXPECT_TRUE(cs::CertFreeCRLContext(any));
    EXPECT_FALSE(cs::CertFreeCRLContext(any)) << "freed twice";
    EXPECT_TRUE(cs::CertCloseStore(handle, 0));
    EXPECT_FALSE(cs::CertCloseStore(handle, 0)) << "closed twice";
    // The issuer's context was used by the searches above and is released only here. A second
    // release is refused, as with CRLs and store handles.
    EXPECT_TRUE(cs::CertFreeCertificateContext(issuer));
    EXPECT_FALSE(cs::CertFreeCertificateContext(issuer));

    // An unopened store and an empty certificate give none.
    cs::Store closed;
    EXPECT_EQ(closed.get_StoreHandle(&handle), cs::CAPICOM_E_STORE_NOT_OPENED);
    // The variable still held the closed handle from above, so finding nullptr shows that the
    // failed call clears its output. The same goes for issuer below.
    EXPECT_EQ(handle, nullptr);
    cs::Certificate blank;
    EXPECT_EQ(blank.get_CertContext(&issuer), cs::CAPICOM_E_CERTIFICATE_NOT_INITIALIZED);
    EXPECT_EQ(issuer, nullptr);
}

// The bits and codes of the table the document library's trust checks read.
TEST(ChainStatusTable, BitsAndCodesArePinned) {
    // Ties one OpenSSL verify error to the status bit and the result code it is reported as.
    struct Row {
        int err;
        LONG bit;
        uint32_t code;
    };
    // Several errors may share one answer: a CRL that is missing and one that has expired both
    // give 0x40 | 0x1000000, that is 0x1000040, with the same code.
    const Row rows[] = {
        {X509_V_ERR_CERT_HAS_EXPIRED, 0x1, 0x800B0101},
        {X509_V_ERR_CERT_NOT_YET_VALID, 0x1, 0x800B0101},
        {X509_V_ERR_CERT_REVOKED, 0x4, 0x800B010C},
        {X509_V_ERR_CERT_SIGNATURE_FAILURE, 0x8, 0x80096004},
        {X509_V_ERR_INVALID_PURPOSE, 0x10, 0x800B0110},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 0x20, 0x800B0109},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 0x20, 0x800B0109},
        {X509_V_ERR_UNABLE_TO_GET_CRL, 0x40 | 0x1000000, 0x80092013},
        {X509_V_ERR_CRL_HAS_EXPIRED, 0x40 | 0x1000000, 0x80092013},
        {X509_V_ERR_INVALID_CA, 0x400, 0x80096019},
        {X509_V_ERR_PATH_LENGTH_EXCEEDED, 0x400, 0x80096019},
        {X509_V_ERR_PERMITTED_VIOLATION, 0x800, 0x800B0114},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0x10000, 0x800B010A},
    };
    for (const Row& r : rows) {
        const cs::detail::ChainStatusCode got = cs::detail::StatusOfVerifyError(r.err);
        EXPECT_EQ(got.bit, r.bit) << r.err;
        // The codes have their top bit set and are negative as a signed HRESULT; the cast makes
        // them comparable with the unsigned values in the table.
        EXPECT_EQ(static_cast<uint32_t>(got.code), r.code) << r.err;
    }
    // With no checks asked for, no status bit is decided. With only the time check, just the "not
    // time valid" bit is.
    EXPECT_EQ(cs::detail::BitsDecidedBy(0), 0);
    EXPECT_EQ(cs::detail::BitsDecidedBy(cs::kCheckTimeValidity), cs::kTrustNotTimeValid);
}

} // namespace
