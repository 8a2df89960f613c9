/*
 * Shows rows of bare item pointers in a QTreeView and turns them into text through a callback when
 * the view asks for a cell. CVirtualList creates the view and its model and passes its calls on to
 * the model, whose rows and columns are the shared state; the column fitter reads those same
 * columns through a pointer. CreateControlWidget has to come first: until then the setters and
 * appends do nothing and the getters give zero, null or empty text.
 */
#include "tools/ui/virtual_list.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QTreeView>

#include <algorithm>
#include <set>

class VirtualListModel : public QAbstractTableModel {
public:
    explicit VirtualListModel(QObject* parent) : QAbstractTableModel(parent) {}

    // The table is flat: a valid parent has no children, which keeps the tree view from looking
    // for rows below a row.
    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows.size());
    }
    int columnCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : static_cast<int>(columns.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        // Nothing is cached: each request calls the text source again with the stored pointer, so
        // an item has to stay alive as long as its row is in the list.
        if (!index.isValid() || index.row() >= static_cast<int>(rows.size())) return {};
        // A text too long for its column shows whole as the row's tip.
        if ((role == Qt::DisplayRole || role == Qt::ToolTipRole) && text)
            return QString::fromStdString(text(rows[static_cast<size_t>(index.row())], index.column()));
        if (role == Qt::TextAlignmentRole)
            return static_cast<int>((columns[static_cast<size_t>(index.column())].rightAligned ? Qt::AlignRight
                                                                                              : Qt::AlignLeft) |
                                    Qt::AlignVCenter);
        return {};
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || section < 0 || section >= static_cast<int>(columns.size())) return {};
        const CVirtualList::Column& c = columns[static_cast<size_t>(section)];
        if (role == Qt::DisplayRole) return QString::fromStdString(c.heading);
        if (role == Qt::TextAlignmentRole)
            return static_cast<int>((c.rightAligned ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
        return {};
    }
    void Append(const std::vector<const void*>& items) {
        // An empty append would announce a range that ends before it starts, which beginInsertRows
        // does not accept.
        if (items.empty()) return;
        const int first = static_cast<int>(rows.size());
        // The last row is inclusive: three items added to five rows are announced as rows 5 to 7.
        beginInsertRows({}, first, first + static_cast<int>(items.size()) - 1);
        rows.insert(rows.end(), items.begin(), items.end());
        endInsertRows();
    }
    // Drops the pointers alone; the items they point to stay with whoever made them.
    void Clear() {
        beginResetModel();
        rows.clear();
        endResetModel();
    }
    void SetColumns(const std::vector<CVirtualList::Column>& c) {
        beginResetModel();
        columns = c;
        endResetModel();
    }

    std::vector<const void*> rows;
    std::vector<CVirtualList::Column> columns;
    // Empty until SetTextSource is called, and cells have no text until then.
    CVirtualList::TextSource text;
};

