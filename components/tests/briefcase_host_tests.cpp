// Briefcases end to end through the exports against the real driver in a kernel host
// process: containers made by the volume core, mounted and dismounted by the managers, and
// checked from outside (the decrypted plain image given to fsck.fat and mtools, cmp,
// xorriso for the burnt pack).
#include "components/briefcase/auto_mount_manager.h"
#include "components/briefcase/briefcase_manager.h"
#include "components/qpn_components.h"
#include "components/records/mount_records.h"
#include "components/testing/components_testing.h"
#include "components/tests/briefcase_testing.h"
#include "components/tests/host_fixture.h"
#include "platform/burn/burn_dialogs.h"
#include "platform/burn/burn_toolkit.h"
#include "platform/burn/tests/burn_test_files.h"
#include "platform/files/drives.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/registry/registry.h"
#include "platform/testing/sandbox.h"
#include "volume/client/driver_client.h"
#include "volume/client/creation.h"
#include "volume/client/driver_connection.h"
#include "volume/client/password_change.h"
#include "volume/random_pool.h"
#include "volume/testing/container_image.h"
#include "volume/client/ui/volume_ui.h"

#include <QAbstractItemView>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QTreeView>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {
using hv::components::testing::ComponentsTest;
using namespace briefcase_testing;

// Runs `then` once `condition` holds (polled on the GUI thread); a failure after `timeout_ms`.
void Poll(std::function<bool()> condition, std::function<void()> then, int line = __builtin_LINE(),
          int timeout_ms = 30000) {
    // Poll returns at once and the timer does the waiting, so it also works from inside a modal
    // dialog's event loop. The default argument `line` is evaluated at the call, so a failure
    // names the caller's line.
    auto* timer = new QTimer(qApp);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    timer->setInterval(50);
    // Everything is captured by copy because the parameters of Poll are gone before the first
    // tick.
    QObject::connect(timer, &QTimer::timeout, [=] {
        const bool met = condition();
        if (!met && clock->elapsed() < timeout_ms) return;
        // After a timeout `then` still runs. It is usually what closes the modal dialog, and
        // without it the export under test would never return.
        if (!met) ADD_FAILURE() << "waited " << timeout_ms << " ms in vain at line " << line;
        // Stopped before `then` is called: `then` may open a nested event loop, in which a running
        // timer would fire again.
        timer->stop();
        timer->deleteLater();
        then();
    });
    timer->start();
}

// Goes from the widget to its handle and on to the CWnd that owns it; the result is null when
// there is none or it is not a T.
template <class T> T* DialogOf(QWidget* w) {
    return dynamic_cast<T*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
}

bool Enabled(QWidget* w, int id) {
    return WndOf(w)->GetDlgItem(id)->IsWindowEnabled();
}

// Gives "same" or what cmp printed, so a failed expectation shows where the files differ. `skip`
// is the number of leading bytes ignored in both files.
std::string Cmp(const std::string& a, const std::string& b, const std::string& skip = "") {
    std::vector<std::string> argv{"cmp"};
    if (!skip.empty()) argv.push_back("--ignore-initial=" + skip);
    argv.push_back(a);
    argv.push_back(b);
    std::string out;
    return hv::testing::RunCommand(argv, &out) == 0 ? "same" : out;
}

