// The older driver generation as a user of the desktop reaches it: the launcher of the desktop
// entries runs the UI extension library's Disk Creation Wizard, Disk Mount Wizard and Halvorn
// Profile (their menu entries) in this process, on an X server of the test's own with a window
// manager, against a real kernel host with both driver modules. The mount and dismount
// servers are installed and registered as the legacy driver's service does; nothing of the
// library is set up by the test, which answers the windows from inside as the user would.
#include "legacy/client/legacy_com.h"
#include "legacy/client/legacy_driver_client.h"
#include "platform/files/drives.h"
#include "platform/files/locations.h"
#include "platform/files/mounts.h"
#include "platform/kernel/install.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/registry/registry.h"
#include "platform/services/com_servers.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/xvfb.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/testing/ui_testing.h"
#include "shared/lists/list_view_widgets.h"
#include "siblings/launcher.h"
#include "siblings/tests/desktop_dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace uit = hv::ui::testing;

using hv::siblings::testing::ChooseRow;
using hv::siblings::testing::Control;
using hv::siblings::testing::Enabled;
using hv::siblings::testing::Press;
using hv::siblings::testing::SaveScreen;

// Answers every message box shown while it lives (its default button: Yes to a question).
struct Boxes : hv::siblings::testing::Boxes {
    explicit Boxes(std::string shot) : hv::siblings::testing::Boxes(std::move(shot), {"result:Yes", "result:OK"}) {}
};

// How many boxes said `text`, from the box `from` on.
long Count(const Boxes& boxes, const std::string& text, size_t from = 0) {
    return std::count_if(boxes.texts.begin() + static_cast<long>(std::min(from, boxes.texts.size())),
                         boxes.texts.end(), [&](const std::string& t) { return t.find(text) != t.npos; });
}

// Clicks a button of the shown page (ClickControl reaches the sheet's own buttons only).
bool ClickOnPage(QWidget* root, int id) {
    auto* button = Control<QAbstractButton>(root, id);
    if (!button || !button->isEnabled()) return false;
    button->click();
    return true;
}

constexpr int kMarked = 2; // the task list's state image of a done step

std::vector<bool> Ticked(QWidget* sheet) {
    std::vector<bool> rows;
    if (auto* list = Control<QTreeWidget>(sheet, 1191))
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            const unsigned state = list->topLevelItem(i)->data(0, hv::lists::kRoleState).toUInt();
            rows.push_back(((state >> 12) & 0xF) == kMarked);
        }
    return rows;
}

bool SetText(QWidget* root, int id, const std::string& text) {
    auto* edit = Control<QLineEdit>(root, id);
    if (!edit) return false;
    edit->setText(QString::fromStdString(text));
    return true;
}


// The rows of the list `id`, their columns joined by " | ".
std::vector<std::string> Rows(QWidget* root, int id) {
    std::vector<std::string> rows;
    if (auto* list = Control<QTreeWidget>(root, id))
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            std::string row;
            for (int c = 0; c < list->columnCount(); ++c)
                row += (c ? " | " : "") + list->topLevelItem(i)->text(c).toStdString();
            rows.push_back(row);
        }
    return rows;
}

// Waits for a wizard's work to end (Finish enabled) and pictures it.
bool WorkEnded(QWidget* sheet, const std::string& shot) {
    const bool ended = uit::WaitFor([&] { return Enabled(sheet, ID_WIZFINISH); }, 120000);
    uit::ProcessEvents(200);
    SaveScreen(shot);
    return ended;
}

