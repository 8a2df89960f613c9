/*
 * Draws and runs a push button or check box with an icon or bitmap, a caption, a flat hover look
 * and an action on click. Setters and message handlers only change flags, colours and handles and
 * ask for a repaint; DrawItem turns them into pixels. The button owns the images, masks, cursor
 * and menu it holds and destroys them on replacement or at its end. Icons and bitmaps are released
 * together, so setting one kind drops the other. A click toggles a check box, else opens the menu,
 * else opens the address.
 */
#include "shared/controls/icon_button.h"

#include <QPainter>
#include <QPushButton>

#include <cstring>

using hv::controls::Height;
using hv::controls::Width;

namespace hv::controls {
// Places the image for alignment 0 (left), 1 (top) or 2 (right) and narrows the caption's
// rectangle to the room left over. Only the top left corner of the result is the image's position;
// right and bottom still come from the item.
void CalcImageRect(BYTE align, BOOL check_box, BOOL has_caption, const RECT& item, RECT* caption,
                   BOOL pressed, DWORD width, DWORD height, int client_right, RECT* image) {
    RECT I = item;
    RECT dummy{};
    // Without a caption rectangle the changes go to a dummy, which spares null checks in each
    // case.
    RECT& T = caption ? *caption : dummy;
    const int W = static_cast<int>(width), H = static_cast<int>(height);
    switch (align) {
    case 0:
        // For an item of 100 x 30 and a 16 x 16 image the image starts at (3, 7) and the caption
        // at 19; without a caption the image is centred, at x = 42.
        if (has_caption) {
            I.left += 3;
            T.left += W + 3;
        } else {
            I.left += (Width(I) - W) / 2;
        }
        I.top += (Height(I) - H) / 2;
        break;
    case 1:
        I.left += (Width(I) - W) / 2;
        if (has_caption) {
            I.top = 3;
            T.top += H;
        } else {
            I.top += (Height(I) - H) / 2;
        }
        break;
    case 2:
        if (has_caption) {
            // The width must be read before T.left changes. With a caption 100 wide and an image
            // 16 wide, the text ends at 81, where the image begins if the client area is 100 wide
            // too.
            T.right = Width(T) - W - 3;
            T.left = 3;
            I.left = client_right - W - 3;
            I.top += (Height(I) - H) / 2;
        } else {
            I.left += (Width(I) - W) / 2; // the image stays at the top edge
        }
        break;
    default:
        break;
    }
    // Only the image moves here; DrawItem shifts the caption by the same pixel. A check box stays
    // put, since its pressed look can last.
    if (pressed && !check_box) OffsetRect(&I, 1, 1);
    if (image) *image = I;
}
} // namespace hv::controls

CIconButton::CIconButton() {
    // FALSE zeroes the image tables without destroying anything, as no handle has been stored yet.
    FreeResources(FALSE);
    SetDefaultColors(FALSE);
    SetURL(nullptr);
}

CIconButton::~CIconButton() {
    m_dcBk.reset();
    FreeResources(TRUE);
    if (m_hCursor) DestroyCursor(m_hCursor);
    DestroyMenuHandle();
}

// The button owns the menu object behind the handle but not the owner window, which is merely
// forgotten. Clearing the handle makes a second call harmless.
void CIconButton::DestroyMenuHandle() {
    if (m_hMenu) delete CMenu::FromHandle(m_hMenu);
    m_hMenu = nullptr;
    m_hMenuOwner = nullptr;
    m_bMenuShown = FALSE;
}

// ---- setters ------------------------------------------------------------------------------------
DWORD CIconButton::SetIcon(UINT id_in, UINT id_out) {
    HICON in = ::LoadIconSized(nullptr, id_in, 0, 0);
    HICON out = id_out ? ::LoadIconSized(nullptr, id_out, 0, 0) : nullptr;
    return SetIcon(in, out);
}

