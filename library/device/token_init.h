#pragma once
// Token initialisation: the command sequence that turns an erased or used token into a fresh one
// (master file, answer-to-reset file, application directory with its key files, default keys, both
// PINs and, for the token store's layout, its three index files with the token-information header).
// The store prepares the 114-byte header; this sequence only places it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/pkcs11_types.h"

namespace r7k::device {

class CTokenDevice;

// Store types: the high half names the application directory, the low half the store layout.
inline constexpr uint32_t kStoreTypeDefault = 0x20001;
inline constexpr size_t kTokenInfoHeaderSize = 114;
inline constexpr size_t kIndexFileSize = 474;
inline constexpr uint8_t kMaxInitContainers = 9;  // the key-index table has nine entries
inline constexpr uint8_t kMaxPinTries = 15;       // one nibble of the retry byte
inline constexpr size_t kMinPinLength = 8;
inline constexpr size_t kMaxPinLength = 12;

// The parameters of one initialisation. The PINs are wiped when the record goes.
struct TokenInitParams {
  TokenInitParams() = default;
  TokenInitParams(const TokenInitParams&) = default;
  TokenInitParams& operator=(const TokenInitParams&) = default;
  ~TokenInitParams();

  std::string soPin;
  std::string userPin;
  uint8_t soMaxTries = 10;
  uint8_t userMaxTries = 10;
  uint8_t containers = 4;
  uint32_t publicAreaSize = 0x4000;  // the files take 16 bits: 1..0xFFFF
  uint32_t privateAreaSize = 0x2000;
  uint32_t storeType = 0;  // 0 means kStoreTypeDefault
};

// Checks the parameters before anything is erased: PINs of 8 to 12 characters
// (CKR_PIN_LEN_RANGE), tries 1 to 15, at most nine containers, area sizes 1 to 0xFFFF and a store
// type whose high half is 1, 2 or 3 (CKR_ARGUMENTS_BAD).
CK_RV CheckTokenInitParams(const TokenInitParams& params);

// Runs the whole sequence on the device under its lock. `header` is the 114-byte token-information
// header that goes into the index file A001. Stops at the first failure (CKR_DEVICE_ERROR for a
// refused command); what was made before stays until the next initialisation erases it.
CK_RV RunTokenInitialisation(CTokenDevice& device, const TokenInitParams& params, const uint8_t* header);

}  // namespace r7k::device
