// The FAT file system against an in-memory model and against the Debian tools: images
// made by mkfs.fat and filled by mtools read correctly, what it writes reads back with
// mtools, and fsck.fat -n finds nothing after every unmount. Hostile images are refused or
// served read-only, without a crash, a hang or a write outside the image.
#include "platform/fat/tests/fat_model.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

using namespace fat_testing;

// HV_FAT_OPERATIONS sets how many operations each type gets (the long run: 100000 or more).
TEST(FatModel, RandomOperationsMatchTheModelAndFsckFindsNothing) {
    NEED_TOOLS();
    const uint64_t total = EnvNumber("HV_FAT_OPERATIONS", 3000);
    const uint64_t seed = EnvNumber("HV_FAT_SEED", 47);
    const int perRound = 500;
    for (const bool pipelined : {false, true})
        for (const ImageKind& kind : kKinds) {
            SCOPED_TRACE("FAT" + std::to_string(kind.type) + (pipelined ? ", writes behind and reads ahead" : ""));
            RandomOperations(kind, seed + uint64_t(kind.type), int((total + perRound - 1) / perRound), perRound,
                             [pipelined](const std::string& image) { return MountLibrary(image, pipelined); });
            if (HasFatalFailure() || HasFailure()) return;
        }
}

TEST(FatModel, ThousandsOfFilesInOneFolder) {
    NEED_TOOLS();
    const std::string image = MakeImage(kKinds[2], "many.img");
    const int count = 3000;
    {
        Mounted m;
        ASSERT_EQ(m.Open(image), 0) << m.why;
        ASSERT_EQ(m.fs->MakeDirectory("/crowd"), 0);
        for (int i = 0; i < count; ++i) {
            const std::string name = "/crowd/" + std::string(i % 2 ? "Report for the month " : "r") + std::to_string(i) + ".txt";
            ASSERT_EQ(WriteAll(*m.fs, name, std::to_string(i)), 0) << name;
        }
        for (int i = 0; i < count; i += 3) {
            const std::string name = "/crowd/" + std::string(i % 2 ? "Report for the month " : "r") + std::to_string(i) + ".txt";
            ASSERT_EQ(m.fs->Unlink(name), 0) << name;
        }
    }
    ASSERT_EQ(Fsck(image), "");
    Mounted m;
    ASSERT_EQ(m.Open(image), 0) << m.why;
    std::vector<DirectoryItem> listed;
    ASSERT_EQ(m.fs->List("/crowd", &listed), 0);
    EXPECT_EQ(listed.size(), size_t(count - (count + 2) / 3));
    for (int i = 1; i < count; i += 7) {
        const std::string name = "/crowd/" + std::string(i % 2 ? "Report for the month " : "r") + std::to_string(i) + ".txt";
        EXPECT_EQ(ReadAll(*m.fs, name), i % 3 == 0 ? "<cannot open>" : std::to_string(i)) << name;
    }
    // The short names are unique: mtools lists every file.
    std::string out;
    ASSERT_EQ(Shell("mdir -i " + Quote(image) + " -b ::/crowd | wc -l", &out), 0);
    EXPECT_EQ(std::stoi(out), count - (count + 2) / 3);
}

// A long name's short alias names the same file; a new name never takes an alias in use.
TEST(FatModel, ShortNameAliases) {
    NEED_TOOLS();
    const std::string image = MakeImage(kKinds[0], "alias.img");
    {
        Mounted m;
        ASSERT_EQ(m.Open(image), 0) << m.why;
        ASSERT_EQ(WriteAll(*m.fs, "/Long file name number one.text", "one"), 0);
        EXPECT_EQ(ReadAll(*m.fs, "/LONGFI~1.TEX"), "one");
        EXPECT_EQ(ReadAll(*m.fs, "/longfi~1.tex"), "one");
        uint64_t h;
        EXPECT_EQ(m.fs->OpenFile("/LONGFI~1.TEX", kOpenCreate | kOpenExclusive, &h), -EEXIST);
        // A file named like the next alias first: the next long name skips it.
        ASSERT_EQ(WriteAll(*m.fs, "/LONGFI~2.TEX", "plain"), 0);
        ASSERT_EQ(WriteAll(*m.fs, "/Long file name number two.text", "two"), 0);
        EXPECT_EQ(ReadAll(*m.fs, "/LONGFI~2.TEX"), "plain");
        EXPECT_EQ(ReadAll(*m.fs, "/LONGFI~3.TEX"), "two");
        // The name in another case is the same file; a rename changes only its case.
        ASSERT_EQ(m.fs->Rename("/long FILE name number two.text", "/LONG file name number two.text", false), 0);
        std::vector<DirectoryItem> listed;
        ASSERT_EQ(m.fs->List("/", &listed), 0);
        std::vector<std::string> names;
        for (const auto& i : listed) names.push_back(i.name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"LONG file name number two.text", "LONGFI~2.TEX", "Long file name number one.text"}));
    }
    EXPECT_EQ(Fsck(image), "");
    std::string out;
    ASSERT_EQ(Shell("mdir -i " + Quote(image) + " ::/", &out), 0);
    EXPECT_NE(out.find("LONGFI~3 TEX"), std::string::npos) << out;
}

// ---- the tools both ways ------------------------------------------------------------------

