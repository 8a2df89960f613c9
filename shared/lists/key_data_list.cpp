/*
 * Fills a report list from parallel column texts that the setters store beforehand. BuildList sets
 * up the image lists and columns until that has succeeded once, then FillRows inserts a row for
 * each text of column 0. AppendRows reuses FillRows for further rows and needs a successful column
 * setup first. Marks change later through SetItemMark, called directly on the GUI thread or queued
 * by Post, which drops the work if the window is gone.
 */
#include "shared/lists/key_data_list.h"

#include "platform/ui/app.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/resources.h"

#include <QImage>
#include <QPointer>
#include <QTreeWidget>

CKeyDataList::~CKeyDataList() = default;

void CKeyDataList::SetHeadings(const std::vector<std::string>& headings) {
    // Four is also the size of m_ColumnData, which FillRows indexes by heading number.
    if (headings.size() > 4) {
        AfxMessageBox("Too many column headings", MB_OK);
        return;
    }
    m_Headings = headings;
}

void CKeyDataList::SetColumnData(int column, const std::vector<std::string>& texts) {
    if (column < 0 || column > 3) return;
    m_ColumnData[column] = texts;
}

void CKeyDataList::SetRowImages(const std::vector<UINT>& images) {
    m_RowImages = images;
}
void CKeyDataList::SetRowFlags(const std::vector<UINT>& flags) {
    m_RowFlags = flags;
}

BOOL CKeyDataList::BuildList() {
    if (!m_bBuilt) {
        // Both strips come from the resource library; without it the rows show no icons
        // and no marks, and the list works all the same.
        m_pSmallImages = std::make_unique<CImageList>();
        m_pSmallImages->Create(16, 16, ILC_COLOR32 | ILC_MASK, 3, 3);
        if (HBITMAP bmp = ::LoadBitmap(nullptr, IDB_KEYDATA_ICONS)) {
            // The strip is cut into 16-pixel squares and a narrower rest is left out, so 50 pixels
            // give 3 icons. The squares are copied before the bitmap is deleted.
            if (const QImage* img = hv::ui::ImageOfBitmap(bmp))
                for (int x = 0; x + 16 <= img->width(); x += 16)
                    m_pSmallImages->Add(img->copy(x, 0, 16, 16));
            DeleteObject(bmp);
        }
        SetImageList(m_pSmallImages.get(), LVSIL_SMALL);
        if (!m_StateImages.IsCreated()) m_StateImages.Create(IDB_KEYDATA_MARKS, 16, 1, RGB(0, 0, 0));
        SetImageList(m_StateImages.IsCreated() ? &m_StateImages : nullptr, LVSIL_STATE);
        m_bBuilt = CreateColumns();
        if (!m_bBuilt) return FALSE;
    }
    return FillRows(0);
}

// The setters must have stored the new texts before this call, or the same rows are added again.
// Row images count from the first appended row, not from row 0.
BOOL CKeyDataList::AppendRows() {
    return m_bBuilt ? FillRows(GetItemCount()) : FALSE;
}

BOOL CKeyDataList::CreateColumns() {
    RECT r{};
    GetClientRect(&r);
    // Each column gets a quarter of the client width however many headings there are: 400 pixels
    // give 100 each, so two columns fill half.
    const int width = (r.right - r.left) / 4;
    for (size_t i = 0; i < m_Headings.size(); ++i) {
        const int index = static_cast<int>(i);
        if (CRowListCtrl::InsertColumn(index, m_Headings[i].c_str(), LVCFMT_LEFT, width, index) != index)
            return FALSE;
    }
    return TRUE;
}

