/*
 * Changes or checks the password of a volume by working on its headers alone; the volume's data is
 * not touched. Both entry points resolve the path, give a device a temporary raw name, open the
 * container and try the password on the normal and the hidden header. A change then builds a new
 * header around the same key area, writes it over the one that opened, reads it back, and restores
 * the old bytes if that check fails. Results are volume result codes, with the last error kept
 * from the step that failed.
 */
#include "volume/client/password_change.h"

#include "platform/files/unique_fd.h"
#include "volume/container_io.h"
#include "volume/crypto.h"
#include "volume/header.h"
#include "volume/locked_buffer.h"
#include "volume/random_pool.h"
#include "volume/volume_results.h"
#include "volume/client/volume_utils.h"

#include <cstdio>
#include <cstring>

namespace {

// Writes 512 bytes at a position and makes them durable.
bool WriteHeaderAt(int file, int64_t position, const uint8_t* header) {
    return SeekContainer(file, position) && WriteContainerBytes(file, header, HEADER_SIZE) == HEADER_SIZE &&
           FlushContainer(file);
}

// The header now on disk at position opens with the password and holds the same key area.
bool HeaderOpensWith(int file, int64_t position, const char* password, const uint8_t* keyArea) {
    // The bytes are read from the container again, so the check covers what was stored and not the
    // buffer that was written.
    LockedBuffer readBack(HEADER_SIZE);
    if (!readBack || !SeekContainer(file, position) ||
        ReadContainerBytes(file, readBack.data(), HEADER_SIZE) != HEADER_SIZE)
        return false;
    KeyDataPtr check;
    // No hidden candidate is passed: the header at this position has to open by itself, whether it
    // is the normal or the hidden one.
    if (ReadVolumeHeader(readBack.data(), nullptr, password, OutKeyData(check)) != VOLUME_RESULT_SUCCESS)
        return false;
    // Opening is not enough: with another key area the password would be accepted but the existing
    // data could no longer be decrypted.
    return memcmp(check->keyArea, keyArea, KEY_AREA_SIZE) == 0;
}

// Reads both headers of the open container of `size` bytes, opens one with the old password
// and puts a header for the new one in its place. 0 or a volume result code.
int ReplaceHeader(int file, int64_t size, BOOL isDevice, const char* oldPassword, const char* newPassword,
                  int newPrfId) {
    // One block in three slots: the normal header at 0, the hidden one at 512 and the new one at
    // 1024.
    LockedBuffer buffers(3 * HEADER_SIZE);
    if (!buffers) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return VOLUME_RESULT_OUT_OF_MEMORY;
    }
    uint8_t* normalHeader = buffers.data();
    uint8_t* hiddenHeader = normalHeader + HEADER_SIZE;
    uint8_t* newHeader = normalHeader + 2 * HEADER_SIZE;
    if (!SeekContainer(file, 0)) return VOLUME_RESULT_SEEK_FAILED;
    if (ReadContainerBytes(file, normalHeader, HEADER_SIZE) != HEADER_SIZE) return VOLUME_RESULT_BAD_SIZE;
    // Both headers are read before anything is written, and a container without a readable hidden
    // header area is refused here even if its normal header would open.
    if (!SeekHiddenHeader(file, size, isDevice)) return VOLUME_RESULT_SEEK_FAILED;
    if (ReadContainerBytes(file, hiddenHeader, HEADER_SIZE) != HEADER_SIZE) return VOLUME_RESULT_BAD_SIZE;

    KeyDataPtr keyData;
    int result = ReadVolumeHeader(normalHeader, hiddenHeader, oldPassword, OutKeyData(keyData));
    if (result != VOLUME_RESULT_SUCCESS) return result;
    // The password decides which header is replaced: the one it opened. The other keeps its bytes
    // and its own password.
    const int64_t position = keyData->hiddenVolume ? size - HIDDEN_HEADER_FROM_END : 0;
    const uint8_t* oldHeader = keyData->hiddenVolume ? hiddenHeader : normalHeader;
    // 0 keeps the prfId found while opening the old header.
    if (newPrfId != 0) keyData->prfId = newPrfId;
    {
        KeyDataPtr fresh; // only the header is wanted: the block goes at once
        // Key area, algorithm and creation time are carried over, so only the password and perhaps
        // the prfId differ. The hidden size is passed on for a hidden volume and is 0 for a normal
        // one.
        result = CreateVolumeHeader(newHeader, keyData->algorithmId, newPassword, keyData->prfId,
                                    keyData->keyArea, keyData->creationTime, OutKeyData(fresh),
                                    keyData->hiddenVolume ? keyData->hiddenVolumeSize : 0);
    }
    if (result != VOLUME_RESULT_SUCCESS) return result;
    if (!SeekContainer(file, position)) return VOLUME_RESULT_SEEK_FAILED;

    // The old header stays in memory until the new one is durable and opens with the new
    // password; anything less puts the old one back.
    const bool written =
        WriteContainerBytes(file, newHeader, HEADER_SIZE) == HEADER_SIZE && FlushContainer(file);
    if (!written || !HeaderOpensWith(file, position, newPassword, keyData->keyArea)) {
        // Picked up before the old header is written back, since that write can change the last
        // error. A header that was written but did not pass the check has no system error of its
        // own and reports ERROR_CRC.
        const DWORD error = written ? static_cast<DWORD>(ERROR_CRC) : GetLastError();
        WriteHeaderAt(file, position, oldHeader);
        SetLastError(error);
        return VOLUME_RESULT_SHORT_HEADER_WRITE;
    }
    return VOLUME_RESULT_SUCCESS;
}

