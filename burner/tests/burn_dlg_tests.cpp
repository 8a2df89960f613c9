// The main dialog and the option dialogs, driven on the offscreen platform.
#include "burner/burner_ids.h"
#include "burner/option_dialogs.h"
#include "burner/tests/test_support.h"
#include "platform/testing/screenshots.h"

#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QTreeWidget>

#include <cstring>
#include <functional>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace burner_testing;
using namespace hv::burn;
namespace uit = hv::ui::testing;

namespace {

// Lists the direct children in tree order; grandchildren are not visited, so a subfolder appears
// just by its name.
std::vector<std::string> Children(CBurnDlg& d, HTREEITEM parent) {
    std::vector<std::string> names;
    for (HTREEITEM c = d.m_Tree.GetChildItem(parent); c; c = d.m_Tree.GetNextSiblingItem(c))
        names.push_back(std::string(d.m_Tree.GetItemText(c)));
    return names;
}

// Compares names exactly, including case, among the direct children, and gives nullptr when there
// is no match. Callers that need the item assert on it before using it.
HTREEITEM Find(CBurnDlg& d, HTREEITEM parent, const std::string& name) {
    for (HTREEITEM c = d.m_Tree.GetChildItem(parent); c; c = d.m_Tree.GetNextSiblingItem(c))
        if (std::string(d.m_Tree.GetItemText(c)) == name) return c;
    return nullptr;
}

// Adds nothing to BurnerTest; it gives these tests a suite name of their own.
class BurnDialog : public BurnerTest {};

TEST_F(BurnDialog, OpensWithWritersOptionsAndAnEmptyDisc) {
    // The drives have to exist before the dialog opens, because the checks on the writer list
    // start from what it finds at that point.
    ASSERT_EQ(AddPseudoDrive(dir + "/one.iso"), BS_OK);
    ASSERT_EQ(AddPseudoDrive(dir + "/two.iso"), BS_OK);
    CBurnDlg dlg;
    // The checks run inside the dialog's lifetime. A failing ASSERT in this lambda leaves the
    // lambda, not the test function around it.
    RunDialog(dlg, "burner_main", [&](CBurnDlg& d) {
        EXPECT_EQ(d.GetWindowTextString(), "Burn QUOVAN Briefcase or Volumes to CD/DVD");
        // The two writers, then the entry that asks for an image file.
        ASSERT_EQ(d.m_cbDevice.GetCount(), 3);
        // Of the first entry only 18 characters are compared, the length of "Image file one.iso",
        // so text behind the name is left open.
        CString first, last;
        d.m_cbDevice.GetLBText(0, first);
        d.m_cbDevice.GetLBText(2, last);
        // An image file is named as one, without the toolkit's letter (no drive's letter).
        EXPECT_EQ(std::string(first).substr(0, 18), "Image file one.iso");
        EXPECT_EQ(std::string(last), "Image file... (writes the disc into a file)");
        EXPECT_EQ(d.m_cbDevice.GetCurSel(), 0);
        // The disc's root is selected: File and Folder add to it from the start.
        EXPECT_EQ(d.m_Tree.GetSelectedItem(), d.m_Tree.GetRootItem());
        // Set by the handler alone, so it stays false if the Folder button opens no dialog at all.
        bool browsed = false;
        // The handler is passed along with the action, because the action does not return until
        // the window it opens has been closed.
        OnNextModal(
            "burner_folder_at_start",
            [&](QWidget* w) {
                browsed = true;
                w->close();
            },
            [&] { d.OnAddFolder(); });
        EXPECT_TRUE(browsed) << "Folder did nothing";
        // The toolkit's defaults come back into the check values.
        EXPECT_EQ(d.m_bJoliet, 1);
        EXPECT_EQ(d.m_bFinalize, 0);
        EXPECT_EQ(d.m_bEject, 0);
        EXPECT_EQ(d.m_bBurnWithDialog, 1);
        EXPECT_EQ(d.IsDlgButtonChecked(IDC_BURN_WITH_DIALOG), 1u);
        // Starts from the leave values, so the label checked next must have been filled in by
        // GetOptions.
        BurnOptions o = LeaveOptions();
        GetOptions(&o);
        EXPECT_STREQ(o.volume_label, "QUOVAN");
        HTREEITEM root = d.m_Tree.GetRootItem();
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(std::string(d.m_Tree.GetItemText(root)), "QUOVAN");
        // Both start at -1, a value neither check accepts, so a call that fills in nothing is
        // noticed.
        int image = -1, selected = -1;
        d.m_Tree.GetItemImage(root, image, selected);
        EXPECT_EQ(image, 1);
        EXPECT_EQ(selected, 2);
        EXPECT_TRUE(d.GetDlgItem(IDC_BURN_DVD)->IsWindowEnabled());
        EXPECT_TRUE(d.GetDlgItem(IDC_SHOW_DVD_LIMITS)->IsWindowEnabled());
        EXPECT_FALSE(d.GetDlgItem(IDC_LOG)->IsWindowVisible());
        // The scale starts at the CD size although this writer can burn DVDs too.
        EXPECT_EQ(d.m_SizeRange.m_nMax, 750);
        // Choosing the second writer makes it current.
        d.m_cbDevice.SetCurSel(1);
        // SetCurSel sends no change notification, so the handler is called by hand, as a user's
        // choice would do.
        d.OnSelchangeDevice();
        uint32_t caps = 0;
        // Success of the call is what matters here; the capability bits themselves are not looked
        // at.
        EXPECT_EQ(GetDeviceCapabilities(&caps), BS_OK);
        EXPECT_TRUE(LogLines(d).empty());
    });
}

TEST_F(BurnDialog, CdOnlyWriterKeepsTheCdScale) {
    // The capability mask names just the two CD write abilities, which is what should disable both
    // DVD controls.
    ASSERT_EQ(AddPseudoDrive(dir + "/cd.iso", BS_CAP_WRITE_CDR | BS_CAP_WRITE_CDRW), BS_OK);
    CBurnDlg dlg;
    RunDialog(dlg, "burner_cd_only", [&](CBurnDlg& d) {
        EXPECT_FALSE(d.GetDlgItem(IDC_BURN_DVD)->IsWindowEnabled());
        EXPECT_FALSE(d.GetDlgItem(IDC_SHOW_DVD_LIMITS)->IsWindowEnabled());
        EXPECT_EQ(d.m_bShowDvdLimits, 0);
        EXPECT_EQ(d.m_SizeRange.m_nMax, 750);
    });
}

// No disc writer on the machine: the list offers the image file, and a burn says that no
// writer is chosen instead of doing nothing.
TEST_F(BurnDialog, NoWriterOffersTheImageFileAndABurnSaysSo) {
    CBurnDlg dlg;
    RunDialog(dlg, "burner_no_writer", [&](CBurnDlg& d) {
        // With no writer, the image entry is the only one and has index 0.
        ASSERT_EQ(d.m_cbDevice.GetCount(), 1);
        CString only;
        d.m_cbDevice.GetLBText(0, only);
        EXPECT_EQ(std::string(only), "Image file... (writes the disc into a file)");
        // The image entry is not preselected, as it is an action and not a writer.
        EXPECT_EQ(d.m_cbDevice.GetCurSel(), -1);
        EXPECT_FALSE(d.GetDlgItem(IDC_BURN_DVD)->IsWindowEnabled());
        // Erasing without a writer reports the toolkit's error in the log.
        d.OnEraseMedia();
        auto lines = LogLines(d);
        ASSERT_EQ(lines.size(), 1u);
        // The log line is made of a prefix and the toolkit's own error text, so a change to either
        // shows up here.
        EXPECT_EQ(lines[0], "error: No device is selected.");
        // Both burn buttons must give the same answer; std::function gives the two lambdas one
        // type, so that they fit into one list.
        for (const auto& burn : {std::function<void()>([&] { d.OnBurnToCD(); }), std::function<void()>([&] {
                                     d.OnBurnToDVD();
                                 })}) {
            // Made anew for each button, so the count of one message applies to each of them
            // separately.
            uit::FakeMessageBoxes boxes;
            burn();
            ASSERT_EQ(boxes.requests.size(), 1u);
            EXPECT_NE(boxes.requests[0].text.find("No disc writer"), std::string::npos) << boxes.requests[0].text;
        }
        // Choosing the image entry and cancelling its file dialog leaves no writer.
        OnNextModal("burner_image_cancelled", [](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); }, [&] {
            // Index 0 is the image entry, and choosing it opens the file dialog that the handler
            // rejects.
            d.m_cbDevice.SetCurSel(0);
            d.OnSelchangeDevice();
        });
        // Cancelling must put the selection back to none instead of leaving it on the image entry.
        EXPECT_EQ(d.m_cbDevice.GetCurSel(), -1);
        uint32_t caps = 0;
        // The toolkit has to agree with the list: no device was selected behind the dialog's back.
        EXPECT_NE(GetDeviceCapabilities(&caps), BS_OK);
    });
}

