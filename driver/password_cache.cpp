// The password cache: up to four passwords per user, from a successful mount that asked
// for caching until a wipe or the driver's unload. It lives in non-paged (locked) pool and
// is wiped on every wipe and at unload. Every header decryption of the driver goes through
// DecryptHeaderWithCache.
#include "driver/driver.h"
#include "volume/header.h"

namespace {

constexpr int kSlots = 4;
constexpr int kUsers = 32; // users with a cache at once; more users are not cached

struct PasswordCache {
    int32_t inUse;
    uint32_t owner;
    char slots[kSlots][MARROWIN_MAX_PASSWORD + 1];
    int32_t lengths[kSlots]; // 0 marks an empty slot
    int32_t nextSlot;        // where the next new password goes
    int32_t cacheEmpty;      // 1 until a password is stored, and after a wipe
};

struct PasswordCaches {
    PasswordCache users[kUsers];
};

PasswordCaches* g_Caches = nullptr;

// The single 32-bit words that the status request reads without the control mutex.
int32_t LoadWord(const int32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void StoreWord(int32_t* p, int32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

PasswordCache* FindCache(uint32_t owner) {
    if (!g_Caches) return nullptr;
    for (PasswordCache& c : g_Caches->users)
        if (LoadWord(&c.inUse) && c.owner == owner) return &c;
    return nullptr;
}

PasswordCache* FindOrAddCache(uint32_t owner) {
    if (PasswordCache* c = FindCache(owner)) return c;
    if (!g_Caches) return nullptr;
    for (PasswordCache& c : g_Caches->users) {
        if (LoadWord(&c.inUse)) continue;
        explicit_bzero(&c, sizeof c);
        c.owner = owner;
        c.cacheEmpty = 1;
        StoreWord(&c.inUse, 1);
        return &c;
    }
    return nullptr;
}

void Wipe(PasswordCache* c) {
    StoreWord(&c->cacheEmpty, 1);
    c->nextSlot = 0;
    explicit_bzero(c->slots, sizeof c->slots);
    explicit_bzero(c->lengths, sizeof c->lengths);
}

// The header reader takes a zero-terminated password; a copy in locked pool holds it.
int ReadWithPassword(const uint8_t* normalHeader, const uint8_t* hiddenHeader, const char* password, int length,
                     KeyData** keyData) {
    auto* copy = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, MARROWIN_MAX_PASSWORD + 1, MARROWIN_POOL_TAG));
    if (!copy) return MOUNT_RESULT_OUT_OF_MEMORY;
    memcpy(copy, password, static_cast<size_t>(length));
    copy[length] = 0;
    const int result = ReadVolumeHeader(normalHeader, hiddenHeader, copy, keyData);
    explicit_bzero(copy, MARROWIN_MAX_PASSWORD + 1);
    ExFreePoolWithTag(copy, MARROWIN_POOL_TAG);
    return result;
}

} // namespace

NTSTATUS InitializePasswordCache() {
    if (g_Caches) return STATUS_SUCCESS;
    g_Caches = static_cast<PasswordCaches*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PasswordCaches), MARROWIN_POOL_TAG));
    if (!g_Caches) return STATUS_INSUFFICIENT_RESOURCES;
    explicit_bzero(g_Caches, sizeof *g_Caches);
    return STATUS_SUCCESS;
}

void ReleasePasswordCache() {
    if (!g_Caches) return;
    explicit_bzero(g_Caches, sizeof *g_Caches);
    ExFreePoolWithTag(g_Caches, MARROWIN_POOL_TAG);
    g_Caches = nullptr;
}

int DecryptHeaderWithCache(uint32_t owner, int cache, const uint8_t* normalHeader, const uint8_t* hiddenHeader,
                           const char* password, int passwordLength, KeyData** keyData) {
    // The cache never holds more than 64 bytes; a longer password is cut as the field is.
    if (passwordLength < 0) passwordLength = 0;
    if (passwordLength > MARROWIN_MAX_PASSWORD) passwordLength = MARROWIN_MAX_PASSWORD;

    if (passwordLength > 0) {
        const int result = ReadWithPassword(normalHeader, hiddenHeader, password, passwordLength, keyData);
        if (cache == 1 && result == MOUNT_RESULT_SUCCESS) {
            if (PasswordCache* c = FindOrAddCache(owner)) {
                bool cached = false;
                for (int i = 0; i < kSlots && !cached; ++i)
                    cached = c->lengths[i] == passwordLength && memcmp(c->slots[i], password, passwordLength) == 0;
                if (!cached) {
                    const int slot = c->nextSlot;
                    explicit_bzero(c->slots[slot], sizeof c->slots[slot]);
                    memcpy(c->slots[slot], password, static_cast<size_t>(passwordLength));
                    c->slots[slot][passwordLength] = 0;
                    c->lengths[slot] = passwordLength;
                    c->nextSlot = (slot + 1) % kSlots;
                    StoreWord(&c->cacheEmpty, 0);
                }
            }
        }
        return result;
    }

    PasswordCache* c = FindCache(owner);
    if (!c || LoadWord(&c->cacheEmpty)) return MOUNT_RESULT_WRONG_PASSWORD;
    for (int i = 0; i < kSlots; ++i) {
        if (c->lengths[i] == 0) continue;
        const int result = ReadWithPassword(normalHeader, hiddenHeader, c->slots[i], c->lengths[i], keyData);
        if (result != MOUNT_RESULT_WRONG_PASSWORD) return result;
    }
    return MOUNT_RESULT_WRONG_PASSWORD;
}

void WipePasswordCache(uint32_t owner) {
    if (!g_Caches) return;
    for (PasswordCache& c : g_Caches->users) {
        if (!LoadWord(&c.inUse) || (owner != 0 && c.owner != owner)) continue;
        Wipe(&c);
    }
}

bool PasswordCacheEmptyFor(uint32_t owner) {
    const PasswordCache* c = FindCache(owner);
    return !c || LoadWord(&c->cacheEmpty) != 0;
}
