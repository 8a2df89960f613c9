/*
 * Keeps a list box whose rows are painted by this class on top of a QListWidget. The delegate
 * turns Qt's paint and size requests into DrawItem and MeasureItem calls, and the widget's signals
 * go to the parent as LBN_ commands. Each item's extra state is an ItemRecord owned by records_,
 * whose address is stored as the base class's item data. Setters make a missing record through
 * EnsureRecord, while readers use RecordOf and must cope with nullptr.
 */
#include "shared/lists/icon_list_box.h"

#include "platform/ui/hwnd.h"
#include "platform/ui/resources.h"

#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

namespace {

class IconListWidget : public QListWidget {
public:
    IconListWidget(QWidget* parent, CIconListBox* owner) : QListWidget(parent), owner_(owner) {}
    CIconListBox* owner_;

protected:
    // The point is stored before the base handler runs, because that handler emits
    // itemDoubleClicked and OnChildNotify uses the point to find the clicked item.
    void mouseDoubleClickEvent(QMouseEvent* e) override {
        if (owner_) owner_->last_mouse_pos_ = e->position().toPoint();
        QListWidget::mouseDoubleClickEvent(e);
    }
    void resizeEvent(QResizeEvent* e) override {
        QListWidget::resizeEvent(e);
        doItemsLayout(); // word-wrapped items change height with the width
    }
};

class IconListDelegate : public QStyledItemDelegate {
public:
    IconListDelegate(QObject* parent, CIconListBox* owner) : QStyledItemDelegate(parent), owner_(owner) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        painter->save();
        CDC dc(painter);
        DRAWITEMSTRUCT dis{};
        dis.CtlType = 2; // ODT_LISTBOX
        dis.itemID = static_cast<UINT>(index.row());
        dis.itemAction = ODA_DRAWENTIRE;
        dis.itemState = ((option.state & QStyle::State_Selected) ? ODS_SELECTED : 0) |
                        ((option.state & QStyle::State_HasFocus) ? ODS_FOCUS : 0) |
                        ((option.state & QStyle::State_Enabled) ? 0 : ODS_DISABLED);
        dis.hDC = dc.GetSafeHdc();
        // QRect::right() is left + width - 1, while a RECT's right edge lies one past the last
        // pixel, so the edges come from the size: left 0 and width 100 give 100, not 99.
        const QRect r = option.rect;
        dis.rcItem = RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
        owner_->DrawItem(&dis);
        painter->restore();
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        MEASUREITEMSTRUCT mis{};
        mis.CtlType = 2;
        mis.itemID = static_cast<UINT>(index.row());
        const auto* view = qobject_cast<const QListWidget*>(option.widget);
        mis.itemWidth = static_cast<UINT>(view ? view->viewport()->width() : option.rect.width());
        owner_->MeasureItem(&mis);
        return QSize(static_cast<int>(mis.itemWidth), static_cast<int>(mis.itemHeight));
    }

private:
    CIconListBox* owner_;
};

QListWidget* ListOf(const CWnd* wnd) {
    return qobject_cast<QListWidget*>(wnd->widget());
}

} // namespace

CIconListBox::~CIconListBox() {
    // IconListWidget has no Q_OBJECT macro, hence dynamic_cast and not qobject_cast. With owner_
    // cleared, the double-click handler skips its write into this object.
    if (auto* w = dynamic_cast<IconListWidget*>(widget())) w->owner_ = nullptr;
}

QWidget* CIconListBox::CreateControlWidget(QWidget* parent) {
    auto* l = new IconListWidget(parent, this);
    // setItemDelegate does not take ownership, so the delegate is made a child of the list and is
    // deleted with it.
    l->setItemDelegate(new IconListDelegate(l, this));
    l->setUniformItemSizes(false);
    l->setResizeMode(QListView::Adjust);
    l->setProperty("hvClass", "ListBox");
    QObject::connect(l, &QListWidget::currentRowChanged, l,
                     [l] { hv::ui::SendCommandToParent(l, LBN_SELCHANGE); });
    QObject::connect(l, &QListWidget::itemDoubleClicked, l,
                     [l] { hv::ui::SendCommandToParent(l, LBN_DBLCLK); });
    return l;
}

