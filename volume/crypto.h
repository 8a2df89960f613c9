// Volume encryption: the cipher and encryption-algorithm tables and their queries, the
// key-data block of an open volume, CRC-32, the per-sector IV and whitening, and the
// CBC-with-whitening passes over the header area and over 512-byte sectors.
// Everything here is reentrant: the passes keep their state on the stack and only read
// the schedules, so several threads may use one key-data block at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "volume/ciphers.h"

// ---- Cipher table ----
struct CipherDescriptor {
    int32_t id;
    const char* name;
    int32_t blockSize;    // bytes
    int32_t keySize;      // bytes of key material reserved for the cipher
    int32_t scheduleSize; // bytes the cipher's schedule takes in the key-data block
};

// Rows in table order, ended by a row whose id is 0.
inline constexpr CipherDescriptor CipherTable[] = {
    {CIPHER_AES, "AES", 16, 32, AES_SCHEDULE_SIZE},
    {CIPHER_BLOWFISH, "Blowfish", 8, 56, BLOWFISH_SCHEDULE_SIZE},
    {CIPHER_CAST, "CAST5", 8, 16, CAST_SCHEDULE_SIZE},
    {CIPHER_DES, "DES", 8, 7, DES_SCHEDULE_SIZE},
    {CIPHER_SERPENT, "Serpent", 16, 32, SERPENT_SCHEDULE_SIZE},
    {CIPHER_TRIPLEDES, "Triple DES", 8, 21, TRIPLEDES_SCHEDULE_SIZE},
    {CIPHER_TWOFISH, "Twofish", 16, 32, TWOFISH_SCHEDULE_SIZE},
    {0, nullptr, 0, 0, 0},
};

// ---- Encryption-algorithm table ----
enum AlgorithmMode : int32_t {
    MODE_CBC = 1,       // one cipher
    MODE_OUTER_CBC = 2, // one CBC chain, every block through the whole cascade
    MODE_INNER_CBC = 3, // one complete CBC pass per cipher
};

struct EncryptionAlgorithmEntry {
    int32_t ciphers[4]; // in the order encryption applies them; the list ends at the first 0
    int32_t mode;
};

constexpr int32_t ALGORITHM_COUNT = 13;

// Indexed by algorithm id; row 0 is empty and the row after the last ends the table.
inline constexpr EncryptionAlgorithmEntry EncryptionAlgorithms[] = {
    {{0, 0, 0, 0}, 0},
    {{CIPHER_AES, 0, 0, 0}, MODE_CBC},
    {{CIPHER_BLOWFISH, 0, 0, 0}, MODE_CBC},
    {{CIPHER_CAST, 0, 0, 0}, MODE_CBC},
    {{CIPHER_SERPENT, 0, 0, 0}, MODE_CBC},
    {{CIPHER_TRIPLEDES, 0, 0, 0}, MODE_CBC},
    {{CIPHER_TWOFISH, 0, 0, 0}, MODE_CBC},
    {{CIPHER_BLOWFISH, CIPHER_AES, 0, 0}, MODE_INNER_CBC},
    {{CIPHER_SERPENT, CIPHER_BLOWFISH, CIPHER_AES, 0}, MODE_INNER_CBC},
    {{CIPHER_TWOFISH, CIPHER_AES, 0, 0}, MODE_OUTER_CBC},
    {{CIPHER_SERPENT, CIPHER_TWOFISH, CIPHER_AES, 0}, MODE_OUTER_CBC},
    {{CIPHER_AES, CIPHER_SERPENT, 0, 0}, MODE_OUTER_CBC},
    {{CIPHER_AES, CIPHER_TWOFISH, CIPHER_SERPENT, 0}, MODE_OUTER_CBC},
    {{CIPHER_SERPENT, CIPHER_TWOFISH, 0, 0}, MODE_OUTER_CBC},
    {{0, 0, 0, 0}, 0},
};
static_assert(sizeof(EncryptionAlgorithms) / sizeof(EncryptionAlgorithms[0]) == ALGORITHM_COUNT + 2);

// PRF ids of the header key derivation.
enum PrfId : int32_t { PRF_HMAC_SHA1 = 1, PRF_HMAC_RIPEMD160 = 2 };

// Room for any algorithm's name ("AES-Blowfish-Serpent" is the longest, 20 characters)
// and any mode name, with its terminating zero.
constexpr size_t ALGORITHM_NAME_SIZE = 32;

