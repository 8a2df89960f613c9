// The mount wizard, the mount dialogs, the properties dialog and the disk profile sheet
// against the real driver in a kernel host process; containers are checked afterwards with
// fsck.fat and mtools on their decrypted image.
#include "components/driver_setup/driver_wizard.h"
#include "components/mount/mount_common.h"
#include "components/mount/mount_dialogs.h"
#include "components/mount/mount_wizard.h"
#include "components/profile/disk_profile_sheet.h"
#include "components/qpn_components.h"
#include "components/records/mount_records.h"
#include "components/testing/components_testing.h"
#include "components/tests/host_fixture.h"
#include "platform/files/drives.h"
#include "platform/files/locations.h"
#include "platform/kernel/install.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/registry/registry.h"
#include "platform/testing/another_user.h"
#include "platform/testing/sandbox.h"
#include "platform/ui/hwnd.h"
#include "volume/client/driver_client.h"
#include "volume/client/creation.h"
#include "volume/crypto.h"
#include "volume/client/driver_connection.h"
#include "volume/header.h"
#include "volume/random_pool.h"
#include "volume/testing/container_image.h"
#include "platform/services/services.h"
#include "platform/win32/device_io.h"
#include "volume/protocol.h"
#include "volume/client/ui/volume_ui.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHeaderView>
#include <QTreeWidget>
#include <QDateTime>
#include <QDialog>
#include <QElapsedTimer>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextLayout>
#include <QThread>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>
#include <fstream>
#include <iterator>
#include <set>
#include <tuple>

