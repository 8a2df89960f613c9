// Making legacy volumes and changing their passwords: sizes and progress steps at the
// edges, a whole 2048 MB volume through a counting write function, a failing write, and the
// password change on real containers (only the sealed key material changes, the data stays)
// and its refusals: the wrong family, a wrong password whose check matches, and failures
// after the write that put the old header back.
#include "legacy/client/core_utils.h"
#include "legacy/client/legacy_driver_client.h"
#include "legacy/client/legacy_volume.h"
#include "legacy/random_pool.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// A file that cannot be opened gives an empty vector, not an error, which is why the password test
// asserts the size before it compares bytes.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before anything reads it again.
void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Takes the header by value because legacyHeaderOpen gets a writable pointer, so the caller's
// bytes stay as they were. The context starts as null and is freed whatever the result. The tests
// below expect 0 for an opened header and 3 for a wrong password.
int OpenResult(std::vector<uint8_t> header, const char* password, int32_t* type = nullptr) {
    int32_t t = 0;
    LegacyKeyContext* context = nullptr;
    const int result = legacyHeaderOpen(header.data(), password, &t, &context);
    keyContextFree(context);
    if (type) *type = t;
    return result;
}

TEST(LegacyVolumeSizes, SectorsAndProgressSteps) {
    const struct {
        int64_t mb;
        int64_t sectors;
        int step;
    } cases[] = {{1, 2047, 1}, {32, 65535, 1}, {33, 67583, 2}, {100, 204799, 4}, {2048, 4194303, 64}};
    // One sector goes to the header: 33 MB is 67584 sectors, less one is 67583. The step keeps the
    // whole-number quotient within 65535: 67583 / 2 is 33791, and 4194303 / 64 is exactly 65535.
    for (const auto& c : cases) {
        const int64_t sectors = legacyFileSystemSectors(c.mb * 1048576, LEGACY_VOLUME_HV10);
        EXPECT_EQ(sectors, c.sectors) << c.mb;
        EXPECT_EQ(legacyProgressStep(sectors), c.step) << c.mb;
    }
    EXPECT_EQ(legacyFileSystemSectors(1048576, LEGACY_VOLUME_SFS), 2048) << "the header is the boot sector";
    EXPECT_EQ(legacyProgressStep(int64_t{65535} * 128 + 1), 128);
    // 512 bytes hold the header sector and nothing else, so the file system gets 0 sectors, not a
    // negative count.
    EXPECT_EQ(legacyFileSystemSectors(512, LEGACY_VOLUME_HV10), 0);
}

// Stands in for a file by keeping totals only, so a 2048 MB volume needs neither disk nor memory.
// A negative failAfter means that no write fails.
struct Counter {
    int64_t bytes = 0;
    int64_t writes = 0;
    int64_t failAfter = -1; // bytes after which every write fails
};
int64_t CountingWrite(void* handle, const void*, int32_t count) {
    auto* c = static_cast<Counter*>(handle);
    // A write that would cross the limit fails as a whole and is not counted; one that ends
    // exactly on the limit still succeeds.
    if (c->failAfter >= 0 && c->bytes + count > c->failAfter) return -1;
    c->bytes += count;
    ++c->writes;
    return count;
}

// Each test gets its own open random pool and a temporary directory. If the pool does not open,
// the ASSERT in SetUp keeps the test body from running.
class LegacyVolumes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(randomPoolOpen(), 0);
        dir_ = hv::testing::MakeTempDir("legacy-volumes");
    }
    void TearDown() override { randomPoolClose(); }
    std::string dir_;
};

TEST_F(LegacyVolumes, A2048MbVolumeIsExactly2To31Bytes) {
    // Family 1 without a cipher has the same layout and costs no encryption.
    Counter counter;
    LegacyFormatParams params{};
    // The size is one more than the largest int32_t, 2147483647, so the product is formed in 64
    // bits here.
    ASSERT_EQ(legacyCreateVolumeWith(&counter, CountingWrite, int64_t{2048} * 1048576, LEGACY_VOLUME_CAV, "", 0, 0,
                                     &params, kLegacyCoreBlankLabel),
              0);
    EXPECT_EQ(counter.bytes, int64_t{1} << 31);
    const int32_t totalSectors = params.totalSectors; // a packed field: read by value
    EXPECT_EQ(totalSectors, 4194303);
    // The label is 11 characters with no terminator to rely on, so the length is given.
    EXPECT_EQ(std::string(params.volumeLabel, 11), "           ");
}

