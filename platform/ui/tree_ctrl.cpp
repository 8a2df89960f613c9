/*
 * Carries a tree control's handle-based calls and notifications on a QTreeWidget, keeping each
 * item's data, image indices, state bits and unanswered callbacks in the item under private roles.
 * Reads from the view or from a getter reach FillCallbacks, which asks the owner with
 * TVN_GETDISPINFO and stores the answers. Widget signals go the other way: OnWidgetAttached
 * connects them to OnExpandChanged and OnCurrentChanged, which build notifications and pass them
 * to Notify, first for the control's own class and then for the parent. The counter quiet_ is
 * raised around changes the code makes itself, so that those two handlers stay silent.
 */
#include "platform/ui/tree_ctrl.h"

#include <QFont>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSignalBlocker>
#include <QTreeWidget>

#include <algorithm>
#include <vector>

namespace {
// The owner's lParam, stored as an unsigned 64-bit value and cast back to LPARAM when it is handed
// out.
constexpr int kDataRole = Qt::UserRole + 1;
// The image roles hold I_IMAGECALLBACK itself until the owner has answered.
constexpr int kImageRole = Qt::UserRole + 2;
constexpr int kSelectedImageRole = Qt::UserRole + 3;
constexpr int kStateRole = Qt::UserRole + 4;    // TVIS_CUT, TVIS_BOLD and the overlay bits
constexpr int kChildrenRole = Qt::UserRole + 5; // the child count given, unset when none was
constexpr int kCallbackRole = Qt::UserRole + 6; // the TVIF_ values still to be asked
// Only these bits are stored. TVIS_EXPANDED and TVIS_SELECTED are read from the widget in
// GetItemState, so no stored copy can disagree with what the view shows.
constexpr UINT kKeptStates = TVIS_CUT | TVIS_BOLD | TVIS_OVERLAYMASK;
constexpr UINT kCallbackMask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_CHILDREN;
// Long enough for any path: the texts of a tree are not cut at the platform's 260.
constexpr int kTextBuffer = 32768;

// The permanent map gives back the CWnd object already tied to the widget's handle. The result is
// null when there is no tree or when that object is not a CTreeCtrl.
CTreeCtrl* ControlOf(const QTreeWidget* tree) {
    return tree ? dynamic_cast<CTreeCtrl*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(tree))) : nullptr;
}

// An item that asks its control for the values left to TVN_GETDISPINFO when the view
// first needs them.
class TreeItem : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    // Only the text and the icon of column 0 trigger the question, since those are what the view
    // reads to paint and measure. The qualified base calls matter: a plain data() here would come
    // back into this override.
    QVariant data(int column, int role) const override {
        if (column == 0 && (role == Qt::DisplayRole || role == Qt::DecorationRole) &&
            QTreeWidgetItem::data(0, kCallbackRole).toUInt() != 0) {
            // An item not yet in a tree has no control to ask and simply returns what is stored.
            // InsertItem relies on this when it reads the new item's text.
            if (CTreeCtrl* control = ControlOf(treeWidget()))
                control->FillCallbacks(const_cast<TreeItem*>(this));
        }
        return QTreeWidgetItem::data(column, role);
    }
};

// Reads the mask through the base class, so that looking at what is pending never asks the owner
// for it.
UINT Pending(const QTreeWidgetItem* item) {
    return item->QTreeWidgetItem::data(0, kCallbackRole).toUInt();
}

// Changes an item without telling the view (used while the view asks for the item's data).
template <class F> void Quietly(QTreeWidgetItem* item, F&& change) {
    QTreeWidget* t = item->treeWidget();
    // Blocking the model's signals keeps dataChanged from the view, which could otherwise react in
    // the middle of its own read. A detached item has no model, and the blocker accepts null.
    QSignalBlocker blocker(t ? static_cast<QObject*>(t->model()) : nullptr);
    change();
}
} // namespace

CTreeCtrl::CTreeCtrl() = default;
CTreeCtrl::~CTreeCtrl() = default;

// Null before a widget is attached, and also when the attached widget is not a QTreeWidget.
QTreeWidget* CTreeCtrl::tree() const {
    return qobject_cast<QTreeWidget*>(widget());
}