TEST_F(BurnDialog, CollectsFilesAndFoldersIntoTheTree) {
    ASSERT_EQ(AddPseudoDrive(dir + "/d.iso"), BS_OK);
    const std::string src = dir + "/src";
    std::filesystem::create_directories(src + "/Docs/inner");
    // The sizes all differ, so a total that misses a file or counts one twice does not match by
    // accident.
    WriteFile(src + "/Docs/a.txt", std::string(1000, 'a'));
    WriteFile(src + "/Docs/.hidden", std::string(24, 'h'));
    WriteFile(src + "/Docs/inner/b.bin", std::string(2048, 'b'));
    // The two names differ in case alone, so the test needs a file system that tells them apart.
    WriteFile(src + "/readme", std::string(100, 'r'));
    WriteFile(src + "/README", std::string(50, 'R'));
    CBurnDlg dlg;
    RunDialog(dlg, "burner_tree", [&](CBurnDlg& d) {
        HTREEITEM root = d.m_Tree.GetRootItem();
        d.AddFolderRecursive(src + "/Docs", root);
        HTREEITEM docs = Find(d, root, "Docs");
        ASSERT_NE(docs, nullptr);
        // Folders carry 0. Files carry their position in m_SourcePaths plus one, so 0 can never
        // mean a file.
        EXPECT_EQ(d.m_Tree.GetItemData(docs), 0u);
        // Hidden files are included, and the names come in sorted order.
        EXPECT_EQ(Children(d, docs), (std::vector<std::string>{".hidden", "a.txt", "inner"}));
        // 3072 bytes in all; the file in the inner folder counts although it is not a direct
        // child.
        EXPECT_EQ(d.m_dTotalSize, 1000 + 24 + 2048);
        // A folder of the same name adds nothing, not even files it has gained since.
        WriteFile(src + "/Docs/new.txt", "new");
        d.AddFolderRecursive(src + "/Docs", root);
        EXPECT_EQ(Children(d, root), (std::vector<std::string>{"Docs"}));
        // Had new.txt been picked up, its 3 bytes would make the total 3075.
        EXPECT_EQ(d.m_dTotalSize, 1000 + 24 + 2048);

        // Files: the name test is case-sensitive; the OnAddFile path through the dialog.
        d.m_Tree.SelectItem(root);
        // The first choice of readme adds it; the second, on the next line, must be ignored
        // because the name is already there.
        OnNextModal("burner_add_file", ChooseFile(src + "/readme"), [&] { d.OnAddFile(); });
        OnNextModal("burner_add_file_again", ChooseFile(src + "/readme"), [&] { d.OnAddFile(); });
        d.AddFileItem(src + "/README", root);
        // New files are appended, so the children stand in the order in which they were added.
        EXPECT_EQ(Children(d, root), (std::vector<std::string>{"Docs", "readme", "README"}));
        HTREEITEM readme = Find(d, root, "readme");
        EXPECT_EQ(d.m_Tree.GetItemData(readme), 4u); // after the three files of Docs
        // Three files of Docs, then readme and README. The repeated readme left no path behind.
        ASSERT_EQ(d.m_SourcePaths.size(), 5u);
        EXPECT_EQ(d.m_SourcePaths[4], src + "/README");
        EXPECT_EQ(d.m_dTotalSize, 1000 + 24 + 2048 + 100 + 50);

        d.ShowTotalSize();
        hv::testing::SaveScreenshot(d.widget(), "burner_tree_filled");
        // With a file selected, File and Folder do nothing (no dialog opens).
        d.m_Tree.SelectItem(readme);
        d.OnAddFile();
        d.OnAddFolder();
        // Root, Docs, its two files, inner with its one file, readme and README make 8 items.
        EXPECT_EQ(d.m_Tree.GetCount(), 8u);

        // The root cannot be deleted; a folder takes along what its files added, however
        // they changed since: the total comes back to exactly its former value.
        d.m_Tree.SelectItem(root);
        d.OnDeleteItem();
        EXPECT_EQ(d.m_Tree.GetCount(), 8u);
        // The three files are changed on disk so that their present sizes (400, 5000 and none) no
        // longer match what was added (1000, 24 and 2048).
        WriteFile(src + "/Docs/a.txt", std::string(400, 'a'));    // shrank since it was added
        WriteFile(src + "/Docs/.hidden", std::string(5000, 'h')); // grew
        std::filesystem::remove(src + "/Docs/inner/b.bin");       // went
        d.m_Tree.SelectItem(docs);
        d.OnDeleteItem();
        // 3222 less the recorded 3072 leaves 150. Subtracting the present sizes, 5400, would give
        // a negative total.
        EXPECT_EQ(d.m_dTotalSize, 100 + 50);
        EXPECT_EQ(d.m_Tree.GetSelectedItem(), root);
        // Removing paths would shift the later ones, and README's item data of 5 would no longer
        // lead to its path.
        EXPECT_EQ(d.m_SourcePaths.size(), 5u); // the list keeps every path ever added

        d.OnResetList();
        // The root item remains after a reset, so there is still something to add to.
        EXPECT_EQ(d.m_Tree.GetCount(), 1u);
        EXPECT_EQ(d.m_dTotalSize, 0);
        EXPECT_EQ(d.m_SizeRange.GetPos(), 0);
    });
}

