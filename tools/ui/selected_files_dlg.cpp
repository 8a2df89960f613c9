/*
 * Edits or shows a list of file paths. m_arrFiles is the data and the list control only a picture
 * of it: the editing methods change the vector and then call RefreshList, which looks up size and
 * date again and rebuilds the rows. The tree's signals feed OnRowSelected, which keeps m_nSelected
 * for the remove and open actions. The mode flags and m_rcOrigin are read while the dialog opens,
 * so they have to be set before it is shown.
 */
#include "tools/ui/selected_files_dlg.h"

#include "platform/shell/opener.h"
#include "resources/HVRes/shred_ids.h"
#include "shared/animation/window_animator.h"
#include "shared/lists/file_dialogs.h"

#include <QTreeWidget>

#include <algorithm>
#include <clocale>
#include <ctime>
#include <locale.h>
#include <sys/stat.h>

namespace {
// The default m_rcOrigin of four zeros counts as empty, which turns off both zoom animations.
bool IsEmptyRect(const RECT& r) {
    return r.right <= r.left || r.bottom <= r.top;
}
} // namespace

CSelectedFilesDlg::CSelectedFilesDlg(CWnd* parent) : CDialog(IDD_SHRED_SELECTED_FILES, parent) {}

void CSelectedFilesDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_SHRED_SEL_LABEL, m_label);
    DDX_Control(dx, IDC_SHRED_SEL_LIST, m_List);
}

// The count is never scaled: 1536 gives "1536 Bytes".
std::string CSelectedFilesDlg::SizeText(uint64_t size) {
    return std::to_string(size) + " Bytes";
}

// Gives the local day, such as "05 March, 2024", or an empty text when the time cannot be
// converted. The locale object is made and freed on each call.
std::string CSelectedFilesDlg::DateText(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    if (!localtime_r(&t, &local)) return "";
    // English month names whatever the user's locale.
    locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    char text[64] = {};
    size_t n = 0;
    if (c) {
        n = strftime_l(text, sizeof text, "%d %B, %Y", &local, c);
        freelocale(c);
    }
    return n ? std::string(text, n) : std::string();
}

BOOL CSelectedFilesDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    OnCommandId(IDC_SHRED_SEL_ADD, [this] { OnAdd(); });
    OnCommandId(IDC_SHRED_SEL_REMOVE, [this] { OnRemove(); });
    OnCommandId(IDC_SHRED_SEL_REMOVE_ALL, [this] { OnRemoveAll(); });
    OnCommandId(IDC_SHRED_SEL_OPEN, [this] { OnOpen(); });
    if (QTreeWidget* tree = m_List.tree()) {
        // With the tree as context object, Qt drops the connection when the tree is destroyed. A
        // null item means that no row is current and is reported as -1.
        QObject::connect(tree, &QTreeWidget::currentItemChanged, tree, [this, tree](QTreeWidgetItem* item) {
            OnRowSelected(item ? tree->indexOfTopLevelItem(item) : -1, false);
        });
        QObject::connect(tree, &QTreeWidget::itemDoubleClicked, tree, [this, tree](QTreeWidgetItem* item) {
            OnRowSelected(item ? tree->indexOfTopLevelItem(item) : -1, true);
        });
    }
    RefreshList();
    UpdateButtons();
    if (m_bViewOnly) SetWindowText("Selected File(s)");
    return TRUE;
}

