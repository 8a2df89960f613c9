// The program's parsed command line: options (an argument longer than one character that
// starts with a dash not followed by a digit) with the values that follow them.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

class CommandLineOptions {
public:
    // Builds the map from the process's arguments (argv[0] is the program); returns the
    // number of options in it.
    int Parse(int argc, const char* const* argv);
    bool Has(const std::string& name) const;
    // The values of an option (empty when it has none or is missing).
    const std::vector<std::string>& Values(const std::string& name) const;
    int Count() const { return static_cast<int>(options_.size()); }

private:
    static bool IsOption(const std::string& arg);
    // In the order the options were first seen.
    std::vector<std::pair<std::string, std::vector<std::string>>> options_;
};
