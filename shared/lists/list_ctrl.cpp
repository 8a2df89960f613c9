/*
 * Puts the platform's list and header control interface on top of Qt's tree and header widgets.
 * Rows are top-level tree items, and what Qt has no place for (item data, state bits, image index,
 * column format) sits in custom data roles on the row's column 0 or on the header item. Calls go
 * from the control to the widget it made; events go the other way, from the widget to its
 * control's virtual hooks and then, for selection, clicks and double clicks, to the parent window
 * as notifications. CreateControlWidget has to run first, because until then there is no tree and
 * the list's methods return their failure or empty values. Columns widen by themselves as text
 * arrives, driven by model signals.
 */
#include "shared/lists/list_ctrl.h"

#include "platform/ui/hwnd.h"
#include "shared/lists/list_view_widgets.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <algorithm>

using hv::ui::HwndOf;
using hv::ui::WidgetOf;

namespace hv::lists {

// ---- header widget ----------------------------------------------------------------------------------
HeaderView::HeaderView(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
    setSectionsClickable(true);
    setHighlightSections(false);
    setStretchLastSection(false);
    setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setMinimumSectionSize(0);
}

// Looks the control up by window handle on each call rather than keeping a pointer, so a header
// subclassed later is found at once. The result is null when no CHeaderCtrl is attached, and
// callers then fall back to Qt's own behaviour.
CHeaderCtrl* HeaderView::Control() const {
    return dynamic_cast<CHeaderCtrl*>(CWnd::FromHandlePermanent(HwndOf(this)));
}

// Gives viewport coordinates, so the result moves with horizontal scrolling. A hidden or
// out-of-range section gives an empty rectangle at 0,0.
QRect HeaderView::SectionRect(int logical) const {
    if (logical < 0 || logical >= count() || isSectionHidden(logical)) return {};
    return QRect(sectionViewportPosition(logical), 0, sectionSize(logical), viewport()->height());
}

void HeaderView::paintEvent(QPaintEvent* e) {
    if (CHeaderCtrl* c = Control()) {
        // The painter lives only inside this block. It must be gone before the base paintEvent
        // opens its own, since Qt allows one active painter per device.
        QPainter p(viewport());
        if (c->PaintHeader(&p)) return;
    }
    QHeaderView::paintEvent(e);
}

// Sections whose format carries HDF_OWNERDRAW are drawn by the control's DrawItem; the rest are
// left to Qt. The format is read from the tree's header item, so a header without a tree parent
// counts as format 0 and is drawn by Qt.
void HeaderView::paintSection(QPainter* painter, const QRect& rect, int logical) const {
    CHeaderCtrl* c = Control();
    auto* tree = qobject_cast<QTreeWidget*>(parentWidget());
    const int fmt = tree ? tree->headerItem()->data(logical, kRoleFormat).toInt() : 0;
    if (c && (fmt & HDF_OWNERDRAW)) {
        painter->save();
        CDC dc(painter);
        DRAWITEMSTRUCT dis{};
        dis.CtlType = ODT_HEADER;
        dis.CtlID = static_cast<UINT>(hv::ui::ControlId(this));
        dis.itemID = static_cast<UINT>(logical);
        dis.itemAction = ODA_DRAWENTIRE;
        // No pressed section is remembered. The state is worked out at paint time from the live
        // button and cursor position.
        const QPoint cursor = mapFromGlobal(QCursor::pos());
        dis.itemState =
            (QGuiApplication::mouseButtons() & Qt::LeftButton) && rect.contains(cursor) ? ODS_SELECTED : 0;
        dis.hwndItem = HwndOf(this);
        dis.hDC = dc.GetSafeHdc();
        // QRect's right() and bottom() are the last pixels inside, while a RECT ends one past
        // them. A section at left 10 and 50 wide has right() 59, so the RECT gets 60.
        dis.rcItem = RECT{rect.left(), rect.top(), rect.right() + 1, rect.bottom() + 1};
        c->DrawItem(&dis);
        painter->restore();
        return;
    }
    QHeaderView::paintSection(painter, rect, logical);
}

// buttons() holds the state after the event, so the release of the left button arrives here with
// flag 0.
static UINT MouseFlags(QMouseEvent* e) {
    return (e->buttons() & Qt::LeftButton) ? MK_LBUTTON : 0;
}
static POINT MousePoint(QMouseEvent* e) {
    const QPoint p = e->position().toPoint();
    return POINT{p.x(), p.y()};
}

// A hook that returns FALSE has consumed the event and Qt never sees it; TRUE lets Qt go on to
// handle clicking and resizing. Presses of other buttons go straight to Qt.
void HeaderView::mousePressEvent(QMouseEvent* e) {
    CHeaderCtrl* c = Control();
    if (c && e->button() == Qt::LeftButton && !c->HeaderMousePress(MouseFlags(e), MousePoint(e))) return;
    QHeaderView::mousePressEvent(e);
}
// Unlike the button handlers this asks the control on every move, whichever buttons are down; the
// flag tells the hook whether the left one is held.
void HeaderView::mouseMoveEvent(QMouseEvent* e) {
    CHeaderCtrl* c = Control();
    if (c && !c->HeaderMouseMove(MouseFlags(e), MousePoint(e))) return;
    QHeaderView::mouseMoveEvent(e);
}
void HeaderView::mouseReleaseEvent(QMouseEvent* e) {
    CHeaderCtrl* c = Control();
    if (c && e->button() == Qt::LeftButton && !c->HeaderMouseRelease(MouseFlags(e), MousePoint(e))) return;
    QHeaderView::mouseReleaseEvent(e);
}
void HeaderView::mouseDoubleClickEvent(QMouseEvent* e) {
    CHeaderCtrl* c = Control();
    if (c && e->button() == Qt::LeftButton && !c->HeaderMouseDoubleClick(MouseFlags(e), MousePoint(e)))
        return;
    QHeaderView::mouseDoubleClickEvent(e);
}

// ---- list widget ---------------------------------------------------------------------------------------
int CellFormat(const QTreeWidget* tree, int column) {
    // Column 0 reports left whatever format is stored for it, and so does a column out of range.
    // The mask strips flags such as HDF_STRING that share the same role.
    if (column <= 0 || column >= tree->columnCount()) return LVCFMT_LEFT;
    return tree->headerItem()->data(column, kRoleFormat).toInt() & LVCFMT_JUSTIFYMASK;
}

// Every cell takes its column's alignment from the header item's format, whenever its row
// or column came; the leftmost column stays left-aligned, as the platform's list keeps it.
class CellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    // Runs each time a cell is laid out or painted, so a changed column format reaches existing
    // rows without touching their items. The parent is the ListView that was passed to the
    // delegate's constructor.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        auto* tree = qobject_cast<const QTreeWidget*>(parent());
        const int fmt = tree ? CellFormat(tree, index.column()) : LVCFMT_LEFT;
        const Qt::Alignment h = fmt == LVCFMT_RIGHT    ? Qt::AlignRight
                                : fmt == LVCFMT_CENTER ? Qt::AlignHCenter
                                                       : Qt::AlignLeft;
        option->displayAlignment = h | Qt::AlignVCenter;
    }
};

