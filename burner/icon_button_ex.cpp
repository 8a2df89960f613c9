/*
 * Draws push buttons in overridable steps and handles their check state and popup menu. DrawItem
 * refreshes the state flags, then runs background, border, icon, bitmap, text and focus rectangle
 * in that order, each reading the shared m_b flags. One text rectangle goes through the image
 * steps before the text step centres the title in it. The themed class replaces the background and
 * border steps; its background must run first, because it records in m_bThemedNow whether the
 * border is still to be drawn.
 */
#include "burner/icon_button_ex.h"

#include "platform/ui/owner_draw.h"

#include <QImage>
#include <QPainter>
#include <QPushButton>

// ---- CIconButtonEx ---------------------------------------------------------------------------

namespace {
// Compared both with a handle cast to an integer and with a signed id, hence the signed
// pointer-sized type.
constexpr intptr_t kGrayOut = -2;
}

CIconButtonEx::CIconButtonEx() {
    m_bHoverWhenInactive = TRUE;
}

CIconButtonEx::~CIconButtonEx() = default;

// The source icon is only read; the result is a new icon, or nullptr when there is no picture to
// convert.
HICON CIconButtonEx::CreateGrayscaleIcon(HICON icon) {
    const QImage* src = hv::ui::ImageOfIcon(icon);
    if (!src || src->isNull()) return nullptr;
    // Twice the hot spot, which sits in the middle of the picture.
    const int w = src->width() / 2 * 2, h = src->height() / 2 * 2;
    // Rounding down to even sizes turns a 1-pixel side into 0, which ends here; a 33-pixel side
    // becomes 32 and loses its last row or column.
    if (w <= 0 || h <= 0) return nullptr;
    // ARGB32 is not premultiplied, so the grey value and the alpha can be stored independently of
    // each other.
    QImage out(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const QRgb p = src->pixel(x, y);
            const int a = qAlpha(p);
            const int r = qRed(p), g = qGreen(p), b = qBlue(p);
            // The mask (alpha) stays the source's; black stays black.
            if (r == 0 && g == 0 && b == 0) {
                out.setPixel(x, y, qRgba(0, 0, 0, a));
                continue;
            }
            // The weights sum to 1 and the result is truncated: pure red (255, 0, 0) gives 76.245
            // and becomes grey 76.
            const int grey = int(0.299 * r + 0.587 * g + 0.114 * b);
            out.setPixel(x, y, qRgba(grey, grey, grey, a));
        }
    return hv::ui::IconFromImage(out);
}

// The marker is replaced before the shared button sees it, so -2 is not passed on as a handle.
// Without an in icon there is nothing to copy and the out icon becomes null.
DWORD CIconButtonEx::SetIcon(HICON in, HICON out) {
    if (reinterpret_cast<intptr_t>(out) == kGrayOut) out = in ? CreateGrayscaleIcon(in) : nullptr;
    return CIconButton::SetIcon(in, out);
}

// With the marker, the in icon has to be loaded here because the grey copy needs its pixels; the
// cast back to HICON then selects the handle overload.
DWORD CIconButtonEx::SetIcon(UINT id_in, int id_out) {
    if (id_out != kGrayOut) return CIconButton::SetIcon(id_in, UINT(id_out));
    return SetIcon(::LoadIconSized(nullptr, id_in, 0, 0), reinterpret_cast<HICON>(kGrayOut));
}

// The shared calculation gets FALSE for pressed, so this button's own pressed offsets at the end
// are the ones that count.
void CIconButtonEx::CalcImageRectEx(BOOL has_title, const RECT* item, RECT* title, BOOL pressed, DWORD width,
                                    DWORD height, RECT* image) {
    // The shared placement with margins of 3 and offsets of 1, shifted to this button's values.
    CalcImageRect(has_title, item, title, FALSE, width, height, image);
    // At the default margin of 3 the shift is 0. A margin of 8 moves the image 5 right for
    // alignment 0 with a title, and 5 left for alignment 2, with or without one.
    const int dx = has_title && m_nAlign == 0 ? m_nImageMarginX - 3 : m_nAlign == 2 ? 3 - m_nImageMarginX : 0;
    const int dy = has_title && m_nAlign == 1 ? m_nImageMarginY - 3 : 0;
    OffsetRect(image, dx, dy);
    // A check box does not move while pressed; DrawTheText makes the same exception, so image and
    // title stay together.
    if (pressed && !m_bCheckBox) OffsetRect(image, m_nPressedOffsetX, m_nPressedOffsetY);
}

