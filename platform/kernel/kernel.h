// The kernel as a driver sees it: driver and device objects, requests with stack
// locations and completion routines, the object namespace with symbolic links, dispatcher
// objects (events, semaphores, mutexes, threads), spin-locked lists, pool memory with tags,
// buffer descriptors and the file layer. Drivers are shared objects that the kernel host
// loads; their references to these functions are resolved against the host at load time,
// as a driver's imports are resolved against the kernel.
//
// Names, values and semantics are the kernel's; layouts are our own (no driver depends on
// the byte layout of a kernel object). Wide strings are UTF-16 (char16_t), never wchar_t.
#pragma once

#include "platform/win32/thread_safety.h"
#include "platform/win32/win32.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// ---- scalar types --------------------------------------------------------------------------
typedef char16_t WCHAR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef unsigned char BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef CHAR KPROCESSOR_MODE;
typedef LONG KPRIORITY;
typedef ULONG* PULONG;
typedef USHORT* PUSHORT;
typedef UCHAR* PUCHAR;
typedef CHAR* PCHAR;
typedef NTSTATUS* PNTSTATUS;
// A lock as the analysis knows it: what a spin lock guards is marked GUARDED_BY it.
typedef ULONG_PTR KSPIN_LOCK CAPABILITY("spin lock");
typedef KSPIN_LOCK* PKSPIN_LOCK;
typedef ULONG LOGICAL;
typedef ULONG DEVICE_TYPE;
typedef void VOID;

#define NT_SUCCESS(s) (static_cast<NTSTATUS>(s) >= 0)
#define NT_INFORMATION(s) ((static_cast<ULONG>(s) >> 30) == 1)
#define NT_WARNING(s) ((static_cast<ULONG>(s) >> 30) == 2)
#define NT_ERROR(s) ((static_cast<ULONG>(s) >> 30) == 3)

