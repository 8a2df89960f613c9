// The older driver generation as a personality of the kernel host: the module halvd10.sys,
// loaded beside our own driver. Its control device "\Device\HV10Root" speaks the older
// control protocol (legacy/client/legacy_protocol.h); each mounted volume is a disk device
// "\Device\HV10X" whose sectors pass the legacy core's sector operations, with the drive
// link "\DosDevices\X:" that makes it a drive of the host.
//
// The host's rules hold here as in our own driver: a container is opened as the user who
// asked for the mount (raw devices only from the host's allow-list), exclusively, so one
// container is never mounted twice by either driver; a volume, its listing, its dismount
// and its disk belong to the user who mounted it (root: all); the request's password field
// is wiped before the record goes back; no password is kept. As in our own driver, each
// volume has a worker thread of its own that opens its container, serves every request that
// touches it and closes it; control requests wait for it only so long and never while they
// hold the control mutex, so a container that stops answering holds up its own volume alone.
// What both drivers do alike (opening and knowing a container, the bounded worker, the state
// gate, transfer bounds) is driver/common.h's.
#include "driver/common.h"
#include "legacy/client/legacy_protocol.h"
#include "legacy/header.h"
#include "legacy/secret_memory.h"
#include "platform/kernel/kernel.h"

#include <stdio.h>
#include <string.h>

#include <string>

using namespace legacy_driver;
using driver_common::CompleteRequest;
using driver_common::RequestorUid;

namespace {

constexpr ULONG kPoolTag = 0x30315648; // "HV10" in a pool dump
constexpr ULONG kSector = 512;
constexpr ULONG kChunk = 64 * 1024;
// A container's full name: "\??\" and the request field's 259 characters, or a device name.
constexpr size_t kFullPathChars = kPathChars + 4;

enum : int32_t { KIND_CONTROL = 0x54435648, KIND_VOLUME = 0x4C4F5648 };

struct ControlExtension {
    int32_t kind;
};

// Serialises the control requests that change which volumes exist (mount, dismount, the
// drive links) and what they answer about them. The analysis checks what it guards.
KMUTEX g_ControlMutex;

struct LegacyVolume {
    int32_t kind;
    int32_t drive;
    uint32_t ownerUid;
    int32_t volumeType;
    HANDLE container;          // the worker's
    driver_common::ContainerIdentity identity;
    LegacyKeyContext* context; // the worker's
    int64_t sectors; // of the device
    int32_t dismounted;  // read by the state gate and the worker on their own threads
    int32_t dismounting GUARDED_BY(g_ControlMutex); // a dismount is waiting for the drive
    int32_t mounted GUARDED_BY(g_ControlMutex);     // the mount is done (listed, dismounted)
    int32_t linking GUARDED_BY(g_ControlMutex);     // the mount's drive link is being made
    // The worker: it serves the queue in order, one request at a time, until told to quit.
    PKTHREAD worker;
    KEVENT started;
    KSPIN_LOCK queueLock;
    driver_common::IrpQueue queue GUARDED_BY(queueLock);
    int32_t queueClosed GUARDED_BY(queueLock); // set by the worker as it ends
    KSEMAPHORE queued;
    int32_t quit;
    uint8_t bootImage[kSector]; // family 2: the device's sector 0, built from the header
    char16_t listedPath[kListedPathBytes / 2];
};

// What a mount hands its worker: lives while the mount waits, and is the worker's to free
// once the mount has stopped waiting.
struct StartBlock {
    PDEVICE_OBJECT device; // referenced for the worker until it ends
    WCHAR path[kFullPathChars];
    char password[kPasswordBytes];
    HV_REQUESTOR requestor; // the container is opened as the user who asked for the mount
    driver_common::MountOutcome outcome;
    LONG state;
};

PDEVICE_OBJECT g_Control = nullptr;
// A volume's device from the start of its mount (which keeps the letter) to its dismount.
hv::GuardedArray<PDEVICE_OBJECT, kDrives> g_Volumes GUARDED_BY(g_ControlMutex);
// Mounts and dismounts waiting for a worker without the control mutex: the unload goes on
// only once none does.
int g_Waiting GUARDED_BY(g_ControlMutex) = 0;
KEVENT g_NoneWaiting;

void Wipe(void* p, size_t n) {
    memset(p, 0xFF, n);
    explicit_bzero(p, n);
}

bool MayActOn(uint32_t uid, const LegacyVolume* volume) { return uid == 0 || uid == volume->ownerUid; }

// The kernel's wait and release take any object: the analysis knows the mutex by these two.
void Lock(KMUTEX* m) ACQUIRE(*m) NO_THREAD_SAFETY_ANALYSIS {
    KeWaitForSingleObject(m, Executive, KernelMode, FALSE, nullptr);
}
void Unlock(KMUTEX* m) RELEASE(*m) NO_THREAD_SAFETY_ANALYSIS { KeReleaseMutex(m, FALSE); }

std::u16string DriveLinkName(int drive) { return u"\\DosDevices\\" + std::u16string(1, char16_t('A' + drive)) + u":"; }
std::u16string VolumeDeviceName(int drive) {
    return u"\\Device\\HV10" + std::u16string(1, char16_t('A' + drive));
}

bool LinkExists(const std::u16string& linkText) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(linkText.c_str()));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    driver_common::KernelHandle link;
    return NT_SUCCESS(ZwOpenSymbolicLinkObject(link.out(), 0, &attributes));
}

