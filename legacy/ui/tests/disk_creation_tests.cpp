// The legacy disk creation wizard against a kernel host running both driver modules: the
// volumes it writes are opened with the legacy core, decrypted and given to fsck.fat and
// mdir; the mount list and the wizard's messages are read back.
#include "components/tests/disk_test_support.h"

#include "components/app/components_app.h"
#include "legacy/client/legacy_driver_client.h"
#include "legacy/header.h"
#include "legacy/ui/device_select_dlg.h"
#include "legacy/ui/disk_creation_wizard.h"
#include "legacy/ui/legacy_forms.h"
#include "legacy/ui/mount_list_settings.h"
#include "legacy/ui/tests/refused_random_pool.h"
#include "platform/files/locations.h"
#include "platform/files/loop.h"
#include "platform/kernel/host.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/registry/registry.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/screenshots.h"
#include "volume/client/ui/volume_ui.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace {
using namespace hv::components::testing;
using hv::legacy::CDiskCreatorWizard;

// A missing file gives -1, which lets the tests tell a deleted container from an empty one.
int64_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Binary mode and a string with its own length keep zero bytes, so whole disk images can be
// compared. A file that does not open reads as empty.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Loads the list without the purge that UpdateMountList makes first, so an entry whose container
// is gone would still be counted.
int EntriesFor(const std::string& path) {
    hv::legacy::MountListSettings record;
    record.Load();
    int n = 0;
    for (int i = 0; i < record.m_List.GetCount(); ++i)
        if (record.m_List.GetAt(i).FileName == path) ++n;
    return n;
}

// What the legacy core finds in a volume: the cipher and PRF the password opens, and the
// decrypted body (the file system) written to `image`. cipher -1 when the header does not open.
struct Opened {
    int cipher = -1, prf = -1;
    std::vector<uint8_t> boot; // the body's first sector
};
// Opens the header in sector 0 with the password, then decrypts the remaining sectors in chunks
// and writes them to the image one sector lower, so that the image starts at the file system's
// boot sector. A body that cannot be read or written in full stops the loop but leaves the cipher
// and PRF set.
Opened OpenAndDecrypt(const std::string& volume, const char* password, const std::string& image) {
    Opened out;
    const int in = open(volume.c_str(), O_RDONLY);
    if (in < 0) return out;
    uint8_t header[512];
    int32_t type = 0;
    LegacyKeyContext* context = nullptr;
    // The header is tried only after a full 512-byte read. On success the context belongs to this
    // function, which frees it below.
    if (pread(in, header, 512, 0) != 512 || legacyHeaderOpen(header, password, &type, &context) != 0) {
        close(in);
        return out;
    }
    out.cipher = context->cipherId;
    out.prf = context->prfSelector;
    // One sector goes to the header: a 1 MB volume has 2048 sectors, 2047 of them body.
    const int64_t sectors = FileSize(volume) / 512 - 1;
    const int o = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<uint8_t> chunk(128 * 512);
    for (int64_t s = 1; o >= 0 && s <= sectors;) {
        // With 2047 body sectors there are fifteen chunks of 128, and the last starts at sector
        // 1921 with 2048 - 1921 = 127 sectors.
        const int64_t n = std::min<int64_t>(128, sectors + 1 - s);
        if (pread(in, chunk.data(), n * 512, s * 512) != n * 512) break;
        // The sector number passed is the one within the volume, so the body starts at 1 and not
        // at 0; a different number would not match how the sectors were encrypted.
        context->decryptSectors(chunk.data(), static_cast<uint32_t>(s), static_cast<uint32_t>(n), context->keySchedule,
                                context->ivArea, context->cipherId);
        if (s == 1) out.boot.assign(chunk.begin(), chunk.begin() + 512);
        if (pwrite(o, chunk.data(), n * 512, (s - 1) * 512) != n * 512) break;
        s += n;
    }
    if (o >= 0) close(o);
    keyContextFree(context);
    close(in);
    return out;
}

// The wizard as the export makes it, with the create function the library installs.
std::unique_ptr<CDiskCreatorWizard> MakeWizard() {
    // Putting null in the registry is the way to get at the function installed before; it is put
    // back once the wizard has been made, so the registry ends as it began.
    const FormCreateFunction previous = InstallFormFactory("CDiskCreatorWizard", nullptr);
    hv::legacy::InstallDiskCreationForm();
    std::unique_ptr<CDiskCreatorWizard> wizard = MakeCreatorWizard<CDiskCreatorWizard>();
    InstallFormFactory("CDiskCreatorWizard", previous);
    return wizard;
}

