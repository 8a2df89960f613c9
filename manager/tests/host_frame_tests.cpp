// The main frame end to end with the components library's code and a real kernel host:
// the tray's "Open Briefcase..." mounts a briefcase and opens its drive, "Close All" asks
// and dismounts everything, Exit leaves the volumes mounted.
#include "components/briefcase/briefcase_manager.h"
#include "components/qpn_components.h"
#include "components/records/mount_records.h"
#include "components/testing/components_testing.h"
#include "manager/briefcase_app.h"
#include "manager/manager_ids.h"
#include "manager/tests/fake_routes.h"
#include "platform/files/drives.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/registry/registry.h"
#include "platform/testing/sandbox.h"
#include "platform/ui/frame.h"
#include "volume/client/driver_client.h"
#include "volume/client/driver_connection.h"
#include "volume/random_pool.h"
#include "volume/client/ui/volume_ui.h"
#include "volume/testing/fat_container.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <fstream>

namespace hv::manager {
namespace {

using hv::components::testing::ComponentsTest;
namespace uit = hv::ui::testing;

// The recording routes, with the components library's "Close All" really called.
class HostRoutes : public testing::RecordingRoutes {
public:
    // The base class records each call first, so a test can compare the exact list in `calls`.
    // Only the two named exports of QPNComponents then run for real, and their result goes back to
    // the frame. Any other call is recorded and answered with 0.
    int CallExport(const std::string& library, const std::string& name, HWND owner, int arg) override {
        RecordingRoutes::CallExport(library, name, owner, arg);
        if (library == "QPNComponents" && name == "DismountAll") return ::DismountAll();
        if (library == "QPNComponents" && name == "LaunchBriefcase") return ::LaunchBriefcase(owner, arg);
        return 0;
    }
};

// Runs the frame inside the test process against a kernel host started afresh for each test. What
// the tests check comes from three places: the calls recorded by the routes, the volumes the
// driver reports, and the saved mount list.
class FrameOnHost : public ComponentsTest {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(StartRandomPool(), 0); }
    static void TearDownTestSuite() { StopRandomPool(); }
    void SetUp() override {
        const std::string unavailable = hv::testing::KernelHostUnavailable();
        // GTEST_SKIP returns from here, before the base class is set up and before the host
        // starts. TearDown still runs after a skip and has to recognise this state.
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        ComponentsTest::SetUp();
        win32::SetProcessLauncher(nullptr);
        std::string error;
        ASSERT_TRUE(host_.Start("marrowin.sys", "marrowin", &error)) << error;
        BindVolumeUserInterface();
        // This state outlives a single frame, so it is reset here; otherwise a test would start
        // with what the previous frame left in it.
        Once() = FrameOnce{};
        hv::ui::SetTrayAvailability(true);
        hv::ui::SetBalloonHook([](const hv::ui::Balloon&) {});
        folder_ = hv::testing::MakeTempDir("program") + "/";
    }
    void TearDown() override {
        // Skipped with no host process means SetUp stopped at its first check. There is nothing to
        // undo then, and the base TearDown must not run without its SetUp.
        if (IsSkipped() && !host_.pid()) return;
        // The application goes first, while the driver connection and the host it may still use
        // exist. The event round after it lets deferred work of the closed windows finish.
        app_.reset();
        uit::ProcessEvents(10);
        {
            // A test may end with volumes mounted, as the Exit test does on purpose. They are
            // dismounted before the host is stopped, and the block ends the client's life before
            // DisconnectDriver.
            CDriverClient client;
            if (client.EnsureDriverOpen() == 0) client.DismountAll(nullptr, TRUE);
        }
        hv::ui::SetMenuChooser(nullptr);
        hv::ui::SetBalloonHook(nullptr);
        hv::ui::SetTrayAvailability(std::nullopt);
        UnbindVolumeUserInterface();
        DisconnectDriver();
        hv::registry::CloseHives();
        EXPECT_EQ(host_.Stop(), 0) << host_.Log();
        ComponentsTest::TearDown();
    }
    // Two test volumes mounted and recorded in the mount list.
    void MountTwo() {
        const std::string dir = hv::testing::MakeTempDir("disks");
        MountListSettings list;
        list.Load();
        int letter = FirstFreeDriveLetter();
        for (const char* name : {"a.hvd", "b.hvd"}) {
            const std::string container = dir + "/" + name;
            ASSERT_EQ(hv::volume::testing::CreateFatContainer(container), 0);
            CMountEntry entry;
            entry.FileName = container;
            list.m_List.Add(entry);
            ASSERT_EQ(list.Save(), 0);
            // The search goes on from the letter after the last one used. If the first disk took 3
            // (D) and E is taken, the second starts at 4 and lands on 5, which is F.
            while (letter < 26 && !IsDriveLetterFree(letter))
                ++letter;
            CDriverClient client;
            // Success is 1 here, unlike the 0 that Save and CreateFatContainer return.
            ASSERT_EQ(client.MountAndOpen(MakeDriveItemValue(static_cast<char>('A' + letter), false),
                                          container, 0, "password", FALSE, nullptr, 0, 0),
                      1);
            ++letter;
        }
        ASSERT_EQ(MountedCount(), 2);
    }
    // Asks the driver itself through a new client, so the count does not depend on what the mount
    // list says.
    int MountedCount() {
        CDriverClient client;
        DriveTextList letters, paths;
        DriveValueList values;
        EXPECT_TRUE(client.GetMountedDrives(letters, values, paths));
        return static_cast<int>(letters.size());
    }
    // Loads the list anew on each call, so it shows what was really saved. There is one string for
    // each recorded briefcase, in list order, and it is empty for one without a drive.
    std::vector<std::string> RecordedDrives() {
        MountListSettings s;
        s.Load();
        std::vector<std::string> out;
        for (int i = 0; i < s.m_List.GetCount(); ++i)
            out.push_back(s.m_List.GetAt(i).Drive);
        return out;
    }
    // The routes, folder lookup and arguments are set before InitInstance so that start-up already
    // uses them. Returns null when start-up fails, which callers must check before using the
    // frame.
    CMainFrame* StartFrame() {
        app_ = std::make_unique<CBriefcaseApp>();
        app_->routes = &routes_;
        app_->clock = nullptr;
        app_->find_components = [this] { return folder_; };
        app_->arguments = {"Plinthar", "-s"};
        if (!app_->InitInstance()) return nullptr;
        // The window handle exists only after InitInstance, so the routes learn their expected
        // owner here.
        routes_.expected_owner = app_->MainFrame()->GetSafeHwnd();
        return app_->MainFrame();
    }
    // The chooser answers with `id` in place of a user at the tray menu. SendMessage returns only
    // when the handler is done, so a modal dialog opened by the pick runs inside this call, and
    // its WhenModal handler must be registered beforehand.
    void TrayPick(CMainFrame* frame, UINT id) {
        hv::ui::SetMenuChooser([id](const CMenu&, POINT) { return id; });
        frame->SendMessage(CMainFrame::kTrayMessage, 0, WM_RBUTTONUP);
        uit::ProcessEvents(20);
    }

