// Volume devices: the mount, the worker thread that owns a volume, and the opening and
// closing of its container (a file or an allow-listed raw device).
#include "driver/driver.h"
#include "volume/crypto.h"
#include "volume/locked_buffer.h"

namespace {

constexpr int kHeaderSize = 512;
constexpr int64_t kSmallestContainer = 19456;
constexpr int64_t kHiddenHeaderFromEnd = 1536;
// A hidden volume lies between the normal header at the start and its own header's area at
// the end (kHiddenHeaderFromEnd): these bytes of a container are never a hidden volume's.
constexpr int64_t kHeadersAroundHiddenVolume = kHeaderSize + kHiddenHeaderFromEnd;
static_assert(kHeadersAroundHiddenVolume == 2048);
using driver_common::WideLength;

// The listed path: cut to 60 characters and "..." when it has 64 or more.
void StoreVolumePath(VolumeDeviceExtension* extension, const WCHAR* fullPath) {
    const size_t n = WideLength(fullPath, MARROWIN_MAX_PATH);
    memset(extension->volumePath, 0, sizeof extension->volumePath);
    if (n < MARROWIN_LISTED_PATH) {
        memcpy(extension->volumePath, fullPath, n * sizeof(WCHAR));
        return;
    }
    memcpy(extension->volumePath, fullPath, 60 * sizeof(WCHAR));
    extension->volumePath[60] = u'.';
    extension->volumePath[61] = u'.';
    extension->volumePath[62] = u'.';
}

void PutBackFileTimes(VolumeDeviceExtension* extension) {
    if (!extension->containerHandle || extension->rawDevice) return;
    IO_STATUS_BLOCK iosb;
    FILE_BASIC_INFORMATION info{};
    if (!NT_SUCCESS(ZwQueryInformationFile(extension->containerHandle, &iosb, &info, sizeof info,
                                           FileBasicInformation)))
        return;
    info.CreationTime.QuadPart = extension->savedFileTimes[0];
    info.LastAccessTime.QuadPart = extension->savedFileTimes[1];
    info.LastWriteTime.QuadPart = extension->savedFileTimes[2];
    info.ChangeTime.QuadPart = extension->savedFileTimes[3];
    ZwSetInformationFile(extension->containerHandle, &iosb, &info, sizeof info, FileBasicInformation);
}

// Reads `length` bytes at `offset` of the open container, synchronously.
NTSTATUS ReadContainer(VolumeDeviceExtension* extension, uint8_t* buffer, ULONG length, int64_t offset) {
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    at.QuadPart = offset;
    const NTSTATUS status = ZwReadFile(extension->containerHandle, nullptr, nullptr, nullptr, &iosb, buffer,
                                       length, &at, nullptr);
    if (!NT_SUCCESS(status)) return status;
    return iosb.Information < length ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

// Another live volume already holds this container.
bool ContainerAlreadyMounted(PDEVICE_OBJECT self, const VolumeDeviceExtension* extension)
    REQUIRES(g_ControlMutex) {
    for (PDEVICE_OBJECT d = g_DriverObject->DeviceObject; d; d = d->NextDevice) {
        auto* other = VolumeExtensionOf(d);
        if (d == self || !other || !(IsLiveVolumeDevice(d) || other->linking)) continue;
        if (other->keyData && driver_common::SameContainer(other->containerIdentity, extension->containerIdentity))
            return true;
    }
    return false;
}

// The device to which transfers go, referenced for as long as the volume keeps it.
void KeepLowerDevice(VolumeDeviceExtension* extension, PDEVICE_OBJECT lower) {
    if (lower) ObReferenceObject(lower);
    if (extension->lowerDevice) ObDereferenceObject(extension->lowerDevice);
    extension->lowerDevice = lower;
}

void FreeStartBlock(VolumeThreadStartBlock* block) {
    explicit_bzero(block, sizeof *block); // the request's copy holds the password
    ExFreePoolWithTag(block, MARROWIN_POOL_TAG);
}

// The worker's last act: after the device's reference goes, nothing of it may be touched.
[[noreturn]] void EndWorker(PDEVICE_OBJECT device) {
    t_WorkerDevice = nullptr;
    ObDereferenceObject(device);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Everything on the request list, in order (until another thread serves one: it hands the
// rest back when it is done).
void ServeQueuedRequests(PDEVICE_OBJECT device, VolumeDeviceExtension* extension) {
    while (PIRP irp = TakeQueuedRequest(extension)) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        switch (sp->MajorFunction) {
        case IRP_MJ_READ:
        case IRP_MJ_WRITE:
            TransferSectors(device, extension, irp);
            break;
        case IRP_MJ_FLUSH_BUFFERS:
            // The writes before it are acknowledged: the container (a file or a device, whose
            // own cache this empties) makes them durable.
            ForwardToFile(device, extension, nullptr, irp->Flags, IRP_MJ_FLUSH_BUFFERS, irp);
            break;
        case IRP_MJ_DEVICE_CONTROL:
            if (extension->rawDevice && sp->Parameters.DeviceIoControl.IoControlCode == 0x74800)
                ForwardToDevice(device, extension, IRP_MJ_DEVICE_CONTROL, irp);
            else
                HandleVolumeDeviceControl(device, extension, irp);
            break;
        default:
            CompleteRequest(device, irp, STATUS_DRIVER_INTERNAL_ERROR, 0);
            break;
        }
        EndServing(extension, false);
    }
}

// Whether a caller's thread is still serving a transfer, or a transfer it sent beside is still
// below. Both counts change under the list lock, so they are read under it.
bool StillServedByCallers(VolumeDeviceExtension* extension) {
    KIRQL irql;
    KeAcquireSpinLock(&extension->listLock, &irql);
    const bool busy = extension->serving != 0 || extension->requestsBeside != 0;
    KeReleaseSpinLock(&extension->listLock, irql);
    return busy;
}

// Closes the queue, serves what came in since the last pass (every request that was queued
// is answered), waits for the transfers still below, then lets the keys and the container go.
void FinishVolume(PDEVICE_OBJECT device, VolumeDeviceExtension* extension) {
    KIRQL irql;
    KeAcquireSpinLock(&extension->listLock, &irql);
    extension->queueClosed = 1;
    KeReleaseSpinLock(&extension->listLock, irql);
    LARGE_INTEGER pause;
    pause.QuadPart = -10000; // 1 ms
    // Transfers served by the threads that brought them (none starts once the queue is closed).
    while (StillServedByCallers(extension)) KeDelayExecutionThread(KernelMode, FALSE, &pause);
    ServeQueuedRequests(device, extension);
    while (__atomic_load_n(&extension->transfersInFlight, __ATOMIC_ACQUIRE) > 0)
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    StopTransferHelpers(extension);
    ReleaseVolumeKeys(device, extension);
}

// Whether the letter's last volume is still being dismounted: its drive, link and record are
// gone (the letter shows free) while the dismount waits for the volume's worker, and its
// device keeps the letter's device name until then.
bool LetterBeingCleared(int driveNumber) REQUIRES(g_ControlMutex) {
    for (PDEVICE_OBJECT d = g_DriverObject->DeviceObject; d; d = d->NextDevice) {
        const VolumeDeviceExtension* extension = VolumeExtensionOf(d);
        if (extension && extension->driveNumber == driveNumber && extension->dismounting) return true;
    }
    return false;
}

// Waits, without the control mutex, until such a dismount has ended; at most a little longer
// than a dismount waits for its worker, then the mount goes on (and finds the letter taken).
void WaitWhileLetterIsCleared(int driveNumber) REQUIRES(g_ControlMutex) {
    LARGE_INTEGER pause;
    pause.QuadPart = -20 * 10000; // 20 ms
    for (int round = 0; round < 1500 && LetterBeingCleared(driveNumber); ++round) {
        ReleaseControlMutex();
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
        AcquireControlMutex();
    }
}

} // namespace

bool BuildContainerPath(const VolumeMountRequest* request, WCHAR* fullPath, int32_t* rawDevice) {
    return driver_common::BuildContainerPath(reinterpret_cast<const WCHAR*>(request->wszVolume), MARROWIN_MAX_PATH,
                                             fullPath, MARROWIN_MAX_PATH, rawDevice);
}

bool ReachesThisDriver(PDEVICE_OBJECT device) {
    for (PDEVICE_OBJECT d = device; d; d = d->AttachedDevice)
        if (d->DriverObject == g_DriverObject) return true;
    return false;
}

NTSTATUS CheckMountTarget(const VolumeMountRequest* request) {
    WCHAR fullPath[MARROWIN_MAX_PATH];
    int32_t raw = 0;
    if (request->nDosDriveNo < 0 || request->nDosDriveNo > 25 || !BuildContainerPath(request, fullPath, &raw))
        return STATUS_SUCCESS; // the mount itself answers these
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, fullPath);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT top = nullptr;
    const NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &top);
    if (status == STATUS_ACCESS_DENIED) return status;
    if (!NT_SUCCESS(status))
        return STATUS_SUCCESS; // a file of the system, or nothing: the worker's open answers
    const bool ours = ReachesThisDriver(file->DeviceObject) || ReachesThisDriver(top);
    ObDereferenceObject(file);
    return ours ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
}