// Joins two bytes, low one first: 00 02 gives 512. The caller must make sure that at + 1 lies
// inside the vector.
unsigned Le16(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8; }

class LegacyCreation : public DiskTest {
protected:
    void SetUp() override {
        // These skips come before the base class's SetUp and before the host starts; TearDown
        // recognises that case by the missing process id.
        const std::string unavailable = hv::testing::KernelHostUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        for (const char* tool : {"fsck.fat", "mdir"})
            if (!hv::testing::HaveProgram(tool)) GTEST_SKIP() << "needs dosfstools and mtools: no " << tool;
        // Tells mtools to leave out its own sanity checks, so mdir does not turn down an image for
        // its geometry.
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        DiskTest::SetUp();
        win32::SetProcessLauncher(nullptr);
        // The legacy module is added before Start, which names the other module and launches the
        // host.
        host_.AddDriver("halvd10.sys", "halvd10");
        std::string error;
        ASSERT_TRUE(host_.Start("marrowin.sys", "marrowin", &error)) << error;
        dir_ = hv::testing::MakeTempDir("legacy-disks");
        // What the library does when it starts: the clients' texts and messages reach windows.
        BindVolumeUserInterface();
    }
    void TearDown() override {
        // A test that skips itself later, in its body, has a running host and goes through the
        // full teardown.
        if (IsSkipped() && !host_.pid()) return;
        UnbindVolumeUserInterface();
        hv::registry::CloseHives();
        // The host must also exit cleanly; its log is printed if it does not.
        EXPECT_EQ(host_.Stop(), 0) << host_.Log();
        DiskTest::TearDown();
    }

    struct Run {
        // Stays -1 when no wizard could be made, so that case cannot pass for a success, which is
        // 0.
        int result = -1;
        std::vector<std::string> boxes;
    };
    // The wizard on its last page with the choices of the pages before.
    Run CreateOnFinishPage(const std::string& shot, const std::function<void(DiskCreationRequest&)>& fill,
                           const std::vector<std::string>& answers = {}) {
        hv::components::ExportScope scope;
        HtmlBoxes boxes;
        boxes.answers.assign(answers.begin(), answers.end());
        // Takes a picture of a box the first time its text appears in the test; boxes.texts still
        // supplies the complete list for the result.
        boxes.on_box = [&](const std::string& text, QWidget* box) {
            if (boxes_shot_.insert(text).second)
                hv::testing::SaveScreenshot(box, shot + " box " + std::to_string(boxes.texts.size()));
        };
        std::unique_ptr<CDiskCreatorWizard> wizard = MakeWizard();
        Run out;
        if (!wizard) {
            ADD_FAILURE() << "no wizard";
            return out;
        }
        fill(wizard->m_Request);
        // Index 5 is the finish page, one after the size page at index 4, so the worker starts
        // from the filled request without the pages being clicked through.
        wizard->m_nStartPage = 5;
        // Must be set up before DoModal, which blocks until the sheet closes; the function given
        // here runs while the sheet is open.
        uit::WhenModal(
            shot,
            [&](QWidget* sheet) {
                CTaskFinishPage& finish = wizard->m_Finish;
                // Both conditions are needed, since IsWorking is also false before the worker has
                // started. The limit here is below that of the modal run, so a stuck worker is
                // reported as such first.
                EXPECT_TRUE(WaitFor([&] { return finish.HasWorked() && !finish.IsWorking(); }, 120000));
                uit::ProcessEvents(50);
                hv::testing::SaveScreenshot(sheet, shot + " done");
                ClickSheet(*wizard, ID_WIZFINISH);
            },
            180000);
        const INT_PTR modal = wizard->DoModal();
        EXPECT_EQ(modal, IDOK);
        // Read while the wizard still exists, as the result lives in its finish page.
        out.result = wizard->m_Finish.m_nResult.load();
        out.boxes = boxes.texts;
        return out;
    }

