// What /proc/self/smaps says of the mapping holding an address (test code only).
#pragma once

#include <cstddef>

namespace hv::testing {

struct MappingFacts {
    bool mapped = false;  // some mapping holds the address
    bool locked = false;  // its VmFlags carry "lo"
    size_t start = 0;     // where that mapping begins and how long it is
    size_t length = 0;
};

MappingFacts MappingOf(const void* p);

} // namespace hv::testing
