/*
 * Builds two lists of files from folder scans, pairs the files that match under a chosen rule, and
 * writes the lists and pairs to a text report. Scanning and matching each run on a worker thread,
 * which touches no control: it queues closures with Post, and a timer on the dialog's thread runs
 * them in order. The last closure joins the worker and returns the dialog to idle. List rows and
 * pairs hold pointers into the record lists, so those change only after dependent rows and pairs
 * are cleared. Cancelling is a shared flag that the worker polls.
 */
#include "tools/ui/file_compare_dlg.h"

#include "platform/ui/resources.h"
#include "resources/HVRes/tool_ids.h"
#include "shared/core/path_name.h"
#include "shared/lists/folder_browser.h"
#include "tools/text_file.h"

#include <QFileDialog>
#include <QKeyEvent>
#include <QPushButton>
#include <QIcon>
#include <QMetaObject>
#include <QPixmap>
#include <QTabBar>
#include <QTimer>
#include <QTreeView>

#include <cstdio>

namespace {

constexpr UINT_PTR kProgressTimer = 1;
// Items reach a list in chunks, so the progress count and the cancel check keep their meaning.
constexpr size_t kFillChunk = 2000;

std::string Trim(const std::string& s) {
    const size_t first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::string Quoted(const std::string& path) {
    return "\"" + path + "\"";
}

// Enter is the dialog's OK command, whichever control has the focus, as on the platform the
// dialog comes from (the buttons do not take Enter for themselves).
class EnterAsOk : public QObject {
public:
    EnterAsOk(QObject* parent, CDialog* dialog) : QObject(parent), dialog_(dialog) {}

protected:
    // Key presses that a child control ignores travel up to the dialog's widget, where this filter
    // is installed. Returning true keeps Qt's own dialog handling of Enter from running as well.
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() != QEvent::KeyPress) return false;
        const int key = static_cast<QKeyEvent*>(e)->key();
        if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
        dialog_->SendMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        return true;
    }

private:
    CDialog* dialog_;
};

} // namespace

// Called on the worker thread after the fill loop and before the closing step is queued, so a hook
// that blocks keeps the dialog busy. It is read without a lock and has to be set before a worker
// starts.
std::function<void()> CFileCompareDlg::s_WorkerEndHook;

CFileCompareDlg::CFileCompareDlg(CWnd* parent)
    : CDialog(IDD_FILE_COMPARE, parent) {
    m_Matches.reserve(20);
}

CFileCompareDlg::~CFileCompareDlg() {
    // Normally idle here; a worker still running is cancelled and waited for.
    m_bCancel = 1;
    JoinWorker();
    if (m_hIcon) DestroyIcon(m_hIcon);
}

void CFileCompareDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_CMP_SOURCE_LIST, m_lstSource);
    DDX_Control(dx, IDC_CMP_TARGET_LIST, m_lstTarget);
    DDX_Control(dx, IDC_CMP_MATCHED_LIST, m_lstMatched);
    DDX_Text(dx, IDC_CMP_FOLDER, m_strFolder);
    DDX_Text(dx, IDC_CMP_MASKS, m_strMasks);
    DDX_Check(dx, IDC_CMP_SUBFOLDERS, m_bRecurse);
    // m_nRule receives the zero-based position in the radio group that begins with
    // IDC_CMP_RULE_SIZE, so 0 is the size rule. The number goes to MatchFileLists as it is.
    DDX_Radio(dx, IDC_CMP_RULE_SIZE, m_nRule);
    DDX_Text(dx, IDC_CMP_BYTES, m_nBytes);
    DDX_Check(dx, IDC_CMP_SAME_PATH, m_bSamePath);
}

