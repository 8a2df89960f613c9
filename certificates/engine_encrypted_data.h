// The certificate library's EncryptedData object as the protected-data engine uses it:
// content and a password secret in, an encrypted message out, and back. Here the message is
// CMS (RFC 5652) EnvelopedData with one password recipient (RFC 3211), DER, and for encoding
// type 0 its Base64 text; so `openssl cms -decrypt -pwri_password` reads it.
#pragma once

#include "platform/certstore/com.h"
#include "platform/win32/oleauto.h"
#include "platform/win32/win32.h"
#include "shared/core/byte_buffer.h"

#include <memory>

namespace hv::engine {

// Library-level failures of the encrypted-data object.
constexpr HRESULT kEncryptNoSecret = static_cast<HRESULT>(0x80880207u);  // no secret set
constexpr HRESULT kEncryptNoContent = static_cast<HRESULT>(0x80880208u); // nothing to encrypt
constexpr HRESULT kDecryptFailed = static_cast<HRESULT>(0x80880209u);    // wrong secret or bad message
constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x80880901u);     // algorithm or encoding

// The library's numbers.
enum : LONG {
    ALGORITHM_RC2 = 0,
    ALGORITHM_RC4 = 1,
    ALGORITHM_DES = 2,
    ALGORITHM_3DES = 3,
    ALGORITHM_AES = 4
};
enum : LONG {
    KEY_LENGTH_MAXIMUM = 0,
    KEY_LENGTH_40 = 1,
    KEY_LENGTH_56 = 2,
    KEY_LENGTH_128 = 3,
    KEY_LENGTH_192 = 4,
    KEY_LENGTH_256 = 5
};
enum : LONG { SECRET_PASSWORD = 0 };
enum : LONG { ENCODE_BASE64 = 0, ENCODE_BINARY = 1 };

// The message's algorithm: what Encrypt uses, and what Decrypt found.
struct EncryptedDataAlgorithm {
    LONG name = ALGORITHM_AES;
    LONG keyLength = KEY_LENGTH_MAXIMUM;
};

class EncryptedDataObject {
public:
    virtual ~EncryptedDataObject() = default;
    // Strings in and out are copies; out-strings belong to the caller (SysFreeString).
    virtual HRESULT PutContent(BSTR content) = 0;
    virtual HRESULT GetContent(BSTR* content) = 0;
    virtual HRESULT GetAlgorithm(EncryptedDataAlgorithm** algorithm) = 0;
    virtual HRESULT SetSecret(BSTR secret, LONG secretType) = 0;
    virtual HRESULT Encrypt(LONG encodingType, BSTR* message) = 0;
    virtual HRESULT Decrypt(BSTR message) = 0;
};

using EncryptedDataFactory = HRESULT (*)(std::shared_ptr<EncryptedDataObject>* out);
// Creates an EncryptedData object (the default factory, or the one a test installed).
HRESULT CreateEncryptedData(std::shared_ptr<EncryptedDataObject>* out);
// Replaces the factory (null restores the default); returns the previous one. For tests.
EncryptedDataFactory SetEncryptedDataFactory(EncryptedDataFactory factory);

} // namespace hv::engine
