// The exports against the real driver in a kernel host process: two volumes mounted through
// the driver client, then DismountAll answered No and Yes, the host's list and the mount
// list's drive letters the oracle; a mounted volume formatted through FormatDisk, checked by
// fsck.fat and fatlabel.
#include "components/qpn_components.h"
#include "components/records/mount_records.h"
#include "components/shell/format_drive.h"
#include "components/testing/components_testing.h"
#include "components/tests/host_fixture.h"
#include "platform/files/drives.h"
#include "platform/files/mounts.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/registry/registry.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/screenshots.h"
#include "platform/testing/stalling_mount.h"
#include "volume/client/driver_client.h"
#include "volume/client/creation.h"
#include "volume/client/driver_connection.h"
#include "volume/random_pool.h"
#include "volume/testing/container_image.h"
#include "volume/testing/fat_container.h"
#include "volume/client/ui/volume_ui.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

namespace {
using hv::components::testing::ComponentsTest;
namespace uit = hv::ui::testing;

class ComponentsOnHost : public hv::components::testing::OnKernelHost<ComponentsTest> {
protected:
    std::string NewContainer(const std::string& name, int64_t size = 4 << 20) {
        const std::string path = dir_ + "/" + name;
        EXPECT_EQ(hv::volume::testing::CreateFatContainer(path, size), 0);
        return path;
    }
    std::vector<std::string> RecordedDrives() {
        MountListSettings s;
        COptionRecord::InitKey(s, HKEY_CURRENT_USER, MOUNT_LIST_KEY);
        s.Load();
        std::vector<std::string> out;
        for (int i = 0; i < s.m_List.GetCount(); ++i) out.push_back(s.m_List.GetAt(i).Drive);
        return out;
    }
    int MountedCount() {
        CDriverClient client;
        DriveTextList letters, paths;
        DriveValueList values;
        EXPECT_TRUE(client.GetMountedDrives(letters, values, paths));
        return static_cast<int>(letters.size());
    }
};

TEST_F(ComponentsOnHost, DismountAllAsksThenDismountsEverything) {
    const std::string a = NewContainer("a.hvd"), b = NewContainer("b.hvd");
    {
        MountListSettings s;
        COptionRecord::InitKey(s, HKEY_CURRENT_USER, MOUNT_LIST_KEY);
        for (const std::string& f : {a, b}) {
            CMountEntry e;
            e.FileName = f;
            s.m_List.Add(e);
        }
        ASSERT_EQ(s.Save(), 0);
    }
    {
        CDriverClient client;
        const int first = FirstFreeDriveLetter();
        ASSERT_EQ(client.MountAndOpen(MakeDriveItemValue(static_cast<char>('A' + first), false), a, 0, "password",
                                      FALSE, nullptr, 0, 0),
                  1);
        int second = -1;
        for (int d = first + 1; d < 26 && second < 0; ++d)
            if (IsDriveLetterFree(d)) second = d;
        ASSERT_EQ(client.MountAndOpen(MakeDriveItemValue(static_cast<char>('A' + second), false), b, 0, "password",
                                      FALSE, nullptr, 0, 0),
                  1);
    }
    ASSERT_EQ(MountedCount(), 2);
    const std::vector<std::string> recorded = RecordedDrives();

    uit::WhenModal("dismount all answered no", [](QWidget* w) { uit::ClickHtmlLink(w, "result:No"); });
    EXPECT_EQ(DismountAll(), 1);
    EXPECT_EQ(MountedCount(), 2);
    EXPECT_EQ(RecordedDrives(), recorded);

    uit::WhenModal("dismount all answered yes", [](QWidget* w) { uit::ClickHtmlLink(w, "result:Yes"); });
    EXPECT_EQ(DismountAll(), 1);
    EXPECT_EQ(MountedCount(), 0);
    EXPECT_EQ(RecordedDrives(), (std::vector<std::string>{"", ""}));
}

// FormatDisk on a mounted test volume: the dialog comes with "QUOVAN" and the quick-format
// box cleared; afterwards the drive holds an empty FAT so labelled (fsck.fat, fatlabel), is
// mounted again, and after a dismount the container opens with its password and its plain
// image passes fsck.fat. A cancel during the overwrite still leaves a sound file system.
TEST_F(ComponentsOnHost, FormatDiskWritesAnEmptyLabelledFat) {
    for (const char* tool : {"mkfs.fat", "fsck.fat", "fatlabel"})
        if (!hv::testing::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    struct Case {
        const char* name;
        bool cancel; // Cancel pressed while the drive is being overwritten
        const char* status;
    };
    const Case cases[] = {
        {"full format", false, "Format complete."},
        {"cancelled full format", true, "Cancelled: the drive holds an empty file system."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string container =
            NewContainer(std::string(c.cancel ? "cancel" : "full") + ".hvd", 32 << 20);
        const int drive = FirstFreeDriveLetter();
        {
            CDriverClient client;
            ASSERT_EQ(client.MountAndOpen(MakeDriveItemValue(static_cast<char>('A' + drive), false),
                                          container, 0, "password", FALSE, nullptr, 0, 0),
                      1);
        }
        hv::files::DriveEntry entry;
        ASSERT_TRUE(hv::files::FindDrive(static_cast<char>('A' + drive), &entry));
        if (entry.device.empty() || !hv::files::IsMountPoint(entry.directory))
            GTEST_SKIP() << "the host mounts no file system here (FUSE or vfat missing): " << host_.Log();
        std::ofstream(entry.directory + "/OLD.TXT") << "old";

        std::string label, status;
        bool quick = true;
        int during = -1;
        boxes_->requests.clear();
        boxes_->Answer(IDYES); // the question before anything is erased
        uit::WhenModal(
            std::string("format dialog after ") + c.name,
            [&](QWidget* w) {
                if (auto* edit = w->findChild<QLineEdit*>()) label = edit->text().toStdString();
                if (auto* box = w->findChild<QCheckBox*>()) quick = box->isChecked();
                // While the drive is overwritten: a picture, and the cancel where asked.
                auto* bar = w->findChild<QProgressBar*>();
                auto* watch = new QTimer(w);
                QObject::connect(watch, &QTimer::timeout, w, [&, w, bar, watch] {
                    if (!bar || bar->value() <= 0) return;
                    watch->stop();
                    during = bar->value();
                    if (c.cancel) {
                        uit::ClickControl(w, IDCANCEL);
                    } else {
                        hv::testing::SaveScreenshot(w, "format dialog during a full format");
                    }
                });
                watch->start(0);
                uit::ClickControl(w, IDOK); // returns when the format is done
                for (QLabel* text : w->findChildren<QLabel*>())
                    if (text->text().startsWith("Format") || text->text().startsWith("Cancelled") ||
                        text->text().startsWith("The "))
                        status = text->text().toStdString();
                uit::SaveModalScreenshot(w);
                uit::ClickControl(w, IDCANCEL);
            },
            120000);
        if (c.cancel) {
            hv::components::ExportScope scope; // the dialog's template is the library's
            EXPECT_EQ(FormatDriveWithLabel(nullptr, drive, 1, "QUOVAN"), 2);
        } else {
            EXPECT_EQ(FormatDisk(nullptr, drive), 1);
        }
        ASSERT_EQ(boxes_->requests.size(), 1u);
        EXPECT_NE(boxes_->requests[0].text.find(std::string("erases every file on drive ") +
                                                static_cast<char>('A' + drive) + ":"),
                  std::string::npos)
            << boxes_->requests[0].text;
        EXPECT_EQ(label, "QUOVAN");
        EXPECT_FALSE(quick);
        EXPECT_GT(during, 0) << "no progress was shown";
        EXPECT_EQ(status, c.status) << host_.Log();

        std::string out;
        EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", entry.device}, &out), 0) << out;
        ASSERT_EQ(hv::testing::RunCommand({"fatlabel", entry.device}, &out), 0) << out;
        EXPECT_EQ(out, "QUOVAN\n");
        EXPECT_TRUE(hv::files::IsMountPoint(entry.directory)) << "not mounted again: " << host_.Log();
        // A FAT driver may list the volume label's entry as a name.
        std::vector<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(entry.directory))
            if (item.path().filename() != "QUOVAN") names.push_back(item.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{}) << "the drive is not empty";
        {
            CDriverClient client;
            ASSERT_EQ(client.Dismount(drive, 0), 1) << host_.Log();
        }
        const std::vector<uint8_t> image = hv::volume::testing::DecryptContainer(container, "password");
        ASSERT_FALSE(image.empty()) << "the container no longer opens with its password";
        const std::string plain = dir_ + "/plain.img";
        {
            std::ofstream write(plain, std::ios::binary | std::ios::trunc);
            write.write(reinterpret_cast<const char*>(image.data()),
                        static_cast<std::streamsize>(image.size()));
        }
        EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", plain}, &out), 0) << out;
        ASSERT_EQ(hv::testing::RunCommand({"fatlabel", plain}, &out), 0) << out;
        EXPECT_EQ(out, "QUOVAN\n");
    }
}

// Nothing is erased before the user says Yes to a question that names the drive: its
// letter, label, size, file system and folder, with No the default. No keeps every file.
TEST_F(ComponentsOnHost, FormatAsksFirstAndNoKeepsEveryFile) {
    for (const char* tool : {"mkfs.fat", "fatlabel"})
        if (!hv::testing::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string container = NewContainer("asked.hvd", 32 << 20);
    const int drive = FirstFreeDriveLetter();
    const char letter = static_cast<char>('A' + drive);
    {
        CDriverClient client;
        ASSERT_EQ(client.MountAndOpen(MakeDriveItemValue(letter, false), container, 0, "password", FALSE, nullptr, 0,
                                      0),
                  1);
    }
    hv::files::DriveEntry entry;
    ASSERT_TRUE(hv::files::FindDrive(letter, &entry));
    if (entry.device.empty() || !hv::files::IsMountPoint(entry.directory))
        GTEST_SKIP() << "the host mounts no file system here (FUSE or vfat missing): " << host_.Log();
    std::ofstream(entry.directory + "/KEEP.TXT") << "kept";
    ::sync();
    std::string out;
    ASSERT_EQ(hv::testing::RunCommand({"fatlabel", entry.device}, &out), 0) << out;
    std::string volume_label = out.substr(0, out.find_last_not_of(" \n") + 1);

    boxes_->requests.clear();
    boxes_->Answer(IDNO);
    uit::WhenModal("format dialog answered no", [&](QWidget* w) {
        uit::ClickControl(w, IDOK);
        uit::SaveModalScreenshot(w);
        uit::ClickControl(w, IDCANCEL);
    });
    {
        hv::components::ExportScope scope;
        EXPECT_EQ(FormatDriveWithLabel(nullptr, drive, 1, "QUOVAN"), 2);
    }
    ASSERT_EQ(hv::testing::RunCommand({"fatlabel", entry.device}, &out), 0) << out;
    EXPECT_NE(out, "QUOVAN\n") << "the format ran without a yes";
    ASSERT_EQ(boxes_->requests.size(), 1u);
    const hv::ui::MessageBoxRequest& asked = boxes_->requests[0];
    EXPECT_EQ(asked.type, static_cast<UINT>(MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2));
    EXPECT_EQ(asked.caption, "Format a Disk");
    for (const std::string& part : {std::string("erases every file on drive ") + letter + ":",
                                    std::string("\n") + letter + ":", std::string(" MB, FAT"),
                                    ", mounted at " + entry.directory})
        EXPECT_NE(asked.text.find(part), std::string::npos) << part << " in " << asked.text;
    if (!volume_label.empty() && volume_label != "NO NAME") {
        EXPECT_NE(asked.text.find("\"" + volume_label + "\""), std::string::npos) << asked.text;
    }
    std::ifstream kept(entry.directory + "/KEEP.TXT");
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "kept");
}

// The letter a format dialog was opened for can come to name another drive while the dialog
// is open: the volume is dismounted and, in the worse cases, another volume is mounted at its
// letter, before Start or while the question is open. Nothing is written then: the other
// volume keeps its file and label, the chosen one its own, and the user is told in a box.
TEST_F(ComponentsOnHost, FormatWritesNothingWhenItsDriveChangedUnderTheDialog) {
    for (const char* tool : {"mkfs.fat", "fatlabel", "fsck.fat"})
        if (!hv::testing::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    struct Case {
        const char* name;
        bool another;        // another volume mounted at the letter
        bool under_question; // the change comes while the question is open
        bool picture;        // the dialog then looks unlike the cases before
    };
    const Case cases[] = {
        {"volume dismounted before Start", false, false, true},
        {"another volume at its letter before Start", true, false, false},
        {"another volume at its letter while the question is open", true, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string chosen = NewContainer("chosen" + std::to_string(n) + ".hvd", 32 << 20);
        const std::string other = NewContainer("other" + std::to_string(n) + ".hvd", 32 << 20);
        ++n;
        const int drive = FirstFreeDriveLetter();
        const char letter = static_cast<char>('A' + drive);
        {
            CDriverClient client;
            ASSERT_EQ(client.MountAndOpen(MakeDriveItemValue(letter, false), chosen, 0, "password", FALSE, nullptr, 0,
                                          0),
                      1);
        }
        hv::files::DriveEntry entry;
        ASSERT_TRUE(hv::files::FindDrive(letter, &entry));
        if (entry.device.empty() || !hv::files::IsMountPoint(entry.directory))
            GTEST_SKIP() << "the host mounts no file system here (FUSE or vfat missing): " << host_.Log();

        bool swapped = false;
        std::string other_device;
        // What another program does meanwhile: the chosen volume goes, another may come.
        auto swap = [&] {
            swapped = true;
            CDriverClient client;
            ASSERT_EQ(client.Dismount(drive, 0), 1) << host_.Log();
            if (!c.another) return;
            ASSERT_EQ(client.MountAndOpen(MakeDriveItemValue(letter, false), other, 0, "password", FALSE, nullptr, 0,
                                          0),
                      1);
            hv::files::DriveEntry now;
            ASSERT_TRUE(hv::files::FindDrive(letter, &now));
            other_device = now.device;
            std::ofstream(now.directory + "/OTHER.TXT") << "other";
            ::sync();
        };
        std::vector<hv::ui::MessageBoxRequest> asked;
        const hv::ui::MessageBoxService previous =
            hv::ui::SetMessageBoxService([&](const hv::ui::MessageBoxRequest& r) {
                asked.push_back(r);
                if (r.type & MB_YESNO) {
                    if (c.under_question) swap();
                    return IDYES;
                }
                return IDOK;
            });
        std::string status;
        uit::WhenModal(c.picture ? std::string("format dialog, ") + c.name : std::string(), [&](QWidget* w) {
            if (!c.under_question) swap();
            uit::ClickControl(w, IDOK);
            for (QLabel* text : w->findChildren<QLabel*>())
                if (text->text().startsWith("Nothing") || text->text().startsWith("Format"))
                    status = text->text().toStdString();
            uit::SaveModalScreenshot(w);
            uit::ClickControl(w, IDCANCEL);
        });
        {
            hv::components::ExportScope scope;
            EXPECT_EQ(FormatDriveWithLabel(nullptr, drive, 1, "QUOVAN"), 2);
        }
        hv::ui::SetMessageBoxService(previous);
        ASSERT_TRUE(swapped);

        EXPECT_EQ(status, "Nothing was written: the drive changed.") << host_.Log();
        // Before Start the question is not asked at all; the box that tells comes last.
        ASSERT_EQ(asked.size(), c.under_question ? 2u : 1u);
        EXPECT_EQ(asked.back().caption, "Format a Disk");
        EXPECT_EQ(asked.back().type, static_cast<UINT>(MB_OK | MB_ICONERROR));
        EXPECT_NE(asked.back().text.find(std::string("Drive ") + letter + ": is no longer the drive"),
                  std::string::npos)
            << asked.back().text;
        EXPECT_NE(asked.back().text.find(c.another ? "now names " + std::string(1, letter) + ":" : "was removed"),
                  std::string::npos)
            << asked.back().text;
        EXPECT_NE(asked.back().text.find("Nothing was written"), std::string::npos) << asked.back().text;

        std::string out;
        if (c.another) {
            hv::files::DriveEntry now;
            ASSERT_TRUE(hv::files::FindDrive(letter, &now));
            std::ifstream kept(now.directory + "/OTHER.TXT");
            std::string text;
            std::getline(kept, text);
            EXPECT_EQ(text, "other") << "the other volume lost its file";
            ASSERT_EQ(hv::testing::RunCommand({"fatlabel", other_device}, &out), 0) << out;
            EXPECT_NE(out, "QUOVAN\n") << "the other volume was formatted";
            CDriverClient client;
            ASSERT_EQ(client.Dismount(drive, 0), 1) << host_.Log();
        }
        // The chosen volume, dismounted, was not written either.
        const std::vector<uint8_t> image = hv::volume::testing::DecryptContainer(chosen, "password");
        ASSERT_FALSE(image.empty());
        const std::string plain = dir_ + "/chosen-plain.img";
        {
            std::ofstream write(plain, std::ios::binary | std::ios::trunc);
            write.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        }
        EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", plain}, &out), 0) << out;
        ASSERT_EQ(hv::testing::RunCommand({"fatlabel", plain}, &out), 0) << out;
        EXPECT_NE(out, "QUOVAN\n");
    }
}

// A drive that a program holds open (a file manager in its folder, an editor with a file)
// cannot be formatted: Start says so at once with who holds it, asks nothing, writes nothing;
// once the file is closed the same dialog formats, its window alive meanwhile.
TEST_F(ComponentsOnHost, FormatOfADriveInUseSaysWhoHoldsItAtOnce) {
    for (const char* tool : {"mkfs.fat", "fatlabel"})
        if (!hv::testing::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string container = NewContainer("busy.hvd", 32 << 20);
    const int drive = FirstFreeDriveLetter();
    const char letter = static_cast<char>('A' + drive);
    {
        CDriverClient client;
        ASSERT_EQ(client.MountAndOpen(MakeDriveItemValue(letter, false), container, 0, "password", FALSE, nullptr, 0,
                                      0),
                  1);
    }
    hv::files::DriveEntry entry;
    ASSERT_TRUE(hv::files::FindDrive(letter, &entry));
    if (entry.device.empty() || !hv::files::IsMountPoint(entry.directory))
        GTEST_SKIP() << "the host mounts no file system here (FUSE or vfat missing): " << host_.Log();
    auto held = std::make_unique<std::ofstream>(entry.directory + "/OPEN.TXT");
    *held << "open";
    held->flush();

    boxes_->requests.clear();
    boxes_->Answer(IDOK);  // the box that says who holds the drive
    boxes_->Answer(IDYES); // the question, once the file is closed
    std::string busy_status, done_status;
    int ticks_while_writing = 0;
    uit::WhenModal(
        "format dialog of a drive in use",
        [&](QWidget* w) {
            const auto status = [w] {
                for (QLabel* text : w->findChildren<QLabel*>())
                    if (text->text().startsWith("The ") || text->text().startsWith("Format") ||
                        text->text().startsWith("Writing"))
                        return text->text().toStdString();
                return std::string();
            };
            uit::ClickControl(w, IDOK);
            busy_status = status();
            uit::SaveModalScreenshot(w);
            held.reset();
            // A quick format this time; the window stays alive while the job runs on its
            // worker (a timer keeps firing while the file system is written).
            if (auto* quick_box = w->findChild<QCheckBox*>()) quick_box->setChecked(true);
            auto* ticker = new QTimer(w);
            QObject::connect(ticker, &QTimer::timeout, w, [&, status] {
                if (status() == "Writing the file system...") ++ticks_while_writing;
            });
            ticker->start(0);
            uit::ClickControl(w, IDOK);
            ticker->stop();
            done_status = status();
            uit::ClickControl(w, IDCANCEL);
        },
        120000);
    {
        hv::components::ExportScope scope;
        EXPECT_EQ(FormatDriveWithLabel(nullptr, drive, 1, "QUOVAN"), 1);
    }
    EXPECT_EQ(busy_status, "The drive is in use: close its files and try again.");
    ASSERT_EQ(boxes_->requests.size(), 2u);
    const std::string& told = boxes_->requests[0].text;
    EXPECT_EQ(told.rfind(std::string("Drive ") + letter + ": is in use by ", 0), 0u) << told;
    EXPECT_NE(told.find(" (" + std::to_string(getpid()) + ")"), std::string::npos) << told;
    EXPECT_EQ(boxes_->requests[1].type, static_cast<UINT>(MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2));
    EXPECT_EQ(done_status, "Format complete.") << host_.Log();
    EXPECT_GE(ticks_while_writing, 2) << "the window stood still while the drive was formatted";
    std::string out;
    ASSERT_EQ(hv::testing::RunCommand({"fatlabel", entry.device}, &out), 0) << out;
    EXPECT_EQ(out, "QUOVAN\n");
}

// A container whose disk stops answering: the container file lies on a file system of the
// test's own whose data I/O can be held (lookups go on answering). Returns the drive's
// letter and entry, or a reason to skip.
struct StalledDrive {
    std::unique_ptr<hv::testing::StallingMount> mount;
    std::string container; // on the stalling file system
    char letter = 0;
    hv::files::DriveEntry entry;
    std::string skip;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FormatOfAStalledDrive : public ComponentsOnHost {
protected:
    StalledDrive MountOnStallingDisk(const std::string& name) {
        StalledDrive d;
        d.mount = std::make_unique<hv::testing::StallingMount>(name);
        if (!d.mount->Unavailable().empty()) {
            d.skip = d.mount->Unavailable();
            return d;
        }
        const std::string made = NewContainer("made-" + name);
        d.container = d.mount->MountPoint() + "/" + name;
        {
            const std::string bytes = ReadFile(made);
            std::ofstream out(d.container, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        EXPECT_EQ(ReadFile(d.container), ReadFile(made));
        const int drive = FirstFreeDriveLetter();
        d.letter = static_cast<char>('A' + drive);
        CDriverClient client;
        EXPECT_EQ(client.MountAndOpen(MakeDriveItemValue(d.letter, false), d.container, 0, "password", FALSE, nullptr,
                                      0, 0),
                  1)
            << host_.Log();
        if (!hv::files::FindDrive(d.letter, &d.entry) || d.entry.device.empty() ||
            !hv::files::IsMountPoint(d.entry.directory))
            d.skip = "the host mounts no file system here (FUSE or vfat missing): " + host_.Log();
        return d;
    }
    // Runs the format dialog for the drive: `before` in the open dialog, then Start; returns
    // the status line Start leaves (the dialog's picture saved under `name`). Nothing is to
    // be formatted; afterwards the disk answers again and a job given up meanwhile has ended.
    std::string FormatExpectingNothing(StalledDrive& d, const std::string& name,
                                       const std::function<void(QWidget*)>& before) {
        std::string status;
        uit::WhenModal(
            name,
            [&](QWidget* w) {
                before(w);
                uit::ClickControl(w, IDOK);
                status = Status(w);
                uit::SaveModalScreenshot(w);
                uit::ClickControl(w, IDCANCEL);
            },
            120000);
        {
            hv::components::ExportScope scope; // the dialog's template is the library's
            EXPECT_EQ(FormatDriveWithLabel(nullptr, d.letter - 'A', 1, "QUOVAN"), 2);
        }
        d.mount->Answer();
        // The job given up ends by itself once the host answers; here it is waited for.
        FinishAbandonedFormats();
        return status;
    }
    static std::string Status(QWidget* w) {
        for (QLabel* text : w->findChildren<QLabel*>())
            if (text->text().startsWith("Nothing") || text->text().startsWith("Format") ||
                text->text().startsWith("Cancelled") || text->text().startsWith("Writing") ||
                text->text().startsWith("The "))
                return text->text().toStdString();
        return {};
    }
};

// Cancel while nothing is written yet, as the host keeps the volume's lock waiting for the
// container's disk: pressed at once (before the job has asked for the lock) and while the
// lock waits. The dialog says at once that nothing was written; once the disk answers again
// the job lets the drive go unwritten: the container holds what it held, its file is there,
// the drive is mounted again and can be locked.
TEST_F(FormatOfAStalledDrive, FormatCancelledWhileItsLockWaitsWritesNothing) {
    for (const char* tool : {"mkfs.fat", "fatlabel"})
        if (!hv::testing::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    struct Case {
        const char* name;
        bool at_once; // Cancel before the job asks for the lock; else once the lock waits
    };
    const Case cases[] = {{"cancel at once", true}, {"cancel while the lock waits", false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StalledDrive d = MountOnStallingDisk("stalled" + std::to_string(n++) + ".hvd");
        if (!d.skip.empty()) GTEST_SKIP() << d.skip;
        std::ofstream(d.entry.directory + "/KEEP.TXT") << "kept";
        ::sync();
        const std::string before = ReadFile(d.container);

        // The disk stops answering once the user has said Yes, after the dialog's checks.
        std::vector<hv::ui::MessageBoxRequest> asked;
        const hv::ui::MessageBoxService previous =
            hv::ui::SetMessageBoxService([&](const hv::ui::MessageBoxRequest& r) {
                asked.push_back(r);
                if (!(r.type & MB_YESNO)) return IDOK;
                d.mount->Stall();
                return IDYES;
            });
        bool held = false;
        const std::string status = FormatExpectingNothing(
            d, c.at_once ? std::string("format dialog cancelled while its lock waits") : std::string(),
            [&](QWidget* w) {
                if (auto* box = w->findChild<QCheckBox*>()) box->setChecked(true); // quick
                auto* watch = new QTimer(w);
                QObject::connect(watch, &QTimer::timeout, w, [&, w, watch] {
                    if (Status(w) != "Writing the file system...") return;
                    if (!c.at_once && !(held = d.mount->Held(0))) return;
                    watch->stop();
                    uit::ClickControl(w, IDCANCEL);
                    // The disk answers again: whatever the job does next, it does now.
                    d.mount->Answer();
                });
                watch->start(0); // first at the dialog's first look at its events after Start
            });
        hv::ui::SetMessageBoxService(previous);
        if (!c.at_once) {
            EXPECT_TRUE(held) << "the lock never waited for the disk";
        }
        EXPECT_EQ(status, "Cancelled: nothing was written.") << host_.Log();
        ASSERT_EQ(asked.size(), 1u);

        // The drive is back, unwritten and free: its file is there, the container holds
        // what it held, and the volume can be locked again.
        EXPECT_TRUE(hv::files::IsMountPoint(d.entry.directory)) << "not mounted again: " << host_.Log();
        EXPECT_EQ(ReadFile(d.entry.directory + "/KEEP.TXT"), "kept");
        std::string out;
        ASSERT_EQ(hv::testing::RunCommand({"fatlabel", d.entry.device}, &out), 0) << out;
        EXPECT_NE(out, "QUOVAN\n") << "the drive was formatted";
        EXPECT_EQ(ReadFile(d.container) == before, true) << "the container was written";
        HANDLE locked = LockAndDismountVolume(d.letter - 'A');
        EXPECT_NE(locked, INVALID_HANDLE_VALUE) << "the lock was not released: " << host_.Log();
        if (locked != INVALID_HANDLE_VALUE) CloseHandle(locked);
        CDriverClient client;
        EXPECT_EQ(client.Dismount(d.letter - 'A', 0), 1) << host_.Log();
    }
}

// A drive whose disk stops answering before Start is not taken for another drive: the user
// is told that it does not answer, and nothing is written.
TEST_F(FormatOfAStalledDrive, FormatOfADriveThatStoppedAnsweringSaysSo) {
    for (const char* tool : {"mkfs.fat", "fatlabel"})
        if (!hv::testing::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    StalledDrive d = MountOnStallingDisk("silent.hvd");
    if (!d.skip.empty()) GTEST_SKIP() << d.skip;
    ::sync();
    const std::string before = ReadFile(d.container);
    boxes_->requests.clear();
    boxes_->Answer(IDOK);
    const std::string status = FormatExpectingNothing(d, "format dialog of a drive that does not answer",
                                                      [&](QWidget*) { d.mount->Stall(); });
    EXPECT_EQ(status, "Nothing was written: the drive does not answer.") << host_.Log();
    ASSERT_EQ(boxes_->requests.size(), 1u);
    EXPECT_EQ(boxes_->requests[0].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
    EXPECT_NE(boxes_->requests[0].text.find(std::string("Drive ") + d.letter + ": (" + d.entry.directory +
                                            ") does not answer"),
              std::string::npos)
        << boxes_->requests[0].text;
    EXPECT_EQ(boxes_->requests[0].text.find("no longer the drive"), std::string::npos) << boxes_->requests[0].text;
    EXPECT_EQ(ReadFile(d.container) == before, true) << "the container was written";
    CDriverClient client;
    EXPECT_EQ(client.Dismount(d.letter - 'A', 0), 1) << host_.Log();
}

} // namespace
