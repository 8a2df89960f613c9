// Mounting as a user of the desktop does it: the launcher of the desktop entries runs the
// mount dialog ("Launch the Secure Disk", the disk files' default program) and the Disk Mount
// Wizard (its menu entry) in this process, on an X server of the test's own with a window
// manager, against a real kernel host. The dialogs are answered from inside, as the user
// would: fields typed, rows chosen, buttons clicked, every message box read and closed.
#include "components/tests/host_fixture.h"
#include "siblings/tests/desktop_dialogs.h"
#include "platform/files/drives.h"
#include "platform/files/locations.h"
#include "platform/files/mounts.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/screenshots.h"
#include "platform/testing/xvfb.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/testing/ui_testing.h"
#include "shared/lists/list_view_widgets.h"
#include "siblings/launcher.h"
#include "volume/client/creation.h"
#include "volume/client/driver_client.h"
#include "volume/client/driver_connection.h"
#include "volume/crypto.h"
#include "volume/header.h"
#include "volume/testing/damaged_images.h"
#include "volume/testing/fat_container.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace uit = hv::ui::testing;
using hv::siblings::testing::Boxes;
using hv::siblings::testing::ChooseRow;
using hv::siblings::testing::Control;
using hv::siblings::testing::Enabled;
using hv::siblings::testing::Press;
using hv::siblings::testing::SaveScreen;

