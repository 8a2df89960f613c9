// The find files dialog driven on the offscreen platform.
#include "platform/shell/opener.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/screenshots.h"
#include "platform/ui/testing/ui_testing.h"
#include "resources/HVRes/tool_ids.h"
#include "tools/ui/find_files_dlg.h"
#include "tools/ui/tests/tool_test_support.h"

#include <QFileDialog>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>

namespace uit = hv::ui::testing;

namespace {

// The temporary stream is destroyed at the end of the statement, so the file is closed at its full
// size before the next line runs.
void Write(const std::string& path, size_t size) {
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Each test gets a new tree with three regular files. The folder and the FIFO in it also have
// names ending in ".txt", so only their type can keep them out of a ".txt" search.
class FindFiles : public tools_testing::ToolDialogTest {
protected:
    void SetUp() override {
        ToolDialogTest::SetUp();
        dir = hv::testing::MakeTempDir("find");
        ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir + "/sub/folder.txt").c_str(), 0755), 0);
        // The two sizes lie on either side of 10 * 1024 = 10240: one byte less is still shown in
        // bytes and falls below a 10 KB lower bound.
        Write(dir + "/a.txt", 10239);
        Write(dir + "/b.txt", 10240);
        Write(dir + "/sub/c.dat", 3);
        ASSERT_EQ(mkfifo((dir + "/sub/pipe.txt").c_str(), 0644), 0);
    }
    // Reading the controls first keeps the settings a test does not pass, such as the size bounds.
    // The click returns only when the search has ended, so callers can check the list right after
    // it.
    static void SearchWith(CFindFilesDlg& d, QWidget* w, const std::string& folder, int mode,
                           const std::string& name = "") {
        d.UpdateData(TRUE);
        d.m_strFolder = folder;
        d.m_strName = name;
        d.m_nMode = mode;
        d.UpdateData(FALSE);
        uit::ClickControl(w, IDOK);
    }
    // Joins column 1 (folder, with its trailing slash) and column 0 (file name) to a full path. A
    // set hides duplicate rows, so tests for duplicates compare GetItemCount() instead.
    static std::set<std::string> Items(CFindFilesDlg& d) {
        std::set<std::string> items;
        for (int i = 0; i < d.m_List.GetItemCount(); ++i)
            items.insert(std::string(d.m_List.GetItemText(i, 1)) + std::string(d.m_List.GetItemText(i, 0)));
        return items;
    }
    static std::string Status(CFindFilesDlg& d) {
        CString s;
        d.GetDlgItemText(IDC_FIND_STATUS, s);
        return s;
    }

};

TEST_F(FindFiles, ModesNewAddAndRemoveAndTheItemTexts) {
    CFindFilesDlg dlg;
    Run(dlg, "find_files_open", [&](QWidget* w) {
        const std::set<std::string> all = {dir + "/a.txt", dir + "/b.txt", dir + "/sub/c.dat"};
        // An empty name finds every regular file: no folder, no FIFO.
        SearchWith(dlg, w, dir, kFindNewList);
        EXPECT_EQ(Items(dlg), all);
        EXPECT_EQ(Status(dlg), "3 items found");
        hv::testing::SaveScreenshot(w, "find_files_results");
        std::map<std::string, std::string> sizes;
        for (int i = 0; i < dlg.m_List.GetItemCount(); ++i)
            sizes[std::string(dlg.m_List.GetItemText(i, 0))] = dlg.m_List.GetItemText(i, 2);
        EXPECT_EQ(sizes, (std::map<std::string, std::string>{{"a.txt", "10239 B"}, {"b.txt", "10 KB"}, {"c.dat", "3 B"}}));
        // Adding twice over the same folder keeps one item per file.
        SearchWith(dlg, w, dir, kFindAddToList);
        SearchWith(dlg, w, dir, kFindAddToList);
        EXPECT_EQ(dlg.m_List.GetItemCount(), 3);
        // Removing what a search finds: the ".txt" files go, c.dat stays.
        SearchWith(dlg, w, dir, kFindRemoveFromList, ".txt");
        EXPECT_EQ(Items(dlg), (std::set<std::string>{dir + "/sub/c.dat"}));
        SearchWith(dlg, w, dir, kFindRemoveFromList);
        EXPECT_EQ(dlg.m_List.GetItemCount(), 0);
        // Without subfolders, by size in KB (both bounds inclusive).
        dlg.m_bRecurse = 0;
        dlg.m_bBySize = 1;
        dlg.m_nMinSize = 10;
        dlg.m_nMaxSize = 10;
        // The members must reach the controls here, because SearchWith begins by reading the
        // controls back and would overwrite them with the old values.
        dlg.UpdateData(FALSE);
        // Setting a check box from code sends no click, so the handler is called directly; the
        // enabled state of the bounds is checked below.
        dlg.OnBySize();
        SearchWith(dlg, w, dir, kFindNewList);
        // b.txt has exactly 10240 bytes and meets both bounds; a.txt is one byte short, and c.dat
        // lies in a subfolder.
        EXPECT_EQ(Items(dlg), (std::set<std::string>{dir + "/b.txt"}));
        EXPECT_TRUE(dlg.GetDlgItem(IDC_FIND_MIN_SIZE)->IsWindowEnabled());
    });
}

