// The cleanup sheet opened as the UI extension library opens it (its form by name, with
// Help and without a system menu), on the offscreen platform: the internet-trace page
// against the sandbox's hives, stores and folders, and the recycle-bin page against the
// sandbox's trash as trash-cli and GLib fill it.
#include "tools/ui/cleanup_sheet.h"

#include "platform/files/drives.h"
#include "platform/files/locations.h"
#include "platform/inet/inet.h"
#include "platform/registry/registry.h"
#include "platform/shell/shell.h"
#include "platform/shell/trash.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/stalling_mount.h"
#include "platform/ui/testing/ui_testing.h"
#include "resources/HVRes/cleanup_ids.h"
#include "tools/trace_cleanup.h"
#include "tools/velkrist_settings.h"
#include "tool_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <sstream>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace uit = hv::ui::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTyped = "Software\\Microsoft\\Internet Explorer\\TypedURLs";
constexpr const char* kAutodial = "Software\\Microsoft\\RAS Autodial\\Addresses";
constexpr const char* kRunMru = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\RunMRU";

// Creates the key under the current user with one value, so that a cleaning has something to
// remove. ASSERT in a helper leaves only the helper: the calling test records the failure but goes
// on.
void SetKey(const std::string& key) {
    HKEY k = nullptr;
    ASSERT_EQ(
        RegCreateKeyEx(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
        ERROR_SUCCESS);
    // The size of 2 counts the "x" and its terminating null, as REG_SZ data requires.
    ASSERT_EQ(RegSetValueEx(k, "a", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2), ERROR_SUCCESS);
    RegCloseKey(k);
}

// Any failure to open counts as absent, not just a missing key.
bool KeyExists(const std::string& key) {
    HKEY k = nullptr;
    if (RegOpenKeyEx(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

// The final TRUE asks for the folder to be created, so tests can write a file into it at once. The
// check is EXPECT because ASSERT cannot be used in a function that returns a value.
std::string Folder(int csidl) {
    char path[MAX_PATH];
    EXPECT_TRUE(SHGetSpecialFolderPath(nullptr, path, csidl, TRUE));
    return path;
}

// The state a cleaning may change: sqlite3's dump of both hives and both stores, and a
// listing of the sandbox.
std::string State() {
    std::string all;
    const std::string root = hv::testing::SandboxDir();
    for (const std::string& db :
         {root + "/config/user.hive.db", root + "/machine/machine.hive.db",
          hv::inet::StoreFolder() + "/urlcache.db", hv::inet::StoreFolder() + "/history.db"}) {
        std::string dump;
        // A dump compares what a database holds, not its bytes, so a mere change of file layout
        // does not count as a difference. A database that does not exist contributes its path and
        // an empty dump.
        if (fs::exists(db)) hv::testing::RunCommand({"sqlite3", db, ".dump"}, &dump);
        all += db + "\n" + dump;
    }
    std::error_code ec;
    // Directory iteration has no fixed order; the sorted set makes two listings of the same tree
    // equal as text.
    std::set<std::string> names;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().string();
        // The stores' journal files come and go with every reader.
        if (name.ends_with("-wal") || name.ends_with("-shm")) continue;
        names.insert(name);
    }
    for (const std::string& n : names)
        all += n + "\n";
    return all;
}

// "date location/name" of each row, sorted, and of trash-list's lines.
std::vector<std::string> Rows(CCMRecyclePage& page) {
    // Columns 2, 1 and 0 are put together in trash-list's order: date, then location and name
    // joined by a slash. Both sides are sorted because the page and the program may list items in
    // different orders.
    std::vector<std::string> rows;
    for (int row = 0; row < page.m_List.GetItemCount(); ++row)
        rows.push_back(std::string(page.m_List.GetItemText(row, 2)) + " " +
                       std::string(page.m_List.GetItemText(row, 1)) + "/" +
                       std::string(page.m_List.GetItemText(row, 0)));
    std::sort(rows.begin(), rows.end());
    return rows;
}
std::vector<std::string> TrashList(bool* skipped) {
    // Exit code 137 sets *skipped, and the tests then leave out the comparison with trash-list
    // instead of comparing with its incomplete output.
    std::string out;
    const int rc = hv::testing::RunTrashList(&out);
    *skipped = rc == 137;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Answers the next item properties dialog (pictured under `name`) with OK, keeping the
// path it showed (location "/" name) in `shown`.
void ReadPropertiesWhenShown(const char* name, std::string* shown) {
    // Has to be called before the dialog is opened, since opening it blocks until it is closed.
    // `shown` is written later from inside that modal loop and must still exist then. If no window
    // is found it becomes "/", which makes the caller's comparison fail.
    uit::WhenModal(name, [shown](QWidget* dialog) {
        CWnd* wnd = CWnd::FromHandle(reinterpret_cast<HWND>(dialog));
        CString file, location;
        if (wnd) {
            wnd->GetDlgItemText(IDC_TRASH_PROP_NAME, file);
            wnd->GetDlgItemText(IDC_TRASH_PROP_LOCATION, location);
        }
        *shown = std::string(location) + "/" + std::string(file);
        // The picture is taken before the click, because OK closes the dialog.
        uit::SaveModalScreenshot(dialog);
        uit::ClickControl(dialog, IDOK);
    });
}

// The row of the item that was `path`, -1 when none.
int RowOf(CCMRecyclePage& page, const std::string& path) {
    // Row numbers hold only until the list is filled again, so callers look a row up anew after a
    // restore or refresh.
    for (int row = 0; row < page.m_List.GetItemCount(); ++row)
        if (std::string(page.m_List.GetItemText(row, 1)) + "/" +
                std::string(page.m_List.GetItemText(row, 0)) ==
            path)
            return row;
    return -1;
}

// A control's rectangle in the page's client coordinates.
RECT ClientRect(CWnd& page, CWnd* control) {
    // GetWindowRect answers in screen coordinates; the conversion lets rectangles of different
    // children be compared. `control` must not be null.
    RECT r{};
    control->GetWindowRect(&r);
    page.ScreenToClient(&r);
    return r;
}

bool Overlap(const RECT& a, const RECT& b) {
    // Right and bottom edges are exclusive, so rectangles that merely touch do not overlap: one
    // ending at 10 and one starting at 10 fail the test 10 < 10.
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Gives each test a cleanup sheet whose child processes are recorded instead of started. RunSheet
// opens the sheet and runs the test's body inside its modal loop; what the tools tried to launch
// is then found in `started`.
class CleanupSheetTest : public tools_testing::ToolDialogTest {
protected:
    void SetUp() override {
        ToolDialogTest::SetUp();
        InitCleanupTools(nullptr);
        // The launcher stores the request and answers with a default result, so the tests see the
        // program and arguments without anything running. It captures this fixture, so TearDown
        // has to put the previous launcher back before the fixture is destroyed.
        previous_ = win32::SetProcessLauncher([this](const win32::ProcessRequest& r) {
            started.push_back(r);
            return win32::ProcessResult{};
        });
    }
    void TearDown() override {
        win32::SetProcessLauncher(previous_);
        hv::shell::SetTrashPropertiesHandler(nullptr);
        ToolDialogTest::TearDown();
    }

    // Opens the sheet as ShowCleanupWizard's RunForm does and runs `body` once it shows.
    void RunSheet(const std::string& shot, int page,
                  const std::function<void(CCleanupSheet&, QWidget*)>& body) {
        // The steps of CModuleApp::RunForm for ("CCleanupSheet", sheet, show Help, no system
        // menu, "Internet Cleanup Manager"), as ShowCleanupWizard calls it.
        CFormsObjectProvider provider;
        CBaseSheet* created = nullptr;
        ASSERT_TRUE(provider.CreateForm("CCleanupSheet", nullptr, &created));
        // The sheet is owned from here on, before the cast is checked, so it is released even when
        // the ASSERT below returns early.
        std::unique_ptr<CBaseSheet> base(created);
        auto* sheet = dynamic_cast<CCleanupSheet*>(base.get());
        ASSERT_NE(sheet, nullptr);
        sheet->m_bEmbedded = FALSE;
        sheet->SetTitle("Internet Cleanup Manager");
        sheet->m_bShowHelp = TRUE;
        sheet->m_bNoSysMenu = TRUE;
        sheet->AddPages();
        sheet->OnPagesAdded();
        bool ran = false;
        // Queued before DoModal, which does not return until the sheet closes; the body can only
        // run from within that modal loop.
        uit::WhenModal(
            shot,
            [&](QWidget* w) {
                // Without this flag a sheet that never appeared would pass, because none of the
                // body's checks would have run.
                ran = true;
                if (page) {
                    // As a click on the tab does, the banner follows the page.
                    sheet->SetActivePage(page);
                    sheet->UpdateBanner();
                }
                uit::ProcessEvents(20);
                body(*sheet, w);
                // Closes the sheet so that DoModal returns, unless the body already did. An ASSERT
                // failing in the body returns from the body alone, so this line is still reached.
                if (sheet->m_hWnd) sheet->EndDialog(IDCANCEL);
            },
            60000);
        sheet->DoModal();
        EXPECT_TRUE(ran);
    }

    // Collects every launch of the current test. GoogleTest makes a new fixture object for each
    // test, so it starts empty.
    std::vector<win32::ProcessRequest> started;
    win32::ProcessLauncher previous_;
};

// A mount of another program that stops answering holds neither the recycle-bin page nor
// its drive menu: the page opens with the home trash's items.
TEST_F(CleanupSheetTest, TheRecyclePageOpensWhileAMountDoesNotAnswer) {
    hv::testing::StallingMount mount;
    if (!mount.Unavailable().empty()) GTEST_SKIP() << mount.Unavailable();
    const std::string docs = hv::testing::MakeTempDir("docs");
    tools_testing::WriteFile(docs + "/kept.txt", "kept");
    ASSERT_EQ(hv::shell::MoveToTrash(docs + "/kept.txt"), static_cast<DWORD>(ERROR_SUCCESS));
    // The mount stalls only after the file is in the trash, so the preparation runs undisturbed.
    // Both the first fill of the list and the explicit Refresh then have to answer while the mount
    // is silent.
    mount.Stall();
    RunSheet("recycle page not answering", 1, [&](CCleanupSheet& sheet, QWidget*) {
        CCMRecyclePage& page = sheet.m_RecyclePage;
        EXPECT_EQ(page.m_List.GetItemCount(), 1);
        page.Refresh();
        EXPECT_EQ(page.m_List.GetItemCount(), 1);
    });
}

// Pins each row's text, flag and image. The row order is not the order of the bits: row 8 carries
// 0x100000 between 0x1000 and 0x2000. The images skip index 2 and use index 4 for rows 3 and 4, so
// neither value can be computed from the row number.
TEST_F(CleanupSheetTest, InternetPageListsTheSixteenCategories) {
    RunSheet("internet page", 0, [&](CCleanupSheet& sheet, QWidget* w) {
        EXPECT_EQ(sheet.GetPageCount(), 2);
        EXPECT_EQ(sheet.GetActivePage(), &sheet.m_InternetPage);
        CCMInternetPage& page = sheet.m_InternetPage;
        EXPECT_EQ(page.m_Images.GetImageCount(), 18);
        ASSERT_EQ(page.m_List.GetCount(), 16);
        const DWORD bits[] = {0x1,      0x2,    0x4,    0x8,    0x10,    0x20,    0x40,    0x1000,
                              0x100000, 0x2000, 0x4000, 0x8000, 0x10000, 0x20000, 0x40000, 0x80000};
        const int images[] = {0, 1, 3, 4, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        DWORD all = 0;
        for (int row = 0; row < 16; ++row) {
            CString text;
            page.m_List.GetText(row, text);
            EXPECT_EQ(std::string(text), kCleanupCategories[row].text);
            EXPECT_EQ(static_cast<DWORD>(page.m_List.GetItemData(row)), bits[row]) << row;
            int image = -1;
            page.m_List.GetItemImage(row, &image);
            EXPECT_EQ(image, images[row]) << row;
            all |= bits[row];
        }
        // The rows together give 0x1FF07F. With the AutoDial flag added that must equal kTraceAll,
        // so a trace flag added to kTraceAll without a row of its own makes this fail.
        EXPECT_EQ(all | kTraceAutodialAddresses, kTraceAll);
        EXPECT_EQ(std::string(kCleanupCategories[2].text).find("downloaed") != std::string::npos, true);
        // rfind from position 0 can match only at the start, so this is a test for the prefix,
        // line break included.
        EXPECT_EQ(std::string(kCleanupCategories[8].text).rfind("Shred Recycle Bin \n", 0), 0u);
        page.m_List.SetCurSel(1);
        // The page's note and buttons say what they do, whole, on the page's own background.
        CString note;
        page.GetDlgItemText(IDC_CLEANUP_NOTE, note);
        EXPECT_EQ(std::string(note),
                  "Select the information you want to shred, then press Shred; Shred All shreds every kind.");
        EXPECT_EQ(tools_testing::CutOrHighlightedTexts(w), "");
        uit::SaveModalScreenshot(w);
    });
}

// With no row selected the question is still asked, and even Yes must change nothing. Registry
// keys, a recent document and a cache entry are planted first, so that a wrong erasure would show
// in the state.
TEST_F(CleanupSheetTest, ShredWithoutASelectionErasesNothing) {
    SetKey(kTyped);
    SetKey(kRunMru);
    std::ofstream(Folder(CSIDL_RECENT) + "/doc.lnk") << "x";
    ASSERT_EQ(hv::inet::AddUrlCacheEntry("http://a/", "", NORMAL_CACHE_ENTRY), ERROR_SUCCESS);
    // Taken after the planting and before the sheet opens, so the comparison also covers what
    // opening and closing the sheet might change.
    const std::string before = State();
    uit::FakeMessageBoxes boxes;
    boxes.Answer(IDYES);
    RunSheet("shred no selection", 0, [&](CCleanupSheet& sheet, QWidget*) {
        ASSERT_EQ(sheet.m_InternetPage.m_List.GetCurSel(), -1);
        sheet.m_InternetPage.OnShred();
    });
    ASSERT_EQ(boxes.requests.size(), 1u);
    EXPECT_EQ(boxes.requests[0].text, "Do you wish to shred this information?");
    // The low four bits of a message box type choose its buttons; the mask keeps icon and other
    // flags out of the comparison.
    EXPECT_EQ(boxes.requests[0].type & 0xF, static_cast<UINT>(MB_YESNO));
    EXPECT_EQ(State(), before);
    EXPECT_TRUE(started.empty());
}

// The two answers are used up in order: the first OnShred gets No and must leave the key, the
// second gets Yes and must remove it. The two other keys show that the neighbouring categories are
// untouched.
TEST_F(CleanupSheetTest, ShredTakesOnlyTheSelectedCategoryAndOnlyOnYes) {
    SetKey(kTyped);
    SetKey(kRunMru);
    SetKey(kAutodial);
    uit::FakeMessageBoxes boxes;
    boxes.Answer(IDNO);
    boxes.Answer(IDYES);
    RunSheet("shred typed links", 0, [&](CCleanupSheet& sheet, QWidget*) {
        sheet.m_InternetPage.m_List.SetCurSel(1); // Typed Links
        sheet.m_InternetPage.OnShred();
        EXPECT_TRUE(KeyExists(kTyped)) << "No erases nothing";
        sheet.m_InternetPage.OnShred();
    });
    EXPECT_FALSE(KeyExists(kTyped));
    EXPECT_TRUE(KeyExists(kRunMru));
    EXPECT_TRUE(KeyExists(kAutodial));
    EXPECT_TRUE(started.empty());
}

// Unlike a single category, Shred All removes the AutoDial key too, after one question for
// everything. The recycle bin is left to a separate program, which must be started exactly once.
TEST_F(CleanupSheetTest, ShredAllTakesEveryCategoryWithTheAutoDialAddresses) {
    SetKey(kTyped);
    SetKey(kRunMru);
    SetKey(kAutodial);
    std::ofstream(Folder(CSIDL_FAVORITES) + "/site.url") << "x";
    uit::FakeMessageBoxes boxes;
    boxes.Answer(IDYES);
    RunSheet("shred all", 0, [&](CCleanupSheet& sheet, QWidget*) { sheet.m_InternetPage.OnShredAll(); });
    ASSERT_EQ(boxes.requests.size(), 1u);
    EXPECT_EQ(boxes.requests[0].text, "Do you wish to shred ALL information?");
    EXPECT_FALSE(KeyExists(kTyped));
    EXPECT_FALSE(KeyExists(kRunMru));
    EXPECT_FALSE(KeyExists(kAutodial));
    EXPECT_FALSE(fs::exists(Folder(CSIDL_FAVORITES) + "/site.url"));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].program, "Vornash");
    EXPECT_EQ(started[0].args, (std::vector<std::string>{"-recycled", "-results"}));
}

// Three items trashed by trash-cli and GLib, with their rows as trash-list shows them.
class RecyclePageTest : public CleanupSheetTest {
protected:
    // The base SetUp comes first because it prepares the environment in which the files are made
    // and trashed. Two files go through trash-put and the third through gio where it is installed,
    // so the page has to read the records of both writers; without gio the third uses trash-put as
    // well.
    void SetUp() override {
        CleanupSheetTest::SetUp();
        if (!hv::testing::HaveProgram("trash-put")) GTEST_SKIP() << "needs trash-put (trash-cli)";
        dir = hv::testing::MakeTempDir("docs");
        for (const char* name : {"report.txt", "photo.png", "notes.md"})
            tools_testing::WriteFile(dir + "/" + name, std::string(name));
        ASSERT_EQ(hv::testing::RunCommand({"trash-put", dir + "/report.txt"}), 0);
        ASSERT_EQ(hv::testing::RunCommand({"trash-put", dir + "/photo.png"}), 0);
        const bool gio = hv::testing::HaveProgram("gio");
        const std::vector<std::string> third =
            gio ? std::vector<std::string>{"gio", "trash", dir + "/notes.md"}
                : std::vector<std::string>{"trash-put", dir + "/notes.md"};
        ASSERT_EQ(hv::testing::RunCommand(third), 0);
    }

    // The folder the three files were trashed from, and so the place a restore must bring them
    // back to.
    std::string dir;
};

// Restore depends on a selected row, whereas Restore All and Empty depend only on there being
// items. The test therefore checks the buttons before and after it selects row 0.
TEST_F(RecyclePageTest, ListsWhatTrashListListsAndRestores) {
    uit::FakeMessageBoxes boxes;
    RunSheet("recycle page", 1, [&](CCleanupSheet& sheet, QWidget* w) {
        CCMRecyclePage& page = sheet.m_RecyclePage;
        ASSERT_NE(page.m_pFolder2, nullptr);
        ASSERT_EQ(page.m_List.GetColumnCountInList(), 4);
        ASSERT_EQ(page.m_List.GetItemCount(), 3);
        bool skipped = false;
        const std::vector<std::string> listed = TrashList(&skipped);
        if (!skipped) {
            EXPECT_EQ(Rows(page), listed);
        }
        EXPECT_TRUE(page.GetDlgItem(IDC_RECYCLE_RESTORE_ALL)->IsWindowEnabled());
        EXPECT_TRUE(page.m_btnEmpty.IsWindowEnabled());
        EXPECT_FALSE(page.m_btnRestore.IsWindowEnabled()) << "no row selected";

        // The empty menu: "Empty All", then the drive holding the home trash.
        const std::vector<CMenu::Item>& items = page.m_btnEmpty.GetMenu().items();
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].id, 30000u);
        EXPECT_EQ(std::string(items[0].text), "Empty All");
        EXPECT_EQ(items[1].id, 30128u);
        // The letter is taken from the drive table instead of being fixed, since it depends on the
        // machine's mounts.
        const char letter = hv::files::DriveOfPath(hv::shell::XdgDataHome());
        const std::string root = std::string(1, letter) + ":\\";
        EXPECT_EQ(std::string(items[1].text), root);

        page.m_List.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
        // Lets the selection's notification arrive; the button follows from it.
        uit::ProcessEvents(10);
        EXPECT_TRUE(page.m_btnRestore.IsWindowEnabled());
        uit::SaveModalScreenshot(w);

        // Read before the restore, which removes the row these texts come from.
        const std::string restored =
            std::string(page.m_List.GetItemText(0, 1)) + "/" + std::string(page.m_List.GetItemText(0, 0));
        page.OnRestore();
        EXPECT_TRUE(fs::exists(restored));
        EXPECT_EQ(page.m_List.GetItemCount(), 2);
        if (!skipped) {
            EXPECT_EQ(TrashList(&skipped).size(), 2u);
        }
    });
}

TEST_F(RecyclePageTest, RestoreAllBringsBackThreeAndDisablesTheButtons) {
    RunSheet("restore all", 1, [&](CCleanupSheet& sheet, QWidget* w) {
        CCMRecyclePage& page = sheet.m_RecyclePage;
        page.OnRestoreAll();
        for (const char* name : {"report.txt", "photo.png", "notes.md"})
            EXPECT_TRUE(fs::exists(dir + "/" + name)) << name;
        EXPECT_EQ(page.m_List.GetItemCount(), 0);
        EXPECT_FALSE(page.GetDlgItem(IDC_RECYCLE_RESTORE_ALL)->IsWindowEnabled());
        EXPECT_FALSE(page.m_btnEmpty.IsWindowEnabled());
        // Only "Empty All" remains, as a drive gets an entry only while it holds items.
        EXPECT_EQ(page.m_btnEmpty.GetMenu().items().size(), 1u) << "no drive holds items";
        uit::SaveModalScreenshot(w);
    });
    // Asks the trash itself, so a list that was cleared without restoring anything would not pass.
    EXPECT_TRUE(hv::shell::ListTrash().empty());
}

TEST_F(RecyclePageTest, RestoreOntoAnExistingFileIsRefused) {
    // A newer file now stands where the item came from. The refused restore must leave all three
    // sides alone: the row in the list, the newer file's content and the item in the trash.
    tools_testing::WriteFile(dir + "/report.txt", "newer");
    RunSheet("restore refused", 1, [&](CCleanupSheet& sheet, QWidget*) {
        CCMRecyclePage& page = sheet.m_RecyclePage;
        // The row is found by name because the order of the items in the list is not fixed here.
        for (int row = 0; row < page.m_List.GetItemCount(); ++row)
            if (std::string(page.m_List.GetItemText(row, 0)) == "report.txt")
                page.m_List.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
        page.OnRestore();
        EXPECT_EQ(page.m_List.GetItemCount(), 3);
    });
    std::ifstream in(dir + "/report.txt");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "newer");
    EXPECT_EQ(hv::shell::ListTrash().size(), 3u);
}

TEST_F(RecyclePageTest, EmptyStartsTheShredderAndPropertiesShowTheDialog) {
    RunSheet("empty and properties", 1, [&](CCleanupSheet& sheet, QWidget*) {
        CCMRecyclePage& page = sheet.m_RecyclePage;
        // A click on the button itself carries its own id, "Empty All"; a drive entry does the same.
        page.SendMessage(WM_COMMAND, IDC_RECYCLE_EMPTY, 0);
        EXPECT_EQ(started.size(), 1u);
        // Menu ids step by 128 from 30000, so the first drive is 30000 + 128 * 1 = 30128. The id
        // sent next is 30000 + 128 * 16 = 32048, which belongs to no entry in this menu.
        page.SendMessage(WM_COMMAND, 30128, 0);
        EXPECT_EQ(started.size(), 2u);
        page.SendMessage(WM_COMMAND, 30000 + 128 * 16, 0);
        EXPECT_EQ(started.size(), 2u) << "an id without an entry does nothing";
        // Both commands start the same program with the same arguments: a drive entry does not
        // limit the emptying to that drive. The page does not wait for the program to end.
        for (const auto& r : started) {
            EXPECT_EQ(r.program, "Vornash");
            EXPECT_EQ(r.args, (std::vector<std::string>{"-recycled", "-results"}));
            EXPECT_FALSE(r.wait);
        }

        std::string shown;
        page.m_List.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
        // The answer has to be ready before OnProperties is called, because that call returns only
        // after the dialog has closed.
        ReadPropertiesWhenShown("properties dialog", &shown);
        const std::string expected =
            std::string(page.m_List.GetItemText(0, 1)) + "/" + std::string(page.m_List.GetItemText(0, 0));
        page.OnProperties();
        EXPECT_EQ(shown, expected);
    });
}

TEST_F(RecyclePageTest, ContextMenuRunsTheChosenVerb) {
    RunSheet("context menu", 1, [&](CCleanupSheet& sheet, QWidget*) {
        CCMRecyclePage& page = sheet.m_RecyclePage;
        std::vector<std::string> offered;
        // Replaces the popup: the chooser notes the texts offered and picks the id of "&Delete".
        // Without such an item it answers 0, which chooses nothing.
        const auto previous = hv::ui::SetMenuChooser([&](const CMenu& menu, POINT) -> UINT {
            UINT chosen = 0;
            for (const CMenu::Item& item : menu.items()) {
                offered.push_back(std::string(item.text));
                if (std::string(item.text) == "&Delete") chosen = item.id;
            }
            return chosen;
        });
        RECT r{};
        page.m_List.GetItemRect(0, &r, LVIR_BOUNDS);
        // A point slightly inside the first row, turned into screen coordinates as OnRClickList
        // expects. At the very corner the hit could fall on the edge.
        POINT at{r.left + 5, r.top + 3};
        page.m_List.ClientToScreen(&at);
        const std::string erased = std::string(page.m_List.GetItemText(0, 0));
        page.OnRClickList(at);
        // Put back at once, since the chooser refers to `offered`, which ends with this body.
        hv::ui::SetMenuChooser(previous);
        EXPECT_EQ(offered, (std::vector<std::string>{"&Restore", "&Delete", "P&roperties"}));
        // The list goes on showing three rows while the trash holds two. The deleted item is gone
        // for good: neither the trash nor its old folder has it.
        EXPECT_EQ(page.m_List.GetItemCount(), 3) << "no refresh after a context-menu command";
        EXPECT_EQ(hv::shell::ListTrash().size(), 2u);
        for (const auto& item : hv::shell::ListTrash())
            EXPECT_NE(item.original_path, dir + "/" + erased);
        EXPECT_FALSE(fs::exists(dir + "/" + erased));
    });
}

TEST_F(RecyclePageTest, ATickedMonitorBoxShowsNewItems) {
    RunSheet("monitor", 1, [&](CCleanupSheet& sheet, QWidget*) {
        CCMRecyclePage& page = sheet.m_RecyclePage;
        EXPECT_EQ(page.m_pBinWatch, nullptr) << "no registration until a click ticks the box";
        // The box starts ticked although nothing is being watched, so it takes two clicks to
        // start: the first clears it, the second ticks it and registers the watch.
        ASSERT_TRUE(uit::ClickControl(page.widget(), IDC_RECYCLE_MONITOR_BIN)); // clears
        EXPECT_EQ(page.m_pBinWatch, nullptr);
        ASSERT_TRUE(uit::ClickControl(page.widget(), IDC_RECYCLE_MONITOR_BIN)); // ticks
        ASSERT_NE(page.m_pBinWatch, nullptr);
        tools_testing::WriteFile(dir + "/late.txt", "late");
        ASSERT_EQ(hv::testing::RunCommand({"trash-put", dir + "/late.txt"}), 0);
        // The change arrives as an event some time after the command ended. The loop handles
        // events for at most 200 rounds and stops as soon as the fourth row is there.
        for (int i = 0; i < 200 && page.m_List.GetItemCount() < 4; ++i)
            uit::ProcessEvents(10);
        EXPECT_EQ(page.m_List.GetItemCount(), 4);
        ASSERT_TRUE(uit::ClickControl(page.widget(), IDC_RECYCLE_MONITOR_FOLDERS)); // clears
        ASSERT_TRUE(uit::ClickControl(page.widget(), IDC_RECYCLE_MONITOR_FOLDERS)); // ticks
    });
}

// The empty button is made at run time: Restore All's rectangle in client coordinates moved
// down by the gap from Restore's bottom to Restore All's top plus Restore All's height, so
// it sits under Restore All as far from it as Restore All is from Restore, and as large.
TEST_F(CleanupSheetTest, TheEmptyButtonSitsUnderRestoreAllAtTheirDistance) {
    RunSheet("empty button", 1, [&](CCleanupSheet& sheet, QWidget*) {
        CCMRecyclePage& page = sheet.m_RecyclePage;
        CWnd* button = page.GetDlgItem(IDC_RECYCLE_EMPTY);
        ASSERT_NE(button, nullptr) << "a child of the page with the id 30000";
        EXPECT_EQ(button->GetSafeHwnd(), page.m_btnEmpty.GetSafeHwnd());
        const RECT restore = ClientRect(page, page.GetDlgItem(IDC_RECYCLE_RESTORE));
        const RECT all = ClientRect(page, page.GetDlgItem(IDC_RECYCLE_RESTORE_ALL));
        const RECT empty = ClientRect(page, button);
        // With Restore from 10 to 30 and Restore All from 36 to 56 the gap is 6 and the height 20.
        // The empty button then runs from 36 + 26 = 62 to 56 + 26 = 82, again 6 below its
        // neighbour.
        const LONG gap = all.top - restore.bottom;
        const LONG height = all.bottom - all.top;
        ASSERT_GT(gap, 0) << "Restore lies above Restore All";
        EXPECT_EQ(empty.left, all.left);
        EXPECT_EQ(empty.right, all.right);
        EXPECT_EQ(empty.top, all.top + gap + height);
        EXPECT_EQ(empty.bottom, all.bottom + gap + height);
        // Where it lands is on the page and over nothing else.
        RECT client{};
        page.GetClientRect(&client);
        // Equal right and bottom edges are allowed, because those edges lie just outside a
        // rectangle.
        EXPECT_TRUE(empty.left >= client.left && empty.right <= client.right && empty.top >= client.top &&
                    empty.bottom <= client.bottom);
        for (UINT id : {IDC_RECYCLE_LIST, IDC_RECYCLE_RESTORE, IDC_RECYCLE_RESTORE_ALL,
                        IDC_RECYCLE_PROPERTIES, IDC_RECYCLE_MONITOR_BIN, IDC_RECYCLE_MONITOR_FOLDERS})
            EXPECT_FALSE(Overlap(empty, ClientRect(page, page.GetDlgItem(id)))) << id;
        CString text;
        button->GetWindowText(text);
        EXPECT_EQ(std::string(text), "&Empty...");
        EXPECT_TRUE(button->IsWindowVisible());
        EXPECT_TRUE(button->GetStyle() & WS_TABSTOP);
    });
}

// A drive of the drive table with its own trash ($topdir/.Trash-$uid): a tmpfs mounted in a
// mount namespace of a child process. Qt cannot go on in a forked child (its painting
// threads stay behind), so the child runs this program again, in that namespace, for the
// test below, with the temporary folder inside this sandbox: the new sandbox made there
// sees the tmpfs, which lies outside the folder holding it, as a drive.
TEST_F(CleanupSheetTest, TheRecyclePageWorksOnADrivesOwnTrash) {
    if (!hv::testing::HaveProgram("trash-put")) GTEST_SKIP() << "needs trash-put (trash-cli)";
    // `top` becomes the mount point of the drive, `outside` is where a crafted record will try to
    // write, and `tmp` holds the inner run's own sandbox.
    const std::string top = hv::testing::MakeTempDir("drive");
    const std::string outside = hv::testing::MakeTempDir("outside");
    const std::string tmp = hv::testing::MakeTempDir("tmp");
    char self[4096] = {};
    // readlink adds no terminating null. The buffer is zeroed and one byte is held back, so the
    // path ends properly even at full length.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The new run's environment is made here: the child of a program with threads only
    // mounts and executes.
    std::vector<std::string> env;
    // The inherited TMPDIR is left out, not just followed by the new one: with two entries of the
    // same name the earlier could win and put the inner sandbox in the wrong place.
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("TMPDIR=", 0) != 0) env.push_back(*e);
    env.push_back("TMPDIR=" + tmp);
    env.push_back("HV_TEST_DRIVE_TOP=" + top);
    env.push_back("HV_TEST_OUTSIDE=" + outside);
    env.push_back("HV_TEST_DRIVE_DONE=" + outside + ".done");
    // These pointers lead into the strings of `env`, so nothing may be added to or changed in
    // `env` from here until execve.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=CleanupSheetTest.DISABLED_ADrivesOwnTrashInAMountNamespace";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self, filter.data(), disabled.data(), nullptr};
    // Written out now so that this run's buffered output appears before that of the inner run.
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // Exit code 77 tells the parent that no mount was possible, which it turns into a skip;
        // 127 means the program could not be executed. _exit is used so that the parent's exit
        // handlers do not run in the forked child.
        if (!hv::testing::EnterPrivateMountNamespace() ||
            mount("tmpfs", top.c_str(), "tmpfs", 0, "size=4m") != 0)
            _exit(77);
        execve(self, argv, envp.data());
        _exit(127);
    }
    int status = 0;
    // A signal may interrupt the wait without the child having ended, so the wait is repeated in
    // that case.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "needs root or a user namespace to mount a tmpfs as a drive";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failures of the run in the namespace are printed above";
    // Exit code 0 alone would not do: a run whose filter matches no test, or whose test is
    // skipped, ends with 0 too. The marker is written only when the test body gets to its last
    // line.
    EXPECT_TRUE(fs::exists(outside + ".done")) << "the run in the namespace ran the test to its end";
    // `outside` does not lie on the tmpfs, so anything written there in the namespace would still
    // be visible here after the mount is gone.
    EXPECT_FALSE(fs::exists(outside + "/planted"));
    EXPECT_FALSE(fs::exists(hv::testing::SandboxDir() + "/escaped"));
}

