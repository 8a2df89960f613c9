/*
 * Opens and builds encrypted volume headers. Both directions run the same steps: a password record
 * and a 64-byte salt give the header key, whose first bytes become the IV seed and the rest the
 * cipher keys, and the encrypted area is then processed in place in a private working copy.
 * Opening is a search, in which a guess counts as right only when the decrypted magic and the key
 * area's CRC both match. The key block first serves as the header cipher's state and is then
 * reloaded with the master keys, so the header has to be processed before that reload.
 */
#include "volume/header.h"

#include "volume/crypto.h"
#include "volume/endian.h"
#include "volume/hashes.h"
#include "volume/locked_buffer.h"
#include "volume/random_pool.h"
#include "volume/secure_wipe.h"
#include "volume/volume_results.h"

#include <cstring>

using hv::SecureFill;
using hv::SecureWipe;

namespace {

uint64_t LoadBe64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

void StoreBe64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// The bytes are widened to int before the shift, so nothing is lost: 0x03, 0x1A gives 0x031A.
uint16_t LoadBe16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void StoreBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The lower bound keeps zero and negative ids away from the table lookup; 0 is also the value that
// ends the algorithm walk in ReadVolumeHeader.
bool ValidAlgorithm(int algorithmId) {
    return algorithmId >= 1 && GetAlgorithmMode(algorithmId) != 0;
}
bool ValidPrf(int prfId) {
    return prfId == PRF_HMAC_SHA1 || prfId == PRF_HMAC_RIPEMD160;
}

// Any prfId other than SHA-1 falls through to RIPEMD-160, so callers must pass a valid one:
// CreateVolumeHeader checks with ValidPrf first. The full 152 bytes are derived whatever the
// algorithm, which lets one result serve every algorithm tried.
void DeriveHeaderKey(int prfId, const PasswordRecord& password, const uint8_t* salt, uint8_t* key) {
    if (prfId == PRF_HMAC_SHA1)
        DeriveKeySha1(password.text, password.length, salt, HEADER_SALT_SIZE, password.iterations, key,
                      HEADER_KEY_SIZE);
    else
        DeriveKeyRipemd160(password.text, password.length, salt, HEADER_SALT_SIZE, password.iterations, key,
                           HEADER_KEY_SIZE);
}

// The header IV and whitening of a header key: the IV is the first 8 or 16 bytes of the
// header IV seed, the whitening words its bytes 8 to 15.
void HeaderIv(const uint8_t* ivSeed, uint32_t iv[4], uint32_t whitening[2]) {
    for (int i = 0; i < 4; ++i)
        iv[i] = hv::LoadLe32(ivSeed + 4 * i);
    whitening[0] = hv::LoadLe32(ivSeed + 8);
    whitening[1] = hv::LoadLe32(ivSeed + 12);
}

// Splits the derived key: bytes 0 to 31 are the IV seed, and cipher keys start at byte 32. This
// replaces whatever id, seed and schedule the block held, so one block can be reused from trial to
// trial.
bool SetHeaderKey(KeyData* keyData, int algorithmId, const uint8_t* key) {
    keyData->algorithmId = algorithmId;
    memcpy(keyData->ivSeed, key, IV_SEED_SIZE);
    return ScheduleAlgorithmKeys(algorithmId, key + IV_SEED_SIZE, keyData->keySchedule);
}

// false (the area wiped) when the block's algorithm cannot run.
bool CryptHeaderArea(uint8_t* header, const KeyData* keyData, bool encrypt) {
    uint32_t iv[4];
    uint32_t whitening[2];
    // The IV is rebuilt from the seed on each call, so encryption and decryption start from the
    // same values. The salt before the encrypted offset stays plain because the key cannot be
    // derived without it.
    HeaderIv(keyData->ivSeed, iv, whitening);
    const bool done = encrypt ? EncryptHeaderArea(header + HEADER_ENCRYPTED_OFFSET, HEADER_ENCRYPTED_SIZE,
                                                  keyData->keySchedule, iv, whitening, keyData->algorithmId)
                              : DecryptHeaderArea(header + HEADER_ENCRYPTED_OFFSET, HEADER_ENCRYPTED_SIZE,
                                                  keyData->keySchedule, iv, whitening, keyData->algorithmId);
    SecureWipe(iv, sizeof iv);
    SecureWipe(whitening, sizeof whitening);
    return done;
}

// Working secrets of ReadVolumeHeader, in one locked block.
struct ReadWork {
    // The struct is laid over the raw bytes of a LockedBuffer without running constructors, so its
    // members must stay plain data.
    PasswordRecord password;
    uint8_t normalKey[HEADER_KEY_SIZE];
    uint8_t hiddenKey[HEADER_KEY_SIZE];
    uint8_t header[HEADER_SIZE];
};

// Working secrets of CreateVolumeHeader.
struct CreateWork {
    PasswordRecord password;
    uint8_t salt[HEADER_SALT_SIZE];
    uint8_t keyArea[KEY_AREA_SIZE];
    uint8_t headerKey[HEADER_KEY_SIZE];
    uint8_t header[HEADER_SIZE];
};

// Null counts as an empty password, and a longer one is cut: 70 bytes give 64. The scan is
// bounded, so it never runs far into an overlong string.
int PasswordLength(const char* password) {
    const size_t n = password ? strnlen(password, MAX_PASSWORD + 1) : 0;
    return static_cast<int>(n > static_cast<size_t>(MAX_PASSWORD) ? MAX_PASSWORD : n);
}

} // namespace

