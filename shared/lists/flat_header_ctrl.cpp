/*
 * Paints a list's column header, holds column widths within limits and lets the user reorder
 * columns by dragging. The mouse handlers share one hot item: a press records it, a move either
 * leaves a resize to the widget or starts a drag with a floating picture, and a release tells the
 * parent and writes the new order. Painting reads the same state for the pressed look and the drop
 * markers. Two numberings run side by side: item indexes for limits, sort column and hit tests,
 * and display positions for the hot order and the reordering; iOrder and OrderToIndex convert
 * between them.
 */
#include "shared/lists/flat_header_ctrl.h"

#include "platform/ui/hwnd.h"
#include "platform/ui/resources.h"
#include "shared/controls/gradient_painter.h"
#include "shared/lists/list_view_widgets.h"

#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QTreeWidget>
#include <algorithm>

using hv::ui::HwndOf;

namespace {
int Width(const RECT& r) {
    return r.right - r.left;
}
} // namespace

// ---- drag picture ----------------------------------------------------------------------------------------
BOOL CFlatHeaderDragWnd::Create(RECT rect, CFlatHeaderCtrl* header, int item) {
    m_pFlatHeader = header;
    m_nItem = item;
    if (!CreateEx(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, "MFCFHDragWnd", "", WS_POPUP | WS_DISABLED, rect, nullptr,
                  0))
        return FALSE;
    if (QWidget* w = widget()) {
        // The picture must not take focus or activation from the window in which the drag runs. It
        // is only placed over its column here; HeaderMouseMove shows it once it has been moved to
        // the cursor.
        w->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        w->setAttribute(Qt::WA_ShowWithoutActivating);
        w->setGeometry(rect.left, rect.top, Width(rect), rect.bottom - rect.top);
    }
    return TRUE;
}

void CFlatHeaderDragWnd::OnPaint() {
    CPaintDC target(this);
    COffscreenDC dc(&target); // one copy to the window: no flicker while it moves
    DrawContent(&dc);
}

// Draws the column from m_hditemHot, the copy taken at the press, and with the same spacing and
// DrawHeaderItem call as the header, so both look alike. m_nItem only decides whether the sort
// arrow appears.
void CFlatHeaderDragWnd::DrawContent(CDC* dc) {
    RECT r{};
    GetClientRect(&r);
    CFlatHeaderCtrl* h = m_pFlatHeader;
    if (!h) return;
    dc->FillSolidRect(r, h->m_cr3DFace);
    dc->Draw3dRect(r, h->m_cr3DHighLight, h->m_cr3DShadow);
    CFont font;
    if (QHeaderView* hv = h->header()) font.SetFromQFont(hv->font());
    CFont* old_font = dc->SelectObject(&font);
    dc->SetBkColor(h->m_cr3DFace);
    dc->SetTextColor(h->m_crText);
    r.left += h->m_iSpacing;
    r.right -= h->m_iSpacing;
    h->DrawHeaderItem(dc, r, h->m_hditemHot, m_nItem == h->m_iSortColumn, h->m_bSortAscending);
    dc->SelectObject(old_font);
}

// ---- header
// ------------------------------------------------------------------------------------------------
CFlatHeaderCtrl::CFlatHeaderCtrl() {
    // The four system colours have no initializers in the class, so this call is what gives them
    // their first values.
    OnSysColorChange();
}

// A header can go away in the middle of a drag. The picture holds a plain pointer back to it and
// paints through that pointer, so it has to go first.
CFlatHeaderCtrl::~CFlatHeaderCtrl() {
    if (m_pDragWnd) m_pDragWnd->DestroyWindow(); // deletes itself
}

void CFlatHeaderCtrl::OnSysColorChange() {
    m_cr3DHighLight = GetSysColor(COLOR_BTNHIGHLIGHT);
    m_cr3DShadow = GetSysColor(COLOR_BTNSHADOW);
    m_cr3DFace = GetSysColor(COLOR_BTNFACE);
    m_crText = GetSysColor(COLOR_BTNTEXT);
    Invalidate();
}

