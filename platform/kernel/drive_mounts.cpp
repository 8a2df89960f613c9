// Real file systems on drive letters. When a drive link to a disk device appears, the disk's
// boot sector decides what is mounted at the drive's folder (<DrivesDir()>/X): NTFS through
// ntfs-3g on the disk's file, FAT through the kernel's vfat on a loop device where the
// running kernel has vfat, otherwise through fusefat; anything else gets no file system
// (the disk file alone). The volume's owner owns the files, nobody else may enter.
//
// Locking the volume is an ordinary unmount (a busy file system refuses it); a forced
// dismount detaches the mount and stops its file-system process, so that handles still open
// on it fail from then on. The file-system programs run as separate processes, started with
// argument vectors; their I/O reaches the disk through the disk files, never through the
// driver's control paths.
#include "platform/files/drives.h"
#include "platform/files/locations.h"
#include "platform/files/mounts.h"
#include "platform/kernel/internal.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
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

pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The host blocks its stop signals for sigwait; the child must not inherit that.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return err == 0 ? pid : 0;
}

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
bool StartFuseDaemon(const std::vector<std::string>& args, const std::string& dir, pid_t* out) {
    const pid_t pid = Spawn(args);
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

// Ends a mount: an ordinary unmount, or (force) a detach and the end of its program.
// False only when an ordinary unmount finds the file system busy.
bool Unmount(DriveMount& m, bool force) {
    if (!m.mounted) return true;
    if (umount2(m.dir.c_str(), 0) != 0) {
        if (errno == EINVAL && !IsMountPoint(m.dir)) {
            // already gone (unmounted from outside)
        } else {
            if (!force) return false;
            umount2(m.dir.c_str(), MNT_DETACH);
            if (m.daemon) kill(m.daemon, SIGTERM); // open handles fail from now on
        }
    }
    // A FUSE program writes back what it holds after the unmount: wait until it is done.
    if (m.daemon) WaitChild(m.daemon, 60);
    m.daemon = 0;
    m.mounted = false;
    return true;
}

void Attached(char letter, PDEVICE_OBJECT disk) {
    const std::string device = DiskFilePath(disk);
    if (device.empty()) return; // no disk files: nothing can be mounted
    DriveRegistration registration;
    registration.device = device;
    registration.removable = (disk->Characteristics & FILE_REMOVABLE_MEDIA) != 0;
    RegisterDrive(letter, registration);
    DriveMount m;
    m.dir = DriveMountDirectory(letter);
    const FsKind kind = BootSectorKind(disk);
    HV_REQUESTOR owner{};
    if (DeviceInfo* info = InfoOf(disk)) owner = info->creator;
    const std::string ids = "uid=" + std::to_string(owner.Valid ? owner.UserId : 0) +
                            ",gid=" + std::to_string(owner.Valid ? owner.GroupId : 0) + ",umask=077";
    const bool readOnly = (disk->Characteristics & FILE_READ_ONLY_DEVICE) != 0;
    const std::string mode = readOnly ? "ro" : "rw";
    if (kind == FsKind::Ntfs) {
        m.mounted = StartFuseDaemon({"ntfs-3g", "-o", mode + ",no_detach,allow_other," + ids, device, m.dir}, m.dir,
                                    &m.daemon);
    } else if (kind == FsKind::Fat && KernelHasVfat()) {
        const pid_t pid = Spawn({"mount", "-t", "vfat", "-o", mode + ",loop," + ids, device, m.dir});
        m.mounted = pid && WaitChild(pid, 60) == 0;
    } else if (kind == FsKind::Fat) {
        // fusefat: "rw+" is its read-write mode; the FUSE library sets owner and mode.
        m.mounted = StartFuseDaemon({"fusefat", "-f", "-o", (readOnly ? "ro" : "rw+") + std::string(",allow_other,default_permissions,") + ids, device, m.dir},
                                    m.dir, &m.daemon);
    }
    if (kind != FsKind::None && !m.mounted) fprintf(stderr, "kernel-host: drive %c: the file system did not mount\n", letter);
    std::lock_guard<std::mutex> lock(g_mounts_lock);
    g_mounts[letter] = m;
}

NTSTATUS Lock(char letter, PDEVICE_OBJECT disk) {
    {
        std::lock_guard<std::mutex> lock(g_mounts_lock);
        auto it = g_mounts.find(letter);
        if (it != g_mounts.end() && !Unmount(it->second, false)) return STATUS_ACCESS_DENIED; // in use
    }
    return RawLock(disk);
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
}

} // namespace hv::kernel
