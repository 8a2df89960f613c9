// The disk creation wizard's pages and checks, and the secure-disk dialogs, headless: page
// validations as tables, the finish page of an empty request, the partition dialog over
// images of the raw-device list, and password changes checked with the volume core and cmp.
#include "components/tests/disk_test_support.h"

#include "components/mount/mount_dialogs.h"
#include "components/qpn_components.h"
#include "platform/kernel/host.h"
#include "platform/registry/registry.h"
#include "platform/testing/sandbox.h"
#include "volume/client/creation.h"
#include "volume/crypto.h"
#include "volume/header.h"
#include "volume/protocol.h"
#include "volume/random_pool.h"

#include <QDateTime>
#include <QLocale>
#include <QTreeWidget>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace {
using namespace hv::components;
using namespace hv::components::testing;

// Sets the folder option for the current user, so the test that calls this does so before it
// builds the wizard. ASSERT_EQ can be used here because the function returns void; when it fails
// it leaves this helper, while the calling test runs on.
void WriteFolderOption(DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Pellory\\Halvorn\\1.0\\Options", 0, nullptr, 0, KEY_WRITE,
                             nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueEx(key, "m_FolderOption", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

// Makes a file of exactly `size` bytes by seeking to the last position and writing one zero there:
// for 1474560 the byte goes to offset 1474559, and what lies before it reads as zeros. `size` must
// be at least 1. The stream is closed by the time the caller has the path, so the call can stand
// as an argument of another one.
std::string Image(const std::string& path, int64_t size) {
    std::ofstream out(path, std::ios::binary);
    out.seekp(size - 1);
    out.put('\0');
    return path;
}

// ---- the checks ----------------------------------------------------------------------------------------------

TEST(DiskCreationChecks, VolumeTargets) {
    // An empty `message` means the target is accepted, and refused rows also expect an empty path.
    // With the folder option on, the name goes under /disks and may need .HVD added: "secret" gets
    // it, "secret.hvd" keeps its own letter case, and "a.HVD.old" gets no second one although .HVD
    // stands in the middle. "..hidden" is an ordinary name, unlike "..". With the option off, the
    // name is the whole path and comes back unchanged.
    struct Case {
        bool device;
        const char* device_path;
        const char* name;
        bool folder_option;
        const char* message;
        const char* path;
    } cases[] = {
        {true, "", "", false, kNoDeviceText, ""},
        {true, "\\Device\\Harddisk1\\Partition2", "ignored", true, "", "\\Device\\Harddisk1\\Partition2"},
        {false, "", "", false, kNoFileText, ""},
        {false, "", "", true, kNoFileText, ""},
        {false, "", "/data/my disk", false, "", "/data/my disk"},
        {false, "", "secret", true, "", "/disks/secret.HVD"},
        {false, "", "secret.hvd", true, "", "/disks/secret.hvd"},
        {false, "", "a.HVD.old", true, "", "/disks/a.HVD.old"},
        {false, "", "../escape", true, kBadDiskNameText, ""},
        {false, "", "a/b", true, kBadDiskNameText, ""},
        {false, "", ".", true, kBadDiskNameText, ""},
        {false, "", "..", true, kBadDiskNameText, ""},
        {false, "", "..hidden", true, "", "/disks/..hidden.HVD"},
    };
    for (const Case& c : cases) {
        // Declared inside the loop, so a path left by an earlier row can't make a refused row look
        // filled or hide that nothing was written.
        std::string path;
        EXPECT_EQ(CheckVolumeTarget(c.device, c.device_path, c.name, c.folder_option, "/disks", &path), c.message)
            << c.name;
        EXPECT_EQ(path, c.path) << c.name;
    }
}

TEST(DiskCreationChecks, PassphrasesAndSizes) {
    const std::string b64(64, 'b'), b65(65, 'b');
    // The rows stand on both sides of the limits: 7 characters are refused and 8 pass, 64 pass and
    // 65 are refused. The umlaut row shows that characters are counted, not bytes, since its 14
    // bytes would be long enough. Two empty fields match, yet count as too short.
    struct Case {
        std::string pass, confirm;
        const char* message;
    } cases[] = {
        {"abcdefg", "abcdefg", kPassphraseShortText},
        {"abcdefgh", "abcdefgX", kPassphraseMismatchText},
        {"abcdefgh", "ABCDEFGH", kPassphraseMismatchText},
        {"abcdefgh", "abcdefgh", ""},
        {"äöüäöüä", "äöüäöüä", kPassphraseShortText}, // 7 characters in 14 bytes
        {b64, b64, ""},
        {b65, b65, kPassphraseLongText},
        {"", "", kPassphraseShortText},
    };
    for (const Case& c : cases) EXPECT_EQ(CheckPassphrase(c.pass.c_str(), c.confirm.c_str()), c.message) << c.pass;

    // NTFS is refused at 3 and passes at 4, FAT32 is refused at 0 and passes at 1. The last row is
    // not a file, and there even size 0 passes, so the limits apply to file targets.
    struct SizeCase {
        bool file;
        int fs, size;
        const char* message;
    } sizes[] = {
        {true, DISK_FS_NTFS, 3, kDiskSizeText}, {true, DISK_FS_NTFS, 4, ""},  {true, DISK_FS_FAT32, 0, kDiskSizeText},
        {true, DISK_FS_FAT32, 1, ""},           {false, DISK_FS_NTFS, 0, ""},
    };
    for (const SizeCase& c : sizes) EXPECT_EQ(CheckDiskSize(c.file, c.fs, c.size), c.message) << c.size;
}

TEST(DiskCreationChecks, AlgorithmTableAndPassword) {
    DiskCreationRequest r;
    // The defaults of a fresh request. The wizard test below relies on the -1 values: it expects
    // m_nSize still to be -1 after a refused size, and m_nStorageOption to have moved to 0 once
    // the encryption page is passed.
    EXPECT_EQ(r.m_nTargetKind, -1);
    EXPECT_EQ(r.m_nSize, -1);
    EXPECT_EQ(r.m_nFileSystem, 2);
    EXPECT_EQ(r.m_nClusterSize, 4096);
    EXPECT_EQ(r.m_nStorageOption, -1);
    // The request's code and the volume core's id are two numberings that must not be mixed: code
    // 1 gives id 5, and code 5 gives id 1. Code 3 is in neither named row: it falls back to id 1
    // with an empty text, so the text, not the id, tells it apart from AES.
    const struct {
        int code, id;
        const char* text;
    } rows[] = {{1, 5, "3-DES with 192 bits"}, {5, 1, "AES with 256 bits"}, {6, 2, "Blowfish with 448 bits"},
                {7, 6, "Twofish with 256 bits"}, {3, 1, ""}};
    for (const auto& row : rows) {
        r.m_nAlgorithm = row.code;
        EXPECT_EQ(r.AlgorithmId(), row.id);
        EXPECT_EQ(r.AlgorithmText(), row.text);
    }
    // The order matters: 64 characters are stored first, then 65 are refused. That the password is
    // empty afterwards shows that a failed Set clears the earlier value instead of keeping it.
    EXPECT_TRUE(r.m_Password.Set(std::string(64, 'x').c_str()));
    EXPECT_FALSE(r.m_Password.Set(std::string(65, 'x').c_str()));
    EXPECT_TRUE(r.m_Password.empty());
}

// ---- the properties rows
// ---------------------------------------------------------------------------------------

// What `date` prints for the moment `when` in this process's zone.
std::string DatePrints(long long when, const char* format) {
    std::string out;
    // The "@" form hands `date` plain Unix seconds. The child process inherits TZ from this one,
    // so the zone the test sets applies to it too. EXPECT is used because ASSERT can't return from
    // a function that yields a string.
    EXPECT_EQ(hv::testing::RunCommand({"date", "-d", "@" + std::to_string(when), format}, &out), 0);
    // The trailing newline has to go: the callers parse the text with an exact date format and
    // check that the offset is five characters long.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The local date and time of `when` as `date` prints them, in the user's short formats.
std::string AsDatePrintsIt(long long when) {
    // The wall clock fields are read back from the printed text, so the zone arithmetic is that of
    // `date` and the expected value does not depend on the code under test. Qt is used for the
    // user's short formats alone.
    const QDateTime wall = QDateTime::fromString(
        QString::fromStdString(DatePrints(when, "+%Y-%m-%d %H:%M:%S")), "yyyy-MM-dd HH:mm:ss");
    EXPECT_TRUE(wall.isValid());
    const QLocale locale = QLocale::system();
    return (locale.toString(wall.date(), QLocale::ShortFormat) + " " +
            locale.toString(wall.time(), QLocale::ShortFormat))
        .toStdString();
}

// A header's time: the FILETIME of the local time at `when`, with the offset `date +%z` gives.
int64_t LocalFileTimeAt(long long when) {
    const std::string z = DatePrints(when, "+%z"); // "-0330"
    EXPECT_EQ(z.size(), 5u) << z;
    // The sign is applied to hours and minutes together: "-0330" gives -(3 * 3600 + 30 * 60) =
    // -12600 seconds. Applied to the hours alone it would give -9000, an hour out.
    const long offset =
        (z[0] == '-' ? -1 : 1) * (std::stol(z.substr(1, 2)) * 3600 + std::stol(z.substr(3, 2)) * 60);
    // FILETIME counts steps of 100 ns from 1601, and 11644473600 is the number of seconds from
    // there to 1970. For 1700000000 in the test's zone, in winter, this is (1700000000 - 12600 +
    // 11644473600) * 10000000 = 133444610000000000, well within 64 bits.
    return (when + offset + 11644473600LL) * 10000000LL;
}

TEST(VolumePropertiesRows, CascadesAndDatesAsDatePrintsThem) {
    if (!hv::testing::HaveProgram("date")) GTEST_SKIP() << "date is not installed";
    // A zone with a half-hour offset and summer time: a time moved twice, or not at all, shows.
    const char* zone = "America/St_Johns";
    if (access(("/usr/share/zoneinfo/" + std::string(zone)).c_str(), R_OK) != 0)
        GTEST_SKIP() << "no time zone data for " << zone;
    const char* previous = getenv("TZ");
    // The old value is copied before setenv, which may overwrite or free the string that getenv
    // returned. After that `previous` is used just to tell whether TZ was set at all.
    const std::string previous_zone = previous ? previous : "";
    // The zone is changed after both skips, and up to the restoring code at the end there are
    // EXPECTs but no ASSERT. Keep it so: an early return in between would leave this zone to the
    // tests that run later in the process.
    setenv("TZ", zone, 1);
    tzset();

    // Key sizes are sums over the ciphers: 256 + 448 = 704 bits for AES-Blowfish, and 256 more for
    // Serpent make 960. The dates fall in winter and in summer time. 951782400 is midnight UTC on
    // 29 February 2000, still 28 February at 20:30 in this zone, and 2200000000 does not fit a
    // signed 32-bit time. The PRF number 3 expects "Unknown".
    struct Case {
        int32_t ea, prf, hidden, read_only;
        const char *name, *key, *block, *mode, *prf_name;
        long long created; // Unix time
    } cases[] = {
        // Inner-CBC: every cipher's block, from the last cipher to the first.
        {7, 1, 0, 0, "AES-Blowfish", "704 bits", "128/64 bits", "Inner-CBC", "HMAC-SHA-1", 1700000000},
        {8, 2, 1, 1, "AES-Blowfish-Serpent", "960 bits", "128/64/128 bits", "Inner-CBC", "HMAC-RIPEMD-160",
         1688000000},
        // Outer-CBC: the first cipher's block.
        {9, 1, 0, 1, "AES-Twofish", "512 bits", "128 bits", "Outer-CBC", "HMAC-SHA-1", 1262303940},
        {12, 2, 0, 0, "Serpent-Twofish-AES", "768 bits", "128 bits", "Outer-CBC", "HMAC-RIPEMD-160",
         2200000000},
        {5, 1, 0, 0, "Triple DES", "168 bits", "64 bits", "Outer-CBC", "HMAC-SHA-1", 951782400},
        {2, 3, 0, 0, "Blowfish", "448 bits", "64 bits", "CBC", "Unknown", 1711846800},
    };
    // Three days and two hours ago. The two hours keep the result at three whole days even if the
    // test is slow or a clock change of an hour lies in between. Whole days elapsed are meant, not
    // dates: at 01:00 on the 10th this moment is 23:00 on the 6th, and "3 days ago" is still
    // expected.
    const long long changed = static_cast<long long>(time(nullptr)) - 3 * 86400 - 7200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VolumePropertiesRecord r{};
        const std::u16string path = u"\\??\\/disks/cascade.hvd";
        memcpy(r.wszVolume, path.c_str(), (path.size() + 1) * sizeof(char16_t));
        r.diskLength = 10 << 20;
        r.ea = c.ea;
        r.pkcs5 = c.prf;
        r.pkcs5Iterations = 2000;
        r.hiddenVolume = c.hidden;
        r.readOnly = c.read_only;
        // Both times go in as local time, the way the header holds them. If the rows code shifted
        // them to the local zone once more, they would be 2.5 or 3.5 hours out against what `date`
        // prints.
        r.volumeCreationTime = LocalFileTimeAt(c.created);
        r.headerCreationTime = LocalFileTimeAt(changed);
        // The comparison is between whole vectors, so the order of the rows and their number are
        // checked along with the texts.
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"Volume Location", "/disks/cascade.hvd"},
            {"Volume Size", "10485760 bytes"},
            {"Volume Type", c.hidden ? "Hidden" : "Normal"},
            {"Access Mode", c.read_only ? "Read-Only" : "Read-Write"},
            {"Encryption Algorithm", c.name},
            {"Key Size", c.key},
            {"Block Size", c.block},
            {"Mode", c.mode},
            {"PKCS5 PRF", c.prf_name},
            {"PKCS5 Iterations", "2000"},
            {"Volume Created", AsDatePrintsIt(c.created)},
            {"Password Changed", AsDatePrintsIt(changed) + " (3 days ago)"},
        };
        EXPECT_EQ(VolumePropertyRows(r), expected);
    }
    // A TZ that was not set is removed instead of being set to an empty text, because the C
    // library treats the two differently. The tzset after it makes the library read the restored
    // value.
    if (previous)
        setenv("TZ", previous_zone.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// ---- the wizard's pages ------------------------------------------------------------------------------------------

class DiskWizardPages : public DiskTest {};

// Walks the wizard from the first page to the size page in one modal run, trying refused input
// before accepted input on the pages that check it, and ends with Cancel. The steps build on each
// other: what one page leaves in its controls and in the request is what the next checks start
// from.
TEST_F(DiskWizardPages, PagesCheckTheirInputAndFillTheRequest) {
    ExportScope scope;
    WriteFolderOption(1);
    HtmlBoxes boxes;
    auto wizard = MakeCreatorWizard();
    ASSERT_NE(wizard, nullptr);
    EXPECT_EQ(wizard->GetPageCount(), 6);
    // A reference into the wizard, so the checks see the request fill up as pages are left with
    // Next. It is valid as long as `wizard` lives.
    DiskCreationRequest& request = wizard->m_Request;
    // Most checks stand in the callback. Without this flag the test could pass with none of them
    // having run.
    bool ran = false;
    // Registered before DoModal, which does not return until the sheet is closed; the callback
    // then works the sheet from inside that call. An ASSERT in it leaves the callback, not the
    // test.
    uit::WhenModal("creation wizard pages", [&](QWidget* sheet) {
        ran = true;
        hv::testing::SaveScreenshot(sheet, "welcome");
        EXPECT_FALSE(SheetButtonEnabled(*wizard, ID_WIZBACK));
        ClickSheet(*wizard, ID_WIZNEXT);
        ASSERT_EQ(wizard->GetActiveIndex(), 1);
        DCVolumePage& volume = wizard->m_Volume;
        // Folder option on: the name is typed, Browse is off.
        CString label;
        volume.GetDlgItemText(1060, label);
        EXPECT_EQ(label, "Enter Virtual Disk Name");
        EXPECT_FALSE(volume.GetDlgItem(1078)->IsWindowEnabled());
        EXPECT_FALSE(volume.GetDlgItem(1097)->IsWindowEnabled());
        hv::testing::SaveScreenshot(sheet, "volume page");
        struct Case {
            const char* name;
            const char* message;
        } cases[] = {{"", kNoFileText}, {"a/b", kBadDiskNameText}, {"..", kBadDiskNameText}};
        for (const Case& c : cases) {
            volume.SetDlgItemText(1031, c.name);
            // Cleared for each case, since "a/b" and ".." expect the same message and the box of
            // the first would otherwise satisfy the check of the second.
            boxes.texts.clear();
            ClickSheet(*wizard, ID_WIZNEXT);
            EXPECT_EQ(wizard->GetActiveIndex(), 1) << c.name;
            EXPECT_TRUE(boxes.Saw(c.message)) << c.name << ": " << boxes.Last();
        }
        // The device radio: Browse off, device button on; no device chosen.
        uit::ClickControl(WidgetOfWnd(volume), 2012);
        EXPECT_FALSE(volume.GetDlgItem(1078)->IsWindowEnabled());
        EXPECT_TRUE(volume.GetDlgItem(1097)->IsWindowEnabled());
        boxes.texts.clear();
        ClickSheet(*wizard, ID_WIZNEXT);
        EXPECT_TRUE(boxes.Saw(kNoDeviceText)) << boxes.Last();
        // Back to the file radio. The wizard has stayed on this page through the refusals, and
        // "secret" is the first entry that lets Next through.
        uit::ClickControl(WidgetOfWnd(volume), 1076);
        volume.SetDlgItemText(1031, "secret");
        ClickSheet(*wizard, ID_WIZNEXT);
        ASSERT_EQ(wizard->GetActiveIndex(), 2);
        EXPECT_EQ(request.m_nTargetKind, DISK_TARGET_FILE);
        // Folder, slash, name and the added .HVD: the same rule as in the VolumeTargets table,
        // here with the program's real folder.
        EXPECT_EQ(request.m_strFilePath, App().m_strVirtualDiskFolder + "/secret.HVD");

        // Encryption: AES first; each algorithm has its one key length.
        CDCEncryptPage& encrypt = wizard->m_Encrypt;
        ASSERT_EQ(encrypt.m_Algorithms.GetCount(), 4);
        // The order starts away from index 0, which is already selected, and comes back to it
        // last, so each step is a real change of the selection. `code` is the algorithm number the
        // request uses, not the list index.
        const struct {
            int index;
            const char* key;
            int code;
        } keys[] = {{2, "448 Bits", 6}, {1, "192 Bits", 1}, {3, "256 Bits", 7}, {0, "256 Bits", 5}};
        for (const auto& k : keys) {
            encrypt.m_Algorithms.SetCurSel(k.index);
            // As in Win32, setting the selection from code sends no notification, so the message a
            // user's choice would cause is sent by hand. Without it the page would not learn of
            // the change and the key list would stay as it was.
            encrypt.SendMessage(WM_COMMAND, MAKEWPARAM(1038, CBN_SELCHANGE), 0);
            ASSERT_EQ(encrypt.m_KeyLengths.GetCount(), 1);
            CString text;
            encrypt.m_KeyLengths.GetLBText(0, text);
            EXPECT_EQ(text, k.key);
            if (k.index == 2) hv::testing::SaveScreenshot(sheet, "encryption page blowfish");
        }
        // The first click on this control turns both lists off, the second turns them on again, so
        // that the algorithm can be chosen below.
        uit::ClickControl(WidgetOfWnd(encrypt), 1040);
        EXPECT_FALSE(encrypt.m_Algorithms.IsWindowEnabled());
        EXPECT_FALSE(encrypt.m_KeyLengths.IsWindowEnabled());
        uit::ClickControl(WidgetOfWnd(encrypt), 1040);
        // The loop above ended on index 0. Choosing index 2 now makes the request's algorithm 6,
        // which can't be mistaken for the initial selection, AES, whose code is 5.
        encrypt.m_Algorithms.SetCurSel(2);
        encrypt.SendMessage(WM_COMMAND, MAKEWPARAM(1038, CBN_SELCHANGE), 0);
        ClickSheet(*wizard, ID_WIZNEXT);
        ASSERT_EQ(wizard->GetActiveIndex(), 3);
        EXPECT_EQ(request.m_nAlgorithm, 6);
        EXPECT_EQ(request.m_nKeyLength, 6);
        EXPECT_EQ(request.m_nStorageOption, 0);

        // Passphrase.
        CDCPswPage& password = wizard->m_Password;
        const std::string b65(65, 'p');
        const struct {
            std::string pass, confirm;
            const char* message;
        } passes[] = {{"abcdefg", "abcdefg", kPassphraseShortText},
                      {"abcdefgh", "abcdefgX", kPassphraseMismatchText},
                      {b65, b65, kPassphraseLongText}};
        // A refused pair keeps the wizard on page 3 and empties both fields, so a long or mistyped
        // entry can't be half corrected unseen. The fields are therefore filled afresh for each
        // case.
        for (const auto& p : passes) {
            password.SetDlgItemText(1218, p.pass.c_str());
            password.SetDlgItemText(1071, p.confirm.c_str());
            boxes.texts.clear();
            ClickSheet(*wizard, ID_WIZNEXT);
            EXPECT_EQ(wizard->GetActiveIndex(), 3);
            EXPECT_TRUE(boxes.Saw(p.message)) << p.pass << ": " << boxes.Last();
            // Re-entered from empty fields.
            CString left;
            password.GetDlgItemText(1218, left);
            EXPECT_EQ(left, "") << p.pass;
            password.GetDlgItemText(1071, left);
            EXPECT_EQ(left, "") << p.pass;
        }
        password.SetDlgItemText(1218, "abcdefgh");
        password.SetDlgItemText(1071, "abcdefgh");
        hv::testing::SaveScreenshot(sheet, "passphrase page");
        ClickSheet(*wizard, ID_WIZNEXT);
        ASSERT_EQ(wizard->GetActiveIndex(), 4);
        EXPECT_STREQ(request.m_Password.c_str(), "abcdefgh");

        // Size: NTFS needs 4 MB, FAT32 1 MB.
        CDCSizePage& size = wizard->m_Size;
        EXPECT_EQ(size.GetDlgItemInt(1070), 4u); // the least NTFS, the file system offered first, can take
        EXPECT_EQ(size.m_FileSystems.GetCurSel(), 1);
        EXPECT_EQ(size.m_Clusters.GetCount(), 9);
        // A click on either list reaches the list, not a control lying over it.
        for (int id : {1205, 1204}) {
            QWidget* list = size.GetDlgItem(id)->widget();
            // Asks Qt which widget a click in the middle of the list would reach. childAt and
            // geometry() both use the parent's coordinates. The hit may be an inner part of the
            // list, which is why descendants count as well.
            QWidget* hit = list->parentWidget()->childAt(list->geometry().center());
            EXPECT_TRUE(hit == list || list->isAncestorOf(hit))
                << id << " is covered by control " << (hit ? hv::ui::ControlId(hit) : -1);
        }
        // One below the NTFS minimum that the field starts with. The refusal leaves the page open,
        // and the file system is then changed in place.
        size.SetDlgItemInt(1070, 3);
        boxes.texts.clear();
        ClickSheet(*wizard, ID_WIZNEXT);
        EXPECT_EQ(wizard->GetActiveIndex(), 4);
        EXPECT_TRUE(boxes.Saw(kDiskSizeText));
        // Index 0 is the FAT32 entry; the page opened on index 1, NTFS. 1 MB passes the plain size
        // check for it, so the next question comes from the cluster count: 1048576 / 16384 = 64
        // clusters, far too few for FAT32.
        size.m_FileSystems.SetCurSel(0);
        size.m_Clusters.SetCurSel(6); // 16 KB
        size.SetDlgItemInt(1070, 1);
        hv::testing::SaveScreenshot(sheet, "size page");
        // FAT32 on a disk too small for it: the user is told what it would be, and No stays.
        boxes.texts.clear();
        // The answer must be waiting before Next is clicked, because the question is asked and
        // answered within that click.
        boxes.answers = {"No"};
        ClickSheet(*wizard, ID_WIZNEXT);
        EXPECT_EQ(wizard->GetActiveIndex(), 4);
        EXPECT_TRUE(boxes.Saw("A disk of 1 MB with clusters of this size is too small for FAT32: it would be formatted "
                              "with FAT12."))
            << boxes.Last();
        // Back and forth keeps the entries.
        ClickSheet(*wizard, ID_WIZBACK);
        EXPECT_EQ(wizard->GetActiveIndex(), 3);
        ClickSheet(*wizard, ID_WIZNEXT);
        EXPECT_EQ(wizard->GetActiveIndex(), 4);
        EXPECT_EQ(request.m_nSize, -1);

        // Cancel asks; No stays, Yes closes.
        boxes.answers = {"No"};
        ClickSheet(*wizard, IDCANCEL);
        EXPECT_TRUE(boxes.Saw("Do you want to cancel the wizard?"));
        EXPECT_TRUE(wizard->m_hWnd != nullptr && WidgetOfWnd(*wizard)->isVisible());
        boxes.answers = {"Yes"};
        ClickSheet(*wizard, IDCANCEL);
    });
    EXPECT_EQ(wizard->DoModal(), IDCANCEL);
    EXPECT_TRUE(ran);
}

// Starts straight on the finish page with a size of 0. The worker still runs and ends, but there
// are no steps to list, no message box appears and the result stays at -1.
TEST_F(DiskWizardPages, AnEmptyRequestShowsNoStepsAndOnlyEnablesFinish) {
    ExportScope scope;
    HtmlBoxes boxes;
    auto wizard = MakeCreatorWizard();
    ASSERT_NE(wizard, nullptr);
    wizard->m_Request.m_nSize = 0;
    wizard->m_nStartPage = 5;
    // These start with the opposite of what is expected at the end, so the test fails if the
    // callback does not run or stops early.
    bool finish_before = true, finish_after = false, back_after = true;
    int rows = -1;
    uit::WhenModal("creation wizard empty request", [&](QWidget* sheet) {
        CDCFinishPage& finish = wizard->m_Finish;
        EXPECT_EQ(wizard->GetActiveIndex(), 5);
        finish_before = SheetButtonEnabled(*wizard, ID_WIZFINISH);
        hv::testing::SaveScreenshot(sheet, "finish page waiting");
        // Both conditions are needed: a worker that has not started is not running either, so the
        // second one alone would be true at once.
        EXPECT_TRUE(WaitFor([&] { return finish.WorkerStarted() && !finish.IsWorkerRunning(); }, 10000));
        // The worker's end still has to reach the page through the event loop before the buttons
        // and the text change.
        uit::ProcessEvents(50);
        finish_after = SheetButtonEnabled(*wizard, ID_WIZFINISH);
        back_after = SheetButtonEnabled(*wizard, ID_WIZBACK);
        rows = finish.m_Tasks.GetItemCount();
        EXPECT_FALSE(finish.m_Busy.IsWindowVisible());
        CString line;
        finish.GetDlgItemText(1060, line);
        EXPECT_EQ(std::string(line), "Nothing was created."); // no "Please wait" left behind
        hv::testing::SaveScreenshot(sheet, "finish page done");
        // With Finish enabled this closes the sheet, and DoModal returns IDOK although nothing was
        // made.
        ClickSheet(*wizard, ID_WIZFINISH);
    });
    EXPECT_EQ(wizard->DoModal(), IDOK);
    EXPECT_FALSE(finish_before);
    EXPECT_TRUE(finish_after);
    EXPECT_FALSE(back_after);
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(wizard->m_Finish.m_nResult.load(), -1);
    EXPECT_TRUE(boxes.texts.empty());
}

// The finish page as it opens for a filled request, before its first step runs: the steps
// carry the disk icon and an empty mark (a tick only once a step is done), and the summary
// already says what will be made.
TEST_F(DiskWizardPages, TheFinishPageOpensWithNoStepTickedAndItsSummaryFilled) {
    ExportScope scope;
    HtmlBoxes boxes;
    boxes.answers = {"Yes"}; // the cancel question
    struct Case {
        const char* name;
        int file_system, cluster, size;
        const char *fs, *cluster_text;
    };
    // With FAT32 chosen, the name shown follows the number of clusters, and FAT32 begins at 65525
    // of them. 64 MB in 4 KB clusters makes 16384, hence "FAT16" in the second row; in clusters of
    // 512 bytes it makes 131072, hence "FAT32" in the third.
    const Case cases[] = {
        {"finish page at its start ntfs", DISK_FS_NTFS, 4096, 64, "NTFS", "4 KB"},
        // 16384 clusters make FAT16, 131072 FAT32.
        {"finish page at its start fat16", DISK_FS_FAT32, 4096, 64, "FAT16", "4 KB"},
        {"finish page at its start fat32", DISK_FS_FAT32, 512, 64, "FAT32", "512 Bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto wizard = MakeCreatorWizard();
        ASSERT_NE(wizard, nullptr);
        DiskCreationRequest& request = wizard->m_Request;
        request.m_nTargetKind = DISK_TARGET_FILE;
        // A new folder for each case and a file that must not come into being: the wizard is
        // cancelled before the first step, and the last check of the loop looks for the file.
        request.m_strFilePath = hv::testing::MakeTempDir("finish") + "/never.hvd";
        request.m_nSize = c.size;
        request.m_nFileSystem = c.file_system;
        request.m_nClusterSize = c.cluster;
        request.m_nAlgorithm = 6;
        wizard->m_nStartPage = 5;
        std::vector<int> images, marks;
        CString fs, sector, cluster, algorithm;
        bool started = true, side_white = true;
        uit::WhenModal(c.name, [&](QWidget* sheet) {
            CDCFinishPage& finish = wizard->m_Finish;
            // Long enough for the page to show itself, short enough to come before the first step.
            // `started` records whether that held, so that a late look is reported as such and not
            // as wrong marks.
            uit::ProcessEvents(20);
            started = finish.WorkerStarted();
            for (int row = 0; row < finish.m_Tasks.GetItemCount(); ++row) {
                LVITEM item{};
                // The mask asks for the image index alone; the mark is read separately through the
                // item's state.
                item.mask = LVIF_IMAGE;
                item.iItem = row;
                finish.m_Tasks.GetItem(&item);
                images.push_back(item.iImage);
                // A list view keeps the state image index in bits 12 to 15 and counts it from 1,
                // with 0 for no image. A state of 0x1000 shifted right by 12 gives mark 1.
                marks.push_back(
                    static_cast<int>(finish.m_Tasks.GetItemState(row, LVIS_STATEIMAGEMASK) >> 12));
            }
            finish.GetDlgItemText(1200, fs);
            finish.GetDlgItemText(1201, sector);
            finish.GetDlgItemText(1202, cluster);
            finish.GetDlgItemText(1203, algorithm);
            // The side picture reaches down to the buttons' bar: no white block under it.
            const QImage picture = sheet->grab().toImage();
            // A point near the left edge, 60 pixels above the bottom, where the side picture
            // should still be. It counts as white when red, green and blue are all above 240.
            const QRgb below = picture.pixel(5, picture.height() - 60);
            side_white = qRed(below) > 240 && qGreen(below) > 240 && qBlue(below) > 240;
            hv::testing::SaveScreenshot(sheet, c.name);
            ClickSheet(*wizard, IDCANCEL);
        });
        wizard->DoModal();
        EXPECT_FALSE(started) << "the picture was taken after the first step began";
        EXPECT_FALSE(side_white);
        // The disk icon of the list's strip (the tick is its last image), and mark 1: not done.
        EXPECT_EQ(images, std::vector<int>(6, 2));
        EXPECT_EQ(marks, std::vector<int>(6, 1));
        EXPECT_EQ(fs, CString(c.fs));
        EXPECT_EQ(sector, CString("512 Bytes"));
        EXPECT_EQ(cluster, CString(c.cluster_text));
        EXPECT_EQ(algorithm, CString("Blowfish with 448 bits"));
        // The plan worked out from the request must name the same file system as the page showed.
        EXPECT_EQ(PlanOf(request).fs, c.fs);
        EXPECT_FALSE(std::filesystem::exists(std::string(request.m_strFilePath)));
    }
}

// The exported function owns its wizard, so the test gets at it through the window handle alone.
// The result starts at 7 to show that the call sets it to 0. The return value is 1 even though the
// wizard is cancelled.
TEST_F(DiskWizardPages, TheExportRunsTheWizardAndClearsItsResult) {
    HtmlBoxes boxes;
    int result = 7;
    std::string title;
    uit::WhenModal("creation wizard from export", [&](QWidget* sheet) {
        title = sheet->windowTitle().toStdString();
        // Set before the cancel message, since the question it raises is answered while
        // SendMessage is still running.
        boxes.answers = {"Yes"};
        if (CWnd* w = CWnd::FromHandle(hv::ui::HwndOf(sheet))) w->SendMessage(WM_COMMAND, IDCANCEL, 0);
    });
    EXPECT_EQ(ShowNewDiskCreationWizard(&result), 1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(title, "Disk Creation Wizard");
}

// ---- the partition dialog ---------------------------------------------------------------------------------------

class PartitionDialog : public DiskTest {
protected:
    // The raw-device list of the process keeps what earlier tests added: each test its own names.
    void AddDevices(int disk, int floppy) {
        // The images get their own folder for each call, and the callers pass different disk and
        // floppy numbers, 4 and 0 or 6 and 1, so that rows of one test are not taken for those of
        // another.
        dir_ = hv::testing::MakeTempDir("devices");
        hv::kernel::AllowRawDevice("\\Device\\Harddisk" + std::to_string(disk) + "\\Partition0",
                                   Image(dir_ + "/disk.img", 8 << 20));
        hv::kernel::AllowRawDevice("\\Device\\Floppy" + std::to_string(floppy), Image(dir_ + "/floppy.img", 1474560));
    }
    // Keeps the list's order, so an index into the result is also the row's index in the tree. The
    // row search in the selection test relies on that.
    std::vector<std::string> FirstColumn(CPartitionDlg& d) {
        std::vector<std::string> out;
        for (int r = 0; r < d.m_List.GetItemCount(); ++r) out.push_back(d.m_List.GetItemText(r, 0));
        return out;
    }
    std::string dir_;
};

TEST_F(PartitionDialog, RowsOkStateAndTheWholeDiskChoice) {
    ExportScope scope;
    AddDevices(4, 0);
    CPartitionDlg dialog;
    // Selection mode: a row is chosen with OK, and a double-click does nothing. The viewing test
    // below leaves this flag alone and chooses by double-click.
    dialog.m_bSelect = 1;
    std::vector<std::string> rows;
    std::string title;
    bool ok_first = true, ok_disk = false, ok_blank = true;
    uit::WhenModal("partition dialog select", [&](QWidget* w) {
        rows = FirstColumn(dialog);
        ok_first = dialog.GetDlgItem(IDOK)->IsWindowEnabled();
        QTreeWidget* tree = dialog.m_List.tree();
        int disk = -1, blank = -1;
        for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
            if (rows[r] == "Harddisk 4:") disk = r;
            // Remembers the first row with an empty first column. Such a row must exist: if none
            // is found, `ok_blank` keeps its starting value of true and the check after the dialog
            // fails.
            if (rows[r].empty() && blank < 0) blank = r;
        }
        ASSERT_GE(disk, 0);
        if (blank >= 0) {
            tree->setCurrentItem(tree->topLevelItem(blank));
            ok_blank = dialog.GetDlgItem(IDOK)->IsWindowEnabled();
        }
        // The row "Harddisk 4:" stands for the whole disk. It comes after the blank row, so OK has
        // to go from off to on, and the result is the disk's Partition0 path.
        tree->setCurrentItem(tree->topLevelItem(disk));
        ok_disk = dialog.GetDlgItem(IDOK)->IsWindowEnabled();
        EXPECT_STREQ(PartitionDialogFocusedText(), "Harddisk 4:");
        // With the selection flag a double-click chooses nothing.
        dialog.OnDoubleClick();
        EXPECT_TRUE(w->isVisible());
        uit::SaveModalScreenshot(w);
        uit::ClickControl(w, IDOK);
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_FALSE(ok_first);
    EXPECT_TRUE(ok_disk);
    EXPECT_FALSE(ok_blank);
    EXPECT_EQ(dialog.m_strResult, "\\Device\\Harddisk4\\Partition0");
    EXPECT_NE(std::find(rows.begin(), rows.end(), "\\Device\\Floppy0"), rows.end());
}

TEST_F(PartitionDialog, ViewingChoosesByDoubleClickAndTheExportShowsIt) {
    ExportScope scope;
    AddDevices(6, 1);
    CPartitionDlg dialog;
    uit::WhenModal("partition dialog view", [&](QWidget* w) {
        QTreeWidget* tree = dialog.m_List.tree();
        for (int r = 0; r < tree->topLevelItemCount(); ++r)
            if (tree->topLevelItem(r)->text(0) == "\\Device\\Floppy1") tree->setCurrentItem(tree->topLevelItem(r));
        ASSERT_NE(tree->currentItem(), nullptr);
        EXPECT_EQ(tree->currentItem()->text(3).toStdString(), "Floppy");
        // 1474560 bytes are about 1.4 MB, and the column shows whole megabytes, rounded down.
        EXPECT_EQ(tree->currentItem()->text(2).toStdString(), "1 MB");
        uit::SaveModalScreenshot(w);
        dialog.OnDoubleClick();
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(dialog.m_strResult, "\\Device\\Floppy1");

    std::string title;
    uit::WhenModal("partition dialog from export", [&](QWidget* w) {
        title = w->windowTitle().toStdString();
        uit::ClickControl(w, IDCANCEL);
    });
    // The export returns 1 although its dialog was cancelled.
    EXPECT_EQ(ShowPartitionDlg(), 1);
    EXPECT_EQ(title, "Partitions");
}

// ---- change password ---------------------------------------------------------------------------------------------

class ChangePassword : public DiskTest {
protected:
    // The random pool is started once before the first test of this suite and stopped after the
    // last, so it is running while the tests create containers and change passwords.
    static void SetUpTestSuite() { ASSERT_EQ(StartRandomPool(), 0); }
    static void TearDownTestSuite() { StopRandomPool(); }
    // Makes a 2 MB FAT volume with algorithm id 1, which the table further up names AES. It
    // returns the path so that calls can be nested, and uses EXPECT because it has to return a
    // value.
    std::string NewContainer(const std::string& path, const char* password) {
        VolumeCreationParams p;
        p.containerPath = path;
        p.size = 2 << 20;
        p.password = password;
        p.algorithmId = 1;
        p.fileSystem = FILESYS_FAT;
        EXPECT_EQ(CreateVolume(&p), 0);
        return path;
    }
    // Tries the password on the first 512 bytes of the file, using the volume core directly, so
    // the answer does not depend on what the dialog claims. 0 means that the header opened; other
    // values mean that it did not.
    static int OpensWith(const std::string& path, const char* password) {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> header(512);
        in.read(reinterpret_cast<char*>(header.data()), 512);
        KeyDataPtr key;
        return ReadVolumeHeader(header.data(), nullptr, password, OutKeyData(key));
    }
    // Runs the dialog with the fields given; the texts of the boxes it showed and the
    // control that had the focus after OK.
    struct Run {
        int result = 0;
        std::vector<std::string> boxes;
        // Control id of the focused field after OK; 0 if the dialog had closed or nothing had the
        // focus.
        int focus = 0;
    };
    // In file mode `path` is typed into the dialog. In partition mode it is the text of the first
    // column of the partition list, such as "Harddisk 5:", and an empty one leaves the device
    // unchosen.
    Run RunDialog(const std::string& name, bool partition, const std::string& path, const std::string& old_pw,
                  const std::string& new_pw, const std::string& confirm, bool shot = true) {
        ExportScope scope;
        HtmlBoxes boxes;
        CChangePasswordDlg dialog;
        Run run;
        uit::WhenModal(name, [&](QWidget* w) {
            if (partition) uit::ClickControl(w, 1065);
            if (partition && !path.empty()) {
                // The device comes from the partition dialog.
                uit::WhenModal(name + " partitions", [&](QWidget* p) {
                    auto* list = p->findChild<QTreeWidget*>();
                    for (int r = 0; list && r < list->topLevelItemCount(); ++r)
                        if (list->topLevelItem(r)->text(0).toStdString() == path)
                            list->setCurrentItem(list->topLevelItem(r));
                    uit::ClickControl(p, IDOK);
                });
                uit::ClickControl(w, 1078);
            } else if (!partition) {
                dialog.SetDlgItemText(1031, path.c_str());
            }
            dialog.SetDlgItemText(1218, old_pw.c_str());
            dialog.SetDlgItemText(1220, new_pw.c_str());
            dialog.SetDlgItemText(1219, confirm.c_str());
            if (shot) uit::SaveModalScreenshot(w);
            uit::ClickControl(w, IDOK);
            // After a successful change the dialog has closed itself, and there is neither a focus
            // to read nor a Cancel to click. If it is still open, the focus is noted first and
            // then it is cancelled, without which DoModal would not return.
            if (dialog.m_hWnd && w->isVisible()) {
                QWidget* focus = w->focusWidget();
                run.focus = focus ? GetDlgCtrlID(hv::ui::HwndOf(focus)) : 0;
                uit::ClickControl(w, IDCANCEL);
            }
        });
        run.result = static_cast<int>(dialog.DoModal());
        run.boxes = boxes.texts;
        return run;
    }
};

// Looks for the part anywhere in a text, so whatever else a box shows around the expected sentence
// does not matter.
bool Contains(const std::vector<std::string>& texts, const std::string& part) {
    for (const std::string& t : texts)
        if (t.find(part) != std::string::npos) return true;
    return false;
}

TEST_F(ChangePassword, ChecksInOrderThenReKeysOnlyTheHeader) {
    const std::string dir = hv::testing::MakeTempDir("rekey");
    const std::string file = NewContainer(dir + "/disk.HVD", "old-password");
    const std::string before = dir + "/before.img";
    ASSERT_EQ(hv::testing::RunCommand({"cp", file, before}), 0);
    const std::string s7 = "1234567", s8 = "12345678", other = "87654321", long65(65, 'l');
    // Rows follow the order of the checks, and a row passes those before its own. The one with
    // `other` three times is not the disk's password, yet the message is about equal passwords:
    // that comparison comes before the file is tried. The last row alone gets as far as the
    // header. "87654321 " shows that a trailing blank counts. Focus 0 means that the focus is not
    // checked.
    const struct {
        std::string path, old_pw, new_pw, confirm, message;
        int focus;
    } cases[] = {
        {"", s8, other, other, kNoDiskFileText, 0},
        {file, "", other, other, "Please enter OLD Password", 1218},
        {file, s7, other, other, "Minimum Password length is 8. Please re-enter", 1218},
        {file, long65, other, other, kPasswordLongText, 1218},
        {file, s8, "", other, "Please enter NEW Password", 1220},
        {file, s8, s7, other, "Minimum Password length is 8. Please re-enter", 1220},
        {file, s8, other, "", "Please confirm NEW Password", 1219},
        {file, s8, other, s7, "Minimum Password length is 8. Please re-enter", 1219},
        {file, s8, other, "87654320", "New and confirm Passwords do not match. Please re-enter", 1219},
        {file, s8, other, "87654321 ", "New and confirm Passwords do not match. Please re-enter", 1219},
        {file, other, other, other, "New and Old Passwords cannot be same. Please re-enter", 1220},
        {file, "wrong-password", other, other, "Incorrect Password. Please check if you entered correct password", 0},
    };
    int i = 0;
    for (const auto& c : cases) {
        const Run run = RunDialog("change password case " + std::to_string(i), false, c.path, c.old_pw, c.new_pw,
                                  c.confirm, i == 0);
        ++i;
        EXPECT_EQ(run.result, IDCANCEL) << c.message;
        // Exactly one box: the checks stop at the first failure. As an ASSERT it also protects the
        // use of run.boxes[0] below.
        ASSERT_EQ(run.boxes.size(), 1u) << c.message;
        EXPECT_TRUE(Contains(run.boxes, c.message)) << c.message << " / " << run.boxes[0];
        if (c.focus) {
            EXPECT_EQ(run.focus, c.focus) << c.message;
        }
    }
    // After twelve refused attempts, the wrong password among them, the file must be the same to
    // the last byte.
    EXPECT_EQ(hv::testing::RunCommand({"cmp", file, before}), 0);

    const Run done = RunDialog("change password done", false, file, "old-password", "new-password", "new-password");
    EXPECT_EQ(done.result, IDOK);
    EXPECT_TRUE(Contains(done.boxes, "Password Changed."));
    EXPECT_EQ(OpensWith(file, "new-password"), 0);
    EXPECT_NE(OpensWith(file, "old-password"), 0);
    // "-i 512" skips the first 512 bytes of both files. They hold the header, which was written
    // anew; everything after it must be unchanged, so the data did not have to be encrypted again.
    EXPECT_EQ(hv::testing::RunCommand({"cmp", "-i", "512", file, before}), 0);
}

TEST_F(ChangePassword, DeviceModeReKeysTheDeviceOfThePartitionList) {
    const std::string dir = hv::testing::MakeTempDir("rekey-device");
    // The image is made first, as the inner argument, and the volume is then created on that
    // existing file of the same size.
    const std::string image = NewContainer(Image(dir + "/partition.img", 2 << 20), "device-old");
    // One image serves as the whole disk and as its first partition. The dialog works on the
    // device name, while the checks below read the image file directly.
    hv::kernel::AllowRawDevice("\\Device\\Harddisk5\\Partition0", image);
    hv::kernel::AllowRawDevice("\\Device\\Harddisk5\\Partition1", image);
    const std::string before = dir + "/before.img";
    ASSERT_EQ(hv::testing::RunCommand({"cp", image, before}), 0);
    // Partition mode without a device chosen.
    const Run none = RunDialog("change password no device", true, "", "device-old", "device-new", "device-new");
    EXPECT_TRUE(Contains(none.boxes, kNoPartitionText));
    // The same row text as in the partition dialog tests: "Harddisk 5:" stands for Partition0 and
    // thus for `image`.
    const Run done = RunDialog("change password device", true, "Harddisk 5:", "device-old", "device-new",
                               "device-new");
    EXPECT_EQ(done.result, IDOK);
    // The message part is evaluated when the check fails, which includes the case of no box at
    // all; hence the test for empty before boxes[0].
    EXPECT_TRUE(Contains(done.boxes, "Password Changed.")) << (done.boxes.empty() ? "" : done.boxes[0]);
    EXPECT_EQ(OpensWith(image, "device-new"), 0);
    EXPECT_NE(OpensWith(image, "device-old"), 0);
    EXPECT_EQ(hv::testing::RunCommand({"cmp", "-i", "512", image, before}), 0);
}

// ---- simple creation: the checks before the wizard ----------------------------------------------------------------

TEST_F(DiskTest, SimpleCreationChecksItsFieldsInOrder) {
    const std::string dir = hv::testing::MakeTempDir("simple");
    // Rows follow the order of the checks: target, password, confirmation, lengths, match, size,
    // free space. A row fails at one of them and is in order up to there. The size of 100000000 is
    // meant to be more than the drive can offer.
    const struct {
        bool partition;
        std::string path, pw, confirm;
        int size;
        const char* message;
    } cases[] = {
        {false, "", "abcdefgh", "abcdefgh", 10, kNoDiskFileText},
        {true, "", "abcdefgh", "abcdefgh", 10, kNoPartitionText},
        {false, dir + "/a.HVD", "", "abcdefgh", 10, "Please enter password for new secure disk"},
        {false, dir + "/a.HVD", "abcdefgh", "", 10, "Please re-enter password for confirmation"},
        {false, dir + "/a.HVD", "abcdefg", "abcdefg", 10, "Minimum Password length is 8. Please re-enter password"},
        {false, dir + "/a.HVD", std::string(65, 'x'), std::string(65, 'x'), 10, kPasswordLongText},
        // Letter case counts: a disk is never made under a password nobody confirmed.
        {false, dir + "/a.HVD", "abcdefgh", "ABCDEFGH", 10, "Passwords do not match. Please re-enter password(s)"},
        {false, dir + "/a.HVD", "abcdefgh", "abcdefgh", 0, "Please enter size of the virtual disk"},
        {false, dir + "/a.HVD", "abcdefgh", "abcdefgh", 100000000, kFreeSpaceText},
    };
    int i = 0;
    for (const auto& c : cases) {
        // The scope, the box recorder and the dialog are new for each case, so no text, message or
        // focus is carried over.
        ExportScope scope;
        HtmlBoxes boxes;
        CDiskCreateDialog dialog;
        int focus = 0;
        // `i` is raised while the name is built, before the callback runs. Inside the callback the
        // first case therefore sees i == 1, which is what the screenshot condition below tests
        // for.
        uit::WhenModal("simple creation case " + std::to_string(i++), [&](QWidget* w) {
            if (c.partition) {
                uit::ClickControl(w, 1065);
                // A partition brings its own size, so the size field is turned off in this mode.
                EXPECT_FALSE(dialog.GetDlgItem(1206)->IsWindowEnabled());
            }
            dialog.SetDlgItemText(1031, c.path.c_str());
            dialog.SetDlgItemText(1218, c.pw.c_str());
            dialog.SetDlgItemText(1219, c.confirm.c_str());
            dialog.SetDlgItemInt(1206, static_cast<UINT>(c.size));
            if (i == 1 || std::string(c.message) == kFreeSpaceText) uit::SaveModalScreenshot(w);
            uit::ClickControl(w, IDOK);
            // Read before Cancel is clicked, as the dialog is gone afterwards. The value is
            // checked for the free space case, where the focus should be on the size field.
            QWidget* f = w->focusWidget();
            focus = f ? GetDlgCtrlID(hv::ui::HwndOf(f)) : 0;
            uit::ClickControl(w, IDCANCEL);
        });
        EXPECT_EQ(dialog.DoModal(), IDCANCEL) << c.message;
        ASSERT_EQ(boxes.texts.size(), 1u) << c.message;
        EXPECT_NE(boxes.texts[0].find(c.message), std::string::npos) << c.message << " / " << boxes.texts[0];
        if (std::string(c.message) == kFreeSpaceText) {
            EXPECT_EQ(focus, 1206);
        }
    }
    // The export shows the dialog.
    std::string title;
    uit::WhenModal("simple creation from export", [&](QWidget* w) {
        title = w->windowTitle().toStdString();
        uit::ClickControl(w, IDCANCEL);
    });
    // Returns 1 although the dialog was cancelled, like the other exports tested here.
    EXPECT_EQ(SimpleCreateDisk(0), 1);
    EXPECT_EQ(title, "Create Secure Disk");
}

} // namespace
