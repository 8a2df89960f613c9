/*
 * Puts RSA keys that stay on PKCS#11 tokens behind ordinary OpenSSL keys and mirrors the tokens'
 * certificates into certificate store folders. Open loads the p11-kit modules and registers
 * LoadKey as the store's key loader; Publish writes each listed certificate plus a note naming
 * this provider, and LoadKey later takes a certificate's thumbprint back to its token. The
 * EVP_PKEY it returns carries a TokenKey, whose session is logged in by Ready and Login only at
 * the first signature or decryption. The module list, the open flag, the generation and the count
 * of live keys per token are shared by all of this. Close ends the modules and raises the
 * generation, which cuts off keys that are still held elsewhere.
 */
#include "platform/smartcard/smartcard.h"

#include "platform/certstore/certstore.h"
#include "platform/files/changes.h"
#include "platform/files/locations.h"

#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hv::smartcard {
namespace {

std::vector<CK_FUNCTION_LIST*> g_modules;
// The path given to the last successful Open; empty also stands for "every registered module", so
// g_open must be checked along with it.
std::string g_path;
bool g_open = false;
unsigned g_generation = 0; // changes on every close, so older keys stop using old sessions
PinPrompt g_pinPrompt;     // only to hand back from SetPinPrompt

constexpr const char* kFilePrefix = hv::certstore::kTokenFilePrefix;

// PKCS#11 labels are fixed-width fields padded with blanks and not null-terminated, so the length
// has to come from the caller. A 32-byte label holding "CARD" and 28 blanks gives "CARD"; an
// all-blank label gives an empty string.
std::string Trim(const unsigned char* text, size_t n) {
    std::string s(reinterpret_cast<const char*>(text), n);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    return s;
}

std::string ThumbprintOf(const std::string& der) {
    return hv::certstore::ThumbprintOfEncoded(der);
}

// An open session closed on every path.
struct Session {
    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    // The session is read-only, as CKF_RW_SESSION is not asked for; PKCS#11 requires
    // CKF_SERIAL_SESSION on every open. A failed open shows only as h being CK_INVALID_HANDLE, so
    // callers test h before using it.
    Session(CK_FUNCTION_LIST* module, CK_SLOT_ID slot) : f(module) {
        if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK) h = CK_INVALID_HANDLE;
    }
    // A copy would close the same handle a second time.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (h != CK_INVALID_HANDLE) f->C_CloseSession(h);
    }
    // Hands the session to a new owner: the destructor then finds an invalid handle and leaves the
    // session open.
    CK_SESSION_HANDLE Release() {
        CK_SESSION_HANDLE r = h;
        h = CK_INVALID_HANDLE;
        return r;
    }
};

// Collects all matches in batches of 32; 70 objects arrive as 32, 32 and 6, and the next call
// reports 0 and ends the loop. A search that cannot start gives the same empty result as one
// without matches.
std::vector<CK_OBJECT_HANDLE> FindObjects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_ATTRIBUTE* tmpl,
                                          CK_ULONG count) {
    std::vector<CK_OBJECT_HANDLE> found;
    if (f->C_FindObjectsInit(s, tmpl, count) != CKR_OK) return found;
    CK_OBJECT_HANDLE batch[32];
    CK_ULONG n = 0;
    while (f->C_FindObjects(s, batch, 32, &n) == CKR_OK && n > 0)
        found.insert(found.end(), batch, batch + n);
    // A session can run one search at a time, so without this the next C_FindObjectsInit on it
    // would fail.
    f->C_FindObjectsFinal(s);
    return found;
}