MountOutcome MountVolumeIoctl(PDEVICE_OBJECT controlDevice, PIRP irp, bool repairFileSystem) {
    auto* request = static_cast<VolumeMountRequest*>(irp->AssociatedIrp.SystemBuffer);
    if (request->nDosDriveNo < 0 || request->nDosDriveNo > 25) return MountRefused(MOUNT_RESULT_BAD_DRIVE);
    WCHAR fullPath[MARROWIN_MAX_PATH];
    int32_t raw = 0;
    if (!BuildContainerPath(request, fullPath, &raw)) return MountFailed(STATUS_OBJECT_NAME_INVALID);
    WaitWhileLetterIsCleared(request->nDosDriveNo);
    HV_REQUESTOR requestor;
    HvQueryRequestor(irp, &requestor);
    // Workers of earlier mounts whose containers never answered hold threads: only so many
    // of each user's, and of all.
    if (!driver_common::ReapWorkersLeftBehind(requestor.Valid ? requestor.UserId : 0))
        return MountFailed(STATUS_INSUFFICIENT_RESOURCES);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = CreateVolumeDevice(controlDevice->DriverObject, &device, request);
    if (!NT_SUCCESS(status)) return MountFailed(status);
    auto* extension = static_cast<VolumeDeviceExtension*>(device->DeviceExtension);
    extension->ownerUid = requestor.Valid ? requestor.UserId : 0;
    // A user other than root mounts only so many volumes at once, on all the host's drivers
    // together: each holds threads and locked memory (read-ahead slots, transfer buffers) of
    // the host, and a drive letter. Beyond it: "too many volumes mounted" (not enough quota).
    status = HvChargeVolume(device, extension->ownerUid);
    if (!NT_SUCCESS(status)) {
        DeleteDriverDevice(device, extension);
        return MountFailed(status);
    }

    // Opening the container and trying the password on its headers (a key derivation for
    // each one tried) takes long: other requests, other users' among them, are not held
    // behind it. Meanwhile the device is not live (nothing lists, dismounts or counts it as
    // a volume) and its name keeps the letter from a second mount.
    ReleaseControlMutex();
    const MountOutcome outcome = StartVolumeThread(device, extension, request, requestor);
    AcquireControlMutex();
    if (!outcome.Succeeded()) {
        DeleteDriverDevice(device, extension); // a worker left behind keeps the device's memory
        return outcome;
    }
    // One container is mounted once, whatever the spelling of its path (looked at here,
    // under the mutex, where no other mount can be half done: one whose link is being made
    // counts).
    if (extension->containerIdentity.known && ContainerAlreadyMounted(device, extension)) {
        DeleteDriverDevice(device, extension);
        return MountFailed(STATUS_SHARING_VIOLATION);
    }
    if (extension->readOnly) device->Characteristics |= FILE_READ_ONLY_DEVICE;
    // The drive link brings the drive's file system up, which reads the volume and waits for
    // its file-system program (or a repair of it): not under the mutex. The device is still
    // nobody's volume meanwhile (nothing lists it), and its name keeps the letter; only its
    // owner's dismount ends the mount (DismountDrive).
    extension->linking = 1;
    extension->mountManager = request->bMountManager ? 1 : 0;
    SetDriveOwner(request->nDosDriveNo, extension->ownerUid);
    if (repairFileSystem) HvRepairFileSystemAtLink(device);
    ReleaseControlMutex();
    if (extension->mountManager) RegisterWithMountManager(request);
    status = CreateDriveLink(request->nDosDriveNo);
    if (!NT_SUCCESS(status)) {
        // The letter belongs to something else (a real file system holds it), or the drive's
        // file system did not come up (a container that stopped answering holds the worker:
        // its end is waited for, bounded, here, still without the mutex).
        if (extension->mountManager) UnregisterFromMountManager(request->nDosDriveNo);
        SetDriveOwner(request->nDosDriveNo, -1);
        driver_common::MarkDismounted(device, &extension->dismounted);
        StopVolumeDevice(device, extension);
    }
    AcquireControlMutex();
    extension->linking = 0;
    if (!NT_SUCCESS(status)) {
        DeleteDriverDevice(device, extension);
        return MountFailed(status);
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return MountOpened();
}

NTSTATUS CreateVolumeDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT* out, const VolumeMountRequest* request) {
    WCHAR nameText[40];
    FormatVolumeDeviceName(nameText, 40, request->nDosDriveNo);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, nameText);
    ULONG characteristics = 0;
    if (request->bMountReadOnly) characteristics |= FILE_READ_ONLY_DEVICE;
    if (request->bMountRemovable) characteristics |= FILE_REMOVABLE_MEDIA;
    PDEVICE_OBJECT device = nullptr;
    const NTSTATUS status = IoCreateDevice(driver, sizeof(VolumeDeviceExtension), &name, FILE_DEVICE_DISK,
                                           characteristics, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    device->Flags |= DO_DIRECT_IO;
    device->AlignmentRequirement = FILE_WORD_ALIGNMENT;
    auto* extension = static_cast<VolumeDeviceExtension*>(device->DeviceExtension);
    memset(extension, 0, sizeof *extension);
    extension->kind = DEVICE_KIND_VOLUME;
    extension->magic = VOLUME_EXTENSION_MAGIC;
    extension->driveNumber = request->nDosDriveNo;
    extension->removable = request->bMountRemovable ? 1 : 0;
    KeInitializeEvent(&extension->startedEvent, SynchronizationEvent, FALSE);
    KeInitializeSemaphore(&extension->requestSemaphore, 0, 0x7FFFFFFF);
    KeInitializeSpinLock(&extension->listLock);
    // Nobody reaches the device yet; the queue is made under its lock all the same, as it is
    // touched everywhere else.
    KIRQL irql;
    KeAcquireSpinLock(&extension->listLock, &irql);
    extension->requestList.Initialize();
    KeReleaseSpinLock(&extension->listLock, irql);
    KeInitializeSemaphore(&extension->pieceSemaphore, 0, 0x7FFFFFFF);
    extension->pieceList.Initialize();
    KeInitializeEvent(&extension->piecesStarted, SynchronizationEvent, FALSE);
    *out = device;
    return STATUS_SUCCESS;
}

