// "Close All" as a user meets it, on an X server of the test's own with a window manager and
// a real kernel host that serves both driver generations: the main program's control panel
// runs it through the program's own routes into the components library, whose question says
// which drives it dismounts and which (the older generation's) stay mounted, and does so.
// Before Qt, whose "slots" keyword would take a member name of it.
#include "legacy/client/core_utils.h"

#include "legacy/ciphers.h"
#include "legacy/client/legacy_driver_client.h"
#include "legacy/header.h"
#include "legacy/random_pool.h"
#include "manager/briefcase_app.h"
#include "manager/main_frame.h"
#include "manager/routes.h"
#include "manager/views.h"
#include "platform/files/drives.h"
#include "platform/files/locations.h"
#include "platform/files/mounts.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/registry/registry.h"
#include "platform/shell/opener.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/xvfb.h"
#include "platform/ui/testing/ui_testing.h"
#include "volume/client/driver_client.h"
#include "volume/client/driver_connection.h"
#include "volume/random_pool.h"
#include "volume/testing/fat_container.h"

#include <QAbstractButton>
#include <QApplication>
#include <QListWidget>
#include <QMessageBox>
#include <QTextBrowser>

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace hv::manager {
namespace {

namespace uit = hv::ui::testing;

class ProgramRoutes : public LibraryRoutes {
public:
    void StartProgram(const std::string&, const std::vector<std::string>&) override {}
};

class CloseAllOnADesktop : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = hv::testing::TestDesktopMissing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        const std::string unavailable = hv::testing::KernelHostUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs /dev/fuse: the host serves its disk files through FUSE";
        win32::SetProcessLauncher(nullptr);
        host_.AddDriver("halvd10.sys", "halvd10");
        std::string error;
        ASSERT_TRUE(host_.Start("marrowin.sys", "marrowin", &error)) << error;
        ASSERT_TRUE(
            hv::testing::WaitForSocket(hv::locations::RunDir() + "/services/kernel-host.control", 20000));
        dir_ = hv::testing::MakeTempDir("close-all");
    }
    void TearDown() override {
        if (IsSkipped() && !host_.pid()) return;
        {
            CLegacyDriverClient legacy;
            legacy.m_bInteractive = 0;
            DWORD error = 0;
            int result = 0;
            if (legacy.OpenDriver() == 0) legacy.DismountAll(nullptr, &error, &result);
            CDriverClient client;
            if (client.EnsureDriverOpen() == 0) client.DismountAll(nullptr, TRUE);
        }
        DisconnectDriver();
        hv::registry::CloseHives();
        EXPECT_EQ(host_.Stop(), 0) << host_.Log();
    }
    // The first free letter from `from` on.
    static char FreeLetter(char from) {
        int letter = from - 'A';
        while (letter < 26 && !IsDriveLetterFree(letter))
            ++letter;
        return static_cast<char>('A' + letter);
    }

    hv::testing::KernelHostProcess host_;
    std::string dir_;
};

// A disk of each generation mounted: Close All's question names the one it dismounts and the
// older generation's that stays; Yes dismounts the first and leaves the second.
TEST_F(CloseAllOnADesktop, TheQuestionSaysWhichDrivesItDismounts) {
    // A disk of this generation's driver, mounted.
    const std::string disk = dir_ + "/Current.HVD";
    ASSERT_EQ(StartRandomPool(), 0);
    const int made = hv::volume::testing::CreateFatContainer(disk);
    StopRandomPool();
    ASSERT_EQ(made, 0);
    const char ours = FreeLetter('D');
    {
        CDriverClient client;
        ASSERT_EQ(client.EnsureDriverOpen(), 0);
        ASSERT_EQ(client.Mount(ours - 'A', disk, "password", 0, 0, nullptr, 1), 1) << host_.Log();
    }
    // A disk of the older generation, mounted by its driver.
    const std::string older = dir_ + "/Older.HVD";
    ASSERT_EQ(randomPoolOpen(), 0);
    LegacyFormatParams params{};
    ASSERT_EQ(coreCreateVolume(older, FALSE, 1 << 20, LEGACY_VOLUME_HV10, "older pass",
                               LEGACY_CIPHER_BLOWFISH, kLegacyPrfSha1, &params),
              0);
    randomPoolClose();
    const char theirs = FreeLetter(static_cast<char>(ours + 1));
    {
        CLegacyDriverClient legacy;
        legacy.m_bInteractive = 0;
        ASSERT_EQ(legacy.OpenDriver(), 0);
        ASSERT_TRUE(legacy.MountVolume(static_cast<DWORD>(theirs) << 16, older, 0, "older pass", FALSE))
            << host_.Log();
    }
    ASSERT_TRUE(hv::files::IsMountPoint(hv::files::DriveMountDirectory(ours))) << host_.Log();
    ASSERT_TRUE(hv::files::IsMountPoint(hv::files::DriveMountDirectory(theirs))) << host_.Log();

    // The program as its launcher starts it; the control panel's "Close All Briefcases".
    ProgramRoutes routes;
    hv::shell::SetDocumentOpener([](const std::string&) { return true; });
    auto app = std::make_unique<CBriefcaseApp>();
    app->routes = &routes;
    app->find_components = [] { return std::string(HV_BINARY_DIR) + "/bin/"; };
    app->arguments = {"Plinthar", "-s"};
    ASSERT_TRUE(app->InitInstance());
    CPlintharView* view = nullptr;
    for (CMDIChildWnd* child : app->MainFrame()->Children())
        if (auto* v = dynamic_cast<CPlintharView*>(child->m_pView)) view = v;
    ASSERT_NE(view, nullptr);
    int row = -1;
    for (int i = 0; i < view->List()->count(); ++i)
        if (view->List()->item(i)->text() == "Close All Briefcases") row = i;
    ASSERT_GE(row, 0);

    std::string question;
    uit::WhenModal(
        "close all question",
        [&](QWidget* w) {
            uit::ProcessEvents(100);
            if (auto* box = qobject_cast<QMessageBox*>(w))
                question = box->text().toStdString();
            else if (auto* page = w->findChild<QTextBrowser*>())
                question = page->toPlainText().toStdString();
            uit::SaveModalScreenshot(w);
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->button(QMessageBox::Yes))
                box->button(QMessageBox::Yes)->click();
            else
                uit::ClickHtmlLink(w, "result:Yes");
        },
        60000);
    view->OnDoubleClick(row);
    uit::ProcessEvents(50);
    app.reset();
    uit::ProcessEvents(10);
    hv::shell::SetDocumentOpener(nullptr);

    const std::string a = std::string(1, ours) + ":", b = std::string(1, theirs) + ":";
    EXPECT_NE(question.find("Do you want to dismount all secure drives?"), std::string::npos) << question;
    EXPECT_NE(question.find("\n\nDismounted: " + a + "\n"), std::string::npos) << question;
    EXPECT_NE(question.find("\nLeft mounted: " + b + ", a disk of the older driver generation"),
              std::string::npos)
        << question;
    EXPECT_FALSE(hv::files::IsMountPoint(hv::files::DriveMountDirectory(ours))) << host_.Log();
    EXPECT_TRUE(hv::files::IsMountPoint(hv::files::DriveMountDirectory(theirs))) << host_.Log();
}

} // namespace
} // namespace hv::manager