void CIconButtonEx::DrawItem(LPDRAWITEMSTRUCT dis) {
    CDC* dc = CDC::FromHandle(dis->hDC);
    // Must come before the steps below, which read the pressed, disabled, hover and focus flags.
    UpdateDrawState(dis);
    dc->SetBkMode(TRANSPARENT);

    RECT R = dis->rcItem;
    // A transparent button bypasses the overridable background step, but its border step still
    // runs.
    if (m_bTransparent)
        PaintBackground(dc);
    else
        OnDrawBackground(dc, &R);
    OnDrawBorder(dc, &R);

    const std::string title = GetWindowTextString();
    // T starts as the whole item and is handed to the image steps before the text step, so the
    // title has to be drawn after the images.
    RECT T = dis->rcItem;
    if (m_Icons[0].hIcon) DrawTheIcon(dc, !title.empty(), &dis->rcItem, &T, m_bPressed, m_bDisabled);
    if (m_Bitmaps[0].hBitmap) {
        dc->SetTextColor(RGB(255, 255, 255));
        DrawTheBitmap(dc, !title.empty(), &dis->rcItem, &T, m_bPressed, m_bDisabled);
    }
    if (!title.empty()) DrawTheText(dc, title, &dis->rcItem, &T, m_bPressed, m_bDisabled);
    // A flat button shows the focus rectangle only when m_bFlatFocus is set. It lies 3 pixels
    // inside the edge, so a 100 by 30 button gets one of 94 by 24.
    if ((!m_bFlat || m_bFlatFocus) && m_bFocused) {
        RECT F = dis->rcItem;
        InflateRect(&F, -3, -3);
        dc->DrawFocusRect(F);
    }
}

// The black frame of a focused or default button takes the outermost pixel, and the face starts
// one pixel further in so that it does not cover it.
void CIconButtonEx::OnDrawBackground(CDC* dc, const RECT* rect) {
    RECT R = *rect;
    if (!m_bFlat && (m_bFocused || m_bDefault)) {
        dc->FrameRect(R, RGB(0, 0, 0));
        InflateRect(&R, -1, -1);
    }
    CIconButton::PaintFace(dc, &R);
}

// Works on the full rectangle after the background, so a pressed button's shadow frame is drawn
// over the black focus frame.
void CIconButtonEx::OnDrawBorder(CDC* dc, const RECT* rect) {
    const RECT R = *rect;
    if (m_bFlat) {
        // The shared button's flat border, sunken while pressed.
        if (m_bBorder && (m_bPressed || m_bHover)) CIconButton::PaintBorder(dc, &R);
        return;
    }
    if (m_bPressed) {
        dc->FrameRect(R, GetSysColor(COLOR_BTNSHADOW));
        return;
    }
    CIconButton::PaintRaisedBorder(dc, R);
}

void CIconButtonEx::DrawTheIcon(CDC* dc, BOOL has_title, const RECT* item, RECT* title, BOOL pressed,
                                BOOL disabled) {
    // The in icon while pressed, or while hovered when flat; the out icon otherwise.
    const bool in =
        (m_bCheckBox && pressed) || (!m_bCheckBox && (pressed || (m_bHover && m_bFlat))) || !m_Icons[1].hIcon;
    // Hover does not count for a check box or for a button that is not flat. Without a second
    // icon, index 0 serves both states.
    const int i = in ? 0 : 1;
    RECT I;
    CalcImageRectEx(has_title, item, title, pressed, m_Icons[i].dwWidth, m_Icons[i].dwHeight, &I);
    dc->DrawState(POINT{I.left + 5, I.top}, SIZE{LONG(m_Icons[i].dwWidth), LONG(m_Icons[i].dwHeight)},
                  m_Icons[i].hIcon, disabled ? DSS_DISABLED : DSS_NORMAL);
}

