// UI tests save a picture of each window they show when HV_SCREENSHOTS names a folder.
#pragma once

#include <string>

class QWidget;

namespace hv::testing {
// Saves `widget` as <HV_SCREENSHOTS>/<name>.png; does nothing when the variable is unset.
// Returns the file written, or "".
std::string SaveScreenshot(QWidget* widget, const std::string& name);
} // namespace hv::testing
