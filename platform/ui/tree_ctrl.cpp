#include "platform/ui/tree_ctrl.h"

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QTreeWidget>

#include <algorithm>

namespace {
constexpr int kDataRole = Qt::UserRole + 1;
constexpr int kImageRole = Qt::UserRole + 2;
constexpr int kSelectedImageRole = Qt::UserRole + 3;
} // namespace

QTreeWidget* CTreeCtrl::tree() const {
    return qobject_cast<QTreeWidget*>(widget());
}

CImageList* CTreeCtrl::SetImageList(CImageList* list, int) {
    CImageList* old = images_;
    images_ = list;
    if (QTreeWidget* t = tree(); t && list) {
        SIZE s = list->GetIconSize();
        t->setIconSize(QSize(s.cx, s.cy));
    }
    return old;
}

void CTreeCtrl::ApplyImages(QTreeWidgetItem* item, int image, int selected_image) const {
    item->setData(0, kImageRole, image);
    item->setData(0, kSelectedImageRole, selected_image);
    if (!images_) return;
    QIcon icon;
    if (const QImage* n = images_->Image(image)) icon.addPixmap(QPixmap::fromImage(*n), QIcon::Normal);
    if (const QImage* s = images_->Image(selected_image))
        icon.addPixmap(QPixmap::fromImage(*s), QIcon::Selected);
    item->setIcon(0, icon);
}

HTREEITEM CTreeCtrl::InsertItem(LPCTSTR text, int image, int selected_image, HTREEITEM parent,
                                HTREEITEM after) {
    QTreeWidget* t = tree();
    if (!t) return nullptr;
    auto* item = new QTreeWidgetItem(QStringList{QString::fromUtf8(text ? text : "")});
    item->setData(0, kDataRole, QVariant::fromValue<qulonglong>(0));
    ApplyImages(item, image, selected_image);
    if (parent == TVI_ROOT || parent == nullptr) {
        if (after == TVI_FIRST)
            t->insertTopLevelItem(0, item);
        else
            t->addTopLevelItem(item);
    } else {
        QTreeWidgetItem* p = Item(parent);
        if (after == TVI_FIRST)
            p->insertChild(0, item);
        else
            p->addChild(item);
    }
    return Handle(item);
}

HTREEITEM CTreeCtrl::InsertItem(const TVINSERTSTRUCT* insert) {
    if (!insert) return nullptr;
    const TVITEM& i = insert->item;
    const int image = (i.mask & TVIF_IMAGE) ? i.iImage : 0;
    const int selected = (i.mask & TVIF_SELECTEDIMAGE) ? i.iSelectedImage : 0;
    HTREEITEM h = InsertItem((i.mask & TVIF_TEXT) ? i.pszText : "", image, selected, insert->hParent,
                             insert->hInsertAfter);
    if (h && (i.mask & TVIF_PARAM)) SetItemData(h, static_cast<DWORD_PTR>(i.lParam));
    return h;
}

BOOL CTreeCtrl::GetItem(TVITEM* item) const {
    if (!item || !item->hItem || item->hItem == TVI_ROOT || !tree()) return FALSE;
    QTreeWidgetItem* i = Item(item->hItem);
    if (item->mask & TVIF_TEXT) {
        if (!item->pszText || item->cchTextMax <= 0) return FALSE;
        const QByteArray text = i->text(0).toUtf8();
        const int n = std::min<int>(static_cast<int>(text.size()), item->cchTextMax - 1);
        std::copy_n(text.constData(), n, item->pszText);
        item->pszText[n] = 0;
    }
    if (item->mask & TVIF_IMAGE) item->iImage = i->data(0, kImageRole).toInt();
    if (item->mask & TVIF_SELECTEDIMAGE) item->iSelectedImage = i->data(0, kSelectedImageRole).toInt();
    if (item->mask & TVIF_PARAM) item->lParam = static_cast<LPARAM>(i->data(0, kDataRole).toULongLong());
    if (item->mask & TVIF_CHILDREN) item->cChildren = i->childCount() > 0 ? 1 : 0;
    return TRUE;
}

HTREEITEM CTreeCtrl::GetFirstVisibleItem() const {
    QTreeWidget* t = tree();
    return t ? Handle(t->itemAt(0, 0)) : nullptr;
}

BOOL CTreeCtrl::DeleteItem(HTREEITEM h) {
    if (!h || !tree()) return FALSE;
    delete Item(h);
    return TRUE;
}

BOOL CTreeCtrl::DeleteAllItems() {
    if (!tree()) return FALSE;
    tree()->clear();
    return TRUE;
}

BOOL CTreeCtrl::SetItemData(HTREEITEM h, DWORD_PTR data) {
    if (!h) return FALSE;
    Item(h)->setData(0, kDataRole, QVariant::fromValue<qulonglong>(data));
    return TRUE;
}

DWORD_PTR CTreeCtrl::GetItemData(HTREEITEM h) const {
    return h ? DWORD_PTR(Item(h)->data(0, kDataRole).toULongLong()) : 0;
}

CString CTreeCtrl::GetItemText(HTREEITEM h) const {
    return h ? CString(Item(h)->text(0).toUtf8().toStdString()) : CString();
}

BOOL CTreeCtrl::GetItemImage(HTREEITEM h, int& image, int& selected_image) const {
    if (!h) return FALSE;
    image = Item(h)->data(0, kImageRole).toInt();
    selected_image = Item(h)->data(0, kSelectedImageRole).toInt();
    return TRUE;
}

HTREEITEM CTreeCtrl::GetRootItem() const {
    QTreeWidget* t = tree();
    return t && t->topLevelItemCount() ? Handle(t->topLevelItem(0)) : nullptr;
}

HTREEITEM CTreeCtrl::GetParentItem(HTREEITEM h) const {
    return h ? Handle(Item(h)->parent()) : nullptr;
}

HTREEITEM CTreeCtrl::GetChildItem(HTREEITEM h) const {
    if (!h) return GetRootItem();
    QTreeWidgetItem* i = Item(h);
    return i->childCount() ? Handle(i->child(0)) : nullptr;
}

HTREEITEM CTreeCtrl::GetNextSiblingItem(HTREEITEM h) const {
    if (!h) return nullptr;
    QTreeWidgetItem* i = Item(h);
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
    if (!t) return FALSE;
    t->setCurrentItem(h ? Item(h) : nullptr);
    return TRUE;
}

BOOL CTreeCtrl::Expand(HTREEITEM h, UINT) {
    if (!h) return FALSE;
    Item(h)->setExpanded(true);
    return TRUE;
}

BOOL CTreeCtrl::SortChildren(HTREEITEM h) {
    if (!h) return FALSE;
    // The platform's tree sorts its children by text without regard to case.
    QTreeWidgetItem* p = Item(h);
    QList<QTreeWidgetItem*> children = p->takeChildren();
    std::stable_sort(children.begin(), children.end(), [](QTreeWidgetItem* a, QTreeWidgetItem* b) {
        return QString::compare(a->text(0), b->text(0), Qt::CaseInsensitive) < 0;
    });
    p->addChildren(children);
    return TRUE;
}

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
