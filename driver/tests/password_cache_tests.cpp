// The password cache with real volume headers: what is cached, the rotation over five
// passwords, and that one user's passwords never open anything for another.
#include "driver/driver.h"
#include "platform/kernel/host.h"
#include "volume/crypto.h"
#include "volume/header.h"
#include "volume/random_pool.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <thread>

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

// Thirty-two users hold every place; the thirty-third can still cache: the user who used
// his cache longest ago gives his up. A wiped user's place is free at once.
TEST_F(PasswordCacheTest, EveryUserCanCacheAndAWipedUserGivesUpHisPlace) {
    const Header& volume = VolumeFor("shared");
    for (uint32_t user = 1; user <= 32; ++user) ASSERT_EQ(Decrypt(user, 1, volume, "shared"), 0) << user;
    for (uint32_t user = 1; user <= 32; ++user) ASSERT_FALSE(PasswordCacheEmptyFor(user)) << user;
    ASSERT_EQ(Decrypt(1, 1, volume, ""), 0); // user 1 used his cache last; user 2 longest ago

    WipePasswordCache(5);
    EXPECT_TRUE(PasswordCacheEmptyFor(5));
    ASSERT_EQ(Decrypt(33, 1, volume, "shared"), 0);
    EXPECT_FALSE(PasswordCacheEmptyFor(33)) << "the wiped user's place";
    EXPECT_FALSE(PasswordCacheEmptyFor(2)) << "nobody else had to give his up";

    ASSERT_EQ(Decrypt(34, 1, volume, "shared"), 0);
    EXPECT_FALSE(PasswordCacheEmptyFor(34));
    EXPECT_TRUE(PasswordCacheEmptyFor(2)) << "the cache used longest ago";
    EXPECT_EQ(Decrypt(2, 0, volume, ""), 3);
    for (uint32_t user : {1u, 3u, 32u, 33u}) EXPECT_EQ(Decrypt(user, 0, volume, ""), 0) << user;
}

// A cache unused for the idle time is wiped and its place freed.
TEST_F(PasswordCacheTest, ACacheUnusedForTheIdleTimeGoes) {
    const DriverLimits saved = g_Limits;
    g_Limits.cacheIdle = 200 * 10000LL; // 200 ms
    const Header& volume = VolumeFor("idle");
    ASSERT_EQ(Decrypt(1000, 1, volume, "idle"), 0);
    EXPECT_FALSE(PasswordCacheEmptyFor(1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(PasswordCacheEmptyFor(1000));
    EXPECT_EQ(Decrypt(1000, 0, volume, ""), 3);
    g_Limits = saved;
}
