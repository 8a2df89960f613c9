// Device deletion, dismounting all volumes, and symbolic-link queries.
#include "driver/driver.h"

namespace {
// Dismounts waiting for their worker without the control mutex: the unload deletes no
// device while one of them still holds its device.
int g_DismountsWaiting GUARDED_BY(g_ControlMutex) = 0;
KEVENT g_NoDismountWaiting;
bool g_NoDismountWaitingReady GUARDED_BY(g_ControlMutex) = false;

void NoteDismountWaiting(int delta) REQUIRES(g_ControlMutex) {
    if (!g_NoDismountWaitingReady) {
        KeInitializeEvent(&g_NoDismountWaiting, NotificationEvent, TRUE);
        g_NoDismountWaitingReady = true;
    }
    g_DismountsWaiting += delta;
    if (g_DismountsWaiting == 0)
        KeSetEvent(&g_NoDismountWaiting, IO_NO_INCREMENT, FALSE);
    else
        KeClearEvent(&g_NoDismountWaiting);
}

// A dismount that gave up: it has the control mutex again and is no longer under way.
int GiveUpDismount(VolumeDeviceExtension* extension, int result) ACQUIRE(g_ControlMutex) {
    AcquireControlMutex();
    NoteDismountWaiting(-1);
    extension->dismounting = 0;
    return result;
}
} // namespace

bool IsDismountableVolumeDevice(PDEVICE_OBJECT device) {
    const VolumeDeviceExtension* extension = VolumeExtensionOf(device);
    return extension && (IsLiveVolumeDevice(device) || extension->linking);
}

int DismountAllVolumes(PDEVICE_OBJECT, int force, uint32_t requestor) {
    int result = 0;
    // A dismount lets the control mutex go while it waits for its worker, and the list may
    // change meanwhile: after each dismount the walk starts again, passing the drives tried.
    uint32_t tried = 0;
    ControlMutexGuard guard;
    for (PDEVICE_OBJECT d = g_DriverObject->DeviceObject; d;) {
        const VolumeDeviceExtension* ext = VolumeExtensionOf(d);
        if (IsDismountableVolumeDevice(d) && MayActOn(requestor, ext) && ext->driveNumber >= 0 &&
            ext->driveNumber < 32 && !(tried & (1u << ext->driveNumber))) {
            tried |= 1u << ext->driveNumber;
            const int r = DismountDrive(d, force);
            if (r != 0) result = r;
            d = g_DriverObject->DeviceObject;
            continue;
        }
        d = d->NextDevice;
    }
    return result;
}

void WaitForDismountsWaiting() {
    AcquireControlMutex();
    while (g_DismountsWaiting > 0) {
        ReleaseControlMutex();
        KeWaitForSingleObject(&g_NoDismountWaiting, Executive, KernelMode, FALSE, nullptr);
        AcquireControlMutex();
    }
    ReleaseControlMutex();
}

PDEVICE_OBJECT DeleteDriverDevice(PDEVICE_OBJECT device, void* extension) {
    PDEVICE_OBJECT next = device->NextDevice;
    if (*static_cast<int32_t*>(extension) == DEVICE_KIND_CONTROL) {
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, MARROWIN_CONTROL_LINK_NAME);
        IoDeleteSymbolicLink(&link);
    } else {
        StopVolumeDevice(device, static_cast<VolumeDeviceExtension*>(extension));
    }
    IoDeleteDevice(device);
    return next;
}

NTSTATUS QuerySymbolicLinkTarget(const WCHAR* linkName, WCHAR* target, ULONG targetCapacity) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, linkName);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    driver_common::KernelHandle handle;
    NTSTATUS status = ZwOpenSymbolicLinkObject(handle.out(), SYMBOLIC_LINK_QUERY, &attributes);
    if (!NT_SUCCESS(status)) return status;
    memset(target, 0, targetCapacity);
    // One character is kept back, so the target is always terminated within its record.
    UNICODE_STRING text;
    text.Buffer = target;
    text.Length = 0;
    text.MaximumLength = static_cast<USHORT>(targetCapacity - sizeof(WCHAR));
    ULONG length = 0;
    status = ZwQuerySymbolicLinkObject(handle.get(), &text, &length);
    if (!NT_SUCCESS(status)) memset(target, 0, targetCapacity);
    return status;
}

// ---- names and links ---------------------------------------------------------------------------
namespace {

void FormatName(WCHAR* out, size_t capacity, const char* prefix, int driveNumber, bool colon) {
    size_t n = 0;
    for (const char* p = prefix; *p && n + 1 < capacity; ++p) out[n++] = static_cast<WCHAR>(*p);
    if (n + 1 < capacity) out[n++] = static_cast<WCHAR>('A' + driveNumber);
    if (colon && n + 1 < capacity) out[n++] = u':';
    out[n] = 0;
}

size_t WideBytes(const WCHAR* text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n * sizeof(WCHAR);
}

constexpr WCHAR kMountManager[] = u"\\Device\\MountPointManager";
constexpr ULONG IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION = 0x6D402C;
constexpr ULONG IOCTL_MOUNTMGR_CREATE_POINT = 0x6DC000;
constexpr ULONG IOCTL_MOUNTMGR_DELETE_POINTS = 0x6DC004;

} // namespace