// FIFOs, sockets and device nodes are no files for a disc: they are not listed.
TEST_F(BurnDialog, SpecialFilesAreLeftOut) {
    const std::string src = dir + "/special";
    std::filesystem::create_directories(src);
    // One ordinary file shows that the folder was really read; without it an empty result could
    // pass for the right one.
    WriteFile(src + "/plain.txt", "plain");
    ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0600), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = src + "/sock";
    // sun_path is a short fixed array and needs room for the terminating zero, so an equal length
    // is already too long. The test is skipped then, as the path depends on the machine.
    if (sock_path.size() >= sizeof addr.sun_path) GTEST_SKIP() << "the sandbox path is too long for a socket";
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
    // Binding is what creates the socket's entry in the folder.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    CBurnDlg dlg;
    RunDialog(dlg, "burner_special_files", [&](CBurnDlg& d) {
        HTREEITEM root = d.m_Tree.GetRootItem();
        d.AddFolderRecursive(src, root);
        HTREEITEM folder = Find(d, root, "special");
        ASSERT_NE(folder, nullptr);
        EXPECT_EQ(Children(d, folder), (std::vector<std::string>{"plain.txt"}));
        // The five bytes of "plain"; the FIFO and the socket add nothing to the total.
        EXPECT_EQ(d.m_dTotalSize, 5);
    });
    close(sock);
}

