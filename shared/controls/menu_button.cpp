/*
 * Draws and runs push buttons with an arrow strip at the right edge that opens a popup menu, while
 * a click elsewhere sends a command to the owner window. Mouse handlers record the state in
 * m_bPressed and m_bMenuShown and invalidate; DrawItem then paints from those flags. The base
 * class decides when a click counts, and the two derived classes differ in the message
 * SendMainCommand posts. The menu button also prepares a separate picture for its disabled state.
 */
#include "shared/controls/menu_button.h"

#include <QImage>
#include <QWidget>

using hv::controls::Height;
using hv::controls::Width;

CDropDownButton::CDropDownButton() {
    // The popup exists from construction on, so items can be appended before the button has a
    // window.
    m_menu.CreatePopupMenu();
}
CDropDownButton::~CDropDownButton() {
    // The base class frees this bitmap although CMenuButton::SetImage creates it.
    if (m_hDisabled) DeleteObject(m_hDisabled);
}

BOOL CDropDownButton::Create(LPCTSTR caption, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    m_pParent = parent;
    return COwnerDrawButton::Create(caption, style | BS_OWNERDRAW, rect, parent, id);
}

// Prefers the parent passed to Create and otherwise looks up the widget's owner window. The result
// can be null, so SendMainCommand tests it before posting.
CWnd* CDropDownButton::Owner() const {
    if (m_pParent) return m_pParent;
    QWidget* o = hv::controls::OwnerWindowOf(widget());
    return o ? CWnd::FromHandlePermanent(hv::ui::HwndOf(o)) : nullptr;
}

BOOL CDropDownButton::SetImage(UINT bitmap_id, COLORREF mask) {
    if (!m_bitmap.LoadBitmap(bitmap_id)) return FALSE;
    const SIZE s = m_bitmap.GetSize();
    m_bmInfo = s;
    // The cell width is the full bitmap width, so index 0, the one DrawItem draws, is the whole
    // picture.
    m_images.Create(bitmap_id, s.cx, 1, mask);
    m_bHasImage = TRUE;
    return TRUE;
}

BOOL CDropDownButton::AddMenuItem(UINT id, const CString& text, UINT flags) {
    const BOOL ok = m_menu.AppendMenu(flags, id, text.c_str());
    // OR-ing keeps the flag set when a later append fails.
    m_bHasMenuItems |= ok;
    return ok;
}

BOOL CDropDownButton::HitArrow(POINT p) const {
    // Without items there is no arrow zone, and a press on the strip counts as an ordinary click.
    if (!m_bHasMenuItems) return FALSE;
    RECT r;
    GetClientRect(&r);
    r.left = r.right - kArrowWidth;
    return PtInRect(&r, p);
}

void CDropDownButton::OnLButtonDown(UINT, POINT p) {
    if (m_bMenuShown) {
        m_bMenuShown = FALSE;
        Invalidate();
        return;
    }
    if (HitArrow(p)) {
        // Set only around the TrackPopupMenu call. An arrow press leaves m_bPressed alone, so its
        // release sends no command.
        m_bMenuShown = TRUE;
        Invalidate();
        RECT r;
        GetWindowRect(&r);
        m_menu.TrackPopupMenu(TPM_LEFTBUTTON, r.left, r.bottom, Owner());
        m_bMenuShown = FALSE;
    } else {
        m_bPressed = TRUE;
    }
    Invalidate();
}

void CDropDownButton::OnLButtonUp(UINT, POINT) {
    if (!m_bPressed) return;
    // Cleared before the command goes out, so a second release without a new press does nothing.
    m_bPressed = FALSE;
    Invalidate();
    SendMainCommand(); // one command per completed click
}

// Leaving the button cancels the press for good: moving back inside does not set m_bPressed again.
void CDropDownButton::OnMouseMove(UINT, POINT p) {
    QWidget* w = widget();
    if (m_bPressed && w && !w->rect().contains(p.x, p.y)) {
        // Dragged out: the release will not count.
        m_bPressed = FALSE;
        Invalidate();
    }
}

