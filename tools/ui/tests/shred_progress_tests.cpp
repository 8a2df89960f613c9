// The shred progress dialog against a scripted engine and the real one, the text fitting,
// the confirmation's layouts and the results report.
#include "platform/files/drives.h"
#include "platform/registry/registry.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/screenshots.h"
#include "platform/ui/testing/ui_testing.h"
#include "resources/HVRes/shred_ids.h"
#include "shredder/library.h"
#include "tools/ui/shred_confirm_dlg.h"
#include "tools/ui/shred_progress_dlg.h"
#include "tools/ui/shred_results_dlg.h"
#include "tools/ui/tests/shred_test_support.h"

#include <QLabel>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace uit = hv::ui::testing;
using shred_testing::ScriptedEngine;
using shred_testing::ShredDialogTest;

namespace {

// The registry key, under HKEY_CURRENT_USER, where the dialog's report settings live. The helpers
// below write and read it directly, so a test can prepare a setting before the dialog opens and
// check what was saved after it closes.
const char kKey[] = "Software\\Pellory\\Shredder\\1.0";

// Creates the key if it is missing, then stores one setting. The assertion is fatal only to this
// helper: it returns from here and records the failure, but the calling test runs on.
void SetDword(const char* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

// Returns false when the key or the value does not exist, which lets a test prove that a setting
// was not written. On a missing key, value is left as the caller set it.
bool ReadDword(const char* name, DWORD* value) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != 0) return false;
    // The size goes in as the room available and comes back as the bytes read, so it must be set
    // before the query.
    DWORD type = 0, size = sizeof *value;
    const bool ok = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(value), &size) == 0;
    RegCloseKey(key);
    return ok;
}

std::string Text(CWnd& dlg, int id) {
    CString s;
    dlg.GetDlgItemText(id, s);
    return s;
}

// Character counts as widths: a window is as wide as it is told.
class CountingMetric {
public:
    // Installs two measuring functions and keeps the pair they replace. Both the text width and
    // the window width come from here, so a row's width is simply a number of characters. The
    // second function captures this, so the object must stay in place while installed.
    explicit CountingMetric(int width) {
        previous_ =
            SetShredTextMetric({[](CWnd*, const std::string& t) { return static_cast<int>(t.size()); },
                                [this](CWnd*) { return width_; }});
        width_ = width;
    }
    // Puts the earlier metric back, so metrics must end in the reverse order of their making. The
    // tests ensure it by giving each one its own block or loop pass.
    ~CountingMetric() { SetShredTextMetric(previous_); }
    int width_ = 0;

private:
    ShredTextMetric previous_;
};

class ShredProgress : public ShredDialogTest {};

TEST_F(ShredProgress, CompactPathToWidthAsOneTable) {
    CDialog host(IDD_SHRED_CONFIRM);
    // The callback is registered first because DoModal blocks until the dialog ends. The prompt
    // control has a window to measure against only while the dialog is up.
    uit::WhenModal("compact_host", [&](QWidget*) {
        CWnd* window = host.GetDlgItem(IDC_SHRED_CONFIRM_PROMPT);
        struct Row {
            int width;
            std::string path, prefix, suffix, expected;
        } rows[] = {
            {40, "/home/u/a.txt", "", "", "/home/u/a.txt"},         // fits
            {16, "/home/u/docs/a.txt", "", "", ".../u/docs/a.txt"}, // one folder dropped
            {15, "/home/u/docs/a.txt", "", "", "..../docs/a.txt"},  // then "..../"
            {11, "/home/u/docs/a.txt", "", "", "..../a.txt"},
            {14, "/home/u/docs/a.txt", "'", "'?", "..../a.txt"}, // prefix and suffix count
            {8, "/h/u/abcdefgh", "", "", "..../a.."},            // the name cut in its middle
            {6, "/h/u/abcdefgh", "", "", "..../abcdefgh"},       // cannot fit: the name stays whole
            {7, "abcdefgh", "", "", "abc..gh"},
        };
        // Widths are tight on purpose: ".../u/docs/a.txt" is exactly 16 characters and
        // "..../docs/a.txt" exactly 15. In the quoted row the prefix and suffix take 3 of the 14,
        // leaving 11, which holds "..../a.txt" with its 10. The call returns true even in the
        // width 6 row, where the result is still too wide.
        for (const Row& row : rows) {
            CountingMetric metric(row.width);
            std::string path = row.path;
            EXPECT_TRUE(CompactPathToWidth(window, path, row.prefix, row.suffix)) << row.path;
            EXPECT_EQ(path, row.expected) << row.path << " in " << row.width;
        }
        {
            // The directory gives out, then the name is cut in its middle.
            CountingMetric metric(14);
            std::string path = "/x/abcdefghijklmn.txt";
            EXPECT_TRUE(CompactPathToWidth(window, path, "", ""));
            EXPECT_EQ(path, ".../abcd...txt");
        }
        // With no window to measure, attached or given, the call returns false and must leave the
        // path as it was.
        CWnd unattached;
        std::string path = "/a/b";
        EXPECT_FALSE(CompactPathToWidth(&unattached, path, "", ""));
        EXPECT_FALSE(CompactPathToWidth(nullptr, path, "", ""));
        EXPECT_EQ(path, "/a/b");
        EXPECT_TRUE(TextFitsInWindow(window, ""));
        // Without this the modal loop would not end and DoModal below would not return.
        host.EndDialog(IDCANCEL);
    });
    host.DoModal();
}