ListView::ListView(QWidget* parent, CListCtrl* owner) : QTreeWidget(parent), owner_(owner) {
    setItemDelegate(new CellDelegate(this));
    auto* h = new HeaderView(this);
    setHeader(h);
    h->setSectionsClickable(true); // setHeader turns clicks off along with sorting
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setColumnCount(0);
    setIconSize(QSize(16, 16));
    // With per-pixel scrolling the horizontal bar's value is an offset in pixels, which
    // CListCtrl::GetItemRect and CListCtrl::Scroll depend on.
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setFocusPolicy(Qt::StrongFocus);
    connect(h, &QHeaderView::sectionClicked, this, [this](int logical) {
        if (owner_) owner_->ColumnClicked(logical);
    });
    connect(h, &QHeaderView::sectionResized, this, [this, h](int logical, int old_size, int new_size) {
        // A resize counts as the user's only while the left button is down over the header. Widths
        // set by code with the button up leave the column unmarked, so FitColumns may still widen
        // it. The control hears of both kinds.
        if (h->underMouse() && (QApplication::mouseButtons() & Qt::LeftButton)) user_sized_.insert(logical);
        if (CHeaderCtrl* c = h->Control()) c->OnItemResized(logical, old_size, new_size);
    });
    // The widths the program gives its columns were chosen for a narrower dialog font than
    // the desktop's: a column grows to hold its heading and cells ("Encryption Algorithm",
    // "1573440000 Bytes") rather than cutting them, until the user sizes it.
    connect(model(), &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& from, const QModelIndex& to) {
                // Changes of any role arrive here, not just text. FitColumns answers with a
                // section resize, which emits no dataChanged, so this does not loop.
                FitColumns(from.row(), to.row(), from.column(), to.column());
            });
    connect(model(), &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int first, int last) {
        FitColumns(first, last, 0, columnCount() - 1);
    });
    connect(model(), &QAbstractItemModel::headerDataChanged, this, [this](Qt::Orientation o, int first, int last) {
        // Rows -1 tell FitColumns to measure the heading instead of cells.
        if (o == Qt::Horizontal) FitColumns(-1, -1, first, last);
    });
    connect(model(), &QAbstractItemModel::columnsInserted, this,
            [h](const QModelIndex&, int first, int last) {
                // During CListCtrl::InsertColumn this fires from inside the model's insertion,
                // before the headings, formats and widths have been written to their new places.
                if (CHeaderCtrl* c = h->Control()) c->OnItemsInserted(first, last);
            });
    connect(model(), &QAbstractItemModel::columnsAboutToBeRemoved, this,
            [this, h](const QModelIndex&, int first, int last) {
                // DeleteColumn has already reported the column the caller named. What the model
                // removes is its last column, and passing that on would tell the header of a
                // second, wrong removal.
                if (owner_ && owner_->removing_column_) return;
                if (CHeaderCtrl* c = h->Control()) c->OnItemsRemoved(first, last);
            });
    auto scrolled = [this] {
        if (owner_) owner_->OnViewScrolled();
    };
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, scrolled);
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, scrolled);
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected, const QItemSelection& deselected) {
                if (!owner_) return;
                auto notify = [this](const QItemSelection& s, UINT new_state, UINT old_state) {
                    // Row numbers are copied out before the first notification, because the
                    // parent's handler may change the rows and leave model indexes stale.
                    std::vector<int> rows;
                    // A selected row contributes one index per column. Keeping column 0 alone
                    // gives one notification per row: 2 rows of 3 columns make 6 indexes but 2
                    // messages.
                    for (const QModelIndex& i : s.indexes())
                        if (i.column() == 0) rows.push_back(i.row());
                    for (int row : rows) {
                        NMLISTVIEW nm{};
                        nm.iItem = row;
                        nm.uNewState = new_state;
                        nm.uOldState = old_state;
                        nm.uChanged = LVIF_STATE;
                        nm.hdr.code = LVN_ITEMCHANGED;
                        // owner_ is tested again for each row because the parent's handler runs
                        // between rounds.
                        if (owner_) owner_->NotifyParent(&nm.hdr);
                    }
                };
                // Deselected rows are reported before newly selected ones. The selection has
                // already changed by then, so a handler that queries the list during either pass
                // sees the final state.
                notify(deselected, 0, LVIS_SELECTED);
                notify(selected, LVIS_SELECTED, 0);
            });
}

// Widens columns to fit and never narrows them. A negative first_row measures the headings;
// otherwise the cells of the given rows are measured. Both ranges are inclusive and cut to what
// exists, so an empty row range leaves the widths alone. Columns the user sized and hidden ones
// are skipped.
void ListView::FitColumns(int first_row, int last_row, int first_column, int last_column) {
    const QFontMetrics fm(font());
    QHeaderView* h = header();
    for (int c = std::max(0, first_column); c <= last_column && c < columnCount(); ++c) {
        if (user_sized_.count(c) || h->isSectionHidden(c)) continue;
        int needed = 0;
        if (first_row < 0) {
            const QFontMetrics header_fm(h->font());
            needed = header_fm.horizontalAdvance(headerItem()->text(c)) + 16;
        } else {
            for (int r = first_row; r <= last_row && r < topLevelItemCount(); ++r) {
                const QTreeWidgetItem* it = topLevelItem(r);
                // A cell whose text is 100 pixels wide needs 112. In column 0 a row with an image
                // needs 20 more for a 16-pixel icon and its gap, so 132.
                int w = fm.horizontalAdvance(it->text(c)) + 12;
                // InsertItem stores -1 for a row without an image, so a valid value still has to
                // be 0 or more to count.
                const QVariant image = it->data(0, kRoleImage);
                if (c == 0 && ((image.isValid() && image.toInt() >= 0) || !it->icon(0).isNull()))
                    w += iconSize().width() + 4;
                needed = std::max(needed, w);
            }
        }
        // Never wider than the list itself: a long path keeps the columns after it in reach.
        if (width() > 0) needed = std::min(needed, std::max(h->sectionSize(c), width() - 4));
        // With a list 300 wide, a section of 80 and a need of 500, the limit is max(80, 296) and
        // the column grows to 296. A section already wider than the list keeps its size, because
        // the limit is never below the current width.
        if (needed > h->sectionSize(c)) h->resizeSection(c, needed);
    }
}

// At least 18 pixels: a font height of 15 gives 17 and so 18, while 20 gives 22. InsertItem's size
// hint, GetCountPerPage and Scroll all use this figure, so they must keep sharing it.
int ListView::RowHeight() const {
    const int text = fontMetrics().height() + 2;
    return std::max(18, text);
}