// ---- status values ---------------------------------------------------------------------------
#define NTSTATUS_VALUE(v) (static_cast<NTSTATUS>(static_cast<ULONG>(v)))
#define STATUS_SUCCESS NTSTATUS_VALUE(0x00000000)
#define STATUS_WAIT_0 NTSTATUS_VALUE(0x00000000)
#define STATUS_TIMEOUT NTSTATUS_VALUE(0x00000102)
#define STATUS_PENDING NTSTATUS_VALUE(0x00000103)
#define STATUS_MORE_PROCESSING_REQUIRED NTSTATUS_VALUE(0xC0000016)
#define STATUS_BUFFER_OVERFLOW NTSTATUS_VALUE(0x80000005)
#define STATUS_NO_MORE_FILES NTSTATUS_VALUE(0x80000006)
#define STATUS_DEVICE_BUSY NTSTATUS_VALUE(0x80000011)
#define STATUS_VERIFY_REQUIRED NTSTATUS_VALUE(0x80000016)
#define STATUS_UNSUCCESSFUL NTSTATUS_VALUE(0xC0000001)
#define STATUS_NOT_IMPLEMENTED NTSTATUS_VALUE(0xC0000002)
#define STATUS_INVALID_HANDLE NTSTATUS_VALUE(0xC0000008)
#define STATUS_INVALID_PARAMETER NTSTATUS_VALUE(0xC000000D)
#define STATUS_NO_SUCH_DEVICE NTSTATUS_VALUE(0xC000000E)
#define STATUS_NO_SUCH_FILE NTSTATUS_VALUE(0xC000000F)
#define STATUS_INVALID_DEVICE_REQUEST NTSTATUS_VALUE(0xC0000010)
#define STATUS_END_OF_FILE NTSTATUS_VALUE(0xC0000011)
#define STATUS_NO_MEDIA_IN_DEVICE NTSTATUS_VALUE(0xC0000013)
#define STATUS_NO_MEMORY NTSTATUS_VALUE(0xC0000017)
#define STATUS_ACCESS_DENIED NTSTATUS_VALUE(0xC0000022)
#define STATUS_BUFFER_TOO_SMALL NTSTATUS_VALUE(0xC0000023)
#define STATUS_OBJECT_TYPE_MISMATCH NTSTATUS_VALUE(0xC0000024)
#define STATUS_NOT_LOCKED NTSTATUS_VALUE(0xC000002A)
#define STATUS_DISK_CORRUPT_ERROR NTSTATUS_VALUE(0xC0000032)
#define STATUS_OBJECT_NAME_INVALID NTSTATUS_VALUE(0xC0000033)
#define STATUS_OBJECT_NAME_NOT_FOUND NTSTATUS_VALUE(0xC0000034)
#define STATUS_OBJECT_NAME_COLLISION NTSTATUS_VALUE(0xC0000035)
#define STATUS_OBJECT_PATH_INVALID NTSTATUS_VALUE(0xC0000039)
#define STATUS_OBJECT_PATH_NOT_FOUND NTSTATUS_VALUE(0xC000003A)
#define STATUS_OBJECT_PATH_SYNTAX_BAD NTSTATUS_VALUE(0xC000003B)
#define STATUS_SHARING_VIOLATION NTSTATUS_VALUE(0xC0000043)
#define STATUS_FILE_LOCK_CONFLICT NTSTATUS_VALUE(0xC0000054)
#define STATUS_LOCK_NOT_GRANTED NTSTATUS_VALUE(0xC0000055)
#define STATUS_DELETE_PENDING NTSTATUS_VALUE(0xC0000056)
#define STATUS_PRIVILEGE_NOT_HELD NTSTATUS_VALUE(0xC0000061)
#define STATUS_DISK_FULL NTSTATUS_VALUE(0xC000007F)
#define STATUS_INSUFFICIENT_RESOURCES NTSTATUS_VALUE(0xC000009A)
#define STATUS_QUOTA_EXCEEDED NTSTATUS_VALUE(0xC0000044)
#define STATUS_MEDIA_WRITE_PROTECTED NTSTATUS_VALUE(0xC00000A2)
#define STATUS_DEVICE_NOT_READY NTSTATUS_VALUE(0xC00000A3)
#define STATUS_IO_TIMEOUT NTSTATUS_VALUE(0xC00000B5)
#define STATUS_UNRECOGNIZED_VOLUME NTSTATUS_VALUE(0xC000014F)
#define STATUS_FILE_IS_A_DIRECTORY NTSTATUS_VALUE(0xC00000BA)
#define STATUS_NOT_SUPPORTED NTSTATUS_VALUE(0xC00000BB)
#define STATUS_DEVICE_DOES_NOT_EXIST NTSTATUS_VALUE(0xC00000C0)
#define STATUS_PIPE_EMPTY NTSTATUS_VALUE(0xC00000D9)
#define STATUS_DIRECTORY_NOT_EMPTY NTSTATUS_VALUE(0xC0000101)
#define STATUS_NOT_A_DIRECTORY NTSTATUS_VALUE(0xC0000103)
#define STATUS_NAME_TOO_LONG NTSTATUS_VALUE(0xC0000106)
#define STATUS_TOO_MANY_OPENED_FILES NTSTATUS_VALUE(0xC000011F)
#define STATUS_CANCELLED NTSTATUS_VALUE(0xC0000120)
#define STATUS_DRIVER_INTERNAL_ERROR NTSTATUS_VALUE(0xC0000183)
#define STATUS_INVALID_DEVICE_STATE NTSTATUS_VALUE(0xC0000184)
#define STATUS_IO_DEVICE_ERROR NTSTATUS_VALUE(0xC0000185)

// ---- IRQL, modes, priorities ----------------------------------------------------------------
#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define KernelMode 0
#define UserMode 1
#define IO_NO_INCREMENT 0
#define IO_DISK_INCREMENT 1
#define LOW_REALTIME_PRIORITY 16

// ---- strings and lists ----------------------------------------------------------------------
typedef struct _UNICODE_STRING {
    USHORT Length;        // bytes, without a terminator
    USHORT MaximumLength; // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY last = head->Blink;
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY first = head->Flink;
    entry->Flink = first;
    entry->Blink = head;
    first->Blink = entry;
    head->Flink = entry;
}
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
    PLIST_ENTRY next = entry->Flink, prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}
#define CONTAINING_RECORD(address, type, field)                                                          \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

extern "C" {
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive);
}

#define RtlZeroMemory(d, n) memset((d), 0, (n))
#define RtlFillMemory(d, n, v) memset((d), (v), (n))
#define RtlCopyMemory(d, s, n) memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) memmove((d), (s), (n))
#define RtlCompareMemory(a, b, n) hv_kernel_compare_memory((a), (b), (n))
extern "C" SIZE_T hv_kernel_compare_memory(const void* a, const void* b, SIZE_T n);