void CTreeCtrl::OnWidgetAttached() {
    CWnd::OnWidgetAttached();
    QTreeWidget* t = tree();
    if (!t) return;
    // Kept for the destroyed handler below: by then the widget is partly torn down and the cast in
    // tree() can no longer find a QTreeWidget.
    root_ = t->invisibleRootItem();
    // The context object of every connection made here. Replacing it drops the earlier
    // connections, so a second attach does not report events twice, and its end with the control
    // stops the lambdas from using a dead this.
    connections_ = std::make_unique<QObject>();
    QObject::connect(t, &QTreeWidget::itemExpanded, connections_.get(),
                     [this](QTreeWidgetItem* item) { OnExpandChanged(item, true); });
    QObject::connect(t, &QTreeWidget::itemCollapsed, connections_.get(),
                     [this](QTreeWidgetItem* item) { OnExpandChanged(item, false); });
    QObject::connect(
        t, &QTreeWidget::currentItemChanged, connections_.get(),
        [this](QTreeWidgetItem* now, QTreeWidgetItem* before) { OnCurrentChanged(now, before); });
    // The items die with the widget: their owners hear it while the items still exist.
    QObject::connect(t, &QObject::destroyed, connections_.get(), [this] {
        // The invisible root is Qt's own and was never given out as an inserted item, so only its
        // descendants are reported.
        if (root_) NotifyDeleted(root_, false);
        root_ = nullptr;
    });
}

// Returns the previous list, as the platform's call does. The pointer is only borrowed: nothing
// here deletes a list, so it must outlive its use by the control. The kind argument is ignored,
// because one list serves all kinds.
CImageList* CTreeCtrl::SetImageList(CImageList* list, int) {
    CImageList* old = images_;
    images_ = list;
    if (QTreeWidget* t = tree(); t && list) {
        SIZE s = list->GetIconSize();
        t->setIconSize(QSize(s.cx, s.cy));
    }
    return old;
}

CImageList* CTreeCtrl::GetImageList(int) const {
    return images_;
}

// For calls where TVI_ROOT is a valid parent. TVI_ROOT is a marker value and not an item, so it
// must be caught before Item() turns the handle into a pointer.
QTreeWidgetItem* CTreeCtrl::ItemOrRoot(HTREEITEM h) const {
    if (h == TVI_ROOT) return tree() ? tree()->invisibleRootItem() : nullptr;
    return Item(h);
}

// Builds the item's icon from its stored indices and state: base picture, then overlay, then the
// cut fade. The result is a finished pixmap, so this has to run again after a change to an index
// or a state bit.
void CTreeCtrl::ApplyImages(QTreeWidgetItem* item) const {
    if (!images_) return;
    const int image = item->QTreeWidgetItem::data(0, kImageRole).toInt();
    const int selected = item->QTreeWidgetItem::data(0, kSelectedImageRole).toInt();
    const UINT state = item->QTreeWidgetItem::data(0, kStateRole).toUInt();
    // The overlay number sits in bits 8 to 11 of the state: 0x0200 gives overlay 2, and 0 means no
    // overlay.
    const int overlay = static_cast<int>((state & TVIS_OVERLAYMASK) >> 8);
    auto compose = [&](int index) {
        const QImage* base = images_->Image(index);
        if (!base) return QPixmap();
        // Works on a copy, so the picture in the image list stays unchanged for the other items
        // that use it. The format is one QPainter can draw on with alpha.
        QImage out = base->convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QPainter p(&out);
        if (const QImage* o = overlay ? images_->Image(images_->GetOverlayImage(overlay)) : nullptr)
            p.drawImage(0, 0, *o);
        // The painter must let go of the image before it is replaced by the faded one or converted
        // to a pixmap.
        p.end();
        if (state & TVIS_CUT) {
            // The cut look: the picture half faded into the background.
            QImage faded(out.size(), QImage::Format_ARGB32_Premultiplied);
            faded.fill(Qt::transparent);
            QPainter f(&faded);
            f.setOpacity(0.5);
            f.drawImage(0, 0, out);
            f.end();
            out = faded;
        }
        return QPixmap::fromImage(out);
    };
    // With neither picture found, the empty icon is still set, which clears the one the item had.
    QIcon icon;
    if (QPixmap n = compose(image); !n.isNull()) icon.addPixmap(n, QIcon::Normal);
    if (QPixmap s = compose(selected); !s.isNull()) icon.addPixmap(s, QIcon::Selected);
    Quietly(item, [&] { item->setIcon(0, icon); });
}

// Stores the count and decides whether the expand mark shows. I_CHILDRENCALLBACK is nonzero, so an
// item whose count is still to be asked shows the mark until the owner answers.
void CTreeCtrl::ApplyChildren(QTreeWidgetItem* item, int children) const {
    Quietly(item, [&] {
        item->setData(0, kChildrenRole, children);
        // A count of 0 with children present still lets them be reached.
        item->setChildIndicatorPolicy(children != 0 ? QTreeWidgetItem::ShowIndicator
                                                    : QTreeWidgetItem::DontShowIndicatorWhenChildless);
    });
}

