// Device deletion, dismounting all volumes, and symbolic-link queries.
#include "driver/driver.h"

int DismountAllVolumes(PDEVICE_OBJECT, int force, uint32_t requestor) {
    int result = 0;
    AcquireControlMutex();
    for (PDEVICE_OBJECT d = g_DriverObject->DeviceObject; d;) {
        PDEVICE_OBJECT next = d->NextDevice; // the dismount may delete d
        auto* ext = static_cast<VolumeDeviceExtension*>(d->DeviceExtension);
        if (IsLiveVolumeDevice(d) && (requestor == 0 || ext->ownerUid == requestor)) {
            const int r = DismountVolumeDevice(d, force);
            if (r != 0) result = r;
        }
        d = next;
    }
    ReleaseControlMutex();
    return result;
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
    HANDLE handle;
    NTSTATUS status = ZwOpenSymbolicLinkObject(&handle, SYMBOLIC_LINK_QUERY, &attributes);
    if (!NT_SUCCESS(status)) return status;
    memset(target, 0, targetCapacity);
    // One character is kept back, so the target is always terminated within its record.
    UNICODE_STRING text;
    text.Buffer = target;
    text.Length = 0;
    text.MaximumLength = static_cast<USHORT>(targetCapacity - sizeof(WCHAR));
    ULONG length = 0;
    status = ZwQuerySymbolicLinkObject(handle, &text, &length);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) memset(target, 0, targetCapacity);
    return status;
}
