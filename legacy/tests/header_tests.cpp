// The legacy header against a test-side reader written from the header tables (OpenSSL's
// PBKDF2 and HMAC, OpenSSL's and Crypto++'s ciphers, nothing of the core), then the faults a
// header can carry, the MDC families, the boot image and the wiping of every secret.
#include "legacy/format.h"
#include "legacy/header.h"
#include "legacy/random_pool.h"
#include "legacy/tests/legacy_secret_watch.h"
#include "legacy/tests/legacy_test_oracles.h"
#include "platform/testing/memory_maps.h"
#include "platform/win32/win32.h"
#include "volume/tests/crypto_test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

using crypto_test::ToHex;

namespace {

using Header = std::array<uint8_t, 512>;

// The ciphers of family 4. Families 1 and 2 are tested with 0 and 1 instead, and
// legacyHeaderCreate refuses a cipher from the other group.
const int kBlockCiphers[] = {36, 37, 38, 39, 40};
const char kPassword[] = "correct horse battery";

// The header's packet fields are big-endian: 01 3C reads as 316. The boot image an open leaves
// behind is little-endian, so its fields are put together by hand in the tests.
uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

int KeyBytes(int cipher) {
    switch (cipher) {
    case 36:
        return 24;
    case 38:
        return 32;
    case 39:
        return 8;
    default:
        return 16;
    }
}

// The exchanged HMAC-MD5 derivation: the password is every step's message.
std::vector<uint8_t> ExchangedMd5(const std::string& password, const uint8_t* salt, int iterations, size_t n) {
    std::vector<uint8_t> out;
    // Each round yields 16 bytes, with the salt and a four-byte big-endian block number as the
    // first key. 256 bytes take blocks 1 to 16, so the one-byte index is enough.
    for (uint8_t index = 1; out.size() < n; ++index) {
        std::vector<uint8_t> key(salt, salt + 20);
        key.insert(key.end(), {0, 0, 0, index});
        uint8_t u[16], block[16];
        unsigned len = 0;
        HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const uint8_t*>(password.data()), password.size(), u, &len);
        std::memcpy(block, u, 16);
        // The HMAC above was the first iteration, so the count goes on from 1. Each step uses the
        // previous result as its key, and the block collects the XOR of all results, as in PBKDF2.
        for (int j = 1; j < iterations; ++j) {
            uint8_t next[16];
            HMAC(EVP_md5(), u, 16, reinterpret_cast<const uint8_t*>(password.data()), password.size(), next, &len);
            std::memcpy(u, next, 16);
            for (int i = 0; i < 16; ++i)
                block[i] ^= u[i];
        }
        out.insert(out.end(), block, block + 16);
    }
    // Cuts the surplus of the last block when n is not a multiple of 16.
    out.resize(n);
    return out;
}

// What the test-side reader finds in a family-4 header written by the core.
struct Opened {
    // Stays false unless the magic, both packets, the check bytes and the iteration count are all
    // as expected. The cipher and prf may be filled in even then.
    bool ok = false;
    int cipher = 0, prf = 0;
    std::vector<uint8_t> plain; // 288 bytes of key material
};

// Reads the header on its own, without calling the core, so that an error made alike in the core's
// writing and reading still shows. The password is used in full; a caller testing the 100-byte cut
// must shorten it first.
Opened ReadFamily4(const Header& h, const std::string& password) {
    Opened o;
    if (std::memcmp(h.data(), "HV10", 4) != 0) return o;
    // Packet 1 at 4 (no label), packet 2 at 20, the end tag at 340.
    if (Be16(&h[4]) != 1 || Be16(&h[6]) != 12 || Be16(&h[8]) != 0 || Be16(&h[10]) != 0) return o;
    // A packet is a tag, a length and that many bytes. Packet 1 has its data at 8 and ends at 8 +
    // 12 = 20; packet 2 has its data at 24 and ends at 24 + 316 = 340, where the zero tag closes
    // the list.
    if (Be16(&h[20]) != 2 || Be16(&h[22]) != 316 || Be16(&h[340]) != 0) return o;
    // Within packet 2 the cipher is at 24, the iterations at 26, the 20-byte salt at 28, the 288
    // encrypted bytes from 48 to 335, the check bytes at 336 and the derivation selector at 338.
    o.cipher = Be16(&h[24]);
    const int iterations = Be16(&h[26]);
    const uint8_t* salt = &h[28];
    o.prf = Be16(&h[338]);
    std::vector<uint8_t> derived(256);
    if (o.prf == 0)
        PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt, 20, iterations, 256,
                               derived.data());
    else
        derived = ExchangedMd5(password, salt, iterations, 256);
    // The last two derived bytes are the password check, stored with byte 255 first. A wrong
    // password normally ends here, before anything is decrypted.
    if ((derived[254] | derived[255] << 8) != Be16(&h[336])) return o;
    // The decryption works in place, so it gets a copy and the header stays as it was.
    o.plain.assign(&h[48], &h[48] + 288);
    legacy_test::OracleCipher(o.cipher, false, derived.data(), nullptr, o.plain.data(), 288);
    o.ok = iterations == 1000;
    return o;
}

