// What the kernel host's disk drivers do alike (see common.h).
#include "driver/common.h"

#include <string.h>

namespace driver_common {

namespace {
// The status a container's open fails with where another open holds it.
constexpr NTSTATUS kStatusNotOpened = NTSTATUS_VALUE(0xC000001B);
constexpr int64_t kSector = 512;

bool FileSystemMounted(PDEVICE_OBJECT device) { return device->Vpb && (device->Vpb->Flags & VPB_MOUNTED); }

void ReportForVerification(PDEVICE_OBJECT device, PIRP irp) {
    if (IoIsErrorUserInduced(irp->IoStatus.Status)) IoSetHardErrorOrVerifyDevice(irp, device);
}
} // namespace

uint32_t RequestorUid(PIRP irp) {
    HV_REQUESTOR who{};
    HvQueryRequestor(irp, &who);
    return who.Valid ? who.UserId : 0;
}

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS CreateControlDevice(PDRIVER_OBJECT driver, const WCHAR* nameText, const WCHAR* linkText, ULONG extensionSize,
                             int32_t kind, PDEVICE_OBJECT* out) {
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, nameText);
    RtlInitUnicodeString(&link, linkText);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, extensionSize, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    device->Flags |= DO_DIRECT_IO;
    device->AlignmentRequirement = FILE_WORD_ALIGNMENT;
    memset(device->DeviceExtension, 0, extensionSize);
    memcpy(device->DeviceExtension, &kind, sizeof kind);
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    IoRegisterShutdownNotification(device);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    *out = device;
    return STATUS_SUCCESS;
}

size_t WideLength(const WCHAR* text, size_t capacity) {
    size_t n = 0;
    while (n < capacity && text[n])
        ++n;
    return n;
}

bool IsDeviceName(const WCHAR* path) {
    static const WCHAR prefix[] = u"\\device\\";
    for (size_t i = 0; i + 1 < sizeof prefix / sizeof prefix[0]; ++i) {
        WCHAR c = path[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<WCHAR>(c - u'A' + u'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool BuildContainerPath(const WCHAR* path, size_t capacity, WCHAR* fullPath, size_t fullCapacity,
                        int32_t* rawDevice) {
    const size_t length = WideLength(path, capacity);
    const bool raw = length >= 8 && IsDeviceName(path);
    // A path without its end within the field, or too long for the "\??\" prefix, names
    // nothing that can be opened.
    if (length == 0 || length >= capacity || (raw ? length : length + 4) >= fullCapacity) return false;
    memset(fullPath, 0, fullCapacity * sizeof(WCHAR));
    if (raw) {
        memcpy(fullPath, path, length * sizeof(WCHAR));
    } else {
        static const WCHAR prefix[] = u"\\??\\";
        memcpy(fullPath, prefix, 4 * sizeof(WCHAR));
        memcpy(fullPath + 4, path, length * sizeof(WCHAR));
    }
    *rawDevice = raw ? 1 : 0;
    return true;
}

NTSTATUS OpenContainer(const WCHAR* fullPath, const ContainerOpenOptions& options, HANDLE* handle,
                       int32_t* readOnly) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, fullPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | OBJ_FORCE_ACCESS_CHECK,
                               nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    const ULONG share = options.exclusive ? 0 : (FILE_SHARE_READ | FILE_SHARE_WRITE);
    // Without write-through a write is acknowledged once the container has it, and a flush
    // (the file system's fsync reaching the volume, or a dismount) makes everything
    // acknowledged before it durable, as a disk with a write cache does.
    const ULONG createOptions = FILE_NO_INTERMEDIATE_BUFFERING | FILE_SYNCHRONOUS_IO_NONALERT |
                                (options.writeThrough ? FILE_WRITE_THROUGH : 0);
    NTSTATUS status = STATUS_ACCESS_DENIED;
    if (!options.readOnly) {
        status = ZwCreateFile(handle, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &attributes, &iosb, nullptr,
                              FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_SYSTEM, share, FILE_OPEN, createOptions,
                              nullptr, 0);
        if (status == kStatusNotOpened) status = STATUS_ACCESS_DENIED;
    }
    if (options.readOnly || (status == STATUS_ACCESS_DENIED && options.readOnlyWhenRefused)) {
        status = ZwCreateFile(handle, GENERIC_READ | SYNCHRONIZE, &attributes, &iosb, nullptr,
                              FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_SYSTEM, share, FILE_OPEN, createOptions,
                              nullptr, 0);
        *readOnly = 1;
    } else {
        *readOnly = 0;
    }
    if (status == kStatusNotOpened) status = STATUS_SHARING_VIOLATION;
    if (!NT_SUCCESS(status)) *handle = nullptr;
    return status;
}

NTSTATUS TestOpen(const WCHAR* fullPath) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, fullPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_FORCE_ACCESS_CHECK, nullptr, nullptr);
    KernelHandle file;
    IO_STATUS_BLOCK iosb{};
    // This thread acts for the caller: the open succeeds only where the caller's own would.
    return ZwCreateFile(file.out(), GENERIC_READ | SYNCHRONIZE, &attributes, &iosb, nullptr,
                                         FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                         FILE_RANDOM_ACCESS | FILE_NO_INTERMEDIATE_BUFFERING |
                                             FILE_SYNCHRONOUS_IO_NONALERT,
                                         nullptr, 0);
}

