// Shared inside the kernel host's implementation only.
#pragma once

#include "platform/kernel/host.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

namespace hv::kernel::detail {

[[noreturn]] void BugCheck(const char* what, ULONG code = 0);

// ---- objects ------------------------------------------------------------------------------
enum class ObjectKind : int { Device = 1, Driver, File, Link, Thread };

struct ObjectHeader {
    uint64_t magic;
    std::atomic<long> references;
    std::atomic<long> handles;
    ObjectKind kind;
    void (*destroy)(void* body); // releases what the body owns (not the memory)
    // Set when the object is deleted while references still hold it (a device after
    // IoDeleteDevice): its memory stays until the last reference goes, but it takes no new
    // work.
    std::atomic<bool> deleted;
};

// Allocates a zeroed object body of `size` bytes behind a header with one reference.
void* AllocateObject(ObjectKind kind, size_t size, void (*destroy)(void*));
ObjectHeader* HeaderOf(const void* body); // null when `body` is not an object
void ReferenceObject(void* body);
void DereferenceObject(void* body);
void CountObject(ObjectKind kind, int delta);
void CountRequests(int delta);
void CountMdls(int delta);

// Kernel handles.
HANDLE CreateHandle(void* object); // takes one reference of its own
void* ObjectFromHandle(HANDLE handle, bool reference);

// ---- names -------------------------------------------------------------------------------
// Canonical form of an object name: "\??\" and "\GLOBAL??\" become "\DosDevices\".
std::string CanonicalName(const std::string& name);
NTSTATUS InsertDeviceName(const std::string& name, PDEVICE_OBJECT device);
void RemoveDeviceName(PDEVICE_OBJECT device);
PDEVICE_OBJECT LookupDeviceName(const std::string& name);
// Link target, or "" when there is no such link.
std::string LookupLink(const std::string& name);

struct ResolvedName {
    PDEVICE_OBJECT device = nullptr; // a device (referenced) ...
    std::string remainder;           // ... and the rest of the name after it
    std::string posix_path;          // or a file of this system
    bool raw_device = false;         // the device is an allow-listed raw device
};
NTSTATUS ResolveName(const std::string& name, ResolvedName* out);

// ---- drivers -------------------------------------------------------------------------------
// What the host keeps of a driver it loaded, behind DRIVER_OBJECT.DriverExtension (where the
// I/O manager keeps its own record of a driver): calls into the driver are counted, so that
// its module is closed only once those under way have returned, and no call reaches it after
// its unload routine (its code goes with its module). Each of its devices holds a reference
// to the driver object, so that a request to a device that outlives its driver still finds
// the record.
struct DriverGuard {
    std::atomic<long> state{0}; // 2 for each call under way, and 1 once closed
};
// Places a guard in a driver object the host made (an object with a header).
void GuardDriver(PDRIVER_OBJECT driver, DriverGuard* guard);
// Closes the driver to new calls and waits for those under way to return.
void CloseDriver(PDRIVER_OBJECT driver);

// ---- devices and requests ------------------------------------------------------------------
struct DeviceInfo {
    std::string name;
    bool delete_pending = false;
    bool shutdown_registered = false;
    HV_REQUESTOR creator{}; // whom the creating thread acted for (the owner of a volume's disk file)
    // Called when the device's memory goes (its last reference), for what its extension holds.
    void (*release)(PDEVICE_OBJECT device) = nullptr;
    bool charged = false; // a volume counted for `charged_uid` (HvChargeVolume) until deleted
    uint32_t charged_uid = 0;
    bool repair_file_system = false; // HvRepairFileSystemAtLink, until the drive link takes it
    bool end_drive_mount = false;    // HvEndDriveMount, until the drive link's mount has ended
    // The drive link's mount has ended with the drive up, until the drive is taken off: an
    // end asked for then is no end of a mount under way, and must not end a later one.
    bool drive_linked = false;
};
DeviceInfo* InfoOf(PDEVICE_OBJECT device);
// Whether the drive's file system is to be repaired as its link is made (once: the flag goes).
bool TakeFileSystemRepair(PDEVICE_OBJECT device);
// Whether the mount that the drive link to `device` brings up is to end now (HvEndDriveMount);
// `take` clears it (the mount has ended).
bool DriveMountEnded(PDEVICE_OBJECT device, bool take = false);
// Marks it so; false when the device is gone or going, or its drive is up already (the link's
// mount has ended). *name: the device's.
bool EndDriveMountOf(PDEVICE_OBJECT device, std::string* name);
// The drive link's mount has ended (its end flag goes), with the drive up or not; and the
// drive taken off again (`linked` false).
void NoteDriveMountEnded(PDEVICE_OBJECT device, bool linked);
// Whether a driver has a device of this type, read under the lock that creation and deletion
// of devices take (another thread may be deleting one).
bool DriverHasDeviceOfType(PDRIVER_OBJECT driver, DEVICE_TYPE type);
void SetDeviceRelease(PDEVICE_OBJECT device, void (*release)(PDEVICE_OBJECT device));
// A file system mounted on a disk (its parameter block names it) and taken off again;
// readers of the parameter block see either state whole.
void MountVpb(PDEVICE_OBJECT disk, PDEVICE_OBJECT fs);
void UnmountVpb(PDEVICE_OBJECT disk);
// The device that requests about `file` go to (IoGetRelatedDeviceObject), referenced, so that
// a file system taken off its disk meanwhile stays in memory until the request is done.
PDEVICE_OBJECT ReferenceRelatedDevice(PFILE_OBJECT file);

enum HostKind : ULONG {
    kDriverRequest = 0, // IoAllocateIrp: its owner frees it
    kSyncRequest = 1,   // IoBuild*Request: the kernel ends and frees it
    kHostRequest = 2,   // sent by Host: the sender waits for it and frees it
};

struct HostCompletion {
    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false;
};

PIRP AllocateRequest(CHAR stack_size);
// Sends a request built by the host (first location filled by the caller) and waits.
NTSTATUS CallAndWait(PDEVICE_OBJECT device, PIRP irp);
// Opens a file object on a device: create request, reference count, handle-free object.
NTSTATUS OpenFileObject(const ResolvedName& target, ACCESS_MASK access, ULONG share, ULONG disposition,
                        ULONG options, const HV_REQUESTOR& who, PFILE_OBJECT* out, ULONG_PTR* information);
// The last handle of a file object went away: cleanup request.
void CleanupFileObject(PFILE_OBJECT file);
// One synchronous request about a file object (or straight to `target` when `file` is null);
// output copied back as the I/O manager does.
NTSTATUS SendAndWait(PDEVICE_OBJECT target, PFILE_OBJECT file, UCHAR major, UCHAR minor, UCHAR flags,
                     ULONG code, void* input, ULONG input_length, void* output, ULONG output_length,
                     const LARGE_INTEGER* offset, const HV_REQUESTOR& who, ULONG_PTR* information);
// Sends a synchronous request about a file object to the device that serves it.
NTSTATUS FileRequest(PFILE_OBJECT file, UCHAR major, ULONG code_or_class, void* buffer, ULONG length,
                     void* output, ULONG output_length, const LARGE_INTEGER* offset, ULONG_PTR* information);

// The host's own driver: the file-system device that serves files of this system and the
// raw devices of the allow-list.
PDEVICE_OBJECT FileSystemDevice();
PDEVICE_OBJECT RawDiskDevice(const std::string& nt_name, const std::string& path);
void ReleaseHostDevices();

// ---- threads and identity ------------------------------------------------------------------
HV_REQUESTOR ThreadIdentity();
// Under DispatcherLock(): wakes threads waiting for `object` to re-check it: `count` of
// them when a signal can satisfy only that many (0: all).
void NotifyDispatcher(DISPATCHER_HEADER* object, LONG count);
std::mutex& DispatcherLock();

void NotifyLinkObservers(const LinkEvent& event);
// Whether a drive link "\DosDevices\X:" may be made: not while the drive table gives X to a
// real file system (C: is "/") and drive letters are real mounts. Other links: success.
NTSTATUS CheckDriveLink(const std::string& link);
// The device numbers ("major:minor") of the file system last mounted at `dir`, from the
// mount table (which asks the file system nothing); empty when there is none.
std::string MountedDeviceNumbers(const std::string& dir);
// A drive link came or went: mounts or removes the file system on its disk device. A new
// link whose file system failed is answered with the failure (and nothing stays mounted).
NTSTATUS DriveLinkChanged(const LinkEvent& event);
void ReleaseDriveFileSystems();
// The raw file system's lock: granted while only the locker has the disk open.
NTSTATUS RawLock(PDEVICE_OBJECT disk);
// The mount options of every drive file system, whatever program or kernel driver mounts
// it: `options` (mode, owner, the kind's own) behind "nodev,nosuid", since a user writes
// whatever his volume holds, device nodes and set-uid programs among it.
std::string DriveMountOptions(const std::string& options);
// Whether the file system mounted at `dir` lets no device node or set-uid bit act: a drive
// that does not is taken down again.
bool DriveMountIsInert(const std::string& dir);
// The kernel's FUSE control folder: a folder per connection, named by its device number,
// with its "abort" switch.
constexpr const char* kFuseConnections = "/sys/fs/fuse/connections";
// The source of the empty read-only file system that covers an ended drive's folder (see
// drive_mounts.cpp): nothing the host serves, and not taken away when the host ends.
constexpr const char* kDriveCoverSource = "hv-drive-ended";
// Mounts the control folder where the system has not (only root may).
void EnsureFuseControl();

// ---- pool (sync.cpp) -----------------------------------------------------------------------------
// Locks the whole process in memory, as kernel memory is; once that holds, non-paged pool
// needs no locking block by block. False when the system refused.
bool LockAllMemory();

// ---- the host's own mounts and open files (files.cpp) ----------------------------------------------
// Device numbers of the host's own mounts (disk files, drive folders), from the mount table.
std::vector<dev_t> HostMountDevices();
// Their mount points.
std::vector<std::string> HostMountPoints();
// Device numbers of the file systems that hold files the host has open for reading or writing.
std::vector<dev_t> OpenFileDevices();
// Device numbers of the FUSE file systems that the opens the host is making for its clients
// now have looked into (a user's file system that holds a lookup holds such an open before
// any file is open), however the paths reach them: each open walks its path one name at a
// time and records every file system before it asks it anything.
std::vector<dev_t> FuseDevicesAlongOpens();

// ---- disk devices as files (disk_files.cpp) -------------------------------------------------------
// A drive link to a disk device came or went: its file appears in or leaves the disk-file
// folder (no-ops while the disk files are not served).
void AddDiskFile(PDEVICE_OBJECT disk);
void RemoveDiskFile(PDEVICE_OBJECT disk);

} // namespace hv::kernel::detail
