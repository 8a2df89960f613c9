// The file system over a block device. One lock serialises every call. The FAT and each
// folder read so far are kept in memory. File data goes to the device at once (or behind,
// where the device takes writes behind, in their order before anything written later), into
// clusters the device shows free or the file's own; the FAT and directory entries wait in
// memory for a write-out (a file's close, WriteBack, Sync, or an allocation that needs
// clusters freed since the last one), which writes them in an order that keeps the device
// sound at every step (see WriteBackLocked).
#include "platform/fat/fat.h"
#include "platform/win32/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>

namespace hv::fat {

namespace {

constexpr uint32_t kMaxFileSize = 0xFFFFFFFF;
constexpr uint32_t kMaxDirectorySlots = 65536;
constexpr uint8_t kDeleted = kDeletedEntry;
// A bit of the short entry's reserved byte (12) that no FAT reader gives a meaning (the case
// flags are 0x08 and 0x10; fsck.fat takes 0x20 for "no 8.3 name" and renames the file): set
// on a renamed file's or folder's new entry while its old one may still stand, see MarkMoves.
constexpr uint8_t kMovingMark = 0x40;

void Put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    Put16(p, v);
    Put16(p + 2, v >> 16);
}
uint32_t Get16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t Get32(const uint8_t* p) { return Get16(p) | Get16(p + 2) << 16; }

std::string Fold(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return r;
}

// A name a new entry may have: not empty, no character FAT forbids, no trailing dot or
// space (FAT readers drop them), at most 255 UTF-16 units.
int CheckName(const std::string& name, std::u16string* wide) {
    if (name.empty() || name == "." || name == "..") return -EINVAL;
    for (char ch : name) {
        const auto c = static_cast<uint8_t>(ch);
        if (c < 0x20 || strchr("\"*/:<>?\\|", c) != nullptr) return -EINVAL;
    }
    if (name.back() == '.' || name.back() == ' ') return -EINVAL;
    auto converted = win32::Utf8ToUtf16Strict(name);
    if (!converted) return -EINVAL;
    *wide = std::move(*converted);
    if (wide->size() > 255) return -ENAMETOOLONG;
    return 0;
}

bool ShortNameChar(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != 0 && strchr("$%'-_@~`!(){}^#&", c) != nullptr;
}

void DosTime(int64_t t, uint16_t* date, uint16_t* time) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    localtime_r(&tt, &tm);
    if (tm.tm_year < 80) {
        *date = (1 << 5) | 1;
        *time = 0;
        return;
    }
    if (tm.tm_year > 207) tm.tm_year = 207;
    *date = uint16_t((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    *time = uint16_t(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
}

int64_t UnixTime(uint32_t date, uint32_t time) {
    struct tm tm {};
    tm.tm_year = int((date >> 9) + 80);
    tm.tm_mon = int(((date >> 5) & 15)) - 1;
    tm.tm_mday = int(date & 31);
    tm.tm_hour = int(time >> 11);
    tm.tm_min = int((time >> 5) & 63);
    tm.tm_sec = int((time & 31) * 2);
    tm.tm_isdst = -1;
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday == 0) return 0;
    return mktime(&tm);
}

void StampModified(uint8_t* e, int64_t now) {
    uint16_t d, t;
    DosTime(now, &d, &t);
    Put16(e + 22, t);
    Put16(e + 24, d);
    Put16(e + 18, d);
}

// A fresh short entry body (name left blank).
void NewEntry(uint8_t* e, uint8_t attr, uint32_t cluster, uint32_t size) {
    memset(e, 0, kEntrySize);
    memset(e, ' ', 11);
    e[11] = attr;
    const int64_t now = ::time(nullptr);
    uint16_t d, t;
    DosTime(now, &d, &t);
    Put16(e + 14, t);
    Put16(e + 16, d);
    StampModified(e, now);
    Put16(e + 20, cluster >> 16);
    Put16(e + 26, cluster & 0xFFFF);
    Put32(e + 28, size);
}

// The shown form of an 11-byte short name; `caseFlags` (the entry's byte 12) may ask for a
// lower-case base or extension.
std::string ShortDisplayName(const uint8_t* e, uint8_t caseFlags) {
    std::string base, ext;
    auto add = [](std::string& to, uint8_t c, bool lower) {
        if (c >= 0x80) {
            win32::AppendUtf8(c, &to); // the code page is unknown: Latin-1 keeps the name distinct
        } else {
            to += lower && c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
        }
    };
    for (int i = 0; i < 8; ++i) add(base, i == 0 && e[0] == 0x05 ? kDeleted : e[i], caseFlags & 0x08);
    for (int i = 8; i < 11; ++i) add(ext, e[i], caseFlags & 0x10);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    while (!ext.empty() && ext.back() == ' ') ext.pop_back();
    return ext.empty() ? base : base + "." + ext;
}

std::string ShortKey(const uint8_t* name) { return std::string(reinterpret_cast<const char*>(name), 11); }

} // namespace

struct FileSystem::Entry {
    std::string name;   // as shown: the long name, else the short one
    std::string folded; // the keys it is found under
    std::string shortFolded;
    uint8_t shortName[11];
    uint8_t attr = 0;
    uint32_t cluster = 0;
    uint32_t size = 0;
    uint32_t first = 0; // first slot (the long name's first part)
    uint32_t slot = 0;  // the short entry
    bool gone = false;
    bool Directory() const { return attr & kAttrDirectory; }
};

struct FileSystem::Directory {
    uint32_t key = 0;                // its first cluster; 0 for the fixed root
    std::vector<uint32_t> chain;     // empty for the fixed root
    std::vector<uint8_t> raw;        // all its slots
    uint32_t used = 0;               // slots before the end marker; all past it are zero here
    uint32_t deviceUsed = 0;         // slots before the end marker the device shows
    bool staleTail = false;          // the device has more than zeros past the marker
    uint32_t firstFree = 0;          // no deleted slot lies before it
    std::vector<Entry> entries;
    std::unordered_map<std::string, int> byName;
    std::unordered_map<std::string, int> shortNames;
    std::set<uint32_t> dirtySlots; // changed since the last write-out
    uint32_t Slots() const { return uint32_t(raw.size() / kEntrySize); }
};

struct FileSystem::Node {
    Location at;
    bool linked = true;
    int opens = 0;
    uint32_t cluster = 0;
    uint32_t size = 0;
    bool chainKnown = false;
    std::vector<uint32_t> chain;
};

FileSystem::FileSystem(BlockDevice* device, const Layout& layout, bool readOnly)
    : device_(device), layout_(layout), readOnly_(readOnly) {}

// How a public call begins: it takes the lock, held until the call returns, and finds what
// the call is about: where a path leads (as Resolve, whose answer is `error`), or the file a
// handle has open (`error` -EBADF for a handle that is not open).
class SCOPED_CAPABILITY FileSystem::Call {
public:
    Call(FileSystem& fs, const std::string& path) ACQUIRE(fs.lock_) : lock_(fs.lock_) {
        fs.lock_.lock();
        error = fs.Resolve(path, &place.directory, &place.index, &place.leaf);
    }
    Call(FileSystem& fs, uint64_t handle) ACQUIRE(fs.lock_) : lock_(fs.lock_) {
        fs.lock_.lock();
        auto it = fs.handles_.find(handle);
        if (it == fs.handles_.end()) error = -EBADF;
        else node = it->second;
    }
    // The node goes first: a file's last reference lets it go under the lock.
    ~Call() RELEASE() {
        node.reset();
        lock_.unlock();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    struct Place {
        Directory* directory = nullptr; // null for the root
        int index = -1;                 // -1: the folder does not hold the name
        std::string leaf;
    };
    int error = 0;
    Place place;
    std::shared_ptr<Node> node;

private:
    hv::Mutex& lock_;
};

FileSystem::~FileSystem() = default;

// The file system on the device with its FAT read, its folders not yet.
int FileSystem::Begin(BlockDevice* device, bool readOnly, std::unique_ptr<FileSystem>* out, std::string* why) {
    uint8_t sector[512];
    if (device->Size() < sizeof sector) {
        *why = "the device is smaller than a boot sector";
        return -EINVAL;
    }
    int r = device->Read(0, sector, sizeof sector);
    if (r < 0) {
        *why = "the boot sector cannot be read";
        return r;
    }
    Layout layout;
    *why = ParseBootSector(sector, sizeof sector, device->Size(), &layout);
    if (!why->empty()) return -EINVAL;
    std::unique_ptr<FileSystem> fs(new FileSystem(device, layout, readOnly));
    // Nobody else has the file system yet; the lock keeps to the rule that reads its state.
    hv::MutexLock guard(fs->lock_);
    r = fs->Load(why);
    if (r < 0) return r;
    *out = std::move(fs);
    return 0;
}

int FileSystem::Open(BlockDevice* device, bool readOnly, std::unique_ptr<FileSystem>* out, std::string* why) {
    std::string reason;
    std::unique_ptr<FileSystem> fs;
    int r = Begin(device, readOnly, &fs, &reason);
    if (r < 0) {
        if (why) *why = reason;
        return r;
    }
    hv::MutexLock guard(fs->lock_);
    r = fs->Check(&reason);
    if (r < 0) {
        if (why) *why = reason;
        return r;
    }
    if (!reason.empty() && !readOnly) fs->readOnly_ = true;
    if (why) *why = reason;
    *out = std::move(fs);
    return 0;
}

int FileSystem::Load(std::string* why) {
    fat_.resize(size_t(layout_.sectorsPerFat) * layout_.bytesPerSector);
    int r = device_->Read(layout_.fatOffset, fat_.data(), fat_.size());
    if (r < 0) {
        *why = "the FAT cannot be read";
        return r;
    }
    freeClusters_ = 0;
    for (uint32_t c = 2; c <= layout_.clusterCount + 1; ++c)
        if (Next(c) == 0) ++freeClusters_;
    if (layout_.type == 32 && layout_.fsInfoSector) {
        std::vector<uint8_t> info(layout_.bytesPerSector);
        if (device_->Read(uint64_t(layout_.fsInfoSector) * layout_.bytesPerSector, info.data(), info.size()) == 0 &&
            IsFsInfoSector(info.data(), info.size())) {
            fsInfo_ = std::move(info);
            fsInfoUnknown_ = Get32(fsInfo_.data() + 488) == kFsInfoUnknown;
            fsInfoDirty_ = Get32(fsInfo_.data() + 488) != freeClusters_;
        }
    }
    return 0;
}

// Walks every folder from the root and claims each cluster a chain holds. What a FAT
// reader cannot trust (a chain that loops, leaves the volume or ends on a free cluster, a
// cluster in two chains, a folder inside itself, a size its chain cannot hold) leaves the
// file system readable only: changing it would spread the damage.
int FileSystem::Check(std::string* why) {
    why->clear();
    std::vector<uint8_t> claimed(size_t(layout_.clusterCount) + 2, 0);
    auto claim = [&](const std::vector<uint32_t>& chain) {
        for (uint32_t c : chain) {
            if (claimed[c]) return false;
            claimed[c] = 1;
        }
        return true;
    };
    const uint32_t rootKey = layout_.type == 32 ? layout_.rootCluster : 0;
    Directory* root = nullptr;
    if (LoadDirectory(rootKey, &root) < 0) {
        *why = "the root folder cannot be read";
        return -EIO;
    }
    if (!claim(root->chain)) {
        *why = "the root folder's chain is cross-linked";
        return 0;
    }
    std::deque<uint32_t> queue{rootKey};
    while (!queue.empty()) {
        Directory* d = nullptr;
        const uint32_t key = queue.front();
        queue.pop_front();
        if (LoadDirectory(key, &d) < 0) {
            *why = "a folder cannot be read (its chain is broken)";
            return 0;
        }
        for (const Entry& e : d->entries) {
            if (e.gone) continue;
            std::vector<uint32_t> chain;
            if (Chain(e.cluster, &chain) < 0) {
                *why = "\"" + e.name + "\" has a broken cluster chain";
                return 0;
            }
            if (e.Directory()) {
                if (e.cluster == 0 || e.cluster == rootKey) {
                    *why = "the folder \"" + e.name + "\" has no clusters of its own";
                    return 0;
                }
            } else if (chain.size() != (uint64_t(e.size) + layout_.clusterSize - 1) / layout_.clusterSize) {
                *why = "the size of \"" + e.name + "\" does not match its cluster chain";
                return 0;
            }
            if (!claim(chain)) {
                *why = "\"" + e.name + "\" shares clusters with another file or folder";
                return 0;
            }
            if (e.Directory()) queue.push_back(e.cluster);
        }
    }
    return 0;
}

int FileSystem::FinishInterruptedMoves(BlockDevice* device, std::string* why) {
    std::unique_ptr<FileSystem> fs;
    int r = Begin(device, false, &fs, why);
    if (r < 0) return r;
    hv::MutexLock guard(fs->lock_);
    return fs->FinishMovesLocked(why);
}

// Every entry marked as a rename's new name wins over the other entries that name its first
// cluster (its old name, in another folder or the same one): they are removed, a folder's
// ".." names the marked entry's folder, and the marks are cleared.
int FileSystem::FinishMovesLocked(std::string* why) {
    struct Named {
        Directory* d;
        int index;
    };
    std::vector<Named> marked;
    std::multimap<uint32_t, Named> named; // first cluster -> the unmarked entries
    // Every folder that can be reached, each once; one that cannot be read holds nothing here.
    const uint32_t rootKey = layout_.type == 32 ? layout_.rootCluster : 0;
    std::deque<uint32_t> queue{rootKey};
    std::set<uint32_t> seen{rootKey};
    while (!queue.empty()) {
        Directory* d = nullptr;
        const uint32_t key = queue.front();
        queue.pop_front();
        if (LoadDirectory(key, &d) < 0) continue;
        for (size_t i = 0; i < d->entries.size(); ++i) {
            const Entry& e = d->entries[i];
            if (e.gone || e.cluster == 0) continue;
            if (e.Directory() && e.cluster != rootKey && seen.insert(e.cluster).second) queue.push_back(e.cluster);
            if (d->raw[size_t(e.slot) * kEntrySize + 12] & kMovingMark)
                marked.push_back({d, int(i)});
            else
                named.emplace(e.cluster, Named{d, int(i)});
        }
    }
    int finished = 0;
    for (const Named& m : marked) {
        const Entry e = m.d->entries[size_t(m.index)];
        if (e.Directory() && e.cluster == m.d->key) continue; // a folder inside itself: no rename of ours
        const auto [from, to] = named.equal_range(e.cluster);
        for (auto it = from; it != to; ++it) {
            const Entry& twin = it->second.d->entries[size_t(it->second.index)];
            if (twin.gone || twin.Directory() != e.Directory()) continue;
            RemoveEntry(*it->second.d, it->second.index);
            ++finished;
        }
        if (e.Directory()) NameNewParent(e.cluster, *m.d);
        m.d->raw[size_t(e.slot) * kEntrySize + 12] &= uint8_t(~kMovingMark);
        MarkSlots(*m.d, e.slot, 1);
    }
    const bool changed = !dirtyDirectories_.empty();
    int r = changed ? WriteDirectories() : 0;
    if (r == 0 && changed) r = device_->Flush();
    *why = r < 0 ? "the folders cannot be written" : std::to_string(finished) + " interrupted renames finished";
    return r;
}

// ---- the FAT ---------------------------------------------------------------------------

uint32_t FileSystem::Next(uint32_t cluster) const { return FatEntry(fat_, layout_.type, cluster); }

void FileSystem::SetNext(uint32_t cluster, uint32_t value) {
    deviceValues_.emplace(cluster, Next(cluster)); // the first change keeps what the device holds
    SetFatEntry(fat_, layout_.type, cluster, value);
    MarkFatSectors(cluster, &dirtyFatSectors_);
}

void FileSystem::MarkFatSectors(uint32_t cluster, std::set<uint32_t>* sectors) const {
    const uint64_t at = layout_.type == 12 ? cluster + cluster / 2 : uint64_t(cluster) * (layout_.type == 16 ? 2 : 4);
    sectors->insert(uint32_t(at / layout_.bytesPerSector));
    if (layout_.type == 12) sectors->insert(uint32_t((at + 1) / layout_.bytesPerSector));
}

bool FileSystem::Allocatable(uint32_t cluster) const {
    if (Next(cluster) != 0) return false;
    if (deviceValues_.empty()) return true;
    auto it = deviceValues_.find(cluster);
    return it == deviceValues_.end() || it->second == 0;
}

int FileSystem::Chain(uint32_t first, std::vector<uint32_t>* out) const {
    out->clear();
    if (first == 0) return 0;
    uint32_t c = first;
    for (;;) {
        if (!ValidCluster(c) || out->size() >= layout_.clusterCount) return -EIO;
        out->push_back(c);
        const uint32_t n = Next(c);
        if (n >= layout_.EndMark()) return 0;
        if (n == 0 || n == layout_.EndMark() - 1) return -EIO; // free or bad in the middle
        c = n;
    }
}

// Takes `count` free clusters, the first of them right after `after` where it can, links
// them in order and ends the chain. Nothing is taken when not all of them are free.
// Clusters freed since the last write-out are still in use on the device (an entry there
// may point at them): they are taken only once a write-out has freed them there too.
int FileSystem::Allocate(uint32_t count, uint32_t after, std::vector<uint32_t>* out) {
    out->clear();
    if (count == 0) return 0;
    if (count > freeClusters_) return -ENOSPC;
    const uint32_t last = layout_.clusterCount + 1;
    for (int pass = 0; pass < 2 && out->size() < count; ++pass) {
        out->clear();
        if (pass == 1) {
            const int r = WriteBackLocked();
            if (r < 0) return r;
        }
        uint32_t c = ValidCluster(after + 1) ? after + 1 : (ValidCluster(nextFree_) ? nextFree_ : 2);
        for (uint32_t seen = 0; out->size() < count && seen < layout_.clusterCount; ++seen) {
            if (Allocatable(c)) out->push_back(c);
            c = c == last ? 2 : c + 1;
        }
    }
    if (out->size() < count) {
        out->clear();
        return -ENOSPC;
    }
    for (size_t i = 0; i + 1 < out->size(); ++i) SetNext((*out)[i], (*out)[i + 1]);
    SetNext(out->back(), layout_.EndOfChain());
    freeClusters_ -= count;
    nextFree_ = out->back() == last ? 2 : out->back() + 1;
    fsInfoDirty_ = true;
    return 0;
}

// A freed cluster holds nothing: a write behind that failed there concerns nobody now.
void FileSystem::FreeChain(const std::vector<uint32_t>& clusters, size_t from) {
    for (size_t i = from; i < clusters.size(); ++i) {
        SetNext(clusters[i], 0);
        ++freeClusters_;
    }
    for (size_t i = from; i < clusters.size();) {
        size_t run = 1;
        while (i + run < clusters.size() && clusters[i + run] == clusters[i] + run) ++run;
        device_->Forget(layout_.ClusterOffset(clusters[i]), uint64_t(run) * layout_.clusterSize);
        i += run;
    }
    if (from < clusters.size()) fsInfoDirty_ = true;
}

// The FAT sectors named, into every copy of the FAT; neighbouring sectors in one write.
int FileSystem::WriteFatSectors(const std::set<uint32_t>& sectors) {
    const uint32_t bps = layout_.bytesPerSector;
    for (auto it = sectors.begin(); it != sectors.end();) {
        const uint32_t first = *it;
        uint32_t count = 0;
        while (it != sectors.end() && *it == first + count) {
            ++count;
            ++it;
        }
        const uint64_t at = uint64_t(first) * bps;
        if (at >= fat_.size()) continue;
        const size_t size = size_t(std::min<uint64_t>(uint64_t(count) * bps, fat_.size() - at));
        for (uint32_t k = 0; k < layout_.numberOfFats; ++k) {
            const int r = device_->Write(layout_.fatOffset + uint64_t(k) * fat_.size() + at, fat_.data() + at, size);
            if (r < 0) return r;
        }
    }
    return 0;
}

// The changed slots of every folder, whole sectors at a time (neighbouring ones in one
// write), in an order that keeps every step sound:
// - a long name that spans two writes (the folder's next cluster lies elsewhere) comes
//   before its short entry, and goes after it: for a moment its first parts stand without
//   their entry, orphans that fsck.fat deletes by itself, never later parts without the
//   first one (which it leaves, and FAT readers may take for the next entry's name);
// - a renamed file or folder whose new and old entries lie in different writes shows under
//   its new name first, marked as in flight, and leaves the old one after (see MarkMoves); a
//   folder's ".." names its new parent in between;
// - otherwise the writes that add or change entries before those that also remove one.
// - the write that holds a folder's end marker as the device has it goes after every write
//   past it: until it moves the marker, what lies past it is nothing to a reader, and by
//   then those writes hold the new entries and the new end marker instead of whatever
//   stood there.
// A write-out holds at most one such rename (Rename writes out what is pending before a second
// one), so these never ask for a circle across folders.
// The writes of the changed folders' sectors, and which must go before which.
struct FileSystem::DirectoryWrites {
    struct Run {
        Directory* d;
        uint64_t from; // in the folder
        uint64_t at;   // on the device
        uint64_t size;
        bool removes;
    };
    uint32_t bps = 0;
    std::vector<Run> runs;
    std::map<std::pair<uint32_t, uint32_t>, size_t> runOf; // folder, its sector -> run
    std::set<uint32_t> split; // folders written in more than one run
    bool moved = false;       // some folder's ".." changed, or a rename spans writes
    std::vector<std::vector<size_t>> then; // run -> the runs that wait for it
    std::vector<size_t> waitsFor;          // run -> how many runs it waits for