MountOutcome StartVolumeThread(PDEVICE_OBJECT device, VolumeDeviceExtension* extension,
                               const VolumeMountRequest* request, const HV_REQUESTOR& requestor) {
    auto* block = static_cast<VolumeThreadStartBlock*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(VolumeThreadStartBlock), MARROWIN_POOL_TAG));
    if (!block) return MountFailed(STATUS_INSUFFICIENT_RESOURCES);
    memset(block, 0, sizeof *block);
    if (!BuildContainerPath(request, block->fullPath, &block->rawDevice)) {
        FreeStartBlock(block);
        return MountFailed(STATUS_OBJECT_NAME_INVALID);
    }
    block->device = device;
    memcpy(&block->request, request, sizeof *request);
    block->requestor = requestor;
    block->state = START_WAITING;
    extension->quit = 0;
    ObReferenceObject(device); // the worker's, until its last act
    const NTSTATUS status = driver_common::StartWorker(VolumeWorkerThread, block, &extension->workerThread,
                                                          extension->ownerUid);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(device);
        FreeStartBlock(block);
        return MountFailed(status);
    }
    // The wait is bounded: the mount's caller waits for its answer. A container that has
    // not opened by then is left to the worker, which undoes it and frees the block itself.
    if (!driver_common::WaitUntilStarted(&extension->startedEvent, &block->state, &extension->workerThread,
                                         extension->ownerUid, g_Limits.workerWait))
        return MountFailed(STATUS_IO_TIMEOUT);
    const MountOutcome outcome = block->outcome;
    // The worker has ended (or is ending): wait for it, so nothing of it outlives the device.
    if (!outcome.Succeeded())
        driver_common::WaitForWorkerEnd(&extension->workerThread, extension->ownerUid, g_Limits.workerWait);
    FreeStartBlock(block);
    return outcome;
}