BOOL CFileCompareDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    m_hIcon = LoadIcon(nullptr, IDI_TOOLS_DIALOG);
    SetIcon(m_hIcon, TRUE);

    const std::vector<CVirtualList::Column> files = {{"Filename", 300, false}, {"Size", 65, true}};
    // AppendItems is given only record pointers, and this turns one into text. A record must
    // therefore stay at its address for as long as its row is in the list.
    auto recordText = [](const void* item, int column) {
        const auto* r = static_cast<const CFileRecord*>(item);
        return column == 0 ? r->m_strPath : SizeText(r->m_nSize);
    };
    m_lstSource.SetColumns(files);
    m_lstSource.SetTextSource(recordText);
    m_lstTarget.SetColumns(files);
    m_lstTarget.SetTextSource(recordText);
    m_lstMatched.SetColumns({{"Source Filename", 268, false}, {"Target Filename", 268, false}, {"Size", 65, true}});
    m_lstMatched.SetTextSource([](const void* item, int column) {
        const auto* m = static_cast<const FileMatch*>(item);
        return column == 0 ? m->source->m_strPath : column == 1 ? m->target->m_strPath : SizeText(m->source->m_nSize);
    });
    UpdateCountLabels();

    if (CWnd* holder = GetDlgItem(IDC_CMP_TABS)) {
        m_pTabs = new QTabBar(holder->widget());
        m_pTabs->addTab(" Search ");
        m_pTabs->addTab(" Compare ");
        m_pTabs->resize(holder->widget()->size());
        QObject::connect(m_pTabs, &QTabBar::currentChanged, m_pTabs, [this](int index) { OnTabChanged(index); });
    }
    OnTabChanged(0);

    for (int id : {IDC_CMP_RULE_SIZE, IDC_CMP_RULE_CHECKSUM, IDC_CMP_RULE_CRC, IDC_CMP_RULE_BYTES})
        OnCommandId(static_cast<UINT>(id), [this, id] { GetDlgItem(IDC_CMP_BYTES)->EnableWindow(id != IDC_CMP_RULE_SIZE); });
    OnCommandId(IDC_CMP_BROWSE, [this] { OnBrowse(); });
    OnCommandId(IDC_CMP_ADD_SOURCE, [this] { OnAddFiles(true); });
    OnCommandId(IDC_CMP_ADD_TARGET, [this] { OnAddFiles(false); });
    OnCommandId(IDC_CMP_CLEAR_SOURCE, [this] { OnClear(true); });
    OnCommandId(IDC_CMP_CLEAR_TARGET, [this] { OnClear(false); });
    OnCommandId(IDC_CMP_COMPARE, [this] { OnCompare(); });
    OnCommandId(IDC_CMP_REPORT, [this] { OnReport(); });
    OnCommandId(IDC_CMP_EXIT, [this] { OnExit(); });
    m_pQueueTimer = new QTimer(widget());
    m_pQueueTimer->setInterval(10);
    QObject::connect(m_pQueueTimer, &QTimer::timeout, m_pQueueTimer, [this] { RunQueued(); });
    for (QPushButton* b : widget()->findChildren<QPushButton*>()) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    widget()->installEventFilter(new EnterAsOk(widget(), this));
    // The radio buttons must be set before SetState, which reads the size rule's button to decide
    // whether the byte count can be edited.
    UpdateData(FALSE);
    SetState(kIdle);
    return TRUE;
}

void CFileCompareDlg::OnTabChanged(int index) {
    const bool compare = index == 1;
    for (int id : {IDC_CMP_TARGET_COUNT, IDC_CMP_SOURCE_COUNT, IDC_CMP_TARGET_LIST, IDC_CMP_SOURCE_LIST,
                   IDC_CMP_COMPARE, IDC_CMP_SAME_PATH})
        GetDlgItem(id)->ShowWindow(compare ? SW_HIDE : SW_SHOW);
    for (int id : {IDC_CMP_MATCHED_COUNT, IDC_CMP_MATCHED_LIST})
        GetDlgItem(id)->ShowWindow(compare ? SW_SHOW : SW_HIDE);
}

void CFileCompareDlg::UpdateCountLabels() {
    char text[64];
    std::snprintf(text, sizeof text, "Source files (%d)", m_lstSource.GetItemCount());
    SetDlgItemText(IDC_CMP_SOURCE_COUNT, text);
    std::snprintf(text, sizeof text, "Target files (%d)", m_lstTarget.GetItemCount());
    SetDlgItemText(IDC_CMP_TARGET_COUNT, text);
    std::snprintf(text, sizeof text, "Matched files (%d)", m_lstMatched.GetItemCount());
    SetDlgItemText(IDC_CMP_MATCHED_COUNT, text);
}