BOOL CKeyDataList::FillRows(int first_row) {
    const size_t n = m_Headings.size();
    // The lengths are compared before the first insert, so a mismatch adds no rows. Columns beyond
    // the headings are not looked at, and with no headings the result is TRUE with no rows.
    for (size_t c = 1; c < n; ++c) {
        if (m_ColumnData[c].size() != m_ColumnData[0].size()) {
            AfxMessageBox("The amounts of key data to be shown are not consistent", MB_OK);
            return FALSE;
        }
    }
    m_nColumnCount = static_cast<int>(n);
    const size_t rows = n > 0 ? m_ColumnData[0].size() : 0;
    for (size_t j = 0; j < rows; ++j) {
        LVITEM item{};
        item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_STATE;
        item.iItem = first_row + static_cast<int>(j);
        item.pszText = const_cast<LPSTR>(m_ColumnData[0][j].c_str());
        item.iImage = j < m_RowImages.size() ? static_cast<int>(m_RowImages[j]) : 0;
        item.state = INDEXTOSTATEIMAGEMASK(1);
        item.stateMask = LVIS_STATEIMAGEMASK;
        const int row = CListCtrl::InsertItem(&item);
        if (row < 0) return FALSE;
        std::vector<std::string> texts{m_ColumnData[0][j]};
        for (size_t c = 1; c < n; ++c) {
            if (!CListCtrl::SetItemText(row, static_cast<int>(c), m_ColumnData[c][j].c_str())) {
                // A row that fails midway stays in the list, with the texts set so far attached.
                AttachRowTexts(row, texts);
                return FALSE;
            }
            texts.push_back(m_ColumnData[c][j]);
        }
        AttachRowTexts(row, texts);
    }
    return TRUE;
}

void CKeyDataList::SetItemMark(int row, BOOL marked, BOOL otherA, BOOL otherB) {
    m_nMarkedRow = row;
    // In the Win32 list view an item index of -1 addresses all items, so returning here leaves the
    // marks as they are.
    if (row == -1) return;
    const UINT image = (otherA || otherB) ? 4 : marked ? 2 : 1;
    SetItemState(row, INDEXTOSTATEIMAGEMASK(image), LVIS_STATEIMAGEMASK);
    if (QTreeWidget* t = tree()) t->viewport()->update();
}

int CKeyDataList::GetFirstSelected() const {
    return GetNextItem(-1, LVNI_SELECTED);
}

// Row numbers are appended in ascending order; the caller's vector is not cleared first.
void CKeyDataList::GetSelectedRows(std::vector<DWORD>& rows) const {
    for (int r = GetNextItem(-1, LVNI_SELECTED); r >= 0; r = GetNextItem(r, LVNI_SELECTED))
        rows.push_back(static_cast<DWORD>(r));
}

int CKeyDataList::InsertColumn(int index, UINT heading_id, int format, int width, int sub_item) {
    return CRowListCtrl::InsertColumn(index, LoadStringText(heading_id).c_str(), format, width, sub_item);
}

void CKeyDataList::AutoSizeColumns() {
    SetRedraw(FALSE);
    const int mode = GetItemCount() > 0 ? LVSCW_AUTOSIZE : LVSCW_AUTOSIZE_USEHEADER;
    for (int c = 0; c < GetColumnCountInList(); ++c)
        SetColumnWidth(c, mode);
    SetRedraw(TRUE);
}

void CKeyDataList::Post(std::function<void(CKeyDataList&)> work) {
    // Only the handle travels: it is checked against the live windows on the GUI thread,
    // since the list may have gone with its page in the meantime.
    HWND h = m_hWnd;
    hv::ui::PostToGuiThread([this, h, work = std::move(work)] {
        // Both tests come before the object is used: the handle may by now belong to another
        // window, and comparing with this does not dereference it.
        if (hv::ui::WidgetOf(h) && CWnd::FromHandlePermanent(h) == this) work(*this);
    });
}

void CKeyDataList::PostItemMark(int row, BOOL marked, BOOL otherA, BOOL otherB) {
    Post([=](CKeyDataList& list) { list.SetItemMark(row, marked, otherA, otherB); });
}
