#include "components/shell/format_drive.h"

#include "platform/files/drives.h"
#include "platform/ui/ui.h"

#include <cstdio>

int FormatDriveWithLabel(HWND, int drive, int, const char*) {
    if (drive < 0 || drive > 25) return 2;
    hv::files::DriveEntry entry;
    const char letter = static_cast<char>('A' + drive);
    if (!hv::files::FindDrive(letter, &entry)) return 2;
    if (!entry.registered && entry.type != DRIVE_REMOVABLE) {
        char text[160];
        snprintf(text, sizeof text, "Drive %c: is not a secure drive or removable medium and cannot be formatted here.",
                 letter);
        AfxMessageBox(text, MB_OK);
        return 2;
    }
    // The format dialog of this library is not built yet.
    return 0;
}
