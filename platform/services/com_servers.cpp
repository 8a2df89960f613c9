/*
 * Maps COM classes to shared libraries through registry keys, and turns a class id back into a
 * path to load. Registration stores a bare file name without looking at the file; the
 * install-folder check runs at each lookup instead. RegisterComLibrary starts from a file, checks
 * it, then runs its own registration export.
 */
#include "platform/services/com_servers.h"

#include "platform/kernel/install.h"
#include "platform/registry/registry.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace {
// UnregisterComServer spells out the same prefix itself, so a change here must be made there too.
std::string ClassKey(REFCLSID clsid) {
    return "SOFTWARE\\Classes\\CLSID\\" + win32::GuidText(clsid) + "\\InprocServer32";
}
} // namespace

namespace hv::services {

LONG RegisterComServer(REFCLSID clsid, const std::string& library) {
    // The name is later joined to the install folder, so "a.so" passes but "sub/a.so" and ".." are
    // refused before the registry is touched.
    if (library.empty() || library.find('/') != std::string::npos || library == "." || library == "..")
        return ERROR_INVALID_NAME;
    HKEY key;
    LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, ClassKey(clsid).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                             &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    // The null name selects the default value; the size counts the terminator, so "a.so" is stored
    // as 5 bytes.
    rc = RegSetValueEx(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(library.c_str()),
                       static_cast<DWORD>(library.size() + 1));
    RegCloseKey(key);
    return rc;
}

LONG UnregisterComServer(REFCLSID clsid) {
    // Removes the class key itself, one level above InprocServer32, with everything under it.
    return RegDeleteTree(HKEY_LOCAL_MACHINE, ("SOFTWARE\\Classes\\CLSID\\" + win32::GuidText(clsid)).c_str());
}

HRESULT InstalledComServer(REFCLSID clsid, std::string* library) {
    HKEY key;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, ClassKey(clsid).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return REGDB_E_CLASSNOTREG;
    char name[256] = {};
    // The byte held back keeps the zeroed buffer terminated even if the stored string has no
    // terminator.
    DWORD type = 0, size = sizeof name - 1;
    const LONG rc = RegQueryValueEx(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || !name[0]) return REGDB_E_CLASSNOTREG;
    const std::string file = name;
    const std::string path = file[0] == '/' ? file : hv::kernel::HostInstallDir() + "/" + file;
    std::string why;
    if (!hv::kernel::IsTrustedInstalledFile(path, hv::kernel::HostInstallDir(), &why)) {
        fprintf(stderr, "CoCreateInstance: not loading %s: %s\n", path.c_str(), why.c_str());
        return E_ACCESSDENIED;
    }
    *library = path;
    return S_OK;
}

HRESULT RegisterComLibrary(const std::string& library) {
    if (library.empty() || library.find('/') != std::string::npos || library == "." || library == "..")
        return E_INVALIDARG;
    const std::string path = hv::kernel::HostInstallDir() + "/" + library;
    std::string why;
    if (!hv::kernel::IsTrustedInstalledFile(path, hv::kernel::HostInstallDir(), &why)) {
        fprintf(stderr, "RegisterComLibrary: not loading %s: %s\n", path.c_str(), why.c_str());
        return E_ACCESSDENIED;
    }
    // Loading already runs the library's initializers, so the check must come first. RTLD_NOW
    // makes an unresolved function fail here, not in the middle of registration.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return CO_E_DLLNOTFOUND;
    using Register = HRESULT (*)();
    const auto registerServer = reinterpret_cast<Register>(dlsym(handle, "DllRegisterServer"));
    // CoCreateInstance keeps its libraries loaded; this one stays too, for the same reason
    // (objects or threads of the library may outlive the call).
    return registerServer ? registerServer() : CO_E_ERRORINDLL;
}

void UseInstalledComServers() { win32::SetComServerLocator(InstalledComServer); }

} // namespace hv::services
