// A zeroed buffer for secrets of the volume routines (header copies, derived keys,
// password records): locked against paging where the system allows, wiped when freed.
#pragma once

#include "platform/win32/locked_pages.h"
#include "volume/secure_wipe.h"

#include <cstddef>
#include <cstdint>

class LockedBuffer {
public:
    // Pages of its own (see locked_pages.h), not a heap block.
    explicit LockedBuffer(size_t size)
        : m_size(size), m_data(static_cast<uint8_t*>(hv::win32::AllocateLockedPages(size, &m_locked))) {}
    ~LockedBuffer() {
        if (!m_data) return;
        hv::SecureWipe(m_data, m_size);
        hv::win32::FreeLockedPages(m_data, m_size);
    }
    LockedBuffer(const LockedBuffer&) = delete;
    LockedBuffer& operator=(const LockedBuffer&) = delete;

    explicit operator bool() const { return m_data != nullptr; }
    uint8_t* data() { return m_data; }
    size_t size() const { return m_size; }
    bool locked() const { return m_locked; }
    template <class T> T* as() { return reinterpret_cast<T*>(m_data); }

private:
    size_t m_size;
    bool m_locked = false;
    uint8_t* m_data;
};
