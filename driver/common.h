// What the kernel host's disk drivers do alike, our own (marrowin.sys) and the older
// generation's (halvd10.sys): the container a volume lives in, opened as the user who asked
// for the mount and known by its device and inode; the state gate every request of a volume
// device passes; the bounds of a transfer; and the small kernel chores around them (the
// requesting user, completing a request, the control device, a drive's file-system
// controls); and the bounded wait for a volume's worker thread, with the workers left
// behind by it. A static library that each module links as its own hidden copy (so each
// module keeps its own count of workers left behind).
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/win32/unique_handle.h"

#include <cstddef>
#include <cstdint>

namespace driver_common {

// A kernel handle its holder owns (see unique_handle.h), closed with ZwClose.
struct CloseKernelHandle {
    void operator()(HANDLE handle) const { ZwClose(handle); }
};
using KernelHandle = win32::BasicUniqueHandle<CloseKernelHandle>;

// ---- requests -------------------------------------------------------------------------------------
// The user a request comes from (0, root, for requests the kernel itself sends).
uint32_t RequestorUid(PIRP irp);
NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information);

// The control device `name` with the link `link`, told of the host's shutdown; its extension
// (`extensionSize` bytes, zeroed) begins with `kind`.
NTSTATUS CreateControlDevice(PDRIVER_OBJECT driver, const WCHAR* name, const WCHAR* link, ULONG extensionSize,
                             int32_t kind, PDEVICE_OBJECT* device);

// The requests waiting for a volume's worker, in the order they came (linked through their
// Tail.Overlay.ListEntry). The field that holds a queue is marked GUARDED_BY the spin lock
// that guards it, and every use is a call on that field, which the analysis checks: the list
// head has no address to hand out, as the kernel's list routines would change the list
// through it where the analysis does not look.
class IrpQueue {
public:
    void Initialize() { InitializeListHead(&head_); }
    bool IsEmpty() const { return IsListEmpty(&head_); }
    void InsertTail(PIRP irp) { InsertTailList(&head_, &irp->Tail.Overlay.ListEntry); }
    // The first request (none when the queue is empty), and the one after `irp` (none after
    // the last), for a look along the queue.
    PIRP Head() const { return IsEmpty() ? nullptr : IrpOf(head_.Flink); }
    PIRP Next(PIRP irp) const {
        PLIST_ENTRY next = irp->Tail.Overlay.ListEntry.Flink;
        return next == &head_ ? nullptr : IrpOf(next);
    }
    // Takes the first request off the queue; none when it is empty.
    PIRP RemoveHead() { return IsEmpty() ? nullptr : IrpOf(RemoveHeadList(&head_)); }
    IrpQueue* operator&() = delete;
    const IrpQueue* operator&() const = delete;

private:
    static PIRP IrpOf(PLIST_ENTRY entry) { return CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry); }
    LIST_ENTRY head_;
};

// A list whose every insertion and removal takes its spin lock (the kernel's interlocked list
// routines): the lock and the list are one object, and nothing reaches the list but these.
class InterlockedList {
public:
    void Initialize() {
        KeInitializeSpinLock(&lock_);
        InitializeListHead(&head_);
    }
    void InsertTail(PLIST_ENTRY entry) { ExInterlockedInsertTailList(&head_, entry, &lock_); }
    // The first entry, taken off the list; none when it is empty.
    PLIST_ENTRY RemoveHead() { return ExInterlockedRemoveHeadList(&head_, &lock_); }
    InterlockedList* operator&() = delete;
    const InterlockedList* operator&() const = delete;

private:
    KSPIN_LOCK lock_;
    LIST_ENTRY head_ GUARDED_BY(lock_);
};

// ---- the container ------------------------------------------------------------------------------
// Characters of `text` before its terminator, at most `capacity`.
size_t WideLength(const WCHAR* text, size_t capacity);
// A "\Device\..." name (in any case, as the object manager compares names): a raw device,
// which the host opens only from its allow-list.
bool IsDeviceName(const WCHAR* path);
// The full path a mount opens, into `fullPath` of `fullCapacity` characters: a device name
// unchanged (a raw device), any other path after "\??\". False when the path cannot be
// opened (no end within its field of `capacity` characters, empty, or too long for
// `fullPath`, its terminator included).
bool BuildContainerPath(const WCHAR* path, size_t capacity, WCHAR* fullPath, size_t fullCapacity,
                        int32_t* rawDevice);

struct ContainerOpenOptions {
    bool readOnly = false;            // the mount asks for reading only
    bool exclusive = false;           // nobody else may open the container beside the volume
    bool readOnlyWhenRefused = false; // writing refused: open for reading only instead
    bool writeThrough = false;        // every write reaches the disk before it is acknowledged
};
// Opens the container `fullPath` (a file or an allow-listed device) for a volume. The open
// is checked against the identity the calling thread acts for: a worker impersonates the
// requestor first, a request's own thread acts for its client already. `readOnly` tells how
// it was opened.
NTSTATUS OpenContainer(const WCHAR* fullPath, const ContainerOpenOptions& options, HANDLE* handle,
                       int32_t* readOnly);
