#include "platform/win32/utf8.h"

namespace win32 {
bool IsValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra = 0;
        unsigned long code = 0, least = 0;
        if ((c & 0xE0) == 0xC0) extra = 1, code = c & 0x1F, least = 0x80;
        else if ((c & 0xF0) == 0xE0) extra = 2, code = c & 0x0F, least = 0x800;
        else if ((c & 0xF8) == 0xF0) extra = 3, code = c & 0x07, least = 0x10000;
        else return false;
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            code = code << 6 | (p[i] & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        p += extra + 1;
    }
    return true;
}
} // namespace win32
