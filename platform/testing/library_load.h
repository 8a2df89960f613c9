// Built shared libraries under test: loading one as a program start would, in a child
// process of its own, what it exports, and what its loading leaves behind.
#pragma once

#include <set>
#include <string>

namespace hv::testing {

// A file any user may write, for a child's standard error.
std::string ChildLogFile();
// Loads the library (dlopen, RTLD_NOW) in a child process and gives the child's exit status
// (0 loaded, 3 when dlopen failed, else what the library's start ended it with) and what
// it wrote to standard error (into `log`, a fresh ChildLogFile when empty).
int LoadLibraryInChild(const std::string& path, std::string* errors, std::string log = "");
// The names the library defines in its dynamic symbol table (nm -D --defined-only), without
// the linker's own section markers; {"error: ..."} when nm fails.
std::set<std::string> ExportedNames(const std::string& library);
// Names "$HOME/Papers" as the documents folder in $XDG_CONFIG_HOME/user-dirs.dirs and makes
// the folder; gives its path.
std::string UsePapersAsDocuments();
// The text of a string value named `name` (any key) in a registry hive file, read with
// sqlite3 ("error: ..." when that fails). Close the hives of this process first.
std::string HiveFileValueText(const std::string& hive_file, const std::string& name);

} // namespace hv::testing