void VolumeWorkerThread(void* context) {
    auto* block = static_cast<VolumeThreadStartBlock*>(context);
    PDEVICE_OBJECT device = block->device;
    auto* extension = static_cast<VolumeDeviceExtension*>(device->DeviceExtension);
    t_WorkerDevice = device;
    KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);

    // The container is opened as the user who asked: nothing is mounted for someone who
    // could not open it. No device of this driver opens meanwhile.
    HvImpersonateRequestor(&block->requestor);
    t_OpeningContainer = true;
    block->outcome = OpenVolumeContainer(device, extension, &block->request, block->fullPath, block->rawDevice);
    t_OpeningContainer = false;
    HvRevertToSelf();
    // The password went through this thread's stack (the header's key derivation); the
    // worker lives as long as the volume.
    HvWipeThreadTraces();
    const bool opened = block->outcome.Succeeded();
    if (!opened) {
        // The device goes before it is ever used.
        KIRQL irql;
        KeAcquireSpinLock(&extension->listLock, &irql);
        extension->queueClosed = 1;
        KeReleaseSpinLock(&extension->listLock, irql);
    }
    if (!driver_common::ReportStarted(&block->state, &extension->startedEvent)) {
        // The mount stopped waiting and took the device away: undo and end.
        if (opened) FinishVolume(device, extension);
        FreeStartBlock(block);
        EndWorker(device);
    }
    // From here the block is the mount's again.
    if (!opened) EndWorker(device);

    LARGE_INTEGER timeout;
    timeout.QuadPart = -10000000;
    for (;;) {
        if (KeWaitForSingleObject(&extension->requestSemaphore, Executive, KernelMode, FALSE, &timeout) ==
            STATUS_TIMEOUT)
            continue;
        ServeQueuedRequests(device, extension);
        if (__atomic_load_n(&extension->quit, __ATOMIC_ACQUIRE)) {
            FinishVolume(device, extension);
            EndWorker(device);
        }
    }
}

