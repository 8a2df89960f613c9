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
// on it fail from then on. When the lock or dismount ends, the disk's file system (perhaps
// a new one written meanwhile) is mounted again. The file-system programs run as separate
// processes, started with argument vectors; their I/O reaches the disk through the disk
// files, never through the driver's control paths.
#include "platform/files/drives.h"
#include "platform/files/locations.h"
#include "platform/files/loop.h"
#include "platform/files/mounts.h"
#include "platform/kernel/install.h"
#include "platform/kernel/internal.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

using namespace hv::kernel::detail;
using hv::files::DriveMountDirectory;
using hv::files::DriveRegistration;
using hv::files::IsMountPoint;
using hv::files::RegisterDrive;
using hv::files::UnregisterDrive;

namespace hv::kernel {
namespace {

enum class FsKind { None, Ntfs, Fat };

struct DriveMount {
    std::string dir;
    pid_t daemon = 0; // the FUSE file system's process (0 for the kernel's vfat)
    bool mounted = false;
    std::string loop;    // the loop device in front of the disk file, when there is one
    std::string backing; // the disk file
};

std::mutex g_mounts_lock;
std::map<char, DriveMount> g_mounts;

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
// child is forked by one thread that lives as long as the drive mounts.
class Spawner {
public:
    void Start() {
        std::lock_guard<std::mutex> guard(lock_);
        if (thread_.joinable()) return;
        quit_ = false;
        thread_ = std::thread([this] { Loop(); });
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            quit_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // The child's pid, or 0 when it could not be started. A quiet child's output goes
    // nowhere instead of into the host's log.
    pid_t Spawn(const std::vector<std::string>& args, bool quiet = false) {
        Task task;
        task.args = &args;
        task.quiet = quiet;
        std::unique_lock<std::mutex> guard(lock_);
        if (!thread_.joinable() || quit_) return 0;
        tasks_.push_back(&task);
        cv_.notify_all();
        cv_.wait(guard, [&] { return task.done; });
        return task.pid;
    }

private:
    struct Task {
        const std::vector<std::string>* args = nullptr;
        bool quiet = false;
        pid_t pid = 0;
        bool done = false;
    };

    void Loop() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            cv_.wait(guard, [&] { return quit_ || !tasks_.empty(); });
            while (!tasks_.empty()) {
                Task* task = tasks_.front();
                tasks_.pop_front();
                guard.unlock();
                task->pid = Fork(*task->args, task->quiet);
                guard.lock();
                task->done = true;
                cv_.notify_all();
            }
            if (quit_) return;
        }
    }

    static pid_t Fork(const std::vector<std::string>& args, bool quiet) {
        if (args.empty()) return 0;
        const std::string program = win32::FindProgram(args[0]);
        if (program.empty()) return 0;
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid != 0) return pid < 0 ? 0 : pid;
        // The child: only calls that are safe after a fork of a threaded process.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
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
            dup2(in, 0);
            if (quiet) {
                dup2(in, 1);
                dup2(in, 2);
            }
        }
        execve(program.c_str(), argv.data(), environ);
        _exit(127);
    }

    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<Task*> tasks_;
    bool quit_ = false;
    std::thread thread_;
};

Spawner g_spawner;

pid_t Spawn(const std::vector<std::string>& args, bool quiet = false) { return g_spawner.Spawn(args, quiet); }

// Waits for a child; true when it ended within `seconds` (else it is killed).
int WaitChild(pid_t pid, int seconds) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

FsKind BootSectorKind(PDEVICE_OBJECT disk) {
    uint8_t sector[512] = {};
    LARGE_INTEGER at;
    at.QuadPart = 0;
    ULONG_PTR done = 0;
    HV_REQUESTOR none{};
    const NTSTATUS status =
        SendAndWait(disk, nullptr, IRP_MJ_READ, 0, 0, 0, nullptr, 0, sector, sizeof sector, &at, none, &done);
    if (!NT_SUCCESS(status) || done != sizeof sector) return FsKind::None;
    if (memcmp(sector + 3, "NTFS    ", 8) == 0) return FsKind::Ntfs;
    const bool signature = sector[510] == 0x55 && sector[511] == 0xAA;
    if (signature && (memcmp(sector + 54, "FAT", 3) == 0 || memcmp(sector + 82, "FAT32", 5) == 0)) return FsKind::Fat;
    return FsKind::None;
}

