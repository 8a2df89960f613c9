// Driver and device objects, requests (IRPs) with their stack locations and completion,
// buffer descriptors, file objects and the synchronous requests of the I/O manager.
#include "platform/kernel/internal.h"

#include <malloc.h>
#include <string.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

using namespace hv::kernel;
using namespace hv::kernel::detail;

namespace {
// Not recursive, and DestroyDevice takes it: a reference that may be the last is dropped only
// after this lock is released. Taking a reference under it pins a device that was just looked up.
std::mutex g_io_lock; // device lists, attachment chains, device information
std::map<PDEVICE_OBJECT, DeviceInfo> g_devices;
std::map<uint32_t, int> g_user_volumes; // volumes counted for each user, of every driver

constexpr SHORT kIrpType = 6;
constexpr SHORT kDeviceType = 3;
constexpr SHORT kFileType = 5;
// Decides whether cleanup and close are sent: a file whose create failed reaches DestroyFile
// without this flag, and its driver hears no more of it.
constexpr ULONG kFileOpened = 0x80000000u; // FILE_OBJECT.Flags: the create succeeded

// Takes the place of a dispatch entry that the driver left null. It completes the request itself,
// so that whoever waits for it is woken.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

DriverGuard* GuardOf(PDRIVER_OBJECT driver) {
    return driver ? static_cast<DriverGuard*>(driver->DriverExtension) : nullptr;
}

// A call into a guarded driver: false once its unload has begun.
bool EnterDriver(DriverGuard* guard) {
    // Bit 0 means closed and each call adds 2, so one atomic word answers both questions. With two
    // calls under way the state is 4; CloseDriver makes it 5, new callers are refused, and the two
    // leaves bring it to 3 and then 1. When the exchange fails, the state is reloaded and the
    // closed bit tested again.
    long state = guard->state.load(std::memory_order_relaxed);
    do {
        if (state & 1) return false;
    } while (!guard->state.compare_exchange_weak(state, state + 2, std::memory_order_acquire,
                                                 std::memory_order_relaxed));
    return true;
}

std::mutex g_leave_lock;
std::condition_variable g_left;

void LeaveDriver(DriverGuard* guard) {
    // fetch_sub answers the old value, hence the second subtraction: 3 - 2 = 1 is a closed driver
    // with no call left, while 2 - 2 = 0 is an open one gone idle, which nobody waits for.
    if (guard->state.fetch_sub(2, std::memory_order_release) - 2 == 1) {
        // The last call under way of a driver being unloaded: its unload waits for this.
        std::lock_guard<std::mutex> lock(g_leave_lock);
        // Holding the lock keeps this wake-up from falling between the waiter's test of the state
        // and its sleep, where it would be lost.
        g_left.notify_all();
    }
}

// Runs when the last reference goes, maybe long after IoDeleteDevice. The release routine is
// called outside the lock, so that it may use functions that take it, and before the driver
// reference from IoCreateDevice is dropped, so that the driver object is still there for it.
void DestroyDevice(void* body) {
    auto* device = static_cast<PDEVICE_OBJECT>(body);
    void (*release)(PDEVICE_OBJECT) = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_io_lock);
        auto it = g_devices.find(device);
        if (it != g_devices.end()) {
            release = it->second.release;
            g_devices.erase(it);
        }
    }
    if (release) release(device);
    if (GuardOf(device->DriverObject)) DereferenceObject(device->DriverObject);
    CountObject(ObjectKind::Device, -1);
}

// The caller holds g_io_lock. A device with nothing attached is its own top.
PDEVICE_OBJECT TopOfStackLocked(PDEVICE_OBJECT device) {
    while (device->AttachedDevice) device = device->AttachedDevice;
    return device;
}

PDEVICE_OBJECT ReferenceTopOfStack(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> lock(g_io_lock);
    device = TopOfStackLocked(device);
    ReferenceObject(device);
    return device;
}

PDEVICE_OBJECT RelatedDeviceLocked(PFILE_OBJECT file) {
    PDEVICE_OBJECT top = TopOfStackLocked(file->DeviceObject);
    // A disk with a file system mounted on it: the file system serves its files.
    if (top->Vpb && (top->Vpb->Flags & VPB_MOUNTED) && top->Vpb->DeviceObject) return top->Vpb->DeviceObject;
    return top;
}

// The head moves on before its descriptor is freed, because `Next` goes with it. The memory
// described is not freed.
void FreeRequestMdls(PIRP irp) {
    while (PMDL mdl = irp->MdlAddress) {
        irp->MdlAddress = mdl->Next;
        IoFreeMdl(mdl);
    }
}