void ListView::drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                       const QModelIndex& index) const {
    // PaintRow returns true once the control has drawn the whole row itself, which it does for
    // owner-draw lists.
    if (owner_ && owner_->PaintRow(painter, option, index)) return;
    QTreeWidget::drawRow(painter, option, index);
}

void ListView::mousePressEvent(QMouseEvent* e) {
    // Has to be read before the base handler, which moves the current item to the clicked row. It
    // is -1 when there was no current row.
    if (owner_) owner_->focused_before_click_ = currentItem() ? indexOfTopLevelItem(currentItem()) : -1;
    QTreeWidget::mousePressEvent(e);
    if (owner_ && e->button() == Qt::LeftButton) {
        const QPoint p = e->position().toPoint();
        // Called after the base handler, so the hook sees the selection as the click left it.
        owner_->OnListLButtonDown(MK_LBUTTON, POINT{p.x(), p.y()});
    }
}

void ListView::contextMenuEvent(QContextMenuEvent* e) {
    if (!owner_) return;
    const QPoint g = e->globalPos();
    // A menu opened from the keyboard has no pointer position and is passed as -1,-1, the
    // convention of WM_CONTEXTMENU. Otherwise the point is in screen coordinates.
    owner_->OnListContextMenu(e->reason() == QContextMenuEvent::Keyboard ? POINT{-1, -1}
                                                                         : POINT{g.x(), g.y()});
}

// The platform's list tells its parent of a double click with NM_DBLCLK, after the first
// click of the pair has selected the row.
void ListView::mouseDoubleClickEvent(QMouseEvent* e) {
    QTreeWidget::mouseDoubleClickEvent(e);
    if (!owner_ || e->button() != Qt::LeftButton) return;
    const QPoint p = e->position().toPoint();
    const QModelIndex index = indexAt(p);
    NMITEMACTIVATE nm{};
    nm.hdr.code = NM_DBLCLK;
    // A double click on empty space is still reported, with item -1 and subitem 0, so the parent's
    // handler has to check iItem.
    nm.iItem = index.isValid() ? index.row() : -1;
    nm.iSubItem = index.isValid() ? index.column() : 0;
    nm.ptAction = POINT{p.x(), p.y()};
    owner_->NotifyParent(&nm.hdr);
}

void ListView::showEvent(QShowEvent* e) {
    // The style bits are read at each showing, so bits set between creation and display take
    // effect. A change while the list is visible needs ApplyStyle to be called again.
    if (owner_) owner_->ApplyStyle();
    QTreeWidget::showEvent(e);
}

} // namespace hv::lists

using hv::lists::HeaderView;
using hv::lists::ListView;

// ---- CHeaderCtrl ----------------------------------------------------------------------------------------
QHeaderView* CHeaderCtrl::header() const {
    return qobject_cast<QHeaderView*>(widget());
}

// setHeader makes the tree the header's parent, which is how the header control reaches the header
// item holding texts and formats.
static QTreeWidget* TreeOfHeader(const QHeaderView* h) {
    return h ? qobject_cast<QTreeWidget*>(h->parentWidget()) : nullptr;
}

// Without a header widget this gives -1, whereas the list's own GetItemCount gives 0 without a
// tree.
int CHeaderCtrl::GetItemCount() const {
    QHeaderView* h = header();
    return h ? h->count() : -1;
}

// Fills only the fields named in mask, which the caller sets beforehand; index is the logical
// column, not its place on screen.
BOOL CHeaderCtrl::GetItem(int index, HDITEM* item) const {
    QHeaderView* h = header();
    QTreeWidget* tree = TreeOfHeader(h);
    if (!h || !tree || !item || index < 0 || index >= h->count()) return FALSE;
    QTreeWidgetItem* hi = tree->headerItem();
    if (item->mask & HDI_WIDTH) item->cxy = h->sectionSize(index);
    if (item->mask & HDI_FORMAT) item->fmt = hi->data(index, hv::lists::kRoleFormat).toInt();
    // The order is the column's place from the left as displayed, which differs from index once
    // sections have been moved.
    if (item->mask & HDI_ORDER) item->iOrder = h->visualIndex(index);
    if (item->mask & HDI_BITMAP)
        item->hbm = reinterpret_cast<HBITMAP>(hi->data(index, hv::lists::kRoleBitmap).value<quintptr>());
    if (item->mask & HDI_IMAGE) {
        const QVariant v = hi->data(index, hv::lists::kRoleHeaderImage);
        item->iImage = v.isValid() ? v.toInt() : -1;
    }
    if ((item->mask & HDI_TEXT) && item->pszText && item->cchTextMax > 0) {
        const std::string text = hi->text(index).toStdString();
        // Counts bytes of UTF-8 and leaves room for the terminator: with cchTextMax 5, "Status"
        // comes back as "Stat" and a zero.
        const size_t n = std::min(text.size(), static_cast<size_t>(item->cchTextMax - 1));
        text.copy(item->pszText, n);
        item->pszText[n] = 0;
    }
    return TRUE;
}

// Applies only the fields named in mask. The width goes in before the text, and a new text raises
// headerDataChanged, so FitColumns may then widen the column beyond the width given in the same
// call.
BOOL CHeaderCtrl::SetItem(int index, const HDITEM* item) {
    QHeaderView* h = header();
    QTreeWidget* tree = TreeOfHeader(h);
    if (!h || !tree || !item || index < 0 || index >= h->count()) return FALSE;
    QTreeWidgetItem* hi = tree->headerItem();
    if (item->mask & HDI_WIDTH) h->resizeSection(index, std::max(0, item->cxy));
    // CellFormat reads this same role, so the format governs the alignment of the column's cells
    // as well.
    if (item->mask & HDI_FORMAT) hi->setData(index, hv::lists::kRoleFormat, item->fmt);
    if ((item->mask & HDI_TEXT) && item->pszText) hi->setText(index, QString::fromUtf8(item->pszText));
    if (item->mask & HDI_BITMAP)
        hi->setData(index, hv::lists::kRoleBitmap,
                    QVariant::fromValue(reinterpret_cast<quintptr>(item->hbm)));
    if (item->mask & HDI_IMAGE) hi->setData(index, hv::lists::kRoleHeaderImage, item->iImage);
    // moveSection works on displayed positions, hence the translation through visualIndex. An
    // order outside the range is ignored and the call still returns TRUE.
    if ((item->mask & HDI_ORDER) && item->iOrder >= 0 && item->iOrder < h->count())
        h->moveSection(h->visualIndex(index), item->iOrder);
    h->viewport()->update();
    return TRUE;
}

