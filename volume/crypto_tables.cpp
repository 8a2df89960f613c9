// Table queries, key-data blocks and CRC-32.
#include <array>
#include <cstring>
#include <new>

#include "platform/win32/locked_pages.h"
#include "volume/crypto.h"
#include "volume/endian.h"
#include "volume/secure_wipe.h"

namespace {

// Ids are 1-based and index the table directly, so row 0 is never handed out and ALGORITHM_COUNT
// is itself a valid id. Callers turn the null result into 0, false or an empty name.
const EncryptionAlgorithmEntry* Row(int32_t algorithmId) {
    if (algorithmId < 1 || algorithmId > ALGORITHM_COUNT) return nullptr;
    return &EncryptionAlgorithms[algorithmId];
}

// The row's ciphers are packed from the front: a zero id ends the list, and a row using all four
// slots has no terminator, hence the bound. The row must not be null.
int CipherCount(const EncryptionAlgorithmEntry* row) {
    int n = 0;
    while (n < 4 && row->ciphers[n])
        ++n;
    return n;
}

// Runs each byte value through eight steps of the bit-reflected CRC-32 division. For i = 128,
// seven plain shifts bring the set bit down to 1, and the eighth step gives entry 0xEDB88320.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// kCrcShifted[k][i]: the CRC of byte i followed by k zero bytes, so a 32-bit word takes
// four independent lookups instead of four dependent ones.
constexpr std::array<std::array<uint32_t, 256>, 4> MakeShiftedCrcTables() {
    std::array<std::array<uint32_t, 256>, 4> t{};
    t[0] = kCrcTable;
    // Each table extends the previous one by one more zero byte, so k must ascend from the plain
    // table in t[0].
    for (int k = 1; k < 4; ++k)
        for (int i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] >> 8) ^ kCrcTable[t[k - 1][i] & 0xFF];
    return t;
}

constexpr auto kCrcShifted = MakeShiftedCrcTables();

} // namespace

// ---- Cipher table ----

const CipherDescriptor* FindCipherEntry(int32_t cipherId) {
    // The entry with id 0 ends the table and is never compared, so looking up cipher 0 gives null.
    for (const CipherDescriptor* c = CipherTable; c->id; ++c)
        if (c->id == cipherId) return c;
    return nullptr;
}

const char* GetCipherName(int32_t cipherId) {
    const CipherDescriptor* c = FindCipherEntry(cipherId);
    return c ? c->name : nullptr;
}

int32_t GetCipherBlockSize(int32_t cipherId) {
    const CipherDescriptor* c = FindCipherEntry(cipherId);
    return c ? c->blockSize : 0;
}

int32_t GetCipherKeySize(int32_t cipherId) {
    const CipherDescriptor* c = FindCipherEntry(cipherId);
    return c ? c->keySize : 0;
}

int32_t GetCipherScheduleSize(int32_t cipherId) {
    const CipherDescriptor* c = FindCipherEntry(cipherId);
    return c ? c->scheduleSize : 0;
}

// ---- Algorithm table ----

int32_t FirstAlgorithmId() {
    return 1;
}

int32_t NextAlgorithmId(int32_t algorithmId) {
    // 0 is accepted and leads to row 1 if that is filled; ALGORITHM_COUNT is refused because it
    // has no successor to read.
    if (algorithmId < 0 || algorithmId >= ALGORITHM_COUNT) return 0;
    // A row without a first cipher ends the enumeration, even if filled rows follow it.
    return EncryptionAlgorithms[algorithmId + 1].ciphers[0] ? algorithmId + 1 : 0;
}

int32_t GetAlgorithmMode(int32_t algorithmId) {
    const EncryptionAlgorithmEntry* row = Row(algorithmId);
    return row ? row->mode : 0;
}

int32_t FirstCipherOfAlgorithm(int32_t algorithmId) {
    const EncryptionAlgorithmEntry* row = Row(algorithmId);
    return row ? row->ciphers[0] : 0;
}