void FormatVolumeDeviceName(WCHAR* out, size_t capacity, int driveNumber) {
    FormatName(out, capacity, "\\Device\\MarrowinVolume", driveNumber, false);
}

void FormatDosDriveName(WCHAR* out, size_t capacity, int driveNumber) {
    FormatName(out, capacity, "\\DosDevices\\", driveNumber, true);
}

NTSTATUS CreateDriveLink(int driveNumber) {
    WCHAR linkText[32], deviceText[40];
    FormatDosDriveName(linkText, 32, driveNumber);
    FormatVolumeDeviceName(deviceText, 40, driveNumber);
    UNICODE_STRING link, device;
    RtlInitUnicodeString(&link, linkText);
    RtlInitUnicodeString(&device, deviceText);
    const NTSTATUS status = IoCreateSymbolicLink(&link, &device);
    // Made, or refused by the drive's file system (which did not come up): that is the answer.
    if (status != STATUS_OBJECT_NAME_COLLISION) return status;
    // Already there, made by the mount manager for this volume: fine. A letter that
    // something else holds is not the volume's.
    WCHAR target[64];
    if (NT_SUCCESS(QuerySymbolicLinkTarget(linkText, target, sizeof target))) {
        UNICODE_STRING existing;
        RtlInitUnicodeString(&existing, target);
        if (RtlEqualUnicodeString(&existing, &device, TRUE)) return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_COLLISION;
}

namespace {
// Drive number -> uid of the volume's owner, -1 when none; read without the control mutex.
int64_t g_DriveOwners[MARROWIN_DRIVES] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                          -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
} // namespace

void SetDriveOwner(int driveNumber, int64_t uid) {
    if (driveNumber >= 0 && driveNumber < MARROWIN_DRIVES) __atomic_store_n(&g_DriveOwners[driveNumber], uid, __ATOMIC_RELEASE);
}

namespace {
// A volume of another driver of the host (the older generation's): its owner's alone, as
// ours are, by whom its device was made for.
bool MayResolveOtherDisk(uint32_t requestor, const WCHAR* target) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, target);
    HV_REQUESTOR creator{};
    if (!NT_SUCCESS(HvQueryDiskCreator(&name, &creator))) return true; // no volume
    return !creator.Valid || creator.UserId == requestor;
}
} // namespace

bool MayResolveTarget(uint32_t requestor, const WCHAR* target) {
    if (requestor == 0) return true;
    static const WCHAR prefix[] = MARROWIN_VOLUME_DEVICE_PREFIX;
    const size_t n = sizeof prefix / sizeof(WCHAR) - 1;
    for (size_t i = 0; i < n; ++i) {
        WCHAR a = target[i], b = prefix[i];
        if (a >= u'a' && a <= u'z') a = static_cast<WCHAR>(a - 32);
        if (b >= u'a' && b <= u'z') b = static_cast<WCHAR>(b - 32);
        if (a != b) return MayResolveOtherDisk(requestor, target); // not one of our volumes
    }
    WCHAR letter = target[n];
    if (letter >= u'a' && letter <= u'z') letter = static_cast<WCHAR>(letter - 32);
    if (letter < u'A' || letter > u'Z' || target[n + 1] != 0) return true;
    return __atomic_load_n(&g_DriveOwners[letter - u'A'], __ATOMIC_ACQUIRE) == static_cast<int64_t>(requestor);
}

void DeleteDriveLink(int driveNumber) {
    WCHAR linkText[32];
    FormatDosDriveName(linkText, 32, driveNumber);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, linkText);
    IoDeleteSymbolicLink(&link);
}

