// The "key data" table of the wizard pages: up to four columns handed over as parallel
// lists of texts, a small icon and a state mark (check or status) per row, built in one
// call. GUI thread only; workers update the marks through Post / PostItemMark.
#pragma once

#include "resources/HVRes/hvres_ids.h"
#include "shared/lists/row_list_ctrl.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class CKeyDataList : public CRowListCtrl {
public:
    CKeyDataList() = default;
    ~CKeyDataList() override;

    // More than four headings: the message "Too many column headings" and no change.
    void SetHeadings(const std::vector<std::string>& headings);
    void SetColumnData(int column, const std::vector<std::string>& texts);
    void SetRowImages(const std::vector<UINT>& images);
    void SetRowFlags(const std::vector<UINT>& flags);
    // Image lists and columns on the first call, then the rows from index 0.
    BOOL BuildList();
    // Adds the rows after the existing ones.
    BOOL AppendRows();
    // State image 4 when otherA or otherB, else 2 when marked, else 1; row -1 only
    // remembers the row.
    void SetItemMark(int row, BOOL marked, BOOL otherA = FALSE, BOOL otherB = FALSE);
    int GetFirstSelected() const;
    void GetSelectedRows(std::vector<DWORD>& rows) const;
    int InsertColumn(int index, UINT heading_id, int format, int width, int sub_item);
    using CRowListCtrl::InsertColumn;
    void AutoSizeColumns();

    // Names other parts of the suite call these by.
    void Fill(int row, BOOL marked, BOOL otherA = FALSE, BOOL otherB = FALSE) {
        SetItemMark(row, marked, otherA, otherB);
    }
    void SetRowData(const std::vector<UINT>& images) { SetRowImages(images); }
    BOOL InitImageLists() { return BuildList(); }

    // From any thread: runs `work` on the GUI thread while this list's window still exists.
    void Post(std::function<void(CKeyDataList&)> work);
    void PostItemMark(int row, BOOL marked, BOOL otherA = FALSE, BOOL otherB = FALSE);

    int GetMarkedRow() const { return m_nMarkedRow; }
    BOOL IsBuilt() const { return m_bBuilt; }
    const std::vector<UINT>& GetRowFlags() const { return m_RowFlags; }
    const std::vector<std::string>& GetHeadings() const { return m_Headings; }
    CImageList* GetSmallImages() const { return m_pSmallImages.get(); }
    CImageList* GetStateImages() { return &m_StateImages; }

private:
    BOOL CreateColumns();
    BOOL FillRows(int first_row);

    std::vector<std::string> m_ColumnData[4];
    std::vector<UINT> m_RowImages;
    std::vector<UINT> m_RowFlags;
    std::unique_ptr<CImageList> m_pSmallImages;
    CImageList m_StateImages;
    std::vector<std::string> m_Headings;
    int m_nMarkedRow = -1;
    BOOL m_bBuilt = FALSE;
};
