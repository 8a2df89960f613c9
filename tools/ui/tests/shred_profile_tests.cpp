// The shredder profile sheet with its pages, the pass count dialog and the method editor,
// with the stored library read back with sqlite3 and checked against Python's struct; and
// the selected-files dialog.
#include "platform/registry/registry.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/screenshots.h"
#include "platform/ui/testing/ui_testing.h"
#include "resources/HVRes/shred_ids.h"
#include "shared/core/security.h"
#include "shredder/engine.h"
#include "shredder/library.h"
#include "tools/ui/selected_files_dlg.h"
#include "tools/ui/shred_forms.h"
#include "tools/ui/shred_method_dlg.h"
#include "tools/ui/shred_options.h"
#include "tools/ui/tests/shred_test_support.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace uit = hv::ui::testing;
using shred_testing::ShredDialogTest;

namespace {

// Drives the shredder profile sheet, its editors and the selected-files dialog from inside their
// modal loops, and checks the controls, the objects behind them and what ends up stored. For the
// profile, StoreLibrary seeds the registry, RunSheet opens the form and hands the sheet to the
// test, and the stored library is examined after the sheet has closed. Its bytes are read with
// sqlite3 and compared with bytes that Python packs, so the expected form does not come from the
// C++ writer. The pass count, method editor and selected-files tests run their dialogs directly
// through the fixture's Run.
std::string StoredLibraryHex() {
    std::string out;
    // A failed command returns readable text in place of hex digits, so the comparison in the test
    // fails and prints the reason.
    if (hv::testing::RunCommand({"sqlite3", hv::registry::HivePath(HKEY_CURRENT_USER),
                                 "SELECT hex(data) FROM vals WHERE fold = 'shredlibrary'"},
                                &out) != 0)
        return "error: " + out;
    // sqlite3 ends its output with a newline while PythonHex writes none, so the two would differ
    // without this.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// The expression must give a bytes value. It is put in parentheses so that a sum of several pack
// calls is converted as a whole, and upper() matches the capitals of SQLite's hex().
std::string PythonHex(const std::string& expression) {
    std::string out;
    hv::testing::RunCommand(
        {"python3", "-c", "import struct,sys; sys.stdout.write((" + expression + ").hex().upper())"}, &out);
    return out;
}

// Makes a minimal method for filling lists: one pass with one pattern byte, 0x11. The copy stops
// one byte short of the name array, which leaves room for the terminator.
CShredMethod Custom(BYTE id, const char* name) {
    CShredMethod m;
    m.id = id;
    strncpy(m.name, name, sizeof m.name - 1);
    const SHRED_PASS pass{1, 0x11, 0, 0};
    m.SetPasses(&pass, 1);
    return m;
}

void StoreLibrary(BYTE filesMethod, BYTE freeMethod, const std::vector<CShredMethod>& customs) {
    CShredLibrary library;
    library.SetDefaults();
    library.m_nFilesMethod = filesMethod;
    library.m_nFreeSpaceMethod = freeMethod;
    library.SetCustomMethods(customs.empty() ? nullptr : customs.data(), customs.size());
    // A failed ASSERT leaves this helper but not the test that called it, which would go on with
    // whatever was stored before.
    ASSERT_TRUE(library.Save());
}

class ShredProfile : public ShredDialogTest {
protected:
    void SetUp() override {
        ShredDialogTest::SetUp();
        // GTEST_SKIP returns from SetUp and keeps the test body from running. The forms are
        // registered after it because RunSheet opens the sheet by its name.
        if (!hv::testing::HaveProgram("sqlite3") || !hv::testing::HaveProgram("python3"))
            GTEST_SKIP() << "needs sqlite3 and python3 to read the hive back";
        InstallShredderForms();
    }
    static CShredOptionSheet* SheetOf(QWidget* w) {
        // The cast gives null when the modal window is some other dialog, and RunSheet checks for
        // that before using it.
        return dynamic_cast<CShredOptionSheet*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
    }
    // Runs the profile form; `body` gets the sheet.
    void RunSheet(const std::string& shot, const std::function<void(QWidget*, CShredOptionSheet*)>& body) {
        // The checks live in the callback, so a form that never opened would pass unnoticed. This
        // flag turns that case into a failure.
        bool ran = false;
        uit::WhenModal(
            shot,
            [&](QWidget* w) {
                ran = true;
                CShredOptionSheet* sheet = SheetOf(w);
                ASSERT_NE(sheet, nullptr);
                body(w, sheet);
                // A body that pressed OK or Cancel has already closed the sheet. Otherwise it is
                // ended here, also after a failed ASSERT in the body, because RunShredderForm
                // returns only once the sheet is closed.
                if (w->isVisible()) sheet->EndDialog(IDCANCEL);
            },
            60000);
        RunShredderForm("CShredOptionSheet", FALSE, TRUE, TRUE);
        EXPECT_TRUE(ran);
    }
    // Each row carries its method id as item data. 0 stands for no selection, which does not clash
    // with custom ids, as they start at 1.
    static BYTE SelectedId(COptionsPage& page) {
        const int row = page.m_List.GetNextItem(-1, LVNI_SELECTED);
        return row < 0 ? 0 : static_cast<BYTE>(page.m_List.GetItemData(row));
    }
    // Gives -1 when no row has the id, so Select is meant for ids known to be in the list.
    static int RowOf(COptionsPage& page, BYTE id) {
        for (int i = 0; i < page.m_List.GetItemCount(); ++i)
            if (page.m_List.GetItemData(i) == id) return i;
        return -1;
    }
    static void Select(COptionsPage& page, BYTE id) {
        page.m_List.SetItemState(RowOf(page, id), LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    }
    // New on a page with the editor given a name and one zero pattern pass.
    static void NewMethod(COptionsPage& page, const std::string& name) {
        // The handler is registered first because the click on New does not return until the
        // editor has closed. One Add is needed, since OK on a method without passes brings up a
        // question instead of storing it.
        uit::WhenModal("method editor from the profile", [&](QWidget* editor) {
            auto* dlg = dynamic_cast<CShredMethodDlg*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(editor)));
            ASSERT_NE(dlg, nullptr);
            dlg->SetDlgItemText(IDC_SHRED_NAME, name.c_str());
            uit::ClickControl(editor, IDC_SHRED_ADD);
            uit::ClickControl(editor, IDOK);
        });
        uit::ClickControl(page.widget(), IDC_SHRED_NEW);
    }
};

TEST_F(ShredProfile, DefaultsOnBothPagesAndTheirStoredForm) {
    RunSheet("profile_files_page", [&](QWidget* w, CShredOptionSheet* sheet) {
        COptionsPage& files = sheet->m_pageFiles;
        EXPECT_EQ(files.m_List.GetItemCount(), 3);
        EXPECT_EQ(SelectedId(files), kShredMethodDodE);
        EXPECT_EQ(files.m_strSelected, "Selected: US DoD 5220.22-M (8-306. / E) (3 Iterations)");
        for (int id : {IDC_SHRED_TIPS, IDC_SHRED_NAMES, IDC_SHRED_STREAMS})
            EXPECT_EQ(files.IsDlgButtonChecked(id), static_cast<UINT>(BST_CHECKED)) << id;
        // This box is ticked but locked on this platform. The platform test below and the policy
        // value 1 are the cases where it can be changed.
        EXPECT_FALSE(files.GetDlgItem(IDC_SHRED_NAMES)->IsWindowEnabled());
        EXPECT_FALSE(files.GetDlgItem(IDC_SHRED_EDIT)->IsWindowEnabled());
        EXPECT_FALSE(files.GetDlgItem(IDC_SHRED_DELETE)->IsWindowEnabled());
        uit::SaveModalScreenshot(w);
        // The second page is brought up before its controls are read, as a page that has not been
        // shown may have no filled list yet.
        sheet->SetActivePage(1);
        COptionsPage& free = sheet->m_pageFreeSpace;
        EXPECT_EQ(SelectedId(free), kShredMethodQuick);
        EXPECT_EQ(std::string(free.m_List.GetItemText(2, 2)), "1");
        // Without a policy, Edit depends on the selected method: it is off for the DoD method on
        // the first page and on for the quick one here.
        EXPECT_TRUE(free.GetDlgItem(IDC_SHRED_EDIT)->IsWindowEnabled());
        for (int id : {IDC_SHRED_FREE_SPACE, IDC_SHRED_ALL_TIPS, IDC_SHRED_ENTRIES})
            EXPECT_EQ(free.IsDlgButtonChecked(id), static_cast<UINT>(BST_CHECKED)) << id;
        EXPECT_NE(free.GetDlgItem(IDC_SHRED_FREE_SPACE)
                      ->GetWindowTextString()
                      .find(" (and Master File Table Records)"),
                  std::string::npos);
        hv::testing::SaveScreenshot(w, "profile_free_space_page");
        uit::ClickControl(w, IDOK);
    });
    // The "<" means little-endian without padding, so the defaults take 1+1+1+2+2+1 = 8 bytes. The
    // last byte is the number of custom methods and becomes 1 when one is added.
    EXPECT_EQ(StoredLibraryHex(), PythonHex("struct.pack('<BBBHHB', 0x84, 0x88, 0xFF, 1, 1, 0)"));
}

TEST_F(ShredProfile, TheOtherPlatformBranch) {
    // The function gives access to a setting shared by the whole process. It is changed before the
    // sheet opens, so that the pages are set up for the other platform.
    g_bPlatformNT() = FALSE;
    RunSheet("", [&](QWidget*, CShredOptionSheet* sheet) {
        COptionsPage& files = sheet->m_pageFiles;
        EXPECT_TRUE(files.GetDlgItem(IDC_SHRED_NAMES)->IsWindowEnabled());
        EXPECT_FALSE(files.GetDlgItem(IDC_SHRED_STREAMS)->IsWindowVisible());
        EXPECT_EQ(files.IsDlgButtonChecked(IDC_SHRED_STREAMS), static_cast<UINT>(BST_UNCHECKED));
    });
    // Later tests in the same process expect the usual platform, so the value is put back.
    g_bPlatformNT() = TRUE;
}

TEST_F(ShredProfile, AFilesMethodNotListedSelectsNoRow) {
    // This method can be stored for files although the files page has no row for it, so the page
    // must open with nothing selected and not fall back to another row.
    StoreLibrary(kShredMethodGutmann, kShredMethodQuick, {});
    RunSheet("", [&](QWidget*, CShredOptionSheet* sheet) {
        EXPECT_EQ(SelectedId(sheet->m_pageFiles), 0);
        EXPECT_EQ(sheet->m_pageFiles.m_strSelected, "");
    });
}

TEST_F(ShredProfile, ANewMethodIsStoredAsPythonPacksIt) {
    RunSheet("", [&](QWidget* w, CShredOptionSheet* sheet) {
        COptionsPage& files = sheet->m_pageFiles;
        uit::WhenModal("method_editor_two", [&](QWidget* editor) {
            auto* dlg = dynamic_cast<CShredMethodDlg*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(editor)));
            ASSERT_NE(dlg, nullptr);
            // A new method: no passes, the choices disabled.
            EXPECT_EQ(dlg->m_List.GetItemCount(), 0);
            // The pattern controls act on the selected pass, so they stay disabled while there is
            // none.
            EXPECT_FALSE(dlg->GetDlgItem(IDC_SHRED_PATTERN)->IsWindowEnabled());
            EXPECT_FALSE(dlg->GetDlgItem(IDC_SHRED_BYTE1)->IsWindowEnabled());
            dlg->SetDlgItemText(IDC_SHRED_NAME, "Two");
            uit::ClickControl(editor, IDC_SHRED_ADD);
            EXPECT_EQ(std::string(dlg->m_List.GetItemText(0, 1)), "Pattern (00000000)");
            EXPECT_EQ(dlg->IsDlgButtonChecked(IDC_SHRED_PATTERN), static_cast<UINT>(BST_CHECKED));
            dlg->m_edByte1.SetPatternByte(0x55);
            dlg->CheckDlgButton(IDC_SHRED_USE2, BST_CHECKED);
            // CheckDlgButton changes the tick without notifying the dialog. The click message is
            // sent by hand so that the handler runs and the pass takes up the second byte.
            dlg->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_SHRED_USE2, BN_CLICKED), 0);
            dlg->m_edByte2.SetPatternByte(0xAA);
            // 0x55 is 01010101 and 0xAA is 10101010. The row already shows both, so the pass is
            // updated on each change and not just on OK.
            EXPECT_EQ(std::string(dlg->m_List.GetItemText(0, 1)), "Pattern (01010101 10101010)");
            uit::ClickControl(editor, IDC_SHRED_ADD);
            dlg->CheckDlgButton(IDC_SHRED_RANDOM, BST_CHECKED);
            // The second Add selected the new pass, so this turns row 1 into random data and
            // leaves the pattern in row 0 alone.
            dlg->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_SHRED_RANDOM, BN_CLICKED), 0);
            EXPECT_EQ(std::string(dlg->m_List.GetItemText(1, 1)), "Pseudorandom Data");
            EXPECT_FALSE(dlg->GetDlgItem(IDC_SHRED_BYTE1)->IsWindowEnabled());
            dlg->CheckDlgButton(IDC_SHRED_RANDOM_ORDER, BST_CHECKED);
            uit::SaveModalScreenshot(editor);
            uit::ClickControl(editor, IDOK);
        });
        uit::ClickControl(files.widget(), IDC_SHRED_NEW);
        // The three built-in methods take rows 0 to 2, so the first custom one lands in row 3.
        ASSERT_EQ(files.m_List.GetItemCount(), 4);
        EXPECT_EQ(std::string(files.m_List.GetItemText(3, 1)), "Two");
        EXPECT_EQ(std::string(files.m_List.GetItemText(3, 2)), "2");
        uit::ClickControl(w, IDOK);
    });
    EXPECT_EQ(
        StoredLibraryHex(),
        PythonHex(
            "struct.pack('<BBBHHB', 0x84, 0x88, 0xFF, 1, 1, 1) + struct.pack('<B81sHIB', 1, b'Two', 2, 0, 1)"
            " + struct.pack('<BHHH', 2, 0x55, 0xAA, 0) + struct.pack('<BHHH', 1, 0xFFFF, 0, 0)"));
    // The header has 8 bytes, the method 1+81+2+4+1 = 89 and its two passes 7 each, which makes
    // 111 bytes or 222 hex digits.
    EXPECT_EQ(StoredLibraryHex().size(), 222u);
}