class LegacyHeader : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(randomPoolOpen(), 0); }
    void TearDown() override { randomPoolClose(); }

    // The caller owns the context and must release it with keyContextFree. A failed creation is
    // recorded but does not stop the test, since a function that returns a value cannot use
    // ASSERT.
    static Header Create(int type, int cipher, const char* password, int prf, LegacyKeyContext** context,
                         const LegacyFormatParams* params = nullptr) {
        Header h{};
        EXPECT_EQ(legacyHeaderCreate(params, h.data(), type, cipher, password, prf, context), 0);
        return h;
    }
};

TEST_F(LegacyHeader, Family4MatchesTheReaderForEveryCipherAndDerivation) {
    for (int cipher : kBlockCiphers) {
        for (int prf : {0, 1}) {
            SCOPED_TRACE("cipher " + std::to_string(cipher) + " prf " + std::to_string(prf));
            LegacyKeyContext* created = nullptr;
            Header h = Create(4, cipher, kPassword, prf, &created);
            ASSERT_NE(created, nullptr);
            const Opened o = ReadFamily4(h, kPassword);
            ASSERT_TRUE(o.ok);
            EXPECT_EQ(o.cipher, cipher);
            EXPECT_EQ(o.prf, prf);
            // The first 32 bytes of the decrypted key material are the IV area; the sector key
            // follows at 32, which is how the oracle gets its two pointers below.
            EXPECT_EQ(ToHex(created->ivArea, 32), ToHex(o.plain.data(), 32));
            EXPECT_EQ(ToHex(created->plainKeyMaterial, 288), ToHex(o.plain));
            // The unary plus hands EXPECT_EQ a value instead of a reference to the field, and
            // turns a byte-sized field into an int that prints as a number.
            EXPECT_EQ(+created->keyMaterialOffset, 48);
            EXPECT_EQ(+created->iterations, 1000);
            EXPECT_EQ(+created->prfSelector, prf);
            EXPECT_EQ(ToHex(created->salt, 20), ToHex(&h[28], 20));

            // A sector under the context equals the oracle's CBC under the reader's key.
            std::vector<uint8_t> ours(512), theirs(512);
            // A pattern that differs from byte to byte, reduced to 8 bits: the last byte is 511 *
            // 7 = 3577, which leaves 249. That is the value looked for after the decryption below.
            for (size_t i = 0; i < 512; ++i)
                ours[i] = theirs[i] = static_cast<uint8_t>(i * 7);
            created->encryptSectors(ours.data(), 9, 1, created->keySchedule, created->ivArea, created->cipherId);
            legacy_test::OracleEncryptSector(cipher, o.plain.data() + 32, o.plain.data(), 9, theirs.data());
            EXPECT_EQ(ToHex(ours), ToHex(theirs));

            // The core opens it into the same IV area and sector key.
            Header copy = h;
            int32_t type = 0;
            LegacyKeyContext* opened = nullptr;
            // A successful open turns its buffer into the boot image, so it is given the copy; the
            // untouched header is still needed for the creation time.
            ASSERT_EQ(legacyHeaderOpen(copy.data(), kPassword, &type, &opened), 0);
            EXPECT_EQ(type, 4);
            EXPECT_EQ(+opened->cipherId, cipher);
            EXPECT_EQ(+opened->volumeType, 4);
            EXPECT_EQ(std::memcmp(opened->ivArea, created->ivArea, 32), 0);
            EXPECT_EQ(std::memcmp(opened->keySchedule, created->keySchedule, kLegacyScheduleSize), 0);
            EXPECT_EQ(std::memcmp(opened->plainKeyMaterial, created->plainKeyMaterial, 288), 0);
            EXPECT_EQ(+opened->keyMaterialOffset, 48);
            EXPECT_EQ(+opened->prfSelector, prf);
            EXPECT_EQ(+opened->encryptSectors, &cbcEncryptSectors);
            EXPECT_EQ(+opened->decryptSectors, &cbcDecryptSectors);
            // Decrypts with the opened context what the created one encrypted. The sector number 9
            // has to be the same in both calls.
            opened->decryptSectors(ours.data(), 9, 1, opened->keySchedule, opened->ivArea, opened->cipherId);
            EXPECT_EQ(ours[511], static_cast<uint8_t>(511 * 7));
            // The boot image: the empty label as blanks, the creation time as serial.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(&copy[43]), 11), "           ");
            // The header keeps the creation time big-endian at 12 to 15 and the boot image keeps
            // the serial little-endian at 39 to 42, hence the reversed bytes.
            EXPECT_EQ(ToHex(&copy[39], 4), ToHex(std::vector<uint8_t>{h[15], h[14], h[13], h[12]}));
            keyContextFree(opened);
            keyContextFree(created);
        }
    }
}

