/*
 * Paints a caption strip and stacks it above a client window inside a view. The strip's height
 * follows its font and icon: RecalcHeight resizes the strip and sends the parent WM_SIZE, and the
 * view's OnSize then reads the new height back and gives the client the rest. Text and icon
 * messages sent to the view are passed on to the strip, so a caller can address the view alone.
 */
#include "shared/controls/caption.h"

#include "platform/ui/archive.h"

#include <QWidget>

#include <cstring>

// ---- caption button ----------------------------------------------------------------------------------
CCaptionButton::CCaptionButton() {
    LOGFONT lf{};
    lf.lfHeight = -12;
    lf.lfWeight = FW_BOLD;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfOutPrecision = OUT_TT_PRECIS;
    lf.lfClipPrecision = CLIP_DEFAULT_PRECIS;
    lf.lfQuality = DEFAULT_QUALITY;
    lf.lfPitchAndFamily = DEFAULT_PITCH;
    std::strcpy(lf.lfFaceName, "Arial");
    m_font.CreateFontIndirect(&lf);
    ResetColors();
}

CCaptionButton::~CCaptionButton() {
    if (m_hIcon) DestroyIcon(m_hIcon);
}

// The class name argument is ignored: the window is a BUTTON with BS_OWNERDRAW whatever the caller
// passes, because DrawItem does the painting.
BOOL CCaptionButton::Create(LPCTSTR, LPCTSTR window_name, DWORD style, const RECT& r, CWnd* parent, UINT id) {
    return CWnd::Create("BUTTON", window_name, style | WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, r, parent, id);
}

BOOL CCaptionButton::Create(LPCTSTR caption, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return Create("BUTTON", caption, style, rect, parent, id);
}

// Runs again on WM_SYSCOLORCHANGE and WM_SETTINGCHANGE, so colours written straight into the
// fields last only until the next such message.
void CCaptionButton::ResetColors() {
    m_crFrame = GetSysColor(COLOR_BTNFACE);
    m_crCaption = GetSysColor(COLOR_BTNSHADOW);
    m_crText = GetSysColor(COLOR_CAPTIONTEXT);
    m_crShadow = GetSysColor(COLOR_3DDKSHADOW);
}

// Takes a copy, so the caller still owns the handle it passed. The 16 or 32 pixel size is stored
// even for a null icon, and DrawItem keeps that width free on the right either way.
BOOL CCaptionButton::SetIcon(HICON icon, BOOL large) {
    if (m_hIcon) DestroyIcon(m_hIcon);
    m_hIcon = nullptr;
    BOOL ok = TRUE;
    if (icon) {
        m_hIcon = CopyIcon(icon);
        ok = m_hIcon != nullptr;
    }
    m_cxIcon = m_cyIcon = large ? 32 : 16;
    if (m_bAutoHeight) RecalcHeight();
    return ok;
}

BOOL CCaptionButton::SetCaptionFont(const LOGFONT* lf, BOOL redraw) {
    m_font.DeleteObject();
    if (!m_font.CreateFontIndirect(lf)) return FALSE;
    if (m_hWnd) SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(m_font.GetSafeHandle()), redraw);
    if (m_bAutoHeight) RecalcHeight();
    return TRUE;
}

// The larger of 1.7 times the text height and 1.5 times the icon height wins, each capped at
// m_nMaxHeight. Text 15 high with a 16 pixel icon gives max(25, 24) = 25; a 32 pixel icon gives
// 48. Without a window the height is only returned.
int CCaptionButton::RecalcHeight() {
    CDC dc; // measuring needs only the font
    CFont* old = dc.SelectObject(&m_font);
    const SIZE text = dc.GetTextExtent(std::string("BVTest"));
    dc.SelectObject(old);
    const int a = std::min(static_cast<int>(text.cy * 1.7), m_nMaxHeight);
    const int b = std::min(static_cast<int>(m_cyIcon * 1.5), m_nMaxHeight);
    const int height = std::max(a, b);
    if (!m_hWnd) return height;
    RECT client;
    GetClientRect(&client);
    if (height != client.bottom - client.top) {
        SetWindowPos(nullptr, 0, 0, client.right - client.left, height, SWP_NOZORDER);
        // The parent lays itself out again.
        if (CWnd* parent = GetParent()) {
            RECT pr;
            parent->GetClientRect(&pr);
            parent->SendMessage(
                WM_SIZE, SIZE_RESTORED,
                MAKELPARAM(static_cast<WORD>(pr.right - pr.left), static_cast<WORD>(pr.bottom - pr.top)));
        }
    }
    return height;
}

