/*
 * Converts text to numbers and back through the C library, sharing one lazily made locale object.
 * Each scan skips leading blanks, converts, then answers nullopt on overflow, on a zero without a
 * leading digit 0, or when anything but blanks follows. The float scan narrows what the real scan
 * returns.
 */
#include "platform/html/exchange.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace hv::html {
namespace {

locale_t CLocale() {
    // Made once on first use and kept for the life of the process.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

size_t SkipBlanks(const std::string& s, size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i;
}

// True when only blanks follow `end` (a pointer into `s`).
bool OnlyBlanksAfter(const std::string& s, const char* end) {
    const size_t i = SkipBlanks(s, static_cast<size_t>(end - s.c_str()));
    // Measured against size(), so text after an embedded NUL, where conversion stops, counts as
    // leftover.
    return i == s.size();
}

} // namespace

std::optional<int64_t> ScanInteger(const std::string& text, IntTarget target) {
    const size_t start = SkipBlanks(text, 0);
    const char first = start < text.size() ? text[start] : '\0';
    const char* begin = text.c_str() + start;
    char* end = nullptr;
    // The conversions set errno on failure but never clear it, so a stale ERANGE would refuse good
    // input.
    errno = 0;
    int64_t value = 0;
    if (target == IntTarget::uint32) {
        // strtoull_l takes a minus sign and wraps: -18446744073709551615 would read as 1.
        if (first == '-') return std::nullopt;
        const unsigned long long u = strtoull_l(begin, &end, 10, CLocale());
        if (errno == ERANGE || u > UINT32_MAX) return std::nullopt;
        value = static_cast<int64_t>(u);
    } else {
        value = strtoll_l(begin, &end, 10, CLocale());
        if (errno == ERANGE) return std::nullopt;
    }
    // Nothing read, and "-0" or "+0", both scan as 0 without a leading digit 0.
    if (value == 0 && first != '0') return std::nullopt;
    if (!OnlyBlanksAfter(text, end)) return std::nullopt;
    if (target == IntTarget::int16 && (value < INT16_MIN || value > INT16_MAX)) return std::nullopt;
    if (target == IntTarget::int32 && (value < INT32_MIN || value > INT32_MAX)) return std::nullopt;
    return value;
}

std::optional<double> ScanReal(const std::string& text) {
    const size_t start = SkipBlanks(text, 0);
    const char first = start < text.size() ? text[start] : '\0';
    char* end = nullptr;
    errno = 0;
    const double value = strtod_l(text.c_str() + start, &end, CLocale());
    // Underflow may raise ERANGE too, so only overflow fails here: 1e999 is refused, while "inf"
    // passes.
    if (errno == ERANGE && std::isinf(value)) return std::nullopt;
    // Refuses ".0" and "-0.0", and also 1e-400, which underflows to 0.
    if (value == 0 && first != '0') return std::nullopt;
    if (!OnlyBlanksAfter(text, end)) return std::nullopt;
    return value;
}

std::optional<float> ScanFloat(const std::string& text) {
    const auto value = ScanReal(text);
    // Checked before narrowing: 1e39 fails, infinities and NaN pass through.
    if (!value || (std::isfinite(*value) && std::fabs(*value) > FLT_MAX)) return std::nullopt;
    return static_cast<float>(*value);
}

std::string FormatInteger(int64_t value) {
    char buf[32];
    snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
    return buf;
}

std::string FormatReal(double value, int precision) {
    char buf[64];
    // Switches only the calling thread's locale, put back after the write.
    const locale_t previous = uselocale(CLocale());
    snprintf(buf, sizeof buf, "%.*g", precision, value);
    uselocale(previous);
    return buf;
}

} // namespace hv::html