// A hidden section succeeds with the rectangle 0,0,0,0. The right and bottom edges are exclusive,
// being computed from width and height.
BOOL CHeaderCtrl::GetItemRect(int index, LPRECT r) const {
    auto* h = dynamic_cast<HeaderView*>(header());
    if (!h || !r || index < 0 || index >= h->count()) return FALSE;
    const QRect q = h->SectionRect(index);
    *r = RECT{q.left(), q.top(), q.left() + q.width(), q.top() + q.height()};
    return TRUE;
}

int CHeaderCtrl::OrderToIndex(int order) const {
    QHeaderView* h = header();
    return h ? h->logicalIndex(order) : -1;
}

// The caller's count must equal the number of columns exactly; a larger buffer is refused as well.
BOOL CHeaderCtrl::GetOrderArray(int* order, int count) const {
    QHeaderView* h = header();
    if (!h || !order || count != h->count()) return FALSE;
    for (int i = 0; i < count; ++i)
        order[i] = h->logicalIndex(i);
    return TRUE;
}

BOOL CHeaderCtrl::SetOrderArray(int count, const int* order) {
    QHeaderView* h = header();
    if (!h || !order || count != h->count()) return FALSE;
    // The order must name every column once, which is checked before anything moves. Sorted,
    // {2,0,1} becomes 0,1,2 and passes; {0,0,2} fails at position 1. A refused call leaves the
    // display unchanged.
    std::vector<int> check(order, order + count);
    std::sort(check.begin(), check.end());
    for (int i = 0; i < count; ++i)
        if (check[static_cast<size_t>(i)] != i) return FALSE;
    // Places are filled from the left. Each section still to be placed lies at position i or
    // beyond, so a move never disturbs those already settled. For {2,0,1} from the default order,
    // moving section 2 to the front gives the final layout and the later moves change nothing.
    for (int i = 0; i < count; ++i)
        h->moveSection(h->visualIndex(order[i]), i);
    h->viewport()->update();
    return TRUE;
}

// Looks for dividers first and only then for section bodies, so the grip zone wins where they
// overlap. The point is in header coordinates. Returns the logical column, or -1 with HHT_NOWHERE.
int CHeaderCtrl::HitTest(HDHITTESTINFO* info) const {
    auto* h = dynamic_cast<HeaderView*>(header());
    if (!h || !info) return -1;
    info->flags = HHT_NOWHERE;
    info->iItem = -1;
    const int x = info->pt.x;
    if (info->pt.y < 0 || info->pt.y >= h->height()) return -1;
    constexpr int kGrip = 4;
    // A divider belongs to the item on its left (the one it resizes).
    for (int order = 0; order < h->count(); ++order) {
        const int logical = h->logicalIndex(order);
        if (h->isSectionHidden(logical)) continue;
        const QRect r = h->SectionRect(logical);
        const int right = r.left() + r.width();
        // With a column ending at 100, x from 96 to 104 is its divider. The loop does not stop at
        // a match, so the last one in display order wins: a zero-width column shares its left
        // neighbour's edge and is the one picked, as HHT_ONDIVOPEN, which lets it be dragged open
        // again.
        if (x >= right - kGrip && x <= right + kGrip) {
            info->flags = r.width() == 0 ? HHT_ONDIVOPEN : HHT_ONDIVIDER;
            info->iItem = logical;
        }
    }
    if (info->iItem >= 0) return info->iItem;
    // Gives -1 to the right of the last section, and the result then stays HHT_NOWHERE.
    const int logical = h->logicalIndexAt(x);
    if (logical < 0) return -1;
    info->flags = HHT_ONHEADER;
    info->iItem = logical;
    return logical;
}

// The defaults leave everything to Qt, but the return values have opposite senses: here TRUE means
// the header has been painted and Qt must not paint it.
BOOL CHeaderCtrl::PaintHeader(QPainter*) {
    return FALSE;
}
void CHeaderCtrl::DrawItem(LPDRAWITEMSTRUCT) {}
// For the mouse hooks TRUE means carry on with Qt's handling, so an override that consumes the
// event returns FALSE.
BOOL CHeaderCtrl::HeaderMousePress(UINT, POINT) {
    return TRUE;
}
BOOL CHeaderCtrl::HeaderMouseMove(UINT, POINT) {
    return TRUE;
}
BOOL CHeaderCtrl::HeaderMouseRelease(UINT, POINT) {
    return TRUE;
}
BOOL CHeaderCtrl::HeaderMouseDoubleClick(UINT, POINT) {
    return TRUE;
}
void CHeaderCtrl::OnItemsInserted(int, int) {}
void CHeaderCtrl::OnItemsRemoved(int, int) {}
void CHeaderCtrl::OnItemResized(int, int, int) {}

// ---- CListCtrl ------------------------------------------------------------------------------------------
CListCtrl::CListCtrl()
    : text_colour_(GetSysColor(COLOR_WINDOWTEXT)), text_bk_colour_(GetSysColor(COLOR_WINDOW)),
      bk_colour_(GetSysColor(COLOR_WINDOW)) {}

CListCtrl::~CListCtrl() {
    if (auto* v = dynamic_cast<ListView*>(view_.data())) v->Release();
    // The list owns the wrapper that GetHeaderCtrl makes on demand; it is null if none was needed.
    delete temp_header_;
}

// Null before CreateControlWidget has run, which is why the methods here test it before use.
QTreeWidget* CListCtrl::tree() const {
    return view_.data();
}

// The header gets its id, class name and style before PreSubclassWindow runs, so a derived class
// that subclasses it there finds them in place.
QWidget* CListCtrl::CreateControlWidget(QWidget* parent) {
    auto* v = new ListView(parent, this);
    v->setProperty("hvClass", "SysListView32");
    // The header is a window of its own with the platform's control id 0.
    hv::ui::SetControlId(v->header(), 0);
    v->header()->setProperty("hvClass", "SysHeader32");
    hv::ui::SetStyleBits(v->header(), WS_CHILD | WS_VISIBLE | HDS_BUTTONS);
    view_ = v;
    // The header of a subclassed list is reached through view_ before the object holds
    // the window, so that the derived classes can subclass it here.
    PreSubclassWindow();
    return v;
}

void CListCtrl::PreSubclassWindow() {}

void CListCtrl::ApplyStyle() {
    QTreeWidget* t = tree();
    if (!t) return;
    const DWORD style = GetStyle();
    t->setSelectionMode((style & LVS_SINGLESEL) ? QAbstractItemView::SingleSelection
                                                : QAbstractItemView::ExtendedSelection);
    // Any nonzero result of the mask converts to true and hides the header.
    t->setHeaderHidden(style & LVS_NOCOLUMNHEADER);
}

// Fields not named in mask get defaults: an empty heading, left alignment and width -1, which the
// other overload turns into 50 pixels.
int CListCtrl::InsertColumn(int index, const LVCOLUMN* column) {
    if (!column) return -1;
    return InsertColumn(index, (column->mask & LVCF_TEXT) ? column->pszText : "",
                        (column->mask & LVCF_FMT) ? column->fmt : LVCFMT_LEFT,
                        (column->mask & LVCF_WIDTH) ? column->cx : -1,
                        (column->mask & LVCF_SUBITEM) ? column->iSubItem : -1);
}

