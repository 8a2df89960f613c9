// The disk creation wizard and the simple creation dialog against the real driver in a
// kernel host process: the containers they write are decrypted and given to fsck.fat,
// minfo, mtype and ntfsinfo; the mount list and the volume header are read back.
#include "components/tests/disk_test_support.h"
#include "components/tests/host_fixture.h"

#include "certificates/smartcard_session.h"
#include "certificates/smartcard_settings.h"
#include "components/app/components_app.h"
#include "components/qpn_components.h"
#include "components/records/settings_records.h"
#include "platform/smartcard/smartcard.h"
#include "platform/smartcard/testing/softhsm_token.h"
#include "shared/core/security.h"
#include "components/records/mount_records.h"
#include "platform/files/drives.h"
#include "platform/files/locations.h"
#include "platform/kernel/host.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/registry/registry.h"
#include "platform/testing/sandbox.h"
#include "volume/client/driver_client.h"
#include "volume/client/creation.h"
#include "volume/client/driver_connection.h"
#include "volume/client/volume_utils.h"
#include "volume/crypto.h"
#include "volume/header.h"
#include "volume/random_pool.h"
#include "volume/testing/container_image.h"
#include "volume/client/ui/format_progress.h"
#include "volume/client/ui/volume_ui.h"

#include <QThread>
#include <QTreeWidget>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace {
using namespace hv::components;
using namespace hv::components::testing;
using hv::volume::testing::DecryptContainer;

void WriteWhole(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

int64_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::vector<CMountEntry> Registered() {
    MountListSettings s;
    s.Load();
    std::vector<CMountEntry> out;
    for (int i = 0; i < s.m_List.GetCount(); ++i) out.push_back(s.m_List.GetAt(i));
    return out;
}

int EntriesFor(const std::string& path) {
    int n = 0;
    for (const CMountEntry& e : Registered())
        if (e.FileName == path) ++n;
    return n;
}

// The algorithm and PRF the password opens in the container's header; -1 when none.
std::pair<int, int> HeaderAlgorithm(const std::string& path, const char* password) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> header(512);
    in.read(reinterpret_cast<char*>(header.data()), 512);
    KeyDataPtr key;
    if (ReadVolumeHeader(header.data(), nullptr, password, OutKeyData(key)) != 0) return {-1, -1};
    return {key->algorithmId, key->prfId};
}

std::string PlainImage(const std::string& container, const char* password, const std::string& out) {
    const std::vector<uint8_t> image = DecryptContainer(container, password);
    if (image.empty()) return {};
    WriteWhole(out, image);
    return out;
}

class DiskCreationOnHost : public OnKernelHost<DiskTest> {
protected:
    void SetUp() override {
        for (const char* tool : {"fsck.fat", "minfo", "mtype", "ntfsinfo"})
            if (!hv::testing::HaveProgram(tool)) GTEST_SKIP() << "needs " << tool;
        OnKernelHost::SetUp();
    }

    struct Created {
        int result = -1;
        bool finish_enabled = false;
        std::string fs, cluster, algorithm, sector;
        std::vector<std::string> boxes;
    };
    // Runs the wizard on its last page with a request filled as the callers fill it.
    Created CreateOnFinishPage(const std::string& shot, const std::function<void(DiskCreationRequest&)>& fill,
                               const std::vector<std::string>& answers = {}) {
        ExportScope scope;
        HtmlBoxes boxes;
        boxes.answers.assign(answers.begin(), answers.end());
        auto wizard = MakeCreatorWizard();
        Created out;
        if (!wizard) return out;
        fill(wizard->m_Request);
        wizard->m_nStartPage = 5;
        uit::WhenModal(
            shot,
            [&](QWidget* sheet) {
                CDCFinishPage& finish = wizard->m_Finish;
                EXPECT_TRUE(WaitFor([&] { return finish.WorkerStarted() && !finish.IsWorkerRunning(); }, 120000));
                uit::ProcessEvents(50);
                out.finish_enabled = SheetButtonEnabled(*wizard, ID_WIZFINISH);
                if (!shot.empty()) hv::testing::SaveScreenshot(sheet, shot + " done");
                ClickSheet(*wizard, ID_WIZFINISH);
            },
            180000);
        wizard->DoModal();
        out.result = wizard->m_Finish.m_nResult.load();
        out.fs = wizard->m_Finish.m_strSummaryFs;
        out.cluster = wizard->m_Finish.m_strSummaryCluster;
        out.algorithm = wizard->m_Finish.m_strSummaryAlgorithm;
        out.sector = wizard->m_Finish.m_strSummarySector;
        out.boxes = boxes.texts;
        return out;
    }

};

