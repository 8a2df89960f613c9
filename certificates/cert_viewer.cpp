/*
 * Turns an X.509 certificate into display strings and shows them in a modal Qt dialog.
 * ShowCertificateViewer builds the window through MakeCertificateViewer, which first has
 * DescribeCertificate gather all the text and then only lays it out. The OpenSSL printers write
 * into a MemoryText, from which the helpers take a string. The private key sentence takes another
 * path: the certificate is encoded again and handed to the certificate library, and a hardware key
 * is then looked up among the inserted tokens. The certificate is borrowed throughout and never
 * freed here.
 */
#include "certificates/cert_viewer.h"

#include "certificates/cert_pki.h"
#include "platform/smartcard/smartcard.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace hv::certpages {
namespace {

// Collects what an OpenSSL printer writes.
class MemoryText {
public:
    MemoryText() : m_bio(BIO_new(BIO_s_mem())) {}
    ~MemoryText() { BIO_free(m_bio); }
    // The destructor frees the BIO, so a copy would free the same one twice.
    MemoryText(const MemoryText&) = delete;
    MemoryText& operator=(const MemoryText&) = delete;
    BIO* bio() const { return m_bio; }
    // BIO_get_mem_data gives a pointer into the BIO's own buffer, so the text is copied out before
    // the BIO goes. The length is used because the buffer has no terminator to rely on. A BIO that
    // could not be made gives an empty string.
    std::string Take() const {
        char* data = nullptr;
        const long n = m_bio ? BIO_get_mem_data(m_bio, &data) : 0;
        return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
    }

private:
    BIO* m_bio;
};

// The name options `openssl x509` prints names with by default.
constexpr unsigned long kNameFlags = XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB;

// kNameFlags leaves out the escaping of high bytes, so a name with accented letters comes out as
// UTF-8, which QString::fromStdString expects. A null name gives an empty string.
std::string NameLine(const X509_NAME* name) {
    MemoryText out;
    if (name) X509_NAME_print_ex(out.bio(), name, 0, kNameFlags);
    return out.Take();
}

std::string TimeText(const ASN1_TIME* time) {
    MemoryText out;
    if (time) ASN1_TIME_print(out.bio(), time);
    return out.Take();
}

std::string ExtensionValue(X509_EXTENSION* ext) {
    MemoryText out;
    // With flag 0 the printer fails on an extension it cannot decode instead of writing a
    // placeholder. The bytes below therefore also stand for a known extension whose content does
    // not parse.
    if (X509V3_EXT_print(out.bio(), ext, 0, 0) == 1) return out.Take();
    // An extension OpenSSL does not know: its bytes.
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    std::string hex;
    static const char digits[] = "0123456789ABCDEF";
    // The bytes 04 1F become "04:1F": for 1F, b >> 4 is 1 and b & 15 is 15, the digit F.
    for (int i = 0; data && i < ASN1_STRING_length(data); ++i) {
        const unsigned char b = ASN1_STRING_get0_data(data)[i];
        if (i) hex += ':';
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    // The failed print may have queued errors, which later OpenSSL code on this thread could
    // mistake for its own.
    ERR_clear_error();
    return hex;
}

std::string Oid(const ASN1_OBJECT* object) {
    char buf[128];
    // The last argument asks for the dotted form even when OpenSSL has a name. The return value is
    // the full length, not what fitted: for a text of 200 characters n is 200, and the limit keeps
    // the 127 that are in buf.
    const int n = OBJ_obj2txt(buf, sizeof buf, object, 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1))) : std::string();
}

// Where the certificate's private key is: found as the certificate library finds it (by
// thumbprint), and for a key on a token that token's label.
std::string PrivateKeyText(X509* cert, const std::string& thumbprint) {
    // A null pointer makes i2d_X509 allocate the buffer itself, which is why it is released with
    // OPENSSL_free. That happens as soon as bytes is built, so bytes has to hold its own copy.
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    if (length <= 0) return "No private key belongs to this certificate.";
    CByteBuffer bytes(static_cast<DWORD>(length), der, false);
    OPENSSL_free(der);
    try {
        CPkiCertificate wrapped;
        // The import must succeed before the key is asked for. A certificate that cannot be
        // imported gets the same sentence as one without a key.
        if (FAILED(wrapped.Import(bytes)) || !wrapped.HasPrivateKey())
            return "No private key belongs to this certificate.";
        const CPkiPrivateKey key = wrapped.GetPrivateKey();
        if (!key.IsEmpty() && key.IsHardwareDevice()) {
            // The comparison is exact, so the thumbprint passed in must be spelled as the token
            // list spells it; DescribeCertificate passes upper-case digits without colons.
            for (const hv::smartcard::TokenCertificate& on : hv::smartcard::ListCertificates())
                if (on.thumbprint == thumbprint)
                    return "You have a private key for this certificate on the token \"" + on.tokenLabel +
                           "\".";
            // Reached when the library reports a hardware key but no inserted token lists this
            // certificate.
            return "You have a private key for this certificate on a smartcard or token that is not "
                   "inserted.";
        }
        return "You have a private key for this certificate in a key file on this computer (a software key).";
    } catch (const _com_error&) {
        return "No private key belongs to this certificate.";
    }
}

