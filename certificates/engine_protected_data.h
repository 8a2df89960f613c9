// Content encrypted under a secret. The text operations always go to the certificate
// library's encrypted-data object; from format version 2 on, the byte-buffer operations keep
// content and secret here and encrypt them with the block cipher selector instead: plain
// ECB ciphertext with no header, whose algorithm, key length and version the caller keeps.
#pragma once

#include "certificates/cert_object.h"
#include "certificates/cert_pki.h"
#include "certificates/engine_block_cipher_selector.h"
#include "shared/core/byte_buffer.h"
#include "shared/core/option_record.h"

#include <string>

// HKEY_CURRENT_USER "Software\Pellory\Brevolt\Pentrel Intelligence": which format the
// byte-buffer operations write.
class CProtectedDataSettings : public COptionRecord {
public:
    // Formats the key path and sets the defaults; reads nothing.
    CProtectedDataSettings(HKEY root, const char* format, ...) __attribute__((format(printf, 3, 4)));
    ~CProtectedDataSettings() = default;

    LONG Exchange(HKEY key, BOOL save, BOOL defaultsOnly) override;

    std::string m_strDefParameters = "AES256"; // "KVX_DefParameters", kept but not interpreted
    DWORD m_nFormatVersion = 1;                // "KVX_FormatVersion"
};

inline constexpr const char kProtectedDataKey[] = "Software\\Pellory\\Brevolt\\Pentrel Intelligence";

class CProtectedData : public CPkiObject {
    // Copying shares the library object (and, through Assign, copies the engine's own state).
    HV_PKI_WRAPPER(CProtectedData, EncryptedData)

    // Creates the library object (a failure raises _com_error with its code), then loads the
    // settings record, writes it back and takes its format version.
    CProtectedData();
    HRESULT Create() override;

    // Library path.
    void SetContent(BSTR content);
    CPkiString GetContentText() const;
    CPkiAlgorithm GetAlgorithm() const;
    HRESULT SetSecret(const char* secret, LONG secretType);
    CPkiString Encrypt(LONG encodingType) const;

    // Byte-buffer operations: the built-in path from format version 2 on.
    void SetContentFromBuffer(const CByteBuffer& content);
    bool GetContent(CByteBuffer& out) const;
    HRESULT SetSecretFromBuffer(const CByteBuffer& secret, LONG secretType);
    bool EncryptToBuffer(LONG encodingType, CByteBuffer& out);
    // The format version is the stored data's, not this engine's.
    HRESULT Decrypt(BSTR message, LONG formatVersion);

    bool EncryptBuiltIn(CByteBuffer& out);
    HRESULT DecryptBuiltIn(BSTR message);
    // PBKDF2-HMAC-SHA-1, 1000 iterations, salt = input bytes 0..19, password = bytes 20..29,
    // into 256 bytes. False for an input shorter than 30 bytes.
    static bool DeriveSecret(const CByteBuffer& input, CByteBuffer& out);

    // Which selector cipher and key code a library algorithm and key length map to; false
    // when either has no mapping.
    static bool MapAlgorithm(LONG algorithm, LONG keyLength, int32_t& cipherType, int32_t& keyCode);

    LONG GetFormatVersion() const { return m_nFormatVersion; }

    // Set by the caller before using the built-in path.
    LONG m_nAlgorithm = -1; // the library's numbers: 0 RC2, 1 RC4, 2 DES, 3 Triple DES, 4 AES
    LONG m_nKeyLength = -1; // 0 maximum, 1 40, 2 56, 3 128, 4 192, 5 256 bits

private:
    bool PrepareSelector(CBlockCipherSelector& selector) const;

    CByteBuffer m_secret{0, true};
    CByteBuffer m_content{0, false};
    LONG m_nFormatVersion = 1;
    // The last decryption took the built-in path (stored data of version 2): its content is
    // what GetContent gives, whatever this engine's own version.
    bool m_bBuiltInContent = false;
};
