// The components library's sheet base: its six forms in registry order and the ways its
// sheets differ from the UI extension library's. A form whose sheet class is not in the
// library makes nothing until its class installs its create function (InstallFormFactory).
#pragma once

#include "shared/forms/forms_registry.h"

namespace hv::components {
const SheetBaseConfiguration& ComponentsSheetBase();
} // namespace hv::components
