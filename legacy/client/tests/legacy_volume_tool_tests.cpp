// Volumes made by the procedural creation, read back as a mount would: the header opens
// with the password, the body is decrypted sector by sector (by the test-side whitened CBC
// where the size allows, else by the opened context) and the FAT tools accept the result.
#include "legacy/client/core_utils.h"
#include "legacy/random_pool.h"
#include "legacy/tests/legacy_test_oracles.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

class LegacyVolumeTools : public ::testing::Test {
protected:
    // gtest calls TearDown even after a skip or a failed assertion here, so the pool's close also
    // runs when its open was never reached.
    void SetUp() override {
        for (const char* tool : {"fsck.fat", "mdir"})
            if (!hv::testing::HaveProgram(tool)) GTEST_SKIP() << "needs dosfstools and mtools: no " << tool;
        ASSERT_EQ(randomPoolOpen(), 0);
        dir_ = hv::testing::MakeTempDir("legacy-volume-tools");
        // mtools otherwise runs sanity checks on an image's boot sector before reading it. The
        // last argument replaces a value the environment already has.
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
    }
    void TearDown() override { randomPoolClose(); }
    std::string dir_;
};

TEST_F(LegacyVolumeTools, CreatedVolumesOpenAndHoldFileSystems) {
    int round = 0;
    for (int64_t mb : {1, 100}) {
        for (int cipher : {36, 38, 39}) {
            for (int prf : {0, 1}) {
                // The large size once per cipher, alternating the PRF.
                if (mb == 100 && prf != round++ % 2) continue;
                // Added to the message of a failure inside this pass, which tells which
                // combination broke, as the assertions themselves are the same for each.
                SCOPED_TRACE(std::to_string(mb) + " MB, cipher " + std::to_string(cipher) + ", PRF " +
                             std::to_string(prf));
                const std::string container = dir_ + "/volume";
                LegacyFormatParams params{};
                ASSERT_EQ(coreCreateVolume(container + ".vol", FALSE, mb * 1048576, LEGACY_VOLUME_HV10,
                                           "tool password", cipher, prf, &params),
                          0);
                const int in = open((container + ".vol").c_str(), O_RDONLY);
                ASSERT_GE(in, 0);
                // The size asked for is that of the whole container, header sector included: 1 MB
                // must give a file of exactly 2048 sectors.
                ASSERT_EQ(lseek(in, 0, SEEK_END), mb * 1048576);
                uint8_t header[512];
                ASSERT_EQ(pread(in, header, 512, 0), 512);
                int32_t type = 0;
                LegacyKeyContext* context = nullptr;
                // The call is given neither cipher nor PRF. That both match below shows they were
                // recovered from the header and the password alone.
                ASSERT_EQ(legacyHeaderOpen(header, "tool password", &type, &context), 0);
                EXPECT_EQ(type, LEGACY_VOLUME_HV10);
                EXPECT_EQ(context->cipherId, cipher);
                EXPECT_EQ(context->prfSelector, prf);

                const std::string image = dir_ + "/plain.img";
                const int out = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ASSERT_GE(out, 0);
                std::vector<uint8_t> chunk(65536);
                const int64_t sectors = params.totalSectors;
                // Sector 0 is the header, so the body runs from 1 to totalSectors inclusive. With
                // 2047 body sectors the steps start at 1, 129 and so on up to 1921, where 2048 -
                // 1921 leaves a last step of 127.
                for (int64_t sector = 1; sector <= sectors;) {
                    // 128 sectors of 512 bytes fill the 65536-byte chunk exactly, so a larger step
                    // needs a larger chunk.
                    const int64_t n = std::min<int64_t>(128, sectors + 1 - sector);
                    ASSERT_EQ(pread(in, chunk.data(), n * 512, sector * 512), n * 512);
                    // Both ways take the container's sector number, header counted, since the
                    // decryption depends on it. The first body sector is therefore decrypted as 1,
                    // although it lands at offset 0 of the image.
                    if (mb == 1)
                        for (int64_t k = 0; k < n; ++k)
                            legacy_test::OracleDecryptSector(cipher, context->plainKeyMaterial + 32,
                                                             context->plainKeyMaterial,
                                                             static_cast<uint32_t>(sector + k), chunk.data() + k * 512);
                    else
                        context->decryptSectors(chunk.data(), static_cast<uint32_t>(sector), static_cast<uint32_t>(n),
                                                context->keySchedule, context->ivArea, context->cipherId);
                    ASSERT_EQ(pwrite(out, chunk.data(), n * 512, (sector - 1) * 512), n * 512);
                    sector += n;
                }
                close(in);
                close(out);
                keyContextFree(context);
                std::string output;
                // With -n the check changes nothing in the image, and 0 means it found no errors.
                // An EXPECT lets mdir run and the files be removed after a failure.
                EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", image}, &output), 0) << output;
                EXPECT_EQ(hv::testing::RunCommand({"mdir", "-i", image, "::"}, &output), 0) << output;
                // mdir also succeeds on a directory with entries; this text is what shows that the
                // new root is empty.
                EXPECT_NE(output.find("No files"), std::string::npos) << output;
                unlink(image.c_str());
                unlink((container + ".vol").c_str());
            }
        }
    }
}

} // namespace