// The limits are tested on the exact byte count and the rounding comes later: 1023 gives "1023
// B", 1536 gives "1.50 KB", and 1048575 gives "1024.00 KB" rather than "1.00 MB".
std::string CFileCompareDlg::SizeText(uint64_t size) {
    char text[48];
    const double s = static_cast<double>(size);
    if (size < 1024)
        std::snprintf(text, sizeof text, "%llu   B", static_cast<unsigned long long>(size));
    else if (size < 1048576)
        std::snprintf(text, sizeof text, "%3.2f KB", s / 1024);
    else if (size < 1073741824)
        std::snprintf(text, sizeof text, "%3.2f MB", s / 1048576);
    else
        std::snprintf(text, sizeof text, "%1.2f GB", s / 1073741824);
    return text;
}

// Blanks around a piece are trimmed and empty pieces dropped: "*.txt; ;*.doc" gives "*.txt" and
// "*.doc". An empty text gives no piece, and then AddWorker scans nothing.
std::vector<std::string> CFileCompareDlg::SplitMasks(const std::string& masks) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t end = masks.find(';', start);
        const std::string piece = Trim(masks.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (!piece.empty()) pieces.push_back(piece);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return pieces;
}

// Enables the controls that suit the state. Starting work, clearing and reporting need kIdle, so
// one worker at most uses the records; the rule controls are locked only while comparing. The Exit
// button doubles as Cancel while busy, and OnExit tells the two apart by the state.
void CFileCompareDlg::SetState(State state) {
    m_nState = state;
    const bool idle = state == kIdle;
    for (int id : {IDC_CMP_SOURCE_LIST, IDC_CMP_TARGET_LIST, IDC_CMP_SUBFOLDERS})
        GetDlgItem(id)->EnableWindow(state != kAdding);
    for (int id : {IDC_CMP_COMPARE, IDC_CMP_CLEAR_SOURCE, IDC_CMP_CLEAR_TARGET, IDC_CMP_ADD_SOURCE,
                   IDC_CMP_ADD_TARGET, IDC_CMP_REPORT})
        GetDlgItem(id)->EnableWindow(idle);
    for (int id : {IDC_CMP_RULE_SIZE, IDC_CMP_RULE_CHECKSUM, IDC_CMP_RULE_CRC, IDC_CMP_RULE_BYTES, IDC_CMP_SAME_PATH})
        GetDlgItem(id)->EnableWindow(state != kComparing);
    GetDlgItem(IDC_CMP_BYTES)
        ->EnableWindow(state != kComparing && IsDlgButtonChecked(IDC_CMP_RULE_SIZE) != BST_CHECKED);
    if (idle) {
        SetDlgItemText(IDC_CMP_EXIT, "Exit");
        SetStatus("Ready");
        static_cast<CProgressCtrl*>(GetDlgItem(IDC_CMP_PROGRESS))->SetPos(0);
    } else {
        SetDlgItemText(IDC_CMP_EXIT, "Cancel");
    }
}

void CFileCompareDlg::SetStatus(const std::string& text) {
    SetDlgItemText(IDC_CMP_STATUS, text.c_str());
}

// Only stores the work and wakes nobody; the queue timer, set to 10 ms, picks it up. The order is
// first in, first out, which lets a worker's last entry count on all its earlier ones having run.
void CFileCompareDlg::Post(std::function<void()> work) {
    {
        std::lock_guard lock(m_QueueMutex);
        m_Queue.push_back(std::move(work));
    }
}

void CFileCompareDlg::RunQueued() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(m_QueueMutex);
            if (m_Queue.empty()) return;
            // The closure is taken out under the lock but run after its release, so the worker can
            // go on posting while a chunk is appended, and a closure may itself call Post without
            // deadlock.
            work = std::move(m_Queue.front());
            m_Queue.pop_front();
        }
        work();
    }
}

// The thread is already running when it arrives here, so callers first reset the flags and
// counters it uses. Closures it posts before the timer starts wait in the queue.
void CFileCompareDlg::StartWorker(std::thread worker) {
    // Assigning to a std::thread that is still joinable ends the program, so an earlier one is
    // joined first.
    JoinWorker();
    // The queue is handed over under its mutex and run from a timer of this thread, so the
    // worker never goes through the event queue (whose locking the race checker cannot see).
    m_pQueueTimer->start();
    m_Worker = std::move(worker);
    StartTimer();
}