    // The run that writes the slot (SIZE_MAX: none).
    size_t RunAt(const Directory& d, uint32_t slot) const {
        auto it = runOf.find({d.key, uint32_t(uint64_t(slot) * kEntrySize / bps)});
        return it == runOf.end() ? SIZE_MAX : it->second;
    }
    void Before(size_t a, size_t b) {
        if (a == SIZE_MAX || b == SIZE_MAX || a == b) return;
        then[a].push_back(b);
        ++waitsFor[b];
    }
};

int FileSystem::WriteDirectories() {
    DirectoryWrites w;
    w.bps = layout_.bytesPerSector;
    PlanDirectoryWrites(w);
    OrderDirectoryWrites(w);
    const std::vector<std::pair<Directory*, uint32_t>> moving = MarkMoves(w);
    int r = SendDirectoryWrites(w);
    // The renames are whole: their marks go (the sectors as they are now, less the mark).
    std::set<std::pair<Directory*, uint32_t>> sectors; // folder, its sector
    for (const auto& [d, slot] : moving) {
        d->raw[size_t(slot) * kEntrySize + 12] &= uint8_t(~kMovingMark);
        sectors.insert({d, uint32_t(uint64_t(slot) * kEntrySize / w.bps)});
    }
    for (auto it = sectors.begin(); r == 0 && it != sectors.end(); ++it) {
        const auto& [d, sector] = *it;
        const uint64_t from = uint64_t(sector) * w.bps;
        r = device_->Write(SlotOffset(*d, uint32_t(from / kEntrySize)), d->raw.data() + from,
                           size_t(std::min<uint64_t>(w.bps, d->raw.size() - from)));
    }
    if (r < 0) return r;
    for (uint32_t key : dirtyDirectories_) {
        auto found = directories_.find(key);
        if (found == directories_.end()) continue;
        found->second->dirtySlots.clear();
        found->second->deviceUsed = found->second->used;
    }
    dirtyDirectories_.clear();
    renamePending_ = false;
    return 0;
}

// The changed sectors of each folder as runs of neighbouring sectors, one write each.
void FileSystem::PlanDirectoryWrites(DirectoryWrites& w) {
    const uint32_t bps = w.bps;
    for (uint32_t key : dirtyDirectories_) {
        auto found = directories_.find(key);
        if (found == directories_.end()) continue; // removed since: nothing of it to write
        Directory& d = *found->second;
        std::map<uint32_t, bool> sectors; // sector of the folder -> removes an entry
        for (uint32_t slot : d.dirtySlots) {
            bool& removes = sectors[uint32_t(uint64_t(slot) * kEntrySize / bps)];
            removes = removes || d.raw[size_t(slot) * kEntrySize] == kDeleted;
        }
        const size_t firstRun = w.runs.size();
        // The sector of the end marker the device has is a write of its own (see above).
        const uint32_t tail = uint32_t(uint64_t(d.deviceUsed) * kEntrySize / bps);
        for (const auto& [sector, removes] : sectors) {
            const uint64_t from = uint64_t(sector) * bps;
            if (from >= d.raw.size()) continue;
            const uint64_t size = std::min<uint64_t>(bps, d.raw.size() - from);
            const uint64_t at = SlotOffset(d, uint32_t(from / kEntrySize));
            DirectoryWrites::Run* last = w.runs.size() > firstRun ? &w.runs.back() : nullptr;
            if (last && sector != tail && sector != tail + 1 && last->at + last->size == at &&
                last->from + last->size == from) {
                last->size += size;
                last->removes = last->removes || removes;
            } else {
                w.runs.push_back({&d, from, at, size, removes});
            }
            w.runOf[{key, sector}] = w.runs.size() - 1;
        }
        if (w.runs.size() > firstRun + 1) w.split.insert(key);
        w.moved = w.moved ||
                  (d.Slots() > 1 && d.dirtySlots.count(1) && d.raw[kEntrySize] == '.' && d.raw[kEntrySize + 1] == '.');
    }
}

// Which run must go before which, by the rules above.
void FileSystem::OrderDirectoryWrites(DirectoryWrites& w) {
    w.then.assign(w.runs.size(), {});
    w.waitsFor.assign(w.runs.size(), 0);
    std::map<uint32_t, size_t> folderGone, folderShown; // a folder's cluster -> the run that removes / adds its entry
    for (uint32_t key : dirtyDirectories_) {
        auto found = directories_.find(key);
        if (found == directories_.end() || (!w.moved && !w.split.count(key))) continue; // one write: nothing to order
        const Directory& d = *found->second;
        const uint32_t tail = uint32_t(uint64_t(d.deviceUsed) * kEntrySize / w.bps);
        for (auto it = w.runOf.upper_bound({key, tail}); it != w.runOf.end() && it->first.first == key; ++it)
            w.Before(it->second, w.RunAt(d, d.deviceUsed));
        for (const Entry& e : d.entries) {
            if (!d.dirtySlots.count(e.slot)) continue;
            const bool removed = d.raw[size_t(e.slot) * kEntrySize] == kDeleted;
            if (e.gone != removed) continue; // its slots were taken again since: not its own any more
            const size_t own = w.RunAt(d, e.slot);
            for (uint32_t s = e.first; s < e.slot; ++s)
                removed ? w.Before(own, w.RunAt(d, s)) : w.Before(w.RunAt(d, s), own);
            if (e.Directory() && e.cluster != 0) (removed ? folderGone : folderShown)[e.cluster] = own;
        }
    }
    for (const auto& [cluster, shown] : folderShown) {
        auto gone = folderGone.find(cluster);
        auto folder = directories_.find(cluster);
        if (folder == directories_.end() || !folder->second->dirtySlots.count(1)) continue;
        const size_t dots = w.RunAt(*folder->second, 1);
        w.Before(shown, dots);
        if (gone != folderGone.end()) w.Before(dots, gone->second);
    }
}

// A file or folder renamed since the last write-out whose new entry and old one lie in
// different writes (another folder, or another sector of the same one) stands on the device
// under both names once its new entry is written and until its old one is removed: that is
// whole or not at all only if the two can be told apart. Its new entry goes out first, marked
// as in flight (kMovingMark), then its old entry is removed, then the mark is cleared; a
// repair after a cut in between keeps the marked name (FinishInterruptedMoves). The renamed
// entries (marked now), found as a live entry whose first cluster a removed entry names.
// Marks that stood on the device before are cleared from every entry written.
std::vector<std::pair<FileSystem::Directory*, uint32_t>> FileSystem::MarkMoves(DirectoryWrites& w) {
    std::multimap<uint32_t, std::pair<const Directory*, uint32_t>> left; // cluster -> removed entry's folder, slot
    for (uint32_t key : dirtyDirectories_) {
        auto found = directories_.find(key);
        if (found == directories_.end()) continue;
        const Directory& d = *found->second;
        for (uint32_t slot : d.dirtySlots) {
            const uint8_t* e = d.raw.data() + size_t(slot) * kEntrySize;
            if (e[0] != kDeleted || (e[11] & 0x3F) == kAttrLongName || (e[11] & kAttrVolume)) continue;
            if (const uint32_t cluster = EntryCluster(e, layout_.type); cluster != 0) left.emplace(cluster, std::make_pair(&d, slot));
        }
    }
    std::vector<std::pair<Directory*, uint32_t>> moving;
    for (uint32_t key : dirtyDirectories_) {
        auto found = directories_.find(key);
        if (found == directories_.end()) continue;
        Directory& d = *found->second;
        for (const Entry& e : d.entries) {
            if (e.gone || !d.dirtySlots.count(e.slot)) continue;
            uint8_t& flags = d.raw[size_t(e.slot) * kEntrySize + 12];
            flags &= uint8_t(~kMovingMark);
            if (e.cluster == 0) continue;
            const auto [from, to] = left.equal_range(e.cluster);
            for (auto it = from; it != to; ++it) {
                const size_t shown = w.RunAt(d, e.slot), gone = w.RunAt(*it->second.first, it->second.second);
                if (shown == gone) continue; // one write: the name changes at once
                if (!(flags & kMovingMark)) moving.push_back({&d, e.slot});
                flags |= kMovingMark;
                w.Before(shown, gone);
            }
        }
    }
    return moving;
}

// The runs in that order; among those free to go, the adding ones and the folders' own order
// first.
int FileSystem::SendDirectoryWrites(DirectoryWrites& w) {
    std::set<std::pair<bool, size_t>> ready, left;
    for (size_t i = 0; i < w.runs.size(); ++i) {
        left.insert({w.runs[i].removes, i});
        if (w.waitsFor[i] == 0) ready.insert({w.runs[i].removes, i});
    }
    while (!left.empty()) {
        const auto next = ready.empty() ? *left.begin() : *ready.begin();
        ready.erase(next);
        left.erase(next);
        const DirectoryWrites::Run& run = w.runs[next.second];
        const int r = device_->Write(run.at, run.d->raw.data() + run.from, size_t(run.size));
        if (r < 0) return r;
        for (size_t b : w.then[next.second])
            if (--w.waitsFor[b] == 0 && left.count({w.runs[b].removes, b})) ready.insert({w.runs[b].removes, b});
    }
    return 0;
}

// Writes the deferred changes in an order that leaves the device sound after every single
// write, in every FAT copy, so that a machine stopped anywhere (the writes since the last
// flush kept up to any one of them) needs no repair that touches a file:
//   1. each cluster taken since the last write-out is marked as the end of a chain;
//   2. the links between them, then the links that hang them onto a file's chain: a chain
//      that only grows at once, one cut short and grown again (its old tail is let go)
//      when the new tail is no shorter than the old one, so that the entry on the device
//      still has the clusters its size needs;
//   3. the directory entries: new files, sizes, first clusters, removals;
//   4. chains that shrink are cut (and the tails still to be replaced are replaced);
//   5. the clusters let go are freed.
// Stopped anywhere, no chain runs into a free cluster and no entry names one or is larger
// than its chain; at worst a cluster nobody uses yet or any more, or a chain longer than
// its file, which fsck.fat mends without touching a file's data (a renamed file may stand
// under both names for a moment, see WriteDirectories). File data went down before any of
// it. What fails stays pending and is tried again from what the device was last given.
int FileSystem::WriteBackLocked() {
    if (dirtyFatSectors_.empty() && dirtyDirectories_.empty()) return 0;
    if (!dirtyFatSectors_.empty()) {
        const int r = MarkFreeCountUnknown();
        if (r < 0) return r;
    }
    const uint32_t endMark = layout_.EndMark();
    auto link = [endMark](uint32_t value) { return value >= 2 && value < endMark - 1; };
    // Shows every changed entry as `shown(on the device, now)` and writes the FAT sectors in
    // which that differs from the device; the device holds it from then on.
    auto step = [&](auto shown) REQUIRES(lock_) {
        struct Planned {
            uint32_t cluster, now, shown;
        };
        std::vector<Planned> plan;
        plan.reserve(deviceValues_.size());
        std::set<uint32_t> sectors;
        for (const auto& [cluster, onDevice] : deviceValues_) {
            plan.push_back({cluster, Next(cluster), shown(onDevice, Next(cluster))});
            if (plan.back().shown != onDevice) MarkFatSectors(cluster, &sectors);
        }
        if (sectors.empty()) return 0;
        for (const Planned& p : plan) SetFatEntry(fat_, layout_.type, p.cluster, p.shown);
        const int r = WriteFatSectors(sectors);
        for (const Planned& p : plan) SetFatEntry(fat_, layout_.type, p.cluster, p.now);
        if (r == 0)
            for (const Planned& p : plan) deviceValues_[p.cluster] = p.shown;
        return r;
    };
    // The clusters of the chain from `from`, as the device has it or as it is now.
    auto length = [&](uint32_t from, bool onDevice) REQUIRES(lock_) {
        uint64_t n = 0;
        for (uint32_t c = from; ValidCluster(c) && n <= layout_.clusterCount;) {
            ++n;
            auto it = onDevice ? deviceValues_.find(c) : deviceValues_.end();
            const uint32_t next = it != deviceValues_.end() ? it->second : Next(c);
            if (!link(next)) break;
            c = next;
        }
        return n;
    };
    const uint32_t end = layout_.EndOfChain();
    int r = step([&](uint32_t onDevice, uint32_t now) { return onDevice == 0 && now != 0 ? end : onDevice; });
    if (r == 0)
        r = step([&](uint32_t onDevice, uint32_t now) { return link(now) && !link(onDevice) ? now : onDevice; });
    if (r == 0)
        r = step([&](uint32_t onDevice, uint32_t now) REQUIRES(lock_) {
            const bool replaced = link(now) && link(onDevice) && now != onDevice;
            return replaced && length(now, false) >= length(onDevice, true) ? now : onDevice;
        });
    if (r == 0) r = WriteDirectories();
    if (r == 0) r = step([&](uint32_t onDevice, uint32_t now) { return now != 0 ? now : onDevice; });
    if (r == 0) r = step([](uint32_t, uint32_t now) { return now; });
    if (r < 0) return r;
    dirtyFatSectors_.clear();
    deviceValues_.clear();
    return 0;
}

int FileSystem::WriteBack() {
    hv::MutexLock guard(lock_);
    const int r = WriteBackLocked();
    device_->Settle();
    if (r == 0) WrittenOut();
    return r;
}

int FileSystem::Flush(uint64_t handle) {
    Call call(*this, handle);
    if (call.error < 0) return call.error;
    return WriteOutLocked(handle, *call.node);
}

// What a close promises: the changes are on the device (every file's), and a handle that
// changed its file hears what failed of its own: a write behind into the file's bytes, or,
// when it changed something since the last write-out that went well, this write-out. A
// handle with nothing unwritten (a reader's) closes well whatever became of other writes.
int FileSystem::WriteOutLocked(uint64_t handle, Node& node) {
    const int r = WriteBackLocked();
    device_->Settle();
    if (r == 0) WrittenOut();
    auto writer = writers_.find(handle);
    if (writer == writers_.end()) return 0;
    if (const int failed = FailedWrite(node, 0, 0); failed < 0) return failed;
    return writer->second ? r : 0;
}

void FileSystem::WrittenOut() {
    for (auto& [handle, changed] : writers_) changed = false;
}

// The error of a write behind into the file's bytes that failed and was not written again
// since, leaving out the bytes from `from` to `to` (about to be written again); 0 if none.
int FileSystem::FailedWrite(Node& node, uint64_t from, uint64_t to) {
    if (device_->Failed(layout_.dataOffset, device_->Size() - layout_.dataOffset) == 0) return 0;
    if (!node.chainKnown) {
        if (Chain(node.cluster, &node.chain) < 0) return 0;
        node.chainKnown = true;
    }
    const uint64_t cs = layout_.clusterSize;
    for (size_t i = 0; i < node.chain.size(); ++i) {
        const uint64_t first = i * cs, end = first + cs; // the file's bytes in this cluster
        const auto failed = [&](uint64_t a, uint64_t b) {
            return a < b ? device_->Failed(layout_.ClusterOffset(node.chain[i]) + (a - first), b - a) : 0;
        };
        const uint64_t skipFrom = std::clamp(from, first, end), skipTo = std::clamp(to, first, end);
        int r = failed(first, skipFrom < skipTo ? skipFrom : end);
        if (r == 0 && skipFrom < skipTo) r = failed(skipTo, end);
        if (r < 0) return r;
    }
    return 0;
}

// The true counts, at the end of a mount.
int FileSystem::WriteFsInfo() {
    if (readOnly_ || !fsInfoDirty_ || fsInfo_.empty()) return 0;
    SetFsInfoCounts(fsInfo_.data(), freeClusters_, nextFree_);
    const int r = device_->Write(uint64_t(layout_.fsInfoSector) * layout_.bytesPerSector, fsInfo_.data(), fsInfo_.size());
    if (r == 0) fsInfoDirty_ = fsInfoUnknown_ = false;
    return r;
}

// Counts kept up to date on the device would cost a write of the information sector with
// every change to the FAT, and one out of step after a crash misleads every reader; "unknown"
// makes a reader count anew. So the device says "unknown" before its FAT first differs from
// the counts there, until the unmount writes the true ones.
int FileSystem::MarkFreeCountUnknown() {
    if (readOnly_ || fsInfo_.empty() || fsInfoUnknown_) return 0;
    std::vector<uint8_t> unknown = fsInfo_;
    SetFsInfoCounts(unknown.data(), kFsInfoUnknown, kFsInfoUnknown);
    const int r = device_->Write(uint64_t(layout_.fsInfoSector) * layout_.bytesPerSector, unknown.data(),
                                 unknown.size());
    if (r < 0) return r;
    fsInfoUnknown_ = fsInfoDirty_ = true;
    return 0;
}

// ---- clusters ----------------------------------------------------------------------------

namespace {
// Walks `size` bytes from `offset` of a file along its chain, one run of neighbouring
// clusters at a time (one device transfer each): `transfer(device offset, done, n)`.
template <class Transfer>
int ForEachClusterRun(const Layout& layout, const std::vector<uint32_t>& chain, uint64_t offset, size_t size,
                      Transfer transfer) {
    const uint32_t cs = layout.clusterSize;
    size_t done = 0;
    while (done < size) {
        const size_t i = size_t(offset / cs);
        if (i >= chain.size()) return -EIO;
        const uint64_t within = offset % cs;
        const size_t left = size - done;
        size_t run = 1;
        while (i + run < chain.size() && chain[i + run] == chain[i] + run && run * cs < within + left) ++run;
        const size_t n = size_t(std::min<uint64_t>(left, run * cs - within));
        const int r = transfer(layout.ClusterOffset(chain[i]) + within, done, n);
        if (r < 0) return r;
        done += n;
        offset += n;
    }
    return 0;
}
} // namespace

int FileSystem::ReadClusters(const std::vector<uint32_t>& chain, uint64_t offset, uint8_t* data, size_t size) {
    return ForEachClusterRun(layout_, chain, offset, size, [&](uint64_t at, size_t done, size_t n) {
        return device_->Read(at, data + done, n);
    });
}

int FileSystem::WriteClusters(const std::vector<uint32_t>& chain, uint64_t offset, const uint8_t* data, size_t size) {
    return ForEachClusterRun(layout_, chain, offset, size, [&](uint64_t at, size_t done, size_t n) {
        return device_->WriteBehind(at, data + done, n);
    });
}

int FileSystem::ZeroCluster(uint32_t cluster) {
    const std::vector<uint8_t> zeros(layout_.clusterSize, 0);
    return device_->Write(layout_.ClusterOffset(cluster), zeros.data(), zeros.size());
}

// ---- folders -----------------------------------------------------------------------------

int FileSystem::LoadDirectory(uint32_t key, Directory** out) {
    auto it = directories_.find(key);
    if (it != directories_.end()) {
        *out = it->second.get();
        return 0;
    }
    auto d = std::make_unique<Directory>();
    d->key = key;
    if (key == 0) {
        if (layout_.type == 32) return -EIO;
        d->raw.resize(size_t(layout_.rootEntries) * kEntrySize);
        const int r = device_->Read(layout_.rootOffset, d->raw.data(), d->raw.size());
        if (r < 0) return r;
    } else {
        int r = Chain(key, &d->chain);
        if (r < 0) return r;
        if (d->chain.size() * uint64_t(layout_.clusterSize) > uint64_t(kMaxDirectorySlots) * kEntrySize) return -EIO;
        d->raw.resize(d->chain.size() * layout_.clusterSize);
        r = ReadClusters(d->chain, 0, d->raw.data(), d->raw.size());
        if (r < 0) return r;
    }
    Parse(*d);
    *out = d.get();
    directories_[key] = std::move(d);
    return 0;
}

void FileSystem::Parse(Directory& d) {
    d.entries.clear();
    d.byName.clear();
    d.shortNames.clear();
    d.used = d.Slots();
    d.firstFree = 0;
    std::u16string longName;
    int expect = 0; // the order number the next long-name part must have (0: none pending)
    uint8_t sum = 0;
    uint32_t first = 0;
    bool firstFreeSet = false;
    for (uint32_t i = 0; i < d.Slots(); ++i) {
        const uint8_t* e = d.raw.data() + size_t(i) * kEntrySize;
        if (e[0] == 0) {
            d.used = i;
            break;
        }
        if (e[0] == kDeleted) {
            if (!firstFreeSet) d.firstFree = i;
            firstFreeSet = true;
            expect = 0;
            continue;
        }
        if ((e[11] & 0x3F) == kAttrLongName) {
            const int order = e[0] & 0x1F;
            if (e[0] & 0x40) {
                if (order == 0 || order > 20) {
                    expect = 0;
                    continue;
                }
                longName.assign(size_t(order) * 13, u'\0');
                sum = e[13];
                first = i;
                expect = order;
            } else if (expect == 0 || order != expect || e[13] != sum) {
                expect = 0;
                continue;
            }
            static const int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
            for (int k = 0; k < 13; ++k) longName[size_t(order - 1) * 13 + k] = char16_t(Get16(e + kOffsets[k]));
            expect = order - 1 == 0 ? -1 : order - 1; // -1: complete, the short entry comes next
            continue;
        }
        const bool hasLong = expect == -1 && ShortNameChecksum(e) == sum;
        expect = 0;
        if ((e[11] & kAttrVolume) && !(e[11] & kAttrDirectory)) continue; // the volume label
        if (e[0] == '.' && (e[1] == ' ' || (e[1] == '.' && e[2] == ' '))) continue; // "." and ".."
        Entry entry;
        memcpy(entry.shortName, e, 11);
        entry.attr = e[11];
        entry.cluster = EntryCluster(e, layout_.type);
        entry.size = Get32(e + 28);
        entry.slot = i;
        entry.first = hasLong ? first : i;
        const std::string shortName = ShortDisplayName(e, e[12]);
        if (hasLong) {
            std::u16string name = longName;
            const size_t end = name.find(u'\0');
            if (end != std::u16string::npos) name.resize(end);
            entry.name = win32::Utf16ToUtf8(name);
        } else {
            entry.name = shortName;
        }
        entry.folded = Fold(entry.name);
        entry.shortFolded = Fold(shortName);
        const int index = int(d.entries.size());
        d.byName.emplace(entry.folded, index);
        d.byName.emplace(entry.shortFolded, index);
        d.shortNames.emplace(ShortKey(entry.shortName), index);
        d.entries.push_back(std::move(entry));
    }
    if (!firstFreeSet) d.firstFree = d.used;
    // Whatever stands past the end marker is free space, as every FAT reader takes it: it
    // must never come back to life beside a new entry.
    const auto tail = d.raw.begin() + ptrdiff_t(size_t(d.used) * kEntrySize);
    d.staleTail = std::any_of(tail, d.raw.end(), [](uint8_t b) { return b != 0; });
    std::fill(tail, d.raw.end(), uint8_t(0));
    d.deviceUsed = d.used;
}

uint64_t FileSystem::SlotOffset(const Directory& d, uint32_t slot) const {
    const uint64_t at = uint64_t(slot) * kEntrySize;
    if (d.key == 0 && layout_.type != 32) return layout_.rootOffset + at;
    return layout_.ClusterOffset(d.chain[size_t(at / layout_.clusterSize)]) + at % layout_.clusterSize;
}

void FileSystem::MarkSlots(Directory& d, uint32_t first, uint32_t count) {
    for (uint32_t s = first; s < first + count; ++s) d.dirtySlots.insert(s);
    dirtyDirectories_.insert(d.key);
}

// The short name of a new entry, unique in its folder. A name that is a valid short name
// as it stands needs no long name; one that differs from it only in case keeps it as its
// short name where it is free; any other gets a basis name with a numeric tail.
int FileSystem::MakeShortName(const Directory& d, const std::string& name, uint8_t out[11], bool* needLong) {
    const std::string upper = Fold(name);
    const size_t dot = upper.rfind('.');
    auto taken = [&](const uint8_t* candidate) {
        if (d.shortNames.count(ShortKey(candidate))) return true;
        return d.byName.count(Fold(ShortDisplayName(candidate, 0))) != 0;
    };
    // Valid as it stands?
    {
        const std::string base = dot == std::string::npos ? upper : upper.substr(0, dot);
        const std::string ext = dot == std::string::npos ? "" : upper.substr(dot + 1);
        bool valid = !base.empty() && base.size() <= 8 && ext.size() <= 3 && (dot == std::string::npos || !ext.empty());
        for (char c : base + ext) valid = valid && ShortNameChar(c);
        if (valid) {
            memset(out, ' ', 11);
            memcpy(out, base.data(), base.size());
            memcpy(out + 8, ext.data(), ext.size());
            if (out[0] == kDeleted) out[0] = 0x05;
            *needLong = upper != name;
            if (!*needLong) return 0;
            if (!taken(out)) return 0;
        }
    }
    *needLong = true;
    // The basis: letters upper-cased, characters a short name cannot hold as '_', spaces and
    // leading dots dropped; the part before the last dot (at most 8) and after it (at most 3).
    std::string base, ext;
    size_t start = 0;
    while (start < upper.size() && upper[start] == '.') ++start;
    const size_t lastDot = upper.rfind('.');
    const bool hasExt = lastDot != std::string::npos && lastDot >= start;
    auto convert = [&](size_t from, size_t to, std::string& into, size_t limit) {
        for (size_t i = from; i < to && into.size() < limit; ++i) {
            const auto c = static_cast<uint8_t>(upper[i]);
            if (c == ' ' || c == '.') continue;
            if (c >= 0x80) {
                if ((c & 0xC0) == 0x80) continue; // the rest of a UTF-8 sequence
                into += '_';
            } else {
                into += ShortNameChar(char(c)) ? char(c) : '_';
            }
        }
    };
    convert(start, hasExt ? lastDot : upper.size(), base, 8);
    if (hasExt) convert(lastDot + 1, upper.size(), ext, 3);
    if (base.empty()) base = "_";
    uint32_t hash = 2166136261u;
    for (char c : name) hash = (hash ^ uint8_t(c)) * 16777619u;
    for (uint32_t n = 1; n < 1000000; ++n) {
        // After a few plain tails, four hex digits of the name keep a crowded folder's
        // search short.
        std::string b = base;
        if (n > 4 && n < 100) {
            static const char hex[] = "0123456789ABCDEF";
            b = b.substr(0, std::min<size_t>(b.size(), 2));
            for (int k = 0; k < 4; ++k) b += hex[(hash >> (4 * k)) & 15];
            hash = hash * 31 + n;
        }
        const std::string tail = "~" + std::to_string(n > 4 && n < 100 ? 1 : n);
        b = b.substr(0, std::min(b.size(), 8 - tail.size())) + tail;
        memset(out, ' ', 11);
        memcpy(out, b.data(), b.size());
        memcpy(out + 8, ext.data(), ext.size());
        if (!taken(out)) return 0;
    }
    return -ENOSPC;
}

int FileSystem::AddEntry(Directory& d, const std::string& name, const uint8_t* body, uint32_t* slotOut,
                         bool mayGrow) {
    std::u16string wide;
    int r = CheckName(name, &wide);
    if (r < 0) return r;
    uint8_t shortName[11];
    bool needLong = false;
    r = MakeShortName(d, name, shortName, &needLong);
    if (r < 0) return r;
    const uint32_t parts = needLong ? uint32_t((wide.size() + 12) / 13) : 0;
    const uint32_t slots = parts + 1;
    // A run of free slots: deleted ones, or the unused tail; the folder grows by a cluster
    // when neither has room (where it may).
    uint32_t start = 0;
    for (;;) {
        uint32_t run = 0;
        bool found = false;
        for (uint32_t i = d.firstFree; i < d.Slots(); ++i) {
            const bool free = i >= d.used || d.raw[size_t(i) * kEntrySize] == kDeleted;
            run = free ? run + 1 : 0;
            if (run == slots) {
                start = i + 1 - slots;
                found = true;
                break;
            }
        }
        if (found) break;
        if (!mayGrow || (d.key == 0 && layout_.type != 32)) return -ENOSPC; // the fixed root is full
        if (d.Slots() + layout_.clusterSize / kEntrySize > kMaxDirectorySlots) return -ENOSPC;
        std::vector<uint32_t> added;
        r = Allocate(1, d.chain.back(), &added);
        if (r < 0) return r;
        r = ZeroCluster(added[0]);
        if (r < 0) {
            FreeChain(added, 0);
            return r;
        }
        SetNext(d.chain.back(), added[0]);
        d.chain.push_back(added[0]);
        d.raw.resize(d.raw.size() + layout_.clusterSize, 0);
    }
    // The long name's parts, last part first, then the short entry.
    const uint8_t sum = ShortNameChecksum(shortName);
    static const int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (uint32_t k = 0; k < parts; ++k) {
        const uint32_t order = parts - k;
        uint8_t* e = d.raw.data() + size_t(start + k) * kEntrySize;
        memset(e, 0, kEntrySize);
        e[0] = uint8_t(order | (k == 0 ? 0x40 : 0));
        e[11] = kAttrLongName;
        e[13] = sum;
        for (int c = 0; c < 13; ++c) {
            const size_t at = size_t(order - 1) * 13 + size_t(c);
            const uint16_t v = at < wide.size() ? uint16_t(wide[at]) : at == wide.size() ? 0 : 0xFFFF;
            Put16(e + kOffsets[c], v);
        }
    }
    uint8_t* e = d.raw.data() + size_t(start + parts) * kEntrySize;
    memcpy(e, body, kEntrySize);
    memcpy(e, shortName, 11);
    e[12] &= ~0x18; // the long name carries the case
    if (start + slots > d.used) {
        // The entry takes the end marker's place: the slot after it (zero here) is the new
        // marker and goes out with it. What the device has past the old marker goes out as
        // zeros the first time, since some checkers (fsck.fat) read on past a marker.
        d.used = start + slots;
        if (d.used < d.Slots()) MarkSlots(d, d.used, d.staleTail ? d.Slots() - d.used : 1);
        d.staleTail = false;
    }
    if (start <= d.firstFree) d.firstFree = start + slots;
    MarkSlots(d, start, slots);
    Entry entry;
    entry.name = name;
    entry.folded = Fold(name);
    entry.shortFolded = Fold(ShortDisplayName(e, 0));
    memcpy(entry.shortName, shortName, 11);
    entry.attr = e[11];
    entry.cluster = EntryCluster(e, layout_.type);
    entry.size = Get32(e + 28);
    entry.first = start;
    entry.slot = start + parts;
    const int index = int(d.entries.size());
    d.byName.emplace(entry.folded, index);
    d.byName.emplace(entry.shortFolded, index);
    d.shortNames.emplace(ShortKey(shortName), index);
    d.entries.push_back(std::move(entry));
    if (slotOut) *slotOut = start + parts;
    return 0;
}

int FileSystem::RemoveEntry(Directory& d, int index) {
    ForgetEntry(d, index);
    FreeSlots(d, d.entries[size_t(index)]);
    return 0;
}

// An entry no longer found under its names (which a new entry may then take); its slots stay.
void FileSystem::ForgetEntry(Directory& d, int index) {
    Entry& e = d.entries[size_t(index)];
    e.gone = true;
    for (const std::string& key : {e.folded, e.shortFolded}) {
        auto it = d.byName.find(key);
        if (it != d.byName.end() && it->second == index) d.byName.erase(it);
    }
    auto it = d.shortNames.find(ShortKey(e.shortName));
    if (it != d.shortNames.end() && it->second == index) d.shortNames.erase(it);
}

// A forgotten entry found again, its slots as they were.
void FileSystem::RecallEntry(Directory& d, int index) {
    Entry& e = d.entries[size_t(index)];
    e.gone = false;
    d.byName.emplace(e.folded, index);
    d.byName.emplace(e.shortFolded, index);
    d.shortNames.emplace(ShortKey(e.shortName), index);
}

void FileSystem::FreeSlots(Directory& d, const Entry& e) {
    for (uint32_t s = e.first; s <= e.slot; ++s) d.raw[size_t(s) * kEntrySize] = kDeleted;
    d.firstFree = std::min(d.firstFree, e.first);
    MarkSlots(d, e.first, e.slot - e.first + 1);
}

// ---- paths -------------------------------------------------------------------------------

// The folder that holds the path's last component, the component's entry index there (-1
// when it does not exist) and the component. The root itself has no parent.
int FileSystem::Resolve(const std::string& path, Directory** parent, int* index, std::string* leaf) {
    *parent = nullptr;
    *index = -1;
    leaf->clear();
    if (path.empty() || path[0] != '/') return -EINVAL;
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        if (i >= path.size()) break;
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        parts.push_back(path.substr(i, j - i));
        i = j;
    }
    if (parts.empty()) return 0;
    Directory* d = nullptr;
    int r = LoadDirectory(layout_.type == 32 ? layout_.rootCluster : 0, &d);
    if (r < 0) return r;
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
        auto it = d->byName.find(Fold(parts[k]));
        if (it == d->byName.end()) return -ENOENT;
        const Entry& e = d->entries[size_t(it->second)];
        if (!e.Directory()) return -ENOTDIR;
        if (e.cluster == 0) return -EIO;
        r = LoadDirectory(e.cluster, &d);
        if (r < 0) return r;
    }
    *parent = d;
    *leaf = parts.back();
    if (leaf->size() > 1020) return -ENAMETOOLONG;
    auto it = d->byName.find(Fold(*leaf));
    if (it != d->byName.end()) *index = it->second;
    return 0;
}

