// Changing a volume's password: the user-mode procedure around the header routines (device
// names, the busy cursor, the warnings about file times).
#pragma once

#include "platform/win32/win32.h"

// Re-encrypts the header that oldPassword opens under newPassword (newPrfId 0 keeps the
// PRF). The new header is verified on disk before the old one is let go; on any failure
// the old header is put back. 0 or a volume result code.
int ChangeVolumePassword(const char* volumePath, const char* oldPassword, const char* newPassword,
                         int newPrfId, HWND parentWindow);

// Proves that `password` opens the volume's header (normal or hidden) without writing
// anything: the container is opened for reading only, so read-only media, files without
// write permission and the file's times are fine. 0 or a volume result code.
int VerifyVolumePassword(const char* volumePath, const char* password);
