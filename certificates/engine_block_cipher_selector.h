// The built-in encryption of the protected-data engine: one of ten block-cipher settings
// chosen by number, in ECB mode over whole blocks, with a key taken from a key buffer by a
// key-length code; and a PBKDF2 derivation into 256 bytes. The ciphers are Crypto++'s.
#pragma once

#include "shared/core/byte_buffer.h"

#include <cstdint>

// Cipher types, as stored beside built-in protected data.
enum : int32_t {
    BCS_DES = 0,
    BCS_DES_EDE3 = 1,
    BCS_RC2 = 2, // effective key length 1024 bits
    BCS_RC6 = 3, // 20 rounds
    BCS_DES_EDE2 = 4,
    BCS_RIJNDAEL = 5,
    BCS_BLOWFISH = 6,
    BCS_TWOFISH = 7,
    BCS_RC5 = 8,    // 16 rounds
    BCS_RC6_20 = 9, // the same cipher as BCS_RC6
};

// Key-length codes: how many key bytes SetKey takes. Any other code takes none.
enum : int32_t {
    BCS_KEY_128 = 1,
    BCS_KEY_192 = 4,
    BCS_KEY_256 = 5,
    BCS_KEY_448 = 6,
};

class CBlockCipherSelector {
public:
    CBlockCipherSelector();
    virtual ~CBlockCipherSelector();
    CBlockCipherSelector(const CBlockCipherSelector&) = delete;
    CBlockCipherSelector& operator=(const CBlockCipherSelector&) = delete;

    void SetParams(int32_t cipherType, int32_t keyCode);
    // Takes the first 16, 24, 32 or 56 bytes of the source (by the key code) at the start of
    // the key. A source shorter than that leaves the key as it was.
    void SetKey(const CByteBuffer& source);
    void SetData(const CByteBuffer& data);

    // ECB over whole blocks; a short last block is filled with zero bytes before it is
    // transformed. False for an empty key or an unknown cipher type (out is then empty).
    // A key length the cipher refuses raises the cipher library's exception.
    bool Encrypt(CByteBuffer& out);
    bool Decrypt(const CByteBuffer& input, CByteBuffer& out);
    bool DecryptAndCompare(const CByteBuffer& input, const CByteBuffer& expected);
    // Rounds up to whole blocks of the cipher type; unchanged for an unknown type.
    void AlignLength(uint32_t& length) const;

    // PBKDF2 of the password with the first 20 bytes of the salt into 256 bytes: HMAC-SHA-1,
    // or HMAC-MD5 when md5 is set. False (out empty) when the salt holds fewer than 20 bytes.
    static bool DeriveKey(const CByteBuffer& password, const CByteBuffer& salt, uint32_t iterations, bool md5,
                          CByteBuffer& out);

    // Block size in bytes of a cipher type; 0 for an unknown type.
    static uint32_t BlockSize(int32_t cipherType);
    // Key bytes a key code takes; 0 for a code that takes none.
    static uint32_t KeyBytes(int32_t keyCode);

    static constexpr uint32_t kDerivedKeyLength = 256;
    static constexpr uint32_t kSaltLength = 20;

private:
    bool Transform(const CByteBuffer& input, CByteBuffer& out, bool encrypt) const;

    CByteBuffer m_data{0, false};
    int32_t m_nCipherType = -1;
    int32_t m_nKeyCode = -1;
    CByteBuffer m_key{0, true};
};