TEST(FatTools, ReadsWhatMtoolsWroteAndMtoolsReadsWhatItWrote) {
    NEED_TOOLS();
    for (const ImageKind& kind : kKinds) {
        SCOPED_TRACE("FAT" + std::to_string(kind.type));
        const std::string image = MakeImage(kind, "tools.img");
        const std::string dir = hv::testing::MakeTempDir("src" + std::to_string(kind.type));
        // Files written by mtools: long names, short names, a folder, a file of many clusters.
        const std::vector<std::pair<std::string, std::string>> theirs = {
            {"SHORT.TXT", "short name"}, {"A long name, with spaces.text", "long name"},
            {"mixedCase.Md", "case"}, {"big.bin", std::string(300000, 'b') + "end"}};
        std::string out;
        ASSERT_EQ(Shell("mmd -i " + Quote(image) + " ::/Their\\ folder", &out), 0) << out;
        for (const auto& [name, data] : theirs) {
            std::ofstream(dir + "/" + name, std::ios::binary) << data;
            ASSERT_EQ(Shell("mcopy -i " + Quote(image) + " " + Quote(dir + "/" + name) + " " + Quote("::/Their folder/" + name), &out), 0) << out;
        }
        {
            Mounted m;
            ASSERT_EQ(m.Open(image), 0) << m.why;
            ASSERT_FALSE(m.fs->ReadOnly()) << m.why;
            for (const auto& [name, data] : theirs) EXPECT_TRUE(ReadAll(*m.fs, "/Their folder/" + name) == data) << name;
            std::vector<DirectoryItem> listed;
            ASSERT_EQ(m.fs->List("/Their folder", &listed), 0);
            EXPECT_EQ(listed.size(), theirs.size());
            // Ours, beside them.
            ASSERT_EQ(m.fs->MakeDirectory("/Our folder"), 0);
            ASSERT_EQ(WriteAll(*m.fs, "/Our folder/Ünïcödé name.txt", "unicode"), 0);
            ASSERT_EQ(WriteAll(*m.fs, "/Our folder/PLAIN.TXT", "plain"), 0);
            ASSERT_EQ(WriteAll(*m.fs, "/Our folder/plain.txt", "same file"), 0); // names ignore case
            ASSERT_EQ(WriteAll(*m.fs, "/Our folder/large.bin", std::string(500000, 'L')), 0);
            ASSERT_EQ(m.fs->Rename("/Their folder/SHORT.TXT", "/Our folder/moved with a long name.txt", false), 0);
        }
        ASSERT_EQ(Fsck(image), "");
        ASSERT_EQ(Shell("mtype -i " + Quote(image) + " " + Quote("::/Our folder/Ünïcödé name.txt"), &out), 0) << out;
        EXPECT_EQ(out, "unicode");
        ASSERT_EQ(Shell("mtype -i " + Quote(image) + " ::/Our\\ folder/PLAIN.TXT", &out), 0) << out;
        EXPECT_EQ(out, "same file");
        ASSERT_EQ(Shell("mtype -i " + Quote(image) + " " + Quote("::/Our folder/moved with a long name.txt"), &out), 0) << out;
        EXPECT_EQ(out, "short name");
        ASSERT_EQ(Shell("mcopy -n -i " + Quote(image) + " ::/Our\\ folder/large.bin " + Quote(dir + "/large.out"), &out), 0) << out;
        std::ifstream in(dir + "/large.out", std::ios::binary);
        std::stringstream got;
        got << in.rdbuf();
        EXPECT_TRUE(got.str() == std::string(500000, 'L'));
        ASSERT_EQ(Shell("mdir -i " + Quote(image) + " -b ::/Their\\ folder", &out), 0) << out;
        EXPECT_EQ(out.find("SHORT.TXT"), std::string::npos) << out;
    }
}

// Names are UTF-8: text that is not is refused whole, a name beyond the BMP takes two UTF-16
// units of the 255 a long name has, and comes back as it was written.
TEST(FatNames, BrokenTextIsRefusedAndNamesBeyondTheBmpComeBack) {
    NEED_TOOLS();
    const std::string image = MakeImage(kKinds[0], "names.img");
    std::string clef; // U+1D11E, two UTF-16 units
    for (int i = 0; i < 127; ++i) clef += "\xF0\x9D\x84\x9E";
    const struct {
        std::string name;
        int result;
    } cases[] = {
        {"\xF0\x9D\x84\x9E clef.txt", 0},
        {clef + "a", 0},                      // 255 units
        {clef + "ab", -ENAMETOOLONG},         // 256
        {"stray\x80.txt", -EINVAL},           // a continuation byte alone
        {"cut\xE2\x9C.txt", -EINVAL},         // a sequence cut short
        {"long\xC0\xAF.txt", -EINVAL},        // an over-long form
        {"half\xED\xA0\x80.txt", -EINVAL},    // an encoded surrogate
        {"beyond\xF4\x90\x80\x80.txt", -EINVAL}, // above U+10FFFF
    };
    {
        Mounted m;
        ASSERT_EQ(m.Open(image), 0) << m.why;
        for (const auto& c : cases) {
            uint64_t handle = 0;
            const int r = m.fs->OpenFile("/" + c.name, kOpenCreate | kOpenExclusive, &handle);
            EXPECT_EQ(r, c.result) << c.name;
            if (r == 0) {
                EXPECT_EQ(m.fs->Close(handle), 0);
            }
        }
        std::vector<DirectoryItem> listed;
        ASSERT_EQ(m.fs->List("/", &listed), 0);
        std::vector<std::string> names;
        for (const auto& item : listed) names.push_back(item.name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{cases[0].name, cases[1].name}));
    }
    ASSERT_EQ(Fsck(image), "");
    Mounted again;
    ASSERT_EQ(again.Open(image), 0) << again.why;
    EXPECT_EQ(ReadAll(*again.fs, "/" + cases[0].name), "");
}

