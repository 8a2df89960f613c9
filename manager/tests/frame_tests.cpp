// The application's start-up, the main frame with its panes, tray and timer, and the two
// views, on the offscreen platform with recording routes, a fake tray and a fake clock.
#include "components/records/mount_records.h"
#include "manager/briefcase_app.h"
#include "manager/manager_ids.h"
#include "manager/tests/fake_routes.h"
#include "manager/views.h"
#include "platform/registry/registry.h"
#include "platform/shell/opener.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/screenshots.h"
#include "platform/ui/resources.h"
#include "platform/ui/testing/ui_testing.h"
#include "shared/controls/shade_button.h"

#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QCheckBox>
#include <QDialog>
#include <QDockWidget>
#include <QKeyEvent>
#include <QListWidget>
#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPrinter>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTextBrowser>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace hv::manager {
namespace {

namespace fs = std::filesystem;
namespace uit = hv::ui::testing;
using testing::RecordingRoutes;

// Serves fixed ticks, so a test can choose the idle time to the millisecond. The application gets
// a pointer to it, so a change of now or last takes effect at the next Read, without a new start.
class FakeClock : public IInputClock {
public:
    // Succeeds in every case; a program without any clock is made with clock_present instead.
    bool Read(uint32_t* now_tick, uint32_t* last_input) override {
        *now_tick = now;
        *last_input = last;
        return true;
    }
    uint32_t now = 0, last = 0;
};

// Replaces the two flags and the whole container list in the stored settings. Load runs first so
// that the fields not set here keep their loaded values. The ASSERT leaves only this helper: after
// a failed save the calling test is marked as failed but runs on.
void WriteMountSettings(DWORD show_tray_startup, DWORD close_on_idle,
                        const std::vector<std::string>& containers = {}) {
    MountListSettings settings;
    settings.Load();
    settings.ShowTrayStartup = show_tray_startup;
    settings.CloseOnIdle = close_on_idle;
    settings.m_List.RemoveAll();
    for (const auto& path : containers) {
        CMountEntry entry;
        entry.FileName = path;
        settings.m_List.Add(entry);
    }
    ASSERT_EQ(settings.Save(), ERROR_SUCCESS);
}

// Loads a fresh copy from the store rather than asking the running program, so a purge counts only
// once it has been saved.
std::vector<std::string> MountedFileNames() {
    MountListSettings settings;
    settings.Load();
    std::vector<std::string> names;
    for (int i = 0; i < settings.m_List.GetCount(); ++i)
        names.push_back(settings.m_List.GetAt(i).FileName);
    return names;
}

// Runs the application in a temporary program folder, with routes, clock, tray and balloons under
// the test's control. The order matters: stored settings, the layout file and clock_present must
// be in place before Start, and the recorded calls and balloons are compared afterwards.
class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The one-time state lives outside the application object and would carry over from an
        // earlier test; a first balloon already spent there would be missing here.
        Once() = FrameOnce{};
        hv::ui::SetTrayAvailability(true);
        hv::ui::SetBalloonHook([this](const hv::ui::Balloon& b) { balloons.push_back(b.text); });
        // The trailing slash is part of the value: tests append file names straight to folder, as
        // in folder + "Satchmake".
        folder = hv::testing::MakeTempDir("program") + "/";
        fs::create_directories(folder + "Help");
        fs::copy_file(std::string(HV_SOURCE_DIR) + "/manager/files/Help/hv.htm", folder + "Help/hv.htm");
        fs::copy_file(std::string(HV_SOURCE_DIR) + "/manager/files/gradient.bmp", folder + "gradient.bmp");
    }
    void TearDown() override {
        // The application goes first, while the hooks and the recording members are still in
        // place. The event loop then gets a turn for work left in the queue before the hooks are
        // removed.
        app.reset();
        uit::ProcessEvents(10);
        // The hook holds a pointer to this fixture, which is about to be destroyed, so it must not
        // outlive the test.
        hv::ui::SetBalloonHook(nullptr);
        hv::ui::SetTrayAvailability(std::nullopt);
        hv::ui::SetMenuChooser(nullptr);
    }
    // Call it before Start: without Settings.dat in the folder the program comes up with the
    // Welcome pane alone.
    void WithShippedLayout() {
        fs::copy_file(std::string(HV_SOURCE_DIR) + "/manager/files/Settings.dat", folder + "Settings.dat");
    }
    // Builds and starts the application with the test's doubles and returns nullptr if
    // InitInstance refuses. For a second start in one test, reset app first: the assignment
    // constructs the new application before it destroys the old one.
    CMainFrame* Start(std::vector<std::string> args = {}) {
        app = std::make_unique<CBriefcaseApp>();
        // The doubles go in before InitInstance, which already depends on them: it asks for the
        // components folder and fails without one.
        app->routes = &routes;
        app->clock = clock_present ? &clock : nullptr;
        app->find_components = [this] { return folder; };
        // Takes the place of the program name at the front of the arguments, so tests pass only
        // the options: {"-s"} becomes Plinthar, -s.
        args.insert(args.begin(), "Plinthar");
        app->arguments = args;
        if (!app->InitInstance()) return nullptr;
        // The window exists only after InitInstance. Until this line expected_owner is null on a
        // first start, so a window passed to a route during start-up would be recorded as "other"
        // and not as "owner".
        routes.expected_owner = app->MainFrame()->GetSafeHwnd();
        uit::ProcessEvents(10);
        return app->MainFrame();
    }
    // Usable only while the main frame lives. After an exit MainFrame() is null, so tests check or
    // wait for that before calling this again.
    QMainWindow* Window() { return app->MainFrame()->mainWindow(); }
    // The program shown at start ("-s") with the shipped layout: its control panel, or nullptr.
    CPlintharView* ShowControlPanel() {
        WriteMountSettings(1, 0);
        WithShippedLayout();
        if (!Start({"-s"})) return nullptr;
        // Callers measure item positions and take pictures, so the window is shown and its layout
        // events are run before the view is handed out.
        Window()->show();
        uit::ProcessEvents(50);
        return ControlPanel();
    }
    CPlintharView* ControlPanel() {
        // The cast tells the control panel from the other kind of view and gives null for a child
        // without a view, so such children are passed over. The first match wins.
        for (CMDIChildWnd* child : app->MainFrame()->Children())
            if (auto* view = dynamic_cast<CPlintharView*>(child->m_pView)) return view;
        return nullptr;
    }

    // Must stay declared before app. Members are destroyed in reverse order, so app, which holds
    // plain pointers to routes and clock, is gone before they are.
    RecordingRoutes routes;
    FakeClock clock;
    bool clock_present = true;
    std::vector<std::string> balloons;
    std::string folder;
    std::unique_ptr<CBriefcaseApp> app;
};

// Setting 0 without an option is the combination that starts hidden. Both balloons belong to this
// single start, and their order is part of the check.
TEST_F(FrameTest, HiddenStartLivesInTheTray) {
    WriteMountSettings(0, 0);
    CMainFrame* frame = Start();
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->HasTray());
    EXPECT_FALSE(Window()->isVisible());
    // The start balloon, then the hidden start's one-time balloon in its place.
    EXPECT_EQ(balloons, (std::vector<std::string>{kStartBalloon, kBackgroundBalloon}));
    // The tray's default item brings it back.
    frame->Tray().Notify(WM_LBUTTONDBLCLK);
    uit::ProcessEvents(10);
    EXPECT_TRUE(Window()->isVisible());
}

