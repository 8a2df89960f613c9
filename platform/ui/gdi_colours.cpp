// System colours: from the application's palette when there is one (following its
// changes), else the classic scheme; tests may pin single entries.
#include "platform/ui/gdi.h"

#include "platform/ui/app.h"

#include <QColor>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPalette>
#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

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
// Where each entry comes from when there is an application: its palette, so owner-drawn
// faces, edges and selections match what Qt paints beside them. Roles the palette lacks
// (captions, the desktop, the app workspace) take the nearest one it has.
struct PaletteSource {
    QPalette::ColorGroup group;
    QPalette::ColorRole role;
    bool from_palette;
};
constexpr PaletteSource P(QPalette::ColorRole role, QPalette::ColorGroup group = QPalette::Active) {
    return {group, role, true};
}
constexpr PaletteSource kClassicOnly{QPalette::Active, QPalette::NoRole, false};
constexpr std::array<PaletteSource, 31> kPaletteSources = {
    P(QPalette::Button),                         // SCROLLBAR
    P(QPalette::Dark),                           // BACKGROUND (the desktop: none)
    P(QPalette::Highlight),                      // ACTIVECAPTION
    P(QPalette::Mid),                            // INACTIVECAPTION
    P(QPalette::Window),                         // MENU
    P(QPalette::Base),                           // WINDOW
    P(QPalette::Shadow),                         // WINDOWFRAME
    P(QPalette::WindowText),                     // MENUTEXT
    P(QPalette::Text),                           // WINDOWTEXT
    P(QPalette::HighlightedText),                // CAPTIONTEXT
    P(QPalette::Button),                         // ACTIVEBORDER
    P(QPalette::Button),                         // INACTIVEBORDER
    P(QPalette::Mid),                            // APPWORKSPACE
    P(QPalette::Highlight),                      // HIGHLIGHT
    P(QPalette::HighlightedText),                // HIGHLIGHTTEXT
    P(QPalette::Button),                         // BTNFACE
    P(QPalette::Dark),                           // BTNSHADOW
    P(QPalette::Text, QPalette::Disabled),       // GRAYTEXT
    P(QPalette::ButtonText),                     // BTNTEXT
    P(QPalette::WindowText, QPalette::Disabled), // INACTIVECAPTIONTEXT
    P(QPalette::Light),                          // BTNHIGHLIGHT
    P(QPalette::Shadow),                         // 3DDKSHADOW
    P(QPalette::Button),                         // 3DLIGHT: the face, as in the platform's standard
                                                 // scheme; texts whose cells are filled with it
                                                 // sit on the dialog's own background
    P(QPalette::ToolTipText),                    // INFOTEXT
    P(QPalette::ToolTipBase),                    // INFOBK
    kClassicOnly,                                // (unused)
    P(QPalette::Link),                           // HOTLIGHT
    P(QPalette::Highlight),                      // GRADIENTACTIVECAPTION
    P(QPalette::Mid),                            // GRADIENTINACTIVECAPTION
    P(QPalette::Highlight),                      // MENUHILIGHT
    P(QPalette::Window),                         // MENUBAR
};

std::mutex g_colour_mutex;
std::array<std::optional<COLORREF>, 31> g_pinned;     // set by SetSysColorValue
std::optional<std::array<COLORREF, 31>> g_from_palette; // last read on the GUI thread

COLORREF CurrentColour(size_t i) {
    if (g_pinned[i]) return *g_pinned[i];
    // The palette is read on the GUI thread only; other threads see its last reading.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) && hv::ui::IsGuiThread()) {
        if (!g_from_palette) g_from_palette = kClassicColours;
        const PaletteSource& src = kPaletteSources[i];
        if (src.from_palette) {
            (*g_from_palette)[i] = hv::ui::FromQColor(QGuiApplication::palette().color(src.group, src.role));
        }
    } else if (!QCoreApplication::instance()) {
        g_from_palette.reset();
    }
    return g_from_palette ? (*g_from_palette)[i] : kClassicColours[i];
}
} // namespace

DWORD GetSysColor(int index) {
    if (index < 0 || index >= static_cast<int>(kClassicColours.size())) return 0;
    std::lock_guard lock(g_colour_mutex);
    return CurrentColour(static_cast<size_t>(index));
}

namespace hv::ui {
COLORREF SetSysColorValue(int index, COLORREF colour) {
    if (index < 0 || index >= static_cast<int>(kClassicColours.size())) return 0;
    std::lock_guard lock(g_colour_mutex);
    const COLORREF previous = CurrentColour(static_cast<size_t>(index));
    g_pinned[static_cast<size_t>(index)] = colour;
    return previous;
}
void ResetSysColors() {
    std::lock_guard lock(g_colour_mutex);
    g_pinned.fill(std::nullopt);
}
QColor ToQColor(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }
COLORREF FromQColor(const QColor& c) {
    return RGB(static_cast<BYTE>(c.red()), static_cast<BYTE>(c.green()), static_cast<BYTE>(c.blue()));
}
} // namespace hv::ui