void QueryContainerIdentity(HANDLE container, ContainerIdentity* identity) {
    memset(identity, 0, sizeof *identity);
    IO_STATUS_BLOCK iosb{};
    FILE_ID_INFORMATION id{};
    if (!NT_SUCCESS(ZwQueryInformationFile(container, &iosb, &id, sizeof id, FileIdInformation))) return;
    identity->known = 1;
    identity->volume = id.VolumeSerialNumber;
    memcpy(identity->fileId, id.FileId, sizeof id.FileId);
}

bool SameContainer(const ContainerIdentity& a, const ContainerIdentity& b) {
    return a.known && b.known && a.volume == b.volume && memcmp(a.fileId, b.fileId, sizeof a.fileId) == 0;
}

NTSTATUS CheckTransferBounds(int64_t offset, int64_t length, int64_t volumeBytes) {
    if (length <= 0 || length % kSector != 0 || offset < 0 || offset % kSector != 0 || offset > volumeBytes ||
        length > volumeBytes - offset)
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

bool StoppedAtStateGate(PDEVICE_OBJECT device, PIRP irp, const int32_t* dismountedFlag, NTSTATUS* status) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const UCHAR kind = sp->MajorFunction;
    // A dismount sets both flags from its own thread.
    const bool verify = (__atomic_load_n(&device->Flags, __ATOMIC_ACQUIRE) & DO_VERIFY_VOLUME) != 0;
    const bool overrideVerify = (sp->Flags & SL_OVERRIDE_VERIFY_VOLUME) != 0;
    const bool dismounted = __atomic_load_n(dismountedFlag, __ATOMIC_ACQUIRE) != 0;
    const bool transfer = kind == IRP_MJ_READ || kind == IRP_MJ_WRITE || kind == IRP_MJ_DEVICE_CONTROL;

    NTSTATUS stop = STATUS_SUCCESS;
    if (transfer) {
        if (verify && !overrideVerify) {
            irp->IoStatus.Status = stop = STATUS_VERIFY_REQUIRED;
            ReportForVerification(device, irp);
        } else if (verify && dismounted) {
            stop = STATUS_IO_DEVICE_ERROR;
        } else if (!verify && dismounted) {
            if (FileSystemMounted(device)) {
                irp->IoStatus.Status = stop = STATUS_NO_MEDIA_IN_DEVICE;
                ReportForVerification(device, irp);
                __atomic_or_fetch(&device->Flags, DO_VERIFY_VOLUME, __ATOMIC_RELEASE);
            } else {
                stop = STATUS_IO_DEVICE_ERROR;
            }
        }
    } else if (verify) {
        if (dismounted) {
            irp->IoStatus.Status = stop = STATUS_VERIFY_REQUIRED;
            ReportForVerification(device, irp);
        } else {
            stop = STATUS_IO_DEVICE_ERROR;
        }
    }
    if (stop == STATUS_SUCCESS) return false;
    *status = CompleteRequest(irp, stop, 0);
    return true;
}

void MarkDismounted(PDEVICE_OBJECT device, int32_t* dismounted) {
    __atomic_store_n(dismounted, 1, __ATOMIC_RELEASE);
    if (FileSystemMounted(device)) __atomic_or_fetch(&device->Flags, DO_VERIFY_VOLUME, __ATOMIC_RELEASE);
}