    static std::function<void(DiskCreationRequest&)> FileRequest(const std::string& path, int mb, int algorithm,
                                                                 int hash, const char* password) {
        // The capture copies the path but only the pointer of the password, so the caller's text
        // must outlive the returned function; the tests pass literals.
        return [=](DiskCreationRequest& r) {
            r.m_nTargetKind = DISK_TARGET_FILE;
            r.m_strFilePath = path;
            r.m_nSize = mb;
            r.m_nAlgorithm = algorithm;
            // The request's storage option carries the key derivation choice, which the opened
            // volume shows as its PRF.
            r.m_nStorageOption = hash;
            r.m_Password.Set(password);
        };
    }

    static std::function<void(DiskCreationRequest&)> DeviceRequest(const std::string& name, int mb, int algorithm,
                                                                   const char* password) {
        return [=](DiskCreationRequest& r) {
            r.m_nTargetKind = DISK_TARGET_DEVICE;
            r.m_strDevicePath = name;
            r.m_nSize = mb;
            r.m_nAlgorithm = algorithm;
            // Device volumes are made with key derivation 0 throughout these tests.
            r.m_nStorageOption = 0;
            r.m_Password.Set(password);
        };
    }

    hv::testing::KernelHostProcess host_;
    std::string dir_;
    std::set<std::string> boxes_shot_; // each message once among a test's screenshots
};

// Joins the message texts for failure output and for searches that do not care which box held the
// text.
std::string Joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const std::string& t : texts) all += t + "\n----\n";
    return all;
}

TEST_F(LegacyCreation, EveryCipherAndKeyDerivationMakesAVolumeTheCoreOpens) {
    // Pairs the request's algorithm with the cipher id expected in the volume: 0 gives 39, 1 gives
    // 36 and 6 gives 38. Both key derivations are run for each, and the sizes vary so that a file
    // left from the previous case would mostly show in the size check.
    const struct {
        int algorithm, cipher, hash, mb;
    } cases[] = {{0, 39, 0, 1}, {0, 39, 1, 2}, {1, 36, 0, 2}, {1, 36, 1, 1}, {6, 38, 0, 1}, {6, 38, 1, 3}};
    // The cases share one path, so every run meets an existing file and has to ask about it.
    const std::string path = dir_ + "/legacy.HVD";
    // A path registered twice before: the new volume takes the place of both entries.
    ASSERT_EQ(hv::testing::RunCommand({"truncate", "-s", "4096", path}, nullptr), 0);
    hv::legacy::UpdateMountList([&](hv::legacy::MountListSettings& record) {
        for (int i = 0; i < 2; ++i) {
            CMountEntry old;
            old.FileName = path;
            old.Size = 7;
            record.m_List.Add(old);
        }
        record.Save();
    });
    // Confirms the duplicates are really stored, since the count of 1 after each case would
    // otherwise prove little.
    ASSERT_EQ(EntriesFor(path), 2);
    for (const auto& c : cases) {
        SCOPED_TRACE("algorithm " + std::to_string(c.algorithm) + ", hash " + std::to_string(c.hash));
        const Run run = CreateOnFinishPage("legacy creation " + std::to_string(c.cipher) + "-" + std::to_string(c.hash),
                                           FileRequest(path, c.mb, c.algorithm, c.hash, "legacy-pass"));
        ASSERT_EQ(run.result, 0) << Joined(run.boxes);
        // The old container is replaced after the question.
        ASSERT_FALSE(run.boxes.empty());
        EXPECT_NE(run.boxes.front().find("already exists"), std::string::npos) << run.boxes.front();
        // The size in MB is shifted to bytes, header included: 3 MB is 3145728.
        EXPECT_EQ(FileSize(path), static_cast<int64_t>(c.mb) << 20);
        const std::string image = dir_ + "/plain.img";
        const Opened opened = OpenAndDecrypt(path, "legacy-pass", image);
        EXPECT_EQ(opened.cipher, c.cipher);
        EXPECT_EQ(opened.prf, c.hash);
        // An assertion, because the code below indexes the boot sector without further checks.
        ASSERT_EQ(opened.boot.size(), 512u);
        std::string output;
        EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", image}, &output), 0) << output;
        EXPECT_EQ(hv::testing::RunCommand({"mdir", "-i", image, "::"}, &output), 0) << output;
        // The statistics carry the boot sector's geometry, in the record's order.
        const std::string& stats = run.boxes.back();
        const std::vector<uint8_t>& b = opened.boot;
        char serial[16];
        // The serial number is stored low byte first at offset 39, so 78 56 34 12 prints as
        // 12345678. The top byte is made unsigned before the shift, as a value of 0x80 or more
        // would not fit a signed int.
        snprintf(serial, sizeof serial, "%08X", b[39] | b[40] << 8 | b[41] << 16 | static_cast<unsigned>(b[42]) << 24);
        char media[8];
        snprintf(media, sizeof media, "0x%02X", b[21]);
        // The total is 2048 sectors per MB less the header, so 2047 for 1 MB. "FAT1" matches both
        // FAT12 and FAT16, and the cluster count and the time are checked by label alone.
        const std::vector<std::string> expected = {
            "Heads: " + std::to_string(Le16(b, 26)),
            "Sectors per track: " + std::to_string(Le16(b, 24)),
            std::string("Media descriptor: ") + media,
            "Total sectors: " + std::to_string((c.mb << 11) - 1),
            "Number of FATs: " + std::to_string(b[16]),
            "FAT type: FAT1",
            "Sectors per cluster: " + std::to_string(b[13]),
            "Sectors per FAT: " + std::to_string(Le16(b, 22)),
            "Clusters: ",
            "Root directory entries: " + std::to_string(Le16(b, 17)),
            std::string("Serial number: ") + serial,
            "The volume has no label.",
            "Time taken: "};
        size_t at = 0;
        for (const std::string& part : expected) {
            const size_t found = stats.find(part, at);
            EXPECT_NE(found, std::string::npos) << part << " in order in:\n" << stats;
            // The search goes on after the end of the last match, which is what enforces the
            // order. A part that is missing leaves the position alone, so the later ones are still
            // checked.
            if (found != std::string::npos) at = found + part.size();
        }
        // Both old entries are gone and one new one stands in their place; in later cases the
        // previous volume's entry is replaced likewise.
        EXPECT_EQ(EntriesFor(path), 1);
        // Removed so that a case that fails to decrypt cannot hand the previous image to the
        // checks.
        unlink(image.c_str());
    }
}

