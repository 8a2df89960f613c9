// The cleanup sheet opened as the UI extension library opens it (its form by name, with
// Help and without a system menu), on the offscreen platform: the internet-trace page
// against the sandbox's hives, stores and folders, and the recycle-bin page against the
// sandbox's trash as trash-cli and GLib fill it.
#include "tools/ui/cleanup_sheet.h"

#include "platform/files/drives.h"
#include "platform/inet/inet.h"
#include "platform/registry/registry.h"
#include "platform/shell/shell.h"
#include "platform/shell/trash.h"
#include "platform/testing/sandbox.h"
#include "platform/ui/testing/ui_testing.h"
#include "resources/HVRes/cleanup_ids.h"
#include "tools/trace_cleanup.h"
#include "tools/velkrist_settings.h"
#include "tool_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

namespace uit = hv::ui::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTyped = "Software\\Microsoft\\Internet Explorer\\TypedURLs";
constexpr const char* kAutodial = "Software\\Microsoft\\RAS Autodial\\Addresses";
constexpr const char* kRunMru = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\RunMRU";

void SetKey(const std::string& key) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(k, "a", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2), ERROR_SUCCESS);
    RegCloseKey(k);
}

bool KeyExists(const std::string& key) {
    HKEY k = nullptr;
    if (RegOpenKeyEx(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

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
    for (const std::string& db : {root + "/config/user.hive.db", root + "/machine/machine.hive.db",
                                  hv::inet::StoreFolder() + "/urlcache.db", hv::inet::StoreFolder() + "/history.db"}) {
        std::string dump;
        if (fs::exists(db)) hv::testing::RunCommand({"sqlite3", db, ".dump"}, &dump);
        all += db + "\n" + dump;
    }
    std::error_code ec;
    std::set<std::string> names;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().string();
        // The stores' journal files come and go with every reader.
        if (name.ends_with("-wal") || name.ends_with("-shm")) continue;
        names.insert(name);
    }
    for (const std::string& n : names) all += n + "\n";
    return all;
}

class CleanupSheetTest : public tools_testing::ToolDialogTest {
protected:
    void SetUp() override {
        ToolDialogTest::SetUp();
        InitCleanupTools(nullptr);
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
    void RunSheet(const std::string& shot, int page, const std::function<void(CCleanupSheet&, QWidget*)>& body) {
        // The steps of CModuleApp::RunForm for ("CCleanupSheet", sheet, show Help, no system
        // menu, "Internet Cleanup Manager"), as ShowCleanupWizard calls it.
        CFormsObjectProvider provider;
        CBaseSheet* created = nullptr;
        ASSERT_TRUE(provider.CreateForm("CCleanupSheet", nullptr, &created));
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
        uit::WhenModal(
            shot,
            [&](QWidget* w) {
                ran = true;
                if (page) {
                    // As a click on the tab does, the banner follows the page.
                    sheet->SetActivePage(page);
                    sheet->UpdateBanner();
                }
                uit::ProcessEvents(20);
                body(*sheet, w);
                if (sheet->m_hWnd) sheet->EndDialog(IDCANCEL);
            },
            60000);
        sheet->DoModal();
        EXPECT_TRUE(ran);
    }

    std::vector<win32::ProcessRequest> started;
    win32::ProcessLauncher previous_;
};

TEST_F(CleanupSheetTest, InternetPageListsTheSixteenCategories) {
    RunSheet("internet page", 0, [&](CCleanupSheet& sheet, QWidget* w) {
        EXPECT_EQ(sheet.GetPageCount(), 2);
        EXPECT_EQ(sheet.GetActivePage(), &sheet.m_InternetPage);
        CCMInternetPage& page = sheet.m_InternetPage;
        EXPECT_EQ(page.m_Images.GetImageCount(), 18);
        ASSERT_EQ(page.m_List.GetCount(), 16);
        const DWORD bits[] = {0x1,    0x2,    0x4,    0x8,    0x10,    0x20,    0x40,    0x1000,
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
        EXPECT_EQ(all | kTraceAutodialAddresses, kTraceAll);
        EXPECT_EQ(std::string(kCleanupCategories[2].text).find("downloaed") != std::string::npos, true);
        EXPECT_EQ(std::string(kCleanupCategories[8].text).rfind("Shred Recycle Bin \n", 0), 0u);
        page.m_List.SetCurSel(1);
        uit::SaveModalScreenshot(w);
    });
}

TEST_F(CleanupSheetTest, ShredWithoutASelectionErasesNothing) {
    SetKey(kTyped);
    SetKey(kRunMru);
    std::ofstream(Folder(CSIDL_RECENT) + "/doc.lnk") << "x";
    ASSERT_EQ(hv::inet::AddUrlCacheEntry("http://a/", "", NORMAL_CACHE_ENTRY), ERROR_SUCCESS);
    const std::string before = State();
    uit::FakeMessageBoxes boxes;
    boxes.Answer(IDYES);
    RunSheet("shred no selection", 0, [&](CCleanupSheet& sheet, QWidget*) {
        ASSERT_EQ(sheet.m_InternetPage.m_List.GetCurSel(), -1);
        sheet.m_InternetPage.OnShred();
    });
    ASSERT_EQ(boxes.requests.size(), 1u);
    EXPECT_EQ(boxes.requests[0].text, "Do you wish to shred this information?");
    EXPECT_EQ(boxes.requests[0].type & 0xF, static_cast<UINT>(MB_YESNO));
    EXPECT_EQ(State(), before);
    EXPECT_TRUE(started.empty());
}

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
    void SetUp() override {
        CleanupSheetTest::SetUp();
        if (!hv::testing::HaveProgram("trash-put")) GTEST_SKIP() << "needs trash-put (trash-cli)";
        dir = hv::testing::MakeTempDir("docs");
        for (const char* name : {"report.txt", "photo.png", "notes.md"})
            tools_testing::WriteFile(dir + "/" + name, std::string(name));
        ASSERT_EQ(hv::testing::RunCommand({"trash-put", dir + "/report.txt"}), 0);
        ASSERT_EQ(hv::testing::RunCommand({"trash-put", dir + "/photo.png"}), 0);
        const bool gio = hv::testing::HaveProgram("gio");
        const std::vector<std::string> third = gio ? std::vector<std::string>{"gio", "trash", dir + "/notes.md"}
                                                   : std::vector<std::string>{"trash-put", dir + "/notes.md"};
        ASSERT_EQ(hv::testing::RunCommand(third), 0);
    }

    // "date location/name" of each row, sorted, and of trash-list's lines.
    static std::vector<std::string> Rows(CCMRecyclePage& page) {
        std::vector<std::string> rows;
        for (int row = 0; row < page.m_List.GetItemCount(); ++row)
            rows.push_back(std::string(page.m_List.GetItemText(row, 2)) + " " +
                           std::string(page.m_List.GetItemText(row, 1)) + "/" +
                           std::string(page.m_List.GetItemText(row, 0)));
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    static std::vector<std::string> TrashList(bool* skipped) {
        std::string out;
        const int rc = hv::testing::RunCommandApartFromOtherMounts({"trash-list"}, &out);
        *skipped = rc == 137;
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    std::string dir;
};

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

        // The empty button under Restore All, as far as Restore All lies under Restore.
        RECT restore{}, all{}, empty{};
        page.GetDlgItem(IDC_RECYCLE_RESTORE)->GetWindowRect(&restore);
        page.GetDlgItem(IDC_RECYCLE_RESTORE_ALL)->GetWindowRect(&all);
        page.m_btnEmpty.GetWindowRect(&empty);
        EXPECT_EQ(empty.top - all.bottom, all.top - restore.bottom);
        EXPECT_EQ(empty.left, all.left);
        EXPECT_EQ(empty.bottom - empty.top, all.bottom - all.top);
        EXPECT_EQ(empty.right - empty.left, all.right - all.left);

        // The empty menu: "Empty All", then the drive holding the home trash.
        const std::vector<CMenu::Item>& items = page.m_btnEmpty.GetMenu().items();
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].id, 30000u);
        EXPECT_EQ(std::string(items[0].text), "Empty All");
        EXPECT_EQ(items[1].id, 30128u);
        const char letter = hv::files::DriveOfPath(hv::shell::XdgDataHome());
        const std::string root = std::string(1, letter) + ":\\";
        EXPECT_EQ(std::string(items[1].text), root);

        page.m_List.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
        uit::ProcessEvents(10);
        EXPECT_TRUE(page.m_btnRestore.IsWindowEnabled());
        uit::SaveModalScreenshot(w);

        const std::string restored = std::string(page.m_List.GetItemText(0, 1)) + "/" +
                                     std::string(page.m_List.GetItemText(0, 0));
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
        EXPECT_EQ(page.m_btnEmpty.GetMenu().items().size(), 1u) << "no drive holds items";
        uit::SaveModalScreenshot(w);
    });
    EXPECT_TRUE(hv::shell::ListTrash().empty());
}

