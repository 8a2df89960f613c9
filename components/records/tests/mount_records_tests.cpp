/*
 * Checks that the mount list and the head values beside it come through saving, loading, purging
 * and resetting as expected. Tests of stored state usually write through one record and read back
 * through a fresh one, so the result comes from the registry and not from memory. Two tests also
 * read the hive with the sqlite3 program to pin down the stored bytes, and are skipped where it is
 * not installed. The fixture supplies a temporary folder for container files and closes the hives
 * after each test.
 */
#include "components/records/mount_records.h"

#include "platform/files/files.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr const char* kDriveList = "Software\\Pellory\\Halvorn\\1.0\\Mount\\DriveList";

// The fixed size of 10 appears in a dump as 0A000000. Type is the file type even for device paths,
// unless the test changes it afterwards.
CMountEntry Entry(const std::string& file, const std::string& drive = "",
                  const std::string& description = "") {
    CMountEntry e;
    e.FileName = file;
    e.Size = 10;
    e.Type = MOUNT_TYPE_FILE;
    e.Description = description;
    e.Drive = drive;
    return e;
}

// Keeps the list's order, so comparing the result checks the order as well as the content.
std::vector<std::string> Names(const MountListSettings& s) {
    std::vector<std::string> v;
    for (int i = 0; i < s.m_List.GetCount(); ++i)
        v.push_back(s.m_List.GetAt(i).FileName);
    return v;
}

// "name=value" lines (texts with their stored byte count) of the whole Mount key as the sqlite3 tool reads
// the hive, in key order.
std::string Dump() {
    // sqlite3 runs as a separate process, so this one lets go of the hive file before it is read.
    hv::registry::CloseHives();
    std::string out;
    // Type 4 is REG_DWORD, shown as its stored bytes, low byte first: 600000 is 927C0 hex and
    // prints as C0270900. Other types print as a length in brackets and then the text.
    const char* sql = "SELECT k.name || ':' || v.name || '=' || CASE v.type WHEN 4 THEN hex(v.data) "
                      "ELSE '[' || length(v.data) || ']' || CAST(v.data AS TEXT) END FROM vals v JOIN keys k "
                      "ON v.key = k.id ORDER BY v.id;";
    // The returned text matches no expected dump, so the comparison fails and shows the tool's own
    // output.
    if (hv::testing::RunCommand({"sqlite3", hv::registry::HivePath(HKEY_CURRENT_USER), sql}, &out) != 0)
        return "error: " + out;
    return out;
}

class MountRecords : public ::testing::Test {
protected:
    void TearDown() override { hv::registry::CloseHives(); }
    std::string dir = hv::testing::MakeTempDir("disks");
    // Creates a real one-byte file, since the purge looks for containers on disk. The check is
    // EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
    std::string Touch(const std::string& name) {
        const std::string path = dir + "/" + name;
        EXPECT_EQ(hv::files::ReplaceFileContents(path, "x"), static_cast<DWORD>(ERROR_SUCCESS));
        return path;
    }
};

