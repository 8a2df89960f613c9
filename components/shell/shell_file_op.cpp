/*
 * Collects source and destination paths in two lists, packs them with the option flags into an
 * SHFILEOPSTRUCT and hands that to hv::shell::RunFileOperation. SetOperation must come before
 * Execute because it sets the ready flag that Execute checks; paths can be added before or after
 * it. Unless the silent flag is set, a progress window shows the bytes done and passes its Cancel
 * back through the observer. The lists and flags stay filled after a run, until Reset.
 */
#include "components/shell/shell_file_op.h"

#include "platform/ui/hwnd.h"

#include <QApplication>
#include <QProgressDialog>

#include <memory>

CShellFileOp::CShellFileOp() { Reset(); }

void CShellFileOp::Reset() {
    m_lstSource.clear();
    m_lstDestination.clear();
    m_bReady = FALSE;
    m_bStarted = FALSE;
    m_strProgressTitle.clear();
    m_rFOS = SHFILEOPSTRUCT{};
}

// A null path is stored as an empty entry, so it still counts when Execute compares the lengths of
// the lists.
int CShellFileOp::AddSource(LPCTSTR path) {
    m_lstSource.emplace_back(path ? path : "");
    return 1;
}

int CShellFileOp::AddDestination(LPCTSTR path) {
    m_lstDestination.emplace_back(path ? path : "");
    return 1;
}

void CShellFileOp::SetProgressTitle(LPCTSTR text) { m_strProgressTitle = text ? text : ""; }

void CShellFileOp::SetOperation(UINT operation, CWnd* owner, BOOL silent, BOOL allow_undo, BOOL files_only,
                                BOOL no_confirmation, BOOL no_confirm_mkdir, BOOL rename_on_collision,
                                BOOL simple_progress) {
    m_rFOS.wFunc = operation;
    m_rFOS.hwnd = owner ? owner->m_hWnd : nullptr;
    FILEOP_FLAGS flags = 0;
    if (silent) flags |= FOF_SILENT;
    if (allow_undo) flags |= FOF_ALLOWUNDO;
    if (files_only) flags |= FOF_FILESONLY;
    if (no_confirmation) flags |= FOF_NOCONFIRMATION;
    if (no_confirm_mkdir) flags |= FOF_NOCONFIRMMKDIR;
    if (rename_on_collision) flags |= FOF_RENAMEONCOLLISION;
    if (simple_progress) flags |= FOF_SIMPLEPROGRESS;
    m_rFOS.fFlags = flags;
    m_bReady = TRUE;
}

namespace {
// Each item is ended by a NUL and the list by one more, so "a" and "b" become a\0b\0\0.
std::string NulList(const std::list<CString>& items) {
    std::string text;
    for (const CString& item : items) {
        text += item;
        text += '\0';
    }
    text += '\0';
    return text;
}

// The progress window of a running operation: bytes done and Cancel.
class ProgressWindow {
public:
    ProgressWindow(HWND owner, const std::string& title) {
        // Without a QApplication no dialog is made, and Update then answers true so that the
        // operation goes on unseen.
        if (!qApp) return;
        dialog_ = std::make_unique<QProgressDialog>(hv::ui::WidgetOf(owner));
        dialog_->setWindowTitle(QString::fromStdString(title.empty() ? std::string("Copying...") : title));
        dialog_->setLabelText(QStringLiteral("Preparing..."));
        dialog_->setCancelButtonText(QStringLiteral("Cancel"));
        dialog_->setWindowModality(Qt::ApplicationModal);
        dialog_->setMinimumDuration(0);
        // With these two on, reaching the maximum of 1000 would reset and hide the dialog; here it
        // stays up until its owner destroys it.
        dialog_->setAutoClose(false);
        dialog_->setAutoReset(false);
        dialog_->setRange(0, 1000);
        dialog_->setObjectName(QStringLiteral("CShellFileOpProgress"));
        dialog_->setMinimumWidth(420);
        dialog_->show();
        QApplication::processEvents();
    }

    bool Update(uint64_t done, uint64_t total, const std::string& current) {
        if (!dialog_) return true;
        // Progress in thousandths: 3 MB of 4 MB gives 750. A total of 0 counts as complete, which
        // also avoids dividing by zero.
        const int value = total ? static_cast<int>(done * 1000 / total) : 1000;
        dialog_->setValue(value);
        dialog_->setLabelText(QStringLiteral("%1\n%2 of %3 MB")
                                  .arg(QString::fromStdString(current))
                                  .arg(static_cast<double>(done) / 1048576.0, 0, 'f', 1)
                                  .arg(static_cast<double>(total) / 1048576.0, 0, 'f', 1));
        // A click on Cancel is only delivered while events are processed, so wasCanceled is read
        // afterwards.
        QApplication::processEvents();
        return !dialog_->wasCanceled();
    }

private:
    std::unique_ptr<QProgressDialog> dialog_;
};
} // namespace

BOOL CShellFileOp::Execute(BOOL* started, int* result, BOOL* aborted) {
    m_bStarted = FALSE;
    if (started) *started = FALSE;
    const UINT op = m_rFOS.wFunc;
    // A refusal here or in the next check leaves *result and *aborted untouched, with *started
    // FALSE.
    if (!m_bReady || op < FO_MOVE || op > FO_RENAME || m_lstSource.empty()) return FALSE;
    // One destination serves all the sources, or there is one for each: 3 sources pass with 1 or 3
    // destinations and are refused with 2.
    if (op != FO_DELETE && m_lstDestination.size() != 1 && m_lstDestination.size() != m_lstSource.size())
        return FALSE;
    const std::string from = NulList(m_lstSource);
    const std::string to = op == FO_DELETE ? std::string() : NulList(m_lstDestination);
    m_rFOS.pFrom = from.c_str();
    m_rFOS.pTo = op == FO_DELETE ? nullptr : to.c_str();
    if (m_lstDestination.size() > 1) m_rFOS.fFlags |= FOF_MULTIDESTFILES;
    m_rFOS.lpszProgressTitle = m_strProgressTitle.c_str();

    m_bStarted = TRUE;
    if (started) *started = TRUE;
    hv::shell::FileOperationObserver observer;
    std::unique_ptr<ProgressWindow> progress;
    if (!(m_rFOS.fFlags & FOF_SILENT)) {
        progress = std::make_unique<ProgressWindow>(m_rFOS.hwnd, m_strProgressTitle);
        observer.progress = [&](uint64_t done, uint64_t total, const std::string& current) {
            return progress->Update(done, total, current);
        };
        observer.error = [&](const std::string& path, DWORD error) {
            const std::string text = "Cannot complete the operation on " + path + ":\n" + win32::ErrorText(error);
            AfxMessageBox(text.c_str(), MB_OK);
        };
    }
    const int rc = hv::shell::RunFileOperation(&m_rFOS, observer);
    progress.reset();
    if (result) *result = rc;
    if (aborted) *aborted = m_rFOS.fAnyOperationsAborted;
    // The structure is a member and outlives the local strings, so its pointers are cleared before
    // they would dangle.
    m_rFOS.pFrom = nullptr;
    m_rFOS.pTo = nullptr;
    m_rFOS.lpszProgressTitle = nullptr;
    return rc == 0;
}