TEST_F(ShredProfile, NewTakesTheSmallestFreeId) {
    // The cases are a gap between used ids, used ids out of order, and no ids at all. With {2, 1}
    // the answer is 3, so the search cannot rely on the list being sorted.
    struct Row {
        std::vector<BYTE> ids;
        BYTE expected;
    } rows[] = {{{1, 3}, 2}, {{2, 1}, 3}, {{}, 1}};
    for (const Row& row : rows) {
        std::vector<CShredMethod> customs;
        for (BYTE id : row.ids)
            customs.push_back(Custom(id, "m"));
        // The OK at the end of each round stores the added method, so the library is written anew
        // for the next one.
        StoreLibrary(kShredMethodDodE, kShredMethodQuick, customs);
        RunSheet("", [&](QWidget* w, CShredOptionSheet* sheet) {
            NewMethod(sheet->m_pageFiles, "new");
            ASSERT_EQ(sheet->m_library.m_nCustomCount, row.ids.size() + 1);
            // The new method is appended, so it is found at the old count: with ids 1 and 3 it is
            // at index 2 and has id 2.
            EXPECT_EQ(sheet->m_library.m_pCustom[row.ids.size()].id, row.expected);
            // The sibling page lists it too once it is shown.
            sheet->SetActivePage(1);
            EXPECT_EQ(sheet->m_pageFreeSpace.m_List.GetItemCount(), static_cast<int>(3 + row.ids.size() + 1));
            uit::ClickControl(w, IDOK);
        });
    }
}

