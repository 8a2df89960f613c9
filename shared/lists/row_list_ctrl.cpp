/*
 * Builds and paints a report list whose rows are owner drawn. The column and row helpers hand
 * their texts to the list and keep the sorting base's row records in step, so columns have to come
 * first, then rows, then the texts and data of further columns. DrawItem asks the list for a row's
 * texts, rectangles and state at each paint and takes its normal colours from the members the
 * colour setters fill.
 */
#include "shared/lists/row_list_ctrl.h"

#include <QPainter>
#include <QTreeWidget>

BOOL CRowListCtrl::CreateEx(DWORD ex_style, LPCTSTR class_name, LPCTSTR window_name, DWORD style, int x,
                            int y, int cx, int cy, HWND parent, UINT id) {
    // A list that makes its own window is a report list that draws its rows from the start.
    style = (style & ~static_cast<DWORD>(LVS_TYPEMASK)) | LVS_REPORT | LVS_OWNERDRAWFIXED;
    // The style bit is given at creation, without EnableFullRowDraw, so the flag that mirrors it
    // is set by hand.
    m_bFullRowDraw = TRUE;
    return CSortListCtrl::CreateEx(ex_style, class_name, window_name, style, x, y, cx, cy, parent, id);
}

BOOL CRowListCtrl::EnableFullRowDraw(BOOL enable) {
    QTreeWidget* t = tree();
    // Painting is held back while the flag and the style disagree; a repaint is asked for only
    // when the style really changed.
    if (t) t->setUpdatesEnabled(false);
    m_bFullRowDraw = enable;
    const BOOL changed = enable ? ModifyStyle(0, LVS_OWNERDRAWFIXED) : ModifyStyle(LVS_OWNERDRAWFIXED, 0);
    if (t) {
        t->setUpdatesEnabled(true);
        if (changed) t->viewport()->update();
    }
    return changed;
}

int CRowListCtrl::InsertColumn(int index, const LVCOLUMN* column) {
    // The base sizes a row's record by m_nColumnCount, so a column has to be counted here before
    // rows are attached.
    m_nColumnCount = ++m_nRowColumns;
    return CListCtrl::InsertColumn(index, column);
}

int CRowListCtrl::InsertColumn(int index, LPCTSTR heading, int format, int width, int sub_item) {
    m_nColumnCount = ++m_nRowColumns;
    return CListCtrl::InsertColumn(index, heading, format, width, sub_item);
}

int CRowListCtrl::InsertColumnPercent(const ColumnPercent& column) {
    RECT r{};
    GetClientRect(&r);
    // Integer division drops the fraction: 25 percent of a client width of 333 gives 8325 / 100 =
    // 83.
    return InsertColumn(column.index, column.heading, column.format,
                        (r.right - r.left) * column.percent / 100, column.sub_item);
}

// Rows go in from index 0, so they land in front of rows already there. With no images given, row
// i uses image i; when the images run out early, the remaining rows use image 0. The attached
// record starts with the first column's text alone, and SetColumnTexts fills in the others.
void CRowListCtrl::InsertRows(const std::vector<std::string>& texts, const std::vector<UINT>& images) {
    for (size_t i = 0; i < texts.size(); ++i) {
        const int image = images.empty()      ? static_cast<int>(i)
                          : i < images.size() ? static_cast<int>(images[i])
                                              : 0;
        const int row = CListCtrl::InsertItem(static_cast<int>(i), texts[i].c_str(), image);
        if (row >= 0) AttachRowTexts(row, {texts[i]});
    }
}

int CRowListCtrl::SetColumnTexts(int column, const std::vector<std::string>& texts) {
    // Text i goes to row i through the base's SetItemText, which also updates the record that
    // sorting reads. The result counts the texts given, not the rows changed.
    for (size_t i = 0; i < texts.size(); ++i)
        SetItemText(static_cast<int>(i), column, texts[i].c_str());
    return static_cast<int>(texts.size());
}

int CRowListCtrl::SetItemsData(const std::vector<UINT>& values) {
    // The values are kept in the row records, so a row without a record is skipped, yet still
    // counted in the result.
    for (size_t i = 0; i < values.size(); ++i)
        SetItemData(static_cast<int>(i), values[i]);
    return static_cast<int>(values.size());
}

BOOL CRowListCtrl::SetTextColor(COLORREF c) {
    // DrawItem paints from this member, so it must change together with the list's own colour.
    m_clrText = c;
    return CSortListCtrl::SetTextColor(c);
}
BOOL CRowListCtrl::SetTextBkColor(COLORREF c) {
    m_clrTextBk = c;
    return CSortListCtrl::SetTextBkColor(c);
}
BOOL CRowListCtrl::SetBkColor(COLORREF c) {
    m_clrBk = c;
    return CSortListCtrl::SetBkColor(c);
}

void CRowListCtrl::OnSize(UINT type, int cx, int cy) {
    m_nClientWidth = cx;
    CSortListCtrl::OnSize(type, cx, cy);
}

// The selection's look depends on the focus; the rows repaint when it comes or goes.
void CRowListCtrl::OnSetFocus(HWND old) {
    CSortListCtrl::OnSetFocus(old);
    if (m_bFullRowDraw && tree()) tree()->viewport()->update();
}
void CRowListCtrl::OnKillFocus(HWND next) {
    CSortListCtrl::OnKillFocus(next);
    if (m_bFullRowDraw && tree()) tree()->viewport()->update();
}

