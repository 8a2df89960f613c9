// Test support: a SoftHSM2 token made on the fly inside the test's sandbox (its own config
// file and token folder), with RSA key pairs and certificates made by the openssl command
// line and put on the token with pkcs11-tool.
#pragma once

#include <string>

namespace hv::smartcard::testing {

inline constexpr char kSoftHsmModule[] = "/usr/lib/softhsm/libsofthsm2.so";

struct SoftCertificate {
    std::string certPem;    // the certificate, PEM
    std::string certDer;    // the certificate, DER file
    std::string keyPem;     // the private key, PEM (kept beside, for tests that need it)
    std::string thumbprint; // SHA-1 of the DER bytes, upper-case hexadecimal
};

class SoftToken {
public:
    // Empty when the machine has what a token needs; otherwise why not (for GTEST_SKIP).
    static std::string Missing();
    // Points SOFTHSM2_CONF at a config in the sandbox and initialises a token with this label
    // and user PIN. False when a tool fails.
    bool Init(const std::string& label = "HV Test Token", const std::string& pin = "4711");
    // Initialises a second token with this label beside `first` (same configuration, PIN and
    // working folder): two cards inserted at once.
    bool InitBeside(const SoftToken& first, const std::string& label);
    // Removes the whole token (the card taken out).
    bool Remove();
    // Makes a self-signed RSA certificate for `commonName` and writes it to the token under
    // the hexadecimal object id; with `withKey` also its private key under the same id.
    // `serial` is the certificate's serial number as openssl's -set_serial takes it (empty:
    // a small one of the token's own).
    bool AddCertificate(const std::string& commonName, const std::string& id, bool withKey,
                        SoftCertificate& out, const std::string& serial = std::string());
    // Writes an existing certificate (and its key when given) to the token under `id`.
    bool Write(const SoftCertificate& cert, const std::string& id, bool withKey);
    // Removes the token's objects with this id (the card "taken out" for one certificate).
    bool Delete(const std::string& id);

    const std::string& Pin() const { return m_pin; }
    const std::string& Label() const { return m_label; }

private:
    std::string m_dir, m_label, m_pin;
    int m_serial = 0;
};

} // namespace hv::smartcard::testing
