/*
 * Creates legacy volumes through a write callback and changes their password through read, write
 * and flush callbacks, so the same steps serve a container descriptor, a device handle or a
 * caller's own transport. Creation turns the size into a sector count, fills the FAT parameters,
 * makes the header with its key context and hands both to the body writer. A password change
 * writes sector 0 alone: the header is opened, proved against the first data sector, rewritten,
 * read back and put back if a check fails. Failure detail travels in the thread's last error.
 */
#include "legacy/client/legacy_volume.h"

#include "platform/files/files.h"
#include "platform/files/raw.h"
#include "platform/kernel/host.h"
#include "platform/win32/unique_handle.h"
#include "volume/container_io.h"
#include "volume/secure_wipe.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <memory>

namespace {

constexpr uint64_t kSector = 512;

// Reports the full count or -1, never a short write. With no OVERLAPPED given, each call goes on
// at the handle's file position, so the order of the calls is the layout on the target.
int64_t WriteToHandle(void* handle, const void* buffer, int32_t bytes) {
    if (bytes < 0) return -1;
    DWORD written = 0;
    if (!WriteFile(static_cast<HANDLE>(handle), buffer, static_cast<DWORD>(bytes), &written, nullptr)) return -1;
    return written == static_cast<DWORD>(bytes) ? bytes : -1;
}

// The opaque pointer is the address of an int descriptor, not the descriptor itself, so that int
// must stay alive while the format runs.
int64_t WriteToContainer(void* file, const void* buffer, int32_t bytes) {
    if (bytes < 0) return -1;
    return WriteContainerBytes(*static_cast<const int*>(file), buffer, static_cast<size_t>(bytes));
}

// The allow-list's path of an NT device name; empty when it is not allowed.
std::string AllowedDevicePath(const std::string& ntName) {
    for (const hv::kernel::RawDevice& raw : hv::kernel::RawDeviceAllowList())
        if (strcasecmp(raw.nt_name.c_str(), ntName.c_str()) == 0) return raw.path;
    return {};
}

void Wipe(void* p, size_t n) {
    hv::SecureFill(p, 0xFF, n);
    hv::SecureWipe(p, n);
}

// A 512-byte buffer wiped when it goes.
struct SectorBuffer {
    uint8_t bytes[kSector] = {};
    ~SectorBuffer() { Wipe(bytes, sizeof bytes); }
};

// Needs 512 readable bytes. Bytes 11 and 12 are the little-endian bytes-per-sector field: 0x00 and
// 0x02 give 0 | 2 << 8 = 512, the shift binding before the OR.
bool LooksLikeBootSector(const uint8_t* s) {
    return s[510] == 0x55 && s[511] == 0xAA && (s[11] | s[12] << 8) == 512;
}

} // namespace