    hv::testing::KernelHostProcess host_;
    HostRoutes routes_;
    std::string folder_;
    // Holds a pointer to `routes_` and a callback that reads `folder_`. It is declared after both
    // so that it is destroyed before them.
    std::unique_ptr<CBriefcaseApp> app_;
};

TEST_F(FrameOnHost, TrayOpenBriefcaseMountsIt) {
    const std::string file = hv::components::App().m_strVirtualDiskFolder + "/Travel.HVD";
    {
        ASSERT_EQ(hv::volume::testing::CreateFatContainer(file), 0);
        MountListSettings list;
        list.Load();
        CMountEntry entry;
        entry.FileName = file;
        entry.Size = 4;
        entry.Description = "Travel";
        list.m_List.Add(entry);
        ASSERT_EQ(list.Save(), 0);
    }
    const int first = FirstFreeDriveLetter();
    // Letters count from 0 for A, so 3 means that A, B and C are never offered and D is the lowest
    // possible result.
    ASSERT_GE(first, 3);
    const char letter = static_cast<char>('A' + first);
    CMainFrame* frame = StartFrame();
    ASSERT_NE(frame, nullptr);

    // The briefcase manager in its open mode lists the briefcase; Open asks for the password.
    int rows = -1;
    bool password_asked = false;
    uit::WhenModal("tray_open_briefcase_manager", [&](QWidget* w) {
        auto* d = dynamic_cast<CBriefcaseManagerDlg*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
        ASSERT_NE(d, nullptr);
        rows = d->m_List.GetItemCount();
        uit::SaveModalScreenshot(w);
        // Registered before the click that opens the password dialog, because that dialog runs
        // nested inside the manager's own modal loop.
        uit::WhenModal("tray_open_briefcase_password", [&](QWidget* p) {
            password_asked = true;
            CWnd::FromHandle(hv::ui::HwndOf(p))->SetDlgItemText(1218, "password");
            uit::SaveModalScreenshot(p);
            // The click is delayed until this handler has returned and the dialog's loop is
            // running. The QPointer turns null if the dialog is gone by then, and the click is
            // left out.
            QTimer::singleShot(0, qApp, [p = QPointer<QWidget>(p)] {
                if (p) uit::ClickControl(p, IDOK);
            });
        });
        QTimer::singleShot(0, qApp, [w = QPointer<QWidget>(w)] {
            if (w) uit::ClickControl(w, 1082);
        });
    });
    TrayPick(frame, ID_TRAY_OPEN);

    EXPECT_EQ(routes_.calls, std::vector<std::string>{"export QPNComponents LaunchBriefcase owner 0"});
    EXPECT_EQ(rows, 1);
    // A handler that never ran would fail nothing by itself, so the flag proves that the password
    // dialog appeared.
    EXPECT_TRUE(password_asked);
    ASSERT_EQ(MountedCount(), 1) << host_.Log();
    // With `first` at 3 the recorded drive is "D:\", the letter that was free before the frame
    // started.
    EXPECT_EQ(RecordedDrives(), std::vector<std::string>{std::string(1, letter) + ":\\"});
    // The drive is opened for the user, and it is the briefcase's file system.
    const std::string root = hv::files::DriveMountDirectory(letter);
    EXPECT_EQ(opened_, std::vector<std::string>{root});
    { std::ofstream(root + "/HELLO.TXT") << "hello\n"; }
    EXPECT_TRUE(std::filesystem::exists(root + "/HELLO.TXT"));
}

TEST_F(FrameOnHost, CloseAllAnsweredNoKeepsYesDismountsEverything) {
    MountTwo();
    // Taken before the frame starts, so that the No answer can be shown to leave the saved list
    // exactly as it was.
    const std::vector<std::string> recorded = RecordedDrives();
    CMainFrame* frame = StartFrame();
    ASSERT_NE(frame, nullptr);

    uit::WhenModal("close_all_no", [](QWidget* w) { uit::ClickHtmlLink(w, "result:No"); });
    TrayPick(frame, ID_TRAY_CLOSE_ALL);
    EXPECT_EQ(MountedCount(), 2);
    EXPECT_EQ(RecordedDrives(), recorded);

    uit::WhenModal("close_all_yes", [](QWidget* w) { uit::ClickHtmlLink(w, "result:Yes"); });
    TrayPick(frame, ID_TRAY_CLOSE_ALL);
    EXPECT_EQ(MountedCount(), 0) << host_.Log();
    // Dismounting clears the drive of each entry but keeps the entries, so two empty strings are
    // expected and not an empty list.
    EXPECT_EQ(RecordedDrives(), (std::vector<std::string>{"", ""}));
}

TEST_F(FrameOnHost, ExitLeavesTheVolumesMounted) {
    MountTwo();
    CMainFrame* frame = StartFrame();
    ASSERT_NE(frame, nullptr);
    // The answer must be set before the pick, since the question is asked and answered while
    // TrayPick runs. After No the main frame must still exist, which also makes the second pick
    // possible.
    routes_.message_answer = IDNO;
    TrayPick(frame, ID_TRAY_EXIT);
    ASSERT_NE(app_->MainFrame(), nullptr);
    routes_.message_answer = IDYES;
    TrayPick(frame, ID_TRAY_EXIT);
    // The window goes once the event loop is back; on a busy machine that is later.
    EXPECT_TRUE(uit::WaitFor([&] { return app_->MainFrame() == nullptr; }, 10000));
    // Counted only after the wait for the window to go, so that a dismount during closing would
    // show here.
    EXPECT_EQ(MountedCount(), 2);
}

} // namespace
} // namespace hv::manager