namespace {
// The widths the dialog gives its columns add up to more than the list is wide at the
// desktop's font: the number columns (sizes) would sit past the right edge. Until the user
// sizes a column, the number columns keep their width (their heading whole) and the name
// columns share what is left in the ratio of their given widths.
class ColumnFitter : public QObject {
public:
    ColumnFitter(QTreeView* view, const std::vector<CVirtualList::Column>* columns)
        : QObject(view), view_(view), columns_(columns) {
        view->viewport()->installEventFilter(this);
        // A resize counts as the user's only with the left button down over the header and no Fit
        // in progress, so widths set by code do not switch the fitting off.
        connect(view->header(), &QHeaderView::sectionResized, this, [this](int logical, int, int) {
            if (!fitting_ && view_->header()->underMouse() && (QApplication::mouseButtons() & Qt::LeftButton))
                user_sized_.insert(logical);
        });
    }
    // With 500 pixels of room, an 80 pixel number column and name columns given 300 and 100, 420
    // pixels are left and the names get 420 * 300 / 400 = 315 and 105, unless a heading needs
    // more.
    void Fit() {
        const int room = view_->viewport()->width();
        if (room <= 0 || !user_sized_.empty()) return;
        const QFontMetrics header_fm(view_->header()->font());
        int fixed = 0, named = 0;
        std::vector<int> widths(columns_->size());
        for (size_t i = 0; i < columns_->size(); ++i) {
            const CVirtualList::Column& c = (*columns_)[i];
            if (c.rightAligned) {
                const int heading = header_fm.horizontalAdvance(QString::fromStdString(c.heading)) + 16;
                widths[i] = std::max(c.width, heading);
                fixed += widths[i];
            } else {
                named += c.width;
            }
        }
        // Without a name column of positive width there is nothing to share out, and the division
        // below would be by zero.
        if (named <= 0) return;
        // May be negative when the number columns alone overfill the view; each name column then
        // falls back to the width of its heading plus 16.
        const int left = room - fixed;
        // setColumnWidth sends sectionResized at once, so the flag has to be up during the loop.
        fitting_ = true;
        for (size_t i = 0; i < columns_->size(); ++i) {
            const CVirtualList::Column& c = (*columns_)[i];
            if (!c.rightAligned) {
                const int least = header_fm.horizontalAdvance(QString::fromStdString(c.heading)) + 16;
                widths[i] = std::max(least, left * c.width / named);
            }
            view_->setColumnWidth(static_cast<int>(i), widths[i]);
        }
        fitting_ = false;
    }

protected:
    // Returning false lets the viewport handle the resize itself as well.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == view_->viewport() && event->type() == QEvent::Resize) Fit();
        return false;
    }

private:
    QTreeView* view_;
    const std::vector<CVirtualList::Column>* columns_;
    // Logical column indexes. Nothing is taken out again, so one entry ends the fitting for this
    // view.
    std::set<int> user_sized_;
    bool fitting_ = false;
};
} // namespace

CVirtualList::CVirtualList() = default;
CVirtualList::~CVirtualList() = default;

QWidget* CVirtualList::CreateControlWidget(QWidget* parent) {
    view_ = new QTreeView(parent);
    // The model is a child of the view and goes away with it.
    model_ = new VirtualListModel(view_);
    view_->setModel(model_);
    view_->setRootIsDecorated(false);
    // Lets the view take one row's height for the whole list instead of measuring every row, which
    // matters with very long lists.
    view_->setUniformRowHeights(true);
    view_->setItemsExpandable(false);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->header()->setStretchLastSection(false);
    // A path too long for its column gives way at its start: the file's name and the folders
    // nearest it stay in sight.
    view_->setTextElideMode(Qt::ElideLeft);
    return view_;
}

// The given widths are set first and stay in force where Fit returns early, as when the view has
// no width yet or the user has sized a column.
void CVirtualList::SetColumns(const std::vector<Column>& columns) {
    if (!model_) return;
    model_->SetColumns(columns);
    for (size_t i = 0; i < columns.size(); ++i)
        view_->setColumnWidth(static_cast<int>(i), columns[i].width);
    // Made once, since a second fitter would filter the same viewport twice. SetColumns assigns
    // into the model's vector in place, so the address kept here stays good.
    if (!fitter_) fitter_ = new ColumnFitter(view_, &model_->columns);
    static_cast<ColumnFitter*>(fitter_)->Fit();
}

void CVirtualList::SetTextSource(TextSource source) {
    if (model_) model_->text = std::move(source);
}

int CVirtualList::GetItemCount() const {
    return model_ ? static_cast<int>(model_->rows.size()) : 0;
}

const void* CVirtualList::GetItem(int row) const {
    // A row outside the list gives null, and GetItemText relies on that for its empty text.
    return model_ && row >= 0 && row < GetItemCount() ? model_->rows[static_cast<size_t>(row)] : nullptr;
}

std::string CVirtualList::GetItemText(int row, int column) const {
    const void* item = GetItem(row);
    return item && model_->text ? model_->text(item, column) : std::string();
}

void CVirtualList::AppendItems(const std::vector<const void*>& items) {
    if (model_) model_->Append(items);
}

void CVirtualList::DeleteAllItems() {
    if (model_) model_->Clear();
}

QTreeView* CVirtualList::view() const {
    return view_;
}