TEST_F(ShredProfile, DeletingTheCurrentMethodLeavesRowZero) {
    for (BYTE current : {BYTE{2}, BYTE{3}}) { // the middle row, the last row
        // Both pages use the method about to be deleted, so that the effect on the page that is
        // not open can be checked too.
        StoreLibrary(current, current, {Custom(1, "one"), Custom(2, "two"), Custom(3, "three")});
        RunSheet("", [&](QWidget* w, CShredOptionSheet* sheet) {
            COptionsPage& files = sheet->m_pageFiles;
            EXPECT_EQ(SelectedId(files), current);
            EXPECT_TRUE(files.GetDlgItem(IDC_SHRED_DELETE)->IsWindowEnabled());
            uit::FakeMessageBoxes boxes;
            // The answer is queued before the click, because the question is asked and answered
            // within it.
            boxes.Answer(IDYES);
            uit::ClickControl(files.widget(), IDC_SHRED_DELETE);
            ASSERT_EQ(boxes.requests.size(), 1u);
            EXPECT_EQ(boxes.requests[0].text, "Do you really want to delete the selected shred method?");
            EXPECT_EQ(files.m_nMethod, kShredMethodDodEce);
            EXPECT_EQ(SelectedId(files), kShredMethodDodEce);
            // Three built-in and three custom methods make six rows, and one has been deleted.
            EXPECT_EQ(files.m_List.GetItemCount(), 5);
            uit::ClickControl(w, IDOK);
        });
        CShredLibrary stored;
        ASSERT_TRUE(stored.Load());
        EXPECT_EQ(stored.m_nFilesMethod, kShredMethodDodEce);
        // The free-space page was never opened, yet its method must change as well. Otherwise the
        // stored library would refer to an id that no longer exists.
        EXPECT_EQ(stored.m_nFreeSpaceMethod, kShredMethodDodEce);
        ASSERT_EQ(stored.m_nCustomCount, 2);
        for (BYTE i = 0; i < stored.m_nCustomCount; ++i)
            EXPECT_NE(stored.m_pCustom[i].id, current);
    }
}

