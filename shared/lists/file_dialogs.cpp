/*
 * Shows Qt's file dialog for a platform-style request record and packs the choice back into the
 * record's buffer. The DoModal methods prepare the record and RunDialog does the work: it
 * translates flags, filters and folders, runs the dialog and writes the result. The path getters
 * then unpack that buffer through Selection, so it must stay unchanged while they are used. With
 * OFN_ENABLEHOOK the object is bound to the dialog's window while it runs, and Qt signals come
 * back through Notify and OnNotify to the virtual handlers.
 */
#include "shared/lists/file_dialogs.h"

#include "platform/shell/shell.h"
#include "platform/ui/hwnd.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QDateTime>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLocale>
#include <QStyle>
#include <QTreeView>
#include <QPointer>
#include <QTimer>
#include <cstring>

namespace hv::lists {

// Splits the filter at the bars, then joins each description with its patterns. "Logs (old)
// (*.log)|*.log; *.bak||" gives "Logs (old) (*.log *.bak)". A last part without a partner is
// dropped.
std::vector<std::string> ConvertFileFilter(const std::string& filter) {
    std::vector<std::string> parts;
    size_t pos = 0;
    // The test is <= so that a closing bar yields an empty last part: "A|*.a||" splits into "A",
    // "*.a", "" and "", whose second pair ends the list.
    while (pos <= filter.size()) {
        const size_t bar = filter.find('|', pos);
        parts.push_back(filter.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
        if (bar == std::string::npos) break;
        pos = bar + 1;
    }
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        std::string description = parts[i];
        const std::string& patterns = parts[i + 1];
        if (description.empty() && patterns.empty()) break; // the "||" that ends the list
        // Qt reads the patterns from the last "(...)": the description's own goes.
        if (!description.empty() && description.back() == ')') {
            const size_t open = description.rfind('(');
            if (open != std::string::npos) description.erase(open);
        }
        while (!description.empty() && description.back() == ' ')
            description.pop_back();
        std::string qt_patterns;
        size_t p = 0;
        while (p <= patterns.size()) {
            const size_t semi = patterns.find(';', p);
            std::string one = patterns.substr(p, semi == std::string::npos ? std::string::npos : semi - p);
            while (!one.empty() && one.front() == ' ')
                one.erase(0, 1);
            while (!one.empty() && one.back() == ' ')
                one.pop_back();
            if (one == "*.*") one = "*";
            if (!one.empty()) qt_patterns += (qt_patterns.empty() ? "" : " ") + one;
            if (semi == std::string::npos) break;
            p = semi + 1;
        }
        // A description without patterns matches everything: "All|" becomes "All (*)".
        if (qt_patterns.empty()) qt_patterns = "*";
        out.push_back((description.empty() ? std::string() : description + " ") + "(" + qt_patterns + ")");
    }
    return out;
}

} // namespace hv::lists

// ---- CFileDialog ------------------------------------------------------------------------------------------
CFileDialog::CFileDialog(BOOL open, LPCTSTR default_ext, LPCTSTR file_name, DWORD flags, LPCTSTR filter,
                         CWnd* parent)
    : m_bOpenFileDialog(open), m_strFilter(filter), m_strDefExt(default_ext), m_pParentWnd(parent) {
    // The array starts zeroed and its last byte is left alone, so a longer name is cut to 259
    // bytes and still ends in a zero.
    if (file_name) std::strncpy(m_szFileName, file_name, sizeof(m_szFileName) - 1);
    m_ofn.lStructSize = OPENFILENAME_SIZE_VERSION_400;
    m_ofn.Flags = flags | OFN_EXPLORER;
    m_ofn.lpstrFile = m_szFileName;
    m_ofn.nMaxFile = sizeof(m_szFileName);
    // The record points into this object's own strings, so they must not change or go away while
    // it is in use. Null stays null, which RunDialog reads as no filter or no extension.
    m_ofn.lpstrFilter = filter ? m_strFilter.c_str() : nullptr;
    m_ofn.lpstrDefExt = default_ext ? m_strDefExt.c_str() : nullptr;
    m_ofn.hwndOwner = parent ? parent->m_hWnd : nullptr;
}

