// The legacy mount wizard and quick mount dialog of the UI extension library, reached through
// its export, against one real kernel host with both driver modules and the mount and
// dismount servers installed in the host's folder. Containers are checked afterwards with
// fsck.fat and mtools on their decrypted image.
#include "legacy/client/legacy_com.h"
#include "legacy/client/legacy_driver_client.h"
#include "legacy/client/core_utils.h"
#include "legacy/client/tests/legacy_decrypt.h"
#include "legacy/random_pool.h"
#include "legacy/ui/mount_list_settings.h"
#include "legacy/ui/mount_wizard.h"
#include "legacy/ui/quick_mount.h"
#include "legacy/ui/tests/legacy_host_fixture.h"
#include "components/mount/mount_common.h"
#include "components/tests/disk_test_support.h"
#include "platform/files/drives.h"
#include "platform/files/locations.h"
#include "platform/kernel/install.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/services/com_servers.h"
#include "platform/testing/sandbox.h"
#include "platform/ui/hwnd.h"
#include "uiext/hv_uiext.h"
#include "uiext/testing/uiext_testing.h"

#include <QApplication>
#include <QElapsedTimer>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace {
namespace uit = hv::ui::testing;
using namespace hv::legacy::testing;

// A list row keeps its state image index in bits 12 to 15 of its state. A ticked check box is
// image 2, an empty one image 1, so a ticked row reads 0x2000 under the mask and 2 after the
// shift.
bool RowMarked(CKeyDataList& list, int row) {
    return (list.GetItemState(row, LVIS_STATEIMAGEMASK) >> 12) == 2;
}

// ---- without a host ----------------------------------------------------------------------------------------

TEST_F(LegacyMountTest, QuickMountRefusesEmptyFieldsInOrderAndLongPasswordsWithoutAServer) {
    // The locator put in here counts each request for a server and answers that the class is not
    // registered, so the count must stay 0 for every refused click.
    int asked = 0;
    const auto previous = win32::SetComServerLocator([&](REFCLSID, std::string*) {
        ++asked;
        return REGDB_E_CLASSNOTREG;
    });
    // One byte is enough for the disk: each click below is to be refused before its content could
    // matter.
    const std::string disk = hv::testing::MakeTempDir("quick") + "/a.HVD";
    std::ofstream(disk) << "x";
    Register(disk);
    // The dialog is built directly here and not through an export, so the test opens the scope
    // itself. RunWizard goes through the export and needs none.
    hv::uiext::ExportScope scope;
    hv::legacy::CQuickMountDlg dialog(nullptr);
    // The steps are handed over before DoModal is called, because DoModal returns only once the
    // dialog has closed.
    uit::WhenModal("legacy quick mount dialog", [&](QWidget* w) {
        // No disk chosen, then no drive, then no password, then one of 101 bytes.
        dialog.m_Disks.SetCurSel(-1);
        uit::ClickControl(w, 1042);
        dialog.m_Disks.SetCurSel(0);
        // Without our driver no free letter may be listed: one is offered here.
        if (dialog.m_Drives.GetCount() == 0)
            dialog.m_Drives.SetItemData(dialog.m_Drives.AddString("Q:"), legacy_driver::DriveCode('Q' - 'A', false));
        // Row 0 exists by now in either case: a free letter the dialog listed, or the Q: added
        // above.
        const int drive = 0;
        // The drive is cleared only after a disk was chosen, so that the second click can fail on
        // the drive alone. Each later click likewise leaves just one field wrong, which ties the
        // order of the messages to the order of the checks.
        dialog.m_Drives.SetCurSel(-1);
        uit::ClickControl(w, 1042);
        dialog.m_Drives.SetCurSel(drive);
        dialog.SetDlgItemText(1218, "");
        uit::ClickControl(w, 1042);
        dialog.SetDlgItemText(1218, std::string(101, 'p').c_str());
        uit::SaveModalScreenshot(w);
        uit::ClickControl(w, 1042);
        // A refused request leaves the dialog open, so Cancel is what lets DoModal return.
        uit::ClickControl(w, IDCANCEL);
    });
    dialog.DoModal();
    // The earlier locator goes back before the results are checked, so a failing check cannot
    // leave the counting one, with its reference to a local, to the next test.
    win32::SetComServerLocator(previous);
    EXPECT_TRUE(Shown({"Please select a Virtual Disk", "Please select a Drive Letter", "Please enter password",
                       hv::legacy::kLegacyPasswordTooLong}));
    EXPECT_EQ(asked, 0) << "no server is made for a refused request";
    EXPECT_EQ(port_.wipes, 0);
}