TEST_F(ShredProfile, NewIsRefusedAt127Methods) {
    std::vector<CShredMethod> customs;
    // These ids use up 1 to 127. The two built-in ids in the default library, 0x84 and 0x88, lie
    // above that range.
    for (BYTE id = 1; id <= 127; ++id)
        customs.push_back(Custom(id, "m"));
    StoreLibrary(kShredMethodDodE, kShredMethodQuick, customs);
    RunSheet("", [&](QWidget*, CShredOptionSheet* sheet) {
        uit::FakeMessageBoxes boxes;
        uit::ClickControl(sheet->m_pageFiles.widget(), IDC_SHRED_NEW); // no editor opens
        ASSERT_EQ(boxes.requests.size(), 1u);
        EXPECT_EQ(sheet->m_library.m_nCustomCount, 127);
    });
}

TEST_F(ShredProfile, CancelAfterNewEditDeleteKeepsTheValue) {
    StoreLibrary(1, kShredMethodQuick, {Custom(1, "one")});
    const std::string before = StoredLibraryHex();
    RunSheet("", [&](QWidget* w, CShredOptionSheet* sheet) {
        COptionsPage& files = sheet->m_pageFiles;
        NewMethod(files, "added");
        uit::WhenModal("method editor for a new method", [&](QWidget* editor) {
            auto* dlg = dynamic_cast<CShredMethodDlg*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(editor)));
            dlg->SetDlgItemText(IDC_SHRED_NAME, "renamed");
            uit::ClickControl(editor, IDOK);
        });
        uit::ClickControl(files.widget(), IDC_SHRED_EDIT);
        // New gave the added method another id and left the selection on method 1, so Edit renamed
        // that one.
        EXPECT_STREQ(sheet->m_library.FindCustom(1)->name, "renamed");
        uit::FakeMessageBoxes boxes;
        boxes.Answer(IDYES);
        uit::ClickControl(files.widget(), IDC_SHRED_DELETE);
        uit::ClickControl(w, IDCANCEL);
    });
    // New, Edit and Delete changed the sheet's own library, which Cancel throws away. Comparing
    // the raw hex also catches a rewrite that would still load correctly.
    EXPECT_EQ(StoredLibraryHex(), before);
}