QLabel* PlainLabel(const std::string& text) {
    auto* label = new QLabel(QString::fromStdString(text));
    // By default QLabel guesses the format and would render a name that looks like markup.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    return label;
}

} // namespace

// Returns the default, empty description for a null certificate. The order matters at one point:
// the thumbprint has to be complete before PrivateKeyText is called with it.
CertificateDescription DescribeCertificate(X509* cert) {
    CertificateDescription d;
    if (!cert) return d;
    // A longer common name is cut to 255 characters plus the terminator.
    char simple[256];
    for (auto [name, out] : {std::pair{X509_get_subject_name(cert), &d.issuedTo},
                             std::pair{X509_get_issuer_name(cert), &d.issuedBy}}) {
        // The simple name: the common name, else the whole name.
        const int n = X509_NAME_get_text_by_NID(name, NID_commonName, simple, sizeof simple);
        *out = n > 0 ? std::string(simple, static_cast<size_t>(n)) : NameLine(name);
    }
    d.notBefore = TimeText(X509_get0_notBefore(cert));
    d.notAfter = TimeText(X509_get0_notAfter(cert));
    // The encoding counts versions from zero, so a version 3 certificate stores 2.
    d.version = X509_get_version(cert) + 1;

    // Both the number and its hexadecimal text are allocated by OpenSSL and released here, each
    // with its own function. If the conversion fails, the serial stays empty.
    if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr)) {
        char* hex = BN_bn2hex(bn);
        d.serial = hex ? hex : "";
        // OpenSSL prints an even number of digits.
        if (d.serial.size() % 2) d.serial.insert(0, "0");
        OPENSSL_free(hex);
        BN_free(bn);
    }
    d.subject = NameLine(X509_get_subject_name(cert));
    d.issuer = NameLine(X509_get_issuer_name(cert));
    d.signatureAlgorithm = OBJ_nid2ln(X509_get_signature_nid(cert));
    // The key is borrowed from the certificate and must not be freed. When it cannot be decoded,
    // the algorithm stays empty and the size 0.
    if (EVP_PKEY* key = X509_get0_pubkey(cert)) {
        const int id = EVP_PKEY_get_base_id(key);
        d.publicKeyAlgorithm = id != NID_undef ? OBJ_nid2ln(id) : "";
        d.keyBits = EVP_PKEY_get_bits(key);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    std::string plainThumbprint;
    // Builds two spellings at once: a byte A7 that is not the first adds ":A7" to d.sha1 and "A7"
    // to plainThumbprint. The 20 bytes of SHA-1 give 59 and 40 characters.
    if (X509_digest(cert, EVP_sha1(), md, &mdLength) == 1) {
        static const char digits[] = "0123456789ABCDEF";
        for (unsigned int i = 0; i < mdLength; ++i) {
            if (i) d.sha1 += ':';
            for (char c : {digits[md[i] >> 4], digits[md[i] & 15]}) {
                d.sha1 += c;
                plainThumbprint += c;
            }
        }
    }
    for (int i = 0; i < X509_get_ext_count(cert); ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert, i);
        const ASN1_OBJECT* object = X509_EXTENSION_get_object(ext);
        CertificateExtension e;
        e.oid = Oid(object);
        const int nid = OBJ_obj2nid(object);
        e.name = nid != NID_undef ? OBJ_nid2ln(nid) : e.oid;
        e.critical = X509_EXTENSION_get_critical(ext) != 0;
        e.value = ExtensionValue(ext);
        // Copies the values that have a field of their own. If an extension occurs twice the last
        // one wins here, while the list keeps both.
        switch (nid) {
        case NID_key_usage:
            d.keyUsage = e.value;
            break;
        case NID_ext_key_usage:
            d.extendedKeyUsage = e.value;
            break;
        case NID_basic_constraints:
            d.basicConstraints = e.value;
            break;
        case NID_subject_alt_name:
            d.subjectAltName = e.value;
            break;
        default:
            break;
        }
        // Moves e away, so its value has to be copied into the named fields before this.
        d.extensions.push_back(std::move(e));
    }
    MemoryText text;
    X509_print_ex(text.bio(), cert, kNameFlags, X509_FLAG_COMPAT);
    d.text = text.Take();
    d.privateKey = PrivateKeyText(cert, plainThumbprint);
    // Leaves the thread's error queue empty, whatever the parsing and printing above put into it.
    ERR_clear_error();
    return d;
}