// The old images are destroyed before the new ones are stored, so the arguments must not be
// handles the button already holds. A null first icon leaves the button without an image; a null
// second one makes the first serve every state.
DWORD CIconButton::SetIcon(HICON in, HICON out) {
    FreeResources(TRUE);
    if (in) {
        HICON icons[2] = {in, out};
        for (int i = 0; i < 2; ++i) {
            if (!icons[i]) continue;
            // Stored before it is checked, so that FreeResources also destroys this handle when
            // the picture turns out to be unusable.
            m_Icons[i].hIcon = icons[i];
            const QImage* img = hv::ui::ImageOfIcon(icons[i]);
            if (!img || img->isNull()) {
                FreeResources(TRUE);
                return BTNST_INVALIDRESOURCE;
            }
            // Twice the hot spot, which sits in the middle of the picture.
            m_Icons[i].dwWidth = static_cast<DWORD>(img->width() / 2 * 2);
            // An odd size loses one pixel: 33 / 2 * 2 is 32.
            m_Icons[i].dwHeight = static_cast<DWORD>(img->height() / 2 * 2);
        }
    }
    Invalidate();
    return BTNST_OK;
}

DWORD CIconButton::SetBitmapImages(UINT id_in, COLORREF cr_in, UINT id_out, COLORREF cr_out) {
    HBITMAP in = ::LoadBitmap(nullptr, id_in);
    HBITMAP out = id_out ? ::LoadBitmap(nullptr, id_out) : nullptr;
    return SetBitmapImages(in, cr_in, out, cr_out);
}

// Works like SetIcon, with one transparent colour per bitmap. The bitmaps are altered by
// BuildMask, so the caller should not go on using them as pictures of its own.
DWORD CIconButton::SetBitmapImages(HBITMAP in, COLORREF cr_in, HBITMAP out, COLORREF cr_out) {
    FreeResources(TRUE);
    if (in) {
        const HBITMAP bitmaps[2] = {in, out};
        const COLORREF colours[2] = {cr_in, cr_out};
        for (int i = 0; i < 2; ++i) {
            if (!bitmaps[i]) continue;
            m_Bitmaps[i].hBitmap = bitmaps[i];
            m_Bitmaps[i].crTransparent = colours[i];
            const QImage* img = hv::ui::ImageOfBitmap(bitmaps[i]);
            if (!img || img->isNull()) {
                FreeResources(TRUE);
                return BTNST_INVALIDRESOURCE;
            }
            m_Bitmaps[i].dwWidth = static_cast<DWORD>(img->width());
            m_Bitmaps[i].dwHeight = static_cast<DWORD>(img->height());
            m_Bitmaps[i].hMask =
                BuildMask(bitmaps[i], m_Bitmaps[i].dwWidth, m_Bitmaps[i].dwHeight, colours[i]);
            if (!m_Bitmaps[i].hMask) {
                FreeResources(TRUE);
                return BTNST_FAILEDMASK;
            }
        }
    }
    Invalidate();
    return BTNST_OK;
}

// Zeroing the tables after destruction keeps a later call from deleting the same handles twice,
// and null handles are what tells DrawItem to paint no image.
void CIconButton::FreeResources(BOOL destroy) {
    if (destroy) {
        for (auto& i : m_Icons)
            if (i.hIcon) DestroyIcon(i.hIcon);
        for (auto& b : m_Bitmaps) {
            if (b.hBitmap) DeleteObject(b.hBitmap);
            if (b.hMask) DeleteObject(b.hMask);
        }
    }
    std::memset(m_Icons, 0, sizeof m_Icons);
    std::memset(m_Bitmaps, 0, sizeof m_Bitmaps);
}

