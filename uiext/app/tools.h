// The tools behind the exports that are not forms run by name: where each tool's own code
// is reached. A tool whose code the library does not carry yet opens nothing.
#pragma once

#include "platform/ui/ui.h"

#include <string>

class CBaseSheet;

namespace hv::uiext {

// Installs the create functions of the library's sheet classes into its forms registry,
// after the registry is made anew at each start; a form without one makes nothing.
void InstallFormFactories();

// The find files dialog: *cancelled = 1 when it ended with Cancel.
void RunFindFiles(int* cancelled);
// The file compare dialog: *ended = 1 when its modal result was not 0.
void RunFileCompare(int* ended);

// Sets the driver setup wizard's own fields for DriverWizard: its silent flag and the
// install operation.
void PrepareDriverSetup(CBaseSheet* wizard, int silent);

} // namespace hv::uiext
