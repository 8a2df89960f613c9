// Explicit byte order for the volume format: header numbers are big-endian, seeds, IVs,
// whitening and cipher words little-endian. memcpy keeps unaligned access defined; the
// compiler turns each helper into a single load or store (plus a byte swap).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace hv {

inline uint32_t LoadLe32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}
inline void StoreLe32(void* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}
inline uint32_t LoadBe32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return v;
}
inline void StoreBe32(void* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}
inline uint64_t LoadLe64(const void* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}
inline void StoreLe64(void* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}
inline void StoreBe64(void* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

constexpr uint32_t Rotl32(uint32_t x, int n) {
    return std::rotl(x, n);
}
constexpr uint32_t Rotr32(uint32_t x, int n) {
    return std::rotr(x, n);
}

} // namespace hv