HTREEITEM CTreeCtrl::InsertItem(LPCTSTR text, int image, int selected_image, HTREEITEM parent,
                                HTREEITEM after) {
    TVINSERTSTRUCT insert{};
    insert.hParent = parent;
    insert.hInsertAfter = after;
    insert.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    // The structure's text field is not const, but the overload called below only reads it. A null
    // text becomes an empty one.
    insert.item.pszText = const_cast<LPSTR>(text ? text : "");
    insert.item.iImage = image;
    insert.item.iSelectedImage = selected_image;
    return InsertItem(&insert);
}

// Fills a detached item completely and adds it to the parent last, so the view never sees it half
// built. A null parent means the root, like TVI_ROOT. Fields whose mask bit is missing get 0 for
// data and images and no text.
HTREEITEM CTreeCtrl::InsertItem(const TVINSERTSTRUCT* insert) {
    QTreeWidget* t = tree();
    if (!insert || !t) return nullptr;
    const TVITEM& i = insert->item;
    QTreeWidgetItem* parent = (insert->hParent == TVI_ROOT || insert->hParent == nullptr)
                                  ? t->invisibleRootItem()
                                  : Item(insert->hParent);
    auto* item = new TreeItem();
    UINT pending = 0;
    // LPSTR_TEXTCALLBACK is a marker and not an address, so it is compared before anything reads
    // the text.
    if ((i.mask & TVIF_TEXT) && i.pszText == LPSTR_TEXTCALLBACK)
        pending |= TVIF_TEXT;
    else if ((i.mask & TVIF_TEXT) && i.pszText)
        item->setText(0, QString::fromUtf8(i.pszText));
    item->setData(0, kDataRole, QVariant::fromValue<qulonglong>((i.mask & TVIF_PARAM) ? i.lParam : 0));
    const int image = (i.mask & TVIF_IMAGE) ? i.iImage : 0;
    const int selected = (i.mask & TVIF_SELECTEDIMAGE) ? i.iSelectedImage : 0;
    if (image == I_IMAGECALLBACK) pending |= TVIF_IMAGE;
    if (selected == I_IMAGECALLBACK) pending |= TVIF_SELECTEDIMAGE;
    item->setData(0, kImageRole, image);
    item->setData(0, kSelectedImageRole, selected);
    // Only bits named in stateMask count, and of those only the kept ones are stored.
    if (i.mask & TVIF_STATE) item->setData(0, kStateRole, i.state & i.stateMask & kKeptStates);
    if (i.mask & TVIF_CHILDREN) {
        if (i.cChildren == I_CHILDRENCALLBACK) pending |= TVIF_CHILDREN;
        ApplyChildren(item, i.cChildren);
    }
    // Must be stored before the item joins the tree, because the view may read the item as soon as
    // it is there.
    item->setData(0, kCallbackRole, pending);
    // Bold is shown through the item's font, so the stored bit alone would not change how the text
    // looks.
    if (i.mask & TVIF_STATE && i.stateMask & TVIS_BOLD) {
        QFont f = item->font(0);
        f.setBold(i.state & TVIS_BOLD);
        item->setFont(0, f);
    }
    ApplyImages(item);

    int at = parent->childCount();
    if (insert->hInsertAfter == TVI_FIRST) {
        at = 0;
    } else if (insert->hInsertAfter == TVI_SORT) {
        at = 0;
        // Finds the first child whose text sorts after the new one, ignoring case, so equal texts
        // keep their order of insertion. Adding "b" to "A", "B", "C" stops at "C" and gives index
        // 2. The base-class read avoids asking the owner for the text of every sibling.
        while (at < parent->childCount() &&
               QString::compare(parent->child(at)->QTreeWidgetItem::data(0, Qt::DisplayRole).toString(),
                                item->text(0), Qt::CaseInsensitive) <= 0)
            ++at;
    } else if (insert->hInsertAfter != TVI_LAST && insert->hInsertAfter) {
        // An item that is not a child of this parent gives -1, and the new item then stays at the
        // end, where at already points.
        const int after = parent->indexOfChild(Item(insert->hInsertAfter));
        if (after >= 0) at = after + 1;
    }
    parent->insertChild(at, item);
    return Handle(item);
}

