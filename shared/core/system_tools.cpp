/*
 * Turns a tool's Windows name into a program with arguments and starts it. The user's registry
 * value is asked first and, when it can be read, settles the answer alone; otherwise the built-in
 * table is searched. The result goes to the process launcher unless its program is empty, which
 * means there is nothing to start.
 */
#include "shared/core/system_tools.h"

#include "platform/registry/registry.h"
#include "platform/win32/win32.h"

#include <cstring>
#include <strings.h>

namespace hv::shared {
namespace {
struct DefaultTool {
    const char* name;
    const char* program;
};
// Common desktop tools nearest to each; a tool without a counterpart has no program.
constexpr DefaultTool kDefaults[] = {
    {"devmgmt.msc", "lshw-gtk"},      {"dfrg.msc", ""},
    {"diskmgmt.msc", "gnome-disks"},  {"fsmgmt.msc", ""},
    {"msinfo32.exe", "hardinfo"},     {"winmsd.exe", "gnome-system-monitor"},
};

bool ReadOverride(const std::string& name, SystemToolCommand* command) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Pellory\\Halvorn\\1.0\\SystemTools", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return false;
    DWORD type = 0, size = 0;
    bool found = false;
    // The first query only measures: a value of another type or above 4096 bytes counts as no
    // override, and the table decides.
    if (RegQueryValueEx(key, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_MULTI_SZ &&
        size <= 4096) {
        // The two extra zero bytes end the string walk below even when the stored data lacks its
        // terminators.
        std::vector<char> data(size + 2, 0);
        if (RegQueryValueEx(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) ==
            ERROR_SUCCESS) {
            // Set before the strings are parsed, so an empty value still counts as an override and
            // hides the table's default.
            found = true;
            *command = {};
            std::vector<std::string> parts;
            for (const char* p = data.data(); *p; p += strlen(p) + 1) parts.emplace_back(p);
            if (!parts.empty()) {
                command->program = parts[0];
                command->args.assign(parts.begin() + 1, parts.end());
            }
        }
    }
    RegCloseKey(key);
    return found;
}
} // namespace

SystemToolCommand SystemToolFor(const std::string& name) {
    SystemToolCommand command;
    if (ReadOverride(name, &command)) return command;
    for (const DefaultTool& d : kDefaults)
        if (strcasecmp(d.name, name.c_str()) == 0) command.program = d.program;
    return command;
}

bool StartSystemTool(const std::string& name) {
    const SystemToolCommand command = SystemToolFor(name);
    if (command.program.empty()) return false;
    win32::ProcessRequest request;
    request.program = command.program;
    request.args = command.args;
    return win32::StartProcess(request).error == ERROR_SUCCESS;
}

bool StartSystemInformation() { return StartSystemTool("msinfo32.exe") || StartSystemTool("winmsd.exe"); }

} // namespace hv::shared