// A full disk is an error to the writer, and nothing written before it is lost.
TEST(FatFull, AFullDiskAnswersEnospcAndKeepsWhatWasWritten) {
    NEED_TOOLS();
    const std::string image = MakeImage(kKinds[0], "full.img");
    Mounted m;
    ASSERT_EQ(m.Open(image), 0) << m.why;
    const std::string block(65536, 'z');
    int files = 0;
    int last = 0;
    for (; files < 1000; ++files) {
        uint64_t h;
        ASSERT_EQ(m.fs->OpenFile("/fill" + std::to_string(files), kOpenCreate | kOpenExclusive, &h), 0);
        last = m.fs->Write(h, 0, block.data(), block.size());
        m.fs->Close(h);
        if (last != int(block.size())) break;
    }
    ASSERT_LT(files, 1000);
    uint64_t h;
    ASSERT_EQ(m.fs->OpenFile("/more", kOpenCreate, &h), 0);
    EXPECT_EQ(m.fs->Write(h, 0, block.data(), block.size()), -ENOSPC);
    EXPECT_EQ(m.fs->Truncate(h, 1 << 20), -ENOSPC);
    m.fs->Close(h);
    m.Close();
    ASSERT_EQ(Fsck(image), "");
    Mounted again;
    ASSERT_EQ(again.Open(image), 0);
    for (int i = 0; i < files; ++i) ASSERT_TRUE(ReadAll(*again.fs, "/fill" + std::to_string(i)) == block) << i;
}

// ---- durability ----------------------------------------------------------------------------

namespace {

} // namespace

// The FAT and the directory entries wait for a write-out (close, sync). A write-out stopped
// after any one of its writes, as by a host killed in the middle of it, leaves an image in
// which no entry points at a free cluster: fsck.fat mends it without loss,
// every file synced before and left alone since is intact, a file replaced by rename is
// the old one or the new one, and a synced file grown since keeps its synced part.
TEST(FatDurability, AWriteOutStoppedAfterAnyWriteLosesNoSyncedFile) {
    NEED_TOOLS();
    for (const ImageKind& kind : kKinds) {
        SCOPED_TRACE("FAT" + std::to_string(kind.type));
        const std::string image = MakeImage(kind, "stopped.img");
        RecordingDevice device;
        device.bytes = FileBytes(image);
        std::unique_ptr<FileSystem> fs;
        std::string why;
        ASSERT_EQ(FileSystem::Open(&device, false, &fs, &why), 0) << why;
        const uint32_t cs = fs->layout().clusterSize;
        auto text = [&](char c, size_t clusters) { return std::string(clusters * cs + cs / 3, c); };
        // What was synced: a folder of files (more than one cluster of entries), a file to
        // be replaced by rename, files to shrink, to remove and to grow.
        ASSERT_EQ(fs->MakeDirectory("/folder"), 0);
        for (int i = 0; i < 12; ++i)
            ASSERT_EQ(WriteAll(*fs, "/folder/kept file number " + std::to_string(i) + ".txt", text(char('a' + i), 1)), 0);
        ASSERT_EQ(WriteAll(*fs, "/target.txt", text('o', 3)), 0);
        ASSERT_EQ(WriteAll(*fs, "/shrink.bin", text('s', 6)), 0);
        ASSERT_EQ(WriteAll(*fs, "/gone.bin", text('g', 4)), 0);
        ASSERT_EQ(WriteAll(*fs, "/grow.bin", text('w', 2)), 0);
        ASSERT_EQ(fs->Sync(), 0);
        // Every write from here on is cut in turn, whichever write-out it belongs to (a
        // rename may write out what is pending before it): nothing is flushed in between.
        const std::vector<uint8_t> start = device.bytes;
        device.recording = true;

        // Changes kept in memory: files stay open, so no close writes them out early.
        uint64_t fresh, grow, more;
        ASSERT_EQ(fs->OpenFile("/fresh.tmp", kOpenCreate | kOpenExclusive, &fresh), 0);
        ASSERT_EQ(fs->Write(fresh, 0, text('n', 2).data(), text('n', 2).size()), int(text('n', 2).size()));
        ASSERT_EQ(fs->Rename("/fresh.tmp", "/target.txt", false), 0);
        ASSERT_EQ(fs->TruncatePath("/shrink.bin", cs + 5), 0);
        ASSERT_EQ(fs->Unlink("/gone.bin"), 0);
        ASSERT_EQ(fs->OpenFile("/grow.bin", 0u, &grow), 0);
        ASSERT_EQ(fs->Write(grow, text('w', 2).size(), text('x', 3).data(), text('x', 3).size()), int(text('x', 3).size()));
        ASSERT_EQ(fs->MakeDirectory("/folder/new folder"), 0);
        ASSERT_EQ(fs->OpenFile("/folder/new folder/a new file with a long name", kOpenCreate | kOpenExclusive, &more),
                  0);
        ASSERT_EQ(fs->Write(more, 0, text('m', 4).data(), text('m', 4).size()), int(text('m', 4).size()));
        for (int i = 0; i < 12; ++i)
            ASSERT_EQ(fs->Rename("/folder/kept file number " + std::to_string(i) + ".txt",
                                 "/folder/renamed " + std::to_string(i), false), 0);
        ASSERT_EQ(fs->WriteBack(), 0);
        device.recording = false;
        ASSERT_GT(device.log.size(), 3u);
        for (size_t stop = 0; stop <= device.log.size(); ++stop) {
            SCOPED_TRACE("stopped after " + std::to_string(stop) + " of " + std::to_string(device.log.size()) + " writes");
            std::vector<uint8_t> bytes = start;
            for (size_t k = 0; k < stop; ++k)
                memcpy(bytes.data() + device.log[k].first, device.log[k].second.data(), device.log[k].second.size());
            const std::string copy = image + ".stopped";
            WriteFileBytes(copy, bytes);
            std::string out;
            Shell("fsck.fat -n " + Quote(copy), &out);
            // A renamed file may stand under both names for a moment (fsck.fat keeps one),
            // never under neither; no entry points at a free cluster.
            EXPECT_EQ(out.find("Contains a"), std::string::npos) << out;
            const int repaired = Shell("fsck.fat -a " + Quote(copy), &out);
            ASSERT_TRUE(repaired == 0 || repaired == 1) << out; // 1: errors found and mended
            Mounted after;
            ASSERT_EQ(after.Open(copy, true), 0) << after.why;
            for (int i = 0; i < 12; ++i) {
                const std::string before = ReadAll(*after.fs, "/folder/kept file number " + std::to_string(i) + ".txt");
                const std::string renamed = ReadAll(*after.fs, "/folder/renamed " + std::to_string(i));
                EXPECT_TRUE(before == text(char('a' + i), 1) || renamed == text(char('a' + i), 1)) << i;
            }
            const std::string target = ReadAll(*after.fs, "/target.txt");
            EXPECT_TRUE(target == text('o', 3) || target == text('n', 2)) << target.size() << " bytes";
            EXPECT_EQ(ReadAll(*after.fs, "/shrink.bin").substr(0, cs + 5), text('s', 6).substr(0, cs + 5));
            EXPECT_EQ(ReadAll(*after.fs, "/grow.bin").substr(0, text('w', 2).size()), text('w', 2));
            if (::testing::Test::HasFailure()) return;
        }
        fs->Close(fresh);
        fs->Close(grow);
        fs->Close(more);
        ASSERT_EQ(fs->Sync(), 0);
        WriteFileBytes(image, device.bytes);
        ASSERT_EQ(Fsck(image), "");
    }
}