// ---- the container ---------------------------------------------------------------------------
// The name a request's path opens (kFullPathChars characters): a device name as it stands
// (the host opens only its own allowed raw devices), an absolute file path after "\??\"
// (the host refuses its own files there: disk files, drives, process files); anything else
// names nothing.
NTSTATUS ContainerName(const char16_t* path, WCHAR* fullPath) {
    int32_t raw = 0;
    if (!driver_common::BuildContainerPath(path, kPathChars, fullPath, kFullPathChars, &raw))
        return STATUS_OBJECT_NAME_INVALID;
    if (raw) {
        // Only the partitions and floppies of the contract, which the host opens from its
        // allow-list alone; no device of a driver (this one's or ours) is a container.
        std::string narrow;
        for (const WCHAR* c = fullPath; *c; ++c) {
            if (*c > 0x7E) return STATUS_ACCESS_DENIED;
            narrow += static_cast<char>(*c >= u'A' && *c <= u'Z' ? *c - u'A' + u'a' : *c);
        }
        int disk = 0, partition = 0, floppy = 0, used = 0;
        const bool partitionName = sscanf(narrow.c_str(), "\\device\\harddisk%d\\partition%d%n", &disk, &partition,
                                          &used) == 2 && used == static_cast<int>(narrow.size());
        used = 0;
        const bool floppyName =
            sscanf(narrow.c_str(), "\\device\\floppy%d%n", &floppy, &used) == 1 && used == static_cast<int>(narrow.size());
        return partitionName || floppyName ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
    }
    return fullPath[4] == u'/' ? STATUS_SUCCESS : STATUS_OBJECT_PATH_NOT_FOUND;
}

NTSTATUS ContainerBytes(HANDLE container, int64_t* size) {
    IO_STATUS_BLOCK iosb{};
    FILE_STANDARD_INFORMATION info{};
    NTSTATUS status = ZwQueryInformationFile(container, &iosb, &info, sizeof info, FileStandardInformation);
    if (NT_SUCCESS(status) && info.EndOfFile.QuadPart > 0) {
        *size = info.EndOfFile.QuadPart;
        return STATUS_SUCCESS;
    }
    int64_t length = 0;
    status = ZwDeviceIoControlFile(container, nullptr, nullptr, nullptr, &iosb, IOCTL_DISK_GET_LENGTH_INFO,
                                   nullptr, 0, &length, sizeof length);
    if (!NT_SUCCESS(status)) return status;
    *size = length;
    return STATUS_SUCCESS;
}

// ---- the volume device's sectors ------------------------------------------------------------------
// The container sector that holds device sector k: families 1 and 4 keep their header in
// front of the file system, family 2's header is its boot sector (served from the image).
int64_t ContainerSector(const LegacyVolume* v, int64_t k) {
    return v->volumeType == LEGACY_VOLUME_SFS ? k : k + 1;
}

void* CallerBuffer(PIRP irp) {
    if (irp->MdlAddress) return MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
    return irp->UserBuffer;
}

NTSTATUS Transfer(LegacyVolume* v, PIRP irp, bool write) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const ULONG length = write ? sp->Parameters.Write.Length : sp->Parameters.Read.Length;
    const int64_t offset = write ? sp->Parameters.Write.ByteOffset.QuadPart : sp->Parameters.Read.ByteOffset.QuadPart;
    // An empty transfer at a sector's start is done at once; any other must lie in the volume.
    if (length == 0 && offset >= 0 && offset % kSector == 0) return CompleteRequest(irp, STATUS_SUCCESS, 0);
    const NTSTATUS bounds = driver_common::CheckTransferBounds(offset, length, v->sectors * kSector);
    if (!NT_SUCCESS(bounds)) return CompleteRequest(irp, bounds, 0);
    const int64_t first = offset / kSector, count = length / kSector;
    auto* caller = static_cast<uint8_t*>(CallerBuffer(irp));
    if (!caller) return CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    auto* buffer = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, kChunk, kPoolTag));
    if (!buffer) return CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    NTSTATUS status = STATUS_SUCCESS;
    if (__atomic_load_n(&v->dismounted, __ATOMIC_ACQUIRE)) status = STATUS_NO_SUCH_DEVICE;
    int64_t done = 0;
    while (NT_SUCCESS(status) && done < count) {
        int64_t k = first + done;
        uint8_t* at = caller + done * kSector;
        if (v->volumeType == LEGACY_VOLUME_SFS && k == 0) {
            // The boot image stands for the header: it cannot be changed through the volume.
            if (!write) memcpy(at, v->bootImage, kSector);
            else if (memcmp(at, v->bootImage, kSector) != 0) status = STATUS_MEDIA_WRITE_PROTECTED;
            ++done;
            continue;
        }
        const int64_t n = count - done < kChunk / kSector ? count - done : kChunk / kSector;
        const int64_t sector = ContainerSector(v, k);
        LARGE_INTEGER where;
        where.QuadPart = sector * kSector;
        IO_STATUS_BLOCK iosb{};
        const ULONG bytes = static_cast<ULONG>(n * kSector);
        LegacyKeyContext* c = v->context;
        if (write) {
            memcpy(buffer, at, bytes);
            c->encryptSectors(buffer, static_cast<uint32_t>(sector), static_cast<uint32_t>(n), c->keySchedule,
                              c->ivArea, c->cipherId);
            status = ZwWriteFile(v->container, nullptr, nullptr, nullptr, &iosb, buffer, bytes, &where, nullptr);
        } else {
            status = ZwReadFile(v->container, nullptr, nullptr, nullptr, &iosb, buffer, bytes, &where, nullptr);
            if (NT_SUCCESS(status) && iosb.Information != bytes) status = STATUS_END_OF_FILE;
            if (NT_SUCCESS(status)) {
                c->decryptSectors(buffer, static_cast<uint32_t>(sector), static_cast<uint32_t>(n), c->keySchedule,
                                  c->ivArea, c->cipherId);
                memcpy(at, buffer, bytes);
            }
        }
        done += n;
    }
    Wipe(buffer, kChunk); // it held plain sectors
    ExFreePoolWithTag(buffer, kPoolTag);
    return CompleteRequest(irp, status, NT_SUCCESS(status) ? length : 0);
}