// Asks the owner for everything still pending in one notification, whichever value was wanted, and
// stores the answers. Each value is therefore asked once, and again only after SetItem marks it as
// a callback anew.
void CTreeCtrl::FillCallbacks(QTreeWidgetItem* item) const {
    const UINT pending = Pending(item);
    if (!pending) return;
    // Cleared first: the owner's answer may draw or read the item again.
    Quietly(item, [&] { item->setData(0, kCallbackRole, 0u); });
    std::vector<char> text(kTextBuffer, 0);
    // Zeroed, so an image index or child count the owner does not fill in is stored as 0.
    NMTVDISPINFO info{};
    info.hdr.code = TVN_GETDISPINFO;
    info.item.mask = pending | TVIF_HANDLE | TVIF_PARAM;
    info.item.hItem = Handle(item);
    info.item.lParam = static_cast<LPARAM>(item->QTreeWidgetItem::data(0, kDataRole).toULongLong());
    info.item.state = item->QTreeWidgetItem::data(0, kStateRole).toUInt();
    // The owner may write into this buffer or point pszText at a text of its own, so the answer is
    // read through pszText and not from the buffer.
    info.item.pszText = text.data();
    info.item.cchTextMax = kTextBuffer;
    Notify(&info.hdr);
    // The answer may have left the text buffer for one of its own.
    const UINT answered = info.item.mask;
    Quietly(item, [&] {
        // A null or still unanswered text leaves the stored text as it was.
        if ((pending & TVIF_TEXT) && info.item.pszText && info.item.pszText != LPSTR_TEXTCALLBACK)
            item->setText(0, QString::fromUtf8(info.item.pszText));
        if (pending & TVIF_IMAGE) item->setData(0, kImageRole, info.item.iImage);
        if (pending & TVIF_SELECTEDIMAGE) item->setData(0, kSelectedImageRole, info.item.iSelectedImage);
        // The request does not set TVIF_STATE, so finding it here means the owner added state of
        // its own. Only the bits in its stateMask replace stored ones.
        if (answered & TVIF_STATE) {
            const UINT kept = item->QTreeWidgetItem::data(0, kStateRole).toUInt();
            const UINT mask = info.item.stateMask & kKeptStates;
            item->setData(0, kStateRole, (kept & ~mask) | (info.item.state & mask));
        }
    });
    if (pending & TVIF_CHILDREN) ApplyChildren(item, info.item.cChildren);
    if (pending & (TVIF_IMAGE | TVIF_SELECTEDIMAGE) || answered & TVIF_STATE) ApplyImages(item);
    // The view learns of the new values at its next paint and layout.
    if (QTreeWidget* t = item->treeWidget()) {
        // Queued because this may be running inside a paint or layout of the same view, which must
        // finish first. With the widget as context, the call is dropped if the widget dies before
        // it runs.
        QMetaObject::invokeMethod(
            t,
            [t] {
                t->doItemsLayout();
                t->viewport()->update();
            },
            Qt::QueuedConnection);
    }
}

// Fills the fields named in the mask, asking the owner first if one of them is pending. A text
// request without a usable buffer fails, and the fields after the text are then left untouched.
BOOL CTreeCtrl::GetItem(TVITEM* item) const {
    if (!item || !item->hItem || item->hItem == TVI_ROOT || !tree()) return FALSE;
    QTreeWidgetItem* i = Item(item->hItem);
    if (Pending(i) & item->mask) FillCallbacks(i);
    if (item->mask & TVIF_TEXT) {
        if (!item->pszText || item->cchTextMax <= 0) return FALSE;
        const QByteArray text = i->text(0).toUtf8();
        // The buffer size counts bytes including the ending zero: with cchTextMax 4, "Folder"
        // comes back as "Fol".
        const int n = std::min<int>(static_cast<int>(text.size()), item->cchTextMax - 1);
        std::copy_n(text.constData(), n, item->pszText);
        item->pszText[n] = 0;
    }
    if (item->mask & TVIF_IMAGE) item->iImage = i->QTreeWidgetItem::data(0, kImageRole).toInt();
    if (item->mask & TVIF_SELECTEDIMAGE)
        item->iSelectedImage = i->QTreeWidgetItem::data(0, kSelectedImageRole).toInt();
    if (item->mask & TVIF_PARAM) item->lParam = static_cast<LPARAM>(i->data(0, kDataRole).toULongLong());
    // Reports only 1 or 0, not the count that was given.
    if (item->mask & TVIF_CHILDREN) item->cChildren = ItemHasChildren(item->hItem) ? 1 : 0;
    if (item->mask & TVIF_STATE) item->state = GetItemState(item->hItem, item->stateMask);
    return TRUE;
}

