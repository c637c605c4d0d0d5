/*
 * Builds the default attribute template of each key class and holds helpers shared by key objects.
 * CKeyDefaults collects (type, bytes) entries in the order each type was first set; LoadInto turns
 * them into a CTemplate and hands it to the object's LoadTemplate. CAsymKeyBase keeps a key-file
 * index beside the CKA_REAL_KEY_INDEX attribute and reaches its slot and token device through
 * GetKeySlot.
 */
#include "pkcs11/key_base.h"

#include <algorithm>

#include "pkcs11/key_slot.h"

namespace r7k {

CKeyDefaults::CKeyDefaults(CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType) {
  Ulong(CKA_CLASS, cls)
      .Bool(CKA_TOKEN, false)
      .Bool(CKA_PRIVATE, cls != CKO_PUBLIC_KEY)
      .Bool(CKA_MODIFIABLE, true)
      .Empty(CKA_LABEL)
      .Ulong(CKA_KEY_TYPE, keyType)
      .Empty(CKA_ID)
      .Empty(CKA_START_DATE)
      .Empty(CKA_END_DATE)
      .Bool(CKA_DERIVE, false)
      .Bool(CKA_LOCAL, false);
  // A class other than the three key classes keeps only the common entries above.
  switch (cls) {
    case CKO_PUBLIC_KEY:
      Empty(CKA_SUBJECT)
          .Bool(CKA_ENCRYPT, true)
          .Bool(CKA_VERIFY, true)
          .Bool(CKA_VERIFY_RECOVER, true)
          .Bool(CKA_WRAP, true);
      break;
    case CKO_PRIVATE_KEY:
      Empty(CKA_SUBJECT)
          .Bool(CKA_SENSITIVE, true)
          .Bool(CKA_DECRYPT, true)
          .Bool(CKA_SIGN, true)
          .Bool(CKA_SIGN_RECOVER, true)
          .Bool(CKA_UNWRAP, true)
          .Bool(CKA_EXTRACTABLE, false)
          .Bool(CKA_ALWAYS_SENSITIVE, true)
          .Bool(CKA_NEVER_EXTRACTABLE, true);
      break;
    case CKO_SECRET_KEY:
      // Secret keys get no CKA_SUBJECT, and CKA_VALUE_LEN starts empty rather than as a CK_ULONG.
      Bool(CKA_SENSITIVE, false)
          .Bool(CKA_ENCRYPT, true)
          .Bool(CKA_DECRYPT, true)
          .Bool(CKA_SIGN, false)
          .Bool(CKA_VERIFY, false)
          .Bool(CKA_WRAP, false)
          .Bool(CKA_UNWRAP, false)
          .Bool(CKA_EXTRACTABLE, true)
          .Bool(CKA_ALWAYS_SENSITIVE, false)
          .Bool(CKA_NEVER_EXTRACTABLE, false)
          .Empty(CKA_VALUE)
          .Empty(CKA_VALUE_LEN);
      break;
    default: break;
  }
}

CKeyDefaults& CKeyDefaults::Bool(CK_ATTRIBUTE_TYPE type, bool value) {
  const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
  return Put(type, &b, 1);
}

// Copies the value, so the caller's buffer may go after the call. A type already listed keeps its
// position and takes the new bytes: Bool(CKA_SENSITIVE, true) after a secret key's defaults
// replaces the false in place, so LoadInto never sees a type twice.
CKeyDefaults& CKeyDefaults::Put(CK_ATTRIBUTE_TYPE type, const void* value, size_t length) {
  const auto* p = static_cast<const uint8_t*>(value);
  std::vector<uint8_t> bytes(p, p + length);
  auto same = [type](const auto& entry) { return entry.first == type; };
  if (auto it = std::find_if(m_entries.begin(), m_entries.end(), same); it != m_entries.end()) {
    it->second = std::move(bytes);
  } else {
    m_entries.emplace_back(type, std::move(bytes));
  }
  return *this;
}

CK_RV CKeyDefaults::LoadInto(Obj_base& object) const {
  CTemplate t;
  // LoadTemplate refuses a type already in the object's m_attrs with CKR_GENERAL_ERROR, so the
  // object's m_attrs must not already hold these types.
  for (const auto& [type, value] : m_entries) t.Bytes(type, value.data(), value.size());
  return object.LoadTemplate(t);
}

const CAttribute* CKeyBase::ValueOf(CK_ATTRIBUTE_TYPE type) const {
  const CAttribute* a = FindAttribute(type);
  return a != nullptr && a->Length() != 0 ? a : nullptr;
}

void CAsymKeyBase::SetKeyIndex(uint8_t index, bool write) {
  m_keyIndex = index;
  // m_keyIndex always changes, but the attribute is written at most once: SetKeyIndex(3, true) on
  // a one-byte 255 writes 3, and a later SetKeyIndex(5, true) leaves 3 there while m_keyIndex
  // becomes 5.
  if (!write || index == kNoKeyIndex) return;
  const CAttribute* a = FindAttribute(CKA_REAL_KEY_INDEX);
  if (a == nullptr || a->Length() != 1 || a->Value()[0] != kNoKeyIndex) return;
  SetInternal(CKA_REAL_KEY_INDEX, &index, 1);
}

CK_RV CAsymKeyBase::SetAttributesAndWrite(const CK_ATTRIBUTE* attrs, CK_ULONG count) {
  if (CK_RV rv = SetAttributeValue(attrs, count); rv != CKR_OK) return rv;
  return IsTokenObject() ? WriteToToken() : CKR_OK;
}

CK_RV CAsymKeyBase::SlotAndDevice(IKeySlot*& slot, device::CTokenDevice*& device, CK_RV noDevice) const {
  slot = GetKeySlot(GetSlotId());
  // device is nulled before any return, so a caller sees null on every error; slot is null only
  // with CKR_SLOT_ID_INVALID.
  device = nullptr;
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  device = slot->GetTokenDevice();
  return device != nullptr ? CKR_OK : noDevice;
}

}  // namespace r7k
