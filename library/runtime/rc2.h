#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace r7k {

// RC2 (RFC 2268) for the software RC2 key objects: a key schedule of up to 128 key bytes and
// 1..1024 effective bits, one-block ECB and CBC in both directions.
class Rc2Key {
 public:
  Rc2Key();
  ~Rc2Key();
  Rc2Key(const Rc2Key&) = delete;
  Rc2Key& operator=(const Rc2Key&) = delete;

  // False for a null key, a key length of 0 or above 128, or more than 1024 effective bits.
  // Effective bits of 0 or less mean 1024.
  bool SetKey(const uint8_t* key, size_t length, int effectiveBits);
  bool IsSet() const { return m_set; }

  // One 8-byte block.
  void EcbBlock(const uint8_t in[8], uint8_t out[8], bool encrypt) const;

  // CBC over `length` bytes, `iv` updated in place. A final partial block follows the usual
  // convention of the cipher library: encryption zero-fills it and writes a whole block (so `out`
  // needs the length rounded up to 8), decryption writes only the remaining bytes.
  void Cbc(const uint8_t* in, uint8_t* out, size_t length, uint8_t iv[8], bool encrypt) const;

 private:
  struct Schedule;
  std::unique_ptr<Schedule> m_schedule;
  bool m_set = false;
};

}  // namespace r7k
