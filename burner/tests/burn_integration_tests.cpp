// Burning through the main dialog to image-file writers, checked with xorriso.
#include "burner/burner_ids.h"
#include "burner/option_dialogs.h"
#include "burner/tests/test_support.h"
#include "platform/testing/screenshots.h"
#include "shared/lists/list_ctrl.h"

#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QLineEdit>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace burner_testing;
using namespace hv::burn;
namespace uit = hv::ui::testing;

namespace {

// Drives the burn dialog against a writer that is really an image file, then reads the result back
// with a separate program. SetUp lays out a small source tree and registers the image as a pseudo
// drive. The tests act on the dialog inside the RunDialog callback, usually filling the tree with
// Collect and turning off the toolkit's own dialog with Direct before a burn handler is called.
// Disc contents are checked once RunDialog has returned. An ASSERT inside a callback leaves just
// that lambda, so the checks after RunDialog still run.
class BurnThroughDialog : public BurnerTest {
protected:
    void SetUp() override {
        BurnerTest::SetUp();
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so no source tree or
        // drive is made when the checking program is absent.
        if (!hv::testing::HaveProgram("xorriso")) GTEST_SKIP() << "xorriso is not installed";
        src = dir + "/src";
        std::filesystem::create_directories(src + "/Docs/inner");
        WriteFile(src + "/Docs/a.txt", "alpha\n");
        // 70000 bytes need 35 disc sectors of 2048 bytes (34 would hold 69632), so this file spans
        // many sectors while the other two fit in one each.
        WriteFile(src + "/Docs/inner/b.txt", std::string(70000, 'b'));
        WriteFile(src + "/top.txt", "top\n");
        image = dir + "/writer.iso";
        // Registering the writer must not create the file itself: the cancel test expects the
        // image to be still absent after a burn that never started. A failed ASSERT here stops the
        // test body from running.
        ASSERT_EQ(AddPseudoDrive(image), BS_OK);
    }
    // Fills the tree: /Docs (a.txt, inner/b.txt) and /top.txt.
    void Collect(CBurnDlg& d) {
        HTREEITEM root = d.m_Tree.GetRootItem();
        d.AddFolderRecursive(src + "/Docs", root);
        d.AddFileItem(src + "/top.txt", root);
    }
    // Makes the burn handlers write straight away instead of opening the toolkit's modal dialog.
    // Setting a check box from code sends no click notification, so the handler is called by hand
    // to let the dialog take over the new state.
    void Direct(CBurnDlg& d) {
        d.CheckDlgButton(IDC_BURN_WITH_DIALOG, BST_UNCHECKED);
        d.OnBurnWithDialog();
    }
    std::string src, image;
};

TEST_F(BurnThroughDialog, CdBurnWritesTheTreeWithLabelAndLog) {
    CBurnDlg dlg;
    RunDialog(dlg, "burner_burn_cd", [&](CBurnDlg& d) {
        Collect(d);
        Direct(d);
        d.CheckDlgButton(IDC_VERIFY, BST_CHECKED);
        d.OnBurnToCD();
        auto log = LogLines(d);
        // The size is asserted first because the next lines index the log directly.
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log[0], "Prepare Collection");
        EXPECT_EQ(log[1], "Start Burning...");
        EXPECT_NE(std::find(log.begin(), log.end(), "Burn Done"), log.end());
        EXPECT_NE(std::find(log.begin(), log.end(), "Start Verify..."), log.end());
        // Verification follows the burn, so its closing line ends the log here; in the tests
        // without the verify box the last line is "Burn Done".
        EXPECT_EQ(log.back(), "Verify fertig...");
        EXPECT_EQ(d.m_Progress.GetPos(), 100);
        CString written;
        d.GetDlgItemText(IDC_BYTES_WRITTEN, written);
        EXPECT_NE(std::string(written), "");
    });
    // The listing puts each path in single quotes. Searching with both quotes matches the whole
    // path from the root, so '/top.txt' would not be satisfied by a file of that name in a
    // subfolder.
    std::string files = Xorriso({"-indev", image, "-find", "/", "-type", "f"});
    EXPECT_NE(files.find("'/Docs/a.txt'"), std::string::npos) << files;
    EXPECT_NE(files.find("'/Docs/inner/b.txt'"), std::string::npos) << files;
    EXPECT_NE(files.find("'/top.txt'"), std::string::npos) << files;
    std::string pvd = Xorriso({"-indev", image, "-pvd_info"});
    EXPECT_NE(pvd.find("Volume Id    : QUOVAN"), std::string::npos) << pvd;
    EXPECT_NE(Xorriso({"-indev", image, "-toc"}).find("Joliet"), std::string::npos);
}

