/*
 * Runs in-place editing of list cells and moves the header's sort mark on column clicks. A click
 * or F2 picks a cell and asks the parent through SendEditNotify; on the answer 2, EditCell lays a
 * CCellEdit over it. From there the loss of focus drives everything: keys and scrolling hand the
 * focus to the list, and CCellEdit::OnKillFocus then reports the text and may open the next cell.
 * The flags that say how an edit ended must therefore be set before the focus moves.
 */
#include "shared/lists/edit_list_ctrl.h"

#include "platform/ui/hwnd.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QScrollBar>
#include <QTreeWidget>
#include <algorithm>

using hv::ui::HwndOf;
using hv::ui::WidgetOf;

// ---- CEditListCtrl
// -------------------------------------------------------------------------------------------
CEditListCtrl::~CEditListCtrl() = default;

void CEditListCtrl::PreSubclassWindow() {
    CListCtrl::PreSubclassWindow();
    // The check on the header's handle keeps a second call from attaching it again.
    if (tree() && !m_wndFlatHeader.m_hWnd) {
        m_wndFlatHeader.Attach(HwndOf(tree()->header()));
        // The columns that already exist get their width limits.
        if (const int n = tree()->columnCount(); n > 0) m_wndFlatHeader.OnItemsInserted(0, n - 1);
    }
}

// Takes the list's own column click and moves the sort mark; no rows are sorted here. Other
// messages go to the base.
BOOL CEditListCtrl::OnChildNotify(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
    auto* h = reinterpret_cast<NMHDR*>(lp);
    if (msg != WM_NOTIFY || !h || h->code != LVN_COLUMNCLICK)
        return CListCtrl::OnChildNotify(msg, wp, lp, result);
    const int column = reinterpret_cast<NMLISTVIEW*>(lp)->iSubItem;
    BOOL ascending = TRUE;
    const int previous = m_wndFlatHeader.GetSortColumn(&ascending);
    // A new column starts ascending and a repeated click flips the order: clicking column 2 three
    // times gives ascending, descending, ascending.
    const BOOL now = column != previous || !ascending;
    m_wndFlatHeader.SetSortColumn(column, now);
    if (result) *result = 0;
    return TRUE;
}

// Builds the record on the stack, which is enough because SendMessage returns after the parent has
// handled it. The parent's answer is the result, or 0 when no parent is found, which callers take
// as a refusal.
LRESULT CEditListCtrl::SendEditNotify(UINT code, int row, int column, const char* text, UINT_PTR id_from,
                                      WPARAM wp) {
    NMLVDISPINFO info{};
    info.hdr.hwndFrom = m_hWnd;
    info.hdr.idFrom = id_from;
    info.hdr.code = code;
    info.item.mask = LVIF_TEXT;
    info.item.iItem = row;
    info.item.iSubItem = column;
    // pszText must be writable, so the parent gets a copy and anything it writes there is dropped.
    // Null text stays null: that is how a cancelled edit is told from one left empty.
    std::string copy = text ? text : "";
    info.item.pszText = text ? copy.data() : nullptr;
    info.item.cchTextMax = text ? static_cast<int>(copy.size()) : 0;
    QWidget* parent = nullptr;
    // Plain layout widgets may lie between the list and its window, so the walk goes up to the
    // nearest ancestor with a permanent CWnd.
    for (QWidget* p = widget() ? widget()->parentWidget() : nullptr; p; p = p->parentWidget())
        if (CWnd::FromHandlePermanent(HwndOf(p))) {
            parent = p;
            break;
        }
    if (!parent) return 0;
    return ::SendMessage(HwndOf(parent), WM_NOTIFY, wp, reinterpret_cast<LPARAM>(&info));
}