// The open test of a path for its caller: opens it for reading beside anybody and closes it.
NTSTATUS TestOpen(const WCHAR* fullPath);

// A container by the volume it lives on and its number there (a file's device and inode),
// so that one container is never mounted twice under two spellings of its path.
struct ContainerIdentity {
    int32_t known;
    uint64_t volume;
    uint8_t fileId[16];
};
void QueryContainerIdentity(HANDLE container, ContainerIdentity* identity);
// False when either identity is unknown.
bool SameContainer(const ContainerIdentity& a, const ContainerIdentity& b);

// ---- a volume device's requests ---------------------------------------------------------------------
// STATUS_INVALID_PARAMETER for a transfer that is empty, not in whole sectors, or reaches
// outside a volume of `volumeBytes` (before it, past its end, or by an offset that wraps).
NTSTATUS CheckTransferBounds(int64_t offset, int64_t length, int64_t volumeBytes);

// The state gate of a volume device, passed by every request before the device serves it:
// after a dismount (`dismounted`, set by MarkDismounted) a mounted file system is told to
// verify its volume and finds no medium, everything else fails. True when the request was
// stopped (and completed with `*status`).
bool StoppedAtStateGate(PDEVICE_OBJECT device, PIRP irp, const int32_t* dismounted, NTSTATUS* status);
// Marks the volume dismounted for the gate (requests read the flags on their own threads).
void MarkDismounted(PDEVICE_OBJECT device, int32_t* dismounted);

// ---- a volume's worker ------------------------------------------------------------------------------
// Each volume has a thread of its own that opens its container (as the user who asked for the
// mount), serves every request that touches it and closes it, so that a container that stops
// answering (on a user's own FUSE file system, say) holds up nothing but its own volume. A
// control request waits for a worker only so long: a worker that has not answered by then is
// left behind, counted against its owner, and ends on its own once its container answers.

// How long a control request waits for a worker, in 100-nanosecond units: 20 seconds.
constexpr int64_t kWorkerWait = 20LL * 10000000;

// Where the mount and its worker stand: the mount waits for the worker's report; the worker
// reports once its container is open (or has failed to open); a mount that stopped waiting
// has left the start block to the worker, which undoes what it opened and frees it.
enum : LONG { START_WAITING = 0, START_REPORTED = 1, START_ABANDONED = 2 };

// What a mount (or its worker's opening of the container) came to: the kernel status of a
// request that could not be carried out, else the driver's own result code (0: mounted).
struct MountOutcome {
    NTSTATUS status;
    int32_t result;
    bool Succeeded() const { return NT_SUCCESS(status) && result == 0; }
};
inline MountOutcome MountFailed(NTSTATUS status) { return {status, 0}; }
inline MountOutcome MountAnswered(int32_t result) { return {STATUS_SUCCESS, result}; }

// Starts `routine(context)` on a system thread for a mount of `owner`; `*thread` references
// it. Until its report (WaitUntilStarted) the worker may be left behind, so it counts among
// `owner`'s workers left behind from its start: STATUS_INSUFFICIENT_RESOURCES, and nothing
// started, when as many as ReapWorkersLeftBehind allows are counted already.
NTSTATUS StartWorker(PKSTART_ROUTINE routine, void* context, PKTHREAD* thread, uint32_t owner);
// The mount's wait (at most `wait`) for its worker's report through `started`. False when the
// report has not come: the block with `state` is the worker's from now, and the worker is
// left behind for `owner` (*thread null), counted until it ends. On a report it no longer
// counts.
bool WaitUntilStarted(KEVENT* started, LONG* state, PKTHREAD* thread, uint32_t owner, int64_t wait);
// The worker's report (after it wrote what it has to say into the block): false when the
// mount has stopped waiting; else `started` is set.
bool ReportStarted(LONG* state, KEVENT* started);
// Waits (at most `wait`) for the worker `*thread`, told to end, to end; one that has not is
// left behind for `owner`. `*thread` is null afterwards either way.
void WaitForWorkerEnd(PKTHREAD* thread, uint32_t owner, int64_t wait);
// A worker that did not end within the bound: its thread is kept until it does, so the
// module is not unloaded under it. `*thread` is null afterwards.
void LeaveWorkerBehind(PKTHREAD* thread, uint32_t owner);
// Forgets workers left behind that have ended; false when too many still run or are being
// started: 4 of `owner`'s (root has no cap of his own), or 64 of all.
bool ReapWorkersLeftBehind(uint32_t owner);
// At unload: waits (at most `wait` for each) for every worker left behind.
void WaitForWorkersLeftBehind(int64_t wait);

// ---- a drive's file system ----------------------------------------------------------------------
// Opens the device or link `name` for reading beside anybody and references its file object.
NTSTATUS OpenDeviceFile(const WCHAR* name, HANDLE* handle, PFILE_OBJECT* file);
void CloseDeviceFile(HANDLE handle, PFILE_OBJECT file);
// A file-system control (FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME, ...) through `file`.
NTSTATUS SendFsControl(PFILE_OBJECT file, ULONG code, void* input, ULONG inputLength, void* output,
                       ULONG outputLength);

} // namespace driver_common
