// The partition list over images and loop devices that the platform's raw-device list
// names: rows, type names, size texts.
#include "volume/client/ui/partition_list.h"

#include "platform/kernel/host.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/screenshots.h"
#include "platform/ui/hwnd.h"

#include <gtest/gtest.h>

#include <QTreeWidget>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

std::string Image(const std::string& path, int64_t size) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    // Only the length is set and nothing is written, so the content reads as zeros and images of
    // gigabytes stay cheap on file systems with sparse files. Zeros also mean no boot signature
    // and no table.
    EXPECT_EQ(ftruncate(fd, size), 0);
    close(fd);
    return path;
}

void Put(const std::string& path, int64_t offset, const uint8_t* bytes, size_t n) {
    const int fd = open(path.c_str(), O_RDWR);
    // ASSERT returns from the function at once, which gtest allows only in void functions; Image
    // returns a path and has to use EXPECT.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes, n, offset), static_cast<ssize_t>(n));
    close(fd);
}

// Fills one 16-byte table entry. The status byte stays 0, which HasPartitionTable accepts. The
// numbers are copied in the host's byte order, which matches the on-disk order on a little-endian
// machine only.
void Entry(uint8_t* sector, int slot, uint8_t type, uint32_t start, uint32_t count) {
    uint8_t* p = sector + 446 + 16 * slot;
    p[4] = type;
    memcpy(p + 8, &start, 4);
    memcpy(p + 12, &count, 4);
}

// A disk image with a table: FAT32 and Linux primaries, an extended one holding NTFS.
void WriteTable(const std::string& disk) {
    uint8_t mbr[512] = {}, ebr[512] = {};
    Entry(mbr, 0, 0x0C, 2048, 1000);
    Entry(mbr, 1, 0x83, 4096, 1000);
    // The start sector has to match the offset where the second sector is written below: 8192 *
    // 512.
    Entry(mbr, 2, 0x05, 8192, 4096);
    mbr[510] = 0x55, mbr[511] = 0xAA;
    // The first logical partition, number 5 in the list. The second entry stays zero, which ends
    // the chain.
    Entry(ebr, 0, 0x07, 63, 1000);
    ebr[510] = 0x55, ebr[511] = 0xAA;
    Put(disk, 0, mbr, 512);
    Put(disk, 8192LL * 512, ebr, 512);
}

std::vector<std::vector<std::string>> Rows(QTreeWidget& tree) {
    std::vector<std::vector<std::string>> rows;
    for (int r = 0; r < tree.topLevelItemCount(); ++r) {
        std::vector<std::string> row;
        // Reads exactly four columns, the number the list code guarantees even for a tree created
        // with one.
        for (int c = 0; c < 4; ++c) row.push_back(tree.topLevelItem(r)->text(c).toStdString());
        rows.push_back(row);
    }
    return rows;
}

constexpr char kFormat[] = "\\Device\\Harddisk%d\\Partition%d";

} // namespace

TEST(PartitionList, TypeNamesAndSizeTexts) {
    EXPECT_EQ(PartitionTypeName(6), "Unformatted (0x06)");
    EXPECT_EQ(PartitionTypeName(9), "0x09");
    EXPECT_EQ(PartitionTypeName(14), "0x0E");
    EXPECT_EQ(PartitionTypeName(7), "NTFS");
    EXPECT_EQ(PartitionTypeName(0x83), "Linux");
    EXPECT_EQ(PartitionTypeName(0x0B), "FAT32");
    EXPECT_EQ(PartitionTypeName(102), "Novell");
    EXPECT_EQ(PartitionTypeName(254), "WinNT hidden");
    EXPECT_EQ(PartitionTypeName(255), "0xFF");
    EXPECT_EQ(PartitionSizeText(500000000000LL), "465 GB");
    EXPECT_EQ(PartitionSizeText(3LL << 29), "1.5 GB");
    // Exactly 1 GB is not above the limit, so it stays in MB, while 3 << 29 bytes is above it and
    // gives 1.5 GB.
    EXPECT_EQ(PartitionSizeText(1LL << 30), "1024 MB");
    EXPECT_EQ(PartitionSizeText(500LL << 20), "500 MB");
    EXPECT_EQ(PartitionSizeText(200LL << 40), "200 TB");
    EXPECT_EQ(PartitionSizeText(3LL << 49), "1.5 PB");
}