HBITMAP CIconButton::BuildMask(HBITMAP source, DWORD width, DWORD height, COLORREF transparent) {
    const QImage* src = hv::ui::ImageOfBitmap(source);
    if (!src || width == 0 || height == 0) return nullptr;
    // The button owns the source and blackens its transparent pixels in place, so that
    // mask (AND) then picture (OR) leaves the background there.
    auto* img = const_cast<QImage*>(src);
    // The loop compares and writes 24-bit colours. In an indexed image setPixel would take the
    // value as a palette index, hence the 32-bit format.
    if (img->format() != QImage::Format_RGB32 && img->format() != QImage::Format_ARGB32)
        *img = img->convertToFormat(QImage::Format_RGB32);
    QImage mask(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB32);
    // COLORREF keeps red in the lowest byte and QRgb keeps blue there, so the key is rebuilt from
    // its components.
    const QRgb key = qRgb(GetRValue(transparent), GetGValue(transparent), GetBValue(transparent));
    for (int y = 0; y < mask.height(); ++y)
        for (int x = 0; x < mask.width(); ++x) {
            // Alpha is masked out of the comparison, and positions outside the source count as
            // opaque.
            const bool clear =
                x < img->width() && y < img->height() && (img->pixel(x, y) & 0xFFFFFF) == (key & 0xFFFFFF);
            mask.setPixel(x, y, clear ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
            if (clear) img->setPixel(x, y, qRgb(0, 0, 0));
        }
    return hv::ui::BitmapFromImage(mask);
}

DWORD CIconButton::SetFlat(BOOL flat, BOOL repaint) {
    m_bFlat = flat;
    Repaint(repaint);
    return BTNST_OK;
}

// The three values are the cases of CalcImageRect; a rejected value leaves the current alignment.
DWORD CIconButton::SetImageAlignment(BYTE alignment, BOOL repaint) {
    if (alignment > 2) return BTNST_INVALIDALIGN;
    m_nAlign = alignment;
    Repaint(repaint);
    return BTNST_OK;
}

// On a button that is not a check box this changes nothing and still returns BTNST_OK.
DWORD CIconButton::SetChecked(BOOL state, BOOL repaint) {
    if (m_bCheckBox) {
        m_bChecked = state != FALSE;
        Repaint(repaint);
    }
    return BTNST_OK;
}

DWORD CIconButton::SetDefaultColors(BOOL repaint) {
    const COLORREF face = GetSysColor(COLOR_BTNFACE), text = GetSysColor(COLOR_BTNTEXT);
    // Even indexes are backgrounds and odd ones text: 0 and 1 apply while hovered or pressed, 2
    // and 3 at rest, and 4 is the face when focused.
    m_crColors[0] = m_crColors[2] = m_crColors[4] = face;
    m_crColors[1] = m_crColors[3] = m_crColors[5] = text;
    Repaint(repaint);
    return BTNST_OK;
}

DWORD CIconButton::SetColor(BYTE index, COLORREF colour, BOOL repaint) {
    if (index > 5) return BTNST_INVALIDINDEX;
    m_crColors[index] = colour;
    Repaint(repaint);
    return BTNST_OK;
}

DWORD CIconButton::GetColor(BYTE index, COLORREF* colour) const {
    if (index > 5) return BTNST_INVALIDINDEX;
    if (colour) *colour = m_crColors[index];
    return BTNST_OK;
}

DWORD CIconButton::SetHoverWhenInactive(BOOL on) {
    m_bHoverWhenInactive = on;
    return BTNST_OK;
}

// The old cursor goes first, so after a failed load the button has none of its own. Id 0 just
// removes it.
DWORD CIconButton::SetBtnCursor(UINT cursor_id, BOOL repaint) {
    if (m_hCursor) DestroyCursor(m_hCursor);
    m_hCursor = nullptr;
    if (cursor_id == 0) return BTNST_OK;
    m_hCursor = ::LoadCursor(AfxGetResourceHandle(), cursor_id);
    Repaint(repaint);
    return m_hCursor ? BTNST_OK : BTNST_INVALIDRESOURCE;
}

DWORD CIconButton::EnableBorder(BOOL on, BOOL repaint) {
    m_bBorder = on;
    Repaint(repaint);
    return BTNST_OK;
}

DWORD CIconButton::EnableFlatFocus(BOOL on, BOOL repaint) {
    m_bFlatFocus = on;
    Repaint(repaint);
    return BTNST_OK;
}

// Called before each use of the tooltip, it creates it once, inactive until a text is set.
void CIconButton::InitToolTip() {
    if (m_ToolTip.IsCreated()) return;
    m_ToolTip.Create(this, 0);
    m_ToolTip.Activate(FALSE);
    m_ToolTip.SetMaxTipWidth(400);
}

void CIconButton::SetTooltipText(UINT text_id, BOOL activate) {
    // An empty string leaves the present tooltip as it is.
    const std::string text = LoadStringText(text_id);
    if (text.empty()) return;
    SetTooltipText(text.c_str(), activate);
}

void CIconButton::SetTooltipText(LPCTSTR text, BOOL activate) {
    if (!text) return;
    InitToolTip();
    // The tool is added once, with id 1; later calls find it by that id and replace its text.
    if (m_ToolTip.GetToolCount() == 0) {
        RECT r;
        GetClientRect(&r);
        m_ToolTip.AddTool(this, text, &r, 1);
    }
    m_ToolTip.UpdateTipText(text, this, 1);
    m_ToolTip.Activate(activate);
}

void CIconButton::EnableTooltip(BOOL activate) {
    if (m_ToolTip.GetToolCount() == 0) return;
    m_ToolTip.Activate(activate);
}

void CIconButton::SetTransparent(BOOL repaint) {
    m_bTransparent = TRUE;
    m_dcBk.reset(); // captured again at the next paint
    Repaint(repaint);
}

DWORD CIconButton::SetURL(LPCTSTR url) {
    // strncpy writes no terminator when the address fills the space, so the buffer is zeroed first
    // and its last byte is never copied to. A longer address is cut; null clears it.
    std::memset(m_szURL, 0, sizeof m_szURL);
    if (url) std::strncpy(m_szURL, url, sizeof m_szURL - 1);
    return BTNST_OK;
}

// The previous menu is gone even if loading the new one fails. Id 0 leaves the button without a
// menu; the owner is the window handed to TrackPopupMenu.
DWORD CIconButton::SetPopupMenu(UINT menu_id, HWND owner, BOOL repaint) {
    DestroyMenuHandle();
    if (menu_id) {
        m_hMenu = ::LoadMenu(nullptr, menu_id);
        if (!m_hMenu) return BTNST_INVALIDRESOURCE;
        m_hMenuOwner = owner;
    }
    Repaint(repaint);
    return BTNST_OK;
}

// Hover is set only on flat buttons, in OnMouseMove. Many messages end up here, so it repaints
// only when the highlight was really on.
void CIconButton::CancelHover() {
    if (m_bFlat && m_bHover) {
        m_bHover = FALSE;
        Invalidate();
    }
}

// ---- messages ------------------------------------------------------------------------------------
void CIconButton::PreSubclassWindow() {
    QWidget* w = widget();
    if (!w) return;
    const DWORD style = GetStyle();
    // The low five bits hold the button type. They must be read before they are replaced by
    // BS_OWNERDRAW below, because check box and default state are then known only from the
    // members.
    const DWORD type = style & 31;
    // This bit is set in both BS_CHECKBOX (2) and BS_AUTOCHECKBOX (3).
    if (style & 2) m_bCheckBox = TRUE;
    if (type == BS_DEFPUSHBUTTON) m_bDefault = TRUE;
    hv::ui::SetStyleBits(w, (hv::ui::StyleOf(w) & ~31u) | BS_OWNERDRAW);
    if (auto* b = qobject_cast<QPushButton*>(w)) b->setDefault(m_bDefault);
}

BOOL CIconButton::PreTranslateMessage(MSG* msg) {
    // The tooltip must exist before an event can be relayed to it; once it does, this costs one
    // test.
    InitToolTip();
    m_ToolTip.RelayEvent(msg);
    return COwnerDrawButton::PreTranslateMessage(msg);
}

LRESULT CIconButton::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_SETCURSOR:
        if (m_hCursor) {
            ::SetCursor(m_hCursor);
            if (QWidget* w = widget(); w && GetCursor() == m_hCursor) w->update();
            // TRUE ends the handling, so the base class does not put its own cursor back.
            return TRUE;
        }
        break;
    case WM_SYSCOLORCHANGE:
        // The captured background still has the old colours; the next transparent paint takes a
        // new one.
        m_dcBk.reset();
        return 0;
    case WM_ENABLE:
        if (!wp) {
            // Disabled: the focus goes on to the parent's next tab stop, or to the parent.
            QWidget* w = widget();
            QWidget* parent = w ? w->parentWidget() : nullptr;
            QWidget* next = nullptr;
            // Qt's focus chain is a ring, so the walk ends at the first suitable sibling or on
            // coming back to this button.
            for (QWidget* n = w ? w->nextInFocusChain() : nullptr; n && n != w; n = n->nextInFocusChain()) {
                if (n->parentWidget() == parent && n->isEnabled() && n->isVisibleTo(parent) &&
                    (n->focusPolicy() & Qt::TabFocus)) {
                    next = n;
                    break;
                }
            }
            if (next)
                next->setFocus(Qt::TabFocusReason);
            else if (parent)
                parent->setFocus(Qt::OtherFocusReason);
            // A disabled widget gets no mouse moves from Qt, so the highlight would otherwise stay
            // on.
            CancelHover();
        }
        return 0;
    case WM_ACTIVATE:
        if (LOWORD(wp) == WA_INACTIVE) CancelHover();
        return 0;
    case WM_CANCELMODE:
        CancelHover();
        return 0;
    case WM_MOUSELEAVE:
        CancelHover();
        return 0;
    case WM_GETDLGCODE:
        return DLGC_BUTTON | (m_bDefault ? DLGC_DEFPUSHBUTTON : DLGC_UNDEFPUSHBUTTON);
    case BM_SETSTYLE: {
        // The requested type only sets the default flag, and types other than these two leave it
        // alone. The style itself stays BS_OWNERDRAW, or the button would lose its own drawing.
        const DWORD type = static_cast<DWORD>(wp) & 31;
        if (type == BS_DEFPUSHBUTTON)
            m_bDefault = TRUE;
        else if (type == BS_PUSHBUTTON)
            m_bDefault = FALSE;
        if (QWidget* w = widget()) {
            hv::ui::SetStyleBits(w, (hv::ui::StyleOf(w) & ~31u) | BS_OWNERDRAW);
            if (auto* b = qobject_cast<QPushButton*>(w)) b->setDefault(m_bDefault);
            // lp asks for the repaint.
            if (lp) w->update();
        }
        return 0;
    }
    case WM_CTLCOLORSTATIC:
        return 0; // the null brush
    default:
        break;
    }
    return COwnerDrawButton::WindowProc(msg, wp, lp);
}

