// A report list whose rows hold only an item pointer and whose texts are made when the view
// asks for them, so lists of tens of thousands of files fill at once. It stands in place of
// a template's list control. GUI thread only.
#pragma once

#include "platform/ui/wnd.h"

#include <functional>
#include <string>
#include <vector>

class VirtualListModel;
class QObject;
class QTreeView;

class CVirtualList : public CWnd {
public:
    struct Column {
        std::string heading;
        int width;
        bool rightAligned;
    };
    // The text of column `column` for an item.
    using TextSource = std::function<std::string(const void* item, int column)>;

    CVirtualList();
    ~CVirtualList() override;

    QWidget* CreateControlWidget(QWidget* parent) override;
    void SetColumns(const std::vector<Column>& columns);
    void SetTextSource(TextSource source);

    int GetItemCount() const;
    const void* GetItem(int row) const;
    std::string GetItemText(int row, int column) const;
    void AppendItems(const std::vector<const void*>& items);
    void DeleteAllItems();
    QTreeView* view() const;

private:
    VirtualListModel* model_ = nullptr;
    QTreeView* view_ = nullptr;
    QObject* fitter_ = nullptr; // fits the columns to the list's width; owned by the view
};
