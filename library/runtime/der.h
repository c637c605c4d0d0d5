#pragma once
#include <cstddef>
#include <cstdint>

namespace r7k {

// DER identifier and length octets (ITU-T X.690) of the keys and certificates the library encodes.
// Tag numbers are kept below 256.

// Reads one header. Returns the content length, or -1 when the data is shorter than 2 bytes, a
// high tag number starts with 0x80 or 0x00, runs past the data or exceeds 255, the length is
// indefinite (0x80), longer than 4 bytes or not below 2^31, or the content runs past the data.
// `cls` is the top two bits (mask 0xC0), `constructed` the 0x20 bit.
int64_t DerReadHeader(const uint8_t* data, size_t length, uint8_t& cls, bool& constructed, uint32_t& tagNumber,
                      const uint8_t*& content, size_t& contentLength);

// Writes header and content. Tag numbers above 30 take the high form (class|constructed|0x1F then
// base 128); lengths below 128 one byte, else 0x81..0x84 and the big-endian length. Returns the
// total length; with `out` null only that length. -1 when `outLength` (the capacity) is too
// small, the tag number exceeds 255 or the content length 2^32 - 1.
int64_t DerWriteHeader(const uint8_t* content, size_t contentLength, uint8_t cls, bool constructed, uint32_t tagNumber,
                       uint8_t* out, size_t& outLength);

}  // namespace r7k