TEST_F(DiskCreationOnHost, CreationTableOverAlgorithmsFileSystemsAndClusters) {
    const struct Case {
        int code, id;
        int fs, cluster, size_mb;
        const char* fs_text;
        const char* cluster_text;
        const char* algorithm;
    } cases[] = {
        {1, 5, DISK_FS_FAT32, 4096, 8, "FAT12", "4 KB", "3-DES with 192 bits"},
        {5, 1, DISK_FS_FAT32, 512, 8, "FAT16", "512 Bytes", "AES with 256 bits"},
        {6, 2, DISK_FS_FAT32, 16384, 8, "FAT12", "16 KB", "Blowfish with 448 bits"},
        {7, 6, DISK_FS_NTFS, 4096, 8, "NTFS", "4 KB", "Twofish with 256 bits"},
        {5, 1, DISK_FS_NTFS, 2048, 6, "NTFS", "2 KB", "AES with 256 bits"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i);
        const std::string path = dir_ + "/table" + std::to_string(i) + ".HVD";
        const Created made = CreateOnFinishPage(i == 0 ? "creation table" : "", [&](DiskCreationRequest& r) {
            r.m_strFilePath = path;
            r.m_nTargetKind = DISK_TARGET_FILE;
            r.m_nSize = c.size_mb;
            r.m_nFileSystem = c.fs;
            r.m_nClusterSize = c.cluster;
            r.m_nAlgorithm = c.code;
            r.m_Password.Set("table-password");
        });
        ++i;
        ASSERT_EQ(made.result, 0) << (made.boxes.empty() ? "" : made.boxes.back());
        EXPECT_TRUE(made.finish_enabled);
        EXPECT_EQ(FileSize(path), static_cast<int64_t>(c.size_mb) << 20);
        EXPECT_EQ(HeaderAlgorithm(path, "table-password"), std::make_pair(c.id, 1));
        EXPECT_EQ(made.fs, c.fs_text);
        EXPECT_EQ(made.cluster, c.cluster_text);
        EXPECT_EQ(made.algorithm, c.algorithm);
        EXPECT_EQ(made.sector, "512 Bytes");
        // The volume core's summary was shown.
        ASSERT_FALSE(made.boxes.empty());
        EXPECT_NE(made.boxes.back().find("Volume size:"), std::string::npos) << made.boxes.back();
        const std::string plain = PlainImage(path, "table-password", dir_ + "/plain.img");
        ASSERT_FALSE(plain.empty());
        std::string output;
        if (c.fs == DISK_FS_FAT32) {
            EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", plain}, &output), 0) << output;
            ASSERT_EQ(hv::testing::RunCommand({"minfo", "-i", plain, "::"}, &output), 0) << output;
            EXPECT_NE(output.find("cluster size: " + std::to_string(c.cluster / 512) + " sectors"), std::string::npos)
                << output;
        } else {
            ASSERT_EQ(hv::testing::RunCommand({"ntfsinfo", "-m", plain}, &output), 0) << output;
            EXPECT_NE(output.find("Cluster Size: " + std::to_string(c.cluster)), std::string::npos) << output;
        }
        EXPECT_EQ(EntriesFor(path), 1);
    }

    // The same path again: the old file is replaced after a Yes, and listed once.
    const std::string path = dir_ + "/table0.HVD";
    const Created again = CreateOnFinishPage("", [&](DiskCreationRequest& r) {
        r.m_strFilePath = path;
        r.m_nTargetKind = DISK_TARGET_FILE;
        r.m_nSize = 4;
        r.m_nFileSystem = DISK_FS_FAT32;
        r.m_Password.Set("second-password");
    });
    EXPECT_EQ(again.result, 0);
    ASSERT_FALSE(again.boxes.empty());
    EXPECT_NE(again.boxes.front().find("already exists"), std::string::npos) << again.boxes.front();
    EXPECT_EQ(FileSize(path), 4 << 20);
    EXPECT_EQ(HeaderAlgorithm(path, "second-password").first, 1);
    EXPECT_EQ(EntriesFor(path), 1);
    // Nothing of the temporary names is left.
    std::string listing;
    hv::testing::RunCommand({"ls", "-A", dir_}, &listing);
    EXPECT_EQ(listing.find(".table"), std::string::npos) << listing;
}