// Size and modification time together reveal a write even when it put back the same bytes. The
// default of -1 stands for a file that could not be read by stat.
struct Stamp {
    off_t size = -1;
    long long mtime = 0;
    bool operator==(const Stamp&) const = default;
};
Stamp StampOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns become 2000000005.
    return {st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

// Adds to the kernel host fixture what the tests below share: making a container, entering it in
// the saved mount list, reading that list back and asking the driver what is mounted. Containers
// in folder_ are treated as briefcases, those in dir_ as plain virtual disks.
class BriefcasesOnHost : public hv::components::testing::OnKernelHost<ComponentsTest> {
protected:
    void SetUp() override {
        OnKernelHost::SetUp();
        // A skip or a fatal failure in the base class only returns from its own SetUp, so it has
        // to be looked for here before the library's state is used.
        if (IsSkipped() || HasFatalFailure()) return;
        // Process starts recorded again (the host and its helpers have started).
        win32::SetProcessLauncher([this](const win32::ProcessRequest& request) {
            launched_.push_back(request);
            return launch_result_;
        });
        folder_ = hv::components::App().m_strVirtualDiskFolder;
    }
    // The container holds a FAT file system, is 4 MB unless told otherwise, and opens with
    // "password", which the tests type later. The path is returned so that the call can be nested
    // in Register.
    std::string NewContainer(const std::string& path, int64_t size = 4 << 20, bool sparse = false) {
        VolumeCreationParams p;
        p.containerPath = path;
        p.size = size;
        p.password = "password";
        p.algorithmId = 1;
        p.fileSystem = FILESYS_FAT;
        // A non-fatal check, because the fatal ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_EQ(sparse ? CreateSparseVolume(&p) : CreateVolume(&p), 0);
        return path;
    }
    // Adds to the saved list instead of replacing it, so rows appear in the order of the calls.
    // The file must exist already, as its size is read here.
    void Register(const std::string& file, const std::string& description, const std::string& drive = "") {
        MountListSettings s;
        s.Load();
        CMountEntry e;
        e.FileName = file;
        // The size is kept in whole megabytes: 4194304 bytes shifted by 20 gives 4.
        e.Size = static_cast<DWORD>(std::filesystem::file_size(file) >> 20);
        e.Description = description;
        e.Drive = drive;
        s.m_List.Add(e);
        ASSERT_EQ(s.Save(), 0);
    }
    // Loads the list afresh on every call, so a test sees what the managers have saved and not an
    // earlier copy.
    std::vector<CMountEntry> Entries() {
        MountListSettings s;
        s.Load();
        std::vector<CMountEntry> out;
        for (int i = 0; i < s.m_List.GetCount(); ++i)
            out.push_back(s.m_List.GetAt(i));
        return out;
    }
    // Asks the driver and not the mount list, which lets a test notice when the two disagree.
    int MountedCount() {
        CDriverClient client;
        DriveTextList letters, paths;
        DriveValueList values;
        EXPECT_TRUE(client.GetMountedDrives(letters, values, paths));
        return static_cast<int>(letters.size());
    }
    // Selects a row as a click does.
    static void Select(QWidget* w, int row) {
        auto* d = DialogOf<CDiskListDlg>(w);
        d->m_List.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
        // Pending events are handled here, before the caller reads the state of the buttons.
        QApplication::processEvents();
    }

    std::string folder_;
};

// The managers are modal, so each step is queued with script.Then before the export is called; the
// export returns only when the steps have closed its dialogs. This test goes the whole way: a
// short password refused, the right one accepted, a file written to the drive, the briefcase
// closed, and the file found again in the decrypted container.
TEST_F(BriefcasesOnHost, OpenWriteAndCloseABriefcase) {
    const std::string file = NewContainer(folder_ + "/Travel.HVD");
    Register(file, "Travel");
    const int first = FirstFreeDriveLetter();
    // Letters count from 0 for A, so 3 means D: and the test insists on D or later.
    ASSERT_GE(first, 3);
    const char letter = static_cast<char>('A' + first);

    ModalScript script;
    std::vector<std::string> columns;
    bool open_enabled = false;
    script.Then("briefcase_manager_open", [&](QWidget* w) {
        auto* d = DialogOf<CBriefcaseManagerDlg>(w);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->m_nMode, 1);
        ASSERT_EQ(d->m_List.GetItemCount(), 1);
        for (int c = 0; c < 4; ++c)
            columns.push_back(d->m_List.GetItemText(0, c));
        open_enabled = Enabled(w, 1082);
        EXPECT_FALSE(WndOf(w)->GetDlgItem(1083)->IsWindowVisible());
        Click(w, 1082);
    });
    script.Then("briefcase_password_open", [&](QWidget* w) {
        // Seven characters, one below the minimum of eight, so the dialog complains and stays open
        // for the second try.
        SetText(w, 1218, "passwor");
        Click(w, IDOK);
        // The second try comes half a second later in the same dialog. The QPointer turns null if
        // the dialog has been closed by then.
        QTimer::singleShot(500, qApp, [w = QPointer<QWidget>(w)] {
            if (!w) return;
            SetText(w, 1218, "password");
            Click(w, IDOK);
        });
    });
    EXPECT_EQ(LaunchBriefcase(nullptr, 0), 1);
    EXPECT_EQ(columns, (std::vector<std::string>{"Travel", "4 MB", " ", "Closed"}));
    EXPECT_TRUE(open_enabled);
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_NE(script.messages[0].find("Password of less than 8 characters is not allowed"),
              std::string::npos);
    ASSERT_EQ(MountedCount(), 1);
    ASSERT_EQ(Entries().size(), 1u);
    // The letter is saved as a root path, for example "D:\" when D was the first free letter.
    EXPECT_EQ(Entries()[0].Drive, std::string(1, letter) + ":\\");
    const std::string root = hv::files::DriveMountDirectory(letter);
    // Opening a briefcase also opens its folder for the user; the fixture records that request.
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0], root);
    { std::ofstream(root + "/HELLO.TXT") << "hello from the briefcase\n"; }
    ::sync();

    // Close: the dialog stays open with the row closed.
    script.messages.clear();
    std::vector<std::string> after;
    // Each flag starts as the opposite of what is expected, so a step that never ran fails the
    // test.
    bool close_enabled_before = false, close_enabled_after = true;
    script.Then("briefcase_manager_close", [&](QWidget* w) {
        auto* d = DialogOf<CBriefcaseManagerDlg>(w);
        Select(w, 0);
        EXPECT_EQ(d->m_List.GetItemText(0, 3), "In Use");
        EXPECT_EQ(d->m_List.GetItemText(0, 2), std::string(1, letter) + ":");
        close_enabled_before = Enabled(w, 1083);
        // The answer has to be queued before the click, since the question box that the click
        // brings up waits for it.
        script.Yes();
        Click(w, 1083);
        // The dismount may end after the click has returned, so the row is polled until its state
        // is 255, the value of a disk that is not mounted. The size check keeps the index valid
        // while the list is being refilled.
        Poll([d] { return d->m_States.size() == 1 && d->m_States[0] == 255; },
             [&, w = QPointer<QWidget>(w), d] {
                 if (!w) return;
                 for (int c = 0; c < 4; ++c)
                     after.push_back(d->m_List.GetItemText(0, c));
                 close_enabled_after = Enabled(w, 1083);
                 hv::testing::SaveScreenshot(w, "briefcase_manager_closed");
                 // Closing a briefcase leaves the manager open; only this lets CloseBriefcase
                 // return.
                 Reject(w);
             });
    });
    EXPECT_EQ(CloseBriefcase(nullptr), 1);
    EXPECT_TRUE(close_enabled_before);
    EXPECT_FALSE(close_enabled_after);
    EXPECT_EQ(after, (std::vector<std::string>{"Travel", "4 MB", " ", "Closed"}));
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_NE(script.messages[0].find("Do you want to close this briefcase?"), std::string::npos);
    EXPECT_EQ(MountedCount(), 0);
    // The saved drive must be emptied as well, or the row would be shown as open next time.
    EXPECT_EQ(Entries()[0].Drive, "");

    // What the drive wrote is in the container.
    const std::vector<uint8_t> plain = hv::volume::testing::DecryptContainer(file, "password");
    ASSERT_FALSE(plain.empty());
    const std::string image = dir_ + "/plain.img";
    {
        // The stream lives in its own block, so the image is flushed and closed before the outside
        // tools read it.
        std::ofstream out(image, std::ios::binary);
        out.write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
    }
    std::string out;
    // With -n fsck.fat changes nothing, so mtype below reads the image just as the drive left it.
    EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", image}, &out), 0) << out;
    out.clear();
    // The kernel's vfat leaves the FAT's first entry as mtools does not expect it; fsck.fat
    // above has judged the file system, so mtools is told to read on.
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    EXPECT_EQ(hv::testing::RunCommand({"mtype", "-i", image, "::/HELLO.TXT"}, &out), 0) << out;
    // The environment belongs to the whole test program, so the variable is removed again for the
    // tests that follow.
    unsetenv("MTOOLS_SKIP_CHECK");
    EXPECT_NE(out.find("hello from the briefcase"), std::string::npos) << out;
}