NTSTATUS Flush(LegacyVolume* v, PIRP irp) {
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    if (!__atomic_load_n(&v->dismounted, __ATOMIC_ACQUIRE)) {
        IO_STATUS_BLOCK iosb{};
        status = ZwFlushBuffersFile(v->container, &iosb);
    }
    return CompleteRequest(irp, status, 0);
}

NTSTATUS Answer(PIRP irp, const void* data, ULONG bytes) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->Parameters.DeviceIoControl.OutputBufferLength < bytes || !irp->AssociatedIrp.SystemBuffer)
        return CompleteRequest(irp, STATUS_BUFFER_TOO_SMALL, 0);
    memcpy(irp->AssociatedIrp.SystemBuffer, data, bytes);
    return CompleteRequest(irp, STATUS_SUCCESS, bytes);
}

NTSTATUS VolumeControl(LegacyVolume* v, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const int64_t bytes = v->sectors * kSector;
    switch (sp->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_DISK_GET_LENGTH_INFO: return Answer(irp, &bytes, sizeof bytes);
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
        DISK_GEOMETRY geometry{};
        geometry.Cylinders = v->sectors;
        geometry.MediaType = FixedMedia;
        geometry.TracksPerCylinder = 1;
        geometry.SectorsPerTrack = 1;
        geometry.BytesPerSector = kSector;
        return Answer(irp, &geometry, sizeof geometry);
    }
    case IOCTL_DISK_GET_PARTITION_INFO: {
        PARTITION_INFORMATION partition{};
        partition.PartitionLength = bytes;
        partition.HiddenSectors = 1;
        partition.PartitionType = 6; // FAT16 or FAT12, as the formatter writes
        partition.RecognizedPartition = 1;
        return Answer(irp, &partition, sizeof partition);
    }
    case IOCTL_DISK_IS_WRITABLE:
    case IOCTL_DISK_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY: return CompleteRequest(irp, STATUS_SUCCESS, 0);
    default: return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// ---- the volume's worker ---------------------------------------------------------------------------
void FreeStartBlock(StartBlock* block) {
    Wipe(block, sizeof *block); // it holds the password
    ExFreePoolWithTag(block, kPoolTag);
}

// Hands a request that touches the container to the volume's worker.
NTSTATUS QueueForWorker(LegacyVolume* v, PIRP irp) {
    IoMarkIrpPending(irp);
    KIRQL irql;
    KeAcquireSpinLock(&v->queueLock, &irql);
    const bool open = !v->queueClosed;
    if (open) v->queue.InsertTail(irp);
    KeReleaseSpinLock(&v->queueLock, irql);
    if (open)
        KeReleaseSemaphore(&v->queued, IO_NO_INCREMENT, 1, FALSE);
    else
        CompleteRequest(irp, STATUS_NO_SUCH_DEVICE, 0);
    return STATUS_PENDING;
}

// The next queued request; with `close`, the queue takes no more.
PIRP TakeQueued(LegacyVolume* v, bool close) {
    KIRQL irql;
    KeAcquireSpinLock(&v->queueLock, &irql);
    if (close) v->queueClosed = 1;
    PIRP irp = v->queue.RemoveHead();
    KeReleaseSpinLock(&v->queueLock, irql);
    return irp;
}

void Serve(LegacyVolume* v, PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_READ: Transfer(v, irp, false); break;
    case IRP_MJ_WRITE: Transfer(v, irp, true); break;
    default: Flush(v, irp); break; // a flush, or the client's release before its dismount
    }
}

