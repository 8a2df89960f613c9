// MD5, HMAC-MD5 and the HMAC-MD5 key derivation of the legacy volume headers and of the
// protected-data engine. Plain functions over a plain context; nothing else linked.
#pragma once

#include <cstddef>
#include <cstdint>

struct Md5Context {
    uint32_t state[4];  // A, B, C, D
    uint32_t count[2];  // bits hashed so far, low word first
    uint8_t buffer[64]; // the block being filled
};
static_assert(sizeof(Md5Context) == 88);

inline constexpr size_t kMd5DigestLength = 16;
inline constexpr size_t kMd5BlockLength = 64;

void md5Init(Md5Context* context);
void md5Update(Md5Context* context, const void* data, size_t length);
// Pads, writes the 16-byte digest and wipes the context.
void md5Final(uint8_t digest[16], Md5Context* context);
// One 64-byte block into the four state words (little-endian words).
void md5Transform(uint32_t state[4], const uint8_t block[64]);

// HMAC-MD5 of the message under the key; a key longer than 64 bytes is replaced by its digest.
void hmacMd5(const void* message, size_t messageLength, const void* key, size_t keyLength, uint8_t out[16]);

// PBKDF2's block structure over HMAC-MD5 with the HMAC inputs exchanged: the password is
// each step's message, the key is the salt and the block index (first step) or the previous
// step's result. Not RFC 2898's PBKDF2-HMAC-MD5; legacy headers and the protected-data
// engine's keys are derived this way and must stay so. Blocks count from 1, the index
// stored as four big-endian bytes.
void pbkdf2HmacMd5Block(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
                        int iterations, uint8_t out[16], uint32_t blockIndex);
// Exactly outLength bytes: blocks 1, 2, ... one after another, the last one cut.
void pbkdf2HmacMd5(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
                   int iterations, uint8_t* out, size_t outLength);