// Replaces the mount table that drive letters are worked out from by one in which none is left,
// then tries to open a briefcase. The manager has to say so and stay open, with nothing mounted.
TEST_F(BriefcasesOnHost, NoFreeLetterIsSaidAndTheDialogStays) {
    const std::string file = NewContainer(folder_ + "/Full.HVD");
    Register(file, "Full");
    // Every letter from D: to Z: held by another file system.
    const std::string fixture = hv::testing::MakeTempDir("drives");
    // An empty sysfs tree: the made-up table describes no disks, only mounts.
    std::filesystem::create_directories(fixture + "/sys");
    {
        std::ofstream info(fixture + "/mountinfo");
        // The root mount has id 22, which the lines below name as their parent.
        info << "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n";
        // D to Z are 23 letters, so 23 mounts are written, with ids 23 to 45 and devices 0:40 to
        // 0:62.
        for (int i = 0; i < 23; ++i)
            info << 23 + i << " 22 0:" << 40 + i << " / /media/m" << i << " rw - tmpfs tmpfs rw\n";
    }
    hv::files::DriveTableSources sources;
    sources.mountinfo = fixture + "/mountinfo";
    sources.sysfs = fixture + "/sys";
    const hv::files::DriveTableSources previous = hv::files::SetDriveTableSources(sources);
    // Makes sure the made-up table really uses up the letters; otherwise the briefcase would
    // simply open.
    ASSERT_EQ(FirstFreeDriveLetter(), -1);

    ModalScript script;
    bool still_open = false;
    script.Then("briefcase_manager_no_letter", [&](QWidget* w) {
        Click(w, 1082);
        // Waits for the message to be recorded, notes whether the manager survived it, and closes
        // the manager so that the export can return.
        Poll([&] { return !script.messages.empty(); },
             [&, w = QPointer<QWidget>(w)] {
                 still_open = w && w->isVisible();
                 if (w) Reject(w);
             });
    });
    script.Password("", "password");
    // The result is 1 although no briefcase was opened, so success has to be judged from the
    // messages and the driver.
    EXPECT_EQ(LaunchBriefcase(nullptr, 0), 1);
    // Put back before MountedCount is called and before later tests look for a free letter.
    hv::files::SetDriveTableSources(previous);
    EXPECT_TRUE(still_open);
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_NE(script.messages[0].find("Invalid drive letter."), std::string::npos) << script.messages[0];
    EXPECT_EQ(MountedCount(), 0);
}

// The list entry names a letter on which a different container is mounted. Closing the entry may
// only clear its saved drive; the volume that really holds the letter must stay mounted.
TEST_F(BriefcasesOnHost, AStaleDriveValueNeverDismountsAnotherVolume) {
    const std::string other = NewContainer(dir_ + "/other.hvd");
    const std::string file = NewContainer(folder_ + "/Stale.HVD");
    const int first = FirstFreeDriveLetter();
    const char letter = static_cast<char>('A' + first);
    {
        // Mounted directly through the driver client, so the mount list knows nothing of it. The
        // volume stays mounted after the client has gone out of scope.
        CDriverClient client;
        ASSERT_EQ(client.MountAndOpen(MakeDriveItemValue(letter, false), other, 0, "password", FALSE, nullptr,
                                      0, 0),
                  1);
    }
    // The entry now claims the letter that other.hvd occupies.
    Register(file, "Stale", std::string(1, letter) + ":\\");

    ModalScript script;
    std::string state;
    script.Then("briefcase_manager_stale", [&](QWidget* w) {
        auto* d = DialogOf<CBriefcaseManagerDlg>(w);
        state = d->m_List.GetItemText(0, 3);
        Select(w, 0);
        script.Yes();
        Click(w, 1083);
        Poll([d] { return !d->m_States.empty() && d->m_States[0] == 255; },
             [w = QPointer<QWidget>(w)] {
                 if (w) Reject(w);
             });
    });
    EXPECT_EQ(CloseBriefcase(nullptr), 1);
    // The spelling differs from the "In Use" that the first test sees for a briefcase which is
    // really mounted.
    EXPECT_EQ(state, "In use");
    EXPECT_EQ(MountedCount(), 1); // the other volume is still there
    ASSERT_EQ(Entries().size(), 1u);
    EXPECT_EQ(Entries()[0].Drive, "");

    script.Then("briefcase_manager_open_after_stale", [&](QWidget* w) {
        Select(w, 0);
        Click(w, 1082);
    });
    script.Password("", "password");
    EXPECT_EQ(LaunchBriefcase(nullptr, 0), 1);
    // With its drive value cleared the briefcase opens normally on another letter, so both volumes
    // are mounted.
    EXPECT_EQ(MountedCount(), 2);
}