namespace {
// The size of the device under a raw-device container: its partition's length, or where it
// has no partition record, what its geometry spans.
NTSTATUS QueryDeviceSize(PDEVICE_OBJECT device, VolumeDeviceExtension* extension, int64_t* size) {
    PARTITION_INFORMATION partition{};
    if (NT_SUCCESS(SendVolumeIoctl(device, extension, IOCTL_DISK_GET_PARTITION_INFO, &partition, sizeof partition))) {
        *size = partition.PartitionLength;
        return STATUS_SUCCESS;
    }
    DISK_GEOMETRY geometry{};
    const NTSTATUS status =
        SendVolumeIoctl(device, extension, IOCTL_DISK_GET_DRIVE_GEOMETRY, &geometry, sizeof geometry);
    if (!NT_SUCCESS(status)) return status;
    *size = geometry.Cylinders * geometry.TracksPerCylinder * geometry.SectorsPerTrack * geometry.BytesPerSector;
    return STATUS_SUCCESS;
}

// Opens the container for reading and writing, or for reading only when the mount asks so or
// writing is refused; the handle lands in the extension. Not written through: a write
// through each request would make every write wait for the disk's cache flush.
NTSTATUS OpenContainerHandle(VolumeDeviceExtension* extension, const VolumeMountRequest* request,
                             const WCHAR* fullPath) {
    driver_common::ContainerOpenOptions options;
    options.readOnly = request->bMountReadOnly != 0;
    options.exclusive = request->bExclusiveAccess != 0;
    options.readOnlyWhenRefused = true;
    return driver_common::OpenContainer(fullPath, options, &extension->containerHandle, &extension->readOnly);
}

// Where a hidden volume of the size its header gives lies in the container: false when it
// would not fit between the normal volume's header and the hidden volume's own.
bool PlaceHiddenVolume(KeyData* key, int64_t containerSize, VolumeDeviceExtension* extension) {
    const int64_t hiddenSize = static_cast<int64_t>(key->hiddenVolumeSize);
    const int64_t offset = containerSize - hiddenSize - kHiddenHeaderFromEnd;
    if (hiddenSize <= 0 || hiddenSize > containerSize - kHeadersAroundHiddenVolume || offset % 512 != 0)
        return false;
    key->hiddenVolumeOffset = static_cast<uint64_t>(offset);
    extension->volumeSize = hiddenSize;
    return true;
}

// Lets go of what the extension holds of its container (its handle, its file object, the
// device below) and of the volume's keys.
void DropContainer(VolumeDeviceExtension* extension) {
    if (extension->containerHandle) ZwClose(extension->containerHandle);
    extension->containerHandle = nullptr;
    if (extension->containerFile) ObDereferenceObject(extension->containerFile);
    extension->containerFile = nullptr;
    KeepLowerDevice(extension, nullptr);
    if (extension->keyData) FreeKeyData(extension->keyData);
    extension->keyData = nullptr;
}

// Until a mount keeps its volume, whatever the extension holds of the container goes again
// when the opening ends, with a file's times put back once they were read.
class ContainerUndo {
public:
    explicit ContainerUndo(VolumeDeviceExtension* extension) : m_extension(extension) {}
    ~ContainerUndo() {
        if (!m_extension) return;
        if (m_timesRead) PutBackFileTimes(m_extension);
        DropContainer(m_extension);
    }
    ContainerUndo(const ContainerUndo&) = delete;
    ContainerUndo& operator=(const ContainerUndo&) = delete;
    void TimesRead() { m_timesRead = true; }
    void Keep() { m_extension = nullptr; }

private:
    VolumeDeviceExtension* m_extension;
    bool m_timesRead = false;
};

// A raw-device container: the device below and its size, looked up by name. Never a volume on
// one of ours: its requests would come back to this driver.
NTSTATUS LookUpRawDevice(PDEVICE_OBJECT device, VolumeDeviceExtension* extension, const WCHAR* fullPath,
                         int64_t* containerSize) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, fullPath);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &lower);
    if (!NT_SUCCESS(status)) return status;
    if (ReachesThisDriver(file->DeviceObject) || ReachesThisDriver(lower)) {
        ObDereferenceObject(file);
        return STATUS_ACCESS_DENIED;
    }
    KeepLowerDevice(extension, lower);
    device->StackSize = static_cast<CHAR>(lower->StackSize + 1);
    extension->containerFile = file;
    status = QueryDeviceSize(device, extension, containerSize);
    if (!NT_SUCCESS(status)) return status;
    // The lookup's file object goes; the container's own open holds the device.
    ObDereferenceObject(file);
    extension->containerFile = nullptr;
    return STATUS_SUCCESS;
}

