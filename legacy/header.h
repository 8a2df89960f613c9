// The legacy volume header: one 512-byte sector naming its family by a four-byte magic,
// then tagged packets (big-endian) with the volume's creation time, its password-protected
// key material and, in the SFS family, the file-system geometry. Opening a header with a
// password gives a key context for the sector operations; creating one draws new key
// material from the legacy random pool.
#pragma once

#include "legacy/ciphers.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct LegacyFormatParams;

enum LegacyVolumeType : int32_t {
    LEGACY_VOLUME_UNKNOWN = -1,
    LEGACY_VOLUME_CAV = 1,  // "CAV ": MDC key setup, the volume's boot sector follows the header
    LEGACY_VOLUME_SFS = 2,  // "SFS1": MDC key setup, the header is the boot sector
    LEGACY_VOLUME_HV10 = 4, // "HV10": password-based key derivation and a 64-bit block cipher
};

// Results of opening and creating.
enum : int {
    LEGACY_HEADER_OK = 0,
    LEGACY_HEADER_NO_MEMORY = 2, // also: no random bytes to make a key of
    LEGACY_HEADER_WRONG_PASSWORD = 3,
    LEGACY_HEADER_MALFORMED = 4, // not a legacy header, or one that breaks its own format
};

constexpr size_t kLegacyHeaderSize = 512;
constexpr size_t kLegacyPasswordMax = 100;
constexpr int kLegacyPrfSha1 = 0;
constexpr int kLegacyPrfMd5 = 1;

#pragma pack(push, 1)
struct LegacyKeyContext {
    int32_t cipherId;
    LegacySectorOperation encryptSectors;
    LegacySectorOperation decryptSectors;
    uint8_t ivArea[kLegacyIvAreaSize];        // MDC: five IV words; block ciphers: key material 0..31
    uint8_t keySchedule[kLegacyScheduleSize]; // MDC: sixteen key words; block ciphers: the schedule
    int32_t keyMaterialOffset;                // where the encrypted key material lies in the header
    uint8_t plainKeyMaterial[1152];           // family 4: the first 288 bytes
    uint8_t salt[20];
    int32_t iterations;
    int32_t volumeType;
    int32_t prfSelector;
};

struct LegacyKeySetupRecord {
    int32_t iterations;
    int32_t passwordLength;
    uint8_t password[kLegacyPasswordMax];
    uint8_t salt[20];
    uint8_t plainKeyMaterial[288];
    uint8_t encryptedKeyMaterial[288];
    int32_t checkValue;
};
#pragma pack(pop)
static_assert(sizeof(LegacyKeySetupRecord) == 708);
// The schedule and IV areas are read as 32-bit words.
static_assert(offsetof(LegacyKeyContext, ivArea) % 4 == 0 && offsetof(LegacyKeyContext, keySchedule) % 4 == 0);

// 0 success, 2 out of memory, 3 wrong password, 4 not a legacy header or malformed. On
// success the context holds the cipher, its sector operations, IV and key and (family 4)
// what a password change needs, and the 512 header bytes are replaced by the boot image
// built from the header. On failure no context is returned and the header is unchanged.
// Passwords longer than 100 bytes are cut at 100.
int legacyHeaderOpen(uint8_t header[kLegacyHeaderSize], const char* password, int32_t* volumeType,
                     LegacyKeyContext** context);
// 0 success, 2 out of memory or no random bytes (the legacy random pool must be open), 4 a
// volume type or cipher the family does not have. params is read for the creation time
// and, in family 2, the geometry packet; it may be null for families 1 and 4.
int legacyHeaderCreate(const LegacyFormatParams* params, uint8_t header[kLegacyHeaderSize], int32_t volumeType,
                       int32_t cipherId, const char* password, int32_t prfSelector, LegacyKeyContext** context);
int32_t legacyHeaderType(const uint8_t magic[4]);
// Writes the magic of family 1, 2 or 4; nothing for any other type.
void legacyHeaderPutMagic(uint8_t* buffer, int32_t volumeType);

// Family 4: the context's plain key material sealed under another password with the
// context's cipher, salt, iterations and PRF: 288 encrypted bytes and the two check bytes,
// as they stand in the header at keyMaterialOffset. false (nothing written) for a context
// of another family or when no memory can be had.
constexpr size_t kLegacySealedMaterialSize = 290;
bool legacyKeyMaterialSeal(const LegacyKeyContext* context, const char* password,
                           uint8_t sealed[kLegacySealedMaterialSize]);

// A zeroed context (cipher id -1) in locked memory; released only by keyContextFree, which
// wipes it.
LegacyKeyContext* keyContextAlloc();
void keyContextFree(LegacyKeyContext* context);
// The creation halves: new key material in the record, encrypted under the password, and a
// context keyed with it. None when allocation fails or the pool gives no bytes.
LegacyKeyContext* keyContextNewMdc(int32_t cipherId, const char* password, int length,
                                   LegacyKeySetupRecord* record);
LegacyKeyContext* keyContextNewBlock(int32_t cipherId, int32_t prfSelector, const char* password, int length,
                                     LegacyKeySetupRecord* record);
// Stores the length (cut at 100), clears the password field and copies the password in.
void keySetupSetPassword(LegacyKeySetupRecord* record, const char* password, int length);
// The MDC key setup over the record's 128 bytes of key material: encrypting (the
// encrypted-material slot in place) or decrypting (into the plain slot); sets the check value.
void mdcKeySetup(LegacyKeySetupRecord* record, bool encrypt);
void mdcInstallKey(LegacyKeyContext* context, const LegacyKeySetupRecord* record);

// Setup records in the same locked, wiped memory as the contexts.
LegacyKeySetupRecord* keySetupAlloc();
void keySetupFree(LegacyKeySetupRecord* record);

// Owners of a context and of a setup record: freed (and so wiped) when the owner goes, unless
// handed on with release().
struct LegacyKeyContextRelease {
    void operator()(LegacyKeyContext* context) const { keyContextFree(context); }
};
using LegacyKeyContextOwner = std::unique_ptr<LegacyKeyContext, LegacyKeyContextRelease>;
struct LegacyKeySetupRelease {
    void operator()(LegacyKeySetupRecord* record) const { keySetupFree(record); }
};
using LegacyKeySetupOwner = std::unique_ptr<LegacyKeySetupRecord, LegacyKeySetupRelease>;
