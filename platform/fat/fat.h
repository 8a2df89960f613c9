// The FAT12/16/32 file system, written once: the boot sector as a FAT reader takes it, the
// FATs, directory entries with long names, and a whole file system over a block device
// (create, read, write, truncate, rename, delete, folders). The kernel host serves FAT drives
// with it where the running kernel has no FAT driver of its own.
//
// File data is handed to the device before the call that wrote it returns (as a write
// behind, which a device may answer before it is down); the FAT and directory entries are
// kept in memory and written out when a file is closed, on WriteBack() and on Sync(), which
// then asks the device to make all of it durable. Until
// then the device keeps its last sound state: no cluster it shows in use is reused before
// it is freed there. The file system is the only writer of its device while it is open.
#pragma once

#include "platform/win32/thread_safety.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace hv::fat {

// What the file system works on. Offsets and sizes are in bytes; each call answers 0 or a
// negative errno.
class BlockDevice {
public:
    virtual ~BlockDevice() = default;
    virtual int Read(uint64_t offset, void* data, size_t size) = 0;
    virtual int Write(uint64_t offset, const void* data, size_t size) = 0;
    virtual int Flush() = 0;
    virtual uint64_t Size() const = 0;
    // File data. A device may answer before it is down, as a disk with a write cache does,
    // as long as a Read sees it, a Write goes down after it, Settle and Flush wait for it,
    // and Failed tells where it failed.
    virtual int WriteBehind(uint64_t offset, const void* data, size_t size) { return Write(offset, data, size); }
    // Waits until every write that went behind is down; answers the failure of one that
    // still stands (see Failed), else 0.
    virtual int Settle() { return 0; }
    // The error of a write that went behind into these bytes and failed there, until they
    // are written again or Forget is told of them; 0 when there is none. Up to date after
    // Settle.
    virtual int Failed(uint64_t offset, uint64_t size) {
        (void)offset;
        (void)size;
        return 0;
    }
    // What failed in these bytes matters no more (they hold nothing now).
    virtual void Forget(uint64_t offset, uint64_t size) {
        (void)offset;
        (void)size;
    }
};

// Page-aligned bytes. A drive's disk file takes its transfers page by page (FUSE's direct
// transfers, at most 1 MiB each): a buffer that starts inside a page needs one page more
// than the transfer and goes down (or up) as two requests instead of one.
class PageBuffer {
public:
    static constexpr size_t kPage = 4096;
    PageBuffer() = default;
    explicit PageBuffer(size_t size); // empty when there is no memory for it
    uint8_t* data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    static bool Aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % kPage == 0; }

private:
    struct Free {
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t, Free> bytes_;
    size_t size_ = 0;
};

// A device over a descriptor the caller opened (and closes). On a FUSE file (a drive's disk
// file), large reads into a buffer that is not page-aligned go through an aligned one of its
// own.
class DescriptorDevice : public BlockDevice {
public:
    DescriptorDevice(int fd, uint64_t size);
    int Read(uint64_t offset, void* data, size_t size) override;
    int Write(uint64_t offset, const void* data, size_t size) override;
    int Flush() override;
    uint64_t Size() const override { return size_; }

private:
    int ReadAt(uint64_t offset, uint8_t* data, size_t size);

    int fd_;
    uint64_t size_;
    bool pageWise_; // its transfers go page by page
    std::mutex bounceLock_;
    PageBuffer bounce_;
};