namespace {
using hv::components::testing::ComponentsTest;
namespace uit = hv::ui::testing;

// Answers every HTML message box shown while it lives ("result:OK" unless told otherwise)
// and keeps its text.
class HtmlBoxes {
public:
    // A message box blocks its caller in a nested event loop, so the answer has to come from a
    // timer that keeps firing inside that loop. Every 10 ms it looks at the active modal window
    // and takes it for a message box when it has a QTextBrowser child; other dialogs are left
    // alone.
    HtmlBoxes() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            auto* browser = modal ? modal->findChild<QTextBrowser*>() : nullptr;
            // (A new box may reuse an old one's address: the mark is on the widget.)
            if (!browser || !modal->isVisible() || modal->property("hvBoxAnswered").toBool()) return;
            // The mark is set before the link is clicked, so a tick that still finds this box on
            // the screen neither records its text twice nor uses up a second answer.
            modal->setProperty("hvBoxAnswered", true);
            texts.push_back(browser->toPlainText().toStdString());
            std::string answer = "result:OK";
            // Only a box that offers a "result:Yes" link takes an answer from the queue. With the
            // queue empty even such a box gets "result:OK", so a test that expects a question must
            // fill answers first.
            if (!answers.empty() && browser->toHtml().contains("result:Yes")) {
                answer = answers.front();
                answers.pop_front();
            }
            uit::ClickHtmlLink(modal, answer);
        });
        timer_.start();
    }
    // Searches every text gathered since this object was made, by substring. A box from an earlier
    // step still counts, so a repeated message has to be counted in texts instead.
    bool Saw(const std::string& text) const {
        for (const std::string& t : texts)
            if (t.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> texts;
    std::deque<std::string> answers; // for Yes/No boxes

private:
    QTimer timer_;
};

using uit::WaitFor;

// The same bits serve as the new state and as the mask, so the row becomes selected and focused
// together and its other state bits stay as they were.
void SelectRow(CListCtrl& list, int row) {
    list.SetItemState(row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
}

class MountOnHost : public hv::components::testing::OnKernelHost<ComponentsTest> {
protected:
    // A skip or fatal failure in the base SetUp only returns from that function, so it is asked
    // for here before going on. The sleeper installed afterwards does nothing, which takes the
    // wizard's pauses out of the tests.
    void SetUp() override {
        OnKernelHost::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        previous_sleeper_ = hv::components::SetWizardSleeper([](int) {});
    }
    void TearDown() override {
        hv::components::SetWizardSleeper(previous_sleeper_);
        OnKernelHost::TearDown();
    }
    // Makes a FAT container of mb megabytes: 4 << 20 is 4194304 bytes. The cast to int64_t comes
    // before the shift, so sizes of 2048 MB and more do not overflow an int. The check is an
    // EXPECT because ASSERT cannot be used in a function that returns a value; a failed creation
    // is reported and the path is still answered.
    std::string NewContainer(const std::string& name, const char* password = "password", int mb = 4) {
        VolumeCreationParams p;
        p.containerPath = dir_ + "/" + name;
        p.size = static_cast<int64_t>(mb) << 20;
        p.password = password;
        p.algorithmId = 1;
        p.fileSystem = FILESYS_FAT;
        EXPECT_EQ(CreateVolume(&p), 0);
        return p.containerPath;
    }
    // Loads the stored list before adding, so earlier entries survive the Save and the list keeps
    // the order of the calls. The entry has no Drive yet; RecordedDrives answers "" for it until a
    // mount fills it in.
    void Register(const std::string& path) {
        MountListSettings s;
        COptionRecord::InitKey(s, HKEY_CURRENT_USER, MOUNT_LIST_KEY);
        s.Load();
        CMountEntry e;
        e.FileName = path;
        s.m_List.Add(e);
        ASSERT_EQ(s.Save(), 0);
    }
    // Reads the list afresh from the registry on each call, so it shows what the dialogs saved.
    // The answers are in list order and look like "D:\", with a backslash, where Mounted answers
    // "D:".
    std::vector<std::string> RecordedDrives() {
        MountListSettings s;
        COptionRecord::InitKey(s, HKEY_CURRENT_USER, MOUNT_LIST_KEY);
        s.Load();
        std::vector<std::string> out;
        for (int i = 0; i < s.m_List.GetCount(); ++i)
            out.push_back(s.m_List.GetAt(i).Drive);
        return out;
    }
    // Asks the driver and not the stored list, so the two can be checked against each other after
    // a mount or dismount. With nothing mounted the answer is empty.
    DriveTextList Mounted() {
        CDriverClient client;
        DriveTextList letters, paths;
        DriveValueList values;
        client.GetMountedDrives(letters, values, paths);
        return letters;
    }
    // Runs the mount wizard made by name; `inside` drives it while it is open.
    void RunMountWizard(const std::string& shot, const std::function<void(CDiskMountWizard&)>& inside) {
        hv::components::ExportScope scope;
        CFormsObjectProvider provider;
        // CreateForm hands over a raw pointer. The unique_ptr below takes ownership of it, and
        // wizard is only a typed view of the same object that must not outlive sheet.
        CBaseSheet* made = nullptr;
        ASSERT_TRUE(provider.CreateForm("CDiskMountWizard", nullptr, &made));
        std::unique_ptr<CBaseSheet> sheet(made);
        auto* wizard = dynamic_cast<CDiskMountWizard*>(made);
        ASSERT_NE(wizard, nullptr);
        sheet->m_bEmbedded = FALSE;
        // The callback runs only if the wizard really opens. Without this flag a wizard that never
        // appeared would skip every check in `inside` and the test would pass.
        bool ran = false;
        uit::WhenModal(
            shot,
            [&](QWidget*) {
                ran = true;
                inside(*wizard);
                // An ASSERT that fails in `inside` returns from that lambda only and leaves the
                // wizard open; ending it here lets DoModal return. A wizard whose worker is still
                // running is left alone, as it refuses to close then.
                if (wizard->m_hWnd && !wizard->m_Finish.IsWorking()) wizard->EndDialog(IDCANCEL);
            },
            60000);
        sheet->DoModal();
        EXPECT_TRUE(ran);
    }
    // Presses Next and handles events for 20 ms, so that GetActiveIndex afterwards answers for the
    // page the wizard settled on. A refused Next leaves the index where it was.
    static void Next(CDiskMountWizard& w) {
        w.PressButton(PSBTN_NEXT);
        uit::ProcessEvents(20);
    }
    static void Shot(CWnd& w) { uit::SaveModalScreenshot(hv::ui::WidgetOf(w.m_hWnd)); }
    // A picture of the window under its own name (one window, several states).
    static void Shot(CWnd& w, const char* name) {
        QWidget* widget = hv::ui::WidgetOf(w.m_hWnd);
        // The window's own screenshot name is kept and put back, so a later Shot without a name is
        // not saved under this state's name. The events are handled before the picture is taken so
        // that pending repainting is in it.
        const QVariant kept = widget->property("hvScreenshotName");
        widget->setProperty("hvScreenshotName", name);
        uit::ProcessEvents(20);
        uit::SaveModalScreenshot(widget);
        widget->setProperty("hvScreenshotName", kept);
    }

    hv::components::WizardSleeper previous_sleeper_;
};

TEST_F(MountOnHost, MainRoadMountWriteDismountThenCheckTheContainer) {
    for (const char* tool : {"fsck.fat", "mtype"})
        if (!hv::testing::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    // The road has three parts: mount through the wizard and write a file through the drive's
    // directory, dismount through the wizard, then decrypt the container and look for the same
    // bytes with tools that know nothing of this program. The driver, the stored list and the file
    // system are each asked on their own.
    const std::string container = NewContainer("road.hvd");
    Register(container);
    HtmlBoxes boxes;
    char letter = 0;
    // Short pauses, so that the finish page is seen at work.
    hv::components::SetWizardSleeper([](int ms) { QThread::msleep(static_cast<unsigned long>(ms / 10)); });
    RunMountWizard("mount wizard mounting", [&](CDiskMountWizard& w) {
        Shot(w, "mount wizard welcome");
        Next(w); // welcome -> options (mount)
        EXPECT_EQ(w.GetActiveIndex(), 1);
        Shot(w, "mount wizard options");
        Next(w);
        ASSERT_EQ(w.GetActiveIndex(), 2);
        w.m_File.SetDlgItemText(1031, container.c_str());
        Shot(w, "mount wizard file");
        Next(w);
        ASSERT_EQ(w.GetActiveIndex(), 3);
        // "password" has exactly 8 characters, the shortest passphrase the page accepts.
        w.m_Pass.SetDlgItemText(1218, "password");
        w.m_Pass.CheckDlgButton(2039, BST_CHECKED);
        Shot(w, "mount wizard passphrase");
        Next(w);
        ASSERT_EQ(w.GetActiveIndex(), 4);
        ASSERT_GT(w.m_List.m_List.GetItemCount(), 0);
        // Never A:, B: or C: among the free letters.
        for (int i = 0; i < w.m_List.m_List.GetItemCount(); ++i) {
            const std::string text = w.m_List.m_List.GetItemText(i, 0);
            EXPECT_TRUE(text != "A:" && text != "B:" && text != "C:") << text;
        }
        SelectRow(w.m_List.m_List, 0);
        // The letter is taken from the value behind row 0, the row selected above, and not parsed
        // from the row's text. The rest of the test uses it to find the drive.
        letter = DriveItemLetter(w.m_List.m_Values[0]);
        Shot(w, "mount wizard drive list");
        Next(w);
        ASSERT_EQ(w.GetActiveIndex(), 5);
        // The worker may have finished before this is first looked at, so either state will do;
        // the checks for the working state are made only if it is still seen at work.
        EXPECT_TRUE(WaitFor([&] { return w.m_Finish.IsWorking() || w.m_Finish.HasWorked(); }));
        // The worker refuses Cancel and close while it runs.
        if (w.m_Finish.IsWorking()) {
            Shot(w, "mount wizard at work");
            // Sent as the Cancel button would send it. The window must still be there afterwards,
            // with Finish disabled, because closing it now would pull the page from under its
            // worker.
            w.SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            EXPECT_TRUE(hv::ui::WidgetOf(w.m_hWnd) && hv::ui::WidgetOf(w.m_hWnd)->isVisible());
            EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(w.m_hWnd, ID_WIZFINISH)));
        }
        ASSERT_TRUE(WaitFor([&] { return w.m_Finish.HasWorked(); }));
        uit::ProcessEvents(50);
        Shot(w);
        w.PressButton(PSBTN_FINISH);
    });
    // letter is still 0 when the callback gave up before the drive page; going on would build
    // paths and names from a null character.
    ASSERT_NE(letter, 0);
    EXPECT_EQ(Mounted(), DriveTextList{std::string(1, letter) + ":"});
    EXPECT_EQ(RecordedDrives(), std::vector<std::string>{std::string(1, letter) + ":\\"});
    // The mount must not leave the password in the cache, where a later mount could use it without
    // asking.
    EXPECT_EQ(IsPasswordCacheEmpty(), 1);
    ASSERT_FALSE(opened_.empty());
    // The last folder opened is the new drive's own directory, so finishing the wizard showed the
    // user the mounted disk.
    EXPECT_EQ(opened_.back(), hv::files::DriveDirectory(letter));

    const std::string text = "written on the drive the wizard mounted\n";
    {
        // The stream lives in its own block so that the file is flushed and closed before the
        // wizard is asked to dismount the drive it lies on.
        std::ofstream out(hv::files::DriveDirectory(letter) + "/WIZARD.TXT", std::ios::binary);
        out << text;
    }

    RunMountWizard("mount wizard dismounting", [&](CDiskMountWizard& w) {
        Next(w);
        // CheckDlgButton changes just the control it names, so the mount choice (2018) has to be
        // cleared by hand when the dismount choice (2023) is set; otherwise both would be checked.
        w.m_Options.CheckDlgButton(2018, BST_UNCHECKED);
        w.m_Options.CheckDlgButton(2023, BST_CHECKED);
        Next(w);
        // Dismounting needs neither file nor passphrase, so Next goes from page 1 straight to page
        // 4. There the list already shows the mounted drives, with the container's path in column
        // 2.
        ASSERT_EQ(w.GetActiveIndex(), 4);
        EXPECT_EQ(w.m_List.IsDlgButtonChecked(1021), static_cast<UINT>(BST_CHECKED));
        ASSERT_EQ(w.m_List.m_List.GetItemCount(), 1);
        EXPECT_EQ(w.m_List.m_List.GetItemText(0, 2), container);
        SelectRow(w.m_List.m_List, 0);
        Shot(w);
        Next(w);
        ASSERT_TRUE(WaitFor([&] { return w.m_Finish.HasWorked(); }));
        w.PressButton(PSBTN_FINISH);
    });
    EXPECT_TRUE(Mounted().empty());
    // The entry stays in the list and only its drive is cleared: one element holding "", not an
    // empty vector.
    EXPECT_EQ(RecordedDrives(), std::vector<std::string>{""});

    // Done after the dismount, when the volume is no longer in use and what was written through
    // the drive has reached the container.
    const std::vector<uint8_t> image = hv::volume::testing::DecryptContainer(container, "password");
    ASSERT_FALSE(image.empty());
    const std::string plain = dir_ + "/plain.img";
    std::ofstream(plain, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    std::string output;
    // With -n fsck.fat only looks and writes nothing; status 0 means that it found no errors in
    // the file system.
    EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", plain}, &output), 0) << output;
    // The FAT's own dirty mark that a FUSE file system may leave: mtools reads on anyway.
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    const int typed = hv::testing::RunCommand({"mtype", "-i", plain, "::/WIZARD.TXT"}, &output);
    // The variable is removed before the ASSERT, so a failing mtype does not leave it set for the
    // tests that follow in this process.
    unsetenv("MTOOLS_SKIP_CHECK");
    ASSERT_EQ(typed, 0) << output;
    EXPECT_EQ(output, text);
}

TEST_F(MountOnHost, MountWizardRefusals) {
    HtmlBoxes boxes;
    // One wizard goes through all the refusals. Each has the same pattern: Next on a page with
    // something missing, the page index unchanged, and a box saying why; then the input is
    // corrected and the walk goes on.
    RunMountWizard("mount wizard dismount with nothing mounted", [&](CDiskMountWizard& w) {
        Next(w);
        w.m_Options.CheckDlgButton(2018, BST_UNCHECKED);
        w.m_Options.CheckDlgButton(2023, BST_CHECKED);
        Next(w);
        ASSERT_EQ(w.GetActiveIndex(), 4);
        // No row can be selected because nothing is mounted, so this Next has no drive to work on
        // and must stay on page 4.
        Next(w);
        EXPECT_EQ(w.GetActiveIndex(), 4);
        EXPECT_TRUE(boxes.Saw("No Halvorn drives are mounted. Please select a mounted drive to dismount"));
        // Back goes to the options page in dismount mode.
        w.PressButton(PSBTN_BACK);
        uit::ProcessEvents(20);
        EXPECT_EQ(w.GetActiveIndex(), 1);
        // Both choices are set again, this time back to mounting, so the next page is the file
        // page, number 2, and not the drive list.
        w.m_Options.CheckDlgButton(2023, BST_UNCHECKED);
        w.m_Options.CheckDlgButton(2018, BST_CHECKED);
        Next(w);
        Next(w); // empty file
        EXPECT_EQ(w.GetActiveIndex(), 2);
        EXPECT_TRUE(boxes.Saw("Please select a virtual disk file"));
        // The device choice, clicked as a user does, is the one the page goes by.
        uit::ClickControl(hv::ui::WidgetOf(w.m_File.m_hWnd), 2012);
        Next(w);
        EXPECT_EQ(w.GetActiveIndex(), 2);
        EXPECT_TRUE(boxes.Saw("Please select a device or a partition"));
        uit::ClickControl(hv::ui::WidgetOf(w.m_File.m_hWnd), 1076);
        // The page asks only that a file is named, not that it exists: this path leads nowhere and
        // still gets to the passphrase page.
        w.m_File.SetDlgItemText(1031, "/nowhere/disk.hvd");
        Next(w);
        ASSERT_EQ(w.GetActiveIndex(), 3);
        // Seven characters, one fewer than the minimum.
        w.m_Pass.SetDlgItemText(1218, "1234567");
        Next(w);
        EXPECT_EQ(w.GetActiveIndex(), 3);
        EXPECT_TRUE(boxes.Saw("Minimum passphrase length is 8 characters. Please re-enter."));
        // A refused passphrase must not stay in the field; the user starts again from an empty
        // one.
        CString left;
        w.m_Pass.GetDlgItemText(1218, left);
        EXPECT_EQ(left, "");
        // 65 bytes, one more than the longest passphrase allowed, so this tests the upper limit at
        // its edge.
        w.m_Pass.SetDlgItemText(1218, std::string(65, 'p').c_str());
        Next(w);
        EXPECT_EQ(w.GetActiveIndex(), 3);
        EXPECT_TRUE(boxes.Saw("longer than 64 bytes"));
        Shot(w);
    });
}

// The letter of another user's volume (its record his alone) is no drive of this user's, but
// it stays taken: the wizard's list of free letters never offers it. As root the wizard looks
// at the files as nobody (65534) while the volume is user 4242's; as anybody else, a record
// he cannot read stands for the other user's.
TEST_F(MountOnHost, AnotherUsersLetterIsNotOfferedAsFree) {
    // The letter comes as an index counted from A: 3 stands for D:, the first one that may be
    // offered, as A: to C: are kept out.
    const int taken = FirstFreeDriveLetter();
    ASSERT_GE(taken, 3);
    const char letter = static_cast<char>('A' + taken);
    ASSERT_TRUE(hv::testing::RegisterAnotherUsersDrive(letter, 4242, "/dev/other-users-volume"));
    std::vector<std::string> offered;
    bool seen_as_another = false;
    RunMountWizard("mount wizard free letters beside another user's volume", [&](CDiskMountWizard& w) {
        Next(w);
        Next(w);
        // The file is never opened in this test; the path and password serve only to get past
        // their pages to the drive list.
        w.m_File.SetDlgItemText(1031, "/nowhere/disk.hvd");
        Next(w);
        w.m_Pass.SetDlgItemText(1218, "password");
        Next(w);
        ASSERT_EQ(w.GetActiveIndex(), 4);
        {
            // The other identity lasts to the end of this block, so the list must be filled again
            // inside it. The rows filled when the page opened were made under the test's own
            // identity and would prove nothing.
            hv::testing::FilesSeenAs as_viewer(65534, 65534);
            const std::string root = std::string(1, letter) + ":\\";
            // Checks the premise under the same identity: the drive is not found for this viewer
            // and its type is unknown. Without this the test could pass although the volume was an
            // ordinary drive of the user's, which is a different case.
            seen_as_another = !hv::files::FindDrive(letter, nullptr) && GetDriveType(root.c_str()) == DRIVE_UNKNOWN;
            w.m_List.SendMessage(WM_COMMAND, MAKEWPARAM(1010, BN_CLICKED), 0); // "free letters"
            uit::ProcessEvents(20);
            for (int i = 0; i < w.m_List.m_List.GetItemCount(); ++i)
                offered.push_back(w.m_List.m_List.GetItemText(i, 0));
        }
        Shot(w);
    });
    EXPECT_TRUE(seen_as_another) << "the wizard saw the volume as a drive of its user's";
    // An empty list would also not contain the letter, so there must be some offers before its
    // absence means anything.
    ASSERT_FALSE(offered.empty());
    EXPECT_EQ(std::count(offered.begin(), offered.end(), std::string(1, letter) + ":"), 0) << letter;
    // The record was made by this test and not by a mount, so no dismount would remove it; taking
    // it out frees the letter for later tests.
    EXPECT_EQ(hv::files::UnregisterDrive(letter), ERROR_SUCCESS);
}

TEST_F(MountOnHost, FastMountPresetAndChosenDriveAndRefusals) {
    const std::string container = NewContainer("fast.hvd");
    HtmlBoxes boxes;
    const int free_letter = FirstFreeDriveLetter();
    {
        // Preset drive: the combo is disabled and the disk mounts there.
        hv::components::ExportScope scope;
        // WhenModal is set up before the call that opens the dialog, because QuickMountEx does not
        // return until the dialog has closed. The same order is needed for the other dialogs here.
        uit::WhenModal(
            "fast mount preset drive",
            [&](QWidget* w) {
                auto* dialog = dynamic_cast<CFastMountDlg*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
                ASSERT_NE(dialog, nullptr);
                EXPECT_FALSE(dialog->m_Drives.IsWindowEnabled());
                // OK is pressed three times, with nothing, with a file, and with a file and
                // password. The first two must leave the dialog open with a message, which is why
                // the same dialog can be filled in further; the third mounts.
                uit::ClickControl(w, IDOK);
                EXPECT_TRUE(boxes.Saw("Please select a virtual disk file"));
                dialog->SetDlgItemText(1031, container.c_str());
                uit::ClickControl(w, IDOK);
                EXPECT_TRUE(boxes.Saw("Please enter password"));
                dialog->SetDlgItemText(1218, "password");
                uit::SaveModalScreenshot(w);
                uit::ClickControl(w, IDOK);
            },
            30000);
        // The export takes a drive item value, not the bare index: index 3 becomes the letter 'D'
        // and then its item value. A result of 1 is success.
        EXPECT_EQ(QuickMountEx(MakeDriveItemValue(static_cast<char>('A' + free_letter), false)), 1);
    }
    EXPECT_EQ(Mounted(), DriveTextList{std::string(1, static_cast<char>('A' + free_letter)) + ":"});

    // Properties of the mounted volume, row by row, against the driver's record.
    {
        hv::components::ExportScope scope;
        CVolumeProperties properties(nullptr);
        // Here the drive is the index counted from A, unlike the item value that QuickMountEx
        // takes.
        properties.m_nDrive = free_letter;
        uit::WhenModal("volume properties", [&](QWidget* w) {
            uit::SaveModalScreenshot(w);
            uit::ClickControl(w, IDOK);
        });
        properties.DoModal();
        const auto& rows = properties.Rows();
        ASSERT_EQ(rows.size(), 12u);
        EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"Volume Location", container}));
        // The volume is 512 bytes smaller than its container, which begins with a 512-byte header:
        // 4194304 - 512 = 4193792 bytes.
        EXPECT_EQ(rows[1].second, std::to_string((4 << 20) - 512) + " bytes");
        EXPECT_EQ(rows[2].second, "Normal");
        EXPECT_EQ(rows[3].second, "Read-Write");
        EXPECT_EQ(rows[4].second, "AES");
        EXPECT_EQ(rows[5].second, "256 bits");
        EXPECT_EQ(rows[6].second, "128 bits");
        EXPECT_EQ(rows[7].second, "CBC");
        EXPECT_EQ(rows[8].second, "HMAC-SHA-1");
        EXPECT_EQ(rows[9].second, "2000");
        EXPECT_NE(rows[11].second.find(" (0 days ago)"), std::string::npos) << rows[11].second;
    }
    // A drive with nothing mounted: the error, no rows.
    {
        hv::components::ExportScope scope;
        CVolumeProperties properties(nullptr);
        // The letter after the mounted one has no volume behind it.
        properties.m_nDrive = free_letter + 1;
        uit::WhenModal("volume properties failing", [&](QWidget* w) { uit::ClickControl(w, IDOK); });
        // The count is taken before the dialog runs and compared afterwards, as the recorder
        // already holds the requests of earlier steps. What matters is that at least one more
        // came.
        const size_t shown = boxes_->requests.size();
        properties.DoModal();
        EXPECT_TRUE(properties.Rows().empty());
        EXPECT_GT(boxes_->requests.size(), shown);
    }
}