LRESULT CDropDownButton::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_SYSCOLORCHANGE) {
        // DrawItem reads the system colours at every paint, so a repaint is enough to pick up new
        // ones.
        Invalidate();
        return 0;
    }
    return COwnerDrawButton::WindowProc(msg, wp, lp);
}

void CDropDownButton::DrawItem(LPDRAWITEMSTRUCT dis) {
    if (dis->CtlType != ODT_BUTTON) return;
    CDC* dc = CDC::FromHandle(dis->hDC);
    const bool menu_button = IsMenuButton();
    const int p = m_bPressed ? 1 : 0;
    RECT R = dis->rcItem;
    dc->FillSolidRect(R, GetSysColor(COLOR_BTNFACE));
    const bool is_default = (GetStyle() & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
    const bool disabled = (dis->itemState & ODS_DISABLED) != 0;
    if (is_default) InflateRect(&R, -1, -1);
    RECT T = R;
    // For a menu button with R = (0,0,100,30) this gives (4,4,96,26), and a press shifts it to
    // (5,5,97,27). The arrow strip then comes off the right side.
    InflateRect(&T, menu_button ? -4 : -3, menu_button ? -4 : -3);
    if (!m_bMenuShown) OffsetRect(&T, p, p);
    T.right -= kArrowWidth;
    if (!m_bPressed || m_bMenuShown) dc->DrawFrameControl(&R, DFC_BUTTON, DFCS_BUTTONPUSH);
    if ((is_default || m_bPressed) && !disabled) {
        dc->FrameRect(dis->rcItem, RGB(0, 0, 0));
        if (m_bPressed && !m_bMenuShown) dc->FrameRect(R, RGB(0, 0, 0));
    }
    if (((dis->itemState & ODS_FOCUS) || m_bPressed) && !m_bMenuShown) dc->DrawFocusRect(T);
    if ((dis->itemAction & ODA_FOCUS) && !m_bMenuShown) dc->DrawFocusRect(T);

    if (m_bHasImage) {
        const int o = menu_button ? 6 : 3;
        if (menu_button && disabled && m_hDisabled)
            dc->DrawState(POINT{p + o, p + o}, m_bmInfo, m_hDisabled, DSS_DISABLED);
        else
            m_images.Draw(dc, 0, POINT{p + o, p + o}, ILD_NORMAL);
    }
    const std::string caption = GetWindowTextString();
    // The caption is centred in what remains beside the picture; a 16-pixel image moves the left
    // edge by 18.
    T.left += m_bmInfo.cx + 2;
    dc->SetBkMode(TRANSPARENT);
    dc->SetBkColor(GetSysColor(COLOR_BTNFACE));
    const UINT fmt = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
    if (disabled) {
        // The light copy, one pixel down and right, must be drawn first so that the grey text lies
        // on top and looks engraved.
        RECT E = T;
        OffsetRect(&E, 1, 1);
        dc->SetTextColor(GetSysColor(COLOR_WINDOW));
        dc->DrawText(caption, &E, fmt);
        dc->SetTextColor(GetSysColor(COLOR_GRAYTEXT));
        dc->DrawText(caption, &T, fmt);
    } else {
        dc->SetTextColor(GetSysColor(COLOR_WINDOWTEXT));
        dc->DrawText(caption, &T, fmt);
    }

    RECT S = R;
    InflateRect(&S, -2, -2);
    S.right -= kArrowWidth;
    // Undoes the inset at the top, so the separator starts at R's upper edge but ends two pixels
    // above its lower one.
    S.top -= 2;
    if (m_bPressed && !menu_button) OffsetRect(&S, 1, 1);
    CPen shadow(PS_SOLID, 1, GetSysColor(COLOR_BTNSHADOW));
    CPen hilight(PS_SOLID, 1, GetSysColor(COLOR_BTNHIGHLIGHT));
    CPen* old = dc->SelectObject(&shadow);
    dc->MoveTo(S.right, S.top);
    dc->LineTo(S.right, S.bottom);
    dc->SelectObject(&hilight);
    dc->MoveTo(S.right + 1, S.top);
    dc->LineTo(S.right + 1, S.bottom);

    RECT A{S.right, S.top, S.right + kArrowWidth, S.bottom};
    const POINT P{(A.left + A.right) / 2 + p, (A.top + A.bottom) / 2 + p};
    dc->SetPixel(P.x, P.y, RGB(0, 0, 0));
    CPen glyph(PS_SOLID, 1, GetSysColor(disabled ? COLOR_GRAYTEXT : COLOR_WINDOWTEXT));
    dc->SelectObject(&glyph);
    const int rows = menu_button ? 3 : 2;
    // LineTo leaves out its end point, hence the + 1. Rows of 3, 5 and, on a menu button, 7 pixels
    // stack above the single tip pixel, forming an arrow that points down.
    for (int i = 1; i <= rows; ++i) {
        dc->MoveTo(P.x - i, P.y - i);
        dc->LineTo(P.x + i + 1, P.y - i);
    }
    // The original pen must be back in the device context before the local pens are destroyed.
    dc->SelectObject(old);
    if (m_bMenuShown && !disabled) {
        RECT E = A;
        InflateRect(&E, 1, 1);
        dc->DrawEdge(&E, BDR_SUNKENOUTER, BF_RECT);
    }
}

// ---- split button ---------------------------------------------------------------------------------
BOOL CSplitButton::Create(LPCTSTR caption, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    m_nID = id;
    return CDropDownButton::Create(caption, style, rect, parent, id);
}

void CSplitButton::SendMainCommand() {
    // Falls back to the control id when m_nID is zero. With lParam 0 the message has the form of a
    // menu command.
    if (CWnd* o = Owner()) o->PostMessage(WM_COMMAND, m_nID ? m_nID : static_cast<UINT>(GetDlgCtrlID()), 0);
}

// ---- menu button ---------------------------------------------------------------------------------------
CMenuButton::~CMenuButton() = default;

BOOL CMenuButton::SetImage(UINT bitmap_id, COLORREF mask) {
    if (!CDropDownButton::SetImage(bitmap_id, mask)) return FALSE;
    // The disabled picture: the mask colour mapped to white.
    if (const QImage* img = hv::ui::ImageOfBitmap(m_bitmap.GetSafeHandle())) {
        QImage copy = img->convertToFormat(QImage::Format_RGB32);
        // COLORREF keeps red in the low byte and QRgb keeps blue there, so the key is rebuilt by
        // component. The comparison below masks off alpha.
        const QRgb key = qRgb(GetRValue(mask), GetGValue(mask), GetBValue(mask));
        for (int y = 0; y < copy.height(); ++y)
            for (int x = 0; x < copy.width(); ++x)
                if ((copy.pixel(x, y) & 0xFFFFFF) == (key & 0xFFFFFF))
                    copy.setPixel(x, y, qRgb(255, 255, 255));
        // Releases the picture of an earlier call before the handle is overwritten.
        if (m_hDisabled) DeleteObject(m_hDisabled);
        m_hDisabled = hv::ui::BitmapFromImage(copy);
    }
    return TRUE;
}

BOOL CMenuButton::GetMenuText(UINT id, CString& text) const {
    return m_menu.GetMenuString(id, text, MF_BYCOMMAND) > 0;
}

BOOL CMenuButton::ClearMenu() {
    BOOL result = FALSE;
    const UINT count = m_menu.GetMenuItemCount();
    // Position 0 is deleted each time because the remaining items move up. The result is TRUE if
    // at least one deletion succeeded and FALSE for an empty menu.
    for (UINT i = 0; i < count; ++i)
        result |= m_menu.DeleteMenu(0, MF_BYPOSITION);
    return result;
}

void CMenuButton::SendMainCommand() {
    // An ordinary click with the button's own id.
    if (CWnd* o = Owner())
        o->PostMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID()), BN_CLICKED),
                       reinterpret_cast<LPARAM>(m_hWnd));
}
