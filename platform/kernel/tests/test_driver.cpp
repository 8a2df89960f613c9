// A tiny driver for the host's own tests: a control device whose requests echo, queue to a
// worker thread, build synchronous requests and use pool memory, and a layered pair of
// devices whose upper one completes through a completion routine; its unload can be held,
// and so can a request in its dispatch routine.
#include "platform/files/locations.h"
#include "platform/kernel/kernel.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace {

// Sets up three devices served by one dispatch routine, which picks its branch by the kind stored
// in the device's extension. Requests that finish later go onto a spinlocked list, and a semaphore
// wakes the worker thread to complete them in arrival order; held requests wait on a second list
// under the same lock until a release or the unload. A layered request enters at the upper device,
// goes down to the lower one, through the worker and back up through a completion routine. Setup
// starts the worker last, and unload ends it before the devices go.
constexpr ULONG kTag = 0x31747354; // "Tst1"
// CTL_CODE shifts the function left by two and puts the device type in the high word: 0x800
// becomes 0x222000 and 0x80E becomes 0x222038. METHOD_BUFFERED gives a request a single system
// buffer for both input and output.
constexpr ULONG Code(ULONG function) { return CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS); }
constexpr ULONG kEcho = Code(0x800);
constexpr ULONG kQueue = Code(0x801);
constexpr ULONG kLayered = Code(0x802);
constexpr ULONG kSyncBuild = Code(0x803);
constexpr ULONG kAlloc = Code(0x804);
constexpr ULONG kFreeAll = Code(0x805);
constexpr ULONG kMutex = Code(0x806);
constexpr ULONG kWaits = Code(0x807);
constexpr ULONG kWhoAmI = Code(0x808);
constexpr ULONG kOpenFile = Code(0x809);
constexpr ULONG kHandles = Code(0x80A);
constexpr ULONG kLayeredPassUp = Code(0x80B);
constexpr ULONG kHold = Code(0x80C);    // stays pending until kRelease (a request stuck in the driver)
constexpr ULONG kRelease = Code(0x80D); // completes every held request
constexpr ULONG kBlock = Code(0x80E);   // stays in the dispatch routine while its gate file is there

enum Kind : ULONG { kControl = 1, kUpper = 2, kLower = 3 };
struct Extension {
    ULONG kind;
};

// The spinlock guards both request lists, queue and held. The allocation list is guarded by the
// mutex instead while requests are being served.
struct Globals {
    PDEVICE_OBJECT control, upper, lower;
    KSPIN_LOCK lock;
    LIST_ENTRY queue;
    KSEMAPHORE semaphore;
    KMUTEX mutex;
    PKTHREAD worker;
    volatile LONG quit;
    LIST_ENTRY allocations;
    LONG sequence;
    LIST_ENTRY held;
} g;

// Header placed in front of the bytes a kAlloc request asks for. The entry links the block into
// g.allocations, and CONTAINING_RECORD leads back from it to the address that must be freed.
struct Allocation {
    LIST_ENTRY entry;
    ULONG size;
};

void Log(const char* line) {
    hv::locations::EnsureDirectory(hv::locations::RunDir());
    const std::string path = hv::locations::RunDir() + "/hv_test_driver.log";
    // Opened and closed for one line, so a test that watches the file sees the line at once. If
    // the file can't be opened the line is dropped.
    if (FILE* f = fopen(path.c_str(), "a")) {
        fprintf(f, "%s\n", line);
        fclose(f);
    }
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the parameter, not irp->IoStatus.Status: the request may already be freed once
    // IoCompleteRequest has run.
    return status;
}

// Layered pair: the text a request collects on its way records the order of events.
void Append(PIRP irp, const char* word) {
    auto* text = static_cast<char*>(irp->AssociatedIrp.SystemBuffer);
    size_t len = strlen(text);
    // The comma goes in only when there is text already: "upper" followed by "lower" gives
    // "upper,lower", and Information becomes 12, the 11 characters and the NUL.
    snprintf(text + len, 256 - len, "%s%s", len ? "," : "", word);
    irp->IoStatus.Information = strlen(text) + 1;
}

