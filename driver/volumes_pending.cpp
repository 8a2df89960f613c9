// The volume side of the driver (volume devices, their worker threads, the sector path,
// dismounting a volume) is built on top of this control side; until then these routines
// answer as the driver does for a drive that holds no volume, and no volume device exists.
#include "driver/driver.h"

NTSTATUS MountVolumeIoctl(PDEVICE_OBJECT, PIRP irp) {
    auto* request = static_cast<VolumeMountRequest*>(irp->AssociatedIrp.SystemBuffer);
    if (request->nDosDriveNo < 0 || request->nDosDriveNo > 25) {
        request->nReturnCode = MOUNT_RESULT_BAD_DRIVE;
        return STATUS_SUCCESS;
    }
    // No volume device can be made yet: a system failure, with no device left behind.
    return STATUS_NOT_IMPLEMENTED;
}

int DismountVolumeDevice(PDEVICE_OBJECT, int) { return MOUNT_RESULT_NOT_MOUNTED; }

void StopVolumeDevice(PDEVICE_OBJECT, VolumeDeviceExtension*) {}

NTSTATUS DispatchVolumeRequest(PDEVICE_OBJECT device, VolumeDeviceExtension*, PIRP irp) {
    return CompleteRequest(device, irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}