void CIconButtonEx::DrawTheBitmap(CDC* dc, BOOL has_title, const RECT* item, RECT* title, BOOL pressed,
                                  BOOL disabled) {
    // Unlike the icon, the bitmap reacts to hover on buttons that are not flat too.
    const bool in =
        (m_bCheckBox && pressed) || (!m_bCheckBox && (pressed || m_bHover)) || !m_Bitmaps[1].hBitmap;
    const int i = in ? 0 : 1;
    RECT I;
    CalcImageRectEx(has_title, item, title, pressed, m_Bitmaps[i].dwWidth, m_Bitmaps[i].dwHeight, &I);
    const QImage* src = hv::ui::ImageOfBitmap(m_Bitmaps[i].hBitmap);
    const QImage* mask = hv::ui::ImageOfBitmap(m_Bitmaps[i].hMask);
    // Needs the picture, its mask and a Qt painter; when one of them is missing, nothing is drawn.
    if (!src || !mask || !dc->painter()) return;
    const bool grey = disabled && m_bGrayDisabledBitmaps;
    // Mask then picture; greyed, the picture is first laid on white.
    QImage out(src->size(), QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y)
        for (int x = 0; x < out.width(); ++x) {
            // White in the mask means transparent, with the mask's own alpha ignored. Pixels
            // beyond a smaller mask count as opaque.
            const bool clear =
                x < mask->width() && y < mask->height() && (mask->pixel(x, y) & 0xFFFFFF) == 0xFFFFFF;
            QRgb p = clear ? (grey ? qRgb(255, 255, 255) : 0u) : (src->pixel(x, y) | 0xFF000000u);
            out.setPixel(x, y, p);
        }
    if (grey) {
        // The temporary bitmap has to outlive the DrawState call and is deleted right after it.
        HBITMAP bmp = hv::ui::BitmapFromImage(out);
        dc->DrawState(POINT{I.left, I.top}, SIZE{out.width(), out.height()}, bmp, DSS_DISABLED);
        ::DeleteObject(bmp);
    } else {
        dc->painter()->drawImage(QPoint(I.left, I.top), out);
    }
}

void CIconButtonEx::DrawTheText(CDC* dc, const std::string& title, const RECT*, RECT* text_rect, BOOL pressed,
                                BOOL disabled) {
    RECT T = *text_rect;
    // The same offset as for the image, so that both move together when pressed.
    if (pressed && !m_bCheckBox) OffsetRect(&T, m_nPressedOffsetX, m_nPressedOffsetY);
    const RECT T0 = T;
    // DT_CALCRECT draws nothing; it changes T to the size the wrapped text needs, while T0 keeps
    // the available area.
    dc->DrawText(title, &T, DT_WORDBREAK | DT_CENTER | DT_CALCRECT);
    // Centres the measured box: a text 60 wide in an area of 100 moves 20 to the right.
    OffsetRect(&T, (hv::controls::Width(T0) - hv::controls::Width(T)) / 2,
               (hv::controls::Height(T0) - hv::controls::Height(T)) / 2);
    dc->SetBkMode(TRANSPARENT);
    // An embossed look from two passes: the highlight copy lies one pixel down and right, and the
    // shadow copy must follow so that it ends up on top.
    if (disabled) {
        OffsetRect(&T, 1, 1);
        dc->SetTextColor(GetSysColor(COLOR_BTNHIGHLIGHT));
        dc->DrawText(title, &T, DT_WORDBREAK | DT_CENTER);
        OffsetRect(&T, -1, -1);
        dc->SetTextColor(GetSysColor(COLOR_BTNSHADOW));
        dc->DrawText(title, &T, DT_WORDBREAK | DT_CENTER);
        return;
    }
    // Colour pairs: 0/1 in, 2/3 out, 4/5 focus (background, text).
    int pair = 2;
    // Hover and press win over focus, so a focused button under the mouse uses pair 0.
    if (m_bHover || pressed)
        pair = 0;
    else if (m_bFocused)
        pair = 4;
    dc->SetTextColor(m_crColors[pair + 1]);
    dc->SetBkColor(m_crColors[pair]);
    dc->DrawText(title, &T, DT_WORDBREAK | DT_CENTER);
}

