// The creation size page's view of its target: the free space a container file can take, or
// the size of a device, in MB.
#include "legacy/client/legacy_driver_client.h"

#include "platform/files/drives.h"
#include "platform/files/raw.h"
#include "platform/kernel/host.h"
#include "platform/ui/app.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/resource_modules.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/win32.h"
#include "volume/client/driver_connection.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>

namespace {

// Binary megabytes with two decimals: 1572864 bytes give 1.50.
std::string MegabytesText(uint64_t bytes) {
    char text[64];
    snprintf(text, sizeof text, "%.2f", static_cast<double>(bytes) / 1048576.0);
    return text;
}

// A text of the client's table, else of the resources of the library running the page.
std::string Text(unsigned id) {
    const std::string own = CLegacyDriverClient::LoadText(id);
    return own.empty() ? LoadStringText(id, AfxGetResourceHandle()) : own;
}

std::string AllowedDevicePath(const std::string& ntName) {
    for (const hv::kernel::RawDevice& raw : hv::kernel::RawDeviceAllowList())
        if (strcasecmp(raw.nt_name.c_str(), ntName.c_str()) == 0) return raw.path;
    return {};
}

// stat follows symbolic links, so a link to a folder counts as one.
bool IsFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::string CLegacyDriverClient::RootOfPath(const std::string& path) {
    if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2) + "\\";
    if (path.rfind("\\\\", 0) == 0) {
        const size_t server_end = path.find('\\', 2);
        if (server_end == std::string::npos) return path + "\\";
        const size_t share_end = path.find('\\', server_end + 1);
        return share_end == std::string::npos ? path + "\\" : path.substr(0, share_end + 1);
    }
    if (!path.empty() && path[0] == '/') {
        // The container does not exist yet: its nearest existing folder holds it.
        std::string folder = path;
        // With only /data present, /data/new/a.vol shortens to /data/new and then to /data. A
        // slash at position 0 yields / rather than an empty string, and the loop ends there at the
        // latest.
        while (folder.size() > 1 && !IsFolder(folder)) {
            const size_t slash = folder.rfind('/');
            folder = slash == 0 ? "/" : folder.substr(0, slash);
        }
        return folder;
    }
    return path.substr(0, 1);
}

void CLegacyDriverClient::FormatSizeText(BOOL isDevice, HWND output, const std::string& path, uint64_t sizeBytes) {
    const std::string text = FormatMessageText(Text(isDevice ? 69 : 65), {path, MegabytesText(sizeBytes)});
    SetWindowText(output, text.c_str());
}

void CLegacyDriverClient::ShowAccessError(HWND output) {
    // The last error is read first, before loading texts or setting the window can replace it.
    // Without a system text the output is cleared.
    std::string system = win32::ErrorText(GetLastError());
    if (system.size() > 128) system.resize(128);
    const std::string text = system.empty() ? std::string() : Text(66) + "\n" + system;
    SetWindowText(output, text.c_str());
}

// sizeMb is written for devices only, and also when the device proves too small; a container file
// leaves it alone.
BOOL CLegacyDriverClient::ShowTargetSize(BOOL isDevice, HWND, HWND output, const std::string& path, int* sizeMb) {
    if (!isDevice) {
        const std::string root = RootOfPath(path);
        DWORD sectors = 0, bytes = 0, free_clusters = 0, total = 0;
        if (!GetDiskFreeSpace(root.c_str(), &sectors, &bytes, &free_clusters, &total)) {
            ShowAccessError(output);
            return FALSE;
        }
        // The cast makes the whole product 64-bit: 8 sectors of 512 bytes in 2000000 free clusters
        // are 8192000000 bytes, beyond a DWORD.
        FormatSizeText(FALSE, output, root, static_cast<uint64_t>(sectors) * bytes * free_clusters);
        return TRUE;
    }
    const std::string native = AllowedDevicePath(path);
    if (native.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        ShowAccessError(output);
        return FALSE;
    }
    hv::files::RawGeometry geometry;
    DWORD failed = ERROR_SUCCESS;
    {
        // The braces close the device before the error is set, so closing cannot overwrite the
        // code kept in failed.
        const win32::UniqueHandle device(hv::files::OpenRawDevice(native, {}));
        if (!device) {
            ShowAccessError(output);
            return FALSE;
        }
        failed = hv::files::GetRawGeometry(device.get(), &geometry);
    }
    if (failed != 0) {
        SetLastError(failed);
        ShowAccessError(output);
        return FALSE;
    }
    // Cylinders of 255 heads and 63 sectors, as the driver reports a disk's geometry.
    if (geometry.size / (512ull * 255 * 63) > 0xFFFFFFFFull) {
        SetWindowText(output, Text(86).c_str());
        return FALSE;
    }
    FormatSizeText(TRUE, output, path, geometry.size);
    // The shift drops the fraction that the text still shows: 1572864 bytes read 1.50 but give 1.
    // Larger counts are capped at the largest int.
    const uint64_t mb = geometry.size >> 20;
    if (sizeMb) *sizeMb = static_cast<int>(mb > 0x7FFFFFFF ? 0x7FFFFFFF : mb);
    // Under 1048576 bytes this text replaces the size just shown.
    if (mb == 0) {
        SetWindowText(output, Text(87).c_str());
        return FALSE;
    }
    return TRUE;
}
