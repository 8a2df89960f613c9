/*
 * Drives the UI from within a test's event loop: timers find a modal window and run an action on
 * it, helpers reach its controls by object name, property, id or link, and scoped recorders count
 * or answer what the program does. A waiter must be set up before the call that opens the modal
 * window, since that call blocks and its nested loop is what runs the timer. The message box and
 * beep recorders put back the previous hook when they end, so nested ones must end in reverse
 * order.
 */
#include "platform/ui/testing/ui_testing.h"

#include "platform/testing/screenshots.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/page_browser.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeView>
#include <QDialog>
#include <memory>

#include <gtest/gtest.h>

namespace hv::ui::testing {
namespace {
// Holds the screenshot name on the window itself; its presence also tells late waiters that the
// window has been taken.
const char kShotName[] = "hvScreenshotName";
}

void SaveModalScreenshot(QWidget* dialog) {
    if (!dialog) return;
    hv::testing::SaveScreenshot(dialog->window(), dialog->property(kShotName).toString().toStdString());
}

// Returns at once and leaves a timer with two phases: up to the timeout it looks for a fresh modal
// window every 10 ms, and after that it checks every 50 ms for one that nobody claims and fails
// the test for it.
void WhenModal(const std::string& name, std::function<void(QWidget*)> action, int timeout_ms) {
    // Waiters still looking for their window: a window that none of them takes and that came
    // after a waiter gave up is nobody's, and its modal loop would hold the test for ever.
    static int live_waiters = 0;
    auto* timer = new QTimer(qApp);
    // The test main ends the waiters of a test with it.
    timer->setObjectName(QStringLiteral("hv-modal-waiter"));
    auto elapsed = std::make_shared<QElapsedTimer>();
    elapsed->start();
    // Shared by the timeout and destroyed handlers, so a waiter leaves the count once: when it
    // gives up, or when its timer dies before that.
    auto late = std::make_shared<bool>(false);
    ++live_waiters;
    QObject::connect(timer, &QObject::destroyed, [late] {
        if (!*late) --live_waiters;
    });
    // A modal window already open does not count as the awaited one, so an action can itself wait
    // for a dialog opened on top of its own.
    QPointer<QWidget> before = QApplication::activeModalWidget();
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [=] {
        QWidget* modal = QApplication::activeModalWidget();
        const bool fresh = modal && modal != before.data() && modal->isVisible();
        if (*late) {
            // Hands off while another waiter may still take the window, or once one has marked it
            // with a name.
            if (!fresh || live_waiters > 0 || modal->property(kShotName).isValid()) return;
            ADD_FAILURE() << "the window \"" << modal->windowTitle().toStdString() << "\" came after the waiter for \""
                          << name << "\" gave up (" << timeout_ms << " ms)";
            // The qualified call runs QDialog's own reject and bypasses an override that might ask
            // or refuse.
            if (auto* d = qobject_cast<QDialog*>(modal)) d->QDialog::reject();
            else modal->close();
            timer->deleteLater();
            return;
        }
        if (fresh) {
            // Stopped before any events run, because a tick in a nested loop would start the
            // action a second time.
            timer->stop();
            timer->deleteLater();
            QApplication::processEvents();
            modal->setProperty(kShotName, QString::fromStdString(name));
            // Becomes null if the dialog is destroyed. The fallback below starts counting only
            // when the action returns, so it has the full timeout again.
            QPointer<QWidget> guard(modal);
            action(modal);
            // Never leave a test hanging on a dialog the action did not close.
            if (guard && timeout_ms > 0)
                QTimer::singleShot(timeout_ms, qApp, [guard] {
                    if (guard && guard->isVisible())
                        if (auto* d = qobject_cast<QDialog*>(guard.data())) d->QDialog::reject();
                });
            return;
        }
        if (elapsed->elapsed() > timeout_ms) {
            // Gave up: from now on only watches for the window coming too late.
            *late = true;
            --live_waiters;
            timer->setInterval(50);
        }
    });
    timer->start();
}

std::function<void(QWidget*)> ChooseFile(const std::string& path) {
    return [path](QWidget* w) {
        auto* f = qobject_cast<QFileDialog*>(w);
        if (!f) return;
        auto* name = f->findChild<QLineEdit*>("fileNameEdit");
        if (!name) return;
        name->setText(QString::fromStdString(path));
        // QFileDialog's accept is protected, hence the call by name; being queued, it runs after
        // the action has returned.
        QMetaObject::invokeMethod(f, "accept", Qt::QueuedConnection);
    };
}

