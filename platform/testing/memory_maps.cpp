#include "platform/testing/memory_maps.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace hv::testing {

MappingFacts MappingOf(const void* p) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<uintptr_t>(p);
    MappingFacts facts;
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> from >> dash >> to && dash == '-') {
            if (inside) break; // the holding mapping's lines are over
            inside = at >= from && at < to;
            if (inside) {
                facts.mapped = true;
                facts.start = from;
                facts.length = to - from;
            }
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) {
            facts.locked = (line + " ").find(" lo ") != std::string::npos;
            break;
        }
    }
    return facts;
}

} // namespace hv::testing