// Worker: completes queued requests in order, writing "done <n>" into their buffers.
void Worker(PVOID) {
    KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10000000; // 1 s
    for (;;) {
        // The result is ignored because a wakeup and a timeout both lead to draining the list. One
        // pass can take several requests, so later semaphore counts may find the list empty, which
        // is harmless.
        KeWaitForSingleObject(&g.semaphore, Executive, KernelMode, FALSE, &timeout);
        while (PLIST_ENTRY e = ExInterlockedRemoveHeadList(&g.queue, &g.lock)) {
            PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
            PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
            const ULONG out = sp->Parameters.DeviceIoControl.OutputBufferLength;
            const ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
            // Layered requests share this list with the kQueue ones, so the code tells them apart.
            // Their buffer holds the event text, which must be extended and not overwritten.
            if (code == kLayered || code == kLayeredPassUp) {
                Append(irp, "worker");
                Complete(irp, STATUS_SUCCESS, irp->IoStatus.Information);
                continue;
            }
            char text[32];
            const int n = snprintf(text, sizeof text, "done %ld", static_cast<long>(InterlockedIncrement(&g.sequence)));
            // The NUL is not copied, and a short output buffer cuts the text: the first request
            // gets "done 1" with 6 bytes, or "done" if it has room for 4.
            ULONG copy = static_cast<ULONG>(n) < out ? static_cast<ULONG>(n) : out;
            memcpy(irp->AssociatedIrp.SystemBuffer, text, copy);
            Complete(irp, STATUS_SUCCESS, copy);
        }
        // Checked after the list has been drained, so requests queued before the unload are still
        // completed. The acquire load pairs with the release store in Unload.
        if (__atomic_load_n(&g.quit, __ATOMIC_ACQUIRE)) PsTerminateSystemThread(STATUS_SUCCESS);
    }
}

NTSTATUS Queue(PIRP irp) {
    // The request must be marked before it is on the list: from then on the worker may complete it
    // at any moment, and this routine may not touch it again.
    IoMarkIrpPending(irp);
    ExInterlockedInsertTailList(&g.queue, &irp->Tail.Overlay.ListEntry, &g.lock);
    // Released after the insertion, so the worker that wakes finds the request.
    KeReleaseSemaphore(&g.semaphore, 0, 1, FALSE);
    return STATUS_PENDING;
}

// Takes one request at a time under the lock and completes it outside the lock. If two callers
// overlap, a given request still goes to just one of them.
void ReleaseHeld(NTSTATUS status) {
    while (PLIST_ENTRY e = ExInterlockedRemoveHeadList(&g.held, &g.lock))
        Complete(CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry), status, 0);
}

// Lives on the stack of Dispatch, which must not return before the completion routine has
// signalled the event.
struct LayeredContext {
    KEVENT done;
};

