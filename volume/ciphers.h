// Block ciphers of the volume format, reached by cipher id through three operations:
// build a key schedule, encrypt one block in place, decrypt one block in place.
// AES-256, Serpent-256 and Twofish-256 are our own code; Blowfish, CAST-128, DES and
// Triple DES come from OpenSSL's libcrypto. Every schedule fits the schedule size that
// the cipher table gives for its cipher (static_asserts pin each layout).
#pragma once

#include <cstddef>
#include <cstdint>

enum CipherId : int32_t {
    CIPHER_AES = 1,
    CIPHER_BLOWFISH = 2,
    CIPHER_CAST = 3,
    CIPHER_SERPENT = 4,
    CIPHER_TRIPLEDES = 5,
    CIPHER_TWOFISH = 6,
    CIPHER_DES = 7,
};

// Schedule sizes in bytes. The OpenSSL ones equal sizeof of OpenSSL's key structures on
// this OpenSSL (checked where those structures are visible).
constexpr int32_t AES_SCHEDULE_SIZE = 488;
constexpr int32_t BLOWFISH_SCHEDULE_SIZE = 4168; // sizeof(BF_KEY)
constexpr int32_t CAST_SCHEDULE_SIZE = 132;      // sizeof(CAST_KEY): 32 subkeys and a flag
constexpr int32_t DES_SCHEDULE_SIZE = 128;       // sizeof(DES_key_schedule)
constexpr int32_t SERPENT_SCHEDULE_SIZE = 560;
constexpr int32_t TRIPLEDES_SCHEDULE_SIZE = 3 * DES_SCHEDULE_SIZE;
constexpr int32_t TWOFISH_SCHEDULE_SIZE = 4288;

// Schedules are read as 32-bit words: a schedule pointer must be 4-byte aligned.
// Each gives false for a cipher id it does not know, touching nothing (the block size of an
// unknown cipher is unknown too).
bool ScheduleCipherKey(int32_t cipherId, const uint8_t* keyBytes, uint8_t* schedule);
bool EncryptCipherBlock(int32_t cipherId, uint8_t* block, const uint8_t* schedule);
bool DecryptCipherBlock(int32_t cipherId, uint8_t* block, const uint8_t* schedule);

// A Blowfish schedule from a key of keyLength bytes (4 to 56; ScheduleCipherKey always takes
// 56), for the CIPHER_BLOWFISH block operations. false, touching nothing, for another length.
bool ScheduleBlowfishKey(const uint8_t* keyBytes, int keyLength, uint8_t* schedule);

// `count` independent blocks lying one after another (ECB over a run): the same result as
// calling the single-block operation on each, but several blocks are kept in flight at
// once (AES instructions, Serpent across vector lanes, interleaved Twofish).
// They give false, touching nothing, for an AES schedule with other round counts.
bool EncryptCipherBlocks(int32_t cipherId, uint8_t* blocks, size_t count, const uint8_t* schedule);
bool DecryptCipherBlocks(int32_t cipherId, uint8_t* blocks, size_t count, const uint8_t* schedule);

// Whether the cipher is known and its schedule one the block functions run with (an AES
// schedule that was never built has no valid round count).
bool CipherScheduleUsable(int32_t cipherId, const uint8_t* schedule);

// ---- AES (FIPS-197) ----
// Round keys are kept as the bytes of each round key in standard order (word i of a
// round key is its bytes 4i..4i+3 read little-endian), which is what both the table code
// and the CPU's AES instructions consume. The decryption schedule is that of the
// equivalent inverse cipher (round keys reversed, InvMixColumns on the inner ones).
struct AesSchedule {
    uint32_t encryptionKeys[60];
    int32_t encryptionRounds;
    uint32_t decryptionKeys[60];
    int32_t decryptionRounds;
};
static_assert(sizeof(AesSchedule) == AES_SCHEDULE_SIZE);

