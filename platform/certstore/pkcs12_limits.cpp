// How much key derivation a PKCS #12 file asks for, read before any derivation is done: the
// file states its own iteration counts, so a small file could otherwise hold the caller for
// hours (2^31 - 1 MAC iterations take minutes).
#include "platform/certstore/internal.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cinttypes>
#include <cstdio>

namespace hv::certstore::detail {
namespace {

struct Budget {
    uint64_t total = 0;
    std::string refusal; // why the file is refused; empty while it is not
};

bool Count(Budget* budget, uint64_t n, const char* what) {
    if (n > kMaxPkcs12Iterations) {
        char text[200];
        snprintf(text, sizeof text,
                 "the PKCS #12 file asks for %" PRIu64 " key derivation iterations for its %s (at most %" PRIu64
                 " are done)",
                 n, what, kMaxPkcs12Iterations);
        budget->refusal = text;
        return false;
    }
    budget->total += n;
    if (budget->total > kMaxPkcs12TotalIterations) {
        budget->refusal = "the PKCS #12 file asks for more key derivation iterations in all than are done";
        return false;
    }
    return true;
}

bool Count(Budget* budget, const ASN1_INTEGER* iter, const char* what) {
    uint64_t n = 1; // an absent count is 1
    if (iter && !ASN1_INTEGER_get_uint64(&n, iter)) {
        ERR_clear_error();
        // Negative, or past 64 bits.
        int64_t negative = 0;
        if (ASN1_INTEGER_get_int64(&negative, iter)) {
            budget->refusal = std::string("the PKCS #12 file states an invalid iteration count for its ") + what;
            return false;
        }
        n = UINT64_MAX;
    }
    return Count(budget, n, what);
}

// An encryption algorithm of the file (password-based, old style or PBES2).
bool CountAlgorithm(Budget* budget, const X509_ALGOR* alg, const char* what) {
    const ASN1_TYPE* param = alg->parameter;
    if (!param || param->type != V_ASN1_SEQUENCE) {
        budget->refusal = std::string("the PKCS #12 file has no parameters for the encryption of its ") + what;
        return false;
    }
    bool ok = false;
    if (OBJ_obj2nid(alg->algorithm) == NID_pbes2) {
        PBE2PARAM* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), param));
        if (pbe2 && pbe2->keyfunc && pbe2->keyfunc->parameter &&
            pbe2->keyfunc->parameter->type == V_ASN1_SEQUENCE) {
            const int kdf = OBJ_obj2nid(pbe2->keyfunc->algorithm);
            if (kdf == NID_id_pbkdf2) {
                PBKDF2PARAM* kdp = static_cast<PBKDF2PARAM*>(
                    ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
                ok = kdp && Count(budget, kdp->iter, what);
                PBKDF2PARAM_free(kdp);
            } else if (kdf == NID_id_scrypt) {
                SCRYPT_PARAMS* sp = static_cast<SCRYPT_PARAMS*>(
                    ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter));
                uint64_t n = 0, r = 0, p = 0;
                // Its work grows with N * r * p: counted as that many iterations.
                if (sp && ASN1_INTEGER_get_uint64(&n, sp->costParameter) &&
                    ASN1_INTEGER_get_uint64(&r, sp->blockSize) &&
                    ASN1_INTEGER_get_uint64(&p, sp->parallelizationParameter)) {
                    uint64_t work = 0;
                    if (__builtin_mul_overflow(n, r, &work) || __builtin_mul_overflow(work, p, &work))
                        work = UINT64_MAX;
                    ok = Count(budget, work, what);
                }
                SCRYPT_PARAMS_free(sp);
            }
        }
        PBE2PARAM_free(pbe2);
    } else {
        PBEPARAM* pbe = static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), param));
        ok = pbe && Count(budget, pbe->iter, what);
        PBEPARAM_free(pbe);
    }
    if (!ok && budget->refusal.empty())
        budget->refusal = std::string("the PKCS #12 file has unreadable parameters for the encryption of its ") + what;
    return ok;
}

bool CountBags(Budget* budget, const STACK_OF(PKCS12_SAFEBAG)* bags, int depth) {
    if (depth > 8) {
        budget->refusal = "the PKCS #12 file nests its contents too deeply";
        return false;
    }
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_pkcs8ShroudedKeyBag: {
            const X509_ALGOR* alg = nullptr;
            X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
            if (!alg || !CountAlgorithm(budget, alg, "key")) return false;
            break;
        }
        case NID_safeContentsBag:
            if (!CountBags(budget, PKCS12_SAFEBAG_get0_safes(bag), depth + 1)) return false;
            break;
        default: break;
        }
    }
    return true;
}

} // namespace

std::string Pkcs12WorkRefusal(const PKCS12* p12, const std::string& password) {
    Budget budget;
    if (PKCS12_mac_present(p12)) {
        const ASN1_INTEGER* iter = nullptr;
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12);
        if (!Count(&budget, iter, "integrity check")) return budget.refusal;
    }
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    if (!safes) {
        ERR_clear_error();
        return {}; // the parser refuses it itself, without deriving a key for it
    }
    for (int i = 0; budget.refusal.empty() && i < sk_PKCS7_num(safes); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        switch (OBJ_obj2nid(p7->type)) {
        case NID_pkcs7_data: bags = PKCS12_unpack_p7data(p7); break;
        case NID_pkcs7_encrypted:
            // Its own count first; then its bags, which can only be seen decrypted.
            if (!p7->d.encrypted || !p7->d.encrypted->enc_data || !p7->d.encrypted->enc_data->algorithm) break;
            if (!CountAlgorithm(&budget, p7->d.encrypted->enc_data->algorithm, "certificates")) break;
            bags = PKCS12_unpack_p7encdata(p7, password.c_str(), -1);
            if (!bags && password.empty()) bags = PKCS12_unpack_p7encdata(p7, nullptr, 0);
            break;
        default: break;
        }
        if (bags) CountBags(&budget, bags, 0);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    ERR_clear_error();
    return budget.refusal;
}

} // namespace hv::certstore::detail