// An inner-CBC cascade with the RIPEMD-160 PRF, mounted on the host: the rows against what the
// volume core reads from its header, the creation date as `date` prints the moment it was made.
TEST_F(MountOnHost, PropertiesOfAnInnerCbcCascade) {
    VolumeCreationParams p;
    p.containerPath = dir_ + "/cascade.hvd";
    p.size = 4 << 20;
    p.password = "password";
    p.algorithmId = 8;
    p.prfId = 2;
    p.fileSystem = FILESYS_FAT;
    // The clock is read on both sides of CreateVolume, so the creation time in the header lies
    // between the two readings whatever second it fell in.
    const long long before = time(nullptr);
    ASSERT_EQ(CreateVolume(&p), 0);
    const long long after = time(nullptr);
    std::vector<uint8_t> header(512);
    {
        std::ifstream in(p.containerPath, std::ios::binary);
        ASSERT_TRUE(in.read(reinterpret_cast<char*>(header.data()), 512));
    }
    KeyDataPtr key;
    // Opens the header with the volume core directly, apart from the driver and the dialog. It
    // confirms that the container really has the chosen cascade and PRF, and gives the iteration
    // count that row 9 is compared with.
    ASSERT_EQ(ReadVolumeHeader(header.data(), nullptr, "password", OutKeyData(key)), 0);
    EXPECT_EQ(key->algorithmId, 8);
    EXPECT_EQ(key->prfId, 2);

    const int letter = FirstFreeDriveLetter();
    {
        CDriverClient client;
        // MountAndOpen answers 1 for success, unlike CreateVolume and ReadVolumeHeader, which
        // answer 0.
        ASSERT_EQ(client.MountAndOpen(MakeDriveItemValue(static_cast<char>('A' + letter), false),
                                      p.containerPath, 0, "password", FALSE, nullptr, 0, 0),
                  1);
    }
    hv::components::ExportScope scope;
    CVolumeProperties properties(nullptr);
    properties.m_nDrive = letter;
    uit::WhenModal("volume properties of a cascade", [&](QWidget* w) {
        uit::SaveModalScreenshot(w);
        uit::ClickControl(w, IDOK);
    });
    properties.DoModal();
    const auto& rows = properties.Rows();
    ASSERT_EQ(rows.size(), 12u);
    EXPECT_EQ(rows[0].second, p.containerPath);
    EXPECT_EQ(rows[4].second, "AES-Blowfish-Serpent");
    // The key sizes of the three ciphers are added up, 256 for AES, 448 for Blowfish and 256 for
    // Serpent, which makes 960. The block sizes in the next row are listed one by one, in the
    // order of the names.
    EXPECT_EQ(rows[5].second, "960 bits");
    EXPECT_EQ(rows[6].second, "128/64/128 bits");
    EXPECT_EQ(rows[7].second, "Inner-CBC");
    EXPECT_EQ(rows[8].second, "HMAC-RIPEMD-160");
    EXPECT_EQ(rows[9].second, std::to_string(key->iterations));
    // The moment of creation lies between the two clock readings: one of their seconds, as
    // `date` prints it in this zone and the user's short formats.
    std::set<std::string> shown;
    // Usually this makes one or two rounds. Should the clock read 100 before and 101 after, both
    // seconds are formatted and either is accepted; the set merges them when the short format
    // shows no difference.
    for (long long t = before; t <= after; ++t) {
        std::string wall;
        // The conversion to local time is left to the date command, so an error in the program's
        // own time arithmetic is not repeated in the expected text.
        ASSERT_EQ(
            hv::testing::RunCommand({"date", "-d", "@" + std::to_string(t), "+%Y-%m-%d %H:%M:%S"}, &wall), 0);
        const QDateTime local =
            QDateTime::fromString(QString::fromStdString(wall).trimmed(), "yyyy-MM-dd HH:mm:ss");
        const QLocale locale = QLocale::system();
        shown.insert((locale.toString(local.date(), QLocale::ShortFormat) + " " +
                      locale.toString(local.time(), QLocale::ShortFormat))
                         .toStdString());
    }
    EXPECT_EQ(shown.count(rows[10].second), 1u) << rows[10].second;
    EXPECT_NE(rows[11].second.find(" (0 days ago)"), std::string::npos) << rows[11].second;
    CDriverClient client;
    // The volume is dismounted first, while the driver can still be reached, and the connection is
    // dropped after that.
    client.DismountAll(nullptr, TRUE);
    DisconnectDriver();
}