// Opens the container as the user the worker acts for, and for nobody beside (a second
// mount of it, by either driver, is a sharing violation), then its header with the
// request's password. What it opened lands in the volume, and goes with the worker's end.
// The container's status, or the mount's result code (RESULT_OK: the volume is open).
driver_common::MountOutcome OpenVolume(LegacyVolume* v, StartBlock* b) {
    using driver_common::MountAnswered;
    driver_common::ContainerOpenOptions options;
    options.exclusive = true;
    options.writeThrough = true;
    int32_t readOnly = 0;
    NTSTATUS status = driver_common::OpenContainer(b->path, options, &v->container, &readOnly);
    if (!NT_SUCCESS(status)) return driver_common::MountFailed(status);
    driver_common::QueryContainerIdentity(v->container, &v->identity);
    int64_t size = 0;
    status = ContainerBytes(v->container, &size);
    if (!NT_SUCCESS(status)) return driver_common::MountFailed(status);
    // The header becomes the boot image once opened: secret from then on.
    LegacySecretBlock header(kSector);
    if (!header) return MountAnswered(RESULT_NO_MEMORY);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    status = ZwReadFile(v->container, nullptr, nullptr, nullptr, &iosb, header.data(), kSector, &zero, nullptr);
    if (!NT_SUCCESS(status) || iosb.Information != kSector) return MountAnswered(RESULT_SHORT_HEADER);
    int32_t type = LEGACY_VOLUME_UNKNOWN;
    LegacyKeyContext* context = nullptr;
    const int opened = legacyHeaderOpen(header.data(), b->password, &type, &context);
    Wipe(b->password, sizeof b->password);
    if (opened == LEGACY_HEADER_NO_MEMORY) return MountAnswered(RESULT_NO_MEMORY);
    if (opened == LEGACY_HEADER_WRONG_PASSWORD) return MountAnswered(RESULT_WRONG_PASSWORD);
    if (opened != LEGACY_HEADER_OK) return MountAnswered(6); // no legacy volume
    v->context = context;
    const int64_t sectors = type == LEGACY_VOLUME_SFS ? size / kSector : (size - kSector) / kSector;
    if (sectors < 1 || sectors > UINT32_MAX) return MountAnswered(6);
    v->volumeType = type;
    v->sectors = sectors;
    memcpy(v->bootImage, header.data(), kSector);
    return MountAnswered(RESULT_OK);
}

// The worker's last act: whatever is still queued fails (the volume is gone), the keys and
// the container go, and after the device's reference nothing of it may be touched.
[[noreturn]] void EndWorker(PDEVICE_OBJECT device, LegacyVolume* v) {
    while (PIRP irp = TakeQueued(v, true)) CompleteRequest(irp, STATUS_NO_SUCH_DEVICE, 0);
    if (v->context) keyContextFree(v->context);
    v->context = nullptr;
    if (v->container) ZwClose(v->container);
    v->container = nullptr;
    ObDereferenceObject(device);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void VolumeWorker(void* context) {
    auto* block = static_cast<StartBlock*>(context);
    PDEVICE_OBJECT device = block->device;
    auto* v = static_cast<LegacyVolume*>(device->DeviceExtension);
    // As the user who asked: nothing is mounted for someone who could not open it.
    HvImpersonateRequestor(&block->requestor);
    block->outcome = OpenVolume(v, block);
    HvRevertToSelf();
    // The password went through this thread's stack (the header's key derivation); the
    // worker lives as long as the volume.
    HvWipeThreadTraces();
    const bool opened = block->outcome.Succeeded();
    if (!driver_common::ReportStarted(&block->state, &v->started)) {
        // The mount stopped waiting and took the device away.
        FreeStartBlock(block);
        EndWorker(device, v);
    }
    // From here the block is the mount's.
    if (!opened) EndWorker(device, v);
    LARGE_INTEGER second;
    second.QuadPart = -10000000;
    for (;;) {
        if (KeWaitForSingleObject(&v->queued, Executive, KernelMode, FALSE, &second) == STATUS_TIMEOUT) continue;
        while (PIRP irp = TakeQueued(v, false)) Serve(v, irp);
        if (__atomic_load_n(&v->quit, __ATOMIC_ACQUIRE)) EndWorker(device, v);
    }
}

// A request waits for a worker without the control mutex (+1), or no longer (-1).
void NoteWaiting(int delta) REQUIRES(g_ControlMutex) {
    g_Waiting += delta;
    if (g_Waiting == 0)
        KeSetEvent(&g_NoneWaiting, IO_NO_INCREMENT, FALSE);
    else
        KeClearEvent(&g_NoneWaiting);
}

// Tells the worker to end and waits for it (bounded: a container that does not answer holds
// it up) without the control mutex, which the caller holds: other volumes' and other users'
// requests go on meanwhile. A worker that does not end in time is left behind.
void StopWorker(LegacyVolume* v) REQUIRES(g_ControlMutex) {
    __atomic_store_n(&v->quit, 1, __ATOMIC_RELEASE);
    KeReleaseSemaphore(&v->queued, IO_NO_INCREMENT, 1, FALSE);
    NoteWaiting(1);
    Unlock(&g_ControlMutex);
    driver_common::WaitForWorkerEnd(&v->worker, v->ownerUid, driver_common::kWorkerWait);
    Lock(&g_ControlMutex);
    NoteWaiting(-1);
}

// ---- mounting and dismounting --------------------------------------------------------------------
using driver_common::MountAnswered;
using driver_common::MountFailed;
using driver_common::MountOutcome;

// What the worker needs of the mount: the container's name and the password, as the user who
// asked. None when memory is short.
StartBlock* NewStartBlock(const WCHAR* path, const char* password, const HV_REQUESTOR& who) {
    auto* block = static_cast<StartBlock*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(StartBlock), kPoolTag));
    if (!block) return nullptr;
    memset(block, 0, sizeof *block);
    memcpy(block->path, path, sizeof block->path);
    memcpy(block->password, password, sizeof block->password);
    block->password[kPasswordBytes - 1] = 0;
    block->requestor = who;
    block->state = driver_common::START_WAITING;
    return block;
}

