#pragma once
// The common base of every key object, and of the asymmetric keys that may live in a key file of
// the token.
#include <cstddef>
#include <cstdint>

#include "pkcs11/obj_base.h"

namespace r7k {

class IKeySlot;
namespace device {
class CTokenDevice;
}

class CKeyBase : public Obj_base {
 public:
  using Obj_base::Obj_base;

  // Prepares the key for an operation with this mechanism: checks the mechanism and its
  // parameter against the key and loads the key material. Every bad key length, mechanism, IV or
  // parameter is answered here, before any data is touched.
  virtual CK_RV SetupKey(const CK_MECHANISM* mechanism) = 0;
  // The block size of the operation the key was set up for.
  virtual CK_RV GetBlockSize(CK_ULONG* size) = 0;

 protected:
  // The attribute when it is there with a value; null when it is missing or empty.
  const CAttribute* ValueOf(CK_ATTRIBUTE_TYPE type) const;
};

class CAsymKeyBase : public CKeyBase {
 public:
  explicit CAsymKeyBase(uint32_t slotId, uint8_t keyIndex = 0xFF) : CKeyBase(slotId), m_keyIndex(keyIndex) {}

  uint8_t GetKeyIndex() const { return m_keyIndex; }
  // Sets the key-file index; with `write`, an index other than 255 also goes into
  // CKA_REAL_KEY_INDEX when the object carries it and it still holds 255.
  void SetKeyIndex(uint8_t index, bool write);
  // The create path of the slot: the create setter, then, for a token object, the key goes into a
  // key file of the token. The first error is answered.
  CK_RV SetAttributesAndWrite(const CK_ATTRIBUTE* attrs, CK_ULONG count);
  // Writes the key into a key file of the token.
  virtual CK_RV WriteToToken() = 0;

 protected:
  // The key services and the device of the object's slot: CKR_SLOT_ID_INVALID for an unknown
  // slot, `noDevice` when the slot has no token device.
  CK_RV SlotAndDevice(IKeySlot*& slot, device::CTokenDevice*& device, CK_RV noDevice) const;

  uint8_t m_keyIndex;
};

}  // namespace r7k
