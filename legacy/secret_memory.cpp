#include "legacy/secret_memory.h"

#include "volume/secure_wipe.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<const LegacySecretHooks*> g_hooks{nullptr};

} // namespace

void* legacySecretAlloc(size_t size) {
    const LegacySecretHooks* hooks = g_hooks.load();
    void* block = hooks ? hooks->allocate(size) : std::calloc(1, size);
    if (!block) return nullptr;
    hv::SecureFill(block, 0, size);
    // Refused locking (limits) leaves the block usable; it is wiped all the same.
    if (!hooks) mlock(block, size);
    return block;
}

void legacySecretFree(void* block, size_t size) {
    if (!block) return;
    const LegacySecretHooks* hooks = g_hooks.load();
    hv::SecureFill(block, 0xFF, size);
    if (hooks && hooks->wiped) hooks->wiped(block, size, 0xFF);
    hv::SecureFill(block, 0, size);
    if (hooks && hooks->wiped) hooks->wiped(block, size, 0);
    if (hooks) {
        hooks->release(block, size);
        return;
    }
    munlock(block, size);
    std::free(block);
}

const LegacySecretHooks* legacySetSecretHooks(const LegacySecretHooks* hooks) {
    return g_hooks.exchange(hooks);
}
