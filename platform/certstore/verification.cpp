// One chain verification for a certificate's status and for chains: X509_verify_cert runs
// once over the stores' certificates and CRLs, every problem of every element is recorded,
// and only the checks asked for decide the verdict. Nothing is fetched from the network: a
// certificate without a CRL in the stores reports its revocation as unknown (offline).
#include "platform/certstore/internal.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace hv::certstore::detail {

namespace {

struct Mapping {
    LONG bit;
    HRESULT code;
};

constexpr HRESULT H(uint32_t v) {
    return static_cast<HRESULT>(v);
}

// Which chain status bits a check flag decides.
struct Decision {
    LONG flag;
    LONG bits;
};
constexpr Decision kDecisions[] = {
    {kCheckTrustedRoot, kTrustUntrustedRoot | kTrustPartialChain},
    {kCheckTimeValidity, kTrustNotTimeValid},
    // A signature whose issuer is not at hand cannot be checked, so it does not pass.
    {kCheckSignatureValidity, kTrustNotSignatureValid | kTrustPartialChain},
    {kCheckOnlineRevocation, kTrustRevoked | kTrustRevocationUnknown | kTrustOfflineRevocation},
    {kCheckOfflineRevocation, kTrustRevoked | kTrustRevocationUnknown | kTrustOfflineRevocation},
    {kCheckCompleteChain, kTrustPartialChain},
    {kCheckNameConstraints, kTrustNameConstraints},
    {kCheckBasicConstraints, kTrustInvalidBasicConstraints | kTrustWrongUsage},
    {kCheckNestedValidity, kTrustNotNested},
};

int g_findingsIndex = -1;

struct Findings {
    std::vector<ChainProblem> problems;
};

int Record(int ok, X509_STORE_CTX* ctx) {
    if (!ok) {
        auto* f = static_cast<Findings*>(X509_STORE_CTX_get_ex_data(ctx, g_findingsIndex));
        const int err = X509_STORE_CTX_get_error(ctx);
        const ChainStatusCode mapped = StatusOfVerifyError(err);
        if (f)
            f->problems.push_back({X509_STORE_CTX_get_error_depth(ctx), mapped.bit, mapped.code,
                                   X509_verify_cert_error_string(err)});
    }
    return 1; // keep going, so that every element gets its status
}

} // namespace

ChainStatusCode StatusOfVerifyError(int err) {
    switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return {kTrustNotTimeValid, H(0x800B0101)}; // CERT_E_EXPIRED
    case X509_V_ERR_CERT_REVOKED:
        return {kTrustRevoked, H(0x800B010C)}; // CERT_E_REVOKED
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
        return {kTrustNotSignatureValid, H(0x80096004)}; // TRUST_E_CERT_SIGNATURE
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
        return {kTrustWrongUsage, H(0x800B0110)}; // CERT_E_WRONG_USAGE
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
        return {kTrustUntrustedRoot, H(0x800B0109)}; // CERT_E_UNTRUSTEDROOT
    // A CRL that is missing, out of date or not signed by the issuer tells nothing.
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
        return {kTrustRevocationUnknown | kTrustOfflineRevocation,
                H(0x80092013)}; // CRYPT_E_REVOCATION_OFFLINE
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_INVALID_NON_CA:
    case X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED:
        return {kTrustInvalidBasicConstraints, H(0x80096019)}; // TRUST_E_BASIC_CONSTRAINTS
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
        return {kTrustNameConstraints, H(0x800B0114)}; // CERT_E_INVALID_NAME
    default:
        // Issuer not found, and whatever else keeps the chain from being complete.
        return {kTrustPartialChain, H(0x800B010A)}; // CERT_E_CHAINING
    }
}

LONG BitsDecidedBy(LONG checkFlags) {
    LONG bits = 0;
    for (const Decision& d : kDecisions)
        if (checkFlags & d.flag) bits |= d.bits;
    return bits;
}

ChainVerdict VerifyChain(X509* cert, LONG checkFlags, DATE when) {
    ChainVerdict verdict;
    verdict.status.assign(1, 0);
    verdict.errors.assign(1, "");
    if (g_findingsIndex < 0)
        g_findingsIndex = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    TrustSet trust;
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    Findings findings;
    if (!ctx || !X509_STORE_CTX_init(ctx, trust.store, cert, trust.untrusted)) {
        X509_STORE_CTX_free(ctx);
        verdict.status[0] = kTrustPartialChain;
        verdict.firstCode = H(0x800B010A);
        return verdict;
    }
    X509_STORE_CTX_set_ex_data(ctx, g_findingsIndex, &findings);
    X509_STORE_CTX_set_verify_cb(ctx, Record);
    unsigned long flags = 0;
    if (checkFlags & (kCheckOnlineRevocation | kCheckOfflineRevocation))
        flags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
    if (!(checkFlags & kCheckTimeValidity)) flags |= X509_V_FLAG_NO_CHECK_TIME;
    X509_STORE_CTX_set_flags(ctx, flags);
    time_t at = 0;
    if (when != 0 && UnixOfDate(when, &at)) X509_STORE_CTX_set_time(ctx, 0, at);
    X509_verify_cert(ctx);

    STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(ctx);
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
        verdict.certs.push_back(WrapX509(sk_X509_value(chain, i)));
        verdict.status.push_back(0);
        verdict.errors.push_back("");
    }
    // Nested validity is not OpenSSL's: each certificate's validity lies within its issuer's.
    for (int i = 0; chain && i + 1 < sk_X509_num(chain); ++i) {
        X509* child = sk_X509_value(chain, i);
        X509* issuer = sk_X509_value(chain, i + 1);
        if (ASN1_TIME_compare(X509_get0_notBefore(child), X509_get0_notBefore(issuer)) < 0 ||
            ASN1_TIME_compare(X509_get0_notAfter(child), X509_get0_notAfter(issuer)) > 0)
            findings.problems.push_back({i, kTrustNotNested, H(0x800B0102), "validity period not nested"});
    }
    sk_X509_pop_free(chain, X509_free);
    X509_STORE_CTX_free(ctx);
    ERR_clear_error();

    const LONG decided = BitsDecidedBy(checkFlags);
    for (const ChainProblem& p : findings.problems) {
        verdict.status[0] |= p.bit;
        const size_t row = static_cast<size_t>(p.depth) + 1;
        if (p.depth >= 0 && row < verdict.status.size()) {
            verdict.status[row] |= p.bit;
            if (verdict.errors[row].empty()) verdict.errors[row] = p.text;
        }
        if ((p.bit & decided) && verdict.firstCode == S_OK) verdict.firstCode = p.code;
    }
    verdict.problems = std::move(findings.problems);
    verdict.ok = verdict.firstCode == S_OK;
    return verdict;
}

} // namespace hv::certstore::detail
