/*
 * Draws static controls and gives them link and label behaviour. StaticWidget hands painting to
 * PaintStatic, which asks the control's CtlColor for font, colours and fill before drawing the
 * text. A click inside a control with SS_NOTIFY goes through NotifyOwner to the owner window, or
 * straight to OnChildNotify, where CLinkStatic opens its address. Links use a timer to notice the
 * mouse has gone, and labels use one to flash. Label setters return the object, so calls can be
 * chained.
 */
#include "shared/controls/statics.h"

#include <QApplication>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

#include <cstdio>

namespace hv::controls {
namespace {
// Null until a CSelfDrawnStatic is attached to the widget's handle; events arriving before that
// are ignored.
CSelfDrawnStatic* StaticOf(const QWidget* w) {
    return dynamic_cast<CSelfDrawnStatic*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
}
POINT Pt(QMouseEvent* e) {
    const QPoint p = e->position().toPoint();
    return POINT{p.x(), p.y()};
}
} // namespace

StaticWidget::StaticWidget(QWidget* parent) : QLabel(parent) {
    // Without tracking, Qt reports moves only while a button is held, and hovering would go
    // unnoticed.
    setMouseTracking(true);
}

// QLabel's own painting is not called, so PaintStatic has to draw the whole content.
void StaticWidget::paintEvent(QPaintEvent*) {
    CSelfDrawnStatic* s = StaticOf(this);
    if (!s) return;
    QPainter p(this);
    CDC dc(&p);
    s->PaintStatic(&dc);
}
void StaticWidget::mouseMoveEvent(QMouseEvent* e) {
    QLabel::mouseMoveEvent(e);
}
void StaticWidget::mousePressEvent(QMouseEvent* e) {
    QLabel::mousePressEvent(e);
}
void StaticWidget::mouseReleaseEvent(QMouseEvent* e) {
    QLabel::mouseReleaseEvent(e);
    CSelfDrawnStatic* s = StaticOf(this);
    // A click is reported only with SS_NOTIFY, as the platform's statics do.
    if (s && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) &&
        (hv::ui::StyleOf(this) & SS_NOTIFY))
        NotifyOwner(s, STN_CLICKED);
    (void)Pt;
}
void StaticWidget::enterEvent(QEnterEvent* e) {
    QLabel::enterEvent(e);
    if (auto* s = StaticOf(this)) s->OnMouseEnter();
}
void StaticWidget::leaveEvent(QEvent* e) {
    QLabel::leaveEvent(e);
}

// The counterpart of COwnerDrawButton::NotifyClicked for any control and code. A null control or
// one without a widget is ignored; without an owner window the control gets the notification
// itself and the result is dropped.
void NotifyOwner(CWnd* control, WORD code) {
    QWidget* w = control ? control->widget() : nullptr;
    if (!w) return;
    if (OwnerWindowOf(w)) {
        hv::ui::SendCommandToParent(w, code);
    } else {
        LRESULT r = 0;
        control->OnChildNotify(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(control->GetDlgCtrlID()), code),
                               reinterpret_cast<LPARAM>(control->m_hWnd), &r);
    }
}
} // namespace hv::controls

// ---- self-drawn statics -------------------------------------------------------------------------
QWidget* CSelfDrawnStatic::CreateControlWidget(QWidget* parent) {
    return new hv::controls::StaticWidget(parent);
}