// What the I/O manager does when completion reaches the top of a request.
void FinishRequest(PIRP irp) {
    switch (irp->HostKind) {
    case kSyncRequest: {
        const NTSTATUS status = irp->IoStatus.Status;
        if ((irp->Flags & IRP_BUFFERED_IO) && irp->AssociatedIrp.SystemBuffer) {
            if ((irp->Flags & IRP_INPUT_OPERATION) && irp->UserOutputBuffer && !NT_ERROR(status)) {
                // Information comes from the driver and may exceed the caller's room: 4096
                // reported for a buffer of 512 copies 512.
                ULONG_PTR n = irp->IoStatus.Information;
                if (n > irp->UserOutputLength) n = irp->UserOutputLength;
                memcpy(irp->UserOutputBuffer, irp->AssociatedIrp.SystemBuffer, n);
            }
            free(irp->AssociatedIrp.SystemBuffer);
            irp->AssociatedIrp.SystemBuffer = nullptr;
        }
        FreeRequestMdls(irp);
        if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
        // Saved because the request is freed next. The event is set last of all: a waiter it wakes
        // may at once give up its status block and buffer, which must be filled by then.
        PKEVENT event = irp->UserEvent;
        IoFreeIrp(irp);
        if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        break;
    }
    case kHostRequest: {
        auto* c = static_cast<HostCompletion*>(irp->HostContext);
        // The completion record lives on the stack of CallAndWait. Notifying under the lock keeps
        // the waiter from returning, and the record from going, until notify_all is done. The
        // request is not freed here, as its sender still reads the status.
        std::lock_guard<std::mutex> lock(c->lock);
        c->done = true;
        c->done_cv.notify_all();
        break;
    }
    default:
        // A request that its driver allocated and did not claim back: report to its event.
        if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
        if (irp->UserEvent) KeSetEvent(irp->UserEvent, IO_NO_INCREMENT, FALSE);
        break;
    }
}

void DestroyFile(void* body);
} // namespace

namespace hv::kernel::detail {
void GuardDriver(PDRIVER_OBJECT driver, DriverGuard* guard) { driver->DriverExtension = guard; }

// A driver without a guard returns at once. Otherwise the closed bit is set first, so that the
// count can only fall. This must not be called from a dispatch routine of the same driver, which
// would wait for itself.
void CloseDriver(PDRIVER_OBJECT driver) {
    DriverGuard* guard = GuardOf(driver);
    if (!guard) return;
    guard->state.fetch_or(1, std::memory_order_acq_rel);
    std::unique_lock<std::mutex> lock(g_leave_lock);
    bool told = false;
    // There is no time limit: five seconds without success only lead to the message, printed once.
    // Halving the state drops the closed bit, so 5 is shown as 2 requests.
    while (!g_left.wait_for(lock, std::chrono::seconds(5), [&] { return guard->state.load() == 1; })) {
        if (!told)
            fprintf(stderr, "kernel-host: the unload of a driver waits for %ld requests under way in it\n",
                    guard->state.load() / 2);
        told = true;
    }
}

bool DriverHasDeviceOfType(PDRIVER_OBJECT driver, DEVICE_TYPE type) {
    std::lock_guard<std::mutex> lock(g_io_lock);
    for (PDEVICE_OBJECT d = driver ? driver->DeviceObject : nullptr; d; d = d->NextDevice)
        if (d->DeviceType == type) return true;
    return false;
}

// The pointer outlives the lock but not the device: map entries stay where they are when others
// come or go, and DestroyDevice erases this one. The caller needs a reference to the device, and
// the lock does not cover its use of the fields.
DeviceInfo* InfoOf(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> lock(g_io_lock);
    auto it = g_devices.find(device);
    return it == g_devices.end() ? nullptr : &it->second;
}

void SetDeviceRelease(PDEVICE_OBJECT device, void (*release)(PDEVICE_OBJECT)) {
    std::lock_guard<std::mutex> lock(g_io_lock);
    auto it = g_devices.find(device);
    if (it != g_devices.end()) it->second.release = release;
}

// `disk` must be a disk or CD-ROM device, the two types that IoCreateDevice gives a parameter
// block. No reference to `fs` is taken here, so something else must keep it until UnmountVpb.
void MountVpb(PDEVICE_OBJECT disk, PDEVICE_OBJECT fs) {
    std::lock_guard<std::mutex> lock(g_io_lock);
    disk->Vpb->DeviceObject = fs;
    disk->Vpb->Flags |= VPB_MOUNTED;
}

void UnmountVpb(PDEVICE_OBJECT disk) {
    std::lock_guard<std::mutex> lock(g_io_lock);
    disk->Vpb->Flags &= ~VPB_MOUNTED;
    disk->Vpb->DeviceObject = nullptr;
}

PDEVICE_OBJECT ReferenceRelatedDevice(PFILE_OBJECT file) {
    std::lock_guard<std::mutex> lock(g_io_lock);
    PDEVICE_OBJECT device = RelatedDeviceLocked(file);
    ReferenceObject(device);
    return device;
}
} // namespace hv::kernel::detail