int FileSystem::ResolveDirectory(const std::string& path, Directory** out) {
    Directory* parent;
    int index;
    std::string leaf;
    int r = Resolve(path, &parent, &index, &leaf);
    if (r < 0) return r;
    if (!parent) return LoadDirectory(layout_.type == 32 ? layout_.rootCluster : 0, out);
    if (index < 0) return -ENOENT;
    const Entry& e = parent->entries[size_t(index)];
    if (!e.Directory()) return -ENOTDIR;
    if (e.cluster == 0) return -EIO;
    return LoadDirectory(e.cluster, out);
}

FileSystem::Node* FileSystem::NodeAt(const Location& at) {
    auto it = nodes_.find(at);
    if (it == nodes_.end()) return nullptr;
    if (auto n = it->second.lock()) return n.get();
    nodes_.erase(it);
    return nullptr;
}

int FileSystem::UpdateEntry(const Node& node) {
    if (!node.linked) return 0;
    auto it = directories_.find(node.at.directory);
    if (it == directories_.end()) return -EIO;
    Directory& d = *it->second;
    uint8_t* e = d.raw.data() + size_t(node.at.slot) * kEntrySize;
    Put16(e + 20, layout_.type == 32 ? node.cluster >> 16 : 0);
    Put16(e + 26, node.cluster & 0xFFFF);
    Put32(e + 28, node.size);
    e[11] |= kAttrArchive;
    StampModified(e, ::time(nullptr));
    for (Entry& entry : d.entries) {
        if (!entry.gone && entry.slot == node.at.slot) {
            entry.cluster = node.cluster;
            entry.size = node.size;
            entry.attr = e[11];
            break;
        }
    }
    MarkSlots(d, node.at.slot, 1);
    return 0;
}

