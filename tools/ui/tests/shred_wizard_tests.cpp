// The shredder wizard end to end with the real engine: folders and files shredded, planted
// names left alone, empty folders removed, refusals of Browse, and the unused-space command.
#include "platform/files/drives.h"
#include "platform/shell/desktop_entry.h"
#include "platform/shell/notify.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/screenshots.h"
#include "platform/ui/testing/ui_testing.h"
#include "resources/HVRes/shred_ids.h"
#include "shredder/wipe.h"
#include "shared/app/module_app.h"
#include "tools/shred_support.h"
#include "tools/ui/selected_files_dlg.h"
#include "tools/ui/shred_forms.h"
#include "tools/ui/shred_wizard.h"
#include "tools/ui/tests/shred_test_support.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace uit = hv::ui::testing;
using shred_testing::ShredDialogTest;

namespace {

// A file that can't be opened reads as "", so comparing the result with non-empty text also proves
// that the file is still there.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a link counts by itself, whether or not its target exists, and a fifo is looked
// at without being opened, which could block.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Drives the real wizard with two things replaced: the folder chooser, which hands back `answer`,
// and the shell's change listener, which records into `notices`. A test lays out files under
// `dir`, sets `answer`, does its steps in the body given to RunWizard, and checks the disk after
// the wizard has closed.
class ShredWizardTest : public ShredDialogTest {
protected:
    void SetUp() override {
        ShredDialogTest::SetUp();
        InstallShredderForms();
        // The lambda reads `answer` at the moment Browse is clicked, so a test can change it
        // between two clicks. An empty `answer` returns FALSE and leaves `folder` alone, as if the
        // user had chosen nothing.
        previousChooser_ = SetShredFolderChooser([this](CWnd*, std::string* folder) {
            if (answer.empty()) return FALSE;
            *folder = answer;
            return TRUE;
        });
        previousListener_ = hv::shell::SetChangeListener(
            [this](LONG event, const std::string& path) { notices.emplace_back(event, path); });
    }
    // Both hooks capture this fixture, so the former ones go back before it is destroyed. The base
    // class then stops the engine and releases the resources.
    void TearDown() override {
        SetShredFolderChooser(previousChooser_);
        hv::shell::SetChangeListener(previousListener_);
        ShredDialogTest::TearDown();
    }
    static CShredWizard* WizardOf(QWidget* w) {
        return dynamic_cast<CShredWizard*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
    }
    // Runs the wizard through the forms registry; `body` gets it on its welcome page.
    void RunWizard(const std::string& shot, const std::function<void(QWidget*, CShredWizard*)>& body) {
        // Checks inside the handler never run if the wizard doesn't open, and the test would then
        // pass without having tested anything. This flag turns that case into a failure.
        bool ran = false;
        // The handler has to be set up before RunShredderForm, which returns only once the wizard
        // is closed.
        uit::WhenModal(
            shot,
            [&](QWidget* w) {
                ran = true;
                CShredWizard* wizard = WizardOf(w);
                ASSERT_NE(wizard, nullptr);
                uit::SaveModalScreenshot(w);
                uit::ClickControl(w, ID_WIZNEXT);
                // The page indexes used throughout are 0 for the welcome page, 1 for the files
                // page and 2 for the finish page. `body` therefore starts on the files page.
                ASSERT_EQ(wizard->GetActiveIndex(), 1);
                body(w, wizard);
                // Ends the wizard when `body` leaves it open, for example after a cancelled
                // confirmation. A failed ASSERT inside `body` returns from `body` alone, so this
                // line still runs and the modal loop ends.
                if (w->isVisible()) wizard->EndDialog(IDCANCEL);
            },
            120000);
        RunShredderForm("CShredWizard", TRUE, TRUE, FALSE);
        EXPECT_TRUE(ran);
    }
    // Chooses a folder through Browse.
    static void ChooseFolder(CShredFilesPage& page) {
        // Sets both mode buttons explicitly and calls UpdateMode directly, so that the page is in
        // folder mode before Browse is clicked. `answer` must already hold the folder, because the
        // click asks the fixture's chooser.
        page.CheckDlgButton(IDC_SHRED_MODE_FOLDER, BST_CHECKED);
        page.CheckDlgButton(IDC_SHRED_MODE_FILES, BST_UNCHECKED);
        page.UpdateMode();
        uit::ClickControl(page.widget(), IDC_SHRED_BROWSE);
    }
    // Next with the confirmation answered; the number of confirmations seen.
    int NextConfirmed(QWidget* w, int answer_id, const std::string& shot = "") {
        // Stays 0 when Next is refused before any confirmation opens, which is how a test tells a
        // refusal from a cancelled confirmation.
        int asked = 0;
        // Without a name from the caller the handler gets a numbered one, "confirm_1", then
        // "confirm_2", so two unnamed confirmations in one test don't share a name. A picture is
        // saved here only when the caller gave a name.
        uit::WhenModal(
            shot.empty() ? "confirm_" + std::to_string(++confirmations_) : shot,
            [&](QWidget* confirm) {
                ++asked;
                if (!shot.empty()) uit::SaveModalScreenshot(confirm);
                uit::ClickControl(confirm, answer_id);
            },
            120000);
        uit::ClickControl(w, ID_WIZNEXT);
        // Lets events still queued after the click be handled before the caller looks at the
        // active page.
        uit::ProcessEvents(50);
        return asked;
    }
    // Reads the text from the control on the finish page, so the tests compare what the user is
    // shown and not an internal result.
    static std::string FinishText(CShredWizard* wizard) {
        CString s;
        wizard->m_pageFinish.GetDlgItemText(IDC_SHRED_TEXT2, s);
        return s;
    }

