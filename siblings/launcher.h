// The launcher of the desktop entries (hv-launch) as a function: one export of one library
// of the program's folder, run with the files the desktop handed over. The program is this
// and its application object; the function serves whoever runs the export in-process.
#pragma once

#include <string>
#include <vector>

namespace hv::siblings {

// `args` are the command line after the program's name: "--selection" when the files are a
// file manager's selection (its action), the export's name, then the files. The shredder
// wizard takes files only as a selection: other files (a file type's program started by a
// double-click) are refused in a box, and nothing is started.
// Loads the library that holds the export from the program's own folder (saying so in a box
// when it cannot), publishes the files as the desktop's selection while the export runs,
// runs it and unloads the library. The program's exit code: 0 when the export answered 1,
// 1 otherwise (a refusal too), 2 for an export the launcher does not know (the usage is
// printed). Needs the application object.
int RunDesktopExport(const std::vector<std::string>& args);

} // namespace hv::siblings