// ---- pool ------------------------------------------------------------------------------------
typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolCacheAligned = 4 } POOL_TYPE;

extern "C" {
// Non-paged allocations are locked in memory. Every allocation is counted under its tag
// (see hv::kernel::PoolTagUsage) so that tests can prove nothing leaked.
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes);
void ExFreePool(PVOID p);
void ExFreePoolWithTag(PVOID p, ULONG tag);
}

// ---- dispatcher objects ----------------------------------------------------------------------
// Every waitable object begins with this header. The host keeps waiters and ownership in
// its own tables; the header holds the signal state.
typedef struct _DISPATCHER_HEADER {
    LONG Type;
    LONG SignalState;
    LONG Limit;          // semaphores
    LONG Sleepers;       // the host's: threads asleep in a wait for this object alone
    void* OwnerThread;   // mutexes
} DISPATCHER_HEADER;

typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;
typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;
typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;
typedef struct CAPABILITY("mutex") _KMUTEX {
    DISPATCHER_HEADER Header;
    ULONG Level;
} KMUTEX, *PKMUTEX, *PRKMUTEX, KMUTANT, *PKMUTANT;

struct _KTHREAD;
typedef struct _KTHREAD* PKTHREAD;
typedef struct _KTHREAD* PETHREAD;
typedef PKTHREAD PRKTHREAD;

typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 6 } KWAIT_REASON;
typedef enum _WAIT_TYPE { WaitAll = 0, WaitAny = 1 } WAIT_TYPE;

extern "C" {
void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
void KeClearEvent(PRKEVENT event);
LONG KeResetEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);
void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit);
// Past the limit: STATUS_SEMAPHORE_LIMIT_EXCEEDED is raised in the kernel; here the host
// stops with a bug check, as it does for other misuse.
LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore);
// Kernel mutexes are recursive for their owner; releasing one that the thread does not own
// is a bug check.
void KeInitializeMutex(PRKMUTEX mutex, ULONG level);
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);
LONG KeReadStateMutex(PRKMUTEX mutex);
// Timeout: null waits for ever; negative is relative in 100-ns units; positive is an
// absolute system time (FILETIME units); zero tests and returns at once.
// Returns STATUS_WAIT_0 (+ index for WaitAny) or STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE type, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout, PVOID wait_blocks);
#define KeWaitForMutexObject KeWaitForSingleObject
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);
void KeQuerySystemTime(PLARGE_INTEGER time);
// A monotonic counter; `frequency` (when not null) gets its ticks per second.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);

// ---- spin locks and interlocked lists ----
void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql) ACQUIRE(*lock);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql) RELEASE(*lock);
KIRQL KeGetCurrentIrql();
PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock)
    EXCLUDES(*lock);
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock)
    EXCLUDES(*lock);
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock) EXCLUDES(*lock);
LONG InterlockedIncrement(LONG volatile* value);
LONG InterlockedDecrement(LONG volatile* value);
LONG InterlockedExchange(LONG volatile* target, LONG value);
}

// ---- objects, handles and names ---------------------------------------------------------------
#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_KERNEL_HANDLE 0x00000200L
#define OBJ_FORCE_ACCESS_CHECK 0x00000400L

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING name, ULONG attributes, HANDLE root,
                                       PVOID security) {
    p->Length = sizeof(OBJECT_ATTRIBUTES);
    p->RootDirectory = root;
    p->ObjectName = name;
    p->Attributes = attributes;
    p->SecurityDescriptor = security;
    p->SecurityQualityOfService = nullptr;
}

typedef struct _OBJECT_TYPE* POBJECT_TYPE;
extern "C" {
extern POBJECT_TYPE IoFileObjectType;
extern POBJECT_TYPE IoDeviceObjectType;
extern POBJECT_TYPE PsThreadType;
extern POBJECT_TYPE SymbolicLinkObjectType;

// A handle's object with one more reference (ObDereferenceObject drops it). A null type
// accepts any object.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                                   PVOID* object, PVOID handle_information);
void ObReferenceObject(PVOID object);
void ObDereferenceObject(PVOID object);
#define ObfReferenceObject ObReferenceObject
#define ObfDereferenceObject ObDereferenceObject
NTSTATUS ZwClose(HANDLE handle);
}