void Finish(QWidget* sheet) {
    if (!uit::ClickControl(sheet, ID_WIZFINISH) || !uit::WaitFor([&] { return !sheet->isVisible(); }, 30000))
        if (auto* d = qobject_cast<QDialog*>(sheet)) d->reject();
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// When the profile's Mount opens the quick mount dialog: chooses `disk`, types `password`,
// pictures the dialog as `shot`, presses Mount and waits for `said`, then closes the dialog.
// *letter gets the drive offered; *shown tells the dialog came.
void AnswerQuickMount(const std::string& disk, const char* password, const std::string& shot,
                      const std::function<bool()>& said, std::string* letter, bool* shown) {
    uit::WhenModal(
        "legacy quick mount",
        [=](QWidget* q) {
            *shown = true;
            auto* disks = Control<QComboBox>(q, 1000);
            auto* drives = Control<QComboBox>(q, 1001);
            if (disks && drives) {
                disks->setCurrentIndex(disks->findText(QString::fromStdString(disk)));
                *letter = drives->currentText().toStdString();
                SetText(q, 1218, password);
                uit::ProcessEvents(300); // drawn, for its picture
                SaveScreen(shot);
                ClickOnPage(q, 1042);
                uit::WaitFor(said, 60000);
            }
            uit::ClickControl(q, IDCANCEL);
        },
        120000);
}

class LegacyDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = hv::testing::TestDesktopMissing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        const std::string unavailable = hv::testing::KernelHostUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs /dev/fuse: the host serves its disk files through FUSE";
        win32::SetProcessLauncher(nullptr);
        host_.AddDriver("halvd10.sys", "halvd10");
        std::string error;
        ASSERT_TRUE(host_.Start("marrowin.sys", "marrowin", &error)) << error;
        ASSERT_TRUE(hv::testing::WaitForSocket(hv::locations::RunDir() + "/services/kernel-host.control", 20000));
        dir_ = hv::testing::MakeTempDir("legacy-desktop");
    }
    void TearDown() override {
        if (IsSkipped() && !host_.pid()) return;
        {
            CLegacyDriverClient client;
            client.m_bInteractive = 0;
            DWORD error = 0;
            int result = 0;
            if (client.OpenDriver() == 0) client.DismountAll(nullptr, &error, &result);
        }
        hv::registry::CloseHives();
        EXPECT_EQ(host_.Stop(), 0) << host_.Log();
    }
    // The mount and dismount servers' library in the host's folder, registered by its own
    // registration as the legacy driver's service installs it.
    void InstallServers() {
        ASSERT_EQ(hv::kernel::InstallFile(std::string(HV_BINARY_DIR) + "/bin/" + kLegacyComLibrary,
                                          hv::kernel::HostInstallDir(), kLegacyComLibrary, false),
                  0);
        ASSERT_EQ(hv::services::RegisterComLibrary(kLegacyComLibrary), S_OK);
    }
    // The Disk Mount Wizard's walk to its work on a mount: the disk, the password, the first
    // free letter. The letter chosen, and the rows ticked and whether Back is open when the
    // work ended; empty when a page did not come.
    std::string MountThroughWizard(const std::string& disk, const char* password, const std::string& shot,
                                   std::vector<bool>* ticked) {
        std::string chosen;
        bool shown = false;
        uit::WhenModal(
            "legacy mount wizard",
            [&](QWidget* w) {
                shown = true;
                SaveScreen(shot + "_start");
                if (Press(w, ID_WIZNEXT, 2018) && Press(w, ID_WIZNEXT, 1031) && SetText(w, 1031, disk) &&
                    Press(w, ID_WIZNEXT, 1218) && SetText(w, 1218, password) && Press(w, ID_WIZNEXT, 1033)) {
                    chosen = ChooseRow(w, 1033, "");
                    if (!chosen.empty() && Press(w, ID_WIZNEXT, 1191) && WorkEnded(w, shot)) *ticked = Ticked(w);
                }
                Finish(w);
            },
            300000);
        EXPECT_EQ(hv::siblings::RunDesktopExport({"DiskMountWizard"}), 0);
        EXPECT_TRUE(shown) << "the Disk Mount Wizard was not shown";
        return chosen;
    }

    // The Disk Creation Wizard makes `disk` (2 MB, the cipher offered) and lists it; whether
    // its work ended.
    bool CreateThroughWizard(const std::string& disk, const char* password, const std::string& shot) {
        bool created = false;
        uit::WhenModal(
            "legacy creation wizard",
            [&](QWidget* w) {
                if (Press(w, ID_WIZNEXT, 1031) && SetText(w, 1031, disk) && Press(w, ID_WIZNEXT, 1038) &&
                    Press(w, ID_WIZNEXT, 1218) && SetText(w, 1218, password) && SetText(w, 1071, password) &&
                    Press(w, ID_WIZNEXT, 1070) && SetText(w, 1070, "2") && Press(w, ID_WIZNEXT, 1191))
                    created = WorkEnded(w, shot);
                Finish(w);
            },
            300000);
        EXPECT_EQ(hv::siblings::RunDesktopExport({"ShowDiskCreationWizard"}), 0);
        return created;
    }

    hv::testing::KernelHostProcess host_;
    std::string dir_;
};