// ---- on the host -------------------------------------------------------------------------------------------

class LegacyMountOnHost : public LegacyHostTest {
protected:
    // Runs the wizard through its export; `inside` drives it while it is open.
    void RunWizard(const std::string& shot, const std::function<void(hv::legacy::CDiskMountWizard&)>& inside) {
        // Stays false when the wizard never opened or was not of the expected class. A failed
        // ASSERT in the callback leaves only the callback, so this flag is what tells RunWizard
        // about it.
        bool ran = false;
        uit::WhenModal(
            shot,
            [&](QWidget* w) {
                auto* wizard =
                    dynamic_cast<hv::legacy::CDiskMountWizard*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
                ASSERT_NE(wizard, nullptr);
                ran = true;
                inside(*wizard);
                // A failed ASSERT in `inside` returns with the wizard still open, and the export
                // would then not come back. A wizard that Finish already closed has no window any
                // more, and one whose worker still runs is not ended under it.
                if (wizard->m_hWnd && !wizard->m_LegacyFinish.IsWorking()) wizard->EndDialog(IDCANCEL);
            },
            60000);
        int result = 7;
        DiskMountWizard(&result);
        EXPECT_TRUE(ran);
    }
    // Callers read the active page straight afterwards, so pending events are handled before this
    // returns.
    static void Next(CPropertySheet& w) {
        w.PressButton(PSBTN_NEXT);
        uit::ProcessEvents(20);
    }
    // Pictures take their name from a property of the widget. It is swapped for this one picture
    // and then put back, so later pictures of the same window keep the name given to WhenModal.
    static void Shot(CWnd& w, const char* name) {
        QWidget* widget = hv::ui::WidgetOf(w.m_hWnd);
        const QVariant kept = widget->property("hvScreenshotName");
        widget->setProperty("hvScreenshotName", name);
        uit::ProcessEvents(20);
        uit::SaveModalScreenshot(widget);
        widget->setProperty("hvScreenshotName", kept);
    }
    // Compares the first column exactly and gives the first match, or -1 when there is none, which
    // callers must rule out before they use the row.
    static int RowOf(CListCtrl& list, const std::string& text) {
        for (int i = 0; i < list.GetItemCount(); ++i)
            if (list.GetItemText(i, 0) == text) return i;
        return -1;
    }
    // From the drive list on: N: chosen, the finish page's work waited for, its rows' marks
    // collected, Finish pressed. `shoot` is told "drive list" and "done".
    static void FinishOnN(hv::legacy::CDiskMountWizard& w, std::vector<bool>& marked,
                          const std::function<void(const char*)>& shoot) {
        // Page 4 is the drive list and page 5 the finish page. An ASSERT failing here only leaves
        // this function: `marked` then stays empty and the caller's comparison with five rows
        // fails.
        ASSERT_EQ(w.GetActiveIndex(), 4);
        const int row = RowOf(w.m_LegacyList.m_List, "N:");
        ASSERT_GE(row, 0) << "N: is listed";
        w.m_LegacyList.m_List.SetItemState(row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        shoot("drive list");
        Next(w);
        ASSERT_EQ(w.GetActiveIndex(), 5);
        // The operation runs in a worker, so its end is waited for. The events handled next give
        // the list time to show the last marks before they are read.
        ASSERT_TRUE(WaitFor([&] { return w.m_LegacyFinish.HasWorked(); }));
        uit::ProcessEvents(50);
        shoot("done");
        for (int i = 0; i < w.m_LegacyFinish.m_List.GetItemCount(); ++i)
            marked.push_back(RowMarked(w.m_LegacyFinish.m_List, i));
        // Finish comes last because it closes the wizard, and the marks must be read from its list
        // while that still exists.
        w.PressButton(PSBTN_FINISH);
    }
    // Mount (operation 0) of file or device on N:, or dismount of N:; the rows marked after
    // the worker ended.
    std::vector<bool> RunOperation(int operation, const std::string& file, const std::string& device,
                                   const char* password, const std::string& shot) {
        // Filled from inside the wizard. Any step that fails on the way leaves it empty, which
        // equals none of the expected lists of five marks.
        std::vector<bool> marked;
        const bool shots = !shot.empty();
        const auto shoot = [&](CWnd& w, const char* what) {
            if (shots) Shot(w, (shot + " " + what).c_str());
        };
        // An empty `shot` turns off the pictures of the single pages, but the wizard still needs a
        // name to be opened under.
        RunWizard(shots ? shot : "legacy mount wizard again", [&](hv::legacy::CDiskMountWizard& w) {
            Next(w);
            if (operation == 1) {
                // CheckDlgButton changes one button and does not clear the others of its group, so
                // the default is switched off by hand before dismount is switched on. For a mount
                // the options page is left as it opens.
                w.m_Options.CheckDlgButton(2018, BST_UNCHECKED);
                w.m_Options.CheckDlgButton(2023, BST_CHECKED);
            }
            shoot(w, "options");
            Next(w);
            // A mount passes the file page (2) and the password page (3). A dismount goes from the
            // options page (1) straight to the drive list (4), so `file`, `device` and the null
            // `password` are never read for it.
            if (operation == 0) {
                ASSERT_EQ(w.GetActiveIndex(), 2);
                w.m_File.SetDlgItemText(1031, file.c_str());
                w.m_File.SetDlgItemText(1032, device.c_str());
                shoot(w, "file");
                Next(w);
                ASSERT_EQ(w.GetActiveIndex(), 3);
                w.m_Pass.SetDlgItemText(1218, password);
                Next(w);
            }
            FinishOnN(w, marked, [&](const char* what) { shoot(w, what); });
        });
        return marked;
    }

};

TEST_F(LegacyMountOnHost, WizardMountsCopiesAndDismountsThroughTheServers) {
    const std::string container = NewContainer("wizard.HVD", "wizard pass");
    const std::string other = NewContainer("other.HVD", "other pass");
    // The same container is listed twice on N: with another disk on F: between them. This shows
    // later that a dismount clears both entries of its letter and leaves the one in the middle
    // alone.
    Register(container, "N:\\");
    Register(other, "F:\\");
    Register(container, "N:\\");
    const std::string n = hv::files::DriveMountDirectory('N');

    // With a file path the device path is ignored.
    const std::vector<bool> all(5, true);
    // The device path names a real container with a different password, so a wizard that took it
    // instead of the file could not open it with "wizard pass".
    EXPECT_EQ(RunOperation(0, container, other, "wizard pass", "legacy mount wizard"), all);
    EXPECT_TRUE(Shown({"Disk Mounted Successfully"}));
    ASSERT_TRUE(IsMountPoint(n)) << host_.Log();
    EXPECT_EQ(port_.wipes, 1) << "after a wizard mount";
    EXPECT_EQ(RecordedDrives(), (std::vector<std::string>{"N:\\", "F:\\", "N:\\"})) << "a mount changes no entry";
    {
        // The driver is asked directly, apart from what the wizard reported: exactly one volume
        // may be mounted, and its path must be the file's.
        CLegacyDriverClient client;
        LegacyTextList letters, paths;
        LegacyCodeList codes;
        ASSERT_TRUE(client.ListMountedVolumes(letters, codes, paths));
        ASSERT_EQ(paths.size(), 1u);
        EXPECT_NE(paths[0].find("wizard.HVD"), std::string::npos) << paths[0];
    }
    // This file serves twice: it is held open to make the first dismount fail, and its text is
    // looked for in the decrypted image at the end.
    const std::string source = dir_ + "/copied.txt";
    std::ofstream(source) << "copied onto the legacy drive\n";
    std::string output;
    ASSERT_EQ(hv::testing::RunCommand({"cp", source, n + "/COPIED.TXT"}, &output), 0) << output;

    // A dismount the server refuses (a file is open there) is not shown as done and changes
    // no entry; the cache is wiped all the same.
    {
        // An open descriptor keeps the file system busy. It is closed again right after the
        // attempt, since the second dismount needs the drive free.
        const int held = open((n + "/COPIED.TXT").c_str(), O_RDONLY);
        ASSERT_GE(held, 0);
        const std::vector<bool> marked = RunOperation(1, "", "", nullptr, "legacy dismount refused");
        close(held);
        // Only the last of the five steps stays unticked, so the marks show how far the operation
        // came and not just that it failed.
        EXPECT_EQ(marked, (std::vector<bool>{true, true, true, true, false}));
    }
    EXPECT_TRUE(IsMountPoint(n));
    EXPECT_EQ(RecordedDrives(), (std::vector<std::string>{"N:\\", "F:\\", "N:\\"}));
    EXPECT_EQ(port_.wipes, 2) << "after a dismount whose server was made";

    // The same dismount succeeds once nothing is open on the drive. The wipes go from 2 to 3, one
    // for each of the mount and the two dismounts.
    EXPECT_EQ(RunOperation(1, "", "", nullptr, ""), all);
    EXPECT_FALSE(IsMountPoint(n));
    // The entries stay in the list at their places and only their drive is emptied.
    EXPECT_EQ(RecordedDrives(), (std::vector<std::string>{"", "F:\\", ""}));
    EXPECT_EQ(port_.wipes, 3);

    const std::string image = dir_ + "/plain.img";
    // The container is decrypted only after the dismount, when what was written to the drive has
    // reached it. The mtools and fsck.fat then read the image without any of the drivers under
    // test.
    ASSERT_TRUE(legacy_testing::DecryptLegacyContainer(container, "wizard pass", image));
    EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", image}, &output), 0) << output;
    ASSERT_EQ(hv::testing::RunCommand({"mtype", "-i", image, "::/COPIED.TXT"}, &output), 0) << output;
    EXPECT_EQ(output, "copied onto the legacy drive\n");

}

TEST_F(LegacyMountOnHost, AWrongPasswordIsReportedAndNothingIsWiped) {
    const std::string container = NewContainer("wrong.HVD", "right pass");
    // The container is sound and only the password differs, so the refusal can come from nothing
    // else.
    const std::vector<bool> marked = RunOperation(0, container, "", "wrong pass", "legacy mount refused");
    // "Mounting device" failed: it is not ticked, and the password is said to be wrong.
    EXPECT_EQ(marked, (std::vector<bool>{true, true, true, false, false}));
    EXPECT_TRUE(Shown({"Disk Mount operations failed\n\nIncorrect password or not a Halvorn volume."}));
    EXPECT_FALSE(IsMountPoint(hv::files::DriveMountDirectory('N')));
    // Unlike the wizard mount that succeeded, which counts one wipe, a refused one leaves the
    // cache alone.
    EXPECT_EQ(port_.wipes, 0);
}

TEST_F(LegacyMountOnHost, QuickMountRecordsTheDriveInEveryEntryOfTheDisk) {
    const std::string container = NewContainer("quick.HVD", "quick pass");
    Register(container);
    // Registered a second time on purpose, both times without a drive: the mount must fill in both
    // entries, not just the first it finds.
    Register(container);
    hv::uiext::ExportScope scope;
    hv::legacy::CQuickMountDlg dialog(nullptr);
    std::string drive;
    uit::WhenModal(
        "legacy quick mount",
        [&](QWidget* w) {
            dialog.m_Disks.SetCurSel(0);
            CString text;
            // The letter the dialog has chosen itself is read, not set, as the free letters depend
            // on the machine. It is kept outside the dialog for the checks after it closes.
            dialog.m_Drives.GetLBText(dialog.m_Drives.GetCurSel(), text);
            drive = text;
            dialog.SetDlgItemText(1218, "quick pass");
            uit::SaveModalScreenshot(w);
            uit::ClickControl(w, 1042);
            uit::ClickControl(w, IDCANCEL);
        },
        30000);
    dialog.DoModal();
    // Must hold before drive[0] is used. For "G:" the mount point of G is checked, and both
    // entries must read "G:\".
    ASSERT_EQ(drive.size(), 2u);
    EXPECT_TRUE(Shown({"Disk Mounted Successfully"}));
    EXPECT_EQ(port_.wipes, 1) << "before the mount";
    EXPECT_TRUE(IsMountPoint(hv::files::DriveMountDirectory(drive[0])));
    EXPECT_EQ(RecordedDrives(), (std::vector<std::string>{drive + "\\", drive + "\\"}));
}

} // namespace

