/*
 * Encrypts and decrypts 512-byte sectors in place with a small set of older ciphers chosen by
 * numeric id. A key is first expanded into a schedule area owned by the caller, which the block
 * routines and the CBC sector loops then read; the MDC loops take sixteen key words straight from
 * the start of that area. Each sector passes through two layers: a whitening pass chained from the
 * IV plus the sector number, then the cipher itself, seeded from the end of the whitened sector.
 * Decryption therefore recovers the tail of a sector before its head. No state is kept between
 * sectors.
 */
#include "legacy/ciphers.h"

#include "volume/ciphers.h"
#include "volume/endian.h"
#include "volume/secure_wipe.h"

#include <cstring>
#include <utility>

using hv::LoadLe32;
using hv::SecureWipeObject;
using hv::StoreLe32;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the MDC register is read byte by byte, least significant byte of each word first");
static_assert(TRIPLEDES_SCHEDULE_SIZE <= static_cast<int32_t>(kLegacyScheduleSize));
static_assert(BLOWFISH_SCHEDULE_SIZE == static_cast<int32_t>(kLegacyScheduleSize));
// IDEA stores its encryption and decryption subkeys side by side, so it needs 2 * 52 * 2 = 208
// bytes of the area.
static_assert(2 * kIdeaSubkeys * sizeof(uint16_t) <= kLegacyScheduleSize);