TEST_F(MountOnHost, SimpleMountChosenDriveAndUnreachableDriver) {
    const std::string container = NewContainer("simple.hvd");
    HtmlBoxes boxes;
    {
        hv::components::ExportScope scope;
        uit::WhenModal(
            "simple mount",
            [&](QWidget* w) {
                auto* dialog = dynamic_cast<SimpleMountDialog*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
                ASSERT_NE(dialog, nullptr);
                // With kChooseDrive the list of drives is open to the user and must offer
                // something, in contrast to the preset drive of the fast mount dialog.
                EXPECT_TRUE(dialog->m_Drives.IsWindowEnabled());
                EXPECT_GT(dialog->m_Drives.GetCount(), 0);
                dialog->SetDlgItemText(1031, container.c_str());
                uit::ClickControl(w, IDOK);
                EXPECT_TRUE(boxes.Saw("Please enter password"));
                dialog->SetDlgItemText(1218, "password");
                uit::SaveModalScreenshot(w);
                uit::ClickControl(w, IDOK);
            },
            30000);
        EXPECT_EQ(SimpleMount(0, kChooseDrive), 1);
    }
    ASSERT_EQ(Mounted().size(), 1u);
    {
        // The disk is dismounted while the real driver still answers; once the port below is
        // exchanged no dismount would get through.
        CDriverClient client;
        client.DismountAll(nullptr, TRUE);
    }
    // With the driver out of reach, the dialog says so and stays open.
    struct UnreachablePort : DriverClientPort {
        // Fails as an absent device would: a result other than 0, with the reason in the last
        // error. The remaining calls fail in the same way, so code that goes on without a
        // connection gets nothing either.
        int Connect() override {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return 1;
        }
        HANDLE SharedHandle() override { return INVALID_HANDLE_VALUE; }
        void Disconnect() override {}
        HANDLE Open() override { return INVALID_HANDLE_VALUE; }
        void Close(HANDLE) override {}
        BOOL Control(HANDLE, DWORD, void*, DWORD, DWORD*) override {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    } unreachable;
    // The connection made by the earlier steps is dropped first, through the port that opened it.
    // Left open, it could serve the dialog and the new port's Connect would not be tried.
    DisconnectDriver();
    DriverClientPort* previous_port = SetDriverClientPort(&unreachable);
    {
        hv::components::ExportScope scope;
        bool still_open = false;
        uit::WhenModal(
            "simple mount without driver",
            [&](QWidget* w) {
                auto* dialog = dynamic_cast<SimpleMountDialog*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
                ASSERT_NE(dialog, nullptr);
                dialog->SetDlgItemText(1031, container.c_str());
                dialog->SetDlgItemText(1218, "password");
                uit::ClickControl(w, IDOK);
                // Read straight after the click and before the test itself closes the dialog, as
                // later it would be hidden in either case.
                still_open = w->isVisible();
                if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
            },
            30000);
        SimpleMount(0, static_cast<int>(MakeDriveItemValue('M', false)));
        EXPECT_TRUE(still_open);
        EXPECT_TRUE(boxes.Saw("Halvorn has failed to communicate with Halvorn Driver Services"));
    }
    // unreachable is a local object, so the former port must be back in place before this function
    // returns.
    SetDriverClientPort(previous_port);
}

TEST_F(MountOnHost, QuickMountDialogDropsAMountedDisk) {
    const std::string a = NewContainer("qa.hvd"), b = NewContainer("qb.hvd");
    // Another container whose name differs only in case is another disk.
    const std::string other_case = NewContainer("QA.hvd");
    // The order of registration is the order of the entries: qa.hvd is 0, qb.hvd is 1 and QA.hvd
    // is 2. The checks below count on it.
    Register(a);
    Register(b);
    Register(other_case);
    HtmlBoxes boxes;
    hv::components::ExportScope scope;
    CQuickMountDlg dialog(nullptr);
    uit::WhenModal(
        "quick mount dialog",
        [&](QWidget* w) {
            EXPECT_EQ(dialog.m_Disks.GetCount(), 3);
            uit::ClickControl(w, 1042);
            EXPECT_TRUE(boxes.Saw("Please enter password"));
            dialog.m_Disks.SetCurSel(0);
            dialog.SetDlgItemText(1218, "password");
            // The drive's text is read before mounting, because the letter is no longer free
            // afterwards and the list may have changed.
            CString drive;
            dialog.m_Drives.GetLBText(0, drive);
            uit::ClickControl(w, 1042);
            // Mounted: it stays open and no longer offers that disk.
            EXPECT_TRUE(w->isVisible());
            EXPECT_EQ(dialog.m_Disks.GetCount(), 2);
            CString left;
            // With the first disk gone the second moves up to index 0.
            dialog.m_Disks.GetLBText(0, left);
            EXPECT_EQ(left, b);
            // Only entry 0 got a drive. Entry 2, the same name in capitals, must still be empty;
            // comparing paths without regard to case would have marked it too, and taken it out of
            // the list above.
            EXPECT_EQ(RecordedDrives()[0], drive + "\\");
            EXPECT_EQ(RecordedDrives()[2], "");
            uit::SaveModalScreenshot(w);
            uit::ClickControl(w, IDCANCEL);
        },
        30000);
    dialog.DoModal();
}

TEST_F(MountOnHost, MountedDisksPageRowsButtonsAndDismount) {
    const std::string container = NewContainer("page.hvd");
    const int drive = FirstFreeDriveLetter();
    {
        // Mounted through the client and not through a dialog, so the page has to learn of the
        // volume from the driver.
        CDriverClient client;
        ASSERT_EQ(client.MountAndOpen(MakeDriveItemValue(static_cast<char>('A' + drive), false), container, 0,
                                      "password", FALSE, nullptr, 0, 0),
                  1);
    }
    HtmlBoxes boxes;
    hv::components::ExportScope scope;
    CFormsObjectProvider provider;
    CBaseSheet* made = nullptr;
    ASSERT_TRUE(provider.CreateForm("CDiskProfileSheet", nullptr, &made));
    std::unique_ptr<CBaseSheet> sheet(made);
    auto* profile = dynamic_cast<CDiskProfileSheet*>(made);
    ASSERT_NE(profile, nullptr);
    profile->m_bEmbedded = FALSE;
    // The sheet then has this one page, so the page count is 1 and it is the page that opens.
    profile->AddDiskDrivesPageOnly();
    uit::WhenModal(
        "disk drives page",
        [&](QWidget* w) {
            CDiskExplorerPage& page = profile->m_Explorer;
            EXPECT_EQ(profile->GetPageCount(), 1);
            // One row per mounted letter and per free letter from D:.
            const int rows = page.m_List.GetItemCount();
            ASSERT_GT(rows, 1);
            // Finds the row of the mounted letter by its text, and the first row that is not it as
            // the free one. With one volume mounted every other row is a free letter.
            int mounted_row = -1, free_row = -1;
            for (int i = 0; i < rows; ++i) {
                if (page.m_List.GetItemText(i, 0) == std::string(1, static_cast<char>('A' + drive)) + ":")
                    mounted_row = i;
                else if (free_row < 0)
                    free_row = i;
                EXPECT_GE(page.m_List.GetItemText(i, 0)[0], 'D');
            }
            ASSERT_GE(mounted_row, 0);
            // RowState answers the drive's index for a mounted row, 3 for D: for instance, and 255
            // for a free one.
            EXPECT_EQ(page.RowState(mounted_row), drive);
            EXPECT_EQ(page.RowState(free_row), 255);
            // Mount and Dismount exclude each other: a free letter can only be mounted, and a
            // mounted one dismounted or shown. Both kinds of row are selected in turn, so the
            // buttons must follow the selection in either direction.
            page.SelectRow(free_row);
            EXPECT_TRUE(page.m_Mount.IsWindowEnabled());
            EXPECT_FALSE(page.m_Dismount.IsWindowEnabled());
            EXPECT_FALSE(page.m_Properties.IsWindowEnabled());
            page.SelectRow(mounted_row);
            EXPECT_FALSE(page.m_Mount.IsWindowEnabled());
            EXPECT_TRUE(page.m_Dismount.IsWindowEnabled());
            EXPECT_TRUE(page.m_Properties.IsWindowEnabled());
            uit::SaveModalScreenshot(w);
            // Properties, as the page's button opens them: the rows name the volume, and
            // every name and value shows whole (the location may be longer than the list).
            bool properties_shown = false;
            // Set up while the page's own dialog is still open; the click on the button further
            // down opens the second window inside the first and returns when this callback has
            // closed it.
            uit::WhenModal("volume properties from the disk drives page", [&](QWidget* p) {
                properties_shown = true;
                auto* properties = dynamic_cast<CVolumeProperties*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(p)));
                ASSERT_NE(properties, nullptr);
                QTreeWidget* list = properties->m_List.tree();
                ASSERT_NE(list, nullptr);
                ASSERT_EQ(list->topLevelItemCount(), 12);
                EXPECT_EQ(list->topLevelItem(0)->text(0).toStdString(), "Volume Location");
                EXPECT_EQ(list->topLevelItem(0)->text(1).toStdString(), container);
                EXPECT_EQ(list->topLevelItem(4)->text(0).toStdString(), "Encryption Algorithm");
                EXPECT_EQ(list->topLevelItem(4)->text(1).toStdString(), "AES");
                EXPECT_EQ(list->topLevelItem(11)->text(0).toStdString(), "Password Changed");
                const QFontMetrics fm(list->font());
                const QHeaderView* header = list->header();
                // The second column has to begin inside the visible part of the list; otherwise
                // its texts could fit their column and still be out of sight.
                EXPECT_LT(header->sectionPosition(1), list->viewport()->width()) << "the values lie past the list";
                for (int r = 0; r < list->topLevelItemCount(); ++r)
                    for (int c = 0; c < 2; ++c) {
                        if (r == 0 && c == 1) continue;
                        const QString text = list->topLevelItem(r)->text(c);
                        // The text's width and 8 pixels for the cell's margins must fit the
                        // column. A text 100 pixels wide needs a column of at least 108.
                        EXPECT_LE(fm.horizontalAdvance(text) + 8, header->sectionSize(c))
                            << "\"" << text.toStdString() << "\" is cut";
                    }
                uit::SaveModalScreenshot(p);
                uit::ClickControl(p, IDOK);
            });
            // The real button is clicked, so the way from the button to the window is tested along
            // with the window.
            auto* properties_button = qobject_cast<QAbstractButton*>(page.m_Properties.widget());
            ASSERT_NE(properties_button, nullptr);
            properties_button->click();
            EXPECT_TRUE(properties_shown);
            // The same call is made twice with different answers: after No the volume is still
            // mounted, after Yes it is gone. Each answer is queued just before the question it
            // belongs to.
            boxes.answers = {"result:No"};
            page.Dismount();
            EXPECT_EQ(Mounted().size(), 1u);
            boxes.answers = {"result:Yes"};
            page.Dismount();
            EXPECT_TRUE(Mounted().empty());
            // The list is filled again after the dismount and the selection must stay on the same
            // row, whose letter is free now.
            EXPECT_EQ(page.m_nSelected, mounted_row);
            page.OpenDriveC();
            // C: stands for the root of the file system.
            EXPECT_EQ(opened_.back(), "/");
            profile->EndDialog(IDCANCEL);
        },
        30000);
    profile->DoModal();
    EXPECT_TRUE(boxes.Saw("Do you want to dismount this disk?"));
}

