// The system tools the libraries start by their Windows names ("devmgmt.msc", "msinfo32.exe"
// ...), mapped to programs of this desktop. The table's defaults can be replaced per user:
// HKEY_CURRENT_USER "Software\Pellory\Halvorn\1.0\SystemTools", a REG_MULTI_SZ value named
// after the tool holding the program and its arguments (an empty value: no program).
#pragma once

#include <string>
#include <vector>

namespace hv::shared {

struct SystemToolCommand {
    std::string program; // "" when the tool has no program here
    std::vector<std::string> args;
};

// The command for a tool's name (compared without case); an unknown name has none.
SystemToolCommand SystemToolFor(const std::string& name);
// Starts the tool through the process launcher; false when it has no program or did not start.
bool StartSystemTool(const std::string& name);
// The System Information tool: "msinfo32.exe", else "winmsd.exe"; false when neither started.
bool StartSystemInformation();

} // namespace hv::shared
