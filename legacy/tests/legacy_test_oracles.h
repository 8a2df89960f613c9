// Test-side oracles for the legacy core, written from the format's description: the CBC
// whitening of a sector followed by OpenSSL's CBC (legacy provider for DES, CAST5 and
// Blowfish) or Crypto++'s CBC for IDEA, and the single-block ciphers of the same libraries.
// Nothing here calls the core's own cipher code.
#pragma once

#include <crypto++/idea.h>
#include <crypto++/modes.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace legacy_test {

inline uint32_t Le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Loads OpenSSL's legacy provider beside the default one, once.
inline void LoadLegacyProvider() {
    // Kept for the life of the process (reachable, so no leak is reported).
    static OSSL_PROVIDER* const standard = OSSL_PROVIDER_load(nullptr, "default");
    static OSSL_PROVIDER* const legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    const bool loaded = standard && legacy;
    if (!loaded) throw std::runtime_error("OpenSSL's legacy provider is not available");
}

inline void ReverseHalves(uint8_t* data, size_t length) {
    for (size_t i = 0; i + 4 <= length; i += 4) {
        std::swap(data[i], data[i + 3]);
        std::swap(data[i + 1], data[i + 2]);
    }
}

// CBC (or ECB with iv == nullptr) without padding over whole blocks, for cipher ids 36..40.
inline void OracleCipher(int cipherId, bool encrypt, const uint8_t* key, const uint8_t* ivIn, uint8_t* data,
                         size_t length) {
    if (cipherId == 37) {
        if (ivIn) {
            if (encrypt) {
                CryptoPP::CBC_Mode<CryptoPP::IDEA>::Encryption e(key, 16, ivIn);
                e.ProcessData(data, data, length);
            } else {
                CryptoPP::CBC_Mode<CryptoPP::IDEA>::Decryption d(key, 16, ivIn);
                d.ProcessData(data, data, length);
            }
        } else {
            for (size_t b = 0; b < length; b += 8) {
                if (encrypt) {
                    CryptoPP::IDEAEncryption e(key, 16);
                    e.ProcessBlock(data + b);
                } else {
                    CryptoPP::IDEADecryption d(key, 16);
                    d.ProcessBlock(data + b);
                }
            }
        }
        return;
    }
    LoadLegacyProvider();
    const char* name = nullptr;
    int keyLength = 0;
    switch (cipherId) {
    case 36:
        name = ivIn ? "DES-EDE3-CBC" : "DES-EDE3-ECB";
        keyLength = 24;
        break;
    case 38:
        name = ivIn ? "BF-CBC" : "BF-ECB";
        keyLength = 32;
        break;
    case 39:
        name = ivIn ? "DES-CBC" : "DES-ECB";
        keyLength = 8;
        break;
    case 40:
        name = ivIn ? "CAST5-CBC" : "CAST5-ECB";
        keyLength = 16;
        break;
    default:
        throw std::runtime_error("no oracle for this cipher");
    }
    uint8_t iv[8] = {};
    if (ivIn) std::memcpy(iv, ivIn, 8);
    // Our Blowfish reads each half little-endian: the library's order on reversed halves.
    if (cipherId == 38) {
        ReverseHalves(data, length);
        ReverseHalves(iv, 8);
    }
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (!cipher) throw std::runtime_error(std::string("OpenSSL has no ") + name);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr);
    EVP_CIPHER_CTX_set_key_length(ctx, keyLength);
    EVP_CipherInit_ex2(ctx, nullptr, key, ivIn ? iv : nullptr, encrypt ? 1 : 0, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<uint8_t> out(length + 16);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, data, static_cast<int>(length));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (static_cast<size_t>(n + m) != length) throw std::runtime_error("OpenSSL changed the length");
    std::memcpy(data, out.data(), length);
    if (cipherId == 38) ReverseHalves(data, length);
}

// The whitening of a sector for its number under the IV area's first 8 bytes.
inline void Whiten(uint8_t* sector, const uint8_t* ivArea, uint32_t sectorNumber, bool undo) {
    const uint64_t start = ((static_cast<uint64_t>(Le32(ivArea)) << 32) | Le32(ivArea + 4)) + sectorNumber;
    uint32_t h = static_cast<uint32_t>(start >> 32), l = static_cast<uint32_t>(start);
    for (size_t b = 0; b < 512; b += 8) {
        const uint32_t a = Le32(sector + b), c = Le32(sector + b + 4);
        if (!undo) {
            const uint32_t wa = a ^ h ^ l;
            h = wa;
            const uint32_t wc = c ^ l ^ h;
            l = wc;
            PutLe32(sector + b, wa);
            PutLe32(sector + b + 4, wc);
        } else {
            PutLe32(sector + b, a ^ h ^ l);
            h = a;
            PutLe32(sector + b + 4, c ^ l ^ h);
            l = c;
        }
    }
}

inline void OracleEncryptSector(int cipherId, const uint8_t* key, const uint8_t* ivArea, uint32_t sectorNumber,
                                uint8_t* sector) {
    Whiten(sector, ivArea, sectorNumber, false);
    uint8_t iv[8];
    std::memcpy(iv, sector + 504, 8);
    OracleCipher(cipherId, true, key, iv, sector, 512);
}

inline void OracleDecryptSector(int cipherId, const uint8_t* key, const uint8_t* ivArea, uint32_t sectorNumber,
                                uint8_t* sector) {
    // Blocks 1..63 chain on the stored ciphertext; block 0 on the whitened last block.
    std::vector<uint8_t> rest(sector + 8, sector + 512);
    OracleCipher(cipherId, false, key, sector, rest.data(), rest.size());
    uint8_t first[8];
    std::memcpy(first, sector, 8);
    OracleCipher(cipherId, false, key, nullptr, first, 8);
    for (int i = 0; i < 8; ++i)
        first[i] ^= rest[496 + i];
    std::memcpy(sector, first, 8);
    std::memcpy(sector + 8, rest.data(), rest.size());
    Whiten(sector, ivArea, sectorNumber, true);
}

} // namespace legacy_test