TEST_F(MountRecords, NoKeyGivesDefaultsAndTheFirstPurgeWritesThem) {
    if (!hv::testing::HaveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    MountListSettings s;
    EXPECT_EQ(s.GetKeyPath(), "Software\\Pellory\\Halvorn\\1.0\\Mount");
    // This entry exists only in memory; it shows that a load which finds no key still empties the
    // list.
    s.m_List.Add(Entry("stale"));
    EXPECT_EQ(s.Load(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(s.ShowTrayStartup, 1u);
    EXPECT_EQ(s.CloseOnIdle, 0u);
    EXPECT_EQ(s.m_List.GetCount(), 0) << "a missing key loads as an empty list";
    // The reload inside the purge finds no key either, yet the purge goes on to save the defaults
    // and reports success.
    EXPECT_EQ(s.PurgeMissing(TRUE), ERROR_SUCCESS);
    // The list's Count precedes the head values, so this text also fixes the order in which a save
    // writes them.
    EXPECT_EQ(Dump(), "DriveList:Count=00000000\n"
                      "Mount:DismountCheckInterval=0F000000\n"
                      "Mount:ShowTrayStartup=01000000\n"
                      "Mount:CloseOnIdle=00000000\n"
                      "Mount:IdleTime=C0270900\n"
                      "Mount:ClearCache=01000000\n"
                      "Mount:CloseExplorerWindows=01000000\n"
                      "Mount:AutoMountManager=00000000\n");
}

TEST_F(MountRecords, SaveAndLoadEntries) {
    if (!hv::testing::HaveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    MountListSettings s;
    s.CloseOnIdle = 1;
    ASSERT_TRUE(s.m_List.Add(Entry("/d/a.hvd", "E:\\")));
    CMountEntry device = Entry("/dev/sdz1", "", "");
    device.Type = MOUNT_TYPE_DEVICE;
    ASSERT_TRUE(s.m_List.Add(device));
    ASSERT_EQ(s.Save(), ERROR_SUCCESS);
    const std::string dump = Dump();
    // The lengths include the terminating zero: the 8 characters of /d/a.hvd are stored as 9
    // bytes, the empty description as 1. Only the start of the second entry is compared.
    EXPECT_NE(dump.find("DriveList:Count=02000000\n0:FileName=[9]/d/a.hvd\n0:Size=0A000000\n0:Type=00000000\n"
                        "0:Description=[1]\n0:Drive=[4]E:\\\n1:FileName=[10]/dev/sdz1\n"),
              std::string::npos)
        << dump;

    // Builds the same path from a format string, so finding the saved values also proves the
    // formatting.
    MountListSettings back(HKEY_CURRENT_USER, "Software\\Pellory\\Halvorn\\%s\\Mount", "1.0");
    ASSERT_EQ(back.Load(), ERROR_SUCCESS);
    EXPECT_EQ(back.CloseOnIdle, 1u);
    ASSERT_EQ(back.m_List.GetCount(), 2);
    EXPECT_EQ(back.m_List.GetAt(0).Drive, "E:\\");
    EXPECT_EQ(back.m_List.GetAt(1).Type, static_cast<DWORD>(MOUNT_TYPE_DEVICE));
    // With two entries, 2 is the first index past the end; the block below tries the negative
    // side.
    EXPECT_THROW(back.m_List.GetAt(2), ArrayBoundsExceeded);
    try {
        back.m_List.GetAt(-1);
        FAIL();
    } catch (const ArrayBoundsExceeded& e) {
        EXPECT_EQ(e.code(), 0xC000008Cu);
    }
    // Unlike GetAt, RemoveAt answers a bad index with FALSE and does not throw.
    EXPECT_FALSE(back.m_List.RemoveAt(2));
    EXPECT_TRUE(back.m_List.RemoveAt(0));
    EXPECT_EQ(Names(back), std::vector<std::string>{"/dev/sdz1"});
}

TEST_F(MountRecords, AGapBelowCountEndsTheList) {
    MountListSettings s;
    for (const char* n : {"/a.hvd", "/b.hvd", "/c.hvd"})
        s.m_List.Add(Entry(n));
    ASSERT_EQ(s.Save(), ERROR_SUCCESS);
    HKEY list;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, kDriveList, 0, KEY_ALL_ACCESS, &list), ERROR_SUCCESS);
    // Leaves Count at 3 with only the subkeys 0 and 2, so loading stops at 1 and never reaches
    // /c.hvd.
    ASSERT_EQ(RegDeleteTree(list, "1"), ERROR_SUCCESS);
    RegCloseKey(list);

    MountListSettings t;
    t.Load();
    EXPECT_EQ(Names(t), std::vector<std::string>{"/a.hvd"});
    ASSERT_EQ(t.Save(), ERROR_SUCCESS);
    // Starts at 9 so that a query which stored nothing could not pass for the expected 1.
    DWORD count = 9, size = 4;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, kDriveList, 0, KEY_READ, &list), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueEx(list, "Count", nullptr, nullptr, reinterpret_cast<BYTE*>(&count), &size),
              ERROR_SUCCESS);
    RegCloseKey(list);
    EXPECT_EQ(count, 1u);
}

TEST_F(MountRecords, PurgeDropsMissingContainersOnly) {
    const std::string kept = Touch("kept.hvd");
    const std::string lower = Touch("lower.hvd");
    MountListSettings s;
    // Four of the nine go: the empty name and the three absent containers, whatever the case of
    // their extension. The device paths and other.img do not exist either, but stay because they
    // lack that extension. All have the file type, so the name decides and not Type.
    for (const std::string& n : {std::string(""), dir + "/gone1.HVD", dir + "/gone2.hvd", kept,
                                 dir + "/missing.hvd", std::string("\\Device\\Harddisk9\\Partition9"),
                                 std::string("/dev/nonexistent9"), lower, dir + "/other.img"})
        s.m_List.Add(Entry(n));
    ASSERT_EQ(s.Save(), ERROR_SUCCESS);

    MountListSettings t;
    ASSERT_EQ(t.PurgeMissing(TRUE), ERROR_SUCCESS);
    const std::vector<std::string> expected = {kept, "\\Device\\Harddisk9\\Partition9", "/dev/nonexistent9",
                                               lower, dir + "/other.img"};
    EXPECT_EQ(Names(t), expected);
    // A third record reads the key again, since t could hold the right list without having saved
    // it.
    MountListSettings u;
    u.Load();
    EXPECT_EQ(Names(u), expected) << "the purge saved its result";
}

