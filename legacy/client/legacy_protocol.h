// The control protocol of the older driver generation ("halvd10"): its control codes, its
// request records and its result codes, shared by the legacy driver client and the driver
// module that stands in for the older driver. Records are packed and little-endian; paths
// are UTF-16 (char16_t). The codes reuse our own driver's function numbers with other
// meanings, so a request is routed by the device it reaches, never by its code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace legacy_driver {

// Device type 7 (disk), buffered transfer, any access; the function number is bits 2 to 13.
constexpr uint32_t ControlCode(uint32_t function) { return (7u << 16) | (0u << 14) | (function << 2) | 0u; }

constexpr uint32_t IOCTL_MOUNT = ControlCode(0x800);               // 0x72000
constexpr uint32_t IOCTL_LIST = ControlCode(0x801);                // 0x72004
constexpr uint32_t IOCTL_OPEN_TEST = ControlCode(0x802);           // 0x72008
constexpr uint32_t IOCTL_DISMOUNT = ControlCode(0x803);            // 0x7200C
constexpr uint32_t IOCTL_WIPE_CACHE = ControlCode(0x804);          // 0x72010
constexpr uint32_t IOCTL_VERSION = ControlCode(0x806);             // 0x72018
constexpr uint32_t IOCTL_RELEASE_VOLUME = ControlCode(0xFFA);      // 0x73FE8, on a volume's own device
// Requests of the other platform family's driver. Nothing here sends them; the stand-in
// driver refuses them.
constexpr uint32_t IOCTL_FLUSH_9X = ControlCode(0x807);            // 0x7201C
constexpr uint32_t IOCTL_PREPARE_DISMOUNT_9X = ControlCode(0x808); // 0x72020
constexpr uint32_t IOCTL_SECTOR_IO_9X = ControlCode(0x809);        // 0x72024
constexpr uint32_t IOCTL_OPENED_9X = ControlCode(0x80A);           // 0x72028

constexpr uint32_t kDriverVersion = 0x101;
constexpr char kDriverVersionText[] = "V1.0.1";
constexpr char kControlDeviceName[] = "\\\\.\\HV10Root";      // as user mode opens it
constexpr char kControlDeviceNtName[] = "\\Device\\HV10Root";
constexpr char kVolumeDevicePrefix[] = "\\Device\\HV10";      // followed by the drive letter
constexpr char kServicePipeName[] = "\\\\.\\pipe\\halvorn10";
constexpr char kServiceName[] = "halvorn10";
constexpr char kDriverServiceName[] = "halvd10";

constexpr int kDrives = 26;
constexpr int kPathChars = 260;        // 259 characters and the terminator
constexpr int kPasswordBytes = 101;    // 100 bytes and the terminator
constexpr int kListedPathBytes = 128;  // 63 UTF-16 characters and the terminator

// Result codes the driver writes and the client produces itself.
enum Result : int32_t {
    RESULT_OK = 0,
    RESULT_WIN32_ERROR = 1,     // the client's: a Win32 call failed, its error is the last error
    RESULT_NO_MEMORY = 2,
    RESULT_WRONG_PASSWORD = 3,  // no header decrypted
    RESULT_BAD_DRIVE = 5,       // drive outside 0..25, or the letter is in use
    RESULT_NOT_MOUNTED = 6,     // no legacy volume on that drive
    RESULT_IN_USE = 7,
    RESULT_SHORT_HEADER = 8,
    RESULT_NOT_LOCKED = 14,     // the client's: the volume stayed in use while dismounting
    RESULT_WRONG_VERSION = 16,  // the client's: the driver is not version 0x101
};

#pragma pack(push, 1)
struct MountRequest {
    int32_t result;
    char16_t path[kPathChars];
    char password[kPasswordBytes];
    int32_t passwordLength;
    int32_t cache;
    int32_t drive;
    int32_t mountTime; // seconds since 1970 (32-bit)
};
struct MountList {
    uint32_t mask;
    char16_t paths[kDrives][kListedPathBytes / 2];
};
struct DismountRequest {
    int32_t result;
    int32_t drive;
};
struct OpenTest {
    char16_t path[kPathChars];
    int32_t cannotOpen;    // the other family's answer for a partition
    uint32_t firstSector;
    uint32_t endSector;
    uint32_t partitionId;
};
// The other platform family's records: their layout is part of the contract, nothing here
// fills them.
struct SectorIo {
    uint32_t partitionId;
    uint32_t sector;
    uint32_t count;
    uint32_t buffer; // a 32-bit address
    int32_t write;
    int32_t result;
};
struct DismountQuery {
    int32_t result;
    int32_t drive;
    char letter;
    uint8_t reserved[519];
    int32_t removable;
};
#pragma pack(pop)

static_assert(sizeof(MountRequest) == 641);
static_assert(offsetof(MountRequest, path) == 4 && offsetof(MountRequest, password) == 524);
static_assert(offsetof(MountRequest, passwordLength) == 625 && offsetof(MountRequest, cache) == 629);
static_assert(offsetof(MountRequest, drive) == 633 && offsetof(MountRequest, mountTime) == 637);
static_assert(sizeof(MountList) == 3332 && offsetof(MountList, paths) == 4);
static_assert(sizeof(DismountRequest) == 8 && offsetof(DismountRequest, drive) == 4);
static_assert(sizeof(OpenTest) == 536 && offsetof(OpenTest, cannotOpen) == 520);
static_assert(offsetof(OpenTest, firstSector) == 524 && offsetof(OpenTest, endSector) == 528);
static_assert(offsetof(OpenTest, partitionId) == 532);
static_assert(sizeof(SectorIo) == 24 && offsetof(SectorIo, buffer) == 12 && offsetof(SectorIo, result) == 20);
static_assert(sizeof(DismountQuery) == 532 && offsetof(DismountQuery, letter) == 8);
static_assert(offsetof(DismountQuery, removable) == 528);

// Bytes a request carries on this driver's control device (0: none; -1: not a request of it).
constexpr int RequestSize(uint32_t code) {
    switch (code) {
    case IOCTL_MOUNT: return sizeof(MountRequest);
    case IOCTL_LIST: return sizeof(MountList);
    case IOCTL_OPEN_TEST: return sizeof(OpenTest);
    case IOCTL_DISMOUNT: return sizeof(DismountRequest);
    case IOCTL_WIPE_CACHE: return 0;
    case IOCTL_VERSION: return 4;
    default: return -1;
    }
}

// Drive codes of the drive lists: the letter's character code in bits 16 to 23, bit 0 set
// for a mounted legacy volume.
constexpr uint32_t DriveCode(int drive, bool mounted) {
    return (static_cast<uint32_t>('A' + drive) << 16) | (mounted ? 1u : 0u);
}
constexpr int DriveFromCode(uint32_t code) { return static_cast<int>((code >> 16) & 0xFF) - 'A'; }

} // namespace legacy_driver
