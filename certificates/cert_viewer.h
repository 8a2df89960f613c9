// The certificate viewer that shows a certificate where the certificate library's Display
// is asked for: a general tab (whom it was issued to and by, how long it is valid, whether
// a private key belongs to it and where) and a details tab (every field and extension, and
// the whole certificate as OpenSSL prints it). Modal and read-only; every text is shown as
// plain text, since names and extensions come from outside.
#pragma once

#include "platform/certstore/certstore.h"

#include <string>
#include <vector>

class QWidget;

namespace hv::certpages {

struct CertificateExtension {
    std::string oid;  // dotted
    std::string name; // OpenSSL's long name, or the OID when it has none
    bool critical = false;
    std::string value; // as OpenSSL prints it, or the bytes in hexadecimal
};

// What the viewer shows, in the forms `openssl x509` prints them.
struct CertificateDescription {
    // General
    std::string issuedTo, issuedBy; // simple names
    std::string notBefore, notAfter;
    std::string privateKey; // a sentence: none, on which token, or in a key file
    // Details
    long version = 0;               // 1 to 3
    std::string serial;             // upper-case hexadecimal
    std::string subject, issuer;    // one line, "CN = x, O = y"
    std::string signatureAlgorithm; // "sha256WithRSAEncryption"
    std::string publicKeyAlgorithm; // "rsaEncryption"
    int keyBits = 0;
    std::string sha1; // "AA:BB:..."
    std::string keyUsage, extendedKeyUsage, basicConstraints, subjectAltName;
    std::vector<CertificateExtension> extensions;
    std::string text; // the whole certificate, as `openssl x509 -text -noout`
};

CertificateDescription DescribeCertificate(X509* cert);

// The viewer's window for a certificate (not shown); the caller owns it.
QWidget* MakeCertificateViewer(X509* cert, QWidget* parent);
// Shows the viewer modally: S_OK, or E_FAIL without a QApplication or certificate. The
// display handler of the certificate library.
HRESULT ShowCertificateViewer(X509* cert);

} // namespace hv::certpages
