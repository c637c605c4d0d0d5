/*
 * ByteReader walks a borrowed buffer with a cursor, and ByteWriter appends to a vector it owns.
 * Both write each multi-byte field one byte at a time in the named order, so the result does not
 * depend on the host's own byte order.
 */
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace r7k::platform {

// Field-by-field readers and writers for everything stored or sent: fixed byte order, every length
// checked against the buffer.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t Remaining() const { return size_ - pos_; }
  size_t Position() const { return pos_; }
  // Each reader method checks Remaining before moving, so a failed read leaves both the position
  // and the output untouched, and the caller can stop at the first false.
  bool Skip(size_t n) {
    if (n > Remaining()) return false;
    pos_ += n;
    return true;
  }
  bool Bytes(uint8_t* out, size_t n) {
    if (n > Remaining()) return false;
    if (n) std::memcpy(out, data_ + pos_, n);
    pos_ += n;
    return true;
  }
  bool U8(uint8_t& v) { return Bytes(&v, 1); }
  bool U16Le(uint16_t& v) {
    uint8_t b[2];
    if (!Bytes(b, 2)) return false;
    // Little-endian puts the low byte first: the bytes 0x34 0x12 give 0x1234.
    v = static_cast<uint16_t>(b[0] | (b[1] << 8));
    return true;
  }
  bool U16Be(uint16_t& v) {
    uint8_t b[2];
    if (!Bytes(b, 2)) return false;
    v = static_cast<uint16_t>((b[0] << 8) | b[1]);
    return true;
  }
  bool U32Le(uint32_t& v) {
    uint8_t b[4];
    if (!Bytes(b, 4)) return false;
    v = LoadU32Le(b);
    return true;
  }
  bool U32Be(uint32_t& v) {
    uint8_t b[4];
    if (!Bytes(b, 4)) return false;
    // The first byte is widened to 32 bits before the shift by 24, because shifting a promoted int
    // that far could reach its sign bit.
    v = (static_cast<uint32_t>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    return true;
  }
  static uint32_t LoadU32Le(const uint8_t* b) {
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class ByteWriter {
 public:
  void Bytes(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }
  void U8(uint8_t v) { out_.push_back(v); }
  void U16Le(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v));
    out_.push_back(static_cast<uint8_t>(v >> 8));
  }
  void U16Be(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void U32Le(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void U32Be(uint32_t v) {
    for (int i = 3; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  const std::vector<uint8_t>& Data() const { return out_; }
  // Moves the buffer out and leaves the writer's vector valid but unspecified, so the writer
  // should not be reused afterwards. A reference from Data() is invalidated by any later write.
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

inline void StoreU32Le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace r7k::platform
