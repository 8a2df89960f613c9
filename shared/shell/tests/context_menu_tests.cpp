/*
 * Drives the shell context menu over a real file in a temporary folder: its commands are added to
 * a QMenu, run by id, explained while hovered and tied to an owner widget. FillMenu hands out ids
 * from the given first id upward, and the later calls for running, help text and menu messages ask
 * by those ids. Help reaches the status bar of the window around the owner, and only while the
 * menu is attached. The drive table is shared state, so the fixture replaces it before a path
 * becomes a list and restores it at the end.
 */
#include "shared/shell/shell_context_menu.h"

#include "platform/files/drives.h"
#include "platform/shell/opener.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/screenshots.h"
#include "platform/ui/owner_draw.h"
#include "platform/ui/testing/ui_testing.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMenu>
#include <QStatusBar>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class ShellContextMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One fixed drive: the machine's other mounts (another test's stopped FUSE daemon)
        // are not this test's business.
        const std::string dir = hv::testing::MakeTempDir("menu");
        std::ofstream(dir + "/mountinfo") << "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
        hv::files::DriveTableSources sources;
        sources.mountinfo = dir + "/mountinfo";
        sources.sysfs = dir;
        previous_drives = hv::files::SetDriveTableSources(sources);
        file = dir + "/doomed report.txt";
        // The file has to exist before its list is requested, because PidlFromPath answers null
        // for a path that is not there.
        std::ofstream(file) << "x";
        CPidl absolute;
        absolute.Attach(PidlFromPath(file.c_str(), nullptr));
        ASSERT_NE(static_cast<LPITEMIDLIST>(absolute), nullptr);
        CPidl parent_list;
        parent_list.SetParentOf(absolute);
        ASSERT_TRUE(parent.BindToFolder(DesktopFolder(), parent_list));
        // GetLast points into `absolute`, which is freed when SetUp returns; a CPidl built from it
        // holds its own copy, so the member outlives the local list.
        item = CPidl(absolute.GetLast());
        ASSERT_TRUE(menu.SetObject(parent, item));
        frame.setCentralWidget(owner = new QWidget);
        frame.resize(320, 200);
        frame.statusBar()->showMessage("Ready");
        frame.show();
    }

    void TearDown() override { hv::files::SetDriveTableSources(previous_drives); }

    // The command ids in menu order; an action that carries no command id, like "Earlier" below,
    // comes out as 0.
    std::vector<UINT> Ids(QMenu& m) {
        std::vector<UINT> ids;
        for (QAction* a : m.actions())
            ids.push_back(CShellContextMenu::ActionId(a));
        return ids;
    }

    hv::files::DriveTableSources previous_drives;
    // Declared before parent, item and menu, so it is built first and released after them; without
    // such a reference DesktopFolder() answers null and SetUp could not bind.
    CDesktopFolderRef desktop;
    std::string file;
    CShellPtr<IShellFolder> parent;
    CPidl item;
    CShellContextMenu menu;
    // Declared after menu, so the frame goes first and takes the owner, its central widget, with
    // it; the menu object outlives its owner.
    QMainWindow frame;
    QWidget* owner = nullptr;
};

TEST_F(ShellContextMenuTest, CommandsTakeIdsInTheRange) {
    QMenu popup;
    QAction* earlier = popup.addAction("Earlier");
    popup.setDefaultAction(earlier);
    // Insertion starts at position 1, behind "Earlier". The range offers 100 to 199, but three
    // commands use 100, 101 and 102, so 103 is refused below although it lies inside the offered
    // range.
    ASSERT_TRUE(menu.FillMenu(&popup, 1, 100, 199, CMF_NODEFAULT));
    EXPECT_EQ(Ids(popup), (std::vector<UINT>{0, 100, 101, 102}));
    EXPECT_EQ(popup.defaultAction(), earlier); // kept
    EXPECT_TRUE(menu.IsMenuCommand(102));
    EXPECT_FALSE(menu.IsMenuCommand(103));
    EXPECT_FALSE(menu.IsMenuCommand(99));

    // Only as many as fit; without the flag Open becomes the default.
    QMenu small;
    // The last id is inclusive: 500 to 501 has room for two commands and the third is left out.
    // This fill also replaces the range the menu answers for.
    ASSERT_TRUE(menu.FillMenu(&small, 0, 500, 501, CMF_NORMAL));
    EXPECT_EQ(Ids(small), (std::vector<UINT>{500, 501}));
    EXPECT_EQ(small.defaultAction(), small.actions()[0]);
    EXPECT_EQ(small.actions()[0]->text(), "&Open");
    EXPECT_FALSE(menu.IsMenuCommand(502));
    std::string help;
    EXPECT_TRUE(menu.GetHelpText(501, help));
    EXPECT_EQ(help, "Copies the item's path to the clipboard.");
}