TEST_F(FrameTest, ShownAtStartWithTheSettingOrTheOption) {
    struct Case {
        DWORD setting;
        std::vector<std::string> args;
        bool visible;
    };
    // Either the setting or a lower-case -s is enough. In the third case the option is found
    // behind another argument and followed by one; in the last, -S leaves the window hidden
    // because the case of the letter counts.
    const Case cases[] = {{1, {}, true}, {0, {"-s"}, true}, {0, {"-x", "-s", "1"}, true}, {0, {"-S"}, false}};
    for (const Case& c : cases) {
        WriteMountSettings(c.setting, 0);
        ASSERT_NE(Start(c.args), nullptr);
        EXPECT_EQ(Window()->isVisible(), c.visible) << c.setting << " " << c.args.size();
        // The command bars stay hidden whichever way the window starts.
        EXPECT_FALSE(app->MainFrame()->CommandBars()->IsVisible(0));
        EXPECT_FALSE(app->MainFrame()->CommandBars()->IsVisible(1));
        // Each case needs a full restart: the old application must be gone before Start builds the
        // next one, and the one-time state is cleared so that the next case begins like a first
        // run.
        app.reset();
        uit::ProcessEvents(10);
        Once() = FrameOnce{};
    }
}

// Two rounds hide the window four times, yet only two balloons may appear: one for the first
// minimise and one for the first close. Both carry the same text, so the expected list has two
// equal entries, and a single shared mark for both would fail here.
TEST_F(FrameTest, FirstMinimiseAndFirstCloseEachShowTheirBalloonOnce) {
    WriteMountSettings(1, 0);
    CMainFrame* frame = Start();
    ASSERT_NE(frame, nullptr);
    hv::testing::SaveScreenshot(Window(), "frame");
    // Drops the start balloon, so that only those from the rounds are counted.
    balloons.clear();
    for (int round = 0; round < 2; ++round) {
        frame->SendMessage(WM_SYSCOMMAND, SC_MINIMIZE);
        EXPECT_FALSE(Window()->isVisible());
        frame->Tray().Notify(WM_LBUTTONDBLCLK);
        EXPECT_TRUE(Window()->isVisible());
        // The title bar's close is the system menu's.
        Window()->close();
        uit::ProcessEvents(10);
        EXPECT_FALSE(Window()->isVisible());
        EXPECT_NE(app->MainFrame(), nullptr) << "the close only hides the window";
        frame->Tray().Notify(WM_LBUTTONDBLCLK);
    }
    EXPECT_EQ(balloons, (std::vector<std::string>{kBackgroundBalloon, kBackgroundBalloon}));
    // Maximising does nothing.
    frame->SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE);
    EXPECT_FALSE(Window()->isMaximized());
}

TEST_F(FrameTest, MountListIsPurgedAtStart) {
    // The file kept exists and gone is never created, which is the only difference between the two
    // entries that the purge can go by.
    const std::string kept = hv::testing::MakeTempDir("disks") + "/kept.hvd";
    std::ofstream(kept) << "x";
    const std::string gone = hv::testing::SandboxDir() + "/gone.hvd";
    WriteMountSettings(1, 0, {kept, gone});
    ASSERT_NE(Start(), nullptr);
    EXPECT_EQ(MountedFileNames(), std::vector<std::string>{kept});
}

// Setting 0 asks for a hidden start, but with no tray icon there would be nothing to bring the
// window back with, so it comes up minimised instead.
TEST_F(FrameTest, WithoutATrayTheProgramStaysOnTheTaskBar) {
    hv::ui::SetTrayAvailability(false);
    WriteMountSettings(0, 0);
    CMainFrame* frame = Start();
    ASSERT_NE(frame, nullptr);
    EXPECT_FALSE(frame->HasTray());
    // Qt counts a minimised window as visible, so it takes both checks to tell it from a hidden
    // one.
    EXPECT_TRUE(Window()->isMinimized());
    EXPECT_TRUE(Window()->isVisible());
    // The start balloon goes to the desktop's notification service.
    EXPECT_EQ(balloons, std::vector<std::string>{kStartBalloon});
    Window()->showNormal();
    // A close asks the Exit question; No keeps the program.
    routes.message_answer = IDNO;
    Window()->close();
    uit::ProcessEvents(10);
    // One close asks once, and the answer No leads to no further route.
    EXPECT_EQ(routes.calls, std::vector<std::string>{std::string("message ") + kExitQuestion});
    ASSERT_NE(app->MainFrame(), nullptr);
    EXPECT_TRUE(Window()->isVisible());
    routes.message_answer = IDYES;
    Window()->close();
    // The frame is given turns of the event loop to go away, so the test waits for the null
    // pointer instead of checking straight after close().
    EXPECT_TRUE(uit::WaitFor([&] { return app->MainFrame() == nullptr; }, 10000));
}

// Leaving the program keeps the drives mounted: the recorded list must hold the question alone,
// with neither a DismountAll nor a dismount-all-forced line.
TEST_F(FrameTest, ExitAnsweredYesEndsWithoutDismounting) {
    WriteMountSettings(1, 0);
    CMainFrame* frame = Start();
    ASSERT_NE(frame, nullptr);
    routes.message_answer = IDYES;
    // The chooser takes the place of the popup and returns the picked command, so no menu has to
    // be clicked. Its own checks run while the tray message is being handled.
    hv::ui::SetMenuChooser([](const CMenu& menu, POINT) {
        // The tray menu: its first item is the default one.
        EXPECT_EQ(menu.GetMenuItemID(0), unsigned(ID_TRAY_RESTORE));
        EXPECT_EQ(menu.GetDefaultItem(), unsigned(ID_TRAY_RESTORE));
        return UINT(ID_TRAY_EXIT);
    });
    // The icon's mouse event travels in the last argument. The result 1 says that the frame dealt
    // with it, 0 would leave it to the icon.
    EXPECT_EQ(frame->SendMessage(CMainFrame::kTrayMessage, 0, WM_RBUTTONUP), 1);
    EXPECT_TRUE(uit::WaitFor([&] { return app->MainFrame() == nullptr; }, 10000));
    EXPECT_EQ(routes.calls, std::vector<std::string>{std::string("message ") + kExitQuestion});
}

TEST_F(FrameTest, TrayMenuReachesTheLibraries) {
    WriteMountSettings(1, 0);
    CMainFrame* frame = Start();
    ASSERT_NE(frame, nullptr);
    // Keep the picks in the order of the expected list below, since calls are compared by
    // position. Opening passes the frame's window, close-all and about pass none, and creating
    // starts a program from the components folder without arguments.
    const UINT picks[] = {ID_TRAY_OPEN, ID_TRAY_CREATE, ID_TRAY_CLOSE_ALL, ID_TRAY_ABOUT};
    for (UINT pick : picks) {
        hv::ui::SetMenuChooser([pick](const CMenu&, POINT) { return pick; });
        frame->SendMessage(CMainFrame::kTrayMessage, 0, WM_RBUTTONUP);
        uit::ProcessEvents(5);
    }
    EXPECT_EQ(routes.calls, (std::vector<std::string>{"export QPNComponents LaunchBriefcase owner 0",
                                                      "start " + folder + "Satchmake",
                                                      "export QPNComponents DismountAll none 0",
                                                      "export QPNComponents DisplayNewAboutBox none 0"}));
    // Balloon clicks are swallowed; anything else is left to the icon.
    EXPECT_EQ(frame->SendMessage(CMainFrame::kTrayMessage, 0, 1027), 1);
    EXPECT_EQ(frame->SendMessage(CMainFrame::kTrayMessage, 0, WM_LBUTTONDBLCLK), 0);
}