CFileDialog::~CFileDialog() = default;

namespace {
// The detail view's Size and Date Modified columns hold a long size and a date with its
// time in the desktop's font; Qt's defaults cut them ("15 Dec...:40:45").
void FitDetailColumns(QFileDialog& dlg) {
    // Looks up the view by the name Qt's own dialog gives it; if there is none, the columns keep
    // their widths.
    auto* view = dlg.findChild<QTreeView*>(QStringLiteral("treeView"));
    if (!view || !view->header()) return;
    QHeaderView* header = view->header();
    const QFontMetrics fm(view->font());
    const QDateTime sample(QDate(2000, 12, 28), QTime(23, 58, 58));
    const int margin = 2 * view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 16;
    // A width of 0 leaves that column alone. The sample date uses two-digit values throughout to
    // stand for a long one, and columns are widened but not narrowed.
    const int widths[] = {0, fm.horizontalAdvance(QStringLiteral("1023.99 MiB")) + margin, 0,
                          fm.horizontalAdvance(QLocale().toString(sample, QLocale::ShortFormat)) + margin};
    for (int column = 1; column < 4 && column < header->count(); ++column)
        if (header->sectionSize(column) < widths[column]) header->resizeSection(column, widths[column]);
}
} // namespace

// Sets up the dialog from the record, runs it and, on acceptance, writes the filter index and the
// packed paths back. A cancelled dialog leaves the record's result fields as they were.
BOOL CFileDialog::RunDialog(OPENFILENAME& ofn) {
    QWidget* owner = hv::ui::WidgetOf(ofn.hwndOwner);
    QFileDialog dlg(owner ? owner->window() : nullptr);
    // The column fitting, the hook and the model lookup below work on the dialog's inner widgets,
    // which a native dialog would not have.
    dlg.setOption(QFileDialog::DontUseNativeDialog, true);
    dlg.setAcceptMode(m_bOpenFileDialog ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    // Multiple selection is tested first because ExistingFiles already demands that the files
    // exist.
    if (m_bOpenFileDialog)
        dlg.setFileMode((ofn.Flags & OFN_ALLOWMULTISELECT) ? QFileDialog::ExistingFiles
                        : (ofn.Flags & OFN_FILEMUSTEXIST)  ? QFileDialog::ExistingFile
                                                           : QFileDialog::AnyFile);
    else
        dlg.setFileMode(QFileDialog::AnyFile);
    dlg.setOption(QFileDialog::DontConfirmOverwrite, !(ofn.Flags & OFN_OVERWRITEPROMPT));
    dlg.setOption(QFileDialog::ReadOnly, false);
    if (ofn.lpstrTitle)
        dlg.setWindowTitle(QString::fromUtf8(ofn.lpstrTitle));
    else
        dlg.setWindowTitle(m_bOpenFileDialog ? QStringLiteral("Open") : QStringLiteral("Save As"));
    if (ofn.lpstrDefExt && *ofn.lpstrDefExt) {
        // Callers give the extension as a pattern ("*.HVD"): a typed name gets ".HVD", never
        // the pattern itself.
        std::string suffix = ofn.lpstrDefExt;
        // Qt adds the dot itself, so "*.HVD" is cut to "HVD". For "*.*" nothing is found, the
        // whole string is erased and no suffix is set.
        suffix.erase(0, suffix.find_first_not_of("*."));
        if (!suffix.empty()) dlg.setDefaultSuffix(QString::fromStdString(suffix));
    }
    if (ofn.lpstrFilter) {
        QStringList filters;
        for (const std::string& f : hv::lists::ConvertFileFilter(ofn.lpstrFilter))
            filters << QString::fromStdString(f);
        dlg.setNameFilters(filters);
        // The index counts from 1; 0 or a number past the list leaves the dialog's own choice.
        if (ofn.nFilterIndex >= 1 && static_cast<int>(ofn.nFilterIndex) <= filters.size())
            dlg.selectNameFilter(filters[static_cast<int>(ofn.nFilterIndex) - 1]);
    }
    const QString initial = ofn.lpstrFile ? QString::fromUtf8(ofn.lpstrFile) : QString();
    if (ofn.lpstrInitialDir && *ofn.lpstrInitialDir) dlg.setDirectory(QString::fromUtf8(ofn.lpstrInitialDir));
    FitDetailColumns(dlg);
    const bool initial_has_folder = !initial.isEmpty() && QFileInfo(initial).isAbsolute();
    if (!(ofn.lpstrInitialDir && *ofn.lpstrInitialDir) && !initial_has_folder) {
        // No folder given: the user's documents, never the program's working folder (which
        // is "/" for a program the desktop started).
        const std::string documents = hv::shell::SpecialFolderPath(CSIDL_PERSONAL);
        if (!documents.empty() && QFileInfo(QString::fromStdString(documents)).isDir())
            dlg.setDirectory(QString::fromStdString(documents));
    }
    // Comes after lpstrInitialDir, so the folder of an absolute file name wins over it.
    if (!initial.isEmpty()) {
        const QFileInfo fi(initial);
        if (fi.isAbsolute()) dlg.setDirectory(fi.absolutePath());
        dlg.selectFile(fi.fileName());
    }
    if (ofn.Flags & OFN_ENABLEHOOK) {
        m_pRunning = &dlg;
        // Binding must come before the hook and the signals: Notify sends to m_hWnd, which is then
        // the dialog's window. The starting folder was set before the signals are connected, so
        // setting it reports no change.
        Attach(hv::ui::HwndOf(&dlg));
        OnHookDialog(dlg);
        // A folder change is a new root of the list's model, however it came (typed, a
        // button of the dialog or the subclass's own navigation).
        // The list loses its selection with its folder, which is a selection change too
        // (as the platform's list reports it).
        if (auto* model = dlg.findChild<QFileSystemModel*>())
            QObject::connect(model, &QFileSystemModel::rootPathChanged, &dlg, [this, &ofn] {
                m_strCurrent.clear();
                Notify(CDN_FOLDERCHANGE, ofn);
                Notify(CDN_SELCHANGE, ofn);
            });
        QObject::connect(&dlg, &QFileDialog::currentChanged, &dlg, [this, &ofn](const QString& path) {
            // Stored before the notification, because a handler that calls GetPathName gets this
            // value.
            m_strCurrent = path.toStdString();
            Notify(CDN_SELCHANGE, ofn);
        });
        // A zero timer fires once exec has shown the dialog and its event loop runs.
        QTimer::singleShot(0, &dlg, [this, &ofn] { Notify(CDN_INITDONE, ofn); });
    }
    const int answer = dlg.exec();
    // The dialog is a local object, so the binding and the pointer are dropped before it is
    // destroyed. From here GetPathName reads the buffer again.
    if (m_pRunning) {
        Detach();
        m_pRunning = nullptr;
        m_strCurrent.clear();
    }
    if (answer != QDialog::Accepted) return FALSE;
    const QStringList files = dlg.selectedFiles();
    if (files.isEmpty() || !ofn.lpstrFile || ofn.nMaxFile == 0) return FALSE;
    // indexOf counts from 0 and gives -1 when nothing matches, so the second filter is stored as 2
    // and no match as 0.
    ofn.nFilterIndex = static_cast<DWORD>(dlg.nameFilters().indexOf(dlg.selectedNameFilter()) + 1);
    // One file "/a/b.txt" takes 8 bytes and two zeros, 10 in all. Files "/a/x" and "/a/y" become
    // "/a", "x" and "y", each with its zero, and a final zero: 8 bytes. The folder is taken from
    // the first file.
    std::string packed;
    if (files.size() == 1) {
        packed = files[0].toStdString();
        packed.push_back('\0');
    } else {
        packed = QFileInfo(files[0]).absolutePath().toStdString();
        packed.push_back('\0');
        for (const QString& f : files) {
            packed += QFileInfo(f).fileName().toStdString();
            packed.push_back('\0');
        }
    }
    packed.push_back('\0');
    // Like the platform, a selection that does not fit the buffer is no selection.
    if (packed.size() > ofn.nMaxFile) return FALSE;
    std::memcpy(ofn.lpstrFile, packed.data(), packed.size());
    return TRUE;
}

// The send is synchronous, so a local record is enough. pszFile is the request's buffer, which
// RunDialog fills after the dialog closes; handlers get the current item from GetPathName.
void CFileDialog::Notify(UINT code, OPENFILENAME& ofn) {
    OFNOTIFY note{};
    note.hdr.hwndFrom = m_hWnd;
    note.hdr.code = code;
    note.lpOFN = &ofn;
    note.pszFile = ofn.lpstrFile;
    SendMessage(WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&note));
}