// An ordinary user makes an NTFS disk as the wizard's last step does: the volume core writes
// the container and the NTFS step mounts it on a spare letter, formats it and dismounts it.
// The disk is usable afterwards: it opens with its password, its plain image holds NTFS
// (ntfsinfo), and the file is the user's.
TEST_F(DiskCreationOnHost, AnOrdinaryUsersNtfsDiskIsMadeAndUsable) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the test makes an ordinary user of its own";
    if (!hv::testing::HaveProgram("mkntfs")) GTEST_SKIP() << "needs mkntfs";
#if defined(__SANITIZE_THREAD__)
    // The ordinary user is a forked child of this threaded process, and it starts threads.
    GTEST_SKIP() << "ThreadSanitizer does not follow threads started after a fork";
#endif
    const std::string folder = dir_ + "/ordinary";
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    const std::string path = folder + "/ntfs.HVD";
    // The pool's poll thread takes the pool's lock: a fork while it holds it would leave the
    // child's pool locked for good. The child starts a pool of its own.
    StopRandomPool();
    const int code = hv::testing::RunAsUnprivileged([&] {
        alarm(120); // a host that stopped answering ends the child, never the test run
        BindVolumeConsole();
        SetNtfsFinishFunction(&FinishNtfsVolume);
        // As the wizard's worker: the driver opened first.
        CDriverClient client;
        if (const int opened = client.EnsureDriverOpen(); opened != 0) {
            fprintf(stderr, "the driver did not open: %d\n", opened);
            return 4;
        }
        if (StartRandomPool() != 0) return 2;
        VolumeCreationParams p;
        p.containerPath = path;
        p.size = 8 << 20;
        p.password = "ordinary-pass";
        p.algorithmId = 1;
        p.fileSystem = FILESYS_NTFS;
        p.clusterSize = 8;
        const int result = CreateVolume(&p);
        if (result != 0) fprintf(stderr, "creation result %d\n", result);
        return result == 0 ? 0 : 3;
    });
    ASSERT_EQ(StartRandomPool(), 0);
    ASSERT_EQ(code, 0) << host_.Log();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    const std::string plain = PlainImage(path, "ordinary-pass", dir_ + "/ordinary-plain.img");
    ASSERT_FALSE(plain.empty());
    std::string output;
    EXPECT_EQ(hv::testing::RunCommand({"ntfsinfo", "-m", plain}, &output), 0) << output;
}

TEST_F(DiskCreationOnHost, RefusingToReplaceKeepsTheOldFile) {
    const std::string path = dir_ + "/keep.HVD";
    WriteWhole(path, std::vector<uint8_t>(70000, 'k'));
    const std::string copy = dir_ + "/keep.copy";
    ASSERT_EQ(hv::testing::RunCommand({"cp", path, copy}), 0);
    const Created made = CreateOnFinishPage("", [&](DiskCreationRequest& r) {
        r.m_strFilePath = path;
        r.m_nTargetKind = DISK_TARGET_FILE;
        r.m_nSize = 4;
        r.m_nFileSystem = DISK_FS_FAT32;
        r.m_Password.Set("never-used");
    }, {"No"});
    EXPECT_EQ(made.result, -1);
    EXPECT_TRUE(made.finish_enabled);
    EXPECT_EQ(hv::testing::RunCommand({"cmp", path, copy}), 0);
    EXPECT_EQ(EntriesFor(path), 0);
}