TEST_F(BurnDialog, CapacityBarFollowsTheTotalAndTheScale) {
    ASSERT_EQ(AddPseudoDrive(dir + "/d.iso"), BS_OK);
    CBurnDlg dlg;
    RunDialog(dlg, "burner_capacity_690", [&](CBurnDlg& d) {
        // The position follows the total even beyond the 750 scale, as 950 shows, but drops to a
        // fixed value once the total is too large: 960 gives 850 for CD and 4700 gives 4500 for
        // DVD. The same 960 passes unchanged on the DVD scale, so the cut depends on the chosen
        // scale.
        struct Case {
            bool dvd;
            double mb;
            int pos;
        } cases[] = {{false, 690, 690},  {false, 950, 950},  {false, 960, 850},
                     {true, 4600, 4600}, {true, 4700, 4500}, {true, 960, 960}};
        for (const auto& c : cases) {
            d.CheckDlgButton(IDC_SHOW_DVD_LIMITS, c.dvd ? BST_CHECKED : BST_UNCHECKED);
            // CheckDlgButton changes the box without a click, so the handler is called directly.
            // It comes before ShowTotalSize, which needs the new scale.
            d.OnShowDvdSizeLimits();
            EXPECT_EQ(d.m_SizeRange.m_nMax, c.dvd ? 4800 : 750);
            // The total is kept in bytes and set directly, which spares the test files of several
            // gigabytes.
            d.m_dTotalSize = c.mb * 1048576.0;
            d.ShowTotalSize();
            EXPECT_EQ(d.m_SizeRange.GetPos(), c.pos) << c.mb << (c.dvd ? " DVD" : " CD");
        }
        // Ends on 690 with the CD scale, the state that the name passed to RunDialog describes.
        d.CheckDlgButton(IDC_SHOW_DVD_LIMITS, BST_UNCHECKED);
        d.OnShowDvdSizeLimits();
        d.m_dTotalSize = 690 * 1048576.0;
        d.ShowTotalSize();
    });
}

