// Visual-styles access and the button that draws its face with them. There are no
// visual-style themes on this platform: a default CThemeApi answers "not themed"; one made
// with the Qt style draws the push-button bevel through the application's QStyle.
#pragma once

#include "shared/controls/icon_button.h"

typedef void* HTHEME;

#define BP_PUSHBUTTON 1
#define PBS_NORMAL 1
#define PBS_HOT 2
#define PBS_PRESSED 3
#define PBS_DISABLED 4
#define PBS_DEFAULTED 5

class CThemeApi {
public:
    // use_qt_style: theme drawing through the Qt style instead of no themes at all.
    explicit CThemeApi(bool use_qt_style = false);
    virtual ~CThemeApi();
    HTHEME OpenThemeData(HWND hwnd, const wchar_t* class_list);
    HRESULT CloseThemeData(HTHEME theme);
    HRESULT DrawThemeBackground(HTHEME theme, HDC dc, int part, int state, const RECT* rect,
                                const RECT* clip);
    HRESULT DrawThemeText(HTHEME theme, HDC dc, int part, int state, const wchar_t* text, int length,
                          DWORD flags, DWORD flags2, const RECT* rect);
    BOOL IsAppThemed();
    BOOL IsThemeActive();

private:
    bool m_bQtStyle;
};

class CThemedButton : public CIconButton {
public:
    CThemedButton();
    ~CThemedButton() override;
    void SetThemeApi(CThemeApi* api) { m_pTheme = api; }
    int PaintFace(CDC* dc, const RECT* rect) override;
    int PaintBorder(CDC* dc, const RECT* rect) override;
    // The theme state of the push button: disabled, then pressed, hot, defaulted, normal.
    static int ThemeState(BOOL disabled, BOOL pressed, BOOL hover, BOOL is_default);

    CThemeApi* m_pTheme = nullptr;
};