// Files moved into another folder (over a file there, to a new name, from a folder over a file
// of the root), by a write-out cut after any one of its writes and then repaired as a drive's
// mount repairs it (the file system's own step, then fsck.fat -a): each target holds its old
// or its new content whole, each moved file exists once, and fsck.fat finds nothing left.
TEST(FatDurability, AMoveIntoAnotherFolderCutAnywhereIsRepairedWhole) {
    NEED_TOOLS();
    CheckMovesCutAnywhere([](const std::string& image, std::string* why) {
        const int fd = open(image.c_str(), O_RDWR);
        if (fd < 0) return -errno;
        struct stat st;
        fstat(fd, &st);
        DescriptorDevice cut(fd, uint64_t(st.st_size));
        const int r = FileSystem::FinishInterruptedMoves(&cut, why);
        close(fd);
        return r;
    });
}

// Folders moved, a long name within a folder and moves that cross, cut after any write and
// repaired as a drive's mount repairs them: each rename done or not, whole.
TEST(FatDurability, RenamesOfFoldersAndLongNamesCutAnywhereAreRepairedWhole) {
    NEED_TOOLS();
    CheckRenamesCutAnywhere([](const std::string& image, std::string* why) {
        const int fd = open(image.c_str(), O_RDWR);
        if (fd < 0) return -errno;
        struct stat st;
        fstat(fd, &st);
        DescriptorDevice cut(fd, uint64_t(st.st_size));
        const int r = FileSystem::FinishInterruptedMoves(&cut, why);
        close(fd);
        return r;
    });
}

// What the device fails reaches the caller that depends on it: a data write its writer, a
// write-out the sync (what it could not write stays pending and goes out with the next
// one), and a failed flush every later sync, since the device may have dropped writes that
// a later flush does not bring back.
TEST(FatDurability, DeviceErrorsReachEverySyncThatDependsOnThem) {
    NEED_TOOLS();
    const std::string image = MakeImage(kKinds[1], "errors.img");
    RecordingDevice device;
    device.bytes = FileBytes(image);
    std::unique_ptr<FileSystem> fs;
    std::string why;
    ASSERT_EQ(FileSystem::Open(&device, false, &fs, &why), 0) << why;
    const std::string data(3 * fs->layout().clusterSize + 100, 'd');
    uint64_t h;
    ASSERT_EQ(fs->OpenFile("/a file that waits.txt", kOpenCreate | kOpenExclusive, &h), 0);
    ASSERT_EQ(fs->Write(h, 0, data.data(), data.size()), int(data.size()));

    device.writeError = -ENOSPC;
    EXPECT_EQ(fs->Sync(), -ENOSPC);
    EXPECT_EQ(fs->Write(h, data.size(), data.data(), data.size()), -ENOSPC);
    EXPECT_EQ(fs->Close(h), -ENOSPC);
    device.writeError = 0;
    EXPECT_EQ(fs->Sync(), 0);
    const std::string synced = image + ".synced";
    WriteFileBytes(synced, device.bytes);
    EXPECT_EQ(Fsck(synced), "");
    {
        Mounted after;
        ASSERT_EQ(after.Open(synced, true), 0) << after.why;
        EXPECT_TRUE(ReadAll(*after.fs, "/a file that waits.txt") == data);
    }

    device.flushError = -EIO;
    EXPECT_EQ(fs->Sync(), -EIO);
    device.flushError = 0;
    EXPECT_EQ(fs->Sync(), -EIO);
    ASSERT_EQ(WriteAll(*fs, "/written after the failed flush", data), 0);
    EXPECT_EQ(fs->Sync(), -EIO);
}

// ---- writes behind and reads ahead ---------------------------------------------------------

