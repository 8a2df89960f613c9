// The sector path of a volume device: the state gate, the queue to the worker, transfers
// mapped to the container and encrypted on their way down and decrypted on their way up,
// and the disk and mount-device requests by which the system sizes and names the volume.
#include "driver/driver.h"
#include "volume/crypto.h"

namespace {

constexpr int64_t kSector = 512;

// The container byte offset of volume offset v.
int64_t ContainerOffset(const VolumeDeviceExtension* extension, int64_t v) {
    const KeyData* key = extension->keyData;
    return key->hiddenVolume ? v + static_cast<int64_t>(key->hiddenVolumeOffset) : v + kSector;
}

void* CallerBuffer(PIRP irp) {
    if (irp->MdlAddress) return MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
    return irp->UserBuffer;
}

// The output buffer of a device-control request of a volume device (buffered method).
template <class Fill>
NTSTATUS Answer(PDEVICE_OBJECT device, PIRP irp, ULONG least, ULONG information, Fill fill) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->Parameters.DeviceIoControl.OutputBufferLength < least || !irp->AssociatedIrp.SystemBuffer)
        return CompleteRequest(device, irp, STATUS_INVALID_PARAMETER, 0);
    fill(static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer));
    return CompleteRequest(device, irp, STATUS_SUCCESS, information);
}

void FillPartitionRecord(const VolumeDeviceExtension* extension, uint8_t* record) {
    PARTITION_INFORMATION partition{};
    partition.StartingOffset = 0;
    partition.PartitionLength = extension->volumeSize;
    partition.HiddenSectors = 1;
    partition.PartitionNumber = 0;
    partition.PartitionType = extension->partitionType;
    partition.BootIndicator = 0;
    partition.RecognizedPartition = 1;
    partition.RewritePartition = 0;
    memcpy(record, &partition, sizeof partition);
}

void FillGeometry(const VolumeDeviceExtension* extension, uint8_t* record) {
    DISK_GEOMETRY geometry{};
    geometry.Cylinders = extension->volumeSize / kSector;
    geometry.MediaType = extension->removable ? RemovableMedia : FixedMedia;
    geometry.TracksPerCylinder = 1;
    geometry.SectorsPerTrack = 1;
    geometry.BytesPerSector = 512;
    memcpy(record, &geometry, sizeof geometry);
}

// A mount-device record: `head` (length fields), then the name or id. A buffer below the
// record's least size gets nothing; one that holds the fixed part but not the name gets the
// fixed part, so that the caller can ask again with the right size.
NTSTATUS AnswerMountDevice(PDEVICE_OBJECT device, PIRP irp, ULONG least, const uint8_t* head, ULONG headBytes,
                           const void* data, ULONG dataBytes) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const ULONG capacity = sp->Parameters.DeviceIoControl.OutputBufferLength;
    auto* out = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    if (capacity < least || !out) return CompleteRequest(device, irp, STATUS_BUFFER_OVERFLOW, 0);
    memcpy(out, head, headBytes);
    if (capacity < headBytes + dataBytes) return CompleteRequest(device, irp, STATUS_BUFFER_OVERFLOW, least);
    memcpy(out + headBytes, data, dataBytes);
    return CompleteRequest(device, irp, STATUS_SUCCESS, headBytes + dataBytes);
}

size_t WideLength(const WCHAR* text) {
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

// Hands a request to the volume's worker; false once the worker has ended.
bool QueueVolumeRequest(VolumeDeviceExtension* extension, PIRP irp) {
    KIRQL irql;
    KeAcquireSpinLock(&extension->listLock, &irql);
    const bool open = !extension->queueClosed;
    if (open) extension->requestList.InsertTail(irp);
    KeReleaseSpinLock(&extension->listLock, irql);
    if (open) KeReleaseSemaphore(&extension->requestSemaphore, IO_NO_INCREMENT, 1, FALSE);
    return open;
}

// ---- transfers of a container (a file or a raw device), in pieces ---------------------------------

// A transfer of at least twice this is cut into pieces started side by side.
constexpr ULONG kPieceMin = 64 * 1024;
constexpr int kMaxPieces = VOLUME_TRANSFER_HELPERS + 1;
// About what a piece handed to a helper costs in waiting (the helper's wake-up and the
// hand-back). The container is not written through, so an extra write down costs no cache
// flush of its disk: a megabyte of AES is worth cutting, encrypted on several cores while
// the first pieces are already on their way down.
constexpr uint64_t kHandOffNanos = 50 * 1000;
// A kept transfer buffer is at least this big (the disk files' largest request) and at most
// the other; a longer transfer brings its own buffer.
constexpr SIZE_T kKeptBufferStart = 1 << 20;
constexpr SIZE_T kKeptBufferLimit = 4 << 20;
// Data is copied and encrypted (or decrypted) in runs that stay in the cache in between.
constexpr ULONG kRun = 64 * 1024;
// Writes waiting in the queue right behind a write, each starting where the one before it
// ends, go down with it as one write, up to this many requests and bytes together: each
// write down is a round trip to the container's file system and its disk, and a file
// system writing back its cache sends a long run of neighbouring writes at once. (Reads
// are left alone: the read-ahead serves a sequential reader already.)
constexpr int kGatherMost = 16;
constexpr ULONG kGatherBytes = static_cast<ULONG>(kKeptBufferLimit);

} // namespace

struct TransferSet;
// One incoming request of a transfer: a transfer is one request, or several neighbouring
// writes gathered into one.
struct TransferPart {
    PIRP irp;
    uint8_t* caller; // the request's data
    ULONG at;        // where it starts in the transfer
    ULONG length;
};
struct TransferPiece {
    LIST_ENTRY entry; // in the volume's piece list while it waits for a thread
    TransferSet* set;
    ULONG at; // where the piece starts in the transfer
    ULONG length;
};

// One read or write of a container: one or more pieces, each a request of its own to
// the container's file system, and the incoming requests completed when the last is back.
struct TransferSet {
    PDEVICE_OBJECT device;
    VolumeDeviceExtension* extension;
    PIRP incoming; // the first part's request: where the transfer starts in the container
    uint8_t* buffer; // the sectors as the container holds them
    int kept;        // which kept buffer it is, or -1 (a buffer of its own)
    bool reading;
    int64_t containerOffset;
    ULONG length;
    LONG references; // one per piece not yet back, one for the worker until all have started
    LONG unstarted;
    KSPIN_LOCK lock; // guards the outcome
    NTSTATUS status; // of the first failed piece by position
    ULONG failedAt;
    ULONG_PTR whole; // bytes from the start up to the first piece that fell short
    bool wipe;       // read data that could not be decrypted: nothing of the read is handed back
    int besideEntry; // a transfer served beside the others: its entry in the table, else -1
    // A write behind, acknowledged already (2): its parts are no longer the set's to
    // complete, and its buffer holds the plaintext until a helper encrypts it.
    int behind;
    // Of the first part's request, for the requests sent down (which outlive it behind).
    UCHAR minor;
    UCHAR stackFlags;
    ULONG key;
    TransferPiece pieces[kMaxPieces];
    int partCount;
    TransferPart parts[kGatherMost];
};