// Changes one appearance setting and repaints; an unknown property returns FALSE and changes
// nothing.
BOOL CFlatHeaderCtrl::SetFlatProperty(int which, DWORD value) {
    switch (which) {
    case FH_PROPERTY_SPACING:
        m_iSpacing = static_cast<int>(value);
        break;
    case FH_PROPERTY_ARROW:
        // Width is packed in the low word and height in the high word: 0x000A000C gives an arrow
        // 12 wide and 10 high.
        m_sizeArrow = SIZE{LOWORD(value), HIWORD(value)};
        break;
    case FH_PROPERTY_STATICBORDER:
        m_bStaticBorder = value != 0;
        break;
    default:
        return FALSE;
    }
    if (QHeaderView* h = header()) h->viewport()->update();
    return TRUE;
}

BOOL CFlatHeaderCtrl::GetWidthLimits(int item, HDWIDTHLIMITS* out) const {
    if (item < 0 || item >= static_cast<int>(m_arrayHdrItemLimits.size()) || !out) return FALSE;
    *out = m_arrayHdrItemLimits[static_cast<size_t>(item)];
    return TRUE;
}

// Stores the limits of one item and fits its present width to them. A maximum below the minimum
// means there is no upper limit, so the present width is then left as it is. With limits 50 and
// 200, a width of 30 becomes 50 and one of 250 becomes 200.
BOOL CFlatHeaderCtrl::SetWidthLimits(int item, const HDWIDTHLIMITS* in) {
    if (item < 0 || item >= static_cast<int>(m_arrayHdrItemLimits.size()) || !in) return FALSE;
    if (in->nMaxWidth >= in->nMinWidth) {
        HDITEM hd{};
        hd.mask = HDI_WIDTH;
        if (!GetItem(item, &hd)) return FALSE;
        hd.cxy = std::min(std::max(hd.cxy, in->nMinWidth), in->nMaxWidth);
        SetItem(item, &hd);
    }
    m_arrayHdrItemLimits[static_cast<size_t>(item)] = *in;
    ApplyResizeModes();
    return TRUE;
}

// Fixed items (minimum == maximum) cannot be resized by the header widget either.
void CFlatHeaderCtrl::ApplyResizeModes() {
    QHeaderView* h = header();
    if (!h) return;
    for (int i = 0; i < h->count() && i < static_cast<int>(m_arrayHdrItemLimits.size()); ++i) {
        const HDWIDTHLIMITS& l = m_arrayHdrItemLimits[static_cast<size_t>(i)];
        h->setSectionResizeMode(i,
                                l.nMinWidth == l.nMaxWidth ? QHeaderView::Fixed : QHeaderView::Interactive);
    }
}

// Only sets which item shows the arrow and its direction; no rows are sorted here. The column is
// an item index, not a display position, so the arrow stays with its column after a reorder. With
// -1 no item has an arrow.
void CFlatHeaderCtrl::SetSortColumn(int column, BOOL ascending) {
    m_iSortColumn = column;
    m_bSortAscending = ascending;
    if (QHeaderView* h = header()) h->viewport()->update();
}

int CFlatHeaderCtrl::GetSortColumn(BOOL* ascending) const {
    if (ascending) *ascending = m_bSortAscending;
    return m_iSortColumn;
}

void CFlatHeaderCtrl::OnItemsInserted(int first, int last) {
    for (int i = first; i <= last; ++i) {
        // The limits run parallel to the header items, so each new item needs an entry at its own
        // index; an index past the end is appended. The default {0, -1} means no limits, and as
        // its two values differ, the item does not count as fixed.
        const size_t at = std::min(static_cast<size_t>(std::max(i, 0)), m_arrayHdrItemLimits.size());
        m_arrayHdrItemLimits.insert(m_arrayHdrItemLimits.begin() + static_cast<std::ptrdiff_t>(at), {0, -1});
    }
}

void CFlatHeaderCtrl::OnItemsRemoved(int first, int last) {
    // Goes from the back, so that erasing one entry does not shift the ones still to be erased.
    for (int i = last; i >= first; --i)
        if (i >= 0 && i < static_cast<int>(m_arrayHdrItemLimits.size()))
            m_arrayHdrItemLimits.erase(m_arrayHdrItemLimits.begin() + i);
}

