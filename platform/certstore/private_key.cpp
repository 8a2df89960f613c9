// Private keys: kept in key files of the user's (or the machine's) key folder, or on a token
// that the token layer reaches.
#include "platform/certstore/internal.h"
#include "platform/files/changes.h"
#include "platform/files/locations.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace hv::certstore {
using namespace detail;

namespace {
// Reaches keys that have no file. While it is null, a PrivateKey with neither a key nor a path
// simply yields no key.
KeyLoader g_keyLoader = nullptr;
SecretPrompt g_secretPrompt;
// Kept per thread, so a failed load on one thread is not reported to a caller on another.
thread_local HRESULT t_keyFailure = S_OK;
} // namespace

void SetKeyLoader(KeyLoader loader) {
    g_keyLoader = loader;
}

// Hands back the replaced prompt, so a caller can install its own for a while and then restore the
// former one.
SecretPrompt SetSecretPrompt(SecretPrompt prompt) {
    SecretPrompt previous = std::move(g_secretPrompt);
    g_secretPrompt = std::move(prompt);
    return previous;
}

bool HaveSecretPrompt() {
    return static_cast<bool>(g_secretPrompt);
}

bool AskForSecret(const SecretRequest& request, std::string& secret) {
    if (!g_secretPrompt) return false;
    return g_secretPrompt(request, secret);
}

void SetKeyFailure(HRESULT code) {
    t_keyFailure = code;
}

// Reading the reason also resets it to S_OK, so each failure is reported once and does not colour
// a later, unrelated one.
HRESULT TakeKeyFailure() {
    const HRESULT code = t_keyFailure;
    t_keyFailure = S_OK;
    return code;
}

// A string does not wipe its memory when freed, so the password is overwritten first.
PrivateKey::~PrivateKey() {
    EVP_PKEY_free(key);
    OPENSSL_cleanse(protectWith.data(), protectWith.size());
}

namespace {
// What the passphrase callback hears back: whether it asked and whether the user cancelled.
struct PassphraseAsk {
    // Borrowed: it names the key in the prompt. The structure lives on the stack of
    // PrivateKey::Key for one read.
    const PrivateKey* key;
    bool asked = false;
    bool cancelled = false;
};

// OpenSSL's passphrase callback: only the secret prompt is asked, never the terminal.
int AskPassphrase(char* buffer, int size, int, void* context) {
    auto* ask = static_cast<PassphraseAsk*>(context);
    ask->asked = true;
    SecretRequest request;
    request.kind = SecretRequest::kKeyPassphrase;
    request.name = ask->key->subjectName.empty() ? ask->key->container : ask->key->subjectName;
    std::string secret;
    if (!AskForSecret(request, secret)) {
        ask->cancelled = true;
        // A negative length tells OpenSSL that there is no passphrase, so the read fails instead
        // of trying an empty one.
        return -1;
    }
    // OpenSSL takes the returned length and needs no terminator. A secret longer than its buffer
    // is cut to fit.
    const int n = static_cast<int>(std::min(secret.size(), static_cast<size_t>(size)));
    memcpy(buffer, secret.data(), static_cast<size_t>(n));
    OPENSSL_cleanse(secret.data(), secret.size());
    return n;
}
} // namespace

// Loads on first use and keeps the result; the object owns the key and callers must not free it. A
// failed load leaves key null, so the next call tries again and may prompt again.
EVP_PKEY* PrivateKey::Key() {
    if (!key && path.empty() && g_keyLoader) key = g_keyLoader(container, provider);
    if (!key && !path.empty()) {
        std::string pem;
        if (!ReadFile(path, pem)) return nullptr;
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        PassphraseAsk ask{this};
        key = PEM_read_bio_PrivateKey(bio, nullptr, AskPassphrase, &ask);
        BIO_free(bio);
        OPENSSL_cleanse(pem.data(), pem.size());
        ERR_clear_error();
        // The callback runs only for an encrypted file, so without a question no reason is
        // recorded. A cancelled prompt and a wrong passphrase are told apart here for
        // TakeKeyFailure.
        if (!key && ask.asked) SetKeyFailure(ask.cancelled ? kKeyPromptCancelled : kWrongKeyPassword);
    }
    return key;
}

// The answer comes from really loading the key, so this call may prompt for a passphrase.
HRESULT PrivateKey::IsAccessible(VARIANT_BOOL* out) {
    HV_OUT(out); // asked before the key is loaded
    return PutFlag(Key() != nullptr, out);
}
HRESULT PrivateKey::Open(BSTR containerName, BSTR, LONG, LONG, LONG storeLocation,
                         VARIANT_BOOL checkExistence) {
    const std::string name = Text(containerName);
    // Container names are thumbprints here: hex digits only, so they never leave the folder.
    if (name.empty() || name.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos)
        return Fail(E_INVALIDARG, "invalid key container name");
    const bool machineKey = storeLocation == kLocalMachineStore;
    const std::string file = KeyFolder(machineKey) + "/" + Upper(name) + ".pem";
    struct stat st;
    if (checkExistence && stat(file.c_str(), &st) != 0)
        return Fail(HResultFromWin32(ERROR_FILE_NOT_FOUND), "no such key container");
    // Everything that can fail comes before this point, so a failed Open keeps the former key.
    // Only the path is recorded now; Key() reads the file when the key is first needed.
    EVP_PKEY_free(key);
    key = nullptr;
    container = Upper(name);
    path = file;
    machine = machineKey;
    return S_OK;
}
// Keys without a file, such as those from the loader, are refused. The loaded copy is dropped only
// after the file is gone, so a failed removal leaves the object usable.
HRESULT PrivateKey::Delete() {
    if (path.empty()) return Fail(CAPICOM_E_NOT_SUPPORTED, "the key has no container");
    if (hv::locations::CheckDestructiveTarget(path) != ERROR_SUCCESS) return E_ACCESSDENIED;
    if (hv::files::RemoveFile(path) != ERROR_SUCCESS) return HResultFromWin32(ERROR_FILE_NOT_FOUND);
    EVP_PKEY_free(key);
    key = nullptr;
    return S_OK;
}

} // namespace hv::certstore