TEST_F(BurnThroughDialog, BurnDialogAsksFirstAndCancelBurnsNothing) {
    CBurnDlg dlg;
    RunDialog(dlg, "burner_burn_dialog", [&](CBurnDlg& d) {
        Collect(d);
        // "Burn with Dialog" is checked from the start: the toolkit's dialog opens; closed
        // before starting, it burns nothing.
        OnNextModal(
            "burner_toolkit_burn_dialog", [](QWidget* w) { w->findChild<QPushButton*>("close")->click(); },
            [&] { d.OnBurnToCD(); });
        auto log = LogLines(d);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0], "error: The operation was cancelled.");
        // With the writer being a file, a cancelled burn can be told by the image not having been
        // created at all.
        EXPECT_FALSE(std::filesystem::exists(image));
        // Declared outside the callback because the label belongs to the toolkit's dialog; its
        // text is copied out while that dialog is still open.
        std::string result;
        OnNextModal(
            "burner_toolkit_burn_dialog_dvd",
            [&](QWidget* w) {
                // The result is read on the very next line, so the test counts on click()
                // returning after the burn has ended.
                w->findChild<QPushButton*>("start")->click();
                result = w->findChild<QLabel*>("result")->text().toStdString();
                hv::testing::SaveScreenshot(w, "burner_toolkit_burn_dialog_done");
                w->findChild<QPushButton*>("close")->click();
            },
            [&] { d.OnBurnToDVD(); });
        EXPECT_EQ(result, "The operation completed successfully.");
        EXPECT_EQ(LogLines(d).back(), "Burn Done");
        EXPECT_EQ(d.m_Progress.GetPos(), 100);
    });
    std::string pvd = Xorriso({"-indev", image, "-pvd_info"});
    EXPECT_NE(pvd.find("Volume Id    : QUOVAN"), std::string::npos) << pvd;
}