// Changes only the fields named in the mask. A callback marker sets the field's pending bit and a
// real value clears it, so an old question cannot later overwrite a value set here.
BOOL CTreeCtrl::SetItem(const TVITEM* item) {
    if (!item || !item->hItem || item->hItem == TVI_ROOT || !tree()) return FALSE;
    QTreeWidgetItem* i = Item(item->hItem);
    UINT pending = Pending(i);
    if (item->mask & TVIF_TEXT) {
        if (item->pszText == LPSTR_TEXTCALLBACK) {
            pending |= TVIF_TEXT;
        } else {
            pending &= ~TVIF_TEXT;
            // A null text empties the item.
            i->setText(0, QString::fromUtf8(item->pszText ? item->pszText : ""));
        }
    }
    if (item->mask & TVIF_IMAGE) {
        pending = item->iImage == I_IMAGECALLBACK ? pending | TVIF_IMAGE : pending & ~TVIF_IMAGE;
        i->setData(0, kImageRole, item->iImage);
    }
    if (item->mask & TVIF_SELECTEDIMAGE) {
        pending = item->iSelectedImage == I_IMAGECALLBACK ? pending | TVIF_SELECTEDIMAGE
                                                          : pending & ~TVIF_SELECTEDIMAGE;
        i->setData(0, kSelectedImageRole, item->iSelectedImage);
    }
    if (item->mask & TVIF_PARAM) i->setData(0, kDataRole, QVariant::fromValue<qulonglong>(item->lParam));
    if (item->mask & TVIF_CHILDREN) {
        pending = item->cChildren == I_CHILDRENCALLBACK ? pending | TVIF_CHILDREN : pending & ~TVIF_CHILDREN;
        ApplyChildren(i, item->cChildren);
    }
    i->setData(0, kCallbackRole, pending);
    // SetItemState rebuilds the icon itself, so the call to ApplyImages below is needed only
    // without a state change.
    if (item->mask & TVIF_STATE) return SetItemState(item->hItem, item->state, item->stateMask);
    ApplyImages(i);
    return TRUE;
}

UINT CTreeCtrl::GetItemState(HTREEITEM h, UINT mask) const {
    QTreeWidget* t = tree();
    if (!h || h == TVI_ROOT || !t) return 0;
    QTreeWidgetItem* i = Item(h);
    UINT state = i->QTreeWidgetItem::data(0, kStateRole).toUInt();
    if (i->isExpanded()) state |= TVIS_EXPANDED;
    // Selected means being the widget's current item, the same notion that SelectItem and
    // GetSelectedItem use.
    if (t->currentItem() == i) state |= TVIS_SELECTED;
    return state & mask;
}

BOOL CTreeCtrl::SetItemState(HTREEITEM h, UINT state, UINT mask) {
    QTreeWidget* t = tree();
    if (!h || h == TVI_ROOT || !t) return FALSE;
    QTreeWidgetItem* i = Item(h);
    const UINT kept = i->QTreeWidgetItem::data(0, kStateRole).toUInt();
    const UINT m = mask & kKeptStates;
    // Bits outside the mask survive: with 0x04 stored, mask 0x10 and state 0x10, the result is
    // 0x14.
    i->setData(0, kStateRole, (kept & ~m) | (state & m));
    if (mask & TVIS_BOLD) {
        QFont f = i->font(0);
        f.setBold(state & TVIS_BOLD);
        i->setFont(0, f);
    }
    if (mask & TVIS_EXPANDED) {
        // A state change, not an expansion: no notification, as the platform's control.
        ++quiet_;
        i->setExpanded(state & TVIS_EXPANDED);
        --quiet_;
    }
    ApplyImages(i);
    return TRUE;
}

// A nonzero count from the owner is enough, even before any child is inserted, so children can be
// added when the item is first opened. Without such a count, or with 0, the real children decide.
BOOL CTreeCtrl::ItemHasChildren(HTREEITEM h) const {
    if (!h || h == TVI_ROOT) return FALSE;
    QTreeWidgetItem* i = Item(h);
    if (Pending(i) & TVIF_CHILDREN) FillCallbacks(i);
    const QVariant count = i->QTreeWidgetItem::data(0, kChildrenRole);
    if (count.isValid() && count.toInt() != 0) return TRUE;
    return i->childCount() > 0;
}

HTREEITEM CTreeCtrl::GetFirstVisibleItem() const {
    QTreeWidget* t = tree();
    // The point is in viewport coordinates, so this is the item at the top left of what is
    // scrolled into view.
    return t ? Handle(t->itemAt(0, 0)) : nullptr;
}

// Fills in the sender and delivers the notification at once, returning the receiver's answer.
// Callers rely on that: OnExpandChanged acts on the result and FillCallbacks reads the changed
// structure.
LRESULT CTreeCtrl::Notify(NMHDR* header) const {
    auto* self = const_cast<CTreeCtrl*>(this);
    header->hwndFrom = m_hWnd;
    header->idFrom = m_hWnd ? static_cast<UINT_PTR>(GetDlgCtrlID()) : 0;
    LRESULT result = 0;
    // Reflection first: the control's own class may take it.
    if (self->OnChildNotify(WM_NOTIFY, header->idFrom, reinterpret_cast<LPARAM>(header), &result))
        return result;
    // Without a window handle there is no parent to reach, so only the control's own class has
    // heard the notification.
    if (!m_hWnd) return 0;
    return hv::ui::SendNotifyToParent(widget(), header);
}