TEST_F(LegacyHeader, FaultsGiveTheirResultsAndNoContext) {
    LegacyKeyContext* created = nullptr;
    const Header good = Create(4, 36, kPassword, 0, &created);
    keyContextFree(created);
    // The check bytes depend on the random salt, so they can happen to be equal. Swapping them
    // then changes nothing, and the last fault of the table must open with 0 instead of 3.
    const bool checkBytesEqual = good[336] == good[337];

    // Each change is applied to a fresh copy of the good header. Result 3 means that the password
    // does not fit the check bytes, 4 that the header's structure or one of its selectors is
    // refused.
    struct Fault {
        const char* name;
        void (*change)(Header&);
        const char* password;
        int result;
    };
    // The lengths are chosen around the 512-byte sector: 0x01F0 is 496, and a key packet with its
    // data at 24 would end at 520. The zeroing from 20 covers 492 bytes and the copy to 340 covers
    // 172, both exactly up to the end.
    const Fault faults[] = {
        {"one wrong password character", [](Header&) {}, "correct horse batterz", 3},
        {"changed magic", [](Header& h) { h[3] = '1'; }, kPassword, 4},
        {"key packet length 200", [](Header& h) { h[22] = 0, h[23] = 200; }, kPassword, 4},
        {"key packet running past byte 511", [](Header& h) { h[22] = 0x01, h[23] = 0xF0; }, kPassword, 4},
        {"volume packet running past byte 511", [](Header& h) { h[6] = 0x02, h[7] = 0x00; }, kPassword, 4},
        {"label length 300", [](Header& h) { h[10] = 0x01, h[11] = 0x2C; }, kPassword, 4},
        {"label length 300 with its packet length", [](Header& h) {
             // 0x0138 is 312, the 12 fixed bytes plus a label of 300 (0x012C). The two lengths
             // agree and the packet ends at 320, inside the sector, so neither a mismatch nor an
             // overrun gives this one away.
             h[6] = 0x01, h[7] = 0x38, h[10] = 0x01, h[11] = 0x2C;
         }, kPassword, 4},
        {"no key packet", [](Header& h) { std::memset(&h[20], 0, 492); }, kPassword, 4},
        {"two key packets", [](Header& h) { std::memcpy(&h[340], &h[20], 172); }, kPassword, 4},
        {"first tag 0", [](Header& h) { h[5] = 0; }, kPassword, 4},
        {"unknown tag", [](Header& h) { h[21] = 9; }, kPassword, 4},
        {"cipher of another family", [](Header& h) { h[25] = 1; }, kPassword, 4},
        {"derivation selector 2", [](Header& h) { h[339] = 2; }, kPassword, 4},
        {"no end tag before byte 511", [](Header& h) { std::memset(&h[340], 0xAA, 172); }, kPassword, 4},
        {"check bytes swapped", [](Header& h) { std::swap(h[336], h[337]); }, kPassword, checkBytesEqual ? 0 : 3},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        // On the heap, exactly 512 bytes: a read past the end shows under AddressSanitizer.
        std::vector<uint8_t> h(good.begin(), good.end());
        Header changed = good;
        f.change(changed);
        std::memcpy(h.data(), changed.data(), 512);
        const std::vector<uint8_t> before = h;
        int32_t type = 0;
        // Starts as a pointer that is not null, so the check below proves that a failed open
        // stores null itself. The value must never be released or followed.
        LegacyKeyContext* context = reinterpret_cast<LegacyKeyContext*>(1);
        const int result = legacyHeaderOpen(h.data(), f.password, &type, &context);
        EXPECT_EQ(result, f.result);
        // Only a failed open has to leave the bytes alone; a successful one rewrites them and
        // hands over a context to release.
        if (result != 0) {
            EXPECT_EQ(context, nullptr);
            EXPECT_EQ(h, before) << "a failed open leaves the header";
        } else {
            keyContextFree(context);
        }
    }
}