int CEditListCtrl::HitTestCell(POINT point, int* column) const {
    int row = HitTest(point);
    if (column) *column = 0;
    // Outside report view there are no columns to search: the row comes from HitTest and the
    // column stays 0.
    if ((GetStyle() & LVS_TYPEMASK) != LVS_REPORT) return row;
    QTreeWidget* t = tree();
    if (!t) return -1;
    const int first = GetTopIndex();
    // Goes one row past the full page so that a partly visible bottom row can be hit: with top row
    // 10 and 20 per page, rows 10 to 30 are tried. In an empty list last is -1 and the loop does
    // not run.
    const int last = std::min(first + GetCountPerPage(), GetItemCount() - 1);
    QHeaderView* h = t->header();
    for (int r = first; r <= last; ++r) {
        RECT bounds{};
        if (!GetItemRect(r, &bounds, LVIR_BOUNDS)) continue;
        if (point.y < bounds.top || point.y >= bounds.bottom) continue;
        int x = bounds.left;
        for (int order = 0; order < h->count(); ++order) {
            const int c = h->logicalIndex(order);
            const int w = h->isSectionHidden(c) ? 0 : h->sectionSize(c);
            // Both ends count, so a point on a shared border goes to the column displayed first:
            // with widths 100 and 50, x = 100 is in the first.
            if (point.x >= x && point.x <= x + w) {
                if (column) *column = c;
                return r;
            }
            x += w;
        }
    }
    return -1;
}

// Measures the cell in viewport coordinates and creates the edit there. After success the edit
// belongs to itself and is freed through PostNcDestroy, so callers must not delete it.
CCellEdit* CEditListCtrl::EditCell(int row, int column) {
    QTreeWidget* t = tree();
    // The row is brought into view before it is measured, because scrolling moves its rectangle.
    if (!t || !EnsureVisible(row, TRUE)) return nullptr;
    QHeaderView* h = t->header();
    if (column < 0 || column >= h->count()) return nullptr;
    if (GetColumnWidth(column) <= 4) return nullptr;
    // Columns can be dragged into another order, so the cell's left edge is the sum of the visible
    // widths displayed before it, not of the lower column numbers.
    int offset = 0;
    for (int order = 0; order < h->visualIndex(column); ++order) {
        const int c = h->logicalIndex(order);
        offset += h->isSectionHidden(c) ? 0 : h->sectionSize(c);
    }
    RECT rect{};
    GetItemRect(row, &rect, LVIR_BOUNDS);
    const RECT client{0, 0, t->viewport()->width(), t->viewport()->height()};
    // A cell that starts outside the view is scrolled to the left edge. With offset 500, rect.left
    // 0 and a client width of 400, dx is 500 and rect.left becomes -500, so the edit starts at
    // -500 + 500 + 4 = 4. This comes before the edit exists, as scrolling would end it.
    if (offset + rect.left < 0 || offset + rect.left > client.right) {
        const int dx = offset + rect.left;
        Scroll(SIZE{dx, 0});
        rect.left -= dx;
    }
    const int fmt = column == 0 ? LVCFMT_LEFT : GetColumnFormat(column); // as the cells are drawn
    const DWORD align = fmt == LVCFMT_LEFT ? ES_LEFT : fmt == LVCFMT_RIGHT ? ES_RIGHT : ES_CENTER;
    rect.left += offset + 4;
    rect.right = std::min<LONG>(rect.left + GetColumnWidth(column), client.right);
    auto* edit = new CCellEdit(this, row, column, GetItemText(row, column));
    if (!edit->Create(WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL | align, rect, this,
                      IDC_CELL_EDIT)) {
        delete edit;
        return nullptr;
    }
    return edit;
}

