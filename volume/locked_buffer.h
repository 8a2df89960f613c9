// A zeroed heap buffer for secrets of the volume routines (header copies, derived keys,
// password records): locked against paging where the system allows, wiped when freed.
#pragma once

#include "volume/secure_wipe.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

class LockedBuffer {
public:
    explicit LockedBuffer(size_t size)
        : m_size(size), m_data(static_cast<uint8_t*>(std::calloc(1, size ? size : 1))) {
        if (m_data) m_locked = mlock(m_data, m_size) == 0;
    }
    ~LockedBuffer() {
        if (!m_data) return;
        hv::SecureWipe(m_data, m_size);
        if (m_locked) munlock(m_data, m_size);
        std::free(m_data);
    }
    LockedBuffer(const LockedBuffer&) = delete;
    LockedBuffer& operator=(const LockedBuffer&) = delete;

    explicit operator bool() const { return m_data != nullptr; }
    uint8_t* data() { return m_data; }
    size_t size() const { return m_size; }
    template <class T> T* as() { return reinterpret_cast<T*>(m_data); }

private:
    size_t m_size;
    uint8_t* m_data;
    bool m_locked = false;
};
