// The 512-byte volume header: a plain salt and 448 bytes encrypted under a key derived
// from the password, holding the volume's master keys. A normal header sits at offset 0,
// a hidden volume's header 1536 bytes before the end of the container.
#pragma once

#include "platform/win32/win32.h"

#include <cstddef>
#include <cstdint>

struct KeyData;

constexpr int HEADER_SIZE = 512;
constexpr int HEADER_SALT_SIZE = 64;
constexpr int HEADER_ENCRYPTED_OFFSET = 64; // bytes 64 to 511 are encrypted
constexpr int HEADER_ENCRYPTED_SIZE = HEADER_SIZE - HEADER_ENCRYPTED_OFFSET;
constexpr int HEADER_KEY_AREA_OFFSET = 256;
constexpr int HIDDEN_HEADER_FROM_END = 1536; // hidden header at container size - 1536
constexpr int HEADER_KEY_SIZE = 152;         // largest algorithm key (120) + IV seed (32)
constexpr int HEADER_PBKDF2_ITERATIONS = 2000;
constexpr uint16_t HEADER_FORMAT_VERSION = 0x0002;
constexpr uint16_t HEADER_MIN_PROGRAM_VERSION = 0x0100; // written into new headers
constexpr uint16_t VOLUME_PROGRAM_VERSION = 0x031A;     // the newest version a header may demand
constexpr int MAX_PASSWORD = 64;                        // bytes, without the terminating zero
constexpr int64_t MIN_VOLUME_CONTAINER_SIZE = 19456;

// Multi-byte numbers are big-endian; the byte arrays keep the layout exact.
struct VolumeHeader {
    uint8_t salt[64];
    uint8_t magic[4];            // "TRUE"
    uint8_t headerVersion[2];    // 2
    uint8_t requiredVersion[2];  // lowest program version that may open the volume
    uint8_t keyAreaCrc[4];       // CRC-32 of the key area
    uint8_t creationTime[8];     // FILETIME of local time
    uint8_t headerTime[8];       // FILETIME of local time of the last header write
    uint8_t hiddenVolumeSize[8]; // bytes; 0 in a normal volume's header
    uint8_t reserved[156];
    uint8_t keyArea[256]; // master IV seed, master keys in row order, random rest
};
static_assert(sizeof(VolumeHeader) == HEADER_SIZE);
static_assert(offsetof(VolumeHeader, magic) == 64);
static_assert(offsetof(VolumeHeader, headerVersion) == 68);
static_assert(offsetof(VolumeHeader, requiredVersion) == 70);
static_assert(offsetof(VolumeHeader, keyAreaCrc) == 72);
static_assert(offsetof(VolumeHeader, creationTime) == 76);
static_assert(offsetof(VolumeHeader, headerTime) == 84);
static_assert(offsetof(VolumeHeader, hiddenVolumeSize) == 92);
static_assert(offsetof(VolumeHeader, reserved) == 100);
static_assert(offsetof(VolumeHeader, keyArea) == HEADER_KEY_AREA_OFFSET);

// The password as the header routines keep it.
struct PasswordRecord {
    int32_t iterations;
    int32_t length;
    uint8_t text[MAX_PASSWORD];
};
static_assert(sizeof(PasswordRecord) == 72);

// Overwrites the record's text with 0xFF, then zeros, and copies the password in
// (at most 64 bytes).
void SetHeaderPassword(PasswordRecord* record, const uint8_t* password, int length);

// Finds the PRF, algorithm and header (normal before hidden) that the password opens.
// 0 with *out a new key-data block the caller frees with FreeKeyData; 2 no memory; 3 no
// combination decrypts; 17 the header demands a program newer than 0x031A.
int ReadVolumeHeader(const uint8_t* normalHeader, const uint8_t* hiddenHeader, const char* password,
                     KeyData** out);

// Builds and encrypts a new header. keyArea nullptr: a new random key area;
// creationTime 0: now. 0 with *out holding the master keys; 2 no memory; 1 (last error
// set) when the algorithm or PRF is not one of the table or no random bytes could be had.
// On failure headerOut is untouched.
int CreateVolumeHeader(uint8_t* headerOut, int algorithmId, const char* password, int prfId,
                       const uint8_t* keyArea, uint64_t creationTime, KeyData** out, uint64_t hiddenSize);

// The current local time as a FILETIME value, as headers record it.
uint64_t LocalFileTimeNow();