TEST_F(ShredProfile, AnUnopenedPageKeepsItsValues) {
    StoreLibrary(kShredMethodDodE, kShredMethodDodEce, {});
    {
        CShredLibrary library;
        library.Load();
        // 0x07 has just its three lowest bits set, unlike the default 0xFF, so a page that wrote
        // back default boxes would show up in the check at the end.
        library.m_nOptions = 0x07; // free-space boxes off
        library.Save();
    }
    RunSheet("", [&](QWidget* w, CShredOptionSheet* sheet) {
        // Only the files page is touched. On OK the free-space values must come from the loaded
        // library, because that page's controls were never shown.
        Select(sheet->m_pageFiles, kShredMethodQuick);
        uit::ClickControl(w, IDOK);
    });
    CShredLibrary stored;
    ASSERT_TRUE(stored.Load());
    EXPECT_EQ(stored.m_nFilesMethod, kShredMethodQuick);
    EXPECT_EQ(stored.m_nFreeSpaceMethod, kShredMethodDodEce);
    EXPECT_EQ(stored.m_nOptions, 0x07);
}

TEST_F(ShredProfile, PassCountBounds) {
    CShredPassCountDlg dlg;
    dlg.m_nPasses = 4;
    Run(dlg, "pass_count", [&](QWidget* w) {
        EXPECT_EQ(std::string(dlg.GetWindowTextString()), "Number of Passes");
        // The count has to fit in 16 bits and must not be zero. 65536 is the first value that does
        // not fit and would become 0 if it were cut to a WORD.
        struct Row {
            const char* text;
            bool enabled;
        } rows[] = {{"0", false}, {"1", true}, {"65535", true}, {"65536", false}};
        for (const Row& row : rows) {
            dlg.SetDlgItemText(IDC_SHRED_PASSES, row.text);
            EXPECT_EQ(dlg.GetDlgItem(IDOK)->IsWindowEnabled() != FALSE, row.enabled) << row.text;
        }
        uit::SaveModalScreenshot(w);
    });
}