// Holds the worker inside the format progress display until released.
class HeldProgress {
public:
    HeldProgress() {
        previous_ = SetFormatProgressClock([this]() -> int64_t {
            if (QThread::currentThread() != qApp->thread()) {
                held = true;
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        });
    }
    ~HeldProgress() {
        release = true;
        SetFormatProgressClock(previous_);
    }
    std::atomic<bool> held{false}, release{false};

private:
    FormatProgressClock previous_;
};

TEST_F(DiskCreationOnHost, CancelDuringTheCreationLosesNothing) {
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing);
        const std::string path = dir_ + (existing ? "/old.HVD" : "/new.HVD");
        const std::string copy = dir_ + "/old.copy";
        if (existing) {
            WriteWhole(path, std::vector<uint8_t>(123456, 'o'));
            ASSERT_EQ(hv::testing::RunCommand({"cp", path, copy}), 0);
        }
        ExportScope scope;
        HtmlBoxes boxes;
        HeldProgress progress;
        auto wizard = MakeCreatorWizard();
        ASSERT_NE(wizard, nullptr);
        DiskCreationRequest& r = wizard->m_Request;
        r.m_strFilePath = path;
        r.m_nTargetKind = DISK_TARGET_FILE;
        r.m_nSize = 8;
        r.m_nFileSystem = DISK_FS_FAT32;
        r.m_Password.Set("cancelled");
        wizard->m_nStartPage = 5;
        bool stayed = false, running_after_no = false;
        uit::WhenModal(existing ? "cancel over an old file" : "cancel a new disk", [&](QWidget* sheet) {
            ASSERT_TRUE(WaitFor([&] { return progress.held.load(); }, 60000));
            uit::ProcessEvents(50);
            if (!existing) hv::testing::SaveScreenshot(sheet, "creating");
            boxes.answers = {"No"};
            ClickSheet(*wizard, IDCANCEL);
            stayed = WidgetOfWnd(*wizard) && WidgetOfWnd(*wizard)->isVisible();
            running_after_no = wizard->m_Finish.IsWorkerRunning();
            // Yes: the worker is let go only once the sheet has asked it to stop.
            boxes.answers = {"Yes"};
            boxes.on_box = [&](const std::string& text, QWidget*) {
                if (text.find("cancel the wizard") != std::string::npos)
                    QTimer::singleShot(100, qApp, [&] { progress.release = true; });
            };
            ClickSheet(*wizard, IDCANCEL);
        }, 120000);
        EXPECT_EQ(wizard->DoModal(), IDCANCEL);
        EXPECT_TRUE(stayed);
        EXPECT_TRUE(running_after_no);
        EXPECT_FALSE(wizard->m_Finish.IsWorkerRunning());
        EXPECT_NE(wizard->m_Finish.m_nResult.load(), 0);
        if (existing)
            EXPECT_EQ(hv::testing::RunCommand({"cmp", path, copy}), 0);
        else
            EXPECT_EQ(FileSize(path), -1);
        EXPECT_EQ(EntriesFor(path), 0);
        EXPECT_FALSE(boxes.Saw("could not be created"));
        std::string listing;
        hv::testing::RunCommand({"ls", "-A", dir_}, &listing);
        EXPECT_EQ(listing.find(".new.HVD"), std::string::npos) << listing;
        EXPECT_EQ(listing.find(".old.HVD"), std::string::npos) << listing;
    }
}