// One attribute's bytes; false when the object lacks it or it is sensitive.
bool Attribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type,
               std::string& out) {
    // Asked twice: with a null buffer the module only reports the length, then the same call fills
    // a buffer of that size.
    CK_ATTRIBUTE a = {type, nullptr, 0};
    if (f->C_GetAttributeValue(s, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return false;
    out.assign(a.ulValueLen, '\0');
    a.pValue = out.data();
    return f->C_GetAttributeValue(s, o, &a, 1) == CKR_OK;
}

// Trust anchors and authority certificates (the system trust module lists the whole CA
// bundle as a token) are nobody's card certificate.
bool IsAuthority(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o) {
    std::string value;
    // An object without CKA_TRUSTED is not ruled out here; the category below is looked at next.
    if (Attribute(f, s, o, CKA_TRUSTED, value) && value.size() == sizeof(CK_BBOOL) && value[0] != 0)
        return true;
    CK_ULONG category = 0;
    // The value arrives as raw bytes in a string, so its size is checked and it is copied into a
    // CK_ULONG rather than read through a cast pointer. In PKCS#11 category 2 is an authority; a
    // certificate with no category counts as not being one.
    return Attribute(f, s, o, CKA_CERTIFICATE_CATEGORY, value) && value.size() == sizeof category &&
           (memcpy(&category, value.data(), sizeof category), category == 2);
}

struct Slot {
    CK_FUNCTION_LIST* module;
    CK_SLOT_ID id;
};

// Lists the slots with a token present over all loaded modules, afresh on each call, so cards put
// in or taken out since the last call are noticed. A module that fails is passed over and the
// others still count.
std::vector<Slot> SlotsWithTokens() {
    std::vector<Slot> slots;
    for (CK_FUNCTION_LIST* f : g_modules) {
        CK_ULONG n = 0;
        if (f->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n == 0) continue;
        std::vector<CK_SLOT_ID> ids(n);
        if (f->C_GetSlotList(CK_TRUE, ids.data(), &n) != CKR_OK) continue;
        // A token may have gone between the two calls, in which case n is now smaller and the tail
        // of ids was never filled. If one was added instead, the buffer is too small, the call
        // fails and the module is skipped this time.
        ids.resize(n);
        for (CK_SLOT_ID id : ids)
            slots.push_back({f, id});
    }
    return slots;
}

// ---- the token key behind an EVP_PKEY ------------------------------------------------------
// A key object holds a session of its own and finds its key object on the token when first
// used, after the login (private keys are private objects). While any key object of a token
// lives, the token stays logged in, so a PIN is asked once; the last one logs it out.
struct TokenKey {
    CK_FUNCTION_LIST* f;
    CK_SLOT_ID slot;
    CK_SESSION_HANDLE session;
    // CK_INVALID_HANDLE until Ready has found the private key; kept from then on.
    CK_OBJECT_HANDLE key;
    // The certificate's CKA_ID, which the private key on the token shares; Ready searches by it.
    std::string id;
    // The value of g_generation when the key was made. A key made at 0 stays dead after Close
    // raises it to 1, even if Open then succeeds again.
    unsigned generation;
};

// Live key objects per token.
std::map<std::pair<CK_FUNCTION_LIST*, CK_SLOT_ID>, int> g_keyObjects;

HRESULT Login(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, CK_SESSION_HANDLE s);

// Sorts out the errors that mean the card or its session is gone, whatever call met them; the rest
// become the caller's own result. Invalid and closed sessions belong here because removing a token
// ends its sessions.
HRESULT RemovedOr(CK_RV rv, HRESULT otherwise) {
    switch (rv) {
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_SLOT_ID_INVALID:
    case CKR_CRYPTOKI_NOT_INITIALIZED:
        return hv::certstore::kCardRemoved;
    default:
        return otherwise;
    }
}

// Logs in when the token is not logged in yet, then finds the key object.
HRESULT Ready(TokenKey& k) {
    CK_SESSION_INFO info;
    const CK_RV rv = k.f->C_GetSessionInfo(k.session, &info);
    if (rv != CKR_OK) return RemovedOr(rv, hv::certstore::kCardRemoved);
    // Login state belongs to the token, not to one session: if another key has logged in, this
    // session already reports a user state and no PIN is asked for. With a first key logged in, a
    // second key on the same card goes straight to the search below.
    if (info.state != CKS_RO_USER_FUNCTIONS && info.state != CKS_RW_USER_FUNCTIONS) {
        const HRESULT hr = Login(k.f, k.slot, k.session);
        if (FAILED(hr)) return hr;
    }
    // The search has to come after the login, since private objects are invisible before it.
    if (k.key != CK_INVALID_HANDLE) return S_OK;
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                           {CKA_KEY_TYPE, &keyType, sizeof keyType},
                           {CKA_ID, k.id.data(), k.id.size()}};
    const std::vector<CK_OBJECT_HANDLE> keys = FindObjects(k.f, k.session, tmpl, 3);
    if (keys.empty()) return static_cast<HRESULT>(0x8009000Du); // NTE_NO_KEY
    // Should several RSA keys carry the same identifier, the first one reported is used.
    k.key = keys.front();
    return S_OK;
}

// Set by TokenMethod, which therefore has to run before any ex data is read or written;
// WrapTokenKey calls it first.
int g_exIndex = -1;

// The RSA method calls are deprecated in OpenSSL 3 but remain the supported way to put a
// key whose private half never leaves a device behind an EVP_PKEY without an engine or a
// provider of our own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

TokenKey* KeyOf(const RSA* rsa) {
    auto* k = static_cast<TokenKey*>(RSA_get_ex_data(rsa, g_exIndex));
    // Every operation goes through this check, because after Close the function list and session
    // in an old TokenKey may no longer be used. Null here is reported as a removed card.
    return k && k->generation == g_generation && g_open ? k : nullptr;
}

// The token strips the padding itself with CKM_RSA_PKCS, so both names of PKCS #1 v1.5 padding
// lead to the same operation. The second exists only in some OpenSSL headers, hence the #ifdef.
bool PkcsOnePadding(int padding) {
    if (padding == RSA_PKCS1_PADDING) return true;
#ifdef RSA_PKCS1_NO_IMPLICIT_REJECT_PADDING
    if (padding == RSA_PKCS1_NO_IMPLICIT_REJECT_PADDING) return true;
#endif
    return false;
}

// Runs one private-key operation on the token; a failure of the login or of the token is
// left for the operation that needed the key to report.
int TokenOperation(bool sign, int flen, const unsigned char* from, unsigned char* to, RSA* rsa) {
    TokenKey* k = KeyOf(rsa);
    if (!k) {
        hv::certstore::SetKeyFailure(hv::certstore::kCardRemoved);
        return -1;
    }
    if (flen < 0) return -1;
    const HRESULT ready = Ready(*k);
    if (FAILED(ready)) {
        hv::certstore::SetKeyFailure(ready);
        return -1;
    }
    // The token applies or strips the PKCS #1 v1.5 padding. For a SHA-256 signature it gets the
    // 51-byte DigestInfo (19 bytes of prefix and 32 of digest), and a 2048-bit key returns 256
    // bytes.
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    // In: the room in the output buffer, which is the modulus size. Out: the bytes written, which
    // becomes the return value; for a decryption that is the shorter, unpadded length.
    CK_ULONG len = static_cast<CK_ULONG>(RSA_size(rsa));
    auto* input = const_cast<unsigned char*>(from);
    CK_RV rv =
        sign ? k->f->C_SignInit(k->session, &mech, k->key) : k->f->C_DecryptInit(k->session, &mech, k->key);
    if (rv == CKR_OK)
        rv = sign ? k->f->C_Sign(k->session, input, static_cast<CK_ULONG>(flen), to, &len)
                  : k->f->C_Decrypt(k->session, input, static_cast<CK_ULONG>(flen), to, &len);
    if (rv != CKR_OK) {
        // S_OK serves as "not a removal": only a vanished card is recorded as the key failure,
        // while other token errors just return -1.
        const HRESULT removed = RemovedOr(rv, S_OK);
        if (FAILED(removed)) hv::certstore::SetKeyFailure(removed);
        return -1;
    }
    return static_cast<int>(len);
}

int TokenDecrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    if (!PkcsOnePadding(padding)) return -1;
    return TokenOperation(false, flen, from, to, rsa);
}

