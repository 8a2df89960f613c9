// The legacy core's procedural front end: the password cache over real legacy headers,
// command-line splitting and option matching.
#include "legacy/client/core_utils.h"
#include "legacy/header.h"
#include "legacy/random_pool.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Header = std::array<uint8_t, 512>;

// Opens real legacy headers through the password cache and looks at the cache's memory after each
// step. Make builds a header for a password, Open tries one against cache_, and Slots turns the
// raw slots into strings to compare. The random pool is opened before headers are made, and the
// cache is wiped before and after each test.
class PasswordCache : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(randomPoolOpen(), 0);
        passwordCacheWipe(cache_);
    }
    void TearDown() override { passwordCacheWipe(cache_); }
    struct PasswordCacheView {
        const uint8_t* slots; // 4 x 101 bytes
        const int32_t* lengths;
        int next;
    };
    // The pointers look straight into cache_, while next is copied; take a new view to see next
    // after a change.
    PasswordCacheView passwordCacheView() const { return {&cache_.slots[0][0], cache_.lengths, cache_.next}; }
    // Only the header bytes are kept: the key context from the creation is freed, so Open has to
    // derive its keys from a password again.
    static Header Make(const char* password) {
        Header h{};
        LegacyKeyContext* context = nullptr;
        EXPECT_EQ(legacyHeaderCreate(nullptr, h.data(), LEGACY_VOLUME_HV10, 36, password, kLegacyPrfSha1, &context), 0);
        keyContextFree(context);
        return h;
    }
    // The header is taken by value, so one attempt cannot change the bytes used by the next. A
    // result of 0 means opened, 3 that no password fitted.
    int Open(Header h, const char* password, int cache = 1) {
        int32_t type = 0;
        LegacyKeyContext* context = nullptr;
        const int result = passwordCacheTryOpen(cache_, cache, h.data(), &type, password,
                                                static_cast<int>(strlen(password)), &context);
        if (context) keyContextFree(context);
        return result;
    }
    // Each text is cut by its stored length, not by a terminator, so a stale length would show up
    // as a wrong string.
    std::vector<std::string> Slots() const {
        const PasswordCacheView view = passwordCacheView();
        std::vector<std::string> out;
        for (int i = 0; i < 4; ++i)
            out.push_back(std::string(reinterpret_cast<const char*>(view.slots + i * 101),
                                      static_cast<size_t>(view.lengths[i])));
        return out;
    }
    LegacyPasswordCache cache_;
};

TEST_F(PasswordCache, RescuesFillsInTurnAndWipes) {
    const char* passwords[] = {"first pass", "second pass", "third pass", "fourth pass", "fifth pass"};
    std::vector<Header> headers;
    for (const char* p : passwords) headers.push_back(Make(p));

    EXPECT_EQ(Open(headers[0], "first pass", 0), 0);
    EXPECT_EQ(Slots(), (std::vector<std::string>{"", "", "", ""})) << "cache flag 0 keeps nothing";
    EXPECT_EQ(Open(headers[0], "first pass"), 0);
    EXPECT_EQ(Open(headers[0], "first pass"), 0);
    EXPECT_EQ(Slots(), (std::vector<std::string>{"first pass", "", "", ""})) << "the same password once";
    // A wrong password that the cache rescues opens and is not cached.
    EXPECT_EQ(Open(headers[0], "wrong pass"), 0);
    EXPECT_EQ(Slots(), (std::vector<std::string>{"first pass", "", "", ""}));
    // The cache holds only "first pass" here, which does not open the second header.
    EXPECT_EQ(Open(headers[1], "wrong pass"), 3);
    // New correct passwords take the next slots; the fifth replaces the first.
    for (int i = 1; i < 5; ++i) EXPECT_EQ(Open(headers[static_cast<size_t>(i)], passwords[i]), 0);
    // Slot 0 was taken already, so the second to fourth passwords fill slots 1 to 3 and the fifth
    // wraps round to slot 0, leaving next at 1.
    EXPECT_EQ(Slots(), (std::vector<std::string>{"fifth pass", "second pass", "third pass", "fourth pass"}));
    EXPECT_EQ(passwordCacheView().next, 1);
    EXPECT_EQ(Open(headers[0], "wrong pass"), 3) << "the first one is gone";

    passwordCacheWipe(cache_);
    const PasswordCacheView view = passwordCacheView();
    // 404 is 4 slots of 101 bytes; each byte is checked, so characters left behind a zeroed length
    // would be found.
    for (int i = 0; i < 404; ++i) ASSERT_EQ(view.slots[i], 0) << i;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(view.lengths[i], 0);
    EXPECT_EQ(view.next, 0);
}