void CFileCompareDlg::JoinWorker() {
    if (m_Worker.joinable()) m_Worker.join();
}

// Without this timer only the progress display is lost; results still arrive through the queue
// timer.
void CFileCompareDlg::StartTimer() {
    if (!SetTimer(kProgressTimer, 250))
        MessageBox(m_hWnd, "Timer is not available, real time progress will not be reported.", "",
                   MB_OK | MB_ICONINFORMATION);
}

// ---- adding files -------------------------------------------------------------------------------------

void CFileCompareDlg::OnAddFiles(bool source) {
    if (GetState() != kIdle) return;
    UpdateData(TRUE);
    if (!m_strFolder.empty() && m_strFolder.back() != '/') m_strFolder += "/";
    UpdateData(FALSE);
    // The matches point into the record lists, which are about to change.
    m_lstMatched.DeleteAllItems();
    m_Matches.clear();
    m_bAddingSource = source;
    // The side's list shows records that the scan may move: it is emptied before the worker starts.
    (source ? m_lstSource : m_lstTarget).DeleteAllItems();
    // The counts are taken before the worker starts, so that OnTimer can add m_nFound to them
    // without reading a record list that is growing on the other thread.
    m_nSourceBase = m_Sources.GetCount();
    m_nTargetBase = m_Targets.GetCount();
    m_nFound = 0;
    SetStatus("Inserting files...");
    m_bCancel = 0;
    SetState(kAdding);
    // The worker gets copies of the folder, masks and option, so later edits in the dialog cannot
    // reach a running scan.
    StartWorker(std::thread(&CFileCompareDlg::AddWorker, this, source, std::string(m_strFolder),
                            SplitMasks(m_strMasks), m_bRecurse));
}

// Scans once per mask into the chosen side, then refills that side's list from the first record,
// because OnAddFiles emptied it and earlier adds are still in the records. The filling starts only
// after the last scan, when the records no longer move.
void CFileCompareDlg::AddWorker(bool source, std::string folder, std::vector<std::string> masks, int recurse) {
    m_bAdding = true;
    CFileRecordList& records = source ? m_Sources : m_Targets;
    for (const std::string& mask : masks) {
        if (m_bCancel) break;
        FolderScanRequest r;
        r.folder = folder;
        r.mask = mask;
        r.recurse = recurse;
        r.order = kOrderSizeAscending;
        r.cancel = &m_bCancel;
        r.counter = &m_nFound;
        records.ScanFolder(r);
    }
    Post([this] { SetStatus("Filling listview..."); });
    m_nProgress = 0;
    m_nTotal = records.GetCount();
    m_bAdding = false;
    m_bFilling = true;
    CVirtualList* list = source ? &m_lstSource : &m_lstTarget;
    // With 4500 records the chunks hold 2000, 2000 and 500. A cancel is noticed between chunks.
    for (int i = 0; i < records.GetCount() && !m_bCancel;) {
        std::vector<const void*> chunk;
        for (; i < records.GetCount() && chunk.size() < kFillChunk; ++i)
            chunk.push_back(&records.ElementAt(i));
        m_nProgress += static_cast<LONG>(chunk.size());
        Post([list, chunk = std::move(chunk)] { list->AppendItems(chunk); });
    }
    m_bFilling = false;
    if (s_WorkerEndHook) s_WorkerEndHook();
    Post([this, source] { OnFilesAdded(source); });
}

// Runs on the dialog's thread as the worker's last queued step, so the join is short and the
// records may be touched after it.
void CFileCompareDlg::OnFilesAdded(bool source) {
    JoinWorker();
    m_pQueueTimer->stop();
    // The flag is read again here, so a cancel pressed after the worker's last check still
    // discards the side.
    if (m_bCancel) {
        // A cancelled add discards the whole side, earlier adds included.
        (source ? m_lstSource : m_lstTarget).DeleteAllItems();
        (source ? m_Sources : m_Targets).RemoveAll();
    }
    KillTimer(kProgressTimer);
    SetState(kIdle);
    UpdateCountLabels();
    EndIfClosePending();
}

