// A report list that keeps a copy of every row's texts so that a click on a column heading
// sorts the rows by that column (as numbers, dates DD/MM/YYYY or text), with a sort arrow
// drawn in the heading, and that saves and restores its column widths in the profile
// section "ListCtrls" under its control id.
#pragma once

#include "platform/ui/archive.h"
#include "shared/lists/list_ctrl.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace hv::lists {

// Orders two cell texts for sorting: -1, 0 or 1. Each text is a number (only digits; the
// empty text counts as 0), a date (DD/MM/YYYY) or text; numbers sort before dates and
// dates before texts, numbers by value (any length), dates by year, month and day, texts
// by the locale's collation. Always a strict weak order.
int CompareSortTexts(const std::string& s, const std::string& t);

// Where the lists keep their column widths: the section of the current user's profile key
// "Software\Pellory\Halvorn\1.0" (a subkey of it), one binary value per list, named by the
// list's control id.
inline constexpr const char* kColumnStateProfileKey = "Software\\Pellory\\Halvorn\\1.0";
inline constexpr const char* kColumnStateSection = "ListCtrls";

} // namespace hv::lists

// The heading of the sorted column shows an arrow: up for ascending, down for descending.
class CSortArrowHeader : public CHeaderCtrl {
public:
    ~CSortArrowHeader() override = default;
    void SetSortImage(int column, BOOL ascending);
    int GetSortColumn() const { return m_nSortColumn; }
    BOOL IsAscending() const { return m_bAscending; }
    // Heading count and widths as 16-bit numbers; loading applies them only when the count
    // matches the current headings.
    virtual void Serialize(CArchive& ar);
    void DrawItem(LPDRAWITEMSTRUCT dis) override;

protected:
    int m_nSortColumn = -1;
    BOOL m_bAscending = TRUE;
};

class CSortListCtrl : public CListCtrl {
public:
    CSortListCtrl() = default;
    ~CSortListCtrl() override;

    // While TRUE, column clicks do not sort and the plain header stays in place.
    BOOL m_bNoSort = TRUE;

    void PreSubclassWindow() override;
    BOOL OnChildNotify(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;
    void OnDestroy() override;
    void PostNcDestroy() override;

    BOOL SetHeadings(UINT string_id);
    // "Heading,width;Heading,width..."; FALSE when a column cannot be inserted.
    BOOL SetHeadings(const CString& spec);
    // One text per column (exactly the column count); the new row's index or -1.
    int AddItem(const char* text, ...);
    BOOL DeleteItem(int row);
    BOOL DeleteAllItems();
    BOOL SetItemText(int row, int column, LPCTSTR text);
    // The row's own value, kept in its record: FALSE (and -1 when read) for a row outside
    // the list or a row without texts.
    BOOL SetItemData(int row, DWORD data);
    DWORD GetItemData(int row) const;
    // Gives the row a record with these texts (padded or cut to the column count).
    BOOL AttachRowTexts(int row, const std::vector<std::string>& texts);
    const std::vector<std::string>* GetRowTexts(int row) const;
    void Sort(int column, BOOL ascending);
    BOOL LoadColumnState();
    BOOL SaveColumnState();

    int GetSortColumn() const { return m_nSortColumn; }
    BOOL IsSortAscending() const { return m_bAscending; }
    int GetColumnCount() const { return m_nColumnCount; }
    CSortArrowHeader& GetSortHeader() { return m_header; }

protected:
    struct RowRecord {
        std::vector<std::string> texts;
        DWORD data = 0;
    };
    static int CompareRows(LPARAM a, LPARAM b, LPARAM self);
    RowRecord* RecordOf(int row) const;
    CSortArrowHeader* StateHeader(CSortArrowHeader& fallback);
    void FreeRecord(int row);
    void FreeAllRecords();

    CSortArrowHeader m_header;
    int m_nColumnCount = 0;
    int m_nSortColumn = -1;
    BOOL m_bAscending = TRUE;

private:
    std::unordered_map<RowRecord*, std::unique_ptr<RowRecord>> records_;
};