namespace {

// A transfer served beside the others is back: its sectors are free, so a request waiting
// for them may be served, and the worker is woken for it.
void EndBeside(VolumeDeviceExtension* extension, int entry, bool behind = false) {
    KIRQL irql;
    KeAcquireSpinLock(&extension->listLock, &irql);
    extension->beside[entry].used = 0;
    --extension->requestsBeside;
    if (behind) --extension->writesBehind;
    const bool wake = !extension->requestList.IsEmpty();
    KeReleaseSpinLock(&extension->listLock, irql);
    if (wake) KeReleaseSemaphore(&extension->requestSemaphore, IO_NO_INCREMENT, 1, FALSE);
}

// A free kept buffer of at least `length` bytes (*kept: which), else one of its own (-1), or
// none with `keptOnly`.
uint8_t* TakeTransferBuffer(VolumeDeviceExtension* extension, SIZE_T length, int* kept, bool keptOnly = false) {
    *kept = -1;
    for (int i = 0; length <= kKeptBufferLimit && i < VOLUME_KEPT_BUFFERS; ++i) {
        if (InterlockedExchange(&extension->keptBufferBusy[i], 1) != 0) continue;
        if (extension->keptBufferSize[i] < length) {
            if (extension->keptBuffer[i]) ExFreePoolWithTag(extension->keptBuffer[i], MARROWIN_POOL_TAG);
            const SIZE_T size = length < kKeptBufferStart ? kKeptBufferStart : length;
            extension->keptBuffer[i] =
                static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, size, MARROWIN_POOL_TAG));
            extension->keptBufferSize[i] = extension->keptBuffer[i] ? size : 0;
        }
        if (extension->keptBuffer[i]) {
            *kept = i;
            return extension->keptBuffer[i];
        }
        InterlockedExchange(&extension->keptBufferBusy[i], 0);
        break; // no memory for it: none for another either
    }
    if (keptOnly) return nullptr;
    return static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, length, MARROWIN_POOL_TAG));
}

void ReturnTransferBuffer(VolumeDeviceExtension* extension, uint8_t* buffer, int kept) {
    if (kept >= 0)
        InterlockedExchange(&extension->keptBufferBusy[kept], 0);
    else
        ExFreePoolWithTag(buffer, MARROWIN_POOL_TAG);
}

// What came of one piece: `done` bytes of it, with `status`.
void RecordPiece(TransferSet* set, const TransferPiece& piece, NTSTATUS status, ULONG_PTR done,
                 bool wipe = false) {
    if (NT_SUCCESS(status) && done >= piece.length && !wipe) return;
    KIRQL irql;
    KeAcquireSpinLock(&set->lock, &irql);
    if (piece.at + done < set->whole) set->whole = piece.at + done;
    if (!NT_SUCCESS(status) && piece.at <= set->failedAt) {
        set->status = status;
        set->failedAt = piece.at;
    }
    if (wipe) set->wipe = true;
    KeReleaseSpinLock(&set->lock, irql);
}

// Drops one reference; the last completes the incoming requests. Each gets what came of its
// own part: the bytes done from its start up to the first piece that fell short, and the
// failure of the first failed piece when that lies within or before it.
void ReleaseTransferSet(TransferSet* set) {
    if (InterlockedDecrement(&set->references) != 0) return;
    if (set->wipe) {
        // Ciphertext is never handed back as if it were the volume's data.
        for (int i = 0; i < set->partCount; ++i)
            memset(set->parts[i].caller, 0, set->parts[i].length);
        set->status = STATUS_DRIVER_INTERNAL_ERROR;
        set->failedAt = 0;
        set->whole = 0;
    }
    TransferPart parts[kGatherMost];
    const int count = set->partCount;
    memcpy(parts, set->parts, sizeof(TransferPart) * static_cast<size_t>(count));
    const NTSTATUS status = set->status;
    const ULONG failedAt = set->failedAt;
    const ULONG_PTR whole = set->whole;
    VolumeDeviceExtension* extension = set->extension;
    const int besideEntry = set->besideEntry;
    const int behind = set->behind;
    const ULONG length = set->length;
    ReturnTransferBuffer(extension, set->buffer, set->kept);
    ExFreePoolWithTag(set, MARROWIN_POOL_TAG);
    // A write acknowledged already that did not reach the container whole: the next flush
    // says so (and every one after it).
    if (behind == 2 && (!NT_SUCCESS(status) || whole < length)) {
        LONG none = 0;
        __atomic_compare_exchange_n(&extension->writeBehindFailure, &none,
                                    NT_SUCCESS(status) ? STATUS_IO_DEVICE_ERROR : status, false, __ATOMIC_RELEASE,
                                    __ATOMIC_RELAXED);
    }
    for (int i = 0; i < count; ++i) {
        const TransferPart& part = parts[i];
        const ULONG_PTR end = part.at + part.length;
        part.irp->IoStatus.Status = !NT_SUCCESS(status) && failedAt < end ? status : STATUS_SUCCESS;
        part.irp->IoStatus.Information = whole <= part.at ? 0 : (whole < end ? whole - part.at : part.length);
        IoCompleteRequest(part.irp, IO_DISK_INCREMENT);
    }
    if (besideEntry >= 0) EndBeside(extension, besideEntry, behind != 0);
}

// The caller's data at `at` of the transfer (in the request that holds it), and in `room`
// how much of that request follows from there.
uint8_t* CallerAt(TransferSet* set, ULONG at, ULONG* room) {
    for (int i = 0; i < set->partCount; ++i) {
        const TransferPart& part = set->parts[i];
        if (at < part.at + part.length) {
            *room = part.at + part.length - at;
            return part.caller + (at - part.at);
        }
    }
    *room = 0;
    return nullptr;
}

// Encrypts a write's piece into the transfer buffer; false when the cipher failed (the pass
// wiped its run: nothing of the piece may reach the container, least of all plaintext).
bool EncryptPiece(TransferSet* set, const TransferPiece* piece) {
    const KeyData* key = set->extension->keyData;
    for (ULONG at = piece->at, end = piece->at + piece->length, n = 0; at < end; at += n) {
        ULONG room = 0;
        const uint8_t* plain = CallerAt(set, at, &room);
        n = end - at < kRun ? end - at : kRun;
        if (room < n) n = room;
        memcpy(set->buffer + at, plain, n);
        if (!EncryptVolumeSectors(set->buffer + at, static_cast<uint64_t>((set->containerOffset + at) / kSector),
                                  n / kSector, key->keySchedule, key->ivSeed, key->algorithmId))
            return false;
    }
    return true;
}

// Encrypts in place a piece of a write behind, whose plaintext was copied into the transfer
// buffer as it was acknowledged. A failure wipes the whole piece: the plaintext stays
// nowhere, and nothing of it goes down.
bool EncryptPieceInPlace(TransferSet* set, const TransferPiece* piece) {
    const KeyData* key = set->extension->keyData;
    for (ULONG at = piece->at, end = piece->at + piece->length, n = 0; at < end; at += n) {
        n = end - at < kRun ? end - at : kRun;
        if (!EncryptVolumeSectors(set->buffer + at, static_cast<uint64_t>((set->containerOffset + at) / kSector),
                                  n / kSector, key->keySchedule, key->ivSeed, key->algorithmId)) {
            explicit_bzero(set->buffer + piece->at, piece->length);
            return false;
        }
    }
    return true;
}

// Encrypts a write's piece into the transfer buffer (a write behind, acknowledged already,
// in place) or fails closed, and sends it down; from the worker or a helper.
void StartPiece(TransferPiece* piece) {
    TransferSet* set = piece->set;
    VolumeDeviceExtension* extension = set->extension;
    // A transfer beside is started whole by its own thread, and may be gone once sent.
    const bool beside = set->besideEntry >= 0;
    if (set->reading) {
        ForwardToFile(set->device, extension, set->buffer + piece->at, IRP_NOCACHE | IRP_READ_OPERATION,
                      IRP_MJ_READ, set->incoming, piece);
    } else if (set->behind == 2 ? EncryptPieceInPlace(set, piece) : EncryptPiece(set, piece)) {
        ForwardToFile(set->device, extension, set->buffer + piece->at, IRP_NOCACHE | IRP_WRITE_OPERATION,
                      IRP_MJ_WRITE, set->incoming, piece);
    } else {
        RecordPiece(set, *piece, STATUS_DRIVER_INTERNAL_ERROR, 0);
        ReleaseTransferSet(set);
    }
    // The worker's reference keeps the set until every piece has been started.
    if (!beside && InterlockedDecrement(&set->unstarted) == 0)
        KeSetEvent(&extension->piecesStarted, IO_NO_INCREMENT, FALSE);
}

enum : LONG { AHEAD_NONE = 0, AHEAD_READING = 1, AHEAD_READY = 2 };

NTSTATUS CheckTransfer(const VolumeDeviceExtension* extension, PIRP irp);

} // namespace

