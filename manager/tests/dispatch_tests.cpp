// Every command, action and task-panel item of the main program against the route it takes.
#include "manager/dispatch.h"
#include "manager/manager_ids.h"
#include "manager/tests/fake_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hv::manager {
namespace {

using testing::RecordingRoutes;

// The trailing slash matters: expected texts append a program or file name directly, so "start " +
// kFolder + "Vantrick" reads "start /opt/quovan/Vantrick".
const std::string kFolder = "/opt/quovan/";
// A number dressed up as a window handle, with no window behind it. It only has to be non-null, so
// that a call made with the owner can be told from one made without.
HWND const kOwner = reinterpret_cast<HWND>(0x1234);

// One table row: an id and the complete list of calls it must cause, in order. The lists are
// compared whole, so an extra call fails a row just as a missing one does.
struct Route {
    UINT id;
    std::vector<std::string> calls; // empty: nothing happens
};

// Prefixes of the recorded library calls, which read "export", library, function, "owner" or
// "none", then a number. The space at the end is part of the match.
const std::string C = "export QPNComponents ";
const std::string U = "export HV_UIEXT ";

// Runs a real router against recording routes. GoogleTest builds a new fixture for each test, so
// calls, answers and steps never carry over from one test to the next.
class DispatchTest : public ::testing::Test {
protected:
    // The same handle goes to the router and to the recorder; the recorded word "owner" depends on
    // the two matching.
    void SetUp() override {
        routes.expected_owner = kOwner;
        router.owner = kOwner;
        // The frame's own steps are replaced by recorders that write to a separate list, which
        // lets a test tell a frame step from a call into the routes.
        router.steps.show_welcome = [this] { steps.push_back("show-welcome"); };
        router.steps.restore = [this] { steps.push_back("restore"); };
        router.steps.exit = [this] { steps.push_back("exit"); };
    }
    RecordingRoutes routes;
    // Declared after routes because members are built in declaration order and the router is given
    // routes when it is built.
    CCommandRouter router{routes, kFolder};
    std::vector<std::string> steps;
};

TEST_F(DispatchTest, CommandTable) {
    const Route table[] = {
        {ID_SHRED_WIZARD, {U + "ShowShredderWizard none 0"}},
        {ID_CLEANUP_WIZARD, {U + "ShowCleanupWizard none 0"}},
        {ID_PROFILE_EDITOR, {"start " + kFolder + "Vantrick"}},
        {ID_TRAY_PROFILE, {"start " + kFolder + "Vantrick"}},
        {ID_CONFIGURATION, {C + "ShowConfiguration none 0"}},
        {ID_SHRED_UNUSED, {U + "ShredUnusedSpace none 0"}},
        {ID_CREATE_BRIEFCASE, {"start " + kFolder + "Satchmake"}},
        {ID_TRAY_CREATE, {"start " + kFolder + "Satchmake"}},
        {ID_OPEN_BRIEFCASE, {C + "LaunchBriefcase owner 0"}},
        {ID_TRAY_OPEN, {C + "LaunchBriefcase owner 0"}},
        {ID_OPEN_BRIEFCASE_BAR, {C + "LaunchBriefcase owner 0"}},
        {ID_SYSTEM_INFO, {C + "StartSysInfo none 0"}},
        {ID_FILE_COMPARE, {U + "ShowFileCompare none 0"}},
        {ID_FIND_FILES, {U + "ShowFindFiles none 0"}},
        {ID_FORMAT_DISK, {"drive-dialog owner"}}, // cancelled
        {ID_TRAY_CLOSE_ALL, {C + "DismountAll none 0"}},
        {ID_TRAY_ABOUT, {C + "DisplayNewAboutBox none 0"}},
        {ID_DISK_MANAGEMENT, {C + "StartDiskManagement none 0"}},
        {ID_DISK_DEFRAG, {C + "StartDiskDefrag none 0"}},
        {ID_SHARED_FOLDERS, {C + "StartSharedFolders none 0"}},
        {ID_DEVICE_MANAGER, {C + "StartDeviceManager none 0"}},
        {ID_DISK_SPACE, {"disk-space owner"}},
        {ID_SHRED_OPTIONS, {U + "ShowShredderOptions none 0"}},
        {ID_CUSTOMIZE, {"customize owner"}},
        {ID_APP_ABOUT, {U + "DisplayAboutBox none 0"}},
    };
    for (const Route& r : table) {
        // Calls pile up across commands; without this the second row would be compared with the
        // first row's calls as well.
        routes.calls.clear();
        EXPECT_TRUE(CCommandRouter::Handles(r.id)) << r.id;
        // True means the command is known, not that it was carried out: the ID_FORMAT_DISK row
        // expects it too, although its dialog is cancelled.
        EXPECT_TRUE(router.OnCommand(r.id)) << r.id;
        EXPECT_EQ(routes.calls, r.calls) << r.id;
    }
    EXPECT_TRUE(steps.empty());
}

TEST_F(DispatchTest, FrameStepsAndUnhandledCommands) {
    EXPECT_TRUE(router.OnCommand(ID_SHOW_WELCOME));
    EXPECT_TRUE(router.OnCommand(ID_TRAY_RESTORE));
    EXPECT_EQ(steps, (std::vector<std::string>{"show-welcome", "restore"}));
    // The toolbar's 32835 and the Help Topics item have no handler: they show disabled.
    for (UINT id : {UINT(ID_TOOLBAR_UNHANDLED), UINT(ID_HELP_TOPICS), 57602u, 0u}) {
        // Handles and OnCommand must agree on each id, here on false as in the command table on
        // true.
        EXPECT_FALSE(CCommandRouter::Handles(id)) << id;
        EXPECT_FALSE(router.OnCommand(id)) << id;
    }
    // Also covers the two commands above: showing the welcome pane and restoring go through the
    // steps alone and leave no call in the routes.
    EXPECT_TRUE(routes.calls.empty());
}

TEST_F(DispatchTest, ExitAsksAndOnlyYesCloses) {
    routes.message_answer = IDNO;
    router.OnCommand(ID_TRAY_EXIT);
    EXPECT_EQ(routes.calls, std::vector<std::string>{std::string("message ") + kExitQuestion});
    // The question says what closing leaves behind.
    EXPECT_NE(std::string(kExitQuestion).find("Disks that are mounted stay mounted"), std::string::npos);
    EXPECT_TRUE(steps.empty());
    routes.message_answer = IDYES;
    router.OnCommand(ID_TRAY_EXIT);
    // The calls were not cleared since the first question, so the second answer is judged by the
    // steps alone.
    EXPECT_EQ(steps, std::vector<std::string>{"exit"});
}

TEST_F(DispatchTest, FormatTakesTheChosenDriveLetter) {
    routes.chosen_drive = "E:\\";
    router.OnCommand(ID_FORMAT_DISK);
    // The last number is the drive's place in the alphabet counted from zero: A is 0, so "E:\"
    // gives 4.
    EXPECT_EQ(routes.calls, (std::vector<std::string>{"drive-dialog owner", C + "FormatDisk owner 4"}));
    routes.calls.clear();
    router.RunAction(1004);
    EXPECT_EQ(routes.calls, (std::vector<std::string>{"drive-dialog owner", C + "FormatDisk owner 4"}));
    // The all-drives entry names no letter: nothing is formatted.
    routes.calls.clear();
    // The text starts with a space where a letter would be. The dialog is still shown, so its call
    // is the only one expected.
    routes.chosen_drive = " :\\";
    router.RunAction(1004);
    EXPECT_EQ(routes.calls, std::vector<std::string>{"drive-dialog owner"});
}

TEST_F(DispatchTest, ActionTable) {
    // Two ids, 1013 and 1021, share this message.
    const std::string alpha = std::string("message ") + kAlphaText;
    const Route table[] = {
        {1000, {}},
        {1001, {"start " + kFolder + "Satchmake"}},
        {1002, {C + "LaunchBriefcase owner 0"}},
        {1003, {"start " + kFolder + "Vantrick"}},
        {1004, {"drive-dialog owner"}},
        {1005, {C + "ChangePassword none 0"}},
        {1006, {"disk-space owner"}},
        {1007, {C + "StartDiskDefrag none 0"}},
        {1008, {C + "StartDiskManagement none 0"}},
        {1009, {C + "StartSharedFolders none 0"}},
        {1010, {C + "StartDeviceManager none 0"}},
        {1011, {C + "StartSysInfo none 0"}},
        {1012, {C + "ConfigSmartcards none 0"}},
        {1013, {alpha}},
        {1014, {C + "ShowPartitionDlg none 0"}},
        {1015, {U + "ShowShredderWizard none 0"}},
        {1016, {U + "ShredUnusedSpace none 0"}},
        {1017, {U + "ShowCleanupWizard none 0"}},
        {1018, {C + "ShowConfiguration none 0"}},
        {1019, {U + "ShowShredderOptions none 0"}},
        {1020, {"open " + std::string(getenv("HOME"))}},
        {1021, {alpha}},
        {1022, {"mobile-setup owner"}},
        {1023, {C + "CloseBriefcase owner 0"}},
        {1024, {C + "ImportBriefcase owner 0"}},
        {1025, {C + "ExportBriefcase owner 0"}},
        {1026, {C + "DeleteBriefcase owner 0"}},
        {1027, {}},
        {1028, {U + "DisplayAboutBox none 0"}},
        {1029, {C + "DisplayBriefcaseOptions owner 0"}},
        {1030, {C + "DismountAll none 0"}},
        {1031, {"start " + kFolder + "QuovanBurn"}},
        {1032, {}},
        {0, {}},
    };
    // Ids with an empty list, such as 1000, 1027 and 0, must pass through without any call.
    for (const Route& r : table) {
        routes.calls.clear();
        router.RunAction(r.id);
        EXPECT_EQ(routes.calls, r.calls) << r.id;
    }
}

TEST_F(DispatchTest, OptionsWithoutAFrameHaveNoOwner) {
    // With the frame's handle gone, the call that the action table records with "owner" must
    // record "none".
    router.owner = nullptr;
    router.RunAction(1029);
    EXPECT_EQ(routes.calls, std::vector<std::string>{C + "DisplayBriefcaseOptions none 0"});
}

TEST_F(DispatchTest, EveryBurnerStartIsANewProcess) {
    // The calls are left uncleared between the two runs, so that a second start that was skipped
    // or merged would show.
    router.RunAction(1031);
    router.RunAction(1031);
    EXPECT_EQ(routes.calls, (std::vector<std::string>{"start " + kFolder + "QuovanBurn",
                                                      "start " + kFolder + "QuovanBurn"}));
}

TEST_F(DispatchTest, TaskPanelItemTable) {
    // The three manuals lie in this subfolder and are opened as documents, while QUOVAN.chm lies
    // in the program folder itself and takes the separate "help" route.
    const std::string help = kFolder + "Help/";
    const std::string soon = std::string("message ") + kSoonText;
    const Route table[] = {
        {303, {U + "ShowFindFiles none 0"}},
        {311, {C + "StartSharedFolders none 0"}},
        {315, {U + "ShowFileCompare none 0"}},
        {316, {C + "StartDiskManagement none 0"}},
        {317, {C + "StartDiskDefrag none 0"}},
        {318, {"disk-space owner"}},
        {319, {U + "ShredUnusedSpace none 0"}},
        {320, {"drive-dialog owner"}},
        {322, {"help " + kFolder + "QUOVAN.chm"}},
        {323, {"open " + help + "Quovan Briefcase 2005 User Reference Manual.pdf"}},
        {324, {"open " + help + "Quovan Briefcase 2005 FAQ.pdf"}},
        {326, {soon}},
        {327, {soon}},
        {328, {soon}},
        {329, {soon}},
        {330, {soon}},
        {331, {soon}},
        {333, {"open " + help + "Quovan Briefcase 2005 Getting Started.pdf"}},
        {712, {"start " + kFolder + "Satchmake"}},
        {713, {C + "LaunchBriefcase owner 0"}},
        {714, {std::string("message ") + kBetaText}},
        {300, {}},
        {321, {}},
        {999, {}},
    };
    for (const Route& r : table) {
        routes.calls.clear();
        router.OnTaskItem(r.id);
        EXPECT_EQ(routes.calls, r.calls) << r.id;
    }
}

// Builds its own router because the fixture's already has a folder. Both ids record a start in the
// tables above; with an empty folder they must record nothing, neither a bare program name nor a
// message.
TEST(Dispatch, NoProgramFolderStartsNothing) {
    RecordingRoutes routes;
    CCommandRouter router(routes, "");
    router.RunAction(1001);
    router.OnCommand(ID_PROFILE_EDITOR);
    EXPECT_TRUE(routes.calls.empty());
}

} // namespace
} // namespace hv::manager
