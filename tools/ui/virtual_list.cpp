#include "tools/ui/virtual_list.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QTreeView>

class VirtualListModel : public QAbstractTableModel {
public:
    explicit VirtualListModel(QObject* parent) : QAbstractTableModel(parent) {}

    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows.size());
    }
    int columnCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : static_cast<int>(columns.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= static_cast<int>(rows.size())) return {};
        if (role == Qt::DisplayRole && text)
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
        if (items.empty()) return;
        const int first = static_cast<int>(rows.size());
        beginInsertRows({}, first, first + static_cast<int>(items.size()) - 1);
        rows.insert(rows.end(), items.begin(), items.end());
        endInsertRows();
    }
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
    CVirtualList::TextSource text;
};

CVirtualList::CVirtualList() = default;
CVirtualList::~CVirtualList() = default;

QWidget* CVirtualList::CreateControlWidget(QWidget* parent) {
    view_ = new QTreeView(parent);
    model_ = new VirtualListModel(view_);
    view_->setModel(model_);
    view_->setRootIsDecorated(false);
    view_->setUniformRowHeights(true);
    view_->setItemsExpandable(false);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->header()->setStretchLastSection(false);
    return view_;
}

void CVirtualList::SetColumns(const std::vector<Column>& columns) {
    if (!model_) return;
    model_->SetColumns(columns);
    for (size_t i = 0; i < columns.size(); ++i)
        view_->setColumnWidth(static_cast<int>(i), columns[i].width);
}

void CVirtualList::SetTextSource(TextSource source) {
    if (model_) model_->text = std::move(source);
}

int CVirtualList::GetItemCount() const {
    return model_ ? static_cast<int>(model_->rows.size()) : 0;
}

const void* CVirtualList::GetItem(int row) const {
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