uint64_t LocalFileTimeNow() {
    FILETIME utc;
    FILETIME local;
    GetSystemTimeAsFileTime(&utc);
    // If the conversion fails, the UTC time is used rather than an unset value.
    if (!FileTimeToLocalFileTime(&utc, &local)) local = utc;
    return win32::ToU64(local);
}

// Clearing the whole text first leaves no tail of a longer earlier password behind a shorter one.
// The iteration count is not touched; callers set it themselves before deriving a key.
void SetHeaderPassword(PasswordRecord* record, const uint8_t* password, int length) {
    if (length < 0) length = 0;
    if (length > MAX_PASSWORD) length = MAX_PASSWORD;
    SecureFill(record->text, 0xFF, sizeof record->text);
    SecureFill(record->text, 0, sizeof record->text);
    if (length) memcpy(record->text, password, static_cast<size_t>(length));
    record->length = length;
}

int ReadVolumeHeader(const uint8_t* normalHeader, const uint8_t* hiddenHeader, const char* password,
                     KeyData** out) {
    *out = nullptr;
    KeyDataPtr keyData(AllocKeyData());
    if (!keyData) return VOLUME_RESULT_OUT_OF_MEMORY;
    LockedBuffer work(sizeof(ReadWork));
    if (!work) return VOLUME_RESULT_OUT_OF_MEMORY;
    ReadWork& w = *work.as<ReadWork>();
    SetHeaderPassword(&w.password, reinterpret_cast<const uint8_t*>(password ? password : ""),
                      PasswordLength(password));
    w.password.iterations = HEADER_PBKDF2_ITERATIONS;

    for (int prf = PRF_HMAC_SHA1; prf <= PRF_HMAC_RIPEMD160; ++prf) {
        // The header pointer doubles as the salt pointer, since the salt is the header's first 64
        // bytes. Derivation is the slow step, so it stays outside the algorithm loop.
        DeriveHeaderKey(prf, w.password, normalHeader, w.normalKey);
        if (hiddenHeader) DeriveHeaderKey(prf, w.password, hiddenHeader, w.hiddenKey);
        for (int algorithm = FirstAlgorithmId(); algorithm != 0; algorithm = NextAlgorithmId(algorithm)) {
            for (int which = 0; which < (hiddenHeader ? 2 : 1); ++which) {
                const uint8_t* source = which == 0 ? normalHeader : hiddenHeader;
                // Decryption overwrites the area in place, so each trial needs a fresh copy of the
                // source.
                memcpy(w.header, source, HEADER_SIZE);
                if (!SetHeaderKey(keyData.get(), algorithm, which == 0 ? w.normalKey : w.hiddenKey) ||
                    !CryptHeaderArea(w.header, keyData.get(), false))
                    continue;
                const VolumeHeader* h = reinterpret_cast<const VolumeHeader*>(w.header);
                if (memcmp(h->magic, "TRUE", 4) != 0) continue;
                if (ComputeCrc32(h->keyArea, KEY_AREA_SIZE) != hv::LoadBe32(h->keyAreaCrc)) continue;
                // Magic and CRC have already matched, so the password is right and searching on
                // would only hide the real reason behind a wrong-password result.
                if (LoadBe16(h->requiredVersion) > VOLUME_PROGRAM_VERSION) return VOLUME_RESULT_NEWER_VERSION;
                keyData->creationTime = LoadBe64(h->creationTime);
                keyData->headerTime = LoadBe64(h->headerTime);
                keyData->hiddenVolume = which == 1 ? 1 : 0;
                keyData->hiddenVolumeSize = which == 1 ? LoadBe64(h->hiddenVolumeSize) : 0;
                memcpy(keyData->keyArea, h->keyArea, KEY_AREA_SIZE);
                keyData->prfId = prf;
                keyData->iterations = HEADER_PBKDF2_ITERATIONS;
                // Replaces the header key's schedule with that of the master keys, which start
                // after the 32-byte seed in the key area. The block now works on volume data, no
                // longer on the header.
                if (!ScheduleAlgorithmKeys(algorithm, h->keyArea + IV_SEED_SIZE, keyData->keySchedule))
                    continue;
                memcpy(keyData->ivSeed, h->keyArea, IV_SEED_SIZE);
                *out = keyData.release();
                return VOLUME_RESULT_SUCCESS;
            }
        }
    }
    return VOLUME_RESULT_WRONG_PASSWORD;
}

