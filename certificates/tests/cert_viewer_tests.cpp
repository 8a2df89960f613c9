// The certificate viewer: its fields against what the openssl command line prints for the
// same certificate, where it finds the private key, names shown as plain text, and the
// viewer shown where a certificate's Display is asked for.
#include "certificates/cert_viewer.h"
#include "certificates/tests/pages_test_support.h"

#include "platform/testing/screenshots.h"

#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTreeWidget>
#include <QWidget>

#include <map>
#include <sstream>

namespace {
using namespace hv::certpages::testing;
namespace uit = hv::ui::testing;

// Gives null when the file cannot be opened or holds no PEM certificate. The caller owns the
// result and wraps it in an X509Holder.
X509* LoadPem(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return nullptr;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return cert;
}

// Frees the certificate at the end of the scope, also when an ASSERT leaves the test early.
// X509_free accepts null, so a failed load may be held too.
struct X509Holder {
    explicit X509Holder(X509* c) : cert(c) {}
    ~X509Holder() { X509_free(cert); }
    X509* cert;
};

// The size of this list is also the expected number of extensions in FieldsAreWhatOpensslPrints,
// whose table of OIDs has to be kept in step with it.
const std::vector<MadeExtension> kExtensions = {
    {NID_basic_constraints, "critical,CA:FALSE"},
    {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
    {NID_ext_key_usage, "clientAuth,emailProtection"},
    {NID_subject_alt_name, "email:holder@example.org,DNS:holder.example.org"},
    {NID_subject_key_identifier, "hash"},
};

// `openssl x509 -noout ...` as field name -> value; an extension's name ends in ":" and its
// value is the indented line after it (with " critical" noted in the name line).
std::map<std::string, std::string> OpensslFields(const std::string& pem) {
    std::string out;
    EXPECT_EQ(hv::testing::RunCommand({"openssl", "x509", "-in", pem, "-noout", "-serial", "-fingerprint",
                                       "-sha1", "-subject", "-issuer", "-dates", "-ext",
                                       "keyUsage,extendedKeyUsage,basicConstraints,subjectAltName"},
                                      &out),
              0);
    std::map<std::string, std::string> fields;
    std::istringstream lines(out);
    std::string line, extension;
    while (std::getline(lines, line)) {
        // Indented lines are tried first, so a value that itself contains '=' or ": " is not
        // mistaken for a new field. If an extension had several value lines, the last would win.
        if (line.rfind("    ", 0) == 0 && !extension.empty()) {
            fields[extension] = line.substr(4);
        } else if (const size_t colon = line.find(": ");
                   line.rfind("X509v3 ", 0) == 0 && colon != std::string::npos) {
            // "X509v3 " is 7 characters long, so "X509v3 Key Usage: critical" gives the key "Key
            // Usage" here and "Key Usage critical" with the value "1" below.
            extension = line.substr(7, colon - 7);
            fields[extension + " critical"] = line.find("critical") != std::string::npos ? "1" : "0";
        } else if (const size_t eq = line.find('='); eq != std::string::npos) {
            // Only the first '=' splits the line: "subject=CN=Name" becomes "subject" with the
            // value "CN=Name".
            fields[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return fields;
}

class Viewer : public PagesTest {};

TEST_F(Viewer, FieldsAreWhatOpensslPrints) {
    SoftCertificate made;
    ASSERT_TRUE(MakeCertificate(dir, "Viewer Holder", -1, 30, kExtensions, 0x1234567, made));
    X509Holder cert(LoadPem(made.certPem));
    ASSERT_NE(cert.cert, nullptr);
    const hv::certpages::CertificateDescription d = hv::certpages::DescribeCertificate(cert.cert);
    const auto fields = OpensslFields(made.certPem);
    // The lookups use at(), which throws for a field openssl did not print, so a missing line
    // fails the test instead of comparing against an empty string.
    EXPECT_EQ(d.serial, fields.at("serial"));
    EXPECT_EQ(d.sha1, fields.at("sha1 Fingerprint"));
    EXPECT_EQ(d.subject, fields.at("subject"));
    EXPECT_EQ(d.issuer, fields.at("issuer"));
    EXPECT_EQ(d.notBefore, fields.at("notBefore"));
    EXPECT_EQ(d.notAfter, fields.at("notAfter"));
    EXPECT_EQ(d.keyUsage, fields.at("Key Usage"));
    EXPECT_EQ(d.extendedKeyUsage, fields.at("Extended Key Usage"));
    EXPECT_EQ(d.basicConstraints, fields.at("Basic Constraints"));
    EXPECT_EQ(d.subjectAltName, fields.at("Subject Alternative Name"));
    EXPECT_EQ(d.issuedTo, "Viewer Holder");
    EXPECT_EQ(d.issuedBy, "Viewer Holder");
    EXPECT_EQ(d.version, 3);
    EXPECT_EQ(d.signatureAlgorithm, "sha256WithRSAEncryption");
    EXPECT_EQ(d.publicKeyAlgorithm, "rsaEncryption");
    EXPECT_EQ(d.keyBits, 2048);
    // Every extension with its OID and criticality.
    ASSERT_EQ(d.extensions.size(), kExtensions.size());
    // Keyed by the printed name, so the order in which the description lists its extensions does
    // not matter here.
    const std::map<std::string, std::pair<std::string, bool>> expected = {
        {"X509v3 Basic Constraints", {"2.5.29.19", true}},
        {"X509v3 Key Usage", {"2.5.29.15", true}},
        {"X509v3 Extended Key Usage", {"2.5.29.37", false}},
        {"X509v3 Subject Alternative Name", {"2.5.29.17", false}},
        {"X509v3 Subject Key Identifier", {"2.5.29.14", false}},
    };
    for (const auto& e : d.extensions) {
        ASSERT_EQ(expected.count(e.name), 1u) << e.name;
        EXPECT_EQ(e.oid, expected.at(e.name).first) << e.name;
        EXPECT_EQ(e.critical, expected.at(e.name).second) << e.name;
        // Dropping the 7 characters of "X509v3 " gives the key used by OpensslFields. The subject
        // key identifier is not among the extensions asked of openssl there, so it is checked
        // against the table alone.
        const std::string shortName = e.name.substr(7);
        if (fields.count(shortName + " critical")) {
            EXPECT_EQ(fields.at(shortName + " critical"), e.critical ? "1" : "0") << e.name;
        }
    }
    // The full text has to match openssl's output character for character, blanks and line ends
    // included.
    std::string text;
    ASSERT_EQ(hv::testing::RunCommand({"openssl", "x509", "-in", made.certPem, "-text", "-noout"}, &text), 0);
    EXPECT_EQ(d.text, text);
}

TEST_F(Viewer, TheKeyLineSaysWhereTheKeyIs) {
    SoftCertificate software, keyless;
    ASSERT_TRUE(MakeCertificate(dir, "Software Holder", -1, 30, {}, 95, software));
    PlaceSoftwareCertificate(software, hv::certstore::kCurrentUserStore, "My");
    // This certificate is made but not placed in a store, unlike the software one, so the viewer
    // has no key to find for it.
    ASSERT_TRUE(MakeCertificate(dir, "Keyless Holder", -1, 30, {}, 96, keyless));
    ShowInsertedTokens(); // the token's certificate and its key note published
    struct Case {
        const SoftCertificate* cert;
        const char* expected;
    };
    // The three cases cover the possible answers: card comes from the fixture's token, the other
    // two were made above. Just a fragment of each line is compared, so the wording around it may
    // change.
    for (const Case& c : {Case{&card, "on the token \"HV Test Token\""}, Case{&software, "in a key file"},
                          Case{&keyless, "No private key"}}) {
        X509Holder cert(LoadPem(c.cert->certPem));
        ASSERT_NE(cert.cert, nullptr);
        const std::string line = hv::certpages::DescribeCertificate(cert.cert).privateKey;
        EXPECT_NE(line.find(c.expected), std::string::npos) << line;
    }
}

TEST_F(Viewer, MarkupInANameShowsAsCharacters) {
    SoftCertificate made;
    ASSERT_TRUE(MakeCertificate(dir, "<b>x</b>", -1, 30, {}, 97, made));
    X509Holder cert(LoadPem(made.certPem));
    // The unique_ptr owns the viewer, and deleting it also deletes the child widgets examined
    // below.
    std::unique_ptr<QWidget> viewer(hv::certpages::MakeCertificateViewer(cert.cert, nullptr));
    int shown = 0;
    for (QLabel* label : viewer->findChildren<QLabel*>()) {
        // A QLabel left on its automatic format would take the tags for rich text and show a bold
        // x, so every label in the viewer must be set to plain text.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        if (label->text() == "<b>x</b>") ++shown;
    }
    EXPECT_EQ(shown, 2) << "issued to and by";
    auto* fields = viewer->findChild<QTreeWidget*>("fields");
    ASSERT_NE(fields, nullptr);
    bool subject = false;
    // Column 0 holds the field's name and column 1 its value; one matching "Subject" row is
    // enough.
    for (int i = 0; i < fields->topLevelItemCount(); ++i)
        subject = subject || (fields->topLevelItem(i)->text(0) == "Subject" &&
                              fields->topLevelItem(i)->text(1).contains("<b>x</b>"));
    EXPECT_TRUE(subject);
}

// Display shows the viewer once the library has started; its two tabs.
TEST_F(Viewer, DisplayShowsTheViewer) {
    ShowInsertedTokens();
    CPkiCertificate cert;
    const std::string der = ReadAll(card.certDer);
    ASSERT_TRUE(SUCCEEDED(cert.Import(CByteBuffer(static_cast<DWORD>(der.size()), der.data(), false))));
    bool seen = false;
    // The callback has to be registered before Display is called, because the dialog is modal:
    // Display returns only after the callback has closed the window.
    uit::WhenModal("viewer", [&](QWidget* w) {
        seen = true;
        auto* tabs = w->findChild<QTabWidget*>("tabs");
        ASSERT_NE(tabs, nullptr);
        ASSERT_EQ(tabs->count(), 2);
        EXPECT_EQ(tabs->tabText(0), "General");
        hv::testing::SaveScreenshot(w, "general");
        // The second tab is brought to the front first, so that the screenshot below shows its
        // contents.
        tabs->setCurrentIndex(1);
        EXPECT_EQ(tabs->tabText(1), "Details");
        auto* text = w->findChild<QPlainTextEdit*>("text");
        ASSERT_NE(text, nullptr);
        EXPECT_TRUE(text->isReadOnly());
        EXPECT_NE(text->toPlainText().indexOf("Profile Holder"), -1);
        hv::testing::SaveScreenshot(w, "details");
        w->close();
    });
    EXPECT_EQ(cert.Display(), S_OK);
    // Guards against Display answering S_OK without opening a window, in which case none of the
    // checks in the callback would have run.
    EXPECT_TRUE(seen);
    // Without a viewer the library answers as before.
    hv::certstore::SetDisplayHandler(nullptr);
    // The refusal may come back as a return value or as a raised error; both end up in hr, so the
    // check below holds for either.
    HRESULT hr = S_OK;
    try {
        hr = cert.Display();
    } catch (const _com_error& e) {
        hr = e.Error();
    }
    EXPECT_EQ(hr, hv::certstore::CAPICOM_E_NOT_SUPPORTED);
}

} // namespace