NTSTATUS UpperCompletionHold(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    Append(irp, device == g.upper ? "completion(upper)" : "completion(?)");
    // The last use of the request and the context here: once the event is set, Dispatch can go on,
    // complete the request and leave the stack frame that holds the context.
    KeSetEvent(&static_cast<LayeredContext*>(context)->done, IO_NO_INCREMENT, FALSE);
    // Stops the completion at this level and hands the request back to Dispatch, which has to
    // complete it a second time.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS UpperCompletionPass(PDEVICE_OBJECT, PIRP irp, PVOID) {
    Append(irp, irp->PendingReturned ? "completion(pending)" : "completion");
    // Carries the pending mark up to the upper device's own stack location, because Dispatch there
    // has returned the lower device's STATUS_PENDING.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

// While the file "hv_test_driver.<name>" is in the run folder, waits for it to go.
void WaitWhileGated(const char* name) {
    const std::string gate = hv::locations::RunDir() + "/hv_test_driver." + name;
    struct stat st;
    LARGE_INTEGER pause;
    pause.QuadPart = -200000; // 20 ms
    // Any failure of stat ends the wait, so without the gate file it returns at once.
    while (stat(gate.c_str(), &st) == 0)
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<Extension*>(device->DeviceExtension);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->MajorFunction == IRP_MJ_CREATE || sp->MajorFunction == IRP_MJ_CLOSE || sp->MajorFunction == IRP_MJ_CLEANUP)
        return Complete(irp, STATUS_SUCCESS, 0);
    if (sp->MajorFunction == IRP_MJ_SHUTDOWN) {
        Log("shutdown");
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    // Other kinds of request, reads and writes among them, fail here for all three devices.
    if (sp->MajorFunction != IRP_MJ_DEVICE_CONTROL) return Complete(irp, STATUS_DRIVER_INTERNAL_ERROR, 0);
    const ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    const ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = sp->Parameters.DeviceIoControl.OutputBufferLength;
    // Input and output share this buffer, so a branch has to copy what it needs from the input
    // before it writes its answer.
    auto* buffer = static_cast<unsigned char*>(irp->AssociatedIrp.SystemBuffer);

    if (ext->kind == kUpper) {
        if (code == kLayered) {
            LayeredContext context;
            KeInitializeEvent(&context.done, NotificationEvent, FALSE);
            Append(irp, "upper");
            // A copy and not a skip: the completion routine is kept in the next stack location, so
            // the lower device needs one of its own.
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, UpperCompletionHold, &context, TRUE, TRUE, TRUE);
            NTSTATUS status = IoCallDriver(g.lower, irp);
            // On a pending return the completion routine runs later on the worker's thread, so
            // wait for it. Starting from an empty text, the buffer then reads
            // "upper,lower,worker,completion(upper),upper-again".
            if (status == STATUS_PENDING) {
                KeWaitForSingleObject(&context.done, Executive, KernelMode, FALSE, nullptr);
                Append(irp, "upper-again");
            }
            // Read from the request, since the local value may still be STATUS_PENDING, and read
            // before the completion below, after which the request may be gone.
            status = irp->IoStatus.Status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        }
        if (code == kLayeredPassUp) {
            Append(irp, "upper");
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, UpperCompletionPass, nullptr, TRUE, TRUE, TRUE);
            // Nothing here waits or touches the request again; UpperCompletionPass finishes the
            // work on its way up. An empty text ends as "upper,lower,worker,completion(pending)".
            return IoCallDriver(g.lower, irp);
        }
        // No completion routine is needed, so the lower device reuses this stack location. The
        // echo sent by kSyncBuild takes this path.
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(g.lower, irp);
    }
    if (ext->kind == kLower) {
        if (code == kLayered || code == kLayeredPassUp) {
            // Must come before the insertion, because the worker adds its own word as soon as it
            // has the request.
            Append(irp, "lower");
            IoMarkIrpPending(irp);
            // Completed later by a thread of ours, so the upper device sees a pending return.
            ExInterlockedInsertTailList(&g.queue, &irp->Tail.Overlay.ListEntry, &g.lock);
            KeReleaseSemaphore(&g.semaphore, 0, 1, FALSE);
            return STATUS_PENDING;
        }
        if (code == kEcho) {
            const ULONG n = in < out ? in : out;
            return Complete(irp, STATUS_SUCCESS, n); // the system buffer already holds the input
        }
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }

    // Only the control device gets this far: the branches for the other two return in every case.
    switch (code) {
    case kEcho: {
        // input: int32 status, uint32 information; output: 0xA5 bytes
        if (in < 8) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        NTSTATUS status;
        ULONG information;
        memcpy(&status, buffer, 4);
        memcpy(&information, buffer + 4, 4);
        // The fill covers the whole output length, whatever information says, and overwrites the
        // input, so both values are copied out first. With status 0, information 4 and an output
        // length of 8, 8 bytes are filled and 4 reported.
        memset(buffer, 0xA5, out);
        return Complete(irp, status, information);
    }
    case kQueue:
        return Queue(irp);
    case kSyncBuild: {
        unsigned char input[16] = "synchronous", output[16] = {};
        KEVENT event;
        IO_STATUS_BLOCK iosb{};
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        // Sends 16 bytes and takes back 11, so the lower device's echo returns the smaller count,
        // exactly the letters of "synchronous" without a NUL.
        PIRP request = IoBuildDeviceIoControlRequest(kEcho, g.upper, input, sizeof input, output, 11, FALSE, &event, &iosb);
        if (!request) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        NTSTATUS status = IoCallDriver(g.upper, request);
        if (status == STATUS_PENDING) {
            // The event and status block are on this stack, so the routine can't return while the
            // request is still under way.
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        ULONG n = static_cast<ULONG>(iosb.Information) < out ? static_cast<ULONG>(iosb.Information) : out;
        memcpy(buffer, output, n);
        return Complete(irp, status, n);
    }
    case kAlloc: {
        if (in < 4) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        ULONG size;
        memcpy(&size, buffer, 4);
        auto* a = static_cast<Allocation*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Allocation) + size, kTag));
        if (!a) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        a->size = size;
        // Keeps the list consistent against other kAlloc and kFreeAll requests running on other
        // threads.
        KeWaitForSingleObject(&g.mutex, Executive, KernelMode, FALSE, nullptr);
        InsertTailList(&g.allocations, &a->entry);
        KeReleaseMutex(&g.mutex, FALSE);
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    case kFreeAll: {
        KeWaitForSingleObject(&g.mutex, Executive, KernelMode, FALSE, nullptr);
        while (!IsListEmpty(&g.allocations)) ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&g.allocations), Allocation, entry), kTag);
        KeReleaseMutex(&g.mutex, FALSE);
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    case kMutex: {
        // Kernel mutexes are recursive for their owner.
        if (out < 12) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        // Two waits need two releases. The state is read while held twice, after one release and
        // after both; the last reading is taken without ownership, so another request's hold can
        // show in it.
        KeWaitForSingleObject(&g.mutex, Executive, KernelMode, FALSE, nullptr);
        KeWaitForSingleObject(&g.mutex, Executive, KernelMode, FALSE, nullptr);
        const LONG held_twice = KeReadStateMutex(&g.mutex);
        KeReleaseMutex(&g.mutex, FALSE);
        const LONG held_once = KeReadStateMutex(&g.mutex);
        KeReleaseMutex(&g.mutex, FALSE);
        const LONG free_state = KeReadStateMutex(&g.mutex);
        memcpy(buffer, &held_twice, 4);
        memcpy(buffer + 4, &held_once, 4);
        memcpy(buffer + 8, &free_state, 4);
        return Complete(irp, STATUS_SUCCESS, 12);
    }
    case kWaits: {
        if (out < 8) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        KEVENT event;
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
        LARGE_INTEGER timeout;
        timeout.QuadPart = -100000; // 10 ms
        // Nobody has set the event, so this wait runs out and gives STATUS_TIMEOUT. The second one
        // finds it set, succeeds at once and resets it, as a synchronization event does.
        const NTSTATUS first = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
        KeSetEvent(&event, 0, FALSE);
        const NTSTATUS second = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
        memcpy(buffer, &first, 4);
        memcpy(buffer + 4, &second, 4);
        return Complete(irp, STATUS_SUCCESS, 8);
    }
    case kWhoAmI: {
        if (out < 12) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        HV_REQUESTOR who;
        HvQueryRequestor(irp, &who);
        memcpy(buffer, &who.UserId, 4);
        memcpy(buffer + 4, &who.GroupId, 4);
        memcpy(buffer + 8, &who.ProcessId, 4);
        // The 12 bytes are reported in both cases; the status tells whether the identity is valid.
        return Complete(irp, who.Valid ? STATUS_SUCCESS : STATUS_ACCESS_DENIED, 12);
    }
    case kOpenFile: {
        // input: NUL-terminated UTF-16 name; output: the first bytes of the file
        if (in < 2) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        WCHAR name[512] = {};
        // The array has 1024 bytes and at most 1022 are copied, so its last character stays zero
        // and the string ends even if the input has no NUL.
        memcpy(name, buffer, in < sizeof name - 2 ? in : sizeof name - 2);
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE file;
        IO_STATUS_BLOCK iosb;
        NTSTATUS status = ZwCreateFile(&file, GENERIC_READ | SYNCHRONIZE, &attributes, &iosb, nullptr,
                                       FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                       FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        if (!NT_SUCCESS(status)) return Complete(irp, status, 0);
        LARGE_INTEGER offset;
        offset.QuadPart = 0;
        // Reads over the name in the shared buffer, which is fine because the name was copied out.
        // The file was opened for synchronous I/O, so the result is final when the call returns.
        status = ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, buffer, out, &offset, nullptr);
        // Closed before the status is looked at, so a failed read doesn't leak the handle.
        ZwClose(file);
        return Complete(irp, status, NT_SUCCESS(status) ? iosb.Information : 0);
    }
    case kHold:
        Log("held"); // tests wait for their requests to be in the driver, not for a time
        // Marked first, as in Queue: a kRelease on another thread can complete the request once it
        // is listed.
        IoMarkIrpPending(irp);
        ExInterlockedInsertTailList(&g.held, &irp->Tail.Overlay.ListEntry, &g.lock);
        return STATUS_PENDING;
    case kRelease:
        ReleaseHeld(STATUS_SUCCESS);
        return Complete(irp, STATUS_SUCCESS, 0);
    case kBlock:
        Log("blocked");
        // Unlike kHold, this keeps the calling thread inside the dispatch routine and the request
        // is not marked pending.
        WaitWhileGated("hold-dispatch");
        Log("unblocked");
        return Complete(irp, STATUS_SUCCESS, 0);
    case kHandles:
        if (out < 4) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        memcpy(buffer, &g.control->ReferenceCount, 4);
        return Complete(irp, STATUS_SUCCESS, 4);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS MakeDevice(PDRIVER_OBJECT driver, const char16_t* name, ULONG kind, PDEVICE_OBJECT* out) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), &text, FILE_DEVICE_UNKNOWN, 0, FALSE, out);
    if (!NT_SUCCESS(status)) return status;
    // Dispatch chooses its branch by this value, so it is set before the device is declared
    // initialized.
    static_cast<Extension*>((*out)->DeviceExtension)->kind = kind;
    (*out)->Flags |= DO_BUFFERED_IO;
    (*out)->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// While the file "hv_test_driver.hold-unload" is in the run folder the unload waits for it