// A file container: its times (put back when the volume goes), its size, and whether its
// writes may be acknowledged before they are down. A compressed file is no container.
MountOutcome MeasureContainerFile(VolumeDeviceExtension* extension, ContainerUndo* undo, int64_t* containerSize) {
    IO_STATUS_BLOCK iosb{};
    FILE_BASIC_INFORMATION basic{};
    NTSTATUS status =
        ZwQueryInformationFile(extension->containerHandle, &iosb, &basic, sizeof basic, FileBasicInformation);
    if (!NT_SUCCESS(status)) return MountFailed(status);
    extension->savedFileTimes[0] = basic.CreationTime.QuadPart;
    extension->savedFileTimes[1] = basic.LastAccessTime.QuadPart;
    extension->savedFileTimes[2] = basic.LastWriteTime.QuadPart;
    extension->savedFileTimes[3] = basic.ChangeTime.QuadPart;
    undo->TimesRead();
    FILE_STANDARD_INFORMATION standard{};
    status = ZwQueryInformationFile(extension->containerHandle, &iosb, &standard, sizeof standard,
                                    FileStandardInformation);
    if (!NT_SUCCESS(status)) return MountFailed(status);
    *containerSize = standard.EndOfFile.QuadPart;
    // A file with all its space allocated answers no write with "disk full": its writes
    // may be acknowledged before they are down (a sparse one's may not).
    extension->writeBehindAllowed = standard.AllocationSize.QuadPart >= *containerSize ? 1 : 0;
    if (basic.FileAttributes & FILE_ATTRIBUTE_COMPRESSED) return MountRefused(MOUNT_RESULT_COMPRESSED);
    return MountOpened();
}