// Returns the index actually used. One past the end is pulled back to append: index 9 in a list of
// 3 columns gives 3. The last parameter is not used.
int CListCtrl::InsertColumn(int index, LPCTSTR heading, int format, int width, int) {
    QTreeWidget* t = tree();
    if (!t || index < 0) return -1;
    const int n = t->columnCount();
    index = std::min(index, n);
    // Insert by rebuilding the header item's texts; existing rows shift their cells.
    QTreeWidgetItem* hi = t->headerItem();
    // Headings, formats and widths are copied before the model changes, then written back whole
    // afterwards.
    std::vector<std::pair<QString, int>> headers;
    for (int c = 0; c < n; ++c)
        headers.emplace_back(hi->text(c), hi->data(c, hv::lists::kRoleFormat).toInt());
    std::vector<int> widths;
    for (int c = 0; c < n; ++c)
        widths.push_back(t->header()->sectionSize(c));
    headers.insert(headers.begin() + index, {QString::fromUtf8(heading ? heading : ""), format | HDF_STRING});
    widths.insert(widths.begin() + index, width >= 0 ? width : 50);
    if (index < n) {
        for (int r = 0; r < t->topLevelItemCount(); ++r) {
            QTreeWidgetItem* it = t->topLevelItem(r);
            for (int c = n; c > index; --c)
                it->setText(c, it->text(c - 1));
            it->setText(index, QString());
        }
    }
    t->model()->insertColumn(index);
    // There are now n + 1 columns, so the loop includes n. Inserting X at 1 into the headings A, B
    // writes A, X, B.
    for (int c = 0; c <= n; ++c) {
        hi->setText(c, headers[static_cast<size_t>(c)].first);
        hi->setData(c, hv::lists::kRoleFormat, headers[static_cast<size_t>(c)].second);
        const int just = headers[static_cast<size_t>(c)].second & LVCFMT_JUSTIFYMASK;
        const Qt::Alignment a = (just == LVCFMT_RIGHT    ? Qt::AlignRight
                                 : just == LVCFMT_CENTER ? Qt::AlignHCenter
                                                         : Qt::AlignLeft) |
                                Qt::AlignVCenter;
        hi->setTextAlignment(c, a);
        // Comes after setText on purpose. The new heading raises headerDataChanged, and FitColumns
        // may widen the section from a width that belonged to another column; this puts the
        // intended width back.
        t->header()->resizeSection(c, widths[static_cast<size_t>(c)]);
    }
    if (auto* v = dynamic_cast<ListView*>(t)) {
        // Only the new column is fitted, first to its heading and then to its cells. With no rows
        // the last row is -1 and the second call does nothing.
        v->FitColumns(-1, -1, index, index);
        v->FitColumns(0, t->topLevelItemCount() - 1, index, index);
    }
    return index;
}

BOOL CListCtrl::DeleteColumn(int index) {
    QTreeWidget* t = tree();
    if (!t || index < 0 || index >= t->columnCount()) return FALSE;
    const int n = t->columnCount();
    // The header control is told with the caller's index while the columns are still in their old
    // places.
    if (auto* h = dynamic_cast<CHeaderCtrl*>(CWnd::FromHandlePermanent(GetHeaderHwnd())))
        h->OnItemsRemoved(index, index);
    // The cells, headings and widths right of the column move one place left; the tree
    // model then drops its last column (its removal is not the header's to follow).
    QTreeWidgetItem* hi = t->headerItem();
    // Runs left to right so that each column is read before it is overwritten. Deleting 1 from A,
    // B, C, D gives A, C, D, D, and dropping the last leaves A, C, D. Only cell texts move; the
    // item data, state and image index in column 0 stay with their row, even when column 0 is
    // deleted.
    for (int c = index; c + 1 < n; ++c) {
        hi->setText(c, hi->text(c + 1));
        hi->setData(c, hv::lists::kRoleFormat, hi->data(c + 1, hv::lists::kRoleFormat));
        hi->setTextAlignment(c, Qt::Alignment(hi->textAlignment(c + 1)));
        t->header()->resizeSection(c, t->header()->sectionSize(c + 1));
        for (int r = 0; r < t->topLevelItemCount(); ++r)
            t->topLevelItem(r)->setText(c, t->topLevelItem(r)->text(c + 1));
    }
    // The flag covers just this call, because the model emits columnsAboutToBeRemoved from within
    // it.
    removing_column_ = true;
    t->setColumnCount(n - 1);
    removing_column_ = false;
    return TRUE;
}

int CListCtrl::GetColumnCountInList() const {
    QTreeWidget* t = tree();
    return t ? t->columnCount() : 0;
}

int CListCtrl::GetColumnWidth(int column) const {
    QTreeWidget* t = tree();
    if (!t || column < 0 || column >= t->columnCount()) return 0;
    return t->header()->sectionSize(column);
}

BOOL CListCtrl::SetColumnWidth(int column, int width) {
    QTreeWidget* t = tree();
    if (!t || column < 0 || column >= t->columnCount()) return FALSE;
    // Both autosize constants are negative, so they have to be handled before the clamp to 0
    // below. Unlike FitColumns this may also narrow the column. The width is not marked as the
    // user's, so later text can widen the column again.
    if (width == LVSCW_AUTOSIZE || width == LVSCW_AUTOSIZE_USEHEADER) {
        int w = 0;
        const QFontMetrics fm(t->font());
        if (width == LVSCW_AUTOSIZE_USEHEADER) w = fm.horizontalAdvance(t->headerItem()->text(column)) + 12;
        for (int r = 0; r < t->topLevelItemCount(); ++r)
            w = std::max(w, fm.horizontalAdvance(t->topLevelItem(r)->text(column)) + 12);
        // Column 0 also holds the images, 16 pixels for each list that is set. Text of 80 with
        // both lists gives 80 + 12 + 32 = 124.
        if (column == 0) w += (small_images_ ? 16 : 0) + (state_images_ ? 16 : 0);
        width = w;
    }
    t->header()->resizeSection(column, std::max(0, width));
    return TRUE;
}

// Returns the stored alignment for column 0 too, although its cells are drawn left-aligned.
int CListCtrl::GetColumnFormat(int column) const {
    QTreeWidget* t = tree();
    if (!t || column < 0 || column >= t->columnCount()) return LVCFMT_LEFT;
    return t->headerItem()->data(column, hv::lists::kRoleFormat).toInt() & LVCFMT_JUSTIFYMASK;
}

HWND CListCtrl::GetHeaderHwnd() const {
    QTreeWidget* t = tree();
    return t ? HwndOf(t->header()) : nullptr;
}