// The volume's device for `drive`, charged to `uid`, with its queue and listed path. Short of
// memory, the mount answers so; any other failure is the request's.
MountOutcome MakeVolumeDevice(int drive, uint32_t uid, const char16_t* requestPath, PDEVICE_OBJECT* out) {
    const std::u16string deviceText = VolumeDeviceName(drive);
    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&deviceName, reinterpret_cast<PCWSTR>(deviceText.c_str()));
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(g_Control->DriverObject, sizeof(LegacyVolume), &deviceName, FILE_DEVICE_DISK,
                                     0, FALSE, &device);
    if (status == STATUS_INSUFFICIENT_RESOURCES) return MountAnswered(RESULT_NO_MEMORY);
    if (!NT_SUCCESS(status)) return MountFailed(status);
    // A user other than root mounts only so many volumes at once, with our own driver's
    // counted too: each holds a drive letter and locked key memory of the host.
    status = HvChargeVolume(device, uid);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return MountFailed(status);
    }
    device->Flags |= DO_DIRECT_IO;
    auto* v = static_cast<LegacyVolume*>(device->DeviceExtension);
    memset(v, 0, sizeof *v);
    v->kind = KIND_VOLUME;
    v->drive = drive;
    v->ownerUid = uid;
    KeInitializeEvent(&v->started, SynchronizationEvent, FALSE);
    KeInitializeSpinLock(&v->queueLock);
    // Nobody reaches the device yet; the queue is made under its lock all the same, as it is
    // touched everywhere else.
    KIRQL irql;
    KeAcquireSpinLock(&v->queueLock, &irql);
    v->queue.Initialize();
    KeReleaseSpinLock(&v->queueLock, irql);
    KeInitializeSemaphore(&v->queued, 0, 0x7FFFFFFF);
    size_t n = 0;
    while (n < kListedPathBytes / 2 - 1 && requestPath[n]) {
        v->listedPath[n] = requestPath[n];
        ++n;
    }
    *out = device;
    return MountAnswered(RESULT_OK);
}

// The mount's wait for its worker's report: bounded, and without the control mutex. A worker
// left behind undoes what it opens and frees the block itself; else the block goes here.
MountOutcome WaitForOpening(LegacyVolume* v, StartBlock* block) REQUIRES(g_ControlMutex) {
    NoteWaiting(1);
    Unlock(&g_ControlMutex);
    const bool reported =
        driver_common::WaitUntilStarted(&v->started, &block->state, &v->worker, v->ownerUid, driver_common::kWorkerWait);
    Lock(&g_ControlMutex);
    NoteWaiting(-1);
    if (!reported) return MountFailed(STATUS_IO_TIMEOUT);
    const MountOutcome outcome = block->outcome;
    FreeStartBlock(block);
    return outcome;
}

// One container is mounted once, whatever the spelling of its path (looked at under the
// mutex, where no other mount is half done).
bool MountedElsewhere(PDEVICE_OBJECT device, const LegacyVolume* v) REQUIRES(g_ControlMutex) {
    for (int drive = 0; drive < kDrives; ++drive) {
        PDEVICE_OBJECT d = g_Volumes[drive];
        if (!d || d == device) continue;
        const auto* other = static_cast<LegacyVolume*>(d->DeviceExtension);
        if ((other->mounted || other->linking) && driver_common::SameContainer(other->identity, v->identity))
            return true;
    }
    return false;
}