void CIconButton::OnKillFocus(HWND) {
    CancelHover();
}

BOOL CIconButton::OnChildNotify(UINT msg, WPARAM wp, LPARAM, LRESULT*) {
    if (msg == WM_COMMAND && HIWORD(wp) == BN_CLICKED) return OnClicked();
    return FALSE;
}

void CIconButton::OnMouseMove(UINT flags, POINT point) {
    QWidget* w = widget();
    if (!w) return;
    // A drag that enters does not highlight; only flat buttons track.
    if ((flags & MK_LBUTTON) && !m_bHover) return;
    if (!m_bFlat) return;
    // While a button is held down Qt also reports moves outside the widget, so the position has to
    // be tested.
    const bool over = w->rect().contains(point.x, point.y);
    // Without hover-when-inactive, the highlight needs an active window of this application.
    HWND active = m_bHoverWhenInactive ? nullptr : GetActiveWindow();
    if (over && (active || m_bHoverWhenInactive)) {
        if (!m_bHover) {
            m_bHover = TRUE;
            Invalidate(); // Qt reports the leave (WM_MOUSELEAVE) by itself
        }
    } else {
        CancelHover();
    }
}

BOOL CIconButton::OnClicked() {
    if (m_bCheckBox) {
        m_bChecked = !m_bChecked;
        Invalidate();
    } else if (m_hMenu) {
        CMenu* menu = CMenu::FromHandle(m_hMenu);
        // A menu resource is a bar of popups; the first popup is the one shown.
        CMenu* sub = menu ? menu->GetSubMenu(0) : nullptr;
        if (sub) {
            RECT r;
            GetWindowRect(&r);
            // UpdateDrawState reads this flag, so the button looks pressed while the menu is open.
            m_bMenuShown = TRUE;
            Invalidate();
            // The rectangle is in screen coordinates, which puts the menu's corner at the button's
            // lower left.
            sub->TrackPopupMenu(TPM_LEFTBUTTON, r.left, r.bottom, CWnd::FromHandle(m_hMenuOwner));
            m_bMenuShown = FALSE;
            Invalidate();
        }
    } else if (m_szURL[0]) {
        // Only web and mail addresses are opened; a failure shows nothing.
        if (hv::controls::IsWebAddress(m_szURL)) hv::ui::OpenUrl(m_szURL);
    }
    return FALSE; // the parent gets the click as well
}

