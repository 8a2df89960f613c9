// What a user of a mounted volume gets, beside the same work without encryption, in one run:
//   - files on drives: a file written in 1 MiB pieces and synced, read whole, and read in 4 KiB
//     pieces at random places, on an NTFS (ntfs-3g), a FAT (the host's own FAT file system)
//     and an ext4 (the kernel) file system on a mounted AES volume, each against the same file
//     system on a plain image mounted the same way (on a loop device doing direct I/O to the
//     image, by the same program with the same options; the host's FAT file system works on
//     the image file itself, as on a drive's disk file). FAT also against fusefat on a plain
//     image of the same format, with 10,000 small files created (fewer at a tiny size) beside
//     the large file's rows. NTFS and FAT are mounted
//     by the kernel host itself as drives; the host does not mount ext4, so the benchmark puts
//     it on a loop device of the volume's disk file as the host does for the others;
//   - the raw disk file: sequential reads and writes in 1 MiB blocks and random 4 KiB reads
//     and writes on the device file that the kernel host serves over FUSE, beside a plain file
//     of the container's size in the same folder (not the container itself: writing there
//     under the mounted volume would corrupt it), opened as the host opens a container
//     (around the cache: O_DIRECT where the file system has it, no O_DSYNC; durable on a
//     flush), and again through the page cache for comparison. Random reads run at queue
//     depth 1 (one reader) and 16 (sixteen readers of the same descriptor at once);
//   - a volume on a raw device (a partition): its container on a loop device, named to the
//     host in its "raw-devices" list, beside a loop device of a plain file of the same size
//     opened as the host opens a raw device; both loop devices do direct I/O to their files,
//     so no page cache sits under either side;
//   - EncryptVolumeSectors / DecryptVolumeSectors (AES) over 1 MiB and 4 KiB in memory.
// Every case runs at least five times, interleaved with the others in random order; the ratios
// after the table come from the medians, with the spread of the runs paired in turn.
//
// Everything lives under a fresh HV_ROOT folder in /tmp (or in HV_BENCH_DIR: /dev/shm takes
// the disk out of the figures and leaves the path) that is removed at the end. Needs
// root, /dev/fuse and loop devices; without them it says so and exits 0. HV_BENCH_MIB=<n>
// makes the files n MiB (default 256; CI runs a tiny size), HV_BENCH_SMALL_FILES=<n> the
// number of small files.
//
// Reads drop the cached pages of the file and of everything underneath it (loop devices,
// the container or image) on both sides before they start, so each read really reaches the
// disk and both sides pay the same; a page that stays cached all the same (a file system
// that ignores the request) is counted, and the rows it may flatter are named at the end.
// Every row's label gives its queue depth and how its writes are made durable.
#include "platform/files/drives.h"
#include "platform/files/files.h"
#include "platform/files/locations.h"
#include "platform/files/mounts.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/win32/device_io.h"
#include "ratio_reporter.h"
#include "volume/crypto.h"
#include "volume/client/creation.h"
#include "volume/protocol.h"
#include "volume/random_pool.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kDrive = 'M' - 'A'; // the raw disk file; the file systems take the letters after it
constexpr int kPartitionDrive = 'Q' - 'A';
constexpr const char* kPartitionName = "\\Device\\Harddisk9\\Partition1";

// The size of the files (and of the raw volume): 256 MiB, or HV_BENCH_MIB MiB.
int64_t FileSize() {
    static const int64_t size = [] {
        const char* mib = getenv("HV_BENCH_MIB");
        const long n = mib && *mib ? strtol(mib, nullptr, 10) : 0;
        return (n > 0 ? static_cast<int64_t>(n) : 256) << 20;
    }();
    return size;
}
constexpr size_t kSeqBlock = 1 << 20;
constexpr size_t kRandomBlock = 4096;
constexpr int32_t kAes = 1;
constexpr const char* kPassword = "mount-bench";

struct AlignedFree {
    void operator()(uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, AlignedFree>;

Buffer AlignedBuffer(size_t size, uint64_t seed) {
    // O_DIRECT wants the buffer aligned to the logical block; 4096 covers every disk here.
    Buffer b(static_cast<uint8_t*>(std::aligned_alloc(4096, size)));
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i < size; ++i)
        b.get()[i] = static_cast<uint8_t>(rng());
    return b;
}

// One file under test: the descriptor read and written, and the descriptor whose page
// cache is dropped before a read (the file that finally holds the bytes).
struct Target {
    int fd = -1;
    int cacheFd = -1;
    off_t cacheOffset = 0; // where offset 0 of the target lies in the cache file
    int64_t size = 0;      // whole 1 MiB blocks only
    bool direct = false;   // opened with O_DIRECT
    const char* readLabel = "";
    const char* writeLabel = "";
};

struct Setup {
    std::string root;
    std::string container;
    std::string plainPath;
    hv::testing::KernelHostProcess host;
    HANDLE control = INVALID_HANDLE_VALUE;
    bool mounted = false;
    Target device;
    Target plain;       // opened as the host opens the container
    Target plainCached; // through the page cache
    // The raw-device volume and its plain loop device.
    std::string partitionImage, plainPartitionImage, partitionLoop, plainPartitionLoop;
    bool partitionMounted = false;
    Target partition;
    Target plainPartition;
    KeyData* key = nullptr;
};
Setup* g = nullptr;

int MountContainer(const std::string& path, int drive) {
    VolumeMountRequest r{};
    for (size_t i = 0; i < path.size() && i + 1 < MARROWIN_MAX_PATH; ++i) r.wszVolume[i] = path[i];
    strncpy(r.szPassword, kPassword, sizeof r.szPassword - 1);
    r.nPasswordLen = static_cast<int32_t>(strlen(kPassword));
    r.nDosDriveNo = drive;
    DWORD bytes = 0;
    if (!DeviceIoControl(g->control, IOCTL_MOUNT_VOLUME, &r, sizeof r, &r, sizeof r, &bytes, nullptr)) return -1;
    return r.nReturnCode;
}

int DismountContainer(int drive) {
    DriveDismountRequest r{drive, 1, 0};
    DWORD bytes = 0;
    if (!DeviceIoControl(g->control, IOCTL_DISMOUNT_VOLUME, &r, sizeof r, &r, sizeof r, &bytes, nullptr)) return -1;
    return r.nReturnCode;
}

// O_DIRECT where the file system takes it; the host serves the file with direct I/O anyway,
// so no page cache of the device file sits between the benchmark and the volume.
int OpenTarget(const std::string& path, bool* direct) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_DIRECT);
    *direct = fd >= 0;
    if (fd < 0) fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    return fd;
}

bool WriteAll(int fd, const uint8_t* data, size_t size, off_t offset) {
    return pwrite(fd, data, size, offset) == static_cast<ssize_t>(size);
}