int TokenSign(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    // OpenSSL does PSS padding itself and then asks for an unpadded operation, so such signatures
    // end here with -1; only PKCS #1 v1.5 signing reaches the token.
    if (padding != RSA_PKCS1_PADDING) return -1;
    return TokenOperation(true, flen, from, to, rsa);
}

// Runs when OpenSSL frees the RSA object and undoes what WrapTokenKey set up: the count, the
// session and the TokenKey. With two keys on a token the first release takes the count from 2 to 1
// and leaves the login; the second reaches 0 and logs out.
int TokenFinish(RSA* rsa) {
    auto* k = static_cast<TokenKey*>(RSA_get_ex_data(rsa, g_exIndex));
    if (k) {
        // After a Close the modules are finalized and the counts cleared, so an older key frees
        // only its own memory and makes no token call.
        if (k->generation == g_generation && g_open) {
            auto it = g_keyObjects.find({k->f, k->slot});
            const bool last = it != g_keyObjects.end() && --it->second <= 0;
            if (it != g_keyObjects.end() && last) g_keyObjects.erase(it);
            // The logout needs an open session, so it comes before the close.
            if (last) k->f->C_Logout(k->session);
            k->f->C_CloseSession(k->session);
        }
        delete k;
        RSA_set_ex_data(rsa, g_exIndex, nullptr);
    }
    // The method is a copy of OpenSSL's software one, whose own finish still has to free what it
    // cached for public-key operations.
    if (auto base = RSA_meth_get_finish(RSA_PKCS1_OpenSSL())) return base(rsa);
    return 1;
}