// ---- drawing ---------------------------------------------------------------------------------------
// The classic raised button edge: highlight and light lines at the top and left, dark
// shadow and shadow lines at the bottom and right.
void CIconButton::PaintRaisedBorder(CDC* dc, const RECT& R) {
    CPen hilight(PS_SOLID, 1, GetSysColor(COLOR_BTNHIGHLIGHT));
    CPen light(PS_SOLID, 1, GetSysColor(COLOR_3DLIGHT));
    CPen shadow(PS_SOLID, 1, GetSysColor(COLOR_BTNSHADOW));
    CPen dark(PS_SOLID, 1, GetSysColor(COLOR_3DDKSHADOW));
    const int l = R.left, t = R.top, r = R.right, b = R.bottom;
    CPen* old = dc->SelectObject(&hilight);
    dc->MoveTo(l, b - 1);
    dc->LineTo(l, t);
    dc->LineTo(r, t);
    dc->SelectObject(&light);
    dc->MoveTo(l + 1, b - 1);
    dc->LineTo(l + 1, t + 1);
    dc->LineTo(r, t + 1);
    dc->SelectObject(&dark);
    dc->MoveTo(l, b - 1);
    dc->LineTo(r - 1, b - 1);
    // LineTo leaves out its end point, so the line runs to t - 1 to cover the corner pixel at t.
    // Drawn after the highlight, the dark line wins at the shared corners.
    dc->LineTo(r - 1, t - 1);
    dc->SelectObject(&shadow);
    dc->MoveTo(l + 1, b - 2);
    dc->LineTo(r - 2, b - 2);
    dc->LineTo(r - 2, t);
    // The local pens are destroyed on return, so the earlier pen must be selected again first.
    dc->SelectObject(old);
}

