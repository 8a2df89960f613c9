// The order in which the file system hands its writes to the device. A machine may stop
// after any write the device took since the last flush (the rest never reached it, as with
// a cut), so every prefix of those writes must leave a sound file system: no chain that runs
// into a free cluster, no entry naming a free cluster, a chain never shorter than its file,
// and whichever FAT copy a reader takes, it is sound. Harmless leftovers are allowed: a
// cluster nobody uses yet (or any more), a chain longer than its file, the free-cluster hint,
// and for a moment the first parts of a long name without their entry (fsck.fat drops them).
// A rename whose two names lie in different writes stands under both, its new entry marked,
// until its old name goes: such a prefix must be sound once the repair's first step
// (FinishInterruptedMoves) has finished the rename. Each prefix is checked in-process, on
// every FAT copy, and by fsck.fat -n.
#include "platform/fat/tests/fat_model.h"
#include "platform/testing/fat_check.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace fat_testing;
using hv::fat::BlockDevice;
using hv::fat::Layout;

namespace {

// An image in memory that keeps every write since the last flush, and hands each such
// stretch of writes, with the image as it was at that flush, to `check` when the next
// flush comes.
struct PrefixDevice : BlockDevice {
    struct Written {
        uint64_t offset;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> flushed; // the image at the last flush
    std::vector<Written> writes;    // since then
    std::function<void(const std::vector<uint8_t>&, const std::vector<Written>&)> check;