// Run only by the test above, inside its mount namespace (disabled in every other run).
TEST_F(CleanupSheetTest, DISABLED_ADrivesOwnTrashInAMountNamespace) {
    const char* top_env = getenv("HV_TEST_DRIVE_TOP");
    const char* outside_env = getenv("HV_TEST_OUTSIDE");
    if (!top_env || !outside_env) GTEST_SKIP() << "run by TheRecyclePageWorksOnADrivesOwnTrash";
    const std::string top = top_env, outside = outside_env;
    // The drive lies in the sandbox of the test that started this run, not in this run's; the
    // fence takes that whole sandbox in, so refusing the crafted records below is the trash's
    // own doing.
    hv::locations::AllowDestructiveRoot(fs::path(top).parent_path().string());
    // The trash directory of a drive carries the user's numeric id, so the name is built from the
    // effective id of this run.
    const std::string trash = top + "/.Trash-" + std::to_string(geteuid());
    fs::create_directories(top + "/sub");
    for (const char* name : {"a.txt", "b.txt", "sub/c.txt"}) {
        tools_testing::WriteFile(top + "/" + name, std::string("drive ") + name);
        EXPECT_EQ(hv::testing::RunCommand({"trash-put", top + "/" + name}), 0) << name;
    }
    // Succeeds only because trashing c.txt left the folder empty; fs::remove does not delete a
    // folder with contents.
    fs::remove(top + "/sub"); // made again by the restore
    tools_testing::WriteFile(dir + "/home.txt", "home");
    const bool gio = hv::testing::HaveProgram("gio");
    EXPECT_EQ(hv::testing::RunCommand(gio ? std::vector<std::string>{"gio", "trash", dir + "/home.txt"}
                                          : std::vector<std::string>{"trash-put", dir + "/home.txt"}),
              0);
    EXPECT_TRUE(fs::exists(trash + "/files/a.txt")) << "trash-put used the drive's trash";
    const char drive = hv::files::DriveOfPath(top);
    const char home = hv::files::DriveOfPath(hv::shell::XdgDataHome());
    const std::string drive_root = std::string(1, drive) + ":\\";
    RunSheet("drive trash", 1, [&](CCleanupSheet& sheet, QWidget* w) {
        CCMRecyclePage& page = sheet.m_RecyclePage;
        ASSERT_NE(drive, home) << "the tmpfs is a drive of its own";
        ASSERT_EQ(page.m_List.GetItemCount(), 4);
        bool skipped = false;
        const std::vector<std::string> listed = TrashList(&skipped);
        if (!skipped) {
            EXPECT_EQ(Rows(page), listed);
        }
        uit::SaveModalScreenshot(w);
        // The structure's size must be filled in before the call. The query is limited to the
        // drive, so it counts its three items and not the fourth from the home trash.
        SHQUERYRBINFO info{sizeof info, 0, 0};
        ASSERT_EQ(SHQueryRecycleBinA(drive_root.c_str(), &info), S_OK);
        EXPECT_EQ(info.i64NumItems, 3);
        // "Empty All", then each drive with items in the table's order.
        const std::vector<CMenu::Item>& items = page.m_btnEmpty.GetMenu().items();
        ASSERT_EQ(items.size(), 3u);
        EXPECT_EQ(std::string(items[0].text), "Empty All");
        // Drives are listed by letter. If the tmpfs is D and the home drive C, the drive is entry
        // 2 with id 30256 and the home drive is entry 3 - 2 = 1; with the letters the other way
        // round the two change places.
        const int drive_entry = drive < home ? 1 : 2;
        EXPECT_EQ(items[drive_entry].id, 30000u + 128u * drive_entry);
        EXPECT_EQ(std::string(items[drive_entry].text), drive_root);
        EXPECT_EQ(std::string(items[3 - drive_entry].text), std::string(1, home) + ":\\");

        // Restore puts a drive's item back on its drive.
        const int a = RowOf(page, top + "/a.txt");
        ASSERT_GE(a, 0);
        page.m_List.SetItemState(a, LVIS_SELECTED, LVIS_SELECTED);
        page.OnRestore();
        std::ifstream in(top + "/a.txt");
        std::string text;
        std::getline(in, text);
        // The content was written as "drive " plus the name, so this shows that the item's own
        // data came back and not just a file of that name.
        EXPECT_EQ(text, "drive a.txt");
        EXPECT_EQ(page.m_List.GetItemCount(), 3);
        if (!skipped) {
            EXPECT_EQ(Rows(page), TrashList(&skipped));
        }

        // Crafted records restore nothing and write nothing: a path leaving the drive, a
        // relative path with "..", an absolute path onto an existing file.
        tools_testing::WriteFile(top + "/existing", "kept");
        struct Crafted {
            const char* name;
            std::string path;
        };
        // "sub/../../escaped" goes up twice from sub and so ends beside the drive's top folder.
        // That place is checked below, together with the two absolute targets.
        const Crafted crafted[] = {
            {"leaving", outside + "/planted"}, {"dotdot", "sub/../../escaped"}, {"onto", top + "/existing"}};
        for (const Crafted& c : crafted) {
            tools_testing::WriteFile(trash + "/files/" + c.name, std::string("crafted ") + c.name);
            tools_testing::WriteFile(trash + "/info/" + c.name + ".trashinfo",
                                     "[Trash Info]\nPath=" + c.path + "\nDeletionDate=2026-01-02T03:04:05\n");
        }
        page.Refresh();
        // Three items are left after the first restore, and the three crafted ones make six. They
        // are listed like others; it is the restore that refuses them.
        ASSERT_EQ(page.m_List.GetItemCount(), 6);
        for (const Crafted& c : crafted) {
            int row = -1;
            // The list shows the last part of the recorded path, not the name of the stored file:
            // the item stored as "leaving" is looked for as "planted".
            const std::string shown = fs::path(c.path).filename().string();
            for (int i = 0; i < page.m_List.GetItemCount(); ++i)
                if (std::string(page.m_List.GetItemText(i, 0)) == shown) row = i;
            ASSERT_GE(row, 0) << c.name << " is listed";
            page.m_List.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
            page.OnRestore();
            EXPECT_EQ(page.m_List.GetItemCount(), 6) << c.name;
            // A refusal must not use up the item: both the stored file and its record have to
            // remain in the trash.
            EXPECT_TRUE(fs::exists(trash + "/files/" + c.name)) << c.name;
            EXPECT_TRUE(fs::exists(trash + "/info/" + std::string(c.name) + ".trashinfo")) << c.name;
        }
        EXPECT_FALSE(fs::exists(outside + "/planted"));
        EXPECT_FALSE(fs::exists(fs::path(top).parent_path() / "escaped"));
        std::ifstream kept(top + "/existing");
        std::getline(kept, text);
        EXPECT_EQ(text, "kept");

        // The context menu's Delete erases a drive's item and its record for good.
        const auto previous = hv::ui::SetMenuChooser([&](const CMenu& menu, POINT) -> UINT {
            for (const CMenu::Item& item : menu.items())
                if (std::string(item.text) == "&Delete") return item.id;
            return 0;
        });
        const int b = RowOf(page, top + "/b.txt");
        ASSERT_GE(b, 0);
        RECT r{};
        page.m_List.GetItemRect(b, &r, LVIR_BOUNDS);
        POINT at{r.left + 5, r.top + 3};
        page.m_List.ClientToScreen(&at);
        page.OnRClickList(at);
        hv::ui::SetMenuChooser(previous);
        // The stored file and its record must go together, and the item must not reappear at its
        // old path, which would mean a restore instead of a deletion.
        EXPECT_FALSE(fs::exists(trash + "/files/b.txt"));
        EXPECT_FALSE(fs::exists(trash + "/info/b.txt.trashinfo"));
        EXPECT_FALSE(fs::exists(top + "/b.txt"));

        // A relative record is shown from the drive's top, in the list and in the properties.
        const int c = RowOf(page, top + "/sub/c.txt");
        ASSERT_GE(c, 0);
        page.m_List.SetItemState(c, LVIS_SELECTED, LVIS_SELECTED);
        std::string shown;
        ReadPropertiesWhenShown("drive item properties", &shown);
        page.OnProperties();
        EXPECT_EQ(shown, top + "/sub/c.txt");

        // Once a click ticks the drives' box, what is trashed on the drive shows up.
        ASSERT_TRUE(uit::ClickControl(page.widget(), IDC_RECYCLE_MONITOR_FOLDERS)); // clears
        ASSERT_TRUE(uit::ClickControl(page.widget(), IDC_RECYCLE_MONITOR_FOLDERS)); // ticks
        tools_testing::WriteFile(top + "/late.txt", "late");
        ASSERT_EQ(hv::testing::RunCommand({"trash-put", top + "/late.txt"}), 0);
        // As the watch reports later, events are handled for at most 200 rounds until the row
        // turns up. The trash used here is the drive's own, so this exercises the folders' box and
        // not the one for the bin.
        for (int i = 0; i < 200 && RowOf(page, top + "/late.txt") < 0; ++i)
            uit::ProcessEvents(10);
        EXPECT_GE(RowOf(page, top + "/late.txt"), 0);

        // Restore All brings back the rest, a missing folder made again; the crafted stay.
        page.OnRestoreAll();
        EXPECT_TRUE(fs::exists(top + "/late.txt"));
        EXPECT_TRUE(fs::exists(top + "/sub/c.txt"));
        EXPECT_TRUE(fs::exists(dir + "/home.txt"));
        // The three rows left are the crafted records, which a Restore All must refuse as the
        // single restores did.
        EXPECT_EQ(page.m_List.GetItemCount(), 3);
        EXPECT_FALSE(fs::exists(outside + "/planted"));

        // A drive entry empties the whole bin through the sibling, as "Empty All" does.
        const std::vector<CMenu::Item>& left = page.m_btnEmpty.GetMenu().items();
        // home.txt has been restored, so the home drive has lost its entry. The drive is now entry
        // 1 whichever letter it has, and its id is read from the menu instead of being computed.
        ASSERT_EQ(left.size(), 2u) << "only the drive still holds items";
        EXPECT_EQ(std::string(left[1].text), drive_root);
        page.SendMessage(WM_COMMAND, left[1].id, 0);
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0].program, "Vornash");
        EXPECT_EQ(started[0].args, (std::vector<std::string>{"-recycled", "-results"}));
    });
    // Comes after all checks, so a skipped run leaves no marker. A failed check does not prevent
    // it; that shows in the exit code, which is why the parent looks at both.
    tools_testing::WriteFile(getenv("HV_TEST_DRIVE_DONE"), "");
}

