// The disk driver Marrowin: its device extensions, globals and routines. Written against
// the kernel of platform/kernel and loaded by the kernel host as the module marrowin.sys.
#pragma once

#include "driver/common.h"
#include "platform/kernel/kernel.h"
#include "volume/protocol.h"

#include <cstdint>

struct KeyData;

// Every allocation of the driver is non-paged pool with this tag ("ZIZO" in a pool dump).
constexpr ULONG MARROWIN_POOL_TAG = 0x4F5A495A;

// The kind that every device extension begins with.
enum : int32_t { DEVICE_KIND_VOLUME = 0, DEVICE_KIND_CONTROL = 1 };
constexpr uint32_t VOLUME_EXTENSION_MAGIC = 0xABFEACDE;

// Threads that start pieces of a long transfer beside a volume's worker.
constexpr int VOLUME_TRANSFER_HELPERS = 3;
// Slots of sectors read ahead of a sequential reader.
constexpr int VOLUME_AHEAD_SLOTS = 6;
// Requests served at once beside the one being served, and transfer buffers kept for them
// (as many as the disk file sends transfers at once).
constexpr int VOLUME_BESIDE_MOST = 16;
constexpr int VOLUME_KEPT_BUFFERS = 16;
// Writes acknowledged once copied and still being encrypted or on their way down to the
// container at once (see sectors.cpp): enough for a writer that waits for each write to keep
// the container's disk as busy as several writers would (a virtual disk writes 1 MiB requests
// faster two or three at a time than one by one), few enough that the helpers stay free for
// the rest between two such runs.
constexpr int VOLUME_WRITES_BEHIND = 3;

// The sectors of the volume (byte offsets, end excluded) that a request in flight reads or
// writes; anything but a sound transfer counts as a write of every sector.
struct VolumeRange {
    int64_t from;
    int64_t end;
    int32_t writing;
    int32_t used; // in the table of requests served beside
};

// Serialises the control requests that change which volumes exist (mount, dismount, the
// drive links) and what they answer about them.
extern KMUTEX g_ControlMutex;

struct ControlDeviceExtension {
    int32_t kind; // DEVICE_KIND_CONTROL
};

