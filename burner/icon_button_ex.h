// The burner's push buttons: the later form of the shared icon button with drawing split
// into overridable steps, image margins and pressed offsets, a grey copy of an icon, the
// standard check-state messages and focus colours for the text; and the themed variant that
// draws its face through the shared controls' theme access.
#pragma once

#include "shared/controls/icon_button.h"
#include "shared/controls/themed_button.h"

// Visual styles: the shared controls' theme access, which draws nothing on this platform
// unless made with the Qt style; the buttons then draw as classic buttons. Kept under its
// own name for the window handle its background call takes.
class CVisualStyles : public CThemeApi {
public:
    using CThemeApi::CThemeApi;
    using CThemeApi::DrawThemeBackground;
    HRESULT DrawThemeBackground(HTHEME theme, HWND, HDC dc, int part, int state, const RECT* rect,
                                const RECT* clip) {
        return CThemeApi::DrawThemeBackground(theme, dc, part, state, rect, clip);
    }
    // No platform library stands behind it.
    bool IsLoaded() const { return false; }
};

class CIconButtonEx : public CIconButton {
public:
    CIconButtonEx();
    ~CIconButtonEx() override;

    // An out icon of -2 (as a handle or an id) asks for a grey copy of the in icon.
    DWORD SetIcon(HICON in, HICON out);
    DWORD SetIcon(UINT id_in, int id_out);
    // Grey copy of an icon: every non-black pixel becomes its luminance; nullptr on failure.
    static HICON CreateGrayscaleIcon(HICON icon);

    void DrawItem(LPDRAWITEMSTRUCT item) override;
    virtual void OnDrawBackground(CDC* dc, const RECT* rect);
    virtual void OnDrawBorder(CDC* dc, const RECT* rect);
    virtual void DrawTheIcon(CDC* dc, BOOL has_title, const RECT* item, RECT* title, BOOL pressed,
                             BOOL disabled);
    virtual void DrawTheBitmap(CDC* dc, BOOL has_title, const RECT* item, RECT* title, BOOL pressed,
                               BOOL disabled);
    virtual void DrawTheText(CDC* dc, const std::string& title, const RECT* item, RECT* text_rect,
                             BOOL pressed, BOOL disabled);

    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
    BOOL OnClicked() override;

    // The image's place (as the shared button's, with this button's margins and offsets).
    void CalcImageRectEx(BOOL has_title, const RECT* item, RECT* title, BOOL pressed, DWORD width,
                         DWORD height, RECT* image);

    int m_nImageMarginX = 3;
    int m_nImageMarginY = 3;
    int m_nPressedOffsetX = 1;
    int m_nPressedOffsetY = 1;
    BOOL m_bGrayDisabledBitmaps = TRUE;
    HWND m_hMenuNotify = nullptr;
    UINT m_nMenuNotifyMsg = 0;
    LPARAM m_lMenuNotifyValue = 0;
};

class CThemedIconButton : public CIconButtonEx {
public:
    CThemedIconButton();
    void SetVisualStyles(CThemeApi* styles) { m_pVisualStyles = styles; }
    void OnDrawBackground(CDC* dc, const RECT* rect) override;
    void OnDrawBorder(CDC* dc, const RECT* rect) override;
    // The theme state of the face: disabled, pressed, hot, default, normal.
    int ThemeState() const;

    CThemeApi* m_pVisualStyles = nullptr;
    BOOL m_bToolbarStyle = FALSE;

private:
    bool m_bThemedNow = false;
};