TEST_F(CleanupSheetTest, AFolderWithoutDetailsBindsTheFirstGeneration) {
    uit::FakeMessageBoxes boxes;
    fs::create_directories(hv::shell::SpecialFolderPath(CSIDL_PERSONAL));
    // The sheet opens on page 0 so that m_nBinFolder can be replaced before the recycle page is
    // first shown. The page then finds only the older interface: m_pFolder is set, m_pFolder2
    // stays null and the list gets no columns.
    RunSheet("first generation", 0, [&](CCleanupSheet& sheet, QWidget*) {
        CCMRecyclePage& page = sheet.m_RecyclePage;
        page.m_nBinFolder = CSIDL_PERSONAL;
        sheet.SetActivePage(1);
        uit::ProcessEvents(10);
        EXPECT_EQ(page.m_pFolder2, nullptr);
        EXPECT_NE(page.m_pFolder, nullptr);
        EXPECT_EQ(page.m_List.GetColumnCountInList(), 0);
        // An event kind that changes no list is shown.
        page.SendMessage(WM_RECYCLE_BIN_CHANGED, 0, 0x02000000);
    });
    ASSERT_EQ(boxes.requests.size(), 1u);
    // The event number is shown twice, as eight hexadecimal digits and in decimal: 0x02000000 is
    // 33554432.
    EXPECT_EQ(boxes.requests[0].text, "EventID: 02000000 33554432");
}