#define SYMBOLIC_LINK_QUERY 0x0001
#define SYMBOLIC_LINK_ALL_ACCESS 0xF0001
#define THREAD_ALL_ACCESS 0x1FFFFF

extern "C" {
// Names: "\Device\X", "\DosDevices\X" ("\??\X" is the same folder), "\Driver\X". Lookups of
// symbolic links compare without case when OBJ_CASE_INSENSITIVE is given.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link_name, PUNICODE_STRING device_name);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link_name);
NTSTATUS ZwOpenSymbolicLinkObject(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
// Copies the target into target->Buffer (at most MaximumLength bytes) and sets Length; a
// NUL follows when it fits. A target longer than MaximumLength: STATUS_BUFFER_TOO_SMALL.
NTSTATUS ZwQuerySymbolicLinkObject(HANDLE link, PUNICODE_STRING target, PULONG returned_length);
}

// ---- I/O status, buffer descriptors ------------------------------------------------------------
typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

// A buffer descriptor. Memory here is always resident and addressable, so a descriptor is
// its address and length; locking and mapping are bookkeeping.
typedef struct _MDL {
    struct _MDL* Next;
    SHORT Size;
    SHORT MdlFlags;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL, *PMDL;
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004

typedef enum _LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 } LOCK_OPERATION;
typedef enum _MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 } MM_PAGE_PRIORITY;

struct _IRP;
typedef struct _IRP IRP, *PIRP;

extern "C" {
PMDL IoAllocateMdl(PVOID virtual_address, ULONG length, BOOLEAN secondary, BOOLEAN charge_quota, PIRP irp);
void IoFreeMdl(PMDL mdl);
void MmBuildMdlForNonPagedPool(PMDL mdl);
void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION operation);
void MmUnlockPages(PMDL mdl);
void MmUnmapLockedPages(PVOID base, PMDL mdl);
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);
}
inline PVOID MmGetMdlVirtualAddress(PMDL mdl) { return static_cast<char*>(mdl->StartVa) + mdl->ByteOffset; }
inline ULONG MmGetMdlByteCount(PMDL mdl) { return mdl->ByteCount; }

// ---- driver, device and file objects -------------------------------------------------------------
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0A
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0D
#define IRP_MJ_DEVICE_CONTROL 0x0E
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0F
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_MAXIMUM_FUNCTION 0x1B
#define IRP_MN_USER_FS_REQUEST 0x00

#define FILE_DEVICE_CD_ROM 0x00000002
#define FILE_DEVICE_DISK 0x00000007
#define FILE_DEVICE_DISK_FILE_SYSTEM 0x00000008
#define FILE_DEVICE_FILE_SYSTEM 0x00000009
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_MASS_STORAGE 0x0000002D

// File-system control of a mounted volume (sent to the file system that holds it).
#define FSCTL_LOCK_VOLUME 0x00090018
#define FSCTL_UNLOCK_VOLUME 0x0009001C
#define FSCTL_DISMOUNT_VOLUME 0x00090020

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
#define CTL_CODE(type, function, method, access)                                                        \
    ((static_cast<ULONG>(type) << 16) | (static_cast<ULONG>(access) << 14) | (static_cast<ULONG>(function) << 2) | \
     static_cast<ULONG>(method))
#define METHOD_FROM_CTL_CODE(code) (static_cast<ULONG>(code) & 3)
#define DEVICE_TYPE_FROM_CTL_CODE(code) ((static_cast<ULONG>(code) & 0xFFFF0000) >> 16)

// The disk queries a driver asks of the device under a container, and their answers. The
// records are laid out as the callers on the other side read them: every field at its
// documented offset, no padding the compiler chose.
#define IOCTL_DISK_GET_DRIVE_GEOMETRY CTL_CODE(FILE_DEVICE_DISK, 0x0000, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_GET_PARTITION_INFO CTL_CODE(FILE_DEVICE_DISK, 0x0001, METHOD_BUFFERED, FILE_READ_ACCESS)
static_assert(IOCTL_DISK_GET_DRIVE_GEOMETRY == 0x70000 && IOCTL_DISK_GET_PARTITION_INFO == 0x74004);
#define IOCTL_DISK_IS_WRITABLE CTL_CODE(FILE_DEVICE_DISK, 0x0009, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_GET_LENGTH_INFO CTL_CODE(FILE_DEVICE_DISK, 0x0017, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_CHECK_VERIFY CTL_CODE(FILE_DEVICE_DISK, 0x0200, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_CHECK_VERIFY                                                                           \
    CTL_CODE(FILE_DEVICE_MASS_STORAGE, 0x0200, METHOD_BUFFERED, FILE_READ_ACCESS)
