// Passwords of the legacy volumes travel in a 100-byte field: a longer one is refused, never
// cut, with this text.
#pragma once

#include "legacy/header.h"

#include <cstddef>

namespace hv::legacy {

inline constexpr size_t kMaxLegacyPasswordBytes = kLegacyPasswordMax;
inline constexpr const char* kLegacyPasswordTooLong =
    "The password is longer than 100 bytes. Please enter a shorter password.";

} // namespace hv::legacy
