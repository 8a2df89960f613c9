// Where CoCreateInstance finds in-process servers: a class is registered in the machine hive
// (SOFTWARE\Classes\CLSID\{class}\InprocServer32, its default value the library's file
// name), and its library is loaded only from the host install folder, when it is a trusted
// file there (root's, writable by nobody else), as the kernel host and its modules are.
#pragma once

#include "platform/win32/com_runtime.h"

#include <string>

namespace hv::services {
// Registers `library` (a file name of the host install folder) for a class; root only.
// A Win32 error (ERROR_SUCCESS).
LONG RegisterComServer(REFCLSID clsid, const std::string& library);
LONG UnregisterComServer(REFCLSID clsid);
// The registered library of a class: S_OK with its path; REGDB_E_CLASSNOTREG for a class
// without one; E_ACCESSDENIED for a library outside the host install folder or not trusted.
HRESULT InstalledComServer(REFCLSID clsid, std::string* library);
// Registers the classes of `library` (a file name of the host install folder, trusted there)
// by calling its "DllRegisterServer", which registers each class it serves; root only.
// CO_E_DLLNOTFOUND for a library that does not load, CO_E_ERRORINDLL for one without the
// export, E_ACCESSDENIED as above, else the library's answer.
HRESULT RegisterComLibrary(const std::string& library);
// Makes InstalledComServer the locator of CoCreateInstance in this process.
void UseInstalledComServers();
} // namespace hv::services
