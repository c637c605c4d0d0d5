// The key-file indexes of a slot's token: which key file a token key lives in, and the lowest one
// that no key uses. The token's RSA and EC keys carry their key-file index in CKA_REAL_KEY_INDEX.
#include <cstring>

#include "device/token_device.h"
#include "pkcs11/slot.h"

namespace r7k {

namespace {

// The key-file index of a token key object of the given key type, when it has one.
bool TokenKeyIndex(const Obj_base& obj, CK_KEY_TYPE keyType, uint8_t& index) {
  if (!obj.IsTokenObject()) return false;
  const CK_OBJECT_CLASS cls = obj.GetClass();
  if (cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY) return false;
  if (obj.GetUlong(CKA_KEY_TYPE) != CK_ULONG{keyType}) return false;
  const CAttribute* real = obj.FindAttribute(CKA_REAL_KEY_INDEX);
  if (real == nullptr || !real->GetByte()) return false;
  index = *real->GetByte();
  return index != kNoKeyIndex;
}

bool ValueIs(const Obj_base& obj, CK_ATTRIBUTE_TYPE type, const uint8_t* value, size_t length) {
  const CAttribute* a = obj.FindAttribute(type);
  return a != nullptr && a->Length() == length && length != 0 && std::memcmp(a->Value(), value, length) == 0;
}

}  // namespace

CK_RV CSlot::FindRsaKeyIndex(const uint8_t* modulus, size_t length, uint8_t* index) {
  if (modulus == nullptr || index == nullptr) return CKR_ARGUMENTS_BAD;
  for (const auto& obj : SnapshotObjects()) {
    uint8_t found = 0;
    if (TokenKeyIndex(*obj, CKK_RSA, found) && ValueIs(*obj, CKA_MODULUS, modulus, length)) {
      *index = found;
      return CKR_OK;
    }
  }
  return CKR_KEY_HANDLE_INVALID;
}

CK_RV CSlot::FindEcKeyIndex(const uint8_t* id, size_t length, uint8_t* index) {
  if (id == nullptr || index == nullptr) return CKR_ARGUMENTS_BAD;
  for (const auto& obj : SnapshotObjects()) {
    uint8_t found = 0;
    if (TokenKeyIndex(*obj, CKK_EC, found) && ValueIs(*obj, CKA_ID, id, length)) {
      *index = found;
      return CKR_OK;
    }
  }
  return CKR_KEY_HANDLE_INVALID;
}

CK_RV CSlot::AllocateKeyIndex(int kind, uint8_t* index) {
  if (index == nullptr) return CKR_ARGUMENTS_BAD;
  device::CTokenDevice* device = m_device.get();
  if (device == nullptr) return CKR_TOKEN_NOT_PRESENT;
  // The key files in use are those of the objects the token holds now.
  if (m_store) {
    if (CK_RV rv = m_store->ConfirmImage(); rv != CKR_OK) return rv;
  }
  uint32_t count = 0;
  CK_KEY_TYPE keyType = 0;
  if (kind == kKeyFileRsa) {
    count = device->GetRsaKeyFileCount();
    keyType = CKK_RSA;
  } else if (kind == kKeyFileEc) {
    count = device->GetEcKeyFileCount();
    keyType = CKK_EC;
  } else {
    return CKR_ARGUMENTS_BAD;
  }
  if (count > kNoKeyIndex) count = kNoKeyIndex;
  std::vector<bool> used(count, false);
  for (const auto& obj : SnapshotObjects()) {
    uint8_t found = 0;
    if (TokenKeyIndex(*obj, keyType, found) && found < count) used[found] = true;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!used[i]) {
      *index = static_cast<uint8_t>(i);
      return CKR_OK;
    }
  }
  return CKR_DEVICE_MEMORY;
}

}  // namespace r7k
