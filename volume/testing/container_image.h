// Test support: the plain volume image inside a container, for checking what a mounted
// volume wrote with outside tools (fsck.fat, mtools, ntfs-3g).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hv::volume::testing {
// Every sector after the header decrypted with the keys the password opens; empty when the
// file is too short or the password opens no header.
std::vector<uint8_t> DecryptContainer(const std::string& path, const char* password);
} // namespace hv::volume::testing