    int Read(uint64_t offset, void* data, size_t size) override {
        if (offset > bytes.size() || size > bytes.size() - offset) return -EIO;
        memcpy(data, bytes.data() + offset, size);
        return 0;
    }
    int Write(uint64_t offset, const void* data, size_t size) override {
        if (offset > bytes.size() || size > bytes.size() - offset) return -EIO;
        const auto* p = static_cast<const uint8_t*>(data);
        writes.push_back({offset, std::vector<uint8_t>(p, p + size)});
        memcpy(bytes.data() + offset, p, size);
        return 0;
    }
    int Flush() override {
        if (!writes.empty() && check) check(flushed, writes);
        flushed = bytes;
        writes.clear();
        return 0;
    }
    uint64_t Size() const override { return bytes.size(); }
};

// What a FAT reader that trusts FAT copy `copy` finds wrong in an image: a chain that runs
// into a free or bad cluster or out of the volume, a cluster in two chains, a file larger
// than its chain, a folder without clusters. Lost clusters are not looked for.
std::vector<std::string> Problems(const std::vector<uint8_t>& image, uint32_t copy) {
    std::vector<std::string> problems;
    Layout l;
    const std::string why = hv::fat::ParseBootSector(image.data(), 512, image.size(), &l);
    if (!why.empty()) return {"boot sector: " + why};
    const uint8_t* fat = image.data() + l.fatOffset + uint64_t(copy) * l.sectorsPerFat * l.bytesPerSector;
    std::vector<std::string> owner(size_t(l.clusterCount) + 2);
    // Claims the chain from `first` for `name`; its clusters in order.
    auto claim = [&](uint32_t first, const std::string& name) {
        std::vector<uint32_t> chain;
        for (uint32_t c = first;;) {
            if (c < 2 || c > l.clusterCount + 1) {
                problems.push_back(name + ": its chain leaves the volume at " + std::to_string(c));
                break;
            }
            if (!owner[c].empty()) {
                problems.push_back(name + ": cluster " + std::to_string(c) + " is " + owner[c] + "'s too");
                break;
            }
            const uint32_t next = hv::fat::FatEntryAt(fat, l.type, c);
            if (next == 0 || next == l.EndMark() - 1) {
                problems.push_back(name + ": its chain runs into " + (next ? "bad" : "free") + " cluster " +
                                   std::to_string(c));
                break;
            }
            owner[c] = name;
            chain.push_back(c);
            if (next >= l.EndMark()) break;
            c = next;
        }
        return chain;
    };
    std::function<void(const std::vector<uint8_t>&, const std::string&, int)> walk =
        [&](const std::vector<uint8_t>& folder, const std::string& path, int depth) {
            for (size_t at = 0; at + 32 <= folder.size(); at += 32) {
                const uint8_t* e = folder.data() + at;
                if (e[0] == 0) break;
                const uint8_t attr = e[11];
                if (e[0] == hv::fat::kDeletedEntry || (attr & 0x3F) == hv::fat::kAttrLongName) continue;
                if ((attr & hv::fat::kAttrVolume) && !(attr & hv::fat::kAttrDirectory)) continue;
                if (e[0] == '.' && (e[1] == ' ' || e[1] == '.')) continue;
                std::string name(reinterpret_cast<const char*>(e), 11);
                name = path + "/" + name.substr(0, name.find_last_not_of(' ') + 1);
                const uint32_t first = hv::fat::EntryCluster(e, l.type);
                const uint32_t size = uint32_t(e[28]) | uint32_t(e[29]) << 8 | uint32_t(e[30]) << 16 | uint32_t(e[31]) << 24;
                if (attr & hv::fat::kAttrDirectory) {
                    if (first == 0 || depth > 16) {
                        problems.push_back(name + ": a folder without clusters of its own");
                        continue;
                    }
                    std::vector<uint8_t> inner;
                    for (uint32_t c : claim(first, name))
                        inner.insert(inner.end(), image.begin() + int64_t(l.ClusterOffset(c)),
                                     image.begin() + int64_t(l.ClusterOffset(c) + l.clusterSize));
                    walk(inner, name, depth + 1);
                } else if (first == 0) {
                    if (size) problems.push_back(name + ": " + std::to_string(size) + " bytes and no cluster");
                } else if (const size_t n = claim(first, name).size(); uint64_t(n) * l.clusterSize < size) {
                    problems.push_back(name + ": " + std::to_string(size) + " bytes in a chain of " + std::to_string(n) +
                                       " clusters");
                }
            }
        };
    std::vector<uint8_t> root;
    if (l.type == 32) {
        for (uint32_t c : claim(l.rootCluster, "the root"))
            root.insert(root.end(), image.begin() + int64_t(l.ClusterOffset(c)),
                        image.begin() + int64_t(l.ClusterOffset(c) + l.clusterSize));
    } else {
        root.assign(image.begin() + int64_t(l.rootOffset), image.begin() + int64_t(l.rootOffset + l.rootEntries * 32));
    }
    walk(root, "", 0);
    return problems;
}

struct Kind {
    int type;
    const char* options;
    int kib;
};
// One-sector clusters: chains cross FAT sectors soon, so that what one write-out changes
// lies in several of them.
const Kind kWriteOutKinds[] = {{12, "-F 12 -s 1", 1800}, {16, "-F 16 -s 1", 2200}, {32, "-F 32 -s 1", 34000}};

// Runs `work` on a fresh image of each kind and checks every prefix of the writes between
// any two flushes.
void CheckEveryPrefix(const std::function<void(FileSystem&, uint32_t clusterSize)>& work) {
    const bool fsck = Have("fsck.fat");
    for (const Kind& kind : kWriteOutKinds) {
        SCOPED_TRACE("FAT" + std::to_string(kind.type));
        const std::string dir = hv::testing::MakeTempDir("prefix");
        const std::string image = dir + "/fresh.img", copy = dir + "/prefix.img";
        std::string out;
        EXPECT_EQ(Shell(std::string("mkfs.fat ") + kind.options + " -C " + Quote(image) + " " + std::to_string(kind.kib), &out), 0)
            << out;
        PrefixDevice device;
        {
            std::ifstream in(image, std::ios::binary);
            device.bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        if (device.bytes.empty()) return;
        device.flushed = device.bytes;
        int stretch = 0;
        device.check = [&](const std::vector<uint8_t>& from, const std::vector<PrefixDevice::Written>& writes) {
            ++stretch;
            std::vector<uint8_t> bytes = from;
            const int fd = open(copy.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
            for (size_t k = 0; k <= writes.size(); ++k) {
                if (k > 0) {
                    const auto& w = writes[k - 1];
                    memcpy(bytes.data() + w.offset, w.bytes.data(), w.bytes.size());
                    ASSERT_EQ(pwrite(fd, w.bytes.data(), w.bytes.size(), off_t(w.offset)), ssize_t(w.bytes.size()));
                }
                const std::string where = "stretch " + std::to_string(stretch) + ", stopped after " + std::to_string(k) +
                                          " of " + std::to_string(writes.size()) + " writes";
                auto unsound = [&](const std::vector<uint8_t>& prefix, const std::string& file) {
                    std::vector<std::string> found;
                    for (uint32_t c = 0; c < 2; ++c) // mkfs.fat makes two copies
                        for (const std::string& p : Problems(prefix, c))
                            found.push_back("FAT copy " + std::to_string(c + 1) + ": " + p);
                    if (fsck)
                        if (const std::string complaints = hv::testing::FatCheckComplaints(file); !complaints.empty())
                            found.push_back(complaints);
                    return found;
                };
                std::vector<std::string> found = unsound(bytes, copy);
                if (!found.empty()) {
                    // A rename in flight (its new entry marked) stands under both names until
                    // the repair's first step finishes it: that step alone must leave it sound.
                    RecordingDevice mended;
                    mended.bytes = bytes;
                    std::string why;
                    if (FileSystem::FinishInterruptedMoves(&mended, &why) == 0) {
                        WriteFileBytes(copy + ".mended", mended.bytes);
                        if (unsound(mended.bytes, copy + ".mended").empty()) found.clear();
                    }
                }
                for (const std::string& p : found) ADD_FAILURE() << where << ", " << p;
                if (::testing::Test::HasFailure()) break;
            }
            close(fd);
        };
        std::unique_ptr<FileSystem> fs;
        std::string why;
        EXPECT_EQ(FileSystem::Open(&device, false, &fs, &why), 0) << why;
        if (!fs || fs->ReadOnly()) return;
        work(*fs, fs->layout().clusterSize);
        EXPECT_EQ(fs->Sync(), 0);
        fs.reset();
        EXPECT_GT(stretch, 1) << "the work wrote nothing between two flushes";
        if (::testing::Test::HasFailure()) return;
    }
}

#define NEED_MKFS()                                                                                        \
    do {                                                                                                   \
        if (!Have("mkfs.fat")) GTEST_SKIP() << "needs mkfs.fat (dosfstools) to make the images";           \
    } while (0)
#define SAY_IF_NO_FSCK()                                                                                   \
    do {                                                                                                   \
        if (!Have("fsck.fat")) GTEST_SKIP() << "fsck.fat missing: every prefix was checked in-process only"; \
    } while (0)

void Put(FileSystem& fs, const std::string& path, uint64_t offset, size_t size, char fill) {
    uint64_t h;
    ASSERT_EQ(fs.OpenFile(path, kOpenCreate, &h), 0) << path;
    const std::string data(size, fill);
    ASSERT_EQ(fs.Write(h, offset, data.data(), data.size()), int(data.size())) << path;
    ASSERT_EQ(fs.Close(h), 0) << path;
}

} // namespace

// A file of one cluster with a large one right after it: its next cluster lies past the
// other file, in a FAT sector of its own, which must be taken before the first sector links
// to it.
TEST(FatWriteOut, AnAppendFarAwayTakesTheClusterBeforeLinkingIt) {
    NEED_MKFS();
    CheckEveryPrefix([](FileSystem& fs, uint32_t cs) {
        Put(fs, "/A.BIN", 0, cs, 'a');
        Put(fs, "/B.BIN", 0, 600 * size_t(cs), 'b');
        ASSERT_EQ(fs.Sync(), 0);
        Put(fs, "/A.BIN", cs, 3 * size_t(cs), 'c');
        ASSERT_EQ(fs.Sync(), 0);
        // A new file, its entry only after its data and its chain.
        Put(fs, "/a new file with a long name.txt", 0, 5 * size_t(cs) + 7, 'n');
    });
    SAY_IF_NO_FSCK();
}

// Files with long names fill a folder that grows by a cluster again and again, its new
// clusters past the files' data, so that some names span two clusters far apart.
TEST(FatWriteOut, AFolderThatGrowsAndEmptiesIsSoundAtEveryStep) {
    NEED_MKFS();
    CheckEveryPrefix([](FileSystem& fs, uint32_t cs) {
        ASSERT_EQ(fs.MakeDirectory("/folder"), 0);
        ASSERT_EQ(fs.Sync(), 0);
        for (int i = 0; i < 24; ++i) {
            Put(fs, "/folder/a file with a long name number " + std::to_string(i), 0, 9 * size_t(cs), char('a' + i));
            if (i % 8 == 7) {
                ASSERT_EQ(fs.Sync(), 0);
            }
        }
        ASSERT_EQ(fs.MakeDirectory("/folder/inner"), 0);
        Put(fs, "/folder/inner/x", 0, 3, 'x');
        ASSERT_EQ(fs.Sync(), 0);
        // And emptied again, long names that span two clusters among them.
        for (int i = 0; i < 24; ++i)
            ASSERT_EQ(fs.Unlink("/folder/a file with a long name number " + std::to_string(i)), 0);
    });
    SAY_IF_NO_FSCK();
}

// A file cut short whose tail lies in a FAT sector before its head (its chain wrapped
// round the end of a full volume), so that freeing the tail first would leave the head
// linked to a free cluster; then one cut short and grown again before a write-out (its
// freed clusters not yet free on the device), then emptied and refilled.
TEST(FatWriteOut, ATruncateCutsTheChainBeforeFreeingItsTail) {
    NEED_MKFS();
    CheckEveryPrefix([](FileSystem& fs, uint32_t cs) {
        Put(fs, "/F.BIN", 0, 800 * size_t(cs), 'f');
        Put(fs, "/T.BIN", 0, cs, 't');
        hv::fat::SpaceInfo space;
        ASSERT_EQ(fs.Space(&space), 0);
        Put(fs, "/FULL.BIN", 0, size_t(space.freeClusters) * cs, 'x');
        ASSERT_EQ(fs.Unlink("/F.BIN"), 0);
        ASSERT_EQ(fs.Sync(), 0);
        Put(fs, "/T.BIN", cs, 100 * size_t(cs), 'u');
        ASSERT_EQ(fs.Sync(), 0);
        ASSERT_EQ(fs.TruncatePath("/T.BIN", 5), 0);
        ASSERT_EQ(fs.Sync(), 0);
        ASSERT_EQ(fs.TruncatePath("/T.BIN", 3), 0);
        Put(fs, "/T.BIN", 3, 200 * size_t(cs), 'v');
        ASSERT_EQ(fs.Sync(), 0);
        ASSERT_EQ(fs.TruncatePath("/T.BIN", 0), 0);
        ASSERT_EQ(fs.Unlink("/FULL.BIN"), 0);
        Put(fs, "/T.BIN", 0, 140 * size_t(cs), 'w');
        ASSERT_EQ(fs.Sync(), 0);
        // Cut short and grown again before a write-out: its tail is replaced by a longer one,
        // then by a shorter one; the entry on the device never has more bytes than its chain.
        for (const size_t clusters : {400, 100}) {
            ASSERT_EQ(fs.TruncatePath("/T.BIN", 2 * cs), 0);
            Put(fs, "/T.BIN", 2 * cs, (clusters - 2) * cs, 'y');
            ASSERT_EQ(fs.Sync(), 0);
        }
    });
    SAY_IF_NO_FSCK();
}

// Names that change within a folder, a file replaced by rename, a folder moved.
TEST(FatWriteOut, RenamesKeepEveryPrefixSound) {
    NEED_MKFS();
    CheckEveryPrefix([](FileSystem& fs, uint32_t cs) {
        ASSERT_EQ(fs.MakeDirectory("/sub"), 0);
        ASSERT_EQ(fs.MakeDirectory("/other"), 0);
        Put(fs, "/R1.TXT", 0, 4 * size_t(cs), '1');
        Put(fs, "/replaced.txt", 0, 3 * size_t(cs), 'o');
        Put(fs, "/sub/inner.txt", 0, 2 * size_t(cs), 'i');
        ASSERT_EQ(fs.Sync(), 0);
        ASSERT_EQ(fs.Rename("/R1.TXT", "/R2.TXT", false), 0);
        Put(fs, "/new.tmp", 0, 5 * size_t(cs), 'n');
        ASSERT_EQ(fs.Rename("/new.tmp", "/replaced.txt", false), 0);
        ASSERT_EQ(fs.Sync(), 0);
        ASSERT_EQ(fs.Rename("/sub", "/other/sub", false), 0);
    });
    SAY_IF_NO_FSCK();
}

// Files and folders removed: no entry stays behind that names a cluster freed before it.
TEST(FatWriteOut, ADeleteRemovesTheEntryBeforeFreeingTheChain) {
    NEED_MKFS();
    CheckEveryPrefix([](FileSystem& fs, uint32_t cs) {
        ASSERT_EQ(fs.MakeDirectory("/gone"), 0);
        for (int i = 0; i < 6; ++i) Put(fs, "/gone/file " + std::to_string(i), 0, 70 * size_t(cs), char('a' + i));
        Put(fs, "/D.BIN", 0, 400 * size_t(cs), 'd');
        Put(fs, "/kept.bin", 0, 2 * size_t(cs), 'k');
        ASSERT_EQ(fs.Sync(), 0);
        ASSERT_EQ(fs.Unlink("/D.BIN"), 0);
        ASSERT_EQ(fs.Sync(), 0);
        for (int i = 0; i < 6; ++i) ASSERT_EQ(fs.Unlink("/gone/file " + std::to_string(i)), 0);
        ASSERT_EQ(fs.RemoveDirectory("/gone"), 0);
        Put(fs, "/kept.bin", 2 * size_t(cs), 300 * size_t(cs), 'l');
    });
    SAY_IF_NO_FSCK();
}

// Writes, truncates, removals and folder moves at random, with files left open across
// write-outs and syncs at random (files moved between folders and renamed at random: see
// MixedRenamesAreWholeAtEveryPrefixAfterOneRepair below).
TEST(FatWriteOut, MixedOperationsKeepEveryPrefixSound) {
    NEED_MKFS();
    CheckEveryPrefix([](FileSystem& fs, uint32_t cs) {
        std::mt19937 rng(66);
        const std::vector<std::string> names = {"/a", "/B.TXT", "/a long name indeed.txt", "/d/x",
                                                "/d/another long file name here", "/d/e/y", "/d/e/Z.BIN", "/q"};
        ASSERT_EQ(fs.MakeDirectory("/d"), 0);
        ASSERT_EQ(fs.MakeDirectory("/d/e"), 0);
        ASSERT_EQ(fs.MakeDirectory("/f"), 0);
        std::vector<uint64_t> open;
        auto closeAll = [&] {
            for (uint64_t h : open) fs.Close(h);
            open.clear();
        };
        for (int i = 0; i < 150; ++i) {
            const std::string& name = names[rng() % names.size()];
            switch (rng() % 9) {
            case 0:
            case 1:
            case 2: {
                uint64_t h;
                if (fs.OpenFile(name, kOpenCreate, &h) != 0) break;
                const std::string data(rng() % (40 * cs), char('a' + rng() % 26));
                fs.Write(h, rng() % (20 * cs), data.data(), data.size());
                if (rng() % 3)
                    fs.Close(h);
                else
                    open.push_back(h);
                break;
            }
            case 3: fs.TruncatePath(name, rng() % (30 * cs)); break;
            case 4: fs.Unlink(name); break;
            case 5: fs.Rename(rng() % 2 ? "/f" : "/d/f", rng() % 2 ? "/d/f" : "/d/e/f", false); break;
            case 6: fs.Sync(); break;
            case 7: closeAll(); break;
            default: fs.WriteBack(); break;
            }
        }
        closeAll();
    });
    SAY_IF_NO_FSCK();
}

namespace {

// Every file under `folder` of a file system, by path, with its content.
void Files(FileSystem& fs, const std::string& folder, std::map<std::string, std::string>* files,
           std::vector<std::string>* folders, int depth = 0) {
    std::vector<hv::fat::DirectoryItem> items;
    if (depth > 32 || fs.List(folder.empty() ? "/" : folder, &items) != 0) return;
    for (const auto& item : items) {
        const std::string path = folder + "/" + item.name;
        if (item.attributes.directory) {
            if (folders) folders->push_back(path);
            Files(fs, path, files, folders, depth + 1);
        } else {
            (*files)[path] = ReadAll(fs, path);
        }
    }
}

} // namespace

// Files made with contents of their own, moved and renamed at random: within a folder to
// long names and back, into other folders over files or not, folders moved into others and
// out again, moves crossing each other between the same folders, removals; syncs and
// write-outs at random. Every prefix of the writes between two flushes is mounted as the
// host mounts a drive: where the library refuses it, repaired as the host repairs (the mend
// step, then fsck.fat -a) and then taken; else fsck.fat -n finds nothing that matters. What
// it holds then: every file the last flush held, whole and once (unless removed since), and
// nothing else but whole files written since, each once.
TEST(FatWriteOut, MixedRenamesAreWholeAtEveryPrefixAfterOneRepair) {
    NEED_MKFS();
    if (!Have("fsck.fat")) GTEST_SKIP() << "needs fsck.fat (dosfstools) to repair the images";
    for (const Kind& kind : kWriteOutKinds) {
        SCOPED_TRACE("FAT" + std::to_string(kind.type));
        const std::string dir = hv::testing::MakeTempDir("renames");
        const std::string image = dir + "/fresh.img", copy = dir + "/prefix.img";
        std::string out;
        ASSERT_EQ(Shell(std::string("mkfs.fat ") + kind.options + " -C " + Quote(image) + " " + std::to_string(kind.kib), &out), 0)
            << out;
        PrefixDevice device;
        device.bytes = FileBytes(image);
        device.flushed = device.bytes;
        std::set<std::string> written;      // every content a file was given
        std::set<std::string> removedSince; // contents removed since the last flush
        std::string done;                   // the changes since the last flush, for a failure's message
        int stretch = 0, prefixes = 0, repaired = 0;
        device.check = [&](const std::vector<uint8_t>& from, const std::vector<PrefixDevice::Written>& writes) {
            ++stretch;
            std::map<std::string, std::string> synced;
            {
                RecordingDevice before;
                before.bytes = from;
                std::unique_ptr<FileSystem> fs;
                std::string why;
                ASSERT_EQ(FileSystem::Open(&before, true, &fs, &why), 0) << why;
                Files(*fs, "", &synced, nullptr);
            }
            std::vector<uint8_t> bytes = from;
            for (size_t k = 1; k <= writes.size(); ++k) {
                const auto& w = writes[k - 1];
                memcpy(bytes.data() + w.offset, w.bytes.data(), w.bytes.size());
                const std::string where = "stretch " + std::to_string(stretch) + ", stopped after " + std::to_string(k) +
                                          " of " + std::to_string(writes.size()) + " writes";
                ++prefixes;
                RecordingDevice cut;
                cut.bytes = bytes;
                std::unique_ptr<FileSystem> fs;
                std::string why;
                ASSERT_EQ(FileSystem::Open(&cut, false, &fs, &why), 0) << where << ": " << why;
                if (fs->ReadOnly()) {
                    // Refused: the host's repair, once.
                    ++repaired;
                    fs.reset();
                    done += "[refused: " + why;
                    ASSERT_EQ(FileSystem::FinishInterruptedMoves(&cut, &why), 0) << where << ": " << why;
                    done += "; mended: " + why + "] ";
                    WriteFileBytes(copy, cut.bytes);
                    const int r = Shell("fsck.fat -a " + Quote(copy), &out);
                    ASSERT_TRUE(r == 0 || r == 1) << where << ": " << out;
                    EXPECT_EQ(Fsck(copy), "") << where << ", after the repair";
                    cut.bytes = FileBytes(copy);
                    ASSERT_EQ(FileSystem::Open(&cut, false, &fs, &why), 0) << where << ": " << why;
                    EXPECT_FALSE(fs->ReadOnly()) << where << ": refused again after the repair: " << why;
                } else {
                    WriteFileBytes(copy, bytes);
                    EXPECT_EQ(hv::testing::FatCheckComplaints(copy), "") << where << ", taken without a repair";
                }
                std::map<std::string, std::string> now;
                Files(*fs, "", &now, nullptr);
                std::map<std::string, std::string> seen; // content -> its path
                for (const auto& [path, content] : now) {
                    // fsck.fat -a keeps a chain nobody uses (a replaced file's, not yet freed)
                    // as a file of its own in the root.
                    if (path.size() == 13 && path.compare(0, 5, "/FSCK") == 0 && path.compare(9, 4, ".REC") == 0)
                        continue;
                    EXPECT_TRUE(written.count(content)) << where << ": " << path << " holds " << content.size()
                                                        << " bytes nobody wrote";
                    const auto [it, fresh] = seen.emplace(content, path);
                    EXPECT_TRUE(fresh) << where << ": " << path << " and " << it->second << " hold the same file";
                }
                for (const auto& [path, content] : synced)
                    EXPECT_TRUE(seen.count(content) || removedSince.count(content))
                        << where << ": the synced " << path << " is gone";
                if (::testing::Test::HasFailure()) {
                    ADD_FAILURE() << "since the last flush: " << done;
                    return;
                }
            }
            removedSince.clear();
            done.clear();
        };
        std::unique_ptr<FileSystem> fs;
        std::string why;
        ASSERT_EQ(FileSystem::Open(&device, false, &fs, &why), 0) << why;
        const uint32_t cs = fs->layout().clusterSize;
        std::mt19937 rng(80 + kind.type);
        int made = 0;
        const char* const leaves[] = {"F.BIN", "a long name for a file.txt", "X", "Moved file number 15.txt",
                                      "another quite long name.data", "Y.TXT"};
        const char* const folderLeaves[] = {"D", "E", "a folder with a long name", "MOVED"};
        for (const char* f : {"/A", "/B", "/A/C"}) ASSERT_EQ(fs->MakeDirectory(f), 0);
        for (int i = 0; i < 220 && !HasFailure(); ++i) {
            std::map<std::string, std::string> files;
            std::vector<std::string> folders{""};
            Files(*fs, "", &files, &folders);
            auto folder = [&] { return folders[rng() % folders.size()]; };
            auto file = [&]() -> std::string {
                if (files.empty()) return "";
                auto it = files.begin();
                std::advance(it, long(rng() % files.size()));
                return it->first;
            };
            const std::string to = folder() + "/" + leaves[rng() % (sizeof leaves / sizeof *leaves)];
            switch (rng() % 10) {
            case 0:
            case 1: { // a new file with a content of its own
                std::string content = "#" + std::to_string(made++) + ":";
                content.resize(content.size() + rng() % (4 * cs), char('a' + rng() % 26));
                if (files.count(to) || std::find(folders.begin(), folders.end(), to) != folders.end()) break;
                written.insert(content);
                uint64_t h;
                ASSERT_EQ(fs->OpenFile(to, kOpenCreate | kOpenExclusive, &h), 0) << to;
                ASSERT_EQ(fs->Write(h, 0, content.data(), content.size()), int(content.size()));
                ASSERT_EQ(fs->Close(h), 0);
                done += "made " + to + "; ";
                break;
            }
            case 2:
            case 3:
            case 4: { // a file renamed or moved, over a file or not
                const std::string from = file();
                if (from.empty()) break;
                const std::string replaced = files.count(to) && to != from ? files[to] : "";
                const int r = fs->Rename(from, to, false);
                done += "rename " + from + " -> " + to + " (" + std::to_string(r) + "); ";
                if (r == 0 && files.count(to) && to != from) removedSince.insert(replaced);
                break;
            }
            case 5:
            case 6: { // a folder moved or renamed (not into itself: refused)
                if (folders.size() < 2) break;
                const std::string from = folders[1 + rng() % (folders.size() - 1)];
                const std::string into =
                    folder() + "/" + folderLeaves[rng() % (sizeof folderLeaves / sizeof *folderLeaves)];
                done += "rename folder " + from + " -> " + into + " (" + std::to_string(fs->Rename(from, into, true)) +
                        "); ";
                break;
            }
            case 7: { // removed
                const std::string gone = file();
                if (!gone.empty() && fs->Unlink(gone) == 0) {
                    removedSince.insert(files[gone]);
                    done += "unlink " + gone + "; ";
                }
                break;
            }
            case 8:
                fs->WriteBack();
                done += "write-out; ";
                break;
            default: ASSERT_EQ(fs->Sync(), 0); break;
            }
        }
        ASSERT_EQ(fs->Sync(), 0);
        fs.reset();
        printf("FAT%d: %d stretches, %d prefixes, %d refused and repaired\n", kind.type, stretch, prefixes, repaired);
        if (HasFailure()) return;
    }
}