// ---- devices ------------------------------------------------------------------------------------
extern "C" NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING name,
                                   DEVICE_TYPE type, ULONG characteristics, BOOLEAN exclusive,
                                   PDEVICE_OBJECT* out) {
    if (!driver || !out) return STATUS_INVALID_PARAMETER;
    const bool has_vpb = type == FILE_DEVICE_DISK || type == FILE_DEVICE_CD_ROM;
    // One allocation holds the device, its parameter block and the extension in a row. The first
    // two are rounded up to 16 bytes, so that the extension starts at a multiple of 16 from the
    // body: a part of 100 bytes would take (100 + 15) & ~15 = 112.
    const size_t device_space = (sizeof(DEVICE_OBJECT) + 15) & ~size_t(15);
    const size_t vpb_space = has_vpb ? ((sizeof(VPB) + 15) & ~size_t(15)) : 0;
    auto* body = static_cast<char*>(AllocateObject(ObjectKind::Device, device_space + vpb_space + extension_size, DestroyDevice));
    auto* device = reinterpret_cast<PDEVICE_OBJECT>(body);
    device->Type = kDeviceType;
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + extension_size);
    device->DriverObject = driver;
    device->Characteristics = characteristics;
    device->DeviceType = type;
    device->StackSize = 1;
    device->SectorSize = has_vpb ? 512 : 0;
    device->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0) | (name ? DO_DEVICE_HAS_NAME : 0);
    device->DeviceExtension = extension_size ? body + device_space + vpb_space : nullptr;
    if (has_vpb) {
        device->Vpb = reinterpret_cast<PVPB>(body + device_space);
        device->Vpb->Type = 10;
        device->Vpb->Size = sizeof(VPB);
        device->Vpb->RealDevice = device;
    }
    std::string text = name ? Narrow(name) : std::string();
    if (name) {
        const NTSTATUS status = InsertDeviceName(text, device);
        if (!NT_SUCCESS(status)) {
            // Nothing has been counted or referenced yet, so DestroyDevice must not run: it would
            // count down a device never counted and drop a driver reference never taken.
            HeaderOf(device)->destroy = nullptr;
            DereferenceObject(device);
            return status;
        }
    }
    CountObject(ObjectKind::Device, +1);
    if (GuardOf(driver)) ReferenceObject(driver); // the driver object stays while its devices do
    {
        std::lock_guard<std::mutex> lock(g_io_lock);
        // The identity the thread acts under now is kept as the creator, which HvQueryDiskCreator
        // answers later.
        g_devices[device] = DeviceInfo{CanonicalName(text), false, false, ThreadIdentity()};
        device->NextDevice = driver->DeviceObject;
        driver->DeviceObject = device;
    }
    *out = device;
    return STATUS_SUCCESS;
}

extern "C" void IoDeleteDevice(PDEVICE_OBJECT device) {
    RemoveDeviceName(device);
    {
        std::lock_guard<std::mutex> lock(g_io_lock);
        auto it = g_devices.find(device);
        if (it == g_devices.end() || it->second.delete_pending) BugCheck("deleting a device twice", 0x7A);
        it->second.delete_pending = true;
        // delete_pending is read under g_io_lock; this atomic flag tells the same to
        // IofCallDriver, which looks at it without the lock. The map entry itself stays until
        // DestroyDevice, which still needs its release routine.
        HeaderOf(device)->deleted = true;
        it->second.shutdown_registered = false;
        // The user's count falls at deletion, not when the memory goes, so a file left open on the
        // volume does not keep the place taken.
        if (it->second.charged) {
            it->second.charged = false;
            if (--g_user_volumes[it->second.charged_uid] <= 0) g_user_volumes.erase(it->second.charged_uid);
        }
        PDRIVER_OBJECT driver = device->DriverObject;
        // `p` walks the links rather than the devices, so the head of the list is unhooked like a
        // later entry.
        for (PDEVICE_OBJECT* p = &driver->DeviceObject; *p; p = &(*p)->NextDevice) {
            if (*p == device) {
                *p = device->NextDevice;
                break;
            }
        }
        device->NextDevice = nullptr;
    }
    // The reference that creation gave. Open files and devices that keep this one as their
    // lower device hold references of their own: the memory goes with the last of them.
    DereferenceObject(device);
}

// Counts a device once: a second call succeeds without counting, even for another uid, and uid 0
// is not limited. A device being deleted is refused, because IoDeleteDevice has already done its
// subtraction and the place would not come back. Test and increment share one hold of the lock, so
// two volumes cannot both take the last place.
extern "C" NTSTATUS HvChargeVolume(PDEVICE_OBJECT device, ULONG uid) {
    if (uid == 0) return STATUS_SUCCESS;
    std::lock_guard<std::mutex> lock(g_io_lock);
    auto it = g_devices.find(device);
    if (it == g_devices.end() || it->second.delete_pending) return STATUS_INVALID_PARAMETER;
    if (it->second.charged) return STATUS_SUCCESS;
    int& count = g_user_volumes[uid];
    if (count >= HV_VOLUMES_PER_USER) return STATUS_QUOTA_EXCEEDED;
    ++count;
    it->second.charged = true;
    it->second.charged_uid = uid;
    return STATUS_SUCCESS;
}

extern "C" void HvRepairFileSystemAtLink(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> lock(g_io_lock);
    auto it = g_devices.find(device);
    if (it != g_devices.end()) it->second.repair_file_system = true;
}

// The flag is read and cleared in one hold of the lock, so of two callers only one is told to
// repair.
bool hv::kernel::detail::TakeFileSystemRepair(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> lock(g_io_lock);
    auto it = g_devices.find(device);
    if (it == g_devices.end() || !it->second.repair_file_system) return false;
    it->second.repair_file_system = false;
    return true;
}

bool hv::kernel::detail::DriveMountEnded(PDEVICE_OBJECT device, bool take) {
    std::lock_guard<std::mutex> lock(g_io_lock);
    auto it = g_devices.find(device);
    if (it == g_devices.end() || !it->second.end_drive_mount) return false;
    if (take) it->second.end_drive_mount = false;
    return true;
}

// Both fields change together: a leftover end request must not hit the next mount, and `linked`
// decides whether EndDriveMountOf refuses from now on.
void hv::kernel::detail::NoteDriveMountEnded(PDEVICE_OBJECT device, bool linked) {
    std::lock_guard<std::mutex> lock(g_io_lock);
    auto it = g_devices.find(device);
    if (it == g_devices.end()) return;
    it->second.end_drive_mount = false;
    it->second.drive_linked = linked;
}

