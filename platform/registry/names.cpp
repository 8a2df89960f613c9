/*
 * Folds names for comparison and counts their code points; both walks decode UTF-8 from the
 * current position and step one byte past whatever does not decode, so malformed input still
 * reaches the end.
 */
#include "platform/registry/internal.h"
#include "platform/win32/utf8.h"

namespace hv::registry::detail {
namespace {

char32_t Lower(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 0x20;
    if (c < 0xC0) return c;
    if (c <= 0xDE) return c == 0xD7 ? c : c + 0x20; // Latin-1 capitals, not the multiplication sign
    if (c == 0x178) return 0xFF;                    // Y with diaeresis
    // Latin Extended-A alternates capital/small, with the dotted/dotless i and kra breaking
    // the rhythm.
    if (c >= 0x100 && c <= 0x12F) return (c & 1) ? c : c + 1;
    // 0x130, 0x131 and 0x138 fall between the ranges and come back unchanged.
    if (c >= 0x132 && c <= 0x137) return (c & 1) ? c : c + 1;
    // Parity flips here: odd codes are the capitals, so 0x139 gives 0x13A.
    if (c >= 0x139 && c <= 0x148) return (c & 1) ? c + 1 : c;
    if (c >= 0x14A && c <= 0x177) return (c & 1) ? c : c + 1;
    if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c + 1 : c;
    // Greek
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 0x25;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 0x3F;
    // 0x3A2 is an unassigned gap among the capitals.
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
    // Cyrillic
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    return c;
}

} // namespace

std::string FoldName(std::string_view name) {
    std::string out;
    // Lower keeps each code point's UTF-8 length, so this reservation is enough.
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        char32_t cp;
        size_t len;
        if (!win32::DecodeUtf8(name.substr(i), &cp, &len)) { // a broken byte stays as it is
            out.push_back(name[i]);
            ++i;
            continue;
        }
        win32::AppendUtf8(Lower(cp), &out);
        i += len;
    }
    return out;
}

size_t NameChars(std::string_view name) {
    size_t n = 0;
    for (size_t i = 0; i < name.size(); ++n) {
        char32_t cp;
        size_t len;
        // `len` counts only after a successful decode; two bytes forming one code point add 1 to
        // `n`, two stray bytes add 2.
        i += win32::DecodeUtf8(name.substr(i), &cp, &len) ? len : 1;
    }
    return n;
}

} // namespace hv::registry::detail