// The platform keeps the cursor inside the allowed range while a divider is dragged; here
// the width is brought back into it as it changes.
void CFlatHeaderCtrl::OnItemResized(int index, int, int new_width) {
    // resizeSection below reports a size change of its own, which leads back here; clamping_ ends
    // that second call at once.
    if (clamping_ || index < 0 || index >= static_cast<int>(m_arrayHdrItemLimits.size())) return;
    const HDWIDTHLIMITS l = m_arrayHdrItemLimits[static_cast<size_t>(index)];
    int w = new_width;
    // A minimum of 0 or less sets no lower bound, and a maximum applies only if it is positive and
    // not below the minimum. With {50, -1} a width of 30 becomes 50, while 900 stays 900.
    if (l.nMinWidth > 0) w = std::max(w, l.nMinWidth);
    if (l.nMaxWidth > 0 && l.nMinWidth <= l.nMaxWidth) w = std::min(w, l.nMaxWidth);
    if (w != new_width && header()) {
        clamping_ = true;
        header()->resizeSection(index, w);
        clamping_ = false;
    }
}

int CFlatHeaderCtrl::SetHotDivider(BOOL by_point, LPARAM value) {
    if (by_point) {
        // The words are read as signed, because screen coordinates are negative on a monitor left
        // of or above the primary one.
        POINT p{static_cast<short>(LOWORD(value)), static_cast<short>(HIWORD(value))};
        ScreenToClient(&p);
        HDHITTESTINFO info{};
        info.pt = p;
        m_nDropPos = HitTest(&info);
        RECT r{};
        if (m_nDropPos >= 0 && GetItemRect(m_nDropPos, &r) && p.x > (r.left + r.right) / 2) ++m_nDropPos;
    } else {
        m_nDropPos = static_cast<int>(value);
    }
    if (QHeaderView* h = header()) h->viewport()->update();
    return m_nDropPos;
}

// Refreshes the whole hot state for a point: hit flags, item index, display position and whether
// the item may be resized. Outside the items the index is negative and the last two keep their old
// values, so test m_iHotIndex before using them.
void CFlatHeaderCtrl::HitTestAt(POINT p) {
    m_hdhti = HDHITTESTINFO{};
    m_hdhti.pt = p;
    m_iHotIndex = HitTest(&m_hdhti);
    if (m_iHotIndex >= 0) {
        HDITEM hd{};
        hd.mask = HDI_ORDER;
        GetItem(m_iHotIndex, &hd);
        m_iHotOrder = hd.iOrder;
        if (m_iHotIndex < static_cast<int>(m_arrayHdrItemLimits.size())) {
            const HDWIDTHLIMITS& l = m_arrayHdrItemLimits[static_cast<size_t>(m_iHotIndex)];
            m_bHotResizable = l.nMinWidth != l.nMaxWidth;
        }
    }
}

bool CFlatHeaderCtrl::OverFixedDivider() const {
    return m_iHotIndex >= 0 && (m_hdhti.flags & (HHT_ONDIVIDER | HHT_ONDIVOPEN)) && !m_bHotResizable;
}

// Starts a click, a resize or a drag by recording the item, flags and point that HeaderMouseMove
// and HeaderMouseRelease work from. TRUE leaves the press to the header widget, FALSE keeps it
// away.
BOOL CFlatHeaderCtrl::HeaderMousePress(UINT flags, POINT p) {
    HitTestAt(p);
    m_nClickFlags = flags;
    m_ptClickPoint = p;
    if (m_iHotIndex < 0) return TRUE;
    m_hditemHot = HDITEM{};
    m_hditemHot.mask = HDI_WIDTH | HDI_TEXT | HDI_FORMAT | HDI_BITMAP | HDI_IMAGE | HDI_ORDER;
    // The text goes into a member buffer because m_hditemHot outlives this call: the drag picture
    // and the parent's drag notifications read it later.
    m_hditemHot.pszText = m_szHotItemText;
    m_hditemHot.cchTextMax = sizeof(m_szHotItemText);
    GetItem(m_iHotIndex, &m_hditemHot);
    if (m_hdhti.flags & HHT_ONHEADER)
        if (QHeaderView* h = header()) h->viewport()->update();
    if (m_hdhti.flags & (HHT_ONDIVIDER | HHT_ONDIVOPEN)) {
        if (!m_bHotResizable) return FALSE; // a fixed item cannot be resized
        m_bResizing = TRUE;
    }
    return TRUE;
}

