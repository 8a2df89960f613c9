// Helpers shared by the library's sources.
#pragma once

#include "platform/certstore/certstore.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hv::certstore::detail {

constexpr DWORD kErrorInvalidPassword = 86; // the platform's "network password is not correct"

// Records the failure's description for the caller's error information and returns hr.
HRESULT Fail(HRESULT hr, const std::string& description);
// Also appends OpenSSL's first queued error text (and clears the queue).
HRESULT FailSsl(HRESULT hr, const std::string& description);
// A key's own failure (SetKeyFailure's codes) with its description.
HRESULT FailKey(HRESULT hr);

// Hands a value to the caller's out argument; E_POINTER when there is none.
template <class T> HRESULT PutValue(T value, T* out) {
    if (!out) return E_POINTER;
    *out = std::move(value);
    return S_OK;
}
// A flag in the library's own form (-1 for true).
inline HRESULT PutFlag(bool value, VARIANT_BOOL* out) {
    return PutValue<VARIANT_BOOL>(value ? VARIANT_TRUE : VARIANT_FALSE, out);
}
// Returns E_POINTER from the calling operation when its out argument is missing.
#define HV_OUT(p)                                                                                            \
    if (!(p)) return E_POINTER

// DER encoding of an OpenSSL object by its i2d function; "" when it does not encode.
template <class T> std::string DerOf(int (*encode)(const T*, unsigned char**), const T* object) {
    unsigned char* der = nullptr;
    const int n = encode(object, &der);
    if (n <= 0) return {};
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return bytes;
}

// Raw bytes of a byte-length string, and a byte-length string of raw bytes.
std::string Bytes(BSTR text);
HRESULT PutBytes(const std::string& bytes, BSTR* out);
// Text (UTF-8) of a string, and a string of text.
std::string Text(BSTR text);
HRESULT PutText(const std::string& text, BSTR* out);
// Hands a value out by its type: a flag in the library's form, text as a new string, anything
// else as it is.
inline HRESULT Put(bool value, VARIANT_BOOL* out) {
    return PutFlag(value, out);
}
inline HRESULT Put(const std::string& value, BSTR* out) {
    return PutText(value, out);
}
template <class T> HRESULT Put(const T& value, T* out) {
    return PutValue(value, out);
}
// Upper-case ASCII of a text (class identifiers, key container names).
std::string Upper(std::string_view s);
// Encoded input: DER bytes, or Base64 / PEM given as text (wide or narrow). "" when nothing
// decodes.
std::string DecodeInput(BSTR input);
// Encodes DER bytes: Base64 text with CRLF every 64 characters, or the bytes themselves.
HRESULT Encode(const std::string& der, LONG encoding, BSTR* out);
// What a memory BIO holds.
std::string BioBytes(BIO* bio);
std::string Base64(const std::string& bytes);
std::string Hex(const unsigned char* data, size_t n);

// Automation date (local time) of an ASN.1 time; false when it does not convert.
bool DateOfAsn1(const ASN1_TIME* time, DATE* out);
// Seconds since 1970 of an automation date read as local time.
bool UnixOfDate(DATE date, time_t* out);

// Certificates of a chain search: the user's and the machine's Root stores (trusted) and
// their CA and My stores (intermediates).
void TrustedAndIntermediates(std::vector<std::shared_ptr<Certificate>>& trusted,
                             std::vector<std::shared_ptr<Certificate>>& others);
// The same certificates ready for a verification: the trusted ones in a store, the others
// in a stack of untrusted ones (which borrows them from `others`). Empty when not `load`.
struct TrustSet {
    explicit TrustSet(bool load = true);
    ~TrustSet();
    TrustSet(const TrustSet&) = delete;
    TrustSet& operator=(const TrustSet&) = delete;
    std::vector<std::shared_ptr<Certificate>> trusted, others;
    X509_STORE* store = nullptr;
    STACK_OF(X509) * untrusted = nullptr;
};
// The certificate of the user's "My" store that has a key and matches `match`, or all of
// them with keys when `match` is null.
std::vector<std::shared_ptr<Certificate>> CertificatesWithKeys();

std::shared_ptr<Certificate> WrapX509(X509* cert); // takes a reference of its own
// Keys of the current user: folder, and the key linked to a thumbprint (null when none).
std::string KeyFolder(bool machine);
std::shared_ptr<PrivateKey> FindKey(const std::string& thumbprint);
std::string Thumbprint(X509* cert);
// Writes a file atomically with the given mode.
bool WriteFileAtomic(const std::string& path, const std::string& bytes, unsigned mode);
// Reads a file handed in by a caller: a regular file of at most kMaxInputFileBytes, never a
// link, device, FIFO or socket.
inline constexpr size_t kMaxInputFileBytes = 16u << 20;
bool ReadFile(const std::string& path, std::string& bytes);

// Key derivation a PKCS #12 file may ask for: each iteration count (its integrity check, the
// encryption of its certificates and of each key) at most kMaxPkcs12Iterations, far above
// what exporters write (2,000 to 600,000), and at most kMaxPkcs12TotalIterations in all.
inline constexpr uint64_t kMaxPkcs12Iterations = 10'000'000;
inline constexpr uint64_t kMaxPkcs12TotalIterations = 2 * kMaxPkcs12Iterations;
// What a PKCS #12 file gave: its first key, the certificate that key belongs to (none
// without a key) and its other certificates in order; freed with it.
struct Pkcs12Contents {
    Pkcs12Contents() = default;
    Pkcs12Contents(const Pkcs12Contents&) = delete;
    Pkcs12Contents& operator=(const Pkcs12Contents&) = delete;
    ~Pkcs12Contents();
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509) * others = nullptr;
};
enum class Pkcs12Open {
    kOpened,
    kRefused, // it asks for too much work: `refusal` says what
    kFailed,  // a wrong password or a broken file: OpenSSL's error queue says which
};
// Opens the file with the password within the ceilings, each encrypted part decrypted
// once; no count above them is ever derived.
Pkcs12Open OpenPkcs12(PKCS12* p12, const std::string& password, Pkcs12Contents* out, std::string* refusal);
// OpenSSL's legacy provider (DES, RC2) loaded once; false when it is not available.
bool LoadLegacyProvider();

// Chain verification (verification.cpp).
struct ChainStatusCode {
    LONG bit;
    HRESULT code;
};
// The chain status bit and the platform's result code of an OpenSSL verification error.
ChainStatusCode StatusOfVerifyError(int err);
// The status bits the given check flags decide.
LONG BitsDecidedBy(LONG checkFlags);
struct ChainProblem {
    int depth; // 0 the certificate itself, then its issuers
    LONG bit;
    HRESULT code;
    std::string text;
};
struct ChainVerdict {
    bool ok = false;
    HRESULT firstCode = S_OK;                        // the first problem the flags decide
    std::vector<std::shared_ptr<Certificate>> certs; // the end certificate first
    std::vector<LONG> status;                        // [0] whole chain, then one per element
    std::vector<std::string> errors;                 // [0] unused, then OpenSSL's first text
    std::vector<ChainProblem> problems;              // in the order found
};
// Verifies once against the stores' certificates and CRLs at `when` (0: now).
ChainVerdict VerifyChain(X509* cert, LONG checkFlags, DATE when);

} // namespace hv::certstore::detail
