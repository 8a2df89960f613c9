// The private control protocol between user mode and the disk driver Marrowin: control
// codes, request records, sizes and mount result codes, shared by both sides. Records are
// packed and little-endian; wide strings are UTF-16 (char16_t), as the driver's WCHAR.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- control codes ----------------------------------------------------------------------------
// Device type 7 (disk), buffered transfer, any access; the function number is bits 2 to 13.
constexpr uint32_t MarrowinControlCode(uint32_t function) { return (7u << 16) | (0u << 14) | (function << 2) | 0u; }

constexpr uint32_t IOCTL_MOUNT_VOLUME = MarrowinControlCode(0x800);
constexpr uint32_t IOCTL_LIST_MOUNTED = MarrowinControlCode(0x801);
constexpr uint32_t IOCTL_TEST_OPEN_FILE = MarrowinControlCode(0x802);
constexpr uint32_t IOCTL_DISMOUNT_VOLUME = MarrowinControlCode(0x803);
constexpr uint32_t IOCTL_WIPE_PASSWORD_CACHE = MarrowinControlCode(0x804);
constexpr uint32_t IOCTL_GET_DRIVER_VERSION = MarrowinControlCode(0x806);
constexpr uint32_t IOCTL_PASSWORD_CACHE_STATUS = MarrowinControlCode(0x80B);
constexpr uint32_t IOCTL_GET_VOLUME_PROPERTIES = MarrowinControlCode(0x80C);
constexpr uint32_t IOCTL_RESOLVE_SYMBOLIC_LINK = MarrowinControlCode(0x80D);
constexpr uint32_t IOCTL_GET_OPEN_HANDLE_COUNT = MarrowinControlCode(0x80E);
constexpr uint32_t IOCTL_DISMOUNT_ALL = MarrowinControlCode(0xFFA);
// A mount (the same record) whose drive's file system, refused as damaged by its program at an
// earlier mount (ERROR_DISK_CORRUPT), is first mended by its repair tool on the new volume's
// own device.
constexpr uint32_t IOCTL_MOUNT_VOLUME_REPAIRING = MarrowinControlCode(0x80F);

// The driver's range on its control device: codes inside it that are not listed above fail
// with STATUS_INVALID_DEVICE_REQUEST, codes outside it with STATUS_DRIVER_INTERNAL_ERROR.
constexpr uint32_t MARROWIN_FIRST_CONTROL_CODE = 0x72000;
constexpr uint32_t MARROWIN_LAST_CONTROL_CODE = 0x73FE8;

// The driver's version; also the highest program version a volume header may demand.
constexpr uint32_t MARROWIN_DRIVER_VERSION = 0x31A;

// Names of the devices.
#define MARROWIN_CONTROL_DEVICE_NAME u"\\Device\\Marrowin"
#define MARROWIN_CONTROL_LINK_NAME u"\\DosDevices\\Marrowin"
#define MARROWIN_WIN32_DEVICE_NAME "\\\\.\\Marrowin"
#define MARROWIN_VOLUME_DEVICE_PREFIX u"\\Device\\MarrowinVolume"

constexpr int MARROWIN_MAX_PATH = 260;      // characters of a path field, NUL included
constexpr int MARROWIN_MAX_PASSWORD = 64;   // bytes of a password, without the NUL
constexpr int MARROWIN_LISTED_PATH = 64;    // characters of a listed path, NUL included
constexpr int MARROWIN_DRIVES = 26;

#pragma pack(push, 1)

struct VolumeMountRequest {
    int32_t nReturnCode;                   // out: a mount result code
    char16_t wszVolume[MARROWIN_MAX_PATH]; // container path, or a "\Device\..." path
    char szPassword[MARROWIN_MAX_PASSWORD + 1];
    int32_t nPasswordLen;
    int32_t bCache;
    int32_t nDosDriveNo; // 0 = A: ... 25 = Z:
    int32_t bMountReadOnly;
    int32_t bMountRemovable;
    int32_t bExclusiveAccess;
    int32_t bMountManager;
    int32_t time; // seconds since 1970
};
static_assert(sizeof(VolumeMountRequest) == 621);
static_assert(offsetof(VolumeMountRequest, nReturnCode) == 0);
static_assert(offsetof(VolumeMountRequest, wszVolume) == 4);
static_assert(offsetof(VolumeMountRequest, szPassword) == 524);
static_assert(offsetof(VolumeMountRequest, nPasswordLen) == 589);
static_assert(offsetof(VolumeMountRequest, bCache) == 593);
static_assert(offsetof(VolumeMountRequest, nDosDriveNo) == 597);
static_assert(offsetof(VolumeMountRequest, bMountReadOnly) == 601);
static_assert(offsetof(VolumeMountRequest, bMountRemovable) == 605);
static_assert(offsetof(VolumeMountRequest, bExclusiveAccess) == 609);
static_assert(offsetof(VolumeMountRequest, bMountManager) == 613);
static_assert(offsetof(VolumeMountRequest, time) == 617);

struct MountedVolumeList {
    uint32_t ulMountedDrives; // bit n: drive n holds a mounted volume
    char16_t wszVolume[MARROWIN_DRIVES][MARROWIN_LISTED_PATH];
    int64_t diskLength[MARROWIN_DRIVES];
    int32_t ea[MARROWIN_DRIVES]; // encryption algorithm id
    int32_t hiddenVol[MARROWIN_DRIVES];
};
static_assert(sizeof(MountedVolumeList) == 3748);
static_assert(offsetof(MountedVolumeList, wszVolume) == 4);
static_assert(offsetof(MountedVolumeList, diskLength) == 3332);
static_assert(offsetof(MountedVolumeList, ea) == 3540);
static_assert(offsetof(MountedVolumeList, hiddenVol) == 3644);

