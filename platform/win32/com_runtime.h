// The component runtime of this process: CoInitialize and CoUninitialize count per thread
// (there are no apartments: every object is called on the thread that holds it), and
// CoCreateInstance makes an object of an in-process server library through the library's
// DllGetClassObject and class factory. Which library serves a class is the locator's answer
// (SetComServerLocator); the locator decides whether a library may be loaded at all, and
// without one no class is registered.
#pragma once

#include "platform/win32/com_types.h"

#include <functional>
#include <string>

#define REGDB_E_CLASSNOTREG static_cast<HRESULT>(0x80040154u)
#define CLASS_E_NOAGGREGATION static_cast<HRESULT>(0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE static_cast<HRESULT>(0x80040111u)
#define CO_E_NOTINITIALIZED static_cast<HRESULT>(0x800401F0u)
#define CO_E_DLLNOTFOUND static_cast<HRESULT>(0x8004019Fu)
#define CO_E_ERRORINDLL static_cast<HRESULT>(0x800401F9u)

// A Win32 error as a result code (facility 7); 0 stays S_OK.
inline HRESULT HResultFromWin32(DWORD error) {
    return error == 0 ? S_OK : static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}
#define HRESULT_FROM_WIN32(error) HResultFromWin32(error)

typedef GUID CLSID;
typedef const CLSID& REFCLSID;

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// What a server library exports under the name "DllGetClassObject".
using DllGetClassObjectFunction = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);

// S_OK on the thread's first call, S_FALSE on later ones; each call is matched by a
// CoUninitialize. The argument must be null (E_INVALIDARG).
HRESULT CoInitialize(void* reserved);
void CoUninitialize();
// CO_E_NOTINITIALIZED on a thread without CoInitialize; CLASS_E_NOAGGREGATION with an outer
// object; REGDB_E_CLASSNOTREG for a class the locator does not know or a context without
// in-process servers; the locator's refusal; CO_E_DLLNOTFOUND for a library that does not
// load, CO_E_ERRORINDLL for one without DllGetClassObject; else the factory's answer
// (E_NOINTERFACE for an interface the object does not have). Loaded libraries stay loaded.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);

namespace win32 {
// The library that serves a class: S_OK with its path, or why not (REGDB_E_CLASSNOTREG,
// E_ACCESSDENIED for a library that may not be loaded).
using ComServerLocator = std::function<HRESULT(REFCLSID clsid, std::string* library)>;
// Returns the previous locator; an empty one registers no class.
ComServerLocator SetComServerLocator(ComServerLocator locator);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, and back (false for another form).
std::string GuidText(const GUID& guid);
bool ParseGuid(const std::string& text, GUID* guid);
} // namespace win32
