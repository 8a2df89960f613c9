// The legacy disk profile's Dismount and Format as a user reaches them: the export opens the
// sheet, whose disk drives page dismounts a legacy drive through the older generation's
// dismount server and formats one through the host's device file, against one real kernel
// host process with both driver modules. The mount list is read back with sqlite3 from the
// user's hive, the reformatted container with fsck.fat and mtools on its decrypted image.
// The fixture first: the legacy core's utilities come before Qt.
#include "legacy/ui/tests/legacy_host_fixture.h"

#include "legacy/client/tests/legacy_decrypt.h"
#include "legacy/ui/disk_profile.h"
#include "platform/files/drives.h"
#include "platform/registry/registry.h"
#include "platform/testing/screenshots.h"
#include "platform/ui/hwnd.h"
#include "uiext/hv_uiext.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QWidget>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

namespace {
namespace uit = hv::ui::testing;
using namespace hv::legacy::testing;
using hv::legacy::CDiskProfileListPage;

// The Drive of every entry of the legacy mount list as the sqlite3 tool reads the user's hive,
// in the list's order.
std::vector<std::string> HiveDrives() {
    hv::registry::CloseHives();
    const char* sql = "SELECT replace(CAST(v.data AS TEXT), char(0), '') FROM vals v JOIN keys k ON v.key = k.id "
                      "JOIN keys p ON k.parent = p.id JOIN keys m ON p.parent = m.id "
                      "WHERE m.name = 'Mount' AND p.name = 'DriveList' AND v.name = 'Drive' "
                      "ORDER BY CAST(k.name AS INTEGER);";
    std::string out;
    if (hv::testing::RunCommand({"sqlite3", hv::registry::HivePath(HKEY_CURRENT_USER), sql}, &out) != 0)
        return {"error: " + out};
    std::vector<std::string> drives;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        drives.push_back(line);
    return drives;
}

std::vector<std::string> ListedLetters(CDiskProfileListPage& page) {
    std::vector<std::string> letters;
    for (int row = 0; row < page.m_List.GetItemCount(); ++row)
        letters.push_back(page.m_List.GetItemText(row, 0));
    return letters;
}

class LegacyProfileOnHost : public LegacyHostTest {
protected:
    void SetUp() override {
        LegacyHostTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!hv::testing::HaveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
        // The dismount servers made, counted on the way to the installed library.
        installed_locator_ = win32::SetComServerLocator({});
        win32::SetComServerLocator([this](REFCLSID clsid, std::string* library) {
            if (clsid == CLSID_LegacyDismountServer) ++dismount_servers_;
            return installed_locator_(clsid, library);
        });
        // Every box is pictured, once for each text, before it is answered.
        html_->on_box = [this](const std::string& text, QWidget* box) {
            if (boxes_pictured_.insert(text).second)
                hv::testing::SaveScreenshot(box, text.find('?') != std::string::npos ? "question" : "message");
        };
    }

    bool Mount(int drive, const std::string& path, const char* password) {
        CLegacyDriverClient client;
        client.m_bInteractive = 0;
        return client.OpenDriver() == 0 &&
               client.MountVolume(legacy_driver::DriveCode(drive, false), path, 0, password, FALSE);
    }

