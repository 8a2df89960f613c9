// Certificates: their fields, names, extensions and key, in and out of files.
#include "platform/certstore/internal.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <utility>

namespace hv::certstore {
using namespace detail;

namespace {
// One handler serves all certificates. It is read without a lock, so it has to be set before other
// threads can call Display; while it is null, Display reports that there is no viewer.
DisplayHandler g_display = nullptr;
} // namespace

void SetDisplayHandler(DisplayHandler handler) {
    g_display = handler;
}

namespace {
// Declared early because SetX509 uses it above its definition. The default for issuer may stand
// only here, since C++ does not let the later definition repeat it.
std::string SimpleName(X509* cert, bool issuer = false);
}

Certificate::Certificate() = default;
Certificate::~Certificate() {
    X509_free(m_cert);
}

// Takes its own reference, so the caller keeps and must release the one it passed. The new
// reference is taken before the old one is dropped, so setting the certificate already held cannot
// destroy it midway. Null empties the object.
void Certificate::SetX509(X509* cert) {
    if (cert) X509_up_ref(cert);
    X509_free(m_cert);
    m_cert = cert;
    // A key attached to the former certificate is dropped here, and the lookup by thumbprint
    // replaces it. Callers that bring their own key, as Load does, must therefore attach it after
    // this call.
    m_key = cert ? FindKey(Thumbprint(cert)) : nullptr;
    if (m_key) m_key->subjectName = SimpleName(cert);
}

// Returns from the enclosing method, so it fits only members that return HRESULT. It has to come
// before the first use of m_cert, which is null until Import or Load succeeds.
#define HV_NEED_CERT()                                                                                       \
    if (!m_cert) return Fail(CAPICOM_E_CERTIFICATE_NOT_INITIALIZED, "the certificate is empty")

namespace {
// RFC 2253 order puts the last encoded part first: C=DE, O=Org, CN=Ann gives "CN=Ann, O=Org,
// C=DE". Without ASN1_STRFLGS_ESC_MSB, letters outside ASCII stay readable UTF-8 instead of
// becoming hex escapes.
std::string NameText(const X509_NAME* name) {
    BIO* bio = BIO_new(BIO_s_mem());
    // The separator is a small number inside the flags, not a set of bits, so the old one is
    // masked out first. Adding the spaced form (2) to the RFC form (1) would give 3, which selects
    // semicolons.
    X509_NAME_print_ex(bio, name, 0,
                       (XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB & ~XN_FLAG_SEP_MASK) | XN_FLAG_SEP_CPLUS_SPC);
    std::string r = BioBytes(bio);
    BIO_free(bio);
    return r;
}

// Returns the first entry of the given kind and ignores later ones. A missing entry and one that
// cannot be converted both give an empty string, which callers take as the cue to try the next
// source.
std::string Entry(const X509_NAME* name, int nid) {
    int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i < 0) return {};
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    if (n < 0) return {};
    std::string r(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return r;
}

// Returns the first non-empty alternative name of the given type, or an empty string. For
// GEN_OTHERNAME otherOid must not be null, because it goes to strcmp; other types must be ones
// stored as an IA5 string, such as GEN_EMAIL and GEN_DNS.
std::string AltName(X509* cert, bool issuer, int type, const char* otherOid = nullptr) {
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert, issuer ? NID_issuer_alt_name : NID_subject_alt_name, nullptr, nullptr));
    std::string r;
    // Without the extension names is null and the loop does not run; GENERAL_NAMES_free accepts
    // that null too.
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && r.empty(); ++i) {
        GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        if (g->type != type) continue;
        if (type == GEN_OTHERNAME) {
            char buf[80];
            OBJ_obj2txt(buf, sizeof buf, g->d.otherName->type_id, 1);
            // The value is a union, so its type has to be known to be UTF8String before that
            // member is read. OBJ_obj2txt was asked for the dotted form, which is what otherOid
            // holds.
            if (strcmp(buf, otherOid) || g->d.otherName->value->type != V_ASN1_UTF8STRING) continue;
            ASN1_STRING* s = g->d.otherName->value->value.utf8string;
            r.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
        } else {
            ASN1_IA5STRING* s = g->d.ia5;
            r.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
        }
    }
    GENERAL_NAMES_free(names);
    return r;
}