namespace {

// One run of changes of every kind, with reads of what was just written between them.
void ChangeEverything(FileSystem& fs) {
    const uint32_t cs = fs.layout().clusterSize;
    auto text = [&](char c, size_t bytes) { return std::string(bytes, c); };
    ASSERT_EQ(fs.MakeDirectory("/folder"), 0);
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(WriteAll(fs, "/folder/file " + std::to_string(i), text(char('a' + i), cs * (i + 1) + 7)), 0);
    uint64_t h;
    ASSERT_EQ(fs.OpenFile("/big.bin", kOpenCreate | kOpenExclusive, &h), 0);
    // Neighbouring writes, one over the other before either is down, one past the largest
    // write behind, and a hole the file system fills.
    const std::string big = text('B', 20000), over = text('O', 3000), hole = text('H', 100);
    ASSERT_EQ(fs.Write(h, 0, big.data(), big.size()), int(big.size()));
    ASSERT_EQ(fs.Write(h, 1000, over.data(), over.size()), int(over.size()));
    ASSERT_EQ(fs.Write(h, 1500, over.data(), 10), 10);
    ASSERT_EQ(fs.Write(h, 60000, hole.data(), hole.size()), int(hole.size()));
    std::string seen(4000, '\0');
    ASSERT_EQ(fs.Read(h, 0, seen.data(), seen.size()), int(seen.size()));
    EXPECT_EQ(seen, text('B', 1000) + text('O', 3000));
    ASSERT_EQ(fs.Truncate(h, 9000), 0);
    ASSERT_EQ(fs.Write(h, 9000, big.data(), 5000), 5000);
    ASSERT_EQ(fs.Close(h), 0);
    ASSERT_EQ(fs.Rename("/folder/file 1", "/renamed", false), 0);
    ASSERT_EQ(fs.Unlink("/folder/file 2"), 0);
    ASSERT_EQ(WriteAll(fs, "/folder/file 3", text('r', cs / 2)), 0);
    ASSERT_EQ(fs.WriteBack(), 0);
    ASSERT_EQ(fs.Sync(), 0);
}

// The two runs stamp their folder entries with the clock of their own moment: equal but for
// the time and date fields of 32-byte entries (entries lie 32-byte aligned on the device).
bool SameButStamps(uint64_t at, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const uint64_t field = (at + i) % hv::fat::kEntrySize;
        const bool stamp = (field >= 13 && field <= 19) || (field >= 22 && field <= 25);
        if (a[i] != b[i] && !stamp) return false;
    }
    return true;
}

} // namespace

// File data that goes down behind the writer reaches the device as the same writes in the
// same order as without it, so whatever a kill at any moment leaves on the device is what it
// would have left without writes behind (see the stopped write-outs above), and the file
// system reads back what it wrote before any of it was down.
TEST(FatPipelinedDevice, TheDeviceSeesTheSameWritesInTheSameOrder) {
    NEED_TOOLS();
    for (const ImageKind& kind : kKinds) {
        SCOPED_TRACE("FAT" + std::to_string(kind.type));
        const std::string image = MakeImage(kind, "order.img");
        RecordingDevice direct, below;
        direct.bytes = below.bytes = FileBytes(image);
        direct.recording = below.recording = true;
        std::unique_ptr<FileSystem> fs;
        std::string why;
        ASSERT_EQ(FileSystem::Open(&direct, false, &fs, &why), 0) << why;
        ChangeEverything(*fs);
        fs.reset();
        {
            hv::fat::PipelinedDevice pipelined(&below, 3, 8192, 512);
            ASSERT_EQ(FileSystem::Open(&pipelined, false, &fs, &why), 0) << why;
            ChangeEverything(*fs);
            fs.reset();
        }
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(below.log.size(), direct.log.size());
        for (size_t i = 0; i < direct.log.size(); ++i) {
            EXPECT_EQ(below.log[i].first, direct.log[i].first) << "write " << i;
            EXPECT_TRUE(SameButStamps(below.log[i].first, below.log[i].second, direct.log[i].second)) << "write " << i;
        }
        EXPECT_TRUE(SameButStamps(0, below.bytes, direct.bytes));
        WriteFileBytes(image, below.bytes);
        EXPECT_EQ(Fsck(image), "");
    }
}

namespace {

// A device whose writes (while `gateWrites`) wait at a gate the test opens, and whose reads
// that start in [gatedReadsFrom, gatedReadsTo) take their bytes at once and answer only once
// the gate is open, as a slow transfer does.
struct GatedDevice : hv::fat::BlockDevice {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(1 << 20, 0);
    bool gateWrites = true;
    uint64_t gatedReadsFrom = UINT64_MAX;
    uint64_t gatedReadsTo = UINT64_MAX;
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    int gatedReads = 0; // begun
    int Read(uint64_t offset, void* data, size_t size) override {
        std::unique_lock<std::mutex> guard(lock);
        memcpy(data, bytes.data() + offset, size);
        if (offset >= gatedReadsFrom && offset < gatedReadsTo) {
            ++gatedReads;
            opened.notify_all();
            opened.wait(guard, [this] { return open; });
        }
        return 0;
    }
    int Write(uint64_t offset, const void* data, size_t size) override {
        std::unique_lock<std::mutex> guard(lock);
        opened.wait(guard, [this] { return open || !gateWrites; });
        memcpy(bytes.data() + offset, data, size);
        opened.notify_all();
        return 0;
    }
    int Flush() override { return 0; }
    uint64_t Size() const override { return bytes.size(); }
    void Open() {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        opened.notify_all();
    }
};

} // namespace

// Writes are answered before they are down, at most `most` of them wait, and a read of their
// bytes waits for them and sees them; a read elsewhere does not wait.
TEST(FatPipelinedDevice, AtMostSoManyWaitAndAReadOfTheirBytesSeesThem) {
    GatedDevice gate;
    hv::fat::PipelinedDevice behind(&gate, 2, 4096);
    ASSERT_EQ(gate.gatedReadsFrom, UINT64_MAX);
    const std::string a(4096, 'a'), b(4096, 'b');
    ASSERT_EQ(behind.WriteBehind(0, a.data(), a.size()), 0);
    ASSERT_EQ(behind.WriteBehind(8192, b.data(), b.size()), 0); // both answered, nothing down
    std::atomic<bool> thirdDone{false}, readDone{false};
    std::thread third([&] {
        EXPECT_EQ(behind.WriteBehind(16384, a.data(), a.size()), 0);
        thirdDone = true;
    });
    std::string seen(100, '\0');
    std::thread reader([&] {
        EXPECT_EQ(behind.Read(8192 + 50, seen.data(), seen.size()), 0);
        readDone = true;
    });
    std::string elsewhere(10, 'x');
    EXPECT_EQ(behind.Read(500000, elsewhere.data(), elsewhere.size()), 0); // waits for nothing
    EXPECT_EQ(elsewhere, std::string(10, '\0'));
    usleep(100 * 1000);
    EXPECT_FALSE(thirdDone) << "a third write was taken while two waited";
    EXPECT_FALSE(readDone) << "a read of bytes still waiting to go down did not wait for them";
    gate.Open();
    third.join();
    reader.join();
    EXPECT_EQ(seen, std::string(100, 'b'));
    EXPECT_EQ(behind.Settle(), 0);
    EXPECT_EQ(memcmp(gate.bytes.data() + 16384, a.data(), a.size()), 0);
    EXPECT_EQ(behind.WriteBehind(gate.bytes.size() - 10, a.data(), 100), -EIO); // never past the device
}

