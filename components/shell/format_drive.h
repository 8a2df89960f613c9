// Formatting a drive with a volume label already filled in.
#pragma once

#include "platform/ui/win_types.h"

// Opens the format dialog for drive `drive` (0 for A:) with `label` in its label field;
// options 1 asks for a full format (the quick-format box cleared). 1 after a format, 2
// after a cancel, a failure or a refused drive, 0 when no format dialog can be shown.
// Only a volume of our driver or a removable drive is formatted; any other is refused with
// a message.
int FormatDriveWithLabel(HWND owner, int drive, int options, const char* label);

// Waits for the workers of formats that were cancelled while they still waited for their
// drive (each ends, writing nothing, once the host answers). The library does this before
// it is unloaded.
void FinishAbandonedFormats();