// Built once, on the first wrapped key, and then shared by all of them. Only the private
// operations and the finish are replaced; encryption and verification with the public key stay in
// software.
RSA_METHOD* TokenMethod() {
    static RSA_METHOD* method = [] {
        g_exIndex = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        RSA_METHOD* m = RSA_meth_dup(RSA_PKCS1_OpenSSL());
        if (!m) return m;
        RSA_meth_set1_name(m, kProviderName);
        RSA_meth_set_priv_dec(m, TokenDecrypt);
        RSA_meth_set_priv_enc(m, TokenSign);
        RSA_meth_set_finish(m, TokenFinish);
        return m;
    }();
    return method;
}

// Builds a key from the certificate's public modulus and exponent, with no private exponent, plus
// a heap copy of ref that TokenFinish deletes. Null for a certificate that does not parse or whose
// key is not RSA.
EVP_PKEY* WrapTokenKey(const std::string& der, const TokenKey& ref) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) return nullptr;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY* pub = X509_get0_pubkey(cert);
    // n and e come back as new numbers that this function owns, so they outlive the certificate
    // freed below; pub is only borrowed from it.
    const bool haveKey = pub && EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA &&
                         EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_N, &n) &&
                         EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_E, &e);
    X509_free(cert);
    RSA_METHOD* method = TokenMethod();
    RSA* rsa = haveKey && method ? RSA_new() : nullptr;
    // RSA_set0_key takes over n and e only when it succeeds, and it is the last step tried, so on
    // this path both are still ours to free. The free calls accept null, which covers a failure at
    // any earlier step.
    if (!rsa || !RSA_set_method(rsa, method) || !RSA_set0_key(rsa, n, e, nullptr)) {
        RSA_free(rsa);
        BN_free(n);
        BN_free(e);
        return nullptr;
    }
    RSA_set_ex_data(rsa, g_exIndex, new TokenKey(ref));
    // Has to go with the ex data set above: TokenFinish takes one off for each RSA object that
    // carries a TokenKey.
    ++g_keyObjects[{ref.f, ref.slot}];
    EVP_PKEY* key = EVP_PKEY_new();
    if (!key || !EVP_PKEY_assign_RSA(key, rsa)) {
        EVP_PKEY_free(key);
        RSA_free(rsa); // its finish closes the session
        return nullptr;
    }
    return key;
}
#pragma GCC diagnostic pop