// Reads in order are read ahead, and a read of what was read ahead gets what was written
// there since: whether the read ahead was under way, done, or queued behind the write, and
// whether the write went behind or down at once.
TEST(FatPipelinedDevice, AReadAheadNeverHandsBackBytesWrittenSinceItWasRead) {
    GatedDevice gate;
    memset(gate.bytes.data(), 'a', gate.bytes.size());
    gate.Open(); // writes go down; reads of the stretch under test wait while the gate is shut
    hv::fat::PipelinedDevice pipelined(&gate, 3, 4096, 1024);
    std::string seen(4096, '\0');
    const std::string b(100, 'b'), c(100, 'c');
    // Done: read ahead, then written behind.
    ASSERT_EQ(pipelined.Read(0, seen.data(), 4096), 0);
    ASSERT_EQ(pipelined.Read(4096, seen.data(), 4096), 0); // in order: 8192 on is read ahead
    ASSERT_EQ(pipelined.Settle(), 0);
    ASSERT_EQ(pipelined.WriteBehind(9000, b.data(), b.size()), 0);
    ASSERT_EQ(pipelined.Read(8192, seen.data(), 4096), 0);
    EXPECT_EQ(seen.substr(808, 100), b);
    EXPECT_EQ(seen.substr(0, 808), std::string(808, 'a'));
    // Done, then written down at once (a write past the largest write behind).
    ASSERT_EQ(pipelined.Settle(), 0); // 12288 on is read ahead
    const std::string large(5000, 'L');
    ASSERT_EQ(pipelined.WriteBehind(12288 + 10, large.data(), large.size()), 0);
    ASSERT_EQ(pipelined.Read(12288, seen.data(), 4096), 0);
    EXPECT_EQ(seen.substr(10, 4086), large.substr(0, 4086));
    // Under way when written: the write waits behind it, and what it read is not handed back.
    ASSERT_EQ(pipelined.Settle(), 0);
    {
        std::lock_guard<std::mutex> guard(gate.lock);
        gate.open = false;
        gate.gateWrites = false;
        gate.gatedReadsFrom = 65536;
        gate.gatedReadsTo = 65536 + 1;
    }
    ASSERT_EQ(pipelined.Read(57344, seen.data(), 4096), 0);
    ASSERT_EQ(pipelined.Read(61440, seen.data(), 4096), 0); // 65536 on is read ahead, its read at the gate
    {
        std::unique_lock<std::mutex> guard(gate.lock);
        gate.opened.wait(guard, [&] { return gate.gatedReads > 0; });
    }
    ASSERT_EQ(pipelined.WriteBehind(65536 + 4000, c.data(), c.size()), 0);
    {
        // Down while the read ahead that took the old bytes is still under way.
        std::unique_lock<std::mutex> guard(gate.lock);
        gate.opened.wait(guard, [&] { return memcmp(gate.bytes.data() + 65536 + 4000, c.data(), c.size()) == 0; });
    }
    gate.Open();
    ASSERT_EQ(pipelined.Read(65536, seen.data(), 4096), 0);
    EXPECT_EQ(seen.substr(4000, 96), c.substr(0, 96));
    ASSERT_EQ(pipelined.Settle(), 0);
    EXPECT_EQ(memcmp(gate.bytes.data() + 69536, c.data(), c.size()), 0);
}