NTSTATUS OpenDeviceFile(const WCHAR* nameText, HANDLE* handle, PFILE_OBJECT* file) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, nameText);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    KernelHandle opened;
    NTSTATUS status = ZwCreateFile(opened.out(), GENERIC_READ | SYNCHRONIZE, &attributes, &iosb, nullptr,
                                   FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                   FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status)) return status;
    PVOID object = nullptr;
    status = ObReferenceObjectByHandle(opened.get(), FILE_READ_DATA, IoFileObjectType, KernelMode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    *file = static_cast<PFILE_OBJECT>(object);
    *handle = opened.release();
    return STATUS_SUCCESS;
}

void CloseDeviceFile(HANDLE handle, PFILE_OBJECT file) {
    ObDereferenceObject(file);
    ZwClose(handle);
}

NTSTATUS SendFsControl(PFILE_OBJECT file, ULONG code, void* input, ULONG inputLength, void* output,
                       ULONG outputLength) {
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp =
        IoBuildDeviceIoControlRequest(code, device, input, inputLength, output, outputLength, FALSE, &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
    sp->MinorFunction = IRP_MN_USER_FS_REQUEST;
    sp->FileObject = file;
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

// ---- a volume's worker -------------------------------------------------------------------------------
namespace {
// Workers that did not end within the bound, and workers being started (which may not).
// A user's mounts stop while this many of his own are counted, everybody's while four times
// as many are. A worker is counted from its start, so that no burst of mounts passes the
// count while their workers wait.
constexpr int kWorkersLeftBehind = 16;
constexpr int kWorkersLeftBehindPerUser = 4;
struct LeftBehind {
    PKTHREAD thread; // null while `starting`
    uint32_t owner;
    bool starting; // a worker being started: counted until its report or its end
};
KSPIN_LOCK g_LeftBehindLock = 0;
constexpr int kLeftBehindSlots = 4 * kWorkersLeftBehind;
hv::GuardedArray<LeftBehind, kLeftBehindSlots> g_LeftBehind GUARDED_BY(g_LeftBehindLock);

LARGE_INTEGER Limit(int64_t wait) {
    LARGE_INTEGER limit;
    limit.QuadPart = -wait;
    return limit;
}

// Forgets the workers left behind that have ended; true when `owner` may have one more
// counted.
bool RoomLocked(uint32_t owner) REQUIRES(g_LeftBehindLock) {
    LARGE_INTEGER now;
    now.QuadPart = 0;
    int counted = 0, owners = 0;
    for (int i = 0; i < kLeftBehindSlots; ++i) {
        LeftBehind& slot = g_LeftBehind[i];
        if (slot.thread && KeWaitForSingleObject(slot.thread, Executive, KernelMode, FALSE, &now) != STATUS_TIMEOUT) {
            ObDereferenceObject(slot.thread);
            slot = {};
        }
        if (!slot.thread && !slot.starting) continue;
        ++counted;
        if (slot.owner == owner) ++owners;
    }
    return counted < kLeftBehindSlots && (owner == 0 || owners < kWorkersLeftBehindPerUser);
}

// Gives back the count of one worker of `owner` being started; its thread stays counted, as
// left behind, when `thread` is given.
void EndStart(uint32_t owner, PKTHREAD thread) {
    KIRQL irql;
    KeAcquireSpinLock(&g_LeftBehindLock, &irql);
    for (int i = 0; i < kLeftBehindSlots; ++i) {
        LeftBehind& slot = g_LeftBehind[i];
        if (!slot.starting || slot.owner != owner) continue;
        slot = {thread, owner, false};
        break;
    }
    KeReleaseSpinLock(&g_LeftBehindLock, irql);
}
} // namespace

NTSTATUS StartWorker(PKSTART_ROUTINE routine, void* context, PKTHREAD* thread, uint32_t owner) {
    *thread = nullptr;
    bool counted = false;
    KIRQL irql;
    KeAcquireSpinLock(&g_LeftBehindLock, &irql);
    if (RoomLocked(owner)) {
        for (int i = 0; i < kLeftBehindSlots; ++i) {
            LeftBehind& slot = g_LeftBehind[i];
            if (slot.thread || slot.starting) continue;
            slot = {nullptr, owner, true};
            counted = true;
            break;
        }
    }
    KeReleaseSpinLock(&g_LeftBehindLock, irql);
    if (!counted) return STATUS_INSUFFICIENT_RESOURCES;
    KernelHandle handle;
    NTSTATUS status =
        PsCreateSystemThread(handle.out(), THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context);
    if (!NT_SUCCESS(status)) {
        EndStart(owner, nullptr);
        return status;
    }
    PVOID object = nullptr;
    status = ObReferenceObjectByHandle(handle.get(), THREAD_ALL_ACCESS, PsThreadType, KernelMode, &object, nullptr);
    *thread = NT_SUCCESS(status) ? static_cast<PKTHREAD>(object) : nullptr;
    return STATUS_SUCCESS;
}

bool WaitUntilStarted(KEVENT* started, LONG* state, PKTHREAD* thread, uint32_t owner, int64_t wait) {
    LARGE_INTEGER limit = Limit(wait);
    // The worker may report at this very moment: whoever changes the state first decides.
    if (KeWaitForSingleObject(started, Executive, KernelMode, FALSE, &limit) != STATUS_TIMEOUT ||
        InterlockedExchange(state, START_ABANDONED) != START_WAITING) {
        EndStart(owner, nullptr);
        return true;
    }
    // Left behind: it stays counted, in the place its start took, until it ends.
    PKTHREAD behind = *thread;
    *thread = nullptr;
    EndStart(owner, behind);
    return false;
}

bool ReportStarted(LONG* state, KEVENT* started) {
    if (InterlockedExchange(state, START_REPORTED) == START_ABANDONED) return false;
    KeSetEvent(started, IO_NO_INCREMENT, FALSE);
    return true;
}

void WaitForWorkerEnd(PKTHREAD* thread, uint32_t owner, int64_t wait) {
    if (!*thread) return;
    LARGE_INTEGER limit = Limit(wait);
    if (KeWaitForSingleObject(*thread, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT) {
        LeaveWorkerBehind(thread, owner);
        return;
    }
    ObDereferenceObject(*thread);
    *thread = nullptr;
}

void LeaveWorkerBehind(PKTHREAD* worker, uint32_t owner) {
    PKTHREAD thread = *worker;
    *worker = nullptr;
    if (!thread) return;
    KIRQL irql;
    KeAcquireSpinLock(&g_LeftBehindLock, &irql);
    for (int i = 0; i < kLeftBehindSlots; ++i) {
        LeftBehind& slot = g_LeftBehind[i];
        if (slot.thread || slot.starting) continue;
        slot = {thread, owner, false};
        thread = nullptr;
        break;
    }
    KeReleaseSpinLock(&g_LeftBehindLock, irql);
    // No room: the thread object stays as long as its thread runs; only the unload's wait is lost.
    if (thread) ObDereferenceObject(thread);
}

bool ReapWorkersLeftBehind(uint32_t owner) {
    KIRQL irql;
    KeAcquireSpinLock(&g_LeftBehindLock, &irql);
    const bool room = RoomLocked(owner);
    KeReleaseSpinLock(&g_LeftBehindLock, irql);
    return room;
}

void WaitForWorkersLeftBehind(int64_t wait) {
    // Requests still come while the unload waits: a mount's count of the workers forgets those
    // that have ended, and takes free slots. So each slot is read under the lock, and its
    // thread waited for with a reference of this wait's own; the slot's reference goes only if
    // the slot still holds that thread.
    for (int i = 0; i < kLeftBehindSlots; ++i) {
        KIRQL irql;
        KeAcquireSpinLock(&g_LeftBehindLock, &irql);
        PKTHREAD thread = g_LeftBehind[i].thread;
        if (thread) ObReferenceObject(thread);
        KeReleaseSpinLock(&g_LeftBehindLock, irql);
        if (!thread) continue;
        LARGE_INTEGER limit = Limit(wait);
        // One still stuck after this is left to the process's end: its reference is kept.
        const bool ended = KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &limit) != STATUS_TIMEOUT;
        bool forgotten = false;
        if (ended) {
            KeAcquireSpinLock(&g_LeftBehindLock, &irql);
            forgotten = g_LeftBehind[i].thread == thread;
            if (forgotten) g_LeftBehind[i].thread = nullptr;
            KeReleaseSpinLock(&g_LeftBehindLock, irql);
        }
        if (forgotten) ObDereferenceObject(thread);
        ObDereferenceObject(thread);
    }
}

} // namespace driver_common