BOOL CIconListBox::OnChildNotify(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
    if (msg == WM_COMMAND && HIWORD(wp) == LBN_DBLCLK) {
        QListWidget* l = ListOf(this);
        if (QListWidgetItem* it = l ? l->itemAt(last_mouse_pos_) : nullptr)
            if (!IsItemEnabled(l->row(it))) return TRUE; // consumed: the parent never sees it
    }
    return CListBox::OnChildNotify(msg, wp, lp, result);
}

void CIconListBox::OnDestroy() {
    records_.clear();
    CListBox::OnDestroy();
}

// Item data counts as a record only when its address is a key in records_. The lookup compares
// addresses without dereferencing them, so zero or a value set by other code gives nullptr.
CIconListBox::ItemRecord* CIconListBox::RecordOf(int index) const {
    QListWidget* l = ListOf(this);
    if (!l || index < 0 || index >= l->count()) return nullptr;
    auto* r = reinterpret_cast<ItemRecord*>(CListBox::GetItemData(index));
    return r && records_.count(r) ? r : nullptr;
}

CIconListBox::ItemRecord* CIconListBox::EnsureRecord(int index) {
    QListWidget* l = ListOf(this);
    if (!l || index < 0 || index >= l->count()) return nullptr;
    if (ItemRecord* r = RecordOf(index)) return r;
    auto record = std::make_unique<ItemRecord>();
    ItemRecord* raw = record.get();
    // The map owns the record on the heap, so the raw address kept in the item data stays valid
    // when the map rehashes.
    records_.emplace(raw, std::move(record));
    CListBox::SetItemData(index, reinterpret_cast<DWORD_PTR>(raw));
    return raw;
}

void CIconListBox::FreeRecord(int index) {
    if (ItemRecord* r = RecordOf(index)) {
        // Zeroed before the erase so that the item is not left pointing at a freed record.
        CListBox::SetItemData(index, 0);
        records_.erase(r);
    }
}

void CIconListBox::Repaint() {
    if (QListWidget* l = ListOf(this)) {
        // Makes the view ask sizeHint again; a new icon size or text can change a row's height,
        // and update alone would repaint at the old sizes.
        l->doItemsLayout();
        l->viewport()->update();
    }
}

int CIconListBox::AddItem(const char* text, int image) {
    QListWidget* l = ListOf(this);
    if (!l) return LB_ERR;
    int index = l->count();
    // In a sorted box the item goes before the first greater text, ignoring case, so equal texts
    // stay in the order added: "b" added to a, B, c gets index 2.
    if (GetStyle() & LBS_SORT) {
        const QString t = QString::fromUtf8(text ? text : "");
        index = 0;
        while (index < l->count() && l->item(index)->text().compare(t, Qt::CaseInsensitive) <= 0)
            ++index;
    }
    return InsertItem(index, text, image);
}

// An index equal to the count appends and a larger one is refused. A negative index is left to
// InsertString, so the record goes to the position that call returns.
int CIconListBox::InsertItem(int index, const char* text, int image) {
    QListWidget* l = ListOf(this);
    if (!l || index > l->count()) return LB_ERR;
    const int at = CListBox::InsertString(index, text);
    if (at < 0) return at;
    EnsureRecord(at)->image = image;
    Repaint();
    return at;
}

int CIconListBox::DeleteItem(int index) {
    // The record goes first, while the index still names this item; after DeleteString it would
    // name the next one.
    FreeRecord(index);
    return CListBox::DeleteString(index);
}

// The new item gets a fresh record: the old value, pointer and disabled state are not carried
// over.
int CIconListBox::ReplaceItem(int index, const char* text, int image) {
    const int r = DeleteItem(index);
    if (r == LB_ERR) return r;
    return InsertItem(index, text, image);
}

void CIconListBox::ResetContent() {
    records_.clear();
    CListBox::ResetContent();
}

int CIconListBox::SetItemValue(int index, int value) {
    ItemRecord* r = EnsureRecord(index);
    if (!r) return LB_ERR;
    r->value = value;
    return 0;
}

int CIconListBox::GetItemValue(int index) const {
    ItemRecord* r = RecordOf(index);
    return r ? r->value : -1;
}

int CIconListBox::SetItemData(int index, void* data) {
    ItemRecord* r = EnsureRecord(index);
    if (!r) return LB_ERR;
    r->data = data;
    return 0;
}

void* CIconListBox::GetItemDataPtr(int index) const {
    ItemRecord* r = RecordOf(index);
    return r ? r->data : reinterpret_cast<void*>(-1);
}