// A file write that failed after it was answered (a full disk under the container) is its
// writer's to hear of: its next write, close and fsync answer it until the failed bytes are
// written again. Readers' reads, closes and fsyncs succeed meanwhile (also those of that
// very file), a close fails for another handle only when its own changes could not be
// written out, and once the device takes writes again a new file is written, fsynced and
// read back.
TEST(FatPipelinedDevice, AFailedWriteIsAnsweredToItsWriterAloneUntilWrittenAgain) {
    NEED_TOOLS();
    const std::string image = MakeImage(kKinds[1], "behind-errors.img"); // FAT16: the root folder lies before the data
    RecordingDevice device;
    device.bytes = FileBytes(image);
    hv::fat::PipelinedDevice behind(&device, 2, 65536);
    std::unique_ptr<FileSystem> fs;
    std::string why;
    ASSERT_EQ(FileSystem::Open(&behind, false, &fs, &why), 0) << why;
    const std::string data(3 * fs->layout().clusterSize + 100, 'd'), kept(5000, 'k'), later(7000, 'l');
    ASSERT_EQ(WriteAll(*fs, "/kept.txt", kept), 0);
    ASSERT_EQ(fs->Sync(), 0);
    uint64_t writer, reader;
    ASSERT_EQ(fs->OpenFile("/lost on the way.txt", kOpenCreate | kOpenExclusive, &writer), 0);
    ASSERT_EQ(fs->OpenFile("/kept.txt", 0u, &reader), 0);

    device.failFrom = fs->layout().dataOffset; // file data fails, the FAT and the root folder do not
    device.writeError = -ENOSPC;
    EXPECT_EQ(fs->Write(writer, 0, data.data(), data.size()), int(data.size())); // answered before it failed
    EXPECT_EQ(fs->Sync(writer), -ENOSPC);
    EXPECT_EQ(fs->Write(writer, data.size(), data.data(), 10), -ENOSPC);
    EXPECT_EQ(fs->Flush(writer), -ENOSPC);
    std::string seen(kept.size(), '\0');
    EXPECT_EQ(fs->Read(reader, 0, seen.data(), seen.size()), int(kept.size()));
    EXPECT_EQ(seen, kept);
    EXPECT_EQ(fs->Sync(reader), 0);
    EXPECT_EQ(fs->Flush(reader), 0);
    EXPECT_EQ(fs->Close(reader), 0);
    EXPECT_EQ(ReadAll(*fs, "/kept.txt"), kept);
    // Also a reader of the very file that lost its data closes well: the failure is its
    // writer's.
    ASSERT_EQ(fs->OpenFile("/lost on the way.txt", 0u, &reader), 0);
    EXPECT_EQ(fs->Read(reader, 0, seen.data(), 100), 100);
    EXPECT_EQ(fs->Sync(reader), 0);
    EXPECT_EQ(fs->Close(reader), 0);
    EXPECT_EQ(fs->Sync(), 0); // the file system itself is sound and durable

    // Space again: the failed bytes still fail their writer until written again; a new file
    // goes down whole.
    device.writeError = 0;
    EXPECT_EQ(fs->Sync(writer), -ENOSPC);
    uint64_t fresh;
    ASSERT_EQ(fs->OpenFile("/written after it", kOpenCreate | kOpenExclusive, &fresh), 0);
    EXPECT_EQ(fs->Write(fresh, 0, later.data(), later.size()), int(later.size()));
    EXPECT_EQ(fs->Sync(fresh), 0);
    EXPECT_EQ(fs->Close(fresh), 0);
    EXPECT_EQ(fs->Write(writer, 0, data.data(), data.size()), int(data.size()));
    EXPECT_EQ(fs->Sync(writer), 0);
    EXPECT_EQ(fs->Close(writer), 0);
    EXPECT_EQ(behind.Flush(), 0);

    // The FAT and the folders fail too: only a file with changes of its own hears of it.
    device.failFrom = 0;
    device.writeError = -ENOSPC;
    uint64_t made;
    ASSERT_EQ(fs->OpenFile("/made while full", kOpenCreate | kOpenExclusive, &made), 0);
    ASSERT_EQ(fs->OpenFile("/kept.txt", 0u, &reader), 0);
    EXPECT_EQ(fs->Flush(made), -ENOSPC);
    EXPECT_EQ(fs->Close(reader), 0);
    device.writeError = 0;
    EXPECT_EQ(fs->Close(made), 0);
    EXPECT_EQ(fs->Sync(), 0);
    fs.reset();

    const std::string after = image + ".after";
    WriteFileBytes(after, device.bytes);
    EXPECT_EQ(Fsck(after), "");
    Mounted m;
    ASSERT_EQ(m.Open(after, true), 0) << m.why;
    EXPECT_TRUE(ReadAll(*m.fs, "/lost on the way.txt") == data);
    EXPECT_TRUE(ReadAll(*m.fs, "/written after it") == later);
    EXPECT_TRUE(ReadAll(*m.fs, "/kept.txt") == kept);
    EXPECT_EQ(ReadAll(*m.fs, "/made while full"), "");
}

// ---- hostile images -----------------------------------------------------------------------

namespace {

// Visits every folder and file it can reach (bounded), reads them, and tries changes.
void Exercise(FileSystem& fs, std::mt19937& rng) {
    std::vector<std::string> queue{"/"};
    size_t visited = 0;
    while (!queue.empty() && visited < 200) {
        const std::string dir = queue.back();
        queue.pop_back();
        ++visited;
        std::vector<DirectoryItem> items;
        if (fs.List(dir, &items) != 0) continue;
        for (const auto& i : items) {
            const std::string path = (dir == "/" ? "" : dir) + "/" + i.name;
            if (path.size() > 2000) continue;
            Attributes a;
            fs.Stat(path, &a);
            if (i.attributes.directory) {
                queue.push_back(path);
            } else {
                ReadAll(fs, path);
                if (rng() % 4 == 0) WriteAll(fs, path, std::string(rng() % 5000, 'w'));
                if (rng() % 8 == 0) fs.TruncatePath(path, rng() % 9000);
                if (rng() % 8 == 0) fs.Rename(path, "/renamed" + std::to_string(rng() % 4), false);
                if (rng() % 8 == 0) fs.Unlink(path);
            }
        }
        if (rng() % 4 == 0) fs.MakeDirectory((dir == "/" ? "" : dir) + "/new" + std::to_string(rng() % 3));
        if (rng() % 4 == 0) WriteAll(fs, (dir == "/" ? "" : dir) + "/fresh file " + std::to_string(rng() % 3), "x");
        if (dir != "/" && rng() % 8 == 0) fs.RemoveDirectory(dir);
    }
    fs.Sync();
}

// A small image with a few folders, files and long names, made by mtools.
std::vector<uint8_t> Seed(const ImageKind& kind) {
    const std::string image = MakeImage(kind, "seed.img");
    Mounted m;
    EXPECT_EQ(m.Open(image), 0);
    m.fs->MakeDirectory("/one");
    m.fs->MakeDirectory("/one/two");
    WriteAll(*m.fs, "/one/two/a file with a long name.txt", std::string(5000, 'a'));
    WriteAll(*m.fs, "/one/B.TXT", std::string(700, 'b'));
    WriteAll(*m.fs, "/root file", std::string(20000, 'r'));
    m.Close();
    return FileBytes(image);
}

} // namespace