TEST_F(ShredProfile, ThePolicyLocksOrUnlocksThePages) {
    // The row without a policy must come first, because a saved policy stays in force for the rows
    // after it.
    struct Row {
        int policy; // -1: no key
        bool editEnabled, namesEnabled;
    } rows[] = {{-1, false, false}, {0, false, false}, {1, true, true}};
    for (const Row& row : rows) {
        if (row.policy >= 0) {
            CSecurityPolicy policy;
            policy.m_bShredderProfile = static_cast<BYTE>(row.policy);
            ASSERT_TRUE(policy.Save());
        }
        RunSheet("", [&](QWidget*, CShredOptionSheet* sheet) {
            COptionsPage& files = sheet->m_pageFiles;
            EXPECT_EQ(files.GetDlgItem(IDC_SHRED_EDIT)->IsWindowEnabled() != FALSE, row.editEnabled)
                << row.policy;
            EXPECT_EQ(files.GetDlgItem(IDC_SHRED_NAMES)->IsWindowEnabled() != FALSE, row.namesEnabled)
                << row.policy;
            // This separates the first two rows: with no policy the methods can still be chosen
            // and Edit is off because of the selected method, while policy 0 locks the whole
            // group.
            EXPECT_EQ(files.GetDlgItem(IDC_SHRED_METHODS)->IsWindowEnabled() != FALSE, row.policy != 0)
                << row.policy;
        });
    }
}

// ---- the method editor -------------------------------------------------------------------------------
class ShredMethodEditor : public ShredDialogTest {};

// The event goes straight to the widget and is handled before the call returns, so the edit needs
// no focus and the result can be checked on the next line.
void Key(QWidget* edit, Qt::Key key, const QString& text = QString(),
         Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(edit, &press);
}

TEST_F(ShredMethodEditor, TheEdgeCasesAsOneSequence) {
    CShredMethodDlg dlg;
    CShredMethod method;
    Run(dlg, "method_editor_sequence", [&](QWidget* w) {
        uit::ClickControl(w, IDC_SHRED_ADD);
        uit::ClickControl(w, IDC_SHRED_ADD);
        ASSERT_EQ(dlg.m_arrPasses.size(), 2u);
        // Move up on the first and down on the last do nothing.
        dlg.SelectPass(0);
        // The value 0x01 marks this pass, so that its moves can be followed among passes that are
        // still zero.
        dlg.m_edByte1.SetPatternByte(0x01);
        uit::ClickControl(w, IDC_SHRED_UP);
        EXPECT_EQ(dlg.m_arrPasses[0].value1, 0x01);
        uit::ClickControl(w, IDC_SHRED_DOWN);
        EXPECT_EQ(dlg.m_arrPasses[1].value1, 0x01);
        // The selection moves along with the pass, so the next Down acts on the same pass, now in
        // the last place.
        EXPECT_EQ(dlg.m_nSelected, 1);
        uit::ClickControl(w, IDC_SHRED_DOWN);
        EXPECT_EQ(dlg.m_nSelected, 1);
        // Turning off the second byte turns off the third.
        dlg.CheckDlgButton(IDC_SHRED_USE2, BST_CHECKED);
        dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_SHRED_USE2, BN_CLICKED), 0);
        dlg.CheckDlgButton(IDC_SHRED_USE3, BST_CHECKED);
        dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_SHRED_USE3, BN_CLICKED), 0);
        EXPECT_EQ(dlg.m_arrPasses[1].count, 3);
        dlg.CheckDlgButton(IDC_SHRED_USE2, BST_UNCHECKED);
        dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_SHRED_USE2, BN_CLICKED), 0);
        EXPECT_EQ(dlg.m_bUseThird, 0);
        // The count falls from 3 straight to 1: a third byte cannot be used without a second.
        EXPECT_EQ(dlg.m_arrPasses[1].count, 1);
        // Insert a copy after the selected pass; remove the last row selects row 0.
        uit::ClickControl(w, IDC_SHRED_INSERT);
        ASSERT_EQ(dlg.m_arrPasses.size(), 3u);
        EXPECT_EQ(dlg.m_arrPasses[2].value1, 0x01);
        // The passes are now 0x00, 0x01 and 0x01. Two removals, of row 2 and then of row 0, leave
        // a single one.
        dlg.SelectPass(2);
        uit::ClickControl(w, IDC_SHRED_REMOVE);
        EXPECT_EQ(dlg.m_nSelected, 0);
        uit::ClickControl(w, IDC_SHRED_REMOVE);
        ASSERT_EQ(dlg.m_arrPasses.size(), 1u);
        // One pass: stored with the random-order flag off even when it is checked.
        dlg.CheckDlgButton(IDC_SHRED_RANDOM_ORDER, BST_CHECKED);
        // The box was ticked without a click message, so its state has to be copied into the
        // dialog's member before StoreToMethod is called.
        dlg.UpdateData(TRUE);
        EXPECT_TRUE(dlg.StoreToMethod(method));
        EXPECT_EQ(method.randomOrder, 0);
        EXPECT_EQ(method.passCount, 1);
        uit::ClickControl(w, IDC_SHRED_REMOVE);
        // OK with no passes: No stays, Yes leaves as Cancel.
        uit::FakeMessageBoxes boxes;
        // The answers are used up in the order they are queued, one for each press of OK.
        boxes.Answer(IDNO);
        boxes.Answer(IDYES);
        uit::ClickControl(w, IDOK);
        EXPECT_TRUE(w->isVisible());
        uit::ClickControl(w, IDOK);
        EXPECT_EQ(boxes.requests.size(), 2u);
    });
    // Leaving with no passes did not touch the method, which still holds the single pass stored
    // earlier.
    EXPECT_EQ(method.passCount, 1);
    CShredMethod untouched;
    EXPECT_FALSE(dlg.StoreToMethod(untouched));
}