// Falls from common name to organizational unit, organization, e-mail alternative name and last
// the e-mail entry of the name itself. A name with O=Org and OU=Sales but no CN gives "Sales". The
// result can still be empty.
std::string SimpleName(X509* cert, bool issuer) {
    const X509_NAME* name = issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName}) {
        std::string s = Entry(name, nid);
        if (!s.empty()) return s;
    }
    std::string mail = AltName(cert, issuer, GEN_EMAIL);
    if (!mail.empty()) return mail;
    return Entry(name, NID_pkcs9_emailAddress);
}
} // namespace

// The encoding counts versions from zero: an X.509 v3 certificate stores 2 and is reported as 3.
HRESULT Certificate::get_Version(LONG* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    *out = static_cast<LONG>(X509_get_version(m_cert) + 1);
    return S_OK;
}
// The bytes are the magnitude, most significant first, so serial 500 is 01 F4. ASN1_INTEGER keeps
// the sign in its type and not in these bytes, so a sign does not show in the text.
HRESULT Certificate::get_SerialNumber(BSTR* out) {
    HV_NEED_CERT();
    const ASN1_INTEGER* serial = X509_get0_serialNumber(m_cert);
    return PutText(Hex(ASN1_STRING_get0_data(serial), static_cast<size_t>(ASN1_STRING_length(serial))), out);
}
HRESULT Certificate::get_SubjectName(BSTR* out) {
    HV_NEED_CERT();
    return PutText(NameText(X509_get_subject_name(m_cert)), out);
}
HRESULT Certificate::get_IssuerName(BSTR* out) {
    HV_NEED_CERT();
    return PutText(NameText(X509_get_issuer_name(m_cert)), out);
}
HRESULT Certificate::get_ValidFromDate(DATE* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    return DateOfAsn1(X509_get0_notBefore(m_cert), out) ? S_OK : Fail(E_FAIL, "unreadable date");
}
HRESULT Certificate::get_ValidToDate(DATE* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    return DateOfAsn1(X509_get0_notAfter(m_cert), out) ? S_OK : Fail(E_FAIL, "unreadable date");
}
HRESULT Certificate::get_Thumbprint(BSTR* out) {
    HV_NEED_CERT();
    return PutText(Thumbprint(m_cert), out);
}
// Tells only whether a key object is attached. Save also needs Key() to return a key, so true here
// does not promise that a PKCS #12 file can be written.
HRESULT Certificate::HasPrivateKey(VARIANT_BOOL* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    return PutFlag(m_key != nullptr, out);
}
HRESULT Certificate::GetInfo(LONG type, BSTR* out) {
    HV_NEED_CERT();
    // Parity picks the side: odd types read the issuer, even ones the subject. A new pair of kInfo
    // values has to keep to this, or the two would be swapped.
    const bool issuer = type % 2 == 1;
    std::string r;
    switch (type) {
    case kInfoSubjectSimpleName:
    case kInfoIssuerSimpleName:
        r = SimpleName(m_cert, issuer);
        break;
    case kInfoSubjectEmail:
    case kInfoIssuerEmail:
        // The alternative name wins over the e-mail entry in the distinguished name, which is read
        // only when the former is empty.
        r = AltName(m_cert, issuer, GEN_EMAIL);
        if (r.empty())
            r = Entry(issuer ? X509_get_issuer_name(m_cert) : X509_get_subject_name(m_cert),
                      NID_pkcs9_emailAddress);
        break;
    case kInfoSubjectUpn:
    case kInfoIssuerUpn:
        // There is no entry in the distinguished name to fall back on here, so a missing name goes
        // out as empty text, not as an error.
        r = AltName(m_cert, issuer, GEN_OTHERNAME, "1.3.6.1.4.1.311.20.2.3");
        break;
    case kInfoSubjectDns:
    case kInfoIssuerDns:
        // A certificate without a DNS alternative name answers with its common name, whether or
        // not that looks like a host name.
        r = AltName(m_cert, issuer, GEN_DNS);
        if (r.empty())
            r = Entry(issuer ? X509_get_issuer_name(m_cert) : X509_get_subject_name(m_cert), NID_commonName);
        break;
    default:
        return Fail(E_INVALIDARG, "invalid information type");
    }
    return PutText(r, out);
}
HRESULT Certificate::IsValid(std::shared_ptr<CertificateStatus>* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    // One status object per certificate: its flags and time also choose how a chain is built.
    if (!m_statusObject || m_statusObject->cert != m_cert) {
        auto status = std::make_shared<CertificateStatus>();
        // The status keeps its own reference and so can outlive this object. That reference also
        // keeps the old X509 alive, so its address cannot be reused and comparing pointers is
        // enough to notice a changed certificate. A new certificate gets a new status, without the
        // flags set on the old one.
        X509_up_ref(m_cert);
        status->cert = m_cert;
        m_statusObject = status;
    }
    *out = m_statusObject;
    return S_OK;
}
namespace {
// A view of one of the certificate's extensions: `read` fills it from the decoded extension,
// which is freed after; without the extension the view says it is not present.
template <class View, class Extension, class Read>
std::shared_ptr<View> ExtensionView(X509* cert, int nid, void (*free)(Extension*), Read read) {
    auto view = std::make_shared<View>();
    // OpenSSL sets this to 0 or 1 for an extension it finds once, and to a negative number when it
    // is absent or repeated. In those cases, and when decoding fails, the result is null and the
    // view stays not present.
    int crit = -1;
    auto* extension = static_cast<Extension*>(X509_get_ext_d2i(cert, nid, &crit, nullptr));
    if (extension) {
        view->present = true;
        view->critical = crit == 1;
        // The extension is freed on the next line, so read must copy what it wants and keep no
        // pointer into it.
        read(*view, extension);
        free(extension);
    }
    return view;
}
} // namespace