TEST_F(FindFiles, ModifiedIsPrintedInUtcWithEnglishAmPm) {
    // 1700000000 is 22:13:20 UTC on 14-11-2023, so this is 11:13 AM UTC on the 15th but 04:43 PM
    // in Kolkata (UTC+5:30). Printing local time would change both the hour and the AM/PM mark.
    const time_t t = 1700000000 + 13 * 3600; // an afternoon in UTC, the evening in Kolkata
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/a.txt").c_str(), times, 0), 0);
    const char* old = getenv("TZ");
    // The value is copied because setenv may invalidate what getenv returned; afterwards the old
    // pointer only tells whether TZ was set.
    const std::string saved = old ? old : "";
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    std::string expected;
    ASSERT_EQ(hv::testing::RunCommand({"env", "LC_ALL=C", "date", "-u", "-d", "@" + std::to_string(t),
                                       "+%d-%m-%Y %I:%M %p"},
                                      &expected),
              0);
    // Drops the newline that date prints after its output.
    expected.pop_back();
    CFindFilesDlg dlg;
    Run(dlg, "find_files_modified", [&](QWidget* w) {
        SearchWith(dlg, w, dir, kFindNewList, "a.t");
        ASSERT_EQ(dlg.m_List.GetItemCount(), 1);
        EXPECT_EQ(std::string(dlg.m_List.GetItemText(0, 3)), expected);
    });
    // An unset TZ is restored as unset, since an empty value would mean UTC rather than the
    // system's zone.
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    EXPECT_EQ(CFindFilesDlg::TimeText(0), "01-01-1970 12:00 AM");
}

TEST_F(FindFiles, SearchTurnsIntoCancelAndEscIsIgnoredMeanwhile) {
    // With the fixture's three files this makes 403 matches, so a count below 403 shows that the
    // search stopped early.
    for (int i = 0; i < 400; ++i)
        Write(dir + "/sub/many" + std::to_string(i), 1);
    CFindFilesDlg dlg;
    Run(dlg, "find_files_cancel", [&](QWidget* w) {
        // Set inside the timer callback, so the test fails if the callback, with its expectations,
        // never ran during the search.
        bool checked = false;
        // Runs from the search's own event handling, while it searches.
        QTimer::singleShot(0, w, [&] {
            checked = true;
            EXPECT_TRUE(dlg.IsSearching());
            EXPECT_EQ(std::string(dlg.m_btnSearch.GetWindowTextString()), "Cancel");
            dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0); // Esc
            EXPECT_TRUE(w->isVisible());
            // The button that started the search now cancels it.
            uit::ClickControl(w, IDOK);
        });
        SearchWith(dlg, w, dir, kFindNewList);
        EXPECT_TRUE(checked);
        EXPECT_FALSE(dlg.IsSearching());
        EXPECT_LT(dlg.m_List.GetItemCount(), 403);
        EXPECT_EQ(std::string(dlg.m_btnSearch.GetWindowTextString()), "Search");
        EXPECT_TRUE(w->isVisible());
    });
}

