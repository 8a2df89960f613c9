// Driver entry, the control device, the one dispatch routine and the control requests.
#include "driver/driver.h"
#include "volume/crypto.h"

// A test build reports another version, to see clients refuse it.
#ifndef MARROWIN_REPORTED_VERSION
#define MARROWIN_REPORTED_VERSION MARROWIN_DRIVER_VERSION
#endif

PDRIVER_OBJECT g_DriverObject = nullptr;
PDEVICE_OBJECT g_ControlDevice = nullptr;
DriverLimits g_Limits = {
    driver_common::kWorkerWait, // a worker: 20 seconds
    8LL * 3600 * 10000000,  // cached passwords: 8 hours without use
};
thread_local PDEVICE_OBJECT t_WorkerDevice = nullptr;
thread_local bool t_OpeningContainer = false;

KMUTEX g_ControlMutex;

namespace {
// Handles of the control device per user: an ordinary user is told the count of his own
// (another user's activity is none of his business), root the count of all.
struct UserHandles {
    uint32_t uid;
    int32_t count;
};
KSPIN_LOCK g_UserHandlesLock = 0;
constexpr int kUserHandles = 128;
hv::GuardedArray<UserHandles, kUserHandles> g_UserHandles GUARDED_BY(g_UserHandlesLock);

void CountUserHandle(uint32_t uid, int32_t delta) {
    KIRQL irql;
    KeAcquireSpinLock(&g_UserHandlesLock, &irql);
    UserHandles* free = nullptr;
    UserHandles* mine = nullptr;
    for (int i = 0; i < kUserHandles; ++i) {
        UserHandles& u = g_UserHandles[i];
        if (u.count > 0 && u.uid == uid) mine = &u;
        if (u.count <= 0 && !free) free = &u;
    }
    if (!mine && delta > 0 && free) {
        mine = free;
        *mine = {uid, 0};
    }
    if (mine) mine->count += delta;
    KeReleaseSpinLock(&g_UserHandlesLock, irql);
}

uint32_t UserHandleCount(uint32_t uid) {
    uint32_t count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&g_UserHandlesLock, &irql);
    for (int i = 0; i < kUserHandles; ++i)
        if (g_UserHandles[i].count > 0 && g_UserHandles[i].uid == uid) count = static_cast<uint32_t>(g_UserHandles[i].count);
    KeReleaseSpinLock(&g_UserHandlesLock, irql);
    return count;
}

// The NT path of a request record: NUL-terminated within its field, or refused.
bool TerminatedWithin(const WCHAR* text, size_t capacity) {
    for (size_t i = 0; i < capacity; ++i)
        if (text[i] == 0) return true;
    return false;
}
} // namespace

// The kernel's wait and release take any object: the analysis knows the mutex by these two.
void AcquireControlMutex() NO_THREAD_SAFETY_ANALYSIS {
    KeWaitForMutexObject(&g_ControlMutex, Executive, KernelMode, FALSE, nullptr);
}
void ReleaseControlMutex() NO_THREAD_SAFETY_ANALYSIS { KeReleaseMutex(&g_ControlMutex, FALSE); }

VolumeDeviceExtension* VolumeExtensionOf(PDEVICE_OBJECT device) {
    if (!device || device->DriverObject != g_DriverObject || !device->DeviceExtension) return nullptr;
    // The kind first: the control device's extension ends right after it.
    if (*static_cast<const int32_t*>(device->DeviceExtension) != DEVICE_KIND_VOLUME) return nullptr;
    auto* extension = static_cast<VolumeDeviceExtension*>(device->DeviceExtension);
    return extension->magic == VOLUME_EXTENSION_MAGIC ? extension : nullptr;
}

bool IsLiveVolumeDevice(PDEVICE_OBJECT device) {
    const VolumeDeviceExtension* extension = VolumeExtensionOf(device);
    // A device whose mount is still being made (its container opening outside the control
    // mutex) is nobody's volume yet.
    return extension && !__atomic_load_n(&extension->dismounted, __ATOMIC_ACQUIRE) &&
           !(__atomic_load_n(&device->Flags, __ATOMIC_ACQUIRE) & DO_DEVICE_INITIALIZING);
}

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    g_DriverObject = driver;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchRequest;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchRequest;
    driver->MajorFunction[IRP_MJ_READ] = DispatchRequest;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchRequest;
    driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DispatchRequest;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchRequest;
    driver->MajorFunction[IRP_MJ_SHUTDOWN] = DispatchRequest;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchRequest;
    driver->DriverUnload = DriverUnload;
    KeInitializeMutex(&g_ControlMutex, 1);
    NTSTATUS status = InitializePasswordCache();
    if (!NT_SUCCESS(status)) return status;
    status = CreateControlDevice(driver);
    if (!NT_SUCCESS(status)) ReleasePasswordCache();
    return status;
}