// Quotes group blanks but do not end a word: the quoted part and the d after it join into "b cd".
// Failure and an empty line both give 0.
TEST(CommandLine, Split) {
    std::vector<std::string> args;
    EXPECT_EQ(commandLineSplit("a \"b c\"d", &args), 2);
    EXPECT_EQ(args, (std::vector<std::string>{"a", "b cd"}));
    EXPECT_EQ(commandLineSplit("  x   y ", &args), 2);
    EXPECT_EQ(args, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(commandLineSplit("a \"b c", &args), 0) << "unclosed quote";
    EXPECT_EQ(commandLineSplit("   ", &args), 0);
    std::string seventeen;
    for (int i = 0; i < 17; ++i) seventeen += "w" + std::to_string(i) + " ";
    // The seventeenth word is dropped without an error: w0 to w15 are kept and the count is 16.
    EXPECT_EQ(commandLineSplit(seventeen.c_str(), &args), 16);
    EXPECT_EQ(args.back(), "w15");
    EXPECT_EQ(commandLineSplit(("a " + std::string(256, 'x')).c_str(), &args), 2);
    // One character over 256 refuses the whole line, so even the valid "a" before it does not
    // count. The quoted form below has the same limit.
    EXPECT_EQ(commandLineSplit(("a " + std::string(257, 'x')).c_str(), &args), 0);
    EXPECT_EQ(commandLineSplit(("\"" + std::string(257, 'x') + "\"").c_str(), &args), 0);
}

// The id is the letter of the short form, and the offset is where a value attached to the option
// starts, or 0 if there is none. "/vE:" gives 2, the length of "/v". "/passwordfile" also begins
// with "/password", yet its own exact entry must win over that prefix.
TEST(CommandLine, Options) {
    const LegacyOption table[] = {{"/volume", "/v"}, {"/password", "/p"}, {"/passwordfile", "/f"}};
    const struct {
        const char* argument;
        int id;
        int offset;
    } cases[] = {
        {"/VOLUME", 'v', 0}, {"/volumeX", 'v', 7}, {"/v", 'v', 0},         {"/vE:", 'v', 2},
        {"/password", 'p', 0}, {"/passwordfile", 'f', 0}, {"/q", -1, -9},
    };
    for (const auto& c : cases) {
        // A start value that no match produces shows that an unknown option such as "/q" leaves
        // the offset alone.
        int offset = -9;
        EXPECT_EQ(argumentLookup(table, 3, c.argument, &offset), c.id) << c.argument;
        EXPECT_EQ(offset, c.offset) << c.argument;
    }
    EXPECT_EQ(argumentPrefixLength("/x"), 1);
    EXPECT_EQ(argumentPrefixLength("--x"), 2);
    EXPECT_EQ(argumentPrefixLength("-x"), 1);
    EXPECT_EQ(argumentPrefixLength("x"), 0);

    const std::vector<std::string> args = {"/vE:", "/p", "secret", "/f", "/v"};
    char value[4];
    int index = 0;
    // With offset 2 the value is the rest of the same argument, "/vE:" from its third character,
    // so the index stays.
    EXPECT_EQ(argumentValue(args, 2, &index, 5, value, sizeof value), 1);
    EXPECT_STREQ(value, "E:");
    EXPECT_EQ(index, 0);
    index = 1;
    // Offset 0 means that nothing is attached, so the value is the next argument and the index
    // moves on to it. Four bytes hold three characters and the terminator.
    EXPECT_EQ(argumentValue(args, 0, &index, 5, value, sizeof value), 1);
    EXPECT_STREQ(value, "sec") << "cut to the destination";
    EXPECT_EQ(index, 2);
    index = 3;
    EXPECT_EQ(argumentValue(args, 0, &index, 5, value, sizeof value), 0) << "the next one is an option";
    index = 4;
    EXPECT_EQ(argumentValue(args, 0, &index, 5, value, sizeof value), 0) << "no next argument";
    // A count of 2 leaves the third entry of the table out of the text.
    EXPECT_EQ(argumentUsageText(table, 2), "/volume       /v\n/password       /p\n");
}

} // namespace