static_assert(IOCTL_DISK_IS_WRITABLE == 0x70024 && IOCTL_DISK_GET_LENGTH_INFO == 0x7405C &&
              IOCTL_DISK_CHECK_VERIFY == 0x74800 && IOCTL_STORAGE_CHECK_VERIFY == 0x2D4800);

enum : uint32_t { RemovableMedia = 11, FixedMedia = 12 };

#pragma pack(push, 1)
struct DISK_GEOMETRY {
    int64_t Cylinders;
    uint32_t MediaType;
    uint32_t TracksPerCylinder;
    uint32_t SectorsPerTrack;
    uint32_t BytesPerSector;
};
struct PARTITION_INFORMATION {
    int64_t StartingOffset;
    int64_t PartitionLength;
    uint32_t HiddenSectors;
    uint32_t PartitionNumber;
    uint8_t PartitionType;
    uint8_t BootIndicator;
    uint8_t RecognizedPartition;
    uint8_t RewritePartition;
    uint8_t Reserved[4]; // the record keeps the 8-byte alignment of its first fields
};
#pragma pack(pop)
static_assert(sizeof(DISK_GEOMETRY) == 24 && offsetof(DISK_GEOMETRY, MediaType) == 8 &&
              offsetof(DISK_GEOMETRY, TracksPerCylinder) == 12 && offsetof(DISK_GEOMETRY, SectorsPerTrack) == 16 &&
              offsetof(DISK_GEOMETRY, BytesPerSector) == 20);
static_assert(sizeof(PARTITION_INFORMATION) == 32 && offsetof(PARTITION_INFORMATION, PartitionLength) == 8 &&
              offsetof(PARTITION_INFORMATION, HiddenSectors) == 16 &&
              offsetof(PARTITION_INFORMATION, PartitionNumber) == 20 &&
              offsetof(PARTITION_INFORMATION, PartitionType) == 24 &&
              offsetof(PARTITION_INFORMATION, RecognizedPartition) == 26);

// Device characteristics and flags
#define FILE_REMOVABLE_MEDIA 0x00000001
#define FILE_READ_ONLY_DEVICE 0x00000002
#define FILE_DEVICE_SECURE_OPEN 0x00000100
#define DO_VERIFY_VOLUME 0x00000002
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_DEVICE_HAS_NAME 0x00000040
#define DO_DEVICE_INITIALIZING 0x00000080
#define FILE_WORD_ALIGNMENT 0x00000001

// Stack-location control bits
#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80
#define SL_OVERRIDE_VERIFY_VOLUME 0x02

// Request flags
#define IRP_NOCACHE 0x00000001
#define IRP_PAGING_IO 0x00000002
#define IRP_SYNCHRONOUS_API 0x00000004
#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040
#define IRP_READ_OPERATION 0x00000100
#define IRP_WRITE_OPERATION 0x00000200

#define VPB_MOUNTED 0x00000001
#define VPB_LOCKED 0x00000002

typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;

