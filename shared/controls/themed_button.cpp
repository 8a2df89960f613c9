/*
 * Paints a push button's face through the application's Qt style when that is switched on, and as
 * an icon button otherwise. PaintFace asks the theme object whether it is themed, opens a handle
 * for the button's window, draws the bevel in the state ThemeState picks and closes the handle
 * again. The flag given to CThemeApi at construction gates the theme calls: without it, opening
 * yields null and drawing yields E_FAIL. The button does not own its theme object and also paints
 * with none set.
 */
#include "shared/controls/themed_button.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>

#include <cwchar>

namespace {
// What an HTHEME points at here. The widget is borrowed and must outlive the handle; closing
// deletes only this struct.
struct QtTheme {
    QWidget* widget;
};
} // namespace

CThemeApi::CThemeApi(bool use_qt_style) : m_bQtStyle(use_qt_style) {}
CThemeApi::~CThemeApi() = default;

HTHEME CThemeApi::OpenThemeData(HWND hwnd, const wchar_t* class_list) {
    if (!m_bQtStyle || !class_list || std::wcscmp(class_list, L"BUTTON") != 0) return nullptr;
    QWidget* w = hv::ui::WidgetOf(hwnd);
    return w ? new QtTheme{w} : nullptr;
}

HRESULT CThemeApi::CloseThemeData(HTHEME theme) {
    if (!m_bQtStyle || !theme) return E_FAIL;
    delete static_cast<QtTheme*>(theme);
    return S_OK;
}

HRESULT CThemeApi::DrawThemeBackground(HTHEME theme, HDC hdc, int part, int state, const RECT* rect,
                                       const RECT*) {
    CDC* dc = CDC::FromHandle(hdc);
    if (!m_bQtStyle || !theme || !dc || !dc->painter() || !rect || part != BP_PUSHBUTTON) return E_FAIL;
    QWidget* w = static_cast<QtTheme*>(theme)->widget;
    QStyleOptionButton opt;
    opt.initFrom(w);
    opt.rect = QRect(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
    // initFrom takes over the widget's live state, so these bits are cleared and the state
    // argument alone decides them: PBS_HOT draws enabled, raised and hovered wherever the mouse
    // is.
    opt.state &= ~(QStyle::State_Sunken | QStyle::State_MouseOver | QStyle::State_Enabled);
    if (state != PBS_DISABLED) opt.state |= QStyle::State_Enabled;
    if (state == PBS_PRESSED)
        opt.state |= QStyle::State_Sunken;
    else
        opt.state |= QStyle::State_Raised;
    if (state == PBS_HOT) opt.state |= QStyle::State_MouseOver;
    if (state == PBS_DEFAULTED) opt.features |= QStyleOptionButton::DefaultButton;
    w->style()->drawControl(QStyle::CE_PushButtonBevel, &opt, dc->painter(), w);
    return S_OK;
}

HRESULT CThemeApi::DrawThemeText(HTHEME theme, HDC hdc, int, int, const wchar_t* text, int length,
                                 DWORD flags, DWORD, const RECT* rect) {
    CDC* dc = CDC::FromHandle(hdc);
    if (!m_bQtStyle || !theme || !dc || !text || !rect) return E_FAIL;
    // A negative length means the text is zero-terminated.
    const QString s = length < 0 ? QString::fromWCharArray(text) : QString::fromWCharArray(text, length);
    RECT r = *rect;
    dc->DrawText(s.toStdString(), &r, flags);
    return S_OK;
}

BOOL CThemeApi::IsAppThemed() {
    return m_bQtStyle;
}
BOOL CThemeApi::IsThemeActive() {
    return m_bQtStyle;
}

CThemedButton::CThemedButton() = default;
CThemedButton::~CThemedButton() = default;

// The first match wins: a pressed default button under the mouse gives PBS_PRESSED (3), and once
// disabled PBS_DISABLED (4).
int CThemedButton::ThemeState(BOOL disabled, BOOL pressed, BOOL hover, BOOL is_default) {
    if (disabled) return PBS_DISABLED;
    if (pressed) return PBS_PRESSED;
    if (hover) return PBS_HOT;
    if (is_default) return PBS_DEFAULTED;
    return PBS_NORMAL;
}

int CThemedButton::PaintFace(CDC* dc, const RECT* rect) {
    if (m_pTheme && m_pTheme->IsAppThemed()) {
        if (HTHEME theme = m_pTheme->OpenThemeData(m_hWnd, L"BUTTON")) {
            m_pTheme->DrawThemeBackground(theme, dc->GetSafeHdc(), BP_PUSHBUTTON,
                                          ThemeState(m_bDisabled, m_bPressed, m_bHover, m_bDefault), rect,
                                          nullptr);
            m_pTheme->CloseThemeData(theme);
            return 0;
        }
    }
    // Reached without a theme object, when it is not themed, or when OpenThemeData found no
    // widget.
    return CIconButton::PaintFace(dc, rect);
}

int CThemedButton::PaintBorder(CDC* dc, const RECT* rect) {
    if (m_pTheme && m_pTheme->IsAppThemed()) return 0; // the themed face has its own border
    return CIconButton::PaintBorder(dc, rect);
}
