// The main program's own resource module: texts, menus, dialog templates, icons and
// bitmaps, registered in the process so that loading by number finds them.
#pragma once

#include "platform/ui/win_types.h"

namespace hv::manager {
// Registers the module once and makes it the current resource library; returns it.
HINSTANCE RegisterManagerResources();
} // namespace hv::manager