// Imports one container twice under different names, then cancels a third import in the middle of
// the copy. The first two must leave a file and an entry each, the third neither.
TEST_F(BriefcasesOnHost, ImportTwiceAndCancelledImport) {
    const std::string source = NewContainer(dir_ + "/Carry.HVD", 3 << 20);
    ModalScript script;
    // Runs one import through its three dialogs (manager, file choice, description) and returns
    // the description that was proposed. ImportBriefcase blocks until the steps are done, so the
    // references they capture stay valid.
    auto import = [&](const char* shot, bool accept_description, const std::string& description) {
        std::string proposed;
        script.Then(shot, [&](QWidget* w) { Click(w, 1090); });
        script.Then("", [&](QWidget* w) { uit::ChooseFile(source)(w); });
        script.Then(std::string(shot) + "_description", [&, accept_description, description](QWidget* w) {
            CString text;
            WndOf(w)->GetDlgItemText(1024, text);
            proposed = text;
            // Rejecting the description does not undo the import: the entry is still made and
            // keeps the proposed text, as the checks on entries[1] show.
            if (!accept_description) {
                Reject(w);
                return;
            }
            SetText(w, 1024, description);
            Click(w, IDOK);
        });
        EXPECT_EQ(ImportBriefcase(nullptr), 1);
        return proposed;
    };
    EXPECT_EQ(import("briefcase_manager_import", true, "Carried"), "Carry");
    // Carry.HVD exists by now, so the copy becomes Carry(1).HVD and the proposal follows the new
    // file name.
    EXPECT_EQ(import("briefcase_manager_import_again", false, ""), "Carry(1)");
    const std::vector<CMountEntry> entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].FileName, folder_ + "/Carry.HVD");
    EXPECT_EQ(entries[0].Description, "Carried");
    EXPECT_EQ(entries[1].FileName, folder_ + "/Carry(1).HVD");
    EXPECT_EQ(entries[1].Description, "Carry(1)");
    EXPECT_EQ(entries[0].Size, 3u);
    EXPECT_EQ(entries[0].Type, 0u);
    EXPECT_EQ(Cmp(source, entries[0].FileName), "same");
    EXPECT_EQ(Cmp(source, entries[1].FileName), "same");

    // A cancelled copy leaves neither file nor entry, and the manager stays open.
    QPointer<QWidget> manager;
    script.Then("briefcase_manager_import_cancel", [&](QWidget* w) {
        // Remembered so that the poll below can tell when the manager is the active window again.
        manager = w;
        Click(w, 1090);
    });
    script.Then("", [&](QWidget* w) {
        uit::ChooseFile(source)(w);
        // The progress window appears as the copy starts: cancel it at once.
        auto cancelled = std::make_shared<bool>(false);
        auto* watcher = new QTimer(qApp);
        // An interval of 0 fires on every pass of the event loop. The progress window processes
        // events as it opens and after each update, which gives this timer its turn while the copy
        // is running.
        watcher->setInterval(0);
        QObject::connect(watcher, &QTimer::timeout, [watcher, cancelled] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (top->objectName() == "CShellFileOpProgress" && top->isVisible()) {
                    hv::testing::SaveScreenshot(top, "briefcase_import_progress");
                    // Called by name because the window is only known as a QWidget here. The
                    // cancel slot makes wasCanceled true, which the next progress update reports
                    // to the copy.
                    QMetaObject::invokeMethod(top, "cancel");
                    *cancelled = true;
                    // One cancel is enough; a running watcher would go on searching the windows on
                    // every pass.
                    watcher->stop();
                    watcher->deleteLater();
                    return;
                }
        });
        watcher->start();
        Poll(
            [&, cancelled] {
                // The cancel has been sent and the manager is the active modal window again, so
                // the progress window is out of the way and the manager can be closed.
                return *cancelled && manager && QApplication::activeModalWidget() == manager.data();
            },
            [&] {
                if (manager) Reject(manager);
            });
    });
    EXPECT_EQ(ImportBriefcase(nullptr), 1);
    // Carry(2).HVD is the name the third copy would have taken, after Carry and Carry(1).
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/Carry(2).HVD"));
    EXPECT_EQ(Entries().size(), 2u);
}

// An export checks the password against the container before copying it. The container is
// read-only here, and neither that check nor the copy may change its bytes or its modification
// time.
TEST_F(BriefcasesOnHost, ExportOfAReadOnlyContainerVerifiesWithoutWriting) {
    const std::string file = NewContainer(folder_ + "/Locked.HVD");
    // Mode bits do not hold back a process running as root, so the test does not rely on them and
    // compares content and time stamp as well.
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    Register(file, "Locked");
    const std::string copy = dir_ + "/Exported.HVD";
    const std::string before_copy = dir_ + "/before.bin";
    std::filesystem::copy_file(file, before_copy);
    const Stamp before = StampOf(file);

    ModalScript script;
    script.Then("briefcase_manager_export", [&](QWidget* w) { Click(w, 1073); });
    script.Then("briefcase_password_export_wrong", [&](QWidget* w) {
        EXPECT_FALSE(WndOf(w)->GetDlgItem(1065)->IsWindowVisible());
        // Long enough to pass the length rule, so the refusal must come from trying the password
        // on the container.
        SetText(w, 1218, "wrongpassword");
        Click(w, IDOK);
    });
    script.Password("briefcase_password_export", "password");
    script.Then("", [&](QWidget* w) { uit::ChooseFile(copy)(w); });
    EXPECT_EQ(ExportBriefcase(nullptr), 1);
    ASSERT_EQ(script.messages.size(), 2u);
    EXPECT_NE(script.messages[0].find("Incorrect Password. Please check if you entered correct password"),
              std::string::npos);
    EXPECT_NE(script.messages[1].find("Briefcase exported successfully"), std::string::npos);
    EXPECT_EQ(Cmp(file, copy), "same");
    EXPECT_EQ(Cmp(file, before_copy), "same");
    // Equal bytes alone would not show a rewrite of the same data; an unchanged modification time
    // does.
    EXPECT_TRUE(StampOf(file) == before);
}

// The password protects only the header, so changing it must leave the data behind the header as
// it was. A copy made beforehand is compared with the result.
TEST_F(BriefcasesOnHost, ChangePasswordRewritesOnlyTheHeader) {
    const std::string file = NewContainer(folder_ + "/Keys.HVD");
    Register(file, "Keys");
    const std::string before = dir_ + "/before.bin";
    std::filesystem::copy_file(file, before);
    ModalScript script;
    script.Then("briefcase_manager_change_password", [&](QWidget* w) { Click(w, 1086); });
    script.Then("briefcase_change_password_dialog", [&](QWidget* w) {
        SetText(w, 1208, "password");
        SetText(w, 2060, "new password");
        SetText(w, 2079, "new password");
        Click(w, IDOK);
    });
    EXPECT_EQ(ChangePassword(), 1);
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_NE(script.messages[0].find("Briefcase Password Changed"), std::string::npos);
    // 0 means the password opens the volume: the new one must, the old one must not.
    EXPECT_EQ(VerifyVolumePassword(file.c_str(), "new password"), 0);
    EXPECT_NE(VerifyVolumePassword(file.c_str(), "password"), 0);
    // Skipping the first 512 bytes of both files leaves them equal, while the full comparison on
    // the next line differs, so the change lies within those 512 bytes.
    EXPECT_EQ(Cmp(file, before, "512"), "same");
    EXPECT_NE(Cmp(file, before), "same");
}