typedef NTSTATUS (*PDRIVER_DISPATCH)(PDEVICE_OBJECT device, PIRP irp);
typedef void (*PDRIVER_UNLOAD)(PDRIVER_OBJECT driver);
typedef NTSTATUS (*PDRIVER_INITIALIZE)(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
typedef NTSTATUS (*PIO_COMPLETION_ROUTINE)(PDEVICE_OBJECT device, PIRP irp, PVOID context);

typedef struct _VPB {
    SHORT Type;
    SHORT Size;
    USHORT Flags;
    USHORT VolumeLabelLength;
    PDEVICE_OBJECT DeviceObject;     // the file system's volume device, when mounted
    PDEVICE_OBJECT RealDevice;
    ULONG SerialNumber;
    ULONG ReferenceCount;
    WCHAR VolumeLabel[32];
} VPB, *PVPB;

struct _DRIVER_OBJECT {
    SHORT Type;
    SHORT Size;
    PDEVICE_OBJECT DeviceObject; // head of the driver's device list (newest first)
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct _DEVICE_OBJECT {
    SHORT Type;
    USHORT Size;
    LONG ReferenceCount; // open file objects on the device
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;
    PDEVICE_OBJECT AttachedDevice;
    PIRP CurrentIrp;
    ULONG Flags;
    ULONG Characteristics;
    PVPB Vpb; // disk-like devices get one
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    CHAR StackSize;
    ULONG AlignmentRequirement;
    USHORT SectorSize;
};

struct _FILE_OBJECT {
    SHORT Type;
    SHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVPB Vpb;
    PVOID FsContext;
    PVOID FsContext2;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;
    LARGE_INTEGER CurrentByteOffset;
};

// ---- requests ----------------------------------------------------------------------------------
// What a create asks for (Parameters.Create.SecurityContext).
typedef struct _IO_SECURITY_CONTEXT {
    PVOID SecurityQos;
    PVOID AccessState;
    ACCESS_MASK DesiredAccess;
    ULONG FullCreateOptions;
} IO_SECURITY_CONTEXT, *PIO_SECURITY_CONTEXT;

typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            PIO_SECURITY_CONTEXT SecurityContext;
            ULONG Options; // disposition in the high 8 bits, create options below
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG Length;
            ULONG FileInformationClass;
        } QueryFile;
        struct {
            ULONG Length;
            ULONG FileInformationClass;
            PFILE_OBJECT FileObject;
        } SetFile;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG FsControlCode;
            PVOID Type3InputBuffer;
        } FileSystemControl;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

// Who sent a request: the credentials of the peer of the connection it came from (or of
// the in-process caller). Requests that a driver builds carry the identity its thread acts
// for (none for a system thread that does not impersonate).
typedef struct _HV_REQUESTOR {
    ULONG Valid;
    ULONG ProcessId;
    ULONG UserId;
    ULONG GroupId;
    ULONG GroupCount;
    ULONG Groups[32];
} HV_REQUESTOR, *PHV_REQUESTOR;

struct _IRP {
    SHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        struct _IRP* MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    PVOID UserBuffer;
    struct {
        struct {
            LIST_ENTRY ListEntry; // free for the driver that currently owns the request
            PIO_STACK_LOCATION CurrentStackLocation;
            PFILE_OBJECT OriginalFileObject;
            PETHREAD Thread;
            PVOID DriverContext[4];
        } Overlay;
    } Tail;
    HV_REQUESTOR Requestor;
    // Kernel bookkeeping: how the request ends when completion reaches its top.
    ULONG HostKind;
    PVOID HostContext;
    PVOID UserOutputBuffer; // buffered device control: where the output is copied back
    ULONG UserOutputLength;
    IO_STACK_LOCATION* Stack; // StackCount locations
};

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation; }
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation - 1; }
inline void IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }
inline void IoSkipCurrentIrpStackLocation(PIRP irp) {
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
}
inline void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    memcpy(static_cast<void*>(next), current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
}
inline void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN on_success,
                                   BOOLEAN on_error, BOOLEAN on_cancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = 0;
    if (on_success) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (on_error) next->Control |= SL_INVOKE_ON_ERROR;
    if (on_cancel) next->Control |= SL_INVOKE_ON_CANCEL;
}
inline void IoSetNextIrpStackLocation(PIRP irp) {
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
}

extern "C" {
// Creates a device (named when `name` is given) at the head of the driver's device list,
// with a zeroed extension of `extension_size` bytes and DO_DEVICE_INITIALIZING set.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING name, DEVICE_TYPE type,
                        ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device);
// Unlinks the device and its name; the memory goes when the last reference does (open
// files, and drivers that keep the device as their lower device and reference it). Until
// then every request sent to it but cleanup and close fails with STATUS_NO_SUCH_DEVICE.
void IoDeleteDevice(PDEVICE_OBJECT device);
NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT device);
void IoUnregisterShutdownNotification(PDEVICE_OBJECT device);
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
void IoDetachDevice(PDEVICE_OBJECT target);

PIRP IoAllocateIrp(CHAR stack_size, BOOLEAN charge_quota);
void IoFreeIrp(PIRP irp);
NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp);
// Completes the request: runs the completion routines from the current location upward,
// stopping when one answers STATUS_MORE_PROCESSING_REQUIRED (the routine's driver then owns
// the request and completes it again, or frees it).
void IofCompleteRequest(PIRP irp, CHAR priority_boost);
// A synchronous device-control request to `device`, ended by the kernel: output copied
// back (buffered method), *iosb filled, `event` signalled, request freed.
PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input, ULONG input_length, PVOID output,
                                   ULONG output_length, BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK iosb);