// Pressed, focused and disabled as the item's state and the button's own (checked, menu
// shown) say.
void CIconButton::UpdateDrawState(const DRAWITEMSTRUCT* dis) {
    // A checked box and a button with its menu open look pressed even with the mouse released.
    if (m_bCheckBox)
        m_bPressed = (dis->itemState & ODS_SELECTED) || m_bChecked;
    else
        m_bPressed = (dis->itemState & ODS_SELECTED) || m_bMenuShown;
    m_bFocused = (dis->itemState & ODS_FOCUS) != 0;
    m_bDisabled = (dis->itemState & ODS_DISABLED) != 0;
}

void CIconButton::DrawItem(LPDRAWITEMSTRUCT dis) {
    CDC* dc = CDC::FromHandle(dis->hDC);
    // The paint helpers read the members set here, so this comes first.
    UpdateDrawState(dis);
    dc->SetBkMode(TRANSPARENT);

    RECT R = dis->rcItem;
    if (!m_bFlat && (m_bFocused || m_bDefault)) {
        // The black frame takes one pixel from R, so face, edge and focus rectangle move inward.
        // Image and caption are laid out from rcItem and stay where they are.
        dc->FrameRect(R, RGB(0, 0, 0));
        InflateRect(&R, -1, -1);
    }
    if (m_bTransparent)
        PaintBackground(dc);
    else
        PaintFace(dc, &R);

    if (m_bPressed) {
        if (m_bFlat) {
            if (m_bBorder) PaintBorder(dc, &R);
        } else {
            dc->FrameRect(R, GetSysColor(COLOR_BTNSHADOW));
        }
    } else if (m_bFlat) {
        if (m_bHover && m_bBorder) PaintBorder(dc, &R);
    } else {
        PaintRaisedBorder(dc, R);
    }

    const std::string caption = GetWindowTextString();
    RECT T = dis->rcItem;
    // PaintIcon and PaintBitmap also take the image's room out of T, so they must run before the
    // caption is laid out.
    if (m_Icons[0].hIcon) PaintIcon(dc, !caption.empty(), &dis->rcItem, &T, m_bPressed, m_bDisabled);
    if (m_Bitmaps[0].hBitmap) {
        dc->SetBkColor(RGB(255, 255, 255));
        PaintBitmap(dc, !caption.empty(), &dis->rcItem, &T, m_bPressed, m_bDisabled);
    }
    if (!caption.empty()) {
        if (m_bPressed && !m_bCheckBox) OffsetRect(&T, 1, 1);
        const RECT T0 = T;
        // DT_CALCRECT draws nothing and shrinks T to the wrapped text, which is then centred in
        // the old rectangle: a text of 60 x 14 in 100 x 30 moves by 20 and 8.
        dc->DrawText(caption, &T, DT_WORDBREAK | DT_CENTER | DT_CALCRECT);
        OffsetRect(&T, (Width(T0) - Width(T)) / 2, (Height(T0) - Height(T)) / 2);
        dc->SetBkMode(TRANSPARENT);
        if (m_bDisabled) {
            // The light copy goes one pixel down and right, then the grey one over it, which gives
            // the engraved look. The reverse order would cover the grey text.
            OffsetRect(&T, 1, 1);
            dc->SetTextColor(GetSysColor(COLOR_BTNHIGHLIGHT));
            dc->DrawText(caption, &T, DT_WORDBREAK | DT_CENTER);
            OffsetRect(&T, -1, -1);
            dc->SetTextColor(GetSysColor(COLOR_BTNSHADOW));
            dc->DrawText(caption, &T, DT_WORDBREAK | DT_CENTER);
        } else {
            const bool in = m_bHover || m_bPressed;
            dc->SetTextColor(m_crColors[in ? 1 : 3]);
            dc->SetBkColor(m_crColors[in ? 0 : 2]);
            dc->DrawText(caption, &T, DT_WORDBREAK | DT_CENTER);
        }
    }
    if (m_bFocused && (!m_bFlat || m_bFlatFocus)) {
        RECT F = R;
        InflateRect(&F, -3, -3);
        dc->DrawFocusRect(F);
    }
}