BOOL CFlatHeaderCtrl::HeaderMouseMove(UINT flags, POINT p) {
    // Both tests are needed: m_nClickFlags says that the press began on this header, flags that
    // the button is still down. A button pressed elsewhere and moved over the header therefore
    // counts as hovering.
    if (!(m_nClickFlags & MK_LBUTTON) || !(flags & MK_LBUTTON)) {
        // Hovering: the widget shows its sizing cursor, except over a fixed item's divider.
        HitTestAt(p);
        return !OverFixedDivider();
    }
    if (m_iHotIndex < 0) return FALSE;
    // The widget itself does the resizing; OnItemResized then brings the width back into its
    // limits.
    if (m_bResizing) return TRUE;
    if (!(m_hdhti.flags & HHT_ONHEADER)) return FALSE;
    QHeaderView* h = header();
    if (!m_bDragging) {
        if (!(GetStyle() & HDS_DRAGDROP)) return FALSE;
        const int cx = GetSystemMetrics(SM_CXDRAG), cy = GetSystemMetrics(SM_CYDRAG);
        // A drag starts only once the mouse has left a small box around the press, so a slightly
        // shaky click remains a click. PtInRect leaves out the right and bottom edges: with a
        // metric of 4 and a press at x = 100, x from 96 to 103 is still a click.
        const RECT still{m_ptClickPoint.x - cx, m_ptClickPoint.y - cy, m_ptClickPoint.x + cx,
                         m_ptClickPoint.y + cy};
        if (PtInRect(&still, p)) return FALSE;
        NMHEADER nm{};
        nm.hdr.hwndFrom = m_hWnd;
        nm.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID());
        nm.hdr.code = HDN_BEGINDRAG;
        nm.iItem = m_iHotIndex;
        nm.iButton = 0;
        nm.pitem = &m_hditemHot;
        HWND parent = ::GetParent(m_hWnd);
        // A nonzero answer from the parent suppresses the picture, not the drag. Drop positions
        // are worked out below only while there is a picture, so such a parent has to supply them
        // through SetHotDivider.
        if (!parent || ::SendMessage(parent, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&nm)) == 0) {
            RECT r{};
            GetItemRect(m_iHotIndex, &r);
            ClientToScreen(&r);
            auto* wnd = new CFlatHeaderDragWnd;
            if (wnd->Create(r, this, m_iHotIndex)) {
                m_pDragWnd = wnd;
            } else {
                delete wnd; // the drag goes on without a picture
            }
        }
        // Keeps moves and the release coming to the viewport when the cursor leaves the header;
        // HeaderMouseRelease gives the mouse back.
        if (h) h->viewport()->grabMouse();
        m_bDragging = TRUE;
    }
    if (m_bDragging && m_pDragWnd) {
        POINT sp = p;
        ClientToScreen(&sp);
        if (QWidget* w = m_pDragWnd->widget()) {
            w->move(sp.x - w->width() / 2, sp.y - w->height() / 2);
            w->raise();
            w->show();
        }
        HDHITTESTINFO info{};
        info.pt = p;
        int drop = HitTest(&info);
        if (drop >= 0) {
            RECT r{};
            GetItemRect(drop, &r);
            HDITEM hd{};
            hd.mask = HDI_ORDER;
            GetItem(drop, &hd);
            // A drop position is a gap in display order: the left half of an item means the gap
            // before it, the right half the one after. Over the item at position 2 that gives 2 or
            // 3.
            drop = hd.iOrder + (p.x > (r.left + r.right) / 2 ? 1 : 0);
        }
        // The gaps on either side of the dragged column would leave the order unchanged, so no
        // marker is shown there. For a column at position 1 these are gaps 1 and 2.
        if (drop == m_iHotOrder || drop == m_iHotOrder + 1) drop = -1;
        if (drop != m_nDropPos) {
            m_nDropPos = drop;
            if (h) h->viewport()->update();
        }
    }
    return FALSE;
}

