// The cipher-id dispatch, and Blowfish, CAST-128, DES and Triple DES through OpenSSL.
// OpenSSL 3 marks these low-level calls deprecated; they are the primitives the volume
// format is defined on, so the warning is silenced around exactly those calls.
#include <openssl/blowfish.h>
#include <openssl/cast.h>
#include <openssl/des.h>

#include "volume/ciphers.h"
#include "volume/endian.h"
#include "volume/secure_wipe.h"

// Maps a cipher id to key setup and to block encryption or decryption in place, with the schedule
// passed as plain bytes that each cipher views as its own structure. ScheduleCipherKey must fill
// the schedule under the same id before blocks are processed, since nothing in the bytes is
// compared with the id. AES, Serpent and Twofish go to their own functions, and the other ciphers
// go to OpenSSL through small helpers. Unknown ids return false with the data unchanged, and the
// single-block calls are runs of length one.
static_assert(sizeof(BF_KEY) == BLOWFISH_SCHEDULE_SIZE);
static_assert(sizeof(CAST_KEY) == CAST_SCHEDULE_SIZE);
// This size is also the step between the three schedules that Triple DES keeps side by side, as
// AsDes computes them.
static_assert(sizeof(DES_key_schedule) == DES_SCHEDULE_SIZE);
// BlowfishBlocks moves 32-bit words in and out of a BF_LONG pair, so a wider type would not match
// the two halves of a block.
static_assert(sizeof(BF_LONG) == 4);

#define HV_OPENSSL_LEGACY_BEGIN                                                                              \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
#define HV_OPENSSL_LEGACY_END _Pragma("GCC diagnostic pop")

namespace {

// The schedule memory is handed to OpenSSL as its key structures (the layouts are the
// ones pinned above); OpenSSL's DES calls take non-const schedules but only read them.
BF_KEY* AsBlowfish(uint8_t* s) {
    return reinterpret_cast<BF_KEY*>(s);
}
const BF_KEY* AsBlowfish(const uint8_t* s) {
    return reinterpret_cast<const BF_KEY*>(s);
}
CAST_KEY* AsCast(uint8_t* s) {
    return reinterpret_cast<CAST_KEY*>(s);
}
const CAST_KEY* AsCast(const uint8_t* s) {
    return reinterpret_cast<const CAST_KEY*>(s);
}
DES_key_schedule* AsDes(const uint8_t* s, int i) {
    // Schedule i starts i * DES_SCHEDULE_SIZE bytes in: DES uses only index 0, Triple DES uses 0
    // to 2.
    return reinterpret_cast<DES_key_schedule*>(const_cast<uint8_t*>(s) + i * DES_SCHEDULE_SIZE);
}

// Blowfish's halves are the block's two little-endian words (not OpenSSL's big-endian
// ECB order).
void BlowfishBlocks(uint8_t* blocks, size_t count, const uint8_t* schedule, bool encrypt) {
    // OpenSSL works on a word pair in memory; the one copy is wiped once after the run.
    BF_LONG data[2];
    for (size_t i = 0; i < count; ++i, blocks += 8) {
        // BF_encrypt and BF_decrypt work on word values, so this load alone fixes the byte order.
        // Bytes 01 02 03 04 become 0x04030201, and the stores below must use the same order.
        data[0] = hv::LoadLe32(blocks);
        data[1] = hv::LoadLe32(blocks + 4);
        HV_OPENSSL_LEGACY_BEGIN
        if (encrypt)
            BF_encrypt(data, AsBlowfish(schedule));
        else
            BF_decrypt(data, AsBlowfish(schedule));
        HV_OPENSSL_LEGACY_END
        hv::StoreLe32(blocks, data[0]);
        hv::StoreLe32(blocks + 4, data[1]);
    }
    hv::SecureWipeObject(data);
}

// Input and output are the same block. Unlike BlowfishBlocks, this keeps the byte order of
// OpenSSL's ECB call.
void CastBlock(uint8_t* block, const uint8_t* schedule, bool encrypt) {
    HV_OPENSSL_LEGACY_BEGIN
    CAST_ecb_encrypt(block, block, AsCast(schedule), encrypt ? CAST_ENCRYPT : CAST_DECRYPT);
    HV_OPENSSL_LEGACY_END
}

void DesBlock(uint8_t* block, const uint8_t* schedule, bool encrypt) {
    auto* b = reinterpret_cast<DES_cblock*>(block);
    HV_OPENSSL_LEGACY_BEGIN
    DES_ecb_encrypt(b, b, AsDes(schedule, 0), encrypt ? DES_ENCRYPT : DES_DECRYPT);
    HV_OPENSSL_LEGACY_END
}

// Encryption runs encrypt, decrypt, encrypt with schedules 0, 1, 2. For decryption OpenSSL
// reverses the sequence itself, so the schedules are passed in the same order both ways.
void TripleDesBlock(uint8_t* block, const uint8_t* schedule, bool encrypt) {
    auto* b = reinterpret_cast<DES_cblock*>(block);
    HV_OPENSSL_LEGACY_BEGIN
    DES_ecb3_encrypt(b, b, AsDes(schedule, 0), AsDes(schedule, 1), AsDes(schedule, 2),
                     encrypt ? DES_ENCRYPT : DES_DECRYPT);
    HV_OPENSSL_LEGACY_END
}

// The unchecked call does not test parity bits or weak keys, so any 8 bytes are accepted and there
// is no failure to report.
void DesSetKey(const uint8_t* key, uint8_t* schedule, int index) {
    HV_OPENSSL_LEGACY_BEGIN
    DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(const_cast<uint8_t*>(key)),
                          AsDes(schedule, index));
    HV_OPENSSL_LEGACY_END
}

} // namespace