// Each file name holds something a command line would split or interpret: a space, a quote, a
// command substitution, a line break, a leading dash. The path must reach the program whole, as a
// single element of the argument vector.
TEST_F(BriefcasesOnHost, ShredStartsVornashWithTheNameAsOneArgument) {
    const char* names[] = {"with space", "quote\"d", "$(touch pwned)", "new\nline", "-leading"};
    for (const char* name : names) {
        // The fixture keeps collecting starts, so the record is emptied to count this round alone.
        launched_.clear();
        const std::string file = NewContainer(folder_ + "/" + name + ".HVD");
        {
            MountListSettings s;
            s.Load();
            // The entry of the previous round is still in the list, so it is removed; the new file
            // is then the only row and the entry count below stays 1.
            s.m_List.RemoveAll();
            s.Save();
        }
        Register(file, "Shred me");
        ModalScript script;
        // Only the first round passes a name for its screenshot; the others pass an empty one.
        script.Then(std::string(name) == "with space" ? "briefcase_manager_shred" : "", [&](QWidget* w) {
            script.Yes();
            Click(w, 1051);
        });
        script.Password("", "password");
        EXPECT_EQ(DeleteBriefcase(nullptr), 1);
        ASSERT_EQ(launched_.size(), 1u) << name;
        EXPECT_EQ(launched_[0].program, "Vornash");
        // The comparison is exact: two arguments, the second being the unchanged path.
        EXPECT_EQ(launched_[0].args, (std::vector<std::string>{"-file", file}));
        // The manager does not wait for the shredder, which is why the entry outlives the click.
        EXPECT_FALSE(launched_[0].wait);
        EXPECT_EQ(Entries().size(), 1u); // until a purge finds the file gone
    }
    // Had a shell seen the third name, its touch command would have left this file in the working
    // directory.
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

// Takes the request that the manager really made and runs it, so the arguments are tried on the
// actual program and not just compared.
TEST_F(BriefcasesOnHost, DeleteWithTheRealVornashLeavesTheContainerGone) {
    const std::string file = NewContainer(folder_ + "/Shredded.HVD");
    Register(file, "Shredded");
    ModalScript script;
    script.Then("", [&](QWidget* w) {
        script.Yes();
        Click(w, 1051);
    });
    script.Password("", "password");
    EXPECT_EQ(DeleteBriefcase(nullptr), 1);
    ASSERT_EQ(launched_.size(), 1u);
    // The start the manager asked for, made by the real launcher and waited for here.
    win32::ProcessRequest request = launched_[0];
    // The recorded request does not wait; waiting makes the exit code available and the check for
    // the file meaningful.
    request.wait = true;
    // The recording launcher has to be removed first, or StartProcess would only add one more
    // record.
    win32::SetProcessLauncher(nullptr);
    const win32::ProcessResult result = win32::StartProcess(request);
    ASSERT_EQ(result.error, static_cast<DWORD>(ERROR_SUCCESS)) << "Vornash beside the test";
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Takes a plain virtual disk through the auto-mount manager: registered, refused a second time,
// mounted, dismounted and de-registered. A briefcase in the same list shows that the manager will
// not de-register that kind of entry.
TEST_F(BriefcasesOnHost, AutoMountRegistersMountsAndDeregisters) {
    // Made sparse, so the full 3 GB need not be written. The LL is needed because 3 << 30 does not
    // fit a 32-bit int.
    const std::string big = NewContainer(dir_ + "/big.hvd", 3LL << 30, true);
    ModalScript script;
    auto register_file = [&](const char* shot) {
        // The second registration must wait for its own message; without this count it would find
        // the first one and close too early.
        const size_t before = script.messages.size();
        script.Then(shot, [&, before](QWidget* w) {
            Click(w, 1090);
            // The manager stays open after its message: closed then.
            Poll(
                [&, before, w = QPointer<QWidget>(w)] {
                    // The message is recorded while its box may still be up, so the manager must
                    // also be the active window before it is closed.
                    return script.messages.size() > before && QApplication::activeModalWidget() == w.data();
                },
                [w = QPointer<QWidget>(w)] {
                    if (w) Reject(w);
                });
        });
        script.Then("", [&](QWidget* w) { uit::ChooseFile(big)(w); });
        EXPECT_EQ(Automount(), 1);
    };
    register_file("auto_mount_register");
    register_file("auto_mount_register_again");
    ASSERT_EQ(script.messages.size(), 2u);
    EXPECT_NE(script.messages[0].find("Virtual Disk registered successfully"), std::string::npos);
    EXPECT_NE(script.messages[1].find("This virtual disk is already registered"), std::string::npos);
    ASSERT_EQ(Entries().size(), 1u);
    // 3 GB is 3072 MB, the unit in which the list stores sizes.
    EXPECT_EQ(Entries()[0].Size, 3072u);

    // Mount, then the buttons of a mounted disk, then dismount.
    const std::string briefcase = NewContainer(folder_ + "/Case.HVD");
    // Added after big.hvd, so the plain disk is row 0 and the briefcase row 1.
    Register(briefcase, "Case");
    script.messages.clear();
    std::vector<std::string> columns;
    // Again the opposites of the expected values, so the checks fail if the mounted state is never
    // reached.
    bool dereg = true, mount = true, dismount = false;
    script.Then("auto_mount_manager", [&](QWidget* w) {
        auto* d = DialogOf<CAutoMountManager>(w);
        for (int c = 0; c < 4; ++c)
            columns.push_back(d->m_List.GetItemText(0, c));
        Select(w, 0);
        Click(w, 1082);
        // Any state other than 255 means the disk is mounted, so this waits for the mount that the
        // click and the password began.
        Poll([d] { return !d->m_States.empty() && d->m_States[0] != 255; },
             [&, w = QPointer<QWidget>(w), d] {
                 if (!w) return;
                 // The buttons follow the selected row, so the row is selected again before they
                 // are read.
                 Select(w, 0);
                 dereg = Enabled(w, 1051);
                 mount = Enabled(w, 1082);
                 dismount = Enabled(w, 1083);
                 hv::testing::SaveScreenshot(w, "auto_mount_manager_mounted");
                 script.Yes();
                 Click(w, 1083);
                 // A second wait inside the first one's continuation: the manager may be closed
                 // only once the dismount shows in the list.
                 Poll([d] { return !d->m_States.empty() && d->m_States[0] == 255; },
                      [w] {
                          if (w) Reject(w);
                      });
             });
    });
    script.Password("", "password");
    EXPECT_EQ(Automount(), 1);
    // The size column changes its unit: 4 MB in the first test, and here 3072 MB shown as 3.00 GB.
    EXPECT_EQ(columns, (std::vector<std::string>{"big.hvd", "3.00 GB", " ", "Closed"}));
    EXPECT_FALSE(dereg);
    EXPECT_FALSE(mount);
    EXPECT_TRUE(dismount);
    EXPECT_EQ(MountedCount(), 0);

    // De-register: the briefcase is refused, the plain disk goes after its password.
    script.messages.clear();
    script.Then("auto_mount_deregister", [&](QWidget* w) {
        auto* d = DialogOf<CAutoMountManager>(w);
        // Row 1 is the briefcase, which has to be refused.
        Select(w, 1);
        script.Yes();
        Click(w, 1051);
        // After the refusal the manager stays: the plain disk next.
        Poll(
            [&, w = QPointer<QWidget>(w)] {
                // Two messages are due for the briefcase, the question and the refusal, and the
                // refusal must have been closed again.
                return script.messages.size() >= 2 && QApplication::activeModalWidget() == w.data();
            },
            [&, w = QPointer<QWidget>(w), d] {
                if (!w) return;
                // The refusal refills the list and selects the briefcase's row again (on a
                // busy machine that can come after this call): the plain disk's row is
                // selected until it is the current one, and clicked only then.
                Poll(
                    [w, d] {
                        if (!w || QApplication::activeModalWidget() != w.data()) return false;
                        // The current row is recognised by its file name and not its index. The
                        // condition does the selecting itself: a tick that finds another row
                        // current selects row 0 and answers false, and the next tick looks again.
                        if (d->HasRow() && d->m_FileNames[d->m_nCurrent].ends_with("/big.hvd")) return true;
                        Select(w, 0);
                        return false;
                    },
                    [&, w, d] {
                        if (!w) return;
                        script.Yes();
                        Click(w, 1051);
                        // Two names were listed; a single one left means the plain disk has gone
                        // from the list.
                        Poll([d] { return d->m_FileNames.size() == 1; },
                             [w] {
                                 if (w) Reject(w);
                             });
                    });
            });
    });
    script.Password("", "password");
    script.Password("", "password");
    EXPECT_EQ(Automount(), 1);
    // The question and the refusal for the briefcase, then one more message for the plain disk.
    ASSERT_EQ(script.messages.size(), 3u) << ::testing::PrintToString(script.messages);
    EXPECT_NE(script.messages[0].find("Do you want to de-register this disk?"), std::string::npos);
    EXPECT_NE(script.messages[1].find("This virtual disk represents a Secure Briefcase and it cannot be "
                                      "de-registered. Please see Briefcase Manager for more assistance"),
              std::string::npos)
        << script.messages[1];
    const std::vector<CMountEntry> left = Entries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].FileName, briefcase);
}