// The container's file object and the device its transfers go to, which must not be one of
// this driver's.
NTSTATUS ReferenceContainerFile(PDEVICE_OBJECT device, VolumeDeviceExtension* extension) {
    PVOID object = nullptr;
    const NTSTATUS status = ObReferenceObjectByHandle(extension->containerHandle, FILE_ALL_ACCESS, IoFileObjectType,
                                                      KernelMode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    extension->containerFile = static_cast<PFILE_OBJECT>(object);
    KeepLowerDevice(extension, IoGetRelatedDeviceObject(extension->containerFile));
    if (ReachesThisDriver(extension->containerFile->DeviceObject) || ReachesThisDriver(extension->lowerDevice))
        return STATUS_ACCESS_DENIED;
    device->StackSize = static_cast<CHAR>(extension->lowerDevice->StackSize + 1);
    return STATUS_SUCCESS;
}

// Reads both headers and tries the request's password (or the owner's cached ones) on them;
// on success the volume's keys are in the extension and its size is known.
MountOutcome UnlockVolume(VolumeDeviceExtension* extension, const VolumeMountRequest* request,
                          int64_t containerSize) {
    LockedBuffer normalHeader(kHeaderSize);
    LockedBuffer hiddenHeader(kHeaderSize);
    if (!normalHeader || !hiddenHeader) return MountFailed(STATUS_INSUFFICIENT_RESOURCES);
    NTSTATUS status = ReadContainer(extension, normalHeader.data(), kHeaderSize, 0);
    if (!NT_SUCCESS(status)) return MountFailed(status);
    status = ReadContainer(extension, hiddenHeader.data(), kHeaderSize, containerSize - kHiddenHeaderFromEnd);
    if (!NT_SUCCESS(status)) return MountFailed(status);

    // The password field ends at its NUL; one without a NUL is cut at 64 bytes.
    int passwordLength = 0;
    while (passwordLength < MARROWIN_MAX_PASSWORD && request->szPassword[passwordLength])
        ++passwordLength;
    const int result = DecryptHeaderWithCache(extension->ownerUid, request->bCache, normalHeader.data(),
                                              hiddenHeader.data(), request->szPassword, passwordLength,
                                              &extension->keyData);
    if (result != MOUNT_RESULT_SUCCESS) {
        extension->keyData = nullptr; // none was made
        return MountRefused(result);
    }
    KeyData* key = extension->keyData;
    if (!key->hiddenVolume)
        extension->volumeSize = containerSize - kHeaderSize;
    else if (!PlaceHiddenVolume(key, containerSize, extension))
        return MountRefused(MOUNT_RESULT_BAD_SIZE);
    return MountOpened();
}

// The open volume's geometry (one sector a track and a cylinder), its listed path and time.
void DescribeVolume(VolumeDeviceExtension* extension, const VolumeMountRequest* request, const WCHAR* fullPath,
                    int rawDevice) {
    extension->tracksPerCylinder = 1;
    extension->sectorsPerTrack = 1;
    extension->bytesPerSector = 512;
    extension->cylinders = extension->volumeSize / 512;
    extension->partitionType = 0;
    extension->rawDevice = rawDevice;
    if (rawDevice) extension->writeBehindAllowed = 1; // a device has all its sectors
    StoreVolumePath(extension, fullPath);
    extension->mountTime = request->time;
}
} // namespace

