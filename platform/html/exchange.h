// Numbers exchanged between a page's texts and a view's variables: the scans that read
// them back (leading and trailing blanks allowed, nothing else) and the formats that write
// them, always in the C locale (the process locale may write 0.1 as "0,1").
#pragma once

#include "platform/win32/win32.h"

#include <cstdint>
#include <optional>
#include <string>

namespace hv::html {

// The class library's parse prompts: an integer, a real number, an unsigned number.
constexpr UINT kPromptParseInt = 0xF110;
constexpr UINT kPromptParseReal = 0xF111;
constexpr UINT kPromptParseUInt = 0xF117;

// What an integer is scanned into; a value that does not fit fails.
enum class IntTarget { int16, int32, uint32 };

std::optional<int64_t> ScanInteger(const std::string& text, IntTarget target);
std::optional<double> ScanReal(const std::string& text);
// A float: as ScanReal, and a finite value beyond the float range fails.
std::optional<float> ScanFloat(const std::string& text);

std::string FormatInteger(int64_t value);
// "%.*g": precision 6 for floats, 15 for doubles.
std::string FormatReal(double value, int precision);

} // namespace hv::html