// ---- a partition, a smartcard and a random pool that does not start ---------------------------------------

#include "certificates/smartcard_session.h"
#include "certificates/smartcard_settings.h"
#include "legacy/ui/device_select_dlg.h"
#include "legacy/ui/tests/refused_random_pool.h"
#include "platform/files/loop.h"
#include "platform/smartcard/smartcard.h"
#include "platform/smartcard/testing/softhsm_token.h"
#include "shared/core/security.h"

#include <sys/stat.h>

#include <iterator>
#include <set>

namespace {

// One name used in three places: the host's device list, the device dialog's choice and the path
// the driver reports for the mounted volume.
constexpr char kPartition[] = "\\Device\\Harddisk0\\Partition1";

// Every message box of a test saved once among its screenshots.
void ShootBoxes(hv::components::testing::HtmlBoxes& boxes, const std::string& shot) {
    // The callback stays in `boxes` after this function returns, so it shares ownership of the
    // set. `boxes` itself is held by reference and must outlive the callback. The count of boxes
    // shown so far goes into each picture's name.
    auto seen = std::make_shared<std::set<std::string>>();
    boxes.on_box = [&boxes, shot, seen](const std::string& text, QWidget* box) {
        if (seen->insert(text).second)
            hv::testing::SaveScreenshot(box, shot + " box " + std::to_string(boxes.texts.size()));
    };
}

// A driver that cannot be asked gives one made-up entry instead of an empty list, so that a test
// expecting nothing mounted does not pass merely because the driver was out of reach.
std::vector<std::string> MountedPaths() {
    CLegacyDriverClient client;
    LegacyTextList letters, paths;
    LegacyCodeList codes;
    if (client.OpenDriver() != 0 || !client.ListMountedVolumes(letters, codes, paths)) return {"(no driver)"};
    return paths;
}

// A legacy volume in an image behind a loop device, which the host's root-owned list of raw
// devices names as the first partition of the first disk: there the device dialog finds it.
class LegacyMountOnDevice : public LegacyMountOnHost {
protected:
    void SetUp() override {
        // Asked before the base fixture runs, so that a machine without loop devices skips without
        // starting a host.
        const std::string why = hv::files::LoopDevicesUnavailableHere();
        if (!why.empty()) GTEST_SKIP() << "a partition needs a loop device: " << why;
        LegacyMountOnHost::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function, so it has
        // to be looked for here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        image_ = NewContainer("partition.img", "device pass");
        ASSERT_EQ(hv::files::AttachLoopDevice(image_, false, &loop_), static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_TRUE(hv::locations::EnsureDirectory(hv::locations::MachineDir()));
        const std::string list = hv::locations::MachineDir() + "/raw-devices";
        // One line holds the device name, a blank and the path of the loop device behind it.
        std::ofstream(list) << kPartition << " " << loop_.path() << "\n";
        // The mode is set outright because the one the file was created with depends on the umask:
        // the owner may write the list, everyone else may only read it.
        ASSERT_EQ(chmod(list.c_str(), 0644), 0);
    }

    // Mounts on N: what the file page is given: the partition chosen in the device dialog
    // and then, when `file` is not empty, that file after choosing a file again. The rows
    // marked when the worker ended.
    std::vector<bool> MountFromPage(const std::string& file, const char* password, const std::string& shot) {
        std::vector<bool> marked;
        RunWizard(shot, [&](hv::legacy::CDiskMountWizard& w) {
            Next(w);
            Next(w);
            ASSERT_EQ(w.GetActiveIndex(), 2);
            QWidget* page = hv::ui::WidgetOf(w.m_File.m_hWnd);
            ASSERT_TRUE(uit::ClickControl(page, 2012));
            // Prepared before button 1097 is clicked, because that click opens the device dialog
            // and comes back only when it has closed.
            uit::WhenModal(
                shot + " device",
                [&](QWidget* dialog) {
                    auto* chooser =
                        dynamic_cast<hv::legacy::CDeviceSelectDlg*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(dialog)));
                    ASSERT_NE(chooser, nullptr);
                    listed_.clear();
                    for (int i = 0; i < chooser->m_Devices.GetCount(); ++i) {
                        CString name;
                        chooser->m_Devices.GetLBText(i, name);
                        listed_.push_back(name);
                    }
                    // The search from -1 covers the whole list. If the partition is missing the
                    // result is -1, which clears the choice, and the check of field 1032 below
                    // then fails.
                    chooser->m_Devices.SetCurSel(chooser->m_Devices.FindStringExact(-1, kPartition));
                    if (file.empty()) uit::SaveModalScreenshot(dialog);
                    uit::ClickControl(dialog, IDOK);
                },
                30000);
            ASSERT_TRUE(uit::ClickControl(page, 1097));
            CString chosen;
            w.m_File.GetDlgItemText(1032, chosen);
            // The dialog's choice must arrive in the same field that RunOperation fills in by
            // hand.
            EXPECT_EQ(chosen, kPartition);
            if (!file.empty()) {
                ASSERT_TRUE(uit::ClickControl(page, 1076));
                w.m_File.SetDlgItemText(1031, file.c_str());
            }
            Shot(w, (shot + " file").c_str());
            Next(w);
            ASSERT_EQ(w.GetActiveIndex(), 3);
            w.m_Pass.SetDlgItemText(1218, password);
            Next(w);
            FinishOnN(w, marked, [&](const char* what) {
                if (std::string(what) == "done") Shot(w, (shot + " done").c_str());
            });
        });
        return marked;
    }