// The PIN is asked for only here, kept until C_Login and wiped at once; a locked PIN is never
// asked for, and a wrong one is not tried again.
HRESULT Login(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, CK_SESSION_HANDLE s) {
    CK_TOKEN_INFO info;
    const CK_RV got = f->C_GetTokenInfo(slot, &info);
    if (got != CKR_OK) return RemovedOr(got, hv::certstore::kCardRemoved);
    // A token that needs no login is usable at once, without a prompt.
    if (!(info.flags & CKF_LOGIN_REQUIRED)) return S_OK;
    if (info.flags & CKF_USER_PIN_LOCKED) return hv::certstore::kPinLocked;
    CK_RV rv;
    if (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) {
        // The PIN is entered on the reader's own keypad; a null PIN tells the module to use it.
        rv = f->C_Login(s, CKU_USER, nullptr, 0);
    } else {
        hv::certstore::SecretRequest request;
        request.kind = hv::certstore::SecretRequest::kTokenPin;
        request.name = Trim(info.label, sizeof info.label);
        // Passes on just the two warnings about few or final tries, so the prompt can tell the
        // user what a wrong PIN would cost.
        request.flags = static_cast<unsigned>(info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY));
        std::string pin;
        const bool given = hv::certstore::AskForSecret(request, pin);
        // A dismissed prompt is turned into the code a cancelled keypad entry gives, so both end
        // as kCancelledByUser and C_Login is never called, which uses up no try.
        rv = given ? f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size())
                   : CKR_FUNCTION_CANCELED;
        OPENSSL_cleanse(pin.data(), pin.size());
    }
    switch (rv) {
    case CKR_OK:
    // Another session of this application logged in first, which serves this one as well.
    case CKR_USER_ALREADY_LOGGED_IN:
        return S_OK;
    case CKR_FUNCTION_CANCELED:
        return hv::certstore::kCancelledByUser;
    case CKR_PIN_LOCKED:
        return hv::certstore::kPinLocked;
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
        return hv::certstore::kWrongPin;
    default:
        return RemovedOr(rv, hv::certstore::kWrongPin);
    }
}

// ---- files -------------------------------------------------------------------------------
std::string KeyNoteFolder() {
    return hv::locations::UserConfigDir() + "/certstore/keys";
}

bool WriteFileAtomic(const std::string& path, const std::string& bytes) {
    return hv::files::ReplaceFileContents(path, bytes, 0600, hv::files::ReplaceMode::Exactly) ==
           ERROR_SUCCESS;
}

// True only if the file could be read to its end and matches. The final n tells the end (0) from a
// read error (-1), so a partly read file never counts as equal; a symbolic link is refused by
// O_NOFOLLOW and counts as different.
bool SameFile(const std::string& path, const std::string& bytes) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    std::string have;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        have.append(buf, static_cast<size_t>(n));
    close(fd);
    return n == 0 && have == bytes;
}

// Leaves a file with the right contents untouched, so publishing again with the same cards
// rewrites nothing.
bool Put(const std::string& path, const std::string& bytes) {
    return SameFile(path, bytes) || WriteFileAtomic(path, bytes);
}

// Removes what an earlier publication left for tokens that are no longer there.
void RemoveStale(const std::string& folder, const std::vector<std::string>& keep) {
    DIR* d = opendir(folder.c_str());
    if (!d) return;
    // Names are gathered first and deleted after closedir, so the folder does not change while it
    // is being read.
    std::vector<std::string> gone;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind(kFilePrefix, 0) != 0 || name.size() < 5 || name.substr(name.size() - 4) != ".cer")
            continue;
        const std::string thumb = name.substr(strlen(kFilePrefix), name.size() - strlen(kFilePrefix) - 4);
        if (std::find(keep.begin(), keep.end(), thumb) == keep.end()) gone.push_back(thumb);
    }
    closedir(d);
    for (const std::string& thumb : gone) {
        const std::string path = folder + "/" + kFilePrefix + thumb + ".cer";
        hv::files::RemoveFile(path);
        // The key note goes with the certificate, or it would go on pointing to a token that is
        // absent.
        hv::files::RemoveFile(KeyNoteFolder() + "/" + thumb + ".info");
    }
}

} // namespace

