// The control panel's fourteen actions as a user meets them, on an X server of the test's own
// with a window manager: each runs through the program's own routes into the libraries and
// shows its window or box with its text. The two sibling programs and the file manager are
// seen where the routes hand them over.
#include "manager/briefcase_app.h"
#include "manager/main_frame.h"
#include "manager/manager_ids.h"
#include "manager/routes.h"
#include "manager/views.h"
#include "platform/shell/opener.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/xvfb.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/testing/ui_testing.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QDockWidget>
#include <QListWidget>
#include <QScrollArea>
#include <QScrollBar>
#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMessageBox>
#include <QTextBrowser>
#include <QTest>
#include <QToolButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace hv::manager {
namespace {

namespace uit = hv::ui::testing;

// The program's routes, with the sibling programs' starts recorded rather than made.
class ProgramRoutes : public LibraryRoutes {
public:
    void StartProgram(const std::string& program, const std::vector<std::string>&) override {
        started.push_back(program.substr(program.rfind('/') + 1));
    }
    std::vector<std::string> started;
};

// Everything a window shows as text: its title, labels, pages and buttons.
std::string TextsOf(QWidget* window) {
    std::string all = window->windowTitle().toStdString();
    for (QLabel* label : window->findChildren<QLabel*>())
        all += "\n" + label->text().toStdString();
    for (QTextBrowser* page : window->findChildren<QTextBrowser*>())
        all += "\n" + page->toPlainText().toStdString();
    if (auto* box = qobject_cast<QMessageBox*>(window)) all += "\n" + box->text().toStdString();
    // The briefcase manager's banner is drawn; its task button names the task.
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>())
        if (button->isVisible()) all += "\nbutton " + button->text().remove('&').toStdString();
    return all;
}

// The main program as its launcher starts it, with these arguments; none when it does not start.
std::unique_ptr<CBriefcaseApp> StartProgram(ProgramRoutes* routes, std::vector<std::string> arguments) {
    auto app = std::make_unique<CBriefcaseApp>();
    app->routes = routes;
    app->find_components = [] { return std::string(HV_BINARY_DIR) + "/bin/"; };
    app->arguments = std::move(arguments);
    if (!app->InitInstance()) return nullptr;
    return app;
}

TEST(ControlPanelOnADesktop, EveryActionShowsItsWindowOrSaysWhy) {
    const std::string missing = hv::testing::TestDesktopMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    ProgramRoutes routes;
    std::vector<std::string> opened;
    hv::shell::SetDocumentOpener([&opened](const std::string& path) {
        opened.push_back(path);
        return true;
    });
    auto app = StartProgram(&routes, {"Plinthar", "-s"});
    ASSERT_TRUE(app);
    CPlintharView* view = nullptr;
    for (CMDIChildWnd* child : app->MainFrame()->Children())
        if (auto* v = dynamic_cast<CPlintharView*>(child->m_pView)) view = v;
    ASSERT_NE(view, nullptr);
    QListWidget* list = view->List();
    ASSERT_EQ(list->count(), 14);

    // What each item shows: a part of its window's texts ("" for the routes' own record).
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Create Briefcase", ""},
        {"Open Briefcase", "\nbutton Open\n"},
        {"Close Briefcase", "\nbutton Close\n"},
        {"Import Briefcase", "\nbutton Import\n"},
        {"Export Briefcase", "\nbutton Export\n"},
        {"Delete Briefcase", "\nbutton Shred\n"},
        {"Change Password", "\nbutton Change\n"},
        {"System Information", "System Information"},
        {"Internet Cleanup Manager", "Internet Cleanup Manager"},
        {"Explore", ""},
        {"Close All Briefcases", "Do you want to dismount all secure drives?"},
        {"Briefcase Options", "Briefcase Options"},
        {"QUOVAN CD/DVD Manager", ""},
        {"About QUOVAN Briefcase", "About Brevolt"},
    };
    for (int row = 0; row < list->count(); ++row) {
        const std::string text = list->item(row)->text().toStdString();
        SCOPED_TRACE(text);
        ASSERT_EQ(text, expected[static_cast<size_t>(row)].first);
        const std::string& shows = expected[static_cast<size_t>(row)].second;
        std::string seen;
        bool shown = false;
        if (!shows.empty())
            uit::WhenModal(
                "control panel " + text,
                [&](QWidget* w) {
                    shown = true;
                    uit::ProcessEvents(100);
                    seen = TextsOf(w);
                    uit::SaveModalScreenshot(w);
                    // "No" to the dismount question; every other window closes.
                    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->button(QMessageBox::No))
                        box->button(QMessageBox::No)->click();
                    else
                        w->close();
                },
                // A window comes when its program has made it (the about box its page and its
                // opening outline), which a loaded machine can put off for many seconds.
                120000);
        view->OnDoubleClick(row);
        uit::ProcessEvents(50);
        if (!shows.empty()) {
            EXPECT_TRUE(shown) << "no window came up";
            EXPECT_NE(seen.find(shows), std::string::npos) << seen;
        }
    }
    EXPECT_EQ(routes.started, (std::vector<std::string>{"Satchmake", "QuovanBurn"}));
    ASSERT_EQ(opened.size(), 1u);
    hv::shell::SetDocumentOpener(nullptr);
    app.reset();
    uit::ProcessEvents(10);
}