TEST_F(LegacyHeader, MdcFamiliesWithAndWithoutEncryption) {
    LegacyFormatParams params{};
    std::memset(params.volumeLabel, ' ', 11);
    params.totalSectors = 2880;
    fatParamsCompute(&params);
    for (int type : {1, 2}) {
        // Cipher 0: zeros in the key packet, any password opens, no-op sectors.
        LegacyKeyContext* created = nullptr;
        Header h = Create(type, 0, kPassword, 0, &created, &params);
        // The function pointer is all that is needed from this context, so it is released at once.
        EXPECT_EQ(+created->encryptSectors, &sectorsNoOp);
        keyContextFree(created);
        EXPECT_EQ(Be16(&h[20]), 2);
        // The key packet is shorter than in family 4: its data runs from 24 up to 24 + 154 = 178.
        // The loop below covers exactly these bytes, the cipher number 0 included.
        EXPECT_EQ(Be16(&h[22]), 154);
        for (int i = 24; i < 178; ++i)
            ASSERT_EQ(h[i], 0) << i;
        for (const char* password : {"", "anything"}) {
            Header copy = h;
            int32_t t = 0;
            LegacyKeyContext* opened = nullptr;
            ASSERT_EQ(legacyHeaderOpen(copy.data(), password, &t, &opened), 0);
            EXPECT_EQ(t, type);
            EXPECT_EQ(+opened->encryptSectors, &sectorsNoOp);
            EXPECT_EQ(+opened->decryptSectors, &sectorsNoOp);
            keyContextFree(opened);
        }

        // Cipher 1: the MDC key setup; the password matters and the sectors round-trip.
        h = Create(type, 1, kPassword, 0, &created, &params);
        // Family 4 has its iteration count at this offset, with 1000 in it; here the value is 200.
        EXPECT_EQ(Be16(&h[26]), 200);
        Header copy = h;
        int32_t t = 0;
        LegacyKeyContext* opened = nullptr;
        // A refused password leaves the header intact and stores a null context, so the same copy
        // can be opened again on the next line and there is nothing to release in between.
        EXPECT_EQ(legacyHeaderOpen(copy.data(), "wrong password", &t, &opened), 3);
        ASSERT_EQ(legacyHeaderOpen(copy.data(), kPassword, &t, &opened), 0);
        EXPECT_EQ(+opened->encryptSectors, &mdcEncryptSectors);
        // Only the first 20 bytes of the IV area and 64 of the schedule are compared here, against
        // 32 and the whole schedule for the block ciphers.
        EXPECT_EQ(std::memcmp(opened->ivArea, created->ivArea, 20), 0);
        EXPECT_EQ(std::memcmp(opened->keySchedule, created->keySchedule, 64), 0);
        std::vector<uint8_t> sector(512, 0x61), plain = sector;
        // One context encrypts and the other decrypts under the same number 4, so the round trip
        // also shows that the IV area and key survived the way through the header.
        created->encryptSectors(sector.data(), 4, 1, created->keySchedule, created->ivArea, 1);
        opened->decryptSectors(sector.data(), 4, 1, opened->keySchedule, opened->ivArea, 1);
        EXPECT_EQ(sector, plain);
        keyContextFree(opened);
        keyContextFree(created);
    }
}