NTSTATUS CreateControlDevice(PDRIVER_OBJECT driver) {
    return driver_common::CreateControlDevice(driver, MARROWIN_CONTROL_DEVICE_NAME, MARROWIN_CONTROL_LINK_NAME,
                                              sizeof(ControlDeviceExtension), DEVICE_KIND_CONTROL, &g_ControlDevice);
}

NTSTATUS CompleteRequest(PDEVICE_OBJECT, PIRP irp, NTSTATUS status, ULONG_PTR information) {
    return driver_common::CompleteRequest(irp, status, information);
}

NTSTATUS DispatchRequest(PDEVICE_OBJECT device, PIRP irp) {
    auto* extension = static_cast<int32_t*>(device->DeviceExtension);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    // A worker opening a container has come back to one of our own devices, by whatever
    // name or stack: a volume is never stacked on this driver.
    if (sp->MajorFunction == IRP_MJ_CREATE && t_OpeningContainer)
        return CompleteRequest(device, irp, STATUS_ACCESS_DENIED, 0);
    if (*extension != DEVICE_KIND_CONTROL) {
        VolumeDeviceExtension* volume = VolumeExtensionOf(device);
        if (!volume) return CompleteRequest(device, irp, STATUS_DRIVER_INTERNAL_ERROR, 0);
        return DispatchVolumeRequest(device, volume, irp);
    }

    switch (sp->MajorFunction) {
    case IRP_MJ_CREATE:
        // The opener, kept with the handle for its close (which may come from nobody's thread).
        if (sp->FileObject) {
            const uint32_t uid = RequestorUid(irp);
            sp->FileObject->FsContext2 = reinterpret_cast<void*>(static_cast<uintptr_t>(uid) + 1);
            CountUserHandle(uid, 1);
        }
        return CompleteRequest(device, irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLOSE:
        if (sp->FileObject && sp->FileObject->FsContext2) {
            CountUserHandle(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(sp->FileObject->FsContext2) - 1), -1);
            sp->FileObject->FsContext2 = nullptr;
        }
        return CompleteRequest(device, irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLEANUP:
        return CompleteRequest(device, irp, STATUS_SUCCESS, 0);
    case IRP_MJ_SHUTDOWN:
        DismountAllVolumes(device, 1, 0);
        return CompleteRequest(device, irp, STATUS_SUCCESS, 0);
    case IRP_MJ_FLUSH_BUFFERS:
        return CompleteRequest(device, irp, STATUS_SUCCESS, 0);
    case IRP_MJ_DEVICE_CONTROL: {
        const ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
        if (code >= MARROWIN_FIRST_CONTROL_CODE && code <= MARROWIN_LAST_CONTROL_CODE)
            return HandleDeviceControl(device, extension, irp);
        break;
    }
    default:
        break;
    }
    return CompleteRequest(device, irp, STATUS_DRIVER_INTERNAL_ERROR, 0);
}

namespace {
// A control request as its handler sees it: the buffer has been checked to hold the answer
// the code needs (RequiredOutputLength).
struct ControlRequest {
    PDEVICE_OBJECT device;
    PIRP irp;
    void* buffer;
    ULONG inputLength;
    uint32_t requestor;
};

// What a handler answers: the request's status and the bytes that go back.
struct ControlAnswer {
    NTSTATUS status;
    ULONG_PTR information;
};

template <typename Record>
Record* RecordOf(const ControlRequest& request) {
    return static_cast<Record*>(request.buffer);
}

ControlAnswer MountFromRecord(const ControlRequest& request, bool repairFileSystem) {
    // The older driver generation's mount record (641 bytes) has this number too: only a
    // record of our own size is read as ours.
    if (request.inputLength != sizeof(VolumeMountRequest)) return {STATUS_INVALID_PARAMETER, 0};
    auto* mount = RecordOf<VolumeMountRequest>(request);
    // Looked at before the mutex: the look opens what the path names, as the caller.
    NTSTATUS status = CheckMountTarget(mount);
    if (NT_SUCCESS(status)) {
        ControlMutexGuard guard;
        const MountOutcome outcome = MountVolumeIoctl(request.device, request.irp, repairFileSystem);
        status = outcome.status;
        if (NT_SUCCESS(status)) mount->nReturnCode = outcome.result; // a failed request answers no record
    }
    // The password never goes back to the caller, and no copy of it stays here.
    explicit_bzero(mount->szPassword, sizeof mount->szPassword);
    return {status, sizeof(VolumeMountRequest)};
}

ControlAnswer MountVolume(const ControlRequest& request) { return MountFromRecord(request, false); }

// The repair touches only the volume this mount makes: the caller's own, opened as him.
ControlAnswer MountVolumeRepairing(const ControlRequest& request) { return MountFromRecord(request, true); }

ControlAnswer ListMounted(const ControlRequest& request) {
    auto* list = RecordOf<MountedVolumeList>(request);
    ControlMutexGuard guard;
    list->ulMountedDrives = 0;
    for (PDEVICE_OBJECT d = g_DriverObject->DeviceObject; d; d = d->NextDevice) {
        // Another user's volumes are none of the caller's business, not even their letters.
        const VolumeDeviceExtension* ext = VolumeExtensionOf(d);
        if (!IsLiveVolumeDevice(d) || !MayActOn(request.requestor, ext)) continue;
        const int n = ext->driveNumber;
        if (n < 0 || n >= MARROWIN_DRIVES) continue;
        list->ulMountedDrives |= 1u << n;
        memcpy(list->wszVolume[n], ext->volumePath, sizeof list->wszVolume[n]);
        list->diskLength[n] = ext->volumeSize;
        list->ea[n] = ext->keyData ? ext->keyData->algorithmId : 0;
        list->hiddenVol[n] = ext->keyData ? ext->keyData->hiddenVolume : 0;
    }
    return {STATUS_SUCCESS, sizeof(MountedVolumeList)};
}

ControlAnswer TestOpenFile(const ControlRequest& request) {
    auto* test = RecordOf<OpenTestRequest>(request);
    if (!TerminatedWithin(test->wszFileName, MARROWIN_MAX_PATH)) return {STATUS_OBJECT_NAME_INVALID, 0};
    return {driver_common::TestOpen(reinterpret_cast<PCWSTR>(test->wszFileName)), 0};
}

ControlAnswer DismountVolume(const ControlRequest& request) {
    auto* dismount = RecordOf<DriveDismountRequest>(request);
    dismount->nReturnCode = MOUNT_RESULT_NOT_MOUNTED;
    ControlMutexGuard guard;
    for (PDEVICE_OBJECT d = g_DriverObject->DeviceObject; d; d = d->NextDevice) {
        const VolumeDeviceExtension* ext = VolumeExtensionOf(d);
        if (!IsDismountableVolumeDevice(d) || ext->driveNumber != dismount->nDosDriveNo) continue;
        // Another user's volume is answered as no volume at all.
        if (MayActOn(request.requestor, ext)) dismount->nReturnCode = DismountDrive(d, dismount->ignoreOpenFiles);
        break;
    }
    return {STATUS_SUCCESS, sizeof(DriveDismountRequest)};
}

ControlAnswer WipeCachedPasswords(const ControlRequest& request) {
    ControlMutexGuard guard;
    WipePasswordCache(request.requestor);
    return {STATUS_SUCCESS, 0};
}

ControlAnswer GetDriverVersion(const ControlRequest& request) {
    const uint32_t version = MARROWIN_REPORTED_VERSION;
    memcpy(request.buffer, &version, sizeof version);
    return {STATUS_SUCCESS, sizeof version};
}

ControlAnswer PasswordCacheStatus(const ControlRequest& request) {
    return {PasswordCacheEmptyFor(request.requestor) ? STATUS_PIPE_EMPTY : STATUS_SUCCESS, 0};
}

ControlAnswer GetVolumeProperties(const ControlRequest& request) {
    auto* record = RecordOf<VolumePropertiesRecord>(request);
    ControlMutexGuard guard;
    for (PDEVICE_OBJECT d = g_DriverObject->DeviceObject; d; d = d->NextDevice) {
        const VolumeDeviceExtension* ext = VolumeExtensionOf(d);
        if (!IsLiveVolumeDevice(d) || ext->driveNumber != record->driveNo || !MayActOn(request.requestor, ext)) continue;
        memcpy(record->wszVolume, ext->volumePath, sizeof record->wszVolume);
        record->diskLength = ext->volumeSize;
        record->readOnly = ext->readOnly;
        if (const KeyData* key = ext->keyData) {
            record->ea = key->algorithmId;
            record->pkcs5 = key->prfId;
            record->pkcs5Iterations = key->iterations;
            record->hiddenVolume = key->hiddenVolume;
            record->volumeCreationTime = static_cast<int64_t>(key->creationTime);
            record->headerCreationTime = static_cast<int64_t>(key->headerTime);
        }
        return {STATUS_SUCCESS, sizeof(VolumePropertiesRecord)};
    }
    return {STATUS_INVALID_PARAMETER, 0};
}

ControlAnswer ResolveSymbolicLink(const ControlRequest& request) {
    auto* resolve = RecordOf<LinkResolveRequest>(request);
    if (!TerminatedWithin(resolve->symLinkName, MARROWIN_MAX_PATH)) return {STATUS_OBJECT_NAME_INVALID, 0};
    auto* target = reinterpret_cast<WCHAR*>(resolve->targetName);
    NTSTATUS status = QuerySymbolicLinkTarget(reinterpret_cast<const WCHAR*>(resolve->symLinkName), target,
                                              sizeof resolve->targetName);
    // A link to another user's volume is answered as no link at all.
    if (NT_SUCCESS(status) && !MayResolveTarget(request.requestor, target)) {
        memset(target, 0, sizeof resolve->targetName);
        status = STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return {status, sizeof(LinkResolveRequest)};
}

ControlAnswer GetOpenHandleCount(const ControlRequest& request) {
    const uint32_t count = request.requestor == 0 ? static_cast<uint32_t>(g_ControlDevice->ReferenceCount)
                                                  : UserHandleCount(request.requestor);
    memcpy(request.buffer, &count, sizeof count);
    return {STATUS_SUCCESS, sizeof count};
}

ControlAnswer DismountAll(const ControlRequest& request) {
    auto* dismount = RecordOf<DriveDismountRequest>(request);
    dismount->nReturnCode = DismountAllVolumes(request.device, dismount->ignoreOpenFiles, request.requestor);
    return {STATUS_SUCCESS, sizeof(DriveDismountRequest)};
}

ControlAnswer (*HandlerOf(ULONG code))(const ControlRequest&) {
    switch (code) {
    case IOCTL_MOUNT_VOLUME: return MountVolume;
    case IOCTL_MOUNT_VOLUME_REPAIRING: return MountVolumeRepairing;
    case IOCTL_LIST_MOUNTED: return ListMounted;
    case IOCTL_TEST_OPEN_FILE: return TestOpenFile;
    case IOCTL_DISMOUNT_VOLUME: return DismountVolume;
    case IOCTL_WIPE_PASSWORD_CACHE: return WipeCachedPasswords;
    case IOCTL_GET_DRIVER_VERSION: return GetDriverVersion;
    case IOCTL_PASSWORD_CACHE_STATUS: return PasswordCacheStatus;
    case IOCTL_GET_VOLUME_PROPERTIES: return GetVolumeProperties;
    case IOCTL_RESOLVE_SYMBOLIC_LINK: return ResolveSymbolicLink;
    case IOCTL_GET_OPEN_HANDLE_COUNT: return GetOpenHandleCount;
    case IOCTL_DISMOUNT_ALL: return DismountAll;
    default: return nullptr;
    }
}
} // namespace

NTSTATUS HandleDeviceControl(PDEVICE_OBJECT device, void*, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    const ControlRequest request{device, irp, irp->AssociatedIrp.SystemBuffer,
                                 sp->Parameters.DeviceIoControl.InputBufferLength, RequestorUid(irp)};
    const auto handler = HandlerOf(code);
    if (!handler) return CompleteRequest(device, irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    const ULONG required = RequiredOutputLength(code);
    if (required && (sp->Parameters.DeviceIoControl.OutputBufferLength < required || !request.buffer))
        return CompleteRequest(device, irp, STATUS_INVALID_PARAMETER, 0);
    const ControlAnswer answer = handler(request);
    return CompleteRequest(device, irp, answer.status, answer.information);
}

void DriverUnload(PDRIVER_OBJECT driver) {
    DismountAllVolumes(g_ControlDevice, 1, 0);
    WaitForDismountsWaiting(); // a user's dismount may still hold its device
    for (PDEVICE_OBJECT d = driver->DeviceObject; d;) d = DeleteDriverDevice(d, d->DeviceExtension);
    g_ControlDevice = nullptr;
    // The driver's code goes with the unload: no worker of it may still run.
    driver_common::WaitForWorkersLeftBehind(g_Limits.workerWait);
    ReleasePasswordCache();
}