    std::string answer;
    // Event code and path of each change notice, in the order they arrived.
    std::vector<std::pair<LONG, std::string>> notices;
    int confirmations_ = 0;

private:
    ShredFolderChooser previousChooser_;
    hv::shell::ChangeListener previousListener_;
};

// One run over a tree that mixes ordinary files with awkward ones: a read-only file, links leading
// outside, a fifo and a very long path. Regular files must go, while the rest and anything outside
// the tree must stay.
TEST_F(ShredWizardTest, AFolderTreeEndToEnd) {
    const std::string root = dir + "/tree";
    const std::string outside = dir + "/outside";
    fs::create_directories(root + "/sub/deeper");
    fs::create_directories(root + "/empty");
    fs::create_directories(outside + "/folder");
    std::ofstream(root + "/a.txt") << std::string(5000, 'a');
    std::ofstream(root + "/sub/b.txt") << "b";
    std::ofstream(root + "/sub/deeper/c.txt") << "c";
    std::ofstream(root + "/ro.txt") << "read only";
    // Without write permission a plain open for writing fails for an ordinary user, yet this file
    // is expected to be shredded like the others.
    ASSERT_EQ(chmod((root + "/ro.txt").c_str(), 0444), 0);
    std::ofstream(outside + "/target.txt") << "keep me";
    std::ofstream(outside + "/folder/inside.txt") << "keep me too";
    // Both links lead out of the chosen tree. Following either one would destroy files the user
    // did not choose, so their targets are compared by content at the end.
    ASSERT_EQ(symlink((outside + "/target.txt").c_str(), (root + "/file-link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/folder").c_str(), (root + "/folder-link").c_str()), 0);
    // Opening a fifo that has nobody at the other end can block, so a run that treated it as a
    // file could hang here.
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
    // A path 400 bytes long.
    std::string deep = root + "/long";
    // Each round adds 31 bytes, a slash and 30 letters, so `deep` ends between 340 and 370 bytes
    // long. The file name fills the rest: with `deep` at 350 it gets 400 - 350 - 1 = 49 letters,
    // and 350 + 1 + 49 makes 400.
    while (deep.size() < 340)
        deep += "/" + std::string(30, 'd');
    fs::create_directories(deep);
    const std::string deepFile = deep + "/" + std::string(400 - deep.size() - 1, 'f');
    std::ofstream(deepFile) << "deep";
    ASSERT_EQ(deepFile.size(), 400u);

    answer = root;
    RunWizard("wizard_welcome", [&](QWidget* w, CShredWizard* wizard) {
        // The welcome texts begin at the page's margin beside the 164 pixels of the watermark.
        for (int id : {IDC_SHRED_TEXT1, IDC_SHRED_TEXT2, IDC_SHRED_TEXT3}) {
            CWnd* text = wizard->m_pageMain.GetDlgItem(id);
            ASSERT_NE(text, nullptr) << id;
            // mapTo gives the text's left edge in the wizard's own coordinates, so the offset of
            // the page inside the wizard is included. The edge must lie below 188.
            EXPECT_LT(text->widget()->mapTo(w, QPoint(0, 0)).x(), 164 + 24) << id;
        }
        CShredFilesPage& page = wizard->m_pageFiles;
        ChooseFolder(page);
        EXPECT_EQ(page.m_strShredFolder, root);
        hv::testing::SaveScreenshot(w, "wizard_folder_chosen");
        EXPECT_EQ(NextConfirmed(w, IDOK, "wizard_confirm"), 1);
        ASSERT_EQ(wizard->GetActiveIndex(), 2);
        hv::testing::SaveScreenshot(w, "wizard_finish_tree");
        const std::string text = FinishText(wizard);
        EXPECT_NE(text.find("The folder stays"), std::string::npos) << text;
        // The links and the fifo are passed over without being counted as failures, unlike the
        // names with backslashes in the next test.
        EXPECT_EQ(text.find("could not be shredded"), std::string::npos) << text;
        uit::ClickControl(w, ID_WIZFINISH);
    });
    for (const std::string& file :
         {root + "/a.txt", root + "/sub/b.txt", root + "/sub/deeper/c.txt", root + "/ro.txt", deepFile})
        EXPECT_FALSE(Exists(file)) << file;
    // The folders stay even where their last file was shredded, as in sub/deeper. Exists doesn't
    // follow links, so this checks the two links themselves and not their targets.
    for (const std::string& kept : {root + "/sub/deeper", root + "/empty", root + "/fifo",
                                    root + "/file-link", root + "/folder-link", deep})
        EXPECT_TRUE(Exists(kept)) << kept;
    // Comparing content also catches a target that was overwritten in place through its link,
    // which a check for existence would miss.
    EXPECT_EQ(ReadAll(outside + "/target.txt"), "keep me");
    EXPECT_EQ(ReadAll(outside + "/folder/inside.txt"), "keep me too");
    // Accepts a run without notices; if there are some, the first must name the chosen folder.
    EXPECT_TRUE(notices.empty() || notices[0].second == root);
}

// A backslash is an ordinary character in a Linux file name but a separator in a Windows path.
// Names holding one must not be turned into paths that lead somewhere else.
TEST_F(ShredWizardTest, PlantedNamesAreLeftAndReported) {
    const std::string parent = dir + "/parent";
    const std::string root = parent + "/chosen";
    fs::create_directories(root);
    fs::create_directories(parent + "/keep");
    std::ofstream(parent + "/keep/secret.txt") << "secret";
    std::ofstream(parent + "/x") << "x";
    // Read with backslashes as separators, this name goes from chosen/a up two levels to the
    // parent and down to keep/secret.txt, the file written above. In the same way "..\x" would
    // reach the parent's x, so both of those files serve as bait.
    std::ofstream(root + "/a\\..\\..\\keep\\secret.txt") << "planted 1";
    std::ofstream(root + "/a\\b") << "planted 2";
    std::ofstream(root + "/..\\x") << "planted 3";
    std::ofstream(root + "/plain.txt") << "plain";
    answer = root;
    RunWizard("wizard_planted", [&](QWidget* w, CShredWizard* wizard) {
        ChooseFolder(wizard->m_pageFiles);
        EXPECT_EQ(NextConfirmed(w, IDOK), 1);
        ASSERT_EQ(wizard->GetActiveIndex(), 2);
        hv::testing::SaveScreenshot(w, "wizard_finish_planted");
        const std::string text = FinishText(wizard);
        // Three of the four files in the folder carry a backslash; only plain.txt can be shredded.
        EXPECT_NE(text.find("3 item(s) could not be shredded"), std::string::npos) << text;
        EXPECT_NE(text.find("a\\b (the name cannot be handed to the shredder)"), std::string::npos) << text;
        uit::ClickControl(w, ID_WIZFINISH);
    });
    EXPECT_FALSE(Exists(root + "/plain.txt"));
    // The planted files keep their content too: they are reported, not partly overwritten.
    EXPECT_EQ(ReadAll(root + "/a\\..\\..\\keep\\secret.txt"), "planted 1");
    EXPECT_EQ(ReadAll(root + "/a\\b"), "planted 2");
    EXPECT_EQ(ReadAll(root + "/..\\x"), "planted 3");
    EXPECT_EQ(ReadAll(parent + "/keep/secret.txt"), "secret");
    EXPECT_EQ(ReadAll(parent + "/x"), "x");
}

// What is shredded is what the user chose: a folder that another took the place of between
// Browse and Next is refused with nothing touched and nothing offered for confirmation.
TEST_F(ShredWizardTest, AFolderReplacedAfterBrowseIsRefused) {
    const std::string root = dir + "/chosen";
    fs::create_directories(root);
    std::ofstream(root + "/a.txt") << "a";
    answer = root;
    // Declared outside the wizard's body so that the recorded request can still be read after the
    // wizard has closed.
    uit::FakeMessageBoxes boxes;
    RunWizard("wizard_folder_replaced", [&](QWidget* w, CShredWizard* wizard) {
        ChooseFolder(wizard->m_pageFiles);
        // The folder moved away after Browse and another made in its place.
        fs::rename(root, root + ".moved");
        // The path is the same as before, but the moved folder still exists, so this one must have
        // a different inode. Comparing paths alone could not tell the two apart.
        fs::create_directories(root);
        std::ofstream(root + "/other.txt") << "other";
        // No confirmation is expected. IDCANCEL is the answer should one appear after all, so that
        // a failing test does not go on to shred the folder.
        EXPECT_EQ(NextConfirmed(w, IDCANCEL), 0) << "the replaced folder was offered for shredding";
        EXPECT_EQ(wizard->GetActiveIndex(), 1);
        hv::testing::SaveScreenshot(w, "wizard_folder_replaced_refused");
    });
    ASSERT_EQ(boxes.requests.size(), 1u);
    EXPECT_NE(boxes.requests[0].text.find("is no longer the folder you chose"), std::string::npos)
        << boxes.requests[0].text;
    EXPECT_EQ(ReadAll(root + "/other.txt"), "other");
    EXPECT_EQ(ReadAll(root + ".moved/a.txt"), "a");
}

// What is shredded is what the user confirmed: a file replaced by another of the same name
// while the confirmation is open is left alone and reported; the others are shredded.
TEST_F(ShredWizardTest, AFileReplacedWhileTheConfirmationIsOpenIsLeftAlone) {
    const std::string root = dir + "/chosen";
    fs::create_directories(root);
    std::ofstream(root + "/a.txt") << "a";
    std::ofstream(root + "/b.txt") << "b";
    answer = root;
    RunWizard("wizard_file_replaced", [&](QWidget* w, CShredWizard* wizard) {
        ChooseFolder(wizard->m_pageFiles);
        // NextConfirmed can't be used here, because the swap has to happen after the confirmation
        // opens and before it is answered.
        uit::WhenModal(
            "wizard_file_replaced_confirm",
            [&](QWidget* confirm) {
                // Made before the old one goes, so that it cannot get the old one's inode.
                std::ofstream(root + "/a.new") << "replacement";
                // The rename puts the new file over the old one in a single step, so a.txt is
                // never missing; only its identity changes.
                fs::rename(root + "/a.new", root + "/a.txt");
                uit::ClickControl(confirm, IDOK);
            },
            120000);
        uit::ClickControl(w, ID_WIZNEXT);
        uit::ProcessEvents(50);
        // One file left alone doesn't hold the wizard back: it still reaches the finish page,
        // where the failure is counted.
        ASSERT_EQ(wizard->GetActiveIndex(), 2);
        const std::string text = FinishText(wizard);
        EXPECT_NE(text.find("1 item(s) could not be shredded"), std::string::npos) << text;
        hv::testing::SaveScreenshot(w, "wizard_file_replaced_finish");
        uit::ClickControl(w, ID_WIZFINISH);
    });
    EXPECT_EQ(ReadAll(root + "/a.txt"), "replacement");
    EXPECT_FALSE(Exists(root + "/b.txt"));
}

// Another user works in a shared folder while the wizard shreds it: between the wizard
// collecting the folder's files and the shredder acting on one, a middle folder is swapped
// for a link to a folder of the victim's, and a file for another of the same name. Nothing
// outside is touched, neither item is acted on, both are reported, the rest is shredded.
TEST_F(ShredWizardTest, FilesSwappedAfterTheyWereCollectedAreLeftAndReported) {
    const std::string root = dir + "/shared";
    const std::string docs = dir + "/docs";
    fs::create_directories(root + "/sub");
    fs::create_directories(docs);
    std::ofstream(docs + "/keep.txt") << "the victim's own";
    std::ofstream(root + "/sub/keep.txt") << "collected";
    std::ofstream(root + "/file.txt") << "collected";
    std::ofstream(root + "/zz-last.txt") << "collected";
    std::ofstream(dir + "/stranger.txt") << "swapped in";
    // The hook gets the path about to be acted on, which places each swap in the narrow gap after
    // collecting. Paths other than the two named here pass through unchanged.
    ShredSetBeforeActingHook([&](const std::string& path) {
        if (path == root + "/sub/keep.txt") {
            fs::rename(root + "/sub", root + "/sub.old");
            // From here on the collected path sub/keep.txt leads through the link to
            // docs/keep.txt, which exists under the same name. Acting on the path as text would
            // erase the victim's file.
            fs::create_directory_symlink(docs, root + "/sub");
        } else if (path == root + "/file.txt") {
            fs::rename(dir + "/stranger.txt", root + "/file.txt");
        }
    });
    answer = root;
    RunWizard("wizard_swapped", [&](QWidget* w, CShredWizard* wizard) {
        ChooseFolder(wizard->m_pageFiles);
        EXPECT_EQ(NextConfirmed(w, IDOK), 1);
        ASSERT_EQ(wizard->GetActiveIndex(), 2);
        const std::string text = FinishText(wizard);
        EXPECT_NE(text.find("2 item(s) could not be shredded"), std::string::npos) << text;
        uit::ClickControl(w, ID_WIZFINISH);
    });
    // The hook holds references to this test's local strings, so it must be cleared before the
    // test returns.
    ShredSetBeforeActingHook({});
    EXPECT_EQ(ReadAll(docs + "/keep.txt"), "the victim's own");
    EXPECT_EQ(ReadAll(root + "/file.txt"), "swapped in");
    // The collected file, now under sub.old, is untouched as well: the shredder neither follows
    // the swapped path nor goes looking for the moved file.
    EXPECT_EQ(ReadAll(root + "/sub.old/keep.txt"), "collected");
    // The two refused items don't stop the run for the remaining file.
    EXPECT_FALSE(Exists(root + "/zz-last.txt"));
}

// With no files inside there is nothing to overwrite, but the user is still asked once. Here the
// chosen folder itself goes, while in the tree test it stays.
TEST_F(ShredWizardTest, AnEmptyFolderIsConfirmedAndRemovedWithoutProgress) {
    const std::string root = dir + "/empty-one";
    fs::create_directories(root);
    answer = root;
    RunWizard("wizard_empty", [&](QWidget* w, CShredWizard* wizard) {
        ChooseFolder(wizard->m_pageFiles);
        EXPECT_EQ(NextConfirmed(w, IDOK), 1);
        ASSERT_EQ(wizard->GetActiveIndex(), 2);
        EXPECT_NE(FinishText(wizard).find("The folder was removed."), std::string::npos);
        uit::ClickControl(w, ID_WIZFINISH);
    });
    EXPECT_FALSE(Exists(root));
    // Exactly one notice is expected, the removal of the chosen folder, so that other programs
    // showing it can update.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].first, SHCNE_RMDIR);
    EXPECT_EQ(notices[0].second, root);
}

TEST_F(ShredWizardTest, CancelKeepsThePageAndNextAfterBackAsksAgain) {
    const std::string file = dir + "/one.txt";
    std::ofstream(file) << "one";
    RunWizard("wizard_cancel", [&](QWidget* w, CShredWizard* wizard) {
        CShredFilesPage& page = wizard->m_pageFiles;
        {
            // The fake lives only for this block, so the recorded refusal doesn't mix with the
            // steps that follow.
            uit::FakeMessageBoxes boxes;
            uit::ClickControl(w, ID_WIZNEXT); // nothing chosen
            ASSERT_EQ(boxes.requests.size(), 1u);
            EXPECT_EQ(boxes.requests[0].text, "Please select files you wish to shred");
        }
        // Fills the list directly, since choosing files through the dialog has a test of its own.
        page.m_arrFiles = {file};
        EXPECT_EQ(NextConfirmed(w, IDCANCEL), 1);
        EXPECT_EQ(wizard->GetActiveIndex(), 1);
        uit::ClickControl(w, ID_WIZBACK);
        EXPECT_EQ(wizard->GetActiveIndex(), 0);
        // Leads from the welcome page to the files page and asks nothing; the next click is the
        // one that must ask again, because an earlier cancelled answer is not remembered.
        uit::ClickControl(w, ID_WIZNEXT);
        EXPECT_EQ(NextConfirmed(w, IDCANCEL), 1);
        EXPECT_EQ(wizard->GetActiveIndex(), 1);
        // Neither cancelling nor going back and forth may lose the user's choice.
        EXPECT_EQ(page.m_arrFiles, (std::vector<std::string>{file}));
    });
    EXPECT_EQ(ReadAll(file), "one");
}

TEST_F(ShredWizardTest, FilesThroughTheSelectedFilesDialog) {
    const std::string a = dir + "/a.txt", b = dir + "/b.txt", kept = dir + "/kept.txt";
    std::ofstream(a) << "a";
    std::ofstream(b) << "b";
    std::ofstream(kept) << "kept";
    RunWizard("wizard_files", [&](QWidget* w, CShredWizard* wizard) {
        CShredFilesPage& page = wizard->m_pageFiles;
        EXPECT_EQ(page.m_strFilesText, "Multiple Selected Files");
        uit::WhenModal("wizard_selected_files", [&](QWidget* sel) {
            auto* dlg = dynamic_cast<CSelectedFilesDlg*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(sel)));
            ASSERT_NE(dlg, nullptr);
            // With an empty list there is nothing to accept, so OK stays disabled until paths are
            // added.
            EXPECT_FALSE(dlg->GetDlgItem(IDOK)->IsWindowEnabled());
            dlg->AddPaths({a, b});
            uit::SaveModalScreenshot(sel);
            uit::ClickControl(sel, IDOK);
        });
        uit::ClickControl(page.widget(), IDC_SHRED_CHOOSE_FILES);
        // The page takes over the paths in the order they were added.
        EXPECT_EQ(page.m_arrFiles, (std::vector<std::string>{a, b}));
        EXPECT_EQ(NextConfirmed(w, IDOK), 1);
        ASSERT_EQ(wizard->GetActiveIndex(), 2);
        EXPECT_EQ(FinishText(wizard), "Every selected file was shredded.");
        uit::ClickControl(w, ID_WIZFINISH);
    });
    EXPECT_FALSE(Exists(a));
    EXPECT_FALSE(Exists(b));
    EXPECT_EQ(ReadAll(kept), "kept");
}