TEST_F(LegacyHeader, Family2OpensIntoABootImage) {
    LegacyFormatParams params{};
    std::memset(params.volumeLabel, ' ', 11);
    params.totalSectors = 2880;
    fatParamsCompute(&params);
    for (int cipher : {0, 1}) {
        LegacyKeyContext* created = nullptr;
        Header h = Create(2, cipher, kPassword, 0, &created, &params);
        keyContextFree(created);
        // The third packet starts where the key packet ends, at 24 + 154 = 178. These fields must
        // be checked before the open, which replaces them in this very buffer.
        EXPECT_EQ(Be16(&h[178]), 3);
        EXPECT_EQ(Be16(&h[180]), 27);
        EXPECT_EQ(Be16(&h[182]), 1);
        int32_t type = 0;
        LegacyKeyContext* opened = nullptr;
        ASSERT_EQ(legacyHeaderOpen(h.data(), kPassword, &type, &opened), 0);
        keyContextFree(opened);
        EXPECT_EQ(ToHex(&h[0], 3), "eb3c90");
        // 2880 fits the 16-bit sector count, stored as 40 0B, so the 32-bit count at 32 must be
        // zero. From 65536 sectors on, fatParamsCompute uses the 32-bit field instead.
        EXPECT_EQ(h[19] | h[20] << 8, 2880);
        EXPECT_EQ(ToHex(&h[32], 4), "00000000");
        EXPECT_EQ(h[11] | h[12] << 8, 512);
        EXPECT_EQ(h[13], +params.sectorsPerCluster);
        // The one reserved sector is the boot sector, whose place the header itself takes in this
        // family.
        EXPECT_EQ(h[14] | h[15] << 8, 1);
        EXPECT_EQ(h[16], 2);
        EXPECT_EQ(h[21], 0xF8);
        EXPECT_EQ(h[22] | h[23] << 8, +params.sectorsPerFat);
        EXPECT_EQ(h[24] | h[25] << 8, +params.sectorsPerTrack);
        EXPECT_EQ(h[26] | h[27] << 8, +params.heads);
        EXPECT_EQ(h[38], 0x29);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(&h[43]), 11), "           ");
        EXPECT_EQ(ToHex(&h[510], 2), "55aa");
    }
}

TEST_F(LegacyHeader, PasswordsAreCutAt100Bytes) {
    const std::string longPassword(150, 'p');
    const std::string first100(100, 'p');
    for (int type : {1, 4}) {
        LegacyKeyContext* created = nullptr;
        Header h = Create(type, type == 4 ? 38 : 1, longPassword.c_str(), 1, &created);
        keyContextFree(created);
        // Both passwords must open the header: the long one because it is cut the same way on
        // creating and on opening, the short one because it equals what is left after the cut.
        for (const std::string& password : {longPassword, first100}) {
            Header copy = h;
            int32_t t = 0;
            LegacyKeyContext* opened = nullptr;
            ASSERT_EQ(legacyHeaderOpen(copy.data(), password.c_str(), &t, &opened), 0);
            keyContextFree(opened);
        }
        Header copy = h;
        int32_t t = 0;
        LegacyKeyContext* opened = nullptr;
        // One byte fewer must fail, which shows that byte 100 still counts and the cut is not made
        // earlier.
        EXPECT_EQ(legacyHeaderOpen(copy.data(), std::string(99, 'p').c_str(), &t, &opened), 3);
    }
    if (true) {
        // The family-4 reader agrees that the key is the first 100 bytes.
        LegacyKeyContext* created = nullptr;
        Header h = Create(4, 39, longPassword.c_str(), 0, &created);
        keyContextFree(created);
        EXPECT_TRUE(ReadFamily4(h, first100).ok);
    }
}