void CTreeCtrl::FillNotifyItem(QTreeWidgetItem* item, TVITEM* tv) const {
    // The structure stays zeroed, so a selection change from or to nothing carries a null hItem on
    // that side.
    if (!item) return;
    tv->mask = TVIF_HANDLE | TVIF_PARAM | TVIF_STATE;
    tv->hItem = Handle(item);
    tv->lParam = static_cast<LPARAM>(item->QTreeWidgetItem::data(0, kDataRole).toULongLong());
    tv->stateMask = ~0u;
    tv->state = m_hWnd ? GetItemState(tv->hItem, ~0u) : 0;
}

// The widget signals only after it has opened or closed the item, so TVN_ITEMEXPANDING goes out
// with the change already made. A nonzero answer is honoured by undoing it, and TVN_ITEMEXPANDED
// is then not sent.
void CTreeCtrl::OnExpandChanged(QTreeWidgetItem* item, bool expanded) {
    if (quiet_ || !item) return;
    NMTREEVIEW nm{};
    nm.hdr.code = TVN_ITEMEXPANDING;
    nm.action = expanded ? TVE_EXPAND : TVE_COLLAPSE;
    FillNotifyItem(item, &nm.itemNew);
    if (Notify(&nm.hdr) != 0) {
        // Undoing raises the opposite signal, which would otherwise be announced as a new
        // expansion or collapse.
        ++quiet_;
        item->setExpanded(!expanded);
        --quiet_;
        return;
    }
    NMTREEVIEW done{};
    done.hdr.code = TVN_ITEMEXPANDED;
    done.action = nm.action;
    FillNotifyItem(item, &done.itemNew);
    Notify(&done.hdr);
}

void CTreeCtrl::OnCurrentChanged(QTreeWidgetItem* now, QTreeWidgetItem* before) {
    if (quiet_) return;
    NMTREEVIEW nm{};
    nm.hdr.code = TVN_SELCHANGED;
    FillNotifyItem(before, &nm.itemOld);
    FillNotifyItem(now, &nm.itemNew);
    Notify(&nm.hdr);
}

// Reports children before their parent, so an owner that frees data per item still has the
// parent's data while it handles the children. It only notifies. The caller removes the items
// afterwards, while their handles and lParam are still valid here.
void CTreeCtrl::NotifyDeleted(QTreeWidgetItem* item, bool include_self) const {
    for (int c = 0; c < item->childCount(); ++c)
        NotifyDeleted(item->child(c), true);
    if (!include_self) return;
    NMTREEVIEW nm{};
    nm.hdr.code = TVN_DELETEITEM;
    nm.itemOld.mask = TVIF_HANDLE | TVIF_PARAM;
    nm.itemOld.hItem = Handle(item);
    nm.itemOld.lParam = static_cast<LPARAM>(item->QTreeWidgetItem::data(0, kDataRole).toULongLong());
    Notify(&nm.hdr);
}

BOOL CTreeCtrl::DeleteItem(HTREEITEM h) {
    if (!h || h == TVI_ROOT) return DeleteAllItems();
    if (!tree()) return FALSE;
    QTreeWidgetItem* i = Item(h);
    NotifyDeleted(i, true);
    // Removing the current item makes the widget choose another one, and quiet_ keeps that from
    // going out as a selection change.
    ++quiet_;
    delete i;
    --quiet_;
    return TRUE;
}

BOOL CTreeCtrl::DeleteAllItems() {
    QTreeWidget* t = tree();
    if (!t) return FALSE;
    // Must come before clear(), which destroys the items the notifications refer to.
    NotifyDeleted(t->invisibleRootItem(), false);
    ++quiet_;
    t->clear();
    --quiet_;
    return TRUE;
}

BOOL CTreeCtrl::SetItemData(HTREEITEM h, DWORD_PTR data) {
    if (!h || h == TVI_ROOT) return FALSE;
    Item(h)->setData(0, kDataRole, QVariant::fromValue<qulonglong>(data));
    return TRUE;
}

DWORD_PTR CTreeCtrl::GetItemData(HTREEITEM h) const {
    return h && h != TVI_ROOT ? DWORD_PTR(Item(h)->QTreeWidgetItem::data(0, kDataRole).toULongLong()) : 0;
}

