// Reading and changing the attributes of a slot's objects through a session.
#include <vector>

#include "pkcs11/session.h"

namespace r7k {

namespace {

// Looks the handle up in the slot's object source. It is null when either the slot or the object
// is unknown.
std::shared_ptr<Obj_base> ObjectOf(CK_SLOT_ID slotId, CK_OBJECT_HANDLE handle) {
  IObjectSource* source = GetObjectSource(static_cast<uint32_t>(slotId));
  return source != nullptr ? source->GetObjectByHandle(handle) : nullptr;
}

// Whether the type is one that the object keeps from being read.
bool IsSensitiveType(const Obj_base& o, CK_ATTRIBUTE_TYPE type) {
  const CAttribute* sensitive = o.FindAttribute(CKA_SENSITIVE);
  const CAttribute* extractable = o.FindAttribute(CKA_EXTRACTABLE);
  // Guarded when CKA_SENSITIVE is true or a one-byte CKA_EXTRACTABLE is false; an absent
  // CKA_EXTRACTABLE guards nothing. Example: an RSA private key with CKA_SENSITIVE true hides
  // CKA_VALUE and every type from CKA_PRIVATE_EXPONENT to CKA_COEFFICIENT, while CKA_MODULUS stays
  // readable.
  const bool guarded = (sensitive != nullptr && sensitive->IsTrue()) ||
                       (extractable != nullptr && extractable->Length() == 1 && !extractable->IsTrue());
  if (!guarded) return false;
  if (type == CKA_VALUE) return true;
  return o.GetClass() == CKO_PRIVATE_KEY && o.GetUlong(CKA_KEY_TYPE) == CK_ULONG{CKK_RSA} &&
         type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT;
}

// A value the object holds now, to be put back.
struct Saved {
  CK_ATTRIBUTE_TYPE type;
  bool present;
  SecureBytes value;
};

}  // namespace

CK_RV CSession::CheckSensitive(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* templ, CK_ULONG count) {
  if (templ == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
  std::shared_ptr<Obj_base> object = ObjectOf(m_slotId.load(), handle);
  if (!object) return CKR_OBJECT_HANDLE_INVALID;
  CK_RV rv = CKR_OK;
  // Every entry is checked, so all unreadable entries are marked, not only the first.
  for (CK_ULONG i = 0; i < count; ++i) {
    if (IsSensitiveType(*object, templ[i].type)) {
      templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_SENSITIVE;
    }
  }
  return rv;
}

CK_RV CSession::GetAttributeValue(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* templ, CK_ULONG count) {
  if (templ == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
  std::shared_ptr<Obj_base> object = ObjectOf(m_slotId.load(), handle);
  if (!object) return CKR_OBJECT_HANDLE_INVALID;
  const CK_RV sensitive = CheckSensitive(handle, templ, count);
  // The readable entries are answered whatever the others are.
  std::vector<CK_ATTRIBUTE> readable;
  std::vector<CK_ULONG> positions;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (IsSensitiveType(*object, templ[i].type)) continue;
    // The copies keep the caller's pValue pointers, so the object writes values straight into the
    // caller's buffers. Only the lengths need copying back below.
    readable.push_back(templ[i]);
    positions.push_back(i);
  }
  CK_RV rv = readable.empty() ? CKR_OK : object->GetAttributeValue(readable.data(), readable.size());
  for (size_t k = 0; k < positions.size(); ++k) templ[positions[k]].ulValueLen = readable[k].ulValueLen;
  // A sensitive entry decides the result over whatever the read of the other entries answered.
  if (sensitive != CKR_OK) return sensitive;
  return rv;
}

CK_RV CSession::GetAttributeBool(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, bool* out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  std::shared_ptr<Obj_base> object = ObjectOf(m_slotId.load(), handle);
  if (!object) return CKR_OBJECT_HANDLE_INVALID;
  const CAttribute* a = object->FindAttribute(type);
  if (a == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
  *out = a->IsTrue();
  return CKR_OK;
}

CK_RV CSession::SetAttributeValue(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* templ, CK_ULONG count) {
  if (templ == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
  IObjectSource* source = GetObjectSource(static_cast<uint32_t>(m_slotId));
  std::shared_ptr<Obj_base> object = source != nullptr ? source->GetObjectByHandle(handle) : nullptr;
  if (!object) return CKR_OBJECT_HANDLE_INVALID;
  const bool token = object->IsTokenObject();
  // Only token objects need a read-write session; a session object can be changed from a read-only
  // one.
  if (token && !m_readWrite) return CKR_SESSION_READ_ONLY;
  if (count == 0) return CKR_OK;
  // Every entry is checked before any is applied.
  for (CK_ULONG i = 0; i < count; ++i) {
    if (CK_RV rv = CheckClientValue(templ[i].type, templ[i].pValue, templ[i].ulValueLen); rv != CKR_OK) return rv;
  }
  std::vector<Saved> saved;
  // All values are saved before any is applied, so even a type named twice in the template is
  // restored to the value it had before this call. An attribute the object lacked is removed
  // again.
  for (CK_ULONG i = 0; i < count; ++i) {
    const CAttribute* a = object->FindAttribute(templ[i].type);
    Saved s{templ[i].type, a != nullptr, {}};
    if (a != nullptr && a->Length() != 0) s.value.assign(a->Value(), a->Value() + a->Length());
    saved.push_back(std::move(s));
  }
  const bool wasModified = object->IsModified();
  auto restore = [&]() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->present) object->SetInternal(it->type, it->value.data(), it->value.size());
      else object->RemoveAttribute(it->type);
    }
    object->RefreshFlags();
    // Keeps a failed change from leaving the object marked as modified when it was not marked
    // before.
    if (!wasModified) object->ClearModified();
  };
  CK_RV rv = object->SetAttributes(templ, count);
  if (rv == CKR_OK && token) rv = source->WriteObjectBack(*object);
  // Either a rejected entry or a failed write-back of a token object rolls the object back.
  if (rv != CKR_OK) restore();
  return rv;
}

}  // namespace r7k