void CFileCompareDlg::OnClear(bool source) {
    if (GetState() != kIdle) return;
    m_lstMatched.DeleteAllItems();
    m_Matches.clear();
    (source ? m_lstSource : m_lstTarget).DeleteAllItems();
    (source ? m_Sources : m_Targets).RemoveAll();
    UpdateCountLabels();
}

// ---- comparing --------------------------------------------------------------------------------------------

void CFileCompareDlg::OnCompare() {
    if (GetState() != kIdle) return;
    UpdateData(TRUE);
    SetStatus("Comparing files...");
    m_lstMatched.DeleteAllItems();
    m_Matches.clear();
    m_bCancel = 0;
    m_nPairsFound = 0;
    SetState(kComparing);
    StartWorker(std::thread(&CFileCompareDlg::CompareWorker, this, m_nRule, static_cast<uint32_t>(m_nBytes),
                            static_cast<BOOL>(m_bSamePath)));
}

void CFileCompareDlg::CompareWorker(int rule, uint32_t limit, BOOL samePath) {
    m_bComparing = true;
    m_nProgress = 0;
    // While matching, the progress range is the number of files on both sides; for the filling it
    // is restarted with the number of pairs.
    m_nTotal = m_Sources.GetCount() + m_Targets.GetCount();
    const FileMatchResult result =
        MatchFileLists(m_Sources, m_Targets, rule, limit, samePath, &m_bCancel, &m_nProgress, m_Matches, &m_nPairsFound);
    m_nProgress = 0;
    m_nTotal = result.pairs;
    m_bComparing = false;
    m_bFilling = true;
    Post([this] { SetStatus("Filling listview..."); });
    // Row pointers are taken only now that m_Matches is complete: a growing vector would move its
    // elements and leave them dangling.
    for (size_t i = 0; i < m_Matches.size() && !m_bCancel;) {
        std::vector<const void*> chunk;
        for (; i < m_Matches.size() && chunk.size() < kFillChunk; ++i)
            chunk.push_back(&m_Matches[i]);
        m_nProgress += static_cast<LONG>(chunk.size());
        Post([this, chunk = std::move(chunk)] { m_lstMatched.AppendItems(chunk); });
    }
    m_bFilling = false;
    if (s_WorkerEndHook) s_WorkerEndHook();
    Post([this, result] { OnCompareFinished(result.pairs, result.bytes); });
}

// The timers are stopped and the state is idle before the message box opens, because the box runs
// its own event loop. A pending close came with m_bCancel set, so it skips the box and ends the
// dialog directly.
void CFileCompareDlg::OnCompareFinished(int pairs, ULONGLONG bytes) {
    JoinWorker();
    m_pQueueTimer->stop();
    if (m_bCancel) m_lstMatched.DeleteAllItems();
    KillTimer(kProgressTimer);
    SetState(kIdle);
    if (!m_bCancel) {
        // The byte sum is 64-bit: files past 4 GiB are counted in full.
        char text[160];
        std::snprintf(text, sizeof text, "Comparison results:\r\n* %d files matched\r\n* %llu bytes matched", pairs,
                      static_cast<unsigned long long>(bytes));
        MessageBox(m_hWnd, text, "Comparison ended", MB_OK);
    }
    static_cast<CProgressCtrl*>(GetDlgItem(IDC_CMP_PROGRESS))->SetPos(0);
    UpdateCountLabels();
    EndIfClosePending();
}

void CFileCompareDlg::OnTimer(UINT_PTR id) {
    if (id == kProgressTimer) {
        char text[64];
        auto* progress = static_cast<CProgressCtrl*>(GetDlgItem(IDC_CMP_PROGRESS));
        // Only the side being added grows: with 10 sources, 5 targets and 7 files found for the
        // target, the three texts show 22, 10 and 12.
        if (m_bAdding) {
            const int found = static_cast<int>(m_nFound.load());
            const int sources = m_nSourceBase + (m_bAddingSource ? found : 0);
            const int targets = m_nTargetBase + (m_bAddingSource ? 0 : found);
            std::snprintf(text, sizeof text, "Found %d files", sources + targets);
            SetStatus(text);
            std::snprintf(text, sizeof text, "Source files (%d)", sources);
            SetDlgItemText(IDC_CMP_SOURCE_COUNT, text);
            std::snprintf(text, sizeof text, "Target files (%d)", targets);
            SetDlgItemText(IDC_CMP_TARGET_COUNT, text);
        }
        if (m_bFilling || m_bComparing) {
            progress->SetRange32(0, static_cast<int>(m_nTotal.load()));
            progress->SetPos(static_cast<int>(m_nProgress.load()));
        }
        if (m_bComparing) {
            std::snprintf(text, sizeof text, "Matched %d files", static_cast<int>(m_nPairsFound.load()));
            SetStatus(text);
            std::snprintf(text, sizeof text, "Matched files (%d)", static_cast<int>(m_nPairsFound.load()));
            SetDlgItemText(IDC_CMP_MATCHED_COUNT, text);
        }
    }
    CDialog::OnTimer(id);
}