// Writes the media pack twice, first into a folder and then to an ISO image through the burn
// toolkit. Each time the container and its companion files are compared byte for byte with their
// sources.
TEST_F(BriefcasesOnHost, MediaPackCopiesAndBurnsTheFourFiles) {
    const std::string file = NewContainer(dir_ + "/Pack.HVD");
    Register(file, "");
    const std::string target = hv::testing::MakeTempDir("pack");
    // (the folder browser's own dialog: accept the folder it starts in after choosing it)
    ModalScript script;
    script.Then("media_pack", [&](QWidget* w) {
        EXPECT_EQ(w->windowTitle().toStdString(), "Create Media Pack for CD/DVD/USB Disks");
        EXPECT_FALSE(WndOf(w)->GetDlgItem(1090)->IsWindowVisible());
        Select(w, 0);
        Click(w, 1052);
        Poll(
            [&, w = QPointer<QWidget>(w)] {
                // The copy ends with a message; once that is closed and the manager is active
                // again, the manager can be closed too.
                return !script.messages.empty() && QApplication::activeModalWidget() == w.data();
            },
            [w = QPointer<QWidget>(w)] {
                if (w) Reject(w);
            });
    });
    script.Then("media_pack_folder", [&](QWidget* w) {
        ASSERT_TRUE(uit::SelectFolder(w, target));
        Later([w = QPointer<QWidget>(w)] {
            if (w) qobject_cast<QDialog*>(w.data())->accept();
        });
    });
    EXPECT_EQ(MediaPack(), 1);
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_NE(script.messages[0].find("CD/DVD/USB Contents are copied to the selected folder"),
              std::string::npos);
    // The files that accompany the container; together with it they make up the four.
    const std::vector<std::string> pack = MediaPackFiles();
    EXPECT_EQ(Cmp(file, target + "/Pack.HVD"), "same");
    for (const std::string& f : pack)
        EXPECT_EQ(Cmp(f, target + "/" + std::filesystem::path(f).filename().string()), "same") << f;

    // Burnt to an image-file writer through the toolkit's burn dialog.
    const std::string image = dir_ + "/pack.iso";
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, MOUNT_LIST_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                 &key, nullptr),
                  ERROR_SUCCESS);
        // One writer entry: a capability number, a space and the path of the image to write. A
        // REG_MULTI_SZ value ends with two NULs, and the size passed below counts them both.
        const std::string value = "0x1FE00 " + image + std::string(2, '\0');
        ASSERT_EQ(RegSetValueEx(key, kImageWritersValue, 0, REG_MULTI_SZ,
                                reinterpret_cast<const BYTE*>(value.data()),
                                static_cast<DWORD>(value.size())),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    int asked = 0;
    // The hook answers in place of the burn dialog: true lets the burn go ahead, false ends it
    // before anything is written. The counter shows how often the dialog was asked for.
    hv::burn::SetDialogHook([&](const char*, const char*) {
        ++asked;
        return true;
    });
    script.messages.clear();
    script.Then("media_pack_burn", [&](QWidget* w) {
        Select(w, 0);
        Click(w, 1053);
        Poll([&] { return asked > 0; },
             [w = QPointer<QWidget>(w)] {
                 if (w) Reject(w);
             });
    });
    EXPECT_EQ(MediaPack(), 1);
    // The hook refers to the local counter, so it is removed before that goes out of scope.
    hv::burn::SetDialogHook(nullptr);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(script.messages.empty());
    EXPECT_TRUE(hv::components::App().m_bDVDWriter);
    using hv::burn::testing::Xorriso;
    EXPECT_NE(Xorriso({"-indev", image, "-pvd_info"}).find("QUOVAN"), std::string::npos);
    const std::string files = Xorriso({"-indev", image, "-find", "/", "-type", "f"});
    // The listing puts its paths in single quotes, so matching with the quotes catches the full
    // path and not part of a longer name.
    for (const char* name : {"'/Pack.HVD'", "'/marrowin.sys'", "'/autorun.exe'", "'/autorun.inf'"})
        EXPECT_NE(files.find(name), std::string::npos) << files;
    const std::string out = hv::testing::MakeTempDir("extracted");
    std::vector<std::string> sources{file};
    for (const std::string& f : pack)
        sources.push_back(f);
    for (const std::string& s : sources) {
        const std::string name = std::filesystem::path(s).filename().string();
        // Copying files out of an image to the disk has to be enabled with -osirrox before
        // -extract will work.
        Xorriso({"-osirrox", "on", "-indev", image, "-extract", "/" + name, out + "/" + name});
        EXPECT_EQ(Cmp(s, out + "/" + name), "same") << name;
    }
    hv::burn::ResetToolkit();
}

