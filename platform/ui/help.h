// The help viewer: our own HTML help pages shown in a window of their own. A help "file"
// keeps the name the suite gives it (for example "QUOVAN.chm"); it is an HTML page, and the
// pages it links to lie beside it. Links out open only http, https and mailto addresses.
#pragma once

#include "platform/ui/win_types.h"

#include <functional>
#include <string>

#define HH_DISPLAY_TOPIC 0x0000

// Opens the help file in the help window (one per process, raised when it is open). The
// owner, command and data are accepted as the suite passes them; the help window has no
// owner. Returns the window, or nullptr when the file cannot be read.
HWND HtmlHelp(HWND owner, LPCSTR file, UINT command, DWORD_PTR data);

namespace hv::ui {
// Tests replace the viewer to see which file would be shown; an empty function restores
// the real window. Returns the previous viewer.
using HelpViewer = std::function<HWND(const std::string& file)>;
HelpViewer SetHelpViewer(HelpViewer viewer);
} // namespace hv::ui
