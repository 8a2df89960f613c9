// The libraries' about box: an HTML page shown modally with an outline animation that
// opens towards a window's rectangle and closes from it.
#pragma once

#include "platform/ui/ui.h"

#include <string>

namespace hv::shared {
// The screen rectangle of a window; the whole screen's when there is no window (the
// desktop) or it has no rectangle.
RECT WindowOrScreenRect(HWND window);
// Shows the page (a full path) owned by the active window, with animation effect 0 played
// towards `rect` before and from it after.
void ShowAnimatedPage(const std::string& page, const RECT& rect);
} // namespace hv::shared
