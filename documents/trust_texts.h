// The document library's messages: texts by number from the suite's text library
// ("BVAddRes"), loaded beside this library's own file on first use, and the trust settings.
#pragma once

#include "platform/win32/win32.h"

#include <initializer_list>
#include <string>

namespace documents {
// The texts joined with single blanks ("" for a text the library lacks).
std::string Message(std::initializer_list<UINT> ids);
// "DoD_JICT" under "Config": non-zero switches the trust policy on (absent: off).
bool TrustPolicyOn();
// "TapwiseFolder" under "TapwiseManager": the folder of the trust-point bundle ("" absent).
std::string TrustPointFolder();
} // namespace documents
