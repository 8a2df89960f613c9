// The password cache: up to four passwords per user, from a successful mount that asked
// for caching until a wipe, the driver's unload, or a long time without use. It lives in
// non-paged (locked) pool and is wiped on every wipe and at unload. Every header
// decryption of the driver goes through DecryptHeaderWithCache.
//
// A fixed number of users have a cache at once. A user's place is given back when his
// cache is wiped or has gone unused for g_Limits.cacheIdle; when every place is taken, the
// user who used his cache longest ago gives his up, so a new user can always cache.
#include "driver/driver.h"
#include "volume/header.h"

namespace {

constexpr int kSlots = 4;
constexpr int kUsers = 32;

struct PasswordCache {
    int32_t inUse;
    uint32_t owner;
    char slots[kSlots][MARROWIN_MAX_PASSWORD + 1];
    int32_t lengths[kSlots]; // 0 marks an empty slot
    int32_t nextSlot;        // where the next new password goes
    int32_t cacheEmpty;      // 1 until a password is stored, and after a wipe
    int64_t lastUse;         // system time of the last store or use
};

struct PasswordCaches {
    hv::GuardedArray<PasswordCache, kUsers> users;
};

// The passwords of one user, copied out to be tried without holding the lock.
struct CachedPasswords {
    char slots[kSlots][MARROWIN_MAX_PASSWORD + 1];
    int32_t lengths[kSlots];
};

// Mounts store and read from their workers, wipes come under the control mutex and the
// status request comes with no lock: this one lock orders them all. It is held only to
// copy a few bytes, never across a key derivation.
KSPIN_LOCK g_CacheLock = 0;
PasswordCaches* g_Caches PT_GUARDED_BY(g_CacheLock) = nullptr;

class SCOPED_CAPABILITY CacheLock {
public:
    CacheLock() ACQUIRE(g_CacheLock) { KeAcquireSpinLock(&g_CacheLock, &irql_); }
    ~CacheLock() RELEASE() { KeReleaseSpinLock(&g_CacheLock, irql_); }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

private:
    KIRQL irql_ = 0;
};

int64_t Now() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

void Release(PasswordCache* c) { explicit_bzero(c, sizeof *c); }

bool Idle(const PasswordCache& c, int64_t now) { return now - c.lastUse >= g_Limits.cacheIdle; }

// The owner's cache, or null; a cache gone idle is released on the way.
PasswordCache* FindCache(uint32_t owner, int64_t now) REQUIRES(g_CacheLock) {
    if (!g_Caches) return nullptr;
    for (int i = 0; i < kUsers; ++i) {
        PasswordCache& c = g_Caches->users[i];
        if (!c.inUse || c.owner != owner) continue;
        if (!Idle(c, now)) return &c;
        Release(&c);
        return nullptr;
    }
    return nullptr;
}

PasswordCache* FindOrAddCache(uint32_t owner, int64_t now) REQUIRES(g_CacheLock) {
    if (PasswordCache* c = FindCache(owner, now)) return c;
    if (!g_Caches) return nullptr;
    PasswordCache* free = nullptr;
    PasswordCache* oldest = nullptr;
    for (int i = 0; i < kUsers; ++i) {
        PasswordCache& c = g_Caches->users[i];
        if (c.inUse && Idle(c, now)) Release(&c);
        if (!c.inUse) {
            if (!free) free = &c;
        } else if (!oldest || c.lastUse < oldest->lastUse) {
            oldest = &c;
        }
    }
    PasswordCache* c = free ? free : oldest;
    if (!c) return nullptr;
    Release(c);
    c->inUse = 1;
    c->owner = owner;
    c->cacheEmpty = 1;
    c->lastUse = now;
    return c;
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

void Store(uint32_t owner, const char* password, int length) {
    CacheLock lock;
    const int64_t now = Now();
    PasswordCache* c = FindOrAddCache(owner, now);
    if (!c) return;
    c->lastUse = now;
    for (int i = 0; i < kSlots; ++i)
        if (c->lengths[i] == length && memcmp(c->slots[i], password, static_cast<size_t>(length)) == 0) return;
    const int slot = c->nextSlot % kSlots;
    // Every byte of the slot is written: no part of the password it held before stays.
    for (int i = 0; i <= MARROWIN_MAX_PASSWORD; ++i) c->slots[slot][i] = i < length ? password[i] : 0;
    c->lengths[slot] = length;
    c->nextSlot = (slot + 1) % kSlots;
    c->cacheEmpty = 0;
}

// Copies the owner's passwords out; false when he has none.
bool CopyCached(uint32_t owner, CachedPasswords* out) {
    CacheLock lock;
    const int64_t now = Now();
    PasswordCache* c = FindCache(owner, now);
    if (!c || c->cacheEmpty) return false;
    c->lastUse = now;
    memcpy(out->slots, c->slots, sizeof out->slots);
    memcpy(out->lengths, c->lengths, sizeof out->lengths);
    return true;
}

} // namespace

NTSTATUS InitializePasswordCache() {
    if (g_Caches) return STATUS_SUCCESS;
    auto* caches = static_cast<PasswordCaches*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PasswordCaches), MARROWIN_POOL_TAG));
    if (!caches) return STATUS_INSUFFICIENT_RESOURCES;
    explicit_bzero(caches, sizeof *caches);
    CacheLock lock;
    g_Caches = caches;
    return STATUS_SUCCESS;
}

