// HMAC (RFC 2104) over SHA-1 and RIPEMD-160, and PBKDF2 (RFC 2898) over each HMAC.
//
// PBKDF2 keeps the password's inner and outer hash states (the compression of the padded
// key XOR 0x36 and XOR 0x5C) for the whole derivation, and each iteration then costs two
// compressions of a single pre-padded block; the output is the same as rebuilding the
// HMAC at every call.
#include <algorithm>
#include <cstring>

#include "volume/endian.h"
#include "volume/hashes.h"
#include "volume/secure_wipe.h"

namespace {

// Adapter that lets the HMAC and PBKDF2 templates run on SHA-1. StoreWord and StoreLength are
// big-endian because Pbkdf2Block writes digests and padding itself and must produce the same bytes
// as Final.
struct Sha1 {
    using Context = Sha1Context;
    static void Init(Context* c) { sha1Init(c); }
    static void Update(Context* c, const void* p, size_t n) { sha1Update(c, p, n); }
    static void Final(uint8_t* d, Context* c) { sha1Final(d, c); }
    static void Transform(uint32_t* s, const uint8_t* b) { sha1Transform(s, b); }
    static void StoreWord(uint8_t* p, uint32_t v) { hv::StoreBe32(p, v); }
    static void StoreLength(uint8_t* p, uint64_t bits) { hv::StoreBe64(p, bits); }
};

// The same interface for RIPEMD-160, which stores its words and message length little-endian.
struct Ripemd160 {
    using Context = Ripemd160Context;
    static void Init(Context* c) { ripemd160Init(c); }
    static void Update(Context* c, const void* p, size_t n) { ripemd160Update(c, p, n); }
    static void Final(uint8_t* d, Context* c) { ripemd160Final(d, c); }
    static void Transform(uint32_t* s, const uint8_t* b) { ripemd160Transform(s, b); }
    static void StoreWord(uint8_t* p, uint32_t v) { hv::StoreLe32(p, v); }
    static void StoreLength(uint8_t* p, uint64_t bits) { hv::StoreLe64(p, bits); }
};

constexpr size_t kDigest = 20;
constexpr size_t kBlock = 64;

// The padded key XOR `pad`; a key longer than a block is replaced by its digest.
template <class H> void PaddedKey(const void* key, size_t keyLength, uint8_t pad, uint8_t* out) {
    // Starting from zeros supplies the padding: a 10-byte key is followed by 54 zero bytes, and a
    // 65-byte key becomes its 20-byte digest and 44 zeros. A key of exactly 64 bytes is used as it
    // is.
    uint8_t k[kBlock] = {};
    if (keyLength > kBlock) {
        typename H::Context c;
        H::Init(&c);
        H::Update(&c, key, keyLength);
        H::Final(k, &c);
    } else if (keyLength) {
        std::memcpy(k, key, keyLength);
    }
    for (size_t i = 0; i < kBlock; ++i)
        out[i] = k[i] ^ pad;
    hv::SecureWipeObject(k);
}

// The caller's digest buffer also carries the inner hash between the two passes, so it must hold
// 20 bytes. Reusing it is fine because Update has taken the inner hash in before Final overwrites
// it.
template <class H>
void Hmac(const void* key, size_t keyLength, const void* data, size_t dataLength, uint8_t* digest) {
    uint8_t pad[kBlock];
    typename H::Context c;
    PaddedKey<H>(key, keyLength, 0x36, pad);
    H::Init(&c);
    H::Update(&c, pad, kBlock);
    H::Update(&c, data, dataLength);
    H::Final(digest, &c);
    PaddedKey<H>(key, keyLength, 0x5C, pad);
    H::Init(&c);
    H::Update(&c, pad, kBlock);
    H::Update(&c, digest, kDigest);
    H::Final(digest, &c);
    hv::SecureWipeObject(pad);
}

// The password's HMAC, prepared once: the chaining states after the inner and outer key
// blocks.
template <class H> struct PreparedHmac {
    uint32_t inner[5];
    uint32_t outer[5];

    PreparedHmac(const void* password, size_t passwordLength) {
        uint8_t pad[kBlock];
        typename H::Context c;
        // Init is run only to obtain the hash's starting state; both chaining values begin there
        // and then each absorb one key block.
        H::Init(&c);
        std::memcpy(inner, c.state, sizeof(inner));
        std::memcpy(outer, c.state, sizeof(outer));
        PaddedKey<H>(password, passwordLength, 0x36, pad);
        H::Transform(inner, pad);
        PaddedKey<H>(password, passwordLength, 0x5C, pad);
        H::Transform(outer, pad);
        hv::SecureWipeObject(pad);
    }
    ~PreparedHmac() { hv::SecureWipe(this, sizeof(*this)); }
};

// A one-block message holding a digest: the digest, 0x80, zeros, and the bit length of the
// key block plus the digest.
template <class H> void PrepareDigestBlock(uint8_t* block) {
    std::memset(block, 0, kBlock);
    block[kDigest] = 0x80;
    // (64 + 20) * 8 is 672 bits, or 0x02A0, stored in the last eight bytes. Bytes 0 to 19 are left
    // for the caller to fill with a digest.
    H::StoreLength(block + kBlock - 8, (kBlock + kDigest) * 8);
}

template <class H>
void Pbkdf2Block(const PreparedHmac<H>& key, const void* salt, size_t saltLength, int iterations,
                 uint8_t* out, int blockIndex) {
    // U1 = HMAC(password, salt || INT(i)); only the index's low byte is written.
    uint8_t u[kDigest];
    {
        typename H::Context c;
        std::memcpy(c.state, key.inner, sizeof(key.inner));
        // The saved state has already absorbed the 64-byte key block, so the bit count starts at
        // 512. Final would otherwise pad with the wrong message length and the result would not be
        // an HMAC.
        c.count[0] = kBlock * 8;
        c.count[1] = 0;
        // The index is big-endian, so the low byte comes last: block 8, the last one a 152-byte
        // header key needs, is 00 00 00 08.
        const uint8_t index[4] = {0, 0, 0, static_cast<uint8_t>(blockIndex)};
        H::Update(&c, salt, saltLength);
        H::Update(&c, index, 4);
        H::Final(u, &c);
        std::memcpy(c.state, key.outer, sizeof(key.outer));
        c.count[0] = kBlock * 8;
        c.count[1] = 0;
        H::Update(&c, u, kDigest);
        H::Final(u, &c);
    }
    uint8_t t[kDigest];
    std::memcpy(t, u, kDigest);

    uint8_t innerBlock[kBlock], outerBlock[kBlock];
    PrepareDigestBlock<H>(innerBlock);
    PrepareDigestBlock<H>(outerBlock);
    // Only innerBlock is loaded with U1; outerBlock gets its digest inside the loop.
    std::memcpy(innerBlock, u, kDigest);
    uint32_t state[5];
    // U1 is already in t, so counting starts at 2: 2000 iterations make 1999 rounds, and a count
    // of 1 returns U1 itself.
    for (int j = 2; j <= iterations; ++j) {
        // Each round starts from a copy, since Transform changes the state it is given and the
        // prepared key must survive for later rounds and blocks.
        std::memcpy(state, key.inner, sizeof(state));
        H::Transform(state, innerBlock);
        for (int w = 0; w < 5; ++w)
            H::StoreWord(outerBlock + 4 * w, state[w]);
        std::memcpy(state, key.outer, sizeof(state));
        H::Transform(state, outerBlock);
        // The new U value overwrites the previous one in innerBlock, ready both for the XOR below
        // and as the next round's input. Only bytes 0 to 19 change, so the padding prepared once
        // stays valid.
        for (int w = 0; w < 5; ++w)
            H::StoreWord(innerBlock + 4 * w, state[w]);
        for (size_t i = 0; i < kDigest; ++i)
            t[i] ^= innerBlock[i];
    }
    std::memcpy(out, t, kDigest);
    hv::SecureWipeObject(u);
    hv::SecureWipeObject(t);
    hv::SecureWipeObject(innerBlock);
    hv::SecureWipeObject(outerBlock);
    hv::SecureWipeObject(state);
}

template <class H>
void DeriveKey(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
               int iterations, uint8_t* out, size_t outLength) {
    // Prepared once and shared by all output blocks, so the password is padded and compressed only
    // here.
    const PreparedHmac<H> key(password, passwordLength);
    uint8_t block[kDigest];
    // Block numbers start at 1, as PBKDF2 defines. A 152-byte key takes seven full blocks (140
    // bytes) and the first 12 bytes of the eighth; a length of 0 writes nothing.
    for (int index = 1; outLength; ++index) {
        const size_t n = std::min(outLength, kDigest);
        Pbkdf2Block<H>(key, salt, saltLength, iterations, block, index);
        std::memcpy(out, block, n);
        out += n;
        outLength -= n;
    }
    hv::SecureWipeObject(block);
}

} // namespace