// The whole round as a user makes it: the Disk Creation Wizard makes a disk, the Disk Mount
// Wizard mounts it and a file is written on its drive; the profile lists the mounted disk and
// dismounts it, and its Mount (the quick mount) mounts it again with the file there.
TEST_F(LegacyDesktop, CreateMountListDismountAndQuickMountThroughTheShippedLibrary) {
    for (const char* tool : {"fsck.fat"})
        if (!hv::testing::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    InstallServers();
    const std::string disk = dir_ + "/Travel.HVD";
    const char* password = "legacy pass";
    Boxes boxes("legacy_round");

    // Creation: the file, the cipher offered, the password twice, 2 MB.
    ASSERT_TRUE(CreateThroughWizard(disk, password, "legacy_round_created")) << boxes.All();
    ASSERT_EQ(std::filesystem::file_size(disk), 2u << 20) << boxes.All();
    const size_t after_creation = boxes.texts.size();

    // The Disk Mount Wizard mounts it: every step ticked, the success said.
    std::vector<bool> ticked;
    const std::string letter = MountThroughWizard(disk, password, "legacy_round_mounted", &ticked);
    ASSERT_EQ(letter.size(), 2u);
    EXPECT_EQ(ticked, std::vector<bool>(5, true)) << boxes.All();
    EXPECT_EQ(Count(boxes, "Disk Mounted Successfully", after_creation), 1) << boxes.All() << host_.Log();
    const std::string drive = hv::files::DriveMountDirectory(letter[0]);
    ASSERT_TRUE(hv::files::IsMountPoint(drive)) << host_.Log();
    const std::string kept = "written on the older disk\n";
    std::ofstream(drive + "/KEPT.TXT", std::ios::binary) << kept;
    EXPECT_EQ(ReadFile(drive + "/KEPT.TXT"), kept);

    // The profile lists it among the mounted disks and dismounts it; its Mount mounts it again.
    std::vector<std::string> listed;
    std::string remounted;
    bool profile = false, quick = false, dismounted = false;
    uit::WhenModal(
        "legacy profile",
        [&](QWidget* w) {
            profile = true;
            if (!ClickOnPage(w, 1021) || !uit::WaitFor([&] { return !Rows(w, 1033).empty(); }, 10000)) {
                uit::ClickControl(w, IDCANCEL);
                return;
            }
            listed = Rows(w, 1033);
            uit::ProcessEvents(300); // drawn, for its picture
            SaveScreen("legacy_round_profile_mounted");
            ChooseRow(w, 1033, letter);
            ClickOnPage(w, 2076); // Dismount, answered Yes
            dismounted = uit::WaitFor([&] { return boxes.Saw("Disk dismounted successfully"); }, 60000) &&
                         !hv::files::IsMountPoint(drive);
            uit::ProcessEvents(300); // drawn, for its picture
            SaveScreen("legacy_round_profile_dismounted");
            AnswerQuickMount(
                disk, password, "legacy_round_quick_mount",
                [&] { return Count(boxes, "Disk Mounted Successfully") == 2; }, &remounted, &quick);
            ClickOnPage(w, 2071); // Mount: the quick mount dialog
            uit::ClickControl(w, IDCANCEL);
        },
        300000);
    EXPECT_EQ(hv::siblings::RunDesktopExport({"ShowHalvornProfile"}), 0);
    ASSERT_TRUE(profile) << "the profile was not shown";
    ASSERT_EQ(listed.size(), 1u) << boxes.All();
    EXPECT_EQ(listed[0].rfind(letter + " | In Use | ", 0), 0u) << listed[0];
    EXPECT_NE(listed[0].find("Travel.HVD"), std::string::npos) << listed[0];
    EXPECT_TRUE(dismounted) << boxes.All() << host_.Log();
    ASSERT_TRUE(quick) << "the quick mount dialog was not shown";
    ASSERT_EQ(remounted.size(), 2u);
    EXPECT_EQ(Count(boxes, "Disk Mounted Successfully"), 2) << boxes.All();
    const std::string again = hv::files::DriveMountDirectory(remounted[0]);
    ASSERT_TRUE(hv::files::IsMountPoint(again)) << host_.Log();
    EXPECT_EQ(ReadFile(again + "/KEPT.TXT"), kept);
}

// A wrong password, in the quick mount of the profile and in the Disk Mount Wizard, is said as
// one; the wizard leaves "Mounting device" unticked, says the disk was not mounted and offers
// Back, which leads to the password: the right one mounts the disk.
TEST_F(LegacyDesktop, AWrongPasswordIsSaidAsOneAndTheWizardGoesBackToIt) {
    InstallServers();
    const std::string disk = dir_ + "/Guarded.HVD";
    const char* password = "legacy pass";
    Boxes boxes("legacy_wrong");
    ASSERT_TRUE(CreateThroughWizard(disk, password, "legacy_wrong_created")) << boxes.All();
    const size_t after_creation = boxes.texts.size();
    const std::string wrong = "Incorrect password or not a Halvorn volume.";

    // The quick mount of the profile.
    bool quick = false;
    std::string quick_letter;
    uit::WhenModal(
        "legacy profile",
        [&](QWidget* w) {
            AnswerQuickMount(
                disk, "not the password", "legacy_wrong_quick_mount",
                [&] { return boxes.texts.size() > after_creation; }, &quick_letter, &quick);
            ClickOnPage(w, 2071); // Mount: the quick mount dialog
            uit::ClickControl(w, IDCANCEL);
        },
        300000);
    EXPECT_EQ(hv::siblings::RunDesktopExport({"ShowHalvornProfile"}), 0);
    ASSERT_TRUE(quick) << "the quick mount dialog was not shown";
    ASSERT_EQ(boxes.texts.size(), after_creation + 1) << boxes.All();
    EXPECT_NE(boxes.texts.back().find(wrong), std::string::npos) << boxes.texts.back();
    ASSERT_EQ(quick_letter.size(), 2u);
    EXPECT_FALSE(hv::files::IsMountPoint(hv::files::DriveMountDirectory(quick_letter[0])));
    const size_t after_quick = boxes.texts.size();

    // The Disk Mount Wizard.
    std::vector<bool> wrong_rows, done_rows;
    std::string wrong_line, letter;
    bool back = false, shown = false;
    uit::WhenModal(
        "legacy mount wizard",
        [&](QWidget* w) {
            shown = true;
            if (!Press(w, ID_WIZNEXT, 2018) || !Press(w, ID_WIZNEXT, 1031) || !SetText(w, 1031, disk) ||
                !Press(w, ID_WIZNEXT, 1218) || !SetText(w, 1218, "not the password") ||
                !Press(w, ID_WIZNEXT, 1033) || ChooseRow(w, 1033, "").empty() ||
                !Press(w, ID_WIZNEXT, 1191) || !WorkEnded(w, "legacy_wrong_wizard")) {
                Finish(w);
                return;
            }
            wrong_rows = Ticked(w);
            if (auto* line = Control(w, 1060)) wrong_line = line->property("text").toString().toStdString();
            back = Enabled(w, ID_WIZBACK);
            if (back && Press(w, ID_WIZBACK, 1033) && Press(w, ID_WIZBACK, 1218) &&
                SetText(w, 1218, password) && Press(w, ID_WIZNEXT, 1033)) {
                letter = ChooseRow(w, 1033, "");
                if (!letter.empty() && Press(w, ID_WIZNEXT, 1191) &&
                    WorkEnded(w, "legacy_wrong_then_mounted"))
                    done_rows = Ticked(w);
            }
            Finish(w);
        },
        300000);
    EXPECT_EQ(hv::siblings::RunDesktopExport({"DiskMountWizard"}), 0);
    ASSERT_TRUE(shown) << "the Disk Mount Wizard was not shown";
    EXPECT_EQ(wrong_rows, (std::vector<bool>{true, true, true, false, false}));
    ASSERT_GT(boxes.texts.size(), after_quick) << boxes.All();
    EXPECT_NE(boxes.texts[after_quick].find(wrong), std::string::npos) << boxes.texts[after_quick];
    EXPECT_EQ(wrong_line, "The disk was not mounted. Back leads to the pages to mend what was said.");
    ASSERT_TRUE(back) << "Back is not offered after a wrong password";
    EXPECT_EQ(done_rows, std::vector<bool>(5, true)) << boxes.All();
    EXPECT_EQ(Count(boxes, "Disk Mounted Successfully", after_quick), 1) << boxes.All();
    ASSERT_EQ(letter.size(), 2u);
    EXPECT_TRUE(hv::files::IsMountPoint(hv::files::DriveMountDirectory(letter[0]))) << host_.Log();
}

// Where the servers are not installed (the driver's service never registered them), the
// wizard's mount and the profile's dismount say why in a window, and the wizard does not tick
// the mount's steps.
TEST_F(LegacyDesktop, AServerThatCannotBeMadeIsSaidWithItsReason) {
    const std::string disk = dir_ + "/Unmounted.HVD";
    std::ofstream(disk) << std::string(1 << 20, '\0');
    Boxes boxes("legacy_no_server");
    std::vector<bool> ticked;
    const std::string letter = MountThroughWizard(disk, "legacy pass", "legacy_no_server", &ticked);
    ASSERT_EQ(letter.size(), 2u);
    EXPECT_EQ(ticked, (std::vector<bool>{true, true, true, false, false}));
    ASSERT_EQ(boxes.texts.size(), 1u) << boxes.All();
    EXPECT_NE(boxes.texts[0].find("mount server"), std::string::npos) << boxes.texts[0];
    EXPECT_NE(boxes.texts[0].find("Class not registered"), std::string::npos) << boxes.texts[0];
    EXPECT_FALSE(hv::files::IsMountPoint(hv::files::DriveMountDirectory(letter[0])));
}

} // namespace