// One slot of sectors read ahead and decrypted by a helper.
struct AheadSlot {
    TransferPiece work; // queued with the pieces; it has no set
    uint8_t* buffer;    // kAheadMost bytes
    int64_t offset;     // in the container
    ULONG asked;        // the worker's
    ULONG length;       // the helper's until the slot is read: what it read
    ULONG used;         // how much of it readers have taken: every access is atomic
    LONG state;         // set by the helper that reads the slot: every access is atomic
    // Readers copying out of the slot (under listLock): it is not read again for other
    // sectors until they are done.
    LONG pins;
    KEVENT done;
};

namespace {

constexpr ULONG kAheadMost = 1 << 20;
// How far behind a reader slots are kept for its requests that come late.
constexpr int64_t kAheadBehind = 4 << 20;

// On a helper: reads a slot's sectors.
void ReadAhead(VolumeDeviceExtension* extension, AheadSlot* slot) {
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    at.QuadPart = slot->offset;
    const NTSTATUS status = ZwReadFile(extension->containerHandle, nullptr, nullptr, nullptr, &iosb,
                                       slot->buffer, slot->asked, &at, nullptr);
    ULONG done = NT_SUCCESS(status) ? static_cast<ULONG>(iosb.Information - iosb.Information % kSector) : 0;
    const KeyData* key = extension->keyData;
    for (ULONG run = 0; run < done; run += kRun) {
        const ULONG n = done - run < kRun ? done - run : kRun;
        if (!DecryptVolumeSectors(slot->buffer + run, static_cast<uint64_t>((slot->offset + run) / kSector),
                                  n / kSector, key->keySchedule, key->ivSeed, key->algorithmId)) {
            // Nothing of the slot is handed out: the reader takes its sectors from the
            // container (and meets the failure there).
            explicit_bzero(slot->buffer, done);
            done = 0;
            break;
        }
    }
    slot->length = done;
    __atomic_store_n(&slot->state, AHEAD_READY, __ATOMIC_RELEASE);
    KeSetEvent(&slot->done, IO_NO_INCREMENT, FALSE);
}

void StartPiecesQueued(VolumeDeviceExtension* extension) {
    while (PLIST_ENTRY entry = extension->pieceList.RemoveHead()) {
        TransferPiece* piece = CONTAINING_RECORD(entry, TransferPiece, entry);
        if (piece->set)
            StartPiece(piece);
        else
            ReadAhead(extension, reinterpret_cast<AheadSlot*>(piece));
    }
}

LONG AheadState(const AheadSlot* slot) {
    return __atomic_load_n(&slot->state, __ATOMIC_ACQUIRE);
}

// The worker's: waits until no helper reads the slot any more.
void WaitAhead(AheadSlot* slot) {
    while (AheadState(slot) == AHEAD_READING)
        KeWaitForSingleObject(&slot->done, Executive, KernelMode, FALSE, nullptr);
}

// The worker's: lets every slot go, once no helper is reading it any more.
void DropAhead(VolumeDeviceExtension* extension) {
    for (AheadSlot* slot : extension->ahead) {
        if (!slot || AheadState(slot) == AHEAD_NONE) continue;
        WaitAhead(slot);
        __atomic_store_n(&slot->state, AHEAD_NONE, __ATOMIC_RELEASE);
    }
}

// Nothing but reads waits for the volume.
bool OnlyReadsWait(VolumeDeviceExtension* extension) REQUIRES(extension->listLock) {
    for (PIRP irp = extension->requestList.Head(); irp; irp = extension->requestList.Next(irp))
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_READ) return false;
    return true;
}

// ---- requests in flight together -------------------------------------------------------------

// Two requests whose order matters: one of them writes sectors that the other touches.
bool Clash(const VolumeRange& a, const VolumeRange& b) {
    return (a.writing || b.writing) && a.from < b.end && b.from < a.end;
}

// The sectors a request touches (see VolumeRange).
VolumeRange RangeOf(const VolumeDeviceExtension* extension, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const UCHAR kind = sp->MajorFunction;
    if ((kind == IRP_MJ_READ || kind == IRP_MJ_WRITE) && NT_SUCCESS(CheckTransfer(extension, irp))) {
        const int64_t from = sp->Parameters.Read.ByteOffset.QuadPart;
        return VolumeRange{from, from + sp->Parameters.Read.Length, kind == IRP_MJ_WRITE ? 1 : 0, 1};
    }
    return VolumeRange{0, INT64_MAX, 1, 1};
}

// A request served beside touches sectors of `range` in an order that matters.
bool ClashesBeside(const VolumeDeviceExtension* extension, const VolumeRange& range)
    REQUIRES(extension->listLock) {
    for (int i = 0; i < VOLUME_BESIDE_MOST; ++i)
        if (extension->beside[i].used && Clash(extension->beside[i], range)) return true;
    return false;
}

// A transfer of `range` that comes now may be served at once beside the others, as nothing
// served or waiting touches its sectors in an order that matters (a request waiting for
// other sectors is not held up by it, and one waiting for these is not overtaken; anything
// but a transfer waits for every sector).
bool MayGoBeside(const VolumeDeviceExtension* extension, const VolumeRange& range)
    REQUIRES(extension->listLock) {
    if ((extension->serving && Clash(extension->servingRange, range)) || ClashesBeside(extension, range))
        return false;
    for (PIRP irp = extension->requestList.Head(); irp; irp = extension->requestList.Next(irp))
        if (Clash(RangeOf(extension, irp), range)) return false;
    return true;
}

// While the queue is open: a slot holds (or is reading) sectors of volume bytes [from, end).
// A write beside goes only where no slot is, as only whoever serves drops them.
bool AheadMeets(VolumeDeviceExtension* extension, int64_t from, int64_t end) REQUIRES(extension->listLock) {
    const int64_t base = ContainerOffset(extension, 0);
    for (AheadSlot* s : extension->ahead)
        if (s && AheadState(s) != AHEAD_NONE && s->offset - base < end &&
            from < s->offset - base + static_cast<int64_t>(s->asked))
            return true;
    return false;
}

// An entry of the table of requests beside, taken for `range`; -1 when all are taken.
int EnterBeside(VolumeDeviceExtension* extension, const VolumeRange& range) REQUIRES(extension->listLock) {
    for (int i = 0; i < VOLUME_BESIDE_MOST; ++i) {
        if (extension->beside[i].used) continue;
        extension->beside[i] = range;
        extension->beside[i].used = 1;
        ++extension->requestsBeside;
        return i;
    }
    return -1;
}

// Has every free slot read the next sectors from `aheadNext` on (inside the volume).
void FillAhead(VolumeDeviceExtension* extension) {
    // A write waiting for the volume drops what is read ahead when its turn comes; until then
    // the container is left to it. Reads waiting are mostly the reader's next requests, which
    // the slots are for.
    KIRQL irql;
    KeAcquireSpinLock(&extension->listLock, &irql);
    const bool writeWaiting = !OnlyReadsWait(extension);
    KeReleaseSpinLock(&extension->listLock, irql);
    if (writeWaiting) return;
    const int64_t end = ContainerOffset(extension, extension->volumeSize);
    for (AheadSlot*& slot : extension->ahead) {
        if (extension->aheadNext >= end) return;
        if (!slot) {
            auto* made = static_cast<AheadSlot*>(
                ExAllocatePoolWithTag(NonPagedPool, sizeof(AheadSlot), MARROWIN_POOL_TAG));
            if (!made) return;
            memset(made, 0, sizeof *made);
            // Taken by the wait that it ends: a helper may set it a moment after the worker
            // saw the slot read and started it again, and that late set must not keep the
            // next wait from sleeping.
            KeInitializeEvent(&made->done, SynchronizationEvent, FALSE);
            made->buffer =
                static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, kAheadMost, MARROWIN_POOL_TAG));
            if (!made->buffer) {
                ExFreePoolWithTag(made, MARROWIN_POOL_TAG);
                return;
            }
            // Readers beside the worker look the slots up under the lock.
            KeAcquireSpinLock(&extension->listLock, &irql);
            slot = made;
            KeReleaseSpinLock(&extension->listLock, irql);
        }
        const int64_t from = extension->aheadNext;
        const ULONG asked = end - from < kAheadMost ? static_cast<ULONG>(end - from) : kAheadMost;
        const int64_t base = ContainerOffset(extension, 0);
        const VolumeRange range{from - base, from + asked - base, 0, 1};
        // A slot readers still copy from keeps its sectors until they are done; sectors that
        // a write beside is changing are not read ahead (nor anything after them, for now).
        KeAcquireSpinLock(&extension->listLock, &irql);
        const bool written = ClashesBeside(extension, range);
        const bool free = !written && AheadState(slot) == AHEAD_NONE && slot->pins == 0;
        if (free) {
            slot->offset = from;
            slot->asked = asked;
            __atomic_store_n(&slot->used, 0, __ATOMIC_RELAXED);
            KeClearEvent(&slot->done);
            __atomic_store_n(&slot->state, AHEAD_READING, __ATOMIC_RELEASE);
        }
        KeReleaseSpinLock(&extension->listLock, irql);
        if (written) return;
        if (!free) continue;
        extension->aheadNext += slot->asked;
        extension->pieceList.InsertTail(&slot->work.entry);
        KeReleaseSemaphore(&extension->pieceSemaphore, IO_NO_INCREMENT, 1, FALSE);
    }
}

