// Test support: a small container holding an empty FAT file system, made as the creation
// wizard makes one (the caller links the volume client, which makes it).
#pragma once

#include "volume/client/creation.h"

#include <cstdint>
#include <string>

namespace hv::volume::testing {
// CreateVolume's result for a FAT container of `size` bytes at `path` (AES, the password).
inline int CreateFatContainer(const std::string& path, int64_t size = 4 << 20, const char* password = "password") {
    VolumeCreationParams p;
    p.containerPath = path;
    p.size = size;
    p.password = password;
    p.algorithmId = 1;
    p.fileSystem = FILESYS_FAT;
    return CreateVolume(&p);
}
} // namespace hv::volume::testing