TEST_F(LegacyCreation, ThePagesChooseTheCipherAndTheSizePageKeepsItsRange) {
    const std::string path = dir_ + "/paged.HVD";
    hv::components::ExportScope scope;
    HtmlBoxes boxes;
    std::unique_ptr<CDiskCreatorWizard> wizard = MakeWizard();
    ASSERT_NE(wizard, nullptr);
    std::string shown, df_before, df_after;
    std::vector<std::string> algorithms;
    std::string keyLength;
    std::vector<int> stayed;
    // Walks the pages from the first to the last while the sheet is modal, storing what it sees in
    // the variables above; most of the comparisons follow once the sheet has closed.
    uit::WhenModal(
        "legacy creation pages",
        [&](QWidget* sheet) {
            ClickSheet(*wizard, ID_WIZNEXT);
            wizard->m_Volume.SetDlgItemText(1031, path.c_str());
            hv::testing::SaveScreenshot(sheet, "legacy creation volume page");
            ClickSheet(*wizard, ID_WIZNEXT);
            CComboBox& list = wizard->m_Encrypt.m_Algorithms;
            for (int i = 0; i < list.GetCount(); ++i) {
                CString text;
                list.GetLBText(i, text);
                algorithms.push_back(text);
            }
            // The page opens with the second algorithm selected, so the choice made next is a real
            // change.
            EXPECT_EQ(list.GetCurSel(), 1);
            list.SetCurSel(2);
            // CB_SETCURSEL does not notify the parent, so the selection change is sent by hand, as
            // a user's click would cause it. The key length is read only after that.
            wizard->m_Encrypt.SendMessage(WM_COMMAND, MAKEWPARAM(1038, CBN_SELCHANGE), 0);
            CString key;
            wizard->m_Encrypt.m_KeyLengths.GetLBText(wizard->m_Encrypt.m_KeyLengths.GetCurSel(), key);
            keyLength = key;
            uit::ClickControl(WidgetOfWnd(wizard->m_Encrypt), 1224);
            hv::testing::SaveScreenshot(sheet, "legacy creation encryption page");
            ClickSheet(*wizard, ID_WIZNEXT);
            wizard->m_Password.SetDlgItemText(1218, "paged-pass");
            wizard->m_Password.SetDlgItemText(1071, "paged-pass");
            // The free space just before the size page reads it and just after: other
            // programs on the machine (other tests) write and delete meanwhile.
            hv::testing::RunCommand({"df", "-B1", "--output=avail", dir_}, &df_before);
            ClickSheet(*wizard, ID_WIZNEXT);
            CString text;
            wizard->m_Size.GetDlgItemText(1075, text);
            hv::testing::RunCommand({"df", "-B1", "--output=avail", dir_}, &df_after);
            EXPECT_EQ(wizard->GetActiveIndex(), 4);
            shown = text;
            hv::testing::SaveScreenshot(sheet, "legacy creation size page");
            // One value just below the range and one just above it; for both the sheet must stay
            // on page 4, and each has its own message, checked below.
            for (const char* size : {"0", "2049"}) {
                wizard->m_Size.SetDlgItemText(1070, size);
                ClickSheet(*wizard, ID_WIZNEXT);
                stayed.push_back(wizard->GetActiveIndex());
            }
            // A size in range lets the sheet go on to the finish page, where the worker starts.
            wizard->m_Size.SetDlgItemText(1070, "2");
            ClickSheet(*wizard, ID_WIZNEXT);
            CTaskFinishPage& finish = wizard->m_Finish;
            EXPECT_TRUE(WaitFor([&] { return finish.HasWorked() && !finish.IsWorking(); }, 120000));
            uit::ProcessEvents(50);
            hv::testing::SaveScreenshot(sheet, "legacy creation finish page");
            ClickSheet(*wizard, ID_WIZFINISH);
        },
        180000);
    wizard->DoModal();
    EXPECT_EQ(algorithms, (std::vector<std::string>{"DES", "Triple DES", "Blowfish"}));
    EXPECT_EQ(keyLength, "256 Bits");
    EXPECT_EQ(stayed, (std::vector<int>{4, 4}));
    // The box for 0 names the whole range, while the one for 2049 names just the upper limit.
    EXPECT_TRUE(boxes.Saw("Virtual Disk size range is between 1MB and 2GB (2048 MB). Please re-enter")) << Joined(boxes.texts);
    EXPECT_TRUE(boxes.Saw("Virtual Disk size is limited to 2GB (2048 MB). Please re-enter")) << Joined(boxes.texts);
    // The free space of the new file's folder, as df counts it for an ordinary user: between
    // what df read just before and just after (give or take what the rest of the machine
    // wrote and deleted again in between).
    const auto avail_mb = [](const std::string& df) {
        EXPECT_NE(df.find('\n'), std::string::npos) << df;
        // df prints a heading line and then the bytes, so the number is taken after the first
        // newline and divided into MB: 10485760 gives 10. Without a newline the result is 0 and
        // the check above has failed already.
        return df.find('\n') == std::string::npos ? 0.0 : std::stod(df.substr(df.find('\n') + 1)) / 1048576.0;
    };
    const double before = avail_mb(df_before), after = avail_mb(df_after);
    const std::string prefix = "Free space on " + dir_ + ": ";
    // Searching backwards from position 0 tests for a prefix. It is an assertion because the
    // number is cut out right behind it.
    ASSERT_EQ(shown.rfind(prefix, 0), 0u) << shown;
    const double seen = std::stod(shown.substr(prefix.size()));
    // The lower and upper bounds use the smaller and larger reading, as the free space may move
    // either way: 1000 MB before and 990 after accept 926 to 1064.
    EXPECT_GE(seen, std::min(before, after) - 64.0) << shown << " (df: " << before << " then " << after << " MB)";
    EXPECT_LE(seen, std::max(before, after) + 64.0) << shown << " (df: " << before << " then " << after << " MB)";
    ASSERT_EQ(wizard->m_Finish.m_nResult.load(), 0) << Joined(boxes.texts);
    EXPECT_EQ(FileSize(path), 2 << 20);
    const Opened opened = OpenAndDecrypt(path, "paged-pass", dir_ + "/paged.img");
    // Blowfish, chosen on the page by its place in the list, arrives as cipher 38, the same id
    // that algorithm 6 gives in the test above.
    EXPECT_EQ(opened.cipher, 38);
    EXPECT_EQ(opened.prf, 1);
    std::string output;
    EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", dir_ + "/paged.img"}, &output), 0) << output;
}

