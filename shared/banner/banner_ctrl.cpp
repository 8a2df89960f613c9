/*
 * Paints two kinds of heading: a banner across the top of a dialog, and a panel with icon, bold
 * title and paragraph. Setters store a value and ask for a repaint if the window exists; painting
 * works everything out from the stored values. For a banner, AttachToDialog comes first, as it
 * fixes the height, enlarges the dialog and creates the window, and ShiftChildren then moves the
 * other controls down by that height.
 */
#include "shared/banner/banner_ctrl.h"

namespace hv::ui {
QWidget* NewPlainWindow(QWidget* parent);
}

namespace {
void MakeBannerFont(CFont& font, int height, int weight) {
    // Frees the previous font first, so the same object can be filled again at each paint.
    font.DeleteObject();
    font.CreateFont(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                    CLIP_DEFAULT_PRECIS, PROOF_QUALITY, 6, "Tahoma");
}
} // namespace

CBannerCtrl::CBannerCtrl()
    : m_nIconWidth(GetSystemMetrics(SM_CXICON)), m_nIconHeight(GetSystemMetrics(SM_CYICON)),
      m_nEdge(GetSystemMetrics(SM_CXEDGE)), m_clrBackground(GetSysColor(COLOR_WINDOW)) {}

CBannerCtrl::~CBannerCtrl() = default;

void CBannerCtrl::Repaint() {
    if (m_hWnd) Invalidate();
}

void CBannerCtrl::AttachToDialog(CWnd* dialog) {
    if (!dialog || !dialog->m_hWnd) return;
    // Fixes the final height before it is used below to enlarge the dialog; there is no banner
    // window to resize yet.
    SetBannerHeight(m_nBannerHeight);
    RECT r;
    dialog->GetWindowRect(&r);
    dialog->SetWindowPos(nullptr, 0, 0, r.right - r.left, r.bottom - r.top + m_nBannerHeight,
                         SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE);
    // The one-pixel border puts the client area at the dialog's client origin.
    CreateEx(0, nullptr, "", WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP, -1, -1, r.right - r.left,
             m_nBannerHeight, dialog->m_hWnd, 0);
}

void CBannerCtrl::ShiftChildren(CWnd* dialog) {
    if (!dialog || !dialog->m_hWnd) return;
    for (HWND h = ::GetWindow(dialog->m_hWnd, GW_CHILD); h; h = ::GetWindow(h, GW_HWNDNEXT)) {
        // The banner is a child of the dialog too and has to stay at the top.
        if (h == m_hWnd) continue;
        RECT r;
        ::GetWindowRect(h, &r);
        // The banner's client origin is the dialog's, so its own conversion gives dialog
        // coordinates. This needs the banner's window to exist. Each call moves the controls down
        // once more, so one call per dialog is enough.
        ScreenToClient(&r);
        ::SetWindowPos(h, nullptr, r.left, r.top + m_nBannerHeight, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE | SWP_NOZORDER);
    }
}

