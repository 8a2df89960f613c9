// Messages: enveloped data (CMS EnvelopedData to certificate holders), encrypted data (CMS
// EnvelopedData to a password, PBKDF2 key wrap), signed data (CMS SignedData, SHA-256), and
// the chain and signer objects around them.
#include "platform/certstore/internal.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <algorithm>
#include <cstring>

namespace hv::certstore {
using namespace detail;

namespace {
// The content ciphers of messages, by the library's algorithm and key length; `longest` is
// the one the maximum key length picks. RC4 is a stream cipher, which the message syntax
// does not carry.
struct MessageCipher {
    LONG name;
    LONG keyLength;
    bool longest;
    // OpenSSL's name, which CipherOf looks up when a message is written.
    const char* cipher;
    // OpenSSL's number for the same cipher, which SetAlgorithmFromNid matches when a message is
    // read. Both fields of a row must name one cipher, or a decrypted message would report another
    // algorithm than it used.
    int nid;
};
// Each algorithm has exactly one row marked `longest`. CipherOf goes through the whole table, so
// with two such rows the later one would win.
constexpr MessageCipher kMessageCiphers[] = {
    {kAlgorithmRc2, kKeyLength40, false, "RC2-40-CBC", NID_rc2_40_cbc},
    {kAlgorithmRc2, kKeyLength128, true, "RC2-CBC", NID_rc2_cbc},
    {kAlgorithmDes, kKeyLength56, true, "DES-CBC", NID_des_cbc},
    {kAlgorithm3Des, kKeyLength192, true, "DES-EDE3-CBC", NID_des_ede3_cbc},
    {kAlgorithmAes, kKeyLength128, false, "AES-128-CBC", NID_aes_128_cbc},
    {kAlgorithmAes, kKeyLength192, false, "AES-192-CBC", NID_aes_192_cbc},
    {kAlgorithmAes, kKeyLength256, true, "AES-256-CBC", NID_aes_256_cbc},
};

// Null is returned with the failure in `hr`. AES with kKeyLengthMaximum passes over the 128 and
// 192 rows and takes AES-256-CBC; RC2 with kKeyLength56 finds rows but no match and gives
// CAPICOM_E_INVALID_KEY_LENGTH; RC4 has no row at all and gives CAPICOM_E_INVALID_ALGORITHM.
const EVP_CIPHER* CipherOf(LONG name, LONG keyLength, HRESULT* hr) {
    *hr = S_OK;
    // OpenSSL 3 keeps RC2 and single DES in its legacy provider, which must be loaded before
    // encryption uses them. A new Algorithm object starts as RC2, so the default settings come
    // through here. Triple DES and AES are in the default provider.
    if (name == kAlgorithmRc2 || name == kAlgorithmDes) LoadLegacyProvider();
    bool known = false;
    const char* cipher = nullptr;
    for (const MessageCipher& c : kMessageCiphers) {
        if (c.name != name) continue;
        // Tells an unknown algorithm from a known one with an unsuitable key length, so that each
        // gets its own code.
        known = true;
        if (c.keyLength == keyLength || (c.longest && keyLength == kKeyLengthMaximum)) cipher = c.cipher;
    }
    if (!known) {
        *hr = Fail(CAPICOM_E_INVALID_ALGORITHM, "the algorithm cannot be used for messages");
        return nullptr;
    }
    if (!cipher) {
        *hr = Fail(CAPICOM_E_INVALID_KEY_LENGTH, "the key length does not suit the algorithm");
        return nullptr;
    }
    const EVP_CIPHER* c = EVP_get_cipherbyname(cipher);
    if (!c) *hr = FailSsl(CAPICOM_E_INVALID_ALGORITHM, "the algorithm is not available");
    return c;
}

// The content-encryption algorithm of an enveloped message, read from its encoding:
// ContentInfo { type, [0] EnvelopedData { version, [0] originator OPTIONAL, recipients SET,
// EncryptedContentInfo { type, AlgorithmIdentifier { OID, ... } ... } } }.
int CipherNidOfMessage(const std::string& der) {
    // `p` is the one cursor that both helpers move forward; `length`, `tag` and `cls` hold what
    // the last header read said.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* end = p + der.size();
    long length = 0;
    int tag = 0, cls = 0;
    // Reads a header and leaves `p` at the first byte of the contents, so the next call looks
    // inside the element. The 0x80 bit of the result is OpenSSL's error mark.
    auto enter = [&](int wantTag, int wantClass) {
        const int r = ASN1_get_object(&p, &length, &tag, &cls, end - p);
        return !(r & 0x80) && tag == wantTag && cls == wantClass;
    };
    // Steps over a whole element, header and contents. ASN1_get_object also reports an error when
    // the length runs past `end`, so the addition cannot take `p` out of the buffer.
    auto skip = [&]() {
        const int r = ASN1_get_object(&p, &length, &tag, &cls, end - p);
        if (r & 0x80) return false;
        p += length;
        return true;
    };
    if (!enter(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL) || !skip()) return NID_undef; // ContentInfo, its type
    if (!enter(0, V_ASN1_CONTEXT_SPECIFIC) || !enter(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL)) return NID_undef;
    if (!skip()) return NID_undef; // version
    // The originator is optional, so the next header is read through a copy of the cursor. `p`
    // stays in front of the element, which is then skipped as originator or, failing that, as the
    // recipients.
    const unsigned char* mark = p;
    if (ASN1_get_object(&mark, &length, &tag, &cls, end - p) & 0x80) return NID_undef;
    if (cls == V_ASN1_CONTEXT_SPECIFIC && tag == 0 && !skip()) return NID_undef; // originator
    if (!skip()) return NID_undef;                                               // recipients
    if (!enter(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL) || !skip()) return NID_undef;  // content info, its type
    if (!enter(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL)) return NID_undef;
    // d2i_ASN1_OBJECT wants the element with its header, while enter() moves past it, so the start
    // is kept. The identifier of AES-256-CBC has a header of 2 bytes and contents of 9: `p -
    // oidStart` is 2, `length` is 9, and 11 bytes are parsed.
    const unsigned char* oidStart = p;
    if (!enter(V_ASN1_OBJECT, V_ASN1_UNIVERSAL)) return NID_undef;
    const unsigned char* q = oidStart;
    ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &q, (p - oidStart) + length);
    const int nid = obj ? OBJ_obj2nid(obj) : NID_undef;
    ASN1_OBJECT_free(obj);
    return nid;
}

// The reverse of CipherOf: NID_aes_192_cbc gives kAlgorithmAes with kKeyLength192. The real length
// is stored, not kKeyLengthMaximum. A cipher outside the table, or NID_undef, leaves the object as
// it was.
void SetAlgorithmFromNid(Algorithm& a, int nid) {
    for (const MessageCipher& c : kMessageCiphers)
        if (c.nid == nid) a.name = c.name, a.keyLength = c.keyLength;
}

// Callers take an empty string as an encoding failure.
std::string Der(CMS_ContentInfo* cms) {
    return DerOf(i2d_CMS_ContentInfo, cms);
}

// Null when the input decodes to nothing or is not a CMS structure. The caller frees the result
// and must still check its type, since any ContentInfo parses here.
CMS_ContentInfo* ParseCms(BSTR message) {
    const std::string der = DecodeInput(message);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return der.empty() ? nullptr : d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
// Decrypted content is collected in OpenSSL's secure memory where that can be had, and in an
// ordinary memory BIO otherwise.
BioPtr SecureBio() {
    BIO* b = BIO_new(BIO_s_secmem());
    return BioPtr(b ? b : BIO_new(BIO_s_mem()));
}
// The BIO reads straight from the string without copying it, so `bytes` must outlive the BIO and
// stay unchanged meanwhile. The callers pass a member, not a temporary.
BioPtr BytesBio(const std::string& bytes) {
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Messages come out as Base64 text or DER bytes; checked before any work is done.
HRESULT CheckEncoding(LONG encoding) {
    // kEncodeAny (-1) is refused too, because it does not say which form to write.
    if (encoding != kEncodeBase64 && encoding != kEncodeBinary)
        return Fail(CAPICOM_E_ENCODE_INVALID_TYPE, "invalid encoding");
    return S_OK;
}

// A message object's content: the bytes it replaces are wiped first.
void KeepContent(std::string bytes, std::string& content, bool& hasContent) {
    // The new bytes came by value, so they are complete before the old ones are wiped, whatever
    // they were made from.
    OPENSSL_cleanse(content.data(), content.size());
    content = std::move(bytes);
    hasContent = true;
}
HRESULT PutContent(BSTR in, std::string& content, bool& hasContent) {
    // Null or empty content is refused before anything is touched, so the object keeps the content
    // it had.
    if (!in || SysStringByteLen(in) == 0) return Fail(E_INVALIDARG, "empty content");
    KeepContent(Bytes(in), content, hasContent);
    return S_OK;
}
// The flag decides, not the length: a decrypted or verified message can store empty content, which
// is still content. `none` is the code the calling class gives when nothing has been set.
HRESULT GetContent(const std::string& content, bool hasContent, HRESULT none, BSTR* out) {
    if (!out) return E_POINTER;
    if (!hasContent) return Fail(none, "no content");
    return PutBytes(content, out);
}
} // namespace

// ---- encrypting messages ------------------------------------------------------------------
EncryptingMessage::EncryptingMessage(HRESULT noContent)
    : m_algorithm(std::make_shared<hv::certstore::Algorithm>()), m_noContent(noContent) {}
EncryptingMessage::~EncryptingMessage() {
    OPENSSL_cleanse(m_content.data(), m_content.size());
}
HRESULT EncryptingMessage::put_Content(BSTR content) {
    return PutContent(content, m_content, m_hasContent);
}
HRESULT EncryptingMessage::get_Content(BSTR* out) {
    return GetContent(m_content, m_hasContent, m_noContent, out);
}

// ---- enveloped data ---------------------------------------------------------------------
EnvelopedData::EnvelopedData()
    : EncryptingMessage(CAPICOM_E_ENVELOP_NOT_INITIALIZED),
      m_recipients(std::make_shared<hv::certstore::Recipients>()) {}

HRESULT EnvelopedData::Encrypt(LONG encoding, BSTR* out) {
    if (!out) return E_POINTER;
    if (!m_hasContent) return Fail(CAPICOM_E_ENVELOP_NOT_INITIALIZED, "no content");
    if (m_recipients->items.empty()) return Fail(CAPICOM_E_ENVELOP_NO_RECIPIENT, "no recipients");
    if (const HRESULT bad = CheckEncoding(encoding); FAILED(bad)) return bad;
    HRESULT hr;
    const EVP_CIPHER* cipher = CipherOf(m_algorithm->name, m_algorithm->keyLength, &hr);
    if (!cipher) return hr;
    // The stack borrows the certificates: no reference is added, and sk_X509_free below releases
    // the stack alone. The recipients collection keeps them alive during the call.
    STACK_OF(X509)* certs = sk_X509_new_null();
    for (auto& c : m_recipients->items)
        sk_X509_push(certs, c->X509Cert());
    BioPtr in = BytesBio(m_content);
    // CMS_BINARY keeps the bytes as they are; without it OpenSSL would turn line ends into CRLF as
    // for MIME text.
    CMS_ContentInfo* cms = CMS_encrypt(certs, in.get(), cipher, CMS_BINARY);
    sk_X509_free(certs);
    if (!cms) return FailSsl(CAPICOM_E_INTERNAL, "cannot encrypt the content");
    const std::string der = Der(cms);
    CMS_ContentInfo_free(cms);
    if (der.empty()) return FailSsl(CAPICOM_E_INTERNAL, "cannot encode the message");
    return Encode(der, encoding, out);
}
// Tries the user's certificates that have keys, one after another, against the message's
// recipients. Content, recipients and algorithm change only once a key has opened the message, so
// a failed call leaves the object as it was.
HRESULT EnvelopedData::Decrypt(BSTR message) {
    // The message's cipher is not known yet, and it may be one of the legacy ones.
    LoadLegacyProvider();
    CMS_ContentInfo* cms = ParseCms(message);
    if (!cms) return FailSsl(CRYPT_E_ASN1_BADTAG, "not an enveloped message");
    if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_enveloped) {
        CMS_ContentInfo_free(cms);
        return Fail(static_cast<HRESULT>(0x80880281u), "not an enveloped message");
    }
    // The recipient is a certificate of the user's personal store whose key is at hand.
    HRESULT hr =
        Fail(CAPICOM_E_ENVELOP_RECIPIENT_NOT_FOUND, "no certificate of the user can open the message");
    // Borrowed from the message, so it must not be freed here or used after `cms` is released.
    STACK_OF(CMS_RecipientInfo)* infos = CMS_get0_RecipientInfos(cms);
    for (auto& cert : CertificatesWithKeys()) {
        bool addressed = false;
        for (int i = 0; i < sk_CMS_RecipientInfo_num(infos) && !addressed; ++i) {
            CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(infos, i);
            // The comparison gives 0 when the certificate is the one the entry names. Entries of
            // other kinds than key transport are passed over.
            if (CMS_RecipientInfo_type(ri) == CMS_RECIPINFO_TRANS &&
                CMS_RecipientInfo_ktri_cert_cmp(ri, cert->X509Cert()) == 0)
                addressed = true;
        }
        if (!addressed) continue;
        // Clears a code left by an earlier use of a key on this thread, which would otherwise be
        // taken for the outcome of this one.
        TakeKeyFailure();
        EVP_PKEY* key = cert->m_key->Key();
        if (!key) {
            // A passphrase that was wrong or refused is the answer, not "no recipient".
            if (const HRESULT failure = TakeKeyFailure(); FAILED(failure)) {
                hr = FailKey(failure);
                break;
            }
            // No key and no reason given: another certificate may still open the message.
            continue;
        }
        BioPtr out = SecureBio();
        TakeKeyFailure();
        if (CMS_decrypt(cms, key, cert->X509Cert(), nullptr, out.get(), CMS_BINARY) == 1) {
            KeepContent(BioBytes(out.get()), m_content, m_hasContent);
            // The collection object stays and its items are replaced by the one certificate that
            // opened the message. A later Encrypt on this object therefore goes to that
            // certificate alone, unless more are added.
            m_recipients->items.clear();
            m_recipients->items.push_back(cert);
            SetAlgorithmFromNid(*m_algorithm, CipherNidOfMessage(DecodeInput(message)));
            hr = S_OK;
            break;
        }
        // A PIN that was wrong, refused or locked is reported as itself, not as a bad message.
        if (const HRESULT failure = TakeKeyFailure(); FAILED(failure)) {
            hr = FailKey(failure);
            break;
        }
        // Not final: the loop goes on, and a later certificate can still turn this into S_OK. A
        // failed passphrase or PIN does end the loop, so the user is not asked again for the next
        // key.
        hr = FailSsl(static_cast<HRESULT>(0x80090005u), "the message cannot be decrypted"); // NTE_BAD_DATA
    }
    CMS_ContentInfo_free(cms);
    // Drops the OpenSSL errors of attempts that failed before another one succeeded, so that a
    // later operation on this thread does not report them.
    ERR_clear_error();
    return hr;
}

// ---- encrypted data ---------------------------------------------------------------------
EncryptedData::EncryptedData() : EncryptingMessage(CAPICOM_E_ENCRYPT_NOT_INITIALIZED) {}
// std::string releases its memory without clearing it, so the password is wiped first.
EncryptedData::~EncryptedData() {
    OPENSSL_cleanse(m_secret.data(), m_secret.size());
}
HRESULT EncryptedData::SetSecret(BSTR secret, LONG secretType) {
    if (secretType != kSecretPassword) return Fail(E_INVALIDARG, "invalid secret type");
    // SysStringLen counts 16-bit characters, so a string made from a single byte has length 0 and
    // is refused; such a secret has to go through SetSecretBytes.
    if (!secret || SysStringLen(secret) == 0) return Fail(E_INVALIDARG, "empty secret");
    std::string text = Text(secret);
    const HRESULT hr = SetSecretBytes(text.data(), text.size(), secretType);
    // SetSecretBytes has made its own copy, so this UTF-8 one is wiped whether or not it was
    // accepted.
    OPENSSL_cleanse(text.data(), text.size());
    return hr;
}
HRESULT EncryptedData::SetSecretBytes(const void* secret, size_t length, LONG secretType) {
    if (secretType != kSecretPassword) return Fail(E_INVALIDARG, "invalid secret type");
    if (!secret || length == 0) return Fail(E_INVALIDARG, "empty secret");
    // Wiped before the assignment, because a longer secret may move the string to new memory and
    // leave the old bytes behind.
    OPENSSL_cleanse(m_secret.data(), m_secret.size());
    m_secret.assign(static_cast<const char*>(secret), length);
    m_hasSecret = true;
    return S_OK;
}
HRESULT EncryptedData::Encrypt(LONG encoding, BSTR* out) {
    if (!out) return E_POINTER;
    if (!m_hasContent) return Fail(CAPICOM_E_ENCRYPT_NOT_INITIALIZED, "no content");
    if (!m_hasSecret) return Fail(CAPICOM_E_ENCRYPT_NO_SECRET, "no secret");
    if (const HRESULT bad = CheckEncoding(encoding); FAILED(bad)) return bad;
    HRESULT hr;
    const EVP_CIPHER* cipher = CipherOf(m_algorithm->name, m_algorithm->keyLength, &hr);
    if (!cipher) return hr;
    // This makes only the frame with its content cipher. The password recipient has to be added
    // next, and CMS_final then encrypts the content and completes the structure.
    CMS_ContentInfo* cms = CMS_EnvelopedData_create(cipher);
    if (!cms) return FailSsl(CAPICOM_E_INTERNAL, "cannot start the message");
    CMS_set_detached(cms, 0); // the encrypted content travels inside the message
    // The message takes the password block over and clears it when it is freed.
    auto* pass = static_cast<unsigned char*>(OPENSSL_malloc(m_secret.size() + 1));
    if (!pass) {
        CMS_ContentInfo_free(cms);
        return Fail(E_OUTOFMEMORY, "out of memory");
    }
    memcpy(pass, m_secret.data(), m_secret.size());
    // The two NID_undef values choose OpenSSL's defaults, the password key wrap and PBKDF2; the
    // null at the end makes it wrap the content key with the content cipher itself.
    CMS_RecipientInfo* ri = CMS_add0_recipient_password(cms, kPasswordIterations, NID_undef, NID_undef, pass,
                                                        static_cast<ossl_ssize_t>(m_secret.size()), nullptr);
    // The message owns the block only after a successful call. On failure it is still ours, and it
    // is cleared as it is freed.
    if (!ri) OPENSSL_clear_free(pass, m_secret.size() + 1);
    BioPtr in = BytesBio(m_content);
    const bool ok = ri && CMS_final(cms, in.get(), nullptr, CMS_BINARY) == 1;
    // A refused recipient, a failed encryption and a failed encoding all end as an empty string,
    // so the message is freed in one place and one check below covers the three.
    const std::string der = ok ? Der(cms) : std::string();
    CMS_ContentInfo_free(cms);
    if (der.empty()) return FailSsl(CAPICOM_E_INTERNAL, "cannot encrypt the content");
    return Encode(der, encoding, out);
}
HRESULT EncryptedData::Decrypt(BSTR message) {
    if (!m_hasSecret) return Fail(CAPICOM_E_ENCRYPT_NO_SECRET, "no secret");
    LoadLegacyProvider();
    CMS_ContentInfo* cms = ParseCms(message);
    if (!cms) return FailSsl(CRYPT_E_ASN1_BADTAG, "not an encrypted message");
    // OpenSSL takes the password through a non-const pointer, so it gets a copy, which is wiped as
    // soon as both calls are done.
    std::string pass = m_secret;
    BioPtr out = SecureBio();
    // The password first unwraps the content key, which the message then remembers; that is why
    // CMS_decrypt gets neither key nor certificate. A message with no password recipient stops at
    // the first call.
    const bool ok = CMS_decrypt_set1_password(cms, reinterpret_cast<unsigned char*>(pass.data()),
                                              static_cast<ossl_ssize_t>(pass.size())) == 1 &&
                    CMS_decrypt(cms, nullptr, nullptr, nullptr, out.get(), CMS_BINARY) == 1;
    OPENSSL_cleanse(pass.data(), pass.size());
    CMS_ContentInfo_free(cms);
    if (!ok) return FailSsl(static_cast<HRESULT>(0x80090005u), "the message cannot be decrypted");
    // Reached only after success, so a wrong password leaves the earlier content in place.
    KeepContent(BioBytes(out.get()), m_content, m_hasContent);
    return S_OK;
}

// ---- chain --------------------------------------------------------------------------------
HRESULT Chain::Certificates(std::shared_ptr<hv::certstore::Certificates>* out) {
    if (!out) return E_POINTER;
    if (!m_built) return Fail(CAPICOM_E_CHAIN_NOT_BUILT, "the chain is not built");
    return PutValue(m_certs, out);
}
HRESULT Chain::get_Status(LONG index, LONG* out) {
    if (!out) return E_POINTER;
    if (!m_built) return Fail(CAPICOM_E_CHAIN_NOT_BUILT, "the chain is not built");
    // Index 0 is the verdict on the whole chain and the certificates follow from 1: with three
    // certificates there are four entries, and indexes 0 to 3 are accepted.
    if (index < 0 || static_cast<size_t>(index) >= m_status.size())
        return Fail(E_INVALIDARG, "index out of range");
    *out = m_status[static_cast<size_t>(index)];
    return S_OK;
}
HRESULT Chain::ExtendedErrorInfo(LONG index, BSTR* out) {
    if (!m_built) return Fail(CAPICOM_E_CHAIN_NOT_BUILT, "the chain is not built");
    // Unlike get_Status this starts at 1, as error texts are given for single certificates and not
    // for the chain as a whole.
    if (index < 1 || static_cast<size_t>(index) >= m_errors.size())
        return Fail(E_INVALIDARG, "index out of range");
    return PutText(m_errors[static_cast<size_t>(index)], out);
}
// A chain that fails its checks is still a successful build: the result is S_OK with `out` false,
// and the certificates and statuses can be read to see why. Callers must look at both.
HRESULT Chain::Build(std::shared_ptr<Certificate> cert, VARIANT_BOOL* out) {
    if (!out) return E_POINTER;
    if (!cert || !cert->X509Cert()) return Fail(CAPICOM_E_CERTIFICATE_NOT_INITIALIZED, "no certificate");
    // The checks and time the certificate's status object holds (7 and now by default).
    LONG flags = kCheckTrustedRoot | kCheckTimeValidity | kCheckSignatureValidity;
    DATE when = 0;
    // The status object exists once IsValid has been called on the certificate, so flags or a time
    // set there also govern this build.
    if (cert->m_statusObject) {
        flags = cert->m_statusObject->checkFlag;
        when = cert->m_statusObject->verificationTime;
    }
    ChainVerdict verdict = VerifyChain(cert->X509Cert(), flags, when);
    // A fresh collection for each build, so that building again does not alter the items of the
    // previous one.
    m_certs = std::make_shared<hv::certstore::Certificates>();
    m_certs->items = std::move(verdict.certs);
    m_status = std::move(verdict.status);
    m_errors = std::move(verdict.errors);
    m_built = true;
    // The boolean cannot say what went wrong, so the first problem's code is left as the thread's
    // last error.
    if (!verdict.ok) SetLastError(static_cast<DWORD>(verdict.firstCode));
    *out = verdict.ok ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// ---- signer -------------------------------------------------------------------------------
Signer::Signer() : attributes(std::make_shared<Attributes>()) {}
HRESULT Signer::get_Certificate(std::shared_ptr<hv::certstore::Certificate>* out) {
    if (!out) return E_POINTER;
    if (!certificate) return Fail(CAPICOM_E_SIGNER_NOT_INITIALIZED, "the signer has no certificate");
    *out = certificate;
    return S_OK;
}
HRESULT Signer::put_Certificate(std::shared_ptr<hv::certstore::Certificate> cert) {
    // Only the certificate is required here; a missing private key comes to light when the signer
    // is used to sign.
    if (!cert || !cert->X509Cert()) return Fail(CAPICOM_E_CERTIFICATE_NOT_INITIALIZED, "no certificate");
    certificate = std::move(cert);
    return S_OK;
}
HRESULT Signer::Chain(std::shared_ptr<hv::certstore::Chain>* out) {
    if (!out) return E_POINTER;
    if (!certificate) return Fail(CAPICOM_E_SIGNER_NOT_INITIALIZED, "the signer has no certificate");
    auto chain = std::make_shared<hv::certstore::Chain>();
    VARIANT_BOOL ok;
    // `ok` is deliberately not looked at: a chain that fails its checks is handed out too, and its
    // statuses tell the caller. Each call builds the chain anew.
    HRESULT hr = chain->Build(certificate, &ok);
    if (FAILED(hr)) return hr;
    *out = chain;
    return S_OK;
}
HRESULT Signer::put_Options(LONG value) {
    // The three values are the ones ChainFor understands.
    if (value < 0 || value > 2) return Fail(E_INVALIDARG, "invalid option");
    options = value;
    return S_OK;
}
HRESULT Signer::Load(BSTR fileName, BSTR password) {
    auto cert = std::make_shared<hv::certstore::Certificate>();
    HRESULT hr = cert->Load(fileName, password, 0, 0);
    if (FAILED(hr)) return hr;
    if (!cert->m_key) return Fail(CAPICOM_E_CERTIFICATE_NO_PRIVATE_KEY, "the file holds no private key");
    // Assigned last, so a file that cannot be loaded or has no key leaves the signer's present
    // certificate in place.
    certificate = cert;
    return S_OK;
}

// ---- signed data --------------------------------------------------------------------------
SignedData::~SignedData() {
    CMS_ContentInfo_free(static_cast<CMS_ContentInfo*>(m_cms));
}

HRESULT SignedData::put_Content(BSTR content) {
    const HRESULT hr = PutContent(content, m_content, m_hasContent);
    if (FAILED(hr)) return hr;
    // The kept message was made over the old content. Without it CoSign answers
    // CAPICOM_E_SIGN_NOT_SIGNED, and Signers and Certificates give empty collections, until Sign
    // or Verify stores a new one. Refused content returns above and keeps the message.
    CMS_ContentInfo_free(static_cast<CMS_ContentInfo*>(m_cms));
    m_cms = nullptr;
    return S_OK;
}
HRESULT SignedData::get_Content(BSTR* out) {
    return GetContent(m_content, m_hasContent, CAPICOM_E_SIGN_NOT_INITIALIZED, out);
}
HRESULT SignedData::Certificates(std::shared_ptr<hv::certstore::Certificates>* out) {
    if (!out) return E_POINTER;
    auto certs = std::make_shared<hv::certstore::Certificates>();
    if (m_cms) {
        STACK_OF(X509)* all = CMS_get1_certs(static_cast<CMS_ContentInfo*>(m_cms));
        for (int i = 0; all && i < sk_X509_num(all); ++i)
            certs->items.push_back(WrapX509(sk_X509_value(all, i)));
        // CMS_get1_certs gave references of its own, so both the stack and its references are
        // released; the wrapped certificates hold theirs.
        sk_X509_pop_free(all, X509_free);
    }
    *out = certs;
    return S_OK;
}
HRESULT SignedData::Signers(std::shared_ptr<hv::certstore::Signers>* out) {
    if (!out) return E_POINTER;
    auto signers = std::make_shared<hv::certstore::Signers>();
    if (m_cms) {
        // The signer entries belong to the message and are not freed, while the certificates below
        // come with references that are.
        STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(static_cast<CMS_ContentInfo*>(m_cms));
        STACK_OF(X509)* certs = CMS_get1_certs(static_cast<CMS_ContentInfo*>(m_cms));
        for (int i = 0; infos && i < sk_CMS_SignerInfo_num(infos); ++i) {
            CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, i);
            auto signer = std::make_shared<hv::certstore::Signer>();
            for (int k = 0; certs && k < sk_X509_num(certs); ++k)
                if (CMS_SignerInfo_cert_cmp(si, sk_X509_value(certs, k)) == 0) {
                    signer->certificate = WrapX509(sk_X509_value(certs, k));
                    break;
                }
            // A signer whose certificate does not travel in the message is listed all the same, so
            // the count matches the signatures; its get_Certificate then answers
            // CAPICOM_E_SIGNER_NOT_INITIALIZED.
            signers->items.push_back(signer);
        }
        sk_X509_pop_free(certs, X509_free);
    }
    *out = signers;
    return S_OK;
}

namespace {
// The signer's certificate and key; with no signer, the one certificate of the user's
// personal store that has a key (there is no chooser to ask when there are several).
HRESULT SigningIdentity(const std::shared_ptr<Signer>& signer, std::shared_ptr<Certificate>* cert,
                        EVP_PKEY** key) {
    // The key handed back is borrowed from the certificate's key object, so the caller must hold
    // `cert` for as long as it uses `key`.
    if (signer) {
        if (!signer->certificate)
            return Fail(CAPICOM_E_SIGNER_NOT_INITIALIZED, "the signer has no certificate");
        *cert = signer->certificate;
    } else {
        auto candidates = CertificatesWithKeys();
        if (candidates.empty()) return Fail(CAPICOM_E_SIGNER_NOT_FOUND, "no signing certificate");
        if (candidates.size() > 1)
            return Fail(CAPICOM_E_UI_DISABLED, "several signing certificates and no way to choose");
        *cert = candidates[0];
    }
    // Key() may ask for a passphrase. Clearing the thread's code first makes sure that a failure
    // read below comes from this attempt.
    TakeKeyFailure();
    *key = (*cert)->m_key ? (*cert)->m_key->Key() : nullptr;
    if (!*key) {
        if (const HRESULT failure = TakeKeyFailure(); FAILED(failure)) return FailKey(failure);
        return Fail(CAPICOM_E_CERTIFICATE_NO_PRIVATE_KEY, "the signing certificate has no private key");
    }
    return S_OK;
}

// Certificates to include beside the signer's, as its option asks: 0 the chain without its
// root, 1 the whole chain, 2 none.
STACK_OF(X509) * ChainFor(const std::shared_ptr<Certificate>& cert, LONG option) {
    // The caller frees the stack together with its references, by sk_X509_pop_free.
    STACK_OF(X509)* extra = sk_X509_new_null();
    if (option == 2) return extra;
    Chain chain;
    VARIANT_BOOL ok;
    // The result is not needed: if the build fails, Certificates below fails as well and the stack
    // stays empty, so signing goes on without extra certificates.
    chain.Build(cert, &ok);
    std::shared_ptr<Certificates> certs;
    if (SUCCEEDED(chain.Certificates(&certs)))
        for (size_t i = 1; i < certs->items.size(); ++i) {
            // Counting starts at 1 because CMS_sign adds the signer's own certificate itself. For
            // signer, intermediate and root, option 0 adds the intermediate, option 1 the
            // intermediate and the root.
            X509* c = certs->items[i]->X509Cert();
            // A certificate that issued itself is a root.
            if (option == 0 && X509_check_issued(c, c) == X509_V_OK) continue;
            // `chain` lets go of its certificates on return, so the stack needs references of its
            // own.
            X509_up_ref(c);
            sk_X509_push(extra, c);
        }
    return extra;
}
} // namespace

// Takes ownership of `cms` and frees the message held before. It must not be given the message
// already held, which would be freed and then kept; CoSign changes that one in place and does not
// call this.
HRESULT SignedData::TakeMessage(void* cms) {
    CMS_ContentInfo_free(static_cast<CMS_ContentInfo*>(m_cms));
    m_cms = cms;
    return S_OK;
}

HRESULT SignedData::Sign(std::shared_ptr<Signer> signer, VARIANT_BOOL detached, LONG encoding, BSTR* out) {
    if (!out) return E_POINTER;
    if (!m_hasContent) return Fail(CAPICOM_E_SIGN_NOT_INITIALIZED, "no content to sign");
    std::shared_ptr<Certificate> cert;
    EVP_PKEY* key = nullptr;
    HRESULT hr = CheckEncoding(encoding);
    if (SUCCEEDED(hr)) hr = SigningIdentity(signer, &cert, &key);
    if (FAILED(hr)) return hr;
    STACK_OF(X509)* extra = ChainFor(cert, signer ? signer->options : 0);
    BioPtr in = BytesBio(m_content);
    // A detached signature leaves the content out of the message, so whoever verifies it must
    // supply the same bytes through put_Content.
    const unsigned flags = CMS_BINARY | (detached ? CMS_DETACHED : 0);
    // A token can ask for its PIN during the signing itself, after SigningIdentity has already
    // succeeded, so the code is cleared and read again around CMS_sign.
    TakeKeyFailure();
    CMS_ContentInfo* cms = CMS_sign(cert->X509Cert(), key, extra, in.get(), flags);
    sk_X509_pop_free(extra, X509_free);
    if (!cms) {
        if (const HRESULT failure = TakeKeyFailure(); FAILED(failure)) return FailKey(failure);
        return FailSsl(CAPICOM_E_INTERNAL, "cannot sign the content");
    }
    const std::string der = Der(cms);
    m_detached = detached != 0;
    // The message is kept so that CoSign can add to it and Signers and Certificates can read it.
    TakeMessage(cms);
    if (der.empty()) return FailSsl(CAPICOM_E_INTERNAL, "cannot encode the message");
    return Encode(der, encoding, out);
}

HRESULT SignedData::CoSign(std::shared_ptr<Signer> signer, LONG encoding, BSTR* out) {
    if (!out) return E_POINTER;
    if (!m_cms) return Fail(CAPICOM_E_SIGN_NOT_SIGNED, "no signed message to add a signature to");
    std::shared_ptr<Certificate> cert;
    EVP_PKEY* key = nullptr;
    HRESULT hr = CheckEncoding(encoding);
    if (SUCCEEDED(hr)) hr = SigningIdentity(signer, &cert, &key);
    if (FAILED(hr)) return hr;
    auto* cms = static_cast<CMS_ContentInfo*>(m_cms);
    // A new signer over the same content: its digest is that of the signers already there.
    TakeKeyFailure();
    // CMS_REUSE_DIGEST copies the content digest from a signer already there, so the content is
    // not needed, even for a detached message. If no present signer used SHA-256 there is nothing
    // to copy and the call fails. The signer's certificate is added, but not its chain.
    if (!CMS_add1_signer(cms, cert->X509Cert(), key, EVP_sha256(), CMS_BINARY | CMS_REUSE_DIGEST)) {
        if (const HRESULT failure = TakeKeyFailure(); FAILED(failure)) return FailKey(failure);
        return FailSsl(CAPICOM_E_INTERNAL, "cannot add the signature");
    }
    const std::string der = Der(cms);
    if (der.empty()) return FailSsl(CAPICOM_E_INTERNAL, "cannot encode the message");
    return Encode(der, encoding, out);
}

// The checks a signer's chain gets when the certificate is checked too: those OpenSSL always
// makes (name and basic constraints) beside the status object's defaults.
constexpr LONG kSignerChainChecks = kCheckTrustedRoot | kCheckTimeValidity | kCheckSignatureValidity |
                                    kCheckNameConstraints | kCheckBasicConstraints;

// The object takes over the message and its content only after every requested check has passed; a
// refusal leaves the earlier message and content as they were.
HRESULT SignedData::Verify(BSTR message, VARIANT_BOOL detached, LONG verifyFlag) {
    if (detached && !m_hasContent)
        return Fail(CAPICOM_E_SIGN_NOT_INITIALIZED, "no content for a detached signature");
    CMS_ContentInfo* cms = ParseCms(message);
    if (!cms) return FailSsl(CRYPT_E_ASN1_BADTAG, "not a signed message");
    if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed) {
        CMS_ContentInfo_free(cms);
        return Fail(CAPICOM_E_SIGN_NOT_SIGNED, "not a signed message");
    }
    TrustSet trust(verifyFlag == kVerifySignatureAndCertificate);
    // Null makes CMS_verify read the content inside the message; `out` receives the content that
    // was verified.
    BioPtr content = detached ? BytesBio(m_content) : nullptr;
    BioPtr out(BIO_new(BIO_s_mem()));
    // The signatures first; the signers' chains then come from the stores, as every chain
    // does, so that a refusal names the chain's first problem.
    const int ok = CMS_verify(cms, trust.untrusted, trust.store, content.get(), out.get(),
                              CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY);
    if (ok != 1) {
        // Peeked rather than taken, so the error is still in the queue when FailSsl is called.
        const unsigned long e = ERR_peek_error();
        CMS_ContentInfo_free(cms);
        if (ERR_GET_REASON(e) == CMS_R_SIGNER_CERTIFICATE_NOT_FOUND)
            return FailSsl(CERT_E_CHAINING, "the signer's certificate is missing");
        return FailSsl(NTE_BAD_SIGNATURE, "the signature does not verify");
    }
    if (verifyFlag == kVerifySignatureAndCertificate) {
        // The stack is ours to free but the certificates in it are not, hence sk_X509_free and no
        // release of each one.
        STACK_OF(X509)* signers = CMS_get0_signers(cms);
        HRESULT refused = S_OK;
        // Every signer has to pass: the first chain refused ends the loop and its code becomes the
        // answer for the whole message.
        for (int i = 0; signers && i < sk_X509_num(signers) && refused == S_OK; ++i) {
            const ChainVerdict verdict = VerifyChain(sk_X509_value(signers, i), kSignerChainChecks, 0);
            if (!verdict.ok) refused = verdict.firstCode;
        }
        sk_X509_free(signers);
        if (FAILED(refused)) {
            CMS_ContentInfo_free(cms);
            return Fail(refused, "the signer's certificate is not trusted");
        }
    }
    // For a detached signature the content is what the caller supplied, so it stays as it is.
    if (!detached) {
        KeepContent(BioBytes(out.get()), m_content, m_hasContent);
    }
    m_detached = detached != 0;
    return TakeMessage(cms);
}

} // namespace hv::certstore