TEST_F(LegacyCreation, AnExistingFileAnsweredNoIsLeftAlone) {
    const std::string path = dir_ + "/kept.HVD";
    {
        // The stream is a temporary, so the file is written and closed before the wizard looks at
        // it.
        std::ofstream(path) << "keep me";
    }
    const Run run = CreateOnFinishPage("legacy creation kept", FileRequest(path, 1, 1, 0, "legacy-pass"), {"No"});
    // A declined question ends with -1, not with the 0 of a finished run.
    EXPECT_EQ(run.result, -1);
    ASSERT_FALSE(run.boxes.empty());
    EXPECT_NE(run.boxes.front().find("already exists"), std::string::npos) << run.boxes.front();
    EXPECT_EQ(ReadAll(path), "keep me");
    EXPECT_EQ(EntriesFor(path), 0);
}

TEST_F(LegacyCreation, AReadOnlyFileIsMadeWritableAndReplaced) {
    const std::string path = dir_ + "/readonly.HVD";
    {
        std::ofstream(path) << "old";
    }
    // Takes write permission from everyone, the owner included, so the wizard has to deal with the
    // mode itself.
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    const Run run = CreateOnFinishPage("legacy creation read-only", FileRequest(path, 1, 0, 0, "legacy-pass"));
    ASSERT_EQ(run.result, 0) << Joined(run.boxes);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The owner can write the finished container, and its size and cipher show that it is the new
    // volume and not the old text.
    EXPECT_TRUE(st.st_mode & S_IWUSR);
    EXPECT_EQ(st.st_size, 1 << 20);
    EXPECT_EQ(OpenAndDecrypt(path, "legacy-pass", dir_ + "/readonly.img").cipher, 39);
}