// The drive link brings the drive's file system up, which reads the volume and waits for its
// file-system program: not under the mutex. Meanwhile the volume is not mounted yet (nothing
// lists it) and keeps its letter; its owner's dismount ends the mount (EndMountUnderWay).
MountOutcome LinkDrive(PDEVICE_OBJECT device, LegacyVolume* v) REQUIRES(g_ControlMutex) {
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    const std::u16string deviceText = VolumeDeviceName(v->drive);
    const std::u16string linkText = DriveLinkName(v->drive);
    UNICODE_STRING deviceName, link;
    RtlInitUnicodeString(&deviceName, reinterpret_cast<PCWSTR>(deviceText.c_str()));
    RtlInitUnicodeString(&link, reinterpret_cast<PCWSTR>(linkText.c_str()));
    v->linking = 1;
    NoteWaiting(1);
    Unlock(&g_ControlMutex);
    const NTSTATUS linked = IoCreateSymbolicLink(&link, &deviceName);
    Lock(&g_ControlMutex);
    NoteWaiting(-1);
    v->linking = 0;
    if (linked == STATUS_OBJECT_NAME_COLLISION) return MountAnswered(RESULT_BAD_DRIVE); // somebody else's letter
    if (!NT_SUCCESS(linked)) return MountFailed(linked); // the drive's file system did not come up
    return MountAnswered(RESULT_OK);
}

// Entered with the control mutex held and left with it held. The container is opened and its
// header tried by the volume's worker, which the mount waits for (bounded) without the mutex;
// meanwhile the volume's device keeps its letter, and nothing lists it (nor dismounts it
// before its drive link is being made).
MountOutcome Mount(const MountRequest* r, PIRP irp) REQUIRES(g_ControlMutex) {
    const int drive = r->drive;
    if (drive < 0 || drive >= kDrives) return MountAnswered(RESULT_BAD_DRIVE);
    WCHAR path[kFullPathChars];
    NTSTATUS status = ContainerName(r->path, path);
    if (!NT_SUCCESS(status)) return MountFailed(status);
    if (g_Volumes[drive] || LinkExists(DriveLinkName(drive))) return MountAnswered(RESULT_BAD_DRIVE);
    HV_REQUESTOR who{};
    HvQueryRequestor(irp, &who);
    const uint32_t uid = who.Valid ? who.UserId : 0;
    // Workers whose containers never answered hold threads: only so many of each user's,
    // and of all.
    if (!driver_common::ReapWorkersLeftBehind(uid)) return MountFailed(STATUS_INSUFFICIENT_RESOURCES);
    StartBlock* block = NewStartBlock(path, r->password, who);
    if (!block) return MountAnswered(RESULT_NO_MEMORY);
    PDEVICE_OBJECT device = nullptr;
    const MountOutcome made = MakeVolumeDevice(drive, uid, r->path, &device);
    if (!made.Succeeded()) {
        FreeStartBlock(block);
        return made;
    }
    auto* v = static_cast<LegacyVolume*>(device->DeviceExtension);
    block->device = device;
    ObReferenceObject(device); // the worker's, until its last act
    status = driver_common::StartWorker(VolumeWorker, block, &v->worker, uid);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(device);
        FreeStartBlock(block);
        IoDeleteDevice(device);
        return MountFailed(status);
    }
    g_Volumes[drive] = device;

    MountOutcome outcome = WaitForOpening(v, block);
    if (outcome.Succeeded() && MountedElsewhere(device, v)) outcome = MountFailed(STATUS_SHARING_VIOLATION);
    if (outcome.Succeeded()) outcome = LinkDrive(device, v);
    if (outcome.Succeeded()) {
        v->mounted = 1;
        return outcome;
    }
    StopWorker(v); // a worker that has ended, or left behind, is none to wait for
    g_Volumes[drive] = nullptr;
    IoDeleteDevice(device);
    return outcome;
}

// The drive's file system taken off first (it flushes through the disk), as a lock would;
// a volume whose file system will not let go is in use. Entered with the control mutex
// held and left with it held; the mutex is let go while the drive is being locked and while
// the volume's worker ends, so that one user's busy or stalled drive never holds up another
// user's requests.
int Dismount(int drive, bool force) REQUIRES(g_ControlMutex) {
    PDEVICE_OBJECT device = g_Volumes[drive];
    auto* v = static_cast<LegacyVolume*>(device->DeviceExtension);
    if (v->dismounting) return RESULT_IN_USE;
    v->dismounting = 1;
    ObReferenceObject(device);
    Unlock(&g_ControlMutex);

    const std::u16string linkText = DriveLinkName(drive);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, reinterpret_cast<PCWSTR>(linkText.c_str()));
    HANDLE handle = nullptr;
    PFILE_OBJECT file = nullptr;
    if (!NT_SUCCESS(driver_common::OpenDeviceFile(linkText.c_str(), &handle, &file))) file = nullptr;
    auto fsControl = [&](ULONG code) { return driver_common::SendFsControl(file, code, nullptr, 0, nullptr, 0); };
    auto closeDrive = [&] {
        if (file) driver_common::CloseDeviceFile(handle, file);
    };
    if (file) {
        // A client that locked and dismounted the drive a moment ago has closed its handle,
        // and the drive's file system is coming back: it is given a few seconds to settle
        // before the volume counts as in use.
        NTSTATUS locked = fsControl(FSCTL_LOCK_VOLUME);
        for (int tries = 0; !NT_SUCCESS(locked) && !force && tries < 50; ++tries) {
            LARGE_INTEGER pause;
            pause.QuadPart = -100 * 10000; // 100 ms
            KeDelayExecutionThread(KernelMode, FALSE, &pause);
            locked = fsControl(FSCTL_LOCK_VOLUME);
        }
        if (!NT_SUCCESS(locked) && !force) {
            closeDrive();
            Lock(&g_ControlMutex);
            v->dismounting = 0;
            ObDereferenceObject(device);
            return RESULT_IN_USE;
        }
        fsControl(FSCTL_DISMOUNT_VOLUME);
    }
    Lock(&g_ControlMutex);
    IoDeleteSymbolicLink(&link);
    closeDrive();
    // No longer a volume for anybody (its requests fail from now on); its letter is free
    // once its worker has let the container go, or has been left behind.
    driver_common::MarkDismounted(device, &v->dismounted);
    v->mounted = 0;
    StopWorker(v);
    g_Volumes[drive] = nullptr;
    IoDeleteDevice(device);
    ObDereferenceObject(device);
    return RESULT_OK;
}