MountOutcome OpenVolumeContainer(PDEVICE_OBJECT device, VolumeDeviceExtension* extension,
                                 const VolumeMountRequest* request, const WCHAR* fullPath, int rawDevice) {
    extension->containerHandle = nullptr;
    extension->containerFile = nullptr;
    KeInitializeEvent(&extension->volumeEvent, NotificationEvent, FALSE);
    extension->rawDevice = rawDevice;
    ContainerUndo undo(extension);

    int64_t containerSize = 0;
    if (rawDevice) {
        const NTSTATUS status = LookUpRawDevice(device, extension, fullPath, &containerSize);
        if (!NT_SUCCESS(status)) return MountFailed(status);
    }
    NTSTATUS status = OpenContainerHandle(extension, request, fullPath);
    if (!NT_SUCCESS(status)) return MountFailed(status);
    // The container's identity, for the check that it is not mounted already.
    driver_common::QueryContainerIdentity(extension->containerHandle, &extension->containerIdentity);
    if (!rawDevice) {
        const MountOutcome measured = MeasureContainerFile(extension, &undo, &containerSize);
        if (!measured.Succeeded()) return measured;
    }
    status = ReferenceContainerFile(device, extension);
    if (!NT_SUCCESS(status)) return MountFailed(status);
    if (containerSize < kSmallestContainer) return MountRefused(MOUNT_RESULT_BAD_SIZE);
    extension->volumeSize = containerSize;

    const MountOutcome unlocked = UnlockVolume(extension, request, containerSize);
    if (!unlocked.Succeeded()) return unlocked;
    DescribeVolume(extension, request, fullPath, rawDevice);
    undo.Keep();
    return MountOpened();
}

void CloseVolumeContainer(VolumeDeviceExtension* extension) {
    if (!extension->containerHandle || extension->readOnly) return;
    // What the volume acknowledged is durable once it is dismounted.
    IO_STATUS_BLOCK iosb{};
    ZwFlushBuffersFile(extension->containerHandle, &iosb);
    if (extension->rawDevice) return;
    PutBackFileTimes(extension);
}

void ReleaseVolumeKeys(PDEVICE_OBJECT, VolumeDeviceExtension* extension) {
    if (extension->containerHandle) CloseVolumeContainer(extension);
    DropContainer(extension);
}

void StopVolumeThread(PDEVICE_OBJECT, VolumeDeviceExtension* extension) {
    __atomic_store_n(&extension->quit, 1, __ATOMIC_RELEASE); // the worker reads it as it wakes
    KeReleaseSemaphore(&extension->requestSemaphore, IO_NO_INCREMENT, 1, FALSE);
    // Bounded, so that a dismount returns: a worker still held up by a container that does
    // not answer ends on its own later, keeping the device's memory (its own reference)
    // until then.
    driver_common::WaitForWorkerEnd(&extension->workerThread, extension->ownerUid, g_Limits.workerWait);
}

void StopVolumeDevice(PDEVICE_OBJECT device, VolumeDeviceExtension* extension) {
    if (extension->workerThread) StopVolumeThread(device, extension);
}

NTSTATUS SendVolumeIoctl(PDEVICE_OBJECT, VolumeDeviceExtension* extension, ULONG code, void* output,
                         ULONG outputLength) {
    KeClearEvent(&extension->volumeEvent);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, extension->lowerDevice, nullptr, 0, output, outputLength,
                                             FALSE, &extension->volumeEvent, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->FileObject = extension->containerFile;
    NTSTATUS status = IoCallDriver(extension->lowerDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&extension->volumeEvent, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}
