// The kernel host seen from our own code: loading a driver module, sending it requests as
// the I/O manager does, shutting it down and unloading it, and the accounting that tests
// use to prove that nothing leaked. The kernel-host program serves these requests to other
// processes over sockets; tests drive the same host in-process.
#pragma once

#include "platform/kernel/kernel.h"

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace hv::kernel {

// ---- strings ---------------------------------------------------------------------------
// A lone surrogate becomes U+FFFD, as platform/win32/utf8.h has it for all text.
std::u16string Widen(const std::string& utf8);
std::string Narrow(const std::u16string& utf16);
std::string Narrow(const UNICODE_STRING* s);
// A name to look up (a path, an object or link name): false for one with a lone surrogate,
// which names nothing; the caller answers STATUS_OBJECT_NAME_INVALID.
bool NarrowName(const UNICODE_STRING* s, std::string* out);
// Upper-case copy for name comparisons (ASCII letters only, as object names are ASCII here).
std::string UpperAscii(const std::string& s);

// ---- accounting ------------------------------------------------------------------------
struct PoolTagUsage {
    ULONG tag = 0;
    std::string name;          // the tag's four characters, as written in the source ("ZIZO")
    uint64_t allocations = 0;  // since the process started
    uint64_t frees = 0;
    int64_t outstanding_blocks = 0;
    int64_t outstanding_bytes = 0;
};
std::vector<PoolTagUsage> PoolUsage();
// Blocks still allocated under the tag; a tag given as its four characters ("ZIZO").
int64_t OutstandingPoolBlocks(const std::string& tag);
int64_t OutstandingPoolBlocksTotal();
// The tag value of four characters as they read in a pool dump: "ZIZO" -> 'OZIZ'.
ULONG PoolTag(const char text[4]);

struct ObjectCounts {
    int64_t devices = 0;
    int64_t files = 0;
    int64_t links = 0;
    int64_t threads = 0;       // system threads still running
    int64_t requests = 0;      // IRPs allocated and not freed
    int64_t handles = 0;       // kernel handles open
    int64_t mdls = 0;
};
ObjectCounts LiveObjects();

// ---- raw devices -------------------------------------------------------------------------
// Raw devices that may be opened by an NT name ("\Device\Harddisk1\Partition1"); nothing else
// reaches a block device. The list is the file "raw-devices" in the machine folder (lines
// "<NT name> <path>"; read only when root owns it and nobody else may write it) plus what
// the process adds here (tests).
void AllowRawDevice(const std::string& nt_name, const std::string& path);
struct RawDevice {
    std::string nt_name;
    std::string path;
};
std::vector<RawDevice> RawDeviceAllowList();

// ---- requests ------------------------------------------------------------------------------
// Memory that is wiped before it is freed: requests carry passwords, and neither a copy
// nor a buffer left behind by growing may keep one.
template <class T> struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U> WipingAllocator(const WipingAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, size_t n) {
        explicit_bzero(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U> bool operator==(const WipingAllocator<U>&) const { return true; }
};

// The bytes of a request or reply. Taken from a plain vector, the vector's bytes are copied
// (and, when it was handed over, wiped).
class Bytes : public std::vector<uint8_t, WipingAllocator<uint8_t>> {
public:
    using Base = std::vector<uint8_t, WipingAllocator<uint8_t>>;
    using Base::Base;
    Bytes() = default;
    Bytes(const std::vector<uint8_t>& v) : Base(v.begin(), v.end()) {}
    Bytes(std::vector<uint8_t>&& v) : Base(v.begin(), v.end()) {
        if (!v.empty()) explicit_bzero(v.data(), v.size());
        v.clear();
    }
};
inline bool operator==(const Bytes& a, const std::vector<uint8_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// One request as a user-mode program sends it: a device control, read, write, flush or any
// other kind. The I/O manager's rules apply: buffered device control gets a system buffer
// of max(input, output) bytes holding the input; Information bytes are copied back unless
// the status is an error (warnings still copy).
struct Request {
    UCHAR major = IRP_MJ_DEVICE_CONTROL;
    UCHAR minor = 0;
    UCHAR flags = 0;           // stack-location flags
    ULONG code = 0;            // device control
    Bytes input;               // device-control input, or the data of a write
    ULONG output_length = 0;   // device-control output, or the length of a read
    int64_t offset = 0;        // read and write
};
struct Reply {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    Bytes output;              // the bytes copied back to the caller
};

// An open handle of a user-mode program on a device: one reference on the device
// (ReferenceCount) from a successful create until the close.
struct OpenDevice {
    PFILE_OBJECT file = nullptr;
    HV_REQUESTOR who{};
};

// Credentials for in-process callers.
HV_REQUESTOR RequestorFor(uint32_t uid, uint32_t gid, uint32_t pid = 0);
HV_REQUESTOR CurrentProcessRequestor();

// ---- the host ------------------------------------------------------------------------------
// The drivers of this process: several may be loaded side by side, each under its own
// service name, and each shut down and unloaded on its own.
class Host {
public:
    Host();
    ~Host(); // shuts down and unloads the drivers still loaded, the last loaded first
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Loads the module, creates the driver object "\Driver\<service>" and calls DriverEntry
    // with the registry path of the service. Fails with the entry's status (the module is
    // then released) or STATUS_OBJECT_NAME_NOT_FOUND / STATUS_INVALID_IMAGE_FORMAT when the
    // module cannot be loaded. A driver of that service name that is loaded already
    // answers STATUS_OBJECT_NAME_COLLISION.
    NTSTATUS LoadDriver(const std::string& module_path, const std::string& service_name);
    // The same for an entry point linked into the process (tests of the host itself).
    NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, const std::string& service_name);
    bool loaded() const { return !drivers_.empty(); }
    bool loaded(const std::string& service_name) const { return Find(service_name) != nullptr; }
    // The first driver loaded (of those still loaded), or the one of a service.
    PDRIVER_OBJECT driver() const { return drivers_.empty() ? nullptr : drivers_.front().object; }
    PDRIVER_OBJECT driver(const std::string& service_name) const;
    std::vector<std::string> services() const;
    const std::string& error() const { return error_; }

    // Sends IRP_MJ_SHUTDOWN to every device registered for shutdown notification (of every
    // driver, or of one service's).
    void Shutdown();
    void Shutdown(const std::string& service_name);
    // Calls the drivers' unload routines (the last loaded first) and releases the modules.
    // Answers false when a driver left devices behind (they are reported in error()).
    bool Unload();
    // The same for one driver; true also when that service has no driver loaded.
    bool Unload(const std::string& service_name);

    // Opens a device by NT name ("\Device\X", "\DosDevices\X") or Win32 name ("\\.\X") for
    // a caller: IRP_MJ_CREATE with the caller's credentials.
    NTSTATUS Open(const std::string& name, const HV_REQUESTOR& who, OpenDevice* out);
    // IRP_MJ_CLEANUP, then IRP_MJ_CLOSE when the last reference goes.
    void Close(OpenDevice* handle);
    // Sends one request on an open handle and waits for its completion. The caller's thread
    // acts for `handle.who` while the driver handles it.
    Reply Send(const OpenDevice& handle, const Request& request);
    // Sends a request straight to a device with no file object (tests of odd cases).
    Reply SendToDevice(PDEVICE_OBJECT device, const Request& request, const HV_REQUESTOR& who);

    // Looks up a device by NT name (no reference taken).
    PDEVICE_OBJECT FindDevice(const std::string& nt_name) const;

private:
    struct Loaded {
        std::string service;
        PDRIVER_OBJECT object = nullptr;
        void* module = nullptr;
        bool shut_down = false;
    };
    NTSTATUS Start(PDRIVER_INITIALIZE entry, const std::string& service_name, void* module);
    const Loaded* Find(const std::string& service_name) const;
    void ShutdownOne(Loaded& loaded);
    bool UnloadOne(Loaded& loaded);
    std::vector<Loaded> drivers_;
    std::string error_;
};

// Observes the DOS-device folder: the socket server makes a socket for each link to a
// device that is not a disk or to a drive letter, and takes it away with the link.
struct LinkEvent {
    bool created = false;
    std::string link;   // "\DosDevices\Marrowin"
    std::string target; // "\Device\Marrowin"
};
using LinkObserver = std::function<void(const LinkEvent&)>;
void SetLinkObserver(LinkObserver observer);
// The links currently in "\DosDevices" with their targets.
std::vector<LinkEvent> DosDeviceLinks();
// The device a name leads to (links followed), or null.
PDEVICE_OBJECT ResolveDevice(const std::string& name);

// ---- file systems on drive letters -----------------------------------------------------------
// A drive link "\DosDevices\X:" to a disk device mounts a file system on the disk; files
// opened on the disk then reach it. By default it is the raw file system (the volume locks
// only while the locker alone has the disk open, and dismounting it does nothing). The
// drive service replaces that with real mounts at the drive's directory.
struct DriveFileSystemHooks {
    // The link appeared; a failure takes it away again and is the link's answer.
    std::function<NTSTATUS(char letter, PDEVICE_OBJECT disk)> attached;
    std::function<NTSTATUS(char letter, PDEVICE_OBJECT disk)> lock;  // FSCTL_LOCK_VOLUME
    std::function<void(char letter, PDEVICE_OBJECT disk)> dismount;  // FSCTL_DISMOUNT_VOLUME
    // The lock or a dismount ended (FSCTL_UNLOCK_VOLUME, or the handle closed): the disk's
    // file system, perhaps a new one, is mounted again.
    std::function<void(char letter, PDEVICE_OBJECT disk)> remount;
    std::function<void(char letter, PDEVICE_OBJECT disk)> detached;  // the link went away
};
void SetDriveFileSystemHooks(DriveFileSystemHooks hooks);

// ---- disk devices as files -------------------------------------------------------------------
// Serves each disk device that has a drive link as a file of a FUSE file system mounted at
// `folder` (kernel-host: <run>/disks): sized as the disk, owned by the user whose request
// created the device, mode 0600, direct I/O. Its reads and writes are read and write
// requests on the device. False (with a reason) when FUSE is not available.
bool StartDiskFiles(const std::string& folder, std::string* error = nullptr);
// Unmounts the folder and closes what callers left open.
void StopDiskFiles();
// The file of a disk device while it is served, else "".
std::string DiskFilePath(PDEVICE_OBJECT disk);
// Detaches a mount at `path` left behind by an earlier run (nothing when none is there).
void DetachStaleMount(const std::string& path);

// The stop has begun: makes sure the host ends within `seconds`, whatever its threads wait
// for (see stop_guard.cpp); the clean stop goes on meanwhile.
void GuardStop(int seconds);

// Real file systems on drive letters (kernel-host): clears what an earlier run left at the
// drive folders, then mounts each new drive's file system at <DrivesDir()>/X through the
// disk files (ntfs-3g; vfat on a loop device, or our own FAT file system), maps locking onto unmounting and
// forced dismounting onto detaching. Needs the disk files.
void StartDriveMounts();
// Unmounts what is still mounted and restores the raw file system.
void StopDriveMounts();
// The host is stopping. The repair tools that run for mounts end (their mounts fail) and no
// further one starts until the drive mounts start again. Every drive is ended at once, each
// on a thread of its own (StopDriveMounts waits for them), and unmounted in order: a drive
// nobody uses goes at once; one with files open or a working directory on it is tried again
// until `grace_seconds` after this call (one grace for all drives together), so that its
// owner may close his files, and only then forced. No drive's file system comes back after
// that, and each drive's folder is left covered by an empty read-only file system. The log
// says which drives were forced, and when.
void BeginDriveStop(int grace_seconds);

// Status texts for logs ("STATUS_ACCESS_DENIED" or the hex value).
std::string StatusName(NTSTATUS status);

} // namespace hv::kernel