// "Shred" from the file manager: the selection the desktop handed over fills the files page,
// and the confirmation asks once, saying what its answer erases.
TEST_F(ShredWizardTest, TheDesktopsSelectionFillsThePageAndIsConfirmedOnce) {
    const std::string a = dir + "/a.txt", b = dir + "/b.txt", kept = dir + "/kept.txt";
    std::ofstream(a) << "a";
    std::ofstream(b) << "b";
    std::ofstream(kept) << "kept";
    // Set before the wizard opens, because the page is expected to be filled already when the body
    // starts.
    hv::shell::SetDesktopSelection({a, b});
    RunWizard("wizard_desktop_selection", [&](QWidget* w, CShredWizard* wizard) {
        CShredFilesPage& page = wizard->m_pageFiles;
        EXPECT_EQ(page.m_arrFiles, (std::vector<std::string>{a, b}));
        // 0 is the files mode and 1 the folder mode, as the test with a desktop folder shows.
        EXPECT_EQ(page.m_nSource, 0);
        EXPECT_EQ(page.m_strFilesText, "2 selected files");
        // Kept outside the handler because the confirmation is gone by the time the texts are
        // compared.
        std::string prompt, item;
        uit::WhenModal(
            "wizard_desktop_confirm",
            [&](QWidget* confirm) {
                auto* dlg = CWnd::FromHandlePermanent(hv::ui::HwndOf(confirm));
                CString p, i;
                dlg->GetDlgItemText(IDC_SHRED_CONFIRM_PROMPT, p);
                dlg->GetDlgItemText(IDC_SHRED_CONFIRM_ITEM, i);
                prompt = p;
                item = i;
                uit::SaveModalScreenshot(confirm);
                uit::ClickControl(confirm, IDOK);
            },
            120000);
        uit::ClickControl(w, ID_WIZNEXT);
        uit::ProcessEvents(50);
        EXPECT_EQ(prompt, "Do you really want to shred the selected items?");
        EXPECT_EQ(item, "2 files will be erased beyond recovery.");
        EXPECT_EQ(prompt.find("confirm"), std::string::npos);
        ASSERT_EQ(wizard->GetActiveIndex(), 2);
        EXPECT_EQ(FinishText(wizard), "Every selected file was shredded.");
        uit::ClickControl(w, ID_WIZFINISH);
    });
    // The selection outlives the wizard, so it is emptied here to keep it from filling the files
    // page of a later test.
    hv::shell::SetDesktopSelection({});
    EXPECT_FALSE(Exists(a));
    EXPECT_FALSE(Exists(b));
    EXPECT_EQ(ReadAll(kept), "kept");
}

