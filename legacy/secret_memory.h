// Memory for the legacy core's secrets (key contexts, key setup records, the random pool):
// zeroed when allocated, locked in memory where the system allows, and overwritten with
// 0xFF and then with zeros before it is released.
#pragma once

#include <cstddef>
#include <cstdint>

void* legacySecretAlloc(size_t size);
// Wipes (0xFF, then 0x00) and releases; nothing for a null block.
void legacySecretFree(void* block, size_t size);

// The owner of one such block: it is wiped and released when the owner goes, on every path,
// unless it was handed on.
class LegacySecretBlock {
public:
    explicit LegacySecretBlock(size_t size) : m_size(size), m_block(legacySecretAlloc(size)) {}
    ~LegacySecretBlock() { legacySecretFree(m_block, m_size); }
    LegacySecretBlock(const LegacySecretBlock&) = delete;
    LegacySecretBlock& operator=(const LegacySecretBlock&) = delete;

    explicit operator bool() const { return m_block != nullptr; }
    uint8_t* data() { return static_cast<uint8_t*>(m_block); }
    size_t size() const { return m_size; }
    template <class T> T* as() { return static_cast<T*>(m_block); }
    // Hands the block on: whoever takes it frees it (with legacySecretFree and this size).
    void* release() {
        void* block = m_block;
        m_block = nullptr;
        return block;
    }

private:
    size_t m_size;
    void* m_block;
};

// Tests only: an allocator of their own that sees every block and every wipe pass (`wiped`
// is called after each pass with the value written). nullptr restores the default; the
// previous hooks are returned.
struct LegacySecretHooks {
    void* (*allocate)(size_t size);
    void (*release)(void* block, size_t size);
    void (*wiped)(const void* block, size_t size, uint8_t value);
};
const LegacySecretHooks* legacySetSecretHooks(const LegacySecretHooks* hooks);