// ---- without a kernel host ---------------------------------------------------------------------------

class ProfileSheetTest : public ComponentsTest {};

TEST_F(ProfileSheetTest, ThreeAssembliesPolicyLockAndCancel) {
    HtmlBoxes boxes;
    // The whole sheet: three pages without a Smartcards maker, four with one.
    std::string title;
    int pages = 0;
    uit::WhenModal(
        "profile sheet",
        [&](QWidget* w) {
            title = w->windowTitle().toStdString();
            auto* sheet = dynamic_cast<CDiskProfileSheet*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
            ASSERT_NE(sheet, nullptr);
            pages = sheet->GetPageCount();
            uit::SaveModalScreenshot(w);
            w->setProperty("hvScreenshotName", "profile sheet information page");
            sheet->SetActivePage(1);
            sheet->UpdateBanner();
            uit::ProcessEvents(20);
            // Defaults without an Options key.
            EXPECT_EQ(sheet->m_Options.IsDlgButtonChecked(1084), static_cast<UINT>(BST_CHECKED));
            EXPECT_EQ(sheet->m_Options.IsDlgButtonChecked(1082), static_cast<UINT>(BST_CHECKED));
            CString folder;
            sheet->m_Options.GetDlgItemText(1032, folder);
            EXPECT_EQ(folder, hv::components::App().m_strVirtualDiskFolder);
            // Changed here and then given up with Cancel. The record loaded after the sheet has
            // closed shows whether the change got out.
            sheet->m_Options.SetDlgItemText(1032, "/changed");
            sheet->SetActivePage(2);
            sheet->UpdateBanner();
            uit::ProcessEvents(20);
            CString info;
            sheet->m_Info.GetDlgItemText(2093, info);
            EXPECT_NE(info.find("Halvorn Secure Hard Disk Driver Services 2.0.1"), std::string::npos);
            // Each line, its tab included, on one row: a wrapped one would go on at the margin.
            auto* edit = qobject_cast<QPlainTextEdit*>(sheet->m_Info.GetDlgItem(2093)->widget());
            ASSERT_NE(edit, nullptr);
            uit::ProcessEvents(20);
            for (QTextBlock block = edit->document()->begin(); block.isValid(); block = block.next())
                EXPECT_EQ(block.layout()->lineCount(), 1)
                    << "\"" << block.text().toStdString() << "\" needs "
                    << QFontMetrics(edit->font()).horizontalAdvance(block.text()) << " px (tab "
                    << edit->tabStopDistance() << ") of " << edit->viewport()->width();
            uit::SaveModalScreenshot(w);
            uit::ClickControl(w, IDCANCEL);
        },
        30000);
    EXPECT_EQ(ShowNewHalvornProfile(), 1);
    EXPECT_EQ(title, "Halvorn Profile");
    // The certificates library's start gave it the Smartcards page.
    EXPECT_EQ(pages, 4);
    // Loaded anew after Cancel: the folder is the record's default and not "/changed", so nothing
    // was written.
    DiskOptionsRecord options;
    options.Load();
    EXPECT_EQ(options.m_strFolder, "C:\\");

    // Without a maker of that page the sheet has its three own.
    const SmartcardsPageFactory previous = SetSmartcardsPageFactory(nullptr);
    uit::WhenModal(
        "profile sheet without smartcards",
        [&](QWidget* w) {
            auto* sheet = dynamic_cast<CDiskProfileSheet*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
            // A sheet that is not of the expected type counts as 0 pages, and the comparison with
            // 3 below then fails.
            pages = sheet ? sheet->GetPageCount() : 0;
            uit::ClickControl(w, IDCANCEL);
        },
        30000);
    ShowNewHalvornProfile();
    EXPECT_EQ(pages, 3);
    SetSmartcardsPageFactory(previous);

    // The policy key without "HalvornProfile" locks the options page.
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Pellory\\Halvorn\\SecurityPolicy", 0, nullptr, 0,
                       KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        GTEST_SKIP() << "the machine hive cannot be written here";
    // The key is closed with no value in it. Its mere existence puts the policy in force, and what
    // it does not grant is locked.
    RegCloseKey(key);
    bool locked = false;
    uit::WhenModal(
        "profile sheet locked options",
        [&](QWidget* w) {
            auto* sheet = dynamic_cast<CDiskProfileSheet*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
            ASSERT_NE(sheet, nullptr);
            sheet->SetActivePage(1);
            sheet->UpdateBanner();
            uit::ProcessEvents(20);
            // Two controls stand for the page, a check box and a list, and both must be disabled.
            locked = !::IsWindowEnabled(::GetDlgItem(sheet->m_Options.m_hWnd, 1084)) &&
                     !::IsWindowEnabled(::GetDlgItem(sheet->m_Options.m_hWnd, 1038));
            uit::SaveModalScreenshot(w);
            uit::ClickControl(w, IDCANCEL);
        },
        30000);
    ShowNewHalvornProfile();
    EXPECT_TRUE(locked);
}