bool ReadAll(int fd, uint8_t* data, size_t size, off_t offset) {
    return pread(fd, data, size, offset) == static_cast<ssize_t>(size);
}

// Fills the whole target once, so reads meet written data and not holes of a sparse file.
bool Fill(const Target& t) {
    Buffer b = AlignedBuffer(kSeqBlock, 7);
    for (int64_t off = 0; off < t.size; off += kSeqBlock)
        if (!WriteAll(t.fd, b.get(), kSeqBlock, off)) return false;
    return true;
}

void DropCache(const Target& t, off_t offset, size_t size) {
    // Dirty pages stay (DONTNEED skips them): an earlier case's writes through the cache are
    // written back first.
    fdatasync(t.cacheFd);
    // From the start of the page that holds the first byte: only whole pages are dropped.
    const off_t from = (t.cacheOffset + offset) / 4096 * 4096;
    posix_fadvise(t.cacheFd, from, t.cacheOffset + offset - from + static_cast<off_t>(size) + SECTOR_SIZE,
                  POSIX_FADV_DONTNEED);
}

// Pages of the file open as `fd` still in the page cache (0 when it cannot be told).
size_t CachedPages(int fd) {
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) return 0;
    size_t size = static_cast<size_t>(st.st_size);
    if (S_ISBLK(st.st_mode)) return 0; // mincore of a device mapping tells nothing here
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return 0;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in((size + page - 1) / page);
    size_t cached = 0;
    if (mincore(map, size, in.data()) == 0)
        for (unsigned char c : in) cached += c & 1;
    munmap(map, size);
    return cached;
}

// Files that kept cached pages after a drop before a read: reads of them may flatter.
std::set<std::string>* g_stillCached = nullptr;

void NoteCached(const std::string& path, int fd) {
    if (CachedPages(fd) > 0 && g_stillCached) g_stillCached->insert(path);
}

std::vector<off_t> RandomOffsets(int64_t size, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<off_t> v(1 << 16);
    const uint64_t blocks = static_cast<uint64_t>(size) / kRandomBlock;
    for (auto& o : v)
        o = static_cast<off_t>((rng() % blocks) * kRandomBlock);
    return v;
}

void SequentialRead(benchmark::State& state, Target* t) {
    Buffer b = AlignedBuffer(kSeqBlock, 1);
    off_t off = 0;
    for (auto _ : state) {
        state.PauseTiming();
        DropCache(*t, off, kSeqBlock);
        state.ResumeTiming();
        if (!ReadAll(t->fd, b.get(), kSeqBlock, off)) {
            state.SkipWithError(strerror(errno));
            break;
        }
        off = (off + static_cast<off_t>(kSeqBlock)) % t->size;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSeqBlock));
    state.SetLabel(t->readLabel);
}

void SequentialWrite(benchmark::State& state, Target* t) {
    Buffer b = AlignedBuffer(kSeqBlock, 2);
    off_t off = 0;
    for (auto _ : state) {
        if (!WriteAll(t->fd, b.get(), kSeqBlock, off)) {
            state.SkipWithError(strerror(errno));
            break;
        }
        off = (off + static_cast<off_t>(kSeqBlock)) % t->size;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSeqBlock));
    state.SetLabel(t->writeLabel);
}

// 4 KiB reads at random places, kRandomBatch of them per iteration, by `depth` readers of
// the same descriptor at once (queue depth `depth`), each taking every depth-th place.
constexpr size_t kRandomBatch = 1024;

// Runs `read(reader, i)` for i = 0..count-1, the i-th place going to reader i % depth; false
// when one failed.
template <class Read>
bool ReadInParallel(int depth, size_t count, Read read) {
    std::atomic<bool> ok{true};
    std::vector<std::thread> readers;
    for (int r = 1; r < depth; ++r)
        readers.emplace_back([&, r] {
            for (size_t i = static_cast<size_t>(r); i < count && ok; i += static_cast<size_t>(depth))
                if (!read(r, i)) ok = false;
        });
    for (size_t i = 0; i < count && ok; i += static_cast<size_t>(depth))
        if (!read(0, i)) ok = false;
    for (auto& t : readers) t.join();
    return ok;
}

struct RandomCase {
    Target* target;
    int depth;
    std::string label;
    std::string cachePath; // the file whose cache is dropped
};

void RandomRead(benchmark::State& state, RandomCase* c) {
    Target* t = c->target;
    std::vector<Buffer> buffers;
    for (int r = 0; r < c->depth; ++r) buffers.push_back(AlignedBuffer(kRandomBlock, 3));
    const auto offsets = RandomOffsets(t->size, 4);
    size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        DropCache(*t, 0, static_cast<size_t>(t->size));
        NoteCached(c->cachePath, t->cacheFd);
        const size_t first = next;
        next = (next + kRandomBatch) % offsets.size();
        state.ResumeTiming();
        if (!ReadInParallel(c->depth, kRandomBatch, [&](int r, size_t i) {
                return ReadAll(t->fd, buffers[static_cast<size_t>(r)].get(), kRandomBlock,
                               offsets[(first + i) % offsets.size()]);
            })) {
            state.SkipWithError(strerror(errno));
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kRandomBatch * kRandomBlock));
    state.SetLabel(c->label);
}

void RandomWrite(benchmark::State& state, Target* t) {
    Buffer b = AlignedBuffer(kRandomBlock, 5);
    const auto offsets = RandomOffsets(t->size, 6);
    size_t i = 0;
    for (auto _ : state) {
        if (!WriteAll(t->fd, b.get(), kRandomBlock, offsets[i++ % offsets.size()])) {
            state.SkipWithError(strerror(errno));
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRandomBlock));
    state.SetLabel(t->writeLabel);
}