CString CTreeCtrl::GetItemText(HTREEITEM h) const {
    if (!h || h == TVI_ROOT) return CString();
    // Asks only when the text itself is pending, although FillCallbacks then settles the other
    // open values too.
    if (Pending(Item(h)) & TVIF_TEXT) FillCallbacks(Item(h));
    return CString(Item(h)->text(0).toUtf8().toStdString());
}

BOOL CTreeCtrl::SetItemText(HTREEITEM h, LPCTSTR text) {
    TVITEM item{};
    item.mask = TVIF_TEXT;
    item.hItem = h;
    item.pszText = const_cast<LPSTR>(text);
    return SetItem(&item);
}

BOOL CTreeCtrl::GetItemImage(HTREEITEM h, int& image, int& selected_image) const {
    TVITEM item{};
    item.mask = TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    item.hItem = h;
    // Both references keep their old values when this fails.
    if (!GetItem(&item)) return FALSE;
    image = item.iImage;
    selected_image = item.iSelectedImage;
    return TRUE;
}

BOOL CTreeCtrl::GetItemRect(HTREEITEM h, LPRECT rect, BOOL text_only) const {
    QTreeWidget* t = tree();
    if (!t || !h || h == TVI_ROOT || !rect) return FALSE;
    QRect r = t->visualItemRect(Item(h));
    // The rectangle is empty for an item that is not laid out, such as one under a closed parent.
    if (r.isEmpty()) return FALSE;
    if (text_only) {
        const int icon = t->iconSize().width();
        const int text = t->fontMetrics().horizontalAdvance(Item(h)->text(0));
        // Skips the icon and a gap of 4 pixels. With left 20, an icon 16 wide and a text 50 wide,
        // the result runs from 40 to 94.
        r.setLeft(r.left() + (Item(h)->icon(0).isNull() ? 0 : icon + 4));
        r.setWidth(text + 4);
    }
    // In the client area, which is the viewport's.
    *rect = RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
    return TRUE;
}

HTREEITEM CTreeCtrl::GetRootItem() const {
    QTreeWidget* t = tree();
    return t && t->topLevelItemCount() ? Handle(t->topLevelItem(0)) : nullptr;
}

HTREEITEM CTreeCtrl::GetParentItem(HTREEITEM h) const {
    return h && h != TVI_ROOT ? Handle(Item(h)->parent()) : nullptr;
}

HTREEITEM CTreeCtrl::GetChildItem(HTREEITEM h) const {
    // A null handle asks for the first top-level item, the same answer as for TVI_ROOT.
    if (!h) return GetRootItem();
    QTreeWidgetItem* i = ItemOrRoot(h);
    return i && i->childCount() ? Handle(i->child(0)) : nullptr;
}

HTREEITEM CTreeCtrl::GetNextSiblingItem(HTREEITEM h) const {
    if (!h || h == TVI_ROOT) return nullptr;
    QTreeWidgetItem* i = Item(h);
    // parent() is null for a top-level item, whose siblings must be looked up through the tree
    // instead.
    if (QTreeWidgetItem* p = i->parent()) {
        int at = p->indexOfChild(i);
        return at + 1 < p->childCount() ? Handle(p->child(at + 1)) : nullptr;
    }
    QTreeWidget* t = i->treeWidget();
    int at = t ? t->indexOfTopLevelItem(i) : -1;
    return t && at >= 0 && at + 1 < t->topLevelItemCount() ? Handle(t->topLevelItem(at + 1)) : nullptr;
}

HTREEITEM CTreeCtrl::GetSelectedItem() const {
    QTreeWidget* t = tree();
    return t ? Handle(t->currentItem()) : nullptr;
}

BOOL CTreeCtrl::SelectItem(HTREEITEM h) {
    QTreeWidget* t = tree();
    if (!t || h == TVI_ROOT) return FALSE;
    // A null handle clears the current item. quiet_ is not raised, so a real change is reported as
    // TVN_SELCHANGED.
    t->setCurrentItem(h ? Item(h) : nullptr);
    if (h) t->scrollToItem(Item(h));
    return TRUE;
}

// These changes are announced through OnExpandChanged, unlike those of SetItemState. TRUE means
// the request was carried out, even if the owner's answer then reversed it.
BOOL CTreeCtrl::Expand(HTREEITEM h, UINT code) {
    if (!h || h == TVI_ROOT || !tree()) return FALSE;
    QTreeWidgetItem* i = Item(h);
    // The low two bits hold the action, and any flags above them are ignored.
    switch (code & 0x3) {
    case TVE_EXPAND:
        i->setExpanded(true);
        break;
    case TVE_COLLAPSE:
        i->setExpanded(false);
        break;
    case TVE_TOGGLE:
        i->setExpanded(!i->isExpanded());
        break;
    default:
        return FALSE;
    }
    return TRUE;
}