// The header's replacement keeps the times of a file container.
int ReplaceHeaderKeepingTimes(int file, int64_t size, BOOL isDevice, const char* oldPassword,
                              const char* newPassword, int newPrfId, HWND parentWindow) {
    ContainerTimes times;
    bool restoreTimes = false;
    if (!isDevice) {
        // Times that cannot be read cost only a warning; the password change goes on and the
        // restore below is skipped.
        restoreTimes = GetContainerTimes(file, &times);
        if (!restoreTimes) ShowVolumeMessage(parentWindow, 25066, nullptr, "Marrowin", VOLUME_MB_ICONWARNING);
    }
    const int result = ReplaceHeader(file, size, isDevice, oldPassword, newPassword, newPrfId);
    // Saved because setting the times or showing the message can overwrite it. The times are put
    // back after a failed change too, as that may also have written to the file.
    const DWORD error = GetLastError();
    if (restoreTimes && !SetContainerTimes(file, times))
        ShowVolumeMessage(parentWindow, 25022, nullptr, "Marrowin", VOLUME_MB_ICONWARNING);
    SetLastError(error);
    return result;
}

} // namespace

int ChangeVolumePassword(const char* volumePath, const char* oldPassword, const char* newPassword,
                         int newPrfId, HWND parentWindow) {
    // Comes before the path is resolved, so a pool that does not start leaves no device name to
    // remove and no container opened.
    if (StartRandomPool() != 0) return VOLUME_RESULT_OS_ERROR;

    char path[MAX_PATH];
    BOOL isDevice = FALSE;
    ResolveDevicePath(path, volumePath ? volumePath : "", &isDevice);
    char rawName[MAX_PATH] = {};
    char openPath[MAX_PATH];
    if (isDevice) {
        // From here on a device has a raw name that has to be removed again, so the code below
        // sets a result instead of returning early.
        if (DefineRawDeviceName(path, rawName, openPath, FALSE) != 0) return VOLUME_RESULT_OS_ERROR;
    } else {
        snprintf(openPath, sizeof openPath, "%s", path);
    }

    int result = VOLUME_RESULT_OS_ERROR;
    bool busy = false;
    {
        const hv::files::UniqueFd file(OpenContainer(openPath, ContainerAccess::ReadWriteExisting));
        int64_t size = 0;
        if (!file || !GetContainerSize(file.get(), &size)) {
            result = VOLUME_RESULT_OS_ERROR;
        } else if (isDevice && size == 0) {
            // A device that reports no size is refused before any header is read. An empty file
            // passes this test and fails in ReplaceHeader, where the first header read comes up
            // short.
            result = VOLUME_RESULT_BAD_SIZE;
        } else {
            // Remembers that the cursor was changed, so that the arrow is restored only in that
            // case.
            busy = true;
            SetBusyCursor();
            result = ReplaceHeaderKeepingTimes(file.get(), size, isDevice, oldPassword, newPassword, newPrfId,
                                               parentWindow);
        }
    } // the container is closed here, before its device name goes

    // The caller sees the error of the work, not one of the clean-up.
    const DWORD error = GetLastError();
    if (isDevice) RemoveRawDeviceName(path, rawName);
    if (busy) SetArrowCursor();
    SetLastError(error);
    return result;
}

// Tries the password on the headers without writing: the container is opened read-only, so neither
// the random pool nor the saving of file times is needed.
int VerifyVolumePassword(const char* volumePath, const char* password) {
    char path[MAX_PATH];
    BOOL isDevice = FALSE;
    ResolveDevicePath(path, volumePath ? volumePath : "", &isDevice);
    char rawName[MAX_PATH] = {};
    char openPath[MAX_PATH];
    if (isDevice) {
        if (DefineRawDeviceName(path, rawName, openPath, FALSE) != 0) return VOLUME_RESULT_OS_ERROR;
    } else {
        snprintf(openPath, sizeof openPath, "%s", path);
    }
    int result = VOLUME_RESULT_OS_ERROR;
    {
        const hv::files::UniqueFd file(OpenContainer(openPath, ContainerAccess::ReadOnly));
        int64_t size = 0;
        LockedBuffer buffers(2 * HEADER_SIZE);
        if (!buffers) {
            result = VOLUME_RESULT_OUT_OF_MEMORY;
        } else if (!file || !GetContainerSize(file.get(), &size)) {
            result = VOLUME_RESULT_OS_ERROR;
        } else if (!SeekContainer(file.get(), 0) ||
                   ReadContainerBytes(file.get(), buffers.data(), HEADER_SIZE) != HEADER_SIZE) {
            // A failed seek and a short read give the same result here, while ReplaceHeader tells
            // them apart.
            result = VOLUME_RESULT_BAD_SIZE;
        } else {
            uint8_t* hidden = buffers.data() + HEADER_SIZE;
            // A hidden header that cannot be read is no error here: the null passed below leaves
            // just the normal header to try.
            const bool haveHidden = SeekHiddenHeader(file.get(), size, isDevice) &&
                                    ReadContainerBytes(file.get(), hidden, HEADER_SIZE) == HEADER_SIZE;
            KeyDataPtr keyData;
            result = ReadVolumeHeader(buffers.data(), haveHidden ? hidden : nullptr, password ? password : "",
                                      OutKeyData(keyData));
        }
    }
    // Taken after the container is closed and before the device name is removed, then set again,
    // so the removal cannot replace it.
    const DWORD error = GetLastError();
    if (isDevice) RemoveRawDeviceName(path, rawName);
    SetLastError(error);
    return result;
}