    std::string image_;
    hv::files::LoopDevice loop_; // detached after the host let it go
    // What the device dialog offered when it was last opened. Each MountFromPage clears it first,
    // so it never mixes two runs.
    std::vector<std::string> listed_;
};

TEST_F(LegacyMountOnDevice, ThePartitionIsMountedWhenNoFileIsGiven) {
    const std::vector<bool> all(5, true);
    const std::string n = hv::files::DriveMountDirectory('N');
    ShootBoxes(*html_, "legacy mount partition");

    EXPECT_EQ(MountFromPage("", "device pass", "legacy mount partition"), all) << host_.Log();
    EXPECT_EQ(listed_, (std::vector<std::string>{kPartition}));
    EXPECT_TRUE(Shown({"Disk Mounted Successfully"}));
    ASSERT_TRUE(IsMountPoint(n)) << host_.Log();
    // The driver reports the partition under its device name, not under the loop device or the
    // image behind it.
    EXPECT_EQ(MountedPaths(), (std::vector<std::string>{kPartition}));
    char system[32] = {};
    ASSERT_TRUE(GetVolumeInformation("N:\\", nullptr, 0, nullptr, nullptr, nullptr, system, sizeof system));
    // A search limited to position 0 tests for a prefix, so "FAT", "FAT16" and "FAT32" all pass.
    EXPECT_EQ(std::string(system).rfind("FAT", 0), 0u) << system;
    const std::string source = dir_ + "/copied.txt";
    std::ofstream(source) << "copied onto the partition\n";
    std::string output;
    ASSERT_EQ(hv::testing::RunCommand({"cp", source, n + "/COPIED.TXT"}, &output), 0) << output;
    EXPECT_EQ(RunOperation(1, "", "", nullptr, "legacy dismount partition"), all);
    EXPECT_FALSE(IsMountPoint(n));

    // What the drive wrote is on the partition, encrypted under its password.
    ASSERT_EQ(loop_.Flush(), static_cast<DWORD>(ERROR_SUCCESS));
    const std::string plain = dir_ + "/partition-plain.img";
    ASSERT_TRUE(legacy_testing::DecryptLegacyContainer(image_, "device pass", plain));
    EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", plain}, &output), 0) << output;
    ASSERT_EQ(hv::testing::RunCommand({"mtype", "-i", plain, "::/COPIED.TXT"}, &output), 0) << output;
    EXPECT_EQ(output, "copied onto the partition\n");

    // A file given after the partition was chosen: the file is mounted, the partition is not.
    const std::string file = NewContainer("file.HVD", "file pass");
    // The file has its own password, so mounting the partition by mistake would fail here.
    EXPECT_EQ(MountFromPage(file, "file pass", "legacy mount file after partition"), all);
    const std::vector<std::string> paths = MountedPaths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_NE(paths[0].find("file.HVD"), std::string::npos) << paths[0];
    EXPECT_EQ(RunOperation(1, "", "", nullptr, ""), all);
    // The messages add up over the whole test: two mounts give two, and the dismounts between and
    // after them add none.
    EXPECT_TRUE(Shown({"Disk Mounted Successfully", "Disk Mounted Successfully"}));
}