// Each damage a FAT reader must not trust: the file system opens read-only (or not at all),
// answers every call, and changes nothing.
TEST(FatHostile, DamagedImagesAreServedReadOnlyOrRefused) {
    NEED_TOOLS();
    const ImageKind& kind = kKinds[1];
    const std::vector<uint8_t> seed = Seed(kind);
    hv::fat::Layout layout;
    ASSERT_EQ(hv::fat::ParseBootSector(seed.data(), seed.size(), seed.size(), &layout), "");
    // Where things are in the seed: the root's entries and the FAT.
    auto fatAt = [&](uint32_t cluster) { return size_t(layout.fatOffset) + cluster * 2; };
    auto rootEntry = [&](const char* shortName) -> size_t {
        for (size_t at = size_t(layout.rootOffset); at < layout.dataOffset; at += 32)
            if (memcmp(seed.data() + at, shortName, 11) == 0) return at;
        return 0;
    };
    const size_t rootFile = rootEntry("ROOTFI~1   ");
    const size_t one = rootEntry("ONE        ");
    ASSERT_NE(rootFile, 0u);
    ASSERT_NE(one, 0u);
    const uint32_t fileCluster = seed[rootFile + 26] | seed[rootFile + 27] << 8;
    const uint32_t oneCluster = seed[one + 26] | seed[one + 27] << 8;
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"a chain that loops", [&](auto& b) { b[fatAt(fileCluster + 2)] = uint8_t(fileCluster); b[fatAt(fileCluster + 2) + 1] = uint8_t(fileCluster >> 8); }, false},
        {"a cluster out of range", [&](auto& b) { b[fatAt(fileCluster)] = 0xF0; b[fatAt(fileCluster) + 1] = 0xFF; }, false},
        {"two files share clusters", [&](auto& b) { b[one + 26] = uint8_t(fileCluster); b[one + 27] = uint8_t(fileCluster >> 8); }, false},
        {"a folder inside itself", [&](auto& b) {
             // "one"'s "two" entry points back at "one".
             const size_t dirAt = size_t(layout.ClusterOffset(oneCluster));
             for (size_t at = dirAt; at < dirAt + layout.clusterSize; at += 32)
                 if (memcmp(b.data() + at, "TWO        ", 11) == 0) {
                     b[at + 26] = uint8_t(oneCluster);
                     b[at + 27] = uint8_t(oneCluster >> 8);
                 }
         }, false},
        {"a size its chain cannot hold", [&](auto& b) { b[rootFile + 31] = 0x7F; }, false},
        {"a chain ending on a free cluster", [&](auto& b) { b[fatAt(fileCluster + 1)] = 0; b[fatAt(fileCluster + 1) + 1] = 0; }, false},
        {"no boot signature", [&](auto& b) { b[510] = 0; }, true},
        {"a FAT smaller than its clusters", [&](auto& b) { b[22] = 1; b[23] = 0; }, true},
        {"a file system larger than its device", [&](auto& b) { b[19] = 0; b[20] = 0; b[32] = 0xFF; b[33] = 0xFF; b[34] = 0xFF; b[35] = 0; }, true},
        {"zero sectors per cluster", [&](auto& b) { b[13] = 0; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> damaged = seed;
        c.damage(damaged);
        MemoryDevice device;
        device.base = &damaged;
        std::unique_ptr<FileSystem> fs;
        std::string why;
        const int r = FileSystem::Open(&device, false, &fs, &why);
        if (c.refused) {
            EXPECT_LT(r, 0);
            continue;
        }
        ASSERT_EQ(r, 0) << why;
        EXPECT_TRUE(fs->ReadOnly());
        EXPECT_NE(why, "");
        std::mt19937 rng(7);
        Exercise(*fs, rng);
        EXPECT_EQ(fs->MakeDirectory("/x"), -EROFS);
        EXPECT_TRUE(device.changed.empty()) << "a read-only file system changed its image";
        EXPECT_EQ(device.outside, 0);
    }
}

// Random damage to the boot sector, the FATs and the folders of small images: every image
// is refused, served read-only or served, and nothing reads or writes outside it.
// HV_FAT_FUZZ sets the number of images per type.
TEST(FatHostile, FuzzedImagesNeverCrashHangOrWriteOutside) {
    NEED_TOOLS();
    const uint64_t perKind = EnvNumber("HV_FAT_FUZZ", 300);
    uint64_t refused = 0, readOnly = 0, writable = 0;
    for (const ImageKind& kind : kKinds) {
        std::vector<uint8_t> image = Seed(kind);
        const std::vector<uint8_t>& seed = image;
        hv::fat::Layout layout;
        ASSERT_EQ(hv::fat::ParseBootSector(seed.data(), seed.size(), seed.size(), &layout), "");
        // The metadata and the first clusters (the folders and small files live there).
        const size_t span = std::min<size_t>(seed.size(), size_t(layout.dataOffset) + 16 * layout.clusterSize);
        std::mt19937 rng(uint32_t(kind.type) * 1000 + 3);
        for (uint64_t i = 0; i < perKind; ++i) {
            const int flips = 1 + int(rng() % 24);
            std::vector<std::pair<size_t, uint8_t>> undo;
            for (int k = 0; k < flips; ++k) {
                // Half the damage lands in the boot sector and the FAT's first sector.
                const size_t at = rng() % 2 ? (rng() % 2 ? rng() % 512 : size_t(layout.fatOffset) + rng() % 512)
                                            : rng() % span;
                undo.emplace_back(at, image[at]);
                image[at] = rng() % 3 ? uint8_t(rng()) : uint8_t(image[at] ^ (1u << (rng() % 8)));
            }
            MemoryDevice device;
            device.base = &image;
            struct Restore {
                std::vector<uint8_t>& image;
                std::vector<std::pair<size_t, uint8_t>>& undo;
                ~Restore() {
                    for (auto it = undo.rbegin(); it != undo.rend(); ++it) image[it->first] = it->second;
                }
            } restore{image, undo};
            std::unique_ptr<FileSystem> fs;
            std::string why;
            if (FileSystem::Open(&device, false, &fs, &why) != 0) {
                ++refused;
                continue;
            }
            fs->ReadOnly() ? ++readOnly : ++writable;
            Exercise(*fs, rng);
            ASSERT_EQ(device.outside, 0) << "image " << i << " of FAT" << kind.type;
        }
    }
    printf("fuzzed images: %llu refused, %llu read-only, %llu writable\n", (unsigned long long)refused,
           (unsigned long long)readOnly, (unsigned long long)writable);
}
