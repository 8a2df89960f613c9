// The legacy wizards' calls of the older generation's mount and dismount servers (each made
// for one call on the calling thread, which has initialised COM), and the mount-list changes
// that follow them.
#pragma once

#include "platform/ui/cstring.h"
#include "platform/win32/com_types.h"

#include <string>

namespace hv::legacy {

// Mount(driveCode, path, 0, password) of a new mount server; *created says whether the server
// could be made (the result is then its answer, else the failure to make it). The password's
// copies are wiped before they are freed.
HRESULT MountThroughServer(DWORD driveCode, const std::string& path, const CString& password, bool* created);
// Dismount(0, drive) of a new dismount server, drive 0 for A:.
HRESULT DismountThroughServer(int drive, bool* created);
// What a window says when the mount (or dismount) server could not be made: which server,
// and the system's reason for `made`, the failure of making it.
std::string ServerNotCreatedText(bool mount, HRESULT made);

// What a window says when the mount server answered `result` (negative): that the mount
// failed, and why where the answer tells it (the driver's result, as a wrong password, or
// the system's error).
std::string MountFailedText(HRESULT result);

// Every registered disk whose Drive begins with `letter` loses its Drive.
void ForgetDriveLetter(char letter);
// Every registered disk of `file` gets `drive` (saved after each change).
void RecordDriveOf(const std::string& file, const std::string& drive);

} // namespace hv::legacy
