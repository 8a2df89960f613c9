/*
 * Hands out stores of CRLs, and certificate and CRL contexts that expose DER bytes beside the
 * OpenSSL object they hold. Each handle is entered in a set when it is made, and later calls look
 * it up there before reading through it. One mutex guards the three sets and the stores' reference
 * counts. A CRL context points into its store's bytes and so holds a reference on the store, which
 * can therefore outlive CertCloseStore.
 */
#include "platform/certstore/contexts.h"

#include "platform/certstore/certstore.h"
#include "platform/certstore/internal.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace hv::certstore {

struct StoreHandle {
    // One for the caller's handle plus one for each CRL context given out: with two contexts out
    // it is 3, and closing leaves 2.
    int refs = 1;
    std::vector<X509_CRL*> crls;
    // Runs parallel to crls: der[i] encodes crls[i]. Contexts point into these strings, so neither
    // vector may change once the store is registered.
    std::vector<std::string> der;
};

namespace {

struct CertContext : CERT_CONTEXT {
    X509* cert = nullptr;
    std::string der;
};

struct CrlContext : CRL_CONTEXT {
    size_t index = 0;
    X509_CRL* crl = nullptr;
};

// What was handed out and not yet freed, by kind: a handle freed twice, a pointer that never
// was one, or one of another kind is refused instead of freed.
std::mutex g_mutex;
std::set<const StoreHandle*> g_stores;
std::set<const CERT_CONTEXT*> g_certs;
std::set<const CRL_CONTEXT*> g_crls;

// Call with g_mutex held. The last reference unregisters the store before its memory goes.
void ReleaseStore(StoreHandle* store) {
    if (--store->refs > 0) return;
    g_stores.erase(store);
    for (X509_CRL* crl : store->crls)
        X509_CRL_free(crl);
    delete store;
}

} // namespace

HCERTSTORE NewStoreHandle(X509_CRL* const* crls, size_t count) {
    auto* store = new StoreHandle;
    for (size_t i = 0; i < count; ++i) {
        std::string der = detail::DerOf(i2d_X509_CRL, crls[i]);
        if (der.empty()) continue; // one that does not encode cannot be handed out
        // The store takes its own reference, which ReleaseStore drops; the caller keeps theirs.
        X509_CRL_up_ref(crls[i]);
        store->crls.push_back(crls[i]);
        store->der.push_back(std::move(der));
    }
    std::lock_guard lock(g_mutex);
    g_stores.insert(store);
    return store;
}

PCCERT_CONTEXT NewCertificateContext(X509* cert) {
    if (!cert) return nullptr;
    auto* context = new CertContext;
    context->der = detail::DerOf(i2d_X509, cert);
    // Encoding comes before the reference is taken, so this exit has only the context to delete.
    if (context->der.empty()) {
        delete context;
        return nullptr;
    }
    X509_up_ref(cert);
    context->cert = cert;
    context->dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    // Points into the context's own string, which must stay unchanged while the context lives.
    context->pbCertEncoded = reinterpret_cast<const BYTE*>(context->der.data());
    context->cbCertEncoded = static_cast<DWORD>(context->der.size());
    context->hCertStore = nullptr;
    std::lock_guard lock(g_mutex);
    g_certs.insert(context);
    return context;
}

X509* CertificateOfContext(PCCERT_CONTEXT context) {
    std::lock_guard lock(g_mutex);
    if (!context || !g_certs.count(context)) return nullptr;
    // The result is borrowed: no reference is added, and the context's own one ends when it is
    // freed. The cast relies on g_certs holding only CertContext objects.
    return static_cast<const CertContext*>(context)->cert;
}

