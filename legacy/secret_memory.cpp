#include "legacy/secret_memory.h"

#include "platform/win32/locked_pages.h"
#include "volume/secure_wipe.h"

#include <atomic>

namespace {

std::atomic<const LegacySecretHooks*> g_hooks{nullptr};

} // namespace

void* legacySecretAlloc(size_t size) {
    const LegacySecretHooks* hooks = g_hooks.load();
    // Pages of their own, locked where the limits allow (refused locking leaves the block
    // usable; it is wiped all the same).
    void* block = hooks ? hooks->allocate(size) : hv::win32::AllocateLockedPages(size);
    if (!block) return nullptr;
    hv::SecureFill(block, 0, size);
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
    hv::win32::FreeLockedPages(block, size);
}

const LegacySecretHooks* legacySetSecretHooks(const LegacySecretHooks* hooks) {
    return g_hooks.exchange(hooks);
}
