// The legacy ciphers and sector modes: the cipher table by legacy cipher id, IDEA, the SHA
// compression without the message rotation (the block function of MDC), the MDC stream and
// its sector mode, and whitened CBC for the 64-bit block ciphers. Triple DES, DES, CAST-128
// and Blowfish are the volume core's OpenSSL routines. All sector work happens in place on
// the caller's buffer; nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>

enum LegacyCipherId : int32_t {
    LEGACY_CIPHER_NONE = 0,
    LEGACY_CIPHER_MDCSHA = 1,
    LEGACY_CIPHER_TRIPLEDES = 36,
    LEGACY_CIPHER_IDEA = 37,
    LEGACY_CIPHER_BLOWFISH = 38,
    LEGACY_CIPHER_DES = 39,
    LEGACY_CIPHER_CAST = 40,
};

constexpr size_t kLegacySectorSize = 512;
// Room for the largest schedule (Blowfish's P-array and S-boxes).
constexpr size_t kLegacyScheduleSize = 4168;
constexpr size_t kLegacyIvAreaSize = 32;

// Name text, key length in bytes and block length of a cipher id ("UNKNOWN" and 0 for an id
// the table does not hold; the block length is 8 for every id).
const char* cipherName(int32_t cipherId);
int cipherKeyBytes(int32_t cipherId);
int cipherBlockBytes(int32_t cipherId);

// Schedule and one-block operations for ids 36..40; other ids do nothing (false). The
// schedule must be 4-byte aligned and kLegacyScheduleSize long.
bool cipherScheduleKey(int32_t cipherId, const uint8_t* key, uint8_t* schedule);
bool cipherEncryptBlock(int32_t cipherId, uint8_t* block, const uint8_t* schedule);
bool cipherDecryptBlock(int32_t cipherId, uint8_t* block, const uint8_t* schedule);

// ---- IDEA ----
constexpr int kIdeaSubkeys = 52;
// 52 encryption subkeys from the 16-byte key (eight big-endian words, 25-bit rotations).
void ideaExpandKey(const uint8_t key[16], uint16_t encryptionKeys[kIdeaSubkeys]);
// The decryption subkeys matching a set of encryption subkeys.
void ideaInvertKey(const uint16_t encryptionKeys[kIdeaSubkeys], uint16_t decryptionKeys[kIdeaSubkeys]);
// One block (four big-endian 16-bit words) with either set of subkeys; in and out may be
// the same.
void ideaCrypt(const uint8_t in[8], uint8_t out[8], const uint16_t subkeys[kIdeaSubkeys]);
// Inverse modulo 65537 with 0 standing for 65536; 0 and 1 are their own.
uint16_t ideaMulInverse(uint16_t x);

// ---- MDC ----
// The SHA compression as first published: no rotation in the message schedule. The sixteen
// message words are taken as they are; the five chaining words are updated in place.
void shaCompress(uint32_t chain[5], const uint32_t message[16]);
// Reverses the bytes of each of the length / 4 words.
void wordsSwapBytes(void* buffer, size_t length);
// The MDC stream (CFB with a 160-bit register under shaCompress keyed by the sixteen key
// words). The register is carried from call to call.
void mdcEncrypt(uint32_t chain[5], const uint32_t key[16], uint8_t* data, size_t length);
void mdcDecrypt(uint32_t chain[5], const uint32_t key[16], uint8_t* data, size_t length);

// ---- sector operations ----
// count sectors of 512 bytes in place, numbered firstSector, firstSector + 1, ... (32-bit,
// wrapping). schedule is the key schedule area, iv the IV area of a key context; the MDC
// modes read them as five IV words and sixteen key words, the CBC modes use iv's first
// 8 bytes and the cipher id.
using LegacySectorOperation = void (*)(uint8_t* buffer, uint32_t firstSector, uint32_t count,
                                       const uint8_t* schedule, const uint8_t* iv, int32_t cipherId);
void sectorsNoOp(uint8_t* buffer, uint32_t firstSector, uint32_t count, const uint8_t* schedule,
                 const uint8_t* iv, int32_t cipherId);
void mdcEncryptSectors(uint8_t* buffer, uint32_t firstSector, uint32_t count, const uint8_t* schedule,
                       const uint8_t* iv, int32_t cipherId);
void mdcDecryptSectors(uint8_t* buffer, uint32_t firstSector, uint32_t count, const uint8_t* schedule,
                       const uint8_t* iv, int32_t cipherId);
void cbcEncryptSectors(uint8_t* buffer, uint32_t firstSector, uint32_t count, const uint8_t* schedule,
                       const uint8_t* iv, int32_t cipherId);
void cbcDecryptSectors(uint8_t* buffer, uint32_t firstSector, uint32_t count, const uint8_t* schedule,
                       const uint8_t* iv, int32_t cipherId);