TEST_F(ShredProgress, TimeLeftAndControlsRewrittenOnlyOnAChange) {
    ScriptedEngine engine;
    CShredProgressDlg dlg(nullptr, &engine);
    dlg.m_arrPaths = {dir + "/a.txt"};
    // The callback runs while the dialog is open, after it has handed the engine its window,
    // message, mode and paths. Mode 1 is files, and file paths reach the engine as drive text.
    Run(dlg, "progress_scripted", [&](QWidget* w) {
        ASSERT_EQ(engine.window, dlg.m_hWnd);
        EXPECT_EQ(engine.message, kShredNotifyMessage);
        EXPECT_EQ(engine.mode, 1);
        ASSERT_EQ(engine.paths.size(), 1u);
        EXPECT_EQ(engine.paths[0], hv::files::ToDriveText(dir + "/a.txt"));
        // The first message parameter selects the notification: 0 refreshes the kind, item and
        // status lines, 1 the progress figures and the status, and 2 says the task has finished.
        dlg.SendMessage(kShredNotifyMessage, 0, 0);
        EXPECT_EQ(Text(dlg, IDC_SHRED_KIND), "Files");
        EXPECT_EQ(Text(dlg, IDC_SHRED_ITEM), "/some/file");
        EXPECT_EQ(Text(dlg, IDC_SHRED_STATUS), "Shredding");
        struct Row {
            DWORD seconds;
            std::string expected;
        } rows[] = {{0, ""},
                    {5, "5 seconds left"},
                    {118, "5 seconds left"},
                    {120, "120 seconds left"},
                    {121, "3 minutes left"},
                    {180, "4 minutes left"}};
        // The rows share one dialog, so their order matters: 118 expects the text left by the row
        // for 5. Up to 120 the line counts seconds. Above that it shows whole minutes plus one, so
        // 121 gives 2 + 1 = 3 and 180 gives 3 + 1 = 4.
        for (const Row& row : rows) {
            engine.seconds = row.seconds;
            dlg.SendMessage(kShredNotifyMessage, 1, 0);
            EXPECT_EQ(Text(dlg, IDC_SHRED_TIME_LEFT), row.expected) << row.seconds;
        }
        engine.passPercent = 40;
        engine.totalPercent = 20;
        engine.pass = 2;
        dlg.SendMessage(kShredNotifyMessage, 1, 0);
        EXPECT_EQ(Text(dlg, IDC_SHRED_PASS_PERCENT), "40%");
        EXPECT_EQ(Text(dlg, IDC_SHRED_TOTAL_PERCENT), "20%");
        EXPECT_EQ(Text(dlg, IDC_SHRED_PASS_LINE), "Pass 2 of 3");
        hv::testing::SaveScreenshot(w, "progress_scripted_mid_task");
        engine.status = "Next";
        dlg.SendMessage(kShredNotifyMessage, 1, 0);
        EXPECT_EQ(Text(dlg, IDC_SHRED_STATUS), "Next");
        // A stray finished notification while the task runs changes nothing.
        engine.running = true;
        dlg.SendMessage(kShredNotifyMessage, 2, 0);
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(Text(dlg, IDC_SHRED_STATUS), "Next");
        // Once the engine is idle, the same notification is accepted and ends the dialog.
        engine.running = false;
        dlg.SendMessage(kShredNotifyMessage, 2, 0);
    });
    EXPECT_TRUE(dlg.m_bFinished);
    EXPECT_EQ(engine.deletes, 1);
}