// A record that exchanges the list and one head value only: the list loads and saves through
// it, and the head values it does not know stay as another record wrote them.
class ListAndIntervalRecord : public COptionRecord {
public:
    ListAndIntervalRecord() { SetKey(HKEY_CURRENT_USER, MOUNT_LIST_KEY); }
    LONG Exchange(HKEY key, BOOL save, BOOL defaultsOnly) override {
        // The list has to be emptied here too, or old entries would survive a reset to defaults.
        if (defaultsOnly) {
            m_List.RemoveAll();
            DismountCheckInterval = 15;
            return ERROR_SUCCESS;
        }
        const LONG rc = m_List.Exchange(key, save);
        // A failed list ends a save, but on a load the interval is still read, and its result
        // alone is returned.
        if (save && rc != ERROR_SUCCESS) return rc;
        return ExchangeDword(key, "DismountCheckInterval", &DismountCheckInterval, save);
    }
    // The list keeps a reference to this record, and its purge loads and saves through it.
    MountList m_List{*this};
    DWORD DismountCheckInterval = 15;
};

TEST_F(MountRecords, AnyRecordCanOwnTheList) {
    const std::string kept = Touch("kept.HVD");
    MountListSettings head;
    head.IdleTime = 1234;
    head.CloseOnIdle = 1;
    head.m_List.Add(Entry(kept));
    head.m_List.Add(Entry(dir + "/gone.HVD"));
    ASSERT_EQ(head.Save(), ERROR_SUCCESS);

    ListAndIntervalRecord list;
    // Called on the list itself: the reload brings in both entries stored by head, the absent
    // container is dropped, and the save writes only the list and the interval.
    ASSERT_EQ(list.m_List.PurgeMissing(TRUE), ERROR_SUCCESS);
    ASSERT_EQ(list.m_List.GetCount(), 1);
    EXPECT_EQ(list.m_List.GetAt(0).FileName, kept);
    list.DismountCheckInterval = 30;
    ASSERT_EQ(list.Save(), ERROR_SUCCESS);

    // Reads the complete head, to tell the interval changed through the other record from the
    // values that record never touches.
    MountListSettings again;
    again.Load();
    EXPECT_EQ(Names(again), std::vector<std::string>{kept}) << "the purge saved through its owner";
    EXPECT_EQ(again.DismountCheckInterval, 30u);
    EXPECT_EQ(again.IdleTime, 1234u) << "values the owner does not exchange stay";
    EXPECT_EQ(again.CloseOnIdle, 1u);
}

TEST_F(MountRecords, InitKeyEmptiesTheList) {
    // Starts under another root without a path, so the root checked below can only come from
    // InitKey.
    MountListSettings s(HKEY_LOCAL_MACHINE, nullptr);
    s.m_List.Add(Entry("/x.hvd"));
    s.IdleTime = 5;
    COptionRecord::InitKey(s, HKEY_CURRENT_USER, "Software\\Pellory\\Halvorn\\1.0\\Mount");
    EXPECT_EQ(s.GetRoot(), HKEY_CURRENT_USER);
    EXPECT_EQ(s.m_List.GetCount(), 0);
    EXPECT_EQ(s.IdleTime, 600000u);
}

TEST_F(MountRecords, EntryCopiesEverything) {
    CMountEntry a = Entry("/a.hvd", "F:\\", "Briefcase");
    COptionRecord::InitKey(a, HKEY_CURRENT_USER, "Some\\Key");
    a.FileName = "/a.hvd"; // InitKey put the defaults back
    a.Description = "Briefcase";
    // The copy takes the key path of the base record along with the entry's own fields.
    const CMountEntry b = a;
    EXPECT_EQ(b.FileName, "/a.hvd");
    EXPECT_EQ(b.Description, "Briefcase");
    EXPECT_EQ(b.GetKeyPath(), "Some\\Key");
    CMountEntry c = b;
    c.SetDefaults();
    EXPECT_EQ(c.FileName, "");
    EXPECT_EQ(c.Size, 0u);
    EXPECT_EQ(c.Drive, "");
}

} // namespace
