// Changing a volume's password: the user-mode procedure around the header routines (device
// names, the busy cursor, the warnings about file times).
#pragma once

#include "platform/win32/win32.h"

// Re-encrypts the header that oldPassword opens under newPassword (newPrfId 0 keeps the
// PRF). The new header is verified on disk before the old one is let go; on any failure
// the old header is put back. 0 or a volume result code.
int ChangeVolumePassword(const char* volumePath, const char* oldPassword, const char* newPassword,
                         int newPrfId, HWND parentWindow);