TEST_F(FrameTest, TrayMenuShowsTheProgramItemFirst) {
    WriteMountSettings(0, 0);
    CMainFrame* frame = Start();
    ASSERT_NE(frame, nullptr);
    // The real popup: pictured, then closed without a choice.
    std::vector<std::string> texts;
    bool bold = false;
    // Armed before the message is sent, because SendMessage does not return while the popup is
    // open. The callback runs inside the popup's own event loop, and its references to texts and
    // bold hold since this function is still waiting there.
    QTimer::singleShot(50, [&] {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            for (QAction* action : popup->actions())
                if (!action->isSeparator()) texts.push_back(action->text().toStdString());
            if (!popup->actions().isEmpty()) bold = popup->actions().first()->font().bold();
            hv::testing::SaveScreenshot(popup, "tray_menu");
            popup->close();
        }
    });
    // A menu closed without a choice still counts as handled, but no route may be recorded for it.
    EXPECT_EQ(frame->SendMessage(CMainFrame::kTrayMessage, 0, WM_RBUTTONUP), 1);
    EXPECT_EQ(texts, (std::vector<std::string>{"QUOVAN Manager", "Create Briefcase...", "Open Briefcase...",
                                               "Close All", "About QUOVAN...", "Exit..."}));
    EXPECT_TRUE(bold);
    uit::ProcessEvents(5);
    EXPECT_TRUE(routes.calls.empty());
}

TEST_F(FrameTest, CommandBarsDisableUnhandledCommands) {
    WriteMountSettings(1, 0);
    CMainFrame* frame = Start();
    ASSERT_NE(frame, nullptr);
    const auto commands = frame->CommandBars()->Commands();
    ASSERT_FALSE(commands.empty());
    // The two ids listed here must be greyed out and the others enabled. A command added to the
    // bars without a handler therefore fails this loop until it is dealt with.
    for (const auto& [id, enabled] : commands) {
        const bool unhandled = id == ID_TOOLBAR_UNHANDLED || id == ID_HELP_TOPICS;
        EXPECT_EQ(enabled, !unhandled) << id;
    }
    // QToolBar counts separators among its actions, so the 11 would include them.
    EXPECT_EQ(frame->CommandBars()->toolBar(1)->actions().size(), 11u);
}

TEST_F(FrameTest, WithoutTheLayoutFileOnlyWelcomeShows) {
    WriteMountSettings(1, 0);
    CMainFrame* frame = Start();
    ASSERT_NE(frame, nullptr);
    // This is what a missing Settings.dat leads to: the frame reports it and builds one pane on
    // the left instead of refusing to start.
    EXPECT_TRUE(frame->LayoutMissing());
    const auto panes = frame->Panes().Panes();
    ASSERT_EQ(panes.size(), 1u);
    EXPECT_EQ(panes[0]->GetID(), unsigned(kWelcomePane));
    EXPECT_EQ(panes[0]->GetTitle(), "Welcome");
    EXPECT_EQ(Window()->dockWidgetArea(panes[0]->dock()), Qt::LeftDockWidgetArea);
    // Accepts 160 to 240 pixels, since the style and the dock layout may shift the width a little.
    EXPECT_NEAR(panes[0]->dock()->width(), 200, 40);
    // Its panel: the two groups, the picture button and the "Show at Startup" box.
    CActionTaskPanel* welcome = frame->Panel(kWelcomePane);
    ASSERT_NE(welcome, nullptr);
    ASSERT_EQ(welcome->Groups().size(), 2u);
    EXPECT_EQ(welcome->Groups()[0]->caption, "Getting Started");
    EXPECT_EQ(welcome->Groups()[1]->caption, "Online Help and Support");
    EXPECT_NE(welcome->widget()->findChild<QPushButton*>(), nullptr);
    ASSERT_NE(frame->ShowAtStartupCheck(), nullptr);
    // Ticked because the settings written above hold ShowTrayStartup 1.
    EXPECT_TRUE(frame->ShowAtStartupCheck()->isChecked());
    hv::testing::SaveScreenshot(panes[0]->dock(), "welcome_pane");
}

TEST_F(FrameTest, ShippedLayoutShowsThreePanesThatCannotBeClosed) {
    WithShippedLayout();
    WriteMountSettings(1, 0);
    CMainFrame* frame = Start();
    ASSERT_NE(frame, nullptr);
    EXPECT_FALSE(frame->LayoutMissing());
    ASSERT_EQ(frame->Panes().Panes().size(), 3u);
    for (UINT id : {kWelcomePane, kToolsPane, kHelpPane}) {
        CDockingPane* pane = frame->Panes().FindPane(id);
        ASSERT_NE(pane, nullptr) << id;
        EXPECT_TRUE(pane->IsVisible()) << id;
        EXPECT_NE(frame->Panel(id), nullptr) << id;
        // No close button that would do nothing.
        EXPECT_FALSE(pane->dock()->features() & QDockWidget::DockWidgetClosable) << id;
        // Asks for the close directly, past the missing button; the pane has to withstand that as
        // well.
        frame->Panes().ClosePane(id);
        uit::ProcessEvents(5);
        EXPECT_TRUE(pane->IsVisible()) << "pane " << id << " was closed";
    }
    // A task panel item reaches its route; the tools and help panels' first group is special.
    ASSERT_TRUE(frame->Panel(kToolsPane)->ClickItem(303));
    ASSERT_TRUE(frame->Panel(kHelpPane)->ClickItem(326));
    ASSERT_TRUE(frame->Panel(kWelcomePane)->ClickItem(712));
    EXPECT_EQ(routes.calls, (std::vector<std::string>{"export HV_UIEXT ShowFindFiles none 0",
                                                      std::string("message ") + kSoonText,
                                                      "start " + folder + "Satchmake"}));
    EXPECT_TRUE(frame->Panel(kToolsPane)->Groups()[0]->special);
    EXPECT_TRUE(frame->Panel(kHelpPane)->Groups()[0]->special);
    EXPECT_FALSE(frame->Panel(kWelcomePane)->Groups()[0]->special);
    // 711 shows the Welcome pane again.
    frame->SendMessage(WM_COMMAND, ID_SHOW_WELCOME);
    EXPECT_TRUE(frame->Panes().FindPane(kWelcomePane)->IsVisible());
    hv::testing::SaveScreenshot(Window(), "frame_three_panes");
}