// The caller must supply as many key bytes as the cipher reads: 32 for AES, 56 for Blowfish, 16
// for CAST, 24 for Triple DES and 8 for DES. An unknown id returns false and leaves the schedule
// unwritten.
bool ScheduleCipherKey(int32_t cipherId, const uint8_t* keyBytes, uint8_t* schedule) {
    switch (cipherId) {
    case CIPHER_AES:
        // The result can be dropped because 32 is one of the lengths AesScheduleKey accepts.
        AesScheduleKey(keyBytes, 32, reinterpret_cast<AesSchedule*>(schedule));
        break;
    case CIPHER_BLOWFISH:
        HV_OPENSSL_LEGACY_BEGIN
        BF_set_key(AsBlowfish(schedule), 56, keyBytes);
        HV_OPENSSL_LEGACY_END
        break;
    case CIPHER_CAST:
        HV_OPENSSL_LEGACY_BEGIN
        CAST_set_key(AsCast(schedule), 16, keyBytes);
        HV_OPENSSL_LEGACY_END
        break;
    case CIPHER_SERPENT:
        SerpentScheduleKey(keyBytes, 256, reinterpret_cast<SerpentSchedule*>(schedule));
        break;
    case CIPHER_TRIPLEDES:
        // Three independent 8-byte keys, at bytes 0, 8 and 16, fill schedules 0, 1 and 2 in the
        // order TripleDesBlock uses them.
        DesSetKey(keyBytes, schedule, 0);
        DesSetKey(keyBytes + 8, schedule, 1);
        DesSetKey(keyBytes + 16, schedule, 2);
        break;
    case CIPHER_TWOFISH:
        TwofishScheduleKey(keyBytes, 32, reinterpret_cast<TwofishSchedule*>(schedule));
        break;
    case CIPHER_DES:
        DesSetKey(keyBytes, schedule, 0);
        break;
    default:
        return false;
    }
    return true;
}