BOOL CFlatHeaderCtrl::HeaderMouseRelease(UINT flags, POINT p) {
    // While a drag holds the mouse the hot item stays the dragged one.
    if (!m_bDragging) HitTestAt(p);
    m_nClickFlags = flags;
    m_ptClickPoint = p;
    if (m_iHotIndex < 0 && !m_bDragging) return TRUE;
    QHeaderView* h = header();
    if (m_bResizing) {
        m_bResizing = FALSE;
    }
    if (m_bDragging) {
        NMHEADER nm{};
        nm.hdr.hwndFrom = m_hWnd;
        nm.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID());
        nm.hdr.code = HDN_ENDDRAG;
        nm.iItem = m_iHotIndex;
        nm.pitem = &m_hditemHot;
        HWND parent = ::GetParent(m_hWnd);
        // The parent hears of the end before anything changes, while the drop position and picture
        // still exist; a nonzero answer keeps the old order.
        const LRESULT veto = parent ? ::SendMessage(parent, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&nm)) : 0;
        if (veto == 0 && m_nDropPos >= 0) {
            const int n = GetItemCount();
            std::vector<int> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
            if (GetOrderArray(a.data(), n)) {
                const int hot = m_iHotOrder;
                const int drop = m_nDropPos;
                // Builds the new order in b: q walks the old order a, skipping the dragged column,
                // which goes in at the drop gap. When it moves right, its own removal shifts the
                // gap one place left, hence i + 1 == drop. From A B C D, hot 1 and drop 3 give A C
                // B D; hot 3 and drop 1 give A D B C.
                for (int i = 0, q = 0; i < n; ++i) {
                    if (q == hot) ++q;
                    if ((hot < drop && i + 1 == drop) || (hot >= drop && i == drop)) {
                        b[static_cast<size_t>(i)] = a[static_cast<size_t>(hot)];
                    } else {
                        // If the drop position lies beyond n, no slot matches it and q reaches n
                        // at the last one, where the dragged column then goes.
                        b[static_cast<size_t>(i)] =
                            q < n ? a[static_cast<size_t>(q)] : a[static_cast<size_t>(hot)];
                        ++q;
                    }
                }
                SetOrderArray(n, b.data());
            }
        }
        if (m_pDragWnd) {
            m_pDragWnd->DestroyWindow();
            // The window deletes itself when destroyed, so the pointer must not be kept.
            m_pDragWnd = nullptr;
        }
        if (h && QWidget::mouseGrabber() == h->viewport()) h->viewport()->releaseMouse();
        m_bDragging = FALSE;
        m_nDropPos = -1;
        if (h) h->viewport()->update();
        return FALSE; // a drag is no click on the column
    }
    if (h) h->viewport()->update();
    return TRUE;
}

// Withholds the double click on a fixed item's divider from the widget, so that it cannot change
// that width.
BOOL CFlatHeaderCtrl::HeaderMouseDoubleClick(UINT, POINT p) {
    HitTestAt(p);
    return OverFixedDivider() ? FALSE : TRUE;
}

BOOL CFlatHeaderCtrl::PaintHeader(QPainter* painter) {
    if (!header()) return FALSE;
    // Painted off-screen in one piece, so the header never flickers.
    CDC target(painter);
    COffscreenDC dc(&target);
    PaintHeaderOn(&dc);
    return TRUE;
}

