// The FAT file system against an in-memory model and against the Debian tools: images
// made by mkfs.fat and filled by mtools read correctly, what it writes reads back with
// mtools, and fsck.fat -n finds nothing after every unmount. Hostile images are refused or
// served read-only, without a crash, a hang or a write outside the image.
#include "platform/fat/fat.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

using hv::fat::Attributes;
using hv::fat::DescriptorDevice;
using hv::fat::DirectoryItem;
using hv::fat::FileSystem;

namespace {

bool Have(const char* tool) {
    const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

std::string Quote(const std::string& s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

// Runs a shell command; its exit code, its output in `out`.
int Shell(const std::string& cmd, std::string* out = nullptr) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int status = pclose(p);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#define NEED_TOOLS()                                                                           \
    do {                                                                                       \
        if (!Have("mkfs.fat") || !Have("fsck.fat") || !Have("mcopy"))                          \
            GTEST_SKIP() << "needs dosfstools and mtools (mkfs.fat, fsck.fat, mcopy)";         \
    } while (0)

struct ImageKind {
    int type;
    const char* options; // the type and cluster size
    int kib;             // the image's size
};
// Small clusters, so that files span many of them and chains fragment.
const ImageKind kKinds[] = {{12, "-F 12 -s 4", 4096}, {16, "-F 16 -s 2", 16384}, {32, "-F 32 -s 1", 40000}};

std::string MakeImage(const ImageKind& kind, const std::string& name) {
    const std::string path = hv::testing::MakeTempDir("img") + "/" + name;
    std::string out;
    if (Shell(std::string("mkfs.fat ") + kind.options + " -C " + Quote(path) + " " + std::to_string(kind.kib), &out) != 0)
        ADD_FAILURE() << out;
    return path;
}

// An image file opened as a device.
struct Mounted {
    int fd = -1;
    std::unique_ptr<DescriptorDevice> device;
    std::unique_ptr<FileSystem> fs;
    std::string why;
    int Open(const std::string& path, bool readOnly = false) {
        fd = open(path.c_str(), readOnly ? O_RDONLY : O_RDWR);
        if (fd < 0) return -errno;
        struct stat st;
        fstat(fd, &st);
        device = std::make_unique<DescriptorDevice>(fd, uint64_t(st.st_size));
        return FileSystem::Open(device.get(), readOnly, &fs, &why);
    }
    void Close() {
        if (fs) fs->Sync();
        fs.reset();
        device.reset();
        if (fd >= 0) close(fd);
        fd = -1;
    }
    ~Mounted() { Close(); }
};

std::string Fsck(const std::string& image) {
    std::string out;
    const int rc = Shell("fsck.fat -n " + Quote(image), &out);
    return rc == 0 ? "" : "fsck.fat -n exit " + std::to_string(rc) + ":\n" + out;
}

std::string ReadAll(FileSystem& fs, const std::string& path) {
    uint64_t h;
    if (fs.OpenFile(path, false, false, false, &h) != 0) return "<cannot open>";
    std::string out;
    char buf[65536];
    for (;;) {
        const int n = fs.Read(h, out.size(), buf, sizeof buf);
        if (n < 0) {
            out = "<read error>";
            break;
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    fs.Close(h);
    return out;
}

int WriteAll(FileSystem& fs, const std::string& path, const std::string& data) {
    uint64_t h;
    int r = fs.OpenFile(path, true, false, true, &h);
    if (r) return r;
    size_t done = 0;
    while (done < data.size()) {
        r = fs.Write(h, done, data.data() + done, data.size() - done);
        if (r <= 0) break;
        done += size_t(r);
    }
    fs.Close(h);
    return r < 0 ? r : 0;
}

std::string Fold(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// ---- the model ---------------------------------------------------------------------------

// What the file system should hold: folders and files by case-folded path.
struct Model {
    struct Item {
        std::string name; // the last component as created
        bool dir = false;
        std::string data;
    };
    std::map<std::string, Item> items; // folded full path -> item
    std::string Parent(const std::string& folded) const { return folded.substr(0, folded.rfind('/')); }
    bool HasChildren(const std::string& folded) const {
        auto it = items.upper_bound(folded + "/");
        return it != items.end() && it->first.compare(0, folded.size() + 1, folded + "/") == 0;
    }
};

// Compares every folder and file of the model with the file system.
void Compare(FileSystem& fs, const Model& model, const std::string& when) {
    std::map<std::string, std::vector<std::string>> expected; // folded folder -> sorted names
    expected[""];
    for (const auto& [key, item] : model.items) {
        expected[model.Parent(key)].push_back(item.name);
        if (item.dir) expected[key];
    }
    for (auto& [folder, names] : expected) {
        std::vector<DirectoryItem> listed;
        const std::string path = folder.empty() ? "/" : folder;
        ASSERT_EQ(fs.List(path, &listed), 0) << when << ": listing " << path;
        std::vector<std::string> got;
        for (const auto& i : listed) got.push_back(i.name);
        std::sort(got.begin(), got.end());
        std::sort(names.begin(), names.end());
        ASSERT_EQ(got, names) << when << ": the names in " << path;
    }
    for (const auto& [key, item] : model.items) {
        Attributes a;
        ASSERT_EQ(fs.Stat(key, &a), 0) << when << ": " << key;
        ASSERT_EQ(a.directory, item.dir) << when << ": " << key;
        if (item.dir) continue;
        ASSERT_EQ(a.size, item.data.size()) << when << ": the size of " << key;
        ASSERT_TRUE(ReadAll(fs, key) == item.data) << when << ": the contents of " << key;
    }
}

// Names that exercise short names, long names, case and the short-name tails (which the
// model does not know: names like the tails are tried in ShortNameAliases).
const char* const kNames[] = {
    "a.txt", "A.TXT", "README", "readme.md", "Long file name number one.text", "long file name number two.text",
    "x", "data.tar.gz", ".hidden", "space name", "Ünïcödé ✓.txt", "12345678.123", "123456789.1234",
    "many.dots.in.name", "UPPER.lower"};

struct RandomRun {
    FileSystem* fs;
    Model model;
    std::mt19937_64 rng;
    std::vector<std::string> folders{""};
    uint64_t ops = 0;
    uint64_t fullDisk = 0; // writes that met a full disk
    std::string image;

    explicit RandomRun(uint64_t seed) : rng(seed) {}
    size_t Pick(size_t n) { return size_t(rng() % n); }
    std::string RandomBytes(size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = char('a' + rng() % 26);
        return s;
    }
    // A path in a random folder: an existing one most of the time.
    std::string RandomPath(bool existing) {
        if (existing && !model.items.empty() && rng() % 4 != 0) {
            auto it = model.items.begin();
            std::advance(it, Pick(model.items.size()));
            if (!it->second.dir) {
                // Another case of the same name half the time.
                std::string p = it->first.substr(0, it->first.rfind('/') + 1) + it->second.name;
                return rng() % 2 ? p : Fold(p);
            }
        }
        const std::string& folder = folders[Pick(folders.size())];
        std::string name = kNames[Pick(sizeof kNames / sizeof *kNames)];
        if (rng() % 3 == 0) name = "f" + std::to_string(Pick(40)) + (rng() % 2 ? ".dat" : " long name.data");
        return folder + "/" + name;
    }
    Model::Item* Find(const std::string& path) {
        auto it = model.items.find(Fold(path));
        return it == model.items.end() ? nullptr : &it->second;
    }
    std::string Leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

    void Write() {
        const std::string path = RandomPath(true);
        Model::Item* item = Find(path);
        if (item && item->dir) return;
        const bool truncate = rng() % 4 == 0;
        const size_t size = rng() % 8 == 0 ? Pick(1 << 20) : Pick(9000);
        std::string data = RandomBytes(size);
        uint64_t h;
        const int r = fs->OpenFile(path, true, false, truncate, &h);
        if (r == -ENOSPC) {
            ASSERT_EQ(item, nullptr) << path;
            ++fullDisk;
            return;
        }
        ASSERT_EQ(r, 0) << path;
        if (!item) {
            item = &model.items[Fold(path)];
            item->name = Leaf(path);
        }
        if (truncate) item->data.clear();
        const uint64_t offset = item->data.empty() || rng() % 3 == 0 ? 0 : Pick(item->data.size() + 3000);
        const int n = fs->Write(h, offset, data.data(), data.size());
        if (n == -ENOSPC) {
            ++fullDisk;
        } else {
            ASSERT_GE(n, 0) << path;
            if (size_t(n) < data.size()) ++fullDisk;
            if (n > 0) {
                if (item->data.size() < offset) item->data.resize(offset, '\0');
                item->data.resize(std::max<size_t>(item->data.size(), offset + size_t(n)));
                item->data.replace(offset, size_t(n), data, 0, size_t(n));
            }
        }
        ASSERT_EQ(fs->Close(h), 0);
    }
    void Truncate() {
        const std::string path = RandomPath(true);
        Model::Item* item = Find(path);
        const uint64_t size = Pick(60000);
        const int r = fs->TruncatePath(path, size);
        if (!item) {
            ASSERT_EQ(r, -ENOENT) << path;
        } else if (item->dir) {
            ASSERT_EQ(r, -EISDIR) << path;
        } else if (r == -ENOSPC) {
            ++fullDisk;
        } else {
            ASSERT_EQ(r, 0) << path;
            item->data.resize(size, '\0');
        }
    }
    void Unlink() {
        const std::string path = RandomPath(true);
        Model::Item* item = Find(path);
        // Half the time with a handle open across the unlink: it still reads and writes
        // the file, which is gone by name.
        uint64_t h = 0;
        const bool hold = item && !item->dir && rng() % 2;
        if (hold) {
            ASSERT_EQ(fs->OpenFile(path, false, false, false, &h), 0);
        }
        const int r = fs->Unlink(path);
        if (!item) {
            ASSERT_EQ(r, -ENOENT) << path;
            return;
        }
        if (item->dir) {
            ASSERT_EQ(r, -EISDIR) << path;
            return;
        }
        ASSERT_EQ(r, 0) << path;
        std::string data = item->data;
        model.items.erase(Fold(path));
        Attributes a;
        ASSERT_EQ(fs->Stat(path, &a), -ENOENT);
        if (hold) {
            std::string got(data.size(), '\0');
            ASSERT_EQ(fs->Read(h, 0, got.data(), got.size()), int(got.size()));
            ASSERT_TRUE(got == data) << "an unlinked file read through its handle";
            const int w = fs->Write(h, data.size(), "tail", 4);
            ASSERT_TRUE(w == 4 || w == -ENOSPC) << w;
            ASSERT_EQ(fs->Close(h), 0);
        }
    }
    void Rename() {
        const std::string from = RandomPath(true);
        const std::string to = RandomPath(rng() % 2);
        Model::Item* source = Find(from);
        Model::Item* target = Find(to);
        const bool noReplace = rng() % 8 == 0;
        const int r = fs->Rename(from, to, noReplace);
        if (!source) {
            ASSERT_EQ(r, -ENOENT) << from;
            return;
        }
        if (source->dir) return; // folders move in MakeFolders
        const bool same = Fold(from) == Fold(to);
        if (target && !same) {
            if (noReplace) {
                ASSERT_EQ(r, -EEXIST) << from << " -> " << to;
                return;
            }
            if (target->dir) {
                ASSERT_EQ(r, -EISDIR) << from << " -> " << to;
                return;
            }
        }
        if (r == -ENOSPC) {
            ++fullDisk; // the target folder could not grow
            ASSERT_TRUE(Find(from) != nullptr);
            if (target && !same) model.items.erase(Fold(to));
            return;
        }
        ASSERT_EQ(r, 0) << from << " -> " << to;
        Model::Item moved = *source;
        moved.name = Leaf(to);
        model.items.erase(Fold(from));
        model.items[Fold(to)] = moved;
    }
    void Folders() {
        const size_t what = Pick(3);
        if (what == 0 && folders.size() < 6) {
            const std::string parent = folders[Pick(folders.size())];
            const std::string path = parent + "/" + (rng() % 2 ? "Folder " : "DIR") + std::to_string(Pick(5));
            Model::Item* item = Find(path);
            const int r = fs->MakeDirectory(path);
            if (item) {
                ASSERT_EQ(r, -EEXIST) << path;
            } else if (r == -ENOSPC) {
                ++fullDisk;
            } else {
                ASSERT_EQ(r, 0) << path;
                Model::Item& d = model.items[Fold(path)];
                d.dir = true;
                d.name = Leaf(path);
                folders.push_back(path);
            }
        } else if (what == 1 && folders.size() > 1) {
            const size_t index = 1 + Pick(folders.size() - 1);
            const std::string path = folders[index];
            const bool children = model.HasChildren(Fold(path));
            const int r = fs->RemoveDirectory(path);
            if (children) {
                ASSERT_EQ(r, -ENOTEMPTY) << path;
                // Empty it now: the next try succeeds.
                std::vector<std::string> inside;
                for (const auto& [key, item] : model.items)
                    if (key.compare(0, Fold(path).size() + 1, Fold(path) + "/") == 0 && !item.dir) inside.push_back(key);
                for (const auto& key : inside) {
                    ASSERT_EQ(fs->Unlink(key), 0) << key;
                    model.items.erase(key);
                }
            } else {
                ASSERT_EQ(r, 0) << path;
                model.items.erase(Fold(path));
                folders.erase(folders.begin() + long(index));
            }
        } else if (folders.size() > 1) {
            // A folder renamed in place (its case or its name), or into itself (refused).
            const size_t index = 1 + Pick(folders.size() - 1);
            const std::string path = folders[index];
            if (rng() % 4 == 0) {
                ASSERT_EQ(fs->Rename(path, path + "/inside", false), -EINVAL);
                return;
            }
            const std::string to = path.substr(0, path.rfind('/') + 1) + (rng() % 2 ? Fold(Leaf(path)) : "Moved " + std::to_string(Pick(9)));
            if (Find(to) && Fold(to) != Fold(path)) return;
            const int r = fs->Rename(path, to, false);
            if (r == -ENOSPC) {
                ++fullDisk;
                return;
            }
            ASSERT_EQ(r, 0) << path << " -> " << to;
            // Everything below moves with it.
            const std::string fromKey = Fold(path), toKey = Fold(to);
            std::map<std::string, Model::Item> moved;
            for (auto it = model.items.begin(); it != model.items.end();) {
                if (it->first == fromKey || it->first.compare(0, fromKey.size() + 1, fromKey + "/") == 0) {
                    moved[toKey + it->first.substr(fromKey.size())] = it->second;
                    it = model.items.erase(it);
                } else {
                    ++it;
                }
            }
            moved[toKey].name = Leaf(to);
            model.items.insert(moved.begin(), moved.end());
            for (auto& f : folders)
                if (Fold(f) == fromKey || Fold(f).compare(0, fromKey.size() + 1, fromKey + "/") == 0)
                    f = to + f.substr(path.size());
        }
    }
    void Step() {
        ++ops;
        const size_t what = Pick(20);
        if (what < 9) {
            Write();
        } else if (what < 12) {
            Truncate();
        } else if (what < 15) {
            Unlink();
        } else if (what < 18) {
            Rename();
        } else {
            Folders();
        }
    }
};

// Rounds of random operations; after each round the file system is closed, fsck.fat -n
// must find nothing, and the reopened file system must hold exactly the model.
void RandomOperations(const ImageKind& kind, uint64_t seed, int rounds, int perRound) {
    const std::string image = MakeImage(kind, "random.img");
    RandomRun run(seed);
    for (int round = 0; round < rounds; ++round) {
        Mounted m;
        ASSERT_EQ(m.Open(image), 0) << m.why;
        ASSERT_FALSE(m.fs->ReadOnly()) << m.why;
        ASSERT_EQ(m.fs->layout().type, kind.type);
        run.fs = m.fs.get();
        for (int i = 0; i < perRound; ++i) {
            run.Step();
            if (::testing::Test::HasFatalFailure()) {
                ADD_FAILURE() << "seed " << seed << " round " << round << " op " << i;
                return;
            }
        }
        Compare(*m.fs, run.model, "before unmount, round " + std::to_string(round));
        if (::testing::Test::HasFatalFailure()) return;
        m.Close();
        ASSERT_EQ(Fsck(image), "") << "FAT" << kind.type << " seed " << seed << " round " << round;
        Mounted again;
        ASSERT_EQ(again.Open(image), 0) << again.why;
        ASSERT_FALSE(again.fs->ReadOnly()) << again.why;
        Compare(*again.fs, run.model, "after remount, round " + std::to_string(round));
        if (::testing::Test::HasFatalFailure()) return;
    }
    printf("FAT%d: %llu operations, %llu met a full disk\n", kind.type, (unsigned long long)run.ops,
           (unsigned long long)run.fullDisk);
}

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 10) : fallback;
}

} // namespace

// HV_FAT_OPERATIONS sets how many operations each type gets (the long run: 100000 or more).
TEST(FatModel, RandomOperationsMatchTheModelAndFsckFindsNothing) {
    NEED_TOOLS();
    const uint64_t total = EnvNumber("HV_FAT_OPERATIONS", 3000);
    const uint64_t seed = EnvNumber("HV_FAT_SEED", 47);
    const int perRound = 500;
    for (const ImageKind& kind : kKinds) {
        SCOPED_TRACE("FAT" + std::to_string(kind.type));
        RandomOperations(kind, seed + uint64_t(kind.type), int((total + perRound - 1) / perRound), perRound);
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
        EXPECT_EQ(m.fs->OpenFile("/LONGFI~1.TEX", true, true, false, &h), -EEXIST);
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
        ASSERT_EQ(m.fs->OpenFile("/fill" + std::to_string(files), true, true, false, &h), 0);
        last = m.fs->Write(h, 0, block.data(), block.size());
        m.fs->Close(h);
        if (last != int(block.size())) break;
    }
    ASSERT_LT(files, 1000);
    uint64_t h;
    ASSERT_EQ(m.fs->OpenFile("/more", true, false, false, &h), 0);
    EXPECT_EQ(m.fs->Write(h, 0, block.data(), block.size()), -ENOSPC);
    EXPECT_EQ(m.fs->Truncate(h, 1 << 20), -ENOSPC);
    m.fs->Close(h);
    m.Close();
    ASSERT_EQ(Fsck(image), "");
    Mounted again;
    ASSERT_EQ(again.Open(image), 0);
    for (int i = 0; i < files; ++i) ASSERT_TRUE(ReadAll(*again.fs, "/fill" + std::to_string(i)) == block) << i;
}

// ---- hostile images -----------------------------------------------------------------------

namespace {

// A device in memory that fails any transfer outside itself. Its blocks lie over a shared
// image, each copied when first written, so that a fuzz run does not copy whole images.
struct MemoryDevice : hv::fat::BlockDevice {
    static constexpr size_t kBlock = 4096;
    const std::vector<uint8_t>* base = nullptr;
    std::map<uint64_t, std::vector<uint8_t>> changed; // block number -> its bytes
    int outside = 0;
    uint8_t* Block(uint64_t n, bool write) {
        auto it = changed.find(n);
        if (it != changed.end()) return it->second.data();
        if (!write) return const_cast<uint8_t*>(base->data()) + n * kBlock;
        std::vector<uint8_t>& b = changed[n];
        b.assign(base->begin() + long(n * kBlock), base->begin() + long(std::min(base->size(), (n + 1) * kBlock)));
        b.resize(kBlock);
        return b.data();
    }
    int Transfer(uint64_t offset, uint8_t* data, size_t size, bool write) {
        if (offset > base->size() || size > base->size() - offset) {
            ++outside;
            return -EIO;
        }
        while (size) {
            const size_t within = size_t(offset % kBlock);
            const size_t n = std::min(size, kBlock - within);
            uint8_t* block = Block(offset / kBlock, write);
            write ? memcpy(block + within, data, n) : memcpy(data, block + within, n);
            offset += n;
            data += n;
            size -= n;
        }
        return 0;
    }
    int Read(uint64_t offset, void* data, size_t size) override {
        return Transfer(offset, static_cast<uint8_t*>(data), size, false);
    }
    int Write(uint64_t offset, const void* data, size_t size) override {
        return Transfer(offset, static_cast<uint8_t*>(const_cast<void*>(data)), size, true);
    }
    int Flush() override { return 0; }
    uint64_t Size() const override { return base->size(); }
};

std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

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