// The driver's share of the work: the sector pass alone over a buffer in memory.
void EncryptOnly(benchmark::State& state, size_t size) {
    Buffer b = AlignedBuffer(size, 8);
    for (auto _ : state) {
        if (!EncryptVolumeSectors(b.get(), 1000, size / SECTOR_SIZE, g->key->keySchedule, g->key->ivSeed, kAes)) {
            state.SkipWithError("EncryptVolumeSectors failed");
            break;
        }
        benchmark::DoNotOptimize(b.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    state.SetLabel("AES");
}

void DecryptOnly(benchmark::State& state, size_t size) {
    Buffer b = AlignedBuffer(size, 9);
    for (auto _ : state) {
        if (!DecryptVolumeSectors(b.get(), 1000, size / SECTOR_SIZE, g->key->keySchedule, g->key->ivSeed, kAes)) {
            state.SkipWithError("DecryptVolumeSectors failed");
            break;
        }
        benchmark::DoNotOptimize(b.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    state.SetLabel("AES");
}

// ---- files on file systems ---------------------------------------------------------------------

// Runs a program with its output thrown away; its exit code, or -1.
int Run(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The loop devices whose backing file is `path`.
std::vector<std::string> LoopsOf(const std::string& path) {
    std::vector<std::string> loops;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ec)) {
        const std::string name = entry.path().filename();
        if (name.rfind("loop", 0) != 0) continue;
        std::ifstream in(entry.path() / "loop" / "backing_file");
        std::string backing;
        if (std::getline(in, backing) && backing == path) loops.push_back("/dev/" + name);
    }
    return loops;
}

// Drops the cached pages of a file (a file, an image, a block device), written back first.
void DropFileCache(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

// Gives every byte of the file at `path` its space on the disk (false and *why otherwise).
bool Allocate(const std::string& path, std::string* why) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st{};
    const int rc = fd < 0 || fstat(fd, &st) != 0 ? errno : posix_fallocate(fd, 0, st.st_size);
    if (fd >= 0) close(fd);
    if (rc != 0) *why = "cannot allocate " + path + ": " + strerror(rc);
    return rc == 0;
}

// A loop device attached to `path` ("/dev/loopN"), doing direct I/O to it if asked; empty
// when none could be had.
std::string AttachLoop(const std::string& path, bool direct) {
    const std::string command =
        std::string("losetup --find --show ") + (direct ? "--direct-io=on " : "") + "'" + path + "'";
    FILE* p = popen(command.c_str(), "r");
    char line[256] = {};
    const bool got = p && fgets(line, sizeof line, p);
    if (p) pclose(p);
    std::string loop = got ? line : "";
    loop.erase(loop.find_last_not_of("\n") + 1);
    return loop;
}

// One file system: on the volume (`drive`) or on a plain image (`plain`), mounted at `dir`.
struct FsSide {
    std::string dir;
    std::string image;      // the disk file of the volume, or the plain image
    std::string underneath; // the container of the volume, or the image again
    std::string loop;       // a loop device this benchmark attached (else the host's)
    bool mounted = false;
    pid_t server = 0;       // the host's FAT file system serving a plain image
};

struct FileSystemCase {
    const char* name; // NTFS, FAT, ext4
    int drive;
    std::vector<std::string> mkfs;  // the image's path is added at the end
    FsSide onVolume, onPlain;
    std::string container;
    FsSide onFusefat = {}; // FAT: fusefat on a plain image of the same format
};

constexpr const char* kReadFile = "/read.bin";
constexpr const char* kWriteFile = "/write.bin";

// Cached pages of everything between a read and the disk go: the file's own, the loop
// device's, and the image's or container's.
void DropCaches(const FsSide& side) {
    DropFileCache(side.dir + kReadFile);
    for (const std::string& loop : LoopsOf(side.image)) DropFileCache(loop);
    DropFileCache(side.image);
    DropFileCache(side.underneath);
    for (const std::string& path : {side.dir + kReadFile, side.image, side.underneath}) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        NoteCached(path, fd);
        if (fd >= 0) close(fd);
    }
}

bool WriteFile(const std::string& path, uint64_t seed) {
    Buffer b = AlignedBuffer(kSeqBlock, seed);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    for (int64_t at = 0; ok && at < FileSize(); at += static_cast<int64_t>(kSeqBlock))
        ok = write(fd, b.get(), kSeqBlock) == static_cast<ssize_t>(kSeqBlock);
    ok = ok && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// A file of FileSize() written in 1 MiB pieces and synced (a fresh file each time: the old
// one is removed before the timing).
void FileSequentialWrite(benchmark::State& state, FsSide* side) {
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        std::filesystem::remove(side->dir + kWriteFile, ec);
        if (ec) {
            state.SkipWithError(("cannot remove the previous run's file: " + ec.message()).c_str());
            return;
        }
        state.ResumeTiming();
        if (!WriteFile(side->dir + kWriteFile, 2)) {
            state.SkipWithError(strerror(errno));
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FileSize());
    state.SetLabel("qd1, buffered, fsync at the end");
}

void FileSequentialRead(benchmark::State& state, FsSide* side) {
    Buffer b = AlignedBuffer(kSeqBlock, 1);
    for (auto _ : state) {
        state.PauseTiming();
        DropCaches(*side);
        state.ResumeTiming();
        const int fd = open((side->dir + kReadFile).c_str(), O_RDONLY | O_CLOEXEC);
        int64_t total = 0;
        for (ssize_t n = 1; fd >= 0 && n > 0; total += n) n = read(fd, b.get(), kSeqBlock);
        if (fd >= 0) close(fd);
        if (total < FileSize()) {
            state.SkipWithError("short read");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FileSize());
    state.SetLabel("qd1 (and the file system's read-ahead), caches dropped");
}

// Small files: 10,000 files of 1 KiB created in one folder, each written and closed (100 at
// a tiny size, HV_BENCH_SMALL_FILES=<n> for another count: fusefat takes hours for 10,000);
// they are removed before the next run, untimed.
int SmallFileCount() {
    const char* count = getenv("HV_BENCH_SMALL_FILES");
    if (count && atoi(count) > 0) return atoi(count);
    return FileSize() >= (64LL << 20) ? 10000 : 100;
}

void FileManySmall(benchmark::State& state, FsSide* side) {
    Buffer b = AlignedBuffer(1024, 6);
    const std::string folder = side->dir + "/small";
    for (auto _ : state) {
        state.PauseTiming();
        // A file system that refuses to remove the last run's files (fusefat answers EPERM
        // for some) fails this row with its reason; the next rows and the unmounts go on.
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        if (ec) {
            state.SkipWithError(("cannot remove the previous run's small files: " + ec.message()).c_str());
            return;
        }
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            state.SkipWithError(("cannot make the folder of small files: " + ec.message()).c_str());
            return;
        }
        sync();
        state.ResumeTiming();
        for (int i = 0; i < SmallFileCount(); ++i) {
            const std::string name = folder + "/small file " + std::to_string(i) + ".txt";
            const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const bool ok = fd >= 0 && write(fd, b.get(), 1024) == 1024;
            if (fd >= 0) close(fd);
            if (!ok) {
                state.SkipWithError(strerror(errno));
                return;
            }
        }
        sync();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * SmallFileCount());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * SmallFileCount() * 1024);
}

// 4 KiB reads at random places of the file, 1024 of them (or fewer for a tiny file), by
// `depth` readers at once.
struct FileRandomCase {
    FsSide* side;
    int depth;
};

void FileRandomRead(benchmark::State& state, FileRandomCase* c) {
    FsSide* side = c->side;
    std::vector<Buffer> buffers;
    for (int r = 0; r < c->depth; ++r) buffers.push_back(AlignedBuffer(kRandomBlock, 3));
    const auto offsets = RandomOffsets(FileSize(), 4);
    const size_t count = std::min<size_t>(kRandomBatch, static_cast<size_t>(FileSize() / kRandomBlock));
    for (auto _ : state) {
        state.PauseTiming();
        DropCaches(*side);
        state.ResumeTiming();
        const int fd = open((side->dir + kReadFile).c_str(), O_RDONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && ReadInParallel(c->depth, count, [&](int r, size_t i) {
                            return ReadAll(fd, buffers[static_cast<size_t>(r)].get(), kRandomBlock, offsets[i]);
                        });
        if (fd >= 0) close(fd);
        if (!ok) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(count * kRandomBlock));
    state.SetLabel("qd" + std::to_string(c->depth) + ", caches dropped");
}

// Mounts the file system of `image` at `side.dir` as the kernel host mounts a drive: on a
// loop device, by the same program with the same options.
// The host's own FAT file system on an image file, as the host starts it for a drive.
bool MountOwnFat(FsSide* side, std::string* why) {
    std::filesystem::create_directories(side->dir);
    const pid_t pid = fork();
    if (pid == 0) {
        execl(HV_KERNEL_HOST, "kernel-host", "--fat-server", side->image.c_str(), side->dir.c_str(), "rw",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; pid > 0 && i < 3000 && !hv::files::IsMountPoint(side->dir); ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;
        usleep(10 * 1000);
    }
    side->mounted = pid > 0 && hv::files::IsMountPoint(side->dir);
    side->server = side->mounted ? pid : 0;
    if (!side->mounted) *why = "the host's FAT file system did not mount " + side->image;
    return side->mounted;
}

bool MountPlain(const FileSystemCase& c, FsSide* side, std::string* why) {
    std::string output;
    const int fd = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("/dev/loop-control: ") + strerror(errno);
        return false;
    }
    close(fd);
    // Both sides get the loop device the host gives a volume's disk file (direct I/O), so
    // neither file system has a second page cache under its loop device.
    side->loop = AttachLoop(side->image, true);
    if (side->loop.empty()) {
        *why = "losetup failed for " + side->image;
        return false;
    }
    std::filesystem::create_directories(side->dir);
    const std::string ids = "uid=0,gid=0,umask=077";
    int rc;
    if (std::string(c.name) == "NTFS")
        rc = Run({"ntfs-3g", "-o", "rw,allow_other," + ids, side->loop, side->dir});
    else if (std::string(c.name) == "FAT")
        rc = Run({"fusefat", "-s", "-o", "rw+,allow_other,default_permissions," + ids, side->loop, side->dir});
    else
        rc = Run({"mount", "-t", "ext4", side->loop, side->dir});
    side->mounted = rc == 0 && hv::files::IsMountPoint(side->dir);
    if (!side->mounted) *why = std::string(c.name) + " did not mount on " + side->loop;
    return side->mounted;
}

void UnmountPlain(FsSide* side) {
    if (side->server) {
        if (umount2(side->dir.c_str(), 0) != 0) umount2(side->dir.c_str(), MNT_DETACH);
        waitpid(side->server, nullptr, 0); // it syncs and ends once unmounted
        side->server = 0;
        side->mounted = false;
        return;
    }
    if (side->mounted) {
        if (umount2(side->dir.c_str(), 0) != 0) umount2(side->dir.c_str(), MNT_DETACH);
        // A FUSE program writes back after the unmount and closes the device: give it time.
        for (int i = 0; i < 200 && !LoopsOf(side->image).empty() && !side->loop.empty(); ++i) {
            Run({"losetup", "-d", side->loop});
            usleep(10 * 1000);
        }
    } else if (!side->loop.empty()) {
        Run({"losetup", "-d", side->loop});
    }
    side->mounted = false;
    side->loop.clear();
}

// The volume: a container without a file system, mounted on the case's letter, formatted
// through its disk file, mounted again so that the host puts the drive's file system on it
// (ext4: mounted here on a loop device of the disk file, as the host does for the others).
// The plain side: an image of the volume's size with the same format.
bool PrepareFileSystem(FileSystemCase& c, std::string* why) {
    const int64_t volume = 2 * FileSize() + (96LL << 20);
    c.container = g->root + "/work/" + c.name + ".hv";
    VolumeCreationParams p;
    p.containerPath = c.container;
    p.size = volume + SECTOR_SIZE;
    p.password = kPassword;
    p.algorithmId = kAes;
    p.quickFormat = TRUE;
    p.fileSystem = FILESYS_NONE;
    if (const int rc = CreateSparseVolume(&p); rc != 0) {
        *why = "CreateSparseVolume answered " + std::to_string(rc);
        return false;
    }
    // As the raw rows: a container with all its space, as volumes are made the ordinary way.
    if (!Allocate(c.container, why)) return false;
    const std::string disk = hv::locations::RunDir() + "/disks/MarrowinVolume" + static_cast<char>('A' + c.drive);
    std::vector<std::string> format = c.mkfs;
    format.push_back(disk);
    if (MountContainer(c.container, c.drive) != 0 || Run(format) != 0 || DismountContainer(c.drive) != 0 ||
        MountContainer(c.container, c.drive) != 0) {
        *why = std::string(c.name) + ": the volume could not be formatted and mounted";
        return false;
    }
    c.onVolume.image = disk;
    c.onVolume.underneath = c.container;
    if (std::string(c.name) == "ext4") {
        c.onVolume.dir = g->root + "/mnt/" + c.name + "-volume";
        if (!MountPlain(c, &c.onVolume, why)) return false;
    } else {
        c.onVolume.dir = hv::files::DriveMountDirectory(static_cast<char>('A' + c.drive));
        if (!hv::files::IsMountPoint(c.onVolume.dir)) {
            *why = std::string(c.name) + ": the host mounted no drive: " + g->host.Log();
            return false;
        }
    }

    c.onPlain.image = g->root + "/work/" + c.name + ".img";
    c.onPlain.underneath = c.onPlain.image;
    c.onPlain.dir = g->root + "/mnt/" + c.name + "-plain";
    const int made = open(c.onPlain.image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (made < 0 || ftruncate(made, volume) != 0) {
        *why = "cannot make " + c.onPlain.image;
        return false;
    }
    close(made);
    if (!Allocate(c.onPlain.image, why)) return false;
    format.back() = c.onPlain.image;
    const bool fat = std::string(c.name) == "FAT";
    if (Run(format) != 0 || !(fat ? MountOwnFat(&c.onPlain, why) : MountPlain(c, &c.onPlain, why))) {
        if (why->empty()) *why = std::string(c.name) + ": the plain image could not be formatted";
        return false;
    }
    if (fat) {
        // fusefat on a plain image of the same format, as fusefat served drives before.
        c.onFusefat.image = g->root + "/work/FAT-fusefat.img";
        c.onFusefat.underneath = c.onFusefat.image;
        c.onFusefat.dir = g->root + "/mnt/FAT-fusefat";
        const int other = open(c.onFusefat.image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        const bool sized = other >= 0 && ftruncate(other, volume) == 0;
        if (other >= 0) close(other);
        format.back() = c.onFusefat.image;
        std::string skipped;
        if (!sized || Run(format) != 0 || Run({"sh", "-c", "command -v fusefat"}) != 0 ||
            !MountPlain(c, &c.onFusefat, &skipped) || !WriteFile(c.onFusefat.dir + kReadFile, 5)) {
            printf("FAT: fusefat not measured%s\n", skipped.empty() ? "" : (": " + skipped).c_str());
            UnmountPlain(&c.onFusefat);
            c.onFusefat.dir.clear();
        }
    }
    if (!WriteFile(c.onVolume.dir + kReadFile, 5) || !WriteFile(c.onPlain.dir + kReadFile, 5)) {
        *why = std::string(c.name) + ": cannot write the file to read: " + strerror(errno);
        return false;
    }
    return true;
}

std::vector<FileSystemCase>* g_fs = nullptr;

bool Prepare(std::string* why) {
    // HV_BENCH_DIR=/dev/shm takes the disk out of the figures: what is left is the path.
    const char* where = getenv("HV_BENCH_DIR");
    std::string templ = std::string(where && *where ? where : "/tmp") + "/hv-mount-bench-XXXXXX";
    if (!mkdtemp(templ.data())) {
        *why = std::string("mkdtemp: ") + strerror(errno);
        return false;
    }
    g->root = templ;
    // Every location of the suite follows HV_ROOT; HOME and XDG_* too, for anything that
    // looks at them directly.
    setenv("HV_ROOT", g->root.c_str(), 1);
    setenv("HOME", (g->root + "/home").c_str(), 1);
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
        setenv(var, (g->root + "/xdg").c_str(), 1);
    std::filesystem::create_directories(g->root + "/home");
    std::filesystem::create_directories(g->root + "/xdg");
    std::filesystem::create_directories(g->root + "/work");

    hv::files::SetDeviceOpener(win32::OpenDevice);
    if (StartRandomPool() != 0) {
        *why = "the random pool did not start";
        return false;
    }
    g->key = AllocKeyData();
    {
        Buffer k = AlignedBuffer(256, 10);
        g->key->algorithmId = kAes;
        std::memcpy(g->key->ivSeed, k.get() + 128, IV_SEED_SIZE);
        ScheduleAlgorithmKeys(kAes, k.get(), g->key->keySchedule);
    }

    g->container = g->root + "/work/volume.hv";
    VolumeCreationParams p;
    p.containerPath = g->container;
    p.size = FileSize();
    p.password = kPassword;
    p.algorithmId = kAes;
    p.quickFormat = TRUE;
    p.fileSystem = FILESYS_NONE; // only the device file is wanted, no drive file system
    std::string error;
    if (const int rc = CreateSparseVolume(&p); rc != 0) {
        *why = "CreateSparseVolume answered " + std::to_string(rc);
        return false;
    }
    // A container made the ordinary way (filled, not sparse) has all its space: the host
    // acknowledges its writes before they are down, as it may where no write can find the
    // disk full. The plain file gets its space too, so both sides overwrite.
    if (!Allocate(g->container, &error)) {
        *why = error;
        return false;
    }

    if (!g->host.Start("marrowin.sys", "marrowin", &error)) {
        *why = error;
        return false;
    }
    const std::string disks = hv::locations::RunDir() + "/disks";
    if (!hv::files::IsMountPoint(disks)) {
        *why = "the host could not mount its disk files (FUSE refused): " + g->host.Log();
        return false;
    }
    g->control = CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (g->control == INVALID_HANDLE_VALUE) {
        *why = "cannot open the driver: " + std::to_string(GetLastError());
        return false;
    }
    if (const int rc = MountContainer(g->container, kDrive); rc != 0) {
        *why = "mount answered " + std::to_string(rc);
        return false;
    }
    g->mounted = true;

    const std::string devicePath = disks + "/MarrowinVolume" + static_cast<char>('A' + kDrive);
    g->device.fd = OpenTarget(devicePath, &g->device.direct);
    g->device.cacheFd = open(g->container.c_str(), O_RDONLY | O_CLOEXEC);
    g->device.cacheOffset = SECTOR_SIZE; // the volume's data follows the header sector
    g->device.readLabel = g->device.direct ? "qd1, O_DIRECT, container cache dropped" : "qd1, container cache dropped";
    g->device.writeLabel = g->device.direct ? "qd1, O_DIRECT; the host writes O_DIRECT, durable on flush"
                                            : "qd1; the host writes O_DIRECT, durable on flush";
    struct stat st{};
    if (g->device.fd < 0 || g->device.cacheFd < 0 || fstat(g->device.fd, &st) != 0) {
        *why = "cannot open the device file " + devicePath + ": " + strerror(errno);
        return false;
    }
    g->device.size = st.st_size / static_cast<off_t>(kSeqBlock) * static_cast<off_t>(kSeqBlock);

    g->plainPath = g->root + "/work/plain.bin";
    const int create = open(g->plainPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (create < 0 || ftruncate(create, FileSize()) != 0) {
        *why = "cannot create the plain file: " + std::string(strerror(errno));
        return false;
    }
    close(create);
    if (!Allocate(g->plainPath, why)) return false;
    // Opened as the host opens a container, so the two sides differ only by the device path.
    g->plain.fd = open(g->plainPath.c_str(), O_RDWR | O_CLOEXEC | O_DIRECT);
    g->plain.direct = g->plain.fd >= 0;
    if (g->plain.fd < 0) g->plain.fd = open(g->plainPath.c_str(), O_RDWR | O_CLOEXEC);
    g->plain.readLabel = g->plain.direct ? "qd1, O_DIRECT, as the host reads" : "qd1, cache dropped";
    g->plain.writeLabel = g->plain.direct ? "qd1, O_DIRECT, as the host writes" : "qd1, as the host writes";
    g->plain.cacheFd = open(g->plainPath.c_str(), O_RDONLY | O_CLOEXEC);
    g->plain.size = g->device.size;
    g->plainCached.fd = open(g->plainPath.c_str(), O_RDWR | O_CLOEXEC);
    g->plainCached.cacheFd = open(g->plainPath.c_str(), O_RDONLY | O_CLOEXEC);
    g->plainCached.readLabel = "qd1, page cache, dropped";
    g->plainCached.writeLabel = "qd1, page cache, no sync";
    g->plainCached.size = g->device.size;
    if (g->plain.fd < 0 || g->plain.cacheFd < 0 || g->plainCached.fd < 0 || g->plainCached.cacheFd < 0) {
        *why = "cannot open the plain file: " + std::string(strerror(errno));
        return false;
    }

    if (!Fill(g->device) || !Fill(g->plain)) {
        *why = "cannot fill the targets: " + std::string(strerror(errno));
        return false;
    }
    fdatasync(g->device.fd);
    fdatasync(g->device.cacheFd);
    fdatasync(g->plain.cacheFd);
    return true;
}

// The raw-device volume: a container on a loop device, listed for the host as a partition and
// mounted by that name; beside it a loop device of a plain file, opened as the host opens a
// raw device (write-through, around the cache).
bool PreparePartition(std::string* why) {
    g->partitionImage = g->root + "/work/partition.hv";
    VolumeCreationParams p;
    p.containerPath = g->partitionImage;
    p.size = FileSize();
    p.password = kPassword;
    p.algorithmId = kAes;
    p.quickFormat = TRUE;
    p.fileSystem = FILESYS_NONE;
    if (const int rc = CreateSparseVolume(&p); rc != 0) {
        *why = "CreateSparseVolume answered " + std::to_string(rc);
        return false;
    }
    g->plainPartitionImage = g->root + "/work/plain-partition.bin";
    const int made = open(g->plainPartitionImage.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool sized = made >= 0 && ftruncate(made, FileSize()) == 0;
    if (made >= 0) close(made);
    g->partitionLoop = AttachLoop(g->partitionImage, true);
    g->plainPartitionLoop = AttachLoop(g->plainPartitionImage, true);
    if (!sized || g->partitionLoop.empty() || g->plainPartitionLoop.empty()) {
        *why = "no loop devices for the partition";
        return false;
    }
    // The host reaches raw devices only through its root-owned list.
    const std::string list = hv::locations::MachineDir() + "/raw-devices";
    std::filesystem::create_directories(hv::locations::MachineDir());
    {
        std::ofstream out(list);
        out << kPartitionName << " " << g->partitionLoop << "\n";
    }
    chmod(list.c_str(), 0644);
    if (const int rc = MountContainer(kPartitionName, kPartitionDrive); rc != 0) {
        *why = "the partition's mount answered " + std::to_string(rc) + ": " + g->host.Log();
        return false;
    }
    g->partitionMounted = true;
    const std::string devicePath =
        hv::locations::RunDir() + "/disks/MarrowinVolume" + static_cast<char>('A' + kPartitionDrive);
    Target& t = g->partition;
    t.fd = OpenTarget(devicePath, &t.direct);
    // The loop device's own cache (its file has none: direct I/O) is what a read could meet.
    t.cacheFd = open(g->partitionLoop.c_str(), O_RDONLY | O_CLOEXEC);
    t.cacheOffset = SECTOR_SIZE;
    t.readLabel = "qd1, O_DIRECT; loop device with direct I/O under the host";
    t.writeLabel = "qd1, O_DIRECT; the host writes O_DIRECT, durable on flush";
    struct stat st {};
    if (t.fd < 0 || t.cacheFd < 0 || fstat(t.fd, &st) != 0) {
        *why = "cannot open the device file " + devicePath + ": " + strerror(errno);
        return false;
    }
    t.size = st.st_size / static_cast<off_t>(kSeqBlock) * static_cast<off_t>(kSeqBlock);
    Target& plain = g->plainPartition;
    plain.fd = open(g->plainPartitionLoop.c_str(), O_RDWR | O_CLOEXEC | O_DIRECT);
    plain.direct = true;
    plain.cacheFd = open(g->plainPartitionLoop.c_str(), O_RDONLY | O_CLOEXEC);
    plain.readLabel = "qd1, O_DIRECT, as the host reads a raw device";
    plain.writeLabel = "qd1, O_DIRECT, as the host writes a raw device";
    plain.size = t.size;
    if (plain.fd < 0 || plain.cacheFd < 0) {
        *why = "cannot open " + g->plainPartitionLoop + ": " + strerror(errno);
        return false;
    }
    if (!Fill(t) || !Fill(plain)) {
        *why = "cannot fill the partitions: " + std::string(strerror(errno));
        return false;
    }
    return true;
}

void CleanUp() {
    // Once: the end of the run, an early stop or the terminate handler, whichever comes first.
    static std::atomic<bool> done{false};
    if (!g || done.exchange(true)) return;
    if (g_fs) {
        for (FileSystemCase& c : *g_fs) {
            UnmountPlain(&c.onPlain);
            if (!c.onFusefat.dir.empty()) UnmountPlain(&c.onFusefat);
            if (c.onVolume.loop.size()) UnmountPlain(&c.onVolume);
            if (!c.container.empty()) DismountContainer(c.drive);
        }
    }
    if (g->device.fd >= 0) close(g->device.fd);
    if (g->device.cacheFd >= 0) close(g->device.cacheFd);
    if (g->plain.fd >= 0) close(g->plain.fd);
    if (g->plain.cacheFd >= 0) close(g->plain.cacheFd);
    if (g->plainCached.fd >= 0) close(g->plainCached.fd);
    if (g->plainCached.cacheFd >= 0) close(g->plainCached.cacheFd);
    if (g->mounted && DismountContainer(kDrive) != 0) fprintf(stderr, "dismount failed\n");
    for (Target* t : {&g->partition, &g->plainPartition}) {
        if (t->fd >= 0) close(t->fd);
        if (t->cacheFd >= 0) close(t->cacheFd);
    }
    if (g->partitionMounted && DismountContainer(kPartitionDrive) != 0) fprintf(stderr, "dismount failed\n");
    for (const std::string* loop : {&g->partitionLoop, &g->plainPartitionLoop})
        if (!loop->empty()) Run({"losetup", "-d", *loop});
    if (g->control != INVALID_HANDLE_VALUE) CloseHandle(g->control);
    if (g->host.pid()) {
        const int code = g->host.Stop();
        if (code != 0) fprintf(stderr, "kernel-host ended with %d:\n%s\n", code, g->host.Log().c_str());
    }
    if (g->key) FreeKeyData(g->key);
    StopRandomPool();
    if (g->root.empty()) return;
    // Never descend into a mount left behind: detach it first.
    for (const hv::files::MountEntry& m : hv::files::MountTable())
        if (m.mount_point.rfind(g->root + "/", 0) == 0) umount2(m.mount_point.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(g->root, ec);
    if (ec) fprintf(stderr, "could not remove %s: %s\n", g->root.c_str(), ec.message().c_str());
}

void PrintGoal(const bench::RatioReporter& r, const char* label, const std::string& a, const std::string& b,
               double goal) {
    const double ratio = r.Ratio(a, b);
    if (ratio < 0) return;
    printf("  %-40s %5.2fx, goal %.1fx: %s\n", label, ratio, goal, ratio >= goal ? "met" : "missed");
}

// Whatever the preparation or an earlier case left in a page cache (a loop device's dirty
// pages above a volume's disk file, an ext4 journal) is written back before a case starts:
// its writeback would otherwise run through the same host and disk during the case and be
// counted as part of it.
void Settle(const benchmark::State&) {
    sync();
}

// A case timed by the wall clock, settled first. Whatever a case throws fails that row with
// its reason instead of ending the run: the remaining rows still run, and the mounts and loop
// devices are still taken down at the end.
template <class Fn, class Arg>
benchmark::internal::Benchmark* Register(const std::string& name, Fn fn, Arg arg) {
    auto guarded = [fn, arg](benchmark::State& state) {
        try {
            fn(state, arg);
        } catch (const std::exception& e) {
            if (!state.error_occurred()) state.SkipWithError((std::string("exception: ") + e.what()).c_str());
        } catch (...) {
            if (!state.error_occurred()) state.SkipWithError("unknown exception");
        }
    };
    return benchmark::RegisterBenchmark(name.c_str(), guarded)->UseRealTime()->Setup(Settle);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string filter; // cases no row of which it selects are not even prepared
    for (char* a : args)
        if (strncmp(a, "--benchmark_filter=", 19) == 0) filter = a + 19;
    const auto selected = [&](const std::string& row) {
        try {
            return filter.empty() || std::regex_search(row, std::regex(filter));
        } catch (const std::regex_error&) {
            return true; // the library answers for a filter it cannot read
        }
    };
    bench::DefaultToInterleavedRepetitions(args, &argc, &argv);
    benchmark::Initialize(&argc, argv);
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0 || access("/dev/loop-control", R_OK | W_OK) != 0) {
        printf("mount_bench needs root, /dev/fuse (the kernel host serves the device file over FUSE) and loop "
               "devices (/dev/loop-control); nothing measured\n");
        return 0;
    }
    Setup setup;
    g = &setup;
    // Anything that escapes all the same still takes down what the run mounted and attached.
    std::set_terminate([] {
        CleanUp();
        std::abort();
    });
    // So does an interrupt or a request to stop: the handler only passes the signal on through a
    // pipe (programs the run starts get the default handling back at exec), and a thread of its
    // own cleans up and ends the run.
    static int stopPipe[2] = {-1, -1};
    if (pipe2(stopPipe, O_CLOEXEC) == 0) {
        struct sigaction action {};
        action.sa_handler = [](int sig) {
            const unsigned char byte = static_cast<unsigned char>(sig);
            [[maybe_unused]] const ssize_t n = write(stopPipe[1], &byte, 1);
        };
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
        std::thread([] {
            unsigned char sig = 0;
            ssize_t n;
            while ((n = read(stopPipe[0], &sig, 1)) < 0 && errno == EINTR) {
            }
            if (n != 1) return;
            fprintf(stderr, "mount_bench: stopped by signal %d; unmounting\n", sig);
            CleanUp();
            _exit(128 + sig);
        }).detach();
    }
    std::vector<FileSystemCase> cases = {
        {"NTFS", kDrive + 1, {"mkntfs", "-q", "-Q", "-F"}, {}, {}, {}},
        {"FAT", kDrive + 2, {"mkfs.fat"}, {}, {}, {}},
        {"ext4", kDrive + 3, {"mkfs.ext4", "-q", "-F"}, {}, {}, {}},
    };
    g_fs = &cases;
    std::set<std::string> stillCached;
    g_stillCached = &stillCached;
    std::vector<std::unique_ptr<FileRandomCase>> fileRandomCases;
    std::vector<std::unique_ptr<RandomCase>> randomCases;
    // Random reads at queue depth 1 and 16 of a target: "<prefix>-QD<n>/<row>".
    auto addRandomRaw = [&](const std::string& prefix, const std::string& row, Target* t) {
        for (int depth : {1, 16}) {
            randomCases.push_back(std::make_unique<RandomCase>(
                RandomCase{t, depth, "qd" + std::to_string(depth) + std::string(t->readLabel).substr(3), prefix + "/" + row}));
            Register(prefix + "-QD" + std::to_string(depth) + "/" + row, RandomRead, randomCases.back().get());
        }
    };
    std::string why;
    if (!Prepare(&why)) {
        fprintf(stderr, "mount_bench: %s\n", why.c_str());
        CleanUp();
        return 1;
    }
    std::filesystem::create_directories(g->root + "/mnt");
    for (FileSystemCase& c : cases) {
        why.clear();
        const std::string rows[] = {"/FileSeqWrite/", "/FileSeqRead/", "/FileRandRead4K-QD1/", "/FileRandRead4K-QD16/",
                                    "/SmallFiles/"};
        bool wanted = false;
        for (const std::string& row : rows)
            for (const char* side : {"Volume", "Plain", "Fusefat"}) wanted = wanted || selected(c.name + row + side);
        if (!wanted) continue;
        if (!PrepareFileSystem(c, &why)) {
            printf("%s: not measured: %s\n", c.name, why.c_str());
            continue;
        }
        const std::string n = c.name;
        auto add = [&](const std::string& name, void (*fn)(benchmark::State&, FsSide*), FsSide* side) {
            Register(name, fn, side)->Iterations(1)->Unit(benchmark::kMillisecond);
        };
        auto addRandom = [&](const std::string& row, FsSide* side) {
            for (int depth : {1, 16}) {
                fileRandomCases.push_back(std::make_unique<FileRandomCase>(FileRandomCase{side, depth}));
                Register(n + "/FileRandRead4K-QD" + std::to_string(depth) + "/" + row, FileRandomRead,
                         fileRandomCases.back().get())
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond);
            }
        };
        add(n + "/FileSeqWrite/Volume", FileSequentialWrite, &c.onVolume);
        add(n + "/FileSeqWrite/Plain", FileSequentialWrite, &c.onPlain);
        add(n + "/FileSeqRead/Volume", FileSequentialRead, &c.onVolume);
        add(n + "/FileSeqRead/Plain", FileSequentialRead, &c.onPlain);
        addRandom("Volume", &c.onVolume);
        addRandom("Plain", &c.onPlain);
        if (n != "FAT") continue;
        add(n + "/SmallFiles/Volume", FileManySmall, &c.onVolume);
        add(n + "/SmallFiles/Plain", FileManySmall, &c.onPlain);
        if (c.onFusefat.dir.empty()) continue;
        add(n + "/FileSeqWrite/Fusefat", FileSequentialWrite, &c.onFusefat);
        add(n + "/FileSeqRead/Fusefat", FileSequentialRead, &c.onFusefat);
        addRandom("Fusefat", &c.onFusefat);
        add(n + "/SmallFiles/Fusefat", FileManySmall, &c.onFusefat);
    }

    Register("Raw/SeqRead/Device", SequentialRead, &g->device);
    Register("Raw/SeqRead/PlainFile", SequentialRead, &g->plain);
    Register("Raw/SeqRead/PlainFileCached", SequentialRead, &g->plainCached);
    Register("Raw/SeqRead/DecryptOnly", DecryptOnly, kSeqBlock);
    Register("Raw/SeqWrite/Device", SequentialWrite, &g->device);
    Register("Raw/SeqWrite/PlainFile", SequentialWrite, &g->plain);
    Register("Raw/SeqWrite/PlainFileCached", SequentialWrite, &g->plainCached);
    Register("Raw/SeqWrite/EncryptOnly", EncryptOnly, kSeqBlock);
    addRandomRaw("Raw/RandRead4K", "Device", &g->device);
    addRandomRaw("Raw/RandRead4K", "PlainFile", &g->plain);
    addRandomRaw("Raw/RandRead4K", "PlainFileCached", &g->plainCached);
    Register("Raw/RandRead4K/DecryptOnly", DecryptOnly, kRandomBlock);
    Register("Raw/RandWrite4K/Device", RandomWrite, &g->device);
    Register("Raw/RandWrite4K/PlainFile", RandomWrite, &g->plain);
    Register("Raw/RandWrite4K/PlainFileCached", RandomWrite, &g->plainCached);
    Register("Raw/RandWrite4K/EncryptOnly", EncryptOnly, kRandomBlock);

    why.clear();
    const bool partition = (selected("Raw/SeqRead/PartitionDevice") || selected("Raw/SeqWrite/PartitionDevice") ||
                            selected("Raw/RandRead4K-QD1/PartitionDevice") ||
                            selected("Raw/RandRead4K-QD16/PartitionDevice")) &&
                           PreparePartition(&why);
    if (!partition && !why.empty()) printf("Partition: not measured: %s\n", why.c_str());
    for (const char* op : {"SeqRead", "SeqWrite"}) {
        if (!partition) break;
        const std::string o = op;
        auto fn = o == "SeqRead" ? SequentialRead : SequentialWrite;
        Register("Raw/" + o + "/PartitionDevice", fn, &g->partition);
        Register("Raw/" + o + "/PlainPartition", fn, &g->plainPartition);
    }
    if (partition) {
        addRandomRaw("Raw/RandRead4K", "PartitionDevice", &g->partition);
        addRandomRaw("Raw/RandRead4K", "PlainPartition", &g->plainPartition);
    }

    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Wall-clock rates: the device's time is spent mostly in the host process, which the
    // benchmark's CPU time would not see.
    printf("\nMB/s (10^6 bytes per second of wall-clock time; medians where repeated):\n");
    for (const auto& [name, rate] : reporter.rates)
        printf("  %-34s %10.1f\n", name.c_str(), rate / 1e6);
    printf("\nRatios, volume / plain (medians; runs: lowest and highest of runs paired in turn):\n");
    const char* fileOps[] = {"FileSeqWrite", "FileSeqRead", "FileRandRead4K-QD1", "FileRandRead4K-QD16"};
    for (const FileSystemCase& c : cases) {
        const std::string n = c.name;
        for (const char* op : fileOps) {
            const std::string label = n + " " + op;
            reporter.PrintRatio(label.c_str(), n + "/" + op + "/Volume", n + "/" + op + "/Plain");
        }
    }
    reporter.PrintRatio("FAT SmallFiles", "FAT/SmallFiles/Volume", "FAT/SmallFiles/Plain");
    printf("\nRatios, the host's FAT file system / fusefat, both on plain images:\n");
    for (const char* op : {"FileSeqWrite", "FileSeqRead", "FileRandRead4K-QD1", "FileRandRead4K-QD16", "SmallFiles"}) {
        const std::string label = std::string("FAT ") + op + " ours / fusefat";
        reporter.PrintRatio(label.c_str(), std::string("FAT/") + op + "/Plain", std::string("FAT/") + op + "/Fusefat");
    }
    reporter.PrintRatio("raw seq read   device / plain file", "Raw/SeqRead/Device", "Raw/SeqRead/PlainFile");
    reporter.PrintRatio("raw seq write  device / plain file", "Raw/SeqWrite/Device", "Raw/SeqWrite/PlainFile");
    reporter.PrintRatio("raw rand read qd1  device / plain file", "Raw/RandRead4K-QD1/Device",
                        "Raw/RandRead4K-QD1/PlainFile");
    reporter.PrintRatio("raw rand read qd16 device / plain file", "Raw/RandRead4K-QD16/Device",
                        "Raw/RandRead4K-QD16/PlainFile");
    reporter.PrintRatio("raw rand write device / plain file", "Raw/RandWrite4K/Device", "Raw/RandWrite4K/PlainFile");
    reporter.PrintRatio("partition seq read   device / plain", "Raw/SeqRead/PartitionDevice",
                        "Raw/SeqRead/PlainPartition");
    reporter.PrintRatio("partition seq write  device / plain", "Raw/SeqWrite/PartitionDevice",
                        "Raw/SeqWrite/PlainPartition");
    reporter.PrintRatio("partition rand read qd1  device / plain", "Raw/RandRead4K-QD1/PartitionDevice",
                        "Raw/RandRead4K-QD1/PlainPartition");
    reporter.PrintRatio("partition rand read qd16 device / plain", "Raw/RandRead4K-QD16/PartitionDevice",
                        "Raw/RandRead4K-QD16/PlainPartition");
    reporter.PrintRatio("raw seq read   device / decrypt alone", "Raw/SeqRead/Device", "Raw/SeqRead/DecryptOnly");
    reporter.PrintRatio("raw seq write  device / encrypt alone", "Raw/SeqWrite/Device", "Raw/SeqWrite/EncryptOnly");
    printf("\nGoals (volume / the same work without the suite, medians):\n");
    for (const char* n : {"NTFS", "FAT"})
        for (const char* op : {"FileSeqWrite", "FileSeqRead"}) {
            const std::string label = std::string(n) + " " + op + " volume / plain";
            PrintGoal(reporter, label.c_str(), std::string(n) + "/" + op + "/Volume", std::string(n) + "/" + op + "/Plain",
                      0.8);
        }
    PrintGoal(reporter, "ext4 FileSeqWrite volume / plain", "ext4/FileSeqWrite/Volume", "ext4/FileSeqWrite/Plain", 0.8);
    PrintGoal(reporter, "NTFS FileRandRead4K-QD1 volume / plain", "NTFS/FileRandRead4K-QD1/Volume",
              "NTFS/FileRandRead4K-QD1/Plain", 0.7);
    PrintGoal(reporter, "raw seq read  device / plain file", "Raw/SeqRead/Device", "Raw/SeqRead/PlainFile", 0.7);
    PrintGoal(reporter, "raw seq write device / plain file", "Raw/SeqWrite/Device", "Raw/SeqWrite/PlainFile", 0.9);
    PrintGoal(reporter, "raw rand read qd16 device / plain file", "Raw/RandRead4K-QD16/Device",
              "Raw/RandRead4K-QD16/PlainFile", 0.8);
    PrintGoal(reporter, "partition seq write device / plain", "Raw/SeqWrite/PartitionDevice",
              "Raw/SeqWrite/PlainPartition", 0.9);
    if (!stillCached.empty()) {
        printf("\nPages stayed cached after the drop before a read (reads of these may flatter):\n");
        for (const std::string& what : stillCached) printf("  %s\n", what.c_str());
    }
    benchmark::Shutdown();
    CleanUp();
    return reporter.errors ? 1 : 0;
}