// The options page's two lists show an item for what the record holds: its defaults (pool
// index 300 names no item) and stored choices alike.
TEST_F(ProfileSheetTest, OptionsPageListsShowTheStoredChoices) {
    struct Case {
        const char* name;
        int algorithm, pool; // stored; -1: no Options key
        const char *shown_algorithm, *shown_pool;
    };
    const Case cases[] = {
        {"profile options defaults", -1, -1, "AES 256 Bits", "Default"},
        {"profile options stored", 2, 2, "Blowfish 448 Bits", "Medium"},
        {"profile options out of range", 9, 300, "AES 256 Bits", "Default"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the key, so nothing is carried over from the one before, whose
        // OK wrote a record.
        RegDeleteTree(HKEY_CURRENT_USER, "Software\\Pellory\\Halvorn\\1.0\\Options");
        // The first case skips this block and leaves the key missing, which is how the defaults
        // are reached. The third stores 9 and 300, indexes for which there is no item.
        if (c.algorithm >= 0) {
            DiskOptionsRecord options;
            options.Load();
            options.m_AlgoIndex = static_cast<DWORD>(c.algorithm);
            options.m_PoolSize = static_cast<DWORD>(c.pool);
            ASSERT_EQ(options.Save(), ERROR_SUCCESS);
        }
        CString algorithm, pool;
        uit::WhenModal(
            c.name,
            [&](QWidget* w) {
                auto* sheet = dynamic_cast<CDiskProfileSheet*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
                ASSERT_NE(sheet, nullptr);
                sheet->SetActivePage(1);
                sheet->UpdateBanner();
                uit::ProcessEvents(20);
                sheet->m_Options.GetDlgItemText(1038, algorithm);
                sheet->m_Options.GetDlgItemText(1143, pool);
                // The third case looks as the first does.
                if (&c != &cases[2]) uit::SaveModalScreenshot(w);
                uit::ClickControl(w, IDOK);
            },
            30000);
        ShowNewHalvornProfile();
        EXPECT_EQ(algorithm, CString(c.shown_algorithm));
        EXPECT_EQ(pool, CString(c.shown_pool));
        // OK writes what was shown.
        DiskOptionsRecord saved;
        saved.Load();
        // The indexes are checked against the sizes of the tables before they are used on them
        // below. For the stored 9 and 300 this also shows that OK has replaced them by indexes of
        // real items.
        ASSERT_LT(saved.m_AlgoIndex, std::size(kProfileAlgorithms));
        ASSERT_LT(saved.m_PoolSize, std::size(kProfilePoolSizes));
        EXPECT_STREQ(kProfileAlgorithms[saved.m_AlgoIndex], c.shown_algorithm);
        EXPECT_STREQ(kProfilePoolSizes[saved.m_PoolSize], c.shown_pool);
    }
}

TEST_F(ProfileSheetTest, SmartcardStartOfTheMountDialogs) {
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Pellory\\Halvorn\\SecurityPolicy", 0, nullptr, 0,
                       KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        GTEST_SKIP() << "the machine hive cannot be written here";
    // Two switches decide: the machine's policy must grant smartcards, which is done once here,
    // and the user must have them enabled, which set_enabled changes between the two halves of the
    // test.
    const DWORD granted = 1;
    RegSetValueEx(key, "SmartcardProfile", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&granted),
                  sizeof granted);
    RegCloseKey(key);
    const auto set_enabled = [](DWORD on) {
        HKEY user = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Pellory\\Halvorn\\1.0\\Smartcards", 0, nullptr,
                                 0, KEY_WRITE, nullptr, &user, nullptr),
                  ERROR_SUCCESS);
        RegSetValueEx(user, "m_bEnableSmartcard", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on),
                      sizeof on);
        RegCloseKey(user);
    };
    HtmlBoxes boxes;
    hv::components::ExportScope scope;

    // Smartcards in use and no token: the dialogs end at once with the message.
    set_enabled(1);
    {
        // No WhenModal is set up for these two, since no dialog should stay open: DoModal must
        // come back with IDCANCEL by itself once the message box has been answered by boxes.
        CFastMountDlg fast(nullptr);
        EXPECT_EQ(fast.DoModal(), IDCANCEL);
        SimpleMountDialog simple(nullptr);
        EXPECT_EQ(simple.DoModal(), IDCANCEL);
        // Saw would be content with one message for both dialogs, so the texts are counted: each
        // dialog must have said it once.
        int said = 0;
        for (const std::string& t : boxes.texts)
            if (t.find("Your system is configured to use smartcards/tokens. Please insert your token and try "
                       "again") != std::string::npos)
                ++said;
        EXPECT_EQ(said, 2);
    }

    // Granted but switched off: the password can be typed.
    set_enabled(0);
    CFastMountDlg fast(nullptr);
    bool usable = false;
    uit::WhenModal("fast mount with smartcards off", [&](QWidget* w) {
        usable = ::IsWindowEnabled(::GetDlgItem(fast.m_hWnd, 1218));
        uit::ClickControl(w, IDCANCEL);
    });
    fast.DoModal();
    EXPECT_TRUE(usable);
}

TEST_F(ProfileSheetTest, DismountExportShowsTheDiskDrivesPageAlone) {
    HtmlBoxes boxes;
    int pages = 0;
    std::string subtitle;
    uit::WhenModal(
        "simple dismount sheet",
        [&](QWidget* w) {
            auto* sheet = dynamic_cast<CDiskProfileSheet*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
            ASSERT_NE(sheet, nullptr);
            pages = sheet->GetPageCount();
            // An empty list gives an empty subtitle here, so the comparison after the sheet has
            // closed fails instead of reading past the end of the list.
            subtitle = sheet->m_pageDescriptions.empty() ? "" : sheet->m_pageDescriptions[0];
            uit::SaveModalScreenshot(w);
            uit::ClickControl(w, IDCANCEL);
        },
        30000);
    // SimpleDismount returns only after the sheet was closed, so pages and subtitle are filled in
    // when they are checked below.
    EXPECT_EQ(SimpleDismount(nullptr), 1);
    EXPECT_EQ(pages, 1);
    EXPECT_EQ(subtitle, "Mount/Dismount your virtual Disk Drives");
}