TEST(PartitionList, ImagesOfDisksAndPartitions) {
    const std::string dir = hv::testing::MakeTempDir();
    // The sizes shown come from the image files, not from the table entries: 2 << 30 bytes is "2.0
    // GB", though the table's partitions cover only a few MB.
    const std::string disk = Image(dir + "/disk.img", 2LL << 30);
    WriteTable(disk);
    hv::kernel::AllowRawDevice("\\Device\\Harddisk0\\Partition0", disk);
    hv::kernel::AllowRawDevice("\\Device\\Harddisk0\\Partition1", Image(dir + "/p1.img", 3LL << 29));
    hv::kernel::AllowRawDevice("\\Device\\Harddisk0\\Partition2", Image(dir + "/p2.img", 500LL << 20));
    // Number 5 leads to the table inside the extended partition. The extended entry itself is
    // number 3, but no device is listed under that name, so it gets no row.
    hv::kernel::AllowRawDevice("\\Device\\Harddisk0\\Partition5", Image(dir + "/p5.img", 100LL << 20));
    // A disk without a table: partition 1 is the whole disk.
    const std::string flat = Image(dir + "/flat.img", 8LL << 20);
    // Both names share one path, so the lengths are equal and partition 1 is folded into the disk
    // row.
    hv::kernel::AllowRawDevice("\\Device\\Harddisk1\\Partition0", flat);
    hv::kernel::AllowRawDevice("\\Device\\Harddisk1\\Partition1", flat);
    // A listed name whose file is gone: no row.
    hv::kernel::AllowRawDevice("\\Device\\Harddisk2\\Partition0", dir + "/gone.img");

    QTreeWidget tree;
    tree.setHeaderLabels({"Device", "Drive", "Size", "Type"});
    tree.setRootIsDecorated(false);
    tree.setColumnWidth(0, 240);
    tree.resize(560, 200);
    tree.show();
    // Four rows and a separator for disk 0, then one row and a separator for disk 1. Disk 2 adds
    // neither.
    EXPECT_EQ(ListPartitionsToView(hv::ui::HwndOf(&tree), kFormat), 7);
    const std::vector<std::vector<std::string>> expected = {
        {"Harddisk 0:", "", "2.0 GB", " "},
        {"\\Device\\Harddisk0\\Partition1", "", "1.5 GB", "FAT32"},
        {"\\Device\\Harddisk0\\Partition2", "", "500 MB", "Linux"},
        {"\\Device\\Harddisk0\\Partition5", "", "100 MB", "NTFS"},
        {"", "", "", ""},
        {"Harddisk 1:", "", "8 MB", ""},
        {"", "", "", ""},
    };
    EXPECT_EQ(Rows(tree), expected);
    hv::testing::SaveScreenshot(&tree, "partition_list");
    // A null window is no tree, so nothing is added and the answer is 0.
    EXPECT_EQ(ListPartitionsToView(nullptr, kFormat), 0);
}

// Covers the path that images can't: for a real block device Query takes the partition number and
// parent disk from sysfs. Skips where the system offers no loop devices.
TEST(PartitionList, LoopDeviceWithItsPartition) {
    const std::string unavailable = hv::testing::LoopDevicesUnavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    const std::string dir = hv::testing::MakeTempDir();
    const std::string disk = Image(dir + "/loop.img", 64LL << 20);
    uint8_t mbr[512] = {};
    // Starts at 1 MB and is 40960 * 512 bytes long, which is the 20 MB expected below. Type 6
    // gives the "Unformatted" text.
    Entry(mbr, 0, 0x06, 2048, 40960);
    mbr[510] = 0x55, mbr[511] = 0xAA;
    Put(disk, 0, mbr, 512);
    std::string out;
    // -P has the kernel scan the partition table, -f picks a free device and --show prints its
    // name, followed by the newline cut off below.
    if (hv::testing::RunCommand({"losetup", "-P", "-f", "--show", disk}, &out) != 0)
        GTEST_SKIP() << "no loop device: " << out;
    const std::string loop = out.substr(0, out.find('\n'));
    // Detaches the device on every way out of the test, including the skip below, which returns
    // early.
    struct Detach {
        std::string loop;
        ~Detach() { hv::testing::RunCommand({"losetup", "-d", loop}); }
    } detach{loop};
    // The kernel puts a "p" before the partition number when the disk's name ends in a digit, as
    // in loop0p1.
    const std::string part = loop + "p1";
    struct stat st {};
    if (stat(part.c_str(), &st) != 0) GTEST_SKIP() << "the kernel made no partition node " << part;
    hv::kernel::AllowRawDevice("\\Device\\Harddisk0\\Partition0", loop);
    hv::kernel::AllowRawDevice("\\Device\\Harddisk0\\Partition1", part);
    QTreeWidget tree;
    // The disk, its partition and the separator. The tree starts with a single column and is
    // widened to four by the call.
    EXPECT_EQ(ListPartitionsToView(hv::ui::HwndOf(&tree), kFormat), 3);
    const auto rows = Rows(tree);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Harddisk 0:", "", "64 MB", " "}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"\\Device\\Harddisk0\\Partition1", "", "20 MB", "Unformatted (0x06)"}));
}