void CEditListCtrl::OnListLButtonDown(UINT, POINT point) {
    int column = 0;
    const int row = HitTestCell(point, &column);
    if (row == -1) return;
    // A click on a row that did not have the focus just selects it; editing takes a later click.
    if (row != focused_before_click_) {
        SetItemState(row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        return;
    }
    // With full row selection one more click is spent here. If row 3 is new, the first click
    // focuses it, the second records it in m_nLastClickedRow and the third asks to edit.
    if ((GetExtendedStyle() & LVS_EX_FULLROWSELECT) && row != m_nLastClickedRow) {
        m_nLastClickedRow = row;
        SetItemState(row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        return;
    }
    if (!(GetStyle() & LVS_EDITLABELS)) return;
    const CString text = GetItemText(row, column);
    const UINT_PTR id = static_cast<UINT_PTR>(GetDlgCtrlID());
    if (SendEditNotify(LVN_BEGINLABELEDITA, row, column, text.c_str(), id, id) == 2) EditCell(row, column);
}

BOOL CEditListCtrl::PreTranslateMessage(MSG* msg) {
    if (msg->message == WM_KEYDOWN && msg->wParam == 0x71 /* F2 */ && msg->hwnd != nullptr) {
        // Only keys of the list itself, not of an open cell edit.
        QWidget* w = WidgetOf(msg->hwnd);
        if (w && tree() && (w == tree() || w == tree()->viewport())) {
            // F2 has no click position, so it edits column 0 of the focused row. The key still
            // goes on to the base class afterwards.
            const int row = GetNextItem(-1, LVNI_FOCUSED);
            const UINT_PTR id = static_cast<UINT_PTR>(GetDlgCtrlID());
            if (row >= 0 &&
                SendEditNotify(LVN_BEGINLABELEDITA, row, 0, GetItemText(row, 0).c_str(), id, id) == 2)
                EditCell(row, 0);
        }
    }
    return CListCtrl::PreTranslateMessage(msg);
}

void CEditListCtrl::OnViewScrolled() {
    // Scrolling ends an open edit: the list takes the focus.
    if (QTreeWidget* t = tree(); t && !t->hasFocus()) t->setFocus(Qt::OtherFocusReason);
}

void CEditListCtrl::OnListContextMenu(POINT screen) {
    if (m_nContextMenu == 0) return;
    // The keyboard gives no position, so the menu opens 5 pixels inside the list's top left
    // corner.
    if (screen.x == -1 && screen.y == -1) {
        RECT r{};
        GetClientRect(&r);
        POINT p{r.left, r.top};
        ClientToScreen(&p);
        screen = POINT{p.x + 5, p.y + 5};
    }
    CMenu menu;
    if (!menu.LoadMenu(m_nContextMenu)) return;
    CMenu* popup = menu.GetSubMenu(0);
    CWnd* owner = this;
    // The menu's commands go to its owner, so the nearest enclosing top-level window is used, with
    // the list itself as the fallback.
    for (QWidget* p = widget(); p; p = p->parentWidget())
        if (!(hv::ui::StyleOf(p) & WS_CHILD) || p->isWindow()) {
            owner = CWnd::FromHandle(HwndOf(p));
            break;
        }
    if (popup) popup->TrackPopupMenu(TPM_RIGHTBUTTON, screen.x, screen.y, owner);
    menu.DestroyMenu();
}

// ---- CCellEdit
// -------------------------------------------------------------------------------------------------
CCellEdit::CCellEdit(CEditListCtrl* list, int row, int column, const CString& text)
    : m_pList(list), m_nRow(row), m_nColumn(column), m_strInitText(text), m_nNextRow(row),
      m_nNextColumn(column) {}

BOOL CCellEdit::Create(DWORD style, const RECT& rect, CWnd*, UINT id) {
    QTreeWidget* t = m_pList ? m_pList->tree() : nullptr;
    if (!t) return FALSE;
    // The rows' coordinates are those of the list's viewport: the edit lives there.
    if (!CreateEx(0, "Edit", "", style, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
                  HwndOf(t->viewport()), id))
        return FALSE;
    auto* e = qobject_cast<QLineEdit*>(widget());
    if (!e) return FALSE;
    e->setFont(t->font());
    e->setFrame(true);
    // setText does not emit textEdited, so the first width is set by hand; the connection below
    // handles typing.
    Grow(QFontMetrics(t->font()).horizontalAdvance(QString::fromStdString(m_strInitText)) + 20);
    e->setText(QString::fromStdString(m_strInitText));
    QObject::connect(e, &QLineEdit::textEdited, e,
                     [this, e] { Grow(QFontMetrics(e->font()).horizontalAdvance(e->text()) + 5); });
    e->show();
    e->setFocus(Qt::OtherFocusReason);
    e->selectAll();
    return TRUE;
}

// Widens the edit to fit its text but not past the viewport, and does not shrink it. At x = 300,
// width 80, needed 150 and viewport 400, right is 400 and the new width 100.
void CCellEdit::Grow(int needed_width) {
    QWidget* e = widget();
    QTreeWidget* t = m_pList ? m_pList->tree() : nullptr;
    if (!e || !t) return;
    if (e->width() >= needed_width) return;
    const int right = std::min(e->x() + needed_width, t->viewport()->width());
    e->resize(std::max(e->width(), right - e->x()), e->height());
}

void CCellEdit::GiveFocusToList() {
    if (QTreeWidget* t = m_pList ? m_pList->tree() : nullptr) t->setFocus(Qt::OtherFocusReason);
}

// Turns the ending keys into flags and a focus change; OnKillFocus does the rest. Row and column
// limits for the next cell are mostly checked there and in EditCell, so Tab in the last column
// simply ends the editing.
BOOL CCellEdit::PreTranslateMessage(MSG* msg) {
    if (msg->message != WM_KEYDOWN || msg->hwnd != m_hWnd) return CEdit::PreTranslateMessage(msg);
    switch (msg->wParam) {
    case VK_DOWN:
        m_bMoveOn = TRUE;
        m_nNextRow = m_nRow + 1;
        GiveFocusToList();
        return TRUE;
    case VK_UP:
        // Up in row 0 has nowhere to go and ends the edit like Return.
        if (m_nRow > 0) {
            m_bMoveOn = TRUE;
            m_nNextRow = m_nRow - 1;
        }
        GiveFocusToList();
        return TRUE;
    case VK_TAB:
        m_bMoveOn = TRUE;
        m_nNextColumn = m_nColumn + 1;
        GiveFocusToList();
        return TRUE;
    case VK_RETURN:
        GiveFocusToList();
        return TRUE;
    case VK_ESCAPE:
        m_bEscape = TRUE;
        GiveFocusToList();
        return TRUE;
    default:
        return FALSE; // Delete and the rest are the edit's own
    }
}

void CCellEdit::OnKillFocus(HWND) {
    if (m_bEnded) return;
    QWidget* e = widget();
    // A list that is going away gets no reports.
    if (!e || !m_pList || !m_pList->m_hWnd || !WidgetOf(m_pList->m_hWnd)) return;
    // Set before the parent is told, because its handler, or hiding the widget below, can bring a
    // second focus loss; the text must be reported once.
    m_bEnded = true;
    const CString text = GetWindowTextString();
    const UINT_PTR list_id = static_cast<UINT_PTR>(m_pList->GetDlgCtrlID());
    m_pList->SendEditNotify(LVN_ENDLABELEDITA, m_nRow, m_nColumn, m_bEscape ? nullptr : text.c_str(),
                            IDC_CELL_EDIT, list_id);
    // Asked after the notification, since the parent may re-sort while handling it. The next row
    // shifts by the same distance: Down from row 4 aims at 5, and if row 4 moved to 9 the target
    // becomes 10.
    const int moved_to = m_pList->m_fnRowAfterEdit ? m_pList->m_fnRowAfterEdit(m_nRow) : m_nRow;
    if (moved_to != m_nRow) m_nNextRow += moved_to - m_nRow;
    e->hide();
    if (m_bMoveOn) {
        const CString next = m_pList->GetItemText(m_nNextRow, m_nNextColumn);
        if (m_nNextRow >= 0 && m_nNextRow < m_pList->GetItemCount() &&
            m_pList->SendEditNotify(LVN_BEGINLABELEDITA, m_nNextRow, m_nNextColumn, next.c_str(),
                                    IDC_CELL_EDIT, IDC_CELL_EDIT) == 2)
            m_pList->EditCell(m_nNextRow, m_nNextColumn);
    }
    // The widget is inside its own focus event: it goes once that has returned.
    e->deleteLater();
}