// Prefers an object already attached to the header, such as a derived class that subclassed it.
// Otherwise a plain wrapper is made once and reused. The wrapper belongs to the list, so callers
// must not delete it.
CHeaderCtrl* CListCtrl::GetHeaderCtrl() {
    HWND h = GetHeaderHwnd();
    if (!h) return nullptr;
    if (auto* c = dynamic_cast<CHeaderCtrl*>(CWnd::FromHandlePermanent(h))) return c;
    if (!temp_header_) temp_header_ = new CHeaderCtrl;
    if (!temp_header_->m_hWnd) temp_header_->Attach(h);
    return temp_header_;
}

int CListCtrl::GetItemCount() const {
    QTreeWidget* t = tree();
    return t ? t->topLevelItemCount() : 0;
}

int CListCtrl::InsertItem(int index, LPCTSTR text, int image) {
    LVITEM item{};
    item.mask = LVIF_TEXT | LVIF_IMAGE;
    item.iItem = index;
    // LVITEM has no const text pointer. The cast is harmless as the insertion only reads the text.
    item.pszText = const_cast<LPSTR>(text);
    item.iImage = image;
    return InsertItem(&item);
}

// Accepts subitem 0 only; the other cells are filled later through SetItem or SetItemText. The
// return value is the row actually used: asking for 1000 in a list of 5 rows gives 5.
int CListCtrl::InsertItem(const LVITEM* item) {
    QTreeWidget* t = tree();
    if (!t || !item || item->iItem < 0 || item->iSubItem != 0) return -1;
    const int index = std::min(item->iItem, t->topLevelItemCount());
    auto* it = new QTreeWidgetItem;
    // Data, state and image get defined starting values, so the getters have something to read
    // when the caller's mask leaves those fields out.
    it->setData(0, hv::lists::kRoleData, QVariant::fromValue<quint64>(0));
    it->setData(0, hv::lists::kRoleState, 0u);
    it->setData(0, hv::lists::kRoleImage, -1);
    it->setSizeHint(0, QSize(0, static_cast<ListView*>(t)->RowHeight()));
    t->insertTopLevelItem(index, it);
    LVITEM rest = *item;
    // SetItem finds the row by number, so the item must already be in the tree and the copy must
    // carry the clamped index rather than the caller's.
    rest.iItem = index;
    SetItem(&rest);
    return index;
}

// The shared row check: a null tree or a row out of range gives null, which callers turn into
// their failure value.
static QTreeWidgetItem* RowItem(QTreeWidget* t, int row) {
    return t && row >= 0 && row < t->topLevelItemCount() ? t->topLevelItem(row) : nullptr;
}

BOOL CListCtrl::SetItem(const LVITEM* item) {
    QTreeWidget* t = tree();
    QTreeWidgetItem* it = item ? RowItem(t, item->iItem) : nullptr;
    // Subitem 0 is accepted even when the list has no columns yet; other subitems must exist.
    if (!it || item->iSubItem < 0 || (item->iSubItem >= t->columnCount() && item->iSubItem > 0)) return FALSE;
    if (item->mask & LVIF_TEXT)
        it->setText(item->iSubItem, QString::fromUtf8(item->pszText ? item->pszText : ""));
    // Image, item data and state belong to the row, so for any other subitem only the text is
    // used.
    if (item->iSubItem != 0) return TRUE;
    if (item->mask & LVIF_IMAGE) {
        // The index is kept beside the icon made from it, so SetImageList can rebuild the icons
        // when the list arrives or changes after the rows.
        it->setData(0, hv::lists::kRoleImage, item->iImage);
        const QImage* img = small_images_ ? small_images_->Image(item->iImage) : nullptr;
        it->setIcon(0, img ? QIcon(QPixmap::fromImage(*img)) : QIcon());
    }
    if (item->mask & LVIF_PARAM)
        it->setData(0, hv::lists::kRoleData, QVariant::fromValue<quint64>(item->lParam));
    if (item->mask & LVIF_STATE) SetItemState(item->iItem, item->state, item->stateMask);
    return TRUE;
}

BOOL CListCtrl::GetItem(LVITEM* item) const {
    QTreeWidget* t = tree();
    QTreeWidgetItem* it = item ? RowItem(t, item->iItem) : nullptr;
    if (!it) return FALSE;
    if ((item->mask & LVIF_TEXT) && item->pszText && item->cchTextMax > 0) {
        const std::string s = it->text(item->iSubItem).toStdString();
        // Bytes of UTF-8 again, with one kept for the terminator; longer text is cut.
        const size_t n = std::min(s.size(), static_cast<size_t>(item->cchTextMax - 1));
        s.copy(item->pszText, n);
        item->pszText[n] = 0;
    }
    if (item->mask & LVIF_IMAGE) item->iImage = it->data(0, hv::lists::kRoleImage).toInt();
    if (item->mask & LVIF_PARAM)
        item->lParam = static_cast<LPARAM>(it->data(0, hv::lists::kRoleData).value<quint64>());
    if (item->mask & LVIF_STATE) item->state = GetItemState(item->iItem, item->stateMask);
    return TRUE;
}

BOOL CListCtrl::DeleteItem(int row) {
    QTreeWidgetItem* it = RowItem(tree(), row);
    if (!it) return FALSE;
    // Deleting a tree item also takes it out of its tree. The item data is a plain number here, so
    // anything it points to stays the caller's to free.
    delete it;
    return TRUE;
}

BOOL CListCtrl::DeleteAllItems() {
    QTreeWidget* t = tree();
    if (!t) return FALSE;
    // Removes the rows but keeps the columns and their headings.
    t->clear();
    return TRUE;
}

BOOL CListCtrl::SetItemText(int row, int column, LPCTSTR text) {
    QTreeWidget* t = tree();
    QTreeWidgetItem* it = RowItem(t, row);
    if (!it || column < 0 || (column > 0 && column >= t->columnCount())) return FALSE;
    it->setText(column, QString::fromUtf8(text ? text : ""));
    return TRUE;
}

CString CListCtrl::GetItemText(int row, int column) const {
    QTreeWidgetItem* it = RowItem(tree(), row);
    return it && column >= 0 ? CString(it->text(column).toStdString()) : CString();
}

BOOL CListCtrl::SetItemData(int row, DWORD_PTR data) {
    QTreeWidgetItem* it = RowItem(tree(), row);
    if (!it) return FALSE;
    it->setData(0, hv::lists::kRoleData, QVariant::fromValue<quint64>(data));
    return TRUE;
}

DWORD_PTR CListCtrl::GetItemData(int row) const {
    QTreeWidgetItem* it = RowItem(tree(), row);
    return it ? static_cast<DWORD_PTR>(it->data(0, hv::lists::kRoleData).value<quint64>()) : 0;
}

