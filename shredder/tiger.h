// Tiger as first published (three passes, 192-bit result, message completed with the
// byte 0x01), the hash that mixes the shredder's random pool.
#pragma once

#include <cstddef>
#include <cstdint>

namespace shred {

// One Tiger compression of a 64-byte block into a 24-byte state (three 64-bit
// little-endian words), in place.
void TigerCompress(const uint8_t block[64], uint8_t state[24]);
// The full hash: standard start values, completion with 0x01, zeros and the 64-bit
// little-endian bit length; the digest is the three state words stored little-endian.
void TigerHash(const void* message, uint64_t length, uint8_t digest[24]);

} // namespace shred