// keyLength in bytes (16, 24, 32) or bits (128, 192, 256); any other gives -1 and leaves
// the schedule unwritten. 0 on success.
int AesScheduleKey(const uint8_t* key, int keyLength, AesSchedule* schedule);
// Whether both round counts of the schedule are 10, 12 or 14; the functions below refuse
// (do nothing) when the one they use is not.
bool AesScheduleUsable(const AesSchedule* schedule);
void AesEncryptBlock(const AesSchedule* schedule, uint8_t* block);
void AesDecryptBlock(const AesSchedule* schedule, uint8_t* block);
void AesEncryptBlocks(const AesSchedule* schedule, uint8_t* blocks, size_t count);
void AesDecryptBlocks(const AesSchedule* schedule, uint8_t* blocks, size_t count);
// The table-driven code alone, whatever the CPU offers (tests compare both paths).
void AesEncryptBlockPortable(const AesSchedule* schedule, uint8_t* block);
void AesDecryptBlockPortable(const AesSchedule* schedule, uint8_t* block);
// True when the CPU's AES instructions are used.
bool AesHardwareAvailable();
// Tests only: with false, every AES operation takes the portable path.
void AesAllowHardware(bool allowed);

// The start of a CBC-with-whitening chain: the first chaining value and the whitening
// pattern XORed onto every stored block (both one 16-byte block).
struct CbcChainStart {
    uint8_t iv[16];
    uint8_t whitening[16];
};

// AES CBC with whitening fused on the CPU's AES instructions, for the sector passes:
// encryption of `lanes` (1 to 8) independent chains of `blocks` blocks lying `stride` bytes
// apart, and decryption of one chain. They give false, touching nothing, when the CPU
// lacks the instructions or the schedule is refused; the caller then takes the generic
// path.
bool AesCbcEncryptLanes(const AesSchedule* schedule, uint8_t* data, int lanes, size_t stride, size_t blocks,
                        const CbcChainStart* starts);
bool AesCbcDecrypt(const AesSchedule* schedule, uint8_t* data, size_t blocks, const CbcChainStart& start);

// ---- Serpent (32 rounds, bitsliced) ----
struct SerpentSchedule {
    uint32_t keyWords[8];  // the key, padded to 256 bits, as little-endian words
    uint32_t subkeys[132]; // 33 round keys of four words
};
static_assert(sizeof(SerpentSchedule) == SERPENT_SCHEDULE_SIZE);

// keyBits up to 256 (a shorter key is padded with a 1 bit and zeros); more gives -1.
int SerpentScheduleKey(const uint8_t* key, int keyBits, SerpentSchedule* schedule);
void SerpentEncryptBlock(const SerpentSchedule* schedule, uint8_t* block);
void SerpentDecryptBlock(const SerpentSchedule* schedule, uint8_t* block);
void SerpentEncryptBlocks(const SerpentSchedule* schedule, uint8_t* blocks, size_t count);
void SerpentDecryptBlocks(const SerpentSchedule* schedule, uint8_t* blocks, size_t count);

// ---- Twofish (16 rounds) ----
struct TwofishSchedule {
    uint32_t keyWordCount;    // k: 64-bit words of the key (2, 3 or 4)
    uint32_t subkeys[40];     // whitening and round subkeys
    uint32_t sboxKeys[4];     // S-box key words
    uint32_t reserved[3];     // keeps the layout at its table size
    uint32_t sboxMds[4][256]; // key-dependent S-boxes combined with the MDS matrix
};
static_assert(sizeof(TwofishSchedule) == TWOFISH_SCHEDULE_SIZE);

// keyBytes 16, 24 or 32; any other gives -1.
int TwofishScheduleKey(const uint8_t* key, int keyBytes, TwofishSchedule* schedule);
void TwofishEncryptBlock(const TwofishSchedule* schedule, uint8_t* block);
void TwofishDecryptBlock(const TwofishSchedule* schedule, uint8_t* block);
void TwofishEncryptBlocks(const TwofishSchedule* schedule, uint8_t* blocks, size_t count);
void TwofishDecryptBlocks(const TwofishSchedule* schedule, uint8_t* blocks, size_t count);