// Selection and focus are held by Qt and the remaining bits by kRoleState; GetItemState joins them
// again. Bits outside mask are left as they were.
BOOL CListCtrl::SetItemState(int row, UINT state, UINT mask) {
    QTreeWidget* t = tree();
    auto apply = [&](QTreeWidgetItem* it) {
        // With mask 0xF003 and state 0x2002, kept is 0xF000: the stored bits take 0x2000, the row
        // becomes selected, and it loses focus if it had it.
        const UINT kept = mask & ~static_cast<UINT>(LVIS_SELECTED | LVIS_FOCUSED);
        UINT s = it->data(0, hv::lists::kRoleState).toUInt();
        s = (s & ~kept) | (state & kept);
        it->setData(0, hv::lists::kRoleState, s);
        if (mask & LVIS_SELECTED) it->setSelected(state & LVIS_SELECTED);
        if (mask & LVIS_FOCUSED) {
            if (state & LVIS_FOCUSED) {
                // NoUpdate moves the focus without touching the selection; the default would
                // select the row as well.
                t->setCurrentItem(it, 0, QItemSelectionModel::NoUpdate);
            } else if (t->currentItem() == it) {
                t->setCurrentItem(nullptr, 0, QItemSelectionModel::NoUpdate);
            }
        }
    };
    // Row -1 means every row and succeeds on an empty list too. As only one row can be current,
    // setting the focus this way leaves it on the last row.
    if (row == -1 && t) {
        for (int r = 0; r < t->topLevelItemCount(); ++r)
            apply(t->topLevelItem(r));
        return TRUE;
    }
    QTreeWidgetItem* it = RowItem(t, row);
    if (!it) return FALSE;
    apply(it);
    return TRUE;
}

UINT CListCtrl::GetItemState(int row, UINT mask) const {
    QTreeWidget* t = tree();
    QTreeWidgetItem* it = RowItem(t, row);
    if (!it) return 0;
    UINT s = it->data(0, hv::lists::kRoleState).toUInt();
    if (it->isSelected()) s |= LVIS_SELECTED;
    if (t->currentItem() == it) s |= LVIS_FOCUSED;
    return s & mask;
}

int CListCtrl::GetItemImage(int row) const {
    QTreeWidgetItem* it = RowItem(tree(), row);
    return it ? it->data(0, hv::lists::kRoleImage).toInt() : -1;
}

// The search starts after start, so -1 begins at row 0 and passing back each result walks the
// matches down the list. When both flags are given a row must satisfy both; with neither, the next
// row is returned.
int CListCtrl::GetNextItem(int start, int flags) const {
    const int n = GetItemCount();
    for (int r = std::max(-1, start) + 1; r < n; ++r) {
        const UINT s = GetItemState(r, LVIS_SELECTED | LVIS_FOCUSED);
        if ((flags & LVNI_FOCUSED) && !(s & LVIS_FOCUSED)) continue;
        if ((flags & LVNI_SELECTED) && !(s & LVIS_SELECTED)) continue;
        return r;
    }
    return -1;
}

int CListCtrl::GetSelectedCount() const {
    QTreeWidget* t = tree();
    return t ? static_cast<int>(t->selectedItems().size()) : 0;
}

