// The trust checks of a signer's certificate chain: the root among the trust points of the
// bundle, names that chain, CA key usage, policy constraints, basic constraints, path
// lengths, and a good CRL of every CA below the root.
#include "documents/binary_files.h"
#include "documents/trust_texts.h"
#include "platform/certstore/contexts.h"
#include "platform/ui/resource_modules.h"
#include "platform/win32/message_format.h"
#include "shared/core/settings_store.h"
#include "shared/core/whole_file.h"

#include <openssl/x509v3.h>

#include <cctype>
#include <cstdarg>

namespace documents {

namespace {
constexpr char kBaseKey[] = "Software\\Pellory\\Brevolt";

// The library is loaded on the first call and kept in a static; a failed load is kept as well and
// is not tried again.
HINSTANCE TextLibrary() {
    static const HINSTANCE library =
        hv::ui::LoadResourceLibrary("BVAddRes", reinterpret_cast<const void*>(&TextLibrary));
    return library;
}
} // namespace

// Joins the texts of the given ids with single spaces, so {6133, 6129} gives both texts in that
// order. Without the text library the result is an empty string, so callers must go by a check's
// return value and not by whether it left a message.
std::string Message(std::initializer_list<UINT> ids) {
    std::string text;
    const HINSTANCE library = TextLibrary();
    for (UINT id : ids) {
        if (!text.empty()) text += ' ';
        if (library) text += LoadStringText(id, library);
    }
    return text;
}

// Read from the settings on each call, so a change takes effect at the next check. A value that is
// absent or cannot be read counts as off.
bool TrustPolicyOn() {
    CSettingsStore settings(HKEY_CURRENT_USER, kBaseKey);
    int value = 0;
    if (!settings.GetInt("Config", "DoD_JICT", &value, 0)) value = 0;
    return value != 0;
}

// Returns an empty string when the setting is missing; IsJitcTrustPoint reports that case with a
// message of its own.
std::string TrustPointFolder() {
    CSettingsStore settings(HKEY_CURRENT_USER, kBaseKey);
    std::string folder;
    if (!settings.GetString("TapwiseManager", "TapwiseFolder", folder, "")) folder.clear();
    return folder;
}

} // namespace documents

using documents::Message;
using documents::TrustPolicyOn;

