// Real file systems on drive letters. When a drive link to a disk device appears, the
// disk's boot sector decides what is mounted at the drive's folder (<DrivesDir()>/X): NTFS
// through ntfs-3g, FAT through the kernel's vfat where the running kernel has vfat, otherwise
// through our own FAT file system (fat_server.cpp); anything else gets no file system (the
// disk file alone). The volume's
// owner owns the files, nobody else may enter.
//
// The file system works on a loop device attached to the disk's file, so that the kernel's
// page cache gathers its small transfers into large ones and reads ahead: each transfer
// that reaches the disk file is a round trip through the driver. A flush or fsync on the
// drive flushes the loop device, which flushes the disk file, which flushes the container.
// Where no loop device can be had the file system works on the disk file itself (slower;
// the log says so). Unmounting flushes the loop device, drops its cached blocks and
// detaches it.
//
// Locking the volume is an ordinary unmount (a busy file system refuses it); a forced
// dismount detaches the mount and stops its file-system process, so that handles still open
// on it fail from then on (what was written through them still reaches the container). At
// the host's stop, a busy drive's lock and dismount first wait a while for its owner to close
// his files (BeginDriveStop): both drivers dismount through them, and the host through the
// same for whatever the drivers left mounted. A file-system process that does not answer the
// unmount within a few seconds is not waited for: its FUSE connection is aborted, its mount
// detached and the process killed (what it was told to fsync is in the container already; what it held
// beyond that is lost, as with a crash). Each drive has a lock of its own: one user's drive
// whose file system does not answer holds up nobody else's. When the lock or dismount ends, the disk's file system (perhaps
// a new one written meanwhile) is mounted again. The file-system programs run as separate
// processes, started with argument vectors; their I/O reaches the disk through the disk
// files, never through the driver's control paths.
#include "platform/files/drives.h"
#include "platform/files/locations.h"
#include "platform/files/loop.h"
#include "platform/files/mounts.h"
#include "platform/files/unique_fd.h"
#include "platform/kernel/confine.h"
#include "platform/kernel/install.h"
#include "platform/kernel/internal.h"
#include "platform/win32/thread_safety.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/loop.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

using namespace hv::kernel::detail;
using hv::files::DriveMountDirectory;
using hv::files::DriveRegistration;
using hv::files::IsMountPoint;
using hv::files::MountEntry;
using hv::files::UniqueFd;
using hv::files::RegisterDrive;
using hv::files::UnregisterDrive;

namespace hv::kernel {
namespace {

enum class FsKind { None, Ntfs, Fat };

struct DriveMount {
    std::string dir;
    pid_t daemon = 0; // the FUSE file system's process (0 for the kernel's vfat)
    // The drive's own mount, as the mount table names it: its id and its file system's
    // device. Whatever else is mounted at the folder (a user's own file system on his drive's
    // root) is stacked on it, or left over from before.
    unsigned mountId = 0;
    uint64_t device = 0;
    // The abort switch of its FUSE connection, opened while the mount stood: it acts on that
    // connection alone, also once the mount is detached, and on nothing once the connection
    // has ended, whatever connection gets its number later.
    UniqueFd abortSwitch;
    bool mounted = false;
    std::string loop;    // the loop device in front of the disk file, when there is one
    std::string backing; // the disk file
    // Not mounted: its program refused the file system as damaged in a way that its repair
    // tool mends.
    bool needsRepair = false;
    // Its program did not answer its last unmount, or could not end after it, and was taken
    // down.
    bool unanswered = false;
    // Its program is our FAT server, which takes the word that its drive is forced (ToldForced).
    bool fatServer = false;
};

struct Drive {
    // Held while the drive's file system is mounted, unmounted or waited for; never while
    // the table's lock is.
    Mutex lock;
    DriveMount m GUARDED_BY(lock);
    bool gone GUARDED_BY(lock) = false; // detached: a drive made for the letter later is another one
};

// The table alone: held only to find, add or remove a drive, never across a wait.
Mutex g_mounts_lock;
std::map<char, std::shared_ptr<Drive>> g_mounts GUARDED_BY(g_mounts_lock);

std::shared_ptr<Drive> DriveOf(char letter) {
    MutexLock lock(g_mounts_lock);
    auto it = g_mounts.find(letter);
    return it == g_mounts.end() ? nullptr : it->second;
}

// Seconds a file-system process has to answer an unmount before it counts as stuck.
constexpr int kAnswerSeconds = 5;
// Seconds a FUSE program that goes on working is given at most to answer an ordinary
// unmount, and then to write out what it holds.
constexpr int kWriteOutSeconds = 60;

bool KernelHasVfat() {
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line))
        if (line.size() >= 4 && line.compare(line.size() - 4, 4, "vfat") == 0 && line.find("nodev") == std::string::npos)
            return true;
    return false;
}

// This program's own file: it also serves FAT drives (see install.h: the program this
// process runs, whatever has been installed since).
std::string SelfPath() { return HostExecutable(); }