// The slot whose asked sectors hold container offset `at`, or none.
AheadSlot* AheadSlotAt(VolumeDeviceExtension* extension, int64_t at) {
    for (AheadSlot* s : extension->ahead)
        if (s && AheadState(s) != AHEAD_NONE && s->offset <= at &&
            at < s->offset + static_cast<int64_t>(s->asked))
            return s;
    return nullptr;
}

// After a long read that followed the last one: the sectors after it are read ahead (the
// slots go on from where they are when they already hold them).
void StartReadAhead(VolumeDeviceExtension* extension, int64_t containerOffset, ULONG length) {
    if (extension->helperCount == 0 || length > kAheadMost) return;
    if (!AheadSlotAt(extension, containerOffset)) {
        DropAhead(extension); // the reader went elsewhere
        extension->aheadNext = containerOffset;
    }
    FillAhead(extension);
}

// Pins the slots that hold container bytes [at, end), one slot or several that follow each
// other (readers send requests of other sizes than the slots, and one may straddle two);
// with `readyOnly`, only slots whose helper is done and that hold all the read takes of
// them. Their count, or 0 (and nothing pinned).
int PinAhead(VolumeDeviceExtension* extension, int64_t at, int64_t end, bool readyOnly, AheadSlot** run)
    REQUIRES(extension->listLock) {
    int count = 0;
    while (at < end) {
        AheadSlot* slot = count < VOLUME_AHEAD_SLOTS ? AheadSlotAt(extension, at) : nullptr;
        if (!slot) return 0;
        const int64_t asked = slot->offset + static_cast<int64_t>(slot->asked);
        if (readyOnly && (AheadState(slot) != AHEAD_READY ||
                          (end < asked ? end : asked) > slot->offset + static_cast<int64_t>(slot->length)))
            return 0;
        run[count++] = slot;
        at = asked;
    }
    for (int i = 0; i < count; ++i)
        ++run[i]->pins;
    return count;
}

// With a `beside` entry, also the end of a read served beside the request being served: the
// last use of the slots, which a dismount waits for before it lets them go.
void UnpinAhead(VolumeDeviceExtension* extension, AheadSlot* const* run, int count, int beside = -1) {
    KIRQL irql;
    KeAcquireSpinLock(&extension->listLock, &irql);
    for (int i = 0; i < count; ++i)
        --run[i]->pins;
    KeReleaseSpinLock(&extension->listLock, irql);
    if (beside >= 0) EndBeside(extension, beside);
}

// Copies container bytes [from, end) out of pinned slots that hold them.
void CopyFromAhead(AheadSlot* const* run, int count, int64_t from, int64_t end, uint8_t* caller) {
    for (int i = 0, done = 0; i < count; ++i) {
        AheadSlot* slot = run[i];
        const int64_t at = i == 0 ? from : slot->offset;
        const int64_t slotEnd = slot->offset + static_cast<int64_t>(slot->length);
        const ULONG n = static_cast<ULONG>((end < slotEnd ? end : slotEnd) - at);
        memcpy(caller + done, slot->buffer + (at - slot->offset), n);
        done += static_cast<int>(n);
        // A slot is let go once readers have taken as much as it holds.
        if (__atomic_add_fetch(&slot->used, n, __ATOMIC_RELAXED) >= slot->length)
            __atomic_store_n(&slot->state, AHEAD_NONE, __ATOMIC_RELEASE);
    }
}

// A read that slots hold whole: the free slots are set to read further on, the sectors are
// copied from the slots into the caller's buffer and the request completed. False (and
// nothing done) otherwise.
bool ReadFromAhead(PDEVICE_OBJECT device, VolumeDeviceExtension* extension, PIRP irp, uint8_t* caller,
                   ULONG length, int64_t containerOffset) {
    const int64_t end = containerOffset + length;
    AheadSlot* run[VOLUME_AHEAD_SLOTS];
    KIRQL irql;
    KeAcquireSpinLock(&extension->listLock, &irql);
    const int count = PinAhead(extension, containerOffset, end, false, run);
    KeReleaseSpinLock(&extension->listLock, irql);
    if (count == 0) return false;
    // Each slot must have read all that the read takes of it.
    for (int i = 0; i < count; ++i) {
        WaitAhead(run[i]);
        const int64_t need = i + 1 < count ? run[i]->offset + static_cast<int64_t>(run[i]->asked) : end;
        if (need > run[i]->offset + static_cast<int64_t>(run[i]->length)) {
            UnpinAhead(extension, run, count);
            return false;
        }
    }
    // Slots that do not hold these sectors stay: reads change nothing, and a reader whose
    // requests come a little out of order still finds the others. Slots well behind these
    // sectors will not be asked for again.
    for (AheadSlot* s : extension->ahead)
        if (s && AheadState(s) != AHEAD_NONE &&
            s->offset + static_cast<int64_t>(s->asked) + kAheadBehind <= containerOffset) {
            WaitAhead(s);
            __atomic_store_n(&s->state, AHEAD_NONE, __ATOMIC_RELEASE);
        }
    // The slots being copied out are pinned until the end: the others read on meanwhile.
    FillAhead(extension);
    CopyFromAhead(run, count, containerOffset, end, caller);
    UnpinAhead(extension, run, count);
    extension->lastReadEnd = end;
    FillAhead(extension);
    CompleteRequest(device, irp, STATUS_SUCCESS, length);
    return true;
}

// The set of one transfer: `parts` (one request, or neighbouring writes), together `length`
// bytes from `containerOffset` on, in a transfer buffer, cut into `pieces` of about the same
// size, each holding a reference. None when there is no memory for it.
TransferSet* NewTransferSet(PDEVICE_OBJECT device, VolumeDeviceExtension* extension, const TransferPart* parts,
                            int partCount, bool reading, int64_t containerOffset, ULONG length, int pieces,
                            int besideEntry, bool keptOnly = false) {
    int kept = -1;
    uint8_t* buffer = TakeTransferBuffer(extension, length, &kept, keptOnly);
    auto* set = buffer ? static_cast<TransferSet*>(
                             ExAllocatePoolWithTag(NonPagedPool, sizeof(TransferSet), MARROWIN_POOL_TAG))
                       : nullptr;
    if (!set) {
        if (buffer) ReturnTransferBuffer(extension, buffer, kept);
        return nullptr;
    }
    memset(set, 0, sizeof *set);
    set->device = device;
    set->extension = extension;
    set->incoming = parts[0].irp;
    set->partCount = partCount;
    memcpy(set->parts, parts, sizeof(TransferPart) * static_cast<size_t>(partCount));
    set->buffer = buffer;
    set->kept = kept;
    set->reading = reading;
    set->besideEntry = besideEntry;
    PIO_STACK_LOCATION first = IoGetCurrentIrpStackLocation(parts[0].irp);
    set->minor = first->MinorFunction;
    set->stackFlags = first->Flags;
    set->key = first->Parameters.Read.Key;
    set->containerOffset = containerOffset;
    set->length = length;
    KeInitializeSpinLock(&set->lock);
    set->status = STATUS_SUCCESS;
    set->failedAt = length;
    set->whole = length;
    const ULONG sectors = length / kSector;
    for (int i = 0; i < pieces; ++i) {
        const ULONG from = static_cast<ULONG>(static_cast<uint64_t>(sectors) * i / pieces);
        const ULONG next = static_cast<ULONG>(static_cast<uint64_t>(sectors) * (i + 1) / pieces);
        set->pieces[i].set = set;
        set->pieces[i].at = from * kSector;
        set->pieces[i].length = (next - from) * kSector;
    }
    set->references = pieces;
    set->unstarted = pieces;
    return set;
}

