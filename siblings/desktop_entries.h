// The suite's desktop entries: one per tool a user starts from the desktop's menus, and the
// suite's disk files (a MIME type whose default opens the mount dialog for the file); and
// the file managers' action "Shred" on a selection. Each starts a program of the program
// folder: the main program, a sibling program, or the launcher `hv-launch` with the export
// it runs. Shredding takes files only from the action, never as a file type's program, so
// no double-click reaches it.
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
// The file managers' action that shreds a selection.
hv::shell::FileManagerAction SuiteShredAction(const std::string& program_folder);

// Writes every entry whose program is in the folder, the MIME type, the shred action, and rebuilds the
// user's caches; `report` gets a line per step that could not be done. ERROR_SUCCESS when
// every entry and the MIME type were written (a missing cache tool is only reported).
DWORD InstallSuiteDesktopEntries(const std::string& program_folder, std::vector<std::string>* report);
// Removes exactly what the install writes (entries and the action by name, the MIME package).
DWORD RemoveSuiteDesktopEntries(std::vector<std::string>* report);

} // namespace hv::siblings