// Installs the prompt as the store's secret prompt and returns the one before, so a caller can put
// it back later. An empty prompt clears the store's prompt.
PinPrompt SetPinPrompt(PinPrompt prompt) {
    PinPrompt previous = std::move(g_pinPrompt);
    g_pinPrompt = std::move(prompt);
    if (!g_pinPrompt) {
        hv::certstore::SetSecretPrompt(nullptr);
        return previous;
    }
    hv::certstore::SetSecretPrompt(
        [pin = g_pinPrompt](const hv::certstore::SecretRequest& request, std::string& secret) {
            // Requests for other kinds of secret are declined, as this prompt only knows how to
            // ask for a token PIN.
            return request.kind == hv::certstore::SecretRequest::kTokenPin && pin(request.name, secret);
        });
    return previous;
}

bool Open(const std::string& modulePath) {
    if (g_open && modulePath == g_path) return true;
    // The old modules go before the new ones load, so an Open that fails leaves nothing open
    // rather than the previous modules.
    Close();
    if (modulePath.empty()) {
        // Every module registered with p11-kit.
        CK_FUNCTION_LIST** all = p11_kit_modules_load_and_initialize(0);
        if (!all) return false;
        for (CK_FUNCTION_LIST** m = all; *m; ++m)
            g_modules.push_back(*m);
        // Only the array is freed; the modules stay loaded in g_modules until Close finalizes and
        // releases each one.
        free(all);
    } else {
        CK_FUNCTION_LIST* module = p11_kit_module_load(modulePath.c_str(), 0);
        if (!module) return false;
        if (p11_kit_module_initialize(module) != CKR_OK) {
            p11_kit_module_release(module);
            return false;
        }
        g_modules.push_back(module);
    }
    g_path = modulePath;
    g_open = true;
    // Close does not take the loader back, so LoadKey can still be called afterwards and checks
    // g_open itself.
    hv::certstore::SetKeyLoader(&LoadKey);
    return true;
}

void Close() {
    if (!g_open) return;
    // g_keyObjects knows the token but not the keys' sessions, so a short-lived session is opened
    // for the logout, which then holds for all sessions on that token. This has to happen while
    // the modules are still initialized.
    for (const auto& [token, count] : g_keyObjects) {
        (void)count;
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        if (token.first->C_OpenSession(token.second, CKF_SERIAL_SESSION, nullptr, nullptr, &session) ==
            CKR_OK) {
            token.first->C_Logout(session);
            token.first->C_CloseSession(session);
        }
    }
    g_keyObjects.clear();
    for (CK_FUNCTION_LIST* m : g_modules) {
        p11_kit_module_finalize(m);
        p11_kit_module_release(m);
    }
    g_modules.clear();
    g_open = false;
    g_path.clear();
    // Keys handed out earlier can outlive this call; the new number makes KeyOf refuse them and
    // TokenFinish leave their sessions alone.
    ++g_generation;
}

bool IsOpen() {
    return g_open;
}

// Reads without a login, so it never asks for a PIN. A token that cannot be read or opened is
// skipped, as is a certificate without a value; a missing identifier or label is tolerated.
std::vector<TokenCertificate> ListCertificates() {
    std::vector<TokenCertificate> result;
    for (const Slot& slot : SlotsWithTokens()) {
        CK_TOKEN_INFO info;
        if (slot.module->C_GetTokenInfo(slot.id, &info) != CKR_OK) continue;
        Session s(slot.module, slot.id);
        if (s.h == CK_INVALID_HANDLE) continue;
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_CERTIFICATE_TYPE, &type, sizeof type}};
        for (CK_OBJECT_HANDLE o : FindObjects(slot.module, s.h, tmpl, 2)) {
            if (IsAuthority(slot.module, s.h, o)) continue;
            TokenCertificate c;
            if (!Attribute(slot.module, s.h, o, CKA_VALUE, c.der) || c.der.empty()) continue;
            std::string id;
            Attribute(slot.module, s.h, o, CKA_ID, id);
            c.id.assign(id.begin(), id.end());
            Attribute(slot.module, s.h, o, CKA_LABEL, c.objectLabel);
            c.tokenLabel = Trim(info.label, sizeof info.label);
            c.thumbprint = ThumbprintOf(c.der);
            result.push_back(std::move(c));
        }
    }
    return result;
}