TEST_F(ShredProgress, NoTaskClosesWithCancel) {
    // Kind 0 has no paths, kind 1 fails to create the task and kind 2 fails to start it. In each
    // case the dialog must return IDCANCEL and show no report.
    for (int kind = 0; kind < 3; ++kind) {
        ScriptedEngine engine;
        CShredProgressDlg dlg(nullptr, &engine);
        if (kind != 0) dlg.m_arrPaths = {dir + "/a.txt"};
        if (kind == 1) engine.createResult = -8;
        if (kind == 2) engine.startResult = -9;
        // It closes by itself once its modal loop runs.
        EXPECT_EQ(dlg.DoModal(), IDCANCEL) << kind;
        EXPECT_EQ(engine.reports, 0);
    }
}

TEST_F(ShredProgress, ReportDecisionAsOneTable) {
    // A report appears when show and forMode are both set and either onlyFailed is off or there
    // are failures. The second and third rows differ only in failures, 0 and 1, and so flip the
    // answer.
    struct Row {
        int show, mode, forMode, onlyFailed, failures;
        bool report;
    } rows[] = {
        {1, 1, 1, 0, 0, true},  {1, 1, 1, 1, 0, false}, {1, 1, 1, 1, 1, true},  {0, 1, 1, 0, 1, false},
        {1, 1, 0, 0, 1, false}, {1, 0, 1, 0, 0, true},  {1, 0, 0, 0, 1, false}, {1, 0, 1, 1, 1, true},
    };
    for (const Row& row : rows) {
        // All four settings are written on each pass, because values from the previous row would
        // otherwise remain in the registry.
        SetDword("ResultsShredderDesktopAddin", static_cast<DWORD>(row.show));
        SetDword(row.mode ? "ShredResultsForFiles" : "ShredResultsForUnusedSpace",
                 static_cast<DWORD>(row.forMode));
        // The other mode's setting is held at 1. A dialog that read the wrong one would then
        // report in the rows where forMode is 0, and the test would catch it.
        SetDword(row.mode ? "ShredResultsForUnusedSpace" : "ShredResultsForFiles", 1);
        SetDword("ShredResultsOnlyWhenFailed", static_cast<DWORD>(row.onlyFailed));
        ScriptedEngine engine;
        if (row.failures) engine.failed = {"/x (why)"};
        CShredProgressDlg dlg(nullptr, &engine);
        dlg.m_nMode = row.mode;
        dlg.m_arrPaths = {row.mode ? dir + "/a.txt" : "E:\\"};
        Run(dlg, "", [&](QWidget*) {
            // The engine must be idle before the finished notification, since the dialog ignores
            // that notification while the task runs.
            engine.running = false;
            dlg.SendMessage(kShredNotifyMessage, 2, 0);
        });
        EXPECT_EQ(engine.reports, row.report ? 1 : 0)
            << row.show << row.mode << row.forMode << row.onlyFailed << row.failures;
        if (row.mode == 0) {
            // A drive root for unused space reaches the engine unchanged.
            EXPECT_EQ(engine.paths, (std::vector<std::string>{"E:\\"}));
        }
    }
}