// With the default margins, a 200 by 25 strip and a 16 pixel icon, the inner bar covers 2..198 by
// 4..21, the text runs from 12 to 177 and the icon starts at (179, 4).
void CCaptionButton::DrawItem(LPDRAWITEMSTRUCT item) {
    CDC* dc = CDC::FromHandle(item->hDC);
    if (!dc) return;
    const RECT R = item->rcItem;
    RECT T = R;
    InflateRect(&T, -2, -4);
    dc->FillSolidRect(R, m_crFrame);
    dc->FillSolidRect(T, m_crCaption);
    T.left += m_nLeftMargin;
    T.right -= m_nIconGap + m_cxIcon;
    CFont* old = dc->SelectObject(&m_font);
    const std::string text = GetWindowTextString();
    const UINT format = DT_END_ELLIPSIS | DT_SINGLELINE | DT_VCENTER;
    dc->SetBkMode(TRANSPARENT);
    if (m_bShadow) {
        RECT S = T;
        OffsetRect(&S, m_cxShadow, m_cyShadow);
        dc->SetTextColor(m_crShadow);
        dc->DrawText(text, &S, format);
    }
    dc->SetTextColor(m_crText);
    dc->DrawText(text, &T, format);
    dc->SelectObject(old);
    if (m_hIcon) {
        // At the icon's size: the platform draws an icon unscaled, clipped to the strip.
        dc->DrawState(POINT{T.right + 2, (R.bottom - R.top) / 2 - m_cyIcon / 2}, SIZE{m_cxIcon, m_cyIcon},
                      m_hIcon, DSS_NORMAL);
    }
}

LRESULT CCaptionButton::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_SYSCOLORCHANGE:
        ResetColors();
        Invalidate();
        return 0;
    case WM_ERASEBKGND:
        return TRUE;
    case WM_SETTINGCHANGE: {
        const LRESULT r = COwnerDrawButton::WindowProc(msg, wp, lp);
        if (m_hWnd) RecalcHeight();
        ResetColors();
        Invalidate();
        return r;
    }
    case WM_SETICON:
        SetIcon(reinterpret_cast<HICON>(lp), wp != 0);
        Invalidate();
        return 0;
    // Changes only the widget's font; DrawItem paints with m_font, which SetCaptionFont replaces
    // before it sends this message.
    case WM_SETFONT:
        if (QWidget* w = widget(); w && wp) {
            if (const QFont* f = CFont::FromHandle(reinterpret_cast<HFONT>(wp))->font()) w->setFont(*f);
            if (lp) w->update();
        }
        return 0;
    default:
        break;
    }
    return COwnerDrawButton::WindowProc(msg, wp, lp);
}

// ---- caption view ------------------------------------------------------------------------------------
IMPLEMENT_DYNCREATE(CCaptionView)

CCaptionView::CCaptionView() = default;

CCaptionView::CCaptionView(const CRuntimeClass* client_class) : m_pCaption(new CCaptionButton) {
    if (client_class) {
        CObject* o = client_class->CreateObject();
        // An object that isn't a CWnd can't be placed in the view, so it is deleted at once and
        // the view runs without a client.
        m_pClient = dynamic_cast<CWnd*>(o);
        if (!m_pClient) delete o;
    }
}

CCaptionView::~CCaptionView() {
    delete m_pCaption;
}

BOOL CCaptionView::Create(LPCTSTR class_name, LPCTSTR window_name, DWORD style, const RECT& r, CWnd* parent,
                          UINT id) {
    if (!CView::Create(class_name, window_name, style | WS_CLIPCHILDREN, r, parent, id)) return FALSE;
    const RECT empty{0, 0, 0, 0};
    if (m_pCaption)
        m_pCaption->Create(nullptr, nullptr, WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, empty, this, kCaptionId);
    if (m_pClient) m_pClient->Create(nullptr, nullptr, WS_CHILD | WS_VISIBLE, empty, this, kClientId);
    RECT client;
    GetClientRect(&client);
    // OnSize keeps whatever height the strip has. That height comes from RecalcHeight, which runs
    // from SetIcon and SetCaptionFont when auto height is on, and on WM_SETTINGCHANGE.
    OnSize(SIZE_RESTORED, client.right, client.bottom);
    return TRUE;
}

void CCaptionView::OnSize(UINT type, int cx, int cy) {
    int caption = 0;
    if (m_pCaption && m_pCaption->m_hWnd) {
        RECT c;
        m_pCaption->GetClientRect(&c);
        caption = c.bottom - c.top;
        m_pCaption->SetWindowPos(nullptr, 0, 0, cx, caption, SWP_NOZORDER);
    }
    // A view shorter than the strip gives the client height 0, not a negative one.
    if (m_pClient && m_pClient->m_hWnd)
        m_pClient->SetWindowPos(nullptr, 0, caption, cx, std::max(0, cy - caption), SWP_NOZORDER);
    CView::OnSize(type, cx, cy);
}

LRESULT CCaptionView::DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_SETTEXT:
        // The title belongs to the caption bar.
        return m_pCaption && m_pCaption->m_hWnd ? m_pCaption->SendMessage(msg, wp, lp) : FALSE;
    case WM_SETICON:
        if (m_pCaption && m_pCaption->m_hWnd) m_pCaption->SendMessage(msg, wp, lp);
        // There is no return here, so the base class gets the icon message as well.
        break;
    case WM_NOTIFY: {
        // The view's own command routing sees the notification first, with the code in the low
        // word and the reflected message in the high word; default handling follows only if
        // nothing takes it.
        LRESULT result = 0;
        if (OnCmdMsg(
                0,
                static_cast<int>(MAKELONG(reinterpret_cast<NMHDR*>(lp)->code, WM_NOTIFY + WM_REFLECT_BASE)),
                &result, nullptr))
            return result;
        break;
    }
    default:
        break;
    }
    return CView::DefWindowProc(msg, wp, lp);
}