// Goes through the modes of both managers and reads the buttons on a closed row, on an open row
// and with no valid row. Nothing is mounted; the open row comes from its saved drive value alone.
TEST_F(BriefcasesOnHost, ButtonRulesOfBothManagers) {
    // Row 0 closed, row 1 shown open through a stale drive value, a row past the end.
    Register(NewContainer(folder_ + "/Closed.HVD"), "Closed");
    Register(NewContainer(folder_ + "/Open.HVD"), "Open", "Q:\\");
    // Each entry pairs a mode of the briefcase manager with the button it is about. Modes 3, 5 and
    // 6 leave the button enabled on either row, mode 2 needs an open briefcase and the rest need a
    // closed one. Mode 8 is not covered.
    const struct {
        int mode;
        int button;
        bool closed, open; // enabled on row 0, on row 1
    } modes[] = {{1, 1082, true, false}, {2, 1083, false, true}, {3, 1090, true, true},
                 {4, 1073, true, false}, {5, 1084, true, true},  {6, 1085, true, true},
                 {7, 1051, true, false}, {9, 1086, true, false}};
    for (const auto& m : modes) {
        ModalScript script;
        bool on_closed = false, on_open = false, past_end_is_no_row = false, double_click_quiet = false;
        script.Then("briefcase_manager_mode_" + std::to_string(m.mode), [&](QWidget* w) {
            auto* d = DialogOf<CBriefcaseManagerDlg>(w);
            Select(w, 0);
            on_closed = Enabled(w, m.button);
            Select(w, 1);
            on_open = Enabled(w, m.button);
            // A disabled button says why in its tooltip; an enabled one has nothing to explain.
            const QString tip = hv::ui::WidgetOf(d->GetDlgItem(m.button)->m_hWnd)->toolTip();
            if (on_open) {
                EXPECT_TRUE(tip.isEmpty()) << m.mode << tip.toStdString();
            } else {
                // The tooltip names the obstacle: mode 2 acts on open briefcases, the other modes
                // that depend on the row act on closed ones.
                EXPECT_TRUE(tip.contains(m.mode == 2 ? "not open" : "close it first")) << m.mode << tip.toStdString();
            }
            // The list has two rows, so index 7 lies past the end. It is set by hand, so
            // UpdateButtons has to be called directly.
            d->m_nCurrent = 7; // as after a rebuild with fewer rows
            d->UpdateButtons();
            // With no valid row only modes 3, 5 and 6 keep their button; in the others it must be
            // disabled and ask for a selection.
            past_end_is_no_row =
                Enabled(w, m.button) == (m.mode == 3 || m.mode == 5 || m.mode == 6 ? true : false);
            if (!Enabled(w, m.button)) {
                EXPECT_EQ(hv::ui::WidgetOf(d->GetDlgItem(m.button)->m_hWnd)->toolTip().toStdString(),
                          "Select a briefcase in the list first.")
                    << m.mode;
            }
            if (m.mode == 5 || m.mode == 6) {
                // A double-click only selects.
                auto* view = qobject_cast<QAbstractItemView*>(hv::ui::WidgetOf(d->m_List.GetSafeHwnd()));
                // The list's widget may be the item view itself or only contain one. Headers are
                // item views as well, so they are passed over in the search.
                if (!view)
                    for (auto* v :
                         hv::ui::WidgetOf(d->m_List.GetSafeHwnd())->findChildren<QAbstractItemView*>())
                        if (!qobject_cast<QHeaderView*>(v) && !view) view = v;
                ASSERT_TRUE(view);
                Q_EMIT view->doubleClicked(view->model()->index(0, 0));
                QApplication::processEvents();
                // The current row was 7 just before, so 0 shows that the double-click selected the
                // first row, and the manager still being the active window shows that nothing else
                // opened.
                double_click_quiet = d->m_nCurrent == 0 && QApplication::activeModalWidget() == w;
            }
            Reject(w);
        });
        {
            hv::components::ExportScope scope; // the library's templates
            RunBriefcaseManager(nullptr, m.mode);
        }
        // No step left over proves that the manager did appear and that the checks inside the step
        // were run.
        EXPECT_EQ(script.Pending(), 0u) << m.mode;
        EXPECT_EQ(on_closed, m.closed) << m.mode;
        EXPECT_EQ(on_open, m.open) << m.mode;
        EXPECT_TRUE(past_end_is_no_row) << m.mode;
        if (m.mode == 5 || m.mode == 6) {
            EXPECT_TRUE(double_click_quiet) << m.mode;
        }
        EXPECT_TRUE(script.messages.empty()) << m.mode;
    }
    // The auto-mount manager in both modes: row 0 closed, row 1 open.
    for (bool pack : {false, true}) {
        ModalScript script;
        std::vector<bool> closed, open;
        // For the plain manager the order is register, mount, dismount, de-register; the expected
        // lists below follow it.
        const std::vector<int> ids =
            pack ? std::vector<int>{1052, 1053} : std::vector<int>{1090, 1082, 1083, 1051};
        script.Then(pack ? "media_pack_buttons" : "auto_mount_buttons", [&](QWidget* w) {
            Select(w, 0);
            for (int id : ids)
                closed.push_back(Enabled(w, id));
            Select(w, 1);
            for (int id : ids)
                open.push_back(Enabled(w, id));
            Reject(w);
        });
        {
            hv::components::ExportScope scope;
            RunAutoMountManager(pack);
        }
        EXPECT_EQ(script.Pending(), 0u);
        if (pack) {
            // Copying and burning the pack both need a closed container.
            EXPECT_EQ(closed, (std::vector<bool>{true, true}));
            EXPECT_EQ(open, (std::vector<bool>{false, false}));
        } else {
            // A closed disk can be mounted or de-registered, an open one only dismounted;
            // registering another is possible in either case.
            EXPECT_EQ(closed, (std::vector<bool>{true, true, false, true}));
            EXPECT_EQ(open, (std::vector<bool>{true, false, true, false}));
        }
    }
}