void CSelfDrawnStatic::PaintStatic(CDC* dc) {
    RECT r;
    GetClientRect(&r);
    const DWORD style = GetStyle();
    const DWORD type = style & SS_TYPEMASK;
    Colouring c = CtlColor();
    CFont* old = nullptr;
    if (c.use_defaults) {
        dc->SetTextColor(GetSysColor(COLOR_WINDOWTEXT));
        dc->SetBkMode(TRANSPARENT);
    } else {
        // The fill has to come before the text, or it would cover it.
        if (c.fill) dc->FillSolidRect(r, c.brush);
        if (c.font) old = dc->SelectObject(c.font);
        dc->SetTextColor(c.text);
        dc->SetBkColor(c.background);
        dc->SetBkMode(c.bk_mode);
    }
    // Ampersands are drawn as they stand instead of underlining the next letter.
    UINT fmt = DT_NOPREFIX;
    if (type == SS_CENTER)
        fmt |= DT_CENTER;
    else if (type == SS_RIGHT)
        fmt |= DT_RIGHT;
    if (type == SS_LEFTNOWORDWRAP)
        fmt |= DT_SINGLELINE;
    else
        fmt |= DT_WORDBREAK;
    // DT_VCENTER works only on a single line, so word wrapping is dropped for this style.
    if (style & SS_CENTERIMAGE) fmt = (fmt & ~DT_WORDBREAK) | DT_SINGLELINE | DT_VCENTER;
    dc->DrawText(GetWindowTextString(), &r, fmt);
    // The font belongs to the control, so the earlier one is selected back before the device
    // context goes away.
    if (c.font) dc->SelectObject(old);
}

// ---- colour static -----------------------------------------------------------------------------------
CColorStatic::CColorStatic() : m_crBack(GetSysColor(COLOR_3DLIGHT)) {}
CColorStatic::~CColorStatic() = default;

// With m_bDeleteOnDestroy set, the object must have been allocated with new and must not be used
// after its window is destroyed.
void CColorStatic::PostNcDestroy() {
    if (m_bDeleteOnDestroy) delete this;
}

CSelfDrawnStatic::Colouring CColorStatic::CtlColor() {
    Colouring c;
    // Icons, bitmaps and frames keep the system colours.
    if ((GetStyle() & 0xFF) > SS_RIGHT) {
        c.use_defaults = true;
        return c;
    }
    // The font is built at the first paint and kept while m_font has a handle; a new height or
    // face name shows only after that handle is dropped. Height 0 and an empty name keep the
    // widget's values.
    if (!m_font.GetSafeHandle()) {
        QWidget* w = widget();
        QFont f = w ? w->font() : QApplication::font();
        f.setUnderline(false);
        if (m_nFontHeight) f.setPixelSize(std::abs(m_nFontHeight));
        if (!m_strFaceName.empty()) f.setFamily(QString::fromStdString(m_strFaceName));
        m_font.SetFromQFont(f);
    }
    c.font = &m_font;
    c.text = m_crText;
    c.background = m_crBack;
    // The text cells are filled from 5.1 on, which every system here counts as.
    c.bk_mode = OPAQUE;
    return c;
}

// ---- link static -------------------------------------------------------------------------------------
CLinkStatic::CLinkStatic() = default;
CLinkStatic::~CLinkStatic() = default;

void CLinkStatic::PreSubclassWindow() {
    // StaticWidget reports clicks only with this style, and the link opens from that report.
    ModifyStyle(0, SS_NOTIFY);
    const std::string text = GetWindowTextString();
    // Text and address stand in for each other: a link without an address uses its text, and one
    // without text shows its address.
    if (m_strURL.empty()) m_strURL = text;
    if (text.empty() && !m_strURL.empty()) SetWindowText(m_strURL.c_str());
    QWidget* w = widget();
    QFont f = w ? w->font() : QApplication::font();
    f.setUnderline(false);
    m_StdFont.SetFromQFont(f);
    f.setUnderline(true);
    m_UnderlineFont.SetFromQFont(f);
    // Measures with m_UnderlineFont, so the fonts have to be ready. The tooltip area is read
    // further down for the same reason: it must match the adjusted size.
    PositionWindow();
    SetLinkCursor(nullptr);
    m_nUnderline = 0; // forces the change below
    SetUnderline(-1);
    m_ToolTip.Create(this);
    RECT r;
    GetClientRect(&r);
    m_ToolTip.AddTool(this, m_strURL.c_str(), &r, 1);
}

// Only the target and the tooltip change; the window text stays as it is. Tool id 1 is the one
// registered in PreSubclassWindow.
void CLinkStatic::SetURL(const CString& url) {
    m_strURL = url;
    if (m_hWnd) {
        PositionWindow();
        m_ToolTip.UpdateTipText(url.c_str(), this, 1);
    }
}

