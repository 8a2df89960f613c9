/*
 * Hands files to the desktop's mail program and keeps the application's windows painted but
 * unusable while that runs. The public send methods turn paths into attachments and pass them to
 * Send(), which calls ComposeMail() on a worker thread while a local event loop runs on the GUI
 * thread.
 */
#include "shared/mail/mail_sender.h"

#include "platform/shell/mail.h"
#include "platform/ui/app.h"
#include "shared/paths/path_parts.h"

#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <filesystem>
#include <thread>

std::vector<MailAttachment> CMailSender::BuildAttachments(const CStringArray& paths, bool with_extension) {
    std::vector<MailAttachment> list;
    for (const CString& p : paths) {
        MailAttachment a;
        std::error_code ec;
        // absolute() joins the current folder without resolving links or "..".
        const std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(static_cast<const std::string&>(p)), ec);
        // If the absolute path can't be formed, the path is used as it was given.
        a.path = ec ? std::string(p) : abs.string();
        CPathParts parts(a.path.c_str());
        a.name = parts.GetFileName();
        if (with_extension) a.name += parts.GetExtension();
        list.push_back(std::move(a));
    }
    return list;
}

BOOL CMailSender::SendMail() { return Send({}); }

BOOL CMailSender::SendFile(LPCTSTR path) {
    if (!path) return FALSE;
    return Send(BuildAttachments({CString(path)}, false));
}

BOOL CMailSender::SendFiles(const CStringArray& paths) { return Send(BuildAttachments(paths, true)); }

BOOL CMailSender::Send(const std::vector<MailAttachment>& attachments) {
    // xdg-email takes no display names: the files go under their own names, never copied.
    std::vector<std::string> files;
    for (const MailAttachment& a : attachments) files.push_back(a.path);
    // Without an application object, or off the GUI thread, the call simply blocks its caller.
    if (!qApp || !hv::ui::IsGuiThread()) return hv::shell::ComposeMail(files);

    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    // Guarded pointers, because a window may be destroyed while the loop runs. Windows that were
    // already disabled aren't recorded and so stay disabled.
    std::vector<QPointer<QWidget>> disabled;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->isEnabled()) {
            w->setEnabled(false);
            disabled.emplace_back(w);
        }
    }
    BOOL ok = FALSE;
    QEventLoop loop;
    // The wait is bounded by ComposeMail; the event loop runs meanwhile, so windows repaint.
    std::thread worker([&] {
        ok = hv::shell::ComposeMail(files);
        // Queued, so a worker that finishes before exec() starts still ends the loop; a direct
        // quit() would be lost then.
        QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // The join must come before ok is read and before the loop, captured by reference, goes out of
    // scope.
    worker.join();
    for (auto& w : disabled) {
        if (w) w->setEnabled(true);
    }
    if (!disabled.empty() && disabled.front()) disabled.front()->activateWindow();
    QGuiApplication::restoreOverrideCursor();
    return ok;
}

CString LoadWarningText(UINT) { return {}; }

void ShowWarning(UINT id) { AfxMessageBox(LoadWarningText(id).c_str(), MB_OK | MB_ICONWARNING); }