// At the first size every item of the three panes is in sight, none behind a scroll bar (each
// pane brought to the front, as a click on its tab does).
TEST_F(FrameTest, ThePanesShowAllTheirItemsAtTheFirstSize) {
    WithShippedLayout();
    WriteMountSettings(1, 0);
    CMainFrame* frame = Start();
    ASSERT_NE(frame, nullptr);
    Window()->show();
    uit::ProcessEvents(50);
    for (UINT id : {kWelcomePane, kToolsPane, kHelpPane}) {
        CActionTaskPanel* panel = frame->Panel(id);
        ASSERT_NE(panel, nullptr) << id;
        frame->Panes().FindPane(id)->dock()->raise();
        uit::ProcessEvents(50);
        hv::testing::SaveScreenshot(Window(), "frame pane " + std::to_string(id) + " at the first size");
        // The panel's widget is itself the scroll area; its viewport is the part the user can see
        // without scrolling.
        auto* scroll = qobject_cast<QScrollArea*>(panel->widget());
        ASSERT_NE(scroll, nullptr) << id;
        int items = 0;
        for (const auto& group : panel->Groups())
            for (const auto& item : group->items) {
                ++items;
                QWidget* shown = item.widget;
                ASSERT_NE(shown, nullptr) << id;
                // Translates the item's corner into viewport coordinates, so nesting inside groups
                // and any scrolling are accounted for. The whole rectangle must fit: in a viewport
                // 400 high, an item from 390 to 410 counts as out of sight.
                const QRect at(shown->mapTo(scroll->viewport(), QPoint(0, 0)), shown->size());
                EXPECT_TRUE(scroll->viewport()->rect().contains(at))
                    << "pane " << id << ": \"" << item.text << "\" lies out of sight (" << at.y() << " to "
                    << at.bottom() << " of " << scroll->viewport()->height() << " px)";
            }
        // Keeps an empty panel from passing, as the loops above would then check nothing.
        EXPECT_GT(items, 1) << id;
    }
}

// The information page says what the panes and the control panel hold, item by item, and
// names the desktop entries for the rest: every item of the tools pane and every action of
// the control panel is on the page, and the page promises no tool in the window that is not
// there (shredding files is the desktop entry "Shred").
TEST_F(FrameTest, TheInformationPageAndThePanesAgree) {
    WithShippedLayout();
    WriteMountSettings(1, 0);
    CMainFrame* frame = Start();
    ASSERT_NE(frame, nullptr);
    // Read from the source tree, the same file that SetUp copies into the program folder.
    std::ifstream in(std::string(HV_SOURCE_DIR) + "/manager/files/Help/hv.htm");
    std::string page((std::istreambuf_iterator<char>(in)), {});
    // The page's words, with tags and line breaks gone.
    std::string words;
    // Drops the characters from < to > and turns a line break into a space: "<b>Find</b>", a line
    // break and "Files" become "Find Files". A tag leaves no space of its own behind.
    bool tag = false;
    for (char c : page) {
        if (c == '<') tag = true;
        else if (c == '>') tag = false;
        else if (!tag) words += (c == '\n' ? ' ' : c);
    }
    // Takes one of two neighbouring spaces away until no pair is left, so that wrapped and
    // indented lines match item texts with single spaces. Three spaces shrink to two, then to one.
    for (size_t at; (at = words.find("  ")) != std::string::npos;) words.erase(at, 1);
    // Finds the text anywhere on the page, also as part of a longer word or sentence.
    auto said = [&](std::string text) {
        // Case aside: the page names items inside sentences.
        auto lower = [](std::string t) {
            // tolower is defined only for unsigned char values and EOF. A char of non-ASCII text
            // can be negative, hence the cast.
            for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
            return t;
        };
        return lower(words).find(lower(text)) != std::string::npos;
    };
    ASSERT_NE(frame->Panel(kToolsPane), nullptr);
    for (const auto& group : frame->Panel(kToolsPane)->Groups()) {
        for (const auto& item : group->items) {
            if (!item.text.empty()) {
                EXPECT_TRUE(said(item.text)) << item.text;
            }
        }
    }
    CPlintharView* view = ControlPanel();
    ASSERT_NE(view, nullptr);
    // Read from the running control panel, so an action added there fails here until the page
    // names it.
    for (int i = 0; i < view->List()->count(); ++i) {
        const std::string text = view->List()->item(i)->text().toStdString();
        EXPECT_TRUE(said(text)) << text;
    }
    // Shredding files is not in the window: the page sends the user to the desktop's "Shred".
    EXPECT_TRUE(said("choose the action Shred on them")) << words;
    // These names are written out by hand, as the window has no list to take them from; a change
    // of wording on the page has to be made here too.
    for (const char* entry : {"Disk Creation Wizard", "Disk Mount Wizard", "Halvorn Profile", "QUOVAN Configuration",
                              "Find Files", "Internet Cleanup Manager", "QUOVAN CD/DVD Manager"})
        EXPECT_TRUE(said(entry)) << entry;
}

TEST_F(FrameTest, ShowAtStartupBoxWritesTheSetting) {
    WriteMountSettings(1, 0);
    CMainFrame* frame = Start();
    ASSERT_NE(frame, nullptr);
    QCheckBox* box = frame->ShowAtStartupCheck();
    ASSERT_NE(box, nullptr);
    QTest::mouseClick(box, Qt::LeftButton);
    ASSERT_FALSE(box->isChecked());
    // Read back with sqlite3 from the user's hive: a DWORD, little-endian.
    const auto stored = [] {
        std::string out;
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a
        // lambda that returns a string. Asking the sqlite3 tool checks the stored bytes without
        // the help of the registry code.
        EXPECT_EQ(hv::testing::RunCommand({"sqlite3", hv::registry::HivePath(HKEY_CURRENT_USER),
                                           "SELECT hex(data) FROM vals WHERE name = 'ShowTrayStartup'"},
                                          &out),
                  0)
            << out;
        // Cuts the line break that sqlite3 prints after the row.
        return out.substr(0, out.find('\n'));
    };
    // Each click is stored at once, not at exit. Unticked is 0; ticked is 1 with its low byte
    // first, which reads 01000000.
    EXPECT_EQ(stored(), "00000000");
    QTest::mouseClick(box, Qt::LeftButton);
    ASSERT_TRUE(box->isChecked());
    EXPECT_EQ(stored(), "01000000");
}

TEST_F(FrameTest, NinthChildFrameTakesTheFirstColour) {
    WriteMountSettings(1, 0);
    ASSERT_NE(Start(), nullptr);
    // Start-up made two; four more pairs make ten.
    for (int i = 0; i < 4; ++i)
        app->MainFrame()->SendMessage(WM_COMMAND, ID_FILE_NEW);
    const auto children = app->MainFrame()->Children();
    ASSERT_EQ(children.size(), 10u);
    // Tab colours are consecutive numbers: each child has the colour of the one before plus one,
    // and after kLastTabColour the count begins again at kFirstTabColour. Child 8 having the
    // colour of child 0 fits a cycle of eight.
    for (size_t i = 1; i < children.size(); ++i) {
        const auto colour = [&](size_t k) { return children[k]->SendMessage(kTabColourQuery); };
        EXPECT_EQ(colour(i), colour(i - 1) == kLastTabColour ? kFirstTabColour : colour(i - 1) + 1) << i;
    }
    EXPECT_EQ(children[8]->SendMessage(kTabColourQuery), children[0]->SendMessage(kTabColourQuery));
    // The colour commands set a child's colour.
    auto* child = dynamic_cast<CChildFrame*>(children[0]);
    ASSERT_NE(child, nullptr);
    // Command 804 sets a colour outside the automatic sequence; both the stored value and the
    // checked state must follow it.
    child->SendMessage(WM_COMMAND, 804);
    EXPECT_EQ(child->m_nTabColour, 0x1000007u);
    EXPECT_TRUE(child->IsColourChecked(804));
    child->SendMessage(WM_COMMAND, ID_TAB_NONE);
    EXPECT_EQ(child->m_nTabColour, kNoTabColour);
}

