// A zeroed buffer for secrets of the volume routines (header copies, derived keys,
// password records): locked against paging where the system allows, wiped when freed.
#pragma once

#include "volume/secure_wipe.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

class LockedBuffer {
public:
    // A mapping of its own, not a heap block: unlocking a heap block's pages would unlock
    // whatever else shares them (munlock does not count), and in a process that locked all
    // its memory those pages would stay unlocked for the next heap block, secret or not.
    explicit LockedBuffer(size_t size) : m_size(size), m_mapped(MappingSize(size)) {
        void* p = mmap(nullptr, m_mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            m_mapped = 0;
            return;
        }
        m_data = static_cast<uint8_t*>(p); // zeroed by the system
        m_locked = mlock(m_data, m_mapped) == 0;
#ifdef MADV_DONTDUMP
        (void)madvise(m_data, m_mapped, MADV_DONTDUMP);
#endif
    }
    ~LockedBuffer() {
        if (!m_data) return;
        hv::SecureWipe(m_data, m_size);
        munmap(m_data, m_mapped); // the pages go back whole, locked or not
    }
    LockedBuffer(const LockedBuffer&) = delete;
    LockedBuffer& operator=(const LockedBuffer&) = delete;

    explicit operator bool() const { return m_data != nullptr; }
    uint8_t* data() { return m_data; }
    size_t size() const { return m_size; }
    bool locked() const { return m_locked; }
    template <class T> T* as() { return reinterpret_cast<T*>(m_data); }

private:
    static size_t MappingSize(size_t size) {
        const long page = sysconf(_SC_PAGESIZE);
        const size_t unit = page > 0 ? static_cast<size_t>(page) : 4096;
        return ((size ? size : 1) + unit - 1) / unit * unit;
    }

    size_t m_size;
    size_t m_mapped;
    uint8_t* m_data = nullptr;
    bool m_locked = false;
};