// The count is in blocks of the cipher's own size, so the same buffer needs a different count per
// cipher: 512 bytes are 32 AES blocks but 64 DES blocks.
bool EncryptCipherBlocks(int32_t cipherId, uint8_t* blocks, size_t count, const uint8_t* schedule) {
    switch (cipherId) {
    case CIPHER_AES:
        // AesEncryptBlocks would skip a bad schedule without a word; checking here turns that into
        // a false result.
        if (!AesScheduleUsable(reinterpret_cast<const AesSchedule*>(schedule))) return false;
        AesEncryptBlocks(reinterpret_cast<const AesSchedule*>(schedule), blocks, count);
        return true;
    case CIPHER_SERPENT:
        SerpentEncryptBlocks(reinterpret_cast<const SerpentSchedule*>(schedule), blocks, count);
        return true;
    case CIPHER_TWOFISH:
        TwofishEncryptBlocks(reinterpret_cast<const TwofishSchedule*>(schedule), blocks, count);
        return true;
    case CIPHER_BLOWFISH:
        BlowfishBlocks(blocks, count, schedule, true);
        return true;
    case CIPHER_CAST:
        for (size_t i = 0; i < count; ++i)
            CastBlock(blocks + 8 * i, schedule, true);
        return true;
    case CIPHER_TRIPLEDES:
        for (size_t i = 0; i < count; ++i)
            TripleDesBlock(blocks + 8 * i, schedule, true);
        return true;
    case CIPHER_DES:
        for (size_t i = 0; i < count; ++i)
            DesBlock(blocks + 8 * i, schedule, true);
        return true;
    default:
        return false;
    }
}

// Has to handle the same ids and block sizes as EncryptCipherBlocks, so a cipher added to one
// switch must be added to the other and to CipherScheduleUsable.
bool DecryptCipherBlocks(int32_t cipherId, uint8_t* blocks, size_t count, const uint8_t* schedule) {
    switch (cipherId) {
    case CIPHER_AES:
        if (!AesScheduleUsable(reinterpret_cast<const AesSchedule*>(schedule))) return false;
        AesDecryptBlocks(reinterpret_cast<const AesSchedule*>(schedule), blocks, count);
        return true;
    case CIPHER_SERPENT:
        SerpentDecryptBlocks(reinterpret_cast<const SerpentSchedule*>(schedule), blocks, count);
        return true;
    case CIPHER_TWOFISH:
        TwofishDecryptBlocks(reinterpret_cast<const TwofishSchedule*>(schedule), blocks, count);
        return true;
    case CIPHER_BLOWFISH:
        BlowfishBlocks(blocks, count, schedule, false);
        return true;
    case CIPHER_CAST:
        for (size_t i = 0; i < count; ++i)
            CastBlock(blocks + 8 * i, schedule, false);
        return true;
    case CIPHER_TRIPLEDES:
        for (size_t i = 0; i < count; ++i)
            TripleDesBlock(blocks + 8 * i, schedule, false);
        return true;
    case CIPHER_DES:
        for (size_t i = 0; i < count; ++i)
            DesBlock(blocks + 8 * i, schedule, false);
        return true;
    default:
        return false;
    }
}

// Only AES has a round count to check. For the other ciphers true means just that the id is known,
// not that a key was ever set.
bool CipherScheduleUsable(int32_t cipherId, const uint8_t* schedule) {
    switch (cipherId) {
    case CIPHER_AES:
        return AesScheduleUsable(reinterpret_cast<const AesSchedule*>(schedule));
    case CIPHER_SERPENT:
    case CIPHER_TWOFISH:
    case CIPHER_BLOWFISH:
    case CIPHER_CAST:
    case CIPHER_TRIPLEDES:
    case CIPHER_DES:
        return true;
    default:
        return false;
    }
}

bool ScheduleBlowfishKey(const uint8_t* keyBytes, int keyLength, uint8_t* schedule) {
    // Length is in bytes, so 4 to 56 means keys of 32 to 448 bits, the range Blowfish defines.
    // Outside it the schedule is not touched.
    if (keyLength < 4 || keyLength > 56) return false;
    HV_OPENSSL_LEGACY_BEGIN
    BF_set_key(AsBlowfish(schedule), keyLength, keyBytes);
    HV_OPENSSL_LEGACY_END
    return true;
}

// The block must have the cipher's full size, 16 bytes for AES and 8 for DES, as no length is
// passed to check it.
bool EncryptCipherBlock(int32_t cipherId, uint8_t* block, const uint8_t* schedule) {
    return EncryptCipherBlocks(cipherId, block, 1, schedule);
}

bool DecryptCipherBlock(int32_t cipherId, uint8_t* block, const uint8_t* schedule) {
    return DecryptCipherBlocks(cipherId, block, 1, schedule);
}
