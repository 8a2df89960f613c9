// SHA-1 and RIPEMD-160 with their compression functions, HMAC over each, and PBKDF2
// (PKCS #5 v2.0) over each HMAC: the header key derivation of the volume format.
#pragma once

#include "platform/win32/win32.h"

#include <cstddef>
#include <cstdint>

constexpr size_t SHA1_DIGEST_SIZE = 20;
constexpr size_t RIPEMD160_DIGEST_SIZE = 20;
constexpr size_t HASH_BLOCK_SIZE = 64;

struct Sha1Context {
    uint32_t state[5];
    uint32_t count[2]; // message length in bits: low word, high word
    uint8_t buffer[64];
};
static_assert(sizeof(Sha1Context) == 92);

struct Ripemd160Context {
    uint32_t state[5];
    uint32_t count[2]; // message length in bits: low word, high word
    uint8_t buffer[64];
};
static_assert(sizeof(Ripemd160Context) == 92);

void sha1Init(Sha1Context* context);
void sha1Update(Sha1Context* context, const void* bytes, size_t length);
// Writes the 20-byte digest and clears the whole context.
void sha1Final(uint8_t* digest, Sha1Context* context);
// SHA-1 of `length` bytes: 20 bytes into `digest`, *digest_length set to 20. TRUE when done.
BOOL ComputeSha1Digest(BYTE* digest, DWORD* digest_length, const BYTE* data, DWORD length);
// The compression function: updates the five state words with one 64-byte block.
void sha1Transform(uint32_t* state, const uint8_t* block);
// The portable compression function alone, whatever the CPU offers (sha1Transform uses the
// CPU's SHA instructions when present; tests compare both).
void sha1TransformPortable(uint32_t* state, const uint8_t* block);

void ripemd160Init(Ripemd160Context* context);
void ripemd160Update(Ripemd160Context* context, const void* bytes, size_t length);
void ripemd160Final(uint8_t* digest, Ripemd160Context* context);
void ripemd160Transform(uint32_t* state, const uint8_t* block);

// RFC 2104. HmacSha1 writes min(outLength, 20) bytes; HmacRipemd160 writes 20.
void HmacSha1(const void* key, size_t keyLength, const void* data, size_t dataLength, uint8_t* out,
              size_t outLength);
void HmacRipemd160(const void* key, size_t keyLength, const void* data, size_t dataLength, uint8_t* out);

// One 20-byte PBKDF2 block. The index is written as four big-endian bytes of which only
// the low byte is taken from blockIndex (indices 1 to 255 equal RFC 2898). An iteration
// count of 1 or less gives U1.
void Pbkdf2Sha1Block(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
                     int iterations, uint8_t* out, int blockIndex);
void Pbkdf2Ripemd160Block(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
                          int iterations, uint8_t* out, int blockIndex);

// PBKDF2 output of outLength bytes (blocks 1, 2, ... one after another; the last one cut).
void DeriveKeySha1(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
                   int iterations, uint8_t* out, size_t outLength);
void DeriveKeyRipemd160(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
                        int iterations, uint8_t* out, size_t outLength);

void CopyBytes(const void* source, void* destination, size_t length);
