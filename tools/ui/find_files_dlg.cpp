/*
 * Runs a file search on the GUI thread and shows its hits in a list. Search copies the controls
 * into criteria and calls m_Search.Run, which reports back through the static Progress callback;
 * Progress changes the list, updates the status line and then handles waiting events. Clicks
 * therefore arrive while Search is still on the stack, and m_bSearching is what OnOK and OnCancel
 * use to tell such a nested call from an idle one. Rows hold no separate path: ItemPath rebuilds
 * it from the folder and name columns. The minimum window size is shared by all dialogs of the
 * process.
 */
#include "tools/ui/find_files_dlg.h"

#include "platform/shell/opener.h"
#include "platform/ui/resources.h"
#include "resources/HVRes/tool_ids.h"
#include "shared/core/path_name.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QFileDialog>
#include <QIcon>
#include <QPixmap>
#include <QTreeWidget>
#include <QWidget>

#include <clocale>
#include <cstdio>
#include <ctime>
#include <locale.h>

namespace {
// The smallest size the dialog may take: its window size the first time it was shown in
// the life of the library.
QSize g_minimumSize;
} // namespace

CFindFilesDlg::CFindFilesDlg(CWnd* parent) : CDialog(IDD_FIND_FILES, parent) {}

// The icon loaded in OnInitDialog is owned by the dialog and lives as long as the object; m_hIcon
// is null if the dialog was never initialised.
CFindFilesDlg::~CFindFilesDlg() {
    if (m_hIcon) DestroyIcon(m_hIcon);
}

void CFindFilesDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_FIND_LIST, m_List);
    DDX_Control(dx, IDOK, m_btnSearch);
    DDX_Text(dx, IDC_FIND_NAME, m_strName);
    DDX_Text(dx, IDC_FIND_FOLDER, m_strFolder);
    DDX_Check(dx, IDC_FIND_SUBFOLDERS, m_bRecurse);
    DDX_Check(dx, IDC_FIND_BY_SIZE, m_bBySize);
    DDX_Text(dx, IDC_FIND_MIN_SIZE, m_nMinSize);
    DDX_Text(dx, IDC_FIND_MAX_SIZE, m_nMaxSize);
    DDX_Text(dx, IDC_FIND_TEXT, m_strText);
    DDX_Radio(dx, IDC_FIND_MODE_NEW, m_nMode);
}

BOOL CFindFilesDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    m_hIcon = LoadIcon(nullptr, IDI_TOOLS_DIALOG);
    SetIcon(m_hIcon, TRUE);
    m_Images.Create(16, 16, ILC_COLOR24 | ILC_MASK, 1, 1);
    if (HICON item = LoadIcon(nullptr, IDI_FIND_ITEM)) {
        m_Images.Add(item);
        DestroyIcon(item);
    }
    m_List.InsertColumn(0, "Name", LVCFMT_LEFT, 150);
    m_List.InsertColumn(1, "In Folder", LVCFMT_LEFT, 200);
    m_List.InsertColumn(2, "Size", LVCFMT_LEFT, 60);
    m_List.InsertColumn(3, "Modified", LVCFMT_LEFT, 120);
    m_List.SetImageList(&m_Images, LVSIL_SMALL);
    m_List.SetExtendedStyle(m_List.GetExtendedStyle() | LVS_EX_FULLROWSELECT);
    if (QTreeWidget* tree = m_List.tree())
        QObject::connect(tree, &QTreeWidget::itemDoubleClicked, tree, [this] { OnOpenItem(); });

    m_btnSearch.SetIcon(IDI_FIND_SEARCH, 0);
    m_btnSearch.SetBtnCursor(IDC_FIND_HAND, TRUE);
    m_btnSearch.SetShade(0, 8, 10, 0, 0);
    m_btnSearch.SetColor(1, 0x00FF0000, TRUE);
    m_btnSearch.SetFlat(TRUE, FALSE);
    // The callback is a static member, so the dialog travels along as the context pointer that
    // Progress casts back.
    m_Search.SetCallback(&CFindFilesDlg::Progress, this);

    OnCommandId(IDC_FIND_BY_SIZE, [this] { OnBySize(); });
    OnCommandId(IDC_FIND_BROWSE, [this] { OnBrowse(); });
    // Called once by hand so that the two size fields match the check box before the first click
    // on it.
    OnBySize();

    // The frame becomes resizable; it may not shrink below its first shown size.
    QWidget* w = widget();
    w->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // From the second dialog on, the stored size applies at once. The very first one takes its
    // current size as a stand-by until OnShowWindow records the size it is shown with.
    w->setMinimumSize(g_minimumSize.isValid() ? g_minimumSize : w->size());
    static_cast<QDialog*>(w)->setSizeGripEnabled(true);
    return TRUE;
}