void ReleasePasswordCache() {
    PasswordCaches* caches = nullptr;
    {
        CacheLock lock;
        caches = g_Caches;
        g_Caches = nullptr;
    }
    if (!caches) return;
    explicit_bzero(caches, sizeof *caches);
    ExFreePoolWithTag(caches, MARROWIN_POOL_TAG);
}

int DecryptHeaderWithCache(uint32_t owner, int cache, const uint8_t* normalHeader, const uint8_t* hiddenHeader,
                           const char* password, int passwordLength, KeyData** keyData) {
    // The cache never holds more than 64 bytes; a longer password is cut as the field is.
    if (passwordLength < 0) passwordLength = 0;
    if (passwordLength > MARROWIN_MAX_PASSWORD) passwordLength = MARROWIN_MAX_PASSWORD;

    if (passwordLength > 0) {
        const int result = ReadWithPassword(normalHeader, hiddenHeader, password, passwordLength, keyData);
        if (cache == 1 && result == MOUNT_RESULT_SUCCESS) Store(owner, password, passwordLength);
        return result;
    }

    auto* cached = static_cast<CachedPasswords*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CachedPasswords), MARROWIN_POOL_TAG));
    if (!cached) return MOUNT_RESULT_OUT_OF_MEMORY;
    int result = MOUNT_RESULT_WRONG_PASSWORD;
    if (CopyCached(owner, cached)) {
        for (int i = 0; i < kSlots; ++i) {
            if (cached->lengths[i] == 0) continue;
            result = ReadWithPassword(normalHeader, hiddenHeader, cached->slots[i], cached->lengths[i], keyData);
            if (result != MOUNT_RESULT_WRONG_PASSWORD) break;
        }
    }
    explicit_bzero(cached, sizeof *cached);
    ExFreePoolWithTag(cached, MARROWIN_POOL_TAG);
    return result;
}

void WipePasswordCache(uint32_t owner) {
    CacheLock lock;
    if (!g_Caches) return;
    // A wiped user's place is free for the next user.
    for (int i = 0; i < kUsers; ++i)
        if (g_Caches->users[i].inUse && (owner == 0 || g_Caches->users[i].owner == owner)) Release(&g_Caches->users[i]);
}

bool PasswordCacheEmptyFor(uint32_t owner) {
    CacheLock lock;
    const PasswordCache* c = FindCache(owner, Now());
    return !c || c->cacheEmpty != 0;
}
