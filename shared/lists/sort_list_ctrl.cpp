/*
 * Sorts a report list by the column clicked, draws the arrow in its header and stores the column
 * widths in the settings. Each row added through AddItem or AttachRowTexts has a record with its
 * texts and the caller's data; records_ owns it, and the list's item data holds its address. A
 * click runs OnChildNotify, then Sort, which updates the header and lets CompareRows compare the
 * records' texts. Text changes and deletions therefore have to go through this class, so that
 * records and rows stay matched.
 */
#include "shared/lists/sort_list_ctrl.h"

#include "platform/ui/resources.h"
#include "shared/core/byte_buffer.h"
#include "shared/core/settings_store.h"

#include <QHeaderView>
#include <QString>
#include <algorithm>
#include <cstdarg>
#include <cstdlib>

namespace hv::lists {
namespace {

// The order of the values is the sort order between kinds: numbers, then dates, then other texts.
enum class Kind { number, date, text };

// An empty string passes too and so ranks as a number. A sign or decimal point makes the text
// fail, so "-5" sorts as text.
bool AllDigits(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the shape only, two digits, two digits and four digits between slashes; "99/99/2020"
// passes as well.
bool IsDate(const std::string& s) {
    if (s.size() != 10 || s[2] != '/' || s[5] != '/') return false;
    for (size_t i : {0, 1, 3, 4, 6, 7, 8, 9})
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

Kind KindOf(const std::string& s) {
    return AllDigits(s) ? Kind::number : IsDate(s) ? Kind::date : Kind::text;
}

int Sign(int v) {
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

// Digit strings of any length: fewer significant digits is smaller, then digit by digit.
int CompareDigits(const std::string& a, const std::string& b) {
    // For a string of zeros, or an empty one, the search finds nothing and min turns npos into the
    // size, leaving no significant digits. So "", "0" and "000" compare equal, and "007" (one
    // digit) comes before "12" (two).
    const size_t za = std::min(a.find_first_not_of('0'), a.size());
    const size_t zb = std::min(b.find_first_not_of('0'), b.size());
    const size_t la = a.size() - za, lb = b.size() - zb;
    if (la != lb) return la < lb ? -1 : 1;
    return Sign(a.compare(za, la, b, zb, lb));
}

int CompareDates(const std::string& a, const std::string& b) {
    // Compares the year at position 6 first, then the pair at 3, then the pair at 0, so
    // "31/12/2020" comes before "01/01/2021" although its first digits are larger.
    for (auto [pos, len] : {std::pair<size_t, size_t>{6, 4}, {3, 2}, {0, 2}}) {
        const int x = std::atoi(a.substr(pos, len).c_str());
        const int y = std::atoi(b.substr(pos, len).c_str());
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

} // namespace

int CompareSortTexts(const std::string& s, const std::string& t) {
    const Kind ks = KindOf(s), kt = KindOf(t);
    // Different kinds are never compared by content. This keeps the order consistent for the sort,
    // as each comparison rule sees only texts of its own kind.
    if (ks != kt) return ks < kt ? -1 : 1;
    switch (ks) {
    case Kind::number:
        return CompareDigits(s, t);
    case Kind::date:
        return CompareDates(s, t);
    case Kind::text:
        break;
    }
    const int c = QString::localeAwareCompare(QString::fromUtf8(s), QString::fromUtf8(t));
    // Texts the locale holds equal are told apart by their bytes, so only identical texts give 0
    // here.
    return c != 0 ? Sign(c) : Sign(s.compare(t));
}

} // namespace hv::lists

// ---- CSortArrowHeader -------------------------------------------------------------------------------
void CSortArrowHeader::SetSortImage(int column, BOOL ascending) {
    m_nSortColumn = column;
    m_bAscending = ascending;
    HDITEM item{};
    item.mask = HDI_FORMAT;
    if (GetItem(column, &item)) {
        // Owner drawing makes the header call DrawItem for this column. A column sorted earlier
        // keeps the bit, and DrawItem leaves out its arrow because the index no longer matches.
        item.fmt |= HDF_OWNERDRAW;
        SetItem(column, &item);
    }
    Invalidate();
    if (QHeaderView* h = header()) h->viewport()->update();
}

// The layout is a 16-bit column count followed by one 16-bit width per column, so three columns
// take four values. Loading applies widths only when the stored count equals the present one;
// otherwise they stay as they are.
void CSortArrowHeader::Serialize(CArchive& ar) {
    if (ar.IsStoring()) {
        const int n = GetItemCount();
        if (n < 0) return;
        ar << static_cast<uint16_t>(n);
        for (int i = 0; i < n; ++i) {
            HDITEM item{};
            item.mask = HDI_WIDTH;
            GetItem(i, &item);
            ar << static_cast<uint16_t>(item.cxy);
        }
        return;
    }
    uint16_t n = 0;
    ar >> n;
    if (n != GetItemCount()) return;
    for (int i = 0; i < n; ++i) {
        uint16_t width = 0;
        ar >> width;
        HDITEM item{};
        item.mask = HDI_WIDTH;
        item.cxy = width;
        SetItem(i, &item);
    }
}

void CSortArrowHeader::DrawItem(LPDRAWITEMSTRUCT dis) {
    CDC* dc = CDC::FromHandle(dis->hDC);
    if (!dc || !dc->painter()) return;
    const RECT item_rect = dis->rcItem;
    QPainter* p = dc->painter();
    p->save();
    // The clip keeps text drawn with DT_NOCLIP, and the arrow, inside this item; restore at the
    // end lifts it again.
    p->setClipRect(QRect(item_rect.left, item_rect.top, item_rect.right - item_rect.left,
                         item_rect.bottom - item_rect.top));
    dc->FillSolidRect(item_rect, GetSysColor(COLOR_BTNFACE));

    char text[256] = {};
    HDITEM item{};
    item.mask = HDI_TEXT | HDI_FORMAT;
    item.pszText = text;
    // One less than the buffer, which is zeroed, so the text stays terminated and is empty if none
    // is delivered.
    item.cchTextMax = 255;
    GetItem(static_cast<int>(dis->itemID), &item);
    UINT flags = DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOCLIP | DT_NOPREFIX | DT_END_ELLIPSIS;
    if (item.fmt & HDF_CENTER)
        flags |= DT_CENTER;
    else if (item.fmt & HDF_RIGHT)
        flags |= DT_RIGHT;

    RECT r = item_rect;
    // A pressed item shifts its text right and down.
    if (dis->itemState == ODS_SELECTED) {
        r.left += 1;
        r.top += 2;
        r.right += 1;
    }
    // A quarter of the height is the unit for margins and arrow. In an item 100 wide and 20 high,
    // o is 5: a sorted column's text runs from 5 to 80, and the ascending arrow lies between 83
    // and 95.
    const int o = (item_rect.bottom - item_rect.top) / 4;
    const bool sorted = static_cast<int>(dis->itemID) == m_nSortColumn;
    if (sorted) r.right -= 3 * o;
    r.left += o;
    r.right -= o;
    dc->SetBkMode(TRANSPARENT);
    dc->SetTextColor(GetSysColor(COLOR_BTNTEXT));
    if (r.left < r.right) dc->DrawText(std::string(text), &r, flags);

    if (sorted) {
        CPen light(PS_SOLID, 1, GetSysColor(COLOR_BTNHIGHLIGHT));
        CPen shadow(PS_SOLID, 1, GetSysColor(COLOR_BTNSHADOW));
        CPen* old = dc->SelectObject(&light);
        const int R = item_rect.right, B = item_rect.bottom;
        // The ascending arrow points up and the descending one down, each outlined with a light
        // and a shadow pen.
        if (m_bAscending) {
            dc->MoveTo(R - 2 * o, o);
            dc->LineTo(R - o, B - o - 1);
            dc->LineTo(R - 3 * o - 2, B - o - 1);
            dc->SelectObject(&shadow);
            dc->MoveTo(R - 3 * o - 1, B - o - 1);
            dc->LineTo(R - 2 * o, o - 1);
        } else {
            dc->MoveTo(R - o - 1, o);
            dc->LineTo(R - 2 * o - 1, B - o);
            dc->SelectObject(&shadow);
            dc->MoveTo(R - 2 * o - 2, B - o);
            dc->LineTo(R - 3 * o - 1, o);
            dc->LineTo(R - o - 1, o);
        }
        // The local pens must be out of the device context before they are destroyed.
        dc->SelectObject(old);
    }
    p->restore();
}

// ---- CSortListCtrl --------------------------------------------------------------------------------------
CSortListCtrl::~CSortListCtrl() = default;

void CSortListCtrl::PreSubclassWindow() {
    CListCtrl::PreSubclassWindow();
    // m_bNoSort has to be set before the window is attached to keep the plain header. The handle
    // test prevents a second attachment.
    if (!m_bNoSort && tree() && !m_header.m_hWnd) m_header.Attach(hv::ui::HwndOf(tree()->header()));
}

BOOL CSortListCtrl::OnChildNotify(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
    auto* h = reinterpret_cast<NMHDR*>(lp);
    // The structure is read only once the message is known to be WM_NOTIFY, since lp means
    // something else in other messages.
    if (msg != WM_NOTIFY || !h || h->code != LVN_COLUMNCLICK)
        return CListCtrl::OnChildNotify(msg, wp, lp, result);
    if (result) *result = 0;
    if (m_bNoSort) return TRUE;
    const int column = reinterpret_cast<NMLISTVIEW*>(lp)->iSubItem;
    // A new column starts ascending; another click on the same column reverses it. With sorting
    // off, the click is still consumed above.
    const BOOL ascending = column != m_nSortColumn ? TRUE : !m_bAscending;
    Sort(column, ascending);
    return TRUE;
}

void CSortListCtrl::OnDestroy() {
    // Runs while the rows still exist, so their item data can be cleared before the records go.
    FreeAllRecords();
    CListCtrl::OnDestroy();
}

void CSortListCtrl::PostNcDestroy() {
    records_.clear();
    CListCtrl::PostNcDestroy();
}

BOOL CSortListCtrl::SetHeadings(UINT string_id) {
    CString text;
    text.LoadString(string_id);
    return SetHeadings(text);
}

// Reads "heading,width" pairs separated by semicolons. For "Name,100;Size,60" the first pass takes
// "Name" and 100 and moves on to position 9; the second finds no semicolon and reads to the end. A
// rest without a comma ends the loop and is ignored. On a failed insertion the columns already
// made remain.
BOOL CSortListCtrl::SetHeadings(const CString& spec) {
    size_t pos = 0;
    for (;;) {
        const size_t comma = spec.find(',', pos);
        if (comma == std::string::npos) break;
        const std::string heading = spec.substr(pos, comma - pos);
        size_t semi = spec.find(';', comma + 1);
        if (semi == std::string::npos) semi = spec.size();
        const int width = std::atoi(spec.substr(comma + 1, semi - comma - 1).c_str());
        pos = std::min(semi + 1, spec.size());
        if (CListCtrl::InsertColumn(m_nColumnCount, heading.c_str(), LVCFMT_LEFT, width) == -1) return FALSE;
        ++m_nColumnCount;
    }
    return TRUE;
}

// The caller must pass one const char* for each column after the first, so the headings have to be
// set beforehand; fewer arguments are undefined behaviour. A null among them is recorded as an
// empty text.
int CSortListCtrl::AddItem(const char* text, ...) {
    const int row = CListCtrl::InsertItem(GetItemCount(), text);
    if (row < 0) return -1;
    std::vector<std::string> texts;
    texts.emplace_back(text ? text : "");
    va_list args;
    va_start(args, text);
    for (int c = 1; c < m_nColumnCount; ++c) {
        const char* t = va_arg(args, const char*);
        CListCtrl::SetItemText(row, c, t);
        texts.emplace_back(t ? t : "");
    }
    va_end(args);
    AttachRowTexts(row, texts);
    return row;
}

CSortListCtrl::RowRecord* CSortListCtrl::RecordOf(int row) const {
    if (row < 0 || row >= GetItemCount()) return nullptr;
    auto* r = reinterpret_cast<RowRecord*>(CListCtrl::GetItemData(row));
    // The address is looked up in records_ before anyone follows it, so item data that is not a
    // live record gives null.
    return r && records_.count(r) ? r : nullptr;
}

void CSortListCtrl::FreeRecord(int row) {
    if (RowRecord* r = RecordOf(row)) {
        // Cleared first, so the row never holds the address of a freed record.
        CListCtrl::SetItemData(row, 0);
        records_.erase(r);
    }
}

void CSortListCtrl::FreeAllRecords() {
    for (int row = 0; row < GetItemCount(); ++row)
        CListCtrl::SetItemData(row, 0);
    records_.clear();
}

BOOL CSortListCtrl::DeleteItem(int row) {
    // The record is found by row index, so it has to go before the row does.
    FreeRecord(row);
    return CListCtrl::DeleteItem(row);
}

BOOL CSortListCtrl::DeleteAllItems() {
    FreeAllRecords();
    return CListCtrl::DeleteAllItems();
}

BOOL CSortListCtrl::SetItemText(int row, int column, LPCTSTR text) {
    if (!CListCtrl::SetItemText(row, column, text)) return FALSE;
    // The record's copy is what sorting compares. A column beyond the record's size changes on
    // screen only, and the rows are not sorted again here.
    if (RowRecord* r = RecordOf(row); r && column >= 0 && column < static_cast<int>(r->texts.size()))
        r->texts[static_cast<size_t>(column)] = text ? text : "";
    return TRUE;
}

// The list's own item data is taken by the record's address, so the caller's value lives inside
// the record. A row without one refuses it.
BOOL CSortListCtrl::SetItemData(int row, DWORD data) {
    RowRecord* r = RecordOf(row);
    if (!r) return FALSE;
    r->data = data;
    return TRUE;
}

DWORD CSortListCtrl::GetItemData(int row) const {
    RowRecord* r = RecordOf(row);
    // The -1 for a missing record looks the same as a stored 0xFFFFFFFF.
    return r ? r->data : static_cast<DWORD>(-1);
}

BOOL CSortListCtrl::AttachRowTexts(int row, const std::vector<std::string>& texts) {
    if (row < 0 || row >= GetItemCount()) return FALSE;
    // A new record replaces the old one, so data set earlier with SetItemData is lost.
    FreeRecord(row);
    auto record = std::make_unique<RowRecord>();
    record->texts = texts;
    // Missing texts become empty and surplus ones are dropped, giving one entry for each column
    // counted so far.
    record->texts.resize(static_cast<size_t>(std::max(m_nColumnCount, 0)));
    RowRecord* raw = record.get();
    records_.emplace(raw, std::move(record));
    CListCtrl::SetItemData(row, reinterpret_cast<DWORD_PTR>(raw));
    return TRUE;
}

// The pointer holds only until the row's record is replaced or freed.
const std::vector<std::string>* CSortListCtrl::GetRowTexts(int row) const {
    RowRecord* r = RecordOf(row);
    return r ? &r->texts : nullptr;
}

// The list passes item data here, not row numbers. A row without a record, or without the sort
// column, counts as empty and so falls among the numbers. Descending order swaps the two
// arguments.
int CSortListCtrl::CompareRows(LPARAM a, LPARAM b, LPARAM self) {
    auto* list = reinterpret_cast<CSortListCtrl*>(self);
    auto text = [list](LPARAM data) -> const std::string& {
        static const std::string empty;
        auto* r = reinterpret_cast<RowRecord*>(data);
        if (!r || !list->records_.count(r)) return empty;
        const int c = list->m_nSortColumn;
        return c >= 0 && c < static_cast<int>(r->texts.size()) ? r->texts[static_cast<size_t>(c)] : empty;
    };
    return list->m_bAscending ? hv::lists::CompareSortTexts(text(a), text(b))
                              : hv::lists::CompareSortTexts(text(b), text(a));
}

void CSortListCtrl::Sort(int column, BOOL ascending) {
    if (m_bNoSort) return;
    // Set before SortItems, because CompareRows reads the column and direction from the list.
    m_nSortColumn = column;
    m_bAscending = ascending;
    if (m_header.m_hWnd) m_header.SetSortImage(column, ascending);
    SortItems(&CSortListCtrl::CompareRows, reinterpret_cast<LPARAM>(this));
    if (GetItemCount() > 0) SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
}

// The header whose widths are saved or restored: the sort header when it is attached, else
// `fallback` attached to the list's plain header; null when there is none.
CSortArrowHeader* CSortListCtrl::StateHeader(CSortArrowHeader& fallback) {
    if (m_header.m_hWnd) return &m_header;
    // The caller supplies `fallback` so that the returned pointer stays valid after this function
    // ends.
    return fallback.Attach(GetHeaderHwnd()) ? &fallback : nullptr;
}

BOOL CSortListCtrl::SaveColumnState() {
    CSortArrowHeader fallback;
    CSortArrowHeader* header = StateHeader(fallback);
    if (!header) return FALSE;
    std::vector<uint8_t> bytes;
    bytes.reserve(1024);
    CArchive ar(&bytes, CArchive::store);
    header->Serialize(ar);
    const CByteBuffer value(static_cast<DWORD>(bytes.size()), bytes.data(), false);
    CSettingsStore profile(HKEY_CURRENT_USER, hv::lists::kColumnStateProfileKey);
    // The value is named by the control's ID, so a list with ID 1001 uses "1001" and needs the
    // same ID when loading.
    return profile.WriteBinary(hv::lists::kColumnStateSection, StrFormat("%d", GetDlgCtrlID()).c_str(),
                               value);
}

// The columns must exist before this call, as Serialize compares their number with the stored one.
// TRUE says that a value was read, not that widths changed: a different count also ends in TRUE.
BOOL CSortListCtrl::LoadColumnState() {
    CByteBuffer value;
    CSettingsStore profile(HKEY_CURRENT_USER, hv::lists::kColumnStateProfileKey);
    if (!profile.GetBinary(hv::lists::kColumnStateSection, StrFormat("%d", GetDlgCtrlID()).c_str(), value) ||
        value.GetLength() == 0)
        return FALSE;
    CSortArrowHeader fallback;
    CSortArrowHeader* header = StateHeader(fallback);
    if (!header) return FALSE;
    std::vector<uint8_t> bytes(value.GetData(), value.GetData() + value.GetLength());
    try {
        CArchive ar(&bytes, CArchive::load);
        header->Serialize(ar);
    } catch (const CArchiveException&) {
        return FALSE; // a value cut short leaves the widths read so far
    }
    if (tree()) tree()->header()->viewport()->update();
    return TRUE;
}
