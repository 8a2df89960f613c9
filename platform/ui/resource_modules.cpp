/*
 * Keeps a process-wide set of loaded resource tables and answers lookups of strings and other
 * entries in them. A load turns a name into candidate paths, opens the first one that works,
 * checks its table and registers a module whose address serves as the handle. Lookups turn the
 * handle back into a module and scan its table in order; a null handle means the resources of the
 * calling thread's current module state. Results point into the table itself, so they must not be
 * used after the module is freed.
 */
#include "platform/ui/resource_modules.h"

#include "platform/ui/module_state.h"
#include "platform/ui/win_types.h"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <mutex>
#include <set>
#include <strings.h>

namespace hv::ui {
namespace {
// Per thread, so a new thread starts with null and falls back to the process state until a scope
// is opened on it.
thread_local ModuleState* t_current = nullptr;
} // namespace

ModuleState& ProcessModuleState() {
    static ModuleState state{"process", nullptr, {}, nullptr};
    return state;
}

ModuleState& CurrentModuleState() {
    return t_current ? *t_current : ProcessModuleState();
}

// Stores only the address, so the state must outlive the scope. Scopes nest by restoring the
// previous pointer, which requires destroying them in reverse order on the thread that made them.
ModuleStateScope::ModuleStateScope(ModuleState& state) : previous_(t_current) {
    t_current = &state;
}
ModuleStateScope::~ModuleStateScope() {
    t_current = previous_;
}

namespace {

struct ResourceModule {
    // Stays null for a table registered in-process, which has no library to close.
    void* dl = nullptr;
    std::string path;
    const HvResourceTable* table = nullptr;
    int refs = 1;
};

std::mutex g_modules_mutex;
std::set<ResourceModule*> g_modules;

// Looks the handle up in the set before anything reads through it, so an unregistered value gives
// nullptr instead of being dereferenced.
ResourceModule* ModuleOf(HINSTANCE h) {
    if (!h) h = CurrentModuleState().resources;
    auto* m = reinterpret_cast<ResourceModule*>(h);
    std::lock_guard lock(g_modules_mutex);
    return g_modules.count(m) ? m : nullptr;
}

// For example, "HVRes.DLL" loses its suffix and becomes "libHVRes.so", while "dir/x.dll" becomes
// "dir/x" because a name with a slash gets no prefix or suffix.
std::string LibraryFileName(std::string name) {
    if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".dll") == 0)
        name.resize(name.size() - 4);
    if (name.find('/') != std::string::npos) return name;
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) return name;
    return "lib" + name + ".so";
}
} // namespace

// The table is not copied and must stay valid while the module is registered.
HINSTANCE RegisterResourceTable(const HvResourceTable* table, const std::string& path) {
    if (!table || table->magic != HV_RESOURCE_MAGIC) return nullptr;
    auto* m = new ResourceModule;
    m->table = table;
    m->path = path;
    std::lock_guard lock(g_modules_mutex);
    g_modules.insert(m);
    return reinterpret_cast<HINSTANCE>(m);
}