void CFileDialog::OnHookDialog(QFileDialog&) {}
void CFileDialog::OnInitDone() {}
void CFileDialog::OnFileNameChange() {}
void CFileDialog::OnFolderChange() {}

BOOL CFileDialog::OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) {
    const auto* header = reinterpret_cast<const NMHDR*>(lp);
    // A null record counts as code 0 and goes to the base class.
    switch (header ? header->code : 0) {
    case CDN_INITDONE:
        OnInitDone();
        return TRUE;
    case CDN_SELCHANGE:
        OnFileNameChange();
        return TRUE;
    case CDN_FOLDERCHANGE:
        OnFolderChange();
        return TRUE;
    default:
        return CWnd::OnNotify(wp, lp, result);
    }
}

CString CFileDialog::GetFolderPath() const {
    return m_pRunning ? CString(m_pRunning->directory().absolutePath().toStdString()) : CString();
}

INT_PTR CFileDialog::DoModal() {
    // The owner's handle is read again at each run, as the parent may have got its window after
    // this object was built. The parent object must still exist.
    if (m_pParentWnd) m_ofn.hwndOwner = m_pParentWnd->m_hWnd;
    return RunDialog(m_ofn) ? IDOK : IDCANCEL;
}

// Unpacks the buffer into full paths, reading no further than nMaxFile. It does not know whether a
// dialog ran: before the first run it returns the name given to the constructor, if the buffer
// holds it.
std::vector<std::string> CFileDialog::Selection() const {
    std::vector<std::string> out;
    if (!m_ofn.lpstrFile || !*m_ofn.lpstrFile) return out;
    const char* p = m_ofn.lpstrFile;
    const char* end = m_ofn.lpstrFile + m_ofn.nMaxFile;
    const std::string first(p, strnlen(p, static_cast<size_t>(end - p)));
    p += first.size() + 1;
    std::vector<std::string> names;
    while (p < end && *p) {
        names.emplace_back(p, strnlen(p, static_cast<size_t>(end - p)));
        p += names.back().size() + 1;
    }
    // No names after the first string means that string is a full path. Without
    // OFN_ALLOWMULTISELECT anything behind it is ignored.
    if (names.empty() || !(m_ofn.Flags & OFN_ALLOWMULTISELECT)) {
        out.push_back(first);
        return out;
    }
    // One trailing slash is removed to avoid a double one, but the root is kept: "/data/" with "x"
    // gives "/data/x", and "/" gives "/x".
    const std::string folder =
        first.size() > 1 && first.back() == '/' ? first.substr(0, first.size() - 1) : first;
    for (const std::string& n : names)
        out.push_back(folder == "/" ? "/" + n : folder + "/" + n);
    return out;
}