// Draws the items in display order, then the frame around them and last the drop markers, so that
// the markers lie on top.
void CFlatHeaderCtrl::PaintHeaderOn(CDC* dc) {
    QHeaderView* h = header();
    if (!h) return;
    const RECT client{0, 0, h->viewport()->width(), h->viewport()->height()};
    dc->FillSolidRect(client, m_cr3DFace);
    const int n = GetItemCount();
    CPen light(PS_SOLID, 1, m_cr3DHighLight);
    CPen dark(PS_SOLID, 1, m_cr3DShadow);
    CFont font;
    font.SetFromQFont(h->font());
    CFont* old_font = dc->SelectObject(&font);
    CPen* old_pen = dc->SelectObject(&dark);
    dc->SetBkColor(m_cr3DFace);
    dc->SetTextColor(m_crText);
    int total = 0;
    for (int i = 0; i < n; ++i) {
        const int index = OrderToIndex(i);
        if (h->isSectionHidden(index)) continue;
        char text[80] = {};
        HDITEM item{};
        item.mask = HDI_WIDTH | HDI_TEXT | HDI_FORMAT | HDI_BITMAP | HDI_IMAGE;
        item.pszText = text;
        item.cchTextMax = sizeof(text);
        GetItem(index, &item);
        RECT r{};
        GetItemRect(index, &r);
        // DrawItem is empty in this class, so an owner-drawn item shows just the face colour
        // unless a derived class paints it. It gets no pressed look either.
        if (item.fmt & HDF_OWNERDRAW) {
            DRAWITEMSTRUCT dis{ODT_HEADER,
                               static_cast<UINT>(GetDlgCtrlID()),
                               static_cast<UINT>(index),
                               ODA_DRAWENTIRE,
                               0,
                               m_hWnd,
                               dc->GetSafeHdc(),
                               r,
                               0};
            DrawItem(&dis);
        } else {
            RECT inner = r;
            inner.left += m_iSpacing;
            inner.right -= m_iSpacing;
            DrawHeaderItem(dc, inner, item, index == m_iSortColumn, m_bSortAscending);
            if ((m_nClickFlags & MK_LBUTTON) && index == m_iHotIndex && (m_hdhti.flags & HHT_ONHEADER) &&
                dc->painter()) {
                QPainter* p = dc->painter();
                p->save();
                // XOR with white inverts what has just been drawn, which gives the pressed look: a
                // channel of 0xC0 becomes 0x3F.
                p->setCompositionMode(QPainter::RasterOp_SourceXorDestination);
                p->fillRect(QRect(r.left, r.top, Width(r), r.bottom - r.top), Qt::white);
                p->restore();
            }
        }
        // A dark line and a light one beside it look like an etched groove. The last position gets
        // none, since the frame closes the row there.
        if (i < n - 1) {
            dc->SelectObject(&dark);
            dc->MoveTo(r.right - 1, r.top + 2);
            dc->LineTo(r.right - 1, r.bottom - 2);
            dc->SelectObject(&light);
            dc->MoveTo(r.right, r.top + 2);
            dc->LineTo(r.right, r.bottom - 2);
        }
        total += item.cxy;
    }
    // The frame surrounds the items and not the window, so it has to scroll sideways with them.
    const int offset = -h->offset();
    if (total > 0)
        dc->Draw3dRect(
            RECT{client.left + offset, client.top, client.left + offset + total + 1, client.bottom},
            m_cr3DHighLight, m_cr3DShadow);
    if (m_nDropPos >= 0 && n > 0 && dc->painter()) {
        int x = 0;
        RECT r{};
        if (m_nDropPos >= n) {
            GetItemRect(OrderToIndex(n - 1), &r);
            x = r.right;
        } else {
            GetItemRect(OrderToIndex(m_nDropPos), &r);
            // One pixel left of the item is the dark line of the divider before it, so the marker
            // points at the groove. A position past the last item uses that item's right edge
            // instead.
            x = r.left - 1;
        }
        QPainter* p = dc->painter();
        p->save();
        const QColor c = hv::ui::ToQColor(m_crDropMarker);
        p->setPen(c);
        p->setBrush(c);
        const int bottom = client.bottom;
        const QPoint up[] = {{x - 4, bottom - 1}, {x, bottom - 5}, {x + 4, bottom - 1}};
        const QPoint down[] = {{x - 4, 0}, {x, 4}, {x + 4, 0}};
        p->drawPolygon(up, 3);
        p->drawPolygon(down, 3);
        p->restore();
    }
    // The font and pens are locals, so the old objects go back into the context before these are
    // destroyed.
    dc->SelectObject(old_font);
    dc->SelectObject(old_pen);
}

// ---- item parts
// ---------------------------------------------------------------------------------------------
int CFlatHeaderCtrl::DrawImage(CDC*, RECT, const HDITEM&, bool) {
    return 0; // headers of the suite carry no image list
}

// Returns the width used, or 0 if nothing was drawn, so that the caller can take it off the
// remaining room. A bitmap wider than the rectangle is left out rather than cut.
int CFlatHeaderCtrl::DrawBitmap(CDC* dc, RECT rect, const HDITEM& item, bool right) {
    if (!(item.fmt & HDF_BITMAP) || !item.hbm) return 0;
    const QImage* img = hv::ui::ImageOfBitmap(item.hbm);
    if (!img) return 0;
    const int w = img->width();
    if (w > Width(rect) || Width(rect) < 1) return 0;
    const int cy = (rect.top + rect.bottom) / 2;
    dc->DrawBitmap(right ? rect.right - w : rect.left, cy - img->height() / 2, item.hbm);
    return w;
}

int CFlatHeaderCtrl::DrawText(CDC* dc, RECT rect, const HDITEM& item) {
    if (Width(rect) <= 0 || !(item.mask & HDI_TEXT) || !(item.fmt & HDF_STRING) || !item.pszText) return 0;
    const std::string text = item.pszText;
    const int extent = dc->GetTextExtent(text).cx;
    const int just = item.fmt & HDF_JUSTIFYMASK;
    const UINT align = just == HDF_RIGHT ? DT_RIGHT : just == HDF_CENTER ? DT_CENTER : DT_LEFT;
    dc->SetBkMode(TRANSPARENT);
    dc->DrawText(text, &rect, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | align);
    // Reports the room the text really takes: 120 pixels of text in an 80 pixel rectangle end in
    // an ellipsis and count as 80.
    const int w = std::min(extent, Width(rect));
    return w < 1 ? 0 : w;
}

