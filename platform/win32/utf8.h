// UTF-8 checks shared by every layer that takes names from outside as text.
#pragma once

#include <string_view>

namespace win32 {
// True when `text` is well-formed UTF-8: no stray continuation bytes, no truncated or
// over-long sequences, no surrogates (U+D800..U+DFFF) and nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);
} // namespace win32
