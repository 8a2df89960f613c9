/*
 * Pins how the wizard's data object turns an algorithm code into a cipher id, and how a creation
 * request and then a mount request, copied into the same object, replace its presets and each
 * other's device and password.
 */
#include "legacy/ui/disk_wizard_data.h"

#include "legacy/ciphers.h"

#include <gtest/gtest.h>

namespace {

// Codes 5 and -1 stand for the unlisted ones: above or below the known range, they fall back to
// triple DES instead of being refused.
TEST(LegacyWizardData, EachAlgorithmCodeMakesItsCipherAndAnyOtherTripleDes) {
    const struct {
        int code;
        int cipher;
    } rows[] = {{0, LEGACY_CIPHER_DES}, {1, LEGACY_CIPHER_TRIPLEDES}, {6, LEGACY_CIPHER_BLOWFISH},
                {5, LEGACY_CIPHER_TRIPLEDES}, {-1, LEGACY_CIPHER_TRIPLEDES}};
    for (const auto& row : rows) {
        hv::legacy::CDiskWizardData data;
        data.m_nAlgorithm = row.code;
        EXPECT_EQ(data.CipherId(), row.cipher) << "code " << row.code;
    }
}

TEST(LegacyWizardData, StartsWithThePresetsAndTakesThePagesChoices) {
    hv::legacy::CDiskWizardData data;
    EXPECT_EQ(data.m_nDevice, -1);
    EXPECT_EQ(data.m_nSize, -1);
    EXPECT_EQ(data.m_nDrive, -1);
    EXPECT_EQ(data.m_nHash, -1);
    EXPECT_EQ(data.m_nPasswordOption, 0);

    DiskCreationRequest creation;
    creation.m_strFilePath = "/disks/a.HVD";
    creation.m_nTargetKind = DISK_TARGET_FILE;
    creation.m_nSize = 12;
    creation.m_nAlgorithm = 6;
    ASSERT_TRUE(creation.m_Password.Set("secret"));
    data.CopyFrom(creation);
    EXPECT_EQ(data.m_strFilePath, "/disks/a.HVD");
    EXPECT_EQ(data.m_nDevice, 0);
    EXPECT_EQ(data.m_nSize, 12);
    EXPECT_EQ(data.CipherId(), LEGACY_CIPHER_BLOWFISH);
    EXPECT_EQ(data.m_strPassword, "secret");

    DiskMountRequest mount;
    mount.devicePath = "\\Device\\Harddisk0\\Partition1";
    mount.targetKind = 1;
    // The letter sits in the high word: 'F' is 0x46, so the copy has to carry 0x460001 over whole.
    mount.drive = ('F' << 16) + 1;
    mount.password = "other";
    data.CopyFrom(mount);
    EXPECT_EQ(data.m_nDevice, 1);
    EXPECT_EQ(data.m_strDevicePath, "\\Device\\Harddisk0\\Partition1");
    EXPECT_EQ(data.m_nDrive, ('F' << 16) + 1);
    EXPECT_EQ(data.m_strPassword, "other");
}

} // namespace
