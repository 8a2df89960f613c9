// Folders as a FAT reader sees them: a rename happens whole or changes nothing, and what
// lies past a folder's end marker stays free, also when a new entry takes the marker's
// place and at every step of the write-out that brings it to the device.
#include "platform/fat/tests/fat_model.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace fat_testing;

namespace {

std::vector<std::string> Names(FileSystem& fs, const std::string& folder) {
    std::vector<DirectoryItem> listed;
    std::vector<std::string> names;
    if (fs.List(folder, &listed) != 0) return {"<cannot list " + folder + ">"};
    for (const auto& i : listed)
        names.push_back(i.name);
    std::sort(names.begin(), names.end());
    return names;
}

uint64_t FreeClusters(FileSystem& fs) {
    hv::fat::SpaceInfo space;
    return fs.Space(&space) == 0 ? space.freeClusters : 0;
}

} // namespace

// A FAT16 root filled to its last slot, a file in a subfolder and the root's TARGET.TXT. A
// rename that finds no room for its new name answers ENOSPC and leaves both files as they
// were; one that finds room (the slots of the entries that go count, where they lie side by
// side) replaces the target whole and frees the target's clusters.
TEST(FatRename, ARenameHappensWholeOrChangesNothing) {
    NEED_TOOLS();
    const std::string made = MakeImage(kKinds[1], "full-root.img");
    const std::string source(1500, 'n'), target(2500, 't');
    int fillers = 0;
    uint64_t targetClusters = 0;
    {
        Mounted m;
        ASSERT_EQ(m.Open(made), 0) << m.why;
        ASSERT_EQ(m.fs->MakeDirectory("/sub"), 0);
        ASSERT_EQ(WriteAll(*m.fs, "/sub/NEW.TXT", source), 0);
        const uint64_t before = FreeClusters(*m.fs);
        ASSERT_EQ(WriteAll(*m.fs, "/TARGET.TXT", target), 0);
        targetClusters = before - FreeClusters(*m.fs);
        ASSERT_GT(targetClusters, 1u);
        // Short names, one slot each, up to the root's last slot.
        for (;; ++fillers) {
            std::string name = std::to_string(10000 + fillers);
            name = "/F" + name.substr(1) + ".TXT";
            const int r = WriteAll(*m.fs, name, "");
            if (r == -ENOSPC) break;
            ASSERT_EQ(r, 0) << name;
        }
        ASSERT_GT(fillers, 300);
    }
    ASSERT_EQ(Fsck(made), "");

    struct Case {
        const char* what;
        const char* from;
        const char* to; // a lower-case name needs a slot for its long name too
        int result;
    };
    const Case cases[] = {
        {"into a full folder, a longer name", "/sub/NEW.TXT", "/target.txt", -ENOSPC},
        {"in the same folder, the two slots apart", "/F0100.TXT", "/target.txt", -ENOSPC},
        {"another case of its own name, a longer one", "/F0200.TXT", "/f0200.txt", -ENOSPC},
        {"into a full folder, the target's slot is enough", "/sub/NEW.TXT", "/TARGET.TXT", 0},
        {"in the same folder, the two slots side by side", "/F0000.TXT", "/target.txt", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = made + ".case";
        std::filesystem::copy_file(made, image, std::filesystem::copy_options::overwrite_existing);
        const bool nested = std::string(c.from).rfind("/sub/", 0) == 0;
        const std::string moved = nested ? source : "";
        uint64_t freeBefore = 0;
        {
            Mounted m;
            ASSERT_EQ(m.Open(image), 0) << m.why;
            freeBefore = FreeClusters(*m.fs);
            EXPECT_EQ(m.fs->Rename(c.from, c.to, false), c.result);
        }
        EXPECT_EQ(Fsck(image), "");
        Mounted m;
        ASSERT_EQ(m.Open(image), 0) << m.why;
        ASSERT_FALSE(m.fs->ReadOnly()) << m.why;
        const std::vector<std::string> root = Names(*m.fs, "/");
        if (c.result < 0) {
            // Nothing changed: both names, both contents, every cluster where it was.
            EXPECT_EQ(root.size(), size_t(fillers) + 2);
            EXPECT_TRUE(ReadAll(*m.fs, "/TARGET.TXT") == target);
            EXPECT_TRUE(ReadAll(*m.fs, c.from) == moved);
            EXPECT_TRUE(ReadAll(*m.fs, "/sub/NEW.TXT") == source);
            EXPECT_EQ(FreeClusters(*m.fs), freeBefore);
        } else {
            // The target holds what was renamed, under the name asked for; the old name is
            // gone and the target's clusters are free.
            EXPECT_TRUE(ReadAll(*m.fs, c.to) == moved);
            EXPECT_EQ(ReadAll(*m.fs, c.from), "<cannot open>");
            EXPECT_EQ(FreeClusters(*m.fs), freeBefore + targetClusters);
            EXPECT_EQ(root.size(), size_t(fillers) + (nested ? 2 : 1));
            EXPECT_NE(std::find(root.begin(), root.end(), std::string(c.to).substr(1)), root.end());
            EXPECT_TRUE(ReadAll(*m.fs, "/sub/NEW.TXT") == (nested ? "<cannot open>" : source));
        }
    }
}

namespace {

// Passes every write on and keeps a copy of it, so that each prefix of them can be replayed.
struct WriteLog : hv::fat::BlockDevice {
    hv::fat::BlockDevice* below;
    std::vector<std::pair<uint64_t, std::string>> writes;
    explicit WriteLog(hv::fat::BlockDevice* b) : below(b) {}
    int Read(uint64_t offset, void* data, size_t size) override { return below->Read(offset, data, size); }
    int Write(uint64_t offset, const void* data, size_t size) override {
        writes.emplace_back(offset, std::string(static_cast<const char*>(data), size));
        return below->Write(offset, data, size);
    }
    int Flush() override { return below->Flush(); }
    uint64_t Size() const override { return below->Size(); }
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A short entry as mtools would write it: an 11-byte name, the archive bit, a cluster, a size.
void PutEntry(std::string& image, uint64_t at, const char* name, uint32_t cluster, uint32_t size) {
    char e[hv::fat::kEntrySize] = {};
    memcpy(e, name, 11);
    e[11] = char(hv::fat::kAttrArchive);
    e[20] = char(cluster >> 16);
    e[21] = char(cluster >> 24);
    e[26] = char(cluster);
    e[27] = char(cluster >> 8);
    for (int k = 0; k < 4; ++k)
        e[28 + k] = char(size >> (8 * k));
    image.replace(at, sizeof e, e, sizeof e);
}

} // namespace

// Folder d, made by mtools, ends early: past its end marker stand B.TXT and C.TXT (as another
// system may leave them), naming the cluster a new file gets next. Creating d/new.txt puts
// its entry where the marker was; the entries past it stay free, at every step of the
// write-out and after it, as fsck.fat and mtools see the folder too. With 12 files before
// it, the new entry ends a sector and its new end marker opens the next one.
TEST(FatEndMarker, WhatLiesPastTheEndMarkerStaysFreeWhenANewEntryTakesItsPlace) {
    NEED_TOOLS();
    struct Case {
        int kind; // index in kKinds
        int files;
    };
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 0}, Case{0, 12}, Case{1, 12}}) {
        const ImageKind& kind = kKinds[c.kind];
        SCOPED_TRACE("FAT" + std::to_string(kind.type) + ", " + std::to_string(c.files) + " files before");
        const std::string image = MakeImage(kind, "hidden.img");
        const std::string dir = hv::testing::MakeTempDir("files");
        std::string out;
        ASSERT_EQ(Shell("mmd -i " + Quote(image) + " ::/d", &out), 0) << out;
        for (int i = 0; i < c.files; ++i) {
            const std::string file = dir + "/F" + std::to_string(10 + i) + ".TXT";
            std::ofstream(file, std::ios::binary) << "";
            ASSERT_EQ(Shell("mcopy -i " + Quote(image) + " " + Quote(file) + " ::/d/", &out), 0) << out;
        }

        // Where d's slots lie, and the first free cluster.
        std::string bytes = ReadFile(image);
        hv::fat::Layout layout;
        ASSERT_EQ(hv::fat::ParseBootSector(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                           bytes.size(), &layout),
                  "");
        const std::vector<uint8_t> fat(
            bytes.begin() + ptrdiff_t(layout.fatOffset),
            bytes.begin() +
                ptrdiff_t(layout.fatOffset + uint64_t(layout.sectorsPerFat) * layout.bytesPerSector));
        uint32_t freeCluster = 2;
        while (hv::fat::FatEntry(fat, layout.type, freeCluster) != 0)
            ++freeCluster;
        const uint64_t root =
            layout.type == 32 ? layout.ClusterOffset(layout.rootCluster) : layout.rootOffset;
        uint64_t folder = 0;
        for (uint64_t at = root; at < root + layout.clusterSize; at += hv::fat::kEntrySize)
            if (bytes.compare(at, 11, "D          ") == 0)
                folder = layout.ClusterOffset(
                    hv::fat::EntryCluster(reinterpret_cast<const uint8_t*>(&bytes[at]), layout.type));
        ASSERT_NE(folder, 0u);
        uint32_t marker = 0;
        while (bytes[folder + marker * hv::fat::kEntrySize] != 0)
            ++marker;
        ASSERT_EQ(marker, uint32_t(2 + c.files)); // ".", "..", the files
        // "new.txt" takes two slots (its long name and NEW.TXT): the hidden entries follow.
        const uint32_t after = marker + 2;
        ASSERT_LE((after + 2) * hv::fat::kEntrySize, layout.clusterSize);
        if (c.files) {
            ASSERT_EQ(after * hv::fat::kEntrySize % layout.bytesPerSector, 0u);
        }
        PutEntry(bytes, folder + after * hv::fat::kEntrySize, "B       TXT", freeCluster, 5);
        PutEntry(bytes, folder + (after + 1) * hv::fat::kEntrySize, "C       TXT", freeCluster, 5);
        { std::ofstream(image, std::ios::binary | std::ios::trunc) << bytes; }
        // mtools stops at the marker; fsck.fat reads on and would call them damaged.
        ASSERT_EQ(Shell("mdir -i " + Quote(image) + " -b ::/d", &out), 0) << out;
        ASSERT_EQ(out.find("C.TXT"), std::string::npos) << out;
        ASSERT_NE(Fsck(image), "");

        // The library creates d/new.txt; every write it makes is kept.
        std::vector<std::pair<uint64_t, std::string>> writes;
        {
            const int fd = open(image.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            DescriptorDevice device(fd, bytes.size());
            WriteLog log(&device);
            std::unique_ptr<FileSystem> fs;
            std::string why;
            ASSERT_EQ(FileSystem::Open(&log, false, &fs, &why), 0) << why;
            ASSERT_FALSE(fs->ReadOnly()) << why;
            ASSERT_EQ(WriteAll(*fs, "/d/new.txt", "hello"), 0);
            ASSERT_EQ(fs->Sync(), 0);
            fs.reset();
            close(fd);
            writes = log.writes;
        }
        std::vector<std::string> expected{"new.txt"};
        for (int i = 0; i < c.files; ++i)
            expected.push_back("F" + std::to_string(10 + i) + ".TXT");
        std::sort(expected.begin(), expected.end());

        // Stopped after any sector of those writes (a write of several may be cut between
        // them), the folder shows no hidden entry.
        std::vector<std::pair<uint64_t, std::string>> sectors;
        for (const auto& [at, data] : writes)
            for (size_t k = 0; k < data.size(); k += layout.bytesPerSector)
                sectors.emplace_back(at + k, data.substr(k, layout.bytesPerSector));
        const std::string copy = image + ".stopped";
        std::string replayed = bytes;
        for (size_t stop = 0; stop <= sectors.size(); ++stop) {
            SCOPED_TRACE("stopped after " + std::to_string(stop) + " of " + std::to_string(sectors.size()) +
                         " sectors");
            if (stop)
                replayed.replace(sectors[stop - 1].first, sectors[stop - 1].second.size(),
                                 sectors[stop - 1].second);
            { std::ofstream(copy, std::ios::binary | std::ios::trunc) << replayed; }
            Mounted m;
            ASSERT_EQ(m.Open(copy, true), 0) << m.why;
            EXPECT_EQ(m.why, "");
            for (const std::string& name : Names(*m.fs, "/d"))
                EXPECT_TRUE(name != "B.TXT" && name != "C.TXT") << name;
        }

        // After it: the new file alone beside the old ones, and the tools agree.
        EXPECT_EQ(Fsck(image), "");
        Mounted m;
        ASSERT_EQ(m.Open(image), 0) << m.why;
        EXPECT_FALSE(m.fs->ReadOnly()) << m.why;
        EXPECT_EQ(Names(*m.fs, "/d"), expected);
        EXPECT_EQ(ReadAll(*m.fs, "/d/new.txt"), "hello");
        ASSERT_EQ(Shell("mdir -i " + Quote(image) + " -b ::/d", &out), 0) << out;
        EXPECT_EQ(out.find("C.TXT"), std::string::npos) << out;
        EXPECT_EQ(out.find("B.TXT"), std::string::npos) << out;
        ASSERT_EQ(Shell("mtype -i " + Quote(image) + " ::/d/new.txt", &out), 0) << out;
        EXPECT_EQ(out, "hello");
    }
}