namespace hv::detail {
constexpr int32_t ScheduleSizeOf(int32_t cipherId) {
    for (const auto& c : CipherTable)
        if (c.id == cipherId) return c.scheduleSize;
    return 0;
}
constexpr int32_t LargestAlgorithmScheduleSize() {
    int32_t largest = 0;
    for (int id = 1; id <= ALGORITHM_COUNT; ++id) {
        int32_t sum = 0;
        for (int i = 0; i < 4 && EncryptionAlgorithms[id].ciphers[i]; ++i)
            sum += ScheduleSizeOf(EncryptionAlgorithms[id].ciphers[i]);
        largest = sum > largest ? sum : largest;
    }
    return largest;
}
} // namespace hv::detail

// The schedule area of a key-data block holds the largest sum over all rows
// (Serpent + Twofish + AES).
constexpr int32_t KEY_SCHEDULE_AREA_SIZE = hv::detail::LargestAlgorithmScheduleSize();
static_assert(KEY_SCHEDULE_AREA_SIZE == 5336);

constexpr int32_t KEY_AREA_SIZE = 256;
constexpr int32_t IV_SEED_SIZE = 32;
constexpr int32_t SECTOR_SIZE = 512;

// ---- Key data ----
// The key-data block of one open or newly created volume. Lives in locked memory from
// AllocKeyData until FreeKeyData wipes it (0xFF bytes, then zeros).
struct KeyData {
    int32_t algorithmId;                         // -1 in a fresh block
    uint8_t ivSeed[IV_SEED_SIZE];                // master IV seed (header IV seed while decrypting)
    uint8_t keySchedule[KEY_SCHEDULE_AREA_SIZE]; // the row's schedules one after another
    uint8_t keyArea[KEY_AREA_SIZE];              // decrypted key area of the header
    int32_t iterations;                          // PBKDF2 iterations (2000)
    int32_t prfId;
    uint64_t creationTime;       // FILETIME
    uint64_t headerTime;         // FILETIME
    int32_t hiddenVolume;        // 1 when the hidden header decrypted
    uint64_t hiddenVolumeSize;   // bytes; 0 for a normal volume
    uint64_t hiddenVolumeOffset; // bytes; set by the driver for a hidden volume
};
static_assert(offsetof(KeyData, algorithmId) == 0);
static_assert(offsetof(KeyData, ivSeed) == 4);
static_assert(offsetof(KeyData, keySchedule) == 36);
static_assert(offsetof(KeyData, keyArea) == 5372);
static_assert(offsetof(KeyData, iterations) == 5628);
static_assert(offsetof(KeyData, prfId) == 5632);
static_assert(offsetof(KeyData, creationTime) == 5640);
static_assert(offsetof(KeyData, headerTime) == 5648);
static_assert(offsetof(KeyData, hiddenVolume) == 5656);
static_assert(offsetof(KeyData, hiddenVolumeSize) == 5664);
static_assert(offsetof(KeyData, hiddenVolumeOffset) == 5672);
static_assert(sizeof(KeyData) == 5680);

// A new block (algorithm id -1, everything else zero) in memory locked against paging, or
// nullptr when memory is exhausted.
KeyData* AllocKeyData();
// Overwrites the whole block with 0xFF, then zeros, unlocks and releases it.
void FreeKeyData(KeyData* keyData);

// An owned key-data block: FreeKeyData when it goes.
struct KeyDataFree {
    void operator()(KeyData* keyData) const noexcept { FreeKeyData(keyData); }
};
using KeyDataPtr = std::unique_ptr<KeyData, KeyDataFree>;

// Lends a KeyDataPtr to a routine that hands out a block through KeyData** (as
// ReadVolumeHeader does): the owner takes what was handed out at the end of the full
// expression, and frees what it held before.
//     KeyDataPtr key;
//     if (ReadVolumeHeader(normal, hidden, password, OutKeyData(key)) != 0) ...
class OutKeyData {
public:
    explicit OutKeyData(KeyDataPtr& owner) : m_owner(owner) {}
    ~OutKeyData() { m_owner.reset(m_handedOut); }
    OutKeyData(const OutKeyData&) = delete;
    OutKeyData& operator=(const OutKeyData&) = delete;
    operator KeyData**() { return &m_handedOut; }

private:
    KeyDataPtr& m_owner;
    KeyData* m_handedOut = nullptr;
};

// For each cipher of the row in row order, builds its schedule from the next key-size bytes
// of keyBytes into the next schedule-size bytes of scheduleArea. Triple DES reads 24 key
// bytes though it counts 21. false for an algorithm id without a row.
bool ScheduleAlgorithmKeys(int32_t algorithmId, const uint8_t* keyBytes, uint8_t* scheduleArea);

