// UTF-8 and UTF-16 text: the one converter every layer uses, and the checks shared by every
// layer that takes names from outside as text.
//
// Broken input follows one rule in both directions:
// - UTF-16 to UTF-8: a lone surrogate (a high one without a low one after it, or a low one
//   alone) becomes U+FFFD. The strict form refuses the whole text instead; names that are
//   looked up (paths, object names) take the strict form, so that two different wrong names
//   never meet in one right one.
// - UTF-8 to UTF-16: each byte that does not begin a well-formed sequence (a stray
//   continuation byte, a truncated or over-long sequence, an encoded surrogate, anything above
//   U+10FFFF) becomes one U+FFFD and decoding goes on at the next byte. The strict form
//   refuses the whole text instead.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace win32 {
// True when `text` is well-formed UTF-8: no stray continuation bytes, no truncated or
// over-long sequences, no surrogates (U+D800..U+DFFF) and nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

std::string Utf16ToUtf8(std::u16string_view text);
std::optional<std::string> Utf16ToUtf8Strict(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);
std::optional<std::u16string> Utf8ToUtf16Strict(std::string_view text);

// By code point, for callers that fold or count characters and keep broken bytes as they are.
// Decodes the well-formed sequence at the start of `text` (false for none: empty or broken).
bool DecodeUtf8(std::string_view text, char32_t* code, size_t* length);
// Appends the UTF-8 form of a scalar value (a surrogate or anything above U+10FFFF: U+FFFD).
void AppendUtf8(char32_t code, std::string* out);
} // namespace win32
