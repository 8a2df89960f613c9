// The widgets behind CListCtrl and CHeaderCtrl: a tree widget without decoration whose rows
// a list object may draw, and a header view whose painting and mouse its header object
// may take over. Internal to the lists library.
#pragma once

#include <QHeaderView>
#include <QTreeWidget>

#include <set>

class CListCtrl;
class CHeaderCtrl;

namespace hv::lists {

// Item roles of a row (column 0) and of the header item.
enum : int {
    kRoleData = Qt::UserRole,       // item data (quint64)
    kRoleState = Qt::UserRole + 1,  // state bits other than selection and focus
    kRoleImage = Qt::UserRole + 2,  // small-icon index
    kRoleFormat = Qt::UserRole + 3, // header item: format bits
    kRoleBitmap = Qt::UserRole + 4, // header item: bitmap handle
    kRoleHeaderImage = Qt::UserRole + 5,
};

// The justification a column's cells are drawn with (LVCFMT_LEFT, _RIGHT or _CENTER): the
// column's own, except for the leftmost column, which is always left.
int CellFormat(const QTreeWidget* tree, int column);

class HeaderView : public QHeaderView {
public:
    explicit HeaderView(QWidget* parent);
    CHeaderCtrl* Control() const;
    // Item rectangle of a logical index in the header's client coordinates.
    QRect SectionRect(int logical) const;

protected:
    void paintEvent(QPaintEvent* e) override;
    void paintSection(QPainter* painter, const QRect& rect, int logical) const override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
};

class ListView : public QTreeWidget {
public:
    ListView(QWidget* parent, CListCtrl* owner);
    CListCtrl* Owner() const { return owner_; }
    void Release() { owner_ = nullptr; }
    HeaderView* Header() const { return static_cast<HeaderView*>(header()); }
    int RowHeight() const;
    using QTreeWidget::indexFromItem;
    using QTreeWidget::itemFromIndex;
    // Widens the columns of these cells (rows < 0: the headings) that are too narrow for
    // their text, unless the user has sized the column.
    void FitColumns(int first_row, int last_row, int first_column, int last_column);

protected:
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                 const QModelIndex& index) const override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;

private:
    CListCtrl* owner_;
    std::set<int> user_sized_;
};

} // namespace hv::lists
