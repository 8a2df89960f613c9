// The password cache with real volume headers: what is cached, the rotation over five
// passwords, and that one user's passwords never open anything for another.
#include "driver/driver.h"
#include "platform/kernel/host.h"
#include "volume/crypto.h"
#include "volume/header.h"
#include "volume/random_pool.h"

#include <gtest/gtest.h>

#include <array>
#include <map>

namespace {

using Header = std::array<uint8_t, 512>;

class PasswordCacheTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(StartRandomPool(), 0); }
    void SetUp() override { ASSERT_EQ(InitializePasswordCache(), STATUS_SUCCESS); }
    void TearDown() override {
        ReleasePasswordCache();
        EXPECT_EQ(hv::kernel::OutstandingPoolBlocks("ZIZO"), 0);
    }

    // A header that `password` opens (AES, HMAC-SHA-1: found first).
    const Header& VolumeFor(const std::string& password) {
        auto it = headers_.find(password);
        if (it != headers_.end()) return it->second;
        Header h{};
        KeyData* key = nullptr;
        EXPECT_EQ(CreateVolumeHeader(h.data(), 1, password.c_str(), 1, nullptr, 0, &key, 0), 0);
        if (key) FreeKeyData(key);
        return headers_[password] = h;
    }

    int Decrypt(uint32_t owner, int cache, const Header& header, const std::string& password) {
        KeyData* key = nullptr;
        const int result = DecryptHeaderWithCache(owner, cache, header.data(), nullptr, password.c_str(),
                                                  static_cast<int>(password.size()), &key);
        if (key) FreeKeyData(key);
        EXPECT_EQ(result == 0, key != nullptr);
        return result;
    }

    std::map<std::string, Header> headers_;
};

} // namespace

TEST_F(PasswordCacheTest, EmptyPasswordWithAnEmptyCacheIsWrongAtOnce) {
    EXPECT_TRUE(PasswordCacheEmptyFor(1000));
    EXPECT_EQ(Decrypt(1000, 1, VolumeFor("alpha"), ""), 3);
    EXPECT_TRUE(PasswordCacheEmptyFor(1000));
}

TEST_F(PasswordCacheTest, ACachedPasswordOpensAnotherVolumeWithIt) {
    const Header first = VolumeFor("alpha");
    Header second{};
    KeyData* key = nullptr;
    ASSERT_EQ(CreateVolumeHeader(second.data(), 1, "alpha", 1, nullptr, 0, &key, 0), 0);
    FreeKeyData(key);

    EXPECT_EQ(Decrypt(1000, 1, first, "alpha"), 0);
    EXPECT_FALSE(PasswordCacheEmptyFor(1000));
    EXPECT_EQ(Decrypt(1000, 1, second, ""), 0);
    // Caching the same password again does not take a second slot: three more passwords
    // fill the cache, and the fourth new one replaces "alpha", the oldest.
    EXPECT_EQ(Decrypt(1000, 1, first, "alpha"), 0);
    for (const char* p : {"b", "c", "d"}) EXPECT_EQ(Decrypt(1000, 1, VolumeFor(p), p), 0);
    EXPECT_EQ(Decrypt(1000, 0, second, ""), 0);
    EXPECT_EQ(Decrypt(1000, 1, VolumeFor("e"), "e"), 0);
    EXPECT_EQ(Decrypt(1000, 0, second, ""), 3);
    EXPECT_EQ(Decrypt(1000, 0, VolumeFor("b"), ""), 0);
}

TEST_F(PasswordCacheTest, WrongPasswordsAndTheCacheFlagZeroCacheNothing) {
    EXPECT_EQ(Decrypt(1000, 1, VolumeFor("alpha"), "wrong"), 3);
    EXPECT_TRUE(PasswordCacheEmptyFor(1000));
    EXPECT_EQ(Decrypt(1000, 0, VolumeFor("alpha"), "alpha"), 0);
    EXPECT_TRUE(PasswordCacheEmptyFor(1000));
    EXPECT_EQ(Decrypt(1000, 2, VolumeFor("alpha"), "alpha"), 0); // only exactly 1 asks for caching
    EXPECT_TRUE(PasswordCacheEmptyFor(1000));
}

TEST_F(PasswordCacheTest, FiveDistinctPasswordsRotateOutTheFirst) {
    const char* passwords[] = {"one", "two", "three", "four", "five"};
    for (const char* p : passwords) ASSERT_EQ(Decrypt(1000, 1, VolumeFor(p), p), 0);
    EXPECT_EQ(Decrypt(1000, 1, VolumeFor("one"), ""), 3);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(Decrypt(1000, 1, VolumeFor(passwords[i]), ""), 0) << passwords[i];
}

TEST_F(PasswordCacheTest, APasswordOfSixtyFourBytesIsCachedWhole) {
    const std::string longest(64, 'x');
    EXPECT_EQ(Decrypt(1000, 1, VolumeFor(longest), longest), 0);
    EXPECT_EQ(Decrypt(1000, 1, VolumeFor(longest), ""), 0);
}

TEST_F(PasswordCacheTest, CachedPasswordsBelongToTheUserWhoCachedThem) {
    const Header& volume = VolumeFor("secret");
    ASSERT_EQ(Decrypt(1000, 1, volume, "secret"), 0);
    EXPECT_TRUE(PasswordCacheEmptyFor(1001));
    EXPECT_TRUE(PasswordCacheEmptyFor(0));
    EXPECT_EQ(Decrypt(1001, 1, volume, ""), 3);
    EXPECT_EQ(Decrypt(0, 1, volume, ""), 3); // not even root tries another user's passwords
    EXPECT_EQ(Decrypt(1000, 1, volume, ""), 0);

    // A user's wipe empties that user's cache only; root's wipe empties all.
    ASSERT_EQ(Decrypt(1002, 1, volume, "secret"), 0);
    WipePasswordCache(1001);
    EXPECT_FALSE(PasswordCacheEmptyFor(1000));
    WipePasswordCache(1000);
    EXPECT_TRUE(PasswordCacheEmptyFor(1000));
    EXPECT_EQ(Decrypt(1000, 1, volume, ""), 3);
    EXPECT_FALSE(PasswordCacheEmptyFor(1002));
    WipePasswordCache(0);
    EXPECT_TRUE(PasswordCacheEmptyFor(1002));
}