TEST_F(BurnThroughDialog, SessionsBootImageAndHeaderReachTheDisc) {
    const std::string boot = dir + "/boot.img";
    // 4 * 512 = 2048 bytes, which agrees with the sector_count of 4 set below: El Torito counts
    // the load size in 512-byte units.
    WriteFile(boot, std::string(4 * 512, '\x90'));
    CBurnDlg dlg;
    RunDialog(dlg, "burner_sessions", [&](CBurnDlg& d) {
        Direct(d);
        d.AddFileItem(src + "/top.txt", d.m_Tree.GetRootItem());
        d.OnBurnToCD(); // session 1: /top.txt
        // Empties the tree so that session 2 holds /Docs without /top.txt. The two sessions then
        // have nothing in common, and the final listing shows which one was continued.
        d.OnResetList();
        d.AddFolderRecursive(src + "/Docs", d.m_Tree.GetRootItem());
        d.OnBurnToCD(); // session 2 on its own: /Docs only

        // Session dialog: two rows; Add with the first selected continues session 1.
        OnNextModal(
            "burner_add_session",
            [&](QWidget* w) {
                // Fetches the C++ dialog object already attached to the window handle. The cast is
                // unchecked, so it relies on this modal being the session dialog; a handle with no
                // attached object gives null, which the next line catches.
                auto* s = static_cast<CMultiSession*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(s->m_List.GetItemCount(), 2);
                EXPECT_EQ(std::string(s->m_List.GetItemText(0, 0)), "1");
                EXPECT_EQ(std::string(s->m_List.GetItemText(0, 1)), "32");
                EXPECT_NE(std::string(s->m_List.GetItemText(1, 2)).find("MB"), std::string::npos);
                // Rows count from 0 but sessions from 1: selecting row 0 and pressing OK must
                // leave m_nSessionToContinue at 1. The value 0 is kept for "continue nothing", as
                // the cancel step below expects.
                s->m_List.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
                uit::ClickControl(w, IDOK);
            },
            [&] { d.OnMultisession(); });
        EXPECT_EQ(d.m_nSessionToContinue, 1);

        // Boot image and header texts, as the option dialogs store them.
        d.m_strBootImage = boot;
        // Emulation 0 is read back at the end of the test as "none" in the El Torito report.
        d.m_BootInfo.emulation = 0;
        d.m_BootInfo.sector_count = 4;
        std::snprintf(d.m_BootInfo.developer_id, sizeof d.m_BootInfo.developer_id, "PELLORY");
        std::snprintf(d.m_IsoHeader.publisher, sizeof d.m_IsoHeader.publisher, "PELLORY PUBLISHING");
        std::snprintf(d.m_IsoHeader.system, sizeof d.m_IsoHeader.system, "LINUX");
        // The reset has to clear the file list alone. The session to continue, the boot image and
        // the header texts were set before it, and the checks after the burn find all of them on
        // the disc.
        d.OnResetList();
        d.AddFileItem(src + "/Docs/a.txt", d.m_Tree.GetRootItem());
        d.OnBurnToCD(); // session 3: session 1's /top.txt, /a.txt and the boot image
        EXPECT_EQ(LogLines(d).back(), "Burn Done");

        // Cancel in the session dialog stops the continuation.
        OnNextModal(
            "burner_add_session_three",
            [&](QWidget* w) {
                auto* s = static_cast<CMultiSession*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
                EXPECT_EQ(s->m_List.GetItemCount(), 3);
                uit::ClickControl(w, IDCANCEL);
            },
            [&] { d.OnMultisession(); });
        // Cancel does more than close the dialog: the 1 stored by the earlier OK is dropped, so a
        // later burn would not go on from session 1.
        EXPECT_EQ(d.m_nSessionToContinue, 0);
    });
    std::string toc = Xorriso({"-indev", image, "-toc"});
    EXPECT_NE(toc.find("3 sessions"), std::string::npos) << toc;
    std::string files = Xorriso({"-indev", image, "-find", "/", "-type", "f"});
    EXPECT_NE(files.find("'/top.txt'"), std::string::npos) << files;
    EXPECT_NE(files.find("'/a.txt'"), std::string::npos) << files;
    EXPECT_NE(files.find("'/boot.img'"), std::string::npos) << files;
    // Left without a closing quote to match anything below /Docs. That folder was burned in
    // session 2 alone, so finding it would mean the wrong session was continued.
    EXPECT_EQ(files.find("'/Docs"), std::string::npos) << files;
    std::string el = Xorriso({"-indev", image, "-report_el_torito", "plain"});
    EXPECT_NE(el.find("El Torito boot img :   1  BIOS  y   none  0x07c0"), std::string::npos) << el;
    std::string pvd = Xorriso({"-indev", image, "-pvd_info"});
    EXPECT_NE(pvd.find("PELLORY PUBLISHING"), std::string::npos) << pvd;
    EXPECT_NE(pvd.find("System Id    : LINUX"), std::string::npos) << pvd;
}