// Fills four vectors in step, so that index i means the same file in each, then hands them to the
// list column by column. BuildList has to come before the widths, marks and selection, which
// address finished columns and rows.
void CSelectedFilesDlg::RefreshList() {
    m_List.DeleteAllItems();
    std::vector<std::string> paths, sizes, dates;
    std::vector<uint64_t> byteCounts;
    for (const std::string& path : m_arrFiles) {
        // The status only: opening a FIFO would block.
        struct stat st {};
        // A path whose status cannot be read, such as a deleted file, gets no row.
        if (stat(path.c_str(), &st) != 0) continue;
        paths.push_back(path);
        sizes.push_back(SizeText(static_cast<uint64_t>(st.st_size)));
        dates.push_back(DateText(st.st_mtime));
        byteCounts.push_back(static_cast<uint64_t>(st.st_size));
    }
    m_List.SetHeadings({"Source File", "File Size", "Last Modified"});
    m_List.SetColumnData(0, paths);
    m_List.SetColumnData(1, sizes);
    m_List.SetColumnData(2, dates);
    m_List.SetRowImages(std::vector<UINT>(paths.size(), 1));
    m_List.BuildList();
    // The given widths are the least: a column the list grew to hold its texts (a size of
    // ten digits and "Bytes", a long month) keeps that width rather than cutting them.
    const int widths[] = {290, 110, 100};
    // For the size column, a width of 80 is raised to 110, while one that grew to 130 stays.
    for (int c = 0; c < 3; ++c)
        m_List.SetColumnWidth(c, std::max(widths[c], m_List.GetColumnWidth(c)));
    // Files of 0 bytes get a cleared mark, the others a set one.
    for (size_t i = 0; i < byteCounts.size(); ++i)
        m_List.SetItemMark(static_cast<int>(i), byteCounts[i] != 0);
    // The selection is restored only if its index still exists: with three rows that is 0 to 2,
    // while -1 or 3 leaves it alone.
    if (m_List.GetItemCount() > 0 && m_nSelected >= 0 && m_nSelected < m_List.GetItemCount())
        m_List.SetItemState(m_nSelected, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    UpdateButtons();
    m_List.SetFocus();
}

// View-only mode hides the editing buttons and returns early, leaving OK enabled even for an empty
// list. In editing mode Open is hidden, and both remove buttons and OK are greyed while there are
// no rows.
void CSelectedFilesDlg::UpdateButtons() {
    if (m_bViewOnly) {
        for (int id : {IDC_SHRED_SEL_REMOVE, IDC_SHRED_SEL_REMOVE_ALL, IDC_SHRED_SEL_ADD})
            if (CWnd* w = GetDlgItem(id)) w->ShowWindow(SW_HIDE);
        if (CWnd* open = GetDlgItem(IDC_SHRED_SEL_OPEN)) open->ShowWindow(SW_SHOW);
        return;
    }
    if (CWnd* open = GetDlgItem(IDC_SHRED_SEL_OPEN)) open->ShowWindow(SW_HIDE);
    const BOOL any = m_List.GetItemCount() > 0;
    for (int id : {IDC_SHRED_SEL_REMOVE, IDC_SHRED_SEL_REMOVE_ALL, IDOK})
        if (CWnd* w = GetDlgItem(id)) w->EnableWindow(any);
}

// The row is stored before OnOpen runs, because OnOpen takes its row from m_nSelected. In editing
// mode a double click does no more than select.
void CSelectedFilesDlg::OnRowSelected(int row, bool doubleClick) {
    if (row != m_nSelected) {
        m_nSelected = row;
        UpdateButtons();
    }
    if (doubleClick && m_bViewOnly) OnOpen();
}

// Each accepted path is appended before the next one is compared, so a path given twice in the
// same call is also added once.
void CSelectedFilesDlg::AddPaths(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        // Paths are case-sensitive here: a.txt and A.txt are two files.
        bool listed = false;
        for (const std::string& file : m_arrFiles)
            if (file == path) listed = true;
        if (!listed) m_arrFiles.push_back(path);
    }
    UpdateData(FALSE);
    RefreshList();
}

void CSelectedFilesDlg::OnAdd() {
    const char* extension = m_bProtectedOnly ? "*.kvx" : "*.*";
    const char* filter = m_bProtectedOnly ? "Kavex Files (*.kvx)|*.kvx||" : "All Files (*.*)|*.*||";
    // The filter holds pairs of a label and a pattern divided by "|" and ends with "||".
    MFileDlg dlg(TRUE, extension, nullptr, OFN_ALLOWMULTISELECT | OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                 filter, this);
    dlg.m_ofn.lpstrTitle = "Select Multiple File(s)";
    if (dlg.DoModal() != IDOK) return;
    std::vector<std::string> chosen;
    POSITION pos = dlg.GetStartPosition();
    // GetNextPathName moves pos on and sets it to null after the last chosen file, which ends the
    // loop.
    while (pos)
        chosen.push_back(dlg.GetNextPathName(pos));
    AddPaths(chosen);
}

void CSelectedFilesDlg::OnRemove() {
    // m_nSelected is -1 when no row is current.
    if (m_nSelected < 0 || m_nSelected >= static_cast<int>(m_arrFiles.size())) return;
    m_arrFiles.erase(m_arrFiles.begin() + m_nSelected);
    RefreshList();
}

void CSelectedFilesDlg::OnRemoveAll() {
    if (AfxMessageBox("Do you want to remove all selected file(s)?", MB_YESNO | MB_ICONWARNING) != IDYES)
        return;
    // Only the entries are dropped; the files on disk stay as they are.
    m_arrFiles.clear();
    RefreshList();
}

// Does nothing outside view-only mode. Column 0 holds the full path, so the text of the row can be
// opened as it stands.
void CSelectedFilesDlg::OnOpen() {
    if (!m_bViewOnly || m_nSelected < 0 || m_nSelected >= m_List.GetItemCount()) return;
    hv::shell::OpenDocument(std::string(m_List.GetItemText(m_nSelected, 0)));
}

// Draws the opening zoom before the base class handles the message, and m_bZoomedIn limits it to
// the first show. The target comes from GetWindowRect, so m_rcOrigin has to be in screen
// coordinates as well.
void CSelectedFilesDlg::OnShowWindow(BOOL show, UINT status) {
    if (show && !m_bZoomedIn && !IsEmptyRect(m_rcOrigin)) {
        m_bZoomedIn = true;
        RECT target{};
        GetWindowRect(&target);
        // The caption animation is a zoom here as well.
        DrawZoomRects(m_rcOrigin, target, m_bZoom ? 20 : 10);
    }
    CDialog::OnShowWindow(show, status);
}

// The window rectangle must be read and the closing zoom drawn before the base class call, while
// the window still exists.
void CSelectedFilesDlg::OnDestroy() {
    if (!IsEmptyRect(m_rcOrigin)) {
        RECT from{};
        GetWindowRect(&from);
        if (m_bZoom) {
            // Starts the zoom two pixels inside the frame on each side: edges at 100 and 500
            // become 102 and 498.
            from.left += 2;
            from.top += 2;
            from.right -= 2;
            from.bottom -= 2;
        }
        DrawZoomRects(from, m_rcOrigin, m_bZoom ? 20 : 10);
    }
    CDialog::OnDestroy();
}