// The source comes first here, the reverse of memmove's order. With length 0 neither pointer is
// used.
void CopyBytes(const void* source, void* destination, size_t length) {
    if (length) std::memmove(destination, source, length);
}

// Writes at most 20 bytes: an outLength of 10 gets the first 10 bytes of the digest, and one of 32
// leaves the last 12 bytes of out untouched.
void HmacSha1(const void* key, size_t keyLength, const void* data, size_t dataLength, uint8_t* out,
              size_t outLength) {
    uint8_t digest[kDigest];
    Hmac<Sha1>(key, keyLength, data, dataLength, digest);
    CopyBytes(digest, out, std::min(outLength, kDigest));
    hv::SecureWipeObject(digest);
}

// There is no length parameter, so out must have room for the full 20 bytes.
void HmacRipemd160(const void* key, size_t keyLength, const void* data, size_t dataLength, uint8_t* out) {
    uint8_t digest[kDigest];
    Hmac<Ripemd160>(key, keyLength, data, dataLength, digest);
    CopyBytes(digest, out, kDigest);
    hv::SecureWipeObject(digest);
}

// Computes a single 20-byte block for a caller-chosen index, counted from 1. The password's key
// states are rebuilt on every call, so DeriveKeySha1 is cheaper when several blocks are wanted.
void Pbkdf2Sha1Block(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
                     int iterations, uint8_t* out, int blockIndex) {
    const PreparedHmac<Sha1> key(password, passwordLength);
    Pbkdf2Block<Sha1>(key, salt, saltLength, iterations, out, blockIndex);
}

void Pbkdf2Ripemd160Block(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
                          int iterations, uint8_t* out, int blockIndex) {
    const PreparedHmac<Ripemd160> key(password, passwordLength);
    Pbkdf2Block<Ripemd160>(key, salt, saltLength, iterations, out, blockIndex);
}

void DeriveKeySha1(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
                   int iterations, uint8_t* out, size_t outLength) {
    DeriveKey<Sha1>(password, passwordLength, salt, saltLength, iterations, out, outLength);
}

void DeriveKeyRipemd160(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
                        int iterations, uint8_t* out, size_t outLength) {
    DeriveKey<Ripemd160>(password, passwordLength, salt, saltLength, iterations, out, outLength);
}