int32_t LastCipherOfAlgorithm(int32_t algorithmId) {
    const EncryptionAlgorithmEntry* row = Row(algorithmId);
    if (!row) return 0;
    const int n = CipherCount(row);
    // An empty row must not reach the index, which would be -1.
    return n ? row->ciphers[n - 1] : 0;
}

// Steps forward in table order from the first match. 0 means the cipher was the last one, is not
// in the row, or the algorithm id is out of range.
int32_t NextCipherOfAlgorithm(int32_t algorithmId, int32_t cipherId) {
    const EncryptionAlgorithmEntry* row = Row(algorithmId);
    if (!row) return 0;
    const int n = CipherCount(row);
    for (int i = 0; i < n; ++i)
        if (row->ciphers[i] == cipherId) return i + 1 < n ? row->ciphers[i + 1] : 0;
    return 0;
}

int32_t PreviousCipherOfAlgorithm(int32_t algorithmId, int32_t cipherId) {
    const EncryptionAlgorithmEntry* row = Row(algorithmId);
    if (!row) return 0;
    const int n = CipherCount(row);
    for (int i = 0; i < n; ++i)
        if (row->ciphers[i] == cipherId) return i > 0 ? row->ciphers[i - 1] : 0;
    return 0;
}

// The sum equals the distance ScheduleAlgorithmKeys advances through the key bytes when it
// succeeds, so it is the length of key material an algorithm needs.
int32_t GetAlgorithmKeySize(int32_t algorithmId) {
    const EncryptionAlgorithmEntry* row = Row(algorithmId);
    if (!row) return 0;
    int32_t sum = 0;
    for (int i = 0, n = CipherCount(row); i < n; ++i)
        sum += GetCipherKeySize(row->ciphers[i]);
    return sum;
}

int32_t GetAlgorithmScheduleSize(int32_t algorithmId) {
    const EncryptionAlgorithmEntry* row = Row(algorithmId);
    if (!row) return 0;
    int32_t sum = 0;
    for (int i = 0, n = CipherCount(row); i < n; ++i)
        sum += GetCipherScheduleSize(row->ciphers[i]);
    return sum;
}

int32_t GetLargestAlgorithmKeySize() {
    int32_t largest = 0;
    for (int32_t id = FirstAlgorithmId(); id; id = NextAlgorithmId(id)) {
        const int32_t size = GetAlgorithmKeySize(id);
        if (size > largest) largest = size;
    }
    return largest;
}

// The buffer must hold ALGORITHM_NAME_SIZE bytes. An id out of range leaves an empty string.
char* GetAlgorithmName(char* out, int32_t algorithmId) {
    out[0] = 0;
    const EncryptionAlgorithmEntry* row = Row(algorithmId);
    if (!row) return out;
    // Names are shown from the last cipher of the row to the first.
    size_t used = 0;
    for (int i = CipherCount(row) - 1; i >= 0; --i) {
        const char* name = GetCipherName(row->ciphers[i]);
        if (!name) continue;
        const size_t len = std::strlen(name);
        const size_t sep = used ? 1 : 0;
        // Counts the separator and the terminator before anything is written, so stopping here
        // leaves the shorter name intact and terminated. With 3 characters used and a 7-character
        // name next, 3 + 1 + 7 + 1 = 12 bytes are needed.
        if (used + sep + len + 1 > ALGORITHM_NAME_SIZE) break;
        if (sep) out[used++] = '-';
        // Copies the terminator too; the next separator overwrites it.
        std::memcpy(out + used, name, len + 1);
        used += len;
    }
    return out;
}

