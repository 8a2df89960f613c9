// Test support of the disk creation wizard and the secure-disk dialogs: the library's HTML
// message boxes answered and recorded, the wizard run as its export runs it, and small
// helpers to drive pages.
#pragma once

#include "components/disks/disk_creator_wizard.h"
#include "components/disks/disk_dialogs.h"
#include "components/testing/components_testing.h"
#include "platform/testing/screenshots.h"
#include "platform/ui/hwnd.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTextBrowser>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hv::components::testing {

namespace uit = hv::ui::testing;

// Answers every HTML message box of the library while it lives: Yes/No boxes from the
// queue (Yes when it is empty), others with OK; records each box's text.
class HtmlBoxes {
public:
    HtmlBoxes() {
        timer_ = new QTimer(qApp);
        timer_->setInterval(10);
        QObject::connect(timer_, &QTimer::timeout, timer_, [this] { Poll(); });
        timer_->start();
    }
    ~HtmlBoxes() { delete timer_; }
    HtmlBoxes(const HtmlBoxes&) = delete;
    HtmlBoxes& operator=(const HtmlBoxes&) = delete;

    // Text of the box, minus the page's buttons; called before the box is answered.
    std::function<void(const std::string& text, QWidget* box)> on_box;
    std::vector<std::string> texts;
    std::deque<std::string> answers; // "Yes" or "No"
    // True when a box's text contains `part`.
    bool Saw(const std::string& part) const {
        for (const std::string& t : texts)
            if (t.find(part) != std::string::npos) return true;
        return false;
    }
    std::string Last() const { return texts.empty() ? std::string() : texts.back(); }

private:
    void Poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || modal->property("hvBoxAnswered").toBool()) return;
        auto* browser = modal->findChild<QTextBrowser*>();
        if (!browser || modal->windowTitle() != "Brevolt") return;
        // Let it lay out once before clicking.
        if (!modal->property("hvBoxSeen").toBool()) {
            modal->setProperty("hvBoxSeen", true);
            return;
        }
        modal->setProperty("hvBoxAnswered", true);
        const std::string text = browser->toPlainText().toStdString();
        texts.push_back(text);
        if (on_box) on_box(text, modal);
        // A Yes/No page has both links: answered from the queue.
        if (HasLink(browser, "result:Yes")) {
            std::string a = "Yes";
            if (!answers.empty()) {
                a = answers.front();
                answers.pop_front();
            }
            uit::ClickHtmlLink(modal, "result:" + a);
        } else {
            uit::ClickHtmlLink(modal, "result:OK");
        }
    }
    static bool HasLink(QTextBrowser* browser, const std::string& href) {
        return browser->toHtml().contains(QString::fromStdString(href));
    }
    QTimer* timer_ = nullptr;
};

using hv::ui::testing::WaitFor;

inline QWidget* WidgetOfWnd(const CWnd& wnd) { return hv::ui::WidgetOf(wnd.m_hWnd); }

// The wizard as the export makes it: through the forms registry, not embedded (a library
// whose creation wizard is of another class names it).
template <class Wizard = CDiskCreatorWizard> std::unique_ptr<Wizard> MakeCreatorWizard(CWnd* parent = nullptr) {
    CFormsObjectProvider provider;
    CBaseSheet* made = nullptr;
    if (!provider.CreateForm("CDiskCreatorWizard", parent, &made) || !made) return nullptr;
    auto* wizard = dynamic_cast<Wizard*>(made);
    if (!wizard) {
        delete made;
        return nullptr;
    }
    wizard->m_bEmbedded = FALSE;
    wizard->m_bShowHelp = TRUE;
    wizard->m_bNoSysMenu = FALSE;
    return std::unique_ptr<Wizard>(wizard);
}

// Clicks a sheet button (ID_WIZNEXT, ID_WIZBACK, ID_WIZFINISH, IDCANCEL).
inline bool ClickSheet(CPropertySheet& sheet, int id) { return uit::ClickControl(WidgetOfWnd(sheet), id); }

inline bool SheetButtonEnabled(CPropertySheet& sheet, int id) {
    HWND h = ::GetDlgItem(sheet.m_hWnd, id);
    QWidget* w = hv::ui::WidgetOf(h);
    return w && w->isEnabled() && w->isVisible();
}

// On the last page: waits for the creation to end, then presses Finish. False when it did
// not end in time.
inline bool FinishCreation(CDiskCreatorWizard& wizard, int ms = 120000) {
    CDCFinishPage& finish = wizard.m_Finish;
    const bool ended = WaitFor([&] { return finish.WorkerStarted() && !finish.IsWorkerRunning(); }, ms);
    uit::ProcessEvents(50);
    ClickSheet(wizard, ID_WIZFINISH);
    return ended;
}

// Fixture of the disk tests: waits of the workers shortened, the library started.
class DiskTest : public ComponentsTest {
protected:
    void SetUp() override {
        ComponentsTest::SetUp();
        previous_sleeper_ = SetWizardSleeper([](int) {});
        previous_exit_ = SetProcessExitFunction([this](int code) { exit_codes_.push_back(code); });
    }
    void TearDown() override {
        SetProcessExitFunction(previous_exit_);
        SetWizardSleeper(previous_sleeper_);
        ComponentsTest::TearDown();
    }
    std::vector<int> exit_codes_;

private:
    WizardSleeper previous_sleeper_;
    ProcessExitFunction previous_exit_;
};

} // namespace hv::components::testing
