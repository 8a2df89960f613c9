// hv-desktop-entries: puts the suite's tools into the current user's desktop (menu
// entries, the disk files' type and default program, the file managers' action "Shred")
// for the programs beside it, or takes them out again. Only the user's own folders ($XDG_DATA_HOME) are written.
//   hv-desktop-entries install | remove
#include "platform/win32/win32.h"
#include "siblings/desktop_entries.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2 || (std::strcmp(argv[1], "install") != 0 && std::strcmp(argv[1], "remove") != 0)) {
        std::fprintf(stderr, "usage: hv-desktop-entries install | remove\n");
        return 2;
    }
    std::vector<std::string> report;
    const bool install = std::strcmp(argv[1], "install") == 0;
    const DWORD result = install ? hv::siblings::InstallSuiteDesktopEntries(win32::ProgramFolder(), &report)
                                 : hv::siblings::RemoveSuiteDesktopEntries(&report);
    for (const std::string& line : report)
        std::fprintf(stderr, "hv-desktop-entries: %s\n", line.c_str());
    if (result == ERROR_SUCCESS)
        std::fprintf(stderr, "hv-desktop-entries: %s %s\n", install ? "entries written to" : "entries removed from",
                     hv::shell::UserApplicationsFolder().c_str());
    return result == ERROR_SUCCESS ? 0 : 1;
}
