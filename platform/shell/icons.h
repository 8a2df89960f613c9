// The shell's small icons by index in one process-wide image list (the system image list):
// folders, open folders, files by MIME type (from the name, the content is not read),
// drives by type (crossed when they do not answer), and the desktop's places. User-interface thread only.
#pragma once

#include "platform/shell/namespace.h"
#include "platform/ui/imagelist.h"

#include <string>

#define SHGFI_SMALLICON 0x000000001
#define SHGFI_OPENICON 0x000000002

namespace hv::shell {

// The list every index below points into (16 x 16).
CImageList& SystemImageList();
// The icon of an absolute list; SHGFI_OPENICON asks for a folder's open form. -1 for a
// list that names nothing.
int SmallIconIndex(LPCITEMIDLIST list, UINT flags);
// The icon of a file-system path (a folder, a drive root or a file).
int SmallIconIndexOfPath(const std::string& path, UINT flags);
// The icon of a drive by its type; a drive whose file system does not answer (within
// hv::files::DriveAnswerBound) gets its type's picture greyed and crossed. -1 for no drive.
int DriveIconIndex(char letter);

} // namespace hv::shell