TEST_F(LegacyCreation, AWriteFailureIsReportedAndThePartialFileDeleted) {
    const std::string path = dir_ + "/short.HVD";
    // Files of this process stop growing at 1 MB: the container's writes fail there.
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // A write beyond the limit raises SIGXFSZ, which would end the test process; ignored, it makes
    // the write fail with an error the wizard can report.
    const sighandler_t handler = signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    // Only the soft limit is lowered, so the process may raise it again afterwards without
    // privileges.
    limited.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // A 3 MB container has to cross the 1 MB limit, so creation starts and then fails partway.
    const Run run = CreateOnFinishPage("legacy creation write failure", FileRequest(path, 3, 6, 0, "legacy-pass"));
    // The limit and the handler hold for the whole process, so both are put back before anything
    // is checked.
    setrlimit(RLIMIT_FSIZE, &previous);
    signal(SIGXFSZ, handler);
    EXPECT_NE(run.result, 0);
    EXPECT_NE(Joined(run.boxes).find("The secure disk " + path + " could not be created."), std::string::npos)
        << Joined(run.boxes);
    // -1 means that the file is gone, not merely short.
    EXPECT_EQ(FileSize(path), -1);
    EXPECT_EQ(EntriesFor(path), 0);
}

TEST_F(LegacyCreation, ADeviceOfTheAllowListIsAskedForAndWritten) {
    const std::string image = dir_ + "/device.img";
    // The sparse file reads as zeros, which makes any write to it visible in the comparison below.
    ASSERT_EQ(hv::testing::RunCommand({"truncate", "-s", "12M", image}, nullptr), 0);
    const std::string name = "\\Device\\Harddisk9\\Partition1";
    // Ties the device name to the image file, so the wizard works on a device while the test reads
    // the file.
    hv::kernel::AllowRawDevice(name, image);
    auto device = DeviceRequest(name, 12, 1, "device-pass");
    const Run declined = CreateOnFinishPage("legacy creation device declined", device, {"No"});
    EXPECT_EQ(declined.result, -1);
    ASSERT_FALSE(declined.boxes.empty());
    EXPECT_NE(declined.boxes.front().find("WARNING"), std::string::npos) << declined.boxes.front();
    // After "No" every byte of the 12 MB is still zero.
    EXPECT_EQ(ReadAll(image), std::string(12 << 20, '\0'));

    const Run run = CreateOnFinishPage("legacy creation device", device);
    ASSERT_EQ(run.result, 0) << Joined(run.boxes);
    // The volume fills the device exactly and does not lengthen the file behind it.
    EXPECT_EQ(FileSize(image), 12 << 20);
    EXPECT_EQ(OpenAndDecrypt(image, "device-pass", dir_ + "/device-plain.img").cipher, 36);
    std::string output;
    EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", dir_ + "/device-plain.img"}, &output), 0) << output;
    // A device is registered under its device name, not under the image's path.
    EXPECT_EQ(EntriesFor(name), 1);

    // A name the host does not allow is never opened.
    const std::string other = dir_ + "/other.img";
    ASSERT_EQ(hv::testing::RunCommand({"truncate", "-s", "4M", other}, nullptr), 0);
    const Run refused = CreateOnFinishPage("legacy creation device refused", [&](DiskCreationRequest& r) {
        // Reuses the first request and then overrides the name and the size, so the run differs
        // from the successful one in nothing else.
        device(r);
        r.m_strDevicePath = "\\Device\\Harddisk7\\Partition1";
        r.m_nSize = 4;
    });
    EXPECT_NE(refused.result, 0);
    EXPECT_EQ(EntriesFor("\\Device\\Harddisk7\\Partition1"), 0);
    EXPECT_EQ(ReadAll(other), std::string(4 << 20, '\0'));
}