// ---- files -------------------------------------------------------------------------------

int FileSystem::WriteLocked(Node& node, uint64_t offset, const uint8_t* data, size_t size) {
    if (readOnly_) return -EROFS;
    if (size == 0) return 0;
    if (offset >= kMaxFileSize) return -EFBIG;
    size = size_t(std::min<uint64_t>(size, kMaxFileSize - offset));
    if (!node.chainKnown) {
        int r = Chain(node.cluster, &node.chain);
        if (r < 0) return r;
        node.chainKnown = true;
    }
    const uint32_t cs = layout_.clusterSize;
    if (offset > node.size) {
        // The gap reads as zeros. Either the gap and the first byte written fit, or nothing
        // changes.
        const uint64_t gapClusters = offset / cs + 1;
        if (gapClusters > node.chain.size() && gapClusters - node.chain.size() > freeClusters_) return -ENOSPC;
        const std::vector<uint8_t> zeros(std::min<uint64_t>(offset - node.size, 1 << 20), 0);
        while (node.size < offset) {
            const size_t n = size_t(std::min<uint64_t>(zeros.size(), offset - node.size));
            const int r = WriteLocked(node, node.size, zeros.data(), n);
            if (r < 0) return r;
        }
    }
    const uint64_t end = offset + size;
    const uint64_t need = (end + cs - 1) / cs;
    const size_t had = node.chain.size();
    if (need > had) {
        const uint64_t wanted = need - had;
        const uint32_t count = uint32_t(std::min<uint64_t>(wanted, freeClusters_));
        if (count == 0 && uint64_t(had) * cs <= offset) return -ENOSPC;
        std::vector<uint32_t> added;
        int r = Allocate(count, had ? node.chain.back() : 0, &added);
        if (r < 0) return r;
        if (!added.empty()) {
            if (had) SetNext(node.chain.back(), added.front());
            node.chain.insert(node.chain.end(), added.begin(), added.end());
        }
    }
    const size_t writable = size_t(std::min<uint64_t>(size, uint64_t(node.chain.size()) * cs - offset));
    int r = WriteClusters(node.chain, offset, data, writable);
    if (r < 0) {
        // Clusters taken for this write go back.
        if (node.chain.size() > had) {
            if (had) SetNext(node.chain[had - 1], layout_.EndOfChain());
            FreeChain(node.chain, had);
            node.chain.resize(had);
        }
        return r;
    }
    if (had == 0 && !node.chain.empty()) node.cluster = node.chain.front();
    node.size = uint32_t(std::max<uint64_t>(node.size, offset + writable));
    r = UpdateEntry(node);
    return r < 0 ? r : int(writable);
}

