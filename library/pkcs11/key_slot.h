#pragma once
// What a key object needs of its slot: the token device, the login state and the key-file
// indexes of the token's RSA and EC keys. The slot answers these; a slot that does not (yet) keep
// them, or a test, stands in through the resolver.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "runtime/pkcs11_types.h"

namespace r7k {

namespace device {
class CTokenDevice;
}

// Kinds of key file a slot hands out.
inline constexpr int kKeyFileRsa = 0;
inline constexpr int kKeyFileEc = 3;
inline constexpr uint8_t kNoKeyIndex = 0xFF;

class IKeySlot {
 public:
  virtual ~IKeySlot() = default;
  // The device of the token in the slot; null when there is none.
  virtual device::CTokenDevice* GetTokenDevice() = 0;
  virtual bool IsUserLoggedIn() const = 0;
  // The key-file index of the token's RSA key with this modulus (big-endian); CKR_KEY_HANDLE_INVALID when
  // there is none.
  virtual CK_RV FindRsaKeyIndex(const uint8_t* modulus, size_t length, uint8_t* index) = 0;
  // The key-file index of the token's EC key with this CKA_ID; CKR_KEY_HANDLE_INVALID when none.
  virtual CK_RV FindEcKeyIndex(const uint8_t* id, size_t length, uint8_t* index) = 0;
  // A key file of that kind (kKeyFileRsa, kKeyFileEc) that no key uses; its error when none is free.
  virtual CK_RV AllocateKeyIndex(int kind, uint8_t* index) = 0;
};

using KeySlotResolver = std::function<IKeySlot*(uint32_t slotId)>;

// The key services of a slot id; null when the slot is unknown.
IKeySlot* GetKeySlot(uint32_t slotId);
// Replaces the resolver (the slot manager installs the slots'; tests their own); answers the old one.
KeySlotResolver SetKeySlotResolver(KeySlotResolver resolver);

}  // namespace r7k