TEST_F(LegacyHeader, EveryContextAndSetupRecordIsWipedBeforeRelease) {
    // Has to exist before the first context is created, so that every allocation counted below
    // passes through it.
    legacy_test::SecretWatch watch;
    {
        LegacyKeyContext* created = nullptr;
        Header h = Create(4, 37, kPassword, 0, &created);
        Header copy = h;
        int32_t t = 0;
        LegacyKeyContext* opened = nullptr;
        ASSERT_EQ(legacyHeaderOpen(copy.data(), kPassword, &t, &opened), 0);
        keyContextFree(opened);
        keyContextFree(created);
        copy = h;
        // The two failed opens are part of the test: the first stops at the check bytes, after the
        // derivation, the second at the magic, before it. Neither returns a context, so their
        // blocks have to be wiped and released inside the call.
        EXPECT_EQ(legacyHeaderOpen(copy.data(), "nope", &t, &opened), 3);
        h[0] = 'X';
        EXPECT_EQ(legacyHeaderOpen(h.data(), kPassword, &t, &opened), 4);
        Header m = Create(1, 1, kPassword, 0, &created);
        keyContextFree(created);
        ASSERT_EQ(legacyHeaderOpen(m.data(), kPassword, &t, &opened), 0);
        keyContextFree(opened);
    }
    int notWiped = 0;
    // Six calls allocate a context: two creations, two successful opens and two failed ones. Each
    // of them also uses one setup record, which gives the second six.
    EXPECT_EQ(watch.ReleasedWiped(sizeof(LegacyKeyContext), &notWiped), 6);
    EXPECT_EQ(notWiped, 0);
    EXPECT_EQ(watch.ReleasedWiped(sizeof(LegacyKeySetupRecord), &notWiped), 6);
    EXPECT_EQ(notWiped, 0);
    // Three calls derive 256 bytes: creating the family-4 header, opening it, and trying the wrong
    // password. The changed magic stops before the derivation, and family 1 does not use a block
    // of this size.
    EXPECT_EQ(watch.ReleasedWiped(256, &notWiped), 3) << "the derived bytes";
    EXPECT_EQ(notWiped, 0);
    EXPECT_EQ(watch.Live(), 0u);
}

TEST(LegacyHeaderWithoutPool, NoRandomnessNoHeader) {
    // This test is outside the fixture because it needs the pool closed, whatever ran before it.
    randomPoolClose();
    Header h;
    // The fill shows whether a failed creation wrote to the header: after result 2 all 512 bytes
    // must still be 0xCC.
    h.fill(0xCC);
    LegacyKeyContext* context = reinterpret_cast<LegacyKeyContext*>(1);
    for (int type : {1, 4}) {
        EXPECT_EQ(legacyHeaderCreate(nullptr, h.data(), type, type == 4 ? 36 : 1, kPassword, 0, &context), 2);
        EXPECT_EQ(context, nullptr);
        for (uint8_t b : h)
            ASSERT_EQ(b, 0xCC);
    }
    uint8_t bytes[20] = {};
    EXPECT_EQ(randomPoolRead(bytes, 20), 1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    // Types and ciphers a family does not have are refused.
    EXPECT_EQ(legacyHeaderCreate(nullptr, h.data(), 3, 36, kPassword, 0, &context), 4);
    // The pool is still closed here, yet the answer is 4 and not 2, so the type and cipher are
    // checked before any randomness is asked for.
    EXPECT_EQ(legacyHeaderCreate(nullptr, h.data(), 4, 1, kPassword, 0, &context), 4);
    EXPECT_EQ(legacyHeaderCreate(nullptr, h.data(), 1, 36, kPassword, 0, &context), 4);
}

TEST(LegacyHeaderMagic, TypesAndMagics) {
    uint8_t buffer[4] = {'x', 'x', 'x', 'x'};
    for (int type : {1, 2, 4}) {
        legacyHeaderPutMagic(buffer, type);
        EXPECT_EQ(legacyHeaderType(buffer), type);
    }
    // The loop ended with type 4, so its magic is still in the buffer. Type 3 does not exist and
    // must leave these four bytes as they are.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "HV10");
    legacyHeaderPutMagic(buffer, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "HV10");
    // Differs from family 2's SFS1 in the last byte only, so all four bytes have to be compared.
    const uint8_t other[4] = {'S', 'F', 'S', '2'};
    EXPECT_EQ(legacyHeaderType(other), -1);
}

} // namespace

// Without a test allocator, a secret block is pages of its own, zeroed when handed out and
// gone whole when released.
TEST(LegacySecretMemory, BlocksArePagesOfTheirOwn) {
    // The sizes cover a small block, one sector, and one that does not fit a single 4096-byte
    // page.
    for (size_t size : {size_t{16}, size_t{512}, size_t{5000}}) {
        SCOPED_TRACE(size);
        auto* block = static_cast<uint8_t*>(legacySecretAlloc(size));
        ASSERT_NE(block, nullptr);
        for (size_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << i;
        EXPECT_TRUE(hv::testing::MappingOf(block).mapped);
        std::memset(block, 0x5A, size);
        legacySecretFree(block, size);
        // Only the address is looked up, never what it points to; reading the block here would be
        // an access to unmapped memory.
        EXPECT_FALSE(hv::testing::MappingOf(block).mapped);
    }
}
