// The file compare dialog driven on the offscreen platform.
#include "platform/files/files.h"
#include "platform/testing/screenshots.h"
#include "resources/HVRes/tool_ids.h"
#include "tools/ui/file_compare_dlg.h"
#include "tools/ui/tests/tool_test_support.h"

#include <QApplication>
#include <QHeaderView>
#include <QTreeView>
#include <QDialog>
#include <QKeyEvent>
#include <QTabBar>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <sys/stat.h>

namespace uit = hv::ui::testing;
using tools_testing::WriteFile;

namespace {

// Holds the dialog's worker just before it reports its end, until released.
class WorkerGate {
public:
    // The hook runs on the thread that reports the work's end, and it captures this, so the gate
    // has to exist whenever a worker gets that far. Reaching the hook is recorded and announced
    // before waiting, which lets WaitReached return while the worker is still held.
    WorkerGate() {
        CFileCompareDlg::s_WorkerEndHook = [this] {
            std::unique_lock lock(mutex_);
            reached_ = true;
            changed_.notify_all();
            // Waiting gives the mutex up; otherwise WaitReached and Release could not get in. The
            // predicate also covers a release that came first: released_ is then already true and
            // the worker passes without stopping.
            changed_.wait(lock, [this] { return released_; });
        };
    }
    // Releases first, so that a worker is not left waiting when a failed ASSERT ends the test body
    // before its own Release. Clearing the hook keeps later workers from calling into a gate that
    // is gone.
    ~WorkerGate() {
        Release();
        CFileCompareDlg::s_WorkerEndHook = nullptr;
    }
    // Returns false if no worker arrives within 30 seconds. A worker that arrived before this call
    // counts too, because the predicate looks at reached_ and does not depend on catching the
    // notification.
    bool WaitReached() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return reached_; });
    }
    // May be called more than once: the tests call it and the destructor calls it again. released_
    // is not set back, so after the first call the gate stays open for every later worker.
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false, released_ = false;
};

// A key press as the focused control gets it (it goes on to the dialog when not taken).
void PressKey(QWidget* target, int key) {
    // sendEvent delivers the key before it returns and does not take ownership, so the event can
    // live on the stack.
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
}

