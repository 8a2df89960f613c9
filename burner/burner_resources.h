// The burner's own resource module: its dialog templates, menu and icons, registered in
// the process as a resource table so that loading by number finds them.
#pragma once

#include "platform/ui/win_types.h"

namespace hv::burner {
// Registers the module once and makes it the current resource library; returns it.
HINSTANCE RegisterBurnerResources();
} // namespace hv::burner