bool SelectFolder(QWidget* dialog, const std::string& path) {
    auto* tree = dialog ? dialog->findChild<QWidget*>("hvFolderTree") : nullptr;
    if (!tree) return false;
    // The browser's tree selects the folder its property names (opening its parents).
    tree->setProperty("hvSelectPath", QString::fromStdString(path));
    // Reading the path back shows whether the selection took. The texts must match exactly:
    // "/tmp/" fails if the tree reports "/tmp".
    return tree->property("hvCurrentPath").toString() == QString::fromStdString(path);
}

std::string SelectedFolder(QWidget* dialog) {
    auto* tree = dialog ? dialog->findChild<QWidget*>("hvFolderTree") : nullptr;
    return tree ? tree->property("hvCurrentPath").toString().toStdString() : std::string();
}

std::function<void(QWidget*)> ChooseFolder(const std::string& path) {
    return [path](QWidget* w) {
        auto* dialog = qobject_cast<QDialog*>(w);
        auto* buttons = w->findChild<QDialogButtonBox*>();
        if (!dialog || !buttons) return;
        const bool found = SelectFolder(w, path);
        QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
        if (found && ok && ok->isEnabled()) {
            ok->click();
        } else {
            // Cancels for a folder that is missing or not allowed, so the modal loop ends either
            // way.
            dialog->reject();
        }
    };
}

bool ClickHtmlLink(QWidget* dialog, const std::string& href) {
    auto* browser = dialog ? dialog->findChild<QTextBrowser*>() : nullptr;
    if (!browser) return false;
    QTextDocument* doc = browser->document();
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            if (f.charFormat().anchorHref() != QString::fromStdString(href)) continue;
            QTextCursor c(doc);
            // Aims at the middle of the link's text: a fragment at position 40 with 9 characters
            // gives 44.
            c.setPosition(f.position() + std::max(0, f.length() / 2));
            // The rectangle is in viewport coordinates, which is why the click goes to the
            // viewport and not to the browser.
            const QRect r = browser->cursorRect(c);
            QTest::mouseClick(browser->viewport(), Qt::LeftButton, {}, r.center());
            return true;
        }
    }
    return false;
}

bool ClickControl(QWidget* dialog, int id) {
    HWND h = ::GetDlgItem(HwndOf(dialog), id);
    auto* b = qobject_cast<QAbstractButton*>(WidgetOf(h));
    if (!b) return false;
    // Does nothing on a disabled button, so true means the button was found, not that it acted.
    b->click();
    return true;
}

void ProcessEvents(int milliseconds) {
    QElapsedTimer t;
    t.start();
    // Tests the time last, so the default of 0 ms still runs one round of events.
    do {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    } while (t.elapsed() < milliseconds);
}

bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        // Asks once more, so a condition that comes true right at the deadline still counts.
        if (t.elapsed() > timeout_ms) return done();
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

FakeMessageBoxes::FakeMessageBoxes() {
    // The service captures this object's address, so the object must stay in place until its
    // destructor restores the previous service.
    previous_ = SetMessageBoxService([this](const MessageBoxRequest& r) {
        requests.push_back(r);
        if (answers.empty()) return IDOK;
        const int a = answers.front();
        // Answers go out in order: with IDNO and IDYES queued, the first box gets IDNO, the second
        // IDYES and the third IDOK.
        answers.erase(answers.begin());
        return a;
    });
}
FakeMessageBoxes::~FakeMessageBoxes() {
    SetMessageBoxService(previous_);
}

BeepCounter::BeepCounter() {
    previous_ = SetBeepHook([this](UINT type) { beeps.push_back(type); });
}
BeepCounter::~BeepCounter() {
    SetBeepHook(previous_);
}

namespace {
class PaintFilter : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint) return false;
        // A browser paints its page on its viewport.
        auto* browser = dynamic_cast<PageBrowser*>(watched->parent());
        if (!browser || watched != browser->viewport()) return false;
        // Asked before the paint is delivered, so it counts the page's state as that paint finds
        // it. Returning false lets the paint go ahead.
        ++(browser->PageComplete() ? whole : in_part);
        return false;
    }
    int in_part = 0, whole = 0;
};
} // namespace

// Sitting on the application, the filter also sees browsers created later; the application must
// exist before and after this object.
PagePaints::PagePaints() : filter_(std::make_unique<PaintFilter>()) { qApp->installEventFilter(filter_.get()); }
PagePaints::~PagePaints() { qApp->removeEventFilter(filter_.get()); }
int PagePaints::in_part() const { return static_cast<PaintFilter*>(filter_.get())->in_part; }
int PagePaints::whole() const { return static_cast<PaintFilter*>(filter_.get())->whole; }

} // namespace hv::ui::testing
