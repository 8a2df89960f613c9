// The driver's request records as both clients fill and read them: the mount request, the
// path fields the driver answers with, and the form in which it lists a volume's path.
#pragma once

#include "platform/win32/win32.h"
#include "volume/client/driver_connection.h"
#include "volume/protocol.h"

#include <cstddef>
#include <string>

// What a mount asks for besides the path and the password.
struct MountRequestSettings {
    int drive = 0;
    int cache = 0;
    int shared = 0;                              // 0: exclusive access first
    const VolumeMountOptions* options = nullptr; // read-only, removable; none: neither
    int mountManager = 1;                        // 0 only for the oldest systems' mount manager
};

// Fills `request` (wholly, zeros where nothing is asked) for a mount of `path` with
// `password`. The record holds at most 64 password bytes and 259 path characters: more is
// refused, never cut: ERROR_INVALID_PARAMETER for the password, ERROR_FILENAME_EXCED_RANGE
// for the path, and the record is left zeroed. ERROR_SUCCESS otherwise.
DWORD FillMountRequest(VolumeMountRequest* request, const std::string& path, const char* password,
                       size_t passwordLength, const MountRequestSettings& settings);

// A NUL-terminated UTF-16 field of the driver's answers, up to `capacity` characters when it
// has no NUL, as UTF-8.
std::string NarrowField(const char16_t* field, size_t capacity);

// The form in which the driver lists a volume's path: "\??\" before a file's path, and a
// path of 64 characters or more cut to 60 and "...".
std::u16string ListedForm(const std::string& path);