TEST_F(DiskCreationOnHost, MainRoadThroughEveryPageThenMountedAndChecked) {
    const std::string path = dir_ + "/road.HVD";
    ExportScope scope;
    HtmlBoxes boxes;
    auto wizard = MakeCreatorWizard();
    ASSERT_NE(wizard, nullptr);
    uit::WhenModal("main road", [&](QWidget* sheet) {
        ClickSheet(*wizard, ID_WIZNEXT);
        wizard->m_Volume.SetDlgItemText(1031, path.c_str());
        ClickSheet(*wizard, ID_WIZNEXT);
        ClickSheet(*wizard, ID_WIZNEXT); // AES, 256 bits
        wizard->m_Password.SetDlgItemText(1218, "main-road-pass");
        wizard->m_Password.SetDlgItemText(1071, "main-road-pass");
        ClickSheet(*wizard, ID_WIZNEXT);
        wizard->m_Size.SetDlgItemInt(1070, 8);
        wizard->m_Size.m_FileSystems.SetCurSel(0);
        ClickSheet(*wizard, ID_WIZNEXT);
        ASSERT_EQ(wizard->GetActiveIndex(), 5);
        CDCFinishPage& finish = wizard->m_Finish;
        EXPECT_EQ(finish.m_Tasks.GetItemCount(), 6);
        EXPECT_TRUE(WaitFor([&] { return finish.WorkerStarted() && !finish.IsWorkerRunning(); }, 120000));
        uit::ProcessEvents(50);
        CString line;
        finish.GetDlgItemText(1060, line);
        EXPECT_EQ(std::string(line), "The virtual disk was created."); // no "Please wait" left behind
        hv::testing::SaveScreenshot(sheet, "finish page after the creation");
        ClickSheet(*wizard, ID_WIZFINISH);
    }, 180000);
    EXPECT_EQ(wizard->DoModal(), IDOK);
    ASSERT_EQ(wizard->m_Finish.m_nResult.load(), 0) << boxes.Last();
    ASSERT_EQ(EntriesFor(path), 1);

    // Mounted on a free letter by the driver client, a file written on the drive.
    const int drive = FirstFreeDriveLetter();
    ASSERT_GE(drive, 3);
    const char letter = static_cast<char>('A' + drive);
    {
        CDriverClient client;
        ASSERT_EQ(client.MountAndOpen(MakeDriveItemValue(letter, false), path, 1, "main-road-pass", TRUE, nullptr, 0,
                                      0),
                  1);
    }
    EXPECT_EQ(Registered().at(0).Drive, std::string(1, letter) + ":\\");
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0].back(), letter);
    const std::string text = "written on the new disk\n";
    WriteWhole(hv::files::DriveMountDirectory(letter) + "/NOTE.TXT", std::vector<uint8_t>(text.begin(), text.end()));
    {
        CDriverClient client;
        EXPECT_EQ(client.Dismount(drive, 0), 1);
        EXPECT_TRUE(client.WipePasswordCache());
    }
    EXPECT_EQ(Registered().at(0).Drive, "");
    EXPECT_EQ(IsPasswordCacheEmpty(), 1);
    const std::string plain = PlainImage(path, "main-road-pass", dir_ + "/road.img");
    ASSERT_FALSE(plain.empty());
    std::string output;
    EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", plain}, &output), 0) << output;
    ASSERT_EQ(hv::testing::RunCommand({"mtype", "-i", plain, "::/NOTE.TXT"}, &output), 0) << output;
    EXPECT_EQ(output, text);
}

TEST_F(DiskCreationOnHost, DeviceTargetTakesItsSizeFromTheDevice) {
    const std::string image = dir_ + "/device.img";
    WriteWhole(image, std::vector<uint8_t>(12 << 20, 0x5A));
    const std::string name = "\\Device\\Harddisk9\\Partition1";
    hv::kernel::AllowRawDevice(name, image);
    ExportScope scope;
    HtmlBoxes boxes;
    auto wizard = MakeCreatorWizard();
    ASSERT_NE(wizard, nullptr);
    UINT shown_size = 0;
    bool size_enabled = true;
    uit::WhenModal("device target", [&](QWidget* sheet) {
        ClickSheet(*wizard, ID_WIZNEXT);
        uit::ClickControl(WidgetOfWnd(wizard->m_Volume), 2012);
        wizard->m_Volume.SetDlgItemText(1032, name.c_str());
        ClickSheet(*wizard, ID_WIZNEXT);
        ClickSheet(*wizard, ID_WIZNEXT);
        wizard->m_Password.SetDlgItemText(1218, "device-pass");
        wizard->m_Password.SetDlgItemText(1071, "device-pass");
        ClickSheet(*wizard, ID_WIZNEXT);
        ASSERT_EQ(wizard->GetActiveIndex(), 4);
        shown_size = wizard->m_Size.GetDlgItemInt(1070);
        size_enabled = wizard->m_Size.GetDlgItem(1070)->IsWindowEnabled();
        hv::testing::SaveScreenshot(sheet, "device size page");
        wizard->m_Size.m_FileSystems.SetCurSel(0);
        ClickSheet(*wizard, ID_WIZNEXT);
        EXPECT_TRUE(FinishCreation(*wizard));
    }, 180000);
    EXPECT_EQ(wizard->DoModal(), IDOK);
    EXPECT_EQ(shown_size, 12u);
    EXPECT_FALSE(size_enabled);
    EXPECT_TRUE(boxes.Saw("WARNING")) << boxes.Last();
    ASSERT_EQ(wizard->m_Finish.m_nResult.load(), 0) << boxes.Last();
    EXPECT_EQ(FileSize(image), 12 << 20);
    const std::string plain = PlainImage(image, "device-pass", dir_ + "/device-plain.img");
    ASSERT_FALSE(plain.empty());
    std::string output;
    EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", plain}, &output), 0) << output;
    const std::vector<CMountEntry> entries = Registered();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].FileName, name);
    EXPECT_EQ(entries[0].Type, static_cast<DWORD>(MOUNT_TYPE_DEVICE));
    // The raw name made for the creation is gone again.
    std::string listing;
    hv::testing::RunCommand({"ls", "-A", hv::locations::RunDir() + "/dosdevices"}, &listing);
    EXPECT_EQ(listing.find("marrowin"), std::string::npos) << listing;
}

