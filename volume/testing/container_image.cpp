/*
 * Loads the whole container into memory, lets the password open its header, then decrypts in place
 * what follows the first 512 bytes. Failures along the way end in an empty vector.
 */
#include "volume/testing/container_image.h"

#include "volume/crypto.h"
#include "volume/header.h"

#include <fstream>
#include <iterator>

namespace hv::volume::testing {

std::vector<uint8_t> DecryptContainer(const std::string& path, const char* password) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.size() < 1024) return {};
    KeyData* key = nullptr;
    if (ReadVolumeHeader(all.data(), nullptr, password, &key) != 0) return {};
    std::vector<uint8_t> image(all.begin() + 512, all.end());
    // Numbering starts at 1, the header being sector 0; a 1024-byte file gives one sector.
    const bool decrypted =
        DecryptVolumeSectors(image.data(), 1, image.size() / 512, key->keySchedule, key->ivSeed, key->algorithmId);
    FreeKeyData(key);
    if (!decrypted) return {};
    return image;
}

} // namespace hv::volume::testing