CString CFileDialog::GetPathName() const {
    if (m_pRunning) return m_strCurrent; // the platform asks the running dialog
    const auto s = Selection();
    return s.empty() ? CString() : CString(s.front());
}

CString CFileDialog::GetFileName() const {
    const std::string p = GetPathName();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? CString(p) : CString(p.substr(slash + 1));
}

// Returns what follows the last dot, without the dot: "a.tar.gz" gives "gz".
CString CFileDialog::GetFileExt() const {
    const std::string n = GetFileName();
    const size_t dot = n.rfind('.');
    return dot == std::string::npos ? CString() : CString(n.substr(dot + 1));
}

POSITION CFileDialog::GetStartPosition() const {
    // A position is the 1-based index of the next path stored in a pointer, so that nullptr can
    // mean the end.
    return Selection().empty() ? nullptr : reinterpret_cast<POSITION>(static_cast<uintptr_t>(1));
}

// With two files, position 1 returns the first and becomes 2, then 2 returns the second and
// becomes null. The buffer is unpacked again on each call, so it must not change during the walk.
CString CFileDialog::GetNextPathName(POSITION& pos) const {
    const auto s = Selection();
    const size_t i = static_cast<size_t>(reinterpret_cast<uintptr_t>(pos));
    if (i == 0 || i > s.size()) {
        pos = nullptr;
        return CString();
    }
    pos = i < s.size() ? reinterpret_cast<POSITION>(static_cast<uintptr_t>(i + 1)) : nullptr;
    return s[i - 1];
}