TEST_F(ProfileSheetTest, DriverWizardUninstallOfAMissingServiceSucceeds) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the service records are root's";
    HtmlBoxes boxes;
    hv::components::WizardSleeper previous = hv::components::SetWizardSleeper([](int) {});
    int ended = 0;
    // The wizard's way of ending the process is replaced by a counter, so the test program would
    // survive it. The export is called with 0, which asks for no end, and the counter must stay at
    // 0.
    hv::components::ProcessExitFunction previous_exit =
        hv::components::SetProcessExitFunction([&](int) { ++ended; });
    bool finish = false;
    uit::WhenModal(
        "driver wizard uninstall",
        [&](QWidget* w) {
            auto* wizard = dynamic_cast<CInstallDriverWizard*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
            ASSERT_NE(wizard, nullptr);
            // The uninstall export opens the wizard on its last page, where the work starts
            // without further questions.
            EXPECT_EQ(wizard->GetActiveIndex(), 2);
            ASSERT_TRUE(WaitFor([&] { return wizard->m_Finish.HasWorked(); }));
            uit::ProcessEvents(50);
            finish = ::IsWindowEnabled(::GetDlgItem(wizard->m_hWnd, ID_WIZFINISH));
            uit::SaveModalScreenshot(w);
            wizard->PressButton(PSBTN_FINISH);
        },
        30000);
    EXPECT_EQ(UninstallNewDriverWizard(0), 1);
    EXPECT_TRUE(finish);
    EXPECT_EQ(ended, 0);
    // The streamed front() is evaluated only when the check fails, and then the list has an
    // element, so it is never called on an empty vector.
    EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
    hv::components::SetProcessExitFunction(previous_exit);
    hv::components::SetWizardSleeper(previous);
}

// ---- driver setup as root, against the services layer and a real kernel host -------------------------

class DriverSetupTest : public ComponentsTest {
protected:
    // The test is skipped before the base SetUp when no kernel host can run, so nothing has been
    // set up at that point. Otherwise the wizard's pauses are removed and its process end becomes
    // a count in ended_.
    void SetUp() override {
        const std::string unavailable = hv::testing::KernelHostUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        ComponentsTest::SetUp();
        win32::SetProcessLauncher(nullptr);
        BindVolumeUserInterface();
        previous_sleeper_ = hv::components::SetWizardSleeper([](int) {});
        previous_exit_ = hv::components::SetProcessExitFunction([this](int) { ++ended_; });
    }
    void TearDown() override {
        // After a skip in SetUp neither replacement was made and both saved functions are empty,
        // so there is nothing to undo.
        if (IsSkipped() && !previous_exit_ && !previous_sleeper_) return;
        // This process's own connection goes first: an open handle counts as a user of the driver,
        // and a driver in use does not let itself be removed.
        DisconnectDriver();
        // Whatever the test left installed goes.
        RemoveDriverService(nullptr, "marrowin");
        hv::components::SetProcessExitFunction(previous_exit_);
        hv::components::SetWizardSleeper(previous_sleeper_);
        UnbindVolumeUserInterface();
        hv::registry::CloseHives();
        ComponentsTest::TearDown();
    }
    // Runs a driver export; answers the rows ticked and whether Finish was enabled.
    std::pair<int, bool> RunDriverExport(bool install, int end_process, const char* shot) {
        // Both results are collected in the callback while the wizard is open, as the list and the
        // button are gone once the export returns.
        int ticked = 0;
        bool finish = false;
        uit::WhenModal(
            shot,
            [&](QWidget* w) {
                auto* wizard =
                    dynamic_cast<CInstallDriverWizard*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
                ASSERT_NE(wizard, nullptr);
                ASSERT_TRUE(WaitFor([&] { return wizard->m_Finish.HasWorked(); }, 30000));
                uit::ProcessEvents(100);
                // The list keeps a row's check mark in bits 12 to 15 of its state, where 1 is
                // unticked and 2 is ticked: a state of 0x2000 shifted right by 12 gives 2.
                for (int i = 0; i < wizard->m_Finish.m_List.GetItemCount(); ++i)
                    if ((wizard->m_Finish.m_List.GetItemState(i, LVIS_STATEIMAGEMASK) >> 12) == 2) ++ticked;
                finish = ::IsWindowEnabled(::GetDlgItem(wizard->m_hWnd, ID_WIZFINISH));
                uit::SaveModalScreenshot(w);
                wizard->PressButton(PSBTN_FINISH);
            },
            60000);
        if (install)
            InstallNewDriverWizard(end_process);
        else
            UninstallNewDriverWizard(end_process);
        return {ticked, finish};
    }
    // Answers 0 when the device cannot be opened, so 0 stands for no driver, and the version
    // otherwise. The handle is closed on the way out, since a handle left open would make the
    // wizard refuse the next uninstall.
    static DWORD DriverVersion() {
        HANDLE device = CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (device == INVALID_HANDLE_VALUE) return 0;
        DWORD version = 0, n = 0;
        DeviceIoControl(device, IOCTL_GET_DRIVER_VERSION, &version, sizeof version, &version, sizeof version,
                        &n, nullptr);
        CloseHandle(device);
        return version;
    }
    int ended_ = 0;
    hv::components::WizardSleeper previous_sleeper_;
    hv::components::ProcessExitFunction previous_exit_;
};