TEST_F(BurnThroughDialog, FolderThatCannotBeCreatedIsLeftOutWithItsContents) {
    // A backslash is an ordinary character in a Linux name but the disc's separator.
    std::filesystem::create_directories(src + "/odd\\name");
    WriteFile(src + "/odd\\name/x.txt", "x");
    CBurnDlg dlg;
    RunDialog(dlg, "burner_bad_folder", [&](CBurnDlg& d) {
        Direct(d);
        // Good files go in beside the bad folder, so the test can show that one refused folder
        // neither stops the burn nor takes the others with it.
        Collect(d);
        d.AddFolderRecursive(src + "/odd\\name", d.m_Tree.GetRootItem());
        d.OnBurnToCD();
        auto log = LogLines(d);
        ASSERT_FALSE(log.empty());
        EXPECT_NE(
            std::find_if(log.begin(), log.end(),
                         [](const std::string& l) { return l.rfind("error: The name is empty", 0) == 0; }),
            log.end());
        EXPECT_EQ(log.back(), "Burn Done");
    });
    std::string files = Xorriso({"-indev", image, "-find", "/", "-type", "f"});
    EXPECT_NE(files.find("'/Docs/a.txt'"), std::string::npos) << files;
    EXPECT_EQ(files.find("x.txt"), std::string::npos) << files;
}

TEST_F(BurnThroughDialog, ImageFileAfterDvdBurnAndEraseOfTheWriter) {
    const std::string iso = dir + "/out.iso";
    CBurnDlg dlg;
    RunDialog(dlg, "burner_write_iso", [&](CBurnDlg& d) {
        Collect(d);
        Direct(d);
        d.OnBurnToDVD();
        EXPECT_EQ(LogLines(d).back(), "Burn Done");
        // Checked again on purpose: the 0 expected after OnWriteIsoImage then shows that writing
        // an image file clears the box itself, not that Direct had left it cleared.
        d.CheckDlgButton(IDC_BURN_WITH_DIALOG, BST_CHECKED);
        d.OnBurnWithDialog();
        OnNextModal("burner_save_iso", ChooseFile(iso), [&] { d.OnWriteIsoImage(); });
        EXPECT_EQ(d.IsDlgButtonChecked(IDC_BURN_WITH_DIALOG), 0u);
        RECT r{};
        d.GetWindowRect(&r);
        EXPECT_EQ(r.bottom - r.top, 578);

        // Erase opens the toolkit's erase dialog; closed before starting it keeps the medium.
        std::string caption;
        OnNextModal(
            "burner_toolkit_erase_dialog",
            [&](QWidget* w) {
                caption = w->windowTitle().toStdString();
                w->findChild<QPushButton*>("close")->click();
            },
            [&] { d.OnEraseMedia(); });
        EXPECT_EQ(caption, "FoxBurner SDK");
        EXPECT_EQ(LogLines(d).back(), "error: The operation was cancelled.");
        // Taken after the cancelled erase has logged its error, so the comparison below sees just
        // what the successful erase adds.
        const size_t lines = LogLines(d).size();
        OnNextModal(
            "burner_toolkit_erase_dialog_quick",
            [&](QWidget* w) {
                w->findChild<QPushButton*>("start")->click();
                hv::testing::SaveScreenshot(w, "burner_toolkit_erase_dialog_done");
                w->findChild<QPushButton*>("close")->click();
            },
            [&] { d.OnEraseMedia(); });
        EXPECT_EQ(LogLines(d).size(), lines); // success logs nothing
        MediumInfo m{};
        ASSERT_EQ(GetMediumInformation(&m), BS_OK);
        // The DVD burn left a session on the medium; a last session of 0 shows that the erase
        // removed it.
        EXPECT_EQ(m.last_session, 0);
    });
    // The DVD project is written as ISO 9660 level 3 with Joliet (there is no UDF writer).
    std::string files = Xorriso({"-indev", iso, "-find", "/", "-type", "f"});
    EXPECT_NE(files.find("'/Docs/inner/b.txt'"), std::string::npos) << files;
    std::string toc = Xorriso({"-indev", iso, "-toc"});
    EXPECT_NE(toc.find("Joliet"), std::string::npos) << toc;
    // Reads the writer's image, not the saved one: the erase emptied the writer, while out.iso
    // still holds the tree.
    std::string blank = Xorriso({"-indev", image, "-toc"});
    EXPECT_EQ(blank.find("ISO session"), std::string::npos) << blank;
}