// A device that works ahead of the file system on a thread of its own, so that the trip of
// each transfer to `below` overlaps the file system's next request.
//
// File data goes down behind the writer: at most `most` writes of up to `largest` bytes each
// wait (their buffers are kept for the next ones), in the order they came, and any other
// write, a flush or a read of their bytes waits for them first. A write of more than
// `largest` bytes goes down at once, after them. A write that fails down there is kept as
// the bytes it did not bring down (Failed), until they are written again or forgotten:
// something acknowledged did not reach the device, and only the bytes themselves make up
// for it. A failure concerns whoever wrote those bytes, not every later write or flush:
// the device itself may work again (a full disk with space again). What is still waiting
// when the process is killed is lost, as a kernel's page cache is: what a flush answered
// for is not.
//
// Reads in order are read ahead: after two neighbouring reads of `aheadFrom` to `largest`
// bytes, the next two stretches of the same size are read, each into a buffer of its own on
// a thread of its own (two reads of the device at once), once no write queued before them
// touches their bytes; a write to those bytes since makes what was read worthless. Calls
// come one at a time (the file system's lock).
class PipelinedDevice : public BlockDevice {
public:
    explicit PipelinedDevice(BlockDevice* below, size_t most = 4, size_t largest = size_t(1) << 20,
                             size_t aheadFrom = size_t(256) << 10);
    ~PipelinedDevice() override; // waits for what is still under way
    PipelinedDevice(const PipelinedDevice&) = delete;
    PipelinedDevice& operator=(const PipelinedDevice&) = delete;
    int Read(uint64_t offset, void* data, size_t size) override;
    int Write(uint64_t offset, const void* data, size_t size) override;
    int Flush() override;
    uint64_t Size() const override { return below_->Size(); }
    int WriteBehind(uint64_t offset, const void* data, size_t size) override;
    int Settle() override;
    int Failed(uint64_t offset, uint64_t size) override;
    void Forget(uint64_t offset, uint64_t size) override;

private:
    struct Pending {
        uint64_t offset = 0;
        size_t size = 0;
        PageBuffer buffer; // page-aligned (see PageBuffer), kept for a later write
    };
    static constexpr int kAheadSlots = 2;
    struct Ahead {
        enum State { kNone, kQueued, kReady } state = kNone;
        bool worthless = false; // written to since it was queued
        uint64_t offset = 0;
        size_t size = 0;
        PageBuffer buffer; // its reader's alone while queued
        bool Holds(uint64_t from, size_t n) const { return from >= offset && from + n <= offset + size; }
        bool Meets(uint64_t from, size_t n) const { return from < offset + size && offset < from + n; }
    };
    void Run();
    void RunReader(int slot);
    bool WriteWaits(uint64_t offset, size_t size) const REQUIRES(mutex_);
    bool ReadsQueued() const REQUIRES(mutex_);
    void Written(uint64_t offset, size_t size) REQUIRES(mutex_);
    void ReadAhead(uint64_t offset, size_t size) REQUIRES(mutex_);
    void ForgetLocked(uint64_t offset, uint64_t size) REQUIRES(mutex_);

    BlockDevice* below_;
    const size_t most_;
    const size_t largest_;
    const size_t aheadFrom_;
    hv::Mutex mutex_;
    std::condition_variable changed_;
    std::deque<Pending> pending_ GUARDED_BY(mutex_); // the front is under way while it is listed
    std::vector<PageBuffer> spare_ GUARDED_BY(mutex_);
    Ahead ahead_[kAheadSlots] GUARDED_BY(mutex_);
    uint64_t lastReadEnd_ GUARDED_BY(mutex_) = UINT64_MAX;
    struct Failure {
        uint64_t offset;
        uint64_t size;
        int error;
    };
    std::vector<Failure> failed_ GUARDED_BY(mutex_); // bytes whose write behind failed, apart from each other
    bool stop_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
    std::thread readers_[kAheadSlots];
};

// The layout a boot sector describes.
struct Layout {
    int type = 0; // 12, 16 or 32
    uint32_t bytesPerSector = 0;
    uint32_t sectorsPerCluster = 0;
    uint32_t reservedSectors = 0;
    uint32_t numberOfFats = 0;
    uint32_t rootEntries = 0; // FAT12/16
    uint32_t totalSectors = 0;
    uint32_t sectorsPerFat = 0;
    uint32_t rootCluster = 0;  // FAT32
    uint32_t fsInfoSector = 0; // FAT32; 0 when none
    uint32_t clusterCount = 0; // data clusters, numbered 2 .. clusterCount + 1
    uint32_t clusterSize = 0;  // bytes
    uint64_t fatOffset = 0;    // of the first FAT
    uint64_t rootOffset = 0;   // FAT12/16: the fixed root folder
    uint64_t dataOffset = 0;   // cluster 2

    uint64_t ClusterOffset(uint32_t cluster) const { return dataOffset + uint64_t(cluster - 2) * clusterSize; }
    uint32_t EndOfChain() const { return type == 12 ? 0xFFF : type == 16 ? 0xFFFF : 0x0FFFFFFF; }
    // The lowest value that ends a chain (and the one below it marks a bad cluster).
    uint32_t EndMark() const { return type == 12 ? 0xFF8 : type == 16 ? 0xFFF8 : 0x0FFFFFF8; }
};

// The type follows from the number of data clusters alone: FAT12 below 4085, FAT16 below
// 65525, else FAT32.
constexpr uint32_t kFat12Clusters = 4085;
constexpr uint32_t kFat16Clusters = 65525;
inline int TypeForClusterCount(uint64_t clusters) {
    return clusters < kFat12Clusters ? 12 : clusters < kFat16Clusters ? 16 : 32;
}
// The bytes a FAT of that type needs for entries 0 .. clusterCount + 1.
uint64_t FatBytesNeeded(uint64_t clusterCount, int type);