LRESULT CIconButtonEx::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case BM_SETCHECK:
        if (m_bCheckBox) {
            // The third state, 2, is stored as checked, so BM_GETCHECK then answers 1 for it.
            m_bChecked = (wp == 1 || wp == 2);
            Invalidate();
        }
        return 0;
    case BM_GETCHECK:
        return m_bChecked;
    case WM_SYSCOLORCHANGE:
        // The default colours are renewed first; the message then still goes on to the shared
        // button.
        SetDefaultColors(TRUE);
        break;
    default:
        break;
    }
    return CIconButton::WindowProc(msg, wp, lp);
}

BOOL CIconButtonEx::OnClicked() {
    SetFocus();
    // A check box keeps its click behaviour even when a menu is attached.
    if (m_bCheckBox || !m_hMenu) return CIconButton::OnClicked();
    // The menu: its owner may adjust it first, and the chosen command is posted to the owner.
    CMenu* menu = CMenu::FromHandle(m_hMenu);
    CMenu* sub = menu ? menu->GetSubMenu(0) : nullptr;
    if (!sub) return FALSE;
    // TrackPopupMenu returns when the menu has closed, so this flag covers exactly the time it is
    // open, with a repaint at both ends.
    m_bMenuShown = TRUE;
    Invalidate();
    // Sent, not posted: the receiver has finished changing the menu before it opens.
    if (m_hMenuNotify)
        ::SendMessage(m_hMenuNotify, m_nMenuNotifyMsg, reinterpret_cast<WPARAM>(sub->GetSafeHmenu()),
                      m_lMenuNotifyValue);
    RECT r;
    GetWindowRect(&r);
    // With TPM_RETURNCMD the chosen id is the return value, or 0 when the menu is dismissed, and
    // the menu sends no WM_COMMAND itself. That is why the command is posted below.
    UINT cmd =
        UINT(sub->TrackPopupMenu(TPM_LEFTALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD, r.left, r.bottom, this));
    m_bMenuShown = FALSE;
    Invalidate();
    if (cmd && m_hMenuOwner) ::PostMessage(m_hMenuOwner, WM_COMMAND, MAKEWPARAM(cmd, 0), 0);
    return FALSE;
}

// ---- CThemedIconButton ------------------------------------------------------------------------

CThemedIconButton::CThemedIconButton() {
    m_bBorder = FALSE;
}

int CThemedIconButton::ThemeState() const {
    // A toolbar-style button without a border shows no default frame.
    return CThemedButton::ThemeState(m_bDisabled, m_bPressed, m_bHover,
                                     m_bDefault && (!m_bToolbarStyle || m_bBorder));
}

void CThemedIconButton::OnDrawBackground(CDC* dc, const RECT* rect) {
    // Cleared first, so that without an active theme or theme handle both this step and the border
    // fall back to classic drawing.
    m_bThemedNow = false;
    if (m_pVisualStyles && m_pVisualStyles->IsAppThemed()) {
        HTHEME theme = m_pVisualStyles->OpenThemeData(m_hWnd, m_bToolbarStyle ? L"TOOLBAR" : L"BUTTON");
        if (theme) {
            // One part number serves both classes, as BP_PUSHBUTTON and the toolbar's TP_BUTTON
            // are both 1.
            m_pVisualStyles->DrawThemeBackground(theme, dc->GetSafeHdc(), BP_PUSHBUTTON, ThemeState(), rect,
                                                 nullptr);
            m_pVisualStyles->CloseThemeData(theme);
            m_bThemedNow = true;
            return;
        }
    }
    CIconButtonEx::OnDrawBackground(dc, rect);
}

void CThemedIconButton::OnDrawBorder(CDC* dc, const RECT* rect) {
    // The themed face brings its own edge; a classic border would be drawn over it.
    if (m_bThemedNow) return;
    CIconButtonEx::OnDrawBorder(dc, rect);
}
