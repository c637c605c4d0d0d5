#pragma once
// The common base of every key object, the default template every key class starts from, and the
// base of the asymmetric keys that may live in a key file of the token.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "pkcs11/obj_base.h"

namespace r7k {

class IKeySlot;
namespace device {
class CTokenDevice;
}

// The default template of a key class. It starts with what every key carries: CKA_CLASS and
// CKA_KEY_TYPE as given, not a token object, private unless a public key, modifiable, CKA_LABEL,
// CKA_ID and the dates empty, neither derivable nor local. A public or private key adds an empty
// CKA_SUBJECT and the uses most keys of its class take (a public key encrypts, verifies, verifies
// with recovery and wraps; a private key is sensitive and never extractable, decrypts, signs,
// signs with recovery and unwraps); a secret key is extractable, not sensitive, encrypts and
// decrypts only, with CKA_VALUE and CKA_VALUE_LEN empty. A key class then sets what differs (a
// later value of a type replaces the earlier one) and adds its own attributes.
class CKeyDefaults {
 public:
  CKeyDefaults(CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType);

  CKeyDefaults& Empty(CK_ATTRIBUTE_TYPE type) { return Put(type, nullptr, 0); }
  CKeyDefaults& Bool(CK_ATTRIBUTE_TYPE type, bool value);
  CKeyDefaults& Byte(CK_ATTRIBUTE_TYPE type, uint8_t value) { return Put(type, &value, 1); }
  CKeyDefaults& Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) { return Put(type, &value, sizeof value); }

  // Loads the template into the object's attributes.
  CK_RV LoadInto(Obj_base& object) const;

 private:
  CKeyDefaults& Put(CK_ATTRIBUTE_TYPE type, const void* value, size_t length);

  std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>>> m_entries;
};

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