// Reads a boot sector (at least 512 bytes) the way a FAT reader does: the type follows from
// the cluster count, and every area must lie inside a device of `deviceSize` bytes. Empty
// when the sector describes a usable FAT file system, else why not.
std::string ParseBootSector(const uint8_t* sector, size_t size, uint64_t deviceSize, Layout* out);

// One entry of a FAT held in memory (the bytes of one FAT copy); 0 past its end.
uint32_t FatEntry(const std::vector<uint8_t>& fat, int type, uint32_t cluster);
// The same where the caller has checked that the FAT holds the cluster's entry.
uint32_t FatEntryAt(const uint8_t* fat, int type, uint32_t cluster);
void SetFatEntry(std::vector<uint8_t>& fat, int type, uint32_t cluster, uint32_t value);
void SetFatEntryAt(uint8_t* fat, int type, uint32_t cluster, uint32_t value);
// The two reserved entries a FAT starts with: the media byte, then end of chain.
void SetReservedFatEntries(uint8_t* fat, int type, uint8_t media);

// The FAT32 information sector: its signatures and the free-cluster hints (kFsInfoUnknown:
// unknown, which a reader counts anew).
constexpr uint32_t kFsInfoUnknown = 0xFFFFFFFF;
void MakeFsInfoSector(uint8_t* sector, size_t size, uint32_t freeClusters, uint32_t nextFree);
bool IsFsInfoSector(const uint8_t* sector, size_t size);
void SetFsInfoCounts(uint8_t* sector, uint32_t freeClusters, uint32_t nextFree);

// Directory entries.
constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrHidden = 0x02;
constexpr uint8_t kAttrSystem = 0x04;
constexpr uint8_t kAttrVolume = 0x08;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrArchive = 0x20;
constexpr uint8_t kAttrLongName = 0x0F;
constexpr size_t kEntrySize = 32;
constexpr uint8_t kDeletedEntry = 0xE5; // first byte of a removed entry
// The first cluster a short entry names (FAT12/16 keep no high half).
uint32_t EntryCluster(const uint8_t* entry, int type);

uint8_t ShortNameChecksum(const uint8_t name[11]);

struct Attributes {
    bool directory = false;
    bool readOnly = false;
    uint64_t size = 0;
    int64_t modified = 0; // seconds since 1970
    int64_t accessed = 0;
};

struct DirectoryItem {
    std::string name;
    Attributes attributes;
};

struct SpaceInfo {
    uint32_t clusterSize = 0;
    uint64_t clusters = 0;
    uint64_t freeClusters = 0;
};

// How FileSystem::OpenFile opens: a file made when missing (kOpenCreate), only when missing
// (kOpenExclusive, with kOpenCreate), emptied (kOpenTruncate); 0 opens an existing file as it is.
enum OpenFlags : unsigned { kOpenCreate = 1u << 0, kOpenExclusive = 1u << 1, kOpenTruncate = 1u << 2 };

class FileSystem {
public:
    // Opens the file system on `device`. A boot sector that describes no usable FAT file
    // system is refused (-EINVAL, `why` says why). Chains that loop, leave the volume or
    // share clusters, folders that contain their ancestors, and sizes their chains cannot
    // hold make a writable open fall back to read-only (`why` says why, ReadOnly() tells).
    static int Open(BlockDevice* device, bool readOnly, std::unique_ptr<FileSystem>* out, std::string* why);
    // The first step of a repair, before fsck.fat: a file or folder renamed (into another
    // folder, or within one) whose write-out was cut may stand under both names, its new entry
    // marked as in flight. The rename is finished (its old name dropped, a folder's ".." set,
    // the marks cleared) so that no repair cuts the chain the two names share. Writes only folder sectors (0 or -errno; `why` says what was
    // done or why not).
    static int FinishInterruptedMoves(BlockDevice* device, std::string* why);
    ~FileSystem();

    bool ReadOnly() const { return readOnly_; }
    const Layout& layout() const { return layout_; }