TEST_F(RecyclePageTest, RestoreOntoAnExistingFileIsRefused) {
    tools_testing::WriteFile(dir + "/report.txt", "newer");
    RunSheet("restore refused", 1, [&](CCleanupSheet& sheet, QWidget*) {
        CCMRecyclePage& page = sheet.m_RecyclePage;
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
        page.SendMessage(WM_COMMAND, 30128, 0);
        EXPECT_EQ(started.size(), 2u);
        page.SendMessage(WM_COMMAND, 30000 + 128 * 16, 0);
        EXPECT_EQ(started.size(), 2u) << "an id without an entry does nothing";
        for (const auto& r : started) {
            EXPECT_EQ(r.program, "Vornash");
            EXPECT_EQ(r.args, (std::vector<std::string>{"-recycled", "-results"}));
            EXPECT_FALSE(r.wait);
        }

        std::string shown;
        page.m_List.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
        uit::WhenModal("properties dialog", [&](QWidget* dialog) {
            CWnd* wnd = CWnd::FromHandle(reinterpret_cast<HWND>(dialog));
            CString name, location;
            if (wnd) {
                wnd->GetDlgItemText(IDC_TRASH_PROP_NAME, name);
                wnd->GetDlgItemText(IDC_TRASH_PROP_LOCATION, location);
            }
            shown = std::string(location) + "/" + std::string(name);
            uit::SaveModalScreenshot(dialog);
            uit::ClickControl(dialog, IDOK);
        });
        const std::string expected = std::string(page.m_List.GetItemText(0, 1)) + "/" +
                                     std::string(page.m_List.GetItemText(0, 0));
        page.OnProperties();
        EXPECT_EQ(shown, expected);
    });
}