TEST_F(LegacyVolumes, AFailingWriteAnswers1) {
    // A limit of 0 fails the very first write, 512 lets at most one sector through, and 600000
    // fails part-way through the 1048576 bytes.
    for (int64_t failAfter : {int64_t{0}, int64_t{512}, int64_t{600000}}) {
        Counter counter;
        counter.failAfter = failAfter;
        LegacyFormatParams params{};
        EXPECT_EQ(legacyCreateVolumeWith(&counter, CountingWrite, 1048576, LEGACY_VOLUME_HV10, "pw", 36, 0, &params,
                                         kLegacyCoreBlankLabel),
                  1)
            << failAfter;
    }
    LegacyFormatParams params{};
    EXPECT_EQ(coreCreateVolume(dir_ + "/missing/x.vol", FALSE, 1048576, LEGACY_VOLUME_HV10, "pw", 36, 0, &params), 1);
    EXPECT_EQ(coreCreateVolume("\\Device\\Harddisk9\\Partition9", TRUE, 1048576, LEGACY_VOLUME_HV10, "pw", 36, 0,
                               &params),
              1)
        << "a device outside the allow-list is never opened";
}

TEST_F(LegacyVolumes, ChangingThePasswordReplacesOnlyTheSealedKeyMaterial) {
    // Both rounds use the same path, so the second also creates its volume over the file the first
    // left behind.
    for (int prf : {0, 1}) {
        SCOPED_TRACE(prf);
        const std::string path = dir_ + "/changed.vol";
        LegacyFormatParams params{};
        ASSERT_EQ(coreCreateVolume(path, FALSE, 1048576, LEGACY_VOLUME_HV10, "old password", 38, prf, &params), 0);
        const std::vector<uint8_t> before = ReadAll(path);
        ASSERT_EQ(before.size(), 1048576u);

        ASSERT_TRUE(coreChangePassword(path, "old password", "new password")) << GetLastError();
        const std::vector<uint8_t> after = ReadAll(path);
        ASSERT_EQ(after.size(), before.size());
        // Only the 290 bytes from 48 to 337 may differ. The salt at 28 to 47 lies before them and
        // must stay, as must all the data after them. ASSERT stops at the first wrong byte instead
        // of reporting up to a million.
        for (size_t i = 0; i < after.size(); ++i)
            if (i < 48 || i >= 48 + 290) {
                ASSERT_EQ(after[i], before[i]) << "byte " << i;
            }
        // Without this check, a change that wrote nothing would pass the loop above.
        EXPECT_NE(std::vector<uint8_t>(after.begin() + 48, after.begin() + 338),
                  std::vector<uint8_t>(before.begin() + 48, before.begin() + 338));
        const std::vector<uint8_t> header(after.begin(), after.begin() + 512);
        EXPECT_EQ(OpenResult(header, "new password"), 0);
        EXPECT_EQ(OpenResult(header, "old password"), 3);

        // The same change through the client class. The refused attempt must leave the file
        // usable, because the next call opens it with the current password.
        CLegacyDriverClient client;
        EXPECT_FALSE(client.ChangePassword(path, "old password", "third")) << "the old one no longer opens";
        EXPECT_TRUE(client.ChangePassword(path, "new password", "third"));
        const std::vector<uint8_t> third = ReadAll(path);
        EXPECT_EQ(OpenResult(std::vector<uint8_t>(third.begin(), third.begin() + 512), "third"), 0);
    }
}