// ---- ending ------------------------------------------------------------------------------------------------

void CFileCompareDlg::EndIfClosePending() {
    if (m_bClosePending) EndDialog(IDCANCEL);
}

// While work is running this only asks it to stop and the dialog stays open, unlike OnCancel and
// OnOK, which also close it afterwards.
void CFileCompareDlg::OnExit() {
    if (GetState() == kIdle)
        EndDialog(IDCANCEL);
    else
        m_bCancel = 1;
}

void CFileCompareDlg::OnCancel() {
    if (GetState() == kIdle) {
        CDialog::OnCancel();
        return;
    }
    // The worker would not survive the dialog: end once its end has been handled.
    m_bClosePending = true;
    m_bCancel = 1;
}

void CFileCompareDlg::OnOK() {
    if (GetState() == kIdle) {
        CDialog::OnOK();
        return;
    }
    // Closing this way goes through EndIfClosePending, so the dialog's result is IDCANCEL even
    // though OK was given.
    m_bClosePending = true;
    m_bCancel = 1;
}

// ---- browse and report ----------------------------------------------------------------------------------

void CFileCompareDlg::OnBrowse() {
    // Fetches the other fields too, so that the UpdateData(FALSE) after browsing does not
    // overwrite what the user has typed.
    UpdateData(TRUE);
    CFolderBrowser browser("Select directory", "Select directory for file search");
    browser.m_strInitial = m_strFolder;
    if (browser.Browse(this)) {
        m_strFolder = browser.m_strPath;
        if (m_strFolder.empty() || m_strFolder.back() != '/') m_strFolder += "/";
        UpdateData(FALSE);
    }
}

bool CFileCompareDlg::WriteReport(const std::string& path) const {
    CTextFileWriter out;
    if (!out.Create(path)) return false;
    bool ok = out.WriteString("SOURCE FILES:\n");
    for (int i = 0; ok && i < m_Sources.GetCount(); ++i)
        ok = out.WriteString(Quoted(m_Sources.ElementAt(i).m_strPath) + "\n");
    ok = ok && out.WriteString("TARGET FILES:\n");
    for (int i = 0; ok && i < m_Targets.GetCount(); ++i)
        ok = out.WriteString(Quoted(m_Targets.ElementAt(i).m_strPath) + "\n");
    ok = ok && out.WriteString("MATCHED FILES:\n");
    for (size_t i = 0; ok && i < m_Matches.size(); ++i)
        ok = out.WriteString(Quoted(m_Matches[i].source->m_strPath) + " \\ " + Quoted(m_Matches[i].target->m_strPath) +
                             "\n");
    // Close stands first in the expression so that it runs even when a write has failed.
    return out.Close() && ok;
}

void CFileCompareDlg::OnReport() {
    if (GetState() != kIdle) return;
    QFileDialog chooser(widget());
    chooser.setAcceptMode(QFileDialog::AcceptSave);
    chooser.setOption(QFileDialog::DontUseNativeDialog, true);
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) return;
    // A failure stops the writing; what was written stays, and no message is shown.
    WriteReport(chooser.selectedFiles().first().toStdString());
}

// ended may be null. OK and Cancel both give nonzero results, so it is set to 1 for either; 0 is
// kept for a DoModal result of 0.
void ShowFileCompare(int* ended) {
    CFileCompareDlg dlg(CWnd::FromHandle(GetForegroundWindow()));
    const INT_PTR result = dlg.DoModal();
    if (ended) *ended = result != 0 ? 1 : 0;
}
