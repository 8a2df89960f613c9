// Smartcards and USB tokens that hold a user's certificate and private key, reached through
// a PKCS #11 module loaded by p11-kit. The layer shows the certificates of the inserted
// tokens to the certificate library the way a card reader's middleware would: each one sits
// in the library's smartcard store and in the user's personal store, with a key note that
// marks its private key as removable hardware, and the library's key loader gives an
// EVP_PKEY whose private operations run on the token (RSA, CKM_RSA_PKCS).
//
// Only the user-interface thread calls in; nothing here is locked.
#pragma once

#include <functional>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace hv::smartcard {

// The provider name written into key notes; the key loader answers only for it.
inline constexpr char kProviderName[] = "Halvorn PKCS#11 Token Provider";
// The p11-kit proxy: every module registered with p11-kit on this machine.
inline constexpr char kDefaultModulePath[] = "p11-kit-proxy.so";

// Asks for a token's user PIN before its key is used; false when the user refuses. Tokens
// with their own PIN pad (protected authentication path) log in without one.
using PinPrompt = std::function<bool(const std::string& tokenLabel, std::string& pin)>;
// Installs the prompt (an empty one removes it) and returns the previous one.
PinPrompt SetPinPrompt(PinPrompt prompt);

// Loads and initialises the module (a path, or a file name found the loader's way) and
// installs the certificate library's key loader. Loading another module closes the first;
// asking again for the module already open does nothing. False when it cannot be loaded.
bool Open(const std::string& modulePath);
// Finalises and unloads the module; keys handed out before stop working.
void Close();
bool IsOpen();

struct TokenCertificate {
    std::string der;               // the certificate's encoded bytes
    std::string thumbprint;        // SHA-1 of them, upper-case hexadecimal (the library's form)
    std::string tokenLabel;        // the token's label, blanks trimmed
    std::string objectLabel;       // CKA_LABEL
    std::vector<unsigned char> id; // CKA_ID, which links it with its key
};

// The X.509 certificates on every inserted token (no login needed: certificates are public
// objects). Empty when no module is open.
std::vector<TokenCertificate> ListCertificates();

// Shows the inserted tokens' certificates to the certificate library: writes each into the
// smartcard store ("My" and its "eToken" view) and the user's personal store, with its key
// note, and removes those of tokens that are gone. Returns the number shown, or -1 when the
// stores cannot be written.
int Publish();

// The certificate library's key loader: the key of the token certificate whose thumbprint
// is `container`, or null (a new reference otherwise).
EVP_PKEY* LoadKey(const std::string& container, const std::string& provider);

} // namespace hv::smartcard