TEST_F(LegacyCreation, ALoopDeviceWithAMountedFileSystemIsRefused) {
    const std::string unavailable = hv::testing::LoopDevicesUnavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    for (const char* tool : {"mount", "umount", "sync"})
        if (!hv::testing::HaveProgram(tool)) GTEST_SKIP() << "needs " << tool;
    // The file systems this machine makes whose kernel mounts them: ext2 and ext4 come with
    // e2fsprogs, FAT where the kernel has it.
    const struct {
        const char* type;
        std::vector<std::string> make, check;
    } systems[] = {
        {"ext2", {"mkfs.ext4", "-q", "-F", "-t", "ext2"}, {"fsck.ext2", "-n", "-f"}},
        {"ext4", {"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"}, {"fsck.ext4", "-n", "-f"}},
        {"vfat", {"mkfs.fat"}, {"fsck.fat", "-n"}},
    };
    const std::string mountpoint = dir_ + "/mnt";
    mkdir(mountpoint.c_str(), 0700);
    // Gathers the reasons why a file system was passed over, for the skip message if none could be
    // used.
    std::string unmountable;
    int partition = 0;
    for (const auto& fs : systems) {
        SCOPED_TRACE(fs.type);
        if (!hv::testing::HaveProgram(fs.make[0]) || !hv::testing::HaveProgram(fs.check[0])) {
            unmountable += std::string(" ") + fs.type + ": no " + fs.make[0] + " or " + fs.check[0] + ";";
            continue;
        }
        const std::string image = dir_ + "/" + fs.type + ".img";
        ASSERT_EQ(hv::testing::RunCommand({"truncate", "-s", "8M", image}, nullptr), 0);
        std::vector<std::string> make = fs.make;
        // The image goes last, after the options, as these programs expect their target.
        make.push_back(image);
        std::string output;
        ASSERT_EQ(hv::testing::RunCommand(make, &output), 0) << output;
        hv::files::LoopDevice loop;
        ASSERT_EQ(hv::files::AttachLoopDevice(image, false, &loop), static_cast<DWORD>(ERROR_SUCCESS));
        // A kernel without this file system is no failure of the wizard: the reason is noted and
        // the next one tried.
        if (hv::testing::RunCommand({"mount", "-t", fs.type, loop.path(), mountpoint}, &output) != 0) {
            unmountable += std::string(" ") + fs.type + ": " + output;
            continue;
        }
        // The counter rises only for a file system that was mounted, giving each its own device
        // name; still at 0 after the loop, it means that nothing was tested.
        const std::string name = "\\Device\\Harddisk10\\Partition" + std::to_string(++partition);
        hv::kernel::AllowRawDevice(name, loop.path());
        // The sandbox lets this process write the device: only its use may refuse it.
        hv::locations::AllowDestructiveRoot(loop.path());
        // What the mounted file system has written so far is in the image from here on.
        hv::testing::RunCommand({"sync"}, nullptr);
        const std::string before = ReadAll(image);
        const Run busy = CreateOnFinishPage(std::string("legacy creation loop mounted ") + fs.type,
                                            DeviceRequest(name, 8, 0, "loop-pass"));
        hv::testing::RunCommand({"sync"}, nullptr);
        // Compared before the unmount, because unmounting writes to the file system itself and
        // would change the image.
        const bool unchanged = ReadAll(image) == before;
        EXPECT_EQ(hv::testing::RunCommand({"umount", mountpoint}, &output), 0) << output;
        EXPECT_NE(busy.result, 0) << Joined(busy.boxes);
        EXPECT_TRUE(unchanged) << "nothing is written to a device in use";
        // The legacy password opens no header in the image, so -1 is the expected answer here.
        EXPECT_EQ(OpenAndDecrypt(image, "loop-pass", dir_ + "/loop-plain.img").cipher, -1);
        EXPECT_EQ(EntriesFor(name), 0);
        std::vector<std::string> check = fs.check;
        check.push_back(image);
        EXPECT_EQ(hv::testing::RunCommand(check, &output), 0) << "the mounted file system is intact: " << output;
        // Once nothing holds it, the same device takes the volume: only its use refused it.
        // The file system keeps its hold on the device after umount returns while any other
        // mount namespace made in the meantime still holds a copy of the mount (other tests'
        // children running apart from the machine's mounts), and the kernel may let go a
        // moment late on a loaded machine: wait for that, bounded, before trying again.
        for (int i = 0; i < 6000; ++i) {
            // On Linux an exclusive open of a block device fails while it is mounted, so success
            // shows that the device is free. The loop gives up after 6000 waits of 50 ms, about
            // five minutes.
            const int fd = open(loop.path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
                break;
            }
            usleep(50 * 1000);
        }
        // The same request as before, now expected to succeed.
        const Run free = CreateOnFinishPage(std::string("legacy creation loop unmounted ") + fs.type,
                                            DeviceRequest(name, 8, 0, "loop-pass"));
        // Detached first, so that the image is read as a plain file with no loop device over it.
        loop.Detach();
        EXPECT_EQ(free.result, 0) << Joined(free.boxes);
        EXPECT_EQ(OpenAndDecrypt(image, "loop-pass", dir_ + "/loop-plain.img").cipher, 39);
    }
    if (partition == 0) GTEST_SKIP() << "no file system can be mounted on a loop device here:" << unmountable;
}

