#include "shared/lists/key_data_list.h"

#include "platform/ui/app.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/resources.h"

#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QTreeWidget>

namespace {

// Pictures used when the resource library has no bitmap of that number: the same sizes
// (16 x 16) and meanings as the resource strips.
QImage DrawnMarks() {
    QImage strip(64, 16, QImage::Format_ARGB32);
    strip.fill(Qt::transparent);
    QPainter p(&strip);
    p.setRenderHint(QPainter::Antialiasing, false);
    for (int i = 0; i < 4; ++i) {
        const QRect box(i * 16 + 2, 2, 12, 12);
        p.setPen(QColor(64, 64, 64));
        p.setBrush(Qt::white);
        p.drawRect(box.adjusted(0, 0, -1, -1));
    }
    // 2: checked.
    p.setPen(QPen(QColor(0, 128, 0), 2));
    p.drawLine(16 + 4, 8, 16 + 7, 11);
    p.drawLine(16 + 7, 11, 16 + 12, 4);
    // 3: grey check (reserved).
    p.setPen(QPen(QColor(128, 128, 128), 2));
    p.drawLine(32 + 4, 8, 32 + 7, 11);
    p.drawLine(32 + 7, 11, 32 + 12, 4);
    // 4: red cross (invalid).
    p.setPen(QPen(QColor(200, 0, 0), 2));
    p.drawLine(48 + 4, 4, 48 + 11, 11);
    p.drawLine(48 + 11, 4, 48 + 4, 11);
    return strip;
}

QImage DrawnRowIcon(int which) {
    QImage img(16, 16, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    const QColor colours[] = {QColor(210, 170, 40), QColor(40, 110, 200), QColor(90, 160, 90)};
    p.setPen(QColor(60, 60, 60));
    p.setBrush(colours[which % 3]);
    if (which == 0) { // certificate: a sheet with a seal
        p.setBrush(Qt::white);
        p.drawRect(2, 1, 11, 13);
        p.setBrush(colours[0]);
        p.drawEllipse(7, 8, 6, 6);
    } else if (which == 1) { // card or token
        p.drawRoundedRect(1, 4, 14, 9, 2, 2);
        p.setBrush(QColor(230, 200, 80));
        p.drawRect(3, 7, 4, 3);
    } else { // disk
        p.drawRect(1, 3, 14, 10);
        p.setBrush(Qt::white);
        p.drawRect(3, 5, 10, 3);
    }
    return img;
}

} // namespace

CKeyDataList::~CKeyDataList() = default;

void CKeyDataList::SetHeadings(const std::vector<std::string>& headings) {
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
        m_pSmallImages = std::make_unique<CImageList>();
        m_pSmallImages->Create(16, 16, ILC_COLOR32 | ILC_MASK, 3, 3);
        if (HBITMAP bmp = ::LoadBitmap(nullptr, IDB_KEYDATA_ICONS)) {
            if (const QImage* img = hv::ui::ImageOfBitmap(bmp))
                for (int x = 0; x + 16 <= img->width(); x += 16)
                    m_pSmallImages->Add(img->copy(x, 0, 16, 16));
            DeleteObject(bmp);
        } else {
            for (int i = 0; i < 3; ++i)
                m_pSmallImages->Add(DrawnRowIcon(i));
        }
        SetImageList(m_pSmallImages.get(), LVSIL_SMALL);
        if (!m_StateImages.IsCreated() && !m_StateImages.Create(IDB_KEYDATA_MARKS, 16, 1, RGB(0, 0, 0))) {
            m_StateImages.Create(16, 16, ILC_COLOR32 | ILC_MASK, 4, 1);
            const QImage strip = DrawnMarks();
            for (int x = 0; x < strip.width(); x += 16)
                m_StateImages.Add(strip.copy(x, 0, 16, 16));
        }
        SetImageList(&m_StateImages, LVSIL_STATE);
        m_bBuilt = CreateColumns();
        if (!m_bBuilt) return FALSE;
    }
    return FillRows(0);
}

BOOL CKeyDataList::AppendRows() {
    return m_bBuilt ? FillRows(GetItemCount()) : FALSE;
}

BOOL CKeyDataList::CreateColumns() {
    RECT r{};
    GetClientRect(&r);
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
    if (row == -1) return;
    const UINT image = (otherA || otherB) ? 4 : marked ? 2 : 1;
    SetItemState(row, INDEXTOSTATEIMAGEMASK(image), LVIS_STATEIMAGEMASK);
    if (QTreeWidget* t = tree()) t->viewport()->update();
}

int CKeyDataList::GetFirstSelected() const {
    return GetNextItem(-1, LVNI_SELECTED);
}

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
        if (hv::ui::WidgetOf(h) && CWnd::FromHandlePermanent(h) == this) work(*this);
    });
}

void CKeyDataList::PostItemMark(int row, BOOL marked, BOOL otherA, BOOL otherB) {
    Post([=](CKeyDataList& list) { list.SetItemMark(row, marked, otherA, otherB); });
}