TEST_F(FindFiles, BrowseCancelEmptiesTheFieldAndDoubleClickOpens) {
    std::vector<std::string> opened;
    // The recorder refers to a local vector, so the previous opener must be put back before this
    // test returns.
    hv::shell::DocumentOpener previous = hv::shell::SetDocumentOpener([&](const std::string& path) {
        opened.push_back(path);
        return true;
    });
    CFindFilesDlg dlg;
    Run(dlg, "find_files_browse", [&](QWidget* w) {
        dlg.SetDlgItemText(IDC_FIND_FOLDER, "/somewhere");
        // Registered before the click, because the click does not return until the chooser is
        // closed.
        uit::WhenModal("find_files_chooser", [](QWidget* chooser) {
            EXPECT_EQ(chooser->windowTitle().toStdString(), "Select a directory...");
            ASSERT_NE(qobject_cast<QFileDialog*>(chooser), nullptr);
            static_cast<QDialog*>(chooser)->reject();
        });
        uit::ClickControl(w, IDC_FIND_BROWSE);
        CString folder;
        dlg.GetDlgItemText(IDC_FIND_FOLDER, folder);
        EXPECT_EQ(std::string(folder), "");

        SearchWith(dlg, w, dir, kFindNewList, "b.");
        ASSERT_EQ(dlg.m_List.GetItemCount(), 1);
        QTreeWidget* tree = dlg.m_List.tree();
        tree->setCurrentItem(tree->topLevelItem(0));
        emit tree->itemDoubleClicked(tree->topLevelItem(0), 0);
    });
    hv::shell::SetDocumentOpener(previous);
    EXPECT_EQ(opened, (std::vector<std::string>{dir + "/b.txt"}));
}

TEST_F(FindFiles, TheFrameGrowsButNeverBelowItsFirstSize) {
    // Kept over both rounds: the second dialog must start with the same minimum size although the
    // first was left enlarged.
    QSize first;
    for (int round = 0; round < 2; ++round) {
        CFindFilesDlg dlg;
        Run(dlg, "find_files_size", [&](QWidget* w) {
            if (round == 0) first = w->size();
            EXPECT_EQ(w->minimumSize(), first);
            w->resize(first.width() / 2, first.height() / 2);
            uit::ProcessEvents();
            EXPECT_GE(w->width(), first.width());
            EXPECT_GE(w->height(), first.height());
            // Bigger: the list keeps its left margin on the right and at the bottom.
            w->resize(first.width() + 100, first.height() + 80);
            uit::ProcessEvents();
            RECT r;
            dlg.m_List.GetWindowRect(&r);
            // In client coordinates r.left is the left margin itself; with a margin of 10, a
            // window 500 wide needs r.right at 490.
            dlg.ScreenToClient(&r);
            EXPECT_EQ(w->width() - r.right, r.left);
            EXPECT_EQ(w->height() - r.bottom, r.left);
        });
    }
}

TEST_F(FindFiles, ShowFindFilesTellsWhetherItEndedWithCancel) {
    // Starts at a value that is neither outcome, so the first check proves that the call wrote it.
    int cancelled = -1;
    uit::WhenModal("find_files_export", [](QWidget* w) { static_cast<QDialog*>(w)->reject(); });
    ShowFindFiles(&cancelled);
    EXPECT_EQ(cancelled, 1);
    uit::WhenModal("find_files_export_ok", [](QWidget* w) {
        auto* dlg = dynamic_cast<CFindFilesDlg*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
        ASSERT_NE(dlg, nullptr);
        // Ends the dialog directly, because a click on IDOK would start a search instead of
        // closing it.
        dlg->EndDialog(IDOK);
    });
    ShowFindFiles(&cancelled);
    EXPECT_EQ(cancelled, 0);
}

} // namespace
