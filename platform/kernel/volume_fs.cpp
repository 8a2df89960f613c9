// File systems on drive letters. When a link "\DosDevices\X:" to a disk device appears, the
// kernel mounts a file system on that device: a volume device of the host's file-system
// driver, named in the disk's parameter block. Requests about files opened on the disk go
// to it (IoGetRelatedDeviceObject) and pass through to the disk, except the file-system
// controls that lock, dismount and unlock the volume. Without a real file system (the drive
// service decides, see SetDriveFileSystemHooks) it behaves as the raw file system: the
// volume can be locked only while nobody else has the disk open.
//
// A lock belongs to the file object that took it: it ends with FSCTL_UNLOCK_VOLUME or when
// that file's handle closes, and the drive's file system is mounted again then. A dismount
// without a lock lasts until the handle that asked for it closes. Every local user can
// open a drive's device where its driver lets him, so these controls are for the volume's
// owner and root (and the kernel itself) only.
#include "platform/files/drives.h"
#include "platform/files/locations.h"
#include "platform/kernel/internal.h"
#include "platform/win32/thread_safety.h"

#include <unistd.h>

#include <map>
#include <mutex>

namespace hv::kernel {
namespace {

// Never held across a hook (a hook waits for files of the disk to close, and their cleanup
// passes through here).
Mutex g_volume_state_lock;

struct FsVolumeExtension {
    PDEVICE_OBJECT disk;
    char letter;
    PFILE_OBJECT locker GUARDED_BY(g_volume_state_lock); // holds the lock
    // Dismounted the file system without holding the lock.
    PFILE_OBJECT dismounter GUARDED_BY(g_volume_state_lock);
    bool locking GUARDED_BY(g_volume_state_lock); // a lock request is under way
};

Mutex g_fs_lock;
PDRIVER_OBJECT g_fs_driver = nullptr;
// Disk -> its file-system volume device.
std::map<PDEVICE_OBJECT, PDEVICE_OBJECT> g_fs_of_disk GUARDED_BY(g_fs_lock);
DriveFileSystemHooks g_hooks GUARDED_BY(g_fs_lock);

NTSTATUS CompleteFs(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

} // namespace

namespace detail {
NTSTATUS RawLock(PDEVICE_OBJECT disk) {
    // The locker's own open is the only one allowed. A program that closed the disk's file
    // a moment ago may still count: FUSE delivers the release after close() returns, so
    // such a disk gets a short grace before it is called busy.
    // The count changes on other threads (creates and closes): read it atomically.
    const bool served = !DiskFilePath(disk).empty();
    auto opens = [disk] { return __atomic_load_n(&disk->ReferenceCount, __ATOMIC_SEQ_CST); };
    for (int waited = 0; opens() > 1 && served && waited < 100; ++waited)
        usleep(10 * 1000);
    return opens() <= 1 ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}
} // namespace detail

namespace {

// The kernel's own requests carry no identity; a user must be root or the volume's owner.
bool MayControlVolume(PIRP irp, PDEVICE_OBJECT disk) {
    const HV_REQUESTOR& who = irp->Requestor;
    if (!who.Valid || who.UserId == 0) return true;
    detail::DeviceInfo* info = detail::InfoOf(disk);
    return info && info->creator.Valid && info->creator.UserId == who.UserId;
}

NTSTATUS LockVolume(FsVolumeExtension* ext, PFILE_OBJECT file, const DriveFileSystemHooks& hooks) {
    {
        MutexLock lock(g_volume_state_lock);
        if (ext->locker || ext->locking) return STATUS_ACCESS_DENIED;
        ext->locking = true;
    }
    const NTSTATUS status = hooks.lock ? hooks.lock(ext->letter, ext->disk) : detail::RawLock(ext->disk);
    MutexLock lock(g_volume_state_lock);
    ext->locking = false;
    if (NT_SUCCESS(status)) {
        ext->locker = file;
        if (ext->dismounter == file) ext->dismounter = nullptr; // the lock's end remounts now
    }
    return status;
}

NTSTATUS DismountVolume(FsVolumeExtension* ext, PFILE_OBJECT file, const DriveFileSystemHooks& hooks) {
    {
        MutexLock lock(g_volume_state_lock);
        if (ext->locker && ext->locker != file) return STATUS_ACCESS_DENIED; // another handle's lock
        if (!ext->locker && !ext->dismounter) ext->dismounter = file;
    }
    if (hooks.dismount) hooks.dismount(ext->letter, ext->disk);
    return STATUS_SUCCESS;
}

// The lock (or a dismount without one) of `file` ends: the file system comes back. False
// when `file` held neither.
bool ReleaseVolume(FsVolumeExtension* ext, PFILE_OBJECT file, const DriveFileSystemHooks& hooks) {
    {
        MutexLock lock(g_volume_state_lock);
        if (file && ext->locker == file) {
            ext->locker = nullptr;
        } else if (file && ext->dismounter == file && !ext->locker) {
            ext->dismounter = nullptr;
        } else {
            return false;
        }
    }
    if (hooks.remount) hooks.remount(ext->letter, ext->disk);
    return true;
}

NTSTATUS FsDispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<FsVolumeExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    DriveFileSystemHooks hooks;
    {
        MutexLock lock(g_fs_lock);
        hooks = g_hooks;
    }
    if (sp->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL) {
        const ULONG code = sp->Parameters.FileSystemControl.FsControlCode;
        if (code != FSCTL_LOCK_VOLUME && code != FSCTL_UNLOCK_VOLUME && code != FSCTL_DISMOUNT_VOLUME)
            return CompleteFs(irp, STATUS_INVALID_DEVICE_REQUEST);
        if (!MayControlVolume(irp, ext->disk)) return CompleteFs(irp, STATUS_ACCESS_DENIED);
        switch (code) {
        case FSCTL_LOCK_VOLUME:
            return CompleteFs(irp, LockVolume(ext, sp->FileObject, hooks));
        case FSCTL_UNLOCK_VOLUME: {
            bool held;
            {
                MutexLock lock(g_volume_state_lock);
                held = sp->FileObject && ext->locker == sp->FileObject;
            }
            if (!held) return CompleteFs(irp, STATUS_NOT_LOCKED);
            ReleaseVolume(ext, sp->FileObject, hooks);
            return CompleteFs(irp, STATUS_SUCCESS);
        }
        default:
            return CompleteFs(irp, DismountVolume(ext, sp->FileObject, hooks));
        }
    }
    // A handle that held the lock or dismounted the volume goes: its file system comes back.
    if (sp->MajorFunction == IRP_MJ_CLEANUP) ReleaseVolume(ext, sp->FileObject, hooks);
    // Everything else is the disk's business.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->disk, irp);
}

PDRIVER_OBJECT FsDriver() {
    if (!g_fs_driver) {
        g_fs_driver = static_cast<PDRIVER_OBJECT>(calloc(1, sizeof(DRIVER_OBJECT)));
        for (auto& f : g_fs_driver->MajorFunction)
            f = FsDispatch;
    }
    return g_fs_driver;
}

// The file-system device keeps its disk: a request that reached it before it was taken off
// still finds the disk in memory.
void ReleaseFsDisk(PDEVICE_OBJECT fs) {
    auto* ext = static_cast<FsVolumeExtension*>(fs->DeviceExtension);
    if (ext->disk) detail::DereferenceObject(ext->disk);
    ext->disk = nullptr;
}

bool DriveLetterOf(const std::string& link, char* letter) {
    // "\DosDevices\X:"
    static const std::string prefix = "\\DOSDEVICES\\";
    const std::string upper = UpperAscii(link);
    if (upper.size() != prefix.size() + 2 || upper.compare(0, prefix.size(), prefix) != 0 ||
        upper.back() != ':')
        return false;
    const char c = upper[prefix.size()];
    if (c < 'A' || c > 'Z') return false;
    *letter = c;
    return true;
}

bool Under(const std::string& path, const std::string& folder) {
    if (folder == "/") return true;
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

// The drive table gives the letter to a file system that is not one of our volumes. Two
// kinds of mount never count: the drive folders of another kernel host (".../drives/X"),
// and, while sandboxed (HV_ROOT), mounts beside the sandbox, which belong to other
// sandboxes and are not this host's world.
bool LetterOfRealMount(char letter) {
    hv::files::DriveEntry entry;
    if (!hv::files::FindDrive(letter, &entry) || entry.registered) return false;
    if (letter == 'C') return true;
    const std::string& dir = entry.directory;
    if (dir.size() >= 9 && dir.compare(dir.size() - 9, 8, "/drives/") == 0 &&
        isupper(static_cast<unsigned char>(dir.back())))
        return false;
    const std::string sandbox = hv::locations::SandboxRoot();
    if (!sandbox.empty()) {
        const std::string beside = sandbox.substr(0, sandbox.find_last_of('/'));
        if (Under(dir, beside.empty() ? "/" : beside) && !Under(dir, sandbox)) return false;
    }
    return true;
}

} // namespace

namespace detail {
NTSTATUS CheckDriveLink(const std::string& link) {
    char letter = 0;
    if (!DriveLetterOf(link, &letter)) return STATUS_SUCCESS;
    {
        // Only where drive letters are real mounts does the drive table have a say.
        MutexLock lock(g_fs_lock);
        if (!g_hooks.attached) return STATUS_SUCCESS;
    }
    return LetterOfRealMount(letter) ? STATUS_OBJECT_NAME_COLLISION : STATUS_SUCCESS;
}
} // namespace detail

void SetDriveFileSystemHooks(DriveFileSystemHooks hooks) {
    MutexLock lock(g_fs_lock);
    g_hooks = std::move(hooks);
}

namespace detail {

// Takes the file system of `disk` off (a link went, or its file system failed).
static void RemoveDriveFileSystem(PDEVICE_OBJECT disk, char letter, bool detach) {
    PDEVICE_OBJECT fs = nullptr;
    DriveFileSystemHooks hooks;
    {
        MutexLock lock(g_fs_lock);
        auto it = disk ? g_fs_of_disk.find(disk) : g_fs_of_disk.end();
        if (it == g_fs_of_disk.end()) return;
        fs = it->second;
        g_fs_of_disk.erase(it);
        UnmountVpb(disk);
        hooks = g_hooks;
    }
    if (detach && hooks.detached) hooks.detached(letter, disk);
    RemoveDiskFile(disk);
    // Requests already on their way through it keep it in memory; new ones go to the disk.
    IoDeleteDevice(fs);
}

NTSTATUS DriveLinkChanged(const LinkEvent& event) {
    char letter = 0;
    if (!DriveLetterOf(event.link, &letter)) return STATUS_SUCCESS;
    DriveFileSystemHooks hooks;
    if (event.created) {
        PDEVICE_OBJECT disk = LookupDeviceName(event.target);
        if (!disk || disk->DeviceType != FILE_DEVICE_DISK || !disk->Vpb) return STATUS_SUCCESS;
        PDEVICE_OBJECT fs = nullptr;
        {
            MutexLock lock(g_fs_lock);
            if (g_fs_of_disk.count(disk)) return STATUS_SUCCESS;
            if (!NT_SUCCESS(IoCreateDevice(FsDriver(), sizeof(FsVolumeExtension), nullptr,
                                           FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &fs)))
                return STATUS_SUCCESS;
            auto* ext = static_cast<FsVolumeExtension*>(fs->DeviceExtension);
            ReferenceObject(disk);
            ext->disk = disk;
            ext->letter = letter;
            SetDeviceRelease(fs, ReleaseFsDisk);
            fs->StackSize = static_cast<CHAR>(disk->StackSize + 1);
            fs->Flags &= ~DO_DEVICE_INITIALIZING;
            g_fs_of_disk[disk] = fs;
            MountVpb(disk, fs);
            hooks = g_hooks;
        }
        AddDiskFile(disk); // before the file system, which reads the disk through it
        const NTSTATUS status = hooks.attached ? hooks.attached(letter, disk) : STATUS_SUCCESS;
        // A failed drive has left nothing mounted: only the file-system device goes.
        if (!NT_SUCCESS(status)) RemoveDriveFileSystem(disk, letter, false);
        return status;
    }
    RemoveDriveFileSystem(LookupDeviceName(event.target), letter, true);
    return STATUS_SUCCESS;
}

void ReleaseDriveFileSystems() {
    MutexLock lock(g_fs_lock);
    if (g_fs_driver && !g_fs_driver->DeviceObject) {
        free(g_fs_driver);
        g_fs_driver = nullptr;
    }
}

} // namespace detail
} // namespace hv::kernel
