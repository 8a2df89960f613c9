// What the burning tests share: writing source files, and xorriso, which reads what was
// burnt without any of our code in between.
#pragma once

#include "platform/testing/sandbox.h"

#include <fstream>
#include <string>
#include <vector>

namespace hv::burn::testing {

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// xorriso's output for `args`, carrying on past its errors.
inline std::string Xorriso(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xorriso", "-abort_on", "NEVER"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    hv::testing::RunCommand(argv, &out);
    return out;
}

} // namespace hv::burn::testing