void CFindFilesDlg::OnShowWindow(BOOL show, UINT status) {
    CDialog::OnShowWindow(show, status);
    if (show && !g_minimumSize.isValid()) {
        g_minimumSize = widget()->size();
        widget()->setMinimumSize(g_minimumSize);
    }
}

// The list keeps its top left corner and takes the rest of the client area. With the list at 10,
// 80 and a client area of 500 x 400 it becomes 480 wide (500 - 10 - 10) and 310 high (400 - 80 -
// 10); a window too small for that gives 0, not a negative size.
void CFindFilesDlg::OnSize(UINT type, int cx, int cy) {
    CDialog::OnSize(type, cx, cy);
    // A size message can come before DoDataExchange has attached the list control.
    if (!m_List.m_hWnd) return;
    RECT r;
    m_List.GetWindowRect(&r);
    ScreenToClient(&r);
    // Right and bottom margins equal to the list's left margin.
    m_List.MoveWindow(r.left, r.top, std::max(0L, static_cast<long>(cx - r.left - r.left)),
                      std::max(0L, static_cast<long>(cy - r.top - r.left)));
}

// Reads the check box itself, not m_bBySize, which changes only when UpdateData runs.
void CFindFilesDlg::OnBySize() {
    const BOOL on = IsDlgButtonChecked(IDC_FIND_BY_SIZE) == BST_CHECKED;
    GetDlgItem(IDC_FIND_MIN_SIZE)->EnableWindow(on);
    GetDlgItem(IDC_FIND_MAX_SIZE)->EnableWindow(on);
}

// The base OnOK is not called, so Enter and the Search button leave the dialog open. During a
// search the call comes from the event handling in Progress; it only asks the search to stop, and
// the outer Search call restores the button and the flag once Run returns.
void CFindFilesDlg::OnOK() {
    if (m_bSearching) {
        m_Search.Cancel();
        return;
    }
    Search();
}

// Ending the dialog here during a search would pull it away from under Search, which still uses
// its controls after Run returns.
void CFindFilesDlg::OnCancel() {
    if (m_bSearching) return;
    CDialog::OnCancel();
}

void CFindFilesDlg::Search() {
    UpdateData(TRUE);
    CFileSearchCriteria c;
    c.folder = m_strFolder;
    // The name is matched as a fragment: "report" becomes "*report*", and an empty name gives
    // "**".
    c.mask = "*" + std::string(m_strName) + "*";
    c.recurse = m_bRecurse;
    // Only entries with the archive bit: on this platform, regular files.
    c.filters = kSearchByAttributes;
    c.attributeMask = FILE_ATTRIBUTE_ARCHIVE;
    if (m_bBySize) {
        c.filters |= kSearchBySize;
        // Widened to 64 bits before the multiplication, since an int would overflow from 2097152
        // KB (2 GB) up. A bound of 10 KB becomes 10240 bytes.
        c.minSize = static_cast<uint64_t>(static_cast<int64_t>(m_nMinSize) * 1024);
        c.maxSize = static_cast<uint64_t>(static_cast<int64_t>(m_nMaxSize) * 1024);
    }
    if (!m_strText.empty()) {
        c.filters |= kSearchByText;
        c.text = m_strText;
    }
    char status[64];
    // The other two modes work on the rows left by earlier searches, so only this one empties the
    // list.
    if (m_nMode == kFindNewList) {
        m_List.DeleteAllItems();
        std::snprintf(status, sizeof status, "%d items found", 0);
        SetDlgItemText(IDC_FIND_STATUS, status);
    }
    // Must be set before Run: the first callback may already deliver a click to OnOK or OnCancel.
    m_bSearching = true;
    m_btnSearch.SetWindowText("Cancel");
    m_Search.Clear();
    m_Search.Run(c);
    // The dialog may have been closed from a nested event loop only when idle, so it is alive.
    m_btnSearch.SetWindowText("Search");
    m_bSearching = false;
    // Counts the hits of the search, not the rows. When adding, files already listed are included;
    // when removing, it is the number of matches, listed or not.
    std::snprintf(status, sizeof status, "%d items found", m_Search.GetCount());
    SetDlgItemText(IDC_FIND_STATUS, status);
}