TEST_F(ShredWizardTest, TheDesktopsFoldersGoToTheFolderModeAloneOrAreLeftOutSaying) {
    const std::string folder = dir + "/tree", file = dir + "/c.txt";
    fs::create_directories(folder);
    std::ofstream(file) << "c";
    hv::shell::SetDesktopSelection({folder});
    RunWizard("wizard_desktop_folder", [&](QWidget*, CShredWizard* wizard) {
        CShredFilesPage& page = wizard->m_pageFiles;
        EXPECT_EQ(page.m_nSource, 1);
        EXPECT_EQ(page.m_strShredFolder, folder);
        // A folder among files is left out, and the user hears which.
        uit::FakeMessageBoxes boxes;
        // Calls the page directly with a mixed selection, which replaces the folder mode's single
        // folder with a list holding just the file.
        page.TakeDesktopSelection({file, folder});
        ASSERT_EQ(boxes.requests.size(), 1u);
        EXPECT_NE(boxes.requests[0].text.find(folder), std::string::npos) << boxes.requests[0].text;
        EXPECT_EQ(page.m_arrFiles, std::vector<std::string>{file});
    });
    hv::shell::SetDesktopSelection({});
    EXPECT_TRUE(Exists(file));
}

// Runs Browse over folders to be refused or accepted, in one wizard. A refusal shows one message
// and keeps the folder chosen before; an accepted folder replaces it silently.
TEST_F(ShredWizardTest, BrowseRefusalsAsOneTable) {
    const std::string previous = dir + "/previous";
    fs::create_directories(previous);
    // This folder and "etcetera" look like system folders by name but lie inside the test's own
    // folder. They catch a check that goes by a folder's name, or the beginning of it, and not by
    // its place from the root.
    fs::create_directories(dir + "/usr");
    fs::create_directories(dir + "/etcetera");
    // A harmless looking path that leads to /etc, so the refusal has to go by where the link
    // points.
    ASSERT_EQ(symlink("/etc", (dir + "/etc-link").c_str()), 0);
    // Gives drive A a mount directory, whose root is expected to be accepted although "/" is
    // refused as a whole drive.
    ASSERT_EQ(hv::files::RegisterDrive('A', hv::files::DriveRegistration{"", true}), ERROR_SUCCESS);
    const char* whole = "You can not shred this folder because it represents the whole drive.";
    const char* system =
        "You can not shred any folder in Windows System Area because it may contain critical files "
        "required by Operating System.";
    const char* windows =
        "You can not shred any folder in Windows Area because it may contain critical files "
        "required by Operating System.";
    struct Row {
        std::string folder;
        const char* refusal; // nullptr: accepted
    } rows[] = {
        {"/", whole},
        {hv::files::DriveMountDirectory('A'), nullptr},
        {"/etc", system},
        {"/usr/share/doc", system},
        {"/var/log", windows},
        {"/proc/self", windows},
        {dir + "/etc-link", system},
        {dir + "/usr", nullptr},
        {dir + "/etcetera", nullptr},
    };
    RunWizard("wizard_browse", [&](QWidget* w, CShredWizard* wizard) {
        CShredFilesPage& page = wizard->m_pageFiles;
        answer = previous;
        ChooseFolder(page);
        // Gives the first row, which is refused, a known folder to fall back to.
        ASSERT_EQ(page.m_strShredFolder, previous);
        for (const Row& row : rows) {
            // A new fake for each row, so the count of requests starts at zero again.
            uit::FakeMessageBoxes boxes;
            // Changes as rows are accepted: for "/" it is `previous`, but for "/etc" it is the
            // mount directory accepted one row earlier.
            const std::string before = page.m_strShredFolder;
            answer = row.folder;
            uit::ClickControl(page.widget(), IDC_SHRED_BROWSE);
            // Copies the controls into the members, so the checks below compare what the field
            // really shows.
            page.UpdateData(TRUE);
            if (row.refusal) {
                ASSERT_EQ(boxes.requests.size(), 1u) << row.folder;
                EXPECT_EQ(boxes.requests[0].text, row.refusal) << row.folder;
                EXPECT_EQ(page.m_strShredFolder, before) << row.folder;
            } else {
                EXPECT_TRUE(boxes.requests.empty()) << row.folder;
                EXPECT_EQ(page.m_strShredFolder, row.folder);
            }
        }
        // The field cannot be typed into; Next checks again before collecting.
        EXPECT_TRUE(page.GetDlgItem(IDC_SHRED_FOLDER)->GetStyle() & ES_READONLY);
        // Puts a forbidden folder into the member and, through UpdateData(FALSE), into the field,
        // getting past the check in Browse. Next must then refuse it by itself, stay on the page
        // and collect no files.
        page.m_strShredFolder = "/etc";
        page.UpdateData(FALSE);
        uit::FakeMessageBoxes boxes;
        uit::ClickControl(w, ID_WIZNEXT);
        EXPECT_EQ(wizard->GetActiveIndex(), 1);
        ASSERT_EQ(boxes.requests.size(), 1u);
        EXPECT_EQ(boxes.requests[0].text, system);
        EXPECT_TRUE(page.m_arrFiles.empty());
    });
    // The registration is not tied to the fixture, so it is taken back here.
    hv::files::UnregisterDrive('A');
}

// Opens the wizard by its form name through the application object, where the other tests call
// RunShredderForm directly.
TEST_F(ShredWizardTest, TheFormRunsThroughTheApplicationsRunForm) {
    CModuleApp app("Test");
    app.SetModuleFolder(state_.module_folder);
    int shown = 0;
    uit::WhenModal("wizard_runform", [&](QWidget* w) {
        ++shown;
        EXPECT_NE(WizardOf(w), nullptr);
        uit::ClickControl(w, ID_WIZNEXT);
        uit::ClickControl(w, ID_WIZBACK);
        // RunWizard's closing step is not in play here, so the handler must end the wizard itself
        // for RunForm to return.
        WizardOf(w)->EndDialog(IDCANCEL);
    });
    app.RunForm("CShredWizard", TRUE, TRUE, FALSE, nullptr, FALSE);
    EXPECT_EQ(shown, 1);
}

} // namespace