int FileSystem::TruncateLocked(Node& node, uint64_t size) {
    if (readOnly_) return -EROFS;
    if (size > kMaxFileSize) return -EFBIG;
    if (!node.chainKnown) {
        int r = Chain(node.cluster, &node.chain);
        if (r < 0) return r;
        node.chainKnown = true;
    }
    if (size > node.size) {
        const uint64_t need = (size + layout_.clusterSize - 1) / layout_.clusterSize;
        if (need > node.chain.size() && need - node.chain.size() > freeClusters_) return -ENOSPC;
        const std::vector<uint8_t> zeros(std::min<uint64_t>(size - node.size, 1 << 20), 0);
        while (node.size < size) {
            const int r = WriteLocked(node, node.size, zeros.data(), size_t(std::min<uint64_t>(zeros.size(), size - node.size)));
            if (r < 0) return r;
        }
        return 0;
    }
    const size_t keep = size_t((size + layout_.clusterSize - 1) / layout_.clusterSize);
    node.size = uint32_t(size);
    if (keep >= node.chain.size()) return UpdateEntry(node);
    std::vector<uint32_t> old = node.chain;
    node.chain.resize(keep);
    if (keep == 0) node.cluster = 0;
    const int r = UpdateEntry(node);
    if (keep) SetNext(old[keep - 1], layout_.EndOfChain());
    FreeChain(old, keep);
    return r;
}

