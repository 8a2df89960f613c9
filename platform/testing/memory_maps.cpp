#include "platform/testing/memory_maps.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace hv::testing {

MappingFacts MappingOf(const void* p) {
    const auto at = reinterpret_cast<uintptr_t>(p);
    MappingFacts facts;
    // Whether the page is mapped at all is asked first, without touching the heap: the checks
    // that a freed block is gone run right after the free, and a heap that grows meanwhile
    // (the reading of smaps below, under AddressSanitizer its allocator's own mappings) may
    // be given the very addresses just handed back.
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    unsigned char resident = 0;
    if (mincore(reinterpret_cast<void*>(at & ~(page - 1)), 1, &resident) != 0 && errno == ENOMEM) return facts;
    std::ifstream smaps("/proc/self/smaps");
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
