#pragma once
#include <cstddef>
#include <cstdint>

namespace r7k {

// Fills `out` with bytes from the kernel's random source. Returns `length`, or 0 for a null
// buffer, a length of 0 or a failing source.
size_t RandomBytes(uint8_t* out, size_t length);

}  // namespace r7k
