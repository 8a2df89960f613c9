// The platform's handles beside the library objects: a store's handle, a certificate's
// context and CRL contexts, and the CRL lookup in a store by issuer. Code written against
// the platform's own certificate calls (the document library's CRL check) takes these from
// a store and a certificate object and must free each one it is given.
#pragma once

#include "platform/win32/win32.h"

typedef struct x509_st X509;
typedef struct X509_crl_st X509_CRL;

namespace hv::certstore {

struct StoreHandle;
typedef StoreHandle* HCERTSTORE;

inline constexpr DWORD X509_ASN_ENCODING = 0x1;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x10000;

// CertGetCRLFromStore's checks: in, those to run; out, those that failed (a passed check
// clears its flag).
inline constexpr DWORD CERT_STORE_SIGNATURE_FLAG = 0x1;
inline constexpr DWORD CERT_STORE_TIME_VALIDITY_FLAG = 0x2;

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    const BYTE* pbCertEncoded; // DER
    DWORD cbCertEncoded;
    HCERTSTORE hCertStore; // the store it was taken from, or null
};
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

struct CRL_CONTEXT {
    DWORD dwCertEncodingType;
    const BYTE* pbCrlEncoded; // DER
    DWORD cbCrlEncoded;
    HCERTSTORE hCertStore;
};
typedef const CRL_CONTEXT* PCCRL_CONTEXT;

// A handle of the CRLs `crls` (up-referenced; the caller keeps its own), as a store holds
// them when the handle is taken. The library's own use (Store::get_StoreHandle).
HCERTSTORE NewStoreHandle(X509_CRL* const* crls, size_t count);
// A context of the certificate (up-referenced). The library's own use.
PCCERT_CONTEXT NewCertificateContext(X509* cert);
// The certificate of a context (not up-referenced), null for none.
X509* CertificateOfContext(PCCERT_CONTEXT context);

// Closes a store handle; CRL contexts taken from it keep it until they are freed.
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);
BOOL CertFreeCRLContext(PCCRL_CONTEXT context);

// The next CRL of `store` issued by `issuer` (by name; every CRL when `issuer` is null) after
// `previous` (freed by the call, also on failure; null to start). The checks `*flags` asks
// for run against the CRL found, and each that passes is cleared: the signature under the
// issuer's key, and the time (this update not in the future, next update not in the past).
// Null with the last error CRYPT_E_NOT_FOUND when there is no further CRL (the flags stay),
// E_INVALIDARG for other flags, no store or flags, or a signature check without an issuer.
PCCRL_CONTEXT CertGetCRLFromStore(HCERTSTORE store, PCCERT_CONTEXT issuer, PCCRL_CONTEXT previous,
                                  DWORD* flags);

} // namespace hv::certstore