TEST_F(BurnDialog, BurnWithDialogSetsTheWindowHeight) {
    ASSERT_EQ(AddPseudoDrive(dir + "/d.iso"), BS_OK);
    CBurnDlg dlg;
    RunDialog(dlg, "burner_height", [&](CBurnDlg& d) {
        // The width is compared with its value before the change, while the height is checked as a
        // fixed number.
        RECT before{};
        d.GetWindowRect(&before);
        d.CheckDlgButton(IDC_BURN_WITH_DIALOG, BST_UNCHECKED);
        d.OnBurnWithDialog();
        RECT r{};
        d.GetWindowRect(&r);
        // Unchecked makes the window 123 pixels taller than checked, 578 against 455.
        EXPECT_EQ(r.bottom - r.top, 578);
        EXPECT_EQ(r.right - r.left, before.right - before.left);
        EXPECT_EQ(d.m_bBurnWithDialog, 0);
        // Switching back proves that the height is set both ways and not just enlarged once.
        d.CheckDlgButton(IDC_BURN_WITH_DIALOG, BST_CHECKED);
        d.OnBurnWithDialog();
        d.GetWindowRect(&r);
        EXPECT_EQ(r.bottom - r.top, 455);
    });
}

TEST_F(BurnDialog, OptionCheckBoxesSetSingleToolkitBytes) {
    ASSERT_EQ(AddPseudoDrive(dir + "/d.iso"), BS_OK);
    CBurnDlg dlg;
    RunDialog(dlg, "burner_options", [&](CBurnDlg& d) {
        d.CheckDlgButton(IDC_EJECT, BST_CHECKED);
        d.OnEjectAfterBurn();
        d.CheckDlgButton(IDC_VERIFY, BST_CHECKED);
        d.OnVerify();
        // Joliet is on by default, so clearing it is the real change here; eject and finalize
        // start off and are switched on.
        d.CheckDlgButton(IDC_JOLIET, BST_UNCHECKED);
        d.OnJolietFileSystem();
        d.CheckDlgButton(IDC_FINALIZE, BST_CHECKED);
        d.OnFinalize();
        // Read back from the toolkit and not from the dialog's members, so the test fails if a
        // handler updates just its own flag.
        BurnOptions o = LeaveOptions();
        GetOptions(&o);
        EXPECT_EQ(o.eject, 1);
        EXPECT_EQ(o.verify, 1);
        EXPECT_EQ(o.joliet, 0);
        EXPECT_EQ(o.finalize, 1);
        // The label was not touched by the four handlers; a changed value here would mean one of
        // them overwrote more than its own option.
        EXPECT_STREQ(o.volume_label, "QUOVAN");
    });
}

