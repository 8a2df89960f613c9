/*
 * Wraps an editable list in a view, so that it can stand wherever a view is expected. Create
 * builds the view, places the list in a layout that fills it and installs an event filter for cell
 * tooltips. The filter asks HitTestCell for the cell and its rectangle, and the list for the text.
 * Range selection runs inside the counted redraw lock, so it can be nested in a caller's own lock.
 */
#include "shared/lists/flat_list_view.h"

#include "platform/ui/hwnd.h"

#include <QHeaderView>
#include <QHelpEvent>
#include <QToolTip>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Shows the whole text of the cell under the mouse; Qt replaces the tip when the cell's
// rectangle is left.
class CellTips : public QObject {
public:
    // The viewport is passed as parent and so owns the filter, which is deleted along with it.
    CellTips(QObject* parent, CFlatListView* view) : QObject(parent), view_(view) {}

protected:
    // Answers tooltip requests itself and lets other events through. Over an empty cell or no row,
    // a tip still showing is hidden.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::ToolTip) return false;
        auto* help = static_cast<QHelpEvent*>(event);
        auto* viewport = static_cast<QWidget*>(watched);
        int column = 0;
        RECT cell{};
        const int row = view_->HitTestCell(POINT{help->pos().x(), help->pos().y()}, &column, &cell);
        const CString text = row >= 0 ? view_->GetListCtrl().GetItemText(row, column) : CString();
        if (text.IsEmpty()) {
            QToolTip::hideText();
            event->ignore();
            return true;
        }
        QToolTip::showText(help->globalPos(), QString::fromUtf8(text.c_str()), viewport,
                           QRect(cell.left, cell.top, cell.right - cell.left, cell.bottom - cell.top));
        return true;
    }

private:
    CFlatListView* view_;
};

} // namespace

CFlatListView::~CFlatListView() = default;

BOOL CFlatListView::Create(LPCTSTR class_name, LPCTSTR window_name, DWORD style, const RECT& r, CWnd* parent,
                           UINT id) {
    // The low 16 bits of a window style belong to the control class, the high ones to windows in
    // general. LVS_SINGLESEL thus goes to the list, WS_VISIBLE to the view.
    const DWORD list_style = style & 0xFFFF; // the list's own styles
    if (!CView::Create(class_name, window_name, (style & ~0xFFFFu) | WS_CLIPCHILDREN, r, parent, id))
        return FALSE;
    // The list gets the view's own id, so the parent finds that id in the notifications passed on.
    if (!m_wndList.CreateEx(0, "SysListView32", "", WS_CHILD | WS_VISIBLE | LVS_REPORT | list_style, 0, 0,
                            r.right - r.left, r.bottom - r.top, m_hWnd, id))
        return FALSE;
    auto* layout = new QVBoxLayout(widget());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_wndList.widget());
    QWidget* viewport = m_wndList.tree()->viewport();
    m_tipFilter = new CellTips(viewport, this);
    viewport->installEventFilter(m_tipFilter);
    return TRUE;
}

BOOL CFlatListView::OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) {
    // The view stands for its list: the parent hears the list's notifications.
    CWnd* parent = GetParent();
    if (!parent) return FALSE;
    return parent->OnNotify(wp, lp, result);
}

int CFlatListView::HitTestCell(POINT point, int* column, RECT* cell) const {
    int c = 0;
    const int row = m_wndList.HitTestCell(point, &c);
    if (column) *column = c;
    if (row < 0 || !cell) return row;
    QTreeWidget* t = m_wndList.tree();
    RECT bounds{};
    m_wndList.GetItemRect(row, &bounds, LVIR_BOUNDS);
    const int left = t->header()->sectionViewportPosition(c);
    // A cell from 250 to 350 in a viewport 300 wide ends at 300.
    const int right = std::min(left + t->header()->sectionSize(c), t->viewport()->width());
    *cell = RECT{left, bounds.top, right, bounds.bottom};
    return row;
}

// FALSE locks and TRUE releases, like the argument of SetRedraw. Each lock needs its release, or
// the list stays frozen.
void CFlatListView::SetRedrawLock(BOOL release) {
    if (!release) {
        if (m_nRedrawLock++ <= 0) m_wndList.SetRedraw(FALSE);
    } else if (--m_nRedrawLock <= 0) {
        m_wndList.SetRedraw(TRUE);
        m_nRedrawLock = 0;
    }
}

int CFlatListView::SelectItemRange(BOOL select, int first, int last) {
    const int count = m_wndList.GetItemCount();
    if (last < 0) last = count - 1;
    if (first < 0 || first >= count || last >= count) return 0;
    SetRedrawLock(FALSE);
    int visited = 0;
    // The search begins after the given row, hence first - 1. When deselecting it stops at
    // selected rows only, so the result counts those and not the whole range. Selecting from 2
    // with last = -1 in a list of 5 visits rows 2, 3 and 4 and returns 3.
    for (int i = m_wndList.GetNextItem(first - 1, select ? LVNI_ALL : LVNI_SELECTED); i >= 0 && i <= last;
         i = m_wndList.GetNextItem(i, select ? LVNI_ALL : LVNI_SELECTED)) {
        m_wndList.SetItemState(i, select ? LVIS_SELECTED : 0, LVIS_SELECTED);
        ++visited;
    }
    SetRedrawLock(TRUE);
    return visited;
}
