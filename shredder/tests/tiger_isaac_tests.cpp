// Tiger against its published vectors and another library's Tiger; ISAAC against its
// published output stream for the zero seed.
#include "shredder/random_pool.h"
#include "shredder/tiger.h"

#include <gtest/gtest.h>

#ifdef HV_HAVE_GCRYPT
#include <gcrypt.h>
#endif

#include <cstring>
#include <string>
#include <vector>

namespace {

// Gives two upper-case digits per byte, high half first and in memory order, so 0x3A becomes "3A".
// The digests in the tables are compared as strings and must be written the same way.
std::string Hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string TigerHex(const std::string& text) {
    uint8_t digest[24];
    shred::TigerHash(text.data(), text.size(), digest);
    return Hex(digest, 24);
}

TEST(Tiger, PublishedVectors) {
    struct Case {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "3293AC630C13F0245F92BBB1766E16167A4E58492DDE73F3"},
        {"abc", "2AAB1484E8C158F2BFB8C5FF41B57A525129131C957B5F93"},
        {"Tiger", "DD00230799F5009FEC6DEBC838BB6A27DF2B9D6F110C7937"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-",
         "F71C8583902AFB879EDFE610F82C0D4786A3A534504486B5"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ=abcdefghijklmnopqrstuvwxyz+0123456789",
         "48CEEB6308B87D46E95D656112CDF18D97915F9765658957"},
        {"Tiger - A Fast New Hash Function, by Ross Anderson and Eli Biham",
         "8A866829040A410C729AD23F5ADA711603B3CDD357E4C15E"},
    };
    // The message is printed with a mismatch, as the digests alone would not tell which case
    // failed.
    for (const auto& c : cases)
        EXPECT_EQ(TigerHex(c.message), c.digest) << "\"" << c.message << "\"";
}

#ifdef HV_HAVE_GCRYPT
TEST(Tiger, AgreesWithLibgcryptOverLengths0To300) {
    // Libgcrypt wants this call before its other functions; it also sets the library up.
    ASSERT_TRUE(gcry_check_version(nullptr));
    std::vector<uint8_t> message(300);
    // 131 is odd, so the values run through all 256 bytes before they repeat: 7, 138, 13 and so
    // on. A byte taken from the wrong position therefore shows up in the digest.
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<uint8_t>(i * 131 + 7);
    // Going through each length crosses the 64-byte block borders and the lengths around 56, where
    // the padding and the 8-byte length no longer fit the last block. Length 0 still passes a
    // valid pointer.
    for (size_t n = 0; n <= 300; ++n) {
        uint8_t ours[24], theirs[24];
        shred::TigerHash(message.data(), n, ours);
        // TIGER1 is the original Tiger (0x01 completion) in the digest's byte order.
        gcry_md_hash_buffer(GCRY_MD_TIGER1, theirs, message.data(), n);
        ASSERT_EQ(Hex(ours, 24), Hex(theirs, 24)) << "length " << n;
    }
}
#endif

TEST(Isaac, ZeroSeedMatchesPublishedStream) {
    // The published stream: seed and registers zero, then the generation steps after the
    // one that seeding itself performs.
    std::vector<uint32_t> mem(256, 0);
    uint32_t a = 0, b = 0, c = 0;
    // The state only points at these variables, so they must live as long as s, and c can be read
    // directly at the end.
    shred::IsaacState s{mem.data(), &a, &b, &c};
    shred::IsaacSeed(s);
    uint32_t block1[256], block2[256], block3[256];
    // This block is not compared: it stands for the step that the reference seeding runs and
    // discards. The published output therefore starts with block2.
    shred::IsaacGenerate(s, block1);
    shred::IsaacGenerate(s, block2);
    shred::IsaacGenerate(s, block3);
    const uint32_t first[8] = {0xf650e4c8, 0xe448e96d, 0x98db2fb4, 0xf5fad54f,
                               0x433f1afb, 0xedec154a, 0xd8370487, 0x46ca4f9a};
    const uint32_t end2[8] = {0xb8f6fd4a, 0x6a158d10, 0x01913fd3, 0xaf7d1fb8,
                              0x0b5e435f, 0x90c10757, 0x6554abda, 0x7a68710f};
    const uint32_t start3[8] = {0x82ac484f, 0xd7e1c7be, 0x95c85eaa, 0x94a302f4,
                                0x4d3cfbda, 0x786b2908, 0x1010b275, 0x82d53d12};
    const uint32_t end3[8] = {0x9d8d1908, 0x86ba527f, 0xf943f672, 0xef73fbf0,
                              0x46d95ca5, 0xc54cd95b, 0x9d855e89, 0x4bb5af29};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(block2[i], first[i]) << i;
        // Index 248 + i covers the last eight of the 256 words, so both ends of a block are
        // checked.
        EXPECT_EQ(block2[248 + i], end2[i]) << i;
        EXPECT_EQ(block3[i], start3[i]) << i;
        EXPECT_EQ(block3[248 + i], end3[i]) << i;
    }
    // The counter goes up once per generated block, so 3 also shows that IsaacSeed ran no
    // generation step of its own.
    EXPECT_EQ(c, 3u);
}

} // namespace