void CLinkStatic::SetColours(COLORREF link, COLORREF visited, COLORREF hover) {
    m_crLink = link;
    m_crVisited = visited;
    // A hover colour of -1 stands for the system highlight colour, looked up once at this call.
    m_crHover = hover == static_cast<COLORREF>(-1) ? GetSysColor(COLOR_HIGHLIGHT) : hover;
    if (m_hWnd) Invalidate();
}

void CLinkStatic::SetVisited(BOOL visited) {
    m_bVisited = visited;
    if (m_hWnd) Invalidate();
}

// Null does not remove a cursor: it keeps the one already set, or loads the hand if there is none.
void CLinkStatic::SetLinkCursor(HCURSOR cursor) {
    if (cursor)
        m_hLinkCursor = cursor;
    else if (!m_hLinkCursor)
        m_hLinkCursor = ::LoadCursor(nullptr, IDC_HAND); // the hand cursor
}

// m_pCurrentFont points at a member font and is what CtlColor hands to the next paint.
void CLinkStatic::SelectFont(bool underlined) {
    m_pCurrentFont = underlined ? &m_UnderlineFont : &m_StdFont;
    if (m_hWnd) Invalidate();
}

// Mode 1 underlines permanently, -1 only while the mouse is over the link, and 0 not at all.
// Attaching the window sets -1, so another mode has to be chosen after that.
void CLinkStatic::SetUnderline(int mode) {
    if (mode != m_nUnderline && m_hWnd) {
        SelectFont(mode == 1);
        Invalidate();
    }
    m_nUnderline = mode;
}

void CLinkStatic::SetAutoSize(BOOL on) {
    m_bAdjustToFit = on;
    if (m_hWnd) PositionWindow();
}

// Shrinks or grows the window to its text, keeping in place the side or centre that the style
// aligns to. It does nothing without a widget or with m_bAdjustToFit off.
void CLinkStatic::PositionWindow() {
    QWidget* w = widget();
    if (!m_bAdjustToFit || !w) return;
    const QFont f = m_UnderlineFont.font() ? *m_UnderlineFont.font() : w->font();
    const QSize extent =
        QFontMetrics(f).size(Qt::TextSingleLine, QString::fromStdString(GetWindowTextString()));
    RECT wr, cr;
    GetWindowRect(&wr);
    GetClientRect(&cr);
    // Window size minus client size is the border. For text 80 wide in a window of 104 with a
    // client width of 100, the new width is 84.
    const int width = extent.width() + (wr.right - wr.left) - cr.right;
    const int height = extent.height() + (wr.bottom - wr.top) - cr.bottom;
    QRect g = w->geometry();
    const DWORD style = GetStyle();
    if (style & SS_CENTERIMAGE) {
        // Half the spare height goes above, so the centre stays: from height 40 to 20 the top
        // moves down 10. setTop keeps the bottom edge, so the height must be set after it.
        const int dy = (g.height() - height) / 2;
        g.setTop(g.top() + dy);
        g.setHeight(height);
    } else {
        g.setHeight(height);
    }
    const DWORD type = style & SS_TYPEMASK;
    if (type == SS_CENTER) {
        const int dx = (g.width() - width) / 2;
        g.setLeft(g.left() + dx);
        g.setWidth(width);
    } else if (type == SS_RIGHT) {
        // QRect::right() is left + width - 1, hence the + 1. With left 10 and width 100 it is 109;
        // a new width of 40 gives left 70, and the right edge stays.
        g.setLeft(g.right() + 1 - width);
    } else {
        g.setWidth(width);
    }
    w->setGeometry(g);
}

CSelfDrawnStatic::Colouring CLinkStatic::CtlColor() {
    Colouring c;
    c.font = m_pCurrentFont ? m_pCurrentFont : (m_StdFont.GetSafeHandle() ? &m_StdFont : nullptr);
    // Hover wins over visited, and visited over the normal colour.
    c.text = m_bOverControl ? m_crHover : m_bVisited ? m_crVisited : m_crLink;
    c.bk_mode = TRANSPARENT;
    return c;
}