// ---- option dialogs ----

TEST_F(BurnDialog, ExtendedHeaderKeepsShortTextsOutAndResets) {
    CBurnDlg dlg;
    RunDialog(dlg, "burner_ext_owner", [&](CBurnDlg& d) {
        // Gives one field a value beforehand, so that showing it and keeping it after the edit is
        // emptied can both be checked.
        std::snprintf(d.m_IsoHeader.publisher, sizeof d.m_IsoHeader.publisher, "OLD PUBLISHER");
        OnNextModal(
            "burner_ext_infos",
            [&](QWidget* w) {
                // Looks up the dialog object that belongs to the Qt window, which allows access to
                // the controls by id.
                CWnd* dlgwnd = CWnd::FromHandlePermanent(hv::ui::HwndOf(w));
                ASSERT_NE(dlgwnd, nullptr);
                CString shown;
                dlgwnd->GetDlgItemText(IDC_EXT_PUBLISHER, shown);
                EXPECT_EQ(std::string(shown), "OLD PUBLISHER");
                dlgwnd->GetDlgItemText(IDC_EXT_VOLUME_SET, shown);
                EXPECT_EQ(std::string(shown), ""); // BS_NDEF is not shown
                dlgwnd->SetDlgItemText(IDC_EXT_SYSTEM, "LINUX");
                dlgwnd->SetDlgItemText(IDC_EXT_PUBLISHER, "");    // emptied: the field stays
                dlgwnd->SetDlgItemText(IDC_EXT_APPLICATION, "X"); // one character: not stored
                dlgwnd->SetDlgItemText(IDC_EXT_COPYRIGHT, "COPY.TXT");
                // OK is clicked from within the handler; this closes the dialog and lets
                // OnExtendedHeader return.
                uit::ClickControl(w, IDOK);
            },
            [&] { d.OnExtendedHeader(); });
        EXPECT_STREQ(d.m_IsoHeader.system, "LINUX");
        EXPECT_STREQ(d.m_IsoHeader.publisher, "OLD PUBLISHER");
        // Still the leave marker, because a single character is below the two that OnOK asks for.
        EXPECT_STREQ(d.m_IsoHeader.application, "BS_NDEF");
        EXPECT_STREQ(d.m_IsoHeader.copyright_file, "COPY.TXT");
        OnNextModal(
            "burner_ext_infos_filled",
            [&](QWidget* w) {
                // The second opening shows what the first one stored: LINUX appears, while the
                // rejected application text is blank.
                CWnd* dlgwnd = CWnd::FromHandlePermanent(hv::ui::HwndOf(w));
                CString text;
                dlgwnd->GetDlgItemText(IDC_EXT_SYSTEM, text);
                EXPECT_EQ(std::string(text), "LINUX");
                dlgwnd->GetDlgItemText(IDC_EXT_APPLICATION, text);
                EXPECT_EQ(std::string(text), "");
                uit::ClickControl(w, IDC_RESET_FIELDS);
                dlgwnd->GetDlgItemText(IDC_EXT_SYSTEM, text);
                EXPECT_EQ(std::string(text), "");
                // Leaving with Cancel separates the effect of the reset from that of OK, which
                // would run the storing code.
                uit::ClickControl(w, IDCANCEL);
            },
            [&] { d.OnExtendedHeader(); });
        // Reset takes effect at once; "Abbrechen" does not undo it.
        for (const char* f : {d.m_IsoHeader.system, d.m_IsoHeader.publisher, d.m_IsoHeader.copyright_file})
            EXPECT_STREQ(f, "BS_NDEF");
    });
}