    // Paths are absolute, '/'-separated, UTF-8; names are compared without regard to the
    // case of ASCII letters, as FAT does. Every call answers 0 (or a count) or -errno.
    int Stat(const std::string& path, Attributes* out);
    int List(const std::string& path, std::vector<DirectoryItem>* out);
    // An open file: a handle that keeps the file's clusters until Close, also after unlink.
    // `flags`: OpenFlags.
    int OpenFile(const std::string& path, unsigned flags, uint64_t* handle);
    // Writes every change out (as WriteBack). A handle that changed its file (wrote,
    // truncated, made it) hears what failed of its own: a write of the file's data that
    // failed on the device, until those bytes are written again; when it changed anything
    // since the last write-out that went well, this write-out. Any other handle hears of
    // nothing. What a close(2) answers.
    int Flush(uint64_t handle);
    int Close(uint64_t handle); // flushes, then lets the handle go
    int Read(uint64_t handle, uint64_t offset, void* data, size_t size); // bytes read
    // Bytes written; a write of the file's data that failed on the device after it was
    // answered is answered here, until those bytes are written again.
    int Write(uint64_t handle, uint64_t offset, const void* data, size_t size);
    int Truncate(uint64_t handle, uint64_t size);
    int HandleAttributes(uint64_t handle, Attributes* out);
    int TruncatePath(const std::string& path, uint64_t size);
    int Unlink(const std::string& path);
    int MakeDirectory(const std::string& path);
    int RemoveDirectory(const std::string& path);
    // noReplace: fail with -EEXIST rather than replace an existing target.
    int Rename(const std::string& from, const std::string& to, bool noReplace);
    int SetTimes(const std::string& path, int64_t accessed, int64_t modified);
    int SetReadOnly(const std::string& path, bool readOnly);
    int Space(SpaceInfo* out);
    // Writes every change kept in memory to the device (a close does the same).
    int WriteBack();
    // Writes every change to the device and makes it durable there. Once the device has
    // failed a flush, every Sync answers that error.
    int Sync();
    // The end of a mount: Sync, with the true free count and next-free hint in the FAT32
    // information sector. While a writable file system has changed its FAT since, that
    // sector says "unknown" (written before the first such change reaches the device), so a
    // drive left without an unmount never shows a wrong count. A read-only file system
    // writes nothing at all, here or anywhere.
    int Unmount();
    // The same for an open file (fsync): a handle that changed its file also hears what
    // failed of its own (as Flush); any other only of a failed flush.
    int Sync(uint64_t handle);

private:
    struct Entry;
    struct Directory;
    struct Node;
    class Call;
    struct Location {
        uint32_t directory = 0; // the folder's first cluster (0: the fixed FAT12/16 root)
        uint32_t slot = 0;      // index of the short entry in the folder
        bool operator<(const Location& o) const {
            return directory != o.directory ? directory < o.directory : slot < o.slot;
        }
    };

    FileSystem(BlockDevice* device, const Layout& layout, bool readOnly);
    static int Begin(BlockDevice* device, bool readOnly, std::unique_ptr<FileSystem>* out, std::string* why);
    int Load(std::string* why) REQUIRES(lock_);
    int FinishMovesLocked(std::string* why) REQUIRES(lock_);
    int Check(std::string* why) REQUIRES(lock_);

    uint32_t Next(uint32_t cluster) const REQUIRES(lock_);
    void SetNext(uint32_t cluster, uint32_t value) REQUIRES(lock_);
    bool ValidCluster(uint32_t cluster) const { return cluster >= 2 && cluster <= layout_.clusterCount + 1; }
    int Chain(uint32_t first, std::vector<uint32_t>* out) const REQUIRES(lock_);
    int Allocate(uint32_t count, uint32_t after, std::vector<uint32_t>* out) REQUIRES(lock_);
    void FreeChain(const std::vector<uint32_t>& clusters, size_t from) REQUIRES(lock_);
    void MarkFatSectors(uint32_t cluster, std::set<uint32_t>* sectors) const REQUIRES(lock_);
    bool Allocatable(uint32_t cluster) const REQUIRES(lock_);
    int WriteFatSectors(const std::set<uint32_t>& sectors) REQUIRES(lock_);
    struct DirectoryWrites;
    int WriteDirectories() REQUIRES(lock_);
    void PlanDirectoryWrites(DirectoryWrites& w) REQUIRES(lock_);
    void OrderDirectoryWrites(DirectoryWrites& w) REQUIRES(lock_);
    int SendDirectoryWrites(DirectoryWrites& w) REQUIRES(lock_);
    std::vector<std::pair<Directory*, uint32_t>> MarkMoves(DirectoryWrites& w) REQUIRES(lock_);
    int WriteBackLocked() REQUIRES(lock_);
    int WriteOutLocked(uint64_t handle, Node& node) REQUIRES(lock_);
    void WrittenOut() REQUIRES(lock_); // everything pending is on the device
    int FailedWrite(Node& node, uint64_t from, uint64_t to) REQUIRES(lock_);
    int WriteFsInfo() REQUIRES(lock_);
    int MarkFreeCountUnknown() REQUIRES(lock_);
    int SyncLocked(bool unmount) REQUIRES(lock_);
    int WriteClusters(const std::vector<uint32_t>& chain, uint64_t offset, const uint8_t* data, size_t size)
        REQUIRES(lock_);
    int ReadClusters(const std::vector<uint32_t>& chain, uint64_t offset, uint8_t* data, size_t size)
        REQUIRES(lock_);
    int ZeroCluster(uint32_t cluster) REQUIRES(lock_);