char* GetAlgorithmModeName(char* out, int32_t algorithmId, int capitalised) {
    const char* name;
    switch (GetAlgorithmMode(algorithmId)) {
    case MODE_CBC: {
        char algorithm[ALGORITHM_NAME_SIZE];
        GetAlgorithmName(algorithm, algorithmId);
        // The choice rests on the composed display name, so changing that cipher's name in the
        // table would change the mode text as well.
        if (std::strcmp(algorithm, "Triple DES") == 0)
            name = capitalised ? "Outer-CBC" : "outer-CBC";
        else
            name = "CBC";
        break;
    }
    case MODE_OUTER_CBC:
        name = capitalised ? "Outer-CBC" : "outer-CBC";
        break;
    case MODE_INNER_CBC:
        name = capitalised ? "Inner-CBC" : "inner-CBC";
        break;
    // Also reached for an id out of range, whose mode is reported as 0.
    default:
        name = "[unknown]";
        break;
    }
    // No size is passed in: the caller's buffer needs at least 10 bytes, for nine characters and
    // the terminator.
    std::memcpy(out, name, std::strlen(name) + 1);
    return out;
}

const char* GetPrfName(int32_t prfId) {
    switch (prfId) {
    case PRF_HMAC_SHA1:
        return "HMAC-SHA-1";
    case PRF_HMAC_RIPEMD160:
        return "HMAC-RIPEMD-160";
    default:
        return "Unknown";
    }
}

// ---- Key data ----

KeyData* AllocKeyData() {
    // Locking may be refused (RLIMIT_MEMLOCK for an unprivileged user); the block is still
    // usable and is still wiped on release. Keys are kept out of core dumps either way.
    void* p = hv::win32::AllocateLockedPages(sizeof(KeyData));
    if (!p) return nullptr;
    KeyData* keyData = new (p) KeyData{};
    // Row rejects -1, so scheduling keys with this block fails until a real algorithm id is set.
    keyData->algorithmId = -1;
    return keyData;
}

void FreeKeyData(KeyData* keyData) {
    if (!keyData) return;
    // Both overwrites must come before the release, while the block still belongs to this code.
    // The size matches the one given at allocation.
    hv::SecureFill(keyData, 0xFF, sizeof(KeyData));
    hv::SecureWipe(keyData, sizeof(KeyData));
    hv::win32::FreeLockedPages(keyData, sizeof(KeyData));
}

// Key bytes and schedules lie back to back in row order, first cipher first. The buffers must
// cover GetAlgorithmKeySize and GetAlgorithmScheduleSize bytes. On failure, schedules already
// written for earlier ciphers stay in the area.
bool ScheduleAlgorithmKeys(int32_t algorithmId, const uint8_t* keyBytes, uint8_t* scheduleArea) {
    const EncryptionAlgorithmEntry* row = Row(algorithmId);
    if (!row) return false;
    for (int i = 0, n = CipherCount(row); i < n; ++i) {
        const int32_t cipher = row->ciphers[i];
        if (!ScheduleCipherKey(cipher, keyBytes, scheduleArea)) return false;
        // Both pointers move by the current cipher's own sizes: after a 32-byte key, the next
        // cipher reads from offset 32.
        keyBytes += GetCipherKeySize(cipher);
        scheduleArea += GetCipherScheduleSize(cipher);
    }
    return true;
}

// ---- CRC-32 ----

uint32_t ComputeCrc32(const void* bytes, size_t length) {
    // The loop would give the same 0 for no bytes, as the inverted start value is inverted back.
    if (length == 0) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    // Starting from all ones and inverting at the end is the usual CRC-32 convention; the ASCII
    // text 123456789 gives 0xCBF43926.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i)
        crc = kCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Gives the same value as ComputeCrc32 over the word's four bytes, lowest byte first.
uint32_t Crc32OfWord(uint32_t word) {
    const uint32_t c = word ^ 0xFFFFFFFFu;
    // The lowest byte goes in first and has three bytes after it, so it uses table 3; the highest
    // has none and uses table 0. For word 0xFFFFFFFF, c is 0, all four lookups give 0 and the
    // result is 0xFFFFFFFF.
    return ~(kCrcShifted[3][c & 0xFF] ^ kCrcShifted[2][(c >> 8) & 0xFF] ^ kCrcShifted[1][(c >> 16) & 0xFF] ^
             kCrcShifted[0][c >> 24]);
}
