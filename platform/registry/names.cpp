#include "platform/registry/internal.h"

namespace hv::registry::detail {
namespace {

// Decodes one UTF-8 sequence at `i`; false (and nothing consumed) for an invalid one.
bool Decode(std::string_view s, size_t i, char32_t* cp, size_t* len) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n;
    char32_t v;
    if (c < 0x80) {
        *cp = c;
        *len = 1;
        return true;
    } else if ((c & 0xE0) == 0xC0) {
        n = 2;
        v = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        v = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        v = c & 0x07;
    } else {
        return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return false;
        v = (v << 6) | (b(i + k) & 0x3F);
    }
    static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    *cp = v;
    *len = n;
    return true;
}

void Encode(char32_t v, std::string* out) {
    if (v < 0x80) {
        out->push_back(static_cast<char>(v));
    } else if (v < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (v >> 6)));
        out->push_back(static_cast<char>(0x80 | (v & 0x3F)));
    } else if (v < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (v >> 12)));
        out->push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (v & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (v >> 18)));
        out->push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (v & 0x3F)));
    }
}

char32_t Lower(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 0x20;
    if (c < 0xC0) return c;
    if (c <= 0xDE) return c == 0xD7 ? c : c + 0x20; // Latin-1 capitals, not the multiplication sign
    if (c == 0x178) return 0xFF;                    // Y with diaeresis
    // Latin Extended-A alternates capital/small, with the dotted/dotless i and kra breaking
    // the rhythm.
    if (c >= 0x100 && c <= 0x12F) return (c & 1) ? c : c + 1;
    if (c >= 0x132 && c <= 0x137) return (c & 1) ? c : c + 1;
    if (c >= 0x139 && c <= 0x148) return (c & 1) ? c + 1 : c;
    if (c >= 0x14A && c <= 0x177) return (c & 1) ? c : c + 1;
    if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c + 1 : c;
    // Greek
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 0x25;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 0x3F;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
    // Cyrillic
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    return c;
}

} // namespace

std::string FoldName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        char32_t cp;
        size_t len;
        if (!Decode(name, i, &cp, &len)) {
            out.push_back(name[i]);
            ++i;
            continue;
        }
        Encode(Lower(cp), &out);
        i += len;
    }
    return out;
}

size_t NameChars(std::string_view name) {
    size_t n = 0;
    for (size_t i = 0; i < name.size(); ++n) {
        char32_t cp;
        size_t len;
        i += Decode(name, i, &cp, &len) ? len : 1;
    }
    return n;
}

} // namespace hv::registry::detail
