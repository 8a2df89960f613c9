// Number scans and formats of the page exchange, checked against glibc's own conversions.
#include "platform/html/exchange.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

namespace {

using hv::html::IntTarget;

// Each row pairs a text with the range it is scanned for; nullopt means the scan refuses it.
// Blanks and tabs around the digits pass but not between them, and neither a text of blanks alone
// nor "-0" gives a zero.
TEST(PageNumbers, IntegerScanTable) {
    struct Case {
        const char* text;
        IntTarget target;
        std::optional<int64_t> expected;
    };
    // The limits are tried from both sides: 2147483647 fits int32 and 2147483648 does not,
    // 4294967295 fits uint32 and 4294967296 does not. A value outside the target is refused, not
    // clamped or wrapped.
    const Case cases[] = {
        {" 42 ", IntTarget::int32, 42},
        {"\t42\t", IntTarget::int32, 42},
        {"42a", IntTarget::int32, std::nullopt},
        {"-0", IntTarget::int32, std::nullopt},
        {"0", IntTarget::int32, 0},
        {"", IntTarget::int32, std::nullopt},
        {"  ", IntTarget::int32, std::nullopt},
        {"abc", IntTarget::int32, std::nullopt},
        {"40000", IntTarget::int16, std::nullopt},
        {"-32768", IntTarget::int16, -32768},
        {"32767", IntTarget::int16, 32767},
        {"-5", IntTarget::uint32, std::nullopt},
        {"2147483647", IntTarget::int32, 2147483647},
        {"2147483648", IntTarget::int32, std::nullopt},
        {"-2147483648", IntTarget::int32, INT32_MIN},
        {"4294967295", IntTarget::uint32, 4294967295LL},
        {"4294967296", IntTarget::uint32, std::nullopt},
        {"99999999999999999999", IntTarget::int32, std::nullopt},
        {"+7", IntTarget::int32, 7},
        {"1 2", IntTarget::int32, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hv::html::ScanInteger(c.text, c.target), c.expected) << "'" << c.text << "'";
        if (c.expected) {
            // glibc agrees on every value the scan accepts.
            char* end = nullptr;
            const long long ref = c.target == IntTarget::uint32 ? static_cast<long long>(strtoul(c.text, &end, 10))
                                                                : strtoll(c.text, &end, 10);
            EXPECT_EQ(ref, *c.expected) << c.text;
        }
    }
}

// The comparisons are exact, so "0.1" must give the very double the literal 0.1 has; a near
// neighbour fails.
TEST(PageNumbers, RealScanAndFormatTable) {
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {" 0.1 ", 0.1}, {"1e3", 1000.0}, {"-2.5", -2.5}, {"0", 0.0}, {"-0", std::nullopt},
        {"x", std::nullopt}, {"1.5x", std::nullopt}, {"1e999", std::nullopt}, {"0,5", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = hv::html::ScanReal(c.text);
        EXPECT_EQ(got, c.expected) << c.text;
        if (c.expected) {
            EXPECT_EQ(*got, strtod(c.text, nullptr)) << c.text;
        }
    }
    // 1e300 fits a double but lies above the largest float, about 3.4e38, so the narrower scan
    // must refuse it.
    EXPECT_EQ(hv::html::ScanFloat("1e300"), std::nullopt) << "beyond a float";
    EXPECT_EQ(hv::html::ScanFloat("0.5"), 0.5f);

    // Formatting keeps the sign of zero, as %g does: -0.0 gives "-0", a text the scan above
    // refuses.
    for (double v : {0.1, 1.0 / 3, 1e-7, 123456789.0, -0.0}) {
        char ref[64];
        snprintf(ref, sizeof ref, "%.*g", 15, v);
        EXPECT_EQ(hv::html::FormatReal(v, 15), ref);
    }
    EXPECT_EQ(hv::html::FormatReal(0.1, 15), "0.1");
    EXPECT_EQ(hv::html::FormatReal(1.0 / 3, 6), "0.333333");
    EXPECT_EQ(hv::html::FormatInteger(-32768), "-32768");
    EXPECT_EQ(hv::html::FormatInteger(4294967295LL), "4294967295");
}

TEST(PageNumbers, ACommaDecimalLocaleChangesNothing) {
    // A later setlocale call may overwrite the string this one returns, so the name is copied
    // before the switch.
    const std::string saved = setlocale(LC_ALL, nullptr);
    if (!setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "needs the de_DE.UTF-8 locale (scripts/setup makes it)";
    // In this locale printf would write "0,1" and strtod would read only the 2 of "2.5". The
    // results are collected first and checked once the old locale is back.
    const std::string written = hv::html::FormatReal(0.1, 15);
    const auto scanned = hv::html::ScanReal("2.5");
    const auto comma = hv::html::ScanReal("2,5");
    setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(written, "0.1");
    EXPECT_EQ(scanned, 2.5);
    EXPECT_EQ(comma, std::nullopt);
}

} // namespace