HANDLE legacyOpenTarget(const std::string& path, LegacyTarget kind) {
    if (kind == LEGACY_TARGET_DEVICE) {
        const std::string native = AllowedDevicePath(path);
        if (native.empty()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        hv::files::RawOpenOptions options;
        options.write = true;
        options.exclusive = true;
        return hv::files::OpenRawDevice(native, options);
    }
    return CreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                      kind == LEGACY_TARGET_NEW_FILE ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
}

// Rounds down to whole sectors: 1048576 bytes give 2048 in the SFS family and 2047 elsewhere; 512
// bytes give 1 and 0.
int64_t legacyFileSystemSectors(int64_t sizeBytes, int32_t volumeType) {
    const int64_t usable = volumeType == LEGACY_VOLUME_SFS ? sizeBytes : sizeBytes - static_cast<int64_t>(kSector);
    return usable > 0 ? usable / static_cast<int64_t>(kSector) : 0;
}

// For 200000 sectors, 200000 and 100000 are too many and 200000 / 4 = 50000 fits, so the step is
// 4. Above 4194303 sectors even 64 is too small and 128 comes back without a test.
int legacyProgressStep(int64_t totalSectors) {
    for (int f = 1; f <= 64; f *= 2)
        if (totalSectors / f <= 65535) return f;
    return 128;
}

int legacyCreateVolumeWith(void* handle, LegacyWriteFunction write, int64_t sizeBytes, int32_t volumeType,
                           const char* password, int32_t cipherId, int32_t prfSelector, LegacyFormatParams* params,
                           const char label[11]) {
    const int64_t sectors = legacyFileSystemSectors(sizeBytes, volumeType);
    // totalSectors is an int32_t, so a larger count would be cut by the cast below. params is
    // still untouched when this refuses.
    if (sectors < 1 || sectors > INT32_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 1;
    }
    memset(params, 0, sizeof *params);
    params->totalSectors = static_cast<int32_t>(sectors);
    // Copies raw bytes with no terminator; the language does not enforce the array size in the
    // parameter, so the caller must supply the whole field.
    memcpy(params->volumeLabel, label, sizeof params->volumeLabel);
    const int step = legacyProgressStep(sectors);
    formatProgressStart(static_cast<int>(sectors / step));
    fatParamsCompute(params);
    LegacyKeyContext* context = nullptr;
    const int created =
        legacyHeaderCreate(params, params->header, volumeType, cipherId, password, prfSelector, &context);
    if (created != 0) return created;
    const int result = formatVolumeBody(params, handle, volumeType, context, step, write);
    // Taken before keyContextFree, which could change the last error of a failed write.
    const DWORD error = GetLastError();
    keyContextFree(context);
    if (result != 0) SetLastError(error ? error : ERROR_WRITE_FAULT);
    return result;
}

int legacyCreateVolume(const std::string& target, bool isDevice, int64_t sizeBytes, int32_t volumeType,
                       const char* password, int32_t cipherId, int32_t prfSelector, LegacyFormatParams* params,
                       const char label[11]) {
    if (!isDevice) {
        // A container file is made as the new-generation containers are: its owner's alone.
        int file = OpenContainer(target, ContainerAccess::CreateTruncate);
        if (file < 0) return 1;
        int result = legacyCreateVolumeWith(&file, WriteToContainer, sizeBytes, volumeType, password, cipherId,
                                            prfSelector, params, label);
        // A failed flush turns success into 1, and the flush must come before the close while the
        // descriptor is still valid.
        if (result == 0 && !FlushContainer(file)) result = 1;
        CloseContainer(file);
        return result;
    }
    const win32::UniqueHandle handle(legacyOpenTarget(target, LEGACY_TARGET_DEVICE));
    if (!handle) return 1;
    const int result = legacyCreateVolumeWith(handle.get(), WriteToHandle, sizeBytes, volumeType, password,
                                              cipherId, prfSelector, params, label);
    if (result == 0 && !FlushFileBuffers(handle.get())) return 1;
    return result;
}

// The callbacks keep a copy of the handle value without owning it, so the handle must stay open as
// long as io is used.
LegacyVolumeIo legacyHandleIo(HANDLE handle) {
    LegacyVolumeIo io;
    io.read = [handle](uint64_t offset, void* buffer, size_t size) {
        size_t done = 0;
        return hv::files::ReadAt(handle, offset, buffer, size, &done) == 0 && done == size;
    };
    io.write = [handle](uint64_t offset, const void* buffer, size_t size) {
        size_t done = 0;
        return hv::files::WriteAt(handle, offset, buffer, size, &done) == 0 && done == size;
    };
    io.flush = [handle]() { return FlushFileBuffers(handle) != FALSE; };
    return io;
}

BOOL legacyChangePasswordWith(const LegacyVolumeIo& io, const char* oldPassword, const char* newPassword) {
    SectorBuffer original, work, data;
    if (!io.read(0, original.bytes, kSector)) return FALSE;
    // legacyHeaderOpen works on the copy; original stays byte for byte as read, to build the
    // replacement from and to put back.
    memcpy(work.bytes, original.bytes, kSector);
    int32_t type = LEGACY_VOLUME_UNKNOWN;
    LegacyKeyContext* context = nullptr;
    if (legacyHeaderOpen(work.bytes, oldPassword, &type, &context) != 0) return FALSE;
    std::unique_ptr<LegacyKeyContext, void (*)(LegacyKeyContext*)> owned(context, keyContextFree);
    if (type != LEGACY_VOLUME_HV10) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The 16-bit check lets one wrong password in 65536 through: only a key that turns the
    // first data sector into a boot sector is the volume's own.
    if (!io.read(kSector, data.bytes, kSector)) return FALSE;
    // The plain text lives only in data: it is never written back and is wiped with the buffer.
    context->decryptSectors(data.bytes, 1, 1, context->keySchedule, context->ivArea, context->cipherId);
    if (!LooksLikeBootSector(data.bytes)) return FALSE; // as a wrong password
    SectorBuffer replacement;
    memcpy(replacement.bytes, original.bytes, kSector);
    uint8_t sealed[kLegacySealedMaterialSize];
    const bool sealedOk = legacyKeyMaterialSeal(context, newPassword, sealed);
    if (sealedOk) memcpy(replacement.bytes + context->keyMaterialOffset, sealed, sizeof sealed);
    Wipe(sealed, sizeof sealed);
    if (!sealedOk || context->keyMaterialOffset < 0 ||
        static_cast<size_t>(context->keyMaterialOffset) + kLegacySealedMaterialSize > kSector) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }

    // From here the old header is put back on any failure.
    bool ok = io.write(0, replacement.bytes, kSector) && io.flush();
    DWORD error = ok ? 0 : GetLastError();
    if (ok) {
        SectorBuffer check;
        ok = io.read(0, check.bytes, kSector) && memcmp(check.bytes, replacement.bytes, kSector) == 0;
        LegacyKeyContext* reopened = nullptr;
        int32_t reopenedType = 0;
        // Opening with the new password is not enough: the key material must also equal what the
        // old password gave, or the existing data would no longer decrypt.
        ok = ok && legacyHeaderOpen(check.bytes, newPassword, &reopenedType, &reopened) == 0 &&
             memcmp(reopened->plainKeyMaterial, context->plainKeyMaterial, sizeof context->plainKeyMaterial) == 0;
        keyContextFree(reopened);
        if (!ok) error = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
    }
    if (!ok) {
        // error was saved before this, so the caller sees why the change failed and not the
        // outcome of the restore.
        io.write(0, original.bytes, kSector);
        io.flush();
        SetLastError(error ? error : ERROR_WRITE_FAULT);
        return FALSE;
    }
    return TRUE;
}

BOOL legacyChangePassword(const std::string& target, bool isDevice, const char* oldPassword,
                          const char* newPassword) {
    const win32::UniqueHandle handle(
        legacyOpenTarget(target, isDevice ? LEGACY_TARGET_DEVICE : LEGACY_TARGET_EXISTING_FILE));
    if (!handle) return FALSE;
    return legacyChangePasswordWith(legacyHandleIo(handle.get()), oldPassword, newPassword);
}
