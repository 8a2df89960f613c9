// UI tests save a picture of each window they show when HV_SCREENSHOTS names a folder.
#pragma once

#include <string>

class QImage;
class QWidget;

namespace hv::testing {
// Saves `widget` as <HV_SCREENSHOTS>/<Suite>.<Test>_<name>.png, named after the running
// test; does nothing when the variable is unset or the name is empty. A name used twice in
// a test, or a picture identical to one the test already saved, fails the test. Returns
// the file written, or "".
std::string SaveScreenshot(QWidget* widget, const std::string& name);
// The same for a picture taken otherwise (the screen of a test's own X server).
std::string SaveScreenshotImage(const QImage& picture, const std::string& name);
} // namespace hv::testing