// Only leaves a mark, which takes effect when the mounting side asks DriveMountEnded. *name is
// written on success alone.
bool hv::kernel::detail::EndDriveMountOf(PDEVICE_OBJECT device, std::string* name) {
    std::lock_guard<std::mutex> lock(g_io_lock);
    auto it = g_devices.find(device);
    if (it == g_devices.end() || it->second.delete_pending || it->second.drive_linked) return false;
    it->second.end_drive_mount = true;
    *name = it->second.name;
    return true;
}

extern "C" NTSTATUS HvQueryDiskCreator(PCUNICODE_STRING name, PHV_REQUESTOR creator) {
    if (!name || !creator) return STATUS_INVALID_PARAMETER;
    const std::string wanted = CanonicalName(Narrow(name));
    std::lock_guard<std::mutex> lock(g_io_lock);
    for (const auto& [device, info] : g_devices) {
        if (info.delete_pending || device->DeviceType != FILE_DEVICE_DISK || info.name != wanted) continue;
        *creator = info.creator;
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

extern "C" NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> lock(g_io_lock);
    auto it = g_devices.find(device);
    if (it == g_devices.end()) return STATUS_INVALID_PARAMETER;
    it->second.shutdown_registered = true;
    return STATUS_SUCCESS;
}

extern "C" void IoUnregisterShutdownNotification(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> lock(g_io_lock);
    auto it = g_devices.find(device);
    if (it != g_devices.end()) it->second.shutdown_registered = false;
}

// Returns the device that was on top before, to which the caller passes requests down. A request
// sent to `source` needs one location more than its lower device does: above a device of size 1 it
// gets 2. No reference is taken to either device.
extern "C" PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
    std::lock_guard<std::mutex> lock(g_io_lock);
    PDEVICE_OBJECT top = target;
    while (top->AttachedDevice) top = top->AttachedDevice;
    top->AttachedDevice = source;
    source->StackSize = static_cast<CHAR>(top->StackSize + 1);
    return top;
}

// `target` is the lower device, the one that IoAttachDeviceToDeviceStack returned, not the one
// that is being taken off.
extern "C" void IoDetachDevice(PDEVICE_OBJECT target) {
    std::lock_guard<std::mutex> lock(g_io_lock);
    target->AttachedDevice = nullptr;
}

// Takes no reference, unlike ReferenceRelatedDevice: the answer holds only while something else
// keeps the device.
extern "C" PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT file) {
    std::lock_guard<std::mutex> lock(g_io_lock);
    return RelatedDeviceLocked(file);
}

extern "C" void IoSetHardErrorOrVerifyDevice(PIRP, PDEVICE_OBJECT) {}

extern "C" BOOLEAN IoIsErrorUserInduced(NTSTATUS s) {
    return s == STATUS_DEVICE_NOT_READY || s == STATUS_MEDIA_WRITE_PROTECTED || s == STATUS_NO_MEDIA_IN_DEVICE ||
           s == STATUS_VERIFY_REQUIRED;
}

// ---- requests -------------------------------------------------------------------------------------
namespace hv::kernel::detail {
// One zeroed block holds the request and its stack locations. It starts one past the last of them:
// with two locations CurrentLocation is 3 and the pointer is Stack + 2. IofCallDriver steps down
// to 2, then 1; a third step gives 0 and ends in BugCheck. The zeroed HostKind is kDriverRequest
// until a caller sets another.
PIRP AllocateRequest(CHAR stack_size) {
    if (stack_size < 1) stack_size = 1;
    const size_t bytes = sizeof(IRP) + static_cast<size_t>(stack_size) * sizeof(IO_STACK_LOCATION);
    auto* raw = static_cast<char*>(calloc(1, bytes));
    if (!raw) return nullptr;
    auto* irp = reinterpret_cast<PIRP>(raw);
    irp->Type = kIrpType;
    irp->Size = static_cast<USHORT>(bytes);
    irp->StackCount = stack_size;
    irp->CurrentLocation = static_cast<CHAR>(stack_size + 1);
    irp->Stack = reinterpret_cast<IO_STACK_LOCATION*>(raw + sizeof(IRP));
    irp->Tail.Overlay.CurrentStackLocation = irp->Stack + stack_size;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    irp->Requestor = ThreadIdentity();
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    CountRequests(+1);
    return irp;
}
} // namespace hv::kernel::detail

extern "C" PIRP IoAllocateIrp(CHAR stack_size, BOOLEAN) { return AllocateRequest(stack_size); }

extern "C" void IoFreeIrp(PIRP irp) {
    if (!irp || irp->Type != kIrpType) BugCheck("freeing something that is not a request", 0x44);
    irp->Type = 0;
    free(irp);
    CountRequests(-1);
}

