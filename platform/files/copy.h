// Copying a file with progress and cancel.
#pragma once

#include "platform/files/files.h"

#include <cstdint>
#include <functional>

namespace hv::files {
// CopyFile with progress and cancel: `progress` (may be empty) is called with the bytes
// copied so far and the file's size after each piece; answering false cancels the copy,
// which then fails with ERROR_CANCELLED. The copy is written beside the target and renamed
// into place only when complete and synced, so a cancelled or failed copy leaves no partial
// file and an existing target as it was.
using CopyProgress = std::function<bool(uint64_t done, uint64_t total)>;
BOOL CopyFileWithProgress(LPCSTR existing, LPCSTR new_name, BOOL fail_if_exists, const CopyProgress& progress);
} // namespace hv::files
