// The two message tables of the mount result codes.
#include "volume/client/driver_connection.h"
#include "volume/client/volume_utils.h"

#include <cstring>
#include <string>
#include <vector>

namespace {
struct Row {
    int code;
    int id;
};
// The ids both tables share.
constexpr Row kCommon[] = {{2, 25007},  {4, 25023},  {5, 25026},  {6, 25028},  {7, 25025},  {8, 25029},
                           {9, 25030},  {10, 25043}, {11, 25042}, {12, 25044}, {13, 25045}, {14, 25032},
                           {15, 25054}, {16, 25056}, {32, 25048}, {33, 25050}, {34, 25049}, {35, 25052},
                           {37, 25053}, {38, 25055}};

int CommonId(int code) {
    for (const Row& r : kCommon)
        if (r.code == code) return r.id;
    return 25027; // unknown code
}

// The text of a formatted message, from the resource library, or our own wording when it
// has none.
std::string Formatted(unsigned id, const char* fallback, const std::string& argument) {
    std::string pattern = LoadResourceText(id);
    if (pattern.empty()) pattern = fallback;
    return FormatMessageText(pattern, {argument});
}
} // namespace

std::string FormatMessageText(const std::string& text, const std::vector<std::string>& arguments) {
    // The text is data (a resource library may be anyone's), so it never reaches printf: each
    // conversion takes the next argument, and one past the last is shown as written.
    std::string out;
    size_t next = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            out += text[i++];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        size_t end = i + 1; // flags, width, precision and length: skipped, never read
        while (end < text.size() && std::strchr("-+ #0123456789.hlLqjzt", text[end])) ++end;
        if (next < arguments.size() && end < text.size() && std::strchr("sdiu", text[end])) {
            out += arguments[next++];
            i = end + 1;
        } else {
            out += text[i++];
        }
    }
    return out;
}

int ProceduralMessageId(int code, bool capsLock, unsigned* style) {
    if (style) *style = VOLUME_MB_ICONERROR;
    switch (code) {
    case 0:
    case 100: return 0;
    case 1: return -1;
    case 3:
        if (capsLock && style) *style = VOLUME_MB_ICONWARNING;
        return capsLock ? 25070 : 25024;
    case 17: return 25057;
    case 36: return capsLock ? 25111 : 25051; // 25063 already means "Volume is already mounted."
    default: return CommonId(code);
    }
}

int DriverClientMessageId(int code, bool capsLock) {
    switch (code) {
    case 0:
    case 100:
    case 17: return 0;
    case 1: return -1;
    case 3: return capsLock ? 25118 : 25024;
    case 36: return capsLock ? 25111 : 25051;
    default: return CommonId(code);
    }
}

void ShowVolumeErrorMessage(HWND window, int code) {
    const bool caps = WarnCapsLock(window, TRUE) != 0;
    unsigned style = VOLUME_MB_ICONERROR;
    const int id = ProceduralMessageId(code, caps, &style);
    if (id == 0) return;
    if (id == -1) {
        ShowLastWin32Error(window);
        return;
    }
    if (id == 25056) {
        const std::string text = Formatted(25056, "Incompatible driver version (this program needs %s).", "3.1a");
        ShowVolumeMessage(window, 0, text.c_str(), nullptr, VOLUME_MB_ICONERROR);
        return;
    }
    if (id == 25027) {
        const std::string text = Formatted(25027, "Unknown error %d.", std::to_string(code));
        ShowVolumeMessage(window, 0, text.c_str(), nullptr, VOLUME_MB_ICONERROR);
        return;
    }
    ShowVolumeMessage(window, static_cast<unsigned>(id), nullptr, nullptr, style);
}