struct OpenTestRequest {
    char16_t wszFileName[MARROWIN_MAX_PATH]; // NT path: "\??\" + Win32 path, or a partition
    uint8_t reserved[16];
};
static_assert(sizeof(OpenTestRequest) == 536);
static_assert(offsetof(OpenTestRequest, reserved) == 520);

struct DriveDismountRequest {
    int32_t nDosDriveNo;  // in (not read by IOCTL_DISMOUNT_ALL)
    int32_t ignoreOpenFiles; // in: force
    int32_t nReturnCode;  // out: 0, 6, 7 or a negative status
};
static_assert(sizeof(DriveDismountRequest) == 12);
static_assert(offsetof(DriveDismountRequest, ignoreOpenFiles) == 4);
static_assert(offsetof(DriveDismountRequest, nReturnCode) == 8);

struct VolumePropertiesRecord {
    int32_t driveNo; // in
    char16_t wszVolume[MARROWIN_LISTED_PATH];
    int64_t diskLength;
    int32_t ea;
    int32_t pkcs5; // PRF id
    int32_t pkcs5Iterations;
    int32_t hiddenVolume;
    int32_t readOnly;
    int64_t volumeCreationTime; // FILETIME
    int64_t headerCreationTime; // FILETIME
};
static_assert(sizeof(VolumePropertiesRecord) == 176);
static_assert(offsetof(VolumePropertiesRecord, wszVolume) == 4);
static_assert(offsetof(VolumePropertiesRecord, diskLength) == 132);
static_assert(offsetof(VolumePropertiesRecord, ea) == 140);
static_assert(offsetof(VolumePropertiesRecord, pkcs5) == 144);
static_assert(offsetof(VolumePropertiesRecord, pkcs5Iterations) == 148);
static_assert(offsetof(VolumePropertiesRecord, hiddenVolume) == 152);
static_assert(offsetof(VolumePropertiesRecord, readOnly) == 156);
static_assert(offsetof(VolumePropertiesRecord, volumeCreationTime) == 160);
static_assert(offsetof(VolumePropertiesRecord, headerCreationTime) == 168);

struct LinkResolveRequest {
    char16_t symLinkName[MARROWIN_MAX_PATH];
    char16_t targetName[MARROWIN_MAX_PATH];
};
static_assert(sizeof(LinkResolveRequest) == 1040);
static_assert(offsetof(LinkResolveRequest, targetName) == 520);

#pragma pack(pop)

// ---- mount result codes --------------------------------------------------------------------------
// 0 success; 1 a system call failed; 2 no memory; 3 no key decrypts the header; 4 NTFS
// formatting failed; 5 drive number outside 0..25; 6 no volume on that drive; 7 the volume is
// in use; 8 container or hidden volume size unusable; 9 container compressed; 12 a position
// could not be reached; 13 a header written short; 16 another driver version; 17 the header
// demands a newer program; 34 no free drive letter; 36 the new volume could not be mounted;
// 100 cancelled. The message tables of the clients know the rest.
enum MountResultCode : int {
    MOUNT_RESULT_SUCCESS = 0,
    MOUNT_RESULT_OS_ERROR = 1,
    MOUNT_RESULT_OUT_OF_MEMORY = 2,
    MOUNT_RESULT_WRONG_PASSWORD = 3,
    MOUNT_RESULT_FORMAT_FAILED = 4,
    MOUNT_RESULT_BAD_DRIVE = 5,
    MOUNT_RESULT_NOT_MOUNTED = 6,
    MOUNT_RESULT_IN_USE = 7,
    MOUNT_RESULT_BAD_SIZE = 8,
    MOUNT_RESULT_COMPRESSED = 9,
    MOUNT_RESULT_SEEK_FAILED = 12,
    MOUNT_RESULT_SHORT_WRITE = 13,
    MOUNT_RESULT_DRIVER_VERSION = 16,
    MOUNT_RESULT_NEWER_VERSION = 17,
    MOUNT_RESULT_NO_FREE_DRIVE = 34,
    MOUNT_RESULT_MOUNT_FAILED = 36,
    MOUNT_RESULT_CANCELLED = 100,
};

// Least output length the driver requires for a code (0: none), and the bytes a client
// sends both ways.
constexpr uint32_t RequiredOutputLength(uint32_t code) {
    switch (code) {
    case IOCTL_MOUNT_VOLUME:
    case IOCTL_MOUNT_VOLUME_REPAIRING: return sizeof(VolumeMountRequest);
    case IOCTL_LIST_MOUNTED: return sizeof(MountedVolumeList);
    case IOCTL_TEST_OPEN_FILE: return sizeof(OpenTestRequest);
    case IOCTL_DISMOUNT_VOLUME:
    case IOCTL_DISMOUNT_ALL: return sizeof(DriveDismountRequest);
    case IOCTL_GET_DRIVER_VERSION:
    case IOCTL_GET_OPEN_HANDLE_COUNT: return 4;
    case IOCTL_GET_VOLUME_PROPERTIES: return sizeof(VolumePropertiesRecord);
    case IOCTL_RESOLVE_SYMBOLIC_LINK: return sizeof(LinkResolveRequest);
    default: return 0;
    }
}