// compare receives the two rows' item data, not their numbers. It runs while the tree is empty, so
// a callback that looks rows up in this list finds none; what it needs must be reachable from the
// item data or from data.
BOOL CListCtrl::SortItems(PFNLVCOMPARE compare, LPARAM data) {
    QTreeWidget* t = tree();
    if (!t || !compare) return FALSE;
    QTreeWidgetItem* current = t->currentItem();
    std::vector<QTreeWidgetItem*> items;
    std::vector<bool> selected;
    // Taking row 0 each time keeps items in display order, which the stable sort needs to leave
    // equal rows as they were. The selection is read before the item leaves the tree, because it
    // is lost there.
    while (t->topLevelItemCount() > 0) {
        QTreeWidgetItem* it = t->topLevelItem(0);
        selected.push_back(it->isSelected());
        items.push_back(t->takeTopLevelItem(0));
    }
    std::vector<size_t> order(items.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    auto param = [&](size_t i) {
        return static_cast<LPARAM>(items[i]->data(0, hv::lists::kRoleData).value<quint64>());
    };
    // Sorts positions rather than items, so items and selected stay parallel. Item data 30, 10, 20
    // gives the order 1, 2, 0.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return compare(param(a), param(b), data) < 0; });
    for (size_t i : order)
        t->addTopLevelItem(items[i]);
    // Selecting the rows again raises selectionChanged, so the parent may receive LVN_ITEMCHANGED
    // during a sort.
    for (size_t i = 0; i < items.size(); ++i)
        items[i]->setSelected(selected[i]);
    // NoUpdate again, so that restoring the focus does not replace the selection just restored.
    if (current) t->setCurrentItem(current, 0, QItemSelectionModel::NoUpdate);
    return TRUE;
}

BOOL CListCtrl::EnsureVisible(int row, BOOL) {
    QTreeWidget* t = tree();
    QTreeWidgetItem* it = RowItem(t, row);
    if (!it) return FALSE;
    t->scrollToItem(it);
    return TRUE;
}

// The row at the viewport's top left corner, or 0 when nothing is there, as in an empty list.
int CListCtrl::GetTopIndex() const {
    QTreeWidget* t = tree();
    if (!t) return 0;
    QTreeWidgetItem* it = t->itemAt(0, 0);
    return it ? t->indexOfTopLevelItem(it) : 0;
}

// Whole rows only: a viewport 200 high with rows of 18 gives 11. It is at least 1 once the widget
// exists, however small the view.
int CListCtrl::GetCountPerPage() const {
    auto* v = dynamic_cast<ListView*>(tree());
    return v ? std::max(1, v->viewport()->height() / v->RowHeight()) : 0;
}

// The vertical extent comes from Qt and the horizontal one is computed here for the part asked
// for. The coordinates are those of the viewport, so they shift with scrolling.
BOOL CListCtrl::GetItemRect(int row, LPRECT r, UINT code) const {
    QTreeWidget* t = tree();
    QTreeWidgetItem* it = RowItem(t, row);
    if (!it || !r) return FALSE;
    QRect q = t->visualItemRect(it);
    // The bounds reach over every column, also when the columns end left of the window.
    int total = 0;
    for (int c = 0; c < t->columnCount(); ++c)
        total += t->header()->isSectionHidden(c) ? 0 : t->header()->sectionSize(c);
    const int x0 = -t->horizontalScrollBar()->value();
    const int col0 = t->header()->sectionViewportPosition(0);
    const int col0_right = col0 + t->header()->sectionSize(0);
    // With both lists set and column 0 running from 0 to 120, the icon takes 16 to 32 and the
    // label 32 to 120. A column narrower than its images gives a label of width 0.
    const int icons = (state_images_ ? 16 : 0) + (small_images_ ? 16 : 0);
    switch (code) {
    case LVIR_ICON:
        q = QRect(col0 + (state_images_ ? 16 : 0), q.top(), small_images_ ? 16 : 0, q.height());
        break;
    case LVIR_LABEL:
        q = QRect(col0 + icons, q.top(), std::max(0, col0_right - col0 - icons), q.height());
        break;
    // LVIR_BOUNDS and any other code get the full row.
    default:
        q = QRect(x0, q.top(), total, q.height());
        break;
    }
    *r = RECT{q.left(), q.top(), q.left() + q.width(), q.top() + q.height()};
    return TRUE;
}

int CListCtrl::HitTest(POINT p, UINT* flags) const {
    QTreeWidget* t = tree();
    // Cleared first, so a miss leaves 0 in flags. The pointer may be null.
    if (flags) *flags = 0;
    if (!t) return -1;
    QTreeWidgetItem* it = t->itemAt(p.x, p.y);
    if (!it) return -1;
    if (flags) *flags = 0x000E; // on the item
    return t->indexOfTopLevelItem(it);
}

BOOL CListCtrl::Scroll(SIZE size) {
    QTreeWidget* t = tree();
    if (!t) return FALSE;
    // Both distances are in pixels and relative. The vertical one is turned into rows with the
    // fraction dropped: 54 at a row height of 18 moves the bar by 3, and 10 moves it by nothing.
    // The bars clamp the result to their range.
    t->horizontalScrollBar()->setValue(t->horizontalScrollBar()->value() + size.cx);
    if (size.cy)
        t->verticalScrollBar()->setValue(t->verticalScrollBar()->value() +
                                         size.cy / std::max(1, dynamic_cast<ListView*>(t)->RowHeight()));
    return TRUE;
}

void CListCtrl::SetRedraw(BOOL redraw) {
    if (QTreeWidget* t = tree()) {
        t->setUpdatesEnabled(redraw);
        // Asks for a full repaint, so changes made while updates were off become visible.
        if (redraw) t->viewport()->update();
    }
}

// Returns the previous list, and nothing here deletes either one. The list must outlive its use,
// as SetItem reads images through the stored pointer. A type other than small or state goes to the
// normal slot.
CImageList* CListCtrl::SetImageList(CImageList* list, int type) {
    CImageList** slot = type == LVSIL_SMALL   ? &small_images_
                        : type == LVSIL_STATE ? &state_images_
                                              : &normal_images_;
    CImageList* old = *slot;
    *slot = list;
    if (QTreeWidget* t = tree(); t && type == LVSIL_SMALL) {
        for (int r = 0; r < t->topLevelItemCount(); ++r) {
            QTreeWidgetItem* it = t->topLevelItem(r);
            // Rows keep their image index, so setting a list after the rows still gives them
            // icons, and passing null takes the icons away.
            const QImage* img = list ? list->Image(it->data(0, hv::lists::kRoleImage).toInt()) : nullptr;
            it->setIcon(0, img ? QIcon(QPixmap::fromImage(*img)) : QIcon());
        }
    }
    if (QTreeWidget* t = tree()) t->viewport()->update();
    return old;
}

CImageList* CListCtrl::GetImageList(int type) const {
    return type == LVSIL_SMALL ? small_images_ : type == LVSIL_STATE ? state_images_ : normal_images_;
}

BOOL CListCtrl::SetTextColor(COLORREF c) {
    text_colour_ = c;
    if (QTreeWidget* t = tree()) t->viewport()->update();
    return TRUE;
}
BOOL CListCtrl::SetTextBkColor(COLORREF c) {
    text_bk_colour_ = c;
    if (QTreeWidget* t = tree()) t->viewport()->update();
    return TRUE;
}
BOOL CListCtrl::SetBkColor(COLORREF c) {
    bk_colour_ = c;
    if (QTreeWidget* t = tree()) t->viewport()->update();
    return TRUE;
}

// Replaces the whole value instead of merging. A caller that wants to add one bit has to combine
// it with the bits already set.
DWORD CListCtrl::SetExtendedStyle(DWORD ex_style) {
    const DWORD old = ex_style_;
    ex_style_ = ex_style;
    return old;
}

// PaintRow calls this for each row of an LVS_OWNERDRAWFIXED list and Qt then draws nothing for the
// row, so a class using that style must override it.
void CListCtrl::DrawItem(LPDRAWITEMSTRUCT) {}

// Fills in the sender's handle and id, so callers set just the code and their own fields. The
// header is the first member of the larger structures, which lets the receiver cast back to them.
// Returns 0 when there is no window.
LRESULT CListCtrl::NotifyParent(NMHDR* header) {
    if (!header || !m_hWnd) return 0;
    header->hwndFrom = m_hWnd;
    header->idFrom = static_cast<UINT_PTR>(GetDlgCtrlID());
    return hv::ui::SendNotifyToParent(widget(), header);
}

bool CListCtrl::PaintRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) {
    // Without the owner-draw style this returns false before touching the painter, and drawRow
    // goes on with Qt's drawing.
    if (!(GetStyle() & LVS_OWNERDRAWFIXED) || index.parent().isValid()) return false;
    QTreeWidget* t = tree();
    painter->save();
    CDC dc(painter);
    DRAWITEMSTRUCT dis{};
    dis.CtlType = ODT_LISTVIEW;
    dis.CtlID = static_cast<UINT>(GetDlgCtrlID());
    dis.itemID = static_cast<UINT>(index.row());
    dis.itemAction = ODA_DRAWENTIRE;
    // The focus state is reported only while the list itself has the keyboard focus, though the
    // current row is remembered without it.
    dis.itemState = (GetItemState(index.row(), LVIS_SELECTED) ? ODS_SELECTED : 0) |
                    (GetItemState(index.row(), LVIS_FOCUSED) && t->hasFocus() ? ODS_FOCUS : 0);
    dis.hwndItem = m_hWnd;
    dis.hDC = dc.GetSafeHdc();
    const QRect r = option.rect;
    dis.rcItem = RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
    dis.itemData = GetItemData(index.row());
    DrawItem(&dis);
    painter->restore();
    return true;
}

void CListCtrl::ColumnClicked(int column) {
    NMLISTVIEW nm{};
    // The sender fields are filled here rather than left to NotifyParent, because the reflected
    // call below reads the structure first.
    nm.hdr.hwndFrom = m_hWnd;
    nm.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID());
    nm.hdr.code = LVN_COLUMNCLICK;
    nm.iItem = -1;
    nm.iSubItem = column;
    LRESULT result = 0;
    // Reflection first: the list's own class may handle the click.
    if (OnChildNotify(WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<LPARAM>(&nm), &result)) return;
    // Reached only if the list's own class did not handle the click; otherwise the parent hears
    // nothing of it.
    NotifyParent(&nm.hdr);
}

// A hook for derived classes, called once Qt has handled the left press.
void CListCtrl::OnListLButtonDown(UINT, POINT) {}