// Children end with the host, also when it is killed: each is started with
// PR_SET_PDEATHSIG. That signal follows the thread that forked, not the process, so every
// child is forked by one thread that lives as long as the drive mounts. The signal is
// SIGKILL: a file-system program that ended in order would unmount its drive on its way
// out and leave the bare drive folder, where a program still at work on the drive would go
// on creating and fsyncing files that are in no container. Killed, it leaves its mount
// answering ENOTCONN until the next host clears it (and nothing it still held could reach
// the container through the dead host anyway).
class Spawner {
public:
    void Start() {
        MutexLock guard(lock_);
        if (thread_.joinable()) return;
        quit_ = false;
        thread_ = std::thread([this] { Loop(); });
    }
    void Stop() {
        {
            MutexLock guard(lock_);
            quit_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // The child's pid, or 0 when it could not be started. A quiet child's output goes
    // nowhere instead of into the host's log; `input` (when any) is its standard input, or
    // else the descriptor `link` (when given).
    pid_t Spawn(const std::vector<std::string>& args, bool quiet = false, const std::string& input = "",
                int link = -1) {
        Task task;
        task.args = &args;
        task.quiet = quiet;
        task.input = &input;
        task.link = link;
        UniqueMutexLock guard(lock_);
        if (!thread_.joinable() || quit_) return 0;
        tasks_.push_back(&task);
        cv_.notify_all();
        while (!task.done) cv_.wait(guard.native());
        return task.pid;
    }

private:
    struct Task {
        const std::vector<std::string>* args = nullptr;
        bool quiet = false;
        const std::string* input = nullptr;
        int link = -1;
        pid_t pid = 0;
        bool done = false;
    };

    void Loop() {
        UniqueMutexLock guard(lock_);
        for (;;) {
            while (!quit_ && tasks_.empty()) cv_.wait(guard.native());
            while (!tasks_.empty()) {
                Task* task = tasks_.front();
                tasks_.pop_front();
                guard.unlock();
                task->pid = Fork(*task->args, task->quiet, *task->input, task->link);
                guard.lock();
                task->done = true;
                cv_.notify_all();
            }
            if (quit_) return;
        }
    }

    static pid_t Fork(const std::vector<std::string>& args, bool quiet, const std::string& input, int link) {
        if (args.empty()) return 0;
        const std::string program = win32::FindProgram(args[0]);
        if (program.empty()) return 0;
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int feed[2] = {-1, -1};
        if (!input.empty() && pipe2(feed, O_CLOEXEC) != 0) return 0;
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid != 0) {
            if (feed[0] >= 0) {
                close(feed[0]);
                // A few hundred bytes: the pipe takes them at once.
                if (pid > 0 && write(feed[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
                    kill(pid, SIGKILL);
                close(feed[1]);
            }
            return pid < 0 ? 0 : pid;
        }
        // The child: only calls that are safe after a fork of a threaded process.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127); // the host ended in between
        // The host blocks its stop signals for sigwait and ignores SIGPIPE; the child must not
        // inherit either.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        // file-change: /dev/null, the child's input (and a quiet child's output); nothing changes
        const int in = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (in >= 0) {
            dup2(feed[0] >= 0 ? feed[0] : link >= 0 ? link : in, 0);
            if (quiet) {
                dup2(in, 1);
                dup2(in, 2);
            }
        }
        execve(program.c_str(), argv.data(), environ);
        _exit(127);
    }

    Mutex lock_;
    std::condition_variable cv_;
    std::deque<Task*> tasks_ GUARDED_BY(lock_);
    bool quit_ GUARDED_BY(lock_) = false;
    std::thread thread_;
};

Spawner g_spawner;

// Killed children that did not end: each waits in the kernel for a file system that does not
// answer (a request already taken by its server is waited for even by a killed process).
// Nobody waits for them; they are collected whenever they have ended.
Mutex g_left_lock;
std::vector<pid_t> g_left GUARDED_BY(g_left_lock);

void CollectLeftBehind() {
    MutexLock lock(g_left_lock);
    std::erase_if(g_left, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

pid_t Spawn(const std::vector<std::string>& args, bool quiet = false, const std::string& input = "",
            int link = -1) {
    CollectLeftBehind();
    return g_spawner.Spawn(args, quiet, input, link);
}

// Seconds a child has to end once it is killed, before it is left behind.
constexpr int kKilledSeconds = 2;

// Kills a child and collects it, or leaves it behind when it has not ended within `wait`
// (kKilledSeconds unless said).
void KillChild(pid_t pid, std::chrono::milliseconds wait = std::chrono::seconds(kKilledSeconds)) {
    kill(pid, SIGKILL);
    const auto given = std::chrono::steady_clock::now() + wait;
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > given) {
            MutexLock lock(g_left_lock);
            g_left.push_back(pid);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Whether the process is stopped by a signal: it answers nothing until it is let go. A
// tracer's stop ('t') is root's debugger or a sanitizer's own look at the process as it
// ends, which let it go by themselves.
bool ProcessStopped(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
}

// How many reads and writes the process has finished (-1 when that cannot be learnt): a
// program whose count stands still is waiting for something.
long long FinishedCalls(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0, calls = 0;
    int found = 0;
    while (in >> key >> value)
        if (key == "syscr:" || key == "syscw:") {
            calls += value;
            ++found;
        }
    return found == 2 ? calls : -1;
}

// Waits for a child: its exit code, or -1 when it did not end within `seconds` (or, with
// `stalled`, the program judged finished no read or write for kAnswerSeconds, or the child
// was stopped), and it is killed then. The program judged is the child itself, or `judged`
// when given: the one whose work the child waits for (a FUSE program for its unmount, which
// itself waits in the kernel and finishes nothing meanwhile; stopped, that program finishes
// nothing either, and has kAnswerSeconds as any other that gets nowhere). `stuck`, when
// given, runs before the child is killed, and must free it from whatever it waits for in
// the kernel. A killed child gets kKilledSeconds to end; one that still waits in the kernel
// then is left behind, never waited for without a bound.
int WaitChild(pid_t pid, int seconds, const std::function<void()>& stuck = {}, bool stalled = false,
              pid_t judged = 0) {
    if (!judged) judged = pid;
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(seconds);
    long long calls = stalled ? FinishedCalls(judged) : -1;
    auto moved = start;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 && errno != EINTR) return -1;
        const auto now = std::chrono::steady_clock::now();
        if (stalled && calls >= 0) {
            const long long latest = FinishedCalls(judged);
            if (latest != calls) {
                calls = latest;
                moved = now;
            }
        }
        const bool still = stalled && calls >= 0 && now - moved > std::chrono::seconds(kAnswerSeconds);
        if (now > deadline || still || (stalled && judged == pid && ProcessStopped(pid))) {
            if (stuck) stuck();
            KillChild(pid);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// How long a drive's mount waits for the volume to answer a read: as long as a volume's
// worker is given to open its container.
constexpr int kVolumeReadSeconds = 20;

// The kind of file system the disk holds, from its first sector, read through the volume
// (its worker serves the read). False when the volume did not answer within
// kVolumeReadSeconds: the read waits on a system thread of its own (small stack: every page
// of the host is locked), which owns its buffer and the disk's reference, and stays behind
// with them until the volume answers or ends.
struct SectorRead {
    PDEVICE_OBJECT disk = nullptr;
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR got = 0;
    uint8_t sector[512] = {};
};

void ReadFirstSector(PVOID context) {
    const std::shared_ptr<SectorRead> read = std::move(*static_cast<std::shared_ptr<SectorRead>*>(context));
    delete static_cast<std::shared_ptr<SectorRead>*>(context);
    LARGE_INTEGER at;
    at.QuadPart = 0;
    ULONG_PTR got = 0;
    HV_REQUESTOR none{};
    const NTSTATUS status = SendAndWait(read->disk, nullptr, IRP_MJ_READ, 0, 0, 0, nullptr, 0, read->sector,
                                        sizeof read->sector, &at, none, &got);
    DereferenceObject(read->disk);
    std::lock_guard<std::mutex> lock(read->lock);
    read->status = status;
    read->got = got;
    read->finished = true;
    read->done.notify_all();
}

// With `clusters`, also how many allocation units the boot sector describes (at most; 0 when
// it names none), which is what a repair tool's memory grows with.
bool BootSectorKind(PDEVICE_OBJECT disk, FsKind* kind, uint64_t* clusters = nullptr) {
    auto read = std::make_shared<SectorRead>();
    read->disk = disk;
    ReferenceObject(disk);
    auto* context = new std::shared_ptr<SectorRead>(read);
    HANDLE thread = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&thread, 0, nullptr, nullptr, nullptr, ReadFirstSector, context))) {
        delete context;
        DereferenceObject(disk);
        return false;
    }
    ZwClose(thread);
    std::unique_lock<std::mutex> lock(read->lock);
    if (!read->done.wait_for(lock, std::chrono::seconds(kVolumeReadSeconds), [&] { return read->finished; }))
        return false;
    const uint8_t* sector = read->sector;
    *kind = FsKind::None;
    if (!NT_SUCCESS(read->status) || read->got != sizeof read->sector) return true;
    if (memcmp(sector + 3, "NTFS    ", 8) == 0) {
        *kind = FsKind::Ntfs;
    } else if (sector[510] == 0x55 && sector[511] == 0xAA &&
               (memcmp(sector + 54, "FAT", 3) == 0 || memcmp(sector + 82, "FAT32", 5) == 0)) {
        *kind = FsKind::Fat;
    }
    if (clusters) {
        // The total sector count (16 bits, else 32) over the sectors per cluster, both at
        // the places FAT and NTFS boot sectors share; NTFS keeps a 64-bit count at 40.
        const auto le = [sector](int at, int bytes) {
            uint64_t v = 0;
            for (int i = bytes - 1; i >= 0; --i) v = v << 8 | sector[at + i];
            return v;
        };
        uint64_t total = *kind == FsKind::Ntfs ? le(40, 8) : le(19, 2);
        if (total == 0 && *kind == FsKind::Fat) total = le(32, 4);
        const uint64_t perCluster = sector[13] ? sector[13] : 1;
        *clusters = *kind == FsKind::None ? 0 : total / perCluster;
    }
    return true;
}

// The drive's own mount in `table`: the entry with its id, at its folder, of its file system
// (an id may be given again to a mount made after it went).
const MountEntry* OwnMountIn(const std::vector<MountEntry>& table, const DriveMount& m) {
    for (const MountEntry& e : table)
        if (e.id == m.mountId && e.mount_point == m.dir && e.device() == m.device) return &e;
    return nullptr;
}

// Whether the drive's own mount is still there (attached, perhaps under others).
bool OwnMountStands(const DriveMount& m) {
    if (!m.mountId) return IsMountPoint(m.dir);
    return OwnMountIn(hv::files::MountTable(), m) != nullptr;
}

// The mount in sight at `dir` (the one no other mount at `dir` sits on), 0 when none is.
unsigned TopMountAt(const std::vector<MountEntry>& table, const std::string& dir) {
    unsigned top = 0;
    for (const MountEntry& e : table) {
        if (e.mount_point != dir) continue;
        bool covered = false;
        for (const MountEntry& over : table)
            covered = covered || (over.mount_point == dir && over.parent == e.id);
        if (!covered) top = e.id;
    }
    return top;
}

// Detaches whatever is stacked on the drive's own mount (a file system its owner mounted
// on his drive's root), each with everything mounted in it, without waiting for any of
// them. True when the drive's own mount is the one in sight then; false when it is gone.
bool UncoverOwnMount(const DriveMount& m) {
    if (!m.mountId) return IsMountPoint(m.dir);
    for (int round = 0; round < 64; ++round) {
        const std::vector<MountEntry> table = hv::files::MountTable();
        if (!OwnMountIn(table, m)) return false;
        // While the drive's own mount is there, whatever is in sight at its folder lies on it.
        if (TopMountAt(table, m.dir) == m.mountId) return true;
        umount2(m.dir.c_str(), MNT_DETACH);
    }
    return OwnMountStands(m);
}

// Detaches the drive's own mount, with all that lies on and in it, without waiting for its
// file system. A mount stacked on it meanwhile is taken first and the detach tried again.
void DetachOwnMount(const DriveMount& m) {
    for (int round = 0; round < 64 && UncoverOwnMount(m); ++round)
        // Detached by the call itself: umount(8) would look at the folder first, which asks
        // the file system.
        umount2(m.dir.c_str(), MNT_DETACH);
}

// Takes away whatever is mounted at a drive's folder while no drive of this host is there:
// left by a host that ended without unmounting, or by a file system that went on after
// its drive (a dead FUSE mount answers ENOTCONN to everybody who comes to the letter).
// Asks no file system anything.
void ClearDriveFolder(const std::string& dir) {
    for (int round = 0; round < 64 && IsMountPoint(dir); ++round)
        umount2(dir.c_str(), MNT_DETACH);
}

// What covers a drive's folder once its file system was taken away by force or by the
// host's stop: an empty, read-only file system, so that nobody, root included, creates a
// file in the bare folder of a drive that programs were still at work on (such a file would
// lie on the host's own disk, in no container, hidden under the letter's next mount). It
// stays until the letter's next drive has come in beneath it (MountFuseAt, kernels 6.5 on;
// elsewhere it goes just before that drive's mount), through the host's stop and next start.
constexpr const char* kShutFolderSource = kDriveCoverSource;

// How many mounts lie at `dir` in `table`; `*last` is the last of them listed.
int MountsAt(const std::vector<MountEntry>& table, const std::string& dir, const MountEntry** last) {
    int here = 0;
    for (const MountEntry& e : table)
        if (e.mount_point == dir) {
            ++here;
            *last = &e;
        }
    return here;
}

bool IsFolderCover(const MountEntry& e) {
    return e.source == kShutFolderSource && e.type == "tmpfs";
}

// The same before the letter's next drive, except that a cover of ours alone at the folder
// stays (its mount id is returned, else 0): the drive's FUSE file system comes in beneath it.
unsigned ClearDriveFolderButCover(const std::string& dir) {
    for (int round = 0; round < 64; ++round) {
        const std::vector<MountEntry> table = hv::files::MountTable();
        const MountEntry* only = nullptr;
        const int here = MountsAt(table, dir, &only);
        if (here == 0) return 0;
        if (here == 1 && IsFolderCover(*only)) return only->id;
        umount2(dir.c_str(), MNT_DETACH);
    }
    return 0;
}

// Whether a file system other than the cover `cover` has come up at `dir`, the cover gone
// from sight (whoever mounted it beneath takes the cover next: until then the folder, seen
// from here, is still the cover's, read-only).
bool MountedBesideCover(const std::string& dir, unsigned cover) {
    if (!cover) return IsMountPoint(dir);
    const std::vector<MountEntry> table = hv::files::MountTable();
    if (TopMountAt(table, dir) == cover) return false;
    for (const MountEntry& e : table)
        if (e.mount_point == dir && e.id != cover) return true;
    return false;
}

#ifndef MOVE_MOUNT_BENEATH
#define MOVE_MOUNT_BENEATH 0x00000200
#endif

// A new cover, not mounted anywhere yet (an invalid descriptor when the kernel cannot make one).
UniqueFd NewFolderCover() {
    UniqueFd fs(fsopen("tmpfs", FSOPEN_CLOEXEC));
    if (!fs) return {};
    if (fsconfig(fs.get(), FSCONFIG_SET_STRING, "source", kShutFolderSource, 0) != 0 ||
        fsconfig(fs.get(), FSCONFIG_SET_STRING, "size", "4k", 0) != 0 ||
        fsconfig(fs.get(), FSCONFIG_SET_STRING, "mode", "0755", 0) != 0 ||
        fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
        return {};
    return UniqueFd(fsmount(fs.get(), FSMOUNT_CLOEXEC,
                            MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC));
}

// Slips the cover in beneath the drive's own mount, before the mount goes: the folder is
// never bare in between. (No file-system program can take it away: each runs confined, in a
// mount namespace of its own, and ntfs-3g's unmount on its way out does nothing, see
// ListenToOpens.) Needs a kernel that mounts beneath (6.5 on); elsewhere the cover comes once
// the mount has gone (CoverBareFolder), a moment later.
void CoverBeneath(const DriveMount& m) {
    if (!m.mounted || !UncoverOwnMount(m)) return;
    for (const MountEntry& e : hv::files::MountTable())
        if (e.mount_point == m.dir && e.source == kShutFolderSource) return;
    const UniqueFd cover = NewFolderCover();
    if (!cover || move_mount(cover.get(), "", AT_FDCWD, m.dir.c_str(),
                             MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_BENEATH) != 0)
        fprintf(stderr,
                "kernel-host: %s: no cover beneath the drive (%s): it comes once the drive has gone\n",
                m.dir.c_str(), strerror(errno));
}

// Covers the folder where nothing is mounted any more.
void CoverBareFolder(const std::string& dir) {
    if (IsMountPoint(dir)) return;
    const UniqueFd cover = NewFolderCover();
    if (!cover || move_mount(cover.get(), "", AT_FDCWD, dir.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
        fprintf(stderr, "kernel-host: %s: the bare drive folder could not be covered: %s\n", dir.c_str(),
                strerror(errno));
}

// Replaces what an earlier run left mounted at a drive's folder with a cover, never leaving
// the folder bare: root's programs still at work there (a backup job, a shell) would put
// their files on the host's own disk, hidden under the letter's next mount. A cover of ours
// alone stays as it is; of a stack, the mounts on top go first (the one under each is in
// sight meanwhile), and the cover comes in beneath the last before that goes too (kernels
// 6.5 on; elsewhere it comes once the last has gone, a moment later). A folder with nothing
// mounted stays as it is. Asks no file system anything: a dead or stalled FUSE mount of a
// killed host must not hold the start.
void CoverLeftovers(const std::string& dir) {
    for (int round = 0; round < 64; ++round) {
        const std::vector<MountEntry> table = hv::files::MountTable();
        const MountEntry* only = nullptr;
        const int here = MountsAt(table, dir, &only);
        if (here == 0) return;
        if (here == 1) {
            if (IsFolderCover(*only)) return;
            const UniqueFd cover = NewFolderCover();
            const bool beneath = cover && move_mount(cover.get(), "", AT_FDCWD, dir.c_str(),
                                                     MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_BENEATH) == 0;
            if (!beneath)
                fprintf(stderr,
                        "kernel-host: %s: no cover beneath what an earlier run left (%s): it comes once "
                        "that has gone\n",
                        dir.c_str(), strerror(errno));
            umount2(dir.c_str(), MNT_DETACH);
            if (!beneath) {
                ClearDriveFolder(dir);
                CoverBareFolder(dir);
            }
            return;
        }
        umount2(dir.c_str(), MNT_DETACH);
    }
}

// Notes the drive's own mount, which has just come up at its folder (nothing else was
// there, but for a moment the cover it came in beneath, see MountFuseAt): its id, its
// device and its FUSE connection's abort switch. The switch is opened first and kept only
// when the mount still stands with that connection afterwards: its number cannot have named
// another connection in between.
void NoteOwnMount(DriveMount* m) {
    const std::vector<MountEntry> table = hv::files::MountTable();
    const MountEntry* own = nullptr;
    for (const MountEntry& e : table)
        if (e.mount_point == m->dir) {
            bool onAnother = false;
            for (const MountEntry& under : table)
                onAnother = onAnother || (under.mount_point == m->dir && under.id == e.parent);
            if (!onAnother) own = &e;
        }
    if (!own) return;
    m->mountId = own->id;
    m->device = own->device();
    if (!m->daemon) return;
    detail::EnsureFuseControl();
    // A connection is named by its device number as the kernel encodes it.
    const std::string name = std::to_string((static_cast<unsigned long>(own->major) << 20) | own->minor);
    // file-change: the FUSE connection's abort switch in sysfs, no file
    UniqueFd abortSwitch(open((std::string(kFuseConnections) + "/" + name + "/abort").c_str(), O_WRONLY | O_CLOEXEC));
    if (abortSwitch && OwnMountStands(*m)) m->abortSwitch = std::move(abortSwitch);
}

// Frees everybody who waits on the drive's FUSE file system: its connection is aborted
// (each request waiting on it fails at once) and its process killed (which ends the
// connection too, where the connections' control folder could not be had). Through the
// switch opened while the mount stood: never another connection that has the number since.
void AbortFileSystem(const DriveMount& m) {
    if (m.abortSwitch && write(m.abortSwitch.get(), "1", 1) < 0) {
        // the connection has ended already
    }
    if (m.daemon) kill(m.daemon, SIGKILL);
}

// How long a program killed because its drive's mount ends is waited for before it is left
// behind (it may wait in the kernel on a container that does not answer): the owner's
// dismount that ended the mount waits for it.
constexpr std::chrono::milliseconds kEndedMountWait{200};

// Starts a FUSE file-system program (spawned as `pid`) in the foreground and waits until its
// mount is there. A program that ends instead leaves its exit code in *ended (when given).
// When `ends` says the drive's mount is to end (its volume dismounted, the host stopping),
// the program is killed at once, however far it has got with the image.
bool WaitForFuseMount(pid_t pid, const std::string& dir, DriveMount* m, const std::function<bool()>& ends,
                      unsigned cover, int* ended = nullptr) {
    if (!pid) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ends()) {
            fprintf(stderr, "kernel-host: %s: the mount ends: its file system's program is ended as it starts\n",
                    dir.c_str());
            KillChild(pid, kEndedMountWait);
            return false;
        }
        if (MountedBesideCover(dir, cover)) {
            m->daemon = pid;
            NoteOwnMount(m);
            return true;
        }
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            if (ended && WIFEXITED(status)) *ended = WEXITSTATUS(status);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    KillChild(pid);
    return false;
}

// Runs a program to its end (at most `seconds`); its exit code, or -1.
int RunChild(const std::vector<std::string>& args, int seconds, bool quiet = false) {
    const pid_t pid = Spawn(args, quiet);
    return pid ? WaitChild(pid, seconds) : -1;
}

// The same for a program that waits on a drive's file system: when it has not ended within
// `seconds` (or, when `program` is given, that FUSE program finished no read or write for
// kAnswerSeconds), `stuck` frees it before it is killed (a request already
// sent to a FUSE program is waited for even by a killed process, until the connection
// ends).
int RunChildAnswered(const std::vector<std::string>& args, int seconds, const std::function<void()>& stuck,
                     bool quiet = false, pid_t program = 0) {
    const pid_t pid = Spawn(args, quiet);
    return pid ? WaitChild(pid, seconds, stuck, program != 0, program) : -1;
}

// Writes back and drops what the drive's loop device still caches. The device was attached
// to come apart at its last close: at once when the file system has let it go, else when the
// last file open on the detached file system closes. Once it has come apart the number may
// already serve somebody else: it is flushed only while it still shows the disk file.
void ReleaseLoop(DriveMount& m) {
    if (m.loop.empty()) return;
    std::ifstream in("/sys/block/" + m.loop.substr(m.loop.find_last_of('/') + 1) + "/loop/backing_file");
    std::string backing;
    if (std::getline(in, backing) && backing == m.backing) RunChild({"blockdev", "--flushbufs", m.loop}, 120);
    m.loop.clear();
}

// Ends a mount: an ordinary unmount, or (force) a detach and the end of its program. Then
// the loop device: what it caches is written back and dropped, and it is detached (at once,
// or, while open files still hold a detached file system, at their last close).
// False only when an ordinary unmount finds the file system busy.
//
// Only the drive's own mount goes, by its id, with whatever is stacked on it (its owner may
// mount a file system of his own on his drive's root): an unmount by the folder's name takes
// the mount in sight, so what lies on the drive's mount is detached first, and an unmount
// that took a mount stacked on it in between is made again.
//
// Everything that may write through the loop device runs in a child process: the writes end
// in this host's own disk files, and a thread of the host that waits for them would keep the
// host from ending (and from letting its disk files go) if it were killed meanwhile.
//
// A FUSE program that does not answer the unmount is taken down (AbortFileSystem) and its
// mount detached, forced or not: nobody can use it any more. A force gives it kAnswerSeconds.
// An ordinary unmount waits while the program gets on with its work (a FAT server that
// writes out a large change to a slow container answers nothing else meanwhile; taken down,
// it would lose what it had answered but not yet written): it is taken down once it
// finishes no read or write for kAnswerSeconds (stopped, it finishes none), as in its
// write-out after the unmount, and after kWriteOutSeconds at the latest (kAnswerSeconds
// where its work cannot be seen). One that cannot end (it waits in the kernel for a container that does not
// answer) is left behind, never waited for without a bound.
//
// A quiet unmount's umount says nothing in the log (the drive is tried again and again).
bool Unmount(DriveMount& m, bool force, bool quiet = false) {
    if (!m.mounted) return true;
    bool answered = true;
    const auto takeDown = [&] {
        answered = false;
        AbortFileSystem(m);
    };
    for (int round = 0; round < 3 && UncoverOwnMount(m); ++round) {
        const bool judged = m.daemon && !force && FinishedCalls(m.daemon) >= 0;
        const int unmounted =
            !m.daemon ? RunChild({"umount", m.dir}, 120, quiet)
            : judged  ? RunChildAnswered({"umount", m.dir}, kWriteOutSeconds, takeDown, quiet, m.daemon)
                      : RunChildAnswered({"umount", m.dir}, kAnswerSeconds, takeDown, quiet);
        if (unmounted == 0) continue; // its own mount, or one stacked on it meanwhile
        if (OwnMountStands(m) && !force && answered) return false;
        break;
    }
    if (OwnMountStands(m)) {
        // A kernel file system detached with files still open would write what they hold only
        // at their last close, when the disk file may be gone: it is written out first. (A
        // FUSE program writes it out on its way out, below.)
        if (!m.daemon) RunChild({"sync", "--file-system", m.dir}, kAnswerSeconds);
        DetachOwnMount(m);
        if (m.daemon && answered) kill(m.daemon, SIGTERM); // open handles fail from now on
    }
    // A FUSE program writes back what it holds after the unmount: wait until it is done,
    // unless it stops answering meanwhile (is stopped, or finishes no read or write for
    // kAnswerSeconds). One that did not answer the unmount is not waited for.
    const int writeOut = answered ? kWriteOutSeconds : 0;
    if (m.daemon && WaitChild(m.daemon, writeOut, [&] { AbortFileSystem(m); }, true) == -1)
        answered = false;
    m.unanswered = !answered;
    m.daemon = 0;
    m.abortSwitch.reset();
    m.mountId = 0;
    m.mounted = false;
    ReleaseLoop(m);
    return true;
}

// Tells the drive's FAT server, first thing in a force, that it is forced: from then on it
// answers a change only once it is on the device. The force may take the server down before
// its own write-out on its way out is done (it does not answer the unmount in time, or its
// write-out stalls), and whatever it had answered but only kept would then be lost, though
// its writer had heard it was done; now each change made from here on is in the container
// or its writer hears it failed.
void ToldForced(const DriveMount& m) {
    if (m.mounted && m.daemon && m.fatServer) kill(m.daemon, SIGUSR1);
}

// Takes the drive's file system away by force, leaving its folder covered.
void UnmountAndCover(DriveMount& m) {
    if (!m.mounted) return;
    ToldForced(m);
    CoverBeneath(m);
    Unmount(m, true);
    CoverBareFolder(m.dir);
}

// The block device the drive's file system works on: a loop device in front of the disk
// file, or the disk file itself where none can be had.
std::string BlockPath(char letter, const std::string& device, bool readOnly, hv::files::LoopDevice* loop) {
    std::string why = hv::files::LoopDevicesUnavailableHere();
    if (why.empty()) {
        const DWORD rc = hv::files::AttachLoopDevice(device, readOnly, loop);
        if (rc == ERROR_SUCCESS) {
            // The loop device sends its requests to the disk file as direct I/O, several at
            // once, instead of one after the other through its worker: the disk file has no
            // cache to skip anyway (the cache is the loop device's own, in front of it). A
            // kernel that refuses keeps the ordinary way.
            const int fd = open(loop->path().c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ioctl(fd, LOOP_SET_DIRECT_IO, 1UL);
                close(fd);
            }
            return loop->path();
        }
        why = win32::ErrorText(rc);
    }
    fprintf(stderr, "kernel-host: drive %c: no loop device (%s); the file system works on the disk file uncached\n",
            letter, why.c_str());
    return device;
}

HV_REQUESTOR OwnerOf(PDEVICE_OBJECT disk) {
    HV_REQUESTOR owner{};
    if (DeviceInfo* info = InfoOf(disk)) owner = info->creator;
    return owner;
}

} // namespace

namespace detail {

std::string MountedDeviceNumbers(const std::string& dir) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line, numbers;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == dir) numbers = device; // the last mount there is the one in sight
    }
    return numbers;
}

std::string DriveMountOptions(const std::string& options) {
    return options.empty() ? "nodev,nosuid" : "nodev,nosuid," + options;
}

bool DriveMountIsInert(const std::string& dir) {
    struct statvfs st;
    return statvfs(dir.c_str(), &st) == 0 && (st.f_flag & ST_NODEV) && (st.f_flag & ST_NOSUID);
}

void EnsureFuseControl() {
    struct stat folder, parent;
    if (stat(kFuseConnections, &folder) != 0 || stat("/sys/fs/fuse", &parent) != 0) return;
    if (folder.st_dev != parent.st_dev) return; // mounted
    mount("fusectl", kFuseConnections, "fusectl", 0, nullptr);
}

} // namespace detail

namespace {

// ntfs-3g's exit codes for volumes it refuses as damaged (as ntfs-3g.probe documents them).
constexpr int kNtfsInconsistent = 13;
constexpr int kNtfsUnclean = 15;

// A repair tool reads a user's volume (confined: see RunRepairTool): what it may take is bounded. It has
// kRepairSeconds to mend the file system, and as much memory as a sound repair of that
// volume's size needs (fsck.fat keeps about 16 bytes per cluster, ntfsfix little at all);
// repairs running at once share kRepairMemoryBudget, and a repair waits (within its time)
// until its share is free. A stop of the host ends every repair at once; the volume's
// dismount by its owner (HvEndDriveMount) ends its own.
constexpr int kRepairSeconds = 600;
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kRepairBaseMemory = 64 * kMiB;
constexpr uint64_t kFatRepairBytesPerCluster = 24;
constexpr uint64_t kNtfsRepairMemory = 128 * kMiB;
constexpr uint64_t kRepairMemoryBudget = 1024 * kMiB;

struct Repairs {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t used = 0;  // memory granted to the tools that run
    bool ended = false; // the host stops: no repair runs any more
};
Repairs g_repairs;

void EndFileSystemRepairs() {
    std::lock_guard<std::mutex> lock(g_repairs.lock);
    g_repairs.ended = true;
    g_repairs.changed.notify_all();
}

// Whether the mount of the drive on `disk` is to end now: the host stops, or the volume's
// owner dismounted it while it was coming up. With g_repairs.lock held.
bool MountEndsLocked(PDEVICE_OBJECT disk) { return g_repairs.ended || DriveMountEnded(disk); }

bool MountEnds(PDEVICE_OBJECT disk) {
    std::lock_guard<std::mutex> lock(g_repairs.lock);
    return MountEndsLocked(disk);
}

// This program, as the bounded runner (which is this program too) names it: the host's own
// name for it (SelfPath) is a descriptor of the host's, which the runner does not have.
constexpr const char* kRunnersOwnProgram = "/proc/self/exe";

// The address space a repair tool gets for a file system of `clusters` clusters.
uint64_t RepairMemory(FsKind kind, uint64_t clusters) {
    return kind == FsKind::Ntfs ? kNtfsRepairMemory : kRepairBaseMemory + kFatRepairBytesPerCluster * clusters;
}

// Runs the tool within its share of memory and the time left; what became of it.
NTSTATUS RunRepairTool(char letter, PDEVICE_OBJECT disk, const std::vector<std::string>& args, uint64_t memory,
                       std::chrono::steady_clock::time_point deadline, const std::string& image,
                       const std::string& input = "") {
    {
        std::unique_lock<std::mutex> lock(g_repairs.lock);
        const bool free = g_repairs.changed.wait_until(
            lock, deadline, [&] { return MountEndsLocked(disk) || g_repairs.used + memory <= kRepairMemoryBudget; });
        if (MountEndsLocked(disk)) return STATUS_CANCELLED;
        if (!free) {
            fprintf(stderr, "kernel-host: drive %c: other repairs took the memory for %d s: not repaired\n", letter,
                    kRepairSeconds);
            return STATUS_IO_TIMEOUT;
        }
        g_repairs.used += memory;
    }
    const auto start = std::chrono::steady_clock::now();
    // Through the host's own program, which bounds the tool's address space and says its peak
    // (a child of the host itself would count the host's memory it was forked from). A tool
    // of the system runs confined there (see confine.h), under the drive's own id, holding
    // the image (`image`, the disk file named among its arguments) only as a descriptor; the
    // FAT server's own step confines itself.
    std::vector<std::string> bounded = {SelfPath(), "--bounded", std::to_string(memory)};
    if (!image.empty()) {
        std::string why;
        const uint32_t id = DriveProgramId(letter, &why);
        if (!id) {
            fprintf(stderr, "kernel-host: drive %c: not repaired: %s\n", letter, why.c_str());
            std::lock_guard<std::mutex> lock(g_repairs.lock);
            g_repairs.used -= memory;
            g_repairs.changed.notify_all();
            return STATUS_ACCESS_DENIED;
        }
        bounded.insert(bounded.end(), {"--confined", std::to_string(id), image});
    }
    bounded.insert(bounded.end(), args.begin(), args.end());
    const pid_t pid = Spawn(bounded, false, input);
    const char* name = args[0] == kRunnersOwnProgram ? "the FAT server's mend step" : args[0].c_str();
    NTSTATUS outcome = STATUS_SUCCESS;
    bool stopped = false; // ended by the host's stop, not by the volume's dismount
    int status = 0;
    if (!pid) {
        fprintf(stderr, "kernel-host: drive %c: %s did not start\n", letter, name);
    } else {
        for (;;) {
            const pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR)) break;
            bool ended;
            {
                std::unique_lock<std::mutex> lock(g_repairs.lock);
                ended = g_repairs.changed.wait_for(lock, std::chrono::milliseconds(20),
                                                   [&] { return MountEndsLocked(disk); });
                stopped = g_repairs.ended;
            }
            if (ended || std::chrono::steady_clock::now() > deadline) {
                outcome = ended ? STATUS_CANCELLED : STATUS_IO_TIMEOUT;
                kill(pid, SIGKILL);
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        fprintf(stderr, "kernel-host: drive %c: %s ended with %d%s (memory limit %llu MiB, %.1f s)\n", letter,
                name, code,
                outcome == STATUS_CANCELLED    ? (stopped ? ", ended by the stop" : ", ended by the drive's dismount")
                : outcome == STATUS_IO_TIMEOUT ? ", out of time"
                                               : "",
                static_cast<unsigned long long>(memory / kMiB), seconds);
    }
    std::lock_guard<std::mutex> lock(g_repairs.lock);
    g_repairs.used -= memory;
    g_repairs.changed.notify_all();
    return outcome;
}

// Mends the file system on the drive's disk file with the file system's own repair tool, run
// by the host with a fixed argument vector on this device alone, under the drive's own id
// and within the bounds above. STATUS_SUCCESS once the tool has run (the mount that follows tells whether it
// mended the file system); else why it did not run to its end.
NTSTATUS RepairFileSystem(char letter, PDEVICE_OBJECT disk, const std::string& device, FsKind kind,
                          uint64_t clusters) {
    std::vector<std::string> args;
    if (kind == FsKind::Ntfs) {
        args = {"ntfsfix", device};
    } else if (kind == FsKind::Fat) {
        args = {"fsck.fat", "-a", device};
    } else {
        return STATUS_SUCCESS;
    }
    const std::string tool = win32::FindProgram(args[0]);
    if (tool.empty()) {
        fprintf(stderr, "kernel-host: drive %c: %s is not installed: not repaired\n", letter, args[0].c_str());
        return STATUS_SUCCESS;
    }
    const uint64_t memory = RepairMemory(kind, clusters);
    if (memory > kRepairMemoryBudget) {
        fprintf(stderr,
                "kernel-host: drive %c: repairing this file system (%llu clusters) would take %llu MiB, more than "
                "the %llu MiB a repair may have: not repaired\n",
                letter, static_cast<unsigned long long>(clusters), static_cast<unsigned long long>(memory / kMiB),
                static_cast<unsigned long long>(kRepairMemoryBudget / kMiB));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    fprintf(stderr, "kernel-host: drive %c: repairing the file system (%s)\n", letter, args[0].c_str());
    args[0] = tool;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRepairSeconds);
    if (kind == FsKind::Fat) {
        // First our FAT server's own step (with no rights, see fat_server.h), within the same
        // bounds: a file whose move into another folder was cut keeps its new name, where
        // fsck.fat would empty one.
        std::string why;
        const uint32_t id = DriveProgramId(letter, &why);
        if (!id) {
            fprintf(stderr, "kernel-host: drive %c: not repaired: %s\n", letter, why.c_str());
            return STATUS_ACCESS_DENIED;
        }
        const NTSTATUS mended = RunRepairTool(letter, disk, {kRunnersOwnProgram, "--fat-server"}, memory, deadline, "",
                                              device + "\n-\nmend\n" + std::to_string(id) + "\n");
        if (mended == STATUS_CANCELLED) return mended;
    }
    return RunRepairTool(letter, disk, args, memory, deadline, device);
}

// Our own FAT file system, in a process of this program (see fat_server.cpp). What it serves
// comes on its standard input, not in its arguments, which every user sees: the disk file
// and the folder name the drive, and the disk file's owner (the volume's) is the files'.
pid_t SpawnFatServer(char letter, const std::string& device, const std::string& folder,
                     const std::string& mode, unsigned cover) {
    std::string why;
    const uint32_t id = DriveProgramId(letter, &why);
    if (!id) {
        fprintf(stderr, "kernel-host: drive %c: no FAT server: %s\n", letter, why.c_str());
        return 0;
    }
    return Spawn({SelfPath(), "--fat-server"}, false,
                 device + "\n" + folder + "\n" + mode + "\n" + std::to_string(id) + "\n" +
                     std::to_string(cover) + "\n");
}

// What the host does for a confined FUSE program while it lives: it hands the program its
// image and a FUSE connection, and makes its mount (SuperviseImageOpens). On a thread of its
// own (small stack: every page of the host is locked), which ends with the program.
struct FuseSupervision {
    int link = -1; // the socket the program's listener comes through
    UniqueFd image;
    std::string imageName;
    FuseMountRules rules;
};
constexpr size_t kSupervisionStack = 256 * 1024;

void* SuperviseFuseProgram(void* context) {
    const std::unique_ptr<FuseSupervision> s(static_cast<FuseSupervision*>(context));
    const int listener = ReceiveDescriptor(s->link);
    close(s->link);
    if (listener >= 0) {
        SuperviseImageOpens(listener, s->imageName, s->image.release(), &s->rules);
        close(listener);
    }
    return nullptr;
}

// ntfs-3g, which parses the user's image: confined (see RunFuseProgram in main.cpp) under
// its drive's own id, with no group and no capability, in a root of its own that holds only
// the system's programs; it holds the image (`device`, opened here) only as a descriptor,
// and its mount at `folder` is made by the host for it, checked (FuseMountRules). Its pid
// (the program's own: the host waits for it, stops and kills it), or 0.
pid_t SpawnNtfs(char letter, const std::string& device, const std::string& folder, const std::string& options,
                bool readOnly, unsigned cover) {
    std::string why;
    const uint32_t id = DriveProgramId(letter, &why);
    const std::string program = win32::FindProgram("ntfs-3g");
    if (!id || program.empty()) {
        fprintf(stderr, "kernel-host: drive %c: no ntfs-3g: %s\n", letter,
                id ? "not installed" : why.c_str());
        return 0;
    }
    auto supervision = std::make_unique<FuseSupervision>();
    // The drive's own disk file (or its loop device), which ntfs-3g serves.
    supervision->image =
        // file-change: the drive's own disk file, opened for its file system's program
        UniqueFd(open(device.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY));
    if (!supervision->image) {
        fprintf(stderr, "kernel-host: drive %c: cannot open %s: %s\n", letter, device.c_str(),
                strerror(errno));
        return 0;
    }
    supervision->imageName = device;
    supervision->rules.folder = folder;
    supervision->rules.id = id;
    supervision->rules.readOnly = readOnly;
    supervision->rules.cover = cover;
    int link[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) return 0;
    const pid_t pid = Spawn({SelfPath(), "--fuse-program", std::to_string(id), device, folder, program, "-o",
                             options, device, folder},
                            false, "", link[1]);
    close(link[1]);
    if (!pid) {
        close(link[0]);
        return 0;
    }
    supervision->link = link[0];
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kSupervisionStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    FuseSupervision* context = supervision.release();
    if (pthread_create(&thread, &attr, SuperviseFuseProgram, context) != 0) {
        delete context; // the program waits on its first open: killed
        close(link[0]);
        KillChild(pid);
        pthread_attr_destroy(&attr);
        return 0;
    }
    pthread_attr_destroy(&attr);
    return pid;
}

// Mounts the file system the disk holds (if any, of `kind`) at the drive's folder.
DriveMount MountFileSystem(char letter, PDEVICE_OBJECT disk, const std::string& device, FsKind kind) {
    const HV_REQUESTOR owner = OwnerOf(disk);
    // The owner's dismount (or the host's stop) ends a mount under way at every step.
    const auto ends = [disk] { return MountEnds(disk); };
    DriveMount m;
    m.dir = DriveMountDirectory(letter);
    m.backing = device;
    const std::string ids = "uid=" + std::to_string(owner.Valid ? owner.UserId : 0) +
                            ",gid=" + std::to_string(owner.Valid ? owner.GroupId : 0) + ",umask=077";
    const bool readOnly = (disk->Characteristics & FILE_READ_ONLY_DEVICE) != 0;
    const std::string mode = readOnly ? "ro" : "rw";
    hv::files::LoopDevice loop;
    // Our own FAT file system works on the disk file itself: each write reaches the
    // container before it is answered, with its own error (a full container is ENOSPC to
    // the writer, where a loop device's write-back would turn it into EIO at fsync), and it
    // keeps the FAT and the folders in memory itself.
    const bool ownFat = kind == FsKind::Fat && !KernelHasVfat();
    // No drive of this host is at the folder now: whatever is mounted there is left over,
    // except the cover of the letter's last drive where that was forced away. A FUSE file
    // system comes in beneath the cover (MountFuseAt); a disk without one keeps it. The
    // kernel's vfat, mounted by mount(8), has the folder cleared first.
    unsigned cover = 0;
    if (kind == FsKind::Fat && !ownFat)
        ClearDriveFolder(m.dir);
    else
        cover = ClearDriveFolderButCover(m.dir);
    // A file system taken down again at once leaves the folder as it found it.
    const auto takeDown = [&m, cover] {
        if (cover) CoverBeneath(m);
        Unmount(m, true);
        if (cover) CoverBareFolder(m.dir);
    };
    const std::string blocks = kind == FsKind::None || ownFat ? device : BlockPath(letter, device, readOnly, &loop);
    m.loop = loop.path();
    if (kind == FsKind::Ntfs) {
        int refused = -1;
        m.mounted = WaitForFuseMount(SpawnNtfs(letter, blocks, m.dir,
                                               DriveMountOptions(mode + ",no_detach,allow_other," + ids),
                                               readOnly, cover),
                                     m.dir, &m, ends, cover, &refused);
        // ntfs-3g's answers for a volume left inconsistent ("$MFTMirr does not match $MFT"
        // after a crash) and for one not cleanly unmounted: what ntfsfix mends.
        m.needsRepair = !m.mounted && (refused == kNtfsInconsistent || refused == kNtfsUnclean);
    } else if (kind == FsKind::Fat && KernelHasVfat()) {
        // Without a loop device of ours, mount attaches one itself.
        const std::string options = DriveMountOptions(mode + (m.loop.empty() ? ",loop," : ",") + ids);
        const pid_t pid = Spawn({"mount", "-t", "vfat", "-o", options, blocks, m.dir});
        m.mounted = pid && WaitChild(pid, 60) == 0;
        if (m.mounted) NoteOwnMount(&m);
    } else if (kind == FsKind::Fat) {
        m.mounted =
            WaitForFuseMount(SpawnFatServer(letter, blocks, m.dir, mode, cover), m.dir, &m, ends, cover);
        m.fatServer = m.mounted;
        // Asked to write, our FAT file system serves a damaged image (a chain that ends on a
        // free cluster, clusters in two chains) read-only: not the drive the user asked for,
        // and what fsck.fat mends.
        struct statvfs st;
        if (m.mounted && !readOnly && statvfs(m.dir.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY)) {
            takeDown();
            m.needsRepair = true;
        }
    }
    if (m.mounted && !DriveMountIsInert(m.dir)) {
        fprintf(stderr, "kernel-host: drive %c: the file system came up with device nodes or set-uid bits acting\n",
                letter);
        takeDown();
    }
    // The file system holds the loop device now; the host keeps no descriptor of it.
    loop.Release();
    if (kind != FsKind::None && !m.mounted) {
        fprintf(stderr, "kernel-host: drive %c: the file system did not mount%s\n", letter,
                m.needsRepair ? " (damaged: its repair tool mends it)" : "");
        ReleaseLoop(m);
    }
    return m;
}

// The host's stop: when it began, and until when a drive found busy is given for its owner
// to close his files. Before a stop nothing waits: a busy drive is answered so at once.
struct StopGrace {
    bool begun = false;
    std::chrono::steady_clock::time_point start, end;
};
Mutex g_stop_lock;
StopGrace g_stop GUARDED_BY(g_stop_lock);

StopGrace CurrentStop() {
    MutexLock lock(g_stop_lock);
    return g_stop;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// How often a busy drive is tried again during the stop's grace.
constexpr auto kGraceRetry = std::chrono::milliseconds(100);

// An ordinary unmount. While the host stops, a drive found busy (files open on it, a working
// directory) is tried again until the stop's grace has run out: its owner may still close his
// files, which then reach the container in order. Only the drive's own requests wait
// meanwhile (its lock is held). False when it is still busy.
bool UnmountInOrder(DriveMount& m, char letter) {
    if (Unmount(m, false)) return true;
    const StopGrace stop = CurrentStop();
    if (!stop.begun || std::chrono::steady_clock::now() >= stop.end) return false;
    fprintf(stderr, "kernel-host: drive %c: in use; waiting until %.0f s into the stop for its files to close\n",
            letter, std::chrono::duration<double>(stop.end - stop.start).count());
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= stop.end) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kGraceRetry, stop.end - now));
        if (Unmount(m, false, true)) {
            fprintf(stderr, "kernel-host: drive %c: let go %.1f s into the stop: dismounted\n", letter,
                    SecondsSince(stop.start));
            return true;
        }
    }
}

// Takes the drive's file system away for good: in order where it can (above), else by force.
// A forced end, and every end at the host's stop (which is not the owner's choice), leaves
// the folder covered.
void UnmountOrForce(DriveMount& m, char letter) {
    const bool stopping = CurrentStop().begun;
    const bool mounted = m.mounted;
    if (stopping) CoverBeneath(m);
    if (UnmountInOrder(m, letter)) {
        if (stopping && mounted) CoverBareFolder(m.dir);
        return;
    }
    const StopGrace stop = CurrentStop();
    ToldForced(m); // before the word goes out that the drive is forced
    if (stop.begun)
        fprintf(stderr, "kernel-host: drive %c: still in use %.1f s into the stop: forced\n", letter,
                SecondsSince(stop.start));
    UnmountAndCover(m);
}

// At the stop every drive is ended at once, each on a thread of its own: a drive whose file
// system or container does not answer holds up no other drive's write-out (and no owner's
// grace), whatever order the drivers dismount their volumes in afterwards.
constexpr size_t kStopEndStack = 512 * 1024; // every page of the host is locked
Mutex g_stop_ends_lock;
std::vector<pthread_t> g_stop_ends GUARDED_BY(g_stop_ends_lock);

struct StopEnd {
    char letter;
    std::shared_ptr<Drive> drive;
};

void* EndDriveAtStop(void* context) {
    const std::unique_ptr<StopEnd> end(static_cast<StopEnd*>(context));
    Drive& drive = *end->drive;
    MutexLock held(drive.lock);
    if (!drive.gone) UnmountOrForce(drive.m, end->letter);
    return nullptr;
}

void EndEveryDriveAtStop() {
    std::map<char, std::shared_ptr<Drive>> drives;
    {
        MutexLock lock(g_mounts_lock);
        drives = g_mounts;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStopEndStack);
    for (auto& [letter, drive] : drives) {
        auto* end = new StopEnd{letter, drive};
        pthread_t thread;
        if (pthread_create(&thread, &attr, EndDriveAtStop, end) != 0) {
            EndDriveAtStop(end);
            continue;
        }
        MutexLock lock(g_stop_ends_lock);
        g_stop_ends.push_back(thread);
    }
    pthread_attr_destroy(&attr);
}

void JoinStopEnds() {
    std::vector<pthread_t> threads;
    {
        MutexLock lock(g_stop_ends_lock);
        threads.swap(g_stop_ends);
    }
    for (pthread_t thread : threads)
        pthread_join(thread, nullptr);
}

// The drive is detached: it leaves the table (unless the letter has another drive already).
void Forget(char letter, const std::shared_ptr<Drive>& drive) REQUIRES(drive->lock) {
    drive->gone = true;
    MutexLock lock(g_mounts_lock);
    auto it = g_mounts.find(letter);
    if (it != g_mounts.end() && it->second == drive) g_mounts.erase(it);
}

// The new drive is not made after all: nothing of it stays mounted or registered.
NTSTATUS DropDrive(char letter, const std::shared_ptr<Drive>& drive, NTSTATUS status) REQUIRES(drive->lock) {
    if (status == STATUS_CANCELLED) fprintf(stderr, "kernel-host: drive %c: the mount was ended\n", letter);
    if (!Unmount(drive->m, false)) Unmount(drive->m, true);
    UnregisterDrive(letter);
    Forget(letter, drive);
    return status;
}

// Mounts the file system of a new drive. A drive that cannot be what its volume holds is not
// made: the mount fails with why. The volume's owner may end the mount while it is under way
// (by dismounting the volume): it fails as cancelled, at once where a repair tool runs.
NTSTATUS AttachedLocked(char letter, PDEVICE_OBJECT disk, const std::string& device,
                        const std::shared_ptr<Drive>& drive) REQUIRES(drive->lock) {
    const HV_REQUESTOR owner = OwnerOf(disk);
    DriveRegistration registration;
    registration.device = device;
    registration.removable = (disk->Characteristics & FILE_REMOVABLE_MEDIA) != 0;
    // The record names the volume's disk file: its owner reads it, other users see the
    // letter taken.
    registration.owner_uid = owner.Valid ? static_cast<int>(owner.UserId) : 0;
    registration.owner_gid = owner.Valid ? static_cast<int>(owner.GroupId) : 0;
    // Asked by the mount that made the volume (its owner's), for this link alone.
    const bool repair = TakeFileSystemRepair(disk);
    FsKind kind = FsKind::None;
    uint64_t clusters = 0;
    if (!BootSectorKind(disk, &kind, &clusters)) {
        fprintf(stderr, "kernel-host: drive %c: the volume did not answer within %d s\n", letter, kVolumeReadSeconds);
        Forget(letter, drive);
        return STATUS_IO_TIMEOUT;
    }
    RegisterDrive(letter, registration);
    if (MountEnds(disk)) return DropDrive(letter, drive, STATUS_CANCELLED);
    drive->m = MountFileSystem(letter, disk, device, kind);
    if (MountEnds(disk)) return DropDrive(letter, drive, STATUS_CANCELLED);
    // A repairing mount mends only what came up damaged (a sound file system is left as it
    // is); a read-only volume takes no repair.
    if (repair && drive->m.needsRepair && !(disk->Characteristics & FILE_READ_ONLY_DEVICE)) {
        const NTSTATUS repaired = RepairFileSystem(letter, disk, device, kind, clusters);
        if (!NT_SUCCESS(repaired)) return DropDrive(letter, drive, repaired);
        drive->m = MountFileSystem(letter, disk, device, kind);
        if (MountEnds(disk)) return DropDrive(letter, drive, STATUS_CANCELLED);
    }
    if (kind != FsKind::None && !drive->m.mounted) {
        // A missing program, an image its program refuses, a program that does not start;
        // or a file system damaged in a way that its repair tool mends, which the owner may
        // have repaired at his next mount.
        return DropDrive(letter, drive, drive->m.needsRepair ? STATUS_DISK_CORRUPT_ERROR : STATUS_UNRECOGNIZED_VOLUME);
    }
    return STATUS_SUCCESS;
}

NTSTATUS Attached(char letter, PDEVICE_OBJECT disk) {
    const std::string device = DiskFilePath(disk);
    if (device.empty()) return STATUS_SUCCESS; // no disk files: nothing can be mounted
    // The letter's drive, new or (when the letter's last drive is still being taken down)
    // after it.
    for (;;) {
        std::shared_ptr<Drive> drive;
        {
            MutexLock lock(g_mounts_lock);
            auto& entry = g_mounts[letter];
            if (!entry) entry = std::make_shared<Drive>();
            drive = entry;
        }
        MutexLock held(drive->lock);
        if (drive->gone) continue;
        const NTSTATUS status = AttachedLocked(letter, disk, device, drive);
        // An end asked for from now on is the dismount's business, and none may stay set for
        // a later link of the device.
        NoteDriveMountEnded(disk, NT_SUCCESS(status));
        return status;
    }
}

// Mounts the drive's file system again where a lock or dismount took it away (a drive
// that went meanwhile stays gone).
// Nothing comes back once the host stops.
void RemountLocked(Drive& drive, char letter, PDEVICE_OBJECT disk) REQUIRES(drive.lock) {
    if (drive.gone || drive.m.mounted || CurrentStop().begun) return;
    const std::string device = DiskFilePath(disk);
    if (device.empty() || device != drive.m.backing) return;
    FsKind kind = FsKind::None;
    if (!BootSectorKind(disk, &kind)) {
        fprintf(stderr, "kernel-host: drive %c: the volume did not answer within %d s; no file system\n", letter,
                kVolumeReadSeconds);
        return;
    }
    drive.m = MountFileSystem(letter, disk, device, kind);
}

void Remount(char letter, PDEVICE_OBJECT disk) {
    const std::shared_ptr<Drive> drive = DriveOf(letter);
    if (!drive) return;
    MutexLock lock(drive->lock);
    RemountLocked(*drive, letter, disk);
}

// Locking unmounts the file system (refused while it is busy), then asks that nobody else
// has the disk open; when somebody has, the file system comes back and the lock is refused.
NTSTATUS Lock(char letter, PDEVICE_OBJECT disk) {
    const std::shared_ptr<Drive> drive = DriveOf(letter);
    if (!drive) return RawLock(disk);
    MutexLock lock(drive->lock);
    const bool mounted = drive->m.mounted;
    if (!UnmountInOrder(drive->m, letter)) return STATUS_ACCESS_DENIED; // in use
    const NTSTATUS status = RawLock(disk);
    // Only what the lock took away comes back: a look at the disk would wait for a volume
    // whose container may not answer (a forced dismount goes on without the lock). Nor does
    // a file system that had to be taken down: what it waited for (the container, most
    // likely) would hold the look at the disk too.
    if (!NT_SUCCESS(status) && mounted && !drive->m.unanswered) RemountLocked(*drive, letter, disk);
    return status;
}

void Dismount(char letter, PDEVICE_OBJECT) {
    const std::shared_ptr<Drive> drive = DriveOf(letter);
    if (!drive) return;
    MutexLock lock(drive->lock);
    // Forced at once when its owner (or root) asks; the host's stop gives the owner his grace
    // first.
    if (CurrentStop().begun)
        UnmountOrForce(drive->m, letter);
    else
        UnmountAndCover(drive->m);
}

void Detached(char letter, PDEVICE_OBJECT disk) {
    NoteDriveMountEnded(disk, false);
    const std::shared_ptr<Drive> drive = DriveOf(letter);
    if (!drive) return;
    MutexLock held(drive->lock);
    if (drive->gone) return;
    UnmountOrForce(drive->m, letter);
    Forget(letter, drive);
    UnregisterDrive(letter);
}

} // namespace