// Two small folders whose files separate the match rules. Three files in left and both in right
// are 10 bytes long, so size alone pairs them freely; by content, left's a.txt and b.doc equal
// right's a.txt, while e.txt differs from them in case alone. d.txt is empty and has no partner of
// its size but itself.
class FileCompare : public tools_testing::ToolDialogTest {
protected:
    // The order of the writes matters: lists put the newest first among equal sizes, so e.txt,
    // written after a.txt, is expected ahead of it in the report, and b.doc ahead of a.txt in the
    // matched list.
    void SetUp() override {
        ToolDialogTest::SetUp();
        left = dir + "/left";
        right = dir + "/right";
        ASSERT_EQ(mkdir(left.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(right.c_str(), 0755), 0);
        WriteFile(left + "/a.txt", "same words");
        WriteFile(left + "/b.doc", "same words");
        WriteFile(left + "/c.bin", "other size");
        WriteFile(left + "/d.txt", "");
        WriteFile(right + "/a.txt", "same words");
        WriteFile(right + "/e.txt", "SAME WORDS");
    }
    // Pumps events while it waits, so the dialog can handle the worker's end on this thread, and
    // gives up after 3000 rounds. The ASSERT leaves this helper alone: the calling test goes on
    // with its next line.
    static void WaitIdle(CFileCompareDlg& d) {
        for (int i = 0; i < 3000 && d.GetState() != CFileCompareDlg::kIdle; ++i)
            uit::ProcessEvents(10);
        ASSERT_EQ(d.GetState(), CFileCompareDlg::kIdle);
    }
    // Runs one add through the controls, as a user would, and returns when it has ended. The click
    // must take the dialog out of kIdle before it returns, or WaitIdle would finish at once. Rows
    // already in the list stay, so a second call adds to them.
    static void Add(CFileCompareDlg& d, QWidget* w, const std::string& folder, const std::string& masks, bool source) {
        // Reads all mapped controls into the members first, because UpdateData(FALSE) writes them
        // all back and would otherwise overwrite the other fields with stale values.
        d.UpdateData(TRUE);
        d.m_strFolder = folder;
        d.m_strMasks = masks;
        d.UpdateData(FALSE);
        uit::ClickControl(w, source ? IDC_CMP_ADD_SOURCE : IDC_CMP_ADD_TARGET);
        WaitIdle(d);
    }
    // Sets rule and path option, then compares and waits like Add. Each run replaces the pairs of
    // the one before. A comparison that ends with matches brings up a message box, so callers keep
    // a FakeMessageBoxes alive around it.
    static void Compare(CFileCompareDlg& d, QWidget* w, int rule, bool samePath) {
        d.UpdateData(TRUE);
        d.m_nRule = rule;
        d.m_bSamePath = samePath;
        d.UpdateData(FALSE);
        uit::ClickControl(w, IDC_CMP_COMPARE);
        WaitIdle(d);
    }
    static std::string Label(CFileCompareDlg& d, int id) {
        CString s;
        d.GetDlgItemText(id, s);
        return s;
    }
    std::string left, right;
};

TEST_F(FileCompare, MasksSameFolderTwiceAndTheByteField) {
    uit::FakeMessageBoxes boxes;
    CFileCompareDlg dlg;
    Run(dlg, "file_compare_open", [&](QWidget* w) {
        EXPECT_FALSE(dlg.GetDlgItem(IDC_CMP_BYTES)->IsWindowEnabled()); // rule 0 at the start
        // The blank piece between the semicolons is dropped and does not act as a mask. *.txt
        // takes a.txt and d.txt, *.doc takes b.doc, and c.bin stays out: 3 files.
        Add(dlg, w, left, "*.txt; ;*.doc", true);
        EXPECT_EQ(dlg.m_lstSource.GetItemCount(), 3);
        EXPECT_EQ(Label(dlg, IDC_CMP_SOURCE_COUNT), "Source files (3)");
        // Adding the same folder again does not filter out files already listed: 3 + 3 = 6.
        Add(dlg, w, left, "*.txt; ;*.doc", true);
        ASSERT_EQ(dlg.m_lstSource.GetItemCount(), 6);
        // Ascending size; the folder gained its "/".
        EXPECT_EQ(dlg.m_lstSource.GetItemText(0, 0), left + "/d.txt");
        // Rows 0 and 1 are the two entries of the empty d.txt, so the last row is one of the four
        // 10-byte entries.
        EXPECT_EQ(dlg.m_lstSource.GetItemText(5, 1), "10   B");
        EXPECT_EQ(std::string(dlg.m_strFolder), left + "/");
        // The byte field belongs to the checksum and bytes rules. Size is clicked between them so
        // that both switching off and switching on again are seen.
        uit::ClickControl(w, IDC_CMP_RULE_CHECKSUM);
        EXPECT_TRUE(dlg.GetDlgItem(IDC_CMP_BYTES)->IsWindowEnabled());
        uit::ClickControl(w, IDC_CMP_RULE_SIZE);
        EXPECT_FALSE(dlg.GetDlgItem(IDC_CMP_BYTES)->IsWindowEnabled());
        uit::ClickControl(w, IDC_CMP_RULE_BYTES);
        EXPECT_TRUE(dlg.GetDlgItem(IDC_CMP_BYTES)->IsWindowEnabled());
        // No targets yet: nothing to pair.
        Compare(dlg, w, kMatchSize, false);
        EXPECT_EQ(dlg.m_lstMatched.GetItemCount(), 0);
        uit::ClickControl(w, IDC_CMP_CLEAR_SOURCE);
        EXPECT_EQ(Label(dlg, IDC_CMP_SOURCE_COUNT), "Source files (0)");
        EXPECT_EQ(dlg.m_Sources.GetCount(), 0);
    });
}

TEST_F(FileCompare, AFolderWithItselfAndTheResultMessage) {
    uit::FakeMessageBoxes boxes;
    CFileCompareDlg dlg;
    Run(dlg, "file_compare_self", [&](QWidget* w) {
        Add(dlg, w, left, "*", true);
        Add(dlg, w, left, "*", false);
        Compare(dlg, w, kMatchBytes, false);
        // a.txt and b.doc with each other, both ways; never a file with itself.
        ASSERT_EQ(dlg.m_lstMatched.GetItemCount(), 2);
        // Sources are taken in list order, so b.doc, the newer of the two equal files, gives the
        // first pair.
        EXPECT_EQ(dlg.m_lstMatched.GetItemText(0, 0), left + "/b.doc");
        EXPECT_EQ(dlg.m_lstMatched.GetItemText(0, 1), left + "/a.txt");
        EXPECT_EQ(dlg.m_lstMatched.GetItemText(0, 2), "10   B");
        ASSERT_EQ(boxes.requests.size(), 1u);
        // Both totals count pairs, not distinct files: a.txt with b.doc and b.doc with a.txt make
        // 2 files and 2 x 10 = 20 bytes.
        EXPECT_EQ(boxes.requests[0].text, "Comparison results:\r\n* 2 files matched\r\n* 20 bytes matched");
        EXPECT_EQ(boxes.requests[0].caption, "Comparison ended");
        EXPECT_EQ(Label(dlg, IDC_CMP_MATCHED_COUNT), "Matched files (2)");
        hv::testing::SaveScreenshot(w, "file_compare_search_tab");
        // With the same path allowed every file is also paired with itself.
        Compare(dlg, w, kMatchBytes, true);
        // The 2 pairs from before, plus one for each of the four files with itself; the empty
        // d.txt counts as equal to itself.
        EXPECT_EQ(dlg.m_lstMatched.GetItemCount(), 2 + 4);
        Compare(dlg, w, kMatchSize, false);
        // Three files of 10 bytes, each paired with the other two, give 3 x 2 = 6. d.txt is alone
        // with its size and adds nothing.
        EXPECT_EQ(dlg.m_lstMatched.GetItemCount(), 6); // c.bin has a.txt's and b.doc's size too
        // The Compare tab shows the pairs.
        EXPECT_FALSE(dlg.m_lstMatched.IsWindowVisible());
        QTabBar* tabs = w->findChild<QTabBar*>();
        ASSERT_NE(tabs, nullptr);
        // Index 1 is the Compare tab. Switching hides the search controls and shows the matched
        // list, which the checks around this line see from both sides.
        tabs->setCurrentIndex(1);
        EXPECT_TRUE(dlg.m_lstMatched.IsWindowVisible());
        EXPECT_FALSE(dlg.m_lstSource.IsWindowVisible());
        EXPECT_FALSE(dlg.GetDlgItem(IDC_CMP_COMPARE)->IsWindowVisible());
        hv::testing::SaveScreenshot(w, "file_compare_compare_tab");
    });
}

TEST_F(FileCompare, CancellingAnAddEmptiesThatSideEntirely) {
    CFileCompareDlg dlg;
    Run(dlg, "file_compare_cancel_add", [&](QWidget* w) {
        Add(dlg, w, left, "*", true);
        ASSERT_EQ(dlg.m_Sources.GetCount(), 4);
        // Created after the first Add on purpose: with the gate in place that Add's worker would
        // be held and WaitIdle could not see the dialog become idle.
        WorkerGate gate;
        // Does the steps of Add by hand, because Add waits for idle and the gate holds the worker
        // until Release.
        dlg.UpdateData(TRUE);
        dlg.m_strFolder = right;
        dlg.UpdateData(FALSE);
        uit::ClickControl(w, IDC_CMP_ADD_SOURCE);
        ASSERT_TRUE(gate.WaitReached());
        EXPECT_EQ(Label(dlg, IDC_CMP_EXIT), "Cancel");
        EXPECT_FALSE(dlg.GetDlgItem(IDC_CMP_COMPARE)->IsWindowEnabled());
        // The cancel arrives when the worker is already at its end, just before reporting, and
        // must still count. Releasing first would let the add finish as a normal one.
        uit::ClickControl(w, IDC_CMP_EXIT); // busy: cancels
        gate.Release();
        WaitIdle(dlg);
        // The four files of the earlier, completed add go as well, not just those of the cancelled
        // one.
        EXPECT_EQ(dlg.m_Sources.GetCount(), 0);
        EXPECT_EQ(dlg.m_lstSource.GetItemCount(), 0);
        EXPECT_EQ(Label(dlg, IDC_CMP_EXIT), "Exit");
        EXPECT_EQ(Label(dlg, IDC_CMP_STATUS), "Ready");
        // Cancelling through the Exit button stops the work but leaves the dialog open, unlike the
        // ways of closing in the next test.
        EXPECT_TRUE(w->isVisible());
    });
}

TEST_F(FileCompare, ClosingWhileComparingEndsOnlyAfterTheWorker) {
    struct Way {
        const char* name;
        std::function<void(CFileCompareDlg&, QWidget*)> close;
    } ways[] = {
        {"close box", [](CFileCompareDlg&, QWidget* w) { w->close(); }},
        {"Esc", [](CFileCompareDlg&, QWidget* w) { PressKey(w, Qt::Key_Escape); }},
        {"Enter", [](CFileCompareDlg& d, QWidget*) { PressKey(d.GetDlgItem(IDC_CMP_FOLDER)->widget(), Qt::Key_Return); }},
    };
    // Each way gets its own message boxes, dialog and gate, so that nothing carries over from one
    // round to the next.
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        uit::FakeMessageBoxes boxes;
        CFileCompareDlg dlg;
        // Starts false and is checked after Run, so a round whose handler returns early on a
        // failed ASSERT also fails there.
        bool endedAfterWorker = false;
        Run(dlg, "file_compare_close", [&](QWidget* w) {
            Add(dlg, w, left, "*", true);
            Add(dlg, w, right, "*", false);
            WorkerGate gate;
            uit::ClickControl(w, IDC_CMP_COMPARE);
            ASSERT_TRUE(gate.WaitReached());
            way.close(dlg, w);
            // Gives a close that did not wait for the worker the chance to take effect before the
            // window is checked.
            uit::ProcessEvents(50);
            EXPECT_TRUE(w->isVisible()) << "ended while the worker runs";
            EXPECT_EQ(dlg.GetState(), CFileCompareDlg::kComparing);
            gate.Release();
            // Waits for the window to go away by itself: the close asked for earlier must be
            // carried out once the worker has ended, with no second request.
            for (int i = 0; i < 3000 && w->isVisible(); ++i)
                uit::ProcessEvents(10);
            endedAfterWorker = !w->isVisible() && dlg.GetState() == CFileCompareDlg::kIdle;
        });
        EXPECT_TRUE(endedAfterWorker);
        // Both folders hold equal files, so a comparison that ran to its normal end would have put
        // up its result message.
        EXPECT_TRUE(boxes.requests.empty()) << "a cancelled comparison shows no result";
    }
}