int FileSystem::OpenFile(const std::string& path, unsigned flags, uint64_t* handle) {
    const bool create = flags & kOpenCreate, exclusive = flags & kOpenExclusive;
    const bool truncate = flags & kOpenTruncate;
    Call call(*this, path);
    if (call.error < 0) return call.error;
    auto& [d, index, leaf] = call.place;
    int r;
    if (!d) return -EISDIR;
    if (index >= 0 && exclusive && create) return -EEXIST;
    bool made = false;
    if (index < 0) {
        if (!create) return -ENOENT;
        if (readOnly_) return -EROFS;
        uint8_t body[kEntrySize];
        NewEntry(body, kAttrArchive, 0, 0);
        r = AddEntry(*d, leaf, body, nullptr);
        if (r < 0) return r;
        index = int(d->entries.size()) - 1;
        made = true;
    }
    const Entry& e = d->entries[size_t(index)];
    if (e.Directory()) return -EISDIR;
    if (truncate && readOnly_) return -EROFS;
    const Location at{d->key, e.slot};
    std::shared_ptr<Node> node;
    auto it = nodes_.find(at);
    if (it != nodes_.end()) node = it->second.lock();
    if (!node) {
        node = std::make_shared<Node>();
        node->at = at;
        node->cluster = e.cluster;
        node->size = e.size;
        nodes_[at] = node;
    }
    const bool truncated = truncate && node->size != 0;
    if (truncated) {
        r = TruncateLocked(*node, 0);
        if (r < 0) return r;
    }
    ++node->opens;
    *handle = nextHandle_++;
    handles_[*handle] = node;
    if (made || truncated) writers_[*handle] = true;
    return 0;
}