TEST_F(FrameTest, ControlPanelRunsTheSelectedAction) {
    WriteMountSettings(1, 0);
    ASSERT_NE(Start(), nullptr);
    CPlintharView* view = ControlPanel();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->GetDocument()->m_strTitle, CString("Briefcase"));
    QListWidget* list = view->List();
    // Rows are addressed by number below: 1, 9 and 13 out of 0 to 13. Adding or moving an action
    // means adjusting those numbers as well as this count.
    ASSERT_EQ(list->count(), 14);
    EXPECT_EQ(list->item(9)->text(), "Explore");
    // Enter on the list runs the current item's action.
    list->setCurrentRow(9);
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Return);
    // Explore: no secure drive is mounted, so the home folder (the root holds nothing of the user's).
    EXPECT_EQ(routes.calls, std::vector<std::string>{"open " + std::string(getenv("HOME"))});
    // Without an opener to start, Explore says so.
    routes.calls.clear();
    // The fake now returns false with open_error, at first ERROR_FILE_NOT_FOUND, as the last
    // error. The text shown depends on that error, so two lines are expected: the attempt to open,
    // then the message.
    routes.open_answer = false;
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_EQ(routes.calls.size(), 2u);
    EXPECT_EQ(routes.calls[1], "message Explore: no file manager could be started for " +
                                   std::string(getenv("HOME")) + " (xdg-open, of xdg-utils, is missing).");
    // An opener that finds no program for folders (no file manager installed) is named so.
    routes.calls.clear();
    // The same failed call with another last error must give another text, so the action has to
    // tell the two causes apart.
    routes.open_error = hv::shell::ERROR_NO_FOLDER_PROGRAM;
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_EQ(routes.calls.size(), 2u);
    EXPECT_EQ(routes.calls[1], "message Explore: no file manager is installed to open " +
                                   std::string(getenv("HOME")) + " (the desktop names no program for folders).");
    // Back to the defaults, so that the actions below do not run with a failing opener.
    routes.open_error = ERROR_FILE_NOT_FOUND;
    routes.open_answer = true;
    // Double-click runs the clicked item.
    routes.calls.clear();
    // Row 13 is passed while row 9 is still the current one, so the result shows that the clicked
    // row counts.
    view->OnDoubleClick(13);
    EXPECT_EQ(routes.calls, std::vector<std::string>{"export HV_UIEXT DisplayAboutBox none 0"});
    // "&Launch..." runs the current item; a click on empty space leaves none.
    routes.calls.clear();
    list->setCurrentRow(1);
    view->OnButton(kLaunchButton);
    EXPECT_EQ(routes.calls, std::vector<std::string>{"export QPNComponents LaunchBriefcase owner 0"});
    routes.calls.clear();
    const QRect last = list->visualItemRect(list->item(list->count() - 1));
    // Aims three pixels inside the lower right corner of the viewport, the place least likely to
    // hold an item.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      QPoint(list->viewport()->width() - 3, list->viewport()->height() - 3));
    // Whether the corner is empty depends on the layout, so the checks run only when no item lies
    // under that point. The current index is then -1 and Launch has nothing to run.
    if (list->itemAt(QPoint(list->viewport()->width() - 3, list->viewport()->height() - 3)) == nullptr &&
        !last.contains(QPoint(list->viewport()->width() - 3, list->viewport()->height() - 3))) {
        EXPECT_EQ(view->m_nCurrent, -1);
        view->OnButton(kLaunchButton);
        EXPECT_TRUE(routes.calls.empty());
    }
    // The other three buttons.
    view->OnButton(kCreateButton);
    view->OnButton(kOpenButton);
    view->OnButton(kCloseButton);
    EXPECT_EQ(routes.calls, (std::vector<std::string>{"start " + folder + "Satchmake",
                                                      "export QPNComponents LaunchBriefcase owner 0",
                                                      "export QPNComponents CloseBriefcase owner 0"}));
    hv::testing::SaveScreenshot(view->widget(), "control_panel");
}

// At the frame's first size every action of the control panel is in sight (large icons where
// they fit, else small ones in columns), and a larger window gives the large icons back.
TEST_F(FrameTest, ControlPanelShowsEveryActionAtTheFirstSize) {
    CPlintharView* view = ShowControlPanel();
    ASSERT_NE(view, nullptr);
    QListWidget* list = view->List();
    // Collects the texts of items that are not wholly inside the viewport; visualItemRect already
    // gives viewport coordinates. Comparing the names with an empty list makes a failure print
    // which actions are hidden.
    const auto out_of_sight = [list] {
        std::vector<std::string> hidden;
        const QRect room = list->viewport()->rect();
        for (int i = 0; i < list->count(); ++i)
            if (!room.contains(list->visualItemRect(list->item(i))))
                hidden.push_back(list->item(i)->text().toStdString());
        return hidden;
    };
    ASSERT_EQ(list->count(), 14);
    EXPECT_EQ(out_of_sight(), std::vector<std::string>{})
        << "frame " << Window()->width() << " x " << Window()->height();
    hv::testing::SaveScreenshot(Window(), "control panel first size");
    // A size with ample room for 32-pixel icons, so the view has to be in icon mode afterwards. At
    // the first size the test leaves the mode open and asks only that nothing is hidden.
    Window()->resize(1200, 900);
    uit::ProcessEvents(50);
    EXPECT_EQ(out_of_sight(), std::vector<std::string>{});
    EXPECT_EQ(list->viewMode(), QListView::IconMode);
    EXPECT_EQ(list->iconSize(), QSize(32, 32));
    hv::testing::SaveScreenshot(Window(), "control panel large");
}

// The four buttons below the actions are shaded icon buttons: the hand cursor of the resources,
// blue text under the pointer, the flat look.
TEST_F(FrameTest, ControlPanelButtonsAreShadedIconButtons) {
    CPlintharView* view = ShowControlPanel();
    ASSERT_NE(view, nullptr);
    // Control ids with their captions. The buttons are looked up by id, and the & that marks the
    // shortcut letter is removed before the captions are compared.
    const std::vector<std::pair<int, std::string>> expected = {
        {1002, "Create..."}, {1001, "Launch..."}, {1003, "Open..."}, {1013, "Close"}};
    for (const auto& [id, text] : expected) {
        SCOPED_TRACE(text);
        QPushButton* button = nullptr;
        for (QPushButton* b : view->widget()->findChildren<QPushButton*>())
            if (hv::ui::ControlId(b) == id) button = b;
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text().remove('&').toStdString(), text);
        // FromHandlePermanent makes no temporary wrapper as FromHandle would, so the cast succeeds
        // only if a CShadeButton is really attached to this button's handle.
        auto* shaded = dynamic_cast<CShadeButton*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(button)));
        ASSERT_NE(shaded, nullptr) << "a plain push button";
        ASSERT_NE(shaded->m_hCursor, nullptr) << "no hand cursor";
        // The hand clicks at its fingertip: the top of the picture's opaque part.
        const QCursor* cursor = hv::ui::CursorOf(shaded->m_hCursor);
        ASSERT_NE(cursor, nullptr);
        const QImage hand = cursor->pixmap().toImage();
        // Looks for the topmost row with a pixel that is not fully transparent, and for the first
        // and last such pixel in it. The outer loop stops only after a whole row, so with pixels
        // at 5, 6 and 7 of row 2 the result is tip_y 2, tip_left 5 and tip_right 7.
        int tip_y = -1, tip_left = -1, tip_right = -1;
        for (int y = 0; y < hand.height() && tip_y < 0; ++y)
            for (int x = 0; x < hand.width(); ++x)
                if (qAlpha(hand.pixel(x, y)) > 0) {
                    if (tip_y < 0) tip_left = x;
                    tip_y = y;
                    tip_right = x;
                }
        ASSERT_GE(tip_y, 0) << "an empty cursor";
        // The click point has to lie within the fingertip's width and at most three rows below its
        // top: for a tip from 5 to 7 in row 2, x from 5 to 7 and y from 2 to 5.
        EXPECT_GE(cursor->hotSpot().x(), tip_left);
        EXPECT_LE(cursor->hotSpot().x(), tip_right);
        EXPECT_GE(cursor->hotSpot().y(), tip_y);
        EXPECT_LE(cursor->hotSpot().y(), tip_y + 3);
        COLORREF hover = 0;
        shaded->GetColor(1, &hover);
        // COLORREF keeps red in the lowest byte and blue in the third, so 0xFF0000 is blue.
        EXPECT_EQ(hover, COLORREF(0xFF0000));
        EXPECT_TRUE(shaded->m_bFlat);
        EXPECT_NE(shaded->m_Icons[0].hIcon, nullptr) << "no icon";
    }
    hv::testing::SaveScreenshot(Window(), "control panel buttons");
}

