#pragma once
// The library's vendor interface beside PKCS#11, shared by the library and the token manager.
//
// Token initialisation record (the argument of the vendor token initialisation). Fixed, pointer-free
// and little-endian except for the version, which is big-endian so that its first byte is the major
// version:
//
//   off size field
//     0    2  version, big-endian: 0x0101
//     2   32  label, single-byte text, ends at its first NUL or at 32 bytes
//    34    1  number of key containers (0..9); also byte 96 of the token-information header
//    35    1  reserved flag byte; carried into byte 97 of the header
//    36    4  public area size in bytes (1..65535)
//    40    4  private area size in bytes (1..65535)
//    44    4  idle time-out in milliseconds (0: none)
//    48    4  store type (0 means 0x20001)
//    52    1  SO PIN tries (1..15)
//    53    1  user PIN tries (1..15)
//    54    1  SO PIN length (8..12)
//    55    1  user PIN length (8..12)
//    56   16  SO PIN, zero-padded
//    72   16  user PIN, zero-padded
//    88       end
//
// Records below version 0x0101 are refused; later versions are read as far as this layout goes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkcs11/pkcs11_types.h"

namespace r7k {

inline constexpr uint16_t kInitRecordVersion = 0x0101;
inline constexpr size_t kInitRecordSize = 88;

namespace init_record {
inline constexpr size_t kVersion = 0;
inline constexpr size_t kLabel = 2;
inline constexpr size_t kLabelSize = 32;
inline constexpr size_t kContainers = 34;
inline constexpr size_t kFlagByte = 35;
inline constexpr size_t kPublicAreaSize = 36;
inline constexpr size_t kPrivateAreaSize = 40;
inline constexpr size_t kIdleTimeout = 44;
inline constexpr size_t kStoreType = 48;
inline constexpr size_t kSoTries = 52;
inline constexpr size_t kUserTries = 53;
inline constexpr size_t kSoPinLength = 54;
inline constexpr size_t kUserPinLength = 55;
inline constexpr size_t kSoPin = 56;
inline constexpr size_t kUserPin = 72;
inline constexpr size_t kPinSize = 16;
}  // namespace init_record

// The record unpacked. The PINs are wiped when it goes.
struct TokenInitRecord {
  TokenInitRecord() = default;
  TokenInitRecord(const TokenInitRecord&) = default;
  TokenInitRecord& operator=(const TokenInitRecord&) = default;
  ~TokenInitRecord();

  uint16_t version = kInitRecordVersion;
  std::string label;  // at most 32 bytes
  uint8_t containers = 4;
  uint8_t flagByte = 0;
  uint32_t publicAreaSize = 0x4000;
  uint32_t privateAreaSize = 0x2000;
  uint32_t idleTimeoutMs = 0;
  uint32_t storeType = 0;
  uint8_t soTries = 10;
  uint8_t userTries = 10;
  std::string soPin;
  std::string userPin;
};

// Writes the record into `out` (kInitRecordSize bytes); false when a text does not fit its field.
bool PackInitRecord(const TokenInitRecord& record, uint8_t* out);
// Reads a record of `length` bytes: CKR_ARGUMENTS_BAD for a null or short record, a version below
// 0x0101, or PIN lengths that run past their fields. The values themselves are checked by the
// initialisation.
CK_RV UnpackInitRecord(const uint8_t* data, size_t length, TokenInitRecord& record);

}  // namespace r7k
