// Resource libraries and loading their texts by number, without Qt (the pictures are the
// class library's, resources.h). A library loads its resource library when it initialises
// (LoadResourceLibrary) and frees it when it unloads. Calls that take no instance use the
// current module state's resource library.
#pragma once

#include "platform/ui/resource_abi.h"
#include "platform/win32/win32.h"

#include <string>
#include <vector>

namespace hv::ui {
// Loads lib<name>.so (name without "lib" and suffix; "HVRes.DLL" is accepted too), looked
// for beside `near_address`'s module, beside the program, then by the loader's search.
// Returns nullptr and sets the last error when it cannot be loaded or is no resource library.
HINSTANCE LoadResourceLibrary(const std::string& name, const void* near_address = nullptr);
// Registers an in-process table as a resource module (for tools and tests).
HINSTANCE RegisterResourceTable(const HvResourceTable* table, const std::string& path);
BOOL FreeResourceLibrary(HINSTANCE h);
// Full path of the module's file.
std::string ResourceLibraryPath(HINSTANCE h);
// Finds a resource by type and number (or name); nullptr when missing.
const HvResourceEntry* FindResource(HINSTANCE h, UINT type, UINT id);
const HvResourceEntry* FindResourceByName(HINSTANCE h, UINT type, const std::string& name);
// All numbers of a type in the module.
std::vector<UINT> ResourceIds(HINSTANCE h, UINT type);

} // namespace hv::ui

// Loading by number (nullptr instance: the current module's resource library).
int LoadString(HINSTANCE h, UINT id, LPSTR buffer, int size);
std::string LoadStringText(UINT id, HINSTANCE h = nullptr);

namespace hv::ui {
// The loaded resource module whose file is `path` (nullptr when none is).
HINSTANCE FindLoadedResourceLibrary(const std::string& path);
} // namespace hv::ui