TEST_F(DriverSetupTest, InstallStartsTheServiceThenUninstallRemovesIt) {
    HtmlBoxes boxes;
    ASSERT_EQ(DriverVersion(), 0u) << "a driver already answers in the sandbox";
    auto [ticked, finish] = RunDriverExport(true, 1, "driver wizard install");
    EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
    // A full installation ticks 6 rows and a full removal 5. A run that stops early in the tests
    // below ticks none, though Finish is enabled all the same so that the user can leave.
    EXPECT_EQ(ticked, 6);
    EXPECT_TRUE(finish);
    EXPECT_EQ(ended_, 1); // the end-process flag, after Finish was enabled
    EXPECT_EQ(DriverVersion(), 0x31Au);
    {
        // Asks the service manager as well as the device: the driver could answer without being
        // registered as a service, and a registered service need not be running.
        SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
        ASSERT_NE(manager, nullptr);
        SC_HANDLE service = OpenService(manager, "marrowin", SERVICE_QUERY_STATUS);
        EXPECT_NE(service, nullptr);
        SERVICE_STATUS status{};
        if (service) {
            EXPECT_TRUE(QueryServiceStatus(service, &status));
            EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager);
    }

    // Running already: every row ticked, nothing changed, no end without the flag.
    std::tie(ticked, finish) = RunDriverExport(true, 0, "driver wizard install while running");
    EXPECT_EQ(ticked, 6);
    EXPECT_EQ(ended_, 1);
    EXPECT_EQ(DriverVersion(), 0x31Au);

    // A volume mounted: the uninstall stops with its message and leaves the service.
    {
        // Creating a volume needs random data, and this fixture has no pool running, so the pool
        // is started here and stopped at the end of the block.
        ASSERT_EQ(StartRandomPool(), 0);
        const std::string dir = hv::testing::MakeTempDir("disks");
        VolumeCreationParams p;
        p.containerPath = dir + "/held.hvd";
        p.size = 4 << 20;
        p.password = "password";
        p.algorithmId = 1;
        p.fileSystem = FILESYS_FAT;
        ASSERT_EQ(CreateVolume(&p), 0);
        CDriverClient client;
        ASSERT_EQ(
            client.MountAndOpen(MakeDriveItemValue(static_cast<char>('A' + FirstFreeDriveLetter()), false),
                                p.containerPath, 0, "password", FALSE, nullptr, 0, 0),
            1);
        // Drops this process's own handle, so that the mounted volume alone is what stops the
        // wizard. With the handle still open the refusal could have the other cause, which the
        // next block tests.
        DisconnectDriver();
        std::tie(ticked, finish) = RunDriverExport(false, 0, "driver wizard uninstall refused");
        EXPECT_TRUE(
            boxes.Saw("Volumes are still mounted. All volumes must be dismounted before installation can "
                      "continue."));
        EXPECT_EQ(ticked, 0);
        EXPECT_TRUE(finish);
        EXPECT_EQ(DriverVersion(), 0x31Au);
        // The volume is dismounted before the next part, otherwise the refusal there would again
        // be the one about mounted volumes.
        CDriverClient again;
        again.DismountAll(nullptr, TRUE);
        DisconnectDriver();
        StopRandomPool();
    }

    // Another holder of the driver (a second handle, as another program's) stops it too.
    {
        // Opened with no access rights asked for; the mere existence of a second handle is enough
        // to hold the driver.
        HANDLE other = CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        std::tie(ticked, finish) = RunDriverExport(false, 0, "driver wizard uninstall with the driver held");
        EXPECT_TRUE(boxes.Saw("Please close all open Quovan windows first."));
        EXPECT_EQ(ticked, 0);
        EXPECT_EQ(DriverVersion(), 0x31Au);
        CloseHandle(other);
    }

    // Uninstall: the service goes, and the driver with it.
    std::tie(ticked, finish) = RunDriverExport(false, 0, "driver wizard uninstall");
    EXPECT_EQ(ticked, 5);
    // The driver may need a moment to go after the wizard has finished, so its absence is waited
    // for, up to 10 seconds.
    EXPECT_TRUE(WaitFor([] { return DriverVersion() == 0; }, 10000));
    SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    // The error code is read directly after the failed call, before anything else can change it.
    // It must say that the service does not exist, not merely that it could not be opened.
    EXPECT_EQ(OpenService(manager, "marrowin", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    CloseServiceHandle(manager);
}

// A driver whose stop does not end (its unload held until the test lets it go, far past the
// wizard's 3 s): the uninstall fails with its message and leaves the service as it was,
// registered and running; once the host has ended, uninstalling again removes it.
TEST_F(DriverSetupTest, UninstallOfADriverThatDoesNotStopFails) {
    HtmlBoxes boxes;
    std::string error;
    ASSERT_TRUE(hv::testing::InstallKernelFiles("hv_test_driver.sys", &error)) << error;
    struct HeldUnload {
        // As long as a file of this name exists the test driver stays in its unload routine. The
        // test makes it after the service has started and removes it when the driver may go.
        const std::string gate = hv::locations::RunDir() + "/hv_test_driver.hold-unload";
        // Shortens the wait for a stopping service to half a second and keeps the former value,
        // which the destructor puts back.
        const std::chrono::milliseconds wait = hv::services::SetStopWait(std::chrono::milliseconds(500));
        // Runs also when an ASSERT leaves the test early, so the driver is not held for ever and
        // later tests get the usual wait.
        ~HeldUnload() {
            unlink(gate.c_str());
            hv::services::SetStopWait(wait);
        }
    } held;
    SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    const std::string image = hv::kernel::DriverInstallDir() + "/hv_test_driver.sys";
    // The test driver is registered under the name of the real one, so the wizard's uninstall goes
    // for it without knowing the difference.
    SC_HANDLE service = CreateService(manager, "marrowin", "marrowin", SERVICE_ALL_ACCESS,
                                      SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                      image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    ASSERT_TRUE(StartService(service, 0, nullptr)) << GetLastError();
    // The file only has to exist. The temporary stream creates it and closes it at once.
    ASSERT_TRUE(std::ofstream(held.gate).good()) << held.gate;

    auto [ticked, finish] =
        RunDriverExport(false, 0, "driver wizard uninstall of a driver that does not stop");
    // Two messages are expected: the reason, which is the timeout of the stop request, and the
    // wizard's own statement that the uninstallation failed.
    EXPECT_TRUE(boxes.Saw(win32::ErrorText(ERROR_SERVICE_REQUEST_TIMEOUT)));
    EXPECT_TRUE(boxes.Saw("The uninstallation of the device driver has failed"));
    EXPECT_EQ(ticked, 0);
    EXPECT_TRUE(finish);
    EXPECT_EQ(ended_, 0);
    SERVICE_STATUS status{};
    EXPECT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    HKEY key = nullptr;
    ASSERT_EQ(
        RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\marrowin", 0, KEY_READ, &key),
        ERROR_SUCCESS);
    // A service marked for deletion carries this value in its key. Its absence shows that the
    // wizard gave up before deleting and did not leave a service that vanishes later.
    EXPECT_NE(RegQueryValueEx(key, "DeleteFlag", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    RegCloseKey(key);

    // The driver unloads at last: the host ends, and the next uninstall removes the service.
    // (First the host is seen held in its driver's unload, which is what this test is about:
    // on a loaded machine the wizard's short wait can run out before the host gets there.)
    EXPECT_TRUE(WaitFor(
        [] {
            // The log is opened and read again at each look, because the driver's host writes it
            // while the test waits.
            std::ifstream in(hv::locations::RunDir() + "/hv_test_driver.log");
            const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return log.find("unload held") != std::string::npos;
        },
        120000));
    // Lets the driver go. The stop that was asked for earlier then completes, and the service is
    // seen to reach the stopped state without a new request.
    unlink(held.gate.c_str());
    EXPECT_TRUE(WaitFor(
        [&] { return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED; },
        30000));
    // By the rules of the service manager a deleted service stays registered while a handle to it
    // is open, so this one is closed before the wizard tries again.
    CloseServiceHandle(service);
    std::tie(ticked, finish) = RunDriverExport(false, 0, "driver wizard uninstall after the driver stopped");
    EXPECT_EQ(ticked, 5);
    EXPECT_EQ(OpenService(manager, "marrowin", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    CloseServiceHandle(manager);
}

TEST_F(DriverSetupTest, FromTheFirstPageAdministratorChoosesTheMode) {
    // Here the wizard is made by name and starts at its welcome page, whereas the exports in the
    // tests above lead directly to the work.
    hv::components::ExportScope scope;
    CFormsObjectProvider provider;
    CBaseSheet* made = nullptr;
    ASSERT_TRUE(provider.CreateForm("CInstallDriverWizard", nullptr, &made));
    std::unique_ptr<CBaseSheet> sheet(made);
    auto* wizard = dynamic_cast<CInstallDriverWizard*>(made);
    ASSERT_NE(wizard, nullptr);
    wizard->m_bEmbedded = FALSE;
    uit::WhenModal(
        "driver wizard welcome",
        [&](QWidget* w) {
            uit::ProcessEvents(50);
            uit::SaveModalScreenshot(w);
            wizard->PressButton(PSBTN_NEXT);
            uit::ProcessEvents(50);
            EXPECT_EQ(wizard->GetActiveIndex(), 1);
            EXPECT_TRUE(::IsWindowEnabled(::GetDlgItem(wizard->m_Options.m_hWnd, 1198)));
            EXPECT_TRUE(::IsWindowEnabled(::GetDlgItem(wizard->m_hWnd, ID_WIZNEXT)));
            // Both choices are set by hand, as setting one by CheckDlgButton does not clear the
            // other.
            wizard->m_Options.CheckDlgButton(1198, BST_UNCHECKED);
            wizard->m_Options.CheckDlgButton(1199, BST_CHECKED);
            w->setProperty("hvScreenshotName", "driver wizard options");
            uit::SaveModalScreenshot(w);
            wizard->PressButton(PSBTN_NEXT);
            uit::ProcessEvents(50);
            EXPECT_EQ(wizard->GetActiveIndex(), 2);
            // Mode 1 is uninstalling. It is the harmless choice for this test, as there is no
            // service to remove and the work still runs to its end.
            EXPECT_EQ(wizard->m_nMode, 1);
            // Uninstalling nothing completes; Finish comes only at the end.
            ASSERT_TRUE(WaitFor([&] { return wizard->m_Finish.HasWorked(); }, 30000));
            uit::ProcessEvents(50);
            EXPECT_TRUE(::IsWindowEnabled(::GetDlgItem(wizard->m_hWnd, ID_WIZFINISH)));
            wizard->PressButton(PSBTN_FINISH);
        },
        60000);
    // The callback above runs inside this call. Leaving by Finish gives IDOK, so a wizard that was
    // cancelled is told apart.
    EXPECT_EQ(wizard->DoModal(), IDOK);
}

TEST_F(DriverSetupTest, OptionsPageLockedForAnotherUser) {
    // As an ordinary user the page's controls are locked, only Back stays and the page says why.
    const int status = hv::testing::RunAsUnprivileged([] {
        hv::components::ExportScope scope;
        CFormsObjectProvider provider;
        CBaseSheet* made = nullptr;
        if (!provider.CreateForm("CInstallDriverWizard", nullptr, &made)) return 2;
        std::unique_ptr<CBaseSheet> sheet(made);
        auto* wizard = dynamic_cast<CInstallDriverWizard*>(made);
        wizard->m_bEmbedded = FALSE;
        // Starts on the options page itself, which is the one under test.
        wizard->m_nStartPage = 1;
        // The value answered if the callback never runs, so a window that did not open is not
        // mistaken for a success; 2 above means that the wizard could not be made.
        int locked = 3;
        uit::WhenModal("driver wizard options for another user", [&](QWidget* w) {
            uit::ProcessEvents(50);
            const bool radios_off = !::IsWindowEnabled(::GetDlgItem(wizard->m_Options.m_hWnd, 1198)) &&
                                    !::IsWindowEnabled(::GetDlgItem(wizard->m_Options.m_hWnd, 1199));
            const bool next_off = !::IsWindowEnabled(::GetDlgItem(wizard->m_hWnd, ID_WIZNEXT));
            CString why;
            wizard->m_Options.GetDlgItemText(1060, why);
            const bool said =
                why.find("Only the administrator (root) may install or remove the Halvorn Driver "
                         "Services") != std::string::npos &&
                why.find("both choices are locked") != std::string::npos &&
                ::IsWindowVisible(::GetDlgItem(wizard->m_Options.m_hWnd, 1060));
            // Each failed check has its own bit: 1 for the choices, 4 for Next, 8 for the
            // explanation. An enabled Next together with a missing text gives 12, and 0 means that
            // all three held.
            locked = (radios_off ? 0 : 1) | (next_off ? 0 : 4) | (said ? 0 : 8);
            uit::SaveModalScreenshot(w);
            wizard->EndDialog(IDCANCEL);
        });
        wizard->DoModal();
        return locked;
    });
    EXPECT_EQ(status, 0);
}

} // namespace
