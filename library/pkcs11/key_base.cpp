#include "pkcs11/key_base.h"

#include "pkcs11/key_slot.h"

namespace r7k {

const CAttribute* CKeyBase::ValueOf(CK_ATTRIBUTE_TYPE type) const {
  const CAttribute* a = FindAttribute(type);
  return a != nullptr && a->Length() != 0 ? a : nullptr;
}

void CAsymKeyBase::SetKeyIndex(uint8_t index, bool write) {
  m_keyIndex = index;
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
  device = nullptr;
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  device = slot->GetTokenDevice();
  return device != nullptr ? CKR_OK : noDevice;
}

}  // namespace r7k
