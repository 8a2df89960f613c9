// The burner program's application object: runs the main dialog and ends with it.
#pragma once

#include "platform/ui/ui.h"

#include <string>
#include <vector>

class CBurnApp : public CWinApp {
public:
    CBurnApp() : CWinApp("QuovanBurn") {}
    BOOL InitInstance() override;
};

namespace hv::burner {
// Applies the program's arguments to the toolkit: "--drive PATH" offers an image file as a
// writer (repeatable), "--cd-drive PATH" one that writes CDs only, "--no-scan" skips the
// search for real writers. Returns false (with a message in `error`) for a bad argument.
bool ApplyArguments(const std::vector<std::string>& args, std::string* error);
} // namespace hv::burner
