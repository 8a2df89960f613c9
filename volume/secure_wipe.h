// Wiping of secrets (keys, schedules, passwords, derived material) in a way the compiler
// may not drop as a dead store, even right before the memory is freed or goes out of scope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string.h>

namespace hv {

// Fills n bytes with `value` through volatile stores, then fences the compiler.
inline void SecureFill(void* p, uint8_t value, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        v[i] = value;
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Overwrites n bytes with zeros (glibc's explicit_bzero is guaranteed not to be elided).
inline void SecureWipe(void* p, size_t n) {
    if (n) explicit_bzero(p, n);
}

// Wipes a whole object or array: SecureWipeObject(schedule).
template <class T> inline void SecureWipeObject(T& object) {
    SecureWipe(&object, sizeof(object));
}

} // namespace hv