// Returns the number of distinct certificates published, or -1 as soon as a folder or file cannot
// be written. With no token present it returns 0 and clears out what earlier runs published.
int Publish() {
    using namespace hv::certstore;
    // Each certificate is written to all three folders, under the same file name.
    const std::string folders[] = {StoreFolder(kSmartCardUserStore, "My"),
                                   StoreFolder(kSmartCardUserStore, "eToken"),
                                   StoreFolder(kCurrentUserStore, "My")};
    for (const std::string& folder : folders)
        if (folder.empty() || !hv::locations::EnsureDirectory(folder, 0700)) return -1;
    if (!hv::locations::EnsureDirectory(KeyNoteFolder(), 0700)) return -1;

    std::vector<std::string> shown;
    int count = 0;
    for (const TokenCertificate& c : ListCertificates()) {
        // The same certificate may be seen through two modules or slots; it is written and counted
        // once.
        if (std::find(shown.begin(), shown.end(), c.thumbprint) != shown.end()) continue;
        shown.push_back(c.thumbprint);
        for (const std::string& folder : folders)
            if (!Put(folder + "/" + kFilePrefix + c.thumbprint + ".cer", c.der)) return -1;
        // A certificate without an identifier has nothing that links it to a key; one whose
        // key also lives in a key file keeps that key (the library prefers the file).
        struct stat st;
        // The note is what names this provider for the certificate's key.
        if (!c.id.empty() && stat((KeyNoteFolder() + "/" + c.thumbprint + ".pem").c_str(), &st) != 0) {
            const std::string note = std::string("provider=") + kProviderName + "\nremovable=1\nhardware=1\n";
            if (!Put(KeyNoteFolder() + "/" + c.thumbprint + ".info", note)) return -1;
        }
        ++count;
    }
    // Comes last, once everything current is in place; an early return above leaves older files as
    // they were.
    for (const std::string& folder : folders)
        RemoveStale(folder, shown);
    return count;
}

// container is a certificate thumbprint, matched by computing that of each certificate on each
// token. The first token that has it with a non-empty identifier decides the result, even if
// wrapping then fails. Null also when closed or for another provider.
EVP_PKEY* LoadKey(const std::string& container, const std::string& provider) {
    if (!g_open || provider != kProviderName) return nullptr;
    for (const Slot& slot : SlotsWithTokens()) {
        CK_FUNCTION_LIST* f = slot.module;
        Session s(f, slot.id);
        if (s.h == CK_INVALID_HANDLE) continue;
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
        CK_ATTRIBUTE certTmpl[] = {{CKA_CLASS, &certClass, sizeof certClass}};
        std::string der, id;
        for (CK_OBJECT_HANDLE o : FindObjects(f, s.h, certTmpl, 1)) {
            std::string value;
            if (Attribute(f, s.h, o, CKA_VALUE, value) && ThumbprintOf(value) == container &&
                Attribute(f, s.h, o, CKA_ID, id) && !id.empty()) {
                // Set only when value, thumbprint and identifier all fit, so an empty der means
                // this token does not have the certificate.
                der = std::move(value);
                break;
            }
        }
        if (der.empty()) continue;
        // No login here: the key object logs in when it is first used.
        EVP_PKEY* key = WrapTokenKey(der, TokenKey{f, slot.id, s.h, CK_INVALID_HANDLE, id, g_generation});
        if (key) s.Release(); // the key owns the session now
        // Clears what the attempt left in OpenSSL's error queue, so a later caller does not take
        // it for an error of its own.
        ERR_clear_error();
        return key;
    }
    return nullptr;
}

} // namespace hv::smartcard