TEST_F(RecyclePageTest, ContextMenuRunsTheChosenVerb) {
    RunSheet("context menu", 1, [&](CCleanupSheet& sheet, QWidget*) {
        CCMRecyclePage& page = sheet.m_RecyclePage;
        std::vector<std::string> offered;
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
        POINT at{r.left + 5, r.top + 3};
        page.m_List.ClientToScreen(&at);
        const std::string erased = std::string(page.m_List.GetItemText(0, 0));
        page.OnRClickList(at);
        hv::ui::SetMenuChooser(previous);
        EXPECT_EQ(offered, (std::vector<std::string>{"&Restore", "&Delete", "P&roperties"}));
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
        ASSERT_TRUE(uit::ClickControl(page.widget(), IDC_RECYCLE_MONITOR_BIN)); // clears
        EXPECT_EQ(page.m_pBinWatch, nullptr);
        ASSERT_TRUE(uit::ClickControl(page.widget(), IDC_RECYCLE_MONITOR_BIN)); // ticks
        ASSERT_NE(page.m_pBinWatch, nullptr);
        tools_testing::WriteFile(dir + "/late.txt", "late");
        ASSERT_EQ(hv::testing::RunCommand({"trash-put", dir + "/late.txt"}), 0);
        for (int i = 0; i < 200 && page.m_List.GetItemCount() < 4; ++i) uit::ProcessEvents(10);
        EXPECT_EQ(page.m_List.GetItemCount(), 4);
        ASSERT_TRUE(uit::ClickControl(page.widget(), IDC_RECYCLE_MONITOR_FOLDERS)); // clears
        ASSERT_TRUE(uit::ClickControl(page.widget(), IDC_RECYCLE_MONITOR_FOLDERS)); // ticks
    });
}

TEST_F(CleanupSheetTest, AFolderWithoutDetailsBindsTheFirstGeneration) {
    uit::FakeMessageBoxes boxes;
    fs::create_directories(hv::shell::SpecialFolderPath(CSIDL_PERSONAL));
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
    EXPECT_EQ(boxes.requests[0].text, "EventID: 02000000 33554432");
}

TEST_F(CleanupSheetTest, ThePrivacyToolsTextsComeFromTheStringLibrary) {
    HINSTANCE strings = hv::ui::LoadResourceLibrary("BVAddRes");
    ASSERT_NE(strings, nullptr) << "libBVAddRes.so beside the test";
    InitCleanupTools(strings);
    CVelkristSettings settings(hv::testing::SandboxDir() + "/Velkrist.exe");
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
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "2026-01-01 00:00:00 a b Blocked c\r\n2026-01-01 00:00:00 a b Allowed c\r\n"
                    "2026-01-01 00:00:00 a b Hidden c\r\n");
    SetVelkristTextLoader(nullptr);
    hv::ui::FreeResourceLibrary(strings);
}

} // namespace