// ---- Table queries ----
const CipherDescriptor* FindCipherEntry(int32_t cipherId);
const char* GetCipherName(int32_t cipherId);  // nullptr for an id without a row
int32_t GetCipherBlockSize(int32_t cipherId); // 0 for an id without a row
int32_t GetCipherKeySize(int32_t cipherId);
int32_t GetCipherScheduleSize(int32_t cipherId);

int32_t FirstAlgorithmId();
int32_t NextAlgorithmId(int32_t algorithmId);  // 0 after the last
int32_t GetAlgorithmMode(int32_t algorithmId); // 0 for an id without a row
int32_t FirstCipherOfAlgorithm(int32_t algorithmId);
int32_t LastCipherOfAlgorithm(int32_t algorithmId);
int32_t NextCipherOfAlgorithm(int32_t algorithmId, int32_t cipherId);
int32_t PreviousCipherOfAlgorithm(int32_t algorithmId, int32_t cipherId);
int32_t GetAlgorithmKeySize(int32_t algorithmId);
int32_t GetAlgorithmScheduleSize(int32_t algorithmId);
int32_t GetLargestAlgorithmKeySize();
// out must hold ALGORITHM_NAME_SIZE bytes; both return out.
char* GetAlgorithmName(char* out, int32_t algorithmId);
char* GetAlgorithmModeName(char* out, int32_t algorithmId, int capitalised);
const char* GetPrfName(int32_t prfId);

// ---- Checksums ----
// Standard CRC-32 (reflected 0xEDB88320, initial and final complement); 0 for length 0.
uint32_t ComputeCrc32(const void* bytes, size_t length);
// CRC-32 of the four bytes of `word`, low byte first.
uint32_t Crc32OfWord(uint32_t word);

// ---- Sector IV and whitening ----
// ivSeed: 32 bytes (eight little-endian words); blockSize 8 or 16 (any other writes
// nothing); ivOut receives 2 or 4 words, whiteningOut 2.
void ComputeSectorIv(const uint8_t* ivSeed, uint64_t sector, int32_t blockSize, uint32_t* ivOut,
                     uint32_t* whiteningOut);

// ---- CBC with whitening ----
// The passes below fail closed: an algorithm or cipher id they cannot run (no row, a mode
// outside 1 to 3, a whole-row pass over ciphers of different block sizes, a schedule its
// cipher refuses) gives false and the buffer is zeroed, so that a caller that asked for
// ciphertext never gets its plaintext back, nor ciphertext where it asked for plaintext.
// Nothing to do (fewer bytes than one block, no sectors) is not a failure.

// In place over the whole blocks of `length` bytes (a shorter remainder is left alone).
// iv: 2 or 4 words (their little-endian bytes are the first chaining value); whitening: 2
// words. With algorithmId 0, the single cipher cipherId whose schedule is at `schedules`;
// otherwise every block goes through the whole row (cipherId is ignored) with the row's
// schedules one after another.
[[nodiscard]] bool CbcEncryptWhitened(const uint32_t* iv, uint8_t* data, uint64_t length,
                                      const uint8_t* schedules, const uint32_t* whitening,
                                      int32_t algorithmId, int32_t cipherId);
[[nodiscard]] bool CbcDecryptWhitened(const uint32_t* iv, uint8_t* data, uint64_t length,
                                      const uint8_t* schedules, const uint32_t* whitening,
                                      int32_t algorithmId, int32_t cipherId);

// The header area as one unit, by the algorithm's mode, with one IV and one whitening.
[[nodiscard]] bool EncryptHeaderArea(uint8_t* data, uint64_t length, const uint8_t* schedules,
                                     const uint32_t* iv, const uint32_t* whitening, int32_t algorithmId);
[[nodiscard]] bool DecryptHeaderArea(uint8_t* data, uint64_t length, const uint8_t* schedules,
                                     const uint32_t* iv, const uint32_t* whitening, int32_t algorithmId);

// sectorCount consecutive 512-byte sectors at data, numbered from firstSector (each under
// its own IV and whitening). Decryption undoes encryption exactly.
[[nodiscard]] bool EncryptVolumeSectors(uint8_t* data, uint64_t firstSector, uint64_t sectorCount,
                                        const uint8_t* schedules, const uint8_t* ivSeed, int32_t algorithmId);
[[nodiscard]] bool DecryptVolumeSectors(uint8_t* data, uint64_t firstSector, uint64_t sectorCount,
                                        const uint8_t* schedules, const uint8_t* ivSeed, int32_t algorithmId);
