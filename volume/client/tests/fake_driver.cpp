/*
 * Answers driver requests from memory, so client code can run with no kernel driver behind it.
 * Constructing the object installs it as the client's port and destroying it clears that port, so
 * it must outlive the calls made through it. Requests arrive in Control, which logs the code and
 * then works on shared state: a mount looks up a container, checks the password or the cache and
 * adds a volume, which later list and dismount requests read. Some refusals fail the call and set
 * the last error, while others succeed and carry a result code in the request.
 */
#include "volume/client/tests/fake_driver.h"

#include "platform/files/drives.h"
#include "platform/kernel/utf16.h"
#include "platform/win32/device_io.h"

#include <algorithm>
#include <cstring>

namespace {
// The value is only compared, so it merely has to differ from INVALID_HANDLE_VALUE.
HANDLE FakeHandle() { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x5A5A)); }

// Yields at most 63 units, because a name of 64 or more keeps its first 60 and gains three dots; a
// 70-unit name comes out as 63.
std::u16string Listed(const std::string& path) {
    std::string nt = path.compare(0, 8, "\\Device\\") == 0 ? path : "\\??\\" + path;
    std::u16string wide = hv::utf16::FromUtf8(nt);
    if (wide.size() >= 64) wide = wide.substr(0, 60) + u"...";
    return wide;
}
} // namespace

FakeDriver::FakeDriver() { SetDriverClientPort(this); }

// Drives are unregistered directly, since Unmount would erase from the map while this loop walks
// it.
FakeDriver::~FakeDriver() {
    for (auto& [drive, v] : volumes) hv::files::UnregisterDrive(static_cast<char>('A' + drive));
    SetDriverClientPort(nullptr);
}

int FakeDriver::Connect() {
    ++connects;
    if (!reachable) return 1;
    open = true;
    return 0;
}
HANDLE FakeDriver::SharedHandle() { return open ? FakeHandle() : INVALID_HANDLE_VALUE; }
// Counts only a disconnect that ends an open connection, so repeated calls add nothing.
void FakeDriver::Disconnect() {
    if (open) ++disconnects;
    open = false;
}
HANDLE FakeDriver::Open() { return reachable ? FakeHandle() : INVALID_HANDLE_VALUE; }
void FakeDriver::Close(HANDLE) {}

int FakeDriver::Count(DWORD code) const { return static_cast<int>(std::count(sent.begin(), sent.end(), code)); }

void FakeDriver::AddVolume(int drive, const std::string& path, int64_t size, int algorithm, int busyFor) {
    volumes[drive] = Volume{Listed(path), size, algorithm, busyFor, true};
    hv::files::RegisterDrive(static_cast<char>('A' + drive), {});
}

void FakeDriver::Unmount(int drive) {
    volumes.erase(drive);
    hv::files::UnregisterDrive(static_cast<char>('A' + drive));
}

