// The fixed install location of the kernel host and of driver modules. Nothing is started
// from anywhere else: the location and the file must be owned by root and writable by no
// one else, so that no user can put code there.
#pragma once

#include <string>

namespace hv::kernel {

// <machine folder>/bin: where kernel-host is installed.
std::string HostInstallDir();
// <machine folder>/drivers: where driver modules are installed.
std::string DriverInstallDir();
std::string InstalledHostPath(); // HostInstallDir()/kernel-host

// True when `path` is a regular file inside `folder` (after resolving links) that root owns
// and nobody else may write, in folders up to the machine folder with the same property.
// `why` says what failed.
bool IsTrustedInstalledFile(const std::string& path, const std::string& folder, std::string* why = nullptr);

// Copies `source` into `folder` under `name` (root-owned, mode 0755 for programs, 0644
// otherwise), replacing an older copy atomically. Answers an errno value (0 on success).
int InstallFile(const std::string& source, const std::string& folder, const std::string& name, bool executable);

// The running host's own program, kept open from its start: an install meanwhile replaces
// the file in the install folder (by rename), never the program this process runs, and the
// host starts its helper processes (the FAT server) from that descriptor. Call once at the
// host's start; false when the program could not be opened.
bool KeepHostExecutable();
// The path to start this program again by: "/proc/self/fd/<n>" of the kept descriptor (a
// child sees the same descriptor under that number until its exec), or the program's path
// when none is kept.
std::string HostExecutable();

} // namespace hv::kernel