// On the thread that brought it (with its entry in the table of requests beside): a transfer
// sent down to the container at once and whole, a write encrypted on this thread, a read
// decrypted where it comes back. Of the worker's it takes only a kept buffer (each is taken
// by one transfer at a time); the slots read ahead and the helpers stay the worker's.
void TransferBeside(PDEVICE_OBJECT device, VolumeDeviceExtension* extension, PIRP irp, uint8_t* caller,
                    ULONG length, bool reading, int entry) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    // The keys stay until the entry is let go.
    const int64_t containerOffset = ContainerOffset(extension, sp->Parameters.Read.ByteOffset.QuadPart);
    const TransferPart part{irp, caller, 0, length};
    TransferSet* set = NewTransferSet(device, extension, &part, 1, reading, containerOffset, length, 1, entry);
    if (!set) {
        CompleteRequest(device, irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        EndBeside(extension, entry);
        return;
    }
    sp->Parameters.Read.ByteOffset.QuadPart = containerOffset;
    // A request this thread sends must not wait for the volume it serves.
    const PDEVICE_OBJECT saved = t_WorkerDevice;
    t_WorkerDevice = device;
    StartPiece(&set->pieces[0]);
    t_WorkerDevice = saved;
}

// A write behind (its entry in the table of requests beside taken, and counted among the
// writes behind): copied into a kept buffer on the thread that brought it, acknowledged,
// and encrypted and sent down on a helper. The writer's next request comes while this one
// is still being encrypted and going down, so neither the container's disk nor the
// encryption waits for the next request's way through the disk file. With no kept buffer
// free it goes down on this thread as any write beside does.
void WriteBehind(PDEVICE_OBJECT device, VolumeDeviceExtension* extension, PIRP irp, uint8_t* caller, ULONG length,
                 int entry) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const int64_t containerOffset = ContainerOffset(extension, sp->Parameters.Write.ByteOffset.QuadPart);
    const TransferPart part{irp, caller, 0, length};
    TransferSet* set = NewTransferSet(device, extension, &part, 1, false, containerOffset, length, 1, entry, true);
    if (!set) {
        KIRQL irql;
        KeAcquireSpinLock(&extension->listLock, &irql);
        --extension->writesBehind;
        KeReleaseSpinLock(&extension->listLock, irql);
        TransferBeside(device, extension, irp, caller, length, false, entry);
        return;
    }
    memcpy(set->buffer, caller, length);
    // From here the set no longer touches the request: what comes of the encryption and the
    // write down reaches the next flush.
    set->behind = 2;
    set->partCount = 0;
    extension->pieceList.InsertTail(&set->pieces[0].entry);
    KeReleaseSemaphore(&extension->pieceSemaphore, IO_NO_INCREMENT, 1, FALSE);
    CompleteRequest(device, irp, STATUS_SUCCESS, length);
}

// A write of `range` may go behind now. Only while nothing but writes behind is in flight: a
// writer that waits for each write gains the overlap, while one with many writes at once (a
// loop device's writeback) keeps the container busy already, and the hand-offs would only
// cost it.
bool MayWriteBehind(VolumeDeviceExtension* extension, const VolumeRange& range)
    REQUIRES(extension->listLock) {
    return extension->writeBehindAllowed && extension->writesBehind < VOLUME_WRITES_BEHIND &&
           extension->requestsBeside == extension->writesBehind && !extension->serving &&
           extension->requestList.IsEmpty() &&
           __atomic_load_n(&extension->helpersReady, __ATOMIC_ACQUIRE) && MayGoBeside(extension, range) &&
           !AheadMeets(extension, range.from, range.end);
}

// A transfer that finds the volume idle (nothing queued, nothing being served, no request
// beside touching its sectors) is served on the thread that brought it: two thread hand-offs
// fewer, most of a small request's time. Whoever serves holds `serving`, the worker too, so
// the requests that wait are still served one at a time and in the order they came.
//
// A transfer that comes while the volume is busy, and whose sectors nothing being served,
// served beside or waiting touches in an order that matters (a write, or a read of sectors
// being written), is served beside on its own thread too (TransferBeside): the several
// requests of a file system's writeback or of a reader at queue depth 16 overlap at the
// container, and their sectors are encrypted on several cores. Requests that touch the same
// sectors keep their order: a later one waits in the queue, and the worker takes the head of
// the queue only once no request beside touches its sectors, so no read overtakes a write
// and no write overtakes a read or write of the same sectors. A flush or device request
// counts as touching every sector: it is served only once everything before it has come
// back, and everything after it waits for it. A write goes beside only where no slot holds
// sectors read ahead (whoever serves drops them), and no slot is read where a write beside is.
//
// A read beside while a read is served, whose sectors lie in slots read ahead, is copied out
// of them beside it: a reader with several requests in flight (a loop device's read-ahead)
// has the later ones answered at once instead of one after the other through the worker.
//
// False (nothing done) when the request must wait in the queue.
bool ServeAtOnce(PDEVICE_OBJECT device, VolumeDeviceExtension* extension, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const bool reading = sp->MajorFunction == IRP_MJ_READ;
    const VolumeRange range = RangeOf(extension, irp);
    // Only a sound transfer goes beside: the others are answered in their turn.
    auto* caller = NT_SUCCESS(CheckTransfer(extension, irp)) ? static_cast<uint8_t*>(CallerBuffer(irp)) : nullptr;
    const ULONG length = sp->Parameters.Read.Length;
    int64_t from = 0;
    AheadSlot* run[VOLUME_AHEAD_SLOTS];
    int count = 0;
    int entry = -1;
    bool behind = false;
    KIRQL irql;
    KeAcquireSpinLock(&extension->listLock, &irql);
    const bool open = !extension->queueClosed;
    if (open && caller && !reading && MayWriteBehind(extension, range)) {
        entry = EnterBeside(extension, range);
        behind = entry >= 0;
        if (behind) ++extension->writesBehind;
    }
    const bool idle = !behind && open && extension->requestList.IsEmpty() && !extension->serving &&
                      !ClashesBeside(extension, range);
    if (idle) {
        extension->serving = 1;
        extension->servingRead = reading ? 1 : 0;
        extension->servingRange = range;
    } else if (!behind && open && caller && MayGoBeside(extension, range) &&
               (reading || !AheadMeets(extension, range.from, range.end))) {
        // The keys stay while the queue is open.
        entry = EnterBeside(extension, range);
        if (entry >= 0 && reading && extension->servingRead) {
            from = ContainerOffset(extension, range.from);
            count = PinAhead(extension, from, from + length, true, run);
        }
    }
    KeReleaseSpinLock(&extension->listLock, irql);
    if (idle) {
        // A request this thread sends while serving must not wait for the volume it serves.
        const PDEVICE_OBJECT saved = t_WorkerDevice;
        t_WorkerDevice = device;
        TransferSectors(device, extension, irp);
        t_WorkerDevice = saved;
        EndServing(extension, true);
        return true;
    }
    if (behind) {
        WriteBehind(device, extension, irp, caller, length, entry);
        return true;
    }
    if (entry < 0) return false;
    if (count == 0) {
        TransferBeside(device, extension, irp, caller, length, reading, entry);
        return true;
    }
    CopyFromAhead(run, count, from, from + length, caller);
    CompleteRequest(device, irp, STATUS_SUCCESS, length);
    UnpinAhead(extension, run, count, entry);
    return true;
}

