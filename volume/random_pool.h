// The random pool: 256 bytes stirred with the SHA-1 compression function after every byte
// that enters it, fed by input events, a background poll of system values every 250 ms and
// a slow poll of network, disk and kernel random sources. Every random value of a volume
// (key area, salt, the fill of a new volume) comes from here.
#pragma once

#include "platform/win32/win32.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

// Somewhere gathered entropy goes. A pool is one; another pool (or anything that mixes
// bytes in) can take the input hooks and the poll thread of a RandomPool for itself.
class EntropySink {
public:
    virtual ~EntropySink() = default;
    virtual void LockEntropy() = 0;
    virtual void UnlockEntropy() = 0;
    // Called with the sink's lock held.
    virtual void AddBytesToPool(const void* bytes, size_t length) = 0;
    virtual void AddWordToPool(uint32_t word) = 0;
};

class RandomPool;

// Installs the mouse and keyboard hooks of a pool on the application's input. The volume
// core has no user interface of its own; a UI library registers an installer (the Qt one
// does so when it is linked in). Without one the pool relies on its polls.
class PoolHookInstaller {
public:
    virtual ~PoolHookInstaller() = default;
    // false when the hook could not be installed (last error set), after the installer has
    // shown the user the system's text for that error (the pool has no user interface). An
    // application without input installs nothing and answers true, like a thread without
    // windows.
    virtual bool InstallKeyboardHook(RandomPool& pool) = 0;
    virtual bool InstallMouseHook(RandomPool& pool) = 0;
    // Removes both hooks; after it returns no hook of this pool runs any more.
    virtual void RemoveHooks(RandomPool& pool) = 0;
};
// Process-wide; returns the previous installer. nullptr removes it.
PoolHookInstaller* SetPoolHookInstaller(PoolHookInstaller* installer);

class RandomPool : public EntropySink {
public:
    static constexpr size_t kPoolSize = 256;
    // The last stirring step writes 20 bytes from offset 240.
    static constexpr size_t kPoolAllocation = 260;
    static constexpr DWORD kPollIntervalMs = 250;
    static constexpr size_t kMouseRecordSize = 20;

    RandomPool();
    ~RandomPool() override;
    RandomPool(const RandomPool&) = delete;
    RandomPool& operator=(const RandomPool&) = delete;

    // 0 when the pool runs (also when it already did), 1 when it cannot start.
    int StartRandomPool();
    // Stops the poll thread, removes the hooks and wipes the pool; nothing when stopped.
    void StopRandomPool();
    bool IsRunning() const;

    // Fills min(length, 256) bytes. false (last error ERROR_NOT_READY, nothing written)
    // when the pool is not running: a caller must never go on with bytes it did not get.
    [[nodiscard]] bool GetRandomBytes(void* out, size_t length, bool forceSlowPoll);

    // Where the hooks and the poll thread put what they gather; nullptr means this pool.
    void SetEntropyTarget(EntropySink* target);

    // EntropySink: the pool's own lock serialises hooks, poll thread and readers.
    void LockEntropy() override { m_lock.lock(); }
    void UnlockEntropy() override { m_lock.unlock(); }
    void AddBytesToPool(const void* bytes, size_t length) override;
    void AddWordToPool(uint32_t word) override;

    // Stirs the whole pool (lock held).
    void MixRandomPool();
    // Gathers the quick system values into `into` (its lock held).
    void FastPollEntropy(EntropySink& into);
    // Gathers the slow sources (network and disk statistics, process status, 100 blocks of
    // kernel randomness) into `into` (its lock held).
    void SlowPollEntropy(EntropySink& into);

    // Input hooks, called by the installed hooks for each event. A negative code is passed
    // on; both answer 0 and never consume the event.
    // record: point x, point y, window, hit-test code, extra information (5 x 32 bits).
    int PoolMouseHook(int code, const uint8_t record[kMouseRecordSize]);
    // keyFlags as a key message carries them: repeat count in the low word, scan code in
    // bits 16 to 23, the context (ALT) bit 29, the transition (release) bit 31.
    int PoolKeyboardHook(int code, uint32_t keyFlags);

    // Diagnostics for tests.
    size_t WritePosition() const;
    size_t ReadPosition() const;
    bool PollThreadRunning() const;

private:
    void PoolPollThread();
    EntropySink& Target() { return m_target ? *m_target : *this; }
    void ReleaseResources();

    mutable std::recursive_mutex m_lock;
    bool m_started = false;
    uint8_t* m_pool = nullptr;
    bool m_poolLocked = false;
    size_t m_writePos = 0;
    size_t m_readPos = 0;

    std::thread m_pollThread;
    std::mutex m_stopLock;
    std::condition_variable m_stopWake;
    bool m_stopRequested = false;

    PoolHookInstaller* m_hooks = nullptr;
    EntropySink* m_target = nullptr;
    bool m_haveKernelRandom = false;
    bool m_slowPollDone = false;
    bool m_startupInfoAdded = false;

    DWORD m_mouseTick = 0;
    uint32_t m_mouseDigests[2] = {0, 0};
    DWORD m_keyTick = 0;
    int m_keyScans[2] = {-1, -1};
};

// The process-wide pool that the volume core uses.
RandomPool& ProcessRandomPool();

int StartRandomPool();
void StopRandomPool();
// min(length, 256) bytes from the process pool; FALSE when it is not running.
[[nodiscard]] BOOL GetRandomBytes(unsigned char* out, int length, BOOL forceSlowPoll);