TEST_F(LegacyVolumes, OtherFamiliesAndMatchingChecksAreRefusedUnwritten) {
    // A family-1 volume: opens, but has no key material to re-seal.
    const std::string mdc = dir_ + "/mdc.vol";
    LegacyFormatParams params{};
    ASSERT_EQ(coreCreateVolume(mdc, FALSE, 1048576, LEGACY_VOLUME_CAV, "mdc password", 1, 0, &params), 0);
    const std::vector<uint8_t> mdcBefore = ReadAll(mdc);
    EXPECT_FALSE(coreChangePassword(mdc, "mdc password", "new password"));
    // Comparing the whole file shows that the refusal came without a lasting write.
    EXPECT_EQ(ReadAll(mdc), mdcBefore);

    // A family-4 header whose check value is made to match a wrong password: the header
    // opens with it, but the key it yields does not decrypt the boot sector.
    const std::string path = dir_ + "/check.vol";
    ASSERT_EQ(coreCreateVolume(path, FALSE, 1048576, LEGACY_VOLUME_HV10, "right password", 36, 0, &params), 0);
    std::vector<uint8_t> bytes = ReadAll(path);
    // The iteration count is stored high byte first: bytes 0x03 and 0xE8 would give 1000. The
    // 20-byte salt follows at 28.
    const int iterations = bytes[26] << 8 | bytes[27];
    uint8_t derived[256];
    const char wrong[] = "wrong password";
    // The volume was made with prf 0, which goes with the SHA-1 derivation here; sizeof wrong - 1
    // leaves out the terminator.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1(wrong, sizeof wrong - 1, bytes.data() + 28, 20, iterations, sizeof derived, derived), 1);
    // The check value is the last two derived bytes in reverse order, kept in the last two bytes
    // of the sealed area, 336 and 337.
    bytes[336] = derived[255];
    bytes[337] = derived[254];
    WriteAll(path, bytes);
    // This must hold first: if the header already refused the password, the refusal below would
    // say nothing about the boot sector check.
    ASSERT_EQ(OpenResult(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 512), wrong), 0)
        << "the check alone lets it through";
    EXPECT_FALSE(coreChangePassword(path, wrong, "new password"));
    EXPECT_EQ(ReadAll(path), bytes);
}

TEST_F(LegacyVolumes, FailuresAfterTheWritePutTheOldHeaderBack) {
    LegacyFormatParams params{};
    const std::string path = dir_ + "/io.vol";
    ASSERT_EQ(coreCreateVolume(path, FALSE, 1048576, LEGACY_VOLUME_HV10, "old password", 39, 1, &params), 0);
    const std::vector<uint8_t> original = ReadAll(path);
    enum Fault { FirstWrite, Flush, ReadBack };
    for (Fault fault : {FirstWrite, Flush, ReadBack}) {
        SCOPED_TRACE(static_cast<int>(fault));
        // Each fault starts from a fresh copy in memory, so damage from one round cannot reach the
        // next.
        std::vector<uint8_t> image = original;
        // Each counter moves only in the round of its own fault and trips once, so the writes and
        // flushes that restore the header afterwards succeed.
        int writes = 0, flushes = 0, reads = 0;
        LegacyVolumeIo io;
        io.read = [&](uint64_t offset, void* buffer, size_t size) {
            if (fault == ReadBack && ++reads == 3) return false; // header, boot sector, then the check
            memcpy(buffer, image.data() + offset, size);
            return true;
        };
        io.write = [&](uint64_t offset, const void* buffer, size_t size) {
            if (fault == FirstWrite && ++writes == 1) {
                // Half of the new bytes land before the failure: a 512-byte write would spoil 256.
                // A failed write therefore cannot be taken as no write, and the old header has to
                // be written again.
                memset(image.data() + offset, 0xEE, size / 2); // a torn write
                return false;
            }
            memcpy(image.data() + offset, buffer, size);
            return true;
        };
        io.flush = [&]() { return !(fault == Flush && ++flushes == 1); };
        EXPECT_FALSE(legacyChangePasswordWith(io, "old password", "new password"));
        // The whole image must match, not just the header, so a restore at the wrong offset would
        // show here as well.
        EXPECT_EQ(image, original);
        EXPECT_EQ(OpenResult(std::vector<uint8_t>(image.begin(), image.begin() + 512), "old password"), 0);
    }
}

} // namespace