    int LoadDirectory(uint32_t cluster, Directory** out) REQUIRES(lock_);
    void Parse(Directory& d) REQUIRES(lock_);
    uint64_t SlotOffset(const Directory& d, uint32_t slot) const;
    void MarkSlots(Directory& d, uint32_t first, uint32_t count) REQUIRES(lock_);
    int Resolve(const std::string& path, Directory** parent, int* index, std::string* leaf) REQUIRES(lock_);
    int ResolveDirectory(const std::string& path, Directory** out) REQUIRES(lock_);
    // mayGrow false: only free slots the folder has, never a cluster more.
    int AddEntry(Directory& d, const std::string& name, const uint8_t* body, uint32_t* slot, bool mayGrow = true)
        REQUIRES(lock_);
    int RemoveEntry(Directory& d, int index) REQUIRES(lock_);
    void ForgetEntry(Directory& d, int index) REQUIRES(lock_);
    void RecallEntry(Directory& d, int index) REQUIRES(lock_);
    int CheckReplaced(const Entry& source, const Entry& target, std::vector<uint32_t>* chain) REQUIRES(lock_);
    int AddRenamedEntry(Directory& sd, int si, Directory& td, int ti, const Entry* target, const std::string& leaf,
                        uint32_t* slot, bool* lent) REQUIRES(lock_);
    void NameNewParent(uint32_t folder, const Directory& parent) REQUIRES(lock_);
    void FreeSlots(Directory& d, const Entry& e) REQUIRES(lock_);
    int UpdateEntry(const Node& node) REQUIRES(lock_);
    int MakeShortName(const Directory& d, const std::string& name, uint8_t out[11], bool* needLong)
        REQUIRES(lock_);

    Node* NodeAt(const Location& at) REQUIRES(lock_);
    int Grow(Node& node, uint64_t size) REQUIRES(lock_);
    int Shrink(Node& node, uint64_t size) REQUIRES(lock_);
    int WriteLocked(Node& node, uint64_t offset, const uint8_t* data, size_t size) REQUIRES(lock_);
    int TruncateLocked(Node& node, uint64_t size) REQUIRES(lock_);
    uint32_t DirectoryKey(uint32_t cluster) const { return cluster == 0 && layout_.type == 32 ? layout_.rootCluster : cluster; }

    BlockDevice* device_;
    Layout layout_;
    bool readOnly_;
    hv::Mutex lock_; // every call holds it throughout; it guards what follows
    std::vector<uint8_t> fat_ GUARDED_BY(lock_);
    std::set<uint32_t> dirtyFatSectors_ GUARDED_BY(lock_);
    // FAT entries changed since the last write-out, with the value the device still holds.
    std::unordered_map<uint32_t, uint32_t> deviceValues_ GUARDED_BY(lock_);
    std::set<uint32_t> dirtyDirectories_ GUARDED_BY(lock_); // keys of folders with changed slots
    // A rename since the last write-out whose new and old entries lie in different writes.
    bool renamePending_ GUARDED_BY(lock_) = false;
    uint32_t freeClusters_ GUARDED_BY(lock_) = 0;
    uint32_t nextFree_ GUARDED_BY(lock_) = 2;
    bool fsInfoDirty_ GUARDED_BY(lock_) = false; // the information sector's counts are not the true ones
    bool fsInfoUnknown_ GUARDED_BY(lock_) = false; // the device's information sector says "unknown"
    // The first failed flush of the device, answered by every Sync since.
    int flushError_ GUARDED_BY(lock_) = 0;
    // The FAT32 information sector, when it has its signatures.
    std::vector<uint8_t> fsInfo_ GUARDED_BY(lock_);
    std::map<uint32_t, std::unique_ptr<Directory>> directories_ GUARDED_BY(lock_);
    std::map<uint64_t, std::shared_ptr<Node>> handles_ GUARDED_BY(lock_);
    // Handles that wrote, truncated or made their file: whether they changed anything since
    // the last write-out that went well.
    std::map<uint64_t, bool> writers_ GUARDED_BY(lock_);
    std::map<Location, std::weak_ptr<Node>> nodes_ GUARDED_BY(lock_);
    uint64_t nextHandle_ GUARDED_BY(lock_) = 1;
};

} // namespace hv::fat