void BeginDriveStop(int grace_seconds) {
    EndFileSystemRepairs();
    {
        MutexLock lock(g_stop_lock);
        g_stop.begun = true;
        g_stop.start = std::chrono::steady_clock::now();
        g_stop.end = g_stop.start + std::chrono::seconds(grace_seconds);
    }
    EndEveryDriveAtStop();
}

void StartDriveMounts() {
    {
        std::lock_guard<std::mutex> lock(g_repairs.lock);
        g_repairs.ended = false;
    }
    {
        MutexLock lock(g_stop_lock);
        g_stop = StopGrace();
    }
    g_spawner.Start();
    // Whatever an earlier run left mounted or registered is stale: no volume is mounted yet.
    // A folder something was mounted on stays covered until its letter's next drive.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        if (letter == 'C') continue;
        const std::string dir = DriveMountDirectory(letter);
        if (dir.empty()) continue;
        CoverLeftovers(dir);
        UnregisterDrive(letter);
    }
    DriveFileSystemHooks hooks;
    hooks.attached = Attached;
    hooks.lock = Lock;
    hooks.dismount = Dismount;
    hooks.remount = Remount;
    hooks.detached = Detached;
    SetDriveFileSystemHooks(std::move(hooks));
}

void StopDriveMounts() {
    // A drive being repaired holds its lock until its tool ends.
    EndFileSystemRepairs();
    JoinStopEnds();
    SetDriveFileSystemHooks({});
    std::map<char, std::shared_ptr<Drive>> left;
    {
        MutexLock lock(g_mounts_lock);
        left.swap(g_mounts);
    }
    for (auto& [letter, drive] : left) {
        MutexLock held(drive->lock);
        if (drive->gone) continue;
        UnmountOrForce(drive->m, letter);
        drive->gone = true;
        UnregisterDrive(letter);
    }
    g_spawner.Stop();
}

} // namespace hv::kernel

// The wait for a repair's memory and the repair tool's loop see the end at once.
extern "C" void HvEndDriveMount(PDEVICE_OBJECT device) {
    std::string name;
    if (!hv::kernel::detail::EndDriveMountOf(device, &name)) return;
    fprintf(stderr, "kernel-host: %s: the mount of its drive ends (the volume is dismounted)\n", name.c_str());
    std::lock_guard<std::mutex> lock(hv::kernel::g_repairs.lock);
    hv::kernel::g_repairs.changed.notify_all();
}
