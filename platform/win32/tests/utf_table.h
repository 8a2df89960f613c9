// Broken UTF-8 and UTF-16 with what the converter makes of them, for the tests of every layer
// that converts under a name of its own: one table, so that no layer drifts from the rule.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace hv::testing::utf {

struct Utf8Case {
    const char* text;
    std::u16string replaced; // each byte that begins no sequence: one U+FFFD
};
inline const Utf8Case kBrokenUtf8[] = {
    {"", u""},
    {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"a\u00E9\u20AC\U0001F600"}, // well-formed, a pair at the end
    {"a\xFF" "b", u"a\uFFFDb"},
    {"\x80z", u"\uFFFDz"},                             // stray continuation
    {"\xC0\x80", u"\uFFFD\uFFFD"},                     // over-long NUL
    {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},           // over-long '/'
    {"\xE2\x82", u"\uFFFD\uFFFD"},                     // truncated at the end
    {"\xE2\x82" "a", u"\uFFFD\uFFFDa"},                // truncated in the middle
    {"\xED\xA0\x80" "a", u"\uFFFD\uFFFD\uFFFDa"},      // an encoded surrogate (U+D800)
    {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
    {"\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
};

struct Utf16Case {
    std::u16string text;
    const char* replaced; // a lone surrogate: U+FFFD
    bool well_formed;
};
inline const Utf16Case kBrokenUtf16[] = {
    {u"", "", true},
    {u"a\u00E9\u20AC", "a\xC3\xA9\xE2\x82\xAC", true},
    {u"\U0001F600", "\xF0\x9F\x98\x80", true}, // a pair
    {u"\U0010FFFF", "\xF4\x8F\xBF\xBF", true},
    {std::u16string{0xD800, u'a'}, "\xEF\xBF\xBD" "a", false}, // a high surrogate alone...
    {std::u16string{u'a', 0xDBFF}, "a\xEF\xBF\xBD", false},    // ...at the end
    {std::u16string{0xDC00, u'a'}, "\xEF\xBF\xBD" "a", false}, // a low one alone
    {std::u16string{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD", false}, // a pair the wrong way round
    {std::u16string{0xD800, 0xD800, 0xDC00}, "\xEF\xBF\xBD\xF0\x90\x80\x80", false},
};

template <class Convert> void CheckUtf8ToUtf16(Convert convert) {
    for (const auto& c : kBrokenUtf8)
        EXPECT_EQ(convert(std::string(c.text)), c.replaced) << ::testing::PrintToString(std::string(c.text));
}

template <class Convert> void CheckUtf16ToUtf8(Convert convert) {
    for (const auto& c : kBrokenUtf16) EXPECT_EQ(convert(c.text), c.replaced) << ::testing::PrintToString(c.replaced);
}

} // namespace hv::testing::utf