// The extension of a volume device (zeroed at creation), in the order of its fields. A field
// marked GUARDED_BY is touched only under that lock (clang checks it); the others say who
// touches them and how (atomically, or only the worker).
struct VolumeDeviceExtension {
    int32_t kind;   // DEVICE_KIND_VOLUME
    uint32_t magic; // VOLUME_EXTENSION_MAGIC
    int32_t driveNumber;
    int32_t dismounted; // set by a dismount while requests run: every access is atomic
    int32_t quit;
    PKTHREAD workerThread;
    KEVENT startedEvent;
    KSPIN_LOCK listLock;
    driver_common::IrpQueue requestList GUARDED_BY(listLock);
    KSEMAPHORE requestSemaphore;
    HANDLE containerHandle;
    PFILE_OBJECT containerFile;
    PDEVICE_OBJECT lowerDevice;
    KeyData* keyData;
    int64_t volumeSize;
    int64_t cylinders;
    uint32_t tracksPerCylinder;
    uint32_t sectorsPerTrack;
    uint32_t bytesPerSector;
    uint8_t partitionType;
    KEVENT volumeEvent;
    int32_t readOnly;
    int32_t removable;
    int32_t rawDevice;
    int32_t mountManager;
    WCHAR volumePath[MARROWIN_LISTED_PATH];
    int32_t mountTime;
    int64_t savedFileTimes[4];
    // Who mounted the volume: its dismount, properties and listing belong to that user
    // (root may act on every volume).
    uint32_t ownerUid;
    // The container's identity (the volume it lives on and its number there), so that one
    // container is never mounted twice under two spellings of its path.
    driver_common::ContainerIdentity containerIdentity;
    // Set by the worker as it ends: a request that passed the state gate a moment before the
    // dismount is failed instead of queued where nobody would serve it.
    int32_t queueClosed GUARDED_BY(listLock);
    // Set by whoever serves a request, the worker or (for a transfer that finds the volume
    // idle) the thread that brought it: one request at a time, in order (and the sectors it
    // touches, which grow as neighbouring writes join it). Transfers that touch no sectors of
    // a request in flight or waiting (or only reads, when they read) are served beside it on
    // the threads that brought them (see sectors.cpp).
    int32_t serving GUARDED_BY(listLock);
    // The request being served is a read; the requests served beside it and their sectors.
    int32_t servingRead GUARDED_BY(listLock);
    VolumeRange servingRange GUARDED_BY(listLock);
    int32_t requestsBeside GUARDED_BY(listLock);
    hv::GuardedArray<VolumeRange, VOLUME_BESIDE_MOST> beside GUARDED_BY(listLock);
    // Transfers sent down and not yet back through the completion routine, which uses the
    // keys: the worker frees them only when this is 0.
    LONG transfersInFlight;
    // Helpers of the worker. A long transfer is cut into pieces that they start beside the
    // worker, so that the container has several requests to work on and the sectors are
    // encrypted on several cores; the worker still serves one request at a time and starts
    // the next only when every piece of the last one has been started, so a write and a later
    // read of the same sectors keep their order. Made at the first long transfer, ended by
    // the worker before the keys go.
    PKTHREAD helperThreads[VOLUME_TRANSFER_HELPERS];
    int32_t helperCount;
    int32_t helpersTried;
    int32_t helpersQuit;
    // How long the volume's cipher takes per KiB, measured when the helpers start: a write
    // is cut into pieces only as far as its encryption outweighs the hand-offs.
    uint32_t encryptNanosPerKiB;
    KEVENT piecesStarted; // set by whoever starts the last piece of the worker's transfer
    driver_common::InterlockedList pieceList;
    KSEMAPHORE pieceSemaphore;
    // Transfer buffers kept from one transfer to the next (they only ever hold sectors as
    // the container holds them): a fresh megabyte per request, wiped at its release, cost
    // more than the copy of the data itself. Each is busy while a transfer owns it, and only
    // its owner touches it.
    uint8_t* keptBuffer[VOLUME_KEPT_BUFFERS];
    SIZE_T keptBufferSize[VOLUME_KEPT_BUFFERS];
    LONG keptBufferBusy[VOLUME_KEPT_BUFFERS];
    // Read ahead: after two long reads in a row the worker has helpers read the sectors that
    // follow into a ring of 1 MiB slots and decrypt them there (on as many cores as there
    // are helpers) while the caller takes the last ones; a read that finds its sectors in a
    // slot, or in neighbouring ones, has the free slots read further on before it copies
    // them out, so the container always has reads to work on. A write drops them all first;
    // the slots are wiped when the helpers end. The worker's (whoever serves), but for each
    // slot's state and length, which the helper sets, what readers beside the worker take of
    // it, and its pins: a slot is read for other sectors only under listLock, only when
    // nobody copies from it and only where no write beside is. Requests beside look the slots
    // up under listLock (a write goes beside only where no slot is).
    struct AheadSlot* ahead[VOLUME_AHEAD_SLOTS];
    int64_t aheadNext;   // in the container: where the next slot to be read would start
    int64_t lastReadEnd; // in the container
    // Writes behind: as a disk with a write cache does, a write may be acknowledged once its
    // sectors are copied into a kept buffer, and be encrypted and go down to the container
    // on a helper (an encryption that fails there fails like a write down); its
    // sectors stay taken in the table of requests beside until it is back, so nothing
    // touching them overtakes it, and a flush (which waits for every request beside) makes
    // it durable. Only where the container cannot answer "disk full" (a raw device, or a
    // file whose space is all allocated), so that no write loses that answer. Set at mount.
    int32_t writeBehindAllowed;
    int32_t writesBehind GUARDED_BY(listLock); // how many are on their way down
    int32_t helpersReady; // set (atomically) once the helpers run
    // The first failure of a write behind (atomic): every later flush answers it, as
    // something acknowledged did not reach the container.
    LONG writeBehindFailure;
    // A dismount or a mount's drive link is under way without the control mutex (another
    // dismount answers "in use"; another mount of the container is refused).
    int32_t dismounting GUARDED_BY(g_ControlMutex);
    int32_t linking GUARDED_BY(g_ControlMutex);
};

