#include "manager/command_line.h"

#include <cctype>

bool CommandLineOptions::IsOption(const std::string& arg) {
    // A dash and a digit is a (negative) value, not an option.
    return arg.size() > 1 && arg[0] == '-' && !std::isdigit(static_cast<unsigned char>(arg[1]));
}

int CommandLineOptions::Parse(int argc, const char* const* argv) {
    options_.clear();
    std::vector<std::string>* last = nullptr; // values of the last option seen, if it is in the map
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] ? argv[i] : "";
        if (!IsOption(arg)) {
            if (last) last->push_back(arg);
            continue;
        }
        std::vector<std::string> values;
        if (i + 1 < argc && argv[i + 1] && !IsOption(argv[i + 1])) values.push_back(argv[++i]);
        last = nullptr;
        for (auto& entry : options_)
            if (entry.first == arg) last = &entry.second; // a repeated option keeps its first entry
        if (!last) {
            options_.emplace_back(arg, std::move(values));
            last = &options_.back().second;
        }
    }
    return Count();
}

bool CommandLineOptions::Has(const std::string& name) const {
    for (const auto& entry : options_)
        if (entry.first == name) return true;
    return false;
}

const std::vector<std::string>& CommandLineOptions::Values(const std::string& name) const {
    static const std::vector<std::string> none;
    for (const auto& entry : options_)
        if (entry.first == name) return entry.second;
    return none;
}
