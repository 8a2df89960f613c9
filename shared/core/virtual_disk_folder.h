// The folder below the user's documents folder where his secure virtual disks are kept.
// Both libraries make it when they load and cannot start without it; when it cannot be
// made, the user is told which folder and why, so that he can mend it.
#pragma once

#include "platform/win32/win32.h"

#include <string>

namespace hv::shared {

// Makes `folder` (and the folders above it) with `mode` when it is not there. ERROR_SUCCESS,
// or the error with `why` set to a sentence naming the folder that could not be made, the
// reason, and what the user can do. An empty `folder` (no documents folder is known) fails
// with ERROR_PATH_NOT_FOUND.
DWORD MakeVirtualDiskFolder(const std::string& folder, unsigned mode, std::string* why);

} // namespace hv::shared