// The volume extension of a device of this driver; null for the control device (whose
// extension is its kind alone, so nothing past the kind is read before the kind says
// "volume").
VolumeDeviceExtension* VolumeExtensionOf(PDEVICE_OBJECT device);
// A volume device is live while it is a volume device that is not being dismounted.
bool IsLiveVolumeDevice(PDEVICE_OBJECT device);

// Root (0) may act on every volume; anybody else on his own.
inline bool MayActOn(uint32_t requestor, const VolumeDeviceExtension* extension) {
    return requestor == 0 || extension->ownerUid == requestor;
}

// ---- globals -------------------------------------------------------------------------------
extern PDRIVER_OBJECT g_DriverObject;
extern PDEVICE_OBJECT g_ControlDevice;

// Bounds of the driver's waits and of its password cache, in 100-nanosecond units.
struct DriverLimits {
    // How long a control request waits for a volume's worker (to open its container, or to
    // end at a dismount) before it leaves the worker behind: the control mutex is never
    // held for longer than this on a worker's account.
    int64_t workerWait;
    // A user's cached passwords go after this long without use.
    int64_t cacheIdle;
};
extern DriverLimits g_Limits;

// What the current thread is doing for the driver: the volume whose queue it serves (a
// request to that device from this thread would wait for itself), and whether it is
// opening a container (no device of this driver may be opened then: a volume is never
// stacked on one of ours).
extern thread_local PDEVICE_OBJECT t_WorkerDevice;
extern thread_local bool t_OpeningContainer;