// The types are written with their full namespace because inside the class the method of the same
// name hides them. The bits come from X509_get_key_usage, which returns all ones when the
// extension is absent, so it is asked only once the extension is known to exist.
HRESULT Certificate::KeyUsage(std::shared_ptr<hv::certstore::KeyUsage>* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    *out = ExtensionView<hv::certstore::KeyUsage>(
        m_cert, NID_key_usage, ASN1_BIT_STRING_free,
        [&](hv::certstore::KeyUsage& ku, ASN1_BIT_STRING*) { ku.bits = X509_get_key_usage(m_cert); });
    return S_OK;
}
HRESULT Certificate::ExtendedKeyUsage(std::shared_ptr<hv::certstore::ExtendedKeyUsage>* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    *out = ExtensionView<hv::certstore::ExtendedKeyUsage>(
        m_cert, NID_ext_key_usage, EXTENDED_KEY_USAGE_free,
        [](hv::certstore::ExtendedKeyUsage& eku, EXTENDED_KEY_USAGE* usages) {
            for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
                auto item = std::make_shared<Eku>();
                char buf[80];
                // The final 1 forces the dotted form even for identifiers OpenSSL has a name for;
                // the table below could not match otherwise.
                OBJ_obj2txt(buf, sizeof buf, sk_ASN1_OBJECT_value(usages, i), 1);
                item->oid = buf;
                // The position in this table is the result: name is the index plus one, so
                // "1.3.6.1.5.5.7.3.3" at index 2 gives 3. Reordering entries changes what callers
                // see, and the loop bound has to match the count. An unlisted usage keeps the
                // default name of Eku.
                static const char* const kKnown[] = {"1.3.6.1.5.5.7.3.1",      "1.3.6.1.5.5.7.3.2",
                                                     "1.3.6.1.5.5.7.3.3",      "1.3.6.1.5.5.7.3.4",
                                                     "1.3.6.1.4.1.311.20.2.2", "1.3.6.1.4.1.311.10.3.4"};
                for (int k = 0; k < 6; ++k)
                    if (item->oid == kKnown[k]) item->name = k + 1;
                eku.ekus->items.push_back(item);
            }
        });
    return S_OK;
}
HRESULT Certificate::BasicConstraints(std::shared_ptr<hv::certstore::BasicConstraints>* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    *out = ExtensionView<hv::certstore::BasicConstraints>(
        m_cert, NID_basic_constraints, BASIC_CONSTRAINTS_free,
        [](hv::certstore::BasicConstraints& bc, BASIC_CONSTRAINTS* c) {
            bc.ca = c->ca != 0;
            // Keeps "no limit" apart from a limit of 0, which allows no further intermediate
            // authority below this one.
            bc.pathLenPresent = c->pathlen != nullptr;
            if (c->pathlen) bc.pathLen = static_cast<LONG>(ASN1_INTEGER_get(c->pathlen));
        });
    return S_OK;
}
HRESULT Certificate::Export(LONG encoding, BSTR* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    const std::string bytes = DerOf(i2d_X509, m_cert);
    if (bytes.empty()) return FailSsl(CAPICOM_E_INTERNAL, "cannot encode the certificate");
    return Encode(bytes, encoding, out);
}
// Nothing is changed until decoding has succeeded, so a failed import leaves the former
// certificate and key in place.
HRESULT Certificate::Import(BSTR encoded) {
    const std::string der = DecodeInput(encoded);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 moves the pointer it is given, which is why it gets p and not the start of the
    // buffer itself. Empty input skips the decoder and fails like any other unreadable input.
    X509* cert = der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) return FailSsl(CRYPT_E_ASN1_BADTAG, "not an encoded certificate");
    SetX509(cert);
    // SetX509 has taken its own reference, so the one from d2i_X509 is released here.
    X509_free(cert);
    return S_OK;
}
HRESULT Certificate::Display() {
    HV_NEED_CERT();
    return g_display ? g_display(m_cert) : Fail(CAPICOM_E_NOT_SUPPORTED, "no certificate viewer");
}
HRESULT Certificate::get_Archived(VARIANT_BOOL* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    return PutFlag(m_archived, out);
}
// Any non-zero value counts as true, so both 1 and VARIANT_TRUE, which is -1, set it. The flag
// lives in this object only: Export and Save encode the X509 alone.
HRESULT Certificate::put_Archived(VARIANT_BOOL value) {
    HV_NEED_CERT();
    m_archived = value != 0;
    return S_OK;
}
HRESULT Certificate::Template(std::shared_ptr<hv::certstore::Template>* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    auto t = std::make_shared<hv::certstore::Template>();
    // The enrolment template of the certificate authority, version 1 (a name) or 2 (an OID).
    for (const char* oid : {"1.3.6.1.4.1.311.20.2", "1.3.6.1.4.1.311.21.7"}) {
        ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
        int i = X509_get_ext_by_OBJ(m_cert, obj, -1);
        ASN1_OBJECT_free(obj);
        if (i < 0) continue;
        X509_EXTENSION* ext = X509_get_ext(m_cert, i);
        t->present = true;
        t->critical = X509_EXTENSION_get_critical(ext) != 0;
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
        const unsigned char* p = ASN1_STRING_get0_data(data);
        const long length = ASN1_STRING_length(data);
        if (strcmp(oid, "1.3.6.1.4.1.311.20.2") == 0) { // by name: a BMPString or UTF8String
            // This decoder accepts several string types, and the conversion brings them to UTF-8:
            // the BMPString bytes 00 41 become "A". If the conversion fails, utf8 is still null
            // and freeing it does nothing.
            ASN1_STRING* s = d2i_ASN1_PRINTABLE(nullptr, &p, length);
            if (s) {
                unsigned char* utf8 = nullptr;
                int n = ASN1_STRING_to_UTF8(&utf8, s);
                if (n >= 0) t->name.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
                OPENSSL_free(utf8);
                ASN1_STRING_free(s);
            }
        } else { // by identifier: SEQUENCE { OID, major version, minor version OPTIONAL }
            // Elements are decoded without a fixed schema, so each one's presence and type are
            // checked before its union is read. With an OID and major version 100 only, n is 2:
            // major becomes 100 and minor keeps its default.
            ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, length);
            const int n = seq ? sk_ASN1_TYPE_num(seq) : 0;
            if (n > 0 && sk_ASN1_TYPE_value(seq, 0)->type == V_ASN1_OBJECT) {
                char buf[80];
                OBJ_obj2txt(buf, sizeof buf, sk_ASN1_TYPE_value(seq, 0)->value.object, 1);
                t->oid = buf;
            }
            if (n > 1 && sk_ASN1_TYPE_value(seq, 1)->type == V_ASN1_INTEGER)
                t->major = static_cast<LONG>(ASN1_INTEGER_get(sk_ASN1_TYPE_value(seq, 1)->value.integer));
            if (n > 2 && sk_ASN1_TYPE_value(seq, 2)->type == V_ASN1_INTEGER)
                t->minor = static_cast<LONG>(ASN1_INTEGER_get(sk_ASN1_TYPE_value(seq, 2)->value.integer));
            sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
        }
        // An extension that cannot be decoded leaves its fields unset and is no error for the
        // caller, so its entries must not stay in OpenSSL's queue for a later failure to pick up.
        ERR_clear_error();
    }
    *out = t;
    return S_OK;
}
HRESULT Certificate::PublicKey(std::shared_ptr<hv::certstore::PublicKey>* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    auto pk = std::make_shared<hv::certstore::PublicKey>();
    X509_PUBKEY* pub = X509_get_X509_PUBKEY(m_cert);
    ASN1_OBJECT* alg = nullptr;
    const unsigned char* keyBytes = nullptr;
    int keyLength = 0;
    X509_ALGOR* algor = nullptr;
    // The pointers returned here belong to the certificate: they are copied below and must not be
    // freed.
    X509_PUBKEY_get0_param(&alg, &keyBytes, &keyLength, &algor, pub);
    pk->algorithm = std::make_shared<Oid>();
    char buf[80];
    OBJ_obj2txt(buf, sizeof buf, alg, 1);
    pk->algorithm->value = buf;
    EVP_PKEY* key = X509_get0_pubkey(m_cert);
    // The key is null when OpenSSL cannot decode it, for instance for an unknown algorithm. The
    // length is then 0, while the algorithm and raw bytes are still filled in.
    pk->length = key ? EVP_PKEY_get_bits(key) : 0;
    pk->key = std::make_shared<EncodedData>();
    pk->key->bytes.assign(reinterpret_cast<const char*>(keyBytes), static_cast<size_t>(keyLength));
    pk->parameters = std::make_shared<EncodedData>();
    const void* pval = nullptr;
    int ptype = 0;
    X509_ALGOR_get0(nullptr, &ptype, &pval, algor);
    // Covers the usual forms: a sequence for DSA, a curve identifier for EC, NULL for RSA, which
    // encodes as 05 00. Absent parameters or another type leave the bytes empty. ASN1_TYPE_set1
    // copies the value, so freeing t does not touch the certificate.
    if (ptype == V_ASN1_SEQUENCE || ptype == V_ASN1_OBJECT || ptype == V_ASN1_NULL) {
        ASN1_TYPE* t = ASN1_TYPE_new();
        ASN1_TYPE_set1(t, ptype, pval);
        pk->parameters->bytes = DerOf(i2d_ASN1_TYPE, t);
        ASN1_TYPE_free(t);
    }
    *out = pk;
    return S_OK;
}
HRESULT Certificate::get_PrivateKey(std::shared_ptr<hv::certstore::PrivateKey>* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    if (!m_key) return Fail(CAPICOM_E_CERTIFICATE_NO_PRIVATE_KEY, "the certificate has no private key");
    *out = m_key;
    return S_OK;
}
// The check compares the public half of the key with the one in the certificate, and a mismatch
// leaves the current key attached. Passing null detaches the key.
HRESULT Certificate::put_PrivateKey(std::shared_ptr<hv::certstore::PrivateKey> key) {
    HV_NEED_CERT();
    if (key && key->Key() && X509_check_private_key(m_cert, key->Key()) != 1) {
        return FailSsl(NTE_BAD_SIGNATURE, "the key does not belong to the certificate");
    }
    m_key = std::move(key);
    return S_OK;
}
HRESULT Certificate::Extensions(std::shared_ptr<hv::certstore::Extensions>* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    auto e = std::make_shared<hv::certstore::Extensions>();
    for (int i = 0; i < X509_get_ext_count(m_cert); ++i) {
        X509_EXTENSION* ext = X509_get_ext(m_cert, i);
        char buf[128];
        // On failure the buffer is made an empty string, so oids and items still get one entry
        // each and the same index means the same extension in both.
        if (OBJ_obj2txt(buf, sizeof buf, X509_EXTENSION_get_object(ext), 1) <= 0) buf[0] = '\0';
        e->oids.push_back(buf);
        auto item = std::make_shared<Extension>();
        item->oid = std::make_shared<Oid>();
        item->oid->value = buf;
        item->oid->name = OidNameCode(buf);
        item->critical = X509_EXTENSION_get_critical(ext) != 0;
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
        // These are the contents of the extension's OCTET STRING, that is the DER of the extension
        // value without the identifier and critical flag.
        if (data)
            item->der.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                             static_cast<size_t>(ASN1_STRING_length(data)));
        e->items.push_back(item);
    }
    *out = e;
    return S_OK;
}

