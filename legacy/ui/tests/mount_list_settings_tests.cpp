// The legacy wizards' head record shares the mount key with the components' record: it must
// keep the components' head values whatever it saves.
#include "legacy/ui/mount_list_settings.h"

#include "platform/files/files.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

namespace {

class LegacyMountList : public ::testing::Test {
protected:
    // Closes the hives a test opened, so that none is carried over into the next one.
    void TearDown() override { hv::registry::CloseHives(); }
};

TEST_F(LegacyMountList, SavesOnlyTheListAndTheIntervalAndKeepsTheOtherHeadValues) {
    ::MountListSettings components;
    components.ShowTrayStartup = 0;
    components.IdleTime = 1234;
    components.DismountCheckInterval = 40;
    ASSERT_EQ(components.Save(), ERROR_SUCCESS);

    hv::legacy::MountListSettings legacy;
    ASSERT_EQ(legacy.Load(), ERROR_SUCCESS);
    // The interval is shared both ways: the 40 saved by the components arrives here, and the 25
    // set below must arrive there.
    EXPECT_EQ(legacy.DismountCheckInterval, 40u);
    CMountEntry entry;
    entry.FileName = "/disks/a.HVD";
    entry.Drive = "F:\\";
    legacy.m_List.Add(entry);
    legacy.DismountCheckInterval = 25;
    ASSERT_EQ(legacy.Save(), ERROR_SUCCESS);

    ::MountListSettings back;
    ASSERT_EQ(back.Load(), ERROR_SUCCESS);
    // These two values are unknown to the legacy record, so they survive only if its Save leaves
    // alone what it does not own.
    EXPECT_EQ(back.ShowTrayStartup, 0u);
    EXPECT_EQ(back.IdleTime, 1234u);
    EXPECT_EQ(back.DismountCheckInterval, 25u);
    ASSERT_EQ(back.m_List.GetCount(), 1);
    EXPECT_EQ(back.m_List.GetAt(0).Drive, "F:\\");
}

TEST_F(LegacyMountList, AMissingKeyOrValueGivesTheDefaults) {
    hv::legacy::MountListSettings record(HKEY_CURRENT_USER, "Software\\Pellory\\%s", "Nowhere");
    // A value other than the default, so that 15 afterwards proves the failed Load set it and did
    // not just leave the record as it was.
    record.DismountCheckInterval = 3;
    EXPECT_NE(record.Load(), ERROR_SUCCESS);
    EXPECT_EQ(record.DismountCheckInterval, 15u);
    EXPECT_EQ(record.m_List.GetCount(), 0);

    // A key holding the list but no interval: the list loads, the interval falls back.
    CMountEntry entry;
    entry.FileName = "/disks/b.HVD";
    record.m_List.Add(entry);
    ASSERT_EQ(record.Save(), ERROR_SUCCESS);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Pellory\\Nowhere", 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValue(key, "DismountCheckInterval"), ERROR_SUCCESS);
    RegCloseKey(key);
    hv::legacy::MountListSettings again(HKEY_CURRENT_USER, "Software\\Pellory\\%s", "Nowhere");
    again.DismountCheckInterval = 3;
    // Load reports an error for the missing interval although the list was read. An error
    // therefore does not mean that the record is empty.
    EXPECT_NE(again.Load(), ERROR_SUCCESS);
    EXPECT_EQ(again.DismountCheckInterval, 15u);
    ASSERT_EQ(again.m_List.GetCount(), 1);
    EXPECT_EQ(again.m_List.GetAt(0).FileName, "/disks/b.HVD");
}

TEST_F(LegacyMountList, AnUpdatePurgesMissingContainersFirst) {
    const std::string dir = hv::testing::MakeTempDir("disks");
    const std::string kept = dir + "/kept.HVD";
    ASSERT_EQ(hv::files::ReplaceFileContents(kept, "x"), static_cast<DWORD>(ERROR_SUCCESS));
    {
        hv::legacy::MountListSettings record;
        // Both names are listed but only the second exists on disk, so the first is the one to be
        // purged.
        for (const std::string& name : {dir + "/gone.HVD", kept}) {
            CMountEntry entry;
            entry.FileName = name;
            record.m_List.Add(entry);
        }
        ASSERT_EQ(record.Save(), ERROR_SUCCESS);
    }
    // -1 tells a callback that never ran from one that saw an empty list.
    int seen = -1;
    hv::legacy::UpdateMountList([&](hv::legacy::MountListSettings& record) {
        seen = record.m_List.GetCount();
        // Entry 0 is kept.HVD only because the purge came first: gone.HVD was added before it and
        // would otherwise get the drive.
        record.m_List.GetAt(0).Drive = "G:\\";
        record.Save();
    });
    EXPECT_EQ(seen, 1);
    hv::legacy::MountListSettings back;
    back.Load();
    ASSERT_EQ(back.m_List.GetCount(), 1);
    EXPECT_EQ(back.m_List.GetAt(0).FileName, kept);
    EXPECT_EQ(back.m_List.GetAt(0).Drive, "G:\\");
}

} // namespace
