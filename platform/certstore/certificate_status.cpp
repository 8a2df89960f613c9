// A certificate's status: its times, its signature and its chain to a trusted root.
#include "platform/certstore/internal.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace hv::certstore {
using namespace detail;

CertificateStatus::~CertificateStatus() {
    X509_free(cert);
}

namespace {
bool SignatureValid(X509* cert) {
    if (X509_check_issued(cert, cert) == X509_V_OK) {
        EVP_PKEY* own = X509_get0_pubkey(cert);
        return own && X509_verify(cert, own) == 1;
    }
    std::vector<std::shared_ptr<Certificate>> trusted, others;
    TrustedAndIntermediates(trusted, others);
    for (auto* list : {&trusted, &others})
        for (auto& c : *list)
            if (X509_check_issued(c->X509Cert(), cert) == X509_V_OK) {
                EVP_PKEY* pub = X509_get0_pubkey(c->X509Cert());
                if (pub && X509_verify(cert, pub) == 1) return true;
            }
    ERR_clear_error();
    return false;
}

bool ChainTrusted(X509* cert) {
    TrustSet trust;
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool ok = false;
    if (X509_STORE_CTX_init(ctx, trust.store, cert, trust.untrusted)) {
        X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_NO_CHECK_TIME);
        ok = X509_verify_cert(ctx) == 1;
    }
    X509_STORE_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}
} // namespace

HRESULT CertificateStatus::get_Result(VARIANT_BOOL* out) {
    HV_OUT(out);
    if (!cert) return Fail(CAPICOM_E_CERTIFICATE_NOT_INITIALIZED, "no certificate");
    bool ok = true;
    if (checkFlag & kCheckTimeValidity) {
        time_t when = time(nullptr);
        if (verificationTime != 0 && !UnixOfDate(verificationTime, &when)) ok = false;
        if (ok && (X509_cmp_time(X509_get0_notBefore(cert), &when) >= 0 ||
                   X509_cmp_time(X509_get0_notAfter(cert), &when) <= 0))
            ok = false;
    }
    if (ok && (checkFlag & kCheckSignatureValidity)) ok = SignatureValid(cert);
    if (ok && (checkFlag & kCheckTrustedRoot)) ok = ChainTrusted(cert);
    *out = ok ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}
HRESULT CertificateStatus::put_CheckFlag(LONG flags) {
    if (flags < 0 || flags > 511) return Fail(E_INVALIDARG, "invalid check flags");
    checkFlag = flags;
    return S_OK;
}
HRESULT CertificateStatus::EKU(std::shared_ptr<Eku>* out) {
    HV_OUT(out);
    if (!eku) eku = std::make_shared<Eku>();
    *out = eku;
    return S_OK;
}
HRESULT CertificateStatus::get_VerificationTime(DATE* out) {
    HV_OUT(out);
    if (verificationTime == 0) {
        time_t now = time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        SYSTEMTIME st{static_cast<WORD>(local.tm_year + 1900),
                      static_cast<WORD>(local.tm_mon + 1),
                      0,
                      static_cast<WORD>(local.tm_mday),
                      static_cast<WORD>(local.tm_hour),
                      static_cast<WORD>(local.tm_min),
                      static_cast<WORD>(local.tm_sec),
                      0};
        hv::com::SystemTimeToVariantTime(&st, out);
    } else {
        *out = verificationTime;
    }
    return S_OK;
}
HRESULT CertificateStatus::put_VerificationTime(DATE t) {
    verificationTime = t;
    return S_OK;
}
HRESULT CertificateStatus::put_UrlRetrievalTimeout(LONG seconds) {
    if (seconds < 0) return Fail(E_INVALIDARG, "negative timeout");
    urlTimeout = seconds;
    return S_OK;
}

} // namespace hv::certstore