// A folder whose path inside the disc passes 259 characters stays out with all below it,
// logged with its path; the rest is burned.
TEST_F(BurnThroughDialog, FolderNestedTooDeepIsLeftOutAndLogged) {
    // Each level adds a separator, 60 letters and one digit, 62 characters in all. Starting from
    // the 5 of "\Deep", the disc path grows to 67, 129, 191, 253 and 315, so the folder with i = 4
    // is the first beyond 259.
    const std::string name(60, 'n');
    std::string deep = src + "/Deep";
    std::string disc = "\\Deep";
    std::string first_too_long;
    for (int i = 0; i < 5; ++i) {
        deep += "/" + name + std::to_string(i);
        disc += "\\" + name + std::to_string(i);
        // Keeps the first path over the limit, since the log must name the folder where the
        // descent stopped and not one further down.
        if (first_too_long.empty() && disc.size() > 259) first_too_long = disc;
        std::filesystem::create_directories(deep);
        WriteFile(deep + "/f" + std::to_string(i) + ".txt", "x");
    }
    ASSERT_FALSE(first_too_long.empty());
    CBurnDlg dlg;
    RunDialog(dlg, "burner_deep_folder", [&](CBurnDlg& d) {
        Direct(d);
        Collect(d);
        d.AddFolderRecursive(src + "/Deep", d.m_Tree.GetRootItem());
        d.OnBurnToCD();
        const auto log = LogLines(d);
        EXPECT_EQ(std::count(log.begin(), log.end(), "error: path too long: " + first_too_long), 1)
            << log.size();
        // Nothing below it is tried (a file whose source path is too long for the record is
        // logged on its own, with that path).
        EXPECT_EQ(
            std::count_if(log.begin(), log.end(),
                          [&](const std::string& l) { return l.find(name + "4") != std::string::npos; }),
            1);
        EXPECT_EQ(log.back(), "Burn Done");
    });
    const std::string files = Xorriso({"-indev", image, "-find", "/", "-type", "f"});
    EXPECT_NE(files.find("'/top.txt'"), std::string::npos) << files;
    EXPECT_NE(files.find("f0.txt'"), std::string::npos) << files;
    // The folder of f3.txt still fits with 253 characters, but "\f3.txt" adds 7 and makes 260, so
    // the file stays out although its folder does not exceed the limit.
    EXPECT_EQ(files.find("f3.txt'"), std::string::npos) << files;
    EXPECT_EQ(files.find("f4.txt'"), std::string::npos) << files;
}

