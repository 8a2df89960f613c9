// System colours: the classic scheme, which tests may change, and their Qt counterparts.
#include "platform/ui/gdi.h"

#include <QColor>
#include <algorithm>
#include <array>
#include <mutex>

namespace {
// The classic platform scheme.
constexpr COLORREF Rgb(unsigned r, unsigned g, unsigned b) { return r | (g << 8) | (b << 16); }
constexpr std::array<COLORREF, 31> kClassicColours = {
    Rgb(192, 192, 192), // SCROLLBAR
    Rgb(0, 128, 128),   // BACKGROUND
    Rgb(0, 0, 128),     // ACTIVECAPTION
    Rgb(128, 128, 128), // INACTIVECAPTION
    Rgb(192, 192, 192), // MENU
    Rgb(255, 255, 255), // WINDOW
    Rgb(0, 0, 0),       // WINDOWFRAME
    Rgb(0, 0, 0),       // MENUTEXT
    Rgb(0, 0, 0),       // WINDOWTEXT
    Rgb(255, 255, 255), // CAPTIONTEXT
    Rgb(192, 192, 192), // ACTIVEBORDER
    Rgb(192, 192, 192), // INACTIVEBORDER
    Rgb(128, 128, 128), // APPWORKSPACE
    Rgb(0, 0, 128),     // HIGHLIGHT
    Rgb(255, 255, 255), // HIGHLIGHTTEXT
    Rgb(192, 192, 192), // BTNFACE
    Rgb(128, 128, 128), // BTNSHADOW
    Rgb(128, 128, 128), // GRAYTEXT
    Rgb(0, 0, 0),       // BTNTEXT
    Rgb(192, 192, 192), // INACTIVECAPTIONTEXT
    Rgb(255, 255, 255), // BTNHIGHLIGHT
    Rgb(0, 0, 0),       // 3DDKSHADOW
    Rgb(223, 223, 223), // 3DLIGHT
    Rgb(0, 0, 0),       // INFOTEXT
    Rgb(255, 255, 225), // INFOBK
    Rgb(180, 180, 180), // (unused)
    Rgb(0, 0, 255),     // HOTLIGHT
    Rgb(16, 132, 208),  // GRADIENTACTIVECAPTION
    Rgb(181, 181, 181), // GRADIENTINACTIVECAPTION
    Rgb(0, 0, 128),     // MENUHILIGHT
    Rgb(192, 192, 192), // MENUBAR
};
std::mutex g_colour_mutex;
std::array<COLORREF, 31> g_colours = kClassicColours;
} // namespace

DWORD GetSysColor(int index) {
    if (index < 0 || index >= static_cast<int>(g_colours.size())) return 0;
    std::lock_guard lock(g_colour_mutex);
    return g_colours[static_cast<size_t>(index)];
}

namespace hv::ui {
COLORREF SetSysColorValue(int index, COLORREF colour) {
    if (index < 0 || index >= static_cast<int>(g_colours.size())) return 0;
    std::lock_guard lock(g_colour_mutex);
    std::swap(g_colours[static_cast<size_t>(index)], colour);
    return colour;
}
void ResetSysColors() {
    std::lock_guard lock(g_colour_mutex);
    g_colours = kClassicColours;
}
QColor ToQColor(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }
COLORREF FromQColor(const QColor& c) {
    return RGB(static_cast<BYTE>(c.red()), static_cast<BYTE>(c.green()), static_cast<BYTE>(c.blue()));
}
} // namespace hv::ui
