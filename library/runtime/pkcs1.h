#pragma once
#include <cstddef>
#include <cstdint>

namespace r7k {

// PKCS#1 v1.5 encryption-block formatting (block types 1 and 2) for raw RSA operations.

// 00 01 FF.. 00 data into `out` (modulusLength bytes). False when the modulus is shorter than 11
// bytes or the data longer than modulusLength - 11.
bool Pkcs1PadType1(uint8_t* out, size_t modulusLength, const uint8_t* data, size_t length);

// 00 02, non-zero random bytes, 00, data. False under the same length rules or when no random
// bytes can be had.
bool Pkcs1PadType2(uint8_t* out, size_t modulusLength, const uint8_t* data, size_t length);

// Removes type-2 padding from a block given without its leading 00 byte (modulusLength must be
// blockLength + 1, block[0] must be 02, at least 8 padding bytes up to the first 00). Returns the
// data length, or -1 on any violation or when `capacity` is too small.
int64_t Pkcs1UnpadType2(uint8_t* out, size_t capacity, const uint8_t* block, size_t blockLength, size_t modulusLength);

}  // namespace r7k
