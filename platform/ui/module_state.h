// Module states: which resource library (and application object) calls without an instance
// use. Each library switches to its own state while it runs; without Qt, so that code below
// the class library can load its texts by number too.
#pragma once

#include "platform/win32/win32.h"

#include <string>

class CWinApp;

namespace hv::ui {

struct ModuleState {
    std::string name;              // library name, for diagnostics
    HINSTANCE resources = nullptr; // resource library; nullptr: none loaded
    std::string module_folder;     // folder of the library file, ending in '/'
    CWinApp* app = nullptr;        // application object of the library, if any
};

// The calling thread's current module state (the process state when none was switched to).
ModuleState& CurrentModuleState();
ModuleState& ProcessModuleState();

class ModuleStateScope {
public:
    explicit ModuleStateScope(ModuleState& state);
    ~ModuleStateScope();
    ModuleStateScope(const ModuleStateScope&) = delete;
    ModuleStateScope& operator=(const ModuleStateScope&) = delete;

private:
    ModuleState* previous_;
};

} // namespace hv::ui