// A synchronous read, write or flush for `device`, ended the same way.
PIRP IoBuildSynchronousFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                                  PLARGE_INTEGER offset, PKEVENT event, PIO_STATUS_BLOCK iosb);
// Opens `name` (a device) and answers its file object (referenced) and the top device of
// its stack.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING name, ACCESS_MASK access, PFILE_OBJECT* file,
                                  PDEVICE_OBJECT* device);
// The device that requests for a file object go to: the host's file-system device for a
// file, the top of the device's stack for a device.
PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT file);
void IoSetHardErrorOrVerifyDevice(PIRP irp, PDEVICE_OBJECT device);
BOOLEAN IoIsErrorUserInduced(NTSTATUS status);

// The credentials of the request's sender (Valid 0 when the request carries none).
void HvQueryRequestor(PIRP irp, PHV_REQUESTOR requestor);
// File opens of this thread are checked against `requestor` (its uid, gid and groups) until
// HvRevertToSelf; request threads of the host impersonate their client while a request of
// theirs is dispatched. System threads start as the kernel itself. A null requestor is the
// same as HvRevertToSelf.
void HvImpersonateRequestor(const HV_REQUESTOR* requestor);
void HvRevertToSelf();
// The identity this thread currently acts for (Valid 0: the kernel itself).
void HvQueryImpersonation(PHV_REQUESTOR requestor);
// Clears what this thread's last calls left behind: 32 KiB of stack below the caller and the
// vector registers. For a thread that handled a secret and lives on.
void HvWipeThreadTraces();
// One budget per user for volumes (each holds a drive letter and locked memory of the host),
// across every driver of the host: counts the volume device `device` for user `uid` until
// the device is deleted. STATUS_QUOTA_EXCEEDED, and nothing counted, when the user has
// HV_VOLUMES_PER_USER already; root's volumes are not limited.
NTSTATUS HvChargeVolume(PDEVICE_OBJECT device, ULONG uid);
// The file system on the disk device `device`, which its program refused as damaged at an
// earlier mount (STATUS_DISK_CORRUPT_ERROR), is mended by its repair tool when the drive link
// to the device is made. For the mount that created the device, which is its owner's.
void HvRepairFileSystemAtLink(PDEVICE_OBJECT device);
// Ends the mount that the drive link to the disk device `device` is still bringing up (its
// file system being mounted, or repaired): a repair tool that runs for it is killed, nothing
// of the drive stays, and the link fails with STATUS_CANCELLED. Waits for nothing: the caller
// sees the mount end as its link does. For the dismount of the volume by its owner or root
// (the driver checks who asks), while the volume is not mounted yet.
void HvEndDriveMount(PDEVICE_OBJECT device);
// Whom the disk device named `name` (a volume of any driver of the host) was created for:
// the identity its creating thread acted for (Valid 0: the kernel itself).
// STATUS_OBJECT_NAME_NOT_FOUND when no disk device has that name.
NTSTATUS HvQueryDiskCreator(PCUNICODE_STRING name, PHV_REQUESTOR creator);
}
#define HV_VOLUMES_PER_USER 8

#define IoCallDriver IofCallDriver
#define IoCompleteRequest IofCompleteRequest

// ---- threads ------------------------------------------------------------------------------------
typedef void (*PKSTART_ROUTINE)(PVOID context);
typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

extern "C" {
NTSTATUS PsCreateSystemThread(PHANDLE thread, ULONG access, POBJECT_ATTRIBUTES attributes, HANDLE process,
                              PCLIENT_ID client_id, PKSTART_ROUTINE routine, PVOID context);
[[noreturn]] void PsTerminateSystemThread(NTSTATUS status);
PKTHREAD KeGetCurrentThread();
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
}
#define PsGetCurrentThread KeGetCurrentThread

// ---- files --------------------------------------------------------------------------------------
// (access rights and attributes: platform/win32/win32.h)
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define FILE_SUPERSEDE 0x00000000
#define FILE_OPEN 0x00000001
#define FILE_CREATE 0x00000002
#define FILE_OPEN_IF 0x00000003
#define FILE_OVERWRITE 0x00000004
#define FILE_OVERWRITE_IF 0x00000005