void CBannerCtrl::SetBannerHeight(int height) {
    // The request is raised to what the icon or the two text lines need. With margin 8, inset 2, a
    // 32 pixel icon and fonts of 16 and 16, the icon needs 50 and the text 52, so a request of 40
    // gives 52. Setting margin or fonts later does not recompute this.
    m_nBannerHeight = std::max({height, m_nIconHeight + 2 * m_nMargin + m_nInset,
                                m_nTitleFontHeight + 2 * m_nMargin + m_nSubtitleFontHeight + m_nInset + 2});
    if (m_hWnd) {
        RECT r;
        GetWindowRect(&r);
        SetWindowPos(nullptr, 0, 0, r.right - r.left, m_nBannerHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

void CBannerCtrl::SetHeader(HICON icon, LPCTSTR title, LPCTSTR description) {
    m_hIcon = icon;
    m_strTitle = title ? title : "";
    m_strSubtitle = description ? description : "";
    Repaint();
}
void CBannerCtrl::SetIcon(HICON icon) {
    m_hIcon = icon;
    Repaint();
}
void CBannerCtrl::SetTitle(LPCTSTR title) {
    m_strTitle = title ? title : "";
    Repaint();
}
void CBannerCtrl::SetSubtitle(LPCTSTR description) {
    m_strSubtitle = description ? description : "";
    Repaint();
}
void CBannerCtrl::SetStyle(int alignment) {
    // The numbers are those of DT_LEFT, DT_CENTER and DT_RIGHT, since Paint passes the value on as
    // a drawing flag; anything else falls back to left.
    m_nAlignment = alignment >= 0 && alignment <= 2 ? alignment : 0;
    Repaint();
}
void CBannerCtrl::SetBkColor(COLORREF colour) {
    m_clrBackground = colour;
    Repaint();
}
void CBannerCtrl::SetMargin(int margin) {
    m_nMargin = std::max(2, margin);
    Repaint();
}
void CBannerCtrl::SetTextIndent(int indent) {
    m_nTextIndent = std::max(2, indent);
    Repaint();
}
void CBannerCtrl::SetReserveIconSpace(BOOL reserve) {
    m_bReserveIconSpace = reserve;
    Repaint();
}
void CBannerCtrl::SetFontHeights(int title, int description) {
    m_nTitleFontHeight = std::max(10, title);
    m_nSubtitleFontHeight = std::max(10, description);
    Repaint();
}

void CBannerCtrl::CalcTextRects(const RECT& c, RECT* title, RECT* description) const {
    RECT t;
    // Room for the icon is kept when there is one, or when it is reserved so that the text does
    // not move as icons come and go.
    t.left = c.left + m_nTextIndent + ((m_hIcon || m_bReserveIconSpace) ? m_nIconWidth + m_nMargin : 0);
    t.top = c.top + m_nMargin;
    t.right = c.right - m_nMargin - m_nInset;
    t.bottom = t.top + m_nTitleFontHeight;
    // Takes the left offset off the right side as well, so that centred text sits near the middle
    // of the banner and not of the space beside the icon.
    if (m_nAlignment == 1) t.right -= t.left - c.left;
    RECT d = t;
    // The description is indented on the side it is aligned to; centred text has no such side and
    // gets none.
    if (m_nAlignment == 0) d.left += m_nSubtitleIndent;
    else if (m_nAlignment == 2) d.right -= m_nSubtitleIndent;
    d.top = t.bottom;
    d.bottom = c.bottom;
    if (title) *title = t;
    if (description) *description = d;
}

void CBannerCtrl::Paint(CDC* dc, const RECT& c) {
    // Made anew at each paint, which is how changed font heights take effect.
    MakeBannerFont(m_fontSubtitle, m_nSubtitleFontHeight, FW_NORMAL);
    MakeBannerFont(m_fontTitle, m_nTitleFontHeight, FW_BOLD);
    const int w = c.right - c.left, h = c.bottom - c.top;
    dc->Draw3dRect(c, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
    // The fill covers the frame just drawn except for the bottom rows, so what remains of it is a
    // line under the banner.
    dc->FillSolidRect(c.left, c.top, w, h - m_nEdge, m_clrBackground);
    if (m_hIcon) dc->DrawIcon(m_nMargin, m_nMargin, m_hIcon);
    RECT title, description;
    CalcTextRects(c, &title, &description);
    const UINT flags = static_cast<UINT>(m_nAlignment) | DT_WORDBREAK | DT_END_ELLIPSIS | DT_EDITCONTROL;
    dc->SetBkMode(TRANSPARENT);
    dc->SetTextColor(GetSysColor(COLOR_WINDOWTEXT));
    CFont* old = dc->SelectObject(&m_fontTitle);
    dc->DrawText(m_strTitle, &title, flags);
    dc->SelectObject(&m_fontSubtitle);
    dc->DrawText(m_strSubtitle, &description, flags);
    // Takes the member font out of the device context, as the next paint deletes it.
    dc->SelectObject(old);
}

void CBannerCtrl::OnPaint() {
    CPaintDC dc(this);
    RECT c;
    GetClientRect(&c);
    Paint(&dc, c);
}

// ---- information panel ------------------------------------------------------------------------------
CInfoPanel::CInfoPanel() {
    CreateFonts();
    m_paragraph.SetText("");
}

CInfoPanel::CInfoPanel(const CString& title, const CString& text, UINT icon_id) : m_strTitle(title), m_strText(text) {
    CreateFonts();
    m_hIcon = AfxGetApp() ? AfxGetApp()->LoadIcon(icon_id) : ::LoadIcon(nullptr, icon_id);
    m_paragraph.SetText(text);
    m_paragraph.SetAlignment(0);
}

CInfoPanel::~CInfoPanel() {
    if (m_hIcon) DestroyIcon(m_hIcon);
}

void CInfoPanel::CreateFonts() {
    // The panel's font sizes are fixed, so its fonts are made once and not at each paint.
    MakeBannerFont(m_fontBold, 13, FW_BOLD);
    MakeBannerFont(m_fontNormal, 13, FW_NORMAL);
}

void CInfoPanel::SetTitle(const CString& title) {
    m_strTitle = title;
    if (m_hWnd) Invalidate();
}
void CInfoPanel::SetText(const CString& text) {
    m_strText = text;
    // Paint draws from the paragraph and not from m_strText, so both have to be updated together.
    m_paragraph.SetText(text);
    if (m_hWnd) Invalidate();
}
void CInfoPanel::SetIcon(UINT icon_id) {
    if (m_hIcon) DestroyIcon(m_hIcon);
    // Cleared before loading so that an id of 0 leaves the panel without an icon, which Paint then
    // skips.
    m_hIcon = nullptr;
    if (icon_id) m_hIcon = AfxGetApp() ? AfxGetApp()->LoadIcon(icon_id) : ::LoadIcon(nullptr, icon_id);
    if (m_hWnd) Invalidate();
}

QWidget* CInfoPanel::CreateControlWidget(QWidget* parent) { return hv::ui::NewPlainWindow(parent); }

void CInfoPanel::Paint(CDC* dc, const RECT& c) {
    const int w = c.right - c.left, h = c.bottom - c.top;
    // Two pixels wider than the client area, which pushes the right edge out of sight; the fill
    // then leaves only the bottom line.
    dc->Draw3dRect(c.left, c.top, w + 2, h, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
    dc->FillSolidRect(c.left, c.top, w + 2, h - 1, GetSysColor(COLOR_WINDOW));
    if (m_hIcon) dc->DrawIcon(m_nMargin, m_nMargin, m_hIcon);
    dc->SetBkMode(TRANSPARENT);
    CFont* old = dc->SelectObject(&m_fontBold);
    dc->TextOut(c.left + m_nTextIndent + 2, c.top + m_nMargin, m_strTitle);
    dc->SelectObject(&m_fontNormal);
    m_paragraph.SetOrigin(c.left + m_nTextIndent, c.top + m_nMargin + 11);
    // Clamped before narrowing to WORD, where a negative width would wrap round: 20 pixels with an
    // indent of 40 gives -21, which would become 65515.
    m_paragraph.SetWidth(static_cast<WORD>(std::max(0, w - m_nTextIndent - 1)));
    m_paragraph.SetHeight(static_cast<WORD>(std::max(0, h - m_nMargin)));
    m_paragraph.Draw(dc);
    dc->SelectObject(old);
}

void CInfoPanel::OnPaint() {
    CPaintDC dc(this);
    RECT c;
    GetClientRect(&c);
    Paint(&dc, c);
}