// Draws the triangle in light and dark lines, pointing up for ascending, and returns its width, or
// 0 if it does not fit. The default 8 by 8 arrow in a rectangle 24 high starts (24 - 8 - 1) >> 1 =
// 7 pixels below the top.
int CFlatHeaderCtrl::DrawArrow(CDC* dc, RECT rect, BOOL ascending, bool right) {
    const int W = m_sizeArrow.cx, H = m_sizeArrow.cy;
    if (Width(rect) <= 0 || Width(rect) < W) return 0;
    const int top = rect.top + ((rect.bottom - rect.top - H - 1) >> 1);
    const int x0 = right ? rect.right - W : rect.left;
    const int m = (W - 1) >> 1;
    CPen light(PS_SOLID, 1, m_cr3DHighLight);
    CPen dark(PS_SOLID, 1, m_cr3DShadow);
    CPen* old = dc->SelectObject(&light);
    if (ascending) {
        dc->MoveTo(x0 + m + 1, top);
        dc->LineTo(x0 + W - 1, top + H - 1);
        dc->LineTo(x0, top + H - 1);
        dc->SelectObject(&dark);
        dc->MoveTo(x0 + m, top);
        dc->LineTo(x0, top + H - 1);
    } else {
        dc->MoveTo(x0 + m + 1, top + H - 1);
        dc->LineTo(x0 + W - 1, top);
        dc->SelectObject(&dark);
        dc->MoveTo(x0 + m, top + H - 1);
        dc->LineTo(x0, top);
        dc->LineTo(x0 + W, top);
    }
    dc->SelectObject(old);
    return W;
}

void CFlatHeaderCtrl::DrawHeaderItem(CDC* dc, RECT rect, const HDITEM& item, BOOL sorted, BOOL ascending) {
    const int s = m_iSpacing, W = m_sizeArrow.cx;
    const bool bitmap_right = item.fmt & HDF_BITMAP_ON_RIGHT;
    // A part that drew nothing returns 0 and then takes no gap either.
    auto advance = [&](int w) {
        if (w) rect.left += w + s;
    };
    switch (item.fmt & HDF_JUSTIFYMASK) {
    case HDF_LEFT: {
        advance(DrawImage(dc, rect, item, false));
        // Holds back room for the arrow, so that long text cannot push it out. In a rectangle from
        // 6 to 94 with the default sizes, text may reach 80; 30 pixels of text move left to 42,
        // and the arrow then stands at 42 to 50, right behind the text.
        if (sorted) rect.right -= s + W;
        advance(DrawText(dc, rect, item));
        if (sorted) {
            rect.right += s + W;
            rect.left += DrawArrow(dc, rect, ascending, false) + s;
        }
        DrawBitmap(dc, rect, item, true);
        break;
    }
    case HDF_RIGHT: {
        if (!bitmap_right) advance(DrawBitmap(dc, rect, item, false));
        advance(DrawImage(dc, rect, item, false));
        // Reserves the arrow's room while the bitmap is fitted, then returns it. From 6 to 94, a
        // 16 pixel bitmap takes 78 to 94, the arrow 64 to 72, and the text is left with 6 to 52.
        if (sorted && bitmap_right) rect.left += s + W;
        if (bitmap_right)
            if (const int w = DrawBitmap(dc, rect, item, true)) rect.right -= w + s;
        if (sorted) {
            if (bitmap_right) rect.left -= s + W;
            rect.right -= DrawArrow(dc, rect, ascending, true) + 2 * s;
        }
        DrawText(dc, rect, item);
        break;
    }
    // Bitmap and arrow are taken off the right end first, so the text is centred in the room that
    // remains and not in the whole column.
    case HDF_CENTER: {
        advance(DrawImage(dc, rect, item, false));
        if (sorted) rect.left += s + W;
        if (const int w = DrawBitmap(dc, rect, item, true)) rect.right -= w + s;
        if (sorted) {
            rect.left -= s + W;
            rect.right -= DrawArrow(dc, rect, ascending, true) + 2 * s;
        }
        DrawText(dc, rect, item);
        break;
    }
    default:
        break;
    }
}