// Each reads as the configuration's default: the report on, for files, and for a task that
// went well too.
TEST_F(ShredProgress, SettingsMissingOrMalformedReadTheConfigurationsDefaults) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    // A string "0" where a DWORD belongs: read as a number it would turn the report off, so the
    // expected 1 shows that the type counts. The size of 2 includes the terminating null.
    RegSetValueEx(key, "ShredResultsForFiles", 0, REG_SZ, reinterpret_cast<const BYTE*>("0"), 2);
    RegCloseKey(key);
    ScriptedEngine engine;
    CShredProgressDlg dlg(nullptr, &engine);
    dlg.m_arrPaths = {dir + "/a.txt"};
    Run(dlg, "", [&](QWidget*) {
        EXPECT_EQ(dlg.m_bShowReport, 1);
        EXPECT_EQ(dlg.m_bReportForFiles, 1);
        EXPECT_EQ(dlg.m_bReportForUnusedSpace, 1);
        EXPECT_EQ(dlg.m_bReportOnlyWhenFailed, 0);
        EXPECT_TRUE(dlg.GetDlgItem(IDC_SHRED_SHOW_REPORT)->IsWindowVisible());
        // The box follows the user and is saved at close.
        dlg.CheckDlgButton(IDC_SHRED_SHOW_REPORT, BST_UNCHECKED);
        // CheckDlgButton changes the mark but sends no click notification, so the command is sent
        // by hand to make the dialog pick up the new state.
        dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_SHRED_SHOW_REPORT, BN_CLICKED), 0);
        EXPECT_EQ(dlg.m_bShowReport, 0);
        dlg.SendMessage(kShredNotifyMessage, 2, 0);
    });
    // Starts at a value the dialog would not save, so a 0 afterwards must have come from the
    // registry.
    DWORD value = 7;
    ASSERT_TRUE(ReadDword("ResultsShredderDesktopAddin", &value));
    EXPECT_EQ(value, 0u);
}

TEST_F(ShredProgress, ReportNotAllowedHidesTheBoxAndLeavesTheSetting) {
    SetDword("ShredResultsOnlyWhenFailed", 0);
    ScriptedEngine engine;
    // With a failure present and reports not limited to failed tasks, only the disallowed report
    // can keep the count at 0.
    engine.failed = {"/x (why)"};
    CShredProgressDlg dlg(nullptr, &engine);
    dlg.m_bAllowReport = 0;
    dlg.m_arrPaths = {dir + "/a.txt"};
    Run(dlg, "progress_no_report", [&](QWidget* w) {
        EXPECT_FALSE(dlg.GetDlgItem(IDC_SHRED_SHOW_REPORT)->IsWindowVisible());
        EXPECT_EQ(dlg.m_bShowReport, 0);
        uit::SaveModalScreenshot(w);
        engine.running = false;
        dlg.SendMessage(kShredNotifyMessage, 2, 0);
    });
    EXPECT_EQ(engine.reports, 0);
    DWORD value = 0;
    // The value must not exist at all: saving the forced 0 would overwrite the user's own choice.
    EXPECT_FALSE(ReadDword("ResultsShredderDesktopAddin", &value));
}