// Neither the tab's menu nor Ctrl+W closes the control panel (nothing would open it again):
// its tab offers no Close and the page stays after the shortcut, as does the other view.
TEST(ControlPanelOnADesktop, TheControlPanelCannotBeClosed) {
    const std::string missing = hv::testing::TestDesktopMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    ProgramRoutes routes;
    auto app = StartProgram(&routes, {"Plinthar", "-s"});
    ASSERT_TRUE(app);
    QMainWindow* window = qobject_cast<QMainWindow*>(app->MainFrame()->widget());
    ASSERT_NE(window, nullptr);
    window->activateWindow();
    const auto panel = [&app]() -> QMdiSubWindow* {
        for (CMDIChildWnd* child : app->MainFrame()->Children())
            if (dynamic_cast<CPlintharView*>(child->m_pView)) return child->subWindow();
        return nullptr;
    };
    QMdiSubWindow* sub = panel();
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(app->MainFrame()->Children().size(), 2u);
    app->MainFrame()->mdiArea()->setActiveSubWindow(sub);
    uit::WaitFor([&] { return window->isActiveWindow(); }, 5000);
    uit::ProcessEvents(100);
    hv::testing::TestDesktopServer()->SaveScreen("control_panel_before_close");

    // The tab's context menu is the page's window menu: whatever it offers to close, chosen.
    std::vector<std::string> offered;
    if (QMenu* menu = sub->systemMenu())
        for (QAction* action : menu->actions()) {
            offered.push_back(action->text().remove('&').toStdString());
            if (action->text().remove('&').startsWith("Close")) action->trigger();
        }
    uit::ProcessEvents(100);
    for (const std::string& item : offered) EXPECT_EQ(item.rfind("Close", 0), std::string::npos) << item;
    ASSERT_EQ(panel(), sub) << "the tab's Close took the control panel away";

    // Ctrl+W on the page.
    if (QWidget* focus = sub->widget()) focus->setFocus();
    QTest::keyClick(sub->widget() ? sub->widget() : sub, Qt::Key_W, Qt::ControlModifier);
    QTest::keyClick(window, Qt::Key_W, Qt::ControlModifier);
    uit::ProcessEvents(200);
    hv::testing::TestDesktopServer()->SaveScreen("control_panel_after_close");
    EXPECT_EQ(panel(), sub) << "Ctrl+W took the control panel away";
    EXPECT_EQ(app->MainFrame()->Children().size(), 2u);
    EXPECT_TRUE(sub->isVisible());
    app.reset();
    uit::ProcessEvents(10);
}

// Ctrl+N opens each page anew in the window on screen: the new control panel shows its four
// buttons as the first one does.
TEST(ControlPanelOnADesktop, ANewControlPanelShowsItsButtons) {
    const std::string missing = hv::testing::TestDesktopMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    ProgramRoutes routes;
    auto app = StartProgram(&routes, {"Plinthar", "-s"});
    ASSERT_TRUE(app);
    QMainWindow* window = qobject_cast<QMainWindow*>(app->MainFrame()->widget());
    ASSERT_NE(window, nullptr);
    window->activateWindow();
    uit::WaitFor([&] { return window->isActiveWindow(); }, 5000);
    QTest::keyClick(window, Qt::Key_N, Qt::ControlModifier);
    uit::ProcessEvents(100);
    std::vector<CMDIChildWnd*> panels;
    for (CMDIChildWnd* child : app->MainFrame()->Children())
        if (dynamic_cast<CPlintharView*>(child->m_pView)) panels.push_back(child);
    ASSERT_EQ(panels.size(), 2u);
    for (size_t i = 0; i < panels.size(); ++i) {
        CMDIChildWnd* child = panels[i];
        app->MainFrame()->mdiArea()->setActiveSubWindow(child->subWindow());
        uit::ProcessEvents(100);
        hv::testing::TestDesktopServer()->SaveScreen("control_panel_" + std::to_string(i + 1));
        std::vector<int> shown;
        for (QAbstractButton* button : child->m_pView->widget()->findChildren<QAbstractButton*>())
            if (button->isVisible()) shown.push_back(hv::ui::ControlId(button));
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(shown, (std::vector<int>{kLaunchButton, kCreateButton, kOpenButton, kCloseButton}));
    }
    app.reset();
    uit::ProcessEvents(10);
}