TEST_F(BurnDialog, BootOptionsParseAndReset) {
    CBurnDlg dlg;
    RunDialog(dlg, "burner_boot_owner", [&](CBurnDlg& d) {
        // The rows build on each other, as m_BootInfo is kept between them: the second expects the
        // "PELLORY" of the first. The last developer id is 32 characters long and is cut to 23.
        struct Case {
            const char* segment;
            const char* sectors;
            const char* developer;
            uint32_t want_segment;
            uint32_t want_sectors;
            const char* want_developer;
        } cases[] = {{"7C0", "4", "PELLORY", 0x07C0, 4, "PELLORY"},
                     {"xyz", "abc", "Z", 0, 0, "PELLORY"}, // one character is not stored
                     {"1000", "8", "A-VERY-LONG-DEVELOPER-IDENTIFIER", 0x1000, 8, "A-VERY-LONG-DEVELOPER-I"}};
        for (const auto& c : cases) {
            OnNextModal(
                "burner_boot_options",
                [&](QWidget* w) {
                    CWnd* b = CWnd::FromHandlePermanent(hv::ui::HwndOf(w));
                    ASSERT_NE(b, nullptr);
                    b->SetDlgItemText(IDC_BOOT_IMAGE, "/some/boot.img");
                    b->SetDlgItemText(IDC_BOOT_LOAD_SEGMENT, c.segment);
                    b->SetDlgItemText(IDC_BOOT_SECTORS, c.sectors);
                    b->SetDlgItemText(IDC_BOOT_DEVELOPER, c.developer);
                    // Indexes into the lists filled by OnInitDialog: 0 is "No Emulation" and 2 is
                    // "Mac". They are compared below as stored numbers.
                    static_cast<CComboBox*>(b->GetDlgItem(IDC_BOOT_EMULATION))->SetCurSel(0);
                    static_cast<CComboBox*>(b->GetDlgItem(IDC_BOOT_PLATFORM))->SetCurSel(2);
                    b->CheckDlgButton(IDC_BOOT_BOOTABLE, BST_CHECKED);
                    uit::ClickControl(w, IDOK);
                },
                [&] { d.OnBootOptions(); });
            // "7C0" is read in base 16 and "xyz" has no digits in that base, so it gives 0.
            EXPECT_EQ(d.m_BootInfo.load_segment, c.want_segment) << c.segment;
            EXPECT_EQ(d.m_BootInfo.sector_count, c.want_sectors) << c.sectors;
            EXPECT_STREQ(d.m_BootInfo.developer_id, c.want_developer);
            EXPECT_EQ(d.m_BootInfo.emulation, 0u);
            EXPECT_EQ(d.m_BootInfo.platform, 2u);
            EXPECT_EQ(d.m_BootInfo.bootable, 1);
            EXPECT_EQ(d.m_strBootImage, "/some/boot.img");
        }
        OnNextModal(
            "burner_boot_options_reset",
            [&](QWidget* w) {
                CWnd* b = CWnd::FromHandlePermanent(hv::ui::HwndOf(w));
                CString t;
                b->GetDlgItemText(IDC_BOOT_LOAD_SEGMENT, t);
                // The value left by the last row, 0x1000, printed without a prefix.
                EXPECT_EQ(std::string(t), "1000"); // shown as upper-case hexadecimal
                uit::ClickControl(w, IDC_RESET_FIELDS);
                b->GetDlgItemText(IDC_BOOT_LOAD_SEGMENT, t);
                // The default 0x07C0 loses its leading zero on display.
                EXPECT_EQ(std::string(t), "7C0");
                b->GetDlgItemText(IDC_BOOT_IMAGE, t);
                EXPECT_EQ(std::string(t), "");
                hv::testing::SaveScreenshot(w, "burner_boot_options_after_reset");
                // Cancel skips OnOK, so the values checked after the dialog closes can only come
                // from the reset itself.
                uit::ClickControl(w, IDCANCEL);
            },
            [&] { d.OnBootOptions(); });
        EXPECT_EQ(d.m_BootInfo.load_segment, 0x07C0u);
        EXPECT_EQ(d.m_BootInfo.emulation, 2u);
        // Reset puts the leave marker back into the id, although the dialog shows an empty edit.
        EXPECT_STREQ(d.m_BootInfo.developer_id, "BS_NDEF");
        EXPECT_TRUE(d.m_strBootImage.empty());
    });
}

} // namespace