// Called by the search from inside Run, on the GUI thread. The entry that has just passed is the
// last result, hence the index GetCount() - 1.
void CFindFilesDlg::Progress(CFileSearch* search, int code, void* context) {
    auto* dlg = static_cast<CFindFilesDlg*>(context);
    if (code == kSearchEntryPassed) {
        CPathName found = search->GetResult(search->GetCount() - 1);
        const std::string path = found.GetFullPath();
        const int row = dlg->FindItem(path);
        // m_nMode was read by UpdateData when the search began, so choosing another radio button
        // meanwhile has no effect until the next search.
        switch (dlg->m_nMode) {
        case kFindNewList:
            dlg->AddItem(path);
            break;
        case kFindAddToList:
            if (row < 0) dlg->AddItem(path);
            break;
        case kFindRemoveFromList:
            if (row >= 0) dlg->m_List.DeleteItem(row);
            break;
        default:
            break;
        }
        dlg->ShowProgress();
    } else if (code == kSearchFolderStarted) {
        dlg->ShowProgress();
    }
    // Without this the window would neither repaint nor accept the Cancel click until Run
    // returned.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void CFindFilesDlg::ShowProgress() {
    const std::string text =
        "(" + std::to_string(m_Search.GetCount()) + ") - " + m_Search.GetCurrentFolder();
    SetDlgItemText(IDC_FIND_STATUS, text.c_str());
}

// Switches to KB at 10 KB and drops the fraction: 10239 gives "10239 B", 10240 gives "10 KB" and
// 20479 gives "19 KB".
std::string CFindFilesDlg::SizeText(ULONGLONG size) {
    char text[32];
    if (size / 1024 >= 10)
        std::snprintf(text, sizeof text, "%llu KB", static_cast<unsigned long long>(size / 1024));
    else
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(size));
    return text;
}

// Formats the time in UTC, so 0 gives "01-01-1970 12:00 AM". The C locale object is created on
// first use and kept for the life of the process. A failed conversion gives an empty text.
std::string CFindFilesDlg::TimeText(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    std::tm utc{};
    if (!gmtime_r(&t, &utc)) return "";
    // English AM and PM whatever the user's locale.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    char text[64];
    if (!c_locale || strftime_l(text, sizeof text, "%d-%m-%Y %I:%M %p", &utc, c_locale) == 0) return "";
    return text;
}

// A file whose size or time cannot be read still gets a row, with 0 in place of the value.
void CFindFilesDlg::AddItem(const std::string& path) {
    CPathName p(path, FALSE, FALSE);
    ULONGLONG size = 0;
    if (!p.GetFileSize(&size)) size = 0;
    FILETIME local{}, utc{};
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    if (p.GetFileTime(&local, 2) && LocalFileTimeToFileTime(&local, &utc)) win32::UnixFromFileTime(utc, &seconds, &nanoseconds);
    const int row = m_List.InsertItem(m_List.GetItemCount(), p.GetFileName().c_str(), 0);
    // ItemPath joins folder and name without a separator, so this text has to end in one;
    // otherwise FindItem would not recognise the row and OnOpenItem would open a wrong path.
    m_List.SetItemText(row, 1, p.GetDirectory().c_str());
    m_List.SetItemText(row, 2, SizeText(size).c_str());
    m_List.SetItemText(row, 3, TimeText(seconds).c_str());
}

std::string CFindFilesDlg::ItemPath(int row) const {
    return std::string(m_List.GetItemText(row, 1)) + std::string(m_List.GetItemText(row, 0));
}

// Scans the rows from the top and rebuilds each path. Progress calls it for every hit, so the cost
// grows with hits times rows.
int CFindFilesDlg::FindItem(const std::string& path) const {
    // Exact: names that differ by case are different files here.
    for (int i = 0; i < m_List.GetItemCount(); ++i)
        if (ItemPath(i) == path) return i;
    return -1;
}

void CFindFilesDlg::OnBrowse() {
    QFileDialog chooser(widget(), "Select a directory...");
    chooser.setFileMode(QFileDialog::Directory);
    chooser.setOption(QFileDialog::ShowDirsOnly, true);
    chooser.setOption(QFileDialog::DontUseNativeDialog, true);
    std::string folder;
    if (chooser.exec() == QDialog::Accepted && !chooser.selectedFiles().isEmpty())
        folder = chooser.selectedFiles().first().toStdString();
    // Only the edit field changes here; m_strFolder follows when Search calls UpdateData.
    SetDlgItemText(IDC_FIND_FOLDER, folder.c_str());
}

void CFindFilesDlg::OnOpenItem() {
    QTreeWidget* tree = m_List.tree();
    const int row = tree ? tree->currentIndex().row() : -1;
    if (row < 0) return;
    // Qt keeps override cursors on a stack, so this call needs its matching restore below.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    hv::shell::OpenDocument(ItemPath(row));
    QApplication::restoreOverrideCursor();
}

// The caller may pass null when it does not need the result.
void ShowFindFiles(int* cancelled) {
    CFindFilesDlg dlg(CWnd::FromHandle(GetForegroundWindow()));
    const INT_PTR result = dlg.DoModal();
    if (cancelled) *cancelled = result == IDCANCEL ? 1 : 0;
}
