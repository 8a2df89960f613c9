#include "platform/testing/fat_check.h"

#include "platform/testing/sandbox.h"

#include <sstream>
#include <vector>

namespace hv::testing {

std::string FatCheckComplaints(const std::string& image) {
    std::string out;
    RunCommand({"fsck.fat", "-n", image}, &out);
    std::istringstream lines(out);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    std::string complaints;
    auto starts = [](const std::string& s, const std::string& with) { return s.rfind(with, 0) == 0; };
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string& line = all[i];
        if (line.empty() || starts(line, "fsck.fat ") || starts(line, image + ":") ||
            line == "Leaving filesystem unchanged." || line == "FATs differ but appear to be intact." ||
            line == "  Using first FAT." || starts(line, "Reclaimed ") ||
            starts(line, "Free cluster summary uninitialized") || line == "  Auto-correcting.")
            continue;
        // The first parts of a long name that spans two writes, standing for a moment
        // without their entry (a file not yet there, or already gone).
        if (starts(line, "Orphaned long file name part") && i + 1 < all.size() && all[i + 1] == "  Auto-deleting.") {
            ++i;
            continue;
        }
        // "/PATH", "  File size is N bytes, cluster chain length is > M bytes.", "  Truncating file to N bytes."
        if (starts(line, "/") && i + 2 < all.size() && all[i + 1].find("cluster chain length is >") != std::string::npos &&
            starts(all[i + 2], "  Truncating file to ")) {
            i += 2;
            continue;
        }
        complaints += line + "\n";
    }
    return complaints;
}

} // namespace hv::testing