int FileSystem::Close(uint64_t handle) {
    Call call(*this, handle);
    if (call.error < 0) return call.error;
    std::shared_ptr<Node> node = call.node;
    handles_.erase(handle);
    if (--node->opens == 0) {
        if (node->linked) {
            nodes_.erase(node->at);
        } else if (!readOnly_) {
            // The last handle of a removed file: its clusters are free now.
            std::vector<uint32_t> chain;
            if (Chain(node->cluster, &chain) == 0) FreeChain(chain, 0);
        }
    }
    // A closed file is written out: what it changed reaches the device with its entry.
    const int r = WriteOutLocked(handle, *node);
    writers_.erase(handle);
    return r;
}

int FileSystem::Read(uint64_t handle, uint64_t offset, void* data, size_t size) {
    Call call(*this, handle);
    if (call.error < 0) return call.error;
    Node& node = *call.node;
    if (offset >= node.size) return 0;
    size = size_t(std::min<uint64_t>(size, node.size - offset));
    if (!node.chainKnown) {
        int r = Chain(node.cluster, &node.chain);
        if (r < 0) return r;
        node.chainKnown = true;
    }
    const int r = ReadClusters(node.chain, offset, static_cast<uint8_t*>(data), size);
    return r < 0 ? r : int(size);
}

int FileSystem::Write(uint64_t handle, uint64_t offset, const void* data, size_t size) {
    Call call(*this, handle);
    if (call.error < 0) return call.error;
    if (size > (1u << 30)) size = 1u << 30;
    Node& node = *call.node;
    // A write behind of this file that failed is answered until its bytes are written again
    // (as this write may do).
    if (const int failed = FailedWrite(node, offset, offset + size); failed < 0) return failed;
    const int r = WriteLocked(node, offset, static_cast<const uint8_t*>(data), size);
    if (r > 0) writers_[handle] = true;
    return r;
}

int FileSystem::Truncate(uint64_t handle, uint64_t size) {
    Call call(*this, handle);
    if (call.error < 0) return call.error;
    const int r = TruncateLocked(*call.node, size);
    if (r == 0) writers_[handle] = true;
    return r;
}

int FileSystem::HandleAttributes(uint64_t handle, Attributes* out) {
    Call call(*this, handle);
    if (call.error < 0) return call.error;
    const Node& node = *call.node;
    *out = Attributes{};
    out->size = node.size;
    if (node.linked) {
        auto d = directories_.find(node.at.directory);
        if (d != directories_.end()) {
            const uint8_t* e = d->second->raw.data() + size_t(node.at.slot) * kEntrySize;
            out->readOnly = e[11] & kAttrReadOnly;
            out->modified = UnixTime(Get16(e + 24), Get16(e + 22));
            out->accessed = UnixTime(Get16(e + 18), 0);
        }
    }
    return 0;
}

int FileSystem::TruncatePath(const std::string& path, uint64_t size) {
    Call call(*this, path);
    if (call.error < 0) return call.error;
    auto& [d, index, leaf] = call.place;
    if (!d) return -EISDIR;
    if (index < 0) return -ENOENT;
    const Entry& e = d->entries[size_t(index)];
    if (e.Directory()) return -EISDIR;
    const Location at{d->key, e.slot};
    if (Node* open = NodeAt(at)) return TruncateLocked(*open, size);
    Node node;
    node.at = at;
    node.cluster = e.cluster;
    node.size = e.size;
    return TruncateLocked(node, size);
}

// ---- names and folders -------------------------------------------------------------------

int FileSystem::Stat(const std::string& path, Attributes* out) {
    Call call(*this, path);
    if (call.error < 0) return call.error;
    auto& [d, index, leaf] = call.place;
    *out = Attributes{};
    if (!d) {
        out->directory = true;
        return 0;
    }
    if (index < 0) return -ENOENT;
    const Entry& e = d->entries[size_t(index)];
    const uint8_t* raw = d->raw.data() + size_t(e.slot) * kEntrySize;
    out->directory = e.Directory();
    out->readOnly = e.attr & kAttrReadOnly;
    out->size = e.Directory() ? 0 : e.size;
    out->modified = UnixTime(Get16(raw + 24), Get16(raw + 22));
    out->accessed = UnixTime(Get16(raw + 18), 0);
    return 0;
}

int FileSystem::List(const std::string& path, std::vector<DirectoryItem>* out) {
    hv::MutexLock guard(lock_);
    Directory* d;
    int r = ResolveDirectory(path, &d);
    if (r < 0) return r;
    out->clear();
    for (const Entry& e : d->entries) {
        if (e.gone || e.name.empty() || e.name.find('/') != std::string::npos || e.name == "." || e.name == "..")
            continue;
        DirectoryItem item;
        item.name = e.name;
        const uint8_t* raw = d->raw.data() + size_t(e.slot) * kEntrySize;
        item.attributes.directory = e.Directory();
        item.attributes.readOnly = e.attr & kAttrReadOnly;
        item.attributes.size = e.Directory() ? 0 : e.size;
        item.attributes.modified = UnixTime(Get16(raw + 24), Get16(raw + 22));
        out->push_back(std::move(item));
    }
    return 0;
}

int FileSystem::Unlink(const std::string& path) {
    Call call(*this, path);
    if (call.error < 0) return call.error;
    auto& [d, index, leaf] = call.place;
    if (!d) return -EISDIR;
    if (index < 0) return -ENOENT;
    if (readOnly_) return -EROFS;
    const Entry e = d->entries[size_t(index)];
    if (e.Directory()) return -EISDIR;
    int r = RemoveEntry(*d, index);
    if (Node* open = NodeAt({d->key, e.slot})) {
        // Its handles keep the clusters until the last one closes.
        open->linked = false;
        nodes_.erase({d->key, e.slot});
        return r;
    }
    std::vector<uint32_t> chain;
    if (Chain(e.cluster, &chain) == 0) FreeChain(chain, 0);
    return r;
}

int FileSystem::MakeDirectory(const std::string& path) {
    Call call(*this, path);
    if (call.error < 0) return call.error;
    auto& [d, index, leaf] = call.place;
    if (!d || index >= 0) return -EEXIST;
    if (readOnly_) return -EROFS;
    std::u16string wide;
    int r = CheckName(leaf, &wide);
    if (r < 0) return r;
    std::vector<uint32_t> cluster;
    r = Allocate(1, 0, &cluster);
    if (r < 0) return r;
    // The new folder's own cluster: "." and "..", the rest zero (the end of the folder).
    std::vector<uint8_t> first(layout_.clusterSize, 0);
    NewEntry(first.data(), kAttrDirectory, cluster[0], 0);
    memcpy(first.data(), ".          ", 11);
    const uint32_t parent = d->key == (layout_.type == 32 ? layout_.rootCluster : 0) ? 0 : d->key;
    NewEntry(first.data() + kEntrySize, kAttrDirectory, parent, 0);
    memcpy(first.data() + kEntrySize, "..         ", 11);
    r = device_->Write(layout_.ClusterOffset(cluster[0]), first.data(), first.size());
    if (r == 0) {
        uint8_t body[kEntrySize];
        NewEntry(body, kAttrDirectory, cluster[0], 0);
        r = AddEntry(*d, leaf, body, nullptr);
    }
    if (r < 0) FreeChain(cluster, 0);
    return r;
}

