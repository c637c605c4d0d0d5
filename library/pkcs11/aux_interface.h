#pragma once
// The library's vendor interface beside PKCS#11, shared by the library and the token manager.
//
// E_GetAuxFunctionList hands out one constant table (AuxFunctionList): a version {1, 0} and twenty
// entries. The entries take native types; unused entries are null. The token manager calls
// entries 1 (label) and 2 (PIN information).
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
//
// PIN information record (entry 2): the SO PIN's retry limit and retries left, the user PIN's
// retry limit and retries left (one byte each), then the token's CK_TOKEN_INFO flags (32 bits).
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/pkcs11_types.h"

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

struct AuxPinInfo {
  uint8_t soMaxTries;
  uint8_t soTriesLeft;
  uint8_t userMaxTries;
  uint8_t userTriesLeft;
  uint32_t tokenFlags;
};

// Device-information record of entry 9: 76 bytes; byte 0 the record version (1), byte 1 the kind of
// request (0 device data, 1 store type and device data, 2 store type); the device fills the rest.
inline constexpr size_t kAuxDeviceInfoSize = 76;

struct AuxFunctionList {
  CK_VERSION version;  // {1, 0}
  // 0: initialises the token in the slot (blank or used) from an initialisation record of
  //    `length` bytes; slot events 265, then 266 or 267, tell the other processes.
  CK_RV (*InitTokenEx)(CK_SLOT_ID slot, const uint8_t* record, CK_ULONG length);
  // 1: sets the token's label (at most 32 bytes of the text, cut at a character boundary); the
  //    three middle arguments are not used.
  CK_RV (*SetTokenLabel)(CK_SLOT_ID slot, CK_ULONG unused1, void* unused2, CK_ULONG unused3, const char* label);
  // 2: the PIN retry counters and the token flags.
  CK_RV (*GetPinInfo)(CK_SLOT_ID slot, AuxPinInfo* info);
  // 3: the next slot event with its code and value.
  CK_RV (*WaitForSlotEventEx)(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* code, CK_ULONG* value, void* reserved);
  // 4: not supported.
  CK_RV (*Reserved4)();
  // 5, 6: the idle time-out of the token in milliseconds (0: none).
  CK_RV (*SetIdleTimeout)(CK_SLOT_ID slot, CK_ULONG ms);
  CK_RV (*GetIdleTimeout)(CK_SLOT_ID slot, CK_ULONG* ms);
  // 7: the idle state as 4 bytes (0 running, 1 passed, 2 none); a null buffer asks for the length.
  CK_RV (*GetIdleState)(CK_SLOT_ID slot, CK_BYTE request, uint8_t* buffer, CK_ULONG* length);
  // 8: erases the token with the given data (slot events 271, then 272 or 273).
  CK_RV (*WriteDeviceData)(CK_SLOT_ID slot, const uint8_t* data, CK_ULONG length);
  // 9: the device-information record.
  CK_RV (*GetDeviceInfo)(CK_SLOT_ID slot, uint8_t* record);
  void* unused10;
  void* unused11;
  void* unused12;
  void* unused13;
  // 14, 16: hold the slot's lock across calls (the calling thread owns it).
  CK_RV (*LockToken)(CK_SLOT_ID slot);
  // 15: a raw command APDU (mode 0 plain, 1 or 2 secure messaging with the key given).
  CK_RV (*TransmitApdu)
  (CK_SLOT_ID slot, const uint8_t* command, CK_ULONG length, uint8_t* reply, CK_ULONG* replyLength, CK_BYTE mode,
   const uint8_t* key, CK_BYTE keyLength);
  CK_RV (*UnlockToken)(CK_SLOT_ID slot);
  void* unused17;
  void* unused18;
  void* unused19;
};

using E_GetAuxFunctionList_t = CK_RV (*)(void** list);

// Writes the record into `out` (kInitRecordSize bytes); false when a text does not fit its field.
bool PackInitRecord(const TokenInitRecord& record, uint8_t* out);
// Reads a record of `length` bytes: CKR_ARGUMENTS_BAD for a null or short record, a version below
// 0x0101, or PIN lengths that run past their fields. The values themselves are checked by the
// initialisation.
CK_RV UnpackInitRecord(const uint8_t* data, size_t length, TokenInitRecord& record);

}  // namespace r7k
