// Opening a PKCS #12 file within the key derivation it may ask for: the file states its own
// iteration counts, so a small file could otherwise hold the caller for hours (2^31 - 1 MAC
// iterations take minutes). Each count is judged before anything is derived at it, and each
// encrypted part is decrypted once: what is inside is read from that one decryption.
#include "platform/certstore/internal.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cinttypes>
#include <cstdio>
#include <vector>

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

// The first key (plain or encrypted) and every X.509 certificate of some bags, in order, as
// the library's own PKCS #12 reader takes them; false when a bag does not decode or the key
// does not decrypt.
bool TakeBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* pass, EVP_PKEY** key, STACK_OF(X509) * certs,
              int depth) {
    if (depth > 8) return false; // refused by the count already
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag:
            if (*key) break;
            if (!(*key = EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag)))) return false;
            break;
        case NID_pkcs8ShroudedKeyBag: {
            if (*key) break;
            PKCS8_PRIV_KEY_INFO* info = PKCS12_decrypt_skey(bag, pass, -1);
            if (!info) return false;
            *key = EVP_PKCS82PKEY(info);
            PKCS8_PRIV_KEY_INFO_free(info);
            if (!*key) return false;
            break;
        }
        case NID_certBag: {
            if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
            X509* cert = PKCS12_SAFEBAG_get1_cert(bag);
            if (!cert || !sk_X509_push(certs, cert)) {
                X509_free(cert);
                return false;
            }
            break;
        }
        case NID_safeContentsBag:
            if (!TakeBags(PKCS12_SAFEBAG_get0_safes(bag), pass, key, certs, depth + 1)) return false;
            break;
        default:
            break;
        }
    }
    return true;
}

struct Safes {
    STACK_OF(PKCS7) * safes = nullptr;
    std::vector<STACK_OF(PKCS12_SAFEBAG)*> bags; // per safe; null for one not read (yet)
    ~Safes() {
        for (auto* b : bags)
            sk_PKCS12_SAFEBAG_pop_free(b, PKCS12_SAFEBAG_free);
        sk_PKCS7_pop_free(safes, PKCS7_free);
    }
};

} // namespace

Pkcs12Contents::~Pkcs12Contents() {
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(others, X509_free);
}

// The counts the file states in the clear (its integrity check, the encryption of each
// encrypted part, the keys of its plain parts) are judged before any derivation; the keys
// inside an encrypted part are judged once that part is decrypted, before any of them is.
// Each part is decrypted once and read from what that gave.
Pkcs12Open OpenPkcs12(PKCS12* p12, const std::string& password, Pkcs12Contents* out, std::string* refusal) {
    Budget budget;
    const auto refused = [&] {
        ERR_clear_error();
        *refusal = budget.refusal;
        return Pkcs12Open::kRefused;
    };
    const bool mac = PKCS12_mac_present(p12);
    if (mac) {
        const ASN1_INTEGER* iter = nullptr;
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12);
        if (!Count(&budget, iter, "integrity check")) return refused();
    }
    Safes parts;
    if (!(parts.safes = PKCS12_unpack_authsafes(p12))) return Pkcs12Open::kFailed;
    const int n = sk_PKCS7_num(parts.safes);
    parts.bags.assign(static_cast<size_t>(n), nullptr);
    for (int i = 0; i < n; ++i) {
        PKCS7* p7 = sk_PKCS7_value(parts.safes, i);
        switch (OBJ_obj2nid(p7->type)) {
        case NID_pkcs7_data:
            if (!(parts.bags[static_cast<size_t>(i)] = PKCS12_unpack_p7data(p7))) return Pkcs12Open::kFailed;
            if (!CountBags(&budget, parts.bags[static_cast<size_t>(i)], 0)) return refused();
            break;
        case NID_pkcs7_encrypted:
            if (!p7->d.encrypted || !p7->d.encrypted->enc_data || !p7->d.encrypted->enc_data->algorithm)
                return Pkcs12Open::kFailed;
            if (!CountAlgorithm(&budget, p7->d.encrypted->enc_data->algorithm, "certificates"))
                return refused();
            break;
        default: break;
        }
    }
    // As OpenSSL's own reader: a password needs the integrity check to match (a file without
    // one does not open with a password); an empty password may have been written as none
    // at all, and the integrity check, when there is one, tells which.
    const char* pass = password.c_str();
    if (password.empty()) {
        if (!mac || PKCS12_verify_mac(p12, nullptr, 0))
            pass = nullptr;
        else if (!PKCS12_verify_mac(p12, "", 0))
            return Pkcs12Open::kFailed;
    } else if (!PKCS12_verify_mac(p12, pass, -1)) {
        return Pkcs12Open::kFailed;
    }
    for (int i = 0; i < n; ++i) {
        PKCS7* p7 = sk_PKCS7_value(parts.safes, i);
        if (OBJ_obj2nid(p7->type) != NID_pkcs7_encrypted) continue;
        auto& bags = parts.bags[static_cast<size_t>(i)];
        if (!(bags = PKCS12_unpack_p7encdata(p7, pass, -1))) return Pkcs12Open::kFailed;
        if (!CountBags(&budget, bags, 0)) return refused();
    }
    STACK_OF(X509)* certs = sk_X509_new_null();
    if (!certs) return Pkcs12Open::kFailed;
    for (auto* bags : parts.bags) {
        if (bags && !TakeBags(bags, pass, &out->key, certs, 0)) {
            sk_X509_pop_free(certs, X509_free);
            return Pkcs12Open::kFailed;
        }
    }
    // The certificate is the first that the key belongs to; the others follow in order.
    out->others = sk_X509_new_null();
    while (X509* x = sk_X509_shift(certs)) {
        if (out->key && !out->cert) {
            ERR_set_mark();
            const bool match = X509_check_private_key(x, out->key) == 1;
            ERR_pop_to_mark();
            if (match) {
                out->cert = x;
                continue;
            }
        }
        if (!out->others || !sk_X509_push(out->others, x)) X509_free(x);
    }
    sk_X509_free(certs);
    return Pkcs12Open::kOpened;
}

} // namespace hv::certstore::detail