// to go: a driver whose stop takes as long as its test wants.
void HoldUnloadWhileGated() {
    const std::string gate = hv::locations::RunDir() + "/hv_test_driver.hold-unload";
    struct stat st;
    // Without a gate file there is no log line, so "unload held" appears only when the gate was
    // found.
    if (stat(gate.c_str(), &st) != 0) return;
    Log("unload held");
    WaitWhileGated("hold-unload");
}

void Unload(PDRIVER_OBJECT driver) {
    Log("unload");
    HoldUnloadWhileGated();
    // Held requests have no one else left to complete them, so they end as cancelled before the
    // devices are deleted.
    ReleaseHeld(STATUS_CANCELLED);
    // Set before the semaphore is released, so the worker wakes, drains its list and then sees the
    // flag without sitting out its one-second timeout.
    __atomic_store_n(&g.quit, 1, __ATOMIC_RELEASE); // the worker reads it between requests
    KeReleaseSemaphore(&g.semaphore, 0, 1, FALSE);
    // The worker uses the globals and this driver's code, so it must have ended before the rest is
    // taken down.
    KeWaitForSingleObject(g.worker, Executive, KernelMode, FALSE, nullptr);
    // Drops the reference DriverEntry took on the thread object.
    ObDereferenceObject(g.worker);
    // Frees the blocks of kAlloc requests that no kFreeAll followed.
    while (!IsListEmpty(&g.allocations))
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&g.allocations), Allocation, entry), kTag);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\HvTest");
    IoDeleteSymbolicLink(&link);
    while (PDEVICE_OBJECT d = driver->DeviceObject) IoDeleteDevice(d);
}

} // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Must come before the list heads are set up: an empty list points to itself, and zeros would
    // not do. It also restarts the "done" numbering at 1.
    memset(&g, 0, sizeof g);
    KeInitializeSpinLock(&g.lock);
    InitializeListHead(&g.queue);
    InitializeListHead(&g.allocations);
    InitializeListHead(&g.held);
    // The count starts at 0, so the worker sleeps until something is queued.
    KeInitializeSemaphore(&g.semaphore, 0, 0x7FFFFFFF);
    KeInitializeMutex(&g.mutex, 1);
    for (auto& f : driver->MajorFunction) f = Dispatch;
    driver->DriverUnload = Unload;

    NTSTATUS status = MakeDevice(driver, u"\\Device\\HvTest", kControl, &g.control);
    // After a failure the remaining devices are not tried, and the first error is what gets
    // returned.
    if (NT_SUCCESS(status)) status = MakeDevice(driver, u"\\Device\\HvTestLower", kLower, &g.lower);
    if (NT_SUCCESS(status)) status = MakeDevice(driver, u"\\Device\\HvTestUpper", kUpper, &g.upper);
    if (!NT_SUCCESS(status)) return status;
    // Both devices must exist by now. Attaching also gives the upper one a stack size with room
    // for the lower one's location, which the copy to the next location in Dispatch needs.
    IoAttachDeviceToDeviceStack(g.upper, g.lower);
    UNICODE_STRING link, target;
    RtlInitUnicodeString(&link, u"\\DosDevices\\HvTest");
    RtlInitUnicodeString(&target, u"\\Device\\HvTest");
    status = IoCreateSymbolicLink(&link, &target);
    if (!NT_SUCCESS(status)) return status;
    IoRegisterShutdownNotification(g.control);

    HANDLE thread;
    // Started last, when the lists, lock and semaphore it uses are ready.
    status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Worker, nullptr);
    if (!NT_SUCCESS(status)) return status;
    // Unload waits on the thread object and not on a handle. This reference keeps the object alive
    // after the handle is closed.
    ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, nullptr, KernelMode, reinterpret_cast<PVOID*>(&g.worker), nullptr);
    ZwClose(thread);
    return STATUS_SUCCESS;
}