TEST_F(ShellContextMenuTest, CommandsRunById) {
    QMenu popup;
    // Open, the path copy and the trash command get 10, 11 and 12 in that order; 13 to 20 stay
    // unassigned.
    ASSERT_TRUE(menu.FillMenu(&popup, 0, 10, 20, CMF_NORMAL));
    std::vector<std::string> opened;
    // With the opener replaced, Open records the path and starts no program. The previous opener
    // goes back right after the one call that needs it.
    const auto previous = hv::shell::SetDocumentOpener([&](const std::string& p) {
        opened.push_back(p);
        return true;
    });
    EXPECT_TRUE(menu.InvokeCommand(10));
    hv::shell::SetDocumentOpener(previous);
    EXPECT_EQ(opened, std::vector<std::string>{file});

    EXPECT_TRUE(menu.InvokeCommand(11));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), file);

    EXPECT_FALSE(menu.InvokeCommand(13)); // outside what was added
    // Runs after the other commands because it takes the file away, which they still need.
    EXPECT_TRUE(menu.InvokeCommand(12));
    EXPECT_FALSE(fs::exists(file));
    // The listing is an extra check for machines that have the program. The skip leaves the test
    // body at once, so the repeated command at the end does not run then either.
    if (hv::testing::HaveProgram("trash-list")) {
        std::string listed;
        const int rc = hv::testing::RunTrashList(&listed);
        if (rc == 137) GTEST_SKIP() << "trash-list was held by a file system that stopped answering";
        ASSERT_EQ(rc, 0) << listed;
        EXPECT_NE(listed.find(file), std::string::npos) << listed;
    }
    EXPECT_FALSE(menu.InvokeCommand(12)); // gone: a failed command
}

TEST_F(ShellContextMenuTest, HoverShowsHelpInTheStatusBar) {
    QMenu popup;
    popup.addAction("Program's own")->setProperty("hvCommandId", 7u);
    popup.addSeparator();
    // Positions are now 0 for the program's item, 1 for the separator, and 2 to 4 for ids 40 to
    // 42.
    ASSERT_TRUE(menu.FillMenu(&popup, 2, 40, 60, CMF_NORMAL));
    LRESULT result = -1;
    // Not attached: nothing reaches the status bar.
    popup.actions()[2]->hover();
    EXPECT_EQ(frame.statusBar()->currentMessage(), "Ready");

    menu.Attach(owner);
    EXPECT_EQ(owner->property("ShellContextMenu").value<void*>(), static_cast<void*>(&menu));
    popup.actions()[4]->hover(); // Move to Trash
    EXPECT_EQ(frame.statusBar()->currentMessage(), "Moves the item into the trash.");
    popup.popup(frame.mapToGlobal(QPoint(20, 20)));
    popup.setActiveAction(popup.actions()[4]);
    hv::ui::testing::ProcessEvents(50);
    hv::testing::SaveScreenshot(&popup, "shell_context_menu");
    hv::testing::SaveScreenshot(&frame, "shell_context_menu_help_in_status_bar");
    popup.hide();
    hv::ui::testing::ProcessEvents(20);

    // Outside the range: unchanged; the program's own item too.
    frame.statusBar()->showMessage("Ready");
    EXPECT_FALSE(menu.HandleMenuMsg(WM_MENUSELECT, MAKEWPARAM(61, MF_HILITE), 0, &result));
    EXPECT_FALSE(menu.HandleMenuMsg(WM_MENUSELECT, MAKEWPARAM(0, MF_HILITE), 0, &result));
    popup.actions()[0]->hover();
    EXPECT_EQ(frame.statusBar()->currentMessage(), "Ready");
    // A separator clears it; the menu closing leaves it.
    EXPECT_TRUE(menu.HandleMenuMsg(WM_MENUSELECT, MAKEWPARAM(0, MF_SEPARATOR), 0, &result));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(frame.statusBar()->currentMessage(), "");
    frame.statusBar()->showMessage("Ready");
    // Flags of 0xFFFF with a null menu handle are how WM_MENUSELECT reports a closed menu.
    EXPECT_FALSE(menu.HandleMenuMsg(WM_MENUSELECT, MAKEWPARAM(0, 0xFFFF), 0, &result));
    EXPECT_EQ(frame.statusBar()->currentMessage(), "Ready");
    // A submenu's entry speaks for its first command.
    QMenu sub;
    QMenu outer;
    outer.addMenu(&sub);
    sub.addAction(popup.actions()[3]);
    // With MF_POPUP the low word is a position in the menu given by lParam, not a command id: 0
    // picks `sub`, whose first action has id 41.
    EXPECT_TRUE(menu.HandleMenuMsg(WM_MENUSELECT, MAKEWPARAM(0, MF_POPUP | MF_HILITE),
                                   reinterpret_cast<LPARAM>(&outer), &result));
    EXPECT_EQ(frame.statusBar()->currentMessage(), "Copies the item's path to the clipboard.");

    // Owner-drawn messages: not ours to draw.
    DRAWITEMSTRUCT draw{};
    draw.CtlType = ODT_MENU;
    // The -1 shows whether the handler wrote a result: a menu item's draw message is declined yet
    // sets 1, while another control type leaves -1 in place.
    result = -1;
    EXPECT_FALSE(menu.HandleMenuMsg(WM_DRAWITEM, 0, reinterpret_cast<LPARAM>(&draw), &result));
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(menu.HandleMenuMsg(WM_INITMENUPOPUP, 0, 0, &result));
    EXPECT_EQ(result, 0);
    draw.CtlType = 4;
    result = -1;
    EXPECT_FALSE(menu.HandleMenuMsg(WM_MEASUREITEM, 0, reinterpret_cast<LPARAM>(&draw), &result));
    EXPECT_EQ(result, -1);

    menu.Detach();
    EXPECT_FALSE(owner->property("ShellContextMenu").isValid());
    frame.statusBar()->showMessage("Ready");
    popup.actions()[4]->hover();
    EXPECT_EQ(frame.statusBar()->currentMessage(), "Ready");
}