// ---- smartcard mode ------------------------------------------------------------------------------------------

using hv::smartcard::testing::SoftCertificate;
using hv::smartcard::testing::SoftToken;

// Smartcard use on, which the disk product's policy grants, with the profile certificate and
// its key on a SoftHSM2 token made in the sandbox.
class LegacyQuickMountWithCard : public LegacyMountOnHost {
protected:
    void SetUp() override {
        const std::string missing = SoftToken::Missing();
        if (!missing.empty()) GTEST_SKIP() << "needs a SoftHSM2 token: " << missing;
        LegacyMountOnHost::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Set before the first step that can fail, so that TearDown clears up after a
        // half-finished set-up too. It stays false when the test was skipped.
        carded_ = true;
        ASSERT_TRUE(token_.Init());
        ASSERT_TRUE(token_.AddCertificate("Disk Owner", "01", true, card_));
        CSmartcardMachineSettings machine;
        // Loaded before it is saved, so that only the module changes and the other machine
        // settings are written back as they were.
        machine.Load();
        machine.m_strTokenModule = hv::smartcard::testing::kSoftHsmModule;
        ASSERT_EQ(machine.Save(), ERROR_SUCCESS);
        const std::string pin = token_.Pin();
        // The prompt answers without a user. It holds its own copy of the PIN because it outlives
        // this function.
        hv::smartcard::SetPinPrompt([pin](const std::string&, std::string& out) {
            out = pin;
            return true;
        });
        // The quick mount dialog reads the policy of the office product's key.
        CSecurityPolicy policy;
        ASSERT_TRUE(policy.Save());
        CSmartcardOptions options(HKEY_CURRENT_USER, "%s", kSmartcardsKey);
        options.m_bEnableSmartcard = 1;
        options.m_strSmartCardStore = "eToken";
        // The certificate is stored as its raw DER bytes. They may contain zeros, so the file is
        // read as binary and written with its length.
        std::ifstream in(card_.certDer, std::ios::binary);
        const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        options.m_SelectedSmartcardCert.Write(static_cast<DWORD>(der.size()), der.data());
        ASSERT_EQ(options.Save(), ERROR_SUCCESS);
    }
    void TearDown() override {
        // The card is closed and the prompt withdrawn before the base fixture ends, since both are
        // set for the whole process and would reach the next test.
        if (carded_) {
            hv::smartcard::Close();
            hv::smartcard::SetPinPrompt(nullptr);
        }
        LegacyMountOnHost::TearDown();
    }