// The volume's mount is still making its drive link (its file system coming up): the host's
// drive layer ends that, and the mount fails and takes its device away, which is waited for
// without the control mutex. A mount that had its drive by then is dismounted as any other.
int EndMountUnderWay(int drive, bool force) REQUIRES(g_ControlMutex) {
    PDEVICE_OBJECT device = g_Volumes[drive];
    auto* v = static_cast<LegacyVolume*>(device->DeviceExtension);
    if (v->dismounting) return RESULT_IN_USE;
    v->dismounting = 1;
    ObReferenceObject(device);
    NoteWaiting(1);
    HvEndDriveMount(device);
    LARGE_INTEGER pause;
    pause.QuadPart = -20 * 10000; // 20 ms
    while (g_Volumes[drive] == device && !v->mounted) {
        Unlock(&g_ControlMutex);
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
        Lock(&g_ControlMutex);
    }
    NoteWaiting(-1);
    v->dismounting = 0;
    const bool mounted = g_Volumes[drive] == device;
    ObDereferenceObject(device);
    // Ended before it was mounted: no drive, and its letter free, as the dismount asked.
    return mounted ? Dismount(drive, force) : RESULT_OK;
}

// Whether the drive's volume is mounted, or mounting and making its drive link.
bool Dismountable(const LegacyVolume* v) REQUIRES(g_ControlMutex) { return v->mounted || v->linking; }

int DismountDrive(int drive, bool force) REQUIRES(g_ControlMutex) {
    return static_cast<LegacyVolume*>(g_Volumes[drive]->DeviceExtension)->mounted ? Dismount(drive, force)
                                                                                   : EndMountUnderWay(drive, force);
}

void DismountEverything() EXCLUDES(g_ControlMutex) {
    Lock(&g_ControlMutex);
    for (int d = 0; d < kDrives; ++d)
        if (g_Volumes[d] && Dismountable(static_cast<LegacyVolume*>(g_Volumes[d]->DeviceExtension)))
            DismountDrive(d, true);
    Unlock(&g_ControlMutex);
}

// Returns once no mount or dismount waits for a worker.
void WaitUntilNoneWaiting() EXCLUDES(g_ControlMutex) {
    Lock(&g_ControlMutex);
    while (g_Waiting > 0) {
        Unlock(&g_ControlMutex);
        KeWaitForSingleObject(&g_NoneWaiting, Executive, KernelMode, FALSE, nullptr);
        Lock(&g_ControlMutex);
    }
    Unlock(&g_ControlMutex);
}

