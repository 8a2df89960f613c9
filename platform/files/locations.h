// Where the suite keeps its state, and the fence around destructive operations.
// One environment variable, HV_ROOT, moves every location under a test root; while it is
// set, nothing outside that root may be deleted, truncated, overwritten or formatted.
#pragma once

#include "platform/win32/win32.h"

#include <string>

namespace hv::locations {

// The value of HV_ROOT (canonical), or "" when it is not set.
std::string SandboxRoot();
inline bool Sandboxed() {
    return !SandboxRoot().empty();
}

// Per-user configuration: ${XDG_CONFIG_HOME:-~/.config}/halvorn, or $HV_ROOT/config.
std::string UserConfigDir();
// Machine state (machine hive, driver files, service records): /var/lib/halvorn, or
// $HV_ROOT/machine. Root-owned outside tests.
std::string MachineDir();
// The suite's machine-level library folder (what the system directory is to a library
// that installs itself): MachineDir()/lib.
std::string MachineLibraryDir();
// Run-time sockets and the kernel host's state: /run/halvorn, or $HV_ROOT/run.
std::string RunDir();
// Folder under which mounted drives appear, one directory per letter.
std::string DrivesDir();

// The user's own temporary folder: ${XDG_CACHE_HOME:-~/.cache}/halvorn/Temp, made (with
// its missing parents) when absent and kept 0700. "" when it cannot be made, or when what
// stands there is not a real folder of this user (a link, another user's folder): the
// temporary files of the suite are never looked for in a folder that is not its own, nor
// in a shared one such as $TMPDIR or /tmp.
std::string UserTempDir();

// Creates a folder and every missing parent; true when it exists afterwards.
bool EnsureDirectory(const std::string& path, unsigned mode = 0755);

// ERROR_SUCCESS when a destructive operation may touch `path`, else ERROR_ACCESS_DENIED.
// While sandboxed, the path must lie inside the sandbox root or an extra root added below;
// its folder is resolved (links), its last name is taken as the entry itself, and a path
// with a ".." component is refused.
DWORD CheckDestructiveTarget(const std::string& path);
// Adds a folder in which destructive operations are allowed while sandboxed (tests that
// need, say, a loop device node). Ignored when not sandboxed.
void AllowDestructiveRoot(const std::string& path);

} // namespace hv::locations