void CLinkStatic::OnMouseEnter() {
    if (m_hLinkCursor) ::SetCursor(m_hLinkCursor);
}

// The position is stored on each move because OnTimer tests it, but only the first move over the
// link switches the look and starts the 100 ms timer.
void CLinkStatic::OnMouseMove(UINT, POINT point) {
    m_ptLastMouse = point;
    if (m_bOverControl) return;
    m_bOverControl = TRUE;
    if (m_nUnderline == -1) SelectFont(true);
    Invalidate();
    SetTimer(m_nTimerID, 100);
}

void CLinkStatic::OnMouseLeave() {
    // This point lies outside any client area, so the next timer tick ends the hover state.
    m_ptLastMouse = POINT{-1, -1};
}

// Ends the hover once the last known position is outside the client area, then stops its own timer
// until the next OnMouseMove. The underline stays in mode 1.
void CLinkStatic::OnTimer(UINT_PTR id) {
    if (id != m_nTimerID) return;
    RECT r;
    GetClientRect(&r);
    if (PtInRect(&r, m_ptLastMouse)) return;
    m_bOverControl = FALSE;
    KillTimer(m_nTimerID);
    if (m_nUnderline != 1) SelectFont(false);
    Invalidate();
}

// Opens the link when its own click notification comes back to it. Returning TRUE marks the
// message as handled; other messages and codes are left alone.
BOOL CLinkStatic::OnChildNotify(UINT msg, WPARAM wp, LPARAM, LRESULT*) {
    if (msg != WM_COMMAND || HIWORD(wp) != STN_CLICKED) return FALSE;
    m_bOverControl = FALSE;
    const int result = GotoURL(m_strURL.c_str(), SW_SHOW);
    // Follows the ShellExecute convention that values above 32 mean success. A failed attempt also
    // clears an earlier visited mark.
    m_bVisited = result > 32;
    if (m_bVisited) {
        SetVisited(TRUE);
    } else {
        MessageBeep(MB_ICONEXCLAMATION);
        const std::string text = "Unable to open hyperlink:\n\n" + ErrorText(result);
        AfxMessageBox(text.c_str(), MB_ICONEXCLAMATION);
    }
    return TRUE;
}

// Results imitate ShellExecute: 33 for success, 5 for a refused address and 31 when opening fails.
// OnChildNotify passes the last two to ErrorText. The show mode is not used.
int CLinkStatic::GotoURL(const char* url, int) {
    // Only web and mail addresses: a link text never starts a program or opens a path.
    if (!url || !hv::controls::IsWebAddress(url)) return 5;
    return hv::ui::OpenUrl(url) ? 33 : 31;
}

std::string CLinkStatic::ErrorText(int code) {
    switch (code) {
    case 0:
        return "The operating system is out\nof memory or resources.";
    case 2:
        return "The specified file was not found.";
    case 3:
        return "The specified path was not found.";
    case 5:
        return "The operating system denied\naccess to the specified file.";
    case 8:
        return "There was not enough memory to complete the operation.";
    case 11:
        return "The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image).";
    case 26:
        return "A sharing violation occurred. ";
    case 27:
        return "The filename association is\nincomplete or invalid.";
    case 28:
        return "The DDE transaction could not\nbe completed because the request timed out.";
    case 29:
        return "The DDE transaction failed.";
    case 30:
        return "The DDE transaction could not\nbe completed because other DDE transactions\nwere being "
               "processed.";
    case 31:
        return "There is no application associated\nwith the given filename extension.";
    case 32:
        return "The specified dynamic-link library was not found.";
    default: {
        char buffer[64];
        // The longest result, with an 11-character number, is 37 characters, so it fits the
        // buffer; returning it copies it into a string.
        std::snprintf(buffer, sizeof buffer, "Unknown Error (%d) occurred.", code);
        return buffer;
    }
    }
}

BOOL CLinkStatic::DestroyWindow() {
    // The timer is stopped while the window it belongs to still exists.
    KillTimer(m_nTimerID);
    return CSelfDrawnStatic::DestroyWindow();
}