TEST_F(FileCompare, TheReportIsWrittenWithCrLfLineEnds) {
    CFileCompareDlg dlg;
    Run(dlg, "file_compare_report", [&](QWidget* w) {
        Add(dlg, w, left, "a.txt", true);
        Add(dlg, w, right, "*", false);
        uit::FakeMessageBoxes boxes;
        Compare(dlg, w, kMatchBytes, false);
        const std::string report = dir + "/report.txt";
        ASSERT_TRUE(dlg.WriteReport(report));
        std::string bytes;
        // Read back as raw bytes so that the line ends are compared exactly.
        ASSERT_EQ(hv::files::ReadFileContents(report, &bytes), static_cast<DWORD>(ERROR_SUCCESS));
        // Targets in list order: ascending size, the newest first among equal sizes.
        EXPECT_EQ(bytes, "SOURCE FILES:\r\n\"" + left + "/a.txt\"\r\nTARGET FILES:\r\n\"" + right + "/e.txt\"\r\n\"" +
                             right + "/a.txt\"\r\nMATCHED FILES:\r\n\"" + left + "/a.txt\" \\ \"" + right +
                             "/a.txt\"\r\n");
        // An extra check by an outside program, skipped on machines that do not have it; the byte
        // comparison above does not depend on it.
        if (hv::testing::HaveProgram("file")) {
            std::string kind;
            ASSERT_EQ(hv::testing::RunCommand({"file", "-b", report}, &kind), 0);
            EXPECT_EQ(kind, "ASCII text, with CRLF line terminators\n");
        }
        // One source, no targets and no pairs: four lines.
        uit::ClickControl(w, IDC_CMP_CLEAR_TARGET);
        // Writes to the same path as the longer first report, so any bytes left over from it would
        // show in the comparison below.
        ASSERT_TRUE(dlg.WriteReport(report));
        ASSERT_EQ(hv::files::ReadFileContents(report, &bytes), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(bytes, "SOURCE FILES:\r\n\"" + left + "/a.txt\"\r\nTARGET FILES:\r\nMATCHED FILES:\r\n");
    });
}

TEST_F(FileCompare, BrowseTakesTheChosenFolderAndCancelKeepsTheText) {
    CFileCompareDlg dlg;
    Run(dlg, "file_compare_browse", [&](QWidget* w) {
        dlg.SetDlgItemText(IDC_CMP_FOLDER, left.c_str());
        // The handler has to be set up before the click, since the click opens the modal browser
        // and the handler is what closes it.
        uit::WhenModal("file_compare_browser", [](QWidget* b) {
            EXPECT_EQ(b->windowTitle().toStdString(), "Select directory");
            static_cast<QDialog*>(b)->accept(); // the initial folder is selected
        });
        uit::ClickControl(w, IDC_CMP_BROWSE);
        EXPECT_EQ(std::string(dlg.m_strFolder), left + "/");
        dlg.SetDlgItemText(IDC_CMP_FOLDER, "typed");
        uit::WhenModal("file_compare_browser_cancel", [](QWidget* b) { static_cast<QDialog*>(b)->reject(); });
        uit::ClickControl(w, IDC_CMP_BROWSE);
        // Reads the control and not m_strFolder, because the text the user typed is what a
        // cancelled browse must leave alone.
        CString text;
        dlg.GetDlgItemText(IDC_CMP_FOLDER, text);
        EXPECT_EQ(std::string(text), "typed");
    });
}

TEST(FileCompareTexts, SizesAndMasks) {
    // The values sit on both sides of each unit's limit. The unit is chosen before rounding:
    // 1048575 is still below 1 MB, and 1048575 / 1024 = 1023.999 is shown as 1024.00 KB. The last
    // size does not fit in 32 bits, hence the ull.
    const std::pair<uint64_t, const char*> sizes[] = {
        {0, "0   B"},
        {1023, "1023   B"},
        {1024, "1.00 KB"},
        {1048575, "1024.00 KB"},
        {1048576, "1.00 MB"},
        {1073741824, "1.00 GB"},
        {5ull << 30, "5.00 GB"},
    };
    for (const auto& [size, text] : sizes)
        EXPECT_EQ(CFileCompareDlg::SizeText(size), text) << size;
    // Pieces are split at semicolons, blanks around them are trimmed and empty pieces dropped.
    // Blanks inside a mask stay, as "a b" shows.
    EXPECT_EQ(CFileCompareDlg::SplitMasks("*.txt; ;*.doc"), (std::vector<std::string>{"*.txt", "*.doc"}));
    EXPECT_EQ(CFileCompareDlg::SplitMasks(" ;; "), std::vector<std::string>{});
    EXPECT_EQ(CFileCompareDlg::SplitMasks("  a b  "), (std::vector<std::string>{"a b"}));
}

TEST_F(FileCompare, ShowFileCompareReportsItsEnd) {
    // Starts at a value other than the 1 that is expected, so an end that is not reported would
    // show.
    int ended = -1;
    uit::WhenModal("file_compare_export", [](QWidget* w) { hv::ui::testing::ClickControl(w, IDC_CMP_EXIT); });
    ShowFileCompare(&ended);
    EXPECT_EQ(ended, 1);
    // Idle, Enter ends the dialog as the class library's OK does.
    CFileCompareDlg dlg;
    // Key_Enter is the keypad's key, while the closing test above sends Key_Return.
    EXPECT_EQ(Run(dlg, "file_compare_enter", [&](QWidget*) { PressKey(dlg.GetDlgItem(IDC_CMP_MASKS)->widget(), Qt::Key_Enter); }),
              IDOK);
}

// Opened as the program opens it (the library's export): each list shows all its columns
// within its width at the dialog's default size, the size column's texts whole, and the
// rows name the files of the two folders and the pairs their contents make.
TEST_F(FileCompare, AsTheProgramOpensItEveryColumnShowsAndTheRowsAreTheFiles) {
    uit::FakeMessageBoxes boxes;
    // Checks a list's layout from the real header and font. The last column is taken to be the
    // size, which must fit whole; the columns before it hold paths, which may be shortened as long
    // as the file name stays readable.
    auto columns_inside = [](CVirtualList& list, const std::string& which) {
        QTreeView* view = list.view();
        ASSERT_NE(view, nullptr);
        const QHeaderView* header = view->header();
        const int last = header->count() - 1;
        EXPECT_LE(header->sectionPosition(last) + header->sectionSize(last), view->viewport()->width())
            << which << ": the last column lies past the list's right edge";
        const QFontMetrics fm(view->font());
        for (int r = 0; r < list.GetItemCount(); ++r) {
            const std::string size = list.GetItemText(r, last);
            EXPECT_LE(fm.horizontalAdvance(QString::fromStdString(size)) + 8, header->sectionSize(last))
                << which << ": \"" << size << "\" is cut";
            // A path longer than its column still shows the file's name.
            for (int c = 0; c < last; ++c) {
                const QString path = QString::fromStdString(list.GetItemText(r, c));
                // Shortens the path with the view's own elide mode and column width, keeping the
                // same 8 pixels free as the size check, so the result follows the view's settings.
                const QString shown = fm.elidedText(path, view->textElideMode(), header->sectionSize(c) - 8);
                EXPECT_TRUE(shown.endsWith(path.mid(path.lastIndexOf('/') + 1)))
                    << which << ": \"" << shown.toStdString() << "\" hides the name of " << path.toStdString();
            }
        }
    };
    // Joins each row into one string, such as "left/a.txt | 10   B". The multiset ignores the
    // order of rows but still notices a row that appears twice.
    auto rows = [](CVirtualList& list, int columns) {
        std::multiset<std::string> found;
        for (int r = 0; r < list.GetItemCount(); ++r) {
            std::string row;
            for (int c = 0; c < columns; ++c)
                row += (c ? " | " : "") + list.GetItemText(r, c);
            found.insert(row);
        }
        return found;
    };
    // Set up before ShowFileCompare, which runs the dialog itself and returns after this handler
    // has clicked Exit.
    uit::WhenModal("file_compare_as_the_program_opens_it", [&](QWidget* w) {
        // ShowFileCompare creates its own dialog object, so the test gets at it through the
        // window's handle.
        auto* dlg = dynamic_cast<CFileCompareDlg*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
        ASSERT_NE(dlg, nullptr);
        Add(*dlg, w, left, "*", true);
        Add(*dlg, w, right, "*", false);
        EXPECT_EQ(rows(dlg->m_lstSource, 2),
                  (std::multiset<std::string>{left + "/a.txt | 10   B", left + "/b.doc | 10   B",
                                              left + "/c.bin | 10   B", left + "/d.txt | 0   B"}));
        EXPECT_EQ(rows(dlg->m_lstTarget, 2),
                  (std::multiset<std::string>{right + "/a.txt | 10   B", right + "/e.txt | 10   B"}));
        EXPECT_EQ(Label(*dlg, IDC_CMP_SOURCE_COUNT), "Source files (4)");
        EXPECT_EQ(Label(*dlg, IDC_CMP_TARGET_COUNT), "Target files (2)");
        columns_inside(dlg->m_lstSource, "source");
        columns_inside(dlg->m_lstTarget, "target");
        EXPECT_EQ(tools_testing::CutOrHighlightedTexts(w), "");
        hv::testing::SaveScreenshot(w, "file_compare_as_opened_search_tab");
        Compare(*dlg, w, kMatchBytes, false);
        QTabBar* tabs = w->findChild<QTabBar*>();
        ASSERT_NE(tabs, nullptr);
        tabs->setCurrentIndex(1);
        // Lets the newly shown tab lay itself out before its column widths are measured.
        uit::ProcessEvents(10);
        // a.txt and b.doc on the left both equal a.txt on the right. e.txt matches neither, as its
        // letters differ in case.
        EXPECT_EQ(rows(dlg->m_lstMatched, 3),
                  (std::multiset<std::string>{left + "/a.txt | " + right + "/a.txt | 10   B",
                                              left + "/b.doc | " + right + "/a.txt | 10   B"}));
        EXPECT_EQ(Label(*dlg, IDC_CMP_MATCHED_COUNT), "Matched files (2)");
        columns_inside(dlg->m_lstMatched, "matched");
        hv::testing::SaveScreenshot(w, "file_compare_as_opened_compare_tab");
        uit::ClickControl(w, IDC_CMP_EXIT);
    });
    int ended = -1;
    ShowFileCompare(&ended);
    EXPECT_EQ(ended, 1);
    ASSERT_EQ(boxes.requests.size(), 1u);
    EXPECT_EQ(boxes.requests[0].caption, "Comparison ended");
    EXPECT_EQ(boxes.requests[0].text, "Comparison results:\r\n* 2 files matched\r\n* 20 bytes matched");
}

// A file deep in folders: its path is longer than the column, and the list shows the file's
// name (the start of the path gives way), whole as the row's tip.
TEST_F(FileCompare, AFileDeepInFoldersShowsItsName) {
    // Four nested folders with names of 30 letters add 4 x 31 = 124 characters to the path, enough
    // to outgrow the column while each name stays within usual file system limits.
    std::string deep = left;
    for (int i = 0; i < 4; ++i)
        deep += "/" + std::string(30, static_cast<char>('p' + i));
    std::filesystem::create_directories(deep);
    WriteFile(deep + "/the-name-to-see.txt", "deep");
    uit::WhenModal("file_compare_deep", [&](QWidget* w) {
        auto* dlg = dynamic_cast<CFileCompareDlg*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
        ASSERT_NE(dlg, nullptr);
        Add(*dlg, w, deep, "*", true);
        ASSERT_EQ(dlg->m_lstSource.GetItemCount(), 1);
        QTreeView* view = dlg->m_lstSource.view();
        const QModelIndex first = view->model()->index(0, 0);
        const QString path = first.data(Qt::DisplayRole).toString();
        const int room = view->header()->sectionSize(0) - 8;
        const QFontMetrics fm(view->font());
        // Without this the test could pass for nothing: elidedText returns a path that fits
        // unchanged, and it would end with the file name in any elide mode.
        ASSERT_GT(fm.horizontalAdvance(path), room) << "the path fits: nothing to show";
        const QString shown = fm.elidedText(path, view->textElideMode(), room);
        EXPECT_TRUE(shown.endsWith("the-name-to-see.txt")) << shown.toStdString();
        EXPECT_EQ(first.data(Qt::ToolTipRole).toString(), path);
        hv::testing::SaveScreenshot(w, "file_compare_deep_file");
        uit::ClickControl(w, IDC_CMP_EXIT);
    });
    int ended = -1;
    ShowFileCompare(&ended);
    EXPECT_EQ(ended, 1);
}

} // namespace
