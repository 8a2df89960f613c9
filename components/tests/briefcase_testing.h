// Driving the briefcase dialogs from tests: one script answers every modal window in turn.
// HTML message boxes are recorded and answered (Yes/No from a queue, else the one button);
// every other modal window gets the next scripted step. Steps act through Later, so that a
// click that opens a further modal window runs in the dialog's own event loop.
#pragma once

#include "platform/testing/screenshots.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/testing/ui_testing.h"
#include "platform/ui/ui.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTextBrowser>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace briefcase_testing {

namespace uit = hv::ui::testing;

inline void Later(std::function<void()> f) {
    QTimer::singleShot(0, qApp, std::move(f));
}

inline CWnd* WndOf(QWidget* w) {
    return CWnd::FromHandle(hv::ui::HwndOf(w));
}
inline void SetText(QWidget* dialog, int id, const std::string& text) {
    WndOf(dialog)->SetDlgItemText(id, text.c_str());
}
inline void Click(QWidget* dialog, int id) {
    Later([dialog = QPointer<QWidget>(dialog), id] {
        if (dialog) uit::ClickControl(dialog, id);
    });
}
inline void Reject(QWidget* dialog) {
    Later([dialog = QPointer<QWidget>(dialog)] {
        if (auto* d = qobject_cast<QDialog*>(dialog.data())) d->reject();
    });
}

class ModalScript {
public:
    using Action = std::function<void(QWidget*)>;
    ModalScript() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
        timer_.start();
    }
    ~ModalScript() { timer_.stop(); }
    // The next modal window that is no message box: `action`, then its screenshot under `name`
    // (none for an empty name).
    void Then(const std::string& name, Action action) { steps_.push_back({name, std::move(action)}); }
    // The password dialog: types it (read-only box as given) and presses OK.
    void Password(const std::string& name, const std::string& password, bool read_only = false) {
        Then(name, [password, read_only](QWidget* w) {
            SetText(w, 1218, password);
            WndOf(w)->CheckDlgButton(1065, read_only ? 1 : 0);
            Click(w, IDOK);
        });
    }
    void Yes() { answers_.push_back(true); }
    void No() { answers_.push_back(false); }
    size_t Pending() const { return steps_.size(); }

    std::vector<std::string> messages;   // texts of the message boxes, in order
    // When set, each message box is saved as a screenshot under this name and its number.
    std::string message_screenshots;
    std::vector<std::string> unscripted; // titles of windows nobody expected (rejected)

private:
    struct Step {
        std::string name;
        Action action;
    };
    void Tick() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || modal->property("hvScripted").toBool()) return;
        // The copy's progress window belongs to the step that started the copy.
        if (modal->objectName() == QLatin1String("CShellFileOpProgress")) return;
        modal->setProperty("hvScripted", true);
        if (auto* browser = modal->findChild<QTextBrowser*>()) {
            messages.push_back(browser->toPlainText().toStdString());
            if (!message_screenshots.empty())
                hv::testing::SaveScreenshot(modal, message_screenshots + "_" + std::to_string(messages.size()));
            QPointer<QWidget> guard(modal);
            Later([this, guard] {
                if (!guard || uit::ClickHtmlLink(guard, "result:OK")) return;
                const bool yes = !answers_.empty() && answers_.front();
                if (!answers_.empty()) answers_.pop_front();
                uit::ClickHtmlLink(guard, yes ? "result:Yes" : "result:No");
            });
            return;
        }
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            // The platform's own message box (the volume core's messages): recorded and
            // answered as the HTML boxes are.
            messages.push_back(box->text().toStdString());
            if (!message_screenshots.empty())
                hv::testing::SaveScreenshot(modal, message_screenshots + "_" + std::to_string(messages.size()));
            QPointer<QMessageBox> guard(box);
            Later([this, guard] {
                if (!guard) return;
                const bool yes = !answers_.empty() && answers_.front();
                if (guard->button(QMessageBox::Yes)) {
                    if (!answers_.empty()) answers_.pop_front();
                    guard->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
                } else if (QAbstractButton* b = guard->button(QMessageBox::Ok)) {
                    b->click();
                } else if (!guard->buttons().isEmpty()) {
                    guard->buttons().front()->click();
                }
            });
            return;
        }
        if (steps_.empty()) {
            unscripted.push_back(modal->windowTitle().toStdString());
            Reject(modal);
            return;
        }
        Step step = std::move(steps_.front());
        steps_.pop_front();
        QApplication::processEvents();
        // In the state the step filled in (its clicks run later).
        step.action(modal);
        if (!step.name.empty()) hv::testing::SaveScreenshot(modal, step.name);
    }
    QTimer timer_;
    std::deque<Step> steps_;
    std::deque<bool> answers_;
};

} // namespace briefcase_testing