// ---- the control device ---------------------------------------------------------------------------
NTSTATUS ControlRequest(PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    const ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = sp->Parameters.DeviceIoControl.OutputBufferLength;
    const int size = RequestSize(code);
    // Our own driver's numbers mean other things here: a record of another size is refused.
    if (size < 0) return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    if (in != static_cast<ULONG>(size) || out != static_cast<ULONG>(size) || (size && !irp->AssociatedIrp.SystemBuffer))
        return CompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
    void* record = irp->AssociatedIrp.SystemBuffer;
    const uint32_t uid = RequestorUid(irp);
    switch (code) {
    case IOCTL_VERSION: {
        const uint32_t version = kDriverVersion;
        memcpy(record, &version, 4);
        return CompleteRequest(irp, STATUS_SUCCESS, 4);
    }
    case IOCTL_WIPE_CACHE: return CompleteRequest(irp, STATUS_SUCCESS, 0); // no password is kept
    case IOCTL_MOUNT: {
        auto* r = static_cast<MountRequest*>(record);
        Lock(&g_ControlMutex);
        const driver_common::MountOutcome outcome = Mount(r, irp);
        Unlock(&g_ControlMutex);
        Wipe(r->password, sizeof r->password);
        r->passwordLength = 0;
        if (!NT_SUCCESS(outcome.status)) return CompleteRequest(irp, outcome.status, 0);
        r->result = outcome.result;
        return CompleteRequest(irp, STATUS_SUCCESS, sizeof *r);
    }
    case IOCTL_LIST: {
        auto* list = static_cast<MountList*>(record);
        memset(list, 0, sizeof *list);
        Lock(&g_ControlMutex);
        for (int d = 0; d < kDrives; ++d) {
            if (!g_Volumes[d]) continue;
            auto* v = static_cast<LegacyVolume*>(g_Volumes[d]->DeviceExtension);
            if (!v->mounted || !MayActOn(uid, v)) continue;
            list->mask |= 1u << d;
            memcpy(list->paths[d], v->listedPath, sizeof v->listedPath);
        }
        Unlock(&g_ControlMutex);
        return CompleteRequest(irp, STATUS_SUCCESS, sizeof *list);
    }
    case IOCTL_DISMOUNT: {
        auto* r = static_cast<DismountRequest*>(record);
        Lock(&g_ControlMutex);
        const int d = r->drive;
        PDEVICE_OBJECT device = d >= 0 && d < kDrives ? g_Volumes[d] : nullptr;
        const auto* v = device ? static_cast<LegacyVolume*>(device->DeviceExtension) : nullptr;
        if (!v || !Dismountable(v) || !MayActOn(uid, v))
            r->result = RESULT_NOT_MOUNTED; // another user's volume is none of his
        else
            r->result = DismountDrive(d, false);
        Unlock(&g_ControlMutex);
        return CompleteRequest(irp, STATUS_SUCCESS, sizeof *r);
    }
    case IOCTL_OPEN_TEST: {
        auto* r = static_cast<OpenTest*>(record);
        WCHAR path[kFullPathChars];
        NTSTATUS status = ContainerName(r->path, path);
        if (NT_SUCCESS(status)) status = driver_common::TestOpen(path);
        if (!NT_SUCCESS(status)) return CompleteRequest(irp, status, 0);
        return CompleteRequest(irp, STATUS_SUCCESS, sizeof *r);
    }
    default: return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const int32_t kind = *static_cast<int32_t*>(device->DeviceExtension);
    if (kind == KIND_CONTROL) {
        switch (sp->MajorFunction) {
        case IRP_MJ_CREATE:
        case IRP_MJ_CLOSE:
        case IRP_MJ_CLEANUP: return CompleteRequest(irp, STATUS_SUCCESS, 0);
        case IRP_MJ_DEVICE_CONTROL: return ControlRequest(irp);
        case IRP_MJ_SHUTDOWN:
            DismountEverything();
            return CompleteRequest(irp, STATUS_SUCCESS, 0);
        default: return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        }
    }
    auto* v = static_cast<LegacyVolume*>(device->DeviceExtension);
    NTSTATUS stopped = STATUS_SUCCESS;
    if (driver_common::StoppedAtStateGate(device, irp, &v->dismounted, &stopped)) return stopped;
    switch (sp->MajorFunction) {
    case IRP_MJ_CREATE: {
        // The disk is its owner's (and root's): another user opens neither it nor its drive.
        HV_REQUESTOR who{};
        HvQueryRequestor(irp, &who);
        if (who.Valid && !MayActOn(who.UserId, v)) return CompleteRequest(irp, STATUS_ACCESS_DENIED, 0);
        return CompleteRequest(irp, STATUS_SUCCESS, 0);
    }
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP: return CompleteRequest(irp, STATUS_SUCCESS, 0);
    // What touches the container is the worker's; the rest is answered at once.
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
    case IRP_MJ_FLUSH_BUFFERS: return QueueForWorker(v, irp);
    case IRP_MJ_DEVICE_CONTROL:
        // The client's last word before dismounting: the container's flush.
        if (sp->Parameters.DeviceIoControl.IoControlCode == IOCTL_RELEASE_VOLUME) return QueueForWorker(v, irp);
        return VolumeControl(v, irp);
    default: return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

void Unload(PDRIVER_OBJECT) {
    DismountEverything();
    // A mount still waiting for its worker may have made its volume meanwhile.
    WaitUntilNoneWaiting();
    DismountEverything();
    // The module's code goes with the unload: no worker of it may still run.
    driver_common::WaitForWorkersLeftBehind(driver_common::kWorkerWait);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\HV10Root");
    IoDeleteSymbolicLink(&link);
    if (g_Control) IoDeleteDevice(g_Control);
    g_Control = nullptr;
}

} // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_FLUSH_BUFFERS,
                        IRP_MJ_DEVICE_CONTROL, IRP_MJ_SHUTDOWN})
        driver->MajorFunction[major] = Dispatch;
    driver->DriverUnload = Unload;
    KeInitializeMutex(&g_ControlMutex, 1);
    KeInitializeEvent(&g_NoneWaiting, NotificationEvent, TRUE);
    Lock(&g_ControlMutex);
    g_Waiting = 0;
    for (int d = 0; d < kDrives; ++d) g_Volumes[d] = nullptr;
    Unlock(&g_ControlMutex);
    return driver_common::CreateControlDevice(driver, u"\\Device\\HV10Root", u"\\DosDevices\\HV10Root",
                                              sizeof(ControlExtension), KIND_CONTROL, &g_Control);
}