TEST_F(CleanupSheetTest, ThePrivacyToolsTextsComeFromTheStringLibrary) {
    HINSTANCE strings = hv::ui::LoadResourceLibrary("BVAddRes");
    ASSERT_NE(strings, nullptr) << "libBVAddRes.so beside the test";
    // Called again, now with the string library; SetUp had called it with none.
    InitCleanupTools(strings);
    CVelkristSettings settings(hv::testing::SandboxDir() + "/Velkrist.exe");
    // One record for each kind, so that 0, 1 and 2 must come out as Blocked, Allowed and Hidden.
    // Hour, minute and second are not set and are expected as 00:00:00.
    for (int kind = 0; kind < 3; ++kind) {
        auto record = std::make_unique<VelkristRecord>();
        record->first = "a";
        record->second = "b";
        record->third = "c";
        record->kind = kind;
        record->year = 2026;
        record->month = record->day = 1;
        settings.Records.push_back(std::move(record));
    }
    const std::string file = dir + "/records.txt";
    ASSERT_TRUE(settings.SaveRecords(file.c_str()));
    // Binary mode keeps the line ends as written, since the expected text contains "\r\n".
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "2026-01-01 00:00:00 a b Blocked c\r\n2026-01-01 00:00:00 a b Allowed c\r\n"
                    "2026-01-01 00:00:00 a b Hidden c\r\n");
    // The text loader is removed before the library is released, so no later lookup can reach into
    // an unloaded library.
    SetVelkristTextLoader(nullptr);
    hv::ui::FreeResourceLibrary(strings);
}

} // namespace