int CIconListBox::SetItemImage(int index, int image, BOOL redraw) {
    ItemRecord* r = EnsureRecord(index);
    if (!r) return LB_ERR;
    r->image = image;
    if (redraw) Repaint();
    return 0;
}

// LB_ERR is returned only for a null image pointer; an item without a record gives 0 with *image
// set to -1.
int CIconListBox::GetItemImage(int index, int* image) const {
    if (!image) return LB_ERR;
    ItemRecord* r = RecordOf(index);
    *image = r ? r->image : -1;
    return 0;
}

int CIconListBox::EnableItem(int index, BOOL enable, BOOL redraw) {
    ItemRecord* r = EnsureRecord(index);
    if (!r) return LB_ERR;
    r->state = enable ? (r->state & ~1u) : (r->state | 1u);
    if (redraw) Repaint();
    return 0;
}

// An item without a record counts as enabled, and so does an index out of range.
BOOL CIconListBox::IsItemEnabled(int index) const {
    ItemRecord* r = RecordOf(index);
    return !r || !(r->state & 1u);
}

// Mode 0 highlights icon and text area, 1 the text area, 2 just the measured text; DrawItem picks
// the rectangles. Higher values leave the mode unchanged.
void CIconListBox::SetSelectionMode(BYTE mode, BOOL redraw) {
    if (mode > 2) return;
    m_nSelectionMode = mode;
    if (redraw) Repaint();
}

void CIconListBox::SetImageList(CImageList* list) {
    // The list is borrowed, not owned: it must stay alive while set here, since DrawIcon calls
    // through this pointer at each paint.
    m_pImageList = list;
    const SIZE s = list ? list->GetIconSize() : SIZE{0, 0};
    m_nIconWidth = s.cx;
    m_nIconHeight = s.cy;
    Repaint();
}

int CIconListBox::MoveItem(int from, int to, BOOL select) {
    if (from < 0 || from >= GetCount()) return -1;
    CString text;
    GetText(from, text);
    // Text and record are copied before DeleteItem, which frees the record.
    const ItemRecord copy = RecordOf(from) ? *RecordOf(from) : ItemRecord{};
    DeleteItem(from);
    // The target is a position after the removal. With A, B, C, moving 0 to 1 first leaves B, C,
    // then inserts A at 1, giving B, A, C.
    to = std::clamp(to, 0, GetCount());
    const int at = InsertItem(to, text.c_str(), -1);
    if (at < 0) return at;
    *EnsureRecord(at) = copy;
    if (select) SetCurSel(at);
    Repaint();
    return at;
}

int CIconListBox::MoveUp(int index, BOOL select) {
    return index <= 0 ? index : MoveItem(index, index - 1, select);
}
int CIconListBox::MoveTop(int index, BOOL select) {
    return index <= 0 ? index : MoveItem(index, 0, select);
}
int CIconListBox::MoveDown(int index, BOOL select) {
    return index < 0 || index >= GetCount() - 1 ? index : MoveItem(index, index + 1, select);
}
int CIconListBox::MoveBottom(int index, BOOL select) {
    // GetCount() - 1 is taken before the removal and equals the count after it, so MoveItem
    // appends: 3 items give target 2 with 2 left.
    return index < 0 || index >= GetCount() - 1 ? index : MoveItem(index, GetCount() - 1, select);
}

void CIconListBox::MeasureItem(LPMEASUREITEMSTRUCT mis) {
    CString text;
    GetText(static_cast<int>(mis->itemID), text);
    QListWidget* l = ListOf(this);
    // A one-pixel image lends a device context to measure on. The font must match the one DrawItem
    // selects, or wrapped rows get the wrong height.
    QImage scratch(1, 1, QImage::Format_RGB32);
    CDC dc(static_cast<QPaintDevice*>(&scratch));
    CFont font;
    if (l) {
        font.SetFromQFont(l->font());
        dc.SelectObject(&font);
    }
    // The wrap width leaves out the icon column. Width 200 with 16-pixel icons wraps at 178, and a
    // text 14 high then gives max(14, 16 + 4) + 4 = 24.
    RECT r{0, 0, static_cast<LONG>(mis->itemWidth) - m_nIconWidth - 6, 0};
    dc.DrawText(text, &r, DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS);
    int height = r.bottom - r.top;
    if (m_pImageList) height = std::max(height, m_nIconHeight + 4);
    mis->itemHeight = static_cast<UINT>(height + 4);
}

