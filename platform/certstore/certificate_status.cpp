// A certificate's status: its times, its signature and its chain to a trusted root.
#include "platform/certstore/internal.h"

#include <ctime>

namespace hv::certstore {
using namespace detail;

// Releases the reference IsValid took; a status that never got a certificate holds null, which
// X509_free accepts.
CertificateStatus::~CertificateStatus() {
    X509_free(cert);
}

HRESULT CertificateStatus::get_Result(VARIANT_BOOL* out) {
    HV_OUT(out);
    if (!cert) return Fail(CAPICOM_E_CERTIFICATE_NOT_INITIALIZED, "no certificate");
    // The chain is checked anew on each call with the current flags and time, so changing either
    // affects the next read. A bad chain is still S_OK: out says false and the last error holds
    // the first code.
    const ChainVerdict verdict = VerifyChain(cert, checkFlag, verificationTime);
    if (!verdict.ok) SetLastError(static_cast<DWORD>(verdict.firstCode));
    *out = verdict.ok ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}
HRESULT CertificateStatus::put_CheckFlag(LONG flags) {
    // 511 is 0x1FF, the nine lowest bits, so 512 is refused and the former flags stay.
    if (flags < 0 || flags > 511) return Fail(E_INVALIDARG, "invalid check flags");
    checkFlag = flags;
    return S_OK;
}
HRESULT CertificateStatus::EKU(std::shared_ptr<Eku>* out) {
    HV_OUT(out);
    // Created on first use and then kept, so what a caller sets on it is still there on the next
    // call.
    if (!eku) eku = std::make_shared<Eku>();
    *out = eku;
    return S_OK;
}
HRESULT CertificateStatus::get_VerificationTime(DATE* out) {
    HV_OUT(out);
    // Zero stands for "not set": the current local time is returned but not stored, so a later
    // call gives a later time.
    if (verificationTime == 0) {
        time_t now = time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        // tm counts years from 1900 and months from 0, so March 2024 arrives as 124 and 2 and
        // becomes 2024 and 3.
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