TEST_F(DiskCreationOnHost, SimpleCreationInPartitionModeFillsTheDevice) {
    const std::string image = dir_ + "/removable.img";
    WriteWhole(image, std::vector<uint8_t>(6 << 20, 0));
    hv::kernel::AllowRawDevice("\\Device\\Harddisk8\\Partition0", image);
    HtmlBoxes boxes;
    uit::WhenModal("simple creation partition mode", [&](QWidget* w) {
        uit::ClickControl(w, 1065);
        uit::WhenModal("simple creation partitions", [&](QWidget* p) {
            auto* list = p->findChild<QTreeWidget*>();
            for (int r = 0; list && r < list->topLevelItemCount(); ++r)
                if (list->topLevelItem(r)->text(0) == "Harddisk 8:") list->setCurrentItem(list->topLevelItem(r));
            uit::ClickControl(p, IDOK);
        });
        uit::ClickControl(w, 1078);
        CWnd* dialog = CWnd::FromHandle(hv::ui::HwndOf(w));
        dialog->SetDlgItemText(1218, "removable");
        dialog->SetDlgItemText(1219, "removable");
        uit::SaveModalScreenshot(w);
        // The wizard runs on its last page and presses its own Finish.
        uit::ClickControl(w, IDOK);
    }, 180000);
    EXPECT_EQ(SimpleCreateDisk(0), 1);
    EXPECT_TRUE(boxes.Saw("Volume size:")) << boxes.Last();
    const std::string plain = PlainImage(image, "removable", dir_ + "/removable-plain.img");
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain.empty() ? -1 : FileSize(plain), (6 << 20) - 512);
    std::string output;
    EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", plain}, &output), 0) << output;
}

TEST_F(DiskCreationOnHost, ABriefcaseIsMadeByTheWizardAndListedUnderItsName) {
    HtmlBoxes boxes;
    uit::WhenModal("briefcase create", [&](QWidget* w) {
        CWnd* dialog = CWnd::FromHandle(hv::ui::HwndOf(w));
        dialog->SetDlgItemText(1031, "Travel notes");
        dialog->SetDlgItemText(1218, "briefcase-pw");
        dialog->SetDlgItemText(1219, "briefcase-pw");
        dialog->SetDlgItemText(1206, "5");
        uit::SaveModalScreenshot(w);
        // The wizard starts on its creation page and presses its own Finish.
        uit::ClickControl(w, IDOK);
    }, 180000);
    EXPECT_EQ(CreateBriefcase(nullptr), 1);
    std::string folder = hv::components::App().m_strVirtualDiskFolder;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    const std::string path = folder + "Travel notes.HVD";
    ASSERT_EQ(FileSize(path), 5 << 20) << boxes.Last();
    // Listed as a briefcase: its name is the entry's description.
    int listed = 0;
    for (const CMountEntry& e : Registered())
        if (e.FileName == path && e.Description == "Travel notes") ++listed;
    EXPECT_EQ(listed, 1);
    EXPECT_NE(HeaderAlgorithm(path, "briefcase-pw").first, -1);
    const std::string plain = PlainImage(path, "briefcase-pw", dir_ + "/briefcase-plain.img");
    ASSERT_FALSE(plain.empty());
    std::string output;
    EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", plain}, &output), 0) << output;
}

