// Making a legacy volume and changing its password: one implementation each, used by the
// legacy driver client's members and by the legacy core's procedural front end. Targets are
// container files or whole devices of the raw-device allow-list, which are opened
// exclusively so that nothing is written to a device in use.
#pragma once

#include "legacy/format.h"
#include "legacy/header.h"
#include "platform/win32/win32.h"

#include <cstdint>
#include <functional>
#include <string>

// What legacyOpenTarget opens: a file that must exist, a file created (or emptied), or an NT
// device name ("\Device\Harddisk0\Partition1") that the raw-device allow-list holds.
enum LegacyTarget { LEGACY_TARGET_EXISTING_FILE, LEGACY_TARGET_NEW_FILE, LEGACY_TARGET_DEVICE };

// Opens a target for reading and writing (a device exclusively). INVALID_HANDLE_VALUE with the
// last error otherwise.
HANDLE legacyOpenTarget(const std::string& path, LegacyTarget kind);

// Sectors the file system of a volume of `sizeBytes` gets: the header takes the first
// sector except in the family whose header is the boot sector. 0 when nothing fits.
int64_t legacyFileSystemSectors(int64_t sizeBytes, int32_t volumeType);
// The progress step: the least power of two up to 64 that brings the sectors to at most
// 65535 steps, else 128.
int legacyProgressStep(int64_t totalSectors);

// Writes a new volume through `write`: the geometry for the size, a new header (password,
// cipher, PRF) and the FAT file system. 0 success, 1 a write failed or the size does not
// fit a legacy volume (ERROR_INVALID_PARAMETER), else the header's result. params receives
// the geometry and the label.
int legacyCreateVolumeWith(void* handle, LegacyWriteFunction write, int64_t sizeBytes, int32_t volumeType,
                           const char* password, int32_t cipherId, int32_t prfSelector, LegacyFormatParams* params,
                           const char label[11]);
// The same on a target path: 1 when the target does not open.
int legacyCreateVolume(const std::string& target, bool isDevice, int64_t sizeBytes, int32_t volumeType,
                       const char* password, int32_t cipherId, int32_t prfSelector, LegacyFormatParams* params,
                       const char label[11]);

// Positioned transfers on an open volume (tests put failures here).
struct LegacyVolumeIo {
    std::function<bool(uint64_t offset, void* buffer, size_t size)> read;
    std::function<bool(uint64_t offset, const void* buffer, size_t size)> write;
    std::function<bool()> flush;
};
LegacyVolumeIo legacyHandleIo(HANDLE handle);

// Re-seals the key material of the family-4 header that oldPassword opens under
// newPassword. The first data sector must then decrypt to a boot sector (a header whose
// 16-bit check lets a wrong password through never gets rewritten); the new header is
// written, flushed, read back and opened with the new password, and the old one is put
// back on any failure after the write. TRUE when the volume now opens with the new password.
BOOL legacyChangePasswordWith(const LegacyVolumeIo& io, const char* oldPassword, const char* newPassword);
BOOL legacyChangePassword(const std::string& target, bool isDevice, const char* oldPassword,
                          const char* newPassword);
