/*
 * Reads and writes the identifier and length octets of one DER element. The reader checks every
 * byte against the given length and returns a pointer into the caller's data, not a copy. The
 * writer builds the header in a small local buffer, then copies header and content, or only
 * reports the total size when out is null.
 */
#include "runtime/der.h"

#include <cstring>

namespace r7k {

int64_t DerReadHeader(const uint8_t* data, size_t length, uint8_t& cls, bool& constructed, uint32_t& tagNumber,
                      const uint8_t*& content, size_t& contentLength) {
  if (!data || length < 2) return -1;
  size_t pos = 0;
  uint8_t id = data[pos++];
  cls = id & 0xC0;
  constructed = (id & 0x20) != 0;
  uint32_t tag = id & 0x1F;
  if (tag == 0x1F) {
    // DER forbids leading zero bits in a high tag number, so a first subsequent byte of 0x80 or
    // 0x00 is refused. Since length is at least 2, this byte is always present.
    if (data[pos] == 0x80 || data[pos] == 0x00) return -1;
    tag = 0;
    for (;;) {
      if (pos >= length) return -1;
      uint8_t b = data[pos++];
      tag = (tag << 7) | (b & 0x7F);
      // Checked after each byte, so a run of continuation bytes stops as soon as the number passes
      // 255, before further shifts could overflow it.
      if (tag > 0xFF) return -1;
      if (!(b & 0x80)) break;
    }
  }
  if (pos >= length) return -1;
  uint8_t first = data[pos++];
  uint64_t len = first;
  if (first == 0x80) return -1;
  if (first > 0x80) {
    size_t n = first & 0x7F;
    // Example: 82 01 0A gives n = 2 and a length of 266. More than four length bytes, or fewer
    // bytes left than announced, are refused.
    if (n > 4 || length - pos < n) return -1;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | data[pos++];
    if (len >= 0x80000000ULL) return -1;
  }
  if (len > length - pos) return -1;
  tagNumber = tag;
  content = data + pos;
  contentLength = static_cast<size_t>(len);
  return static_cast<int64_t>(len);
}

int64_t DerWriteHeader(const uint8_t* content, size_t contentLength, uint8_t cls, bool constructed, uint32_t tagNumber,
                       uint8_t* out, size_t& outLength) {
  if (tagNumber > 0xFF || contentLength > 0xFFFFFFFFULL) return -1;
  if (contentLength && !content) return -1;
  uint8_t header[2 + 1 + 5];
  size_t h = 0;
  uint8_t first = static_cast<uint8_t>((cls & 0xC0) | (constructed ? 0x20 : 0));
  if (tagNumber > 30) {
    header[h++] = first | 0x1F;
    if (tagNumber >= 0x80) header[h++] = static_cast<uint8_t>(0x80 | (tagNumber >> 7));
    header[h++] = static_cast<uint8_t>(tagNumber & 0x7F);
  } else {
    header[h++] = static_cast<uint8_t>(first | tagNumber);
  }
  if (contentLength < 0x80) {
    header[h++] = static_cast<uint8_t>(contentLength);
  } else {
    size_t n = contentLength > 0xFFFFFF ? 4 : contentLength > 0xFFFF ? 3 : contentLength > 0xFF ? 2 : 1;
    header[h++] = static_cast<uint8_t>(0x80 | n);
    // Length bytes go out big-endian: 300 takes n = 2 and gives 82 01 2C.
    for (size_t i = n; i-- > 0;) header[h++] = static_cast<uint8_t>(contentLength >> (8 * i));
  }
  size_t total = h + contentLength;
  if (out) {
    if (outLength < total) return -1;
    std::memcpy(out, header, h);
    // memmove keeps the copy correct when the content already lies inside out.
    if (contentLength) std::memmove(out + h, content, contentLength);
  }
  outLength = total;
  return static_cast<int64_t>(total);
}

}  // namespace r7k