int CIconButton::PaintFace(CDC* dc, const RECT* rect) {
    // Hover and pressed win over focus, and focus over the resting colour.
    COLORREF c = m_crColors[2];
    if (m_bHover || m_bPressed)
        c = m_crColors[0];
    else if (m_bFocused)
        c = m_crColors[4];
    dc->FillSolidRect(*rect, c);
    return 0;
}

int CIconButton::PaintBorder(CDC* dc, const RECT* rect) {
    // Swapping the two colours makes the edge look sunken.
    if (m_bPressed)
        dc->Draw3dRect(*rect, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
    else
        dc->Draw3dRect(*rect, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
    return 0;
}

void CIconButton::PaintBackground(CDC* dc) {
    QWidget* w = widget();
    QWidget* parent = w ? w->parentWidget() : nullptr;
    if (!w || !parent || !dc->painter()) return;
    if (!m_dcBk) {
        // Captured once: the parent alone, without its children, under the button.
        m_dcBk = std::make_unique<QImage>(w->size(), QImage::Format_ARGB32_Premultiplied);
        m_dcBk->fill(Qt::transparent);
        QPainter p(m_dcBk.get());
        // Leaving out DrawChildren matters: this button is a child of the parent and would be
        // painted again from within its own painting. The parent's area under the button lands at
        // the image's origin.
        parent->render(&p, QPoint(), QRegion(w->geometry()), QWidget::DrawWindowBackground);
    }
    dc->painter()->drawImage(QPoint(0, 0), *m_dcBk);
}

void CIconButton::CalcImageRect(BOOL has_caption, const RECT* item, RECT* caption, BOOL pressed, DWORD width,
                                DWORD height, RECT* image) {
    RECT client{};
    GetClientRect(&client);
    hv::controls::CalcImageRect(m_nAlign, m_bCheckBox, has_caption, *item, caption, pressed, width, height,
                                client.right, image);
}

namespace {
// The first image stands for the active state, the second for rest. A check box ignores hover:
// unchecked, it shows the second image even under the mouse.
int ChooseImage(BOOL check_box, BOOL pressed, BOOL hover, bool has_second) {
    if ((check_box && pressed) || (!check_box && (pressed || hover))) return 0;
    return has_second ? 1 : 0;
}
} // namespace

void CIconButton::PaintIcon(CDC* dc, BOOL has_caption, const RECT* item, RECT* caption, BOOL pressed,
                            BOOL disabled) {
    const int i = ChooseImage(m_bCheckBox, m_bPressed, m_bHover, m_Icons[1].hIcon != nullptr);
    RECT I;
    // The size of the chosen image is used, so two images of different sizes can also move the
    // caption when the state changes.
    CalcImageRect(has_caption, item, caption, pressed, m_Icons[i].dwWidth, m_Icons[i].dwHeight, &I);
    dc->DrawState(POINT{I.left, I.top},
                  SIZE{static_cast<LONG>(m_Icons[i].dwWidth), static_cast<LONG>(m_Icons[i].dwHeight)},
                  m_Icons[i].hIcon, disabled ? DSS_DISABLED : DSS_NORMAL);
}

void CIconButton::PaintBitmap(CDC* dc, BOOL has_caption, const RECT* item, RECT* caption, BOOL pressed,
                              BOOL) {
    const int i = ChooseImage(m_bCheckBox, m_bPressed, m_bHover, m_Bitmaps[1].hBitmap != nullptr);
    RECT I;
    CalcImageRect(has_caption, item, caption, pressed, m_Bitmaps[i].dwWidth, m_Bitmaps[i].dwHeight, &I);
    const QImage* src = hv::ui::ImageOfBitmap(m_Bitmaps[i].hBitmap);
    const QImage* mask = hv::ui::ImageOfBitmap(m_Bitmaps[i].hMask);
    // Both pictures are needed, and a context without a painter cannot take the image; the caption
    // has been laid out by then.
    if (!src || !mask || !dc->painter()) return;
    // Mask (AND) then picture (OR): where the mask is white the background stays.
    QImage out(src->size(), QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y)
        for (int x = 0; x < out.width(); ++x) {
            const bool clear =
                x < mask->width() && y < mask->height() && (mask->pixel(x, y) & 0xFFFFFF) == 0xFFFFFF;
            // Alpha is forced to 255 because the bitmap's own alpha may be zero, which would hide
            // the pixel; masked pixels become fully transparent.
            out.setPixel(x, y, clear ? 0u : (src->pixel(x, y) | 0xFF000000u));
        }
    dc->painter()->drawImage(QPoint(I.left, I.top), out);
}