    // Opens the profile through its export, shows the mounted legacy volumes and runs `work` on
    // the disk drives page.
    void WithMountedList(const std::string& shot, const std::function<void(QWidget*, CDiskProfileListPage&)>& work) {
        bool shown = false;
        uit::WhenModal(
            shot,
            [&](QWidget* w) {
                auto* sheet = dynamic_cast<hv::legacy::CLegacyDiskProfileSheet*>(
                    CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
                ASSERT_NE(sheet, nullptr);
                shown = true;
                CDiskProfileListPage& page = sheet->m_Drives;
                QWidget* controls = hv::ui::WidgetOf(page.m_hWnd);
                EXPECT_TRUE(uit::ClickControl(controls, 1021));
                uit::ProcessEvents(50);
                uit::SaveModalScreenshot(w);
                work(w, page);
                uit::ClickControl(w, IDCANCEL);
            },
            120000);
        EXPECT_EQ(ShowHalvornProfile(), 1);
        EXPECT_TRUE(shown);
    }
    static void Select(CDiskProfileListPage& page, const std::string& letter) {
        for (int row = 0; row < page.m_List.GetItemCount(); ++row)
            if (page.m_List.GetItemText(row, 0) == letter)
                page.m_List.SetItemState(row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        uit::ProcessEvents(20);
    }
    static void Press(CDiskProfileListPage& page, int id) {
        EXPECT_TRUE(uit::ClickControl(hv::ui::WidgetOf(page.m_hWnd), id)) << id;
        uit::ProcessEvents(50);
    }

    win32::ComServerLocator installed_locator_;
    int dismount_servers_ = 0;
    std::set<std::string> boxes_pictured_;
};

// No keeps the drive; a dismount the server refuses (a file is open there) shows nothing more
// and leaves the list and the entries; Yes dismounts, empties the Drive of every entry of that
// letter, leaves the others and lists what is still mounted. The cache is wiped after every
// server made.
TEST_F(LegacyProfileOnHost, DismountAnsweredYesEmptiesTheEntriesOfItsLetterAndRefillsTheList) {
    const std::string container = NewContainer("profile.HVD", "profile pass");
    const std::string other = NewContainer("other.HVD", "other pass");
    Register(container, "N:\\");
    Register(other, "F:\\");
    Register(container, "N:\\");
    ASSERT_TRUE(Mount('N' - 'A', container, "profile pass")) << host_.Log();
    ASSERT_TRUE(Mount('F' - 'A', other, "other pass")) << host_.Log();
    const std::string n = hv::files::DriveMountDirectory('N');
    ASSERT_TRUE(IsMountPoint(n)) << host_.Log();
    const std::vector<std::string> both{"F:", "N:"};
    ASSERT_EQ(HiveDrives(), (std::vector<std::string>{"N:\\", "F:\\", "N:\\"}));

    std::vector<std::string> listed, after_no, after_refused, after_yes;
    int servers_after_no = -1, servers_after_refused = -1, wipes_after_no = -1, wipes_after_refused = -1;
    std::vector<std::string> drives_after_refused;
    size_t boxes_after_no = 0, boxes_after_refused = 0;
    WithMountedList("legacy profile on the host", [&](QWidget* w, CDiskProfileListPage& page) {
        listed = ListedLetters(page);
        Select(page, "N:");
        html_->answers = {"No"};
        Press(page, 2076);
        after_no = ListedLetters(page);
        servers_after_no = dismount_servers_;
        wipes_after_no = port_.wipes;
        boxes_after_no = html_->texts.size();

        {
            std::ofstream(n + "/HELD.TXT") << "held open";
            const int held = open((n + "/HELD.TXT").c_str(), O_RDONLY);
            ASSERT_GE(held, 0);
            html_->answers = {"Yes"};
            Press(page, 2076);
            close(held);
        }
        after_refused = ListedLetters(page);
        servers_after_refused = dismount_servers_;
        wipes_after_refused = port_.wipes;
        drives_after_refused = HiveDrives();
        boxes_after_refused = html_->texts.size();

        Select(page, "N:");
        html_->answers = {"Yes"};
        Press(page, 2076);
        after_yes = ListedLetters(page);
        hv::testing::SaveScreenshot(w, "legacy profile after the dismount");
    });
    EXPECT_EQ(listed, both);

    EXPECT_EQ(after_no, both);
    EXPECT_EQ(servers_after_no, 0) << "No makes no server";
    EXPECT_EQ(wipes_after_no, 0);
    EXPECT_EQ(boxes_after_no, 1u);

    EXPECT_EQ(after_refused, both);
    EXPECT_EQ(servers_after_refused, 1);
    EXPECT_EQ(wipes_after_refused, 1) << "the cache is wiped after the server was made";
    EXPECT_EQ(drives_after_refused, (std::vector<std::string>{"N:\\", "F:\\", "N:\\"}));
    EXPECT_EQ(boxes_after_refused, 2u) << "a refused dismount shows nothing";

    EXPECT_TRUE(Shown({"Do you wish to dismount this disk?", "Do you wish to dismount this disk?",
                       "Do you wish to dismount this disk?", "Disk dismounted successfully"}));
    EXPECT_EQ(dismount_servers_, 2);
    EXPECT_EQ(port_.wipes, 2);
    EXPECT_FALSE(IsMountPoint(n));
    EXPECT_TRUE(IsMountPoint(hv::files::DriveMountDirectory('F')));
    EXPECT_EQ(after_yes, std::vector<std::string>{"F:"}) << "the list is filled again";
    EXPECT_EQ(HiveDrives(), (std::vector<std::string>{"", "F:\\", ""}));
}

// Format on a mounted legacy drive's row opens the format dialog with "Halvorn" for its label
// and a full format; Start and Yes write an empty FAT through the host's device file, so the
// container still opens with its password and its decrypted image is a sound FAT labelled so,
// without the file that was there.
TEST_F(LegacyProfileOnHost, FormatWritesAFatThatFsckAcceptsThroughTheLegacySectors) {
    for (const char* tool : {"mkfs.fat", "fatlabel", "mdir"})
        if (!hv::testing::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string container = NewContainer("format.HVD", "format pass");
    ASSERT_TRUE(Mount('N' - 'A', container, "format pass")) << host_.Log();
    hv::files::DriveEntry entry;
    ASSERT_TRUE(hv::files::FindDrive('N', &entry));
    if (entry.device.empty() || !IsMountPoint(entry.directory))
        GTEST_SKIP() << "the host mounts no file system on the legacy drive here (FUSE or vfat missing): "
                     << host_.Log();
    EXPECT_TRUE(entry.registered);
    std::ofstream(entry.directory + "/OLD.TXT") << "old";

    // The format runs mkfs.fat: processes start for real here.
    const win32::ProcessLauncher recorded = win32::SetProcessLauncher({});
    std::string caption, label, status;
    bool quick = true, formatted = false;
    WithMountedList("legacy profile before the format", [&](QWidget*, CDiskProfileListPage& page) {
        Select(page, "N:");
        boxes_->Answer(IDYES); // the question before anything is erased
        uit::WhenModal(
            "legacy format dialog",
            [&](QWidget* d) {
                formatted = true;
                CWnd* dialog = CWnd::FromHandlePermanent(hv::ui::HwndOf(d));
                ASSERT_NE(dialog, nullptr);
                caption = d->windowTitle().toStdString();
                CString text;
                dialog->GetDlgItemText(1001, text);
                label = text;
                quick = dialog->IsDlgButtonChecked(1002) == BST_CHECKED;
                uit::SaveModalScreenshot(d);
                uit::ClickControl(d, IDOK); // returns when the format is done
                dialog->GetDlgItemText(1004, text);
                status = text;
                hv::testing::SaveScreenshot(d, "legacy format done");
                uit::ClickControl(d, IDCANCEL);
            },
            120000);
        Press(page, 2082);
    });
    win32::SetProcessLauncher(recorded);
    ASSERT_TRUE(formatted) << "no format dialog";
    EXPECT_EQ(caption, "Format N:");
    EXPECT_EQ(label, "Halvorn");
    EXPECT_FALSE(quick) << "the full format is asked for";
    EXPECT_EQ(status, "Format complete.") << host_.Log();
    ASSERT_EQ(boxes_->requests.size(), 1u);
    EXPECT_NE(boxes_->requests[0].text.find("erases every file on drive N:"), std::string::npos)
        << boxes_->requests[0].text;
    EXPECT_TRUE(IsMountPoint(entry.directory)) << "not mounted again: " << host_.Log();

    CLegacyDriverClient client;
    client.m_bInteractive = 0;
    DWORD error = 0;
    int result = 0;
    ASSERT_EQ(client.OpenDriver(), 0);
    ASSERT_TRUE(client.DismountDrive('N' - 'A', &error, &result)) << error << " " << result;
    const std::string image = dir_ + "/plain.img";
    ASSERT_TRUE(legacy_testing::DecryptLegacyContainer(container, "format pass", image))
        << "the container no longer opens with its password";
    std::string out;
    EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", image}, &out), 0) << out;
    ASSERT_EQ(hv::testing::RunCommand({"fatlabel", image}, &out), 0) << out;
    EXPECT_EQ(out, "HALVORN\n");
    ASSERT_EQ(hv::testing::RunCommand({"mdir", "-b", "-i", image, "::/"}, &out), 0) << out;
    EXPECT_EQ(out.find("OLD.TXT"), std::string::npos) << out;
}

} // namespace