// Last of the suite: it moves this process into a mount namespace of its own.
TEST_F(DiskCreationOnHost, SimpleCreationChecksTheFreeSpaceOfItsFolder) {
    const std::string top = hv::testing::MakeTempDir("small");
    if (!hv::testing::EnterPrivateMountNamespace() || mount("tmpfs", top.c_str(), "tmpfs", 0, "size=12m") != 0)
        GTEST_SKIP() << "needs a mount namespace for a small tmpfs";
    // This namespace's copies of the host's own mounts would keep the host from ending.
    for (const std::string& held : {hv::locations::RunDir() + "/disks", hv::locations::DrivesDir()})
        umount2(held.c_str(), MNT_DETACH);
    std::string df;
    ASSERT_EQ(hv::testing::RunCommand({"df", "--output=avail", "-B1", top}, &df), 0);
    const uint64_t free_bytes = std::stoull(df.substr(df.find('\n') + 1));
    const int free_mb = static_cast<int>(free_bytes >> 20);
    for (const int size : {free_mb + 1, free_mb - 1}) {
        const bool fits = size < free_mb;
        const std::string path = top + "/simple" + std::to_string(size) + ".HVD";
        HtmlBoxes boxes;
        int result = 0;
        uit::WhenModal("simple creation size " + std::to_string(fits), [&](QWidget* w) {
            CWnd* dialog = CWnd::FromHandle(hv::ui::HwndOf(w));
            dialog->SetDlgItemText(1031, path.c_str());
            dialog->SetDlgItemInt(1206, static_cast<UINT>(size));
            dialog->SetDlgItemText(1218, "smallfs!");
            dialog->SetDlgItemText(1219, "smallfs!");
            uit::ClickControl(w, IDOK);
            if (w->isVisible()) {
                result = IDCANCEL;
                uit::ClickControl(w, IDCANCEL);
            }
        }, 180000);
        EXPECT_EQ(SimpleCreateDisk(0), 1);
        if (fits) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(FileSize(path), static_cast<int64_t>(size) << 20) << boxes.Last();
            EXPECT_FALSE(boxes.Saw(kFreeSpaceText));
        } else {
            EXPECT_EQ(result, IDCANCEL);
            EXPECT_TRUE(boxes.Saw(kFreeSpaceText)) << boxes.Last();
            EXPECT_EQ(FileSize(path), -1);
        }
    }
    umount2(top.c_str(), MNT_DETACH);
}

} // namespace

// ---- the smartcard rule, with a SoftHSM2 token made in the sandbox ---------------------------------------------

namespace {
using hv::smartcard::testing::SoftCertificate;
using hv::smartcard::testing::SoftToken;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DiskSmartcardRule : public DiskTest {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(StartRandomPool(), 0); }
    static void TearDownTestSuite() { StopRandomPool(); }
    void SetUp() override {
        const std::string missing = SoftToken::Missing();
        if (!missing.empty()) GTEST_SKIP() << "needs a SoftHSM2 token: " << missing;
        DiskTest::SetUp();
        ASSERT_TRUE(token_.Init());
        ASSERT_TRUE(token_.AddCertificate("Disk Owner", "01", true, card_));
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kSmartcardMachineKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                 nullptr),
                  ERROR_SUCCESS);
        RegSetValueEx(key, "TokenModule", 0, REG_SZ,
                      reinterpret_cast<const BYTE*>(hv::smartcard::testing::kSoftHsmModule),
                      sizeof hv::smartcard::testing::kSoftHsmModule);
        RegCloseKey(key);
        const std::string pin = token_.Pin();
        hv::smartcard::SetPinPrompt([pin](const std::string&, std::string& out) {
            out = pin;
            return true;
        });
        // The disk product's policy grants smartcard profiles; smartcard use is on with the
        // card's certificate as profile, detected automatically.
        CSecurityPolicy policy(TRUE);
        policy.m_bSmartcardProfile = TRUE;
        ASSERT_TRUE(policy.Save());
        CSmartcardOptions options(HKEY_CURRENT_USER, "%s", kSmartcardsKey);
        options.m_bEnableSmartcard = 1;
        options.m_strSmartCardStore = "eToken";
        const std::string der = ReadAll(card_.certDer);
        options.m_SelectedSmartcardCert.Write(static_cast<DWORD>(der.size()), der.data());
        ASSERT_EQ(options.Save(), ERROR_SUCCESS);
        GeneralSettings general;
        general.Load();
        general.m_bAutoDetectSmartCard = 1;
        general.Save();
        dir_ = hv::testing::MakeTempDir("card-disks");
    }
    void TearDown() override {
        if (IsSkipped()) return;
        hv::smartcard::Close();
        hv::smartcard::SetPinPrompt(nullptr);
        DiskTest::TearDown();
    }
    SoftToken token_;
    SoftCertificate card_;
    std::string dir_;
};

