/*
 * Converts text between UTF-8 and UTF-16 and checks UTF-8. Two walkers take the input one code
 * point at a time: ForEachUtf16 joins surrogates and writes through AppendUtf8, ForEachUtf8 reads
 * through DecodeUtf8 and writes through AppendUtf16. Their callback sets the policy for malformed
 * input: the plain conversions go on with U+FFFD in its place, the strict ones stop and return
 * nullopt.
 */
#include "platform/win32/utf8.h"

namespace win32 {
namespace {
constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Walks UTF-16 by code point; `lone` is called for a lone surrogate and says whether to go on.
template <class Lone> bool ForEachUtf16(std::u16string_view text, std::string* out, Lone lone) {
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The ++i consumes the second
            // half, so the loop does not meet it again as a lone surrogate.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00u);
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            if (!lone()) return false;
            c = kReplacement;
        }
        AppendUtf8(c, out);
    }
    return true;
}

void AppendUtf16(char32_t c, std::u16string* out) {
    if (c >= 0x10000) {
        c -= 0x10000;
        out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
        out->push_back(static_cast<char16_t>(c));
    }
}

// Walks UTF-8 by sequence; `broken` is called for a byte that begins none and says whether to go on.
template <class Broken> bool ForEachUtf8(std::string_view text, std::u16string* out, Broken broken) {
    // Enough for the whole result: no sequence yields more UTF-16 units than it has bytes, and a
    // broken byte yields one.
    out->reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t c;
        size_t n;
        // A failed decode sets neither c nor n. Skipping a single byte lets decoding resume at the
        // next possible start: E2 82 41 becomes two U+FFFD and then "A".
        if (!DecodeUtf8(text.substr(i), &c, &n)) {
            if (!broken()) return false;
            c = kReplacement;
            n = 1;
        }
        AppendUtf16(c, out);
        i += n;
    }
    return true;
}
} // namespace

// Decodes the sequence at the start of text; code and length are written only on success.
bool DecodeUtf8(std::string_view text, char32_t* code, size_t* length) {
    if (text.empty()) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char c = p[0];
    if (c < 0x80) {
        *code = c;
        *length = 1;
        return true;
    }
    size_t extra;
    char32_t value, least;
    // `least` is the smallest value that needs this many bytes, kept for the overlong check below.
    if ((c & 0xE0) == 0xC0) extra = 1, value = c & 0x1F, least = 0x80;
    else if ((c & 0xF0) == 0xE0) extra = 2, value = c & 0x0F, least = 0x800;
    else if ((c & 0xF8) == 0xF0) extra = 3, value = c & 0x07, least = 0x10000;
    else return false;
    // Must precede the loop, which would otherwise read past the end of a truncated sequence.
    if (text.size() <= extra) return false;
    for (size_t i = 1; i <= extra; ++i) {
        if ((p[i] & 0xC0) != 0x80) return false;
        value = value << 6 | (p[i] & 0x3F);
    }
    // Refuses overlong forms, values beyond Unicode and encoded surrogates. C0 80 decodes to 0,
    // below its least of 0x80, while E2 82 AC gives 0x20AC and passes.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    *code = value;
    *length = extra + 1;
    return true;
}

void AppendUtf8(char32_t c, std::string* out) {
    // Surrogates and values out of range have no UTF-8 form, so U+FFFD is written instead.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Empty text is valid.
bool IsValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        char32_t c;
        size_t n;
        if (!DecodeUtf8(text.substr(i), &c, &n)) return false;
        i += n;
    }
    return true;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    // A lower bound, as one unit can take up to three bytes; the string grows when needed.
    out.reserve(text.size());
    ForEachUtf16(text, &out, [] { return true; });
    return out;
}

std::optional<std::string> Utf16ToUtf8Strict(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    // What was converted before the lone surrogate is dropped.
    if (!ForEachUtf16(text, &out, [] { return false; })) return std::nullopt;
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    ForEachUtf8(text, &out, [] { return true; });
    return out;
}

std::optional<std::u16string> Utf8ToUtf16Strict(std::string_view text) {
    std::u16string out;
    if (!ForEachUtf8(text, &out, [] { return false; })) return std::nullopt;
    return out;
}
} // namespace win32
