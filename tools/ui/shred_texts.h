// The text library (BVAddRes) of the shredding tools' questions and the engine's messages.
#pragma once

#include "platform/ui/ui.h"

#include <string>

// Set when the UI binds the engine (ShredBindUserInterface).
void ShredSetTextLibrary(HINSTANCE texts);
// A text of the text library; `fallback` when it is not loaded or lacks the number.
std::string ShredText(UINT id, const char* fallback);