// ---- entry, dispatch and control requests ----------------------------------------------------
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS CreateControlDevice(PDRIVER_OBJECT driver);
NTSTATUS DispatchRequest(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS HandleDeviceControl(PDEVICE_OBJECT device, void* extension, PIRP irp);
NTSTATUS CompleteRequest(PDEVICE_OBJECT device, PIRP irp, NTSTATUS status, ULONG_PTR information);
void DriverUnload(PDRIVER_OBJECT driver);
void AcquireControlMutex() ACQUIRE(g_ControlMutex);
void ReleaseControlMutex() RELEASE(g_ControlMutex);

// Holds the control mutex for the scope it lives in.
class SCOPED_CAPABILITY ControlMutexGuard {
public:
    ControlMutexGuard() ACQUIRE(g_ControlMutex) { AcquireControlMutex(); }
    ~ControlMutexGuard() RELEASE() { ReleaseControlMutex(); }
    ControlMutexGuard(const ControlMutexGuard&) = delete;
    ControlMutexGuard& operator=(const ControlMutexGuard&) = delete;
};

using driver_common::RequestorUid;

// ---- password cache ----------------------------------------------------------------------------
// Each user has a cache of four passwords of their own; a password cached by one user is
// never tried for another.
NTSTATUS InitializePasswordCache();
void ReleasePasswordCache();
// Tries the password (or, when it is empty, the owner's cached passwords) on the headers
// and, when asked and successful, caches it for the owner. 0, 2, 3 or 17 as the header
// reader answers.
int DecryptHeaderWithCache(uint32_t owner, int cache, const uint8_t* normalHeader,
                           const uint8_t* hiddenHeader, const char* password, int passwordLength,
                           KeyData** keyData);
// Empties the owner's cache; for root (0), every cache.
void WipePasswordCache(uint32_t owner);
// True while the owner has no cached password.
bool PasswordCacheEmptyFor(uint32_t owner);

// ---- volumes, dismounting and links -----------------------------------------------------------------
using driver_common::START_ABANDONED;
using driver_common::START_REPORTED;
using driver_common::START_WAITING;

// The start block of a volume's worker: lives while the mount waits for it. A mount that
// stops waiting leaves the block to the worker, so the worker works on its own copy of the
// request (the caller's record goes with the answer), wiped with the block.
using driver_common::MountFailed;
using driver_common::MountOutcome;
inline MountOutcome MountOpened() { return driver_common::MountAnswered(MOUNT_RESULT_SUCCESS); }
// A mount refused for want of memory fails as a request too.
inline MountOutcome MountRefused(int32_t result) {
    return {result == MOUNT_RESULT_OUT_OF_MEMORY ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS, result};
}

struct VolumeThreadStartBlock {
    PDEVICE_OBJECT device; // referenced for the worker until it ends
    MountOutcome outcome;
    WCHAR fullPath[MARROWIN_MAX_PATH];
    int32_t rawDevice;
    VolumeMountRequest request;
    HV_REQUESTOR requestor; // the container is opened as the user who asked for the mount
    LONG state;             // START_WAITING until the worker reports or the mount stops waiting
};

// The full path a mount opens: a "\Device" path unchanged (a raw device), any other after
// "\??\". False when the request's path cannot be opened (no end, or too long).
bool BuildContainerPath(const VolumeMountRequest* request, WCHAR* fullPath, int32_t* rawDevice);
// STATUS_ACCESS_DENIED when the path leads to a device of this driver or to a device stacked
// on one (or when the caller may not open it), else STATUS_SUCCESS; runs as the caller,
// before anything of the mount is made.
NTSTATUS CheckMountTarget(const VolumeMountRequest* request);
// True when `device`, a device above it or the file system mounted on it belongs to this driver.
bool ReachesThisDriver(PDEVICE_OBJECT device);
// The mount of a volume (under the control mutex, which it lets go while the worker opens
// the container and while the drive link is made); the caller answers the request from the
// outcome. With `repairFileSystem`, the drive's file system is mended by its repair tool
// before it is mounted (the volume's own device only).
MountOutcome MountVolumeIoctl(PDEVICE_OBJECT controlDevice, PIRP irp, bool repairFileSystem = false)
    REQUIRES(g_ControlMutex);
NTSTATUS CreateVolumeDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT* device, const VolumeMountRequest* request);
MountOutcome StartVolumeThread(PDEVICE_OBJECT device, VolumeDeviceExtension* extension,
                               const VolumeMountRequest* request, const HV_REQUESTOR& requestor);
void VolumeWorkerThread(void* startBlock);
MountOutcome OpenVolumeContainer(PDEVICE_OBJECT device, VolumeDeviceExtension* extension,
                                 const VolumeMountRequest* request, const WCHAR* fullPath, int rawDevice);
void CloseVolumeContainer(VolumeDeviceExtension* extension);
void ReleaseVolumeKeys(PDEVICE_OBJECT device, VolumeDeviceExtension* extension);
void StopVolumeThread(PDEVICE_OBJECT device, VolumeDeviceExtension* extension);
NTSTATUS SendVolumeIoctl(PDEVICE_OBJECT device, VolumeDeviceExtension* extension, ULONG code, void* output,
                         ULONG outputLength);

// The sector path (from the worker) and the disk requests of a volume device.
NTSTATUS TransferSectors(PDEVICE_OBJECT device, VolumeDeviceExtension* extension, PIRP irp);
// A device request of a raw-device container handed down whole.
NTSTATUS ForwardToDevice(PDEVICE_OBJECT device, VolumeDeviceExtension* extension, UCHAR kind, PIRP irp);
struct TransferPiece;
// `piece`: the part of a transfer that the new request carries (its length and offset);
// none for a request sent down whole (a flush).
NTSTATUS ForwardToFile(PDEVICE_OBJECT device, VolumeDeviceExtension* extension, void* buffer,
                       ULONG requestFlags, UCHAR kind, PIRP irp, TransferPiece* piece = nullptr);