TEST_F(ShredProgress, CancelTerminatesAndClosesOnTheFinishedNotification) {
    ScriptedEngine engine;
    engine.succeeded = 0;
    CShredProgressDlg* self = nullptr;
    CShredProgressDlg dlg(nullptr, &engine);
    dlg.m_arrPaths = {dir + "/a.txt"};
    self = &dlg;
    // The worker stops during the abort and posts its finished notification.
    engine.status = "Shredding...";
    std::string while_stopping;
    // Runs inside the engine's abort call, so these checks show that the dialog changes the status
    // and disables Cancel before it asks the engine to stop.
    engine.onAbort = [&] {
        EXPECT_EQ(Text(*self, IDC_SHRED_STATUS), "Terminating...");
        EXPECT_FALSE(self->GetDlgItem(IDCANCEL)->IsWindowEnabled());
        // The worker's last phase and progress notes before it stops do not bring back
        // "Shredding...": the dialog says it is stopping until it has.
        self->SendMessage(kShredNotifyMessage, 0, 0);
        self->SendMessage(kShredNotifyMessage, 1, 0);
        while_stopping = Text(*self, IDC_SHRED_STATUS);
        // The task goes idle before the notification is posted, or the dialog would ignore it.
        // Posting rather than sending lets the abort call return before the dialog handles the
        // finish.
        engine.running = false;
        ::PostMessage(self->m_hWnd, kShredNotifyMessage, 2, 0);
    };
    engine.running = true;
    const INT_PTR result = Run(dlg, "progress_cancel", [&](QWidget* w) {
        uit::ClickControl(w, IDCANCEL);
        // Gives the modal loop time to deliver the posted notification.
        uit::ProcessEvents(100);
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(engine.aborts, 1);
    EXPECT_TRUE(dlg.m_bFinished);
    EXPECT_EQ(while_stopping, "Terminating...");
}

TEST_F(ShredProgress, AGivenUpWorkerStillClosesTheDialog) {
    ScriptedEngine engine;
    engine.succeeded = 0;
    // The abort gives the worker up: the task counts as idle, no notification ever comes.
    engine.onAbort = [&] { engine.running = false; };
    CShredProgressDlg dlg(nullptr, &engine);
    dlg.m_arrPaths = {dir + "/a.txt"};
    const INT_PTR result = Run(dlg, "", [&](QWidget* w) {
        uit::ClickControl(w, IDCANCEL);
        uit::ProcessEvents(100);
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(dlg.m_bFinished);
}

// ---- the confirmation ----------------------------------------------------------------------------------
class ShredConfirm : public ShredDialogTest {};

TEST_F(ShredConfirm, TheWizardsTextsAndHelpLeavesTheResultAlone) {
    CShredConfirmDlg dlg;
    // Both fields get the same text to tell them apart on screen: the prompt is replaced by the
    // string resource, while the item line keeps the caller's words.
    dlg.m_strPrompt = dlg.m_strItemLine = "Please confirm if you want to shred?";
    int sheets = 0;
    const INT_PTR result = Run(dlg, "confirm_wizard", [&](QWidget* w) {
        EXPECT_EQ(Text(dlg, IDC_SHRED_CONFIRM_PROMPT), LoadStringText(IDS_SHRED_CONFIRM_PROMPT));
        EXPECT_EQ(Text(dlg, IDC_SHRED_CONFIRM_ITEM), "Please confirm if you want to shred?");
        uit::SaveModalScreenshot(w);
        // Registered before the Help click, because that click does not return until the sheet
        // closes. The count proves the sheet opened once, and the sheet's OK must not close the
        // confirmation behind it.
        uit::WhenModal("confirm_help_profile", [&](QWidget* sheet) {
            ++sheets;
            EXPECT_TRUE(w->isVisible());
            uit::SaveModalScreenshot(sheet);
            uit::ClickControl(sheet, IDOK);
        });
        uit::ClickControl(w, IDHELP);
        EXPECT_EQ(sheets, 1);
        EXPECT_TRUE(w->isVisible());
        uit::ClickControl(w, IDOK);
    });
    EXPECT_EQ(result, IDOK);
}

TEST_F(ShredConfirm, WithoutString11TheCallersTextStays) {
    // A resource library with the template only.
    const HvResourceEntry* entry = hv::ui::FindResource(res_, RT_DIALOG, IDD_SHRED_CONFIRM);
    ASSERT_NE(entry, nullptr);
    // The entry and the table are static because the registration is given pointers to them, and
    // they must outlast this block of setup.
    static HvResourceEntry entries[1];
    entries[0] = *entry;
    static HvResourceTable table = {HV_RESOURCE_MAGIC, 1, 1, entries};
    HINSTANCE bare = hv::ui::RegisterResourceTable(&table, dir + "/bare.so");
    ASSERT_NE(bare, nullptr);
    state_.resources = bare;
    CShredConfirmDlg dlg;
    dlg.m_strPrompt = "Caller's prompt";
    Run(dlg, "", [&](QWidget*) { EXPECT_EQ(Text(dlg, IDC_SHRED_CONFIRM_PROMPT), "Caller's prompt"); });
    // The real resources go back before the bare library is freed, so the shared state does not
    // keep a released handle.
    state_.resources = res_;
    hv::ui::FreeResourceLibrary(bare);
}

TEST_F(ShredConfirm, FourLayoutsWithAWidthMetric) {
    const std::string p11 = LoadStringText(IDS_SHRED_CONFIRM_PROMPT);
    const std::string p13 = LoadStringText(IDS_SHRED_CONFIRM_PROMPT2);
    const std::string join = LoadStringText(IDS_SHRED_CONFIRM_JOIN);
    // With quote off, the first path follows the prompt bare; with it on, the path is quoted, and
    // the join word links two items. What does not fit moves to the item line. At width 10 the
    // quotes and question mark take 3, leaving 7 for ".../..t". The computed width is exactly the
    // first line with its join word, so only the second path moves down; at 30 the join word goes
    // with it.
    struct Row {
        int quote, second, width;
        std::string prompt, itemLine;
    } rows[] = {
        {0, 0, 200, p11 + "/a/x.txt", ""},
        {0, 1, 200, p13 + "/a/x.txt'/b/y.txt'?", ""},
        {0, 1, 40, p13 + "/a/x.txt", "'/b/y.txt'?"},
        {1, 0, 200, p11 + "'/a/x.txt'?", ""},
        {1, 0, 20, p11, "'/a/x.txt'?"},
        {1, 0, 10, p11, "'.../..t'?"},
        {1, 1, 200, p13 + "'/a/x.txt' " + join + " '/b/y.txt'?", ""},
        {1, 1, static_cast<int>((p13 + "'/a/x.txt' " + join).size()), p13 + "'/a/x.txt' " + join,
         "'/b/y.txt'?"},
        {1, 1, 30, p13 + "'.../x.txt'", join + " '/b/y.txt'?"},
    };
    for (const Row& row : rows) {
        // Must be in place before the dialog opens and outlive it, so it is declared first.
        CountingMetric metric(row.width);
        CShredConfirmDlg dlg;
        dlg.m_bQuoteFirst = row.quote;
        dlg.m_bSecondItem = row.second;
        dlg.m_strItem1 = "/a/x.txt";
        dlg.m_strItem2 = "/b/y.txt";
        Run(dlg, "", [&](QWidget*) {
            EXPECT_EQ(Text(dlg, IDC_SHRED_CONFIRM_PROMPT), row.prompt)
                << row.quote << row.second << row.width;
            EXPECT_EQ(Text(dlg, IDC_SHRED_CONFIRM_ITEM), row.itemLine)
                << row.quote << row.second << row.width;
        });
    }
}

// ---- the results report --------------------------------------------------------------------------------
class ShredResults : public ShredDialogTest {};

TEST_F(ShredResults, ListAndSaveReport) {
    const std::vector<std::string> lines = {"Error: E1", "Failed: F1"};
    CShredResultsDlg dlg;
    dlg.m_strOutcome = "Task was not completed.";
    dlg.m_strStatistics = "Statistics:\r\n    Erased area\t\t\t=  1 byte\r\n";
    // The dialog holds a pointer to the lines, so the vector must outlive it.
    dlg.m_pLines = &lines;
    const std::string path = dir + "/saved.txt";
    Run(dlg, "results_dialog", [&](QWidget* w) {
        EXPECT_EQ(dlg.m_List.GetItemCount(), 2);
        // The first column numbers the lines from 1, so the row at index 1 shows "2".
        EXPECT_EQ(std::string(dlg.m_List.GetItemText(1, 0)), "2");
        EXPECT_EQ(std::string(dlg.m_List.GetItemText(1, 1)), "Failed: F1");
        EXPECT_EQ(dlg.m_List.GetColumnWidth(0), 30);
        EXPECT_EQ(Text(dlg, IDC_SHRED_OUTCOME), "Task was not completed.");
        uit::SaveModalScreenshot(w);
        // The answer to the file dialog is queued before the click that opens it, because the
        // click blocks until a file is chosen.
        uit::WhenModal("results_save_as", uit::ChooseFile(path));
        uit::ClickControl(w, IDC_SHRED_SAVE_REPORT);
    });
    // Binary mode reads the bytes untranslated, so the comparison covers line endings as well as
    // text.
    std::ifstream in(path, std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), {});
    // The statistics come first and the failures after them, each failure indented by two spaces.
    // The outcome line shown in the dialog is not part of the saved text.
    EXPECT_EQ(saved,
              "Information:\r\n  Statistics:\r\r\n    Erased area\t\t\t=  1 byte\r\r\n\r\n\r\nFailures:\r\n"
              "  Error: E1\r\n  Failed: F1\r\n");
}

} // namespace
