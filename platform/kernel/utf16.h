// UTF-8 and UTF-16 (char16_t) text, as the kernel's wide strings and the control protocol's
// records hold it: the names user mode and the kernel have always called, on the one
// converter of platform/win32 (its header says what broken input becomes).
#pragma once

#include "platform/win32/utf8.h"

#include <string>

namespace hv::utf16 {

inline std::u16string FromUtf8(const std::string& s) { return win32::Utf8ToUtf16(s); }
inline std::string ToUtf8(const std::u16string& s) { return win32::Utf16ToUtf8(s); }

} // namespace hv::utf16