// Writes the setting that names the pack's image-file writers ("" for none).
void SetImageWriters(const std::string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, MOUNT_LIST_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                             nullptr),
              ERROR_SUCCESS);
    // The size written counts the two closing NULs: ten characters become 12 bytes, and an empty
    // value becomes just the 2 NULs.
    const std::string data = value + std::string(2, '\0');
    ASSERT_EQ(RegSetValueEx(key, kImageWritersValue, 0, REG_MULTI_SZ,
                            reinterpret_cast<const BYTE*>(data.data()),
                            static_cast<DWORD>(value.empty() ? 2 : data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Puts containers of sizes on both sides of each limit before a CD writer, a DVD writer or none,
// and checks which message appears and whether the burn dialog is reached. The hook always
// declines, so no disc image is produced.
TEST_F(BriefcasesOnHost, BurnSizeChecksAgainstTheWriters) {
    constexpr const char* kCdRefused =
        "Size of the selected Virtual Disk is more than the space available on CD";
    constexpr const char* kDvdRefused =
        "Size of the selected Virtual Disk is more than the space available on DVD";
    constexpr const char* kDvdNotice = "QUOVAN has detected that your system has ability to burn DVD(s)";
    char no_writer[256] = {};
    int32_t size = sizeof no_writer;
    // The expected text is fetched from the toolkit, so the check follows its wording. `size`
    // passes in the room in the buffer.
    hv::burn::GetText(hv::burn::BS_ERR_NO_DEVICE, no_writer, &size);
    const char* kNoWriter = no_writer;
    // A CD takes 750 MB and refuses 751, a DVD takes 4700 and refuses 4701. On a DVD writer the
    // notice appears at 751 and 4649 but no longer at 4650. The CD case at 751 is repeated after a
    // DVD case, so a writer remembered from the case before would show up as a wrong result.
    const struct Case {
        int64_t mb;
        const char* writer;  // "cd", "dvd" or ""
        const char* message; // nullptr: none
        bool dialog;
    } cases[] = {
        {750, "cd", nullptr, true},     {751, "cd", kCdRefused, false},    {751, "dvd", kDvdNotice, true},
        {751, "cd", kCdRefused, false}, {4649, "dvd", kDvdNotice, true},   {4650, "dvd", nullptr, true},
        {4700, "dvd", nullptr, true},   {4701, "dvd", kDvdRefused, false}, {4701, "", kNoWriter, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.mb) + " MB, writer " + c.writer;
        // Reset before the setting changes, so that each case is judged by the writer it names
        // itself.
        hv::burn::ResetToolkit();
        const std::string writer = dir_ + "/writer" + std::to_string(n) + ".iso";
        const std::string caps = std::string(c.writer) == "cd" ? "0x600" : "0x1FE00";
        SetImageWriters(std::string(c.writer).empty() ? "" : caps + " " + writer);
        const std::string file = dir_ + "/sized" + std::to_string(n++) + ".HVD";
        { std::ofstream(file) << ""; }
        // The empty file is only extended, which on common Linux file systems takes no space for
        // the data, so even 4701 MB costs next to nothing.
        std::filesystem::resize_file(file, c.mb << 20);
        {
            MountListSettings s;
            s.Load();
            // Leaves the file of this case as row 0, the one selected below.
            s.m_List.RemoveAll();
            s.Save();
        }
        Register(file, "");
        int asked = 0;
        hv::burn::SetDialogHook([&](const char*, const char*) {
            ++asked;
            return false; // closed before it starts: nothing large is written
        });
        ModalScript script;
        script.Then("", [&](QWidget* w) {
            Select(w, 0);
            Click(w, 1053);
            Poll(
                [&, w = QPointer<QWidget>(w)] {
                    // A case ends in a message, in the burn dialog or in both, so either one
                    // counts, provided the manager is the active window again.
                    return (asked > 0 || !script.messages.empty()) &&
                           QApplication::activeModalWidget() == w.data();
                },
                [w = QPointer<QWidget>(w)] {
                    if (w) Reject(w);
                });
        });
        EXPECT_EQ(MediaPack(), 1) << what;
        hv::burn::SetDialogHook(nullptr);
        EXPECT_EQ(asked, c.dialog ? 1 : 0) << what;
        if (c.message) {
            ASSERT_EQ(script.messages.size(), 1u) << what;
            EXPECT_NE(script.messages[0].find(c.message), std::string::npos)
                << what << ": " << script.messages[0];
        } else {
            EXPECT_TRUE(script.messages.empty()) << what;
        }
        // An empty image file is accepted; one with content would mean that writing began although
        // the hook declined.
        EXPECT_FALSE(std::filesystem::exists(writer) && std::filesystem::file_size(writer) > 0) << what;
    }
    hv::burn::ResetToolkit();
}

} // namespace
