/*
 * Makes in-process component objects and converts GUIDs to and from text. CoCreateInstance asks
 * the installed locator for the library path of a class, loads the library or reuses its cached
 * handle, gets a class factory from its DllGetClassObject and lets the factory make the object. A
 * thread must have called CoInitialize first, and a locator must be set. One mutex guards the
 * locator and the library table, which the threads share, while the initialization count is per
 * thread.
 */
#include "platform/win32/com_runtime.h"

#include <dlfcn.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>

namespace {

thread_local int t_initialized = 0;

std::mutex g_lock;
win32::ComServerLocator g_locator;
std::map<std::string, void*> g_libraries; // path -> dlopen handle, kept until the process ends

} // namespace

HRESULT CoInitialize(void* reserved) {
    if (reserved) return E_INVALIDARG;
    return t_initialized++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
    if (t_initialized > 0) --t_initialized;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (t_initialized == 0) return CO_E_NOTINITIALIZED;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    win32::ComServerLocator locator;
    {
        // Copied under the lock and called outside it, so the locator may itself call
        // SetComServerLocator, and replacing it does not destroy the one at work.
        std::lock_guard<std::mutex> lock(g_lock);
        locator = g_locator;
    }
    if (!locator) return REGDB_E_CLASSNOTREG;
    std::string library;
    const HRESULT found = locator(clsid, &library);
    if (FAILED(found)) return found;
    void* handle = nullptr;
    {
        // Held across dlopen so that two threads cannot both load and enter one library; its
        // static initializers must therefore not call CoCreateInstance.
        std::lock_guard<std::mutex> lock(g_lock);
        auto it = g_libraries.find(library);
        if (it == g_libraries.end()) {
            handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                fprintf(stderr, "CoCreateInstance: %s\n", dlerror());
                return CO_E_DLLNOTFOUND;
            }
            g_libraries[library] = handle;
        } else {
            handle = it->second;
        }
    }
    auto get = reinterpret_cast<DllGetClassObjectFunction>(dlsym(handle, "DllGetClassObject"));
    if (!get) return CO_E_ERRORINDLL;
    IClassFactory* factory = nullptr;
    const HRESULT got = get(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(got) || !factory) return FAILED(got) ? got : CLASS_E_CLASSNOTAVAILABLE;
    const HRESULT made = factory->CreateInstance(nullptr, iid, object);
    // The factory's reference is given back whether or not the object was made.
    factory->Release();
    return made;
}

namespace win32 {

ComServerLocator SetComServerLocator(ComServerLocator locator) {
    std::lock_guard<std::mutex> lock(g_lock);
    ComServerLocator previous = std::move(g_locator);
    g_locator = std::move(locator);
    return previous;
}

std::string GuidText(const GUID& g) {
    // Room for the 38 characters of the text and its terminator.
    char text[40];
    snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
             g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

bool ParseGuid(const std::string& text, GUID* guid) {
    // 32 hex digits, 4 dashes and 2 braces make 38.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    unsigned values[11];
    int used = 0;
    if (sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%n", &values[0], &values[1], &values[2],
               &values[3], &values[4], &values[5], &values[6], &values[7], &values[8], &values[9], &values[10],
               &used) != 11 ||
        used != 38)
        return false;
    // sscanf also accepts short fields, signs and blanks, so each position between the braces is
    // checked: dashes at 9, 14, 19 and 24, hex digits elsewhere. `guid` is written only after
    // this.
    for (size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? text[i] != '-' : !isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    guid->Data1 = values[0];
    guid->Data2 = static_cast<uint16_t>(values[1]);
    guid->Data3 = static_cast<uint16_t>(values[2]);
    for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<uint8_t>(values[3 + i]);
    return true;
}

} // namespace win32
