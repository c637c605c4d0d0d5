/*
 * Formats and strips PKCS#1 v1.5 encryption blocks for raw RSA. Both pad functions share one
 * length check, move the data to the block's tail first and then write the header and padding in
 * front of it. Type 1 pads with 0xFF bytes, and type 2 pads with non-zero bytes from RandomBytes.
 * Unpadding takes a type-2 block whose leading 00 byte is already gone.
 */
#include "runtime/pkcs1.h"

#include <cstring>

#include "runtime/random.h"

namespace r7k {
namespace {
constexpr size_t kMinPadding = 8;
// The 00 lead byte, the type byte and the 00 separator, plus at least 8 padding bytes: 11 in all.
constexpr size_t kOverhead = 3 + kMinPadding;

bool LengthsFit(const uint8_t* out, size_t modulusLength, const uint8_t* data, size_t length) {
  if (!out || (length && !data)) return false;
  // The modulus is checked first so the subtraction cannot wrap. A 128-byte modulus takes up to
  // 117 data bytes.
  return modulusLength >= kOverhead && length <= modulusLength - kOverhead;
}
}  // namespace

bool Pkcs1PadType1(uint8_t* out, size_t modulusLength, const uint8_t* data, size_t length) {
  if (!LengthsFit(out, modulusLength, data, length)) return false;
  // For a 128-byte modulus and 117 data bytes, pad = 8, the minimum.
  size_t pad = modulusLength - length - 3;
  // The data may share the buffer: move it into place before the padding is written.
  if (length) std::memmove(out + 3 + pad, data, length);
  out[0] = 0x00;
  out[1] = 0x01;
  std::memset(out + 2, 0xFF, pad);
  out[2 + pad] = 0x00;
  return true;
}

bool Pkcs1PadType2(uint8_t* out, size_t modulusLength, const uint8_t* data, size_t length) {
  if (!LengthsFit(out, modulusLength, data, length)) return false;
  size_t pad = modulusLength - length - 3;
  // The data may share the buffer: move it into place before the padding is written.
  if (length) std::memmove(out + 3 + pad, data, length);
  out[0] = 0x00;
  out[1] = 0x02;
  uint8_t* p = out + 2;
  if (RandomBytes(p, pad) != pad) return false;
  for (size_t i = 0; i < pad; ++i) {
    // A zero byte is redrawn singly, since a zero inside the padding would be taken as the
    // separator.
    while (p[i] == 0) {
      if (RandomBytes(p + i, 1) != 1) return false;
    }
  }
  out[2 + pad] = 0x00;
  return true;
}

int64_t Pkcs1UnpadType2(uint8_t* out, size_t capacity, const uint8_t* block, size_t blockLength, size_t modulusLength) {
  // The block lacks the leading 00, so it is one byte shorter than the modulus.
  if (!block || blockLength < 1 || modulusLength != blockLength + 1 || block[0] != 0x02) return -1;
  size_t i = 1;
  while (i < blockLength && block[i] != 0x00) ++i;
  // No 00 separator was found.
  if (i >= blockLength) return -1;
  size_t pad = i - 1;
  if (pad < kMinPadding) return -1;
  // For blockLength 127 with the separator at i = 9, pad = 8 and dataLength = 117.
  size_t dataLength = blockLength - i - 1;
  if (dataLength > capacity || (dataLength && !out)) return -1;
  if (dataLength) std::memmove(out, block + i + 1, dataLength);
  return static_cast<int64_t>(dataLength);
}

}  // namespace r7k
