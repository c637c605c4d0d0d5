/*
 * ToHex writes each byte as two lowercase digits, high nibble first (0x1f gives "1f"), and
 * TextBytes copies a C string's characters without its terminating zero.
 */
#pragma once
// Small helpers shared by the key and digest tests.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace r7k::test {

using Bytes = std::vector<uint8_t>;

inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

inline Bytes TextBytes(const char* s) { return Bytes(s, s + std::strlen(s)); }

}  // namespace r7k::test
