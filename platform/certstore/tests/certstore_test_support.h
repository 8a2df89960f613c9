// What the library's tests and benchmarks share: a string freed with its holder, byte
// strings of raw bytes, and certificates made with OpenSSL.
#pragma once

#include "platform/certstore/certstore.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace hv::certstore::testing {

struct Owned {
    BSTR b = nullptr;
    Owned() = default;
    explicit Owned(BSTR s) : b(s) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { SysFreeString(b); }
};

inline BSTR BytesString(const std::string& bytes) {
    return SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size()));
}

// A self-signed version 3 certificate of the key, valid from an hour ago for `days`.
inline X509* MakeCertificate(EVP_PKEY* key, long serial, const std::string& commonName, long days = 1) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), days * 86400);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    return cert;
}

} // namespace hv::certstore::testing