TEST_F(ShellContextMenuTest, WithoutAnObjectEverythingAnswersFalse) {
    CShellContextMenu empty;
    QMenu popup;
    std::string text = "kept";
    LRESULT result = 0;
    EXPECT_FALSE(empty.IsValid());
    EXPECT_FALSE(empty.FillMenu(&popup, 0, 1, 10, CMF_NORMAL));
    EXPECT_TRUE(popup.actions().isEmpty());
    EXPECT_FALSE(empty.IsMenuCommand(1));
    EXPECT_FALSE(empty.InvokeCommand(1));
    EXPECT_FALSE(empty.GetHelpText(1, text));
    EXPECT_EQ(text, "kept");
    // Attaching is accepted without an object, but messages are still declined.
    empty.Attach(owner);
    EXPECT_FALSE(empty.HandleMenuMsg(WM_MENUSELECT, MAKEWPARAM(1, MF_HILITE), 0, &result));
    EXPECT_FALSE(empty.HandleMenuMsg(WM_INITMENUPOPUP, 0, 0, &result));
    // A missing object holds no menu.
    EXPECT_FALSE(empty.SetObject(parent, nullptr));
    EXPECT_FALSE(empty.SetObject(nullptr, item));
}

TEST_F(ShellContextMenuTest, TheOwnersEndDetaches) {
    auto* doomed = new QWidget(&frame);
    menu.Attach(doomed);
    EXPECT_EQ(menu.GetOwner(), doomed);
    delete doomed;
    // Checked before events are processed: the owner must be forgotten during its deletion, not at
    // the next turn of the event loop.
    EXPECT_EQ(menu.GetOwner(), nullptr);
    hv::ui::testing::ProcessEvents(10);
    // Attaching again works, and a second attach moves the menu.
    menu.Attach(owner);
    auto* other = new QWidget(&frame);
    menu.Attach(other);
    EXPECT_FALSE(owner->property("ShellContextMenu").isValid());
    EXPECT_TRUE(other->property("ShellContextMenu").isValid());
    // Attaching null detaches, so the property disappears from the last owner.
    menu.Attach(static_cast<QWidget*>(nullptr));
    EXPECT_FALSE(other->property("ShellContextMenu").isValid());
}

} // namespace
