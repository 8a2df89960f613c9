// Fuzz target: the FAT library through its own API, over small FAT12/16/32 images made by
// mkfs.fat and filled by mtools (made once per process), each perhaps damaged by the input
// and then changed by the operations the input names. What must hold:
// - no transfer leaves the device;
// - a file system opened read-only, or fallen back to read-only, never writes;
// - an image that was sound (by the checks below, which share nothing with the library but
//   the boot sector's reading, and by the library's own check at open) is still sound after
//   the library's changes and a sync, the library opens it again writable, and it holds
//   exactly what the library answered it wrote, renamed and removed;
// - a rename (a folder's move, a long name within a folder, over a file or not) whose
//   write-out is cut after any one of its writes is, once the repair's first step
//   (FinishInterruptedMoves) has run, taken by the library's own check and holds the files
//   as they were before the rename or after it, whole, and nothing else; the image is sound
//   but for clusters nobody uses.
//
// Input: a byte choosing the image (and read-only, writes behind), a count and the damage
// (4 bytes each: an offset into the metadata and the first clusters, a value), then one
// operation after the other, each an opcode and its arguments.
#include "platform/fat/tests/fat_model.h"
#include "platform/testing/sandbox.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace fat_testing;

namespace {

std::vector<std::vector<uint8_t>> g_seeds;

[[noreturn]] void Broken(const char* what, const std::string& detail = "") {
    fprintf(stderr, "fat_fuzz: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    abort();
}

// ---- the images --------------------------------------------------------------------------

// The images the inputs start from: each type with folders, long names, a file of many
// clusters and a removed entry, and a small FAT12 image that is nearly full.
bool MakeSeeds(std::string* why) {
    if (!Have("mkfs.fat") || !Have("mcopy") || !Have("mmd") || !Have("mdel")) {
        *why = "needs dosfstools and mtools (mkfs.fat, mcopy, mmd, mdel)";
        return false;
    }
    const std::string dir = hv::testing::ProcessSandbox() + "/fat-seeds";
    if (Shell("mkdir -p " + Quote(dir)) != 0) {
        *why = "cannot make " + dir;
        return false;
    }
    auto file = [&](const std::string& name, size_t size, char c) {
        std::ofstream(dir + "/" + name, std::ios::binary) << std::string(size, c);
        return Quote(dir + "/" + name);
    };
    const std::string a = file("a", 5000, 'a'), b = file("b", 700, 'b'), r = file("r", 20000, 'r');
    const std::string big = file("big", 400000, 'g');
    struct Plan {
        const char* options;
        int kib;
        bool full;
    };
    const Plan plans[] = {{kKinds[0].options, kKinds[0].kib, false},
                          {kKinds[1].options, kKinds[1].kib, false},
                          {kKinds[2].options, kKinds[2].kib, false},
                          {"-F 12 -s 1", 512, true}};
    int n = 0;
    for (const Plan& p : plans) {
        const std::string image = Quote(dir + "/seed" + std::to_string(n++) + ".img");
        std::string cmd = std::string("mkfs.fat ") + p.options + " -C " + image + " " + std::to_string(p.kib) +
                          " && mmd -i " + image + " ::/one ::/one/two && mcopy -i " + image + " " + a +
                          " '::/one/two/a file with a long name.txt' && mcopy -i " + image + " " + b +
                          " ::/one/B.TXT && mcopy -i " + image + " " + r + " '::/root file' && mcopy -i " + image +
                          " " + b + " ::/GONE.TXT && mdel -i " + image + " ::/GONE.TXT";
        if (p.full) cmd += " && mcopy -i " + image + " " + big + " ::/BIG.BIN";
        std::string out;
        if (Shell(cmd, &out) != 0) {
            *why = "cannot make a seed image: " + out;
            return false;
        }
        std::ifstream in(dir + "/seed" + std::to_string(n - 1) + ".img", std::ios::binary);
        g_seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return true;
}

// ---- soundness, as a FAT checker sees it -------------------------------------------------

// What a FAT checker takes for no short name: control characters (a first 0x05 stands for
// 0xE5), the characters no short name holds, or a leading space.
bool BadShortName(const uint8_t* e) {
    if (e[0] == ' ') return true;
    for (int i = 0; i < 11; ++i) {
        if ((e[i] < 0x20 && !(i == 0 && e[i] == 0x05)) || e[i] == 0x7F) return true;
        if (e[i] != 0 && strchr("*?<>|\"\\/:+,;=[].", e[i])) return true;
    }
    return false;
}

// Empty when the image on `device` is sound: both FATs alike, every entry in range, every
// chain ends and holds its file's size, no cluster in two chains or in use by none, folders
// start with "." and "..", every short name is one, no two entries of a folder share it, every long name
// belongs to the short entry after it, and the FAT32 free count, where known, is right.
std::string Unsound(hv::fat::BlockDevice& device) {
    std::vector<uint8_t> boot(512);
    hv::fat::Layout l;
    if (device.Read(0, boot.data(), boot.size()) != 0) return "the boot sector cannot be read";
    if (const std::string why = hv::fat::ParseBootSector(boot.data(), boot.size(), device.Size(), &l); !why.empty())
        return "boot sector: " + why;
    const uint64_t fatBytes = uint64_t(l.sectorsPerFat) * l.bytesPerSector;
    std::vector<uint8_t> fat(fatBytes), other(fatBytes);
    if (device.Read(l.fatOffset, fat.data(), fat.size()) != 0) return "the FAT cannot be read";
    const size_t used = size_t(hv::fat::FatBytesNeeded(l.clusterCount, l.type));
    for (uint32_t k = 1; k < l.numberOfFats; ++k) {
        if (device.Read(l.fatOffset + k * fatBytes, other.data(), other.size()) != 0) return "a FAT copy cannot be read";
        if (memcmp(fat.data(), other.data(), std::min(used, fat.size())) != 0) return "the FATs differ";
    }
    const uint32_t last = l.clusterCount + 1;
    const uint32_t bad = l.EndMark() - 1;
    auto next = [&](uint32_t c) { return hv::fat::FatEntryAt(fat.data(), l.type, c); };
    for (uint32_t c = 2; c <= last; ++c) {
        const uint32_t v = next(c);
        if (v == 1 || (v > last && v < bad)) return "cluster " + std::to_string(c) + " holds " + std::to_string(v);
    }
    std::vector<uint8_t> owner(size_t(last) + 1, 0);
    // The chain from `first`, each cluster taken for its owner.
    auto chain = [&](uint32_t first, std::vector<uint32_t>* out) -> std::string {
        out->clear();
        for (uint32_t c = first;;) {
            if (c < 2 || c > last) return "a chain leaves the volume at " + std::to_string(c);
            if (owner[c]) return "cluster " + std::to_string(c) + " is in two chains";
            owner[c] = 1;
            out->push_back(c);
            const uint32_t v = next(c);
            if (v >= l.EndMark()) return "";
            if (v == 0) return "a chain runs into free cluster " + std::to_string(c);
            if (v == bad) return "a chain runs into a bad cluster";
            c = v;
        }
    };
    struct Folder {
        uint32_t cluster; // 0: the FAT12/16 root
        uint32_t parent;
        int depth;
    };
    std::vector<Folder> folders{{l.type == 32 ? l.rootCluster : 0, 0, 0}};
    std::vector<uint32_t> clusters;
    while (!folders.empty()) {
        const Folder f = folders.back();
        folders.pop_back();
        if (f.depth > 128) return "folders nest too deep";
        const bool root = f.depth == 0;
        std::vector<uint8_t> raw;
        if (root && l.type != 32) {
            raw.resize(size_t(l.rootEntries) * hv::fat::kEntrySize);
            if (device.Read(l.rootOffset, raw.data(), raw.size()) != 0) return "the root cannot be read";
        } else {
            if (std::string why = chain(f.cluster, &clusters); !why.empty()) return why;
            raw.resize(clusters.size() * l.clusterSize);
            for (size_t i = 0; i < clusters.size(); ++i)
                if (device.Read(l.ClusterOffset(clusters[i]), raw.data() + i * l.clusterSize, l.clusterSize) != 0)
                    return "a folder cannot be read";
        }
        std::set<std::string> names;
        int longLeft = 0;      // long-name parts still to come
        bool longDone = false; // a whole long name waits for its short entry
        uint8_t longSum = 0;
        for (size_t at = 0; at < raw.size(); at += hv::fat::kEntrySize) {
            const uint8_t* e = raw.data() + at;
            const size_t slot = at / hv::fat::kEntrySize;
            if (!root && slot < 2) {
                const char* dots = slot == 0 ? ".          " : "..         ";
                const uint32_t rootKey = l.type == 32 ? l.rootCluster : 0;
                const uint32_t want = slot == 0 ? f.cluster : (f.parent == rootKey ? 0 : f.parent);
                if (memcmp(e, dots, 11) != 0 || !(e[11] & hv::fat::kAttrDirectory) ||
                    hv::fat::EntryCluster(e, l.type) != want)
                    return "a folder does not start with . and ..";
                continue;
            }
            if (e[0] == 0) break;
            const bool isLong = e[0] != hv::fat::kDeletedEntry && (e[11] & 0x3F) == hv::fat::kAttrLongName;
            if (!isLong && longLeft) return "a long name cut short";
            if (e[0] == hv::fat::kDeletedEntry) {
                if (longDone) return "a long name without its entry";
                continue;
            }
            if (isLong) {
                const int order = e[0] & 0x1F;
                if (order == 0) return "a long-name part numbered 0";
                if (e[0] & 0x40) {
                    if (longLeft || longDone) return "a long name cut short";
                    longLeft = order;
                    longSum = e[13];
                } else if (order != longLeft || e[13] != longSum) {
                    return "a long name out of order";
                }
                longDone = --longLeft == 0;
                continue;
            }
            if (longDone && hv::fat::ShortNameChecksum(e) != longSum) return "a long name belongs to no entry";
            longDone = false;
            if (e[11] & hv::fat::kAttrVolume) continue;
            if (BadShortName(e)) return "a bad short name";
            if (!names.insert(std::string(reinterpret_cast<const char*>(e), 11)).second)
                return "two entries named " + std::string(reinterpret_cast<const char*>(e), 11);
            const uint32_t first = hv::fat::EntryCluster(e, l.type);
            if (e[11] & hv::fat::kAttrDirectory) {
                if (first == 0) return "a folder with no cluster";
                folders.push_back({first, f.cluster, f.depth + 1});
                continue;
            }
            const uint32_t size = uint32_t(e[28]) | uint32_t(e[29]) << 8 | uint32_t(e[30]) << 16 | uint32_t(e[31]) << 24;
            if (first == 0) {
                if (size != 0) return "a file of " + std::to_string(size) + " bytes with no cluster";
                continue;
            }
            if (std::string why = chain(first, &clusters); !why.empty()) return why;
            if (clusters.size() != (uint64_t(size) + l.clusterSize - 1) / l.clusterSize)
                return "a chain of " + std::to_string(clusters.size()) + " clusters for " + std::to_string(size) + " bytes";
        }
        if (longLeft || longDone) return "a long name at a folder's end";
    }
    uint32_t free = 0;
    for (uint32_t c = 2; c <= last; ++c) {
        const uint32_t v = next(c);
        if (v == 0) ++free;
        else if (v != bad && !owner[c]) return "cluster " + std::to_string(c) + " is in use by nothing";
    }
    if (l.type == 32 && l.fsInfoSector != 0) {
        std::vector<uint8_t> info(l.bytesPerSector);
        if (device.Read(uint64_t(l.fsInfoSector) * l.bytesPerSector, info.data(), info.size()) != 0)
            return "the information sector cannot be read";
        if (hv::fat::IsFsInfoSector(info.data(), info.size())) {
            const uint32_t count = uint32_t(info[488]) | uint32_t(info[489]) << 8 | uint32_t(info[490]) << 16 |
                                   uint32_t(info[491]) << 24;
            if (count != 0xFFFFFFFF && count != free)
                return "the free count says " + std::to_string(count) + ", " + std::to_string(free) + " are free";
        }
    }
    return "";
}

// ---- the run -----------------------------------------------------------------------------

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool Done() const { return at >= size; }
    uint32_t Byte() { return at < size ? data[at++] : 0; }
    uint32_t Bytes(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | Byte();
        return v;
    }
};

struct Open {
    uint64_t handle = 0;
    std::string key; // the model's key of its file; empty once the file is removed
};

struct Run {
    FileSystem& fs;
    Model model;
    std::vector<Open> opens;
    bool checked; // the model is held to what the file system shows

    std::string PickFolder(Input& in) {
        std::vector<std::string> folders{""};
        for (const auto& [key, item] : model.items)
            if (item.dir) folders.push_back(key);
        return folders[in.Byte() % folders.size()];
    }
    std::string PickPath(Input& in) {
        const std::string folder = PickFolder(in);
        const uint32_t n = in.Byte();
        const size_t names = sizeof kNames / sizeof *kNames;
        const std::string leaf = n < 200 ? kNames[n % names] : "f" + std::to_string(n % 40) + " long name.data";
        return folder + "/" + leaf;
    }
    static std::string Leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }
    Model::Item* Find(const std::string& path) {
        auto it = model.items.find(Fold(path));
        return it == model.items.end() ? nullptr : &it->second;
    }
    static std::string Bytes(uint32_t fill, size_t size) {
        std::string s(size, '\0');
        for (size_t i = 0; i < size; ++i) s[i] = char(fill + i % 251);
        return s;
    }
    // What a write of `data` at `offset` of `n` bytes makes of the model's file.
    static void Apply(std::string& file, uint64_t offset, const std::string& data, size_t n) {
        if (file.size() < offset + n) file.resize(size_t(offset + n), '\0');
        memcpy(file.data() + offset, data.data(), n);
    }
    void Forget(const std::string& key) { // a removed file: its open handles write to no path
        for (Open& o : opens)
            if (o.key == key) o.key.clear();
    }

    void OpenFile(Input& in) {
        const std::string path = PickPath(in);
        const uint32_t flags = in.Byte();
        Model::Item* item = Find(path);
        if (opens.size() >= 4 || (item && item->dir)) return;
        uint64_t h;
        const bool truncate = flags & 1;
        if (fs.OpenFile(path, kOpenCreate | (truncate ? kOpenTruncate : 0u), &h) != 0) return;
        if (!item) {
            Model::Item added;
            added.name = Leaf(path);
            model.items[Fold(path)] = added;
            item = Find(path);
        } else if (truncate) {
            item->data.clear();
        }
        opens.push_back({h, Fold(path)});
    }
    void WriteOpen(Input& in, bool large) {
        if (opens.empty()) return;
        Open& o = opens[in.Byte() % opens.size()];
        const uint64_t offset = large ? uint64_t(in.Bytes(1)) * 4096 : in.Bytes(2);
        const size_t size = large ? size_t(in.Bytes(1)) * 4096 : in.Bytes(2) % 12000;
        const std::string data = Bytes(in.Byte(), size);
        const int n = fs.Write(o.handle, offset, data.data(), data.size());
        if (n < 0 || o.key.empty()) return;
        if (size_t(n) > size) Broken("a write answered more than it was given");
        if (n > 0) Apply(model.items[o.key].data, offset, data, size_t(n));
    }
    void TruncateOpen(Input& in) {
        if (opens.empty()) return;
        Open& o = opens[in.Byte() % opens.size()];
        const uint64_t size = in.Bytes(2);
        if (fs.Truncate(o.handle, size) == 0 && !o.key.empty()) model.items[o.key].data.resize(size_t(size), '\0');
    }
    void CloseOpen(Input& in) {
        if (opens.empty()) return;
        const size_t i = in.Byte() % opens.size();
        fs.Close(opens[i].handle);
        opens.erase(opens.begin() + long(i));
    }
    void Remove(Input& in, bool folder) {
        const std::string path = PickPath(in);
        if ((folder ? fs.RemoveDirectory(path) : fs.Unlink(path)) != 0) return;
        const std::string key = Fold(path);
        if (!model.items.count(key) || model.items[key].dir != folder || (folder && model.HasChildren(key)))
            Broken(folder ? "removed a folder that was no empty folder" : "removed a file that was none", path);
        model.items.erase(key);
        Forget(key);
    }
    void MakeFolder(Input& in) {
        const std::string path = PickPath(in);
        if (fs.MakeDirectory(path) != 0) return;
        if (Find(path)) Broken("made a folder over a name in use", path);
        Model::Item added;
        added.name = Leaf(path);
        added.dir = true;
        model.items[Fold(path)] = added;
    }
    void Rename(Input& in) {
        const std::string from = PickPath(in), to = PickPath(in);
        const bool noReplace = in.Byte() & 1;
        if (fs.Rename(from, to, noReplace) != 0) return;
        const std::string f = Fold(from), t = Fold(to);
        Model::Item* source = Find(from);
        if (!source) Broken("renamed what was not there", from);
        if (f == t) {
            source->name = Leaf(to);
            return;
        }
        if (t.compare(0, f.size() + 1, f + "/") == 0) Broken("moved a folder into itself", from + " -> " + to);
        if (model.items.count(t)) {
            if (noReplace || model.items[t].dir != source->dir || model.HasChildren(t))
                Broken("replaced what it should not have", from + " -> " + to);
            model.items.erase(t);
            Forget(t);
        }
        std::map<std::string, Model::Item> moved;
        for (auto it = model.items.begin(); it != model.items.end();) {
            if (it->first == f || it->first.compare(0, f.size() + 1, f + "/") == 0) {
                moved[t + it->first.substr(f.size())] = it->second;
                for (Open& o : opens)
                    if (o.key == it->first) o.key = t + it->first.substr(f.size());
                it = model.items.erase(it);
            } else {
                ++it;
            }
        }
        moved[t].name = Leaf(to);
        model.items.insert(moved.begin(), moved.end());
    }
    void TruncatePath(Input& in) {
        const std::string path = PickPath(in);
        const uint64_t size = in.Bytes(2);
        if (fs.TruncatePath(path, size) != 0) return;
        Model::Item* item = Find(path);
        if (!item || item->dir) Broken("truncated what was no file", path);
        item->data.resize(size_t(size), '\0');
    }
    void ReadBack(Input& in) {
        if (model.items.empty()) return;
        auto it = model.items.begin();
        std::advance(it, long(in.Byte() % model.items.size()));
        if (it->second.dir) return;
        if (ReadAll(fs, it->first) != it->second.data) Broken("a file reads back other than written", it->first);
    }
    void CloseAll() {
        for (const Open& o : opens) fs.Close(o.handle);
        opens.clear();
    }
};

// The model of what the file system shows now (bounded: the seeds are small, and a run
// makes at most one folder per operation).
bool Load(FileSystem& fs, const std::string& folder, Model* model, int depth) {
    std::vector<DirectoryItem> items;
    if (depth > 128 || fs.List(folder.empty() ? "/" : folder, &items) != 0) return false;
    for (const DirectoryItem& i : items) {
        const std::string path = folder + "/" + i.name;
        Model::Item item;
        item.name = i.name;
        item.dir = i.attributes.directory;
        if (!item.dir) item.data = ReadAll(fs, path);
        if (!model->items.emplace(Fold(path), item).second) return false; // two names alike: not ours to model
        if (item.dir && !Load(fs, path, model, depth + 1)) return false;
    }
    return true;
}

// Whether the file system holds exactly what the model says.
bool Holds(FileSystem& fs, const Model& model) {
    Model now;
    if (!Load(fs, "", &now, 0) || now.items.size() != model.items.size()) return false;
    for (const auto& [key, item] : model.items) {
        auto it = now.items.find(key);
        if (it == now.items.end() || it->second.name != item.name || it->second.dir != item.dir ||
            it->second.data != item.data)
            return false;
    }
    return true;
}

// A rename cut after each write of its write-out in turn (see the top).
void CutRename(Run& run, Input& in, MemoryDevice& device) {
    run.CloseAll();
    if (run.fs.Sync() != 0) Broken("a sync failed on a device that never fails");
    const Model before = run.model;
    const auto start = device.changed;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> log;
    run.Rename(in);
    const auto same = [](const Model::Item& a, const Model::Item& b) {
        return a.name == b.name && a.dir == b.dir && a.data == b.data;
    };
    if (std::equal(before.items.begin(), before.items.end(), run.model.items.begin(), run.model.items.end(),
                   [&](const auto& a, const auto& b) { return a.first == b.first && same(a.second, b.second); }))
        return; // refused, or the name is the same
    device.log = &log;
    const int r = run.fs.WriteBack();
    device.log = nullptr;
    if (r != 0) Broken("a write-out failed on a device that never fails");
    for (size_t stop = 0; stop <= log.size(); ++stop) {
        MemoryDevice cut;
        cut.base = device.base;
        cut.changed = start;
        for (size_t k = 0; k < stop; ++k) cut.Write(log[k].first, log[k].second.data(), log[k].second.size());
        const std::string at = "cut after " + std::to_string(stop) + " of " + std::to_string(log.size()) + " writes";
        std::string why;
        if (FileSystem::FinishInterruptedMoves(&cut, &why) != 0) Broken("the mend step failed", at + ": " + why);
        if (cut.outside) Broken("a transfer outside the device");
        // Harmless between two writes of a write-out: a cluster taken or let go that nobody
        // uses, a FAT copy a step behind the first.
        const std::string unsound = Unsound(cut);
        if (!unsound.empty() && unsound.find("is in use by nothing") == std::string::npos &&
            unsound != "the FATs differ")
            Broken("a rename cut and mended left the image unsound", at + ": " + unsound);
        std::unique_ptr<FileSystem> mended;
        if (FileSystem::Open(&cut, false, &mended, &why) != 0 || mended->ReadOnly())
            Broken("a rename cut and mended is refused", at + ": " + why);
        // A file without clusters has no content to lose and nothing that tells its two
        // entries for one: cut between them, it may stand under both names.
        Model both = run.model;
        for (const auto& [key, item] : before.items)
            if (!item.dir && item.data.empty()) both.items.emplace(key, item);
        if (!Holds(*mended, before) && !Holds(*mended, run.model) && !Holds(*mended, both)) {
            Model now;
            Load(*mended, "", &now, 0);
            auto list = [](const Model& m) {
                std::string s;
                for (const auto& [key, item] : m.items)
                    s += " " + item.name + (item.dir ? "/" : "(" + std::to_string(item.data.size()) + ")") + "@" + key;
                return s;
            };
            Broken("a rename cut and mended is neither done nor undone",
                   at + "\n before:" + list(before) + "\n after:" + list(run.model) + "\n mended:" + list(now));
        }
    }
}

// The file system holds what the model says: names, kinds and contents.
void Compare(FileSystem& fs, const Model& model) {
    Model now;
    if (!Load(fs, "", &now, 0)) Broken("the file system cannot be listed again");
    for (const auto& [key, item] : model.items) {
        auto it = now.items.find(key);
        if (it == now.items.end()) Broken("lost", key);
        if (it->second.name != item.name || it->second.dir != item.dir) Broken("changed name or kind", key);
        if (it->second.data != item.data) Broken("holds other bytes", key);
    }
    for (const auto& [key, item] : now.items)
        if (!model.items.count(key)) Broken("appeared", key);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string why;
    if (!MakeSeeds(&why)) {
        printf("fat_fuzz: skipped: %s\n", why.c_str());
        exit(77);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    const uint32_t choice = in.Byte();
    std::vector<uint8_t>& seed = g_seeds[(choice & 0x3F) % g_seeds.size()];
    const bool askReadOnly = choice & 0x80, behind = choice & 0x40;
    hv::fat::Layout l;
    if (!hv::fat::ParseBootSector(seed.data(), seed.size(), seed.size(), &l).empty()) Broken("a seed is no FAT");
    // The damage lands in the seed itself (it is cheap to undo; the device copies only what
    // it writes).
    std::vector<std::pair<size_t, uint8_t>> undo;
    struct Restore {
        std::vector<uint8_t>& seed;
        std::vector<std::pair<size_t, uint8_t>>& undo;
        ~Restore() {
            for (auto it = undo.rbegin(); it != undo.rend(); ++it) seed[it->first] = it->second;
        }
    } restore{seed, undo};
    const size_t span = std::min<size_t>(seed.size(), size_t(l.dataOffset) + 16 * l.clusterSize);
    for (uint32_t k = in.Byte() % 8; k > 0; --k) {
        const size_t at = in.Bytes(3) % span;
        undo.emplace_back(at, seed[at]);
        seed[at] = uint8_t(in.Byte());
    }

    MemoryDevice device;
    device.base = &seed;
    const bool soundBefore = Unsound(device).empty();
    std::unique_ptr<hv::fat::PipelinedDevice> pipelined;
    if (behind) pipelined = std::make_unique<hv::fat::PipelinedDevice>(&device, 2, 8192, 1024);
    hv::fat::BlockDevice& top = behind ? static_cast<hv::fat::BlockDevice&>(*pipelined) : device;
    std::unique_ptr<FileSystem> fs;
    std::string why;
    if (FileSystem::Open(&top, askReadOnly, &fs, &why) != 0) {
        if (device.outside) Broken("a transfer outside the device");
        if (soundBefore) Broken("a sound image was refused", why);
        return 0;
    }
    const bool readOnly = fs->ReadOnly();
    if (!askReadOnly && readOnly && soundBefore) Broken("a sound image was served read-only", why);
    Run run{*fs, {}, {}, false};
    run.checked = soundBefore && Load(*fs, "", &run.model, 0);
    for (int ops = 0; !in.Done() && ops < 64; ++ops) {
        switch (in.Byte() % 16) {
        case 0: run.OpenFile(in); break;
        case 1: run.WriteOpen(in, false); break;
        case 2: run.WriteOpen(in, true); break;
        case 3: run.TruncateOpen(in); break;
        case 4: run.CloseOpen(in); break;
        case 5: run.Remove(in, false); break;
        case 6: run.Remove(in, true); break;
        case 7: run.MakeFolder(in); break;
        case 8: run.Rename(in); break;
        case 9: fs->Sync(); break;
        case 10: fs->WriteBack(); break;
        case 11: if (run.checked) run.ReadBack(in); else in.Byte(); break;
        case 12: fs->SetTimes(run.PickPath(in), in.Bytes(4), in.Bytes(4)); break;
        case 13: run.TruncatePath(in); break;
        case 14: fs->SetReadOnly(run.PickPath(in), in.Byte() & 1); break;
        case 15:
            if (run.checked && !readOnly && !behind) CutRename(run, in, device);
            else run.Rename(in);
            break;
        }
        if (device.outside) Broken("a transfer outside the device");
    }
    run.CloseAll();
    const int synced = fs->Unmount();
    fs.reset();
    pipelined.reset();
    if (device.outside) Broken("a transfer outside the device");
    if (readOnly) {
        if (device.writes != 0 || !device.changed.empty()) Broken("a read-only file system wrote");
        return 0;
    }
    if (!run.checked) return 0;
    if (synced != 0) Broken("a sync failed on a device that never fails", std::to_string(synced));
    if (const std::string unsound = Unsound(device); !unsound.empty())
        Broken("the library left a sound image unsound", unsound);
    // Opened again (read-only: a device that must not change now), it holds what was written.
    MemoryDevice again;
    again.base = &seed;
    again.changed = device.changed;
    std::unique_ptr<FileSystem> reopened;
    if (FileSystem::Open(&again, false, &reopened, &why) != 0 || reopened->ReadOnly())
        Broken("the library's own check refuses what it wrote", why);
    Compare(*reopened, run.model);
    reopened.reset();
    if (again.writes != 0) Broken("opening and reading wrote");
    return 0;
}