HINSTANCE LoadResourceLibrary(const std::string& name, const void* near_address) {
    const std::string file = LibraryFileName(name);
    std::vector<std::string> candidates;
    if (file.find('/') != std::string::npos) {
        candidates.push_back(file);
    } else {
        if (near_address) candidates.push_back(win32::ModuleFolder(near_address) + "/" + file);
        candidates.push_back(win32::ProgramFolder() + "/" + file);
        candidates.push_back(file); // the loader's own search
    }
    for (const auto& c : candidates) {
        // A bare name skips the existence test, since only the loader knows where it will look.
        if (c.find('/') != std::string::npos && !std::filesystem::exists(c)) continue;
        void* dl = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!dl) continue;
        auto fn = reinterpret_cast<HvGetResourceTableFn>(dlsym(dl, "HvGetResourceTable"));
        const HvResourceTable* table = fn ? fn() : nullptr;
        // A library that opens but has no valid table ends the search; later candidates are not
        // tried.
        if (!table || table->magic != HV_RESOURCE_MAGIC) {
            dlclose(dl);
            SetLastError(ERROR_BAD_FORMAT);
            return nullptr;
        }
        std::error_code ec;
        std::string path = c;
        Dl_info info{};
        // Asks the loader which file was really opened, as a bare name does not tell. The
        // canonical form matters because FindLoadedResourceLibrary compares paths as exact
        // strings.
        if (dladdr(reinterpret_cast<void*>(fn), &info) && info.dli_fname) path = info.dli_fname;
        auto canon = std::filesystem::canonical(path, ec);
        if (!ec) path = canon.string();
        HINSTANCE h = RegisterResourceTable(table, path);
        reinterpret_cast<ResourceModule*>(h)->dl = dl;
        return h;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

BOOL FreeResourceLibrary(HINSTANCE h) {
    auto* m = reinterpret_cast<ResourceModule*>(h);
    {
        std::lock_guard lock(g_modules_mutex);
        // Erasing first makes a second free of the same handle return FALSE. Null is never in the
        // set, so here it does not stand for the current module.
        if (!g_modules.erase(m)) return FALSE;
    }
    // Runs after the lock is released, because unloading can run the library's own teardown code
    // and the mutex is not recursive.
    if (m->dl) dlclose(m->dl);
    delete m;
    return TRUE;
}

std::string ResourceLibraryPath(HINSTANCE h) {
    ResourceModule* m = ModuleOf(h);
    return m ? m->path : std::string();
}

const HvResourceEntry* FindResource(HINSTANCE h, UINT type, UINT id) {
    ResourceModule* m = ModuleOf(h);
    if (!m) return nullptr;
    for (uint32_t i = 0; i < m->table->count; ++i) {
        const HvResourceEntry& e = m->table->entries[i];
        // Id 0 marks a named resource, so asking for 0 finds nothing.
        if (e.type == type && e.id == id && id != 0) return &e;
    }
    return nullptr;
}

const HvResourceEntry* FindResourceByName(HINSTANCE h, UINT type, const std::string& name) {
    ResourceModule* m = ModuleOf(h);
    if (!m) return nullptr;
    for (uint32_t i = 0; i < m->table->count; ++i) {
        const HvResourceEntry& e = m->table->entries[i];
        if (e.type == type && e.name && strcasecmp(e.name, name.c_str()) == 0) return &e;
    }
    return nullptr;
}

std::vector<UINT> ResourceIds(HINSTANCE h, UINT type) {
    std::vector<UINT> ids;
    ResourceModule* m = ModuleOf(h);
    if (!m) return ids;
    for (uint32_t i = 0; i < m->table->count; ++i)
        if (m->table->entries[i].type == type && m->table->entries[i].id)
            ids.push_back(m->table->entries[i].id);
    return ids;
}

} // namespace hv::ui

using namespace hv::ui;

int LoadString(HINSTANCE h, UINT id, LPSTR buffer, int size) {
    const HvResourceEntry* e = FindResource(h, RT_STRING, id);
    if (!buffer || size <= 0) return 0;
    if (!e) {
        buffer[0] = 0;
        return 0;
    }
    // Leaves room for the terminator: a 10-byte text with size 4 copies 3 bytes and returns 3.
    const int n = std::min<int>(static_cast<int>(e->size), size - 1);
    memcpy(buffer, e->data, static_cast<size_t>(n));
    buffer[n] = 0;
    return n;
}

std::string LoadStringText(UINT id, HINSTANCE h) {
    const HvResourceEntry* e = FindResource(h, RT_STRING, id);
    // Uses the stored size rather than a terminator; a missing string and an empty one both give
    // an empty result.
    return e ? std::string(static_cast<const char*>(e->data), e->size) : std::string();
}

namespace hv::ui {
HINSTANCE FindLoadedResourceLibrary(const std::string& path) {
    std::lock_guard lock(g_modules_mutex);
    for (ResourceModule* m : g_modules)
        if (m->path == path) return reinterpret_cast<HINSTANCE>(m);
    return nullptr;
}
} // namespace hv::ui