BOOL FakeDriver::Control(HANDLE handle, DWORD code, void* buffer, DWORD size, DWORD* returned) {
    // Logged before the handle check, so Count includes refused requests too.
    sent.push_back(code);
    if (returned) *returned = 0;
    if (handle != FakeHandle() || !reachable) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    switch (code) {
    case IOCTL_LIST_MOUNTED: {
        auto* list = static_cast<MountedVolumeList*>(buffer);
        list->ulMountedDrives = 0;
        for (auto& [d, v] : volumes) {
            list->ulMountedDrives |= 1u << d;
            // Zeroing first supplies the terminator, as the copy below leaves it out.
            memset(list->wszVolume[d], 0, sizeof list->wszVolume[d]);
            memcpy(list->wszVolume[d], v.listed.c_str(), v.listed.size() * sizeof(char16_t));
            list->diskLength[d] = v.size;
            list->ea[d] = v.algorithm;
            list->hiddenVol[d] = 0;
        }
        if (returned) *returned = size;
        return TRUE;
    }
    case IOCTL_PASSWORD_CACHE_STATUS:
        if (cache.empty()) {
            SetLastError(ERROR_NO_DATA);
            return FALSE;
        }
        return TRUE;
    case IOCTL_WIPE_PASSWORD_CACHE: cache.clear(); return TRUE;
    case IOCTL_MOUNT_VOLUME:
    case IOCTL_MOUNT_VOLUME_REPAIRING: {
        auto* r = static_cast<VolumeMountRequest*>(buffer);
        // Recorded before validation, so failed mounts appear here as well.
        mounts.push_back(*r);
        size_t n = 0;
        while (n < MARROWIN_MAX_PATH && r->wszVolume[n]) ++n;
        const std::string path = hv::utf16::ToUtf8(std::u16string(r->wszVolume, n));
        if (r->nDosDriveNo < 0 || r->nDosDriveNo > 25) {
            r->nReturnCode = MOUNT_RESULT_BAD_DRIVE;
            return TRUE;
        }
        auto it = containers.find(path);
        if (it == containers.end()) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        Container& c = it->second;
        // A container held open blocks only exclusive requests, whereas one held exclusively
        // blocks them all.
        if ((c.heldOpen && r->bExclusiveAccess) || c.heldExclusive) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
        const std::string password(r->szPassword, strnlen(r->szPassword, sizeof r->szPassword));
        bool opens = password == c.password;
        // An empty password means trying the cached ones.
        if (password.empty()) opens = std::find(cache.begin(), cache.end(), c.password) != cache.end();
        // Only a writable repairing mount with a matching password clears the damage; a wrong
        // password is reported as such even on a damaged container.
        if (opens && c.damaged && code == IOCTL_MOUNT_VOLUME_REPAIRING && !r->bMountReadOnly) c.damaged = false;
        if (opens && c.damaged) {
            SetLastError(ERROR_DISK_CORRUPT);
            return FALSE;
        }
        if (!opens) {
            r->nReturnCode = MOUNT_RESULT_WRONG_PASSWORD;
        } else {
            r->nReturnCode = 0;
            if (r->bCache && !password.empty()) cache.push_back(password);
            const int drive = r->nDosDriveNo; // a packed field: copied, never bound to a reference
            AddVolume(drive, path, c.size - 512, c.algorithm);
            // Set after AddVolume, which replaces the whole record.
            volumes[drive].exclusive = r->bExclusiveAccess != 0;
        }
        if (returned) *returned = size;
        return TRUE;
    }
    case IOCTL_DISMOUNT_VOLUME: {
        auto* r = static_cast<DriveDismountRequest*>(buffer);
        auto it = volumes.find(r->nDosDriveNo);
        if (it == volumes.end()) r->nReturnCode = MOUNT_RESULT_NOT_MOUNTED;
        else if (!r->ignoreOpenFiles && it->second.busyFor != 0) {
            // A busyFor of 2 refuses two attempts and lets the third through, while a negative
            // value never runs down and yields only to ignoreOpenFiles.
            if (it->second.busyFor > 0) --it->second.busyFor;
            r->nReturnCode = MOUNT_RESULT_IN_USE;
        } else {
            Unmount(r->nDosDriveNo);
            r->nReturnCode = 0;
        }
        if (returned) *returned = size;
        return TRUE;
    }
    case IOCTL_DISMOUNT_ALL: {
        auto* r = static_cast<DriveDismountRequest*>(buffer);
        r->nReturnCode = 0;
        // Drive numbers are copied first because Unmount erases map entries during the second
        // loop.
        std::vector<int> drives;
        for (auto& [d, v] : volumes) drives.push_back(d);
        for (int d : drives) {
            Volume& v = volumes[d];
            if (!r->ignoreOpenFiles && v.busyFor != 0) {
                if (v.busyFor > 0) --v.busyFor;
                r->nReturnCode = MOUNT_RESULT_IN_USE;
                // A busy volume does not stop the rest from being dismounted, but the result still
                // reports it.
                continue;
            }
            Unmount(d);
        }
        if (returned) *returned = size;
        return TRUE;
    }
    default: SetLastError(ERROR_INVALID_FUNCTION); return FALSE;
    }
}
