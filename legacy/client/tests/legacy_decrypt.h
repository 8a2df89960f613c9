// The plain image of a legacy container as the legacy core decrypts it, for the tests that
// check a volume's file system with fsck.fat and mtools afterwards.
#pragma once

#include "legacy/header.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace legacy_testing {

// The plain image of a family-4 container, decrypted by the legacy core.
inline bool DecryptLegacyContainer(const std::string& path, const char* password, const std::string& image) {
    const int in = open(path.c_str(), O_RDONLY);
    if (in < 0) return false;
    uint8_t header[512];
    int32_t type = 0;
    LegacyKeyContext* c = nullptr;
    if (pread(in, header, 512, 0) != 512 || legacyHeaderOpen(header, password, &type, &c) != 0) {
        close(in);
        return false;
    }
    const int64_t sectors = lseek(in, 0, SEEK_END) / 512 - 1;
    const int out = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<uint8_t> chunk(65536);
    bool ok = out >= 0;
    for (int64_t s = 1; ok && s <= sectors;) {
        const int64_t n = std::min<int64_t>(128, sectors + 1 - s);
        ok = pread(in, chunk.data(), n * 512, s * 512) == n * 512;
        c->decryptSectors(chunk.data(), static_cast<uint32_t>(s), static_cast<uint32_t>(n), c->keySchedule, c->ivArea,
                          c->cipherId);
        ok = ok && pwrite(out, chunk.data(), n * 512, (s - 1) * 512) == n * 512;
        s += n;
    }
    keyContextFree(c);
    close(in);
    if (out >= 0) close(out);
    return ok;
}

} // namespace legacy_testing