NTSTATUS TransferCompletion(PDEVICE_OBJECT device, PIRP irp, void* context);
NTSTATUS HandleVolumeDeviceControl(PDEVICE_OBJECT device, VolumeDeviceExtension* extension, PIRP irp);
// The next queued request, taken for serving (and `serving` set); none while another is
// being served or the queue is empty.
PIRP TakeQueuedRequest(VolumeDeviceExtension* extension);
// Ends the serving of a request; with `wakeWorker`, a request queued meanwhile is handed to
// the worker.
void EndServing(VolumeDeviceExtension* extension, bool wakeWorker);
// From the worker once no transfer is in flight: ends the helpers and lets the kept
// transfer buffers go.
void StopTransferHelpers(VolumeDeviceExtension* extension);

// Names of a drive: "\Device\MarrowinVolumeX" and "\DosDevices\X:".
void FormatVolumeDeviceName(WCHAR* out, size_t capacity, int driveNumber);
void FormatDosDriveName(WCHAR* out, size_t capacity, int driveNumber);
// STATUS_SUCCESS also when the link is there already pointing to the volume (the mount
// manager made it); STATUS_OBJECT_NAME_COLLISION when the letter is taken otherwise.
NTSTATUS CreateDriveLink(int driveNumber);
void DeleteDriveLink(int driveNumber);
// Whose volume a drive letter's link leads to, for link resolution (-1: none).
void SetDriveOwner(int driveNumber, int64_t uid);
// False when `target` names the volume device of a drive that is not the requestor's.
bool MayResolveTarget(uint32_t requestor, const WCHAR* target);
NTSTATUS RegisterWithMountManager(const VolumeMountRequest* request);
NTSTATUS UnregisterFromMountManager(int driveNumber);
NTSTATUS SendDeviceIoctlByName(const WCHAR* deviceName, ULONG code, void* input, ULONG inputLength,
                               void* output, ULONG outputLength);
NTSTATUS OpenDriveVolume(VolumeDeviceExtension* extension, HANDLE* handle, PFILE_OBJECT* file);
void CloseDriveVolume(HANDLE handle, PFILE_OBJECT file);
using driver_common::SendFsControl;
// Lets the control mutex go while it waits for the volume's worker.
int DismountVolumeDevice(PDEVICE_OBJECT device, int force) REQUIRES(g_ControlMutex);
// What a dismount finds: a live volume, or one whose mount is still making its drive link.
bool IsDismountableVolumeDevice(PDEVICE_OBJECT device) REQUIRES(g_ControlMutex);
// Dismounts the volume of `device`; a mount of it still under way is ended (its repair
// among it) and waited for. Lets the control mutex go meanwhile.
int DismountDrive(PDEVICE_OBJECT device, int force) REQUIRES(g_ControlMutex);
int DismountAllVolumes(PDEVICE_OBJECT device, int force, uint32_t requestor) EXCLUDES(g_ControlMutex);
// Returns once no dismount is waiting for its worker (the unload, before deleting devices).
void WaitForDismountsWaiting() EXCLUDES(g_ControlMutex);
PDEVICE_OBJECT DeleteDriverDevice(PDEVICE_OBJECT device, void* extension);
// Stops a volume device's worker thread (which frees its keys and closes its container)
// before the device is deleted.
void StopVolumeDevice(PDEVICE_OBJECT device, VolumeDeviceExtension* extension);
NTSTATUS QuerySymbolicLinkTarget(const WCHAR* linkName, WCHAR* target, ULONG targetCapacity);
// What a volume device does with a request that passed the control device's dispatch
// (state gate, queue to the worker).
NTSTATUS DispatchVolumeRequest(PDEVICE_OBJECT device, VolumeDeviceExtension* extension, PIRP irp);
