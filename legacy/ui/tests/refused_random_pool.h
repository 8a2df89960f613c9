// Test support of the legacy wizards: while a RefusedRandomPool lives, the legacy random pool
// does not open. Its carrier needs the mouse hook, and this installer refuses it as a system
// that denies the hook does; the pool's own failure path does the rest.
#pragma once

#include "legacy/random_pool.h"
#include "volume/random_pool.h"

#include <atomic>

namespace legacy_testing {

class RefusedRandomPool : public PoolHookInstaller {
public:
    RefusedRandomPool() : previous_(SetPoolHookInstaller(this)) {}
    ~RefusedRandomPool() override { SetPoolHookInstaller(previous_); }
    RefusedRandomPool(const RefusedRandomPool&) = delete;
    RefusedRandomPool& operator=(const RefusedRandomPool&) = delete;

    bool InstallKeyboardHook(RandomPool&) override { return true; }
    bool InstallMouseHook(RandomPool&) override {
        ++refused;
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    void RemoveHooks(RandomPool&) override {}

    // How often an open asked for the hook (and so failed).
    std::atomic<int> refused{0};

private:
    PoolHookInstaller* previous_;
};

} // namespace legacy_testing