int FileSystem::RemoveDirectory(const std::string& path) {
    Call call(*this, path);
    if (call.error < 0) return call.error;
    auto& [d, index, leaf] = call.place;
    if (!d) return -EBUSY;
    if (index < 0) return -ENOENT;
    const Entry e = d->entries[size_t(index)];
    if (!e.Directory()) return -ENOTDIR;
    if (readOnly_) return -EROFS;
    Directory* child;
    int r = LoadDirectory(e.cluster, &child);
    if (r < 0) return r;
    for (const Entry& c : child->entries)
        if (!c.gone) return -ENOTEMPTY;
    const std::vector<uint32_t> chain = child->chain;
    r = RemoveEntry(*d, index);
    directories_.erase(e.cluster);
    FreeChain(chain, 0);
    return r;
}

int FileSystem::Rename(const std::string& from, const std::string& to, bool noReplace) {
    Call call(*this, from);
    if (call.error < 0) return call.error;
    auto& [sd, si, sleaf] = call.place;
    if (!sd) return -EBUSY;
    if (si < 0) return -ENOENT;
    Directory* td;
    int ti;
    std::string tleaf;
    int r = Resolve(to, &td, &ti, &tleaf);
    if (r < 0) return r;
    if (!td) return -EBUSY;
    if (readOnly_) return -EROFS;
    std::u16string wide;
    r = CheckName(tleaf, &wide);
    if (r < 0) return r;
    const Entry source = sd->entries[size_t(si)];
    const bool same = td == sd && ti == si;
    if (same && source.name == tleaf) return 0;
    if (source.Directory()) {
        // Not into itself: the target's folders up to the root must not include it.
        const std::string f = Fold(from), t = Fold(to);
        if (t.size() > f.size() && t.compare(0, f.size(), f) == 0 && t[f.size()] == '/') return -EINVAL;
        if (td->key == source.cluster) return -EINVAL;
    }
    // A rename happens whole or not at all: the new name goes in first, then the old name
    // and the replaced file go, and only then are the replaced file's clusters freed.
    const bool replaces = ti >= 0 && !same;
    Entry target;
    std::vector<uint32_t> chain; // the replaced file's or folder's clusters
    if (replaces) {
        if (noReplace) return -EEXIST;
        target = td->entries[size_t(ti)];
        r = CheckReplaced(source, target, &chain);
        if (r < 0) return r;
    }
    // Two renames that span writes in one write-out may each need the other's writes first
    // (moves that cross): what is pending goes out before a second one.
    if (renamePending_) {
        r = WriteBackLocked();
        if (r < 0) return r;
    }
    uint32_t slot = 0;
    bool lent = false;
    r = AddRenamedEntry(*sd, si, *td, ti, replaces ? &target : nullptr, tleaf, &slot, &lent);
    if (r < 0) return r;
    if (!lent || sd != td) FreeSlots(*sd, source);
    const uint32_t bps = layout_.bytesPerSector;
    if (sd != td || uint64_t(slot) * kEntrySize / bps != uint64_t(source.slot) * kEntrySize / bps)
        renamePending_ = true;
    std::shared_ptr<Node> open;
    {
        auto it = nodes_.find({sd->key, source.slot});
        if (it != nodes_.end()) open = it->second.lock();
        if (it != nodes_.end()) nodes_.erase(it);
    }
    if (replaces) {
        if (!lent) FreeSlots(*td, target);
        if (target.Directory()) directories_.erase(target.cluster);
        if (Node* gone = NodeAt({td->key, target.slot})) {
            // Its handles keep the clusters until the last one closes.
            gone->linked = false;
            nodes_.erase({td->key, target.slot});
        } else {
            FreeChain(chain, 0);
        }
    }
    if (open) {
        open->at = {td->key, slot};
        nodes_[open->at] = open;
    }
    if (source.Directory() && td != sd) NameNewParent(source.cluster, *td);
    return r;
}

// A folder or file that a rename replaces: of the same kind as the source, a folder only when
// empty; its clusters, to be freed once the rename is done.
int FileSystem::CheckReplaced(const Entry& source, const Entry& target, std::vector<uint32_t>* chain) {
    if (source.Directory() && !target.Directory()) return -ENOTDIR;
    if (!source.Directory() && target.Directory()) return -EISDIR;
    if (target.Directory()) {
        Directory* child;
        const int r = LoadDirectory(target.cluster, &child);
        if (r < 0) return r;
        for (const Entry& c : child->entries)
            if (!c.gone) return -ENOTEMPTY;
        *chain = child->chain;
    } else if (Chain(target.cluster, chain) < 0) {
        chain->clear();
    }
    return 0;
}

// The renamed entry under its new name in `td` (the source's entry `si` in `sd`, replacing
// `target`, entry `ti` of `td`, when given). It takes the slots of the entries that go where
// it fits in the folder as it is, so that one write replaces the other (*lent); else it goes
// into room the folder has or gets while they still stand (growing may write out what is
// pending). On failure everything is as it was.
int FileSystem::AddRenamedEntry(Directory& sd, int si, Directory& td, int ti, const Entry* target,
                                const std::string& leaf, uint32_t* slot, bool* lent) {
    const Entry source = sd.entries[size_t(si)]; // a copy: adding an entry may move the others
    uint8_t body[kEntrySize];
    memcpy(body, sd.raw.data() + size_t(source.slot) * kEntrySize, kEntrySize);
    // The names that go are free for the new entry (its short name may be one of them).
    ForgetEntry(sd, si);
    if (target) ForgetEntry(td, ti);
    std::vector<const Entry*> going;
    if (target) going.push_back(target);
    if (&sd == &td) going.push_back(&source);
    std::vector<std::vector<uint8_t>> kept; // their slots as they were
    for (const Entry* e : going) {
        const auto at = td.raw.begin() + ptrdiff_t(size_t(e->first) * kEntrySize);
        kept.emplace_back(at, at + ptrdiff_t(size_t(e->slot - e->first + 1) * kEntrySize));
        FreeSlots(td, *e);
    }
    int r = going.empty() ? -ENOSPC : AddEntry(td, leaf, body, slot, false);
    *lent = r == 0;
    if (!*lent) {
        for (size_t k = 0; k < going.size(); ++k) {
            const auto at = td.raw.begin() + ptrdiff_t(size_t(going[k]->first) * kEntrySize);
            std::copy(kept[k].begin(), kept[k].end(), at);
        }
        if (r == -ENOSPC) r = AddEntry(td, leaf, body, slot);
    }
    if (r < 0) {
        RecallEntry(sd, si);
        if (target) RecallEntry(td, ti);
    }
    return r;
}

// A folder moved into `parent`: its ".." names its new parent.
void FileSystem::NameNewParent(uint32_t folder, const Directory& parent) {
    Directory* child;
    if (LoadDirectory(folder, &child) != 0 || child->Slots() <= 1) return;
    uint8_t* dots = child->raw.data() + kEntrySize;
    if (dots[0] != '.' || dots[1] != '.') return;
    const uint32_t key = parent.key == (layout_.type == 32 ? layout_.rootCluster : 0) ? 0 : parent.key;
    Put16(dots + 20, layout_.type == 32 ? key >> 16 : 0);
    Put16(dots + 26, key & 0xFFFF);
    MarkSlots(*child, 1, 1);
}

int FileSystem::SetTimes(const std::string& path, int64_t accessed, int64_t modified) {
    Call call(*this, path);
    if (call.error < 0) return call.error;
    auto& [d, index, leaf] = call.place;
    if (!d) return 0; // the root has no entry
    if (index < 0) return -ENOENT;
    if (readOnly_) return -EROFS;
    const Entry& e = d->entries[size_t(index)];
    uint8_t* raw = d->raw.data() + size_t(e.slot) * kEntrySize;
    uint16_t date, time;
    if (modified >= 0) {
        DosTime(modified, &date, &time);
        Put16(raw + 22, time);
        Put16(raw + 24, date);
    }
    if (accessed >= 0) {
        DosTime(accessed, &date, &time);
        Put16(raw + 18, date);
    }
    MarkSlots(*d, e.slot, 1);
    return 0;
}

int FileSystem::SetReadOnly(const std::string& path, bool readOnly) {
    Call call(*this, path);
    if (call.error < 0) return call.error;
    auto& [d, index, leaf] = call.place;
    if (!d) return 0;
    if (index < 0) return -ENOENT;
    if (readOnly_) return -EROFS;
    Entry& e = d->entries[size_t(index)];
    uint8_t* raw = d->raw.data() + size_t(e.slot) * kEntrySize;
    raw[11] = uint8_t(readOnly ? raw[11] | kAttrReadOnly : raw[11] & ~kAttrReadOnly);
    e.attr = raw[11];
    MarkSlots(*d, e.slot, 1);
    return 0;
}

int FileSystem::Space(SpaceInfo* out) {
    hv::MutexLock guard(lock_);
    out->clusterSize = layout_.clusterSize;
    out->clusters = layout_.clusterCount;
    out->freeClusters = freeClusters_;
    return 0;
}

int FileSystem::Sync() {
    hv::MutexLock guard(lock_);
    return SyncLocked(false);
}

int FileSystem::Unmount() {
    hv::MutexLock guard(lock_);
    return SyncLocked(true);
}

int FileSystem::Sync(uint64_t handle) {
    Call call(*this, handle);
    if (call.error < 0) return call.error;
    const int r = SyncLocked(false);
    // A reader's fsync hears only of a failed flush; a writer's also of its own failures.
    auto writer = writers_.find(handle);
    if (writer == writers_.end()) return flushError_;
    if (const int failed = FailedWrite(*call.node, 0, 0); failed < 0) return failed;
    return writer->second ? r : flushError_;
}

// A device that failed to make its writes durable may have dropped any of the writes since
// its last good flush, and a later flush of the same device may well succeed without them:
// from the first failure on, every sync answers that error. A read-only file system leaves
// its device as it found it: nothing to write, nothing to make durable (and a device opened
// for reading only would refuse a write).
int FileSystem::SyncLocked(bool unmount) {
    if (readOnly_) return 0;
    int r = WriteBackLocked();
    if (r == 0) WrittenOut();
    if (r == 0 && unmount) r = WriteFsInfo();
    const int f = device_->Flush();
    if (f < 0 && flushError_ == 0) flushError_ = f;
    return r < 0 ? r : flushError_;
}

} // namespace hv::fat