namespace {

struct CipherEntry {
    int32_t id;
    const char* name;
    int keyBytes;
};

// The ids are not contiguous, so rows are found by comparing ids and their order does not matter.
// The 64 bytes of MDCSHA are the sixteen 32-bit key words of its compression function; DES takes
// eight bytes because its 56 key bits come with parity bits.
const CipherEntry kCiphers[] = {
    {LEGACY_CIPHER_NONE, "NONE", 0},          {LEGACY_CIPHER_MDCSHA, "MDCSHA", 64},
    {LEGACY_CIPHER_TRIPLEDES, "TRIPLEDES", 24}, {LEGACY_CIPHER_IDEA, "IDEA", 16},
    {LEGACY_CIPHER_BLOWFISH, "BLOWFISH", 32}, {LEGACY_CIPHER_DES, "DES56", 8},
    {LEGACY_CIPHER_CAST, "CAST", 16},
};

// Gives null for an id without a row, which the two lookups below turn into "UNKNOWN" and 0.
const CipherEntry* FindCipher(int32_t id) {
    for (const auto& entry : kCiphers)
        if (entry.id == id) return &entry;
    return nullptr;
}

// The volume core's cipher behind a legacy block-cipher id (IDEA is ours).
int32_t CoreCipher(int32_t id) {
    // Zero means that no core routine serves the id, and the block functions test for it before
    // calling the core. IDEA ends up there too, so they have to branch on it first.
    switch (id) {
    case LEGACY_CIPHER_TRIPLEDES:
        return CIPHER_TRIPLEDES;
    case LEGACY_CIPHER_BLOWFISH:
        return CIPHER_BLOWFISH;
    case LEGACY_CIPHER_DES:
        return CIPHER_DES;
    case LEGACY_CIPHER_CAST:
        return CIPHER_CAST;
    default:
        return 0;
    }
}

// Must match the layout written by cipherScheduleKey: subkeys 0..51 encrypt, and the decryption
// set follows from element 52, which is byte 104.
const uint16_t* IdeaKeys(const uint8_t* schedule, bool decrypt) {
    return reinterpret_cast<const uint16_t*>(schedule) + (decrypt ? kIdeaSubkeys : 0);
}

// Multiplication modulo 65537, 0 standing for 65536.
uint16_t IdeaMul(uint32_t a, uint32_t b) {
    if (a == 0) a = 65536;
    if (b == 0) b = 65536;
    const uint32_t r = static_cast<uint32_t>((static_cast<uint64_t>(a) * b) % 65537);
    return static_cast<uint16_t>(r == 65536 ? 0 : r);
}

// n must be 1..31, since a shift by 32 is undefined for a 32-bit value; the callers here use 5 and
// 30.
uint32_t Rol(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// The register's byte i: word i / 4, least significant byte first.
uint8_t* RegisterBytes(uint32_t chain[5]) {
    return reinterpret_cast<uint8_t*>(chain);
}

// Each step compresses the register under the key, XORs up to 20 bytes of data with it and leaves
// the ciphertext in the register for the next step. A short last step replaces only the first n
// register bytes. Splitting data over several calls therefore matches one long call only if every
// piece but the last is a multiple of 20 bytes.
void MdcStream(uint32_t chain[5], const uint32_t key[16], uint8_t* data, size_t length, bool decrypt) {
    uint8_t* v = RegisterBytes(chain);
    for (size_t done = 0; done < length; done += 20) {
        const size_t n = length - done < 20 ? length - done : 20;
        shaCompress(chain, key);
        for (size_t i = 0; i < n; ++i) {
            // The input byte is saved because the data is overwritten in place, and on decryption
            // it is the ciphertext that must feed the register.
            const uint8_t in = data[done + i];
            data[done + i] = static_cast<uint8_t>(in ^ v[i]);
            v[i] = decrypt ? in : data[done + i];
        }
    }
}

// w = I + s as one 160-bit number, w[4] the least significant word.
void AddSectorToIv(uint32_t w[5], const uint32_t iv[5], uint32_t sector) {
    // The sector number enters as the first carry and ripples upwards. With iv[4] = 0xFFFFFFFF and
    // sector 1, w[4] becomes 0 and iv[3] gains 1. A carry out of w[0] is dropped, so the sum wraps
    // at 2^160.
    uint64_t carry = sector;
    for (int i = 4; i >= 0; --i) {
        const uint64_t sum = static_cast<uint64_t>(iv[i]) + carry;
        w[i] = static_cast<uint32_t>(sum);
        carry = sum >> 32;
    }
}

// Copies rather than casts, so the byte areas need no alignment here, and only the first 20 bytes
// of the IV area are read.
void LoadMdcKey(const uint8_t* schedule, const uint8_t* iv, uint32_t key[16], uint32_t ivWords[5]) {
    std::memcpy(key, schedule, 64);
    std::memcpy(ivWords, iv, 20);
}

// H:L = the IV area's first two little-endian words plus the sector number (64-bit).
void CbcStart(const uint8_t* iv, uint32_t sector, uint32_t* h, uint32_t* l) {
    // The first IV word is the high half, so a carry moves from the second word into it: words 5
    // and 0xFFFFFFFF with sector 1 give H = 6 and L = 0.
    const uint64_t sum = ((static_cast<uint64_t>(LoadLe32(iv)) << 32) | LoadLe32(iv + 4)) + sector;
    *h = static_cast<uint32_t>(sum >> 32);
    *l = static_cast<uint32_t>(sum);
}

} // namespace

const char* cipherName(int32_t cipherId) {
    const CipherEntry* entry = FindCipher(cipherId);
    return entry ? entry->name : "UNKNOWN";
}

int cipherKeyBytes(int32_t cipherId) {
    const CipherEntry* entry = FindCipher(cipherId);
    return entry ? entry->keyBytes : 0;
}

int cipherBlockBytes(int32_t) {
    return 8;
}

// Returns false, leaving the schedule untouched, for NONE, MDCSHA and unknown ids. MDC needs no
// expansion, because its sector loops read the raw key words from the schedule area.
bool cipherScheduleKey(int32_t cipherId, const uint8_t* key, uint8_t* schedule) {
    switch (cipherId) {
    case LEGACY_CIPHER_IDEA: {
        uint16_t* keys = reinterpret_cast<uint16_t*>(schedule);
        ideaExpandKey(key, keys);
        // The decryption set is derived from the encryption set, so the expansion has to run
        // first.
        ideaInvertKey(keys, keys + kIdeaSubkeys);
        return true;
    }
    case LEGACY_CIPHER_BLOWFISH:
        return ScheduleBlowfishKey(key, 32, schedule);
    case LEGACY_CIPHER_TRIPLEDES:
    case LEGACY_CIPHER_DES:
    case LEGACY_CIPHER_CAST:
        return ScheduleCipherKey(CoreCipher(cipherId), key, schedule);
    default:
        return false;
    }
}

bool cipherEncryptBlock(int32_t cipherId, uint8_t* block, const uint8_t* schedule) {
    if (cipherId == LEGACY_CIPHER_IDEA) {
        ideaCrypt(block, block, IdeaKeys(schedule, false));
        return true;
    }
    const int32_t core = CoreCipher(cipherId);
    // The zero test comes first, so an id without a core cipher leaves the block unchanged and
    // gives false.
    return core != 0 && EncryptCipherBlock(core, block, schedule);
}

bool cipherDecryptBlock(int32_t cipherId, uint8_t* block, const uint8_t* schedule) {
    if (cipherId == LEGACY_CIPHER_IDEA) {
        ideaCrypt(block, block, IdeaKeys(schedule, true));
        return true;
    }
    const int32_t core = CoreCipher(cipherId);
    return core != 0 && DecryptCipherBlock(core, block, schedule);
}

// ---- IDEA --------------------------------------------------------------------------------

void ideaExpandKey(const uint8_t key[16], uint16_t encryptionKeys[kIdeaSubkeys]) {
    // The key as one 128-bit number, rotated left by 25 bits after every eight subkeys.
    uint64_t high = 0, low = 0;
    for (int i = 0; i < 8; ++i)
        high = (high << 8) | key[i];
    for (int i = 8; i < 16; ++i)
        low = (low << 8) | key[i];
    for (int k = 0; k < kIdeaSubkeys; ++k) {
        const int word = k % 8;
        const uint64_t half = word < 4 ? high : low;
        // Picks 16 bits counted from the top of a half: word 0 shifts by 48, word 3 by 0, and word
        // 5 takes low >> 32.
        encryptionKeys[k] = static_cast<uint16_t>(half >> (48 - 16 * (word % 4)));
        if (word == 7) {
            // Both halves are computed before either is stored, since each needs the old value of
            // the other. The 25 bits pushed out of one half enter the bottom of the other, so
            // subkey 8 starts at bit 25 of the key.
            const uint64_t newHigh = (high << 25) | (low >> 39);
            const uint64_t newLow = (low << 25) | (high >> 39);
            high = newHigh;
            low = newLow;
        }
    }
    high = low = 0;
    // Hands the addresses to an empty assembly statement that may touch memory, so the compiler
    // cannot drop the zeroing above as dead stores.
    __asm__ __volatile__("" : : "r"(&high), "r"(&low) : "memory");
}

void ideaInvertKey(const uint16_t z[kIdeaSubkeys], uint16_t d[kIdeaSubkeys]) {
    // Round r of decryption undoes round 7 - r of encryption; the middle rounds take the
    // two additive keys crosswise because of the exchange of the two middle words.
    uint16_t out[kIdeaSubkeys];
    for (int r = 0; r <= 8; ++r) {
        // For r = 0, e is 48 and the output transform's keys are undone first; for r = 1, e is 42
        // and out[7] comes from z[44], out[8] from z[43]. The last pass has e = 0 and no inner
        // keys left, hence the r < 8 test below.
        const int e = 48 - 6 * r; // the multiplicative and additive keys undone here
        const bool outer = r == 0 || r == 8;
        out[6 * r] = ideaMulInverse(z[e]);
        // Negation modulo 65536: 1 becomes 65535 and 0 stays 0.
        out[6 * r + 1] = static_cast<uint16_t>(-z[outer ? e + 1 : e + 2]);
        out[6 * r + 2] = static_cast<uint16_t>(-z[outer ? e + 2 : e + 1]);
        out[6 * r + 3] = ideaMulInverse(z[e + 3]);
        if (r < 8) {
            out[6 * r + 4] = z[e - 2];
            out[6 * r + 5] = z[e - 1];
        }
    }
    // The result is built aside and copied at the end, so d may even be the same array as z.
    std::memcpy(d, out, sizeof out);
    SecureWipeObject(out);
}

void ideaCrypt(const uint8_t in[8], uint8_t out[8], const uint16_t k[kIdeaSubkeys]) {
    // The whole block is read into locals before anything is written, which is what allows in and
    // out to be the same buffer.
    uint16_t x1 = static_cast<uint16_t>(in[0] << 8 | in[1]);
    uint16_t x2 = static_cast<uint16_t>(in[2] << 8 | in[3]);
    uint16_t x3 = static_cast<uint16_t>(in[4] << 8 | in[5]);
    uint16_t x4 = static_cast<uint16_t>(in[6] << 8 | in[7]);
    for (int r = 0; r < 8; ++r, k += 6) {
        x1 = IdeaMul(x1, k[0]);
        x2 = static_cast<uint16_t>(x2 + k[1]);
        x3 = static_cast<uint16_t>(x3 + k[2]);
        x4 = IdeaMul(x4, k[3]);
        uint16_t t0 = IdeaMul(x1 ^ x3, k[4]);
        // The sum must be cut to 16 bits before the multiplication: 0xFFFF + 2 has to enter as 1,
        // whereas 65537 would count as zero modulo 65537.
        uint16_t t1 = IdeaMul(static_cast<uint16_t>((x2 ^ x4) + t0), k[5]);
        t0 = static_cast<uint16_t>(t0 + t1);
        // t1 goes into both x1 and x3, and t0 into both x2 and x4, so x1 ^ x3 and x2 ^ x4 keep
        // their values. That lets decryption compute the same t0 and t1 and cancel them.
        x1 ^= t1;
        x4 ^= t0;
        const uint16_t t = x2 ^ t0;
        x2 = x3 ^ t1;
        x3 = t;
    }
    // k has advanced by 48 and points at the last four subkeys. The middle words are taken
    // crosswise to cancel the exchange made at the end of round eight.
    const uint16_t y1 = IdeaMul(x1, k[0]);
    const uint16_t y2 = static_cast<uint16_t>(x3 + k[1]);
    const uint16_t y3 = static_cast<uint16_t>(x2 + k[2]);
    const uint16_t y4 = IdeaMul(x4, k[3]);
    const uint16_t y[4] = {y1, y2, y3, y4};
    for (int i = 0; i < 4; ++i) {
        out[2 * i] = static_cast<uint8_t>(y[i] >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(y[i]);
    }
}

uint16_t ideaMulInverse(uint16_t x) {
    if (x <= 1) return x;
    // Extended Euclid on 65537 and x.
    int64_t t0 = 0, t1 = 1, r0 = 65537, r1 = x;
    // Each pass keeps t1 * x equal to r1 modulo 65537. As 65537 is prime, the last nonzero
    // remainder is 1 and t0 is then the inverse. For x = 2, t0 ends at -32768 and becomes 32769
    // below; 2 * 32769 = 65538, which leaves 1.
    while (r1 != 0) {
        const int64_t q = r0 / r1;
        int64_t t = t0 - q * t1;
        t0 = t1;
        t1 = t;
        t = r0 - q * r1;
        r0 = r1;
        r1 = t;
    }
    if (t0 < 0) t0 += 65537;
    return static_cast<uint16_t>(t0);
}

// ---- MDC ---------------------------------------------------------------------------------

void shaCompress(uint32_t chain[5], const uint32_t message[16]) {
    uint32_t w[80];
    for (int t = 0; t < 16; ++t)
        w[t] = message[t];
    for (int t = 16; t < 80; ++t)
        w[t] = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
    uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3], e = chain[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const uint32_t temp = Rol(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = Rol(b, 30);
        b = a;
        a = temp;
    }
    // The old chaining value is added to the result, so the function cannot be run backwards; MDC
    // calls it in the same direction to encrypt and to decrypt.
    chain[0] += a;
    chain[1] += b;
    chain[2] += c;
    chain[3] += d;
    chain[4] += e;
    // The schedule begins with a copy of the message words, which are the key when MDC calls this.
    SecureWipeObject(w);
}

void wordsSwapBytes(void* buffer, size_t length) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    // Works on bytes, so the buffer needs no alignment; one to three bytes left at the end stay as
    // they are.
    for (size_t i = 0; i + 4 <= length; i += 4) {
        std::swap(p[i], p[i + 3]);
        std::swap(p[i + 1], p[i + 2]);
    }
}

void mdcEncrypt(uint32_t chain[5], const uint32_t key[16], uint8_t* data, size_t length) {
    MdcStream(chain, key, data, length, false);
}

void mdcDecrypt(uint32_t chain[5], const uint32_t key[16], uint8_t* data, size_t length) {
    MdcStream(chain, key, data, length, true);
}

// ---- sector operations -------------------------------------------------------------------

void sectorsNoOp(uint8_t*, uint32_t, uint32_t, const uint8_t*, const uint8_t*, int32_t) {}

// Whitens the sector, then runs the MDC stream over it with the last five whitened words as the
// starting register. Every whitened word depends on the ones before it, so a change anywhere in
// the sector normally reaches that seed and alters the ciphertext from its first word on.
void mdcEncryptSectors(uint8_t* buffer, uint32_t firstSector, uint32_t count, const uint8_t* schedule,
                       const uint8_t* iv, int32_t) {
    uint32_t key[16], ivWords[5], w[5], x[128], v[5];
    LoadMdcKey(schedule, iv, key, ivWords);
    for (uint32_t n = 0; n < count; ++n, buffer += kLegacySectorSize) {
        // The sector as 128 big-endian words.
        wordsSwapBytes(buffer, kLegacySectorSize);
        std::memcpy(x, buffer, sizeof x);
        AddSectorToIv(w, ivWords, firstSector + n);
        // w is a ring of the last five whitened words, so word k is mixed with words k - 5 and k -
        // 4. Before those exist the IV words stand in: word 4 uses IV word 4 and the whitened word
        // 0.
        for (int k = 0; k < 128; ++k) {
            const int j = k % 5;
            x[k] ^= w[j] ^ w[(j + 1) % 5];
            w[j] = x[k];
        }
        std::memcpy(v, x + 123, sizeof v);
        mdcEncrypt(v, key, reinterpret_cast<uint8_t*>(x), sizeof x);
        std::memcpy(buffer, x, sizeof x);
        wordsSwapBytes(buffer, kLegacySectorSize);
    }
    SecureWipeObject(key);
    SecureWipeObject(ivWords);
    SecureWipeObject(w);
    SecureWipeObject(x);
    SecureWipeObject(v);
}

void mdcDecryptSectors(uint8_t* buffer, uint32_t firstSector, uint32_t count, const uint8_t* schedule,
                       const uint8_t* iv, int32_t) {
    uint32_t key[16], ivWords[5], w[5], x[128], v[5];
    LoadMdcKey(schedule, iv, key, ivWords);
    for (uint32_t n = 0; n < count; ++n, buffer += kLegacySectorSize) {
        wordsSwapBytes(buffer, kLegacySectorSize);
        std::memcpy(x, buffer, sizeof x);
        // Words 5.. chain on the ciphertext before them; the first five on the whitened
        // last five.
        std::memcpy(v, x, sizeof v);
        // After its first 20 bytes the encrypting register held ciphertext words 0..4, so
        // decryption can start at word 5 with them. The remaining 492 bytes keep the same 20-byte
        // steps.
        mdcDecrypt(v, key, reinterpret_cast<uint8_t*>(x + 5), sizeof x - 20);
        // Words 123..127 are whitened plaintext again by now, so they give the seed from which the
        // keystream of the first five words is rebuilt.
        std::memcpy(v, x + 123, sizeof v);
        shaCompress(v, key);
        for (int k = 0; k < 5; ++k)
            x[k] ^= v[k];
        AddSectorToIv(w, ivWords, firstSector + n);
        for (int k = 0; k < 128; ++k) {
            const int j = k % 5;
            // The ring must receive the whitened value, as it did on encryption, so it is saved
            // before the word is restored.
            const uint32_t whitened = x[k];
            x[k] ^= w[j] ^ w[(j + 1) % 5];
            w[j] = whitened;
        }
        std::memcpy(buffer, x, sizeof x);
        wordsSwapBytes(buffer, kLegacySectorSize);
    }
    SecureWipeObject(key);
    SecureWipeObject(ivWords);
    SecureWipeObject(w);
    SecureWipeObject(x);
    SecureWipeObject(v);
}

void cbcEncryptSectors(uint8_t* buffer, uint32_t firstSector, uint32_t count, const uint8_t* schedule,
                       const uint8_t* iv, int32_t cipherId) {
    for (uint32_t n = 0; n < count; ++n, buffer += kLegacySectorSize) {
        uint32_t h, l;
        CbcStart(iv, firstSector + n, &h, &l);
        for (size_t b = 0; b < kLegacySectorSize; b += 8) {
            // Each word is XORed with the two whitened words before it. With h = 1, l = 2 and two
            // zero words, a is 3 and c is 0 ^ 2 ^ 3 = 1.
            const uint32_t a = LoadLe32(buffer + b) ^ h ^ l;
            h = a;
            const uint32_t c = LoadLe32(buffer + b + 4) ^ l ^ h;
            l = c;
            StoreLe32(buffer + b, a);
            StoreLe32(buffer + b + 4, c);
        }
        uint8_t chain[8];
        // The CBC chain starts from the last whitened block, which has to be copied before the
        // loop encrypts over it.
        std::memcpy(chain, buffer + kLegacySectorSize - 8, 8);
        for (size_t b = 0; b < kLegacySectorSize; b += 8) {
            for (int i = 0; i < 8; ++i)
                buffer[b + i] ^= chain[i];
            cipherEncryptBlock(cipherId, buffer + b, schedule);
            std::memcpy(chain, buffer + b, 8);
        }
        h = l = 0;
        hv::SecureWipeObject(chain);
    }
}

void cbcDecryptSectors(uint8_t* buffer, uint32_t firstSector, uint32_t count, const uint8_t* schedule,
                       const uint8_t* iv, int32_t cipherId) {
    for (uint32_t n = 0; n < count; ++n, buffer += kLegacySectorSize) {
        uint8_t previous[8], current[8];
        std::memcpy(previous, buffer, 8);
        // Blocks 1 to 63 need only the ciphertext block before them. Block 0 waits until the loop
        // has restored the last whitened block, its chaining value.
        for (size_t b = 8; b < kLegacySectorSize; b += 8) {
            // The ciphertext is kept aside because decryption overwrites it and the next block
            // still needs it.
            std::memcpy(current, buffer + b, 8);
            cipherDecryptBlock(cipherId, buffer + b, schedule);
            for (int i = 0; i < 8; ++i)
                buffer[b + i] ^= previous[i];
            std::memcpy(previous, current, 8);
        }
        // Block 0 chained on the whitened last block.
        cipherDecryptBlock(cipherId, buffer, schedule);
        for (int i = 0; i < 8; ++i)
            buffer[i] ^= buffer[kLegacySectorSize - 8 + i];
        uint32_t h, l;
        CbcStart(iv, firstSector + n, &h, &l);
        for (size_t b = 0; b < kLegacySectorSize; b += 8) {
            const uint32_t a = LoadLe32(buffer + b);
            const uint32_t c = LoadLe32(buffer + b + 4);
            StoreLe32(buffer + b, a ^ h ^ l);
            // h and l take the whitened words, not the restored ones, repeating the encryption
            // chain: 3 and 1 with h = 1, l = 2 give back 0 and 0.
            h = a;
            StoreLe32(buffer + b + 4, c ^ l ^ h);
            l = c;
        }
        hv::SecureWipeObject(previous);
        hv::SecureWipeObject(current);
    }
}