namespace {

constexpr char kTrustPointFile[] = "JITC_TrustPoints.p7b";
constexpr char kPolicyMessage[] = "Certificate in the chain has policy processing error";
constexpr LONG kPolicyConstraintsName = 20;

bool IsCa(const CPkiCertificate& certificate) {
    const CPkiBasicConstraints constraints = certificate.GetBasicConstraints();
    return constraints.IsPresent() && constraints.IsCertificateAuthority();
}

// A name without blanks and line breaks, in lower case.
std::string Squeezed(const CPkiString& name) {
    std::string out;
    for (char c : name.ToString())
        if (c != ' ' && c != '\n' && c != '\r') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

// Formats into a buffer that the message function allocates and that is released on both paths. If
// formatting fails this throws _com_error and leaves message as it was, which
// CheckPolicyConstraints relies on.
void CKavexBinaryBase::FormatMessageText(std::string& message, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    char* buffer = nullptr;
    const DWORD length = win32::FormatMessageFromString(format, &buffer, &arguments);
    va_end(arguments);
    if (length == 0 || !buffer) {
        win32::FreeMessageBuffer(buffer);
        throw _com_error(static_cast<HRESULT>(0x8007000Eu));
    }
    message.assign(buffer, length);
    win32::FreeMessageBuffer(buffer);
}

// Items are numbered from 1, with the signer's certificate first and the root last, so item count
// is the root. An empty chain fails without touching message.
BOOL CKavexBinaryBase::CheckRootIsTrustPoint(const CPkiChain& chain, std::string& message) {
    const CPkiCertificates certificates = chain.GetCertificates();
    const LONG count = certificates.GetCount();
    if (count < 1) return FALSE;
    return IsJitcTrustPoint(certificates.GetItem(count), message);
}

BOOL CKavexBinaryBase::IsJitcTrustPoint(const CPkiCertificate& certificate, std::string& message) {
    // Set before any test, so the exits below that set no other text report 6131: an unreadable
    // file, a failed import, or a bundle without the certificate.
    message = Message({6131});
    if (!TrustPolicyOn()) return TRUE;
    const std::string folder = documents::TrustPointFolder();
    if (folder.empty()) {
        message = Message({6132});
        return FALSE;
    }
    const std::string path = folder + "/" + kTrustPointFile;
    CWholeFile file(path.c_str());
    if (!file.IsOpen() || file.ReadAll(0) != S_OK) return FALSE;
    CPkiStore store;
    // The bundle goes into a store held in memory, so its certificates are not added to the user's
    // own stores.
    if (store.Open(hv::certstore::kMemoryStore, "BVCE_Temporary", hv::certstore::kOpenReadWrite) != 0) return FALSE;
    // A bundle the library cannot read is no answer of 0 either.
    try {
        if (store.Import(file.m_Contents) != 0) return FALSE;
    } catch (const _com_error&) {
        return FALSE;
    }
    const CPkiCertificates points = store.GetCertificates();
    const LONG count = points.GetCount();
    for (LONG i = 1; i <= count; ++i) {
        // The root must equal a certificate of the bundle; being issued by one of them is not
        // enough.
        if (points.GetItem(i).IsEqual(certificate)) {
            message = Message({6133, 6129});
            return TRUE;
        }
    }
    return FALSE;
}

// Compares each issuer with the subject of the next certificate up. Three certificates give two
// comparisons, 1 with 2 and 2 with 3; a single certificate has nothing to compare and passes.
BOOL CKavexBinaryBase::CheckChainNames(const CPkiChain& chain, std::string& message) {
    message = Message({6134});
    if (!TrustPolicyOn()) return TRUE;
    const CPkiCertificates certificates = chain.GetCertificates();
    const LONG count = certificates.GetCount();
    // Stops one short of count because the body reads item i + 1.
    for (LONG i = 1; i < count; ++i) {
        const std::string issuer = Squeezed(certificates.GetItem(i).GetIssuerName());
        const std::string subject = Squeezed(certificates.GetItem(i + 1).GetSubjectName());
        if (issuer != subject) return FALSE;
    }
    if (count < 1) return FALSE;
    message = Message({6135});
    return TRUE;
}

BOOL CKavexBinaryBase::CheckChainKeyUsage(const CPkiChain& chain, std::string& message) {
    const CPkiCertificates certificates = chain.GetCertificates();
    const LONG count = certificates.GetCount();
    for (LONG i = 1; i <= count; ++i) {
        const CPkiCertificate certificate = certificates.GetItem(i);
        // The root is left out, and so are certificates that are not CAs;
        // CheckChainBasicConstraints is the check that refuses a non-CA between the signer and the
        // root.
        if (i != count && IsCa(certificate) && !CheckCaKeyUsage(certificate, message)) return FALSE;
    }
    return TRUE;
}

// With the policy on, a CA needs a key usage extension that allows signing both certificates and
// CRLs. A missing certificate-signing bit gives 6137; the other failures, including a library
// error, keep 6136.
BOOL CKavexBinaryBase::CheckCaKeyUsage(const CPkiCertificate& certificate, std::string& message) {
    message = Message({6136});
    if (!TrustPolicyOn()) return TRUE;
    if (!IsCa(certificate)) return FALSE;
    try {
        const CPkiKeyUsage usage = certificate.GetKeyUsage();
        if (!usage.IsPresent()) return FALSE;
        if (!usage.IsKeyCertSignEnabled()) {
            message = Message({6137});
            return FALSE;
        }
        return usage.IsCrlSignEnabled() ? TRUE : FALSE;
    } catch (const _com_error&) {
        return FALSE;
    }
}

BOOL CKavexBinaryBase::CheckChainPolicyConstraints(const CPkiChain& chain, std::string& message) {
    const CPkiCertificates certificates = chain.GetCertificates();
    const LONG count = certificates.GetCount();
    for (LONG i = 1; i <= count; ++i) {
        const CPkiCertificate certificate = certificates.GetItem(i);
        // The limit is the number of certificates below the root, so a chain of four passes 3.
        if (i != count && IsCa(certificate) && !CheckPolicyConstraints(certificate, count - 1, message))
            return FALSE;
    }
    return TRUE;
}

BOOL CKavexBinaryBase::CheckPolicyConstraints(const CPkiCertificate& certificate, LONG limit, std::string& message) {
    // Set early as the fallback text; a violation replaces it with one that names the
    // certificate's subject.
    message = kPolicyMessage;
    if (!TrustPolicyOn()) return TRUE;
    bool violated = false;
    try {
        const CPkiExtensions extensions = certificate.GetExtensions();
        const LONG count = extensions.GetCount();
        for (LONG i = 1; i <= count; ++i) {
            const CPkiExtension extension = extensions.GetItem(i);
            if (extension.GetOid().GetName() != kPolicyConstraintsName) continue;
            CByteBuffer encoded;
            extension.GetEncodedData(encoded);
            CPkiUtilities utilities;
            pki::Bstr binary(pki::FromBuffer(encoded));
            const CByteBuffer bytes = utilities.BinaryStringToByteArray(binary.b);
            // The requireExplicitPolicy count, decoded whatever its length.
            const unsigned char* p = bytes.GetData();
            POLICY_CONSTRAINTS* constraints =
                p ? reinterpret_cast<POLICY_CONSTRAINTS*>(ASN1_item_d2i(nullptr, &p, static_cast<long>(bytes.GetLength()),
                                                                   ASN1_ITEM_rptr(POLICY_CONSTRAINTS)))
                  : nullptr;
            if (!constraints) break; // an undecodable value ends the walk as a library error does
            int64_t required = 0;
            const bool present = constraints->requireExplicitPolicy != nullptr &&
                                 ASN1_INTEGER_get_int64(&required, constraints->requireExplicitPolicy) == 1;
            // The count has been copied to required by now, so the structure can go before the
            // calls below, which may throw.
            POLICY_CONSTRAINTS_free(constraints);
            // In a chain of four the limit is 3: a count of 2 is a violation, a count of 3 is not.
            if (present && required != 0 && required < limit) {
                // Set before the text is formatted: if formatting throws, the handler still
                // returns FALSE and message keeps the fallback text.
                violated = true;
                const std::string subject = certificate.GetSubjectName().ToString();
                FormatMessageText(message, Message({5124}).c_str(), subject.c_str());
                return FALSE;
            }
        }
    } catch (const _com_error&) {
        return violated ? FALSE : TRUE;
    }
    return TRUE;
}

BOOL CKavexBinaryBase::CheckChainBasicConstraints(const CPkiChain& chain, std::string& message) {
    const CPkiCertificates certificates = chain.GetCertificates();
    const LONG count = certificates.GetCount();
    // The end certificate is never required to be a CA; every one between it and the root is.
    for (LONG i = 2; i < count; ++i)
        if (!CheckBasicConstraints(certificates.GetItem(i), message)) return FALSE;
    return TRUE;
}

BOOL CKavexBinaryBase::CheckBasicConstraints(const CPkiCertificate& certificate, std::string& message) {
    message = Message({6171, 6172});
    if (!TrustPolicyOn()) return TRUE;
    return IsCa(certificate) ? TRUE : FALSE;
}

BOOL CKavexBinaryBase::CheckChainPathLength(const CPkiChain& chain, std::string& message) {
    const CPkiCertificates certificates = chain.GetCertificates();
    const LONG count = certificates.GetCount();
    // Walks from the root down, so when several CAs break their limit the message is about the one
    // nearest the root.
    for (LONG i = count; i >= 1; --i) {
        const CPkiCertificate certificate = certificates.GetItem(i);
        const CPkiBasicConstraints constraints = certificate.GetBasicConstraints();
        if (i != count && constraints.IsPresent() && constraints.IsPathLenConstraintPresent() &&
            !CheckPathLength(certificate, count - 1, i, chain, message))
            return FALSE;
    }
    return TRUE;
}

BOOL CKavexBinaryBase::CheckPathLength(const CPkiCertificate& certificate, LONG limit, LONG position,
                                       const CPkiChain&, std::string& message) {
    // The signer's own certificate has nothing below it to limit, so it passes before message is
    // touched.
    if (position == 1) return TRUE;
    message = Message({6171, 6173, 6174});
    if (!TrustPolicyOn()) return TRUE;
    const CPkiBasicConstraints constraints = certificate.GetBasicConstraints();
    if (!constraints.IsPresent() || !constraints.IsPathLenConstraintPresent()) return TRUE;
    const LONG length = constraints.GetPathLenConstraint();
    // The CAs below this one (positions 2 to position - 1) may number at most its limit.
    if (length < limit - 1) return position - 2 <= length ? TRUE : FALSE;
    return TRUE;
}

BOOL CKavexBinaryBase::CheckChainCrls(const CPkiChain& chain, std::string& message) {
    const CPkiCertificates certificates = chain.GetCertificates();
    const LONG count = certificates.GetCount();
    for (LONG i = count; i >= 1; --i) {
        const CPkiCertificate certificate = certificates.GetItem(i);
        // The root is skipped because no CA stands above it here; each CA below it is checked,
        // starting with the one nearest the root.
        if (i != count && IsCa(certificate) && !CheckIssuerCrl(certificate, count - 1, i, chain, message))
            return FALSE;
    }
    return TRUE;
}

// Looks in the current user's "Ca" store for a CRL issued by this CA. Unlike the checks above it
// does not ask TrustPolicyOn, so it applies with the switch off as well.
BOOL CKavexBinaryBase::CheckIssuerCrl(const CPkiCertificate& certificate, LONG, LONG, const CPkiChain&,
                                      std::string& message) {
    namespace cs = hv::certstore;
    const std::string none = Message({6175, 6176});
    CPkiStore store;
    if (store.Open(cs::kCurrentUserStore, "Ca", cs::kOpenReadOnly) != 0) {
        message = none;
        return FALSE;
    }
    // The store handle and the certificate context are both released by this function, on the
    // early return as well as after the loop.
    const cs::HCERTSTORE handle = store.GetStoreHandle();
    const cs::PCCERT_CONTEXT issuer = handle ? certificate.GetCertContext() : nullptr;
    if (!handle || !issuer) {
        if (handle) cs::CertCloseStore(handle, 0);
        message = none;
        return FALSE;
    }
    // Every CRL of the issuer is looked at with both checks asked afresh: the first that
    // passes both decides, whatever order the store gives them in.
    DWORD firstFailure = 0;
    bool found = false, passed = false;
    cs::PCCRL_CONTEXT crl = nullptr;
    for (;;) {
        // The flags go in as the checks wanted and come back with only the failed ones set, so
        // they must be set again for each CRL. A result of 0 means that signature and validity
        // period both passed.
        DWORD flags = cs::CERT_STORE_SIGNATURE_FLAG | cs::CERT_STORE_TIME_VALIDITY_FLAG;
        // Passing the previous CRL continues the search after it and also frees it, so the loop
        // frees a CRL itself only when it stops early.
        crl = cs::CertGetCRLFromStore(handle, issuer, crl, &flags);
        if (!crl) break;
        found = true;
        if (flags == 0) {
            passed = true;
            cs::CertFreeCRLContext(crl);
            break;
        }
        // Only the first failing CRL decides the message, and only if no later one passes.
        if (firstFailure == 0) firstFailure = flags;
    }
    cs::CertFreeCertificateContext(issuer);
    cs::CertCloseStore(handle, 0);
    if (passed) return TRUE;
    if (!found)
        message = none;
    else
        message = Message({(firstFailure & cs::CERT_STORE_SIGNATURE_FLAG) ? 6177u : 6178u});
    return FALSE;
}