QWidget* MakeCertificateViewer(X509* cert, QWidget* parent) {
    const CertificateDescription d = DescribeCertificate(cert);
    // With a parent, Qt also deletes the dialog along with that parent. The widgets made below
    // without a parent get one when they are added to a layout or a tab.
    auto* dialog = new QDialog(parent);
    dialog->setObjectName("CertificateViewer");
    dialog->setWindowTitle("Certificate");
    auto* layout = new QVBoxLayout(dialog);
    auto* tabs = new QTabWidget(dialog);
    tabs->setObjectName("tabs");
    layout->addWidget(tabs);

    auto* general = new QWidget;
    auto* form = new QFormLayout(general);
    form->addRow(PlainLabel("Issued to:"), PlainLabel(d.issuedTo));
    form->addRow(PlainLabel("Issued by:"), PlainLabel(d.issuedBy));
    form->addRow(PlainLabel("Valid from:"), PlainLabel(d.notBefore));
    form->addRow(PlainLabel("Valid to:"), PlainLabel(d.notAfter));
    form->addRow(PlainLabel("Private key:"), PlainLabel(d.privateKey));
    tabs->addTab(general, "General");

    auto* details = new QWidget;
    auto* column = new QVBoxLayout(details);
    auto* fields = new QTreeWidget;
    fields->setObjectName("fields");
    fields->setColumnCount(2);
    fields->setHeaderLabels({"Field", "Value"});
    fields->setRootIsDecorated(false);
    // Constructing the item with the tree as parent appends it, so rows appear in the order of the
    // calls and belong to the tree.
    auto add = [fields](const std::string& field, const std::string& value) {
        // Item texts are never read as markup.
        auto* item = new QTreeWidgetItem(fields);
        item->setText(0, QString::fromStdString(field));
        item->setText(1, QString::fromStdString(value));
        // A tooltip, unlike an item text, is rendered as rich text when it looks like markup, so
        // the value is escaped first.
        item->setToolTip(1, QString::fromStdString(value).toHtmlEscaped());
    };
    add("Version", "V" + std::to_string(d.version));
    add("Serial number", d.serial);
    add("Signature algorithm", d.signatureAlgorithm);
    add("Issuer", d.issuer);
    add("Valid from", d.notBefore);
    add("Valid to", d.notAfter);
    add("Subject", d.subject);
    add("Public key", d.publicKeyAlgorithm + " (" + std::to_string(d.keyBits) + " bits)");
    add("Thumbprint (SHA-1)", d.sha1);
    // These four rows appear only when the certificate has the extension; the same value comes
    // again in the full list below.
    if (!d.keyUsage.empty()) add("Key usage", d.keyUsage);
    if (!d.extendedKeyUsage.empty()) add("Extended key usage", d.extendedKeyUsage);
    if (!d.basicConstraints.empty()) add("Basic constraints", d.basicConstraints);
    if (!d.subjectAltName.empty()) add("Subject alternative name", d.subjectAltName);
    for (const CertificateExtension& e : d.extensions)
        add(e.name + " (" + e.oid + (e.critical ? ", critical)" : ")"), e.value);
    fields->resizeColumnToContents(0);
    column->addWidget(fields, 1);
    auto* text = new QPlainTextEdit;
    text->setObjectName("text");
    text->setReadOnly(true);
    // Unwrapped lines in a fixed font keep the columns of OpenSSL's hexadecimal dumps aligned.
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    text->setPlainText(QString::fromStdString(d.text));
    column->addWidget(text, 1);
    tabs->addTab(details, "Details");

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    // A Close button has the reject role, so the box emits rejected for it and never accepted.
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog->resize(560, 460);
    return dialog;
}

HRESULT ShowCertificateViewer(X509* cert) {
    // The cast also refuses a plain QCoreApplication, under which no widget may be created.
    if (!cert || !qobject_cast<QApplication*>(QCoreApplication::instance())) return E_FAIL;
    std::unique_ptr<QWidget> viewer(MakeCertificateViewer(cert, QApplication::activeWindow()));
    // The cast holds because MakeCertificateViewer creates a QDialog on its only path.
    auto* dialog = static_cast<QDialog*>(viewer.get());
    dialog->setWindowModality(Qt::ApplicationModal);
    // Blocks in an event loop of its own until the dialog closes. How it was closed is ignored:
    // S_OK says only that it was shown.
    dialog->exec();
    return S_OK;
}

} // namespace hv::certpages
