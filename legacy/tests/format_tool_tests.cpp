// Legacy volumes through the system's FAT tools: a created family-4 volume is decrypted by
// the test-side whitened CBC (OpenSSL, Crypto++) into a plain image that fsck.fat, mtools
// and blkid must accept with the geometry the record gives. The large sizes go through a
// family-1 context without encryption, whose layout is the same, written with holes.
#include "legacy/format.h"
#include "legacy/header.h"
#include "legacy/random_pool.h"
#include "legacy/tests/legacy_fat_check.h"
#include "legacy/tests/legacy_test_oracles.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Writes a volume to a file; with `holes`, all-zero sectors are skipped over, and with
// `skipHeader` the header is not written (the file is then the plain file system).
struct FileWriter {
    int fd = -1;
    bool holes = false;
    bool skipHeader = false;
    // Set by the first call when skipHeader is on. That call is taken for the header whatever its
    // size, so the header must arrive as a write of its own.
    bool headerSeen = false;
    // Next file offset. It moves past zero sectors left as holes but not past a skipped header, so
    // the boot sector then lands at offset 0.
    int64_t position = 0;
};

// Serves formatVolumeBody as its write function, with the FileWriter as handle. It answers the
// full count on success, also for sectors or a header it skipped, and -1 as soon as one pwrite
// falls short.
int64_t WriteToFile(void* handle, const void* buffer, int32_t count) {
    auto* w = static_cast<FileWriter*>(handle);
    const auto* p = static_cast<const uint8_t*>(buffer);
    if (w->skipHeader && !w->headerSeen) {
        w->headerSeen = true;
        return count;
    }
    static const uint8_t zeros[512] = {};
    // Going sector by sector lets a hole begin or end anywhere inside a buffer. The n == 512 test
    // comes before memcmp so that a shorter tail is not read past its end; such a tail is written
    // even if it is zero.
    for (int32_t at = 0; at < count; at += 512) {
        const int32_t n = count - at < 512 ? count - at : 512;
        if (!(w->holes && n == 512 && std::memcmp(p + at, zeros, 512) == 0) &&
            pwrite(w->fd, p + at, static_cast<size_t>(n), w->position) != n)
            return -1;
        // Advancing without writing is what leaves a hole, which reads back as zeros because the
        // file starts out truncated. Holes at the very end do not lengthen the file, so the caller
        // has to set the size itself.
        w->position += n;
    }
    return count;
}

std::string RunTool(const std::vector<std::string>& argv, int* rc) {
    std::string output;
    *rc = hv::testing::RunCommand(argv, &output);
    return output;
}

// Creating a header draws on the random pool, so the fixture opens the pool before each test and
// closes it afterwards.
class LegacyFormatTools : public ::testing::Test {
protected:
    void SetUp() override {
        // A missing tool skips the test from inside SetUp, before the pool is opened. GoogleTest
        // still calls TearDown then, so randomPoolClose must cope with a pool that was not opened.
        for (const char* tool : {"fsck.fat", "minfo", "mdir", "mcopy", "mtype", "blkid"})
            if (!hv::testing::HaveProgram(tool)) GTEST_SKIP() << "needs dosfstools, mtools and blkid: no " << tool;
        ASSERT_EQ(randomPoolOpen(), 0);
        dir = hv::testing::MakeTempDir("legacy-volumes");
        // Tells mtools to leave out its own plausibility checks of the disk. The variable stays
        // set for the rest of the process.
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
    }
    void TearDown() override { randomPoolClose(); }