HRESULT Extension::get_OID(std::shared_ptr<Oid>* out) {
    HV_OUT(out);
    if (!oid) return Fail(E_POINTER, "the extension has no identifier");
    *out = oid;
    return S_OK;
}
HRESULT Extension::get_IsCritical(VARIANT_BOOL* out) {
    HV_OUT(out);
    return PutFlag(critical, out);
}
HRESULT Extension::get_EncodedData(BSTR* out) {
    HV_OUT(out);
    return PutBytes(der, out);
}

LONG OidNameCode(const std::string& dotted) {
    static const struct {
        const char* oid;
        LONG code;
    } kNames[] = {{"2.5.29.1", 1},   {"2.5.29.2", 2},   {"2.5.29.3", 3},   {"2.5.29.4", 4},
                  {"2.5.29.5", 5},   {"2.5.29.7", 6},   {"2.5.29.8", 7},   {"2.5.29.10", 8},
                  {"2.5.29.14", 9},  {"2.5.29.15", 10}, {"2.5.29.16", 11}, {"2.5.29.17", 12},
                  {"2.5.29.18", 13}, {"2.5.29.19", 14}, {"2.5.29.30", 15}, {"2.5.29.31", 16},
                  {"2.5.29.32", 17}, {"2.5.29.33", 18}, {"2.5.29.35", 19}, {"2.5.29.36", 20},
                  {"2.5.29.37", 21}};
    for (const auto& n : kNames)
        if (dotted == n.oid) return n.code;
    return 0;
}
HRESULT Certificate::ExtendedProperties(std::shared_ptr<hv::certstore::ExtendedProperties>* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    *out = std::make_shared<hv::certstore::ExtendedProperties>();
    return S_OK;
}
// Tries the file as PKCS #12 first and falls back to Import for a bare certificate. The last two
// arguments are ignored.
HRESULT Certificate::Load(BSTR fileName, BSTR password, LONG, LONG) {
    std::string bytes;
    if (!ReadFile(Text(fileName), bytes))
        return Fail(HResultFromWin32(ERROR_FILE_NOT_FOUND), "cannot read the file");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size()));
    if (p12) {
        std::string pass = Text(password);
        Pkcs12Contents contents;
        std::string refusal;
        const Pkcs12Open opened = OpenPkcs12(p12, pass, &contents, &refusal);
        // The local copy of the password is wiped before the outcome is looked at, so the error
        // returns below cannot skip it.
        OPENSSL_cleanse(pass.data(), pass.size());
        PKCS12_free(p12);
        if (opened == Pkcs12Open::kRefused) return Fail(HResultFromWin32(ERROR_INVALID_DATA), refusal);
        if (opened != Pkcs12Open::kOpened || !contents.cert)
            return FailSsl(HResultFromWin32(kErrorInvalidPassword), "cannot open the PKCS #12 file");
        // This comes before the key is attached because it resets m_key and the thumbprint below
        // reads m_cert. If the file holds no key, the one SetX509 found by thumbprint stays.
        SetX509(contents.cert);
        // Taking the pointer out of contents leaves null behind, so the key has a single owner,
        // the PrivateKey object.
        if (EVP_PKEY* key = std::exchange(contents.key, nullptr)) {
            auto k = std::make_shared<hv::certstore::PrivateKey>();
            k->key = key;
            k->container = Thumbprint(m_cert);
            k->subjectName = SimpleName(m_cert);
            k->protectWith = Text(password); // a store keeps the key under the file's password
            m_key = k;
        }
        return S_OK;
    }
    // The failed PKCS #12 attempt is expected for a plain certificate, and its errors would
    // otherwise mix with those of Import.
    ERR_clear_error();
    // Import takes a BSTR, so the raw bytes are packed into one by byte length, which keeps zero
    // bytes and an odd length intact.
    BSTR raw = SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size()));
    HRESULT hr = Import(raw);
    SysFreeString(raw);
    return hr;
}
HRESULT Certificate::Save(BSTR fileName, BSTR password, LONG saveAs, LONG) {
    HV_NEED_CERT();
    std::string bytes;
    if (saveAs == 0) { // PKCS #12 with the key
        if (!m_key || !m_key->Key())
            return Fail(CAPICOM_E_CERTIFICATE_NO_PRIVATE_KEY, "no private key to save");
        std::string pass = Text(password);
        // The zeros leave encryption, iteration counts and key type to the defaults of the OpenSSL
        // in use. No further certificates are passed, so the file holds this one and its key, not
        // the chain.
        PKCS12* p12 = PKCS12_create(pass.c_str(), nullptr, m_key->Key(), m_cert, nullptr, 0, 0, 0, 0, 0);
        OPENSSL_cleanse(pass.data(), pass.size());
        if (!p12) return FailSsl(CAPICOM_E_INTERNAL, "cannot build the PKCS #12 file");
        bytes = DerOf(i2d_PKCS12, p12);
        PKCS12_free(p12);
        if (bytes.empty()) return FailSsl(CAPICOM_E_INTERNAL, "cannot encode the PKCS #12 file");
    } else if (saveAs == 1) { // the certificate alone
        bytes = DerOf(i2d_X509, m_cert);
        if (bytes.empty()) return FailSsl(CAPICOM_E_INTERNAL, "cannot encode the certificate");
    } else {
        return Fail(E_INVALIDARG, "invalid save-as type");
    }
    // A file with the private key is readable by its owner only; a certificate alone is public and
    // may be read by everyone.
    return WriteFileAtomic(Text(fileName), bytes, saveAs == 0 ? 0600 : 0644)
               ? S_OK
               : Fail(HResultFromWin32(ERROR_ACCESS_DENIED), "cannot write the file");
}

HRESULT Certificate::get_CertContext(PCCERT_CONTEXT* out) {
    HV_OUT(out);
    *out = nullptr;
    HV_NEED_CERT();
    *out = NewCertificateContext(m_cert);
    return *out ? S_OK : FailSsl(CAPICOM_E_INTERNAL, "cannot encode the certificate");
}

} // namespace hv::certstore
