// The FAT tests' shared parts: images made by mkfs.fat, the tools, an in-memory model and
// a random run of operations against it, through the library or through a mounted folder.
#pragma once

#include "platform/fat/fat.h"
#include "platform/testing/fat_check.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace fat_testing {

using hv::fat::Attributes;
using hv::fat::DescriptorDevice;
using hv::fat::DirectoryItem;
using hv::fat::FileSystem;
using hv::fat::kOpenCreate;
using hv::fat::kOpenExclusive;
using hv::fat::kOpenTruncate;

inline bool Have(const char* tool) {
    const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

inline std::string Quote(const std::string& s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

// Runs a shell command; its exit code, its output in `out`.
inline int Shell(const std::string& cmd, std::string* out = nullptr) {
    // mtools converts names with the locale's character set: UTF-8 whatever the caller's
    // (an unset LANG would make every non-ASCII name unknown to it).
    FILE* p = popen(("export LC_ALL=C.UTF-8; " + cmd + " 2>&1").c_str(), "r");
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
inline const ImageKind kKinds[] = {{12, "-F 12 -s 4", 4096}, {16, "-F 16 -s 2", 16384}, {32, "-F 32 -s 1", 40000}};

inline std::string MakeImage(const ImageKind& kind, const std::string& name) {
    const std::string path = hv::testing::MakeTempDir("img") + "/" + name;
    std::string out;
    if (Shell(std::string("mkfs.fat ") + kind.options + " -C " + Quote(path) + " " + std::to_string(kind.kib), &out) != 0)
        ADD_FAILURE() << out;
    return path;
}

// An image file opened as a device.
// With `pipelined`, file data goes down behind the writer and reads in order are read ahead,
// as the host's FAT server has it; small buffers there, so that transfers of every size both
// go through them and go past them.
struct Mounted {
    int fd = -1;
    std::unique_ptr<DescriptorDevice> device;
    std::unique_ptr<hv::fat::PipelinedDevice> pipelined;
    std::unique_ptr<FileSystem> fs;
    std::string why;
    int Open(const std::string& path, bool readOnly = false, bool pipelinedDevice = false) {
        fd = open(path.c_str(), readOnly ? O_RDONLY : O_RDWR);
        if (fd < 0) return -errno;
        struct stat st;
        fstat(fd, &st);
        device = std::make_unique<DescriptorDevice>(fd, uint64_t(st.st_size));
        hv::fat::BlockDevice* top = device.get();
        if (pipelinedDevice) {
            pipelined = std::make_unique<hv::fat::PipelinedDevice>(device.get(), 3, 8192, 512);
            top = pipelined.get();
        }
        return FileSystem::Open(top, readOnly, &fs, &why);
    }
    void Close() {
        if (fs) fs->Unmount();
        fs.reset();
        pipelined.reset();
        device.reset();
        if (fd >= 0) close(fd);
        fd = -1;
    }
    ~Mounted() { Close(); }
};

// A device in memory that fails any transfer outside itself. Its blocks lie over a shared
// image, each copied when first written, so that a fuzz run does not copy whole images.
// Transfers may come from several threads (a pipelined device's).
struct MemoryDevice : hv::fat::BlockDevice {
    static constexpr size_t kBlock = 4096;
    std::mutex lock;
    const std::vector<uint8_t>* base = nullptr;
    std::map<uint64_t, std::vector<uint8_t>> changed; // block number -> its bytes
    int outside = 0; // transfers that would have left the device
    int writes = 0;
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
        std::lock_guard<std::mutex> guard(lock);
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
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>>* log = nullptr; // every write, while set
    int Write(uint64_t offset, const void* data, size_t size) override {
        ++writes;
        if (log) {
            const auto* p = static_cast<const uint8_t*>(data);
            log->emplace_back(offset, std::vector<uint8_t>(p, p + size));
        }
        return Transfer(offset, static_cast<uint8_t*>(const_cast<void*>(data)), size, true);
    }
    int Flush() override { return 0; }
    uint64_t Size() const override { return base->size(); }
};

inline std::string Fsck(const std::string& image) {
    std::string out;
    const int rc = Shell("fsck.fat -n " + Quote(image), &out);
    return rc == 0 ? "" : "fsck.fat -n exit " + std::to_string(rc) + ":\n" + out;
}

template <class F>
inline std::string ReadAll(F& fs, const std::string& path) {
    uint64_t h;
    if (fs.OpenFile(path, 0u, &h) != 0) return "<cannot open>";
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

template <class F>
inline int WriteAll(F& fs, const std::string& path, const std::string& data) {
    uint64_t h;
    int r = fs.OpenFile(path, kOpenCreate | kOpenTruncate, &h);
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

inline std::string Fold(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}


// What the random run works through: the library itself, or a mounted folder.
struct Ops {
    virtual ~Ops() = default;
    virtual int Stat(const std::string& path, hv::fat::Attributes* out) = 0;
    virtual int List(const std::string& path, std::vector<hv::fat::DirectoryItem>* out) = 0;
    virtual int OpenFile(const std::string& path, unsigned flags, uint64_t* handle) = 0; // hv::fat::OpenFlags
    virtual int Close(uint64_t handle) = 0;
    virtual int Read(uint64_t handle, uint64_t offset, void* data, size_t size) = 0;
    virtual int Write(uint64_t handle, uint64_t offset, const void* data, size_t size) = 0;
    virtual int Truncate(uint64_t handle, uint64_t size) = 0;
    virtual int TruncatePath(const std::string& path, uint64_t size) = 0;
    virtual int Unlink(const std::string& path) = 0;
    virtual int MakeDirectory(const std::string& path) = 0;
    virtual int RemoveDirectory(const std::string& path) = 0;
    virtual int Rename(const std::string& from, const std::string& to, bool noReplace) = 0;
};

struct LibraryOps : Ops {
    hv::fat::FileSystem& fs;
    explicit LibraryOps(hv::fat::FileSystem& f) : fs(f) {}
    int Stat(const std::string& p, hv::fat::Attributes* o) override { return fs.Stat(p, o); }
    int List(const std::string& p, std::vector<hv::fat::DirectoryItem>* o) override { return fs.List(p, o); }
    int OpenFile(const std::string& p, unsigned f, uint64_t* h) override { return fs.OpenFile(p, f, h); }
    int Close(uint64_t h) override { return fs.Close(h); }
    int Read(uint64_t h, uint64_t o, void* d, size_t s) override { return fs.Read(h, o, d, s); }
    int Write(uint64_t h, uint64_t o, const void* d, size_t s) override { return fs.Write(h, o, d, s); }
    int Truncate(uint64_t h, uint64_t s) override { return fs.Truncate(h, s); }
    int TruncatePath(const std::string& p, uint64_t s) override { return fs.TruncatePath(p, s); }
    int Unlink(const std::string& p) override { return fs.Unlink(p); }
    int MakeDirectory(const std::string& p) override { return fs.MakeDirectory(p); }
    int RemoveDirectory(const std::string& p) override { return fs.RemoveDirectory(p); }
    int Rename(const std::string& f, const std::string& t, bool n) override { return fs.Rename(f, t, n); }
};

// A mounted file system for one round: its Ops, unmounted when it goes.
struct Session {
    virtual ~Session() = default;
    virtual Ops* ops() = 0;
};
using Mounter = std::function<std::unique_ptr<Session>(const std::string& image)>;

// The library on an image file.
struct LibrarySession : Session {
    Mounted m;
    std::unique_ptr<LibraryOps> wrapped;
    Ops* ops() override { return wrapped.get(); }
};
inline std::unique_ptr<Session> MountLibrary(const std::string& image, bool pipelined) {
    auto s = std::make_unique<LibrarySession>();
    if (s->m.Open(image, false, pipelined) != 0 || s->m.fs->ReadOnly()) {
        ADD_FAILURE() << s->m.why;
        return nullptr;
    }
    s->wrapped = std::make_unique<LibraryOps>(*s->m.fs);
    return s;
}
inline std::unique_ptr<Session> MountLibrary(const std::string& image) { return MountLibrary(image, false); }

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
template <class F>
inline void Compare(F& fs, const Model& model, const std::string& when) {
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
inline const char* const kNames[] = {
    "a.txt", "A.TXT", "README", "readme.md", "Long file name number one.text", "long file name number two.text",
    "x", "data.tar.gz", ".hidden", "space name", "Ünïcödé ✓.txt", "12345678.123", "123456789.1234",
    "many.dots.in.name", "UPPER.lower"};

struct RandomRun {
    Ops* fs = nullptr;
    Model model;
    std::mt19937_64 rng;
    std::vector<std::string> folders{""};
    uint64_t ops = 0;
    uint64_t fullDisk = 0; // writes that met a full disk
    // A rename to another case of the same name: the library changes the case; through the
    // kernel's caches a name and its other case may be one entry, and such a rename does
    // nothing or is refused.
    bool caseRenames = true;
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
        const int r = fs->OpenFile(path, kOpenCreate | (truncate ? kOpenTruncate : 0u), &h);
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
            ASSERT_EQ(fs->OpenFile(path, 0u, &h), 0);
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
        if (!caseRenames && Fold(from) == Fold(to)) return;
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
            if (!caseRenames && Fold(to) == Fold(path)) return;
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

// Rounds of random operations; after each round the file system is unmounted, fsck.fat -n
// must find nothing, and the file system mounted again must hold exactly the model.
inline void RandomOperations(const ImageKind& kind, uint64_t seed, int rounds, int perRound, const Mounter& mount,
                             bool caseRenames = true) {
    const std::string image = MakeImage(kind, "random.img");
    RandomRun run(seed);
    run.caseRenames = caseRenames;
    for (int round = 0; round < rounds; ++round) {
        std::unique_ptr<Session> session = mount(image);
        ASSERT_TRUE(session) << "not mounted";
        run.fs = session->ops();
        for (int i = 0; i < perRound; ++i) {
            run.Step();
            if (::testing::Test::HasFatalFailure()) {
                ADD_FAILURE() << "seed " << seed << " round " << round << " op " << i;
                return;
            }
        }
        Compare(*session->ops(), run.model, "before unmount, round " + std::to_string(round));
        if (::testing::Test::HasFatalFailure()) return;
        session.reset();
        ASSERT_EQ(Fsck(image), "") << "FAT" << kind.type << " seed " << seed << " round " << round;
        session = mount(image);
        ASSERT_TRUE(session) << "not mounted again";
        Compare(*session->ops(), run.model, "after remount, round " + std::to_string(round));
        if (::testing::Test::HasFatalFailure()) return;
    }
    printf("FAT%d: %llu operations, %llu met a full disk\n", kind.type, (unsigned long long)run.ops,
           (unsigned long long)run.fullDisk);
}

inline uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 10) : fallback;
}

// An image in memory whose writes can be recorded, to replay any prefix of them, and whose
// writes or flushes can be made to fail.
// Writes behind and reads ahead reach it on threads of their own, and a read ahead may run
// beside a write of the same bytes (what it read is then dropped), as on a file: its bytes
// have a lock of their own, as a file's pages have in the kernel.
struct RecordingDevice : hv::fat::BlockDevice {
    std::mutex lock;
    std::vector<uint8_t> bytes;
    bool recording = false;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> log;
    std::atomic<int> writeError{0}; // what every write at or past `failFrom` answers while set
    std::atomic<uint64_t> failFrom{0};
    int flushError = 0; // what every flush answers while set
    int Read(uint64_t offset, void* data, size_t size) override {
        std::lock_guard<std::mutex> guard(lock);
        if (offset > bytes.size() || size > bytes.size() - offset) return -EIO;
        memcpy(data, bytes.data() + offset, size);
        return 0;
    }
    int Write(uint64_t offset, const void* data, size_t size) override {
        if (writeError && offset >= failFrom) return writeError;
        std::lock_guard<std::mutex> guard(lock);
        if (offset > bytes.size() || size > bytes.size() - offset) return -EIO;
        const auto* p = static_cast<const uint8_t*>(data);
        if (recording) log.emplace_back(offset, std::vector<uint8_t>(p, p + size));
        memcpy(bytes.data() + offset, p, size);
        return 0;
    }
    int Flush() override { return flushError; }
    uint64_t Size() const override { return bytes.size(); }
};

inline std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Files moved into another folder (over a file there, to a new name, from a folder over a file
// of the root), the write-out cut after each of its writes in turn and the image then repaired:
// `firstStep` on it, then fsck.fat -a. Each target must hold its old or its new content whole,
// each moved file exist once, and fsck.fat find nothing left to mend.
inline void CheckMovesCutAnywhere(const std::function<int(const std::string& image, std::string* why)>& firstStep) {
    for (const ImageKind& kind : kKinds) {
        SCOPED_TRACE("FAT" + std::to_string(kind.type));
        const std::string image = MakeImage(kind, "moved.img");
        RecordingDevice device;
        device.bytes = FileBytes(image);
        std::unique_ptr<FileSystem> fs;
        std::string why;
        ASSERT_EQ(FileSystem::Open(&device, false, &fs, &why), 0) << why;
        const uint32_t cs = fs->layout().clusterSize;
        auto text = [&](char c, size_t clusters) { return std::string(clusters * cs + cs / 3, c); };
        const std::string none = "<none>";
        struct Move {
            std::string from, to, old, moved;
        };
        const Move moves[] = {{"/B/S.BIN", "/A/T.BIN", text('o', 3), text('n', 2)},
                              {"/B/a file moved with a long name.txt", "/A/its new long name.txt", none, text('m', 2)},
                              {"/A/from a folder to the root", "/U.BIN", text('u', 1), text('r', 2)}};
        ASSERT_EQ(fs->MakeDirectory("/A"), 0);
        ASSERT_EQ(fs->MakeDirectory("/B"), 0);
        for (const Move& m : moves) {
            ASSERT_EQ(WriteAll(*fs, m.from, m.moved), 0);
            if (m.old != none) {
                ASSERT_EQ(WriteAll(*fs, m.to, m.old), 0);
            }
        }
        ASSERT_EQ(fs->Sync(), 0);
        for (const Move& m : moves) ASSERT_EQ(fs->Rename(m.from, m.to, false), 0) << m.from;

        const std::vector<uint8_t> start = device.bytes;
        device.recording = true;
        ASSERT_EQ(fs->WriteBack(), 0);
        device.recording = false;
        for (size_t stop = 0; stop <= device.log.size(); ++stop) {
            SCOPED_TRACE("stopped after " + std::to_string(stop) + " of " + std::to_string(device.log.size()) + " writes");
            std::vector<uint8_t> bytes = start;
            for (size_t k = 0; k < stop; ++k)
                memcpy(bytes.data() + device.log[k].first, device.log[k].second.data(), device.log[k].second.size());
            const std::string copy = image + ".cut";
            WriteFileBytes(copy, bytes);
            // Unrepaired, a cut leaves at worst the two names of a moved file sharing clusters.
            const std::string cut = hv::testing::FatCheckComplaints(copy);
            EXPECT_TRUE(cut.empty() || cut.find("share clusters") != std::string::npos) << cut;
            EXPECT_EQ(firstStep(copy, &why), 0) << why;
            EXPECT_EQ(hv::testing::FatCheckComplaints(copy), "") << "after the first step alone";
            std::string out;
            const int repaired = Shell("fsck.fat -a " + Quote(copy), &out);
            ASSERT_TRUE(repaired == 0 || repaired == 1) << out; // 1: errors found and mended
            EXPECT_EQ(Fsck(copy), "");
            auto content = [&](const std::string& path) {
                std::string typed;
                return Shell("MTOOLS_SKIP_CHECK=1 mtype -i " + Quote(copy) + " " + Quote("::" + path), &typed) == 0
                           ? typed
                           : none;
            };
            for (const Move& m : moves) {
                const std::string target = content(m.to), source = content(m.from);
                EXPECT_TRUE(target == m.old || target == m.moved) << m.to << ": " << target.size() << " bytes";
                EXPECT_EQ(source, target == m.moved ? none : m.moved) << m.from << " (" << source.size() << " bytes)";
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// A file's content in a line: its size and a hash of it.
inline std::string Summary(const std::string& content) {
    uint64_t hash = 14695981039346656037ull;
    for (char c : content)
        hash = (hash ^ uint8_t(c)) * 1099511628211ull;
    char text[64];
    snprintf(text, sizeof text, "%zu bytes, hash %016llx", content.size(), (unsigned long long)hash);
    return text;
}

// The tree an image holds as mtools lists and reads it: each folder's path ending in '/'
// (mapped to ""), each file's path to its content; "<unlisted>" alone when mdir fails.
inline std::map<std::string, std::string> TreeOf(const std::string& image) {
    std::string listing;
    // A folder inside itself makes the listing endless: mdir stops at the head's limit.
    if (Shell("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + Quote(image) + " :: | head -c 65536", &listing) != 0 ||
        listing.size() >= 65536 || listing.find("::/") != 0)
        return {{"<unlisted>", listing.substr(0, 300)}};
    // The files' contents, copied out at once (one mtype a file is slow).
    const std::string out = image + ".tree";
    Shell("rm -rf " + Quote(out) + " && mkdir -p " + Quote(out) + " && MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " +
          Quote(image) + " '::*' " + Quote(out + "/"));
    std::map<std::string, std::string> tree;
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(at, end - at);
        at = end + 1;
        if (line.compare(0, 2, "::") != 0) continue;
        line = line.substr(2);
        if (!line.empty() && line.back() == '/') {
            tree[line] = "";
            continue;
        }
        std::ifstream in(out + line, std::ios::binary);
        tree[line] = in ? Summary(std::string(std::istreambuf_iterator<char>(in), {})) : "<unreadable>";
    }
    return tree;
}

// Renames cut anywhere: a tree synced, renames made without a sync, their write-out cut
// after each of its writes in turn. Repaired as the host repairs a drive (`firstStep`, then
// fsck.fat -a), the image holds the synced tree with each rename either done or not, whole:
// a folder with all it holds, never neither name, never both, never an empty file. What a
// cut leaves unrepaired is either refused by the library's own check (the host then asks to
// repair) or already such a tree.
struct RenameCase {
    const char* title;
    std::vector<std::string> folders;
    std::vector<std::pair<std::string, size_t>> files;        // path, clusters
    std::vector<std::pair<std::string, std::string>> renames; // from, to; none inside another
};

// The cases the host met: a folder holding a synced file moved into another folder; the same
// with a file moved between the same two folders; a file renamed to a long name beside many
// others; and moves that cross (a folder one way, a file the other).
inline std::vector<RenameCase> RenamesThatMustStayWhole() {
    std::vector<RenameCase> cases;
    cases.push_back({"a folder moved into another", {"/A", "/B"}, {{"/B/X.BIN", 2}}, {{"/B", "/A/MOVED"}}});
    cases.push_back({"a folder and a file moved between the same folders",
                     {"/A", "/B"},
                     {{"/B/X.BIN", 2}, {"/R.BIN", 1}},
                     {{"/B", "/A/MOVED"}, {"/R.BIN", "/A/R2.BIN"}}});
    RenameCase longName{
        "a long name within one folder", {"/A"}, {}, {{"/A/F01.BIN", "/A/Moved file number 15.txt"}}};
    for (int i = 0; i < 20; ++i)
        longName.files.push_back({"/A/F" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".BIN", 1});
    cases.push_back(longName);
    cases.push_back({"moves that cross",
                     {"/A", "/B", "/B/INNER"},
                     {{"/B/INNER/X.BIN", 2}, {"/A/Y.BIN", 1}, {"/B/a long name in a moved folder.txt", 1}},
                     {{"/B", "/A/a folder moved under a long name"}, {"/A/Y.BIN", "/Y.BIN"}}});
    return cases;
}

inline void
CheckRenamesCutAnywhere(const std::function<int(const std::string& image, std::string* why)>& firstStep,
                        const std::vector<RenameCase>& cases = RenamesThatMustStayWhole()) {
    for (const ImageKind& kind : kKinds) {
        if (kind.type == 12) continue; // the host's cases: FAT16 and FAT32
        for (const RenameCase& c : cases) {
            SCOPED_TRACE("FAT" + std::to_string(kind.type) + ", " + c.title);
            const std::string image = MakeImage(kind, "renamed.img");
            RecordingDevice device;
            device.bytes = FileBytes(image);
            std::unique_ptr<FileSystem> fs;
            std::string why;
            ASSERT_EQ(FileSystem::Open(&device, false, &fs, &why), 0) << why;
            const uint32_t cs = fs->layout().clusterSize;
            std::map<std::string, std::string> synced;
            for (const std::string& f : c.folders) {
                ASSERT_EQ(fs->MakeDirectory(f), 0) << f;
                synced[f + "/"] = "";
            }
            for (const auto& [path, clusters] : c.files) {
                std::string content = path + ":";
                content.resize(clusters * cs + cs / 3, char('a' + synced.size() % 26));
                ASSERT_EQ(WriteAll(*fs, path, content), 0) << path;
                synced[path] = Summary(content);
            }
            ASSERT_EQ(fs->Sync(), 0);
            // Every write from here on, whichever write-out it belongs to: nothing is flushed.
            const std::vector<uint8_t> start = device.bytes;
            device.log.clear();
            device.recording = true;
            for (const auto& [from, to] : c.renames)
                ASSERT_EQ(fs->Rename(from, to, false), 0) << from;
            ASSERT_EQ(fs->WriteBack(), 0);
            device.recording = false;
            ASSERT_GT(device.log.size(), 1u);
            const int failedBefore =
                ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
            for (size_t stop = 0; stop <= device.log.size(); ++stop) {
                SCOPED_TRACE("stopped after " + std::to_string(stop) + " of " +
                             std::to_string(device.log.size()) + " writes");
                std::vector<uint8_t> bytes = start;
                for (size_t k = 0; k < stop; ++k)
                    memcpy(bytes.data() + device.log[k].first, device.log[k].second.data(),
                           device.log[k].second.size());
                const std::string copy = image + ".cut";
                WriteFileBytes(copy, bytes);
                // The synced tree with each rename done where its new name stands.
                auto expected = [&](const std::map<std::string, std::string>& seen) {
                    std::map<std::string, std::string> tree = synced;
                    for (const auto& [from, to] : c.renames) {
                        const bool folder = synced.count(from + "/") != 0;
                        if (!seen.count(folder ? to + "/" : to)) continue;
                        std::map<std::string, std::string> moved;
                        const std::string prefix = folder ? from + "/" : from;
                        for (auto it = tree.begin(); it != tree.end();) {
                            if (it->first.compare(0, prefix.size(), prefix) == 0 &&
                                (folder || it->first == from)) {
                                moved[(folder ? to + "/" : to) + it->first.substr(prefix.size())] =
                                    it->second;
                                it = tree.erase(it);
                            } else {
                                ++it;
                            }
                        }
                        tree.insert(moved.begin(), moved.end());
                    }
                    return tree;
                };
                bool refused = true;
                {
                    RecordingDevice cut;
                    cut.bytes = bytes;
                    std::unique_ptr<FileSystem> check;
                    std::string reason;
                    if (FileSystem::Open(&cut, false, &check, &reason) == 0) refused = check->ReadOnly();
                }
                if (!refused) {
                    // Mounted as it is, without a repair: it must already be whole.
                    const auto seen = TreeOf(copy);
                    EXPECT_EQ(seen, expected(seen)) << "mounted without a repair";
                }
                EXPECT_EQ(firstStep(copy, &why), 0) << why;
                std::string out;
                const int repaired = Shell("fsck.fat -a " + Quote(copy), &out);
                ASSERT_TRUE(repaired == 0 || repaired == 1) << out; // 1: errors found and mended
                EXPECT_EQ(Fsck(copy), "");
                const auto seen = TreeOf(copy);
                EXPECT_EQ(seen, expected(seen)) << "after the repair";
                if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() >
                    failedBefore)
                    break; // the next case
            }
        }
    }
}

} // namespace fat_testing