// The desktop's opener, for the test's time, one that keeps what it is given instead of
// starting a file manager: the library that mounts starts it as a program (xdg-open, found
// on the search path), after asking xdg-mime whether the desktop has a program for folders.
class FolderOpener {
public:
    FolderOpener() : dir_(hv::testing::MakeTempDir("opener")) {
        Script("xdg-mime", "echo files.desktop\n");
        Script("xdg-open", "printf '%s\\n' \"$1\" >> '" + dir_ + "/opened'\n");
        const char* path = getenv("PATH");
        saved_ = path ? path : "";
        setenv("PATH", (dir_ + ":" + saved_).c_str(), 1);
    }
    ~FolderOpener() { setenv("PATH", saved_.c_str(), 1); }
    // What was opened, one path a line. Nobody waits for an opener: one started a moment ago
    // is given a second to write.
    std::string Opened() const {
        const std::string file = dir_ + "/opened";
        uit::WaitFor([&] { return access(file.c_str(), F_OK) == 0; }, 1000);
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    void Script(const std::string& name, const std::string& body) const {
        const std::string file = dir_ + "/" + name;
        std::ofstream(file) << "#!/bin/sh\n" << body;
        chmod(file.c_str(), 0755);
    }
    std::string dir_, saved_;
};

class DesktopMount : public hv::components::testing::OnKernelHost<::testing::Test> {
protected:
    void SetUp() override {
        const std::string missing = hv::testing::TestDesktopMissing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs FUSE: /dev/fuse cannot be opened here";
        OnKernelHost::SetUp();
    }
    std::string NewDisk(const std::string& name) {
        const std::string file = dir_ + "/" + name;
        EXPECT_EQ(hv::volume::testing::CreateFatContainer(file), 0);
        return file;
    }
    // A FAT disk whose file system cannot come up on its drive: the container opens, but its
    // boot sector names FAT with no layout behind it, so the host's FAT server (the kernel's
    // vfat, where the kernel has one) refuses the image and the drive gets no file system.
    std::string RefusedFatDisk(const std::string& name) {
        VolumeCreationParams p;
        p.containerPath = dir_ + "/" + name;
        p.size = 2 << 20;
        p.password = "password";
        p.quickFormat = TRUE;
        p.fileSystem = FILESYS_NONE;
        EXPECT_EQ(CreateVolume(&p), 0);
        // The boot sector goes in through the volume itself, mounted with no file system.
        CDriverClient client;
        EXPECT_EQ(client.EnsureDriverOpen(), 0);
        const int drive = FirstFreeDriveLetter();
        EXPECT_EQ(client.Mount(drive, p.containerPath, "password", 0, 0, nullptr, 1), 1) << host_.Log();
        const std::string device =
            hv::locations::RunDir() + "/disks/MarrowinVolume" + static_cast<char>('A' + drive);
        char sector[512] = {};
        memcpy(sector + 54, "FAT16   ", 8);
        sector[510] = 0x55;
        sector[511] = static_cast<char>(0xAA);
        const int fd = open(device.c_str(), O_WRONLY);
        EXPECT_GE(fd, 0) << device;
        EXPECT_EQ(pwrite(fd, sector, sizeof sector, 0), 512);
        EXPECT_EQ(fsync(fd), 0);
        close(fd);
        EXPECT_EQ(client.Dismount(drive, 0), 1);
        return p.containerPath;
    }
    // What another program does meanwhile: mounts a disk of its own on `letter`.
    void TakeLetter(char letter, const std::string& file) {
        CDriverClient client;
        ASSERT_EQ(client.EnsureDriverOpen(), 0);
        ASSERT_EQ(client.Mount(letter - 'A', file, "password", 0, 0, nullptr, 1), 1) << host_.Log();
    }
    // Drive letter ("X:") and disk file of each mounted drive.
    std::vector<std::pair<std::string, std::string>> Mounted() {
        CDriverClient client;
        DriveTextList letters, paths;
        DriveValueList values;
        client.GetMountedDrives(letters, values, paths);
        std::vector<std::pair<std::string, std::string>> out;
        for (size_t i = 0; i < letters.size() && i < paths.size(); ++i)
            out.emplace_back(letters[i], paths[i]);
        return out;
    }
};

std::vector<std::string> Items(QComboBox* combo) {
    std::vector<std::string> items;
    for (int i = 0; combo && i < combo->count(); ++i)
        items.push_back(combo->itemText(i).toStdString());
    return items;
}

// The letter chosen in the mount dialog is taken by another program before OK: the dialog
// says the letter is in use, stays, and offers the free letters again with another chosen;
// OK then mounts the disk there.
TEST_F(DesktopMount, LaunchDialogSaysALetterTakenMeanwhileAndOffersTheOthers) {
    const std::string disk = NewDisk("Travel Disk.HVD");
    const std::string other = NewDisk("other.HVD");
    Boxes boxes("launch");
    std::string taken, offered;
    std::vector<std::string> before, after;
    bool stayed = false, shown = false;
    uit::WhenModal(
        "launch dialog",
        [&](QWidget* w) {
            shown = true;
            auto* drives = Control<QComboBox>(w, 1001);
            ASSERT_NE(drives, nullptr);
            before = Items(drives);
            taken = drives->currentText().toStdString();
            ASSERT_EQ(taken.size(), 2u);
            TakeLetter(taken[0], other);
            Control<QLineEdit>(w, 1218)->setText("password");
            uit::ProcessEvents(300); // drawn, for its picture
            SaveScreen("launch_chosen");
            uit::ClickControl(w, IDOK);
            // OK mounts before it returns: whatever it says has been said.
            uit::WaitFor([&] { return !w->isVisible() || !boxes.texts.empty(); }, 5000);
            uit::ProcessEvents(100);
            stayed = w->isVisible();
            if (!stayed) return;
            after = Items(drives);
            offered = drives->currentText().toStdString();
            SaveScreen("launch_offered_again");
            ASSERT_FALSE(offered.empty());
            uit::ClickControl(w, IDOK);
            uit::WaitFor([&] { return !w->isVisible(); }, 30000);
            if (w->isVisible())
                if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
        },
        120000);
    EXPECT_EQ(hv::siblings::RunDesktopExport({"SimpleMount", disk}), 0);
    ASSERT_TRUE(shown) << "the mount dialog was not shown";
    ASSERT_FALSE(taken.empty());
    EXPECT_TRUE(stayed) << "the dialog closed although its letter was taken";
    EXPECT_TRUE(boxes.Saw("The local device name is already in use.")) << boxes.All();
    EXPECT_EQ(std::count(before.begin(), before.end(), taken), 1);
    EXPECT_EQ(std::count(after.begin(), after.end(), taken), 0) << "the taken letter is offered again";
    EXPECT_NE(offered, taken);
    const auto mounted = Mounted();
    EXPECT_NE(std::find(mounted.begin(), mounted.end(), std::make_pair(taken, other)), mounted.end());
    EXPECT_NE(std::find(mounted.begin(), mounted.end(), std::make_pair(offered, disk)), mounted.end())
        << host_.Log();
}

// A FAT disk whose file system does not come up on its drive: OK in the mount dialog says
// why in a window instead of reporting a mount, the dialog stays, the drive is not left
// mounted and no (empty) folder is opened.
TEST_F(DesktopMount, LaunchDialogSaysWhyADisksFileSystemDidNotComeUp) {
    const std::string disk = RefusedFatDisk("Broken Disk.HVD");
    FolderOpener opener;
    Boxes boxes("launch_refused");
    std::string letter;
    bool stayed = false, shown = false;
    uit::WhenModal(
        "launch dialog",
        [&](QWidget* w) {
            shown = true;
            auto* drives = Control<QComboBox>(w, 1001);
            ASSERT_NE(drives, nullptr);
            letter = drives->currentText().toStdString();
            Control<QLineEdit>(w, 1218)->setText("password");
            uit::ClickControl(w, IDOK);
            uit::WaitFor([&] { return !w->isVisible() || !boxes.texts.empty(); }, 60000);
            uit::ProcessEvents(100);
            stayed = w->isVisible();
            if (stayed) {
                SaveScreen("launch_refused_stays");
                if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
            }
        },
        120000);
    EXPECT_EQ(hv::siblings::RunDesktopExport({"SimpleMount", disk}), 0);
    ASSERT_TRUE(shown) << "the mount dialog was not shown";
    ASSERT_EQ(letter.size(), 2u);
    EXPECT_TRUE(stayed) << "the dialog closed as after a mount";
    EXPECT_TRUE(boxes.Saw("does not contain a recognized file system")) << boxes.All();
    EXPECT_TRUE(Mounted().empty()) << host_.Log();
    EXPECT_FALSE(hv::files::IsMountPoint(hv::files::DriveMountDirectory(letter[0])));
    EXPECT_EQ(opener.Opened(), "");
}

// A disk whose file system a crash left damaged (NTFS that ntfs-3g refuses): the mount
// dialog says so and offers the repair; yes repairs it and mounts the disk, its file whole.
TEST_F(DesktopMount, LaunchDialogOffersTheRepairOfADamagedDiskAndMountsIt) {
    namespace vt = hv::volume::testing;
    for (const char* tool : vt::DamagedNtfsTools())
        if (!hv::testing::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string disk = dir_ + "/Crashed Disk.HVD";
    VolumeCreationParams p;
    p.containerPath = disk;
    p.size = 8 << 20;
    p.password = "password";
    p.quickFormat = TRUE;
    p.fileSystem = FILESYS_NONE;
    ASSERT_EQ(CreateVolume(&p), 0);
    // The damaged image, written through the disk's device file as the crash left it.
    const std::string kept = "written before the crash\n";
    {
        CDriverClient client;
        ASSERT_EQ(client.EnsureDriverOpen(), 0);
        const int drive = FirstFreeDriveLetter();
        ASSERT_GE(drive, 3);
        ASSERT_EQ(client.Mount(drive, disk, "password", 0, 0, nullptr, 1), 1) << host_.Log();
        const std::string device =
            hv::locations::RunDir() + "/disks/MarrowinVolume" + static_cast<char>('A' + drive);
        struct stat st {};
        ASSERT_EQ(stat(device.c_str(), &st), 0) << "the host serves no disk files here";
        const std::string image = dir_ + "/damaged.img";
        std::ofstream(image, std::ios::binary).flush();
        ASSERT_EQ(truncate(image.c_str(), st.st_size), 0);
        ASSERT_EQ(vt::MakeDamagedNtfs(image, kept, dir_), "");
        std::ifstream in(image, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        const int fd = open(device.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        EXPECT_EQ(fsync(fd), 0);
        close(fd);
        ASSERT_EQ(client.Dismount(drive, 0), 1);
    }
    Boxes boxes("repair");
    bool shown = false, closed = false;
    std::string chosen;
    uit::WhenModal(
        "launch dialog",
        [&](QWidget* w) {
            shown = true;
            chosen = Control<QComboBox>(w, 1001)->currentText().toStdString();
            Control<QLineEdit>(w, 1218)->setText("password");
            uit::ClickControl(w, IDOK);
            // The question is answered yes (its default); the repair and the mount follow.
            closed = uit::WaitFor([&] { return !w->isVisible(); }, 60000);
            if (!closed)
                if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
        },
        120000);
    EXPECT_EQ(hv::siblings::RunDesktopExport({"SimpleMount", disk}), 0);
    ASSERT_TRUE(shown) << "the mount dialog was not shown";
    EXPECT_TRUE(boxes.Saw("Repair the file system now and mount the volume?")) << boxes.All();
    EXPECT_EQ(boxes.texts.size(), 1u) << boxes.All();
    EXPECT_TRUE(closed) << "the dialog stayed: " << boxes.All() << host_.Log();
    const auto mounted = Mounted();
    ASSERT_NE(std::find(mounted.begin(), mounted.end(), std::make_pair(chosen, disk)), mounted.end())
        << host_.Log();
    std::ifstream in(hv::files::DriveMountDirectory(chosen[0]) + "/KEPT.TXT", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), kept);
}

// ---- the Disk Mount Wizard ---------------------------------------------------------------------------

constexpr int kMarked = 2; // the task list's state image of a done step
// The steps ticked when the mount itself failed: up to the encrypted channel.
const std::vector<bool> kTickedUpToTheMount = {true, true, true, false, false};

// Which rows of the finish page's task list are ticked.
std::vector<bool> Ticked(QWidget* sheet) {
    std::vector<bool> rows;
    if (auto* list = Control<QTreeWidget>(sheet, 1191))
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            const unsigned state = list->topLevelItem(i)->data(0, hv::lists::kRoleState).toUInt();
            rows.push_back(((state >> 12) & 0xF) == kMarked);
        }
    return rows;
}

// Chooses the row of the drive list showing `letter` ("" for the first); the letter chosen.
std::string ChooseDrive(QWidget* sheet, const std::string& letter) { return ChooseRow(sheet, 1033, letter); }

std::vector<std::string> DriveRows(QWidget* sheet) {
    std::vector<std::string> rows;
    if (auto* list = Control<QTreeWidget>(sheet, 1033))
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            rows.push_back(list->topLevelItem(i)->text(0).toStdString());
    return rows;
}

// Walks the wizard from its start to its work on a mount: the disk, the passphrase, the
// first drive offered. The letter chosen; empty when a page did not come.
std::string MountUpToWork(QWidget* sheet, const std::string& disk, const char* password) {
    if (!Press(sheet, ID_WIZNEXT, 2018)) return {}; // mount or dismount
    if (!Press(sheet, ID_WIZNEXT, 1031)) return {}; // the disk
    Control<QLineEdit>(sheet, 1031)->setText(QString::fromStdString(disk));
    if (!Press(sheet, ID_WIZNEXT, 1218)) return {}; // the passphrase
    Control<QLineEdit>(sheet, 1218)->setText(password);
    if (!Press(sheet, ID_WIZNEXT, 1033)) return {}; // the drive
    const std::string chosen = ChooseDrive(sheet, "");
    if (chosen.empty() || !Press(sheet, ID_WIZNEXT, 1191)) return {}; // at work
    return chosen;
}

// Waits for the finish page's work to end (Finish enabled) and pictures it.
bool WorkEnded(QWidget* sheet, const std::string& shot) {
    const bool ended = uit::WaitFor([&] { return Enabled(sheet, ID_WIZFINISH); }, 60000);
    uit::ProcessEvents(200);
    SaveScreen(shot);
    return ended;
}

// A wrong password, then a letter taken meanwhile, then the mount: each failure is said,
// leaves "Mounting device" unticked and Back open, and Back leads to the page to mend it; the
// mount that works ticks every step.
TEST_F(DesktopMount, MountWizardReportsItsStepsAndGoesBackAfterAFailure) {
    const std::string disk = NewDisk("Wizard Disk.HVD");
    const std::string other = NewDisk("other.HVD");
    Boxes boxes("wizard");
    std::vector<bool> wrong_rows, taken_rows, done_rows;
    bool wrong_back = false, taken_back = false, shown = false;
    std::string taken, chosen;
    std::vector<std::string> rows_after_taken;
    size_t boxes_after_wrong = 0, boxes_after_taken = 0;
    const auto drive = [&](QWidget* w) {
        chosen = MountUpToWork(w, disk, "not the password");
        ASSERT_FALSE(chosen.empty());
        ASSERT_TRUE(WorkEnded(w, "wizard_wrong_password"));
        wrong_rows = Ticked(w);
        wrong_back = Enabled(w, ID_WIZBACK);
        boxes_after_wrong = boxes.texts.size();
        if (!wrong_back) return;

        // Back to the passphrase: the drive page first.
        ASSERT_TRUE(Press(w, ID_WIZBACK, 1033));
        ASSERT_TRUE(Press(w, ID_WIZBACK, 1218));
        Control<QLineEdit>(w, 1218)->setText("password");
        ASSERT_TRUE(Press(w, ID_WIZNEXT, 1033));
        ASSERT_EQ(ChooseDrive(w, chosen), chosen);
        // Another program takes the letter before the wizard mounts.
        taken = chosen;
        TakeLetter(taken[0], other);
        ASSERT_TRUE(Press(w, ID_WIZNEXT, 1191));
        ASSERT_TRUE(WorkEnded(w, "wizard_letter_taken"));
        taken_rows = Ticked(w);
        taken_back = Enabled(w, ID_WIZBACK);
        boxes_after_taken = boxes.texts.size();
        if (!taken_back) return;

        // Back to the drives: the taken letter is no longer offered.
        ASSERT_TRUE(Press(w, ID_WIZBACK, 1033));
        uit::ProcessEvents(100);
        rows_after_taken = DriveRows(w);
        SaveScreen("wizard_drives_again");
        chosen = ChooseDrive(w, "");
        ASSERT_FALSE(chosen.empty());
        QElapsedTimer took;
        took.start();
        ASSERT_TRUE(Press(w, ID_WIZNEXT, 1191));
        ASSERT_TRUE(WorkEnded(w, "wizard_mounted"));
        // For the record, not a bound: the steps' pauses are the wizard's own.
        RecordProperty("mount_to_finish_ms", std::to_string(took.elapsed()));
        done_rows = Ticked(w);
    };
    uit::WhenModal(
        "mount wizard",
        [&](QWidget* w) {
            shown = true;
            drive(w);
            // Ended, or stopped short by a failed check: the wizard is closed.
            if (!uit::ClickControl(w, ID_WIZFINISH) || !uit::WaitFor([&] { return !w->isVisible(); }, 30000))
                if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
        },
        300000);
    EXPECT_EQ(hv::siblings::RunDesktopExport({"NewDiskMountWizard"}), 0);
    ASSERT_TRUE(shown) << "the wizard was not shown";

    EXPECT_EQ(wrong_rows, kTickedUpToTheMount) << "after a wrong password";
    EXPECT_TRUE(wrong_back) << "Back is closed after a wrong password";
    EXPECT_GE(boxes_after_wrong, 1u) << "the wrong password was not said";
    if (!wrong_back) return;
    EXPECT_EQ(taken_rows, kTickedUpToTheMount) << "after a letter taken meanwhile";
    EXPECT_TRUE(taken_back) << "Back is closed after a letter taken meanwhile";
    EXPECT_GT(boxes_after_taken, boxes_after_wrong);
    EXPECT_TRUE(boxes.Saw("The local device name is already in use.")) << boxes.All();
    if (!taken_back) return;
    EXPECT_FALSE(rows_after_taken.empty());
    EXPECT_EQ(std::count(rows_after_taken.begin(), rows_after_taken.end(), taken), 0);
    EXPECT_EQ(done_rows, std::vector<bool>(5, true)) << "after the mount";
    const auto mounted = Mounted();
    EXPECT_NE(std::find(mounted.begin(), mounted.end(), std::make_pair(taken, other)), mounted.end());
    EXPECT_NE(std::find(mounted.begin(), mounted.end(), std::make_pair(chosen, disk)), mounted.end())
        << host_.Log();
}

// The same disk through the Disk Mount Wizard: the work says why in a window, leaves
// "Mounting device" unticked with Back open, leaves nothing mounted and opens no folder.
TEST_F(DesktopMount, MountWizardSaysWhyADisksFileSystemDidNotComeUp) {
    const std::string disk = RefusedFatDisk("Broken Disk.HVD");
    FolderOpener opener;
    Boxes boxes("wizard_refused");
    std::vector<bool> rows;
    bool back = false, shown = false;
    std::string chosen;
    uit::WhenModal(
        "mount wizard",
        [&](QWidget* w) {
            shown = true;
            chosen = MountUpToWork(w, disk, "password");
            if (!chosen.empty() && WorkEnded(w, "wizard_refused")) {
                rows = Ticked(w);
                back = Enabled(w, ID_WIZBACK);
            }
            if (!uit::ClickControl(w, ID_WIZFINISH) || !uit::WaitFor([&] { return !w->isVisible(); }, 30000))
                if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
        },
        300000);
    EXPECT_EQ(hv::siblings::RunDesktopExport({"NewDiskMountWizard"}), 0);
    ASSERT_TRUE(shown) << "the wizard was not shown";
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(rows, kTickedUpToTheMount);
    EXPECT_TRUE(back) << "Back is closed after the failed mount";
    EXPECT_TRUE(boxes.Saw("does not contain a recognized file system")) << boxes.All();
    EXPECT_TRUE(Mounted().empty()) << host_.Log();
    EXPECT_FALSE(hv::files::IsMountPoint(hv::files::DriveMountDirectory(chosen[0])));
    EXPECT_EQ(opener.Opened(), "");
}

// ---- the Disk Creation Wizard ------------------------------------------------------------------------

// The algorithm the password opens in a container's header; -1 when it opens none.
int HeaderAlgorithm(const std::string& path, const char* password) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> header(512);
    in.read(reinterpret_cast<char*>(header.data()), 512);
    KeyDataPtr key;
    if (ReadVolumeHeader(header.data(), nullptr, password, OutKeyData(key)) != 0) return -1;
    return key->algorithmId;
}

// Triple DES chosen, then "Use the recommended encryption (AES with 256 bits)" ticked: the
// locked lists show AES with 256 bits, the finish page says so and the disk is made so.
TEST_F(DesktopMount, TheRecommendedEncryptionBoxMakesAnAes256Disk) {
    const std::string disk = dir_ + "/Recommended.HVD";
    const char* password = "recommended pass";
    Boxes boxes("recommended", {"result:Yes", "result:OK"}); // FAT12 for so small a disk: yes
    std::string algorithm, key_length, summary;
    bool lists_locked = false, shown = false, created = false;
    uit::WhenModal(
        "creation wizard",
        [&](QWidget* w) {
            shown = true;
            if (Press(w, ID_WIZNEXT, 1031)) {
                Control<QLineEdit>(w, 1031)->setText(QString::fromStdString(disk));
                if (Press(w, ID_WIZNEXT, 1038)) {
                    auto* algorithms = Control<QComboBox>(w, 1038);
                    auto* keys = Control<QComboBox>(w, 1039);
                    auto* recommended = Control<QAbstractButton>(w, 1040);
                    if (algorithms && keys && recommended) {
                        algorithms->setCurrentIndex(algorithms->findText("Triple DES"));
                        uit::ProcessEvents(50);
                        recommended->click();
                        uit::ProcessEvents(300); // drawn, for its picture
                        SaveScreen("recommended_ticked");
                        algorithm = algorithms->currentText().toStdString();
                        key_length = keys->currentText().toStdString();
                        lists_locked = !algorithms->isEnabled() && !keys->isEnabled();
                    }
                }
            }
            if (Press(w, ID_WIZNEXT, 1218)) {
                Control<QLineEdit>(w, 1218)->setText(password);
                Control<QLineEdit>(w, 1071)->setText(password);
                if (Press(w, ID_WIZNEXT, 1070)) {
                    Control<QLineEdit>(w, 1070)->setText("8");
                    auto* systems = Control<QComboBox>(w, 1205);
                    if (systems) systems->setCurrentIndex(systems->findText("FAT32"));
                    if (Press(w, ID_WIZNEXT, 1191) && WorkEnded(w, "recommended_created")) {
                        created = true;
                        if (QWidget* field = Control(w, 1203))
                            summary = field->property("text").toString().toStdString();
                    }
                }
            }
            if (!uit::ClickControl(w, ID_WIZFINISH) || !uit::WaitFor([&] { return !w->isVisible(); }, 30000))
                if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
        },
        300000);
    EXPECT_EQ(hv::siblings::RunDesktopExport({"ShowNewDiskCreationWizard"}), 0);
    ASSERT_TRUE(shown) << "the wizard was not shown";
    EXPECT_EQ(algorithm, "AES");
    EXPECT_EQ(key_length, "256 Bits");
    EXPECT_TRUE(lists_locked);
    ASSERT_TRUE(created) << boxes.All();
    EXPECT_EQ(summary, "AES with 256 bits");
    EXPECT_EQ(HeaderAlgorithm(disk, password), 1) << "the disk is not AES: " << boxes.All();
}

} // namespace
