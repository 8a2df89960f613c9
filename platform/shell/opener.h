// The one document opener: starts the desktop's program for a file or folder, as a
// double-click in the file manager would. Everything that opens a document or a folder for
// the user goes through here, so tests see it at one seam.
#pragma once

#include "platform/win32/win32.h"

#include <functional>
#include <string>

namespace hv::shell {

// The last error of OpenDocument for a folder where the desktop names no program for folders
// (no file manager is installed): ERROR_NO_ASSOCIATION.
constexpr DWORD ERROR_NO_FOLDER_PROGRAM = 1155;

// Starts the desktop's opener (xdg-open) for `path`, with an argument vector and no shell,
// and does not wait for it. false with the last error set when it cannot be started
// (ERROR_FILE_NOT_FOUND: no opener on this machine) or, for a folder, when the desktop names
// no program for folders (ERROR_NO_FOLDER_PROGRAM; asked of xdg-mime where it is installed).
bool OpenDocument(const std::string& path);

using DocumentOpener = std::function<bool(const std::string& path)>;
// Tests replace the opener to see what would be opened; an empty function restores the
// real one. Returns the previous opener.
DocumentOpener SetDocumentOpener(DocumentOpener opener);

} // namespace hv::shell
