// Memory for the legacy core's secrets (key contexts, key setup records, the random pool):
// zeroed when allocated, locked in memory where the system allows, and overwritten with
// 0xFF and then with zeros before it is released.
#pragma once

#include <cstddef>
#include <cstdint>

void* legacySecretAlloc(size_t size);
// Wipes (0xFF, then 0x00) and releases; nothing for a null block.
void legacySecretFree(void* block, size_t size);

// Tests only: an allocator of their own that sees every block and every wipe pass (`wiped`
// is called after each pass with the value written). nullptr restores the default; the
// previous hooks are returned.
struct LegacySecretHooks {
    void* (*allocate)(size_t size);
    void (*release)(void* block, size_t size);
    void (*wiped)(const void* block, size_t size, uint8_t value);
};
const LegacySecretHooks* legacySetSecretHooks(const LegacySecretHooks* hooks);