TEST_F(DiskSmartcardRule, TheCardsPasswordSkipsThePassphrasePage) {
    CString derived;
    {
        SmartcardSession session;
        ASSERT_TRUE(session.CheckSmartcardReady());
        ASSERT_TRUE(session.DeriveSmartcardVolumePassword(derived));
    }
    const std::string path = dir_ + "/card.HVD";
    ExportScope scope;
    HtmlBoxes boxes;
    auto wizard = MakeCreatorWizard();
    ASSERT_NE(wizard, nullptr);
    int after_encrypt = -1, after_back = -1;
    uit::WhenModal("smartcard rule", [&](QWidget* sheet) {
        ClickSheet(*wizard, ID_WIZNEXT);
        wizard->m_Volume.SetDlgItemText(1031, path.c_str());
        ClickSheet(*wizard, ID_WIZNEXT);
        ClickSheet(*wizard, ID_WIZNEXT);
        uit::ProcessEvents(50);
        after_encrypt = wizard->GetActiveIndex();
        hv::testing::SaveScreenshot(sheet, "size page after the card");
        ClickSheet(*wizard, ID_WIZBACK);
        WaitFor([&] { return wizard->GetActiveIndex() != 3; }, 2000);
        after_back = wizard->GetActiveIndex();
        ClickSheet(*wizard, ID_WIZNEXT);
        uit::ProcessEvents(50);
        wizard->m_Size.m_FileSystems.SetCurSel(0);
        wizard->m_Size.SetDlgItemInt(1070, 4);
        ClickSheet(*wizard, ID_WIZNEXT);
        EXPECT_TRUE(FinishCreation(*wizard));
    }, 180000);
    wizard->DoModal();
    EXPECT_EQ(after_encrypt, 4);
    EXPECT_EQ(after_back, 2);
    EXPECT_STREQ(wizard->m_Request.m_Password.c_str(), derived.c_str());
    ASSERT_EQ(wizard->m_Finish.m_nResult.load(), 0) << boxes.Last();
    EXPECT_EQ(HeaderAlgorithm(path, derived.c_str()).first, 1);
}

TEST_F(DiskSmartcardRule, WithoutTheTokenThePageStaysWithItsMessage) {
    ASSERT_TRUE(token_.Delete("01"));
    ExportScope scope;
    HtmlBoxes boxes;
    auto wizard = MakeCreatorWizard();
    ASSERT_NE(wizard, nullptr);
    int active = -1;
    uit::WhenModal("smartcard rule without token", [&](QWidget*) {
        ClickSheet(*wizard, ID_WIZNEXT);
        wizard->m_Volume.SetDlgItemText(1031, (dir_ + "/none.HVD").c_str());
        ClickSheet(*wizard, ID_WIZNEXT);
        ClickSheet(*wizard, ID_WIZNEXT);
        uit::ProcessEvents(50);
        active = wizard->GetActiveIndex();
        boxes.answers = {"Yes"};
        ClickSheet(*wizard, IDCANCEL);
    }, 60000);
    wizard->DoModal();
    EXPECT_EQ(active, 2);
    EXPECT_TRUE(boxes.Saw("Your system is configured to use Smartcards")) << boxes.Last();
}
} // namespace