int CIconListBox::DrawSelection(int, CDC* dc, const RECT*, const RECT* area, BOOL, BOOL, COLORREF colour) {
    dc->SetBkColor(colour);
    dc->FillSolidRect(*area, colour);
    return 0;
}

int CIconListBox::DrawIconBackground(int, CDC* dc, const RECT*, const RECT* area, BOOL, BOOL,
                                     COLORREF colour) {
    dc->FillSolidRect(*area, colour);
    return 0;
}

int CIconListBox::DrawIcon(int, CDC* dc, const RECT*, const RECT* icon_area, int image, BOOL disabled, BOOL) {
    if (!m_pImageList) return 0;
    HICON icon = m_pImageList->ExtractIcon(image);
    if (!icon) return 0;
    // The offset centres the icon in the column DrawItem sets up, which is 6 wider and 4 higher
    // than the icon: 3 at each side, 2 above and below.
    dc->DrawState(POINT{icon_area->left + 3, icon_area->top + 2}, SIZE{m_nIconWidth, m_nIconHeight}, icon,
                  disabled ? DSS_DISABLED : DSS_NORMAL);
    DestroyIcon(icon);
    return 0;
}

// The order of painting matters: icon background and selection fill come first, because they would
// cover the icon, text and focus frame drawn after them. An item without a record is not painted.
void CIconListBox::DrawItem(LPDRAWITEMSTRUCT dis) {
    const int index = static_cast<int>(dis->itemID);
    ItemRecord* record = RecordOf(index);
    CDC* dc = CDC::FromHandle(dis->hDC);
    if (!record || !dc) return;
    QListWidget* l = ListOf(this);
    CFont font;
    if (l) {
        font.SetFromQFont(l->font());
        dc->SelectObject(&font);
    }
    const COLORREF window = GetSysColor(COLOR_WINDOW);
    const COLORREF highlight = GetSysColor(COLOR_HIGHLIGHT);
    const COLORREF text_colour = GetSysColor(COLOR_WINDOWTEXT);
    const BOOL selected = (dis->itemState & ODS_SELECTED) != 0;
    const BOOL focus = (dis->itemState & ODS_FOCUS) != 0;
    const BOOL disabled = (dis->itemState & ODS_DISABLED) || (record->state & 1u);

    const RECT R = dis->rcItem;
    RECT I = R;
    if (m_pImageList) {
        I.right = I.left + m_nIconWidth + 6;
        I.bottom = I.top + m_nIconHeight + 4;
    } else {
        I.right = I.left;
        I.bottom = I.top;
    }
    RECT T = R;
    T.left = I.right;
    CString text;
    GetText(index, text);
    RECT X = T;
    dc->DrawText(text, &X, record->format | DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS);
    // Centres the text block vertically: text 16 high in an area 40 high moves down by 12.
    const int dy = ((T.bottom - T.top) - (X.bottom - X.top)) / 2;
    OffsetRect(&X, 0, dy);
    dc->SetBkMode(TRANSPARENT);

    if (m_pImageList) {
        RECT full = I;
        full.bottom = R.bottom;
        const COLORREF c = selected && m_nSelectionMode == 0 && !disabled ? highlight : window;
        DrawIconBackground(index, dc, &R, &full, disabled, selected, c);
    }
    COLORREF fill = window;
    if (disabled) {
        dc->SetTextColor(GetSysColor(COLOR_GRAYTEXT));
    } else if (selected) {
        // Inverts the normal text colour and masks off the top byte to keep a plain RGB value:
        // black 0x000000 becomes white 0xFFFFFF.
        dc->SetTextColor(~text_colour & 0xFFFFFF);
        fill = highlight;
    } else {
        dc->SetTextColor(text_colour);
    }
    // Unselected items still clear their area.
    if (m_nSelectionMode == 2) dc->FillSolidRect(T, window);
    DrawSelection(index, dc, &R, m_nSelectionMode == 2 ? &X : &T, disabled, selected, fill);
    if (m_pImageList) DrawIcon(index, dc, &R, &I, record->image, disabled, selected);
    dc->DrawText(text, &X, record->format | DT_WORDBREAK | DT_EXPANDTABS);
    if (focus && !disabled) dc->DrawFocusRect(m_nSelectionMode == 0 ? R : m_nSelectionMode == 1 ? T : X);
}