BOOL CertCloseStore(HCERTSTORE store, DWORD) {
    std::lock_guard lock(g_mutex);
    if (!store || !g_stores.count(store)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    ReleaseStore(store);
    return TRUE;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
    if (!context) return TRUE;
    std::lock_guard lock(g_mutex);
    if (!g_certs.count(context)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    g_certs.erase(context);
    const auto* c = static_cast<const CertContext*>(context);
    X509_free(c->cert);
    delete c;
    return TRUE;
}

namespace {
// With the lock held.
BOOL FreeCrlLocked(PCCRL_CONTEXT context) {
    if (!context) return TRUE;
    if (!g_crls.count(context)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    g_crls.erase(context);
    const auto* c = static_cast<const CrlContext*>(context);
    X509_CRL_free(c->crl);
    // May delete the store, and with it the bytes pbCrlEncoded points to.
    ReleaseStore(c->hCertStore);
    delete c;
    return TRUE;
}

// This update not in the future and next update, when the CRL has one, not in the past.
bool TimeValid(X509_CRL* crl) {
    const ASN1_TIME* thisUpdate = X509_CRL_get0_lastUpdate(crl);
    const ASN1_TIME* nextUpdate = X509_CRL_get0_nextUpdate(crl);
    // X509_cmp_time gives 0 for a time it cannot read, so both tests turn such a CRL down.
    if (!thisUpdate || X509_cmp_time(thisUpdate, nullptr) >= 0) return false;
    return !nextUpdate || X509_cmp_time(nextUpdate, nullptr) > 0;
}
} // namespace

BOOL CertFreeCRLContext(PCCRL_CONTEXT context) {
    std::lock_guard lock(g_mutex);
    // g_mutex is not recursive, so code already holding it calls FreeCrlLocked directly.
    return FreeCrlLocked(context);
}

PCCRL_CONTEXT CertGetCRLFromStore(HCERTSTORE store, PCCERT_CONTEXT issuer, PCCRL_CONTEXT previous,
                                  DWORD* flags) {
    std::lock_guard lock(g_mutex);
    size_t start = 0;
    // The index must be read before previous is freed; after index 1 the search resumes at 2.
    if (previous && g_crls.count(previous)) start = static_cast<const CrlContext*>(previous)->index + 1;
    // Previous is consumed even when the call then fails. If it held the last reference, the store
    // is gone and the lookup below refuses it by address alone.
    FreeCrlLocked(previous);
    const DWORD known = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG;
    const bool issuerKnown = issuer && g_certs.count(issuer);
    // A signature check without an issuer is refused, which lets the loop use issuerCert there
    // without a null test.
    if (!store || !g_stores.count(store) || !flags || (*flags & ~known) || (issuer && !issuerKnown) ||
        (!issuer && (*flags & CERT_STORE_SIGNATURE_FLAG))) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    X509* issuerCert = issuerKnown ? static_cast<const CertContext*>(issuer)->cert : nullptr;
    for (size_t i = start; i < store->crls.size(); ++i) {
        X509_CRL* crl = store->crls[i];
        if (issuerCert && X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuerCert)) != 0)
            continue;
        // Flags name the checks wanted on entry and those that failed on return. A failed check
        // does not skip the CRL: with both set, a good signature on an expired CRL leaves only
        // CERT_STORE_TIME_VALIDITY_FLAG.
        if (*flags & CERT_STORE_SIGNATURE_FLAG) {
            EVP_PKEY* key = X509_get0_pubkey(issuerCert);
            if (key && X509_CRL_verify(crl, key) == 1) *flags &= ~CERT_STORE_SIGNATURE_FLAG;
            // A failed verification leaves entries in the thread's OpenSSL error queue, where
            // later calls could mistake them for their own.
            ERR_clear_error();
        }
        if ((*flags & CERT_STORE_TIME_VALIDITY_FLAG) && TimeValid(crl))
            *flags &= ~CERT_STORE_TIME_VALIDITY_FLAG;
        auto* context = new CrlContext;
        context->dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
        context->pbCrlEncoded = reinterpret_cast<const BYTE*>(store->der[i].data());
        context->cbCrlEncoded = static_cast<DWORD>(store->der[i].size());
        context->hCertStore = store;
        context->index = i;
        X509_CRL_up_ref(crl);
        context->crl = crl;
        ++store->refs;
        g_crls.insert(context);
        return context;
    }
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return nullptr;
}

} // namespace hv::certstore