// Starts a FUSE file-system program in the foreground and waits until its mount is there.
bool StartFuseDaemon(const std::vector<std::string>& args, const std::string& dir, pid_t* out, bool quiet = false) {
    const pid_t pid = Spawn(args, quiet);
    if (!pid) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (IsMountPoint(dir)) {
            *out = pid;
            return true;
        }
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

// Runs a program to its end (at most `seconds`); its exit code, or -1.
int RunChild(const std::vector<std::string>& args, int seconds) {
    const pid_t pid = Spawn(args);
    return pid ? WaitChild(pid, seconds) : -1;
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
// Everything that may write through the loop device runs in a child process: the writes end
// in this host's own disk files, and a thread of the host that waits for them would keep the
// host from ending (and from letting its disk files go) if it were killed meanwhile.
bool Unmount(DriveMount& m, bool force) {
    if (!m.mounted) return true;
    if (RunChild({"umount", m.dir}, 120) != 0 && IsMountPoint(m.dir)) {
        if (!force) return false;
        RunChild({"umount", "--lazy", m.dir}, 60);
        if (m.daemon) kill(m.daemon, SIGTERM); // open handles fail from now on
    }
    // A FUSE program writes back what it holds after the unmount: wait until it is done.
    if (m.daemon) WaitChild(m.daemon, 60);
    m.daemon = 0;
    m.mounted = false;
    ReleaseLoop(m);
    return true;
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

std::string DriveMountOptions(const std::string& options) {
    return options.empty() ? "nodev,nosuid" : "nodev,nosuid," + options;
}

bool DriveMountIsInert(const std::string& dir) {
    struct statvfs st;
    return statvfs(dir.c_str(), &st) == 0 && (st.f_flag & ST_NODEV) && (st.f_flag & ST_NOSUID);
}

} // namespace detail

namespace {

// Mounts the file system the disk holds (if any) at the drive's folder.
DriveMount MountFileSystem(char letter, PDEVICE_OBJECT disk, const std::string& device) {
    const HV_REQUESTOR owner = OwnerOf(disk);
    DriveMount m;
    m.dir = DriveMountDirectory(letter);
    const FsKind kind = BootSectorKind(disk);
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
    const std::string blocks = kind == FsKind::None || ownFat ? device : BlockPath(letter, device, readOnly, &loop);
    m.loop = loop.path();
    m.backing = device;
    if (kind == FsKind::Ntfs) {
        m.mounted = StartFuseDaemon(
            {"ntfs-3g", "-o", DriveMountOptions(mode + ",no_detach,allow_other," + ids), blocks, m.dir}, m.dir,
            &m.daemon);
    } else if (kind == FsKind::Fat && KernelHasVfat()) {
        // Without a loop device of ours, mount attaches one itself.
        const std::string options = DriveMountOptions(mode + (m.loop.empty() ? ",loop," : ",") + ids);
        const pid_t pid = Spawn({"mount", "-t", "vfat", "-o", options, blocks, m.dir});
        m.mounted = pid && WaitChild(pid, 60) == 0;
    } else if (kind == FsKind::Fat) {
        // Our own FAT file system, in a process of this program (see fat_server.cpp).
        // It takes the owner from the disk file, which the host gives the volume's owner, so
        // that its arguments, which every user sees, do not name him.
        m.mounted = StartFuseDaemon({SelfPath(), "--fat-server", blocks, m.dir, mode}, m.dir, &m.daemon);
    }
    if (m.mounted && !DriveMountIsInert(m.dir)) {
        fprintf(stderr, "kernel-host: drive %c: the file system came up with device nodes or set-uid bits acting\n",
                letter);
        Unmount(m, true);
    }
    // The file system holds the loop device now; the host keeps no descriptor of it.
    loop.Release();
    if (kind != FsKind::None && !m.mounted) {
        fprintf(stderr, "kernel-host: drive %c: the file system did not mount\n", letter);
        ReleaseLoop(m);
    }
    return m;
}

void Attached(char letter, PDEVICE_OBJECT disk) {
    const std::string device = DiskFilePath(disk);
    if (device.empty()) return; // no disk files: nothing can be mounted
    const HV_REQUESTOR owner = OwnerOf(disk);
    DriveRegistration registration;
    registration.device = device;
    registration.removable = (disk->Characteristics & FILE_REMOVABLE_MEDIA) != 0;
    // The record names the volume's disk file: its owner reads it, other users see the
    // letter taken.
    registration.owner_uid = owner.Valid ? static_cast<int>(owner.UserId) : 0;
    registration.owner_gid = owner.Valid ? static_cast<int>(owner.GroupId) : 0;
    RegisterDrive(letter, registration);
    DriveMount m = MountFileSystem(letter, disk, device);
    std::lock_guard<std::mutex> lock(g_mounts_lock);
    g_mounts[letter] = std::move(m);
}

// Mounts the drive's file system again where a lock or dismount took it away (a drive
// that went meanwhile stays gone).
void RemountLocked(char letter, PDEVICE_OBJECT disk) {
    auto it = g_mounts.find(letter);
    if (it == g_mounts.end() || it->second.mounted) return;
    const std::string device = DiskFilePath(disk);
    if (device.empty() || device != it->second.backing) return;
    it->second = MountFileSystem(letter, disk, device);
}

void Remount(char letter, PDEVICE_OBJECT disk) {
    std::lock_guard<std::mutex> lock(g_mounts_lock);
    RemountLocked(letter, disk);
}

// Locking unmounts the file system (refused while it is busy), then asks that nobody else
// has the disk open; when somebody has, the file system comes back and the lock is refused.
NTSTATUS Lock(char letter, PDEVICE_OBJECT disk) {
    std::lock_guard<std::mutex> lock(g_mounts_lock);
    auto it = g_mounts.find(letter);
    const bool mounted = it != g_mounts.end() && it->second.mounted;
    if (it != g_mounts.end() && !Unmount(it->second, false)) return STATUS_ACCESS_DENIED; // in use
    const NTSTATUS status = RawLock(disk);
    // Only what the lock took away comes back: a look at the disk would wait for a volume
    // whose container may not answer (a forced dismount goes on without the lock).
    if (!NT_SUCCESS(status) && mounted) RemountLocked(letter, disk);
    return status;
}

void Dismount(char letter, PDEVICE_OBJECT) {
    std::lock_guard<std::mutex> lock(g_mounts_lock);
    auto it = g_mounts.find(letter);
    if (it != g_mounts.end()) Unmount(it->second, true);
}

void Detached(char letter, PDEVICE_OBJECT) {
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(g_mounts_lock);
        auto it = g_mounts.find(letter);
        if (it != g_mounts.end()) {
            known = true;
            if (!Unmount(it->second, false)) Unmount(it->second, true);
            g_mounts.erase(it);
        }
    }
    if (known) UnregisterDrive(letter);
}

} // namespace

void StartDriveMounts() {
    g_spawner.Start();
    // Whatever an earlier run left mounted or registered is stale: no volume is mounted yet.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        if (letter == 'C') continue;
        const std::string dir = DriveMountDirectory(letter);
        if (dir.empty()) continue;
        DetachStaleMount(dir);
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
    SetDriveFileSystemHooks({});
    std::map<char, DriveMount> left;
    {
        std::lock_guard<std::mutex> lock(g_mounts_lock);
        left.swap(g_mounts);
    }
    for (auto& [letter, m] : left) {
        if (!Unmount(m, false)) Unmount(m, true);
        UnregisterDrive(letter);
    }
    g_spawner.Stop();
}

} // namespace hv::kernel