#define FILE_DIRECTORY_FILE 0x00000001
#define FILE_WRITE_THROUGH 0x00000002
#define FILE_SEQUENTIAL_ONLY 0x00000004
#define FILE_NO_INTERMEDIATE_BUFFERING 0x00000008
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040
#define FILE_RANDOM_ACCESS 0x00000800

// IoStatus.Information of a create
#define FILE_SUPERSEDED 0
#define FILE_OPENED 1
#define FILE_CREATED 2
#define FILE_OVERWRITTEN 3
#define FILE_EXISTS 4
#define FILE_DOES_NOT_EXIST 5

typedef enum _FILE_INFORMATION_CLASS {
    FileBasicInformation = 4,
    FileStandardInformation = 5,
    FilePositionInformation = 14,
    FileEndOfFileInformation = 20,
    FileIdInformation = 59,
} FILE_INFORMATION_CLASS;

// The identity of a file: the volume it lives on and its number there (device and inode).
typedef struct _FILE_ID_INFORMATION {
    ULONGLONG VolumeSerialNumber;
    UCHAR FileId[16];
} FILE_ID_INFORMATION, *PFILE_ID_INFORMATION;

typedef struct _FILE_BASIC_INFORMATION {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    ULONG FileAttributes;
} FILE_BASIC_INFORMATION, *PFILE_BASIC_INFORMATION;

typedef struct _FILE_STANDARD_INFORMATION {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
} FILE_STANDARD_INFORMATION, *PFILE_STANDARD_INFORMATION;

typedef struct _FILE_POSITION_INFORMATION {
    LARGE_INTEGER CurrentByteOffset;
} FILE_POSITION_INFORMATION, *PFILE_POSITION_INFORMATION;

typedef struct _FILE_END_OF_FILE_INFORMATION {
    LARGE_INTEGER EndOfFile;
} FILE_END_OF_FILE_INFORMATION, *PFILE_END_OF_FILE_INFORMATION;

typedef void (*PIO_APC_ROUTINE)(PVOID context, PIO_STATUS_BLOCK iosb, ULONG reserved);

extern "C" {
// Names: "\??\" + an absolute POSIX path opens that file, with the access checked against
// the identity the thread acts for; "\??\Name" and "\DosDevices\Name" follow the link Name;
// "\Device\..." opens a device object, or a raw device named in the host's allow-list.
NTSTATUS ZwCreateFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK iosb,
                      PLARGE_INTEGER allocation_size, ULONG file_attributes, ULONG share_access, ULONG disposition,
                      ULONG options, PVOID ea_buffer, ULONG ea_length);
NTSTATUS ZwOpenFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK iosb,
                    ULONG share_access, ULONG options);
// A null offset uses the file's current position. Reading at or past the end answers
// STATUS_END_OF_FILE.
NTSTATUS ZwReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apc_context, PIO_STATUS_BLOCK iosb,
                    PVOID buffer, ULONG length, PLARGE_INTEGER offset, PULONG key);
NTSTATUS ZwWriteFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apc_context, PIO_STATUS_BLOCK iosb,
                     PVOID buffer, ULONG length, PLARGE_INTEGER offset, PULONG key);
NTSTATUS ZwFlushBuffersFile(HANDLE file, PIO_STATUS_BLOCK iosb);
NTSTATUS ZwQueryInformationFile(HANDLE file, PIO_STATUS_BLOCK iosb, PVOID information, ULONG length,
                                FILE_INFORMATION_CLASS information_class);
// FileBasicInformation sets the last-access and last-write times (zero or -1 keeps a time;
// the creation and change times cannot be set on this system and are ignored).
NTSTATUS ZwSetInformationFile(HANDLE file, PIO_STATUS_BLOCK iosb, PVOID information, ULONG length,
                              FILE_INFORMATION_CLASS information_class);
NTSTATUS ZwDeviceIoControlFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apc_context,
                               PIO_STATUS_BLOCK iosb, ULONG code, PVOID input, ULONG input_length, PVOID output,
                               ULONG output_length);
// The NTSTATUS that best describes an errno value.
NTSTATUS HvStatusFromErrno(int err);
}

// ---- the driver's entry ---------------------------------------------------------------------------
// A driver module exports this.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