LRESULT CLinkStatic::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_SETCURSOR) {
        if (m_hLinkCursor) {
            ::SetCursor(m_hLinkCursor);
            // TRUE tells the caller the cursor is set, so no default cursor replaces it.
            // WM_SETCURSOR does not reach the base class either way.
            return TRUE;
        }
        return FALSE;
    }
    return CSelfDrawnStatic::WindowProc(msg, wp, lp);
}

// ---- label static ----------------------------------------------------------------------------------
CLabelStatic::CLabelStatic() : m_crText(GetSysColor(COLOR_WINDOWTEXT)), m_crBack(GetSysColor(COLOR_BTNFACE)) {
    // Needs a running QApplication, so labels cannot be constructed before it.
    const QFont f = QApplication::font();
    // pixelSize() is -1 for a font set in points, and then the measured height is used. The minus
    // sign asks CreateFont for character height rather than cell height.
    m_lfHeight = -(f.pixelSize() > 0 ? f.pixelSize() : QFontMetrics(f).height());
    m_lfFaceName = f.family().toStdString();
    ReconstructFont();
}
CLabelStatic::~CLabelStatic() = default;

// Rebuilds the font from the stored m_lf values, so each font setter changes one value and calls
// this. The m_font object itself stays, so the pointer given out by CtlColor remains good. Without
// a window only the font is built, which lets setters run before creation.
void CLabelStatic::ReconstructFont() {
    m_font.DeleteObject();
    m_font.CreateFont(m_lfHeight, 0, 0, 0, m_lfWeight, static_cast<BYTE>(m_lfItalic),
                      static_cast<BYTE>(m_lfUnderline), 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                      CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, m_lfFaceName.c_str());
    if (m_hWnd) {
        Invalidate();
        UpdateWindow();
    }
}

CLabelStatic& CLabelStatic::SetText(const CString& text) {
    SetWindowText(text.c_str());
    return *this;
}
CLabelStatic& CLabelStatic::SetTextColor(COLORREF colour) {
    m_crText = colour;
    if (m_hWnd) {
        Invalidate();
        UpdateWindow();
    }
    return *this;
}
CLabelStatic& CLabelStatic::SetBkColor(COLORREF colour) {
    m_crBack = colour;
    if (m_hWnd) Invalidate();
    return *this;
}
CLabelStatic& CLabelStatic::SetBold(BOOL bold) {
    m_lfWeight = bold ? FW_BOLD : FW_NORMAL;
    ReconstructFont();
    return *this;
}
CLabelStatic& CLabelStatic::SetFontItalic(BOOL italic) {
    m_lfItalic = italic;
    ReconstructFont();
    return *this;
}
CLabelStatic& CLabelStatic::SetFontUnderline(BOOL underline) {
    m_lfUnderline = underline;
    ReconstructFont();
    return *this;
}
CLabelStatic& CLabelStatic::SetFontSize(int size) {
    // The size is in pixels, not points: 12 is stored as -12, a character height of 12 pixels.
    m_lfHeight = -size;
    ReconstructFont();
    return *this;
}
CLabelStatic& CLabelStatic::SetFontName(const CString& face) {
    // A LOGFONT face name holds 32 characters including the terminating zero.
    m_lfFaceName = face.substr(0, 31);
    ReconstructFont();
    return *this;
}
CLabelStatic& CLabelStatic::SetSunken(BOOL sunken) {
    ModifyStyleEx(sunken ? 0 : WS_EX_STATICEDGE, sunken ? WS_EX_STATICEDGE : 0, SWP_FRAMECHANGED);
    if (auto* l = qobject_cast<QLabel*>(widget()))
        l->setFrameStyle(sunken ? (QFrame::Panel | QFrame::Sunken) : QFrame::NoFrame);
    return *this;
}
CLabelStatic& CLabelStatic::SetBorder(BOOL border) {
    ModifyStyle(border ? 0 : WS_BORDER, border ? WS_BORDER : 0, SWP_FRAMECHANGED);
    // SetSunken and SetBorder set the same QLabel frame, so the later call decides it, and
    // switching either off removes it.
    if (auto* l = qobject_cast<QLabel*>(widget()))
        l->setFrameStyle(border ? (QFrame::Box | QFrame::Plain) : QFrame::NoFrame);
    return *this;
}
CLabelStatic& CLabelStatic::SetTransparent() {
    // CtlColor then leaves out the background fill, except in the coloured phase of a background
    // flash.
    m_bTransparent = 1;
    if (m_hWnd) Invalidate();
    return *this;
}
CLabelStatic& CLabelStatic::SetLink(BOOL link) {
    m_bLink = link;
    // OnLButtonDown checks this style, not m_bLink, before it opens anything.
    ModifyStyle(link ? 0 : SS_NOTIFY, link ? SS_NOTIFY : 0);
    return *this;
}
CLabelStatic& CLabelStatic::SetLinkCursor(HCURSOR cursor) {
    m_hCursor = cursor;
    return *this;
}

