// The suite's desktop entries: one per tool a user starts from the desktop's menus, the
// file manager's "Open With" and the suite's disk files (a MIME type whose default opens
// the mount dialog for the file). Each starts a program of the program folder: the main
// program, a sibling program, or the launcher `hv-launch` with the export it runs.
#pragma once

#include "platform/shell/desktop_entry.h"

#include <string>
#include <vector>

namespace hv::siblings {

// The MIME type of the suite's disk files.
inline constexpr const char* kDiskMimeType = "application/x-halvorn-disk";

// The entries for the programs in `program_folder` (absolute, no trailing '/').
std::vector<hv::shell::DesktopEntry> SuiteDesktopEntries(const std::string& program_folder);
hv::shell::MimeTypeDefinition SuiteDiskMimeType();

// Writes every entry whose program is in the folder, the MIME type, and rebuilds the
// user's caches; `report` gets a line per step that could not be done. ERROR_SUCCESS when
// every entry and the MIME type were written (a missing cache tool is only reported).
DWORD InstallSuiteDesktopEntries(const std::string& program_folder, std::vector<std::string>* report);
// Removes exactly what the install writes (entries by name, the MIME package).
DWORD RemoveSuiteDesktopEntries(std::vector<std::string>* report);

} // namespace hv::siblings