// The save dialog takes a new name in an existing folder; a target that cannot be written
// is logged.
TEST_F(BurnThroughDialog, ImageToANewFileAndToAFolderThatCannotBeWritten) {
    const std::string fresh = dir + "/fresh.iso";
    std::string locked = "/var/tmp/hv-burner-outside-the-sandbox.iso"; // the fence refuses it
    // Permission bits do not hold back root, so a read-only folder proves something for an
    // ordinary user alone; as root the path outside the sandbox is used instead.
    if (geteuid() != 0) {
        std::filesystem::create_directories(dir + "/locked");
        // Read and execute let the save dialog list and enter the folder, while the missing write
        // permission keeps a file from being created in it.
        std::filesystem::permissions(dir + "/locked",
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        locked = dir + "/locked/out.iso";
    }
    // Without this, a file left there earlier would make the check at the end fail for the wrong
    // reason.
    ASSERT_FALSE(std::filesystem::exists(locked));
    CBurnDlg dlg;
    RunDialog(dlg, "burner_write_new_iso", [&](CBurnDlg& d) {
        Collect(d);
        OnNextModal("burner_save_new_iso", ChooseFile(fresh), [&] { d.OnWriteIsoImage(); });
        EXPECT_TRUE(LogLines(d).empty());
        // Replacing an image asks first; "No" keeps it.
        const auto before = std::filesystem::last_write_time(fresh);
        bool asked = false;
        OnNextModal(
            "burner_save_replace_iso",
            [&](QWidget* w) {
                // Must be set up before ChooseFile runs, because accepting the existing name opens
                // the question as a second modal inside the save dialog, and nothing else would
                // answer it.
                uit::WhenModal("burner_save_replace_question", [&asked, w](QWidget* box) {
                    asked = true;
                    if (auto* no = qobject_cast<QMessageBox*>(box)->button(QMessageBox::No)) no->click();
                    // After "No" the save dialog stays open and would keep OnWriteIsoImage
                    // waiting. The zero timer rejects it from the event loop, not from within the
                    // question's own callback, and passing w as context drops the call if the
                    // dialog is gone by then.
                    QTimer::singleShot(0, w, [w] { qobject_cast<QDialog*>(w)->reject(); });
                });
                ChooseFile(fresh)(w);
            },
            [&] { d.OnWriteIsoImage(); });
        EXPECT_TRUE(asked);
        EXPECT_EQ(std::filesystem::last_write_time(fresh), before);
        OnNextModal("burner_save_locked_iso", ChooseFile(locked), [&] { d.OnWriteIsoImage(); });
        const auto log = LogLines(d);
        // One line in total: neither the successful write nor the declined replacement logs
        // anything, so the single error belongs to the locked target.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].rfind("error: ", 0), 0u) << log[0];
    });
    EXPECT_FALSE(std::filesystem::exists(locked));
    const std::string files = Xorriso({"-indev", fresh, "-find", "/", "-type", "f"});
    EXPECT_NE(files.find("'/Docs/inner/b.txt'"), std::string::npos) << files;
}

// Without a disc drive: the image entry asks for the image's name, which becomes the writer,
// and the disc is burned into it (read back with xorriso).
class BurnWithoutADrive : public BurnerTest {};

TEST_F(BurnWithoutADrive, TheImageEntryWritesTheDiscIntoAFile) {
    // This fixture has no SetUp of its own, so the check for the program is made in the test body.
    if (!hv::testing::HaveProgram("xorriso")) GTEST_SKIP() << "xorriso is not installed";
    const std::string src = dir + "/src", image = dir + "/out/disc image.iso";
    std::filesystem::create_directories(src);
    std::filesystem::create_directories(dir + "/out");
    WriteFile(src + "/note.txt", "note\n");
    CBurnDlg dlg;
    RunDialog(dlg, "burner_image_writer", [&](CBurnDlg& d) {
        // With no drive present, the list holds just the entry that asks for an image name.
        ASSERT_EQ(d.m_cbDevice.GetCount(), 1);
        OnNextModal("burner_image_name", ChooseFile(image), [&] {
            // Selecting from code sends no change notification, so the handler is called directly;
            // it is the handler that opens the file dialog.
            d.m_cbDevice.SetCurSel(0);
            d.OnSelchangeDevice();
        });
        ASSERT_EQ(d.m_cbDevice.GetCount(), 2);
        // The new writer goes in front of the asking entry and is selected: the count rises from 1
        // to 2 and index 0 now names the image.
        EXPECT_EQ(d.m_cbDevice.GetCurSel(), 0);
        CString text;
        d.m_cbDevice.GetLBText(0, text);
        EXPECT_NE(std::string(text).find("Image file disc image.iso"), std::string::npos) << text;
        // The toolkit's letter of an image file is no drive's: the entry does not show it.
        EXPECT_NE(std::string(text).substr(1, 1), ":") << text;
        EXPECT_TRUE(d.GetDlgItem(IDC_BURN_DVD)->IsWindowEnabled());
        d.AddFileItem(src + "/note.txt", d.m_Tree.GetRootItem());
        d.CheckDlgButton(IDC_BURN_WITH_DIALOG, BST_UNCHECKED);
        d.OnBurnWithDialog();
        d.OnBurnToCD();
        const auto log = LogLines(d);
        EXPECT_NE(std::find(log.begin(), log.end(), "Burn Done"), log.end());
    });
    const std::string files = Xorriso({"-indev", image, "-find", "/", "-type", "f"});
    EXPECT_NE(files.find("'/note.txt'"), std::string::npos) << files;
}

// A direct burn waits on the GUI thread without freezing it: timers fire (the window
// paints) while Burn runs.
TEST_F(BurnThroughDialog, WindowKeepsPaintingDuringABurn) {
    WriteFile(src + "/big.bin", "x");
    // resize_file needs an existing file, hence the one-byte write before it. It grows the file to
    // 64 MiB with zeros, which gives the burn enough work for timers to fire meanwhile.
    std::filesystem::resize_file(src + "/big.bin", 64 * 1024 * 1024);
    CBurnDlg dlg;
    RunDialog(dlg, "burner_not_frozen", [&](CBurnDlg& d) {
        Collect(d);
        d.AddFileItem(src + "/big.bin", d.m_Tree.GetRootItem());
        Direct(d);
        int fired = 0;
        QTimer ticker;
        // An interval of 0 fires each time the event loop comes round. Between start() and stop()
        // the test runs nothing but the burn, so any count above 0 must come from events handled
        // during it.
        ticker.setInterval(0);
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++fired; });
        ticker.start();
        d.OnBurnToCD();
        ticker.stop();
        EXPECT_GT(fired, 0);
        EXPECT_EQ(LogLines(d).back(), "Burn Done");
    });
}