// The panes' boxes fit their pane on a desktop's fonts: no box reaches past the pane's right
// edge and no pane scrolls sideways.
TEST(ControlPanelOnADesktop, ThePanesBoxesFitTheirWidth) {
    const std::string missing = hv::testing::TestDesktopMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    ProgramRoutes routes;
    auto app = StartProgram(&routes, {"Plinthar", "-s"});
    ASSERT_TRUE(app);
    CMainFrame* frame = app->MainFrame();
    uit::ProcessEvents(100);
    for (UINT id : {kWelcomePane, kToolsPane, kHelpPane}) {
        SCOPED_TRACE(id);
        CDockingPane* pane = frame->Panes().FindPane(id);
        ASSERT_NE(pane, nullptr);
        pane->dock()->raise();
        uit::ProcessEvents(100);
        CActionTaskPanel* panel = frame->Panel(id);
        ASSERT_NE(panel, nullptr);
        auto* scroll = qobject_cast<QScrollArea*>(panel->widget());
        ASSERT_NE(scroll, nullptr);
        hv::testing::TestDesktopServer()->SaveScreen("pane_" + std::to_string(id));
        EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible()) << "the pane scrolls sideways";
        for (const auto& group : panel->Groups()) {
            const QRect box(group->widget->mapTo(scroll->viewport(), QPoint(0, 0)), group->widget->size());
            EXPECT_LE(box.right(), scroll->viewport()->rect().right())
                << "\"" << group->caption << "\" is " << box.width() << " px wide in a pane of "
                << scroll->viewport()->width();
            // A link as wide as its whole text shows it whole (a cut one names it in its tooltip).
            for (const auto& item : group->items) {
                auto* link = qobject_cast<QToolButton*>(item.widget);
                if (!link || item.control || link->width() < link->sizeHint().width()) continue;
                (void)link->grab(); // painted as shown
                EXPECT_TRUE(link->toolTip().isEmpty())
                    << "\"" << item.text << "\" is cut short at its full width of " << link->width() << " px";
            }
        }
    }
    app.reset();
    uit::ProcessEvents(10);
}

// The main program's "Format a Disk" asks for one drive to format: its own prompt, single
// drives only (never the free-space wipe's entry for all local hard drives).
TEST(ControlPanelOnADesktop, FormatADiskOffersSingleDrivesToFormat) {
    const std::string missing = hv::testing::TestDesktopMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    ProgramRoutes routes;
    auto app = StartProgram(&routes, {"Plinthar"});
    ASSERT_TRUE(app);
    std::string texts;
    std::vector<std::string> entries;
    bool shown = false;
    uit::WhenModal(
        "format_a_disk_chooser",
        [&](QWidget* w) {
            shown = true;
            uit::ProcessEvents(100);
            texts = TextsOf(w);
            if (auto* combo = w->findChild<QComboBox*>())
                for (int i = 0; i < combo->count(); ++i) entries.push_back(combo->itemText(i).toStdString());
            uit::SaveModalScreenshot(w);
            w->close();
        },
        20000);
    app->MainFrame()->SendMessage(WM_COMMAND, 32833);
    uit::ProcessEvents(50);
    ASSERT_TRUE(shown);
    EXPECT_NE(texts.find("Select Disk"), std::string::npos) << texts;
    EXPECT_NE(texts.find("Choose the drive to format:"), std::string::npos) << texts;
    EXPECT_EQ(texts.find("unused space"), std::string::npos) << texts;
    ASSERT_FALSE(entries.empty());
    for (const std::string& entry : entries) EXPECT_NE(entry, "Local Hard Drives");
    app.reset();
    uit::ProcessEvents(10);
}

} // namespace
} // namespace hv::manager