// ---- MFileDlg
// -----------------------------------------------------------------------------------------------
MFileDlg::MFileDlg(BOOL open, LPCTSTR default_ext, LPCTSTR file_name, DWORD flags, LPCTSTR filter,
                   CWnd* parent)
    : CFileDialog(open, default_ext, file_name, flags, filter, parent), m_pszFileBuffer(new char[4096]) {
    m_pszFileBuffer[0] = 0;
}

MFileDlg::~MFileDlg() {
    delete[] m_pszFileBuffer;
}

INT_PTR MFileDlg::DoModal() {
    // Redirects the record from the base's 260 bytes to the buffer this object owns; the size
    // below must match the allocation in the constructor. The buffer is not emptied here, so a
    // second run starts from what the first left.
    m_ofn.lpstrFile = m_pszFileBuffer;
    m_ofn.nMaxFile = 4096;
    return CFileDialog::DoModal();
}

// ---- CFileDialogEx
// ------------------------------------------------------------------------------------------
INT_PTR CFileDialogEx::DoModal() {
    // Everything after the initial name is cleared, so no old result is read back.
    if (m_ofn.lpstrFile && m_ofn.nMaxFile > 0) {
        const size_t len = strnlen(m_ofn.lpstrFile, m_ofn.nMaxFile);
        if (len < m_ofn.nMaxFile) std::memset(m_ofn.lpstrFile + len, 0, m_ofn.nMaxFile - len);
    }
    // The focused widget may be destroyed while the dialog is open; QPointer then turns null and
    // the restore is skipped.
    QPointer<QWidget> focus = QApplication::focusWidget();
    if (m_pParentWnd) m_ofn.hwndOwner = m_pParentWnd->m_hWnd;
    // The copy shares its pointers with m_ofn, so the paths land in the same file buffer; plain
    // fields such as the filter index need the copy back below.
    m_ofnEx = m_ofn;
    m_ofnEx.lStructSize = OPENFILENAME_SIZE_EX; // every system here has the larger dialog
    const BOOL ok = RunDialog(m_ofnEx);
    // Saved first, because copying the whole record back would leave the larger size in m_ofn. The
    // copy is made after a cancel too.
    const DWORD size = m_ofn.lStructSize;
    m_ofn = m_ofnEx;
    m_ofn.lStructSize = size == 0 ? OPENFILENAME_SIZE_VERSION_400 : size;
    if (focus) focus->setFocus(Qt::OtherFocusReason);
    return ok ? IDOK : IDCANCEL;
}