BOOL CTreeCtrl::EnsureVisible(HTREEITEM h) {
    QTreeWidget* t = tree();
    if (!t || !h || h == TVI_ROOT) return FALSE;
    // Opens the item's parents (each one heard as an expansion) and scrolls to it.
    std::vector<QTreeWidgetItem*> parents;
    for (QTreeWidgetItem* p = Item(h)->parent(); p; p = p->parent())
        parents.push_back(p);
    // The list was gathered from the inside out, so it is walked backwards. For c inside b inside
    // a it holds b, a, and opens a before b.
    for (auto p = parents.rbegin(); p != parents.rend(); ++p)
        if (!(*p)->isExpanded()) (*p)->setExpanded(true);
    t->scrollToItem(Item(h));
    return TRUE;
}

// Sorts one level only: grandchildren move along with their parents in unchanged order. less must
// be a strict ordering, as std::stable_sort requires, and children it treats as equal keep their
// places.
void CTreeCtrl::SortChildrenBy(QTreeWidgetItem* parent,
                               const std::function<bool(QTreeWidgetItem*, QTreeWidgetItem*)>& less) {
    QTreeWidget* t = tree();
    // Taking the children out forgets their open state and the caret: both come back.
    QTreeWidgetItem* current = t ? t->currentItem() : nullptr;
    std::vector<QTreeWidgetItem*> open;
    std::vector<QTreeWidgetItem*> stack;
    for (int c = 0; c < parent->childCount(); ++c)
        stack.push_back(parent->child(c));
    // Looks at all descendants, not just the direct children, because each open item further down
    // loses its state as well. An explicit stack replaces recursion.
    while (!stack.empty()) {
        QTreeWidgetItem* i = stack.back();
        stack.pop_back();
        if (i->isExpanded()) open.push_back(i);
        for (int c = 0; c < i->childCount(); ++c)
            stack.push_back(i->child(c));
    }
    // Covers the removal, the reopening and the return of the current item, so the owner hears
    // nothing of a mere reordering.
    ++quiet_;
    QList<QTreeWidgetItem*> children = parent->takeChildren();
    std::stable_sort(children.begin(), children.end(), less);
    parent->addChildren(children);
    for (QTreeWidgetItem* i : open)
        i->setExpanded(true);
    if (t && current && t->currentItem() != current) t->setCurrentItem(current);
    --quiet_;
}

BOOL CTreeCtrl::SortChildren(HTREEITEM h) {
    if (!h || !tree()) return FALSE;
    // The platform's tree sorts its children by text without regard to case.
    SortChildrenBy(ItemOrRoot(h), [](QTreeWidgetItem* a, QTreeWidgetItem* b) {
        return QString::compare(a->text(0), b->text(0), Qt::CaseInsensitive) < 0;
    });
    return TRUE;
}

BOOL CTreeCtrl::SortChildrenCB(const TVSORTCB* sort) {
    if (!sort || !sort->lpfnCompare || !tree()) return FALSE;
    // A null parent means the root here, whereas SortChildren refuses a null handle.
    QTreeWidgetItem* parent = sort->hParent ? ItemOrRoot(sort->hParent) : tree()->invisibleRootItem();
    SortChildrenBy(parent, [sort](QTreeWidgetItem* a, QTreeWidgetItem* b) {
        const auto pa = static_cast<LPARAM>(a->QTreeWidgetItem::data(0, kDataRole).toULongLong());
        const auto pb = static_cast<LPARAM>(b->QTreeWidgetItem::data(0, kDataRole).toULongLong());
        // The owner compares the two lParam values, not the items. A negative answer puts the
        // first one ahead, and sort is used only during this call.
        return sort->lpfnCompare(pa, pb, sort->lParam) < 0;
    });
    return TRUE;
}

// Counts every item at every level, including those under closed parents, by visiting the whole
// tree. The cost grows with the number of items.
UINT CTreeCtrl::GetCount() const {
    QTreeWidget* t = tree();
    if (!t) return 0;
    UINT n = 0;
    std::vector<QTreeWidgetItem*> stack;
    for (int i = 0; i < t->topLevelItemCount(); ++i)
        stack.push_back(t->topLevelItem(i));
    while (!stack.empty()) {
        QTreeWidgetItem* i = stack.back();
        stack.pop_back();
        ++n;
        for (int c = 0; c < i->childCount(); ++c)
            stack.push_back(i->child(c));
    }
    return n;
}

void CTreeCtrl::SetRedraw(BOOL redraw) {
    // Qt repaints the widget by itself when updates are turned back on. This is a plain switch and
    // not a counter, so one TRUE ends several FALSE calls.
    if (QTreeWidget* t = tree()) t->setUpdatesEnabled(redraw);
}
