// A test allocator for the legacy core's secrets: it records every block handed out and
// checks, as each is released, that it was overwritten with 0xFF and then with zeros.
#pragma once

#include "legacy/secret_memory.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace legacy_test {

struct SecretWatch {
    struct Block {
        size_t size = 0;
        std::vector<uint8_t> passes; // values of the wipe passes seen, in order
        bool passesFilled = true;    // every pass covered the whole block
    };
    std::mutex lock;
    std::map<const void*, Block> live;
    std::vector<Block> released; // in release order
    const LegacySecretHooks* previous = nullptr;

    static SecretWatch*& Current() {
        static SecretWatch* current = nullptr;
        return current;
    }
    static void* Allocate(size_t size) {
        void* p = std::calloc(1, size);
        std::lock_guard<std::mutex> g(Current()->lock);
        Current()->live[p].size = size;
        return p;
    }
    static void Wiped(const void* p, size_t size, uint8_t value) {
        std::lock_guard<std::mutex> g(Current()->lock);
        Block& b = Current()->live[p];
        b.passes.push_back(value);
        const auto* bytes = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < size; ++i)
            if (bytes[i] != value) b.passesFilled = false;
    }
    static void Release(void* p, size_t size) {
        {
            std::lock_guard<std::mutex> g(Current()->lock);
            Block b = Current()->live[p];
            b.size = size;
            Current()->live.erase(p);
            Current()->released.push_back(b);
        }
        std::free(p);
    }
    SecretWatch() {
        static const LegacySecretHooks hooks = {Allocate, Release, Wiped};
        Current() = this;
        previous = legacySetSecretHooks(&hooks);
    }
    ~SecretWatch() {
        legacySetSecretHooks(previous);
        Current() = nullptr;
    }
    // Released blocks of this size, and whether each was wiped 0xFF then 0 over its length.
    int ReleasedWiped(size_t size, int* notWiped) {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        *notWiped = 0;
        for (const Block& b : released) {
            if (b.size != size) continue;
            ++n;
            if (b.passes != std::vector<uint8_t>{0xFF, 0} || !b.passesFilled) ++*notWiped;
        }
        return n;
    }
    size_t Live() {
        std::lock_guard<std::mutex> g(lock);
        return live.size();
    }
};

} // namespace legacy_test