// The text is cut from its end until it fits together with the dots. With 7 pixels per character,
// margin 4 and width 60, ten characters need 74, so five are kept: 4 + 35 + 21 = 60. At least one
// character stays, so in a very narrow cell the result can still be wider than the cell.
std::string CRowListCtrl::FitText(CDC* dc, const std::string& text, int width, int margin) {
    if (text.empty() || width >= margin + dc->GetTextExtent(text).cx) return text;
    static const std::string dots = "...";
    const int dots_width = dc->GetTextExtent(dots).cx;
    QString rest = QString::fromStdString(text); // characters, never half of one
    while (rest.size() > 1 && margin + dc->GetTextExtent(rest.toStdString()).cx + dots_width > width)
        rest.chop(1);
    return rest.toStdString() + dots;
}

void CRowListCtrl::DrawItem(LPDRAWITEMSTRUCT dis) {
    CDC* dc = CDC::FromHandle(dis->hDC);
    QTreeWidget* t = tree();
    if (!dc || !t) return;
    const int row = static_cast<int>(dis->itemID);
    const std::string text = GetItemText(row, 0);
    const int image = GetItemImage(row);
    const UINT state = GetItemState(row, 0xFFFFFFFF);
    const bool focus = t->hasFocus();
    // Without focus a selection shows only under LVS_SHOWSELALWAYS; a drop target is highlighted
    // either way.
    const bool selected = (focus || (GetStyle() & LVS_SHOWSELALWAYS)) && (state & LVIS_SELECTED);
    const bool highlighted = selected || (state & LVIS_DROPHILITED);

    RECT bounds{}, label{}, icon{};
    GetItemRect(row, &bounds, LVIR_BOUNDS);
    GetItemRect(row, &label, LVIR_LABEL);
    GetItemRect(row, &icon, LVIR_ICON);
    RECT all = bounds;
    // The highlight begins at the label, leaving the state image and icon on the list's
    // background.
    all.left = label.left;
    const int client_width = t->viewport()->width();
    if (m_bHighlightToEdge && all.right < client_width) all.right = client_width;

    COLORREF old_text = 0, old_bk = 0;
    if (highlighted) {
        old_text = dc->SetTextColor(GetSysColor(COLOR_HIGHLIGHTTEXT));
        old_bk = dc->SetBkColor(GetSysColor(COLOR_HIGHLIGHT));
        dc->FillSolidRect(all, GetSysColor(COLOR_HIGHLIGHT));
    } else {
        dc->SetTextColor(m_clrText);
        dc->FillSolidRect(all, m_clrTextBk);
    }
    // The icon area keeps the list's background.
    dc->FillSolidRect(RECT{bounds.left, bounds.top, label.left, bounds.bottom}, m_clrBk);

    const bool cut = state & LVIS_CUT;
    const bool blend = cut || highlighted;
    // A cut item fades towards the background, and this wins over the highlight tint when both
    // apply.
    const COLORREF blend_colour = cut ? m_clrBk : GetSysColor(COLOR_HIGHLIGHT);

    // The state image index is 1-based and held in bits 12 to 15, with 0 for none: a state of
    // 0x2000 gives 2 and draws image 1.
    const int state_image = static_cast<int>((state & LVIS_STATEIMAGEMASK) >> 12);
    if (state_image > 0 && state_images_)
        state_images_->Draw(dc, state_image - 1, POINT{bounds.left, bounds.top + 1}, ILD_TRANSPARENT);
    if (small_images_ && icon.right - icon.left > 1 && image >= 0) {
        small_images_->Draw(dc, image, POINT{icon.left, icon.top + 1}, ILD_TRANSPARENT);
        if (blend) {
            QColor c = hv::ui::ToQColor(blend_colour);
            // Alpha 128 of 255 mixes the colour about half and half over the icon just drawn, so
            // this has to follow the Draw call.
            c.setAlpha(128);
            dc->painter()->fillRect(QRect(icon.left, icon.top + 1, 16, 16), c);
        }
    }

    dc->SetBkMode(TRANSPARENT);
    constexpr UINT kFlags = DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOCLIP | DT_NOPREFIX;
    RECT r = label;
    // The margin of 4 matches the 2 pixels taken off each side below; the further columns use 12
    // for 6 and 6.
    const std::string fitted = FitText(dc, text, r.right - r.left, 4);
    r.left += 2;
    r.right -= 2;
    dc->DrawText(fitted, &r, kFlags);

    int x = label.right;
    for (int column = 1; column < t->columnCount(); ++column) {
        const int width = GetColumnWidth(column);
        RECT cell{x, bounds.top, x + width, bounds.bottom};
        // Advanced before the empty text is skipped, or the following columns would be drawn too
        // far left.
        x += width;
        const std::string cell_text = GetItemText(row, column);
        if (cell_text.empty()) continue;
        const std::string shown = FitText(dc, cell_text, width, 12);
        UINT align = DT_LEFT;
        // The column's alignment applies only to a text shown whole; a shortened one stays left
        // aligned.
        if (shown == cell_text) {
            const int fmt = GetColumnFormat(column);
            align = fmt == LVCFMT_RIGHT ? DT_RIGHT : fmt == LVCFMT_CENTER ? DT_CENTER : DT_LEFT;
        }
        cell.left += 6;
        cell.right -= 6;
        dc->DrawText(shown, &cell, align | kFlags);
    }

    if ((state & LVIS_FOCUSED) && focus) dc->DrawFocusRect(all);
    if (highlighted) {
        dc->SetTextColor(old_text);
        dc->SetBkColor(old_bk);
    }
}