// Steps down one location, then either completes the request here (device deleted, driver closing)
// or calls the driver's routine. The request may be completed and freed before that routine
// returns, so neither `irp` nor `sp` is read after it.
extern "C" NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp) {
    if (irp->Type != kIrpType) BugCheck("sending something that is not a request", 0x44);
    irp->CurrentLocation--;
    if (irp->CurrentLocation <= 0) BugCheck("no more stack locations", 0x35);
    PIO_STACK_LOCATION sp = --irp->Tail.Overlay.CurrentStackLocation;
    sp->DeviceObject = device;
    // A deleted device that references still hold takes no new work; the cleanup and close
    // of files opened on it still reach its driver, which owes them an answer.
    const ObjectHeader* h = HeaderOf(device);
    if (h && h->deleted && sp->MajorFunction != IRP_MJ_CLEANUP && sp->MajorFunction != IRP_MJ_CLOSE) {
        irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_NO_SUCH_DEVICE;
    }
    // A driver whose unload has begun is gone for its requests: the cleanup and close of a
    // file still open on one of its devices are done without it.
    PDRIVER_OBJECT driver = device->DriverObject;
    DriverGuard* guard = GuardOf(driver);
    // The routine may drop the last reference to the device, and with it the device's hold on the
    // driver. This reference keeps the driver object until LeaveDriver is done.
    if (guard) ReferenceObject(driver);
    if (guard && !EnterDriver(guard)) {
        DereferenceObject(driver);
        // Worked out before the completion, which can free the request. Success for cleanup and
        // close lets a file go away although its driver no longer answers.
        const bool closing = sp->MajorFunction == IRP_MJ_CLEANUP || sp->MajorFunction == IRP_MJ_CLOSE;
        const NTSTATUS status = closing ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    PDRIVER_DISPATCH dispatch = driver->MajorFunction[sp->MajorFunction];
    if (!dispatch) dispatch = InvalidDeviceRequest;
    const NTSTATUS status = dispatch(device, irp);
    if (guard) {
        LeaveDriver(guard);
        DereferenceObject(driver);
    }
    return status;
}

// Walks up from the location of the driver that completes. With two locations, completing at 1
// handles Stack[0] while CurrentLocation is 2, then Stack[1] while it is 3, and ends at 4. That is
// above StackCount + 1, which is how a second completion of a request still in memory is caught.
extern "C" void IofCompleteRequest(PIRP irp, CHAR) {
    if (irp->Type != kIrpType) BugCheck("completing something that is not a request", 0x44);
    if (irp->CurrentLocation > irp->StackCount + 1) BugCheck("request completed twice", 0x44);
    if (irp->IoStatus.Status == STATUS_PENDING) BugCheck("request completed with STATUS_PENDING", 0x44);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
    for (; irp->CurrentLocation <= irp->StackCount + 1;
         sp++, irp->CurrentLocation++, irp->Tail.Overlay.CurrentStackLocation++) {
        irp->PendingReturned = (sp->Control & SL_PENDING_RETURNED) != 0;
        // Read anew at each level, as a completion routine may have changed it.
        const NTSTATUS status = irp->IoStatus.Status;
        const bool invoke = sp->CompletionRoutine &&
                            ((NT_SUCCESS(status) && (sp->Control & SL_INVOKE_ON_SUCCESS)) ||
                             (!NT_SUCCESS(status) && (sp->Control & SL_INVOKE_ON_ERROR)) ||
                             (irp->Cancel && (sp->Control & SL_INVOKE_ON_CANCEL)));
        // Copied first, because the location is wiped before the routine runs.
        PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
        PVOID context = sp->Context;
        // The finished location is cleared as the kernel does, keeping its kind and device.
        sp->MinorFunction = 0;
        sp->Flags = 0;
        sp->Control = 0;
        sp->CompletionRoutine = nullptr;
        sp->Context = nullptr;
        sp->FileObject = nullptr;
        if (invoke) {
            // A routine is stored in the location below that of the driver which set it, so it is
            // given the device of the next location up. The sender at the top has no location, and
            // its routine gets null.
            PDEVICE_OBJECT upper =
                irp->CurrentLocation == irp->StackCount + 1 ? nullptr : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
            // The routine has taken the request back and may have freed it, so it is not touched
            // again. If it is completed once more later, the walk goes on from the location
            // reached here.
            if (routine(upper, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            // No routine ran that could pass the pending mark on, so it is copied to the next
            // location up. Where a routine runs, that is its own duty; above the top there is no
            // location to mark.
            IoMarkIrpPending(irp);
        }
    }
    FinishRequest(irp);
}

extern "C" void HvQueryRequestor(PIRP irp, PHV_REQUESTOR requestor) { *requestor = irp->Requestor; }

namespace {
// Places a caller's buffers in a new request the way the device asks for them.
void SetupBuffers(PIRP irp, PDEVICE_OBJECT device, UCHAR major, ULONG code, void* input, ULONG input_length,
                  void* output, ULONG output_length) {
    // Fills the location of the driver about to be called. The flags tell the completing side what
    // to do: IRP_BUFFERED_IO and IRP_DEALLOCATE_BUFFER mark a copy to be freed,
    // IRP_INPUT_OPERATION marks output to be copied back.
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    if (major == IRP_MJ_DEVICE_CONTROL || major == IRP_MJ_INTERNAL_DEVICE_CONTROL ||
        major == IRP_MJ_FILE_SYSTEM_CONTROL) {
        sp->Parameters.DeviceIoControl.IoControlCode = code;
        sp->Parameters.DeviceIoControl.InputBufferLength = input_length;
        sp->Parameters.DeviceIoControl.OutputBufferLength = output_length;
        switch (METHOD_FROM_CTL_CODE(code)) {
        case METHOD_BUFFERED: {
            // One buffer serves both directions, so it takes the larger length: 16 bytes in and 64
            // out give 64, the last 48 of them zero. The driver's output overwrites the input in
            // place.
            const ULONG n = input_length > output_length ? input_length : output_length;
            if (n) {
                irp->AssociatedIrp.SystemBuffer = calloc(1, n);
                if (input_length) memcpy(irp->AssociatedIrp.SystemBuffer, input, input_length);
                irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
                if (output_length) irp->Flags |= IRP_INPUT_OPERATION;
            }
            irp->UserOutputBuffer = output;
            irp->UserOutputLength = output_length;
            break;
        }
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            // Only the input is copied. For the other buffer a descriptor points the driver at the
            // caller's own memory, so nothing needs copying back and IRP_INPUT_OPERATION stays
            // unset.
            if (input_length) {
                irp->AssociatedIrp.SystemBuffer = calloc(1, input_length);
                memcpy(irp->AssociatedIrp.SystemBuffer, input, input_length);
                irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            }
            if (output_length) IoAllocateMdl(output, output_length, FALSE, FALSE, irp);
            break;
        default:
            // The remaining method hands the driver the caller's own pointers, with no copy and no
            // descriptor.
            sp->Parameters.DeviceIoControl.Type3InputBuffer = input;
            irp->UserBuffer = output;
            break;
        }
        return;
    }
    if (major == IRP_MJ_READ || major == IRP_MJ_WRITE) {
        void* buffer = major == IRP_MJ_READ ? output : input;
        const ULONG length = major == IRP_MJ_READ ? output_length : input_length;
        sp->Parameters.Read.Length = length;
        if (device->Flags & DO_BUFFERED_IO) {
            // At least one byte is asked for, so that a transfer of length zero also has a buffer
            // to point to.
            irp->AssociatedIrp.SystemBuffer = calloc(1, length ? length : 1);
            if (major == IRP_MJ_WRITE) memcpy(irp->AssociatedIrp.SystemBuffer, buffer, length);
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (major == IRP_MJ_READ ? IRP_INPUT_OPERATION : 0);
            irp->UserOutputBuffer = major == IRP_MJ_READ ? output : nullptr;
            irp->UserOutputLength = major == IRP_MJ_READ ? output_length : 0;
        } else if (device->Flags & DO_DIRECT_IO) {
            if (length) IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
        }
        irp->UserBuffer = buffer;
        return;
    }
    if (major == IRP_MJ_QUERY_INFORMATION || major == IRP_MJ_SET_INFORMATION) {
        sp->Parameters.QueryFile.FileInformationClass = code;
        sp->Parameters.QueryFile.Length = major == IRP_MJ_QUERY_INFORMATION ? output_length : input_length;
        // The caller's own buffer serves as the system buffer. No flag marks it as a copy, so
        // ReleaseBuffers drops the pointer without wiping or freeing it.
        irp->AssociatedIrp.SystemBuffer = major == IRP_MJ_QUERY_INFORMATION ? output : input;
    }
}

void ReleaseBuffers(PIRP irp) {
    // A system buffer holds what the caller sent (a password in a mount request), also when
    // the driver refused the request without looking at it.
    if (irp->Flags & IRP_DEALLOCATE_BUFFER) {
        // Wipes the whole block, not just the length asked for, by a call that the compiler does
        // not drop as a store nobody reads.
        explicit_bzero(irp->AssociatedIrp.SystemBuffer, malloc_usable_size(irp->AssociatedIrp.SystemBuffer));
        free(irp->AssociatedIrp.SystemBuffer);
    }
    irp->AssociatedIrp.SystemBuffer = nullptr;
    FreeRequestMdls(irp);
}

// Gives the thread another identity for one scope and puts the earlier one back on leaving it, so
// that scopes may nest.
class ActingFor {
public:
    explicit ActingFor(const HV_REQUESTOR& who) {
        HvQueryImpersonation(&saved_);
        HvImpersonateRequestor(&who);
    }
    ~ActingFor() { HvImpersonateRequestor(&saved_); }

private:
    HV_REQUESTOR saved_;
};
} // namespace

namespace hv::kernel::detail {

// The completion record is on this stack, so the wait is needed even when the driver answers at
// once: the completion may still be running in another thread. The caller reads the results from
// the request and then frees it.
NTSTATUS CallAndWait(PDEVICE_OBJECT device, PIRP irp) {
    HostCompletion completion;
    irp->HostKind = kHostRequest;
    irp->HostContext = &completion;
    NTSTATUS status;
    {
        ActingFor acting(irp->Requestor);
        status = IoCallDriver(device, irp);
    }
    std::unique_lock<std::mutex> lock(completion.lock);
    completion.done_cv.wait(lock, [&] { return completion.done; });
    // A pending answer says nothing of the outcome, so the final status comes from the request,
    // which is settled once `done` is set.
    return status == STATUS_PENDING ? irp->IoStatus.Status : status;
}

// One synchronous request about a file object, or straight to a device when `file` is
// null. Output is copied back as the I/O manager does: Information bytes, unless the
// status is an error.
NTSTATUS SendAndWait(PDEVICE_OBJECT target, PFILE_OBJECT file, UCHAR major, UCHAR minor, UCHAR flags, ULONG code,
                     void* input, ULONG input_length, void* output, ULONG output_length, const LARGE_INTEGER* offset,
                     const HV_REQUESTOR& who, ULONG_PTR* information) {
    // The reference is held until the request has been freed, so that neither an unmount nor a
    // deletion takes the device away in the middle. Its stack size sets the number of locations.
    PDEVICE_OBJECT device = file ? ReferenceRelatedDevice(file) : ReferenceTopOfStack(target);
    PIRP irp = AllocateRequest(device->StackSize);
    if (!irp) {
        DereferenceObject(device);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->Requestor = who;
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = major;
    sp->MinorFunction = minor;
    sp->Flags = flags;
    sp->FileObject = file;
    SetupBuffers(irp, device, major, code, input, input_length, output, output_length);
    if ((major == IRP_MJ_READ || major == IRP_MJ_WRITE) && offset) sp->Parameters.Read.ByteOffset = *offset;
    if (major == IRP_MJ_READ || major == IRP_MJ_WRITE) irp->Flags |= IRP_SYNCHRONOUS_API;
    const NTSTATUS status = CallAndWait(device, irp);
    ULONG_PTR info = irp->IoStatus.Information;
    // Warnings pass this test as well as successes, so a partial answer still reaches the caller.
    // The copy is cut to the caller's length, while *information gets the driver's figure: 100
    // reported into 64 bytes copies 64 and answers 100.
    if (!NT_ERROR(status) && (irp->Flags & IRP_INPUT_OPERATION) && irp->UserOutputBuffer &&
        irp->AssociatedIrp.SystemBuffer) {
        ULONG_PTR n = info < irp->UserOutputLength ? info : irp->UserOutputLength;
        memcpy(irp->UserOutputBuffer, irp->AssociatedIrp.SystemBuffer, n);
    }
    ReleaseBuffers(irp);
    IoFreeIrp(irp);
    DereferenceObject(device);
    if (information) *information = NT_ERROR(status) ? 0 : info;
    return status;
}

NTSTATUS FileRequest(PFILE_OBJECT file, UCHAR major, ULONG code_or_class, void* buffer, ULONG length, void* output,
                     ULONG output_length, const LARGE_INTEGER* offset, ULONG_PTR* information) {
    return SendAndWait(nullptr, file, major, 0, 0, code_or_class, buffer, length, output, output_length, offset,
                       ThreadIdentity(), information);
}

} // namespace hv::kernel::detail

// ---- file objects -------------------------------------------------------------------------------
namespace {
// Runs at the last reference to a file object. The close goes out only after a create that
// succeeded, and with an empty requestor. The device is let go last, since the close and the open
// count still need it.
void DestroyFile(void* body) {
    auto* file = static_cast<PFILE_OBJECT>(body);
    if (file->Flags & kFileOpened) {
        file->Flags &= ~kFileOpened;
        HV_REQUESTOR none{};
        SendAndWait(nullptr, file, IRP_MJ_CLOSE, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr, none, nullptr);
        InterlockedDecrement(&file->DeviceObject->ReferenceCount);
    }
    delete[] file->FileName.Buffer;
    if (file->DeviceObject) DereferenceObject(file->DeviceObject);
    CountObject(ObjectKind::File, -1);
}
} // namespace

namespace hv::kernel::detail {

NTSTATUS OpenFileObject(const ResolvedName& target, ACCESS_MASK access, ULONG share, ULONG disposition,
                        ULONG options, const HV_REQUESTOR& who, PFILE_OBJECT* out, ULONG_PTR* information) {
    // The device reference in `target` is used up on every path: it passes to the file object, so
    // the failure paths only dereference the file. Without a device, the name is a path of this
    // system and goes to the host's own file-system device.
    PDEVICE_OBJECT device = target.device;
    std::string name = target.remainder;
    if (!device) {
        device = FileSystemDevice();
        ReferenceObject(device);
        name = target.posix_path;
    }
    auto* file = static_cast<PFILE_OBJECT>(AllocateObject(ObjectKind::File, sizeof(FILE_OBJECT), DestroyFile));
    CountObject(ObjectKind::File, +1);
    file->Type = kFileType;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device; // the resolved reference passes to the file object
    file->Vpb = device->Vpb;
    if (access & GENERIC_ALL) access |= FILE_READ_DATA | FILE_WRITE_DATA;
    file->ReadAccess = (access & (FILE_READ_DATA | GENERIC_READ)) != 0;
    file->WriteAccess = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE)) != 0;
    file->SharedRead = (share & FILE_SHARE_READ) != 0;
    file->SharedWrite = (share & FILE_SHARE_WRITE) != 0;
    file->SharedDelete = (share & FILE_SHARE_DELETE) != 0;
    if (!name.empty()) {
        const std::u16string wide = Widen(name);
        file->FileName.Buffer = new WCHAR[wide.size() + 1];
        memcpy(file->FileName.Buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
        // Both lengths are in bytes, and Length leaves out the terminator: 5 characters give a
        // Length of 10 and a MaximumLength of 12.
        file->FileName.Length = static_cast<USHORT>(wide.size() * sizeof(WCHAR));
        file->FileName.MaximumLength = static_cast<USHORT>(file->FileName.Length + sizeof(WCHAR));
    }

    // The device counts the open before its driver sees the create, as the kernel does.
    InterlockedIncrement(&device->ReferenceCount);
    // A second reference, to the device that gets the create: an attached device or a mounted file
    // system may stand before `device`.
    PDEVICE_OBJECT top = ReferenceRelatedDevice(file);
    PIRP irp = AllocateRequest(top->StackSize);
    if (!irp) {
        DereferenceObject(top);
        InterlockedDecrement(&device->ReferenceCount);
        DereferenceObject(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Lives on this stack, so the driver may use it only until it completes the create, which
    // CallAndWait waits for.
    IO_SECURITY_CONTEXT security{};
    security.DesiredAccess = access;
    security.FullCreateOptions = options;
    irp->Requestor = who;
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_CREATE;
    sp->FileObject = file;
    sp->Parameters.Create.SecurityContext = &security;
    // The disposition takes the top 8 bits and the options the lower 24: FILE_OPEN (1) with
    // options 0x20 gives 0x01000020.
    sp->Parameters.Create.Options = (disposition << 24) | (options & 0x00FFFFFF);
    sp->Parameters.Create.ShareAccess = static_cast<USHORT>(share);
    const NTSTATUS status = CallAndWait(top, irp);
    DereferenceObject(top);
    if (information) *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    if (!NT_SUCCESS(status)) {
        // Counted down here because kFileOpened is not set, so DestroyFile leaves the count alone.
        // This comes before the dereference, which may free the device.
        InterlockedDecrement(&device->ReferenceCount);
        DereferenceObject(file);
        return status;
    }
    file->Flags |= kFileOpened;
    *out = file;
    return status;
}

// Leaves kFileOpened set, since the close must still follow with the last reference.
void CleanupFileObject(PFILE_OBJECT file) {
    if (!(file->Flags & kFileOpened)) return;
    HV_REQUESTOR none{};
    SendAndWait(nullptr, file, IRP_MJ_CLEANUP, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr, none, nullptr);
}

} // namespace hv::kernel::detail

// Accepts only names that lead to a device. The caller receives the file's reference and must drop
// it when done; the device pointer carries no reference of its own.
extern "C" NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING name, ACCESS_MASK access, PFILE_OBJECT* file,
                                             PDEVICE_OBJECT* device) {
    std::string text;
    if (!NarrowName(name, &text)) return STATUS_OBJECT_NAME_INVALID;
    ResolvedName target;
    NTSTATUS status = ResolveName(text, &target);
    if (!NT_SUCCESS(status)) return status;
    if (!target.device) return STATUS_OBJECT_TYPE_MISMATCH;
    PFILE_OBJECT f = nullptr;
    status = OpenFileObject(target, access, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, ThreadIdentity(), &f,
                            nullptr);
    if (!NT_SUCCESS(status)) return status;
    CleanupFileObject(f); // the kernel opens a handle, references the file and closes the handle
    *file = f;
    *device = IoGetRelatedDeviceObject(f);
    return STATUS_SUCCESS;
}

// ---- synchronous requests built by drivers --------------------------------------------------------
extern "C" PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input, ULONG input_length,
                                              PVOID output, ULONG output_length, BOOLEAN internal, PKEVENT event,
                                              PIO_STATUS_BLOCK iosb) {
    PIRP irp = AllocateRequest(device->StackSize);
    if (!irp) return nullptr;
    // Makes FinishRequest end the request: it fills the status block, frees the request and sets
    // the event. The driver that built it does not free it after sending, and keeps the event and
    // the block alive until the event is set.
    irp->HostKind = kSyncRequest;
    irp->UserEvent = event;
    irp->UserIosb = iosb;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    SetupBuffers(irp, device, sp->MajorFunction, code, input, input_length, output, output_length);
    return irp;
}

extern "C" PIRP IoBuildSynchronousFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                                             PLARGE_INTEGER offset, PKEVENT event, PIO_STATUS_BLOCK iosb) {
    PIRP irp = AllocateRequest(device->StackSize);
    if (!irp) return nullptr;
    irp->HostKind = kSyncRequest;
    irp->UserEvent = event;
    irp->UserIosb = iosb;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = static_cast<UCHAR>(major);
    // Reads and writes alone get a buffer and an offset; any other major function goes out without
    // them.
    if (major == IRP_MJ_READ) SetupBuffers(irp, device, IRP_MJ_READ, 0, nullptr, 0, buffer, length);
    else if (major == IRP_MJ_WRITE) SetupBuffers(irp, device, IRP_MJ_WRITE, 0, buffer, length, nullptr, 0);
    if ((major == IRP_MJ_READ || major == IRP_MJ_WRITE) && offset) sp->Parameters.Read.ByteOffset = *offset;
    return irp;
}

// ---- buffer descriptors ---------------------------------------------------------------------------
extern "C" PMDL IoAllocateMdl(PVOID va, ULONG length, BOOLEAN secondary, BOOLEAN, PIRP irp) {
    auto* mdl = new (std::nothrow) MDL{};
    if (!mdl) return nullptr;
    CountMdls(+1);
    mdl->Size = sizeof(MDL);
    // The whole address goes into StartVa, not rounded down to a page, which is why ByteOffset is
    // 0. The memory stays the caller's.
    mdl->StartVa = va;
    mdl->ByteOffset = 0;
    mdl->ByteCount = length;
    if (irp) {
        if (secondary) {
            // A secondary descriptor goes to the end, so the chain follows the order of the calls;
            // a primary one becomes the head.
            PMDL* p = &irp->MdlAddress;
            while (*p) p = &(*p)->Next;
            *p = mdl;
        } else {
            irp->MdlAddress = mdl;
        }
    }
    return mdl;
}

// Does not unhook the descriptor from a request, so the caller does that first, as FreeRequestMdls
// does.
extern "C" void IoFreeMdl(PMDL mdl) {
    if (!mdl) return;
    delete mdl;
    CountMdls(-1);
}

// The system address is simply the buffer's own address; here and in MmGetSystemAddressForMdlSafe
// it is recorded without mapping anything.
extern "C" void MmBuildMdlForNonPagedPool(PMDL mdl) {
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
}
extern "C" void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE, LOCK_OPERATION) { mdl->MdlFlags |= MDL_PAGES_LOCKED; }
extern "C" void MmUnlockPages(PMDL mdl) { mdl->MdlFlags &= ~MDL_PAGES_LOCKED; }
// Clears the mark and the pointer only; the memory itself stays usable at its own address.
extern "C" void MmUnmapLockedPages(PVOID, PMDL mdl) {
    mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
    mdl->MappedSystemVa = nullptr;
}
extern "C" PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG) {
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    return mdl->MappedSystemVa;
}