// Wakes every helper (one more than there are, for one that could not be counted) and waits
// for those it can.
void EndTransferHelpers(VolumeDeviceExtension* extension) {
    __atomic_store_n(&extension->helpersQuit, 1, __ATOMIC_RELEASE);
    KeReleaseSemaphore(&extension->pieceSemaphore, IO_NO_INCREMENT, extension->helperCount + 1, FALSE);
    for (int i = 0; i < extension->helperCount; ++i) {
        KeWaitForSingleObject(extension->helperThreads[i], Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(extension->helperThreads[i]);
        extension->helperThreads[i] = nullptr;
    }
    extension->helperCount = 0;
}

void TransferHelperThread(void* context) {
    auto* device = static_cast<PDEVICE_OBJECT>(context);
    auto* extension = static_cast<VolumeDeviceExtension*>(device->DeviceExtension);
    t_WorkerDevice = device;
    KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
    for (;;) {
        KeWaitForSingleObject(&extension->pieceSemaphore, Executive, KernelMode, FALSE, nullptr);
        StartPiecesQueued(extension);
        if (__atomic_load_n(&extension->helpersQuit, __ATOMIC_ACQUIRE)) {
            t_WorkerDevice = nullptr;
            PsTerminateSystemThread(STATUS_SUCCESS);
        }
    }
}

// How long the volume's cipher takes per KiB: the fastest of a few passes over a scratch
// buffer (a pass slowed down by the machine only makes writes be cut more). UINT32_MAX when
// it cannot be measured.
uint32_t MeasureEncryption(const KeyData* key) {
    constexpr ULONG kProbe = 64 * 1024;
    auto* probe = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, kProbe, MARROWIN_POOL_TAG));
    if (!probe) return UINT32_MAX;
    memset(probe, 0, kProbe);
    LARGE_INTEGER frequency;
    LONGLONG best = -1;
    for (int pass = 0; pass < 3; ++pass) {
        const LARGE_INTEGER start = KeQueryPerformanceCounter(&frequency);
        if (!EncryptVolumeSectors(probe, 0, kProbe / kSector, key->keySchedule, key->ivSeed, key->algorithmId)) {
            best = -1;
            break;
        }
        const LONGLONG ticks = KeQueryPerformanceCounter(nullptr).QuadPart - start.QuadPart;
        if (best < 0 || ticks < best) best = ticks;
    }
    explicit_bzero(probe, kProbe);
    ExFreePoolWithTag(probe, MARROWIN_POOL_TAG);
    if (best < 0 || frequency.QuadPart <= 0) return UINT32_MAX;
    const uint64_t nanos = static_cast<uint64_t>(best) * 1000000000ULL / static_cast<uint64_t>(frequency.QuadPart);
    const uint64_t perKiB = nanos / (kProbe / 1024);
    return perKiB < UINT32_MAX ? static_cast<uint32_t>(perKiB) : UINT32_MAX;
}

// Once per volume, at its first long transfer; a volume without helpers does its pieces on
// the worker.
void StartTransferHelpers(PDEVICE_OBJECT device, VolumeDeviceExtension* extension) {
    if (extension->helpersTried) return;
    extension->helpersTried = 1;
    extension->encryptNanosPerKiB = MeasureEncryption(extension->keyData);
    for (int i = 0; i < VOLUME_TRANSFER_HELPERS; ++i) {
        HANDLE thread = nullptr;
        if (!NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                             TransferHelperThread, device)))
            return;
        PVOID object = nullptr;
        const NTSTATUS status =
            ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, PsThreadType, KernelMode, &object, nullptr);
        ZwClose(thread);
        if (!NT_SUCCESS(status)) {
            // A helper that cannot be waited for must not outlive the volume: all end now,
            // and the worker does its pieces alone.
            EndTransferHelpers(extension);
            return;
        }
        extension->helperThreads[extension->helperCount++] = static_cast<PKTHREAD>(object);
    }
    __atomic_store_n(&extension->helpersReady, 1, __ATOMIC_RELEASE);
}

// Into how many pieces a long transfer is cut. A read takes every thread there is: the
// container works on the pieces side by side, and each is decrypted where it lands. A write
// is cut only as far as its encryption outweighs handing pieces to helpers and waking
// them (a short write of a fast cipher is encrypted sooner than a helper is woken).
int PieceCount(const VolumeDeviceExtension* extension, bool reading, ULONG length) {
    const ULONG threads = static_cast<ULONG>(extension->helperCount + 1);
    ULONG count = length / kPieceMin < threads ? length / kPieceMin : threads;
    if (!reading) {
        const uint64_t encrypting = static_cast<uint64_t>(length / 1024) * extension->encryptNanosPerKiB;
        const uint64_t worth = 1 + encrypting / kHandOffNanos;
        if (worth < count) count = static_cast<ULONG>(worth);
    }
    return static_cast<int>(count);
}

void CompleteParts(PDEVICE_OBJECT device, const TransferPart* parts, int count, NTSTATUS status) {
    for (int i = 0; i < count; ++i)
        CompleteRequest(device, parts[i].irp, status, 0);
}