    // The checks every image must pass; mtools only where it reads the geometry.
    void CheckImage(const std::string& image, const LegacyFormatParams& p, bool withMtools) {
        int rc = 0;
        std::string out = RunTool({"fsck.fat", "-n", image}, &rc);
        EXPECT_EQ(rc, 0) << out;
        out = RunTool({"blkid", "-p", image}, &rc);
        // The record's FAT type must be the one blkid works out: fatType 12 looks for
        // VERSION="FAT12". With -p blkid probes the image itself instead of answering from its
        // cache.
        EXPECT_NE(out.find("VERSION=\"FAT" + std::to_string(p.fatType) + "\""), std::string::npos) << out;
        if (!withMtools) return;
        out = RunTool({"minfo", "-i", image, "::"}, &rc);
        EXPECT_EQ(rc, 0) << out;
        // The newline after the number, or the word after it in the cluster size, makes the match
        // exact: without it "heads: 2" would also be found in "heads: 255".
        EXPECT_NE(out.find("heads: " + std::to_string(p.heads) + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("sectors per track: " + std::to_string(p.sectorsPerTrack) + "\n"), std::string::npos)
            << out;
        EXPECT_NE(out.find("cluster size: " + std::to_string(p.sectorsPerCluster) + " sectors"), std::string::npos)
            << out;
        EXPECT_NE(out.find("sectors per fat: " + std::to_string(p.sectorsPerFat) + "\n"), std::string::npos) << out;
        out = RunTool({"mdir", "-i", image, "::"}, &rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("No files"), std::string::npos) << out;
        const std::string file = dir + "/hello.txt";
        {
            FILE* f = fopen(file.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs("legacy volume contents\n", f);
            fclose(f);
        }
        // From here on the image is changed: mcopy allocates clusters and a root entry by the
        // geometry it read from the boot sector. The second fsck.fat run then checks the FATs with
        // a file in them.
        out = RunTool({"mcopy", "-i", image, file, "::/HELLO.TXT"}, &rc);
        EXPECT_EQ(rc, 0) << out;
        out = RunTool({"mtype", "-i", image, "::/HELLO.TXT"}, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, "legacy volume contents\n");
        out = RunTool({"fsck.fat", "-n", image}, &rc);
        EXPECT_EQ(rc, 0) << out;
    }

    std::string dir;
};

TEST_F(LegacyFormatTools, Family4VolumesDecryptIntoFileSystemsTheToolsAccept) {
    const int ciphers[] = {36, 37, 38, 39, 40};
    int round = 0;
    for (int64_t mb : {1, 2, 3, 14, 33, 60, 100}) {
        // The increment happens here, so the derivation chosen by round % 2 below already sees the
        // new value: 1 MB gets cipher 36 with selector 1, 2 MB cipher 37 with selector 0, and 60
        // MB cipher 36 again, now with selector 0.
        const int cipher = ciphers[round++ % 5];
        SCOPED_TRACE(std::to_string(mb) + " MB, cipher " + std::to_string(cipher));
        LegacyFormatParams p{};
        std::memset(p.volumeLabel, ' ', 11);
        // One sector goes to the header: 1 MB gives (1048576 - 512) / 512 = 2047 sectors, and the
        // container is 2048 sectors long again.
        p.totalSectors = static_cast<int32_t>((mb * 1048576 - 512) / 512);
        fatParamsCompute(&p);
        ASSERT_EQ(legacy_test::LayoutFault(p), "");
        LegacyKeyContext* context = nullptr;
        ASSERT_EQ(legacyHeaderCreate(&p, p.header, 4, cipher, "tools password", round % 2, &context), 0);
        const std::string container = dir + "/volume.hvd";
        FileWriter w;
        w.fd = open(container.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(w.fd, 0);
        ASSERT_EQ(formatVolumeBody(&p, &w, 4, context, 64, WriteToFile), 0);
        close(w.fd);
        struct stat st {};
        ASSERT_EQ(stat(container.c_str(), &st), 0);
        ASSERT_EQ(st.st_size, mb * 1048576) << "the header and N sectors";

        // The test-side decryption, sector k of the container under number k.
        std::vector<uint8_t> key(context->plainKeyMaterial + 32, context->plainKeyMaterial + 64);
        // The key material starts with the 32-byte IV area, followed by the sector key. Both are
        // copied because the context is released on the next line, and the decryption runs after
        // that.
        std::vector<uint8_t> iv(context->plainKeyMaterial, context->plainKeyMaterial + 32);
        keyContextFree(context);
        const std::string image = dir + "/plain.img";
        const int in = open(container.c_str(), O_RDONLY);
        const int out = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(in, 0);
        ASSERT_GE(out, 0);
        std::vector<uint8_t> chunk(65536);
        for (int64_t sector = 1; sector <= p.totalSectors;) {
            // Sector 0 is the header, so the numbers run from 1 to totalSectors inclusive. With
            // 2047 sectors the last chunk starts at 1921 and takes 2048 - 1921 = 127 sectors.
            const int64_t n = std::min<int64_t>(128, p.totalSectors + 1 - sector);
            ASSERT_EQ(pread(in, chunk.data(), n * 512, sector * 512), n * 512);
            for (int64_t k = 0; k < n; ++k)
                legacy_test::OracleDecryptSector(cipher, key.data(), iv.data(), static_cast<uint32_t>(sector + k),
                                                 chunk.data() + k * 512);
            // The image has no header, so container sector 1 becomes image sector 0.
            ASSERT_EQ(pwrite(out, chunk.data(), n * 512, (sector - 1) * 512), n * 512);
            sector += n;
        }
        close(in);
        close(out);
        CheckImage(image, p, true);
        unlink(container.c_str());
        unlink(image.c_str());
    }
}

// Cipher 0 leaves the sectors as they are, so empty areas stay zero and can become holes; the
// largest size would otherwise write almost 2 GiB.
TEST_F(LegacyFormatTools, LargeAndEdgeSizesThroughAnUnencryptedContext) {
    for (int32_t n : {2048, 4144, 4145, 4150, 65535, 65536, 65537, 67999, 68000, 131072, 4194303}) {
        SCOPED_TRACE(n);
        LegacyFormatParams p{};
        std::memset(p.volumeLabel, ' ', 11);
        p.totalSectors = n;
        fatParamsCompute(&p);
        ASSERT_EQ(legacy_test::LayoutFault(p), "");
        LegacyKeyContext* context = nullptr;
        ASSERT_EQ(legacyHeaderCreate(&p, p.header, 1, 0, "", 0, &context), 0);
        const std::string image = dir + "/plain.img";
        FileWriter w;
        w.holes = true;
        w.skipHeader = true;
        w.fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(w.fd, 0);
        ASSERT_EQ(formatVolumeBody(&p, &w, 1, context, 128, WriteToFile), 0);
        keyContextFree(context);
        // Brings the file to its full length when the volume ends in skipped zero sectors. For
        // 2048 sectors that is 1048576 bytes.
        ASSERT_EQ(ftruncate(w.fd, static_cast<off_t>(n) * 512), 0);
        close(w.fd);
        // mtools refuses a geometry whose heads x sectors per track is a multiple of 65536.
        const bool mtoolsReadsIt = (static_cast<int64_t>(p.heads) * p.sectorsPerTrack) % 65536 != 0;
        // With 65536 sectors the geometry is 2 x 32768 = 65536, so only fsck.fat and blkid run.
        // With 4194303 it is 64 x 65535 = 4194240, which is no multiple, and mtools runs too.
        CheckImage(image, p, mtoolsReadsIt);
        unlink(image.c_str());
    }
}

TEST_F(LegacyFormatTools, MdcVolumeOpensAndDecryptsIntoAFileSystem) {
    // A family-1 volume under MDC, opened again from its header as a mount would and
    // decrypted with the opened context: the FAT tools check what the formatter wrote.
    LegacyFormatParams p{};
    std::memset(p.volumeLabel, ' ', 11);
    // 4095 sectors and the header make a container of exactly 2 MB.
    p.totalSectors = 2 * 2048 - 1;
    fatParamsCompute(&p);
    LegacyKeyContext* context = nullptr;
    ASSERT_EQ(legacyHeaderCreate(&p, p.header, 1, 1, "mdc password", 0, &context), 0);
    const std::string container = dir + "/mdc.hvd";
    FileWriter w;
    w.fd = open(container.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(w.fd, 0);
    ASSERT_EQ(formatVolumeBody(&p, &w, 1, context, 16, WriteToFile), 0);
    close(w.fd);
    keyContextFree(context);

    const int in = open(container.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    std::vector<uint8_t> data(static_cast<size_t>(p.totalSectors + 1) * 512);
    ASSERT_EQ(pread(in, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    close(in);
    int32_t type = 0;
    LegacyKeyContext* opened = nullptr;
    ASSERT_EQ(legacyHeaderOpen(data.data(), "mdc password", &type, &opened), 0);
    EXPECT_EQ(type, 1);
    // The sector numbers must match those used in writing: the header counts as sector 0, so the
    // data starts at number 1 and runs for totalSectors sectors.
    opened->decryptSectors(data.data() + 512, 1, static_cast<uint32_t>(p.totalSectors), opened->keySchedule,
                           opened->ivArea, opened->cipherId);
    keyContextFree(opened);
    const std::string image = dir + "/mdc.img";
    const int out = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    // The first 512 bytes are left out, so the image begins with the file system's boot sector,
    // and nothing the open did to the header reaches the tools.
    ASSERT_EQ(pwrite(out, data.data() + 512, data.size() - 512, 0), static_cast<ssize_t>(data.size() - 512));
    close(out);
    CheckImage(image, p, true);
}

} // namespace