NTSTATUS SendDeviceIoctlByName(const WCHAR* deviceName, ULONG code, void* input, ULONG inputLength, void* output,
                               ULONG outputLength) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, deviceName);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device);
    if (!NT_SUCCESS(status)) return status;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, input, inputLength, output, outputLength, FALSE, &event, &iosb);
    if (!irp) {
        ObDereferenceObject(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    ObDereferenceObject(file);
    return status;
}

NTSTATUS RegisterWithMountManager(const VolumeMountRequest* request) {
    WCHAR deviceName[40], linkName[32];
    FormatVolumeDeviceName(deviceName, 40, request->nDosDriveNo);
    FormatDosDriveName(linkName, 32, request->nDosDriveNo);
    const USHORT deviceBytes = static_cast<USHORT>(WideBytes(deviceName));
    const USHORT linkBytes = static_cast<USHORT>(WideBytes(linkName));

    uint8_t target[2 + 80] = {};
    memcpy(target, &deviceBytes, 2);
    memcpy(target + 2, deviceName, deviceBytes);
    SendDeviceIoctlByName(kMountManager, IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, target, 2 + deviceBytes, nullptr, 0);

    uint8_t point[200] = {};
    const USHORT linkOffset = 8, deviceOffset = static_cast<USHORT>(8 + linkBytes);
    memcpy(point, &linkOffset, 2);
    memcpy(point + 2, &linkBytes, 2);
    memcpy(point + 4, &deviceOffset, 2);
    memcpy(point + 6, &deviceBytes, 2);
    memcpy(point + linkOffset, linkName, linkBytes);
    memcpy(point + deviceOffset, deviceName, deviceBytes);
    return SendDeviceIoctlByName(kMountManager, IOCTL_MOUNTMGR_CREATE_POINT, point, deviceOffset + deviceBytes, nullptr, 0);
}

NTSTATUS UnregisterFromMountManager(int driveNumber) {
    WCHAR linkName[32];
    FormatDosDriveName(linkName, 32, driveNumber);
    const USHORT linkBytes = static_cast<USHORT>(WideBytes(linkName));
    uint8_t point[64] = {};
    const uint32_t linkOffset = 24;
    memcpy(point, &linkOffset, 4);
    memcpy(point + 4, &linkBytes, 2);
    memcpy(point + linkOffset, linkName, linkBytes);
    uint8_t answer[300];
    return SendDeviceIoctlByName(kMountManager, IOCTL_MOUNTMGR_DELETE_POINTS, point, linkOffset + linkBytes, answer,
                                 sizeof answer);
}

// ---- dismounting ------------------------------------------------------------------------------------
int DismountDrive(PDEVICE_OBJECT device, int force) {
    auto* extension = static_cast<VolumeDeviceExtension*>(device->DeviceExtension);
    if (!extension->linking) return DismountVolumeDevice(device, force);
    // The mount is still bringing the drive's file system up (a repair of it may take many
    // minutes): the host's drive layer ends that, and the mount fails and takes its device
    // away, which is waited for here without the control mutex (the link's end is bounded
    // once its file system is told to end). A mount that had its drive already by then is
    // dismounted as any other.
    if (extension->dismounting) return MOUNT_RESULT_IN_USE;
    extension->dismounting = 1; // a second dismount answers "in use"; a mount of the letter waits
    NoteDismountWaiting(1);
    ObReferenceObject(device);
    HvEndDriveMount(device);
    LARGE_INTEGER pause;
    pause.QuadPart = -20 * 10000; // 20 ms
    while (extension->linking) {
        ReleaseControlMutex();
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
        AcquireControlMutex();
    }
    NoteDismountWaiting(-1);
    extension->dismounting = 0;
    const bool mounted = IsLiveVolumeDevice(device);
    ObDereferenceObject(device); // a mount that failed has deleted it
    // Ended before it was mounted: the drive is not mounted and its letter is free, which is
    // what the dismount was asked for.
    return mounted ? DismountVolumeDevice(device, force) : 0;
}

NTSTATUS OpenDriveVolume(VolumeDeviceExtension* extension, HANDLE* handle, PFILE_OBJECT* file) {
    WCHAR linkName[32];
    FormatDosDriveName(linkName, 32, extension->driveNumber);
    return driver_common::OpenDeviceFile(linkName, handle, file);
}

void CloseDriveVolume(HANDLE handle, PFILE_OBJECT file) { driver_common::CloseDeviceFile(handle, file); }

// The drive's lock and dismount wait for its file system to let go (a busy one, or one whose
// server does not answer), and the worker's end for the container: all of it is done without
// the control mutex, so that other users' requests pass by meanwhile. The device stays until
// the end: its dismount is counted (the unload waits for it), and a second dismount of it
// answers "in use".
int DismountVolumeDevice(PDEVICE_OBJECT device, int force) {
    auto* extension = static_cast<VolumeDeviceExtension*>(device->DeviceExtension);
    if (extension->dismounting) return MOUNT_RESULT_IN_USE;
    extension->dismounting = 1;
    NoteDismountWaiting(1);
    ReleaseControlMutex();
    HANDLE handle = nullptr;
    PFILE_OBJECT file = nullptr;
    NTSTATUS status = OpenDriveVolume(extension, &handle, &file);
    if (!NT_SUCCESS(status)) {
        CreateDriveLink(extension->driveNumber);
        status = OpenDriveVolume(extension, &handle, &file);
        if (!NT_SUCCESS(status)) return GiveUpDismount(extension, status);
    }
    status = SendFsControl(file, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0);
    if (!NT_SUCCESS(status) && !force) {
        CloseDriveVolume(handle, file);
        return GiveUpDismount(extension, MOUNT_RESULT_IN_USE);
    }
    SendFsControl(file, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0);
    // No volume any more (its link and owner gone): other requests pass it by.
    driver_common::MarkDismounted(device, &extension->dismounted);
    if (extension->mountManager) UnregisterFromMountManager(extension->driveNumber);
    DeleteDriveLink(extension->driveNumber);
    SetDriveOwner(extension->driveNumber, -1);
    CloseDriveVolume(handle, file);
    StopVolumeDevice(device, extension); // bounded: a worker whose container does not answer is left behind
    AcquireControlMutex();
    NoteDismountWaiting(-1);
    DeleteDriverDevice(device, extension);
    return 0;
}