TEST_F(ShredMethodEditor, BitPatternKeys) {
    CShredMethodDlg dlg;
    Run(dlg, "method_editor_keys", [&](QWidget*) {
        // The byte field belongs to a pass, so one has to exist before keys are tried on it.
        uit::ClickControl(dlg.widget(), IDC_SHRED_ADD);
        auto* edit = qobject_cast<QLineEdit*>(dlg.m_edByte1.widget());
        ASSERT_NE(edit, nullptr);
        uit::BeepCounter beeps;
        edit->setCursorPosition(0);
        Key(edit, Qt::Key_1, "1");
        // A digit replaces the one at the cursor, so the text stays eight digits long. The
        // leftmost digit is the highest bit, which makes this 0x80.
        EXPECT_EQ(edit->text(), "10000000");
        EXPECT_EQ(dlg.m_edByte1.GetPatternByte(), 0x80);
        EXPECT_EQ(dlg.m_arrPasses[0].value1, 0x80);
        // Position 8 is behind the last digit, where there is nothing to replace.
        edit->setCursorPosition(8);
        Key(edit, Qt::Key_1, "1");
        EXPECT_EQ(edit->text(), "10000000");
        Key(edit, Qt::Key_A, "a");
        Key(edit, Qt::Key_Backspace);
        // Three keys were pressed since the last change but two beeps are expected, so being
        // ignored does not always come with a sound.
        EXPECT_EQ(beeps.beeps.size(), 2u);
        edit->setCursorPosition(0);
        Key(edit, Qt::Key_Delete);
        Key(edit, Qt::Key_V, "v", Qt::ControlModifier);
        EXPECT_EQ(edit->text(), "10000000");
        Key(edit, Qt::Key_End);
        EXPECT_EQ(edit->cursorPosition(), 8);
        Key(edit, Qt::Key_Home);
        Key(edit, Qt::Key_Right);
        // Home and Right put the cursor at position 1, so this sets the second highest bit and
        // gives 0xC0.
        Key(edit, Qt::Key_1, "1");
        EXPECT_EQ(edit->text(), "11000000");
    });
}

// ---- the selected-files dialog ------------------------------------------------------------------------
class SelectedFiles : public ShredDialogTest {};