// The session dialog follows the writer's medium: a removal empties the list at once, an
// arrival refreshes it only when the arrival timer has run.
TEST_F(BurnThroughDialog, SessionListFollowsTheMedium) {
    CBurnDlg dlg;
    RunDialog(dlg, "burner_session_notice", [&](CBurnDlg& d) {
        Direct(d);
        d.AddFileItem(src + "/top.txt", d.m_Tree.GetRootItem());
        // The tree is not reset between the burns; each one still adds a session of its own, which
        // gives the three rows expected below.
        for (int i = 0; i < 3; ++i)
            d.OnBurnToCD();
        const std::string away = dir + "/away.iso";
        OnNextModal(
            "burner_session_notice_three",
            [&](QWidget* w) {
                auto* s = static_cast<CMultiSession*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(s->m_List.GetItemCount(), 3);
                // Renaming the image away stands for taking the disc out, and renaming it back for
                // putting it in. The path stays in the same folder, so the file comes back with
                // its sessions intact.
                std::filesystem::rename(image, away);
                uit::ProcessEvents(3 * CMultiSession::kPollMs);
                EXPECT_EQ(s->m_List.GetItemCount(), 0); // removal: at once
                EXPECT_FALSE(s->m_bArrivalPending);
                std::filesystem::rename(away, image);
                // Long enough for a poll to notice the medium, yet it must end before the arrival
                // delay does. If kArrivalDelayMs were cut to about the length of this wait, the
                // pending flag could already be cleared and the next two checks would fail.
                uit::ProcessEvents(3 * CMultiSession::kPollMs);
                EXPECT_TRUE(s->m_bArrivalPending);
                EXPECT_EQ(s->m_List.GetItemCount(), 0); // arrival: not yet
                // Waits the whole delay plus one more poll period, after which the flag must be
                // down and the three sessions listed again.
                uit::ProcessEvents(CMultiSession::kArrivalDelayMs + CMultiSession::kPollMs);
                EXPECT_FALSE(s->m_bArrivalPending);
                EXPECT_EQ(s->m_List.GetItemCount(), 3);
                hv::testing::SaveScreenshot(w, "burner_session_notice_refreshed");
                uit::ClickControl(w, IDCANCEL);
            },
            [&] { d.OnMultisession(); });
    });
}

} // namespace
