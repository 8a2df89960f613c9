/*
 * Keeps one shared object per mutex name. The map holds weak references and the handles strong
 * ones, so closing the last handle ends the object and removes its entry; g_lock guards the map in
 * both directions.
 */
#include "platform/win32/mutex.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

struct MutexObject {
    std::string name;
};

std::mutex g_lock;
std::map<std::string, std::weak_ptr<MutexObject>> g_named;

struct MutexHandle : win32::HandleObject {
    std::shared_ptr<MutexObject> object;
    ~MutexHandle() override {
        if (!object || object->name.empty()) return;
        std::lock_guard<std::mutex> lock(g_lock);
        const std::string name = object->name;
        // Dropped under the lock and before the test, so expired() shows whether another handle
        // remains. The name was copied because the object may die here.
        object.reset();
        auto it = g_named.find(name);
        if (it != g_named.end() && it->second.expired()) g_named.erase(it);
    }
};

} // namespace

HANDLE CreateMutex(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR name) {
    auto* handle = new MutexHandle;
    bool existed = false;
    if (name && *name) {
        std::lock_guard<std::mutex> lock(g_lock);
        // A new name gets an empty slot, which lock() answers with null just like an expired one.
        std::weak_ptr<MutexObject>& slot = g_named[name];
        handle->object = slot.lock();
        existed = handle->object != nullptr;
        if (!existed) {
            handle->object = std::make_shared<MutexObject>(MutexObject{name});
            slot = handle->object;
        }
    } else {
        handle->object = std::make_shared<MutexObject>();
    }
    HANDLE h = win32::MakeHandle(handle);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : 0);
    return h;
}

namespace win32 {
std::string MutexName(HANDLE mutex) {
    auto* handle = HandleAs<MutexHandle>(mutex);
    return handle && handle->object ? handle->object->name : std::string();
}
} // namespace win32