// `parts`: one read, or one or more writes that follow each other in the volume, together
// `length` bytes from `containerOffset` on.
NTSTATUS TransferFileSectors(PDEVICE_OBJECT device, VolumeDeviceExtension* extension, const TransferPart* parts,
                             int partCount, bool reading, ULONG length, int64_t containerOffset) {
    PIRP irp = parts[0].irp;
    int count = 1;
    if (length >= 2 * kPieceMin) {
        StartTransferHelpers(device, extension);
        count = PieceCount(extension, reading, length);
    }
    if (reading && ReadFromAhead(device, extension, irp, parts[0].caller, length, containerOffset))
        return STATUS_SUCCESS;
    // A write never leaves older sectors ahead to be read back.
    if (!reading) DropAhead(extension);
    TransferSet* set = NewTransferSet(device, extension, parts, partCount, reading, containerOffset, length, count, -1);
    if (!set) {
        CompleteParts(device, parts, partCount, STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ++set->references; // this thread's, until every piece has been started
    for (int i = 1; i < count; ++i) {
        extension->pieceList.InsertTail(&set->pieces[i].entry);
        KeReleaseSemaphore(&extension->pieceSemaphore, IO_NO_INCREMENT, 1, FALSE);
    }
    StartPiece(&set->pieces[0]);
    StartPiecesQueued(extension); // whatever no helper has taken yet
    // The next request waits until this one is all on its way down: a later read of the same
    // sectors never overtakes a write.
    while (__atomic_load_n(&set->unstarted, __ATOMIC_ACQUIRE) > 0)
        KeWaitForSingleObject(&extension->piecesStarted, Executive, KernelMode, FALSE, nullptr);
    ReleaseTransferSet(set);
    if (reading) {
        if (count > 1 && containerOffset == extension->lastReadEnd)
            StartReadAhead(extension, containerOffset + length, length);
        extension->lastReadEnd = containerOffset + length;
    }
    return STATUS_PENDING;
}

bool MayOpen(PIRP irp, const VolumeDeviceExtension* extension) {
    HV_REQUESTOR who;
    HvQueryRequestor(irp, &who);
    return !who.Valid || MayActOn(who.UserId, extension);
}

} // namespace

PIRP TakeQueuedRequest(VolumeDeviceExtension* extension) {
    KIRQL irql;
    KeAcquireSpinLock(&extension->listLock, &irql);
    PIRP irp = nullptr;
    // The head waits until no request beside touches its sectors (anything but a transfer:
    // until none is left); the end of each wakes the worker.
    PIRP head = extension->serving ? nullptr : extension->requestList.Head();
    if (head) {
        const VolumeRange range = RangeOf(extension, head);
        if (!ClashesBeside(extension, range)) {
            extension->requestList.RemoveHead();
            irp = head;
            extension->serving = 1;
            extension->servingRead = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_READ ? 1 : 0;
            extension->servingRange = range;
        }
    }
    KeReleaseSpinLock(&extension->listLock, irql);
    return irp;
}

void EndServing(VolumeDeviceExtension* extension, bool wakeWorker) {
    KIRQL irql;
    KeAcquireSpinLock(&extension->listLock, &irql);
    extension->serving = 0;
    extension->servingRead = 0;
    const bool waiting = !extension->requestList.IsEmpty();
    KeReleaseSpinLock(&extension->listLock, irql);
    if (wakeWorker && waiting) KeReleaseSemaphore(&extension->requestSemaphore, IO_NO_INCREMENT, 1, FALSE);
}

NTSTATUS DispatchVolumeRequest(PDEVICE_OBJECT device, VolumeDeviceExtension* extension, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const UCHAR kind = sp->MajorFunction;
    NTSTATUS stopped = STATUS_SUCCESS;
    if (driver_common::StoppedAtStateGate(device, irp, &extension->dismounted, &stopped)) return stopped;

    switch (kind) {
    case IRP_MJ_CREATE:
        // The decrypted volume opens for the user who mounted it and for root (and for the
        // kernel itself), by whatever name or file the open came through.
        return CompleteRequest(device, irp, MayOpen(irp, extension) ? STATUS_SUCCESS : STATUS_ACCESS_DENIED,
                               0);
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_SHUTDOWN:
        return CompleteRequest(device, irp, STATUS_SUCCESS, 0);
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
    case IRP_MJ_FLUSH_BUFFERS:
    case IRP_MJ_DEVICE_CONTROL:
        // The thread that serves this queue would wait here for itself.
        if (t_WorkerDevice == device) return CompleteRequest(device, irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        IoMarkIrpPending(irp);
        if ((kind == IRP_MJ_READ || kind == IRP_MJ_WRITE) && ServeAtOnce(device, extension, irp))
            return STATUS_PENDING;
        if (!QueueVolumeRequest(extension, irp)) CompleteRequest(device, irp, STATUS_IO_DEVICE_ERROR, 0);
        return STATUS_PENDING;
    default:
        return CompleteRequest(device, irp, STATUS_DRIVER_INTERNAL_ERROR, 0);
    }
}

namespace {

NTSTATUS CheckTransfer(const VolumeDeviceExtension* extension, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const int64_t length = sp->Parameters.Read.Length;
    const int64_t offset = sp->Parameters.Read.ByteOffset.QuadPart;
    // No request may reach outside the volume: not before it (the header lies there), not
    // past its end, and not by an offset that wraps around.
    const NTSTATUS bounds = driver_common::CheckTransferBounds(offset, length, extension->volumeSize);
    if (!NT_SUCCESS(bounds)) return bounds;
    if (sp->MajorFunction == IRP_MJ_WRITE && extension->readOnly) return STATUS_MEDIA_WRITE_PROTECTED;
    return STATUS_SUCCESS;
}

// Takes the request at the head of the queue when it is a sound write of at most `room`
// bytes that starts at volume offset `at` and touches no sectors of a request beside: it goes
// down with the write before it (whose sectors grow by its own). Only the head is looked at,
// so no request overtakes another.
bool TakeNeighbourWrite(VolumeDeviceExtension* extension, int64_t at, ULONG room, TransferPart* part) {
    KIRQL irql;
    KeAcquireSpinLock(&extension->listLock, &irql);
    bool taken = false;
    if (PIRP next = extension->requestList.Head()) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(next);
        const VolumeRange range = RangeOf(extension, next);
        if (sp->MajorFunction == IRP_MJ_WRITE && sp->Parameters.Write.ByteOffset.QuadPart == at &&
            sp->Parameters.Write.Length <= room && NT_SUCCESS(CheckTransfer(extension, next)) &&
            !ClashesBeside(extension, range)) {
            part->irp = next;
            part->caller = static_cast<uint8_t*>(CallerBuffer(next));
            part->length = sp->Parameters.Write.Length;
            taken = part->caller != nullptr;
            if (taken) {
                extension->requestList.RemoveHead();
                extension->servingRange.end = range.end;
            }
        }
    }
    KeReleaseSpinLock(&extension->listLock, irql);
    return taken;
}

} // namespace

NTSTATUS TransferSectors(PDEVICE_OBJECT device, VolumeDeviceExtension* extension, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const bool reading = sp->MajorFunction == IRP_MJ_READ;
    const NTSTATUS check = CheckTransfer(extension, irp);
    if (!NT_SUCCESS(check)) return CompleteRequest(device, irp, check, 0);
    TransferPart parts[kGatherMost];
    parts[0].irp = irp;
    parts[0].caller = static_cast<uint8_t*>(CallerBuffer(irp));
    parts[0].at = 0;
    parts[0].length = sp->Parameters.Read.Length;
    if (!parts[0].caller) return CompleteRequest(device, irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    const int64_t offset = sp->Parameters.Read.ByteOffset.QuadPart;
    ULONG length = parts[0].length;
    int partCount = 1;
    // Whoever serves holds `serving`, so the queue's head is this thread's to take.
    while (!reading && partCount < kGatherMost && length < kGatherBytes &&
           TakeNeighbourWrite(extension, offset + length, kGatherBytes - length, &parts[partCount])) {
        parts[partCount].at = length;
        length += parts[partCount++].length;
    }
    const int64_t containerOffset = ContainerOffset(extension, offset);
    sp->Parameters.Read.ByteOffset.QuadPart = containerOffset;
    // A raw device is opened as a file too (around the cache), so its
    // transfers are cut into pieces and read ahead the same way.
    return TransferFileSectors(device, extension, parts, partCount, reading, length, containerOffset);
}

// What a device request handed down whole brings back: nothing of the volume's data.
NTSTATUS ForwardedCompletion(PDEVICE_OBJECT device, PIRP irp, void*) {
    auto* extension = static_cast<VolumeDeviceExtension*>(device->DeviceExtension);
    if (extension->magic != VOLUME_EXTENSION_MAGIC)
        KeBugCheckEx(0xDEADDEAD, reinterpret_cast<ULONG_PTR>(device), 0, 0, 0);
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    const NTSTATUS status = irp->IoStatus.Status;
    InterlockedDecrement(&extension->transfersInFlight);
    return status;
}

NTSTATUS ForwardToDevice(PDEVICE_OBJECT device, VolumeDeviceExtension* extension, UCHAR kind, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    sp->MajorFunction = kind;
    sp->DeviceObject = device;
    sp->FileObject = extension->containerFile;
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, ForwardedCompletion, nullptr, TRUE, TRUE, TRUE);
    InterlockedIncrement(&extension->transfersInFlight);
    return IoCallDriver(extension->lowerDevice, irp);
}

NTSTATUS ForwardToFile(PDEVICE_OBJECT device, VolumeDeviceExtension* extension, void* buffer,
                       ULONG requestFlags, UCHAR kind, PIRP irp, TransferPiece* piece) {
    PDEVICE_OBJECT lower = extension->lowerDevice;
    PIRP lowerIrp = IoAllocateIrp(static_cast<CHAR>(lower->StackSize + 1), FALSE);
    if (!lowerIrp) {
        if (!piece) return CompleteRequest(device, irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        RecordPiece(piece->set, *piece, STATUS_INSUFFICIENT_RESOURCES, 0);
        ReleaseTransferSet(piece->set);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION incoming = piece ? nullptr : IoGetCurrentIrpStackLocation(irp);
    lowerIrp->RequestorMode = KernelMode;
    lowerIrp->Flags = requestFlags;
    lowerIrp->Tail.Overlay.OriginalFileObject = extension->containerFile;
    lowerIrp->Tail.Overlay.Thread = KeGetCurrentThread();
    lowerIrp->UserBuffer = buffer;
    lowerIrp->UserEvent = nullptr;
    lowerIrp->MdlAddress = nullptr;
    lowerIrp->AssociatedIrp.SystemBuffer = nullptr;
    lowerIrp->Tail.Overlay.DriverContext[0] = piece;

    IoSetNextIrpStackLocation(lowerIrp);
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(lowerIrp);
    own->MajorFunction = kind;
    own->DeviceObject = device;
    own->FileObject = extension->containerFile;

    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(lowerIrp);
    next->MajorFunction = kind;
    next->DeviceObject = lower;
    next->FileObject = extension->containerFile;
    if (piece) {
        // The incoming request may be answered already (a write behind): its set has what
        // the request down needs.
        const TransferSet* set = piece->set;
        next->MinorFunction = set->minor;
        next->Flags = set->stackFlags;
        next->Parameters.Read.Length = piece->length;
        next->Parameters.Read.Key = set->key;
        next->Parameters.Read.ByteOffset.QuadPart = set->containerOffset + piece->at;
    } else {
        next->MinorFunction = incoming->MinorFunction;
        next->Flags = incoming->Flags;
        if (kind == IRP_MJ_READ || kind == IRP_MJ_WRITE) {
            next->Parameters.Read.Length = incoming->Parameters.Read.Length;
            next->Parameters.Read.Key = incoming->Parameters.Read.Key;
            next->Parameters.Read.ByteOffset = incoming->Parameters.Read.ByteOffset;
        }
    }
    IoSetCompletionRoutine(lowerIrp, TransferCompletion, irp, TRUE, TRUE, TRUE);
    InterlockedIncrement(&extension->transfersInFlight);
    return IoCallDriver(lower, lowerIrp);
}

NTSTATUS TransferCompletion(PDEVICE_OBJECT device, PIRP irp, void* context) {
    auto* extension = static_cast<VolumeDeviceExtension*>(device->DeviceExtension);
    if (extension->magic != VOLUME_EXTENSION_MAGIC)
        KeBugCheckEx(0xDEADDEAD, reinterpret_cast<ULONG_PTR>(device), 0, 0, 0);
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    const KeyData* key = extension->keyData;

    PIRP incoming = static_cast<PIRP>(context);
    auto* piece = static_cast<TransferPiece*>(irp->Tail.Overlay.DriverContext[0]);
    while (PMDL mdl = irp->MdlAddress) {
        irp->MdlAddress = mdl->Next;
        if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) MmUnmapLockedPages(mdl->MappedSystemVa, mdl);
        if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    const NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    if (!piece) { // a flush
        // A write behind that failed was acknowledged: no flush may say it is durable.
        const LONG lost = __atomic_load_n(&extension->writeBehindFailure, __ATOMIC_ACQUIRE);
        incoming->IoStatus.Status = NT_SUCCESS(status) && lost ? lost : status;
        incoming->IoStatus.Information = information;
        IoCompleteRequest(incoming, IO_DISK_INCREMENT);
    } else {
        TransferSet* set = piece->set;
        bool wipe = false;
        if (set->reading && NT_SUCCESS(status)) {
            // Whole sectors only: a short read leaves no partial sector to decrypt.
            information -= information % kSector;
            // Run by run while the run is still in the cache: the plaintext is made only
            // in the caller's buffer, and the data crosses memory once.
            for (ULONG at = piece->at, end = piece->at + static_cast<ULONG>(information), n = 0; at < end && !wipe;
                 at += n) {
                ULONG room = 0;
                uint8_t* plain = CallerAt(set, at, &room);
                n = end - at < kRun ? end - at : kRun;
                if (room < n) n = room;
                memcpy(plain, set->buffer + at, n);
                wipe = !DecryptVolumeSectors(
                    plain, static_cast<uint64_t>((set->containerOffset + static_cast<int64_t>(at)) / kSector),
                    n / kSector, key->keySchedule, key->ivSeed, key->algorithmId);
            }
        }
        RecordPiece(set, *piece, status, information, wipe);
        ReleaseTransferSet(set);
    }
    InterlockedDecrement(&extension->transfersInFlight); // the last use of the keys
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void StopTransferHelpers(VolumeDeviceExtension* extension) {
    EndTransferHelpers(extension); // a read ahead under way ends first
    for (AheadSlot*& slot : extension->ahead) {
        if (!slot) continue;
        explicit_bzero(slot->buffer, kAheadMost); // sectors read ahead are held decrypted
        ExFreePoolWithTag(slot->buffer, MARROWIN_POOL_TAG);
        ExFreePoolWithTag(slot, MARROWIN_POOL_TAG);
        slot = nullptr;
    }
    for (int i = 0; i < VOLUME_KEPT_BUFFERS; ++i) {
        if (extension->keptBuffer[i]) ExFreePoolWithTag(extension->keptBuffer[i], MARROWIN_POOL_TAG);
        extension->keptBuffer[i] = nullptr;
        extension->keptBufferSize[i] = 0;
    }
}

NTSTATUS HandleVolumeDeviceControl(PDEVICE_OBJECT device, VolumeDeviceExtension* extension, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    const char letter = static_cast<char>('A' + extension->driveNumber);
    switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case 0x70C00: // IOCTL_DISK_GET_MEDIA_TYPES
        return Answer(device, irp, sizeof(DISK_GEOMETRY), sizeof(DISK_GEOMETRY),
                      [&](uint8_t* out) { FillGeometry(extension, out); });
    case 0x70014: { // IOCTL_DISK_VERIFY
        if (sp->Parameters.DeviceIoControl.InputBufferLength < 12 || !irp->AssociatedIrp.SystemBuffer)
            return CompleteRequest(device, irp, STATUS_INVALID_PARAMETER, 0);
        uint32_t length;
        memcpy(&length, static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer) + 8, 4);
        return CompleteRequest(device, irp, STATUS_SUCCESS, length);
    }
    case 0x70024: // IOCTL_DISK_IS_WRITABLE
        return CompleteRequest(device, irp,
                               extension->readOnly ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS, 0);
    case IOCTL_DISK_GET_PARTITION_INFO:
        return Answer(device, irp, sizeof(PARTITION_INFORMATION), sizeof(PARTITION_INFORMATION),
                      [&](uint8_t* out) { FillPartitionRecord(extension, out); });
    case 0x7400C: // IOCTL_DISK_GET_DRIVE_LAYOUT
        return Answer(device, irp, 40, 40, [&](uint8_t* out) {
            const uint32_t count = 1, signature = 0;
            memcpy(out, &count, 4);
            memcpy(out + 4, &signature, 4);
            FillPartitionRecord(extension, out + 8);
        });
    case 0x7405C: { // IOCTL_DISK_GET_LENGTH_INFO
        if (sp->Parameters.DeviceIoControl.OutputBufferLength < 8 || !irp->AssociatedIrp.SystemBuffer)
            return CompleteRequest(device, irp, STATUS_BUFFER_OVERFLOW, 0);
        memcpy(irp->AssociatedIrp.SystemBuffer, &extension->volumeSize, 8);
        return CompleteRequest(device, irp, STATUS_SUCCESS, 8);
    }
    case 0x74800:  // IOCTL_DISK_CHECK_VERIFY
    case 0x2D4800: // IOCTL_STORAGE_CHECK_VERIFY
        return CompleteRequest(device, irp, STATUS_SUCCESS, 0);
    case 0x4D0000: { // IOCTL_MOUNTDEV_QUERY_UNIQUE_ID
        char id[9];
        memcpy(id, "Marrowin", 8);
        id[8] = letter;
        const uint16_t length = sizeof id;
        uint8_t head[2];
        memcpy(head, &length, 2);
        return AnswerMountDevice(device, irp, 4, head, 2, id, sizeof id);
    }
    case 0x4D0008: { // IOCTL_MOUNTDEV_QUERY_DEVICE_NAME
        WCHAR name[40];
        FormatVolumeDeviceName(name, 40, extension->driveNumber);
        const uint16_t bytes = static_cast<uint16_t>(WideLength(name) * sizeof(WCHAR));
        uint8_t head[2];
        memcpy(head, &bytes, 2);
        return AnswerMountDevice(device, irp, 4, head, 2, name, bytes);
    }
    case 0x4D000C: { // IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME
        WCHAR name[40];
        FormatDosDriveName(name, 40, extension->driveNumber);
        const uint16_t bytes = static_cast<uint16_t>(WideLength(name) * sizeof(WCHAR));
        uint8_t head[4] = {0, 0, 0, 0}; // use only when there are no other links: false
        memcpy(head + 2, &bytes, 2);
        return AnswerMountDevice(device, irp, 6, head, 4, name, bytes);
    }
    default:
        return CompleteRequest(device, irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}