// A running flash is stopped first, and its text put back, because the text saved below would be
// empty if the call came during a blank phase.
CLabelStatic& CLabelStatic::FlashText(BOOL on) {
    if (m_bTimer) {
        SetWindowText(m_strText.c_str());
        KillTimer(kFlashTimer);
        m_bTimer = FALSE;
    }
    if (on) {
        m_strText = GetWindowTextString();
        // The first tick, after 500 ms, finds FALSE and blanks the text; the second finds TRUE and
        // shows it again.
        m_bState = FALSE;
        m_bTimer = TRUE;
        SetTimer(kFlashTimer, 500);
        m_nFlashType = 1;
    }
    return *this;
}

// Shares the timer and m_bState with FlashText, so only one kind of flash runs at a time. m_bState
// FALSE is the coloured phase here, so the flash starts with m_crFlash.
CLabelStatic& CLabelStatic::FlashBackground(BOOL on) {
    if (m_bTimer) {
        KillTimer(kFlashTimer);
        m_bTimer = FALSE;
        // Stopped: back to the normal background whatever the last phase was.
        if (m_nFlashType == 2) m_nFlashType = 0;
        if (m_hWnd) Invalidate();
    }
    if (on) {
        m_bState = FALSE;
        m_bTimer = TRUE;
        SetTimer(kFlashTimer, 500);
        m_nFlashType = 2;
    }
    return *this;
}

void CLabelStatic::OnTimer(UINT_PTR id) {
    if (id != kFlashTimer) return;
    const BOOL before = m_bState;
    m_bState = !m_bState;
    if (m_nFlashType == 1) {
        SetWindowText(before ? m_strText.c_str() : "");
    } else if (m_nFlashType == 2) {
        // No erase is needed: CtlColor asks for a full fill in the coloured phase, and in the
        // other one too unless the label is transparent.
        Invalidate(FALSE);
        UpdateWindow();
    }
}

CSelfDrawnStatic::Colouring CLabelStatic::CtlColor() {
    Colouring c;
    c.font = &m_font;
    c.text = m_crText;
    c.background = m_crBack;
    c.bk_mode = TRANSPARENT; // the brush below fills behind the text
    // The flash colour is tested before m_bTransparent, so a transparent label flashes as well.
    if (m_nFlashType == 2 && !m_bState) {
        c.fill = true;
        c.brush = m_crFlash;
    } else if (!m_bTransparent) {
        c.fill = true;
        c.brush = m_crBack;
    }
    return c;
}

void CLabelStatic::OnMouseEnter() {
    if (m_hCursor) ::SetCursor(m_hCursor);
}

void CLabelStatic::OnLButtonDown(UINT, POINT) {
    if (!(GetStyle() & SS_NOTIFY)) return; // clicks only come with the notify style
    // The text is opened only when it is a web or mail address; the result is ignored.
    const std::string text = GetWindowTextString();
    // The label opens its own text as the address, already on the press rather than on the
    // release.
    if (hv::controls::IsWebAddress(text)) hv::ui::OpenUrl(text);
}