TEST_F(FrameTest, AboutViewShowsTheInformationPage) {
    WriteMountSettings(1, 0);
    ASSERT_NE(Start(), nullptr);
    CAboutView* about = nullptr;
    for (CMDIChildWnd* child : app->MainFrame()->Children())
        if (auto* view = dynamic_cast<CAboutView*>(child->m_pView)) about = view;
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->GetDocument()->m_strTitle, CString("QUOVAN Information"));
    uit::ProcessEvents(50);
    CString url;
    about->GetPageUrl(url);
    EXPECT_NE(std::string(url.c_str()).find("Help/hv.htm"), std::string::npos) << url.c_str();
    // Its links to the documents go to the document opener.
    bool cancel = false;
    // Calls the handler directly with the address a click would give. A true cancel keeps the
    // browser from navigating itself. That holds for opened and refused links alike, so only the
    // recorded routes at the end tell them apart.
    about->OnBrowserEvent(DISPID_BEFORENAVIGATE2, about->browser(), "file://" + folder + "Help/x.pdf",
                          &cancel);
    EXPECT_TRUE(cancel);
    cancel = false;
    // A relative link is looked up in the Help folder and its %20 is decoded, which gives the name
    // with spaces expected below.
    about->OnBrowserEvent(DISPID_BEFORENAVIGATE2, about->browser(), "Quovan%20Briefcase%202005%20FAQ.pdf",
                          &cancel);
    EXPECT_TRUE(cancel);
    // Nothing outside the program's documents is opened from the page.
    for (const std::string& other : {std::string("file:///usr/bin/env"), "file://" + folder + "Help/../x.pdf",
                                     std::string("../../x.pdf")}) {
        // Reset for each address, so that a true left over from the one before cannot pass. The
        // second address starts inside Help but leaves it through "..", so a comparison of the
        // beginning alone would let it through.
        cancel = false;
        about->OnBrowserEvent(DISPID_BEFORENAVIGATE2, about->browser(), other, &cancel);
        EXPECT_TRUE(cancel) << other;
    }
    EXPECT_EQ(routes.calls,
              (std::vector<std::string>{"open " + folder + "Help/x.pdf",
                                        "open " + folder + "Help/Quovan Briefcase 2005 FAQ.pdf"}));
    // Brings the information view to the front, since another child may be the active one when the
    // picture is taken.
    for (CMDIChildWnd* child : app->MainFrame()->Children())
        if (child->m_pView == about) app->MainFrame()->mdiArea()->setActiveSubWindow(child->subWindow());
    uit::ProcessEvents(20);
    hv::testing::SaveScreenshot(about->widget(), "about_view");
}

TEST_F(FrameTest, MobileSetupShowsItsBanner) {
    WriteMountSettings(1, 0);
    ASSERT_NE(Start(), nullptr);
    bool seen = false;
    // Registered before DoModal, which blocks until the dialog is closed; the click on Cancel in
    // the callback is what ends it. If the callback never runs or the title differs, seen stays
    // false.
    uit::WhenModal("mobile_setup", [&](QWidget* dialog) {
        seen = dialog->windowTitle() == "Mobile Use DVD CD ROM Disk Setup";
        uit::SaveModalScreenshot(dialog);
        uit::ClickControl(dialog, IDCANCEL);
    });
    MobileUseSetupDlg dialog(app->MainFrame());
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_TRUE(seen);
}

// ---- the timer: purge, then the idle dismount -----------------------------------------------
TEST_F(FrameTest, IdleDismountTable) {
    struct Case {
        DWORD close_on_idle;
        uint32_t now, last;
        bool dismounts;
    };
    // The limit is 600000 ms, ten minutes, and has to be exceeded. The difference is taken in 32
    // bits: 100 + 1 + 599898 gives 599999, not due, and 100 + 1 + 599900 gives 600001, due. In the
    // last row 5 - 10 wraps to 4294967291, which is due as well.
    const Case cases[] = {
        {0, 700000, 0, false},
        {1, 600000, 0, false},
        {1, 600001, 0, true},
        {0, 600001, 0, false},
        {1, 100, 0xFFFFFFFFu - 599898u, false}, // 599999 ms across the wrap
        {1, 100, 0xFFFFFFFFu - 599900u, true},  // 600001 ms across the wrap
        {1, 5, 10, true},                       // the last input "after" now: a wrapped, long idle
    };
    WriteMountSettings(1, 0);
    CMainFrame* frame = Start();
    ASSERT_NE(frame, nullptr);
    for (const Case& c : cases) {
        // Written while the program runs, so the tick has to take CloseOnIdle from the store and
        // not from a copy made at start.
        WriteMountSettings(1, c.close_on_idle);
        clock.now = c.now;
        clock.last = c.last;
        routes.calls.clear();
        frame->OnTimer(kPurgeTimer);
        EXPECT_EQ(!routes.calls.empty(), c.dismounts) << c.close_on_idle << " " << c.now << " " << c.last;
        if (c.dismounts) {
            EXPECT_EQ(routes.calls, std::vector<std::string>{"dismount-all-forced owner"});
        }
        // Another timer purges but never dismounts.
        routes.calls.clear();
        // The clock still shows the same idle time, so it is the timer's id alone that keeps the
        // dismount away.
        frame->OnTimer(2);
        EXPECT_TRUE(routes.calls.empty());
    }
    // The bare rule on both sides of its limit, with no settings, clock or timer in between.
    EXPECT_TRUE(IdleDismountDue(1, 600001, 0));
    EXPECT_FALSE(IdleDismountDue(1, 600000, 0));
}

TEST_F(FrameTest, EveryTickPurgesTheMountList) {
    WriteMountSettings(1, 0);
    CMainFrame* frame = Start();
    ASSERT_NE(frame, nullptr);
    const std::string container = hv::testing::MakeTempDir("disks") + "/a.hvd";
    std::ofstream(container) << "x";
    // The list changes behind the running program's back. The first tick must leave the entry
    // alone while its file exists; once the file is removed, the next tick drops it and saves the
    // list.
    WriteMountSettings(1, 0, {container});
    frame->OnTimer(kPurgeTimer);
    EXPECT_EQ(MountedFileNames(), std::vector<std::string>{container});
    fs::remove(container);
    frame->OnTimer(kPurgeTimer);
    EXPECT_TRUE(MountedFileNames().empty());
}

