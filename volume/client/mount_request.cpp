/*
 * Turns the clients' UTF-8 strings into the fixed UTF-16 fields of the driver's records and back.
 * One function builds a whole mount record, another reads an answered field, the third gives a
 * path its listed form. They share no state.
 */
#include "volume/client/mount_request.h"

#include "platform/kernel/utf16.h"

#include <cstring>
#include <ctime>

DWORD FillMountRequest(VolumeMountRequest* request, const std::string& path, const char* password,
                       size_t passwordLength, const MountRequestSettings& settings) {
    memset(request, 0, sizeof *request);
    if (passwordLength > static_cast<size_t>(MARROWIN_MAX_PASSWORD)) return ERROR_INVALID_PARAMETER;
    const std::u16string wide = hv::utf16::FromUtf8(path);
    if (wide.size() >= static_cast<size_t>(MARROWIN_MAX_PATH)) return ERROR_FILENAME_EXCED_RANGE;
    // The size check above leaves room for the terminating NUL, which the + 1 copies.
    memcpy(request->wszVolume, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    request->nPasswordLen = static_cast<int32_t>(passwordLength);
    if (passwordLength) memcpy(request->szPassword, password, passwordLength);
    request->bCache = settings.cache;
    request->nDosDriveNo = settings.drive;
    request->bMountReadOnly = settings.options ? settings.options->readOnly : 0;
    request->bMountRemovable = settings.options ? settings.options->removable : 0;
    request->bExclusiveAccess = settings.shared ? 0 : 1;
    request->bMountManager = settings.mountManager;
    request->time = static_cast<int32_t>(time(nullptr));
    return ERROR_SUCCESS;
}

std::string NarrowField(const char16_t* field, size_t capacity) {
    size_t n = 0;
    while (n < capacity && field[n]) ++n;
    return hv::utf16::ToUtf8(std::u16string(field, n));
}

std::u16string ListedForm(const std::string& path) {
    std::string nt = path;
    if (nt.compare(0, 8, "\\Device\\") != 0) nt = "\\??\\" + nt;
    std::u16string wide = hv::utf16::FromUtf8(nt);
    // The prefix counts toward the limit: a 60-character file path reaches 64 with it, so its
    // first 56 characters and three dots remain, 63 in all.
    if (wide.size() >= static_cast<size_t>(MARROWIN_LISTED_PATH)) wide = wide.substr(0, 60) + u"...";
    return wide;
}