TEST_F(SelectedFiles, RowsSizesDatesAndButtons) {
    const std::string a = dir + "/a.txt", A = dir + "/A.txt", empty = dir + "/empty", big = dir + "/big",
                      fifo = dir + "/fifo";
    std::ofstream(a) << "a";
    std::ofstream(A) << "AA";
    std::ofstream(empty) << "";
    const int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // This makes a sparse file of 5 * 1024 * 1024 * 1024 bytes without writing data. The size is
    // above 4,294,967,295, so a size cut to 32 bits would show as 1073741824.
    ASSERT_EQ(ftruncate(fd, 5368709120LL), 0);
    close(fd);
    // Opening a pipe for reading waits for a writer, so a list that opened its files to examine
    // them would hang on this one.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const time_t t = 1700000000;
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
    const char* old = getenv("TZ");
    // The text is copied because the pointer from getenv may no longer be valid after setenv.
    const std::string saved = old ? old : "";
    setenv("TZ", "Europe/Berlin", 1);
    // The C library takes up the new zone here. The date command runs as its own process and is
    // given the same zone, so both sides turn the time into the same local day.
    tzset();
    std::string expectedDate;
    ASSERT_EQ(hv::testing::RunCommand({"env", "LC_ALL=C", "TZ=Europe/Berlin", "date", "-d",
                                       "@" + std::to_string(t), "+%d %B, %Y"},
                                      &expectedDate),
              0);
    // Drops the newline that date prints after its text.
    expectedDate.pop_back();

    CSelectedFilesDlg none;
    Run(none, "selected_files_empty", [&](QWidget* w) {
        EXPECT_EQ(none.m_List.GetItemCount(), 0);
        for (int id : {IDC_SHRED_SEL_REMOVE, IDC_SHRED_SEL_REMOVE_ALL, IDOK})
            EXPECT_FALSE(none.GetDlgItem(id)->IsWindowEnabled()) << id;
        EXPECT_FALSE(none.GetDlgItem(IDC_SHRED_SEL_OPEN)->IsWindowVisible());
        uit::SaveModalScreenshot(w);
    });

    CSelectedFilesDlg dlg;
    dlg.m_arrFiles = {a};
    Run(dlg, "selected_files_rows", [&](QWidget* w) {
        dlg.AddPaths({A, a, empty, big, fifo, dir + "/missing"});
        EXPECT_EQ(dlg.m_arrFiles.size(), 6u); // a and A both kept, a once, the missing one kept
        // The array and the list differ in length: the missing file stays in the array but gets no
        // row. The rows follow the order a, A, empty, big, fifo.
        ASSERT_EQ(dlg.m_List.GetItemCount(), 5);
        EXPECT_EQ(std::string(dlg.m_List.GetItemText(0, 1)), "1 Bytes");
        EXPECT_EQ(std::string(dlg.m_List.GetItemText(0, 2)), expectedDate);
        EXPECT_EQ(std::string(dlg.m_List.GetItemText(2, 1)), "0 Bytes");
        EXPECT_EQ(std::string(dlg.m_List.GetItemText(3, 1)), "5368709120 Bytes");
        EXPECT_EQ(std::string(dlg.m_List.GetItemText(4, 0)), fifo);
        EXPECT_EQ(dlg.m_List.GetItemState(2, LVIS_STATEIMAGEMASK), INDEXTOSTATEIMAGEMASK(1));
        EXPECT_EQ(dlg.m_List.GetItemState(3, LVIS_STATEIMAGEMASK), INDEXTOSTATEIMAGEMASK(2));
        // The label says what the list is, and every text shows whole at the default size.
        CString label;
        dlg.GetDlgItemText(IDC_SHRED_SEL_LABEL, label);
        EXPECT_EQ(std::string(label), "These files will be shredded:");
        EXPECT_EQ(tools_testing::CutOrHighlightedTexts(w), "");
        uit::SaveModalScreenshot(w);
        // Remove past the last row does nothing; Remove all answered No neither.
        dlg.m_nSelected = 6;
        uit::ClickControl(w, IDC_SHRED_SEL_REMOVE);
        EXPECT_EQ(dlg.m_arrFiles.size(), 6u);
        uit::FakeMessageBoxes boxes;
        boxes.Answer(IDNO);
        uit::ClickControl(w, IDC_SHRED_SEL_REMOVE_ALL);
        EXPECT_EQ(dlg.m_arrFiles.size(), 6u);
        // Index 5 is the missing file, which has no row, so m_nSelected counts in m_arrFiles and
        // not in the list.
        dlg.m_nSelected = 5;
        uit::ClickControl(w, IDC_SHRED_SEL_REMOVE);
        EXPECT_EQ(dlg.m_arrFiles.size(), 5u);
        uit::ClickControl(w, IDC_SHRED_SEL_REMOVE); // the index is past the end now
        EXPECT_EQ(dlg.m_arrFiles.size(), 5u);
        boxes.Answer(IDYES);
        uit::ClickControl(w, IDC_SHRED_SEL_REMOVE_ALL);
        EXPECT_TRUE(dlg.m_arrFiles.empty());
        EXPECT_FALSE(dlg.GetDlgItem(IDOK)->IsWindowEnabled());
    });
    // A variable that was unset is removed again and not set to an empty text, which would be a
    // different state for later tests. tzset then makes the C library follow.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    CSelectedFilesDlg view;
    view.m_bViewOnly = TRUE;
    view.m_arrFiles = {a};
    Run(view, "selected_files_view_only", [&](QWidget* w) {
        EXPECT_EQ(std::string(view.GetWindowTextString()), "Selected File(s)");
        EXPECT_TRUE(view.GetDlgItem(IDC_SHRED_SEL_OPEN)->IsWindowVisible());
        // A view-only dialog offers Open in place of the buttons that change the list, the reverse
        // of the empty dialog above, where Open is hidden.
        EXPECT_FALSE(view.GetDlgItem(IDC_SHRED_SEL_ADD)->IsWindowVisible());
        uit::SaveModalScreenshot(w);
    });
}

} // namespace
