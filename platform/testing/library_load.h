// Loading a built shared library as a program start would, in a child process of its own.
#pragma once

#include <string>

namespace hv::testing {

// A file any user may write, for a child's standard error.
std::string ChildLogFile();
// Loads the library (dlopen, RTLD_NOW) in a child process and gives the child's exit status
// (0 loaded, 3 when dlopen failed, else what the library's start ended it with) and what
// it wrote to standard error (into `log`, a fresh ChildLogFile when empty).
int LoadLibraryInChild(const std::string& path, std::string* errors, std::string log = "");

} // namespace hv::testing