TEST_F(LegacyCreation, TheDeviceDialogWantsAChoice) {
    hv::components::ExportScope scope;
    HtmlBoxes boxes;
    std::vector<std::string> listed;
    uit::WhenModal("legacy device choice", [&](QWidget* dialog) {
        // Finds the library's own dialog object behind the widget; the cast also proves that the
        // legacy dialog opened and not another one.
        auto* dlg = dynamic_cast<hv::legacy::CDeviceSelectDlg*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(dialog)));
        ASSERT_NE(dlg, nullptr);
        for (int i = 0; i < dlg->m_Devices.GetCount(); ++i) {
            CString text;
            dlg->m_Devices.GetLBText(i, text);
            listed.push_back(text);
        }
        uit::SaveModalScreenshot(dialog);
        // OK is pressed with nothing chosen: the message must appear and the dialog stay open, so
        // that Cancel can close it afterwards.
        uit::ClickControl(dialog, IDOK);
        WaitFor([&] { return !boxes.texts.empty(); }, 10000);
        uit::ClickControl(dialog, IDCANCEL);
    });
    // A cancelled choice comes back as an empty name.
    EXPECT_EQ(hv::legacy::ChooseLegacyDevice(nullptr), "");
    EXPECT_TRUE(boxes.Saw("Please select a device")) << Joined(boxes.texts);
    // Names are checked by their prefix alone, as the devices differ between machines; an empty
    // list passes.
    for (const std::string& name : listed) EXPECT_EQ(name.rfind("\\Device\\", 0), 0u) << name;
}

TEST_F(LegacyCreation, APoolThatDoesNotOpenCreatesNothing) {
    const std::string path = dir_ + "/no-pool.HVD";
    // Makes the random pool refuse to open for as long as this object lives, here until the end of
    // the test.
    legacy_testing::RefusedRandomPool refused;
    const Run run = CreateOnFinishPage("legacy creation without random pool", FileRequest(path, 1, 1, 0, "pool-pass"));
    // Shows that the wizard did ask for the pool, so the failure below comes from the refusal and
    // not from something earlier.
    EXPECT_GE(refused.refused.load(), 1);
    EXPECT_NE(run.result, 0);
    // Exactly one message: the path is new, so there is no question about replacing a file, and no
    // second error follows the first.
    ASSERT_EQ(run.boxes.size(), 1u) << Joined(run.boxes);
    EXPECT_NE(run.boxes[0].find("The random number generator could not be started. The operation was not carried out."),
              std::string::npos)
        << run.boxes[0];
    // Neither a container nor a list entry is left behind.
    EXPECT_EQ(FileSize(path), -1);
    EXPECT_EQ(EntriesFor(path), 0);
}

} // namespace