    SoftToken token_;
    SoftCertificate card_;
    bool carded_ = false;
};

TEST_F(LegacyQuickMountWithCard, TheCardsPasswordMountsAndWithoutTheTokenTheDialogCloses) {
    CString derived;
    {
        // The password is derived from the card first and the container is then made with it, so
        // the dialog can mount it only by deriving the same one. The session ends with its block,
        // before the dialog opens.
        SmartcardSession session;
        ASSERT_TRUE(session.CheckSmartcardReady());
        ASSERT_TRUE(session.DeriveSmartcardVolumePassword(derived));
    }
    const std::string container = NewContainer("card.HVD", derived.c_str());
    Register(container);
    ShootBoxes(*html_, "legacy quick mount smartcard");
    hv::uiext::ExportScope scope;
    std::string drive;
    // Starts as true so that the check for false also fails when the dialog's steps never ran.
    bool typed = true;
    {
        hv::legacy::CQuickMountDlg dialog(nullptr);
        uit::WhenModal(
            "legacy quick mount smartcard",
            [&](QWidget* w) {
                typed = ::IsWindowEnabled(::GetDlgItem(dialog.m_hWnd, 1218));
                dialog.m_Disks.SetCurSel(0);
                CString text;
                dialog.m_Drives.GetLBText(dialog.m_Drives.GetCurSel(), text);
                drive = text;
                uit::SaveModalScreenshot(w);
                uit::ClickControl(w, 1042);
                uit::ClickControl(w, IDCANCEL);
            },
            30000);
        dialog.DoModal();
    }
    EXPECT_FALSE(typed) << "the card gives the password";
    ASSERT_EQ(drive.size(), 2u);
    EXPECT_TRUE(Shown({"Disk Mounted Successfully"}));
    EXPECT_TRUE(IsMountPoint(hv::files::DriveMountDirectory(drive[0])));
    EXPECT_EQ(RecordedDrives(), (std::vector<std::string>{drive + "\\"}));
    EXPECT_EQ(port_.wipes, 1);

    // The token taken out: the dialog ends with its message before anything is mounted.
    CLegacyDriverClient client;
    client.m_bInteractive = 0;
    DWORD error = 0;
    int result = 0;
    ASSERT_EQ(client.OpenDriver(), 0);
    // Takes away the volume of the first half. Otherwise it would still be listed at the end,
    // where an empty list has to show that the second dialog mounted nothing.
    client.DismountAll(nullptr, &error, &result);
    ASSERT_TRUE(token_.Remove());
    // Closing after the token is gone drops what was opened while it was still there, which could
    // otherwise answer for it.
    hv::smartcard::Close();
    {
        hv::legacy::CQuickMountDlg dialog(nullptr);
        // No steps are prepared for this dialog: it has to end by itself, and DoModal must report
        // a cancel.
        EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    }
    EXPECT_TRUE(Shown({"Disk Mounted Successfully",
                       "Your system is configured to use smartcards/tokens. Please insert your token and try again"}));
    EXPECT_EQ(MountedPaths(), std::vector<std::string>{});
    EXPECT_EQ(port_.wipes, 1) << "no cache is wiped for a dialog that closed";
}

// ---- a random pool that does not open ---------------------------------------------------------------------

TEST_F(LegacyMountOnHost, APoolThatDoesNotOpenMountsNothing) {
    const std::string container = NewContainer("no-pool.HVD", "pool pass");
    ShootBoxes(*html_, "legacy mount without random pool");
    // Must live until the operation is over, as the pool is refused only while this object exists.
    legacy_testing::RefusedRandomPool refused;
    const std::vector<bool> marked = RunOperation(0, container, "", "pool pass", "legacy mount without random pool");
    // Shows that the pool was really asked for and refused, so the mount did not fail for some
    // other reason.
    EXPECT_GE(refused.refused.load(), 1);
    // Only the first step is ticked, two fewer than with a wrong password: the operation stops
    // before the password is tried.
    EXPECT_EQ(marked, (std::vector<bool>{true, false, false, false, false}));
    EXPECT_TRUE(Shown({"The random number generator could not be started. The operation was not carried out."}));
    EXPECT_FALSE(IsMountPoint(hv::files::DriveMountDirectory('N')));
    EXPECT_EQ(MountedPaths(), std::vector<std::string>{});
    EXPECT_EQ(port_.wipes, 0);
}

} // namespace