TEST_F(FrameTest, NoIdleProviderNoDismount) {
    // Has to be set before Start, which then passes a null clock. CloseOnIdle is 1, so a dismount
    // is wanted, but with no idle time to judge by the ticks must neither dismount nor fail.
    clock_present = false;
    WriteMountSettings(1, 1);
    CMainFrame* frame = Start();
    ASSERT_NE(frame, nullptr);
    frame->OnTimer(kPurgeTimer);
    frame->OnTimer(kPurgeTimer);
    EXPECT_TRUE(routes.calls.empty());
}

TEST_F(FrameTest, SessionEndDismountsAndCloses) {
    WriteMountSettings(1, 0);
    CMainFrame* frame = Start();
    ASSERT_NE(frame, nullptr);
    // The query only gives consent and must not dismount yet. WM_ENDSESSION with FALSE means that
    // the session goes on after all, so nothing may be recorded there either.
    EXPECT_EQ(frame->SendMessage(WM_QUERYENDSESSION), TRUE);
    frame->SendMessage(WM_ENDSESSION, FALSE);
    EXPECT_TRUE(routes.calls.empty());
    // Now the session really ends: the drives are dismounted by force and the frame closes without
    // the exit question, which would show up as a message line.
    frame->Tray().OnEndSession(TRUE);
    EXPECT_TRUE(uit::WaitFor([&] { return app->MainFrame() == nullptr; }, 10000));
    EXPECT_EQ(routes.calls, std::vector<std::string>{"dismount-all-forced owner"});
}

TEST_F(FrameTest, MessageBoxesAreHtmlPagesExceptTheStandardKinds) {
    // The pages lie in HELP in capitals. Where file names are case-sensitive this is another
    // folder than the Help made by SetUp, so it is created here.
    fs::create_directories(folder + "HELP");
    for (const char* page : {"mbox.htm", "mboxyesno.htm"})
        fs::copy_file(std::string(HV_BINARY_DIR) + "/bin/HELP/" + page, folder + "HELP/" + page);
    WriteMountSettings(1, 0);
    // The boxes are asked for through app->DoMessageBox below, since the recording routes would
    // only write a line and show no page.
    ASSERT_NE(Start(), nullptr);
    uit::FakeMessageBoxes native;
    uit::BeepCounter beeps;
    // Retry-cancel and abort-retry-ignore are the platform's boxes, with their answers.
    native.Answer(IDCANCEL);
    EXPECT_EQ(app->DoMessageBox("Retry?", MB_RETRYCANCEL, 0), IDCANCEL);
    native.Answer(IDIGNORE);
    EXPECT_EQ(app->DoMessageBox("Abort?", MB_ABORTRETRYIGNORE, 0), IDIGNORE);
    ASSERT_EQ(native.requests.size(), 2u);
    EXPECT_TRUE(beeps.beeps.empty());
    // A yes-no-cancel box is the yes-no page: Yes, or No whatever else closed it.
    struct Case {
        UINT type;
        const char* link; // nullptr: the window is closed
        int result;
    };
    const Case cases[] = {{MB_YESNOCANCEL, "result:Yes", IDYES},
                          {MB_YESNOCANCEL, nullptr, IDNO},
                          {MB_YESNO, "result:No", IDNO},
                          {MB_OK, "result:OK", IDOK}};
    for (const Case& c : cases) {
        // Proves that the page really came up and that the result is not just a default. The
        // callback is armed first, as DoMessageBox returns only when the page is closed.
        bool shown = false;
        uit::WhenModal(c.type == MB_OK ? "html_ok" : "html_yes_no", [&](QWidget* w) {
            shown = true;
            if (c.link)
                uit::ClickHtmlLink(w, c.link);
            else
                w->close();
        });
        EXPECT_EQ(app->DoMessageBox("Question", c.type, 0), c.result) << c.type;
        EXPECT_TRUE(shown) << c.type;
    }
    // Still the two requests from before, so none of the four pages was shown as a native box.
    // Each page beeped once, while the native boxes added no beep.
    EXPECT_EQ(native.requests.size(), 2u);
    EXPECT_EQ(beeps.beeps.size(), 4u);
}

// The children of the workspace and the documents of their views, in creation order.
std::vector<CDocument*> OpenDocuments(CMainFrame* frame) {
    std::vector<CDocument*> docs;
    for (CMDIChildWnd* child : frame->Children())
        if (child->m_pView) docs.push_back(child->m_pView->GetDocument());
    return docs;
}