int CreateVolumeHeader(uint8_t* headerOut, int algorithmId, const char* password, int prfId,
                       const uint8_t* keyArea, uint64_t creationTime, KeyData** out, uint64_t hiddenSize) {
    *out = nullptr;
    if (!ValidAlgorithm(algorithmId) || !ValidPrf(prfId)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return VOLUME_RESULT_OS_ERROR;
    }
    KeyDataPtr keyData(AllocKeyData());
    if (!keyData) return VOLUME_RESULT_OUT_OF_MEMORY;
    LockedBuffer work(sizeof(CreateWork));
    if (!work) return VOLUME_RESULT_OUT_OF_MEMORY;
    CreateWork& w = *work.as<CreateWork>();

    // Without random bytes there is no volume: a header from an empty pool would be
    // guessable.
    if (keyArea)
        memcpy(w.keyArea, keyArea, KEY_AREA_SIZE);
    else if (!GetRandomBytes(w.keyArea, KEY_AREA_SIZE, TRUE))
        return VOLUME_RESULT_OS_ERROR;
    SetHeaderPassword(&w.password, reinterpret_cast<const uint8_t*>(password ? password : ""),
                      PasswordLength(password));
    w.password.iterations = HEADER_PBKDF2_ITERATIONS;
    keyData->algorithmId = algorithmId;
    // The salt is new even when the caller supplies the key area, so rewriting a header with the
    // same password still yields a different header key.
    if (!GetRandomBytes(w.salt, HEADER_SALT_SIZE, TRUE)) return VOLUME_RESULT_OS_ERROR;
    DeriveHeaderKey(prfId, w.password, w.salt, w.headerKey);

    VolumeHeader* h = reinterpret_cast<VolumeHeader*>(w.header);
    memcpy(h->salt, w.salt, HEADER_SALT_SIZE);
    memcpy(h->magic, "TRUE", 4);
    StoreBe16(h->headerVersion, HEADER_FORMAT_VERSION);
    StoreBe16(h->requiredVersion, HEADER_MIN_PROGRAM_VERSION);
    // The CRC covers the plain key area, because ReadVolumeHeader compares it after decryption.
    hv::StoreBe32(h->keyAreaCrc, ComputeCrc32(w.keyArea, KEY_AREA_SIZE));
    StoreBe64(h->creationTime, creationTime ? creationTime : LocalFileTimeNow());
    StoreBe64(h->headerTime, LocalFileTimeNow());
    StoreBe64(h->hiddenVolumeSize, hiddenSize);
    keyData->hiddenVolumeSize = hiddenSize;
    memcpy(h->keyArea, w.keyArea, KEY_AREA_SIZE);

    // The header is encrypted under the header key; then the block takes the master keys.
    if (!SetHeaderKey(keyData.get(), algorithmId, w.headerKey) ||
        !CryptHeaderArea(w.header, keyData.get(), true) ||
        !ScheduleAlgorithmKeys(algorithmId, w.keyArea + IV_SEED_SIZE, keyData->keySchedule)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return VOLUME_RESULT_OS_ERROR;
    }
    // The seed changes only now: CryptHeaderArea above still needed the one from the header key.
    memcpy(keyData->ivSeed, w.keyArea, IV_SEED_SIZE);
    // Copied out once no step is left that can fail.
    memcpy(headerOut, w.header, HEADER_SIZE);
    *out = keyData.release();
    return VOLUME_RESULT_SUCCESS;
}