TEST_F(FrameTest, FileOpenOpensTheFileAndKeepsTheRecentFourInTheProfile) {
    WriteMountSettings(1, 0);
    CMainFrame* frame = Start();
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(app->OnAppCommand(ID_FILE_OPEN, true));
    const std::string dir = hv::testing::MakeTempDir("documents");
    std::vector<std::string> files;
    // Five files for a list of four, so that the oldest has to fall out. The names also cover a
    // space and a missing extension.
    for (const char* name : {"a.txt", "b b.txt", "c.hvd", "d", "e.txt"}) {
        files.push_back(dir + "/" + name);
        std::ofstream(files.back()) << name;
    }
    // Arms the answer to the dialog and then sends the command, which returns only once the dialog
    // is closed. The flag turns a dialog that never came into a clear failure.
    auto open = [&](const std::string& path, const char* shot = "") {
        bool asked = false;
        uit::WhenModal(shot, [&, path](QWidget* w) {
            asked = true;
            EXPECT_EQ(w->windowTitle(), "Open");
            uit::SaveModalScreenshot(w);
            uit::ChooseFile(path)(w);
        });
        frame->SendMessage(WM_COMMAND, ID_FILE_OPEN);
        EXPECT_TRUE(asked) << path;
    };
    // Start-up opens documents of its own, so the checks below compare with this count and not
    // with zero.
    const size_t before = OpenDocuments(frame).size();
    open(files[0], "file_open");
    std::vector<CDocument*> docs = OpenDocuments(frame);
    ASSERT_EQ(docs.size(), before + 1);
    // A document of the first template: the information view, its title the view's.
    EXPECT_EQ(docs.back()->GetPathName(), CString(files[0]));
    EXPECT_NE(dynamic_cast<CAboutView*>(frame->Children().back()->m_pView), nullptr);
    EXPECT_EQ(docs.back()->m_strTitle, CString("QUOVAN Information"));
    // The same file again shows its document; no second one.
    open(files[0]);
    EXPECT_EQ(OpenDocuments(frame).size(), before + 1);
    // Ctrl+N is the new-document command: one more document on each template.
    const size_t before_new = OpenDocuments(frame).size();
    // Emits the shortcut's signal directly, so the result does not depend on which window has the
    // keyboard focus.
    for (QShortcut* shortcut : Window()->findChildren<QShortcut*>())
        if (shortcut->key() == QKeySequence(Qt::CTRL | Qt::Key_N)) emit shortcut->activated();
    EXPECT_EQ(OpenDocuments(frame).size(), before_new + 2);
    // Ctrl+O is the same command as the open command.
    bool by_key = false;
    uit::WhenModal("file open by ctrl o", [&](QWidget* w) {
        by_key = true;
        uit::ChooseFile(files[1])(w);
    });
    for (QShortcut* shortcut : Window()->findChildren<QShortcut*>())
        if (shortcut->key() == QKeySequence(Qt::CTRL | Qt::Key_O)) emit shortcut->activated();
    EXPECT_TRUE(by_key);
    for (size_t i = 2; i < files.size(); ++i)
        open(files[i]);
    // The newest stands first: e.txt, d, c.hvd, "b b.txt". The fifth and oldest, a.txt, has been
    // pushed out.
    EXPECT_EQ(app->Documents().RecentFiles()->Files(),
              (std::vector<std::string>{files[4], files[3], files[2], files[1]}));
    // Opened again, a listed file moves up.
    open(files[2]);
    // c.hvd goes from third place to the front without a second entry, and the other three keep
    // their order.
    EXPECT_EQ(app->Documents().RecentFiles()->Files(),
              (std::vector<std::string>{files[2], files[4], files[3], files[1]}));

    // Written at exit under the program's profile, read at the next start.
    app->ExitInstance();
    std::string out;
    // In LIKE the underscore stands for exactly one character, so a File5 would also be found and
    // would spoil the expected output.
    ASSERT_EQ(hv::testing::RunCommand({"sqlite3", hv::registry::HivePath(HKEY_CURRENT_USER),
                                       "SELECT name FROM vals WHERE name LIKE 'File_' ORDER BY name"},
                                      &out),
              0)
        << out;
    EXPECT_EQ(out, "File1\nFile2\nFile3\nFile4\n");
    // The next application starts with nothing in memory, so the same list after Start can only
    // come from the store.
    app.reset();
    uit::ProcessEvents(10);
    ASSERT_NE(Start(), nullptr);
    EXPECT_EQ(app->Documents().RecentFiles()->Files(),
              (std::vector<std::string>{files[2], files[4], files[3], files[1]}));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Pellory\\QUOVAN Manager\\Recent File List", 0,
                           KEY_READ, &key),
              ERROR_SUCCESS);
    char value[512] = {};
    DWORD size = sizeof value, type = 0;
    EXPECT_EQ(RegQueryValueEx(key, "File1", nullptr, &type, reinterpret_cast<LPBYTE>(value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_EQ(std::string(value), files[2]);
    // The first query has overwritten size with the length of its value, so it is set back to the
    // full buffer.
    size = sizeof value;
    EXPECT_EQ(RegQueryValueEx(key, "File5", nullptr, &type, reinterpret_cast<LPBYTE>(value), &size),
              ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

TEST_F(FrameTest, AFileThatCannotBeReadIsSaidAndNothingOpens) {
    // The error is shown as an HTML page from this folder, so the pages have to be there before a
    // file is refused.
    fs::create_directories(folder + "HELP");
    for (const char* page : {"mbox.htm", "mboxyesno.htm"})
        fs::copy_file(std::string(HV_BINARY_DIR) + "/bin/HELP/" + page, folder + "HELP/" + page);
    WriteMountSettings(1, 0);
    CMainFrame* frame = Start();
    ASSERT_NE(frame, nullptr);
    const std::string dir = hv::testing::MakeTempDir("documents");
    const size_t before = OpenDocuments(frame).size();
    struct Case {
        std::string path;
        const char* why;
    };
    // A path that does not exist and one that is a directory; each must be told with its own
    // reason.
    const Case cases[] = {{dir + "/missing.txt", "does not exist"}, {dir, "not a file"}};
    for (const Case& c : cases) {
        std::string text;
        uit::WhenModal(std::string("unreadable file ") + c.why, [&](QWidget* w) {
            // Read before the OK link closes the page and its browser with it. Without a browser
            // the text stays empty and both searches below fail.
            if (auto* browser = w->findChild<QTextBrowser*>()) text = browser->toPlainText().toStdString();
            uit::ClickHtmlLink(w, "result:OK");
        });
        EXPECT_EQ(app->Documents().OpenDocumentFile(c.path), nullptr);
        EXPECT_NE(text.find(c.path), std::string::npos) << text;
        EXPECT_NE(text.find(c.why), std::string::npos) << text;
    }
    // A refused file leaves no trace, neither a document nor an entry in the recent list.
    EXPECT_EQ(OpenDocuments(frame).size(), before);
    EXPECT_TRUE(app->Documents().RecentFiles()->Files().empty());
}

TEST_F(FrameTest, PrintSetupKeepsThePageSetForTheProcess) {
    WriteMountSettings(1, 0);
    CMainFrame* frame = Start();
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(app->OnAppCommand(ID_FILE_PRINT_SETUP, true));
    // Opens the dialog, notes whether landscape is ticked, then clicks the button named by choose
    // and accepts or cancels. The state is noted before the click, so the result tells what the
    // program remembered and not what the test chose.
    auto setup = [&](const char* shot, const char* choose, bool accept) {
        bool landscape_checked = false;
        uit::WhenModal(shot, [&, choose, accept](QWidget* w) {
            EXPECT_EQ(w->windowTitle(), "Print Setup");
            auto* landscape = w->findChild<QRadioButton*>("landscape");
            ASSERT_NE(landscape, nullptr);
            landscape_checked = landscape->isChecked();
            if (auto* button = w->findChild<QRadioButton*>(choose)) button->click();
            uit::SaveModalScreenshot(w);
            if (auto* dialog = qobject_cast<QDialog*>(w)) accept ? dialog->accept() : dialog->reject();
        });
        frame->SendMessage(WM_COMMAND, ID_FILE_PRINT_SETUP);
        return landscape_checked;
    };
    // The first dialog comes up without landscape; choosing it and accepting must reach the
    // printer object that the program keeps.
    EXPECT_FALSE(setup("print_setup", "landscape", true));
    EXPECT_EQ(app->Documents().Printer()->pageLayout().orientation(), QPageLayout::Landscape);
    // Shown again with the page as set; a cancelled change is not kept.
    EXPECT_TRUE(setup("", "portrait", false));
    EXPECT_EQ(app->Documents().Printer()->pageLayout().orientation(), QPageLayout::Landscape);
}

TEST_F(FrameTest, CommandBarStateGoesToTheProfileAtClose) {
    WriteMountSettings(1, 0);
    CMainFrame* frame = Start();
    ASSERT_NE(frame, nullptr);
    // WM_CLOSE ends the program, whereas a close from the title bar only hides the window while
    // there is a tray.
    frame->SendMessage(WM_CLOSE);
    EXPECT_TRUE(uit::WaitFor([&] { return app->MainFrame() == nullptr; }, 10000));
    HKEY key = nullptr;
    ASSERT_EQ(
        RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Pellory\\QUOVAN Manager\\CommandBars", 0, KEY_READ, &key),
        ERROR_SUCCESS);
    // Starts at 7, so a query that writes nothing cannot pass for the expected 0.
    DWORD visible = 7, size = sizeof visible;
    EXPECT_EQ(RegQueryValueEx(key, "Bar0Visible", nullptr, nullptr, reinterpret_cast<BYTE*>(&visible), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(visible, 0u);
    RegCloseKey(key);
}

TEST_F(FrameTest, StartFailsWithoutTheComponentsLibrary) {
    // Put together by hand, because Start always supplies a folder that exists. The empty path
    // reports that no components were found, and InitInstance must then give up without leaving a
    // main frame.
    app = std::make_unique<CBriefcaseApp>();
    app->routes = &routes;
    app->find_components = [] { return std::string(); };
    app->arguments = {"Plinthar"};
    EXPECT_FALSE(app->InitInstance());
    EXPECT_EQ(app->MainFrame(), nullptr);
}

} // namespace
} // namespace hv::manager
