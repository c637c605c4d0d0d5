// Key wrapping, unwrapping and derivation: the functions of the list that make one key from
// another. They find the session and its slot, hold the slot's lock, check the keys and leave the
// cipher work to the session and the new object to the slot.
#include <cstring>

#include "module/library_context.h"
#include "pkcs11/attribute.h"
#include "pkcs11/dh_key_object.h"
#include "pkcs11/impl.h"
#include "pkcs11/impl_call.h"
#include "pkcs11/session.h"
#include "pkcs11/session_table.h"
#include "pkcs11/slot.h"
#include "pkcs11/slot_mgr.h"

namespace r7k {

namespace {

// I; S; G; K; P. The guard holds the slot lock for the rest of the call.
CK_RV Begin(CK_SESSION_HANDLE handle, SessionSlot& call, std::optional<CSlotLockGuard>& lock) {
  // The initialisation check comes before any session lookup, so a call made before C_Initialize
  // answers CKR_CRYPTOKI_NOT_INITIALIZED whatever the handle. On success LockSessionSlot has
  // filled `call`, and the caller's optional holds the guard until that caller returns.
  if (!GetLibraryContext().GetPkcs11State().IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return LockSessionSlot(handle, call, lock, true);
}

// Only these two RSA mechanisms pass. A null mechanism pointer gives false, so wrap and unwrap
// both answer CKR_MECHANISM_INVALID for it without reading through it.
bool IsRsaWrapMechanism(const CK_MECHANISM* m) {
  return m != nullptr && (m->mechanism == CKM_RSA_PKCS || m->mechanism == CKM_RSA_X_509);
}

// The new object's value, written back to the token for a token object.
CK_RV SetNewValue(CSlot& slot, Obj_base& object, const uint8_t* value, size_t length) {
  // The attribute is set in memory first. A session object stops there with CKR_OK, while a token
  // object is also written back through the slot. A failure at either step becomes the result, so
  // the callers can destroy the half-made object.
  if (CK_RV rv = object.SetInternal(CKA_VALUE, value, length); rv != CKR_OK) return rv;
  if (!object.IsTokenObject()) return CKR_OK;
  return slot.WriteObjectBack(object);
}

}  // namespace

// Each attribute in the key's CKA_WRAP_TEMPLATE (wrapping) or CKA_UNWRAP_TEMPLATE (unwrapping)
// must be present on `other` with an equal value. An absent or empty template accepts any key. A
// template that is not a well-formed packed array gives CKR_GENERAL_ERROR. The first missing or
// differing attribute gives CKR_OBJECT_HANDLE_INVALID.
CK_RV CheckKeyTemplate(const Obj_base* key, const Obj_base* other, bool wrapping) {
  if (key == nullptr || other == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  const CAttribute* templ = key->FindAttribute(wrapping ? CKA_WRAP_TEMPLATE : CKA_UNWRAP_TEMPLATE);
  if (templ == nullptr || templ->Length() == 0) return CKR_OK;
  if (!IsValidPackedArray(templ->Value(), templ->Length())) return CKR_GENERAL_ERROR;
  CK_RV rv = CKR_OK;
  // The lambda's return value steers the walk: true goes on to the next triple, and false stops
  // it. That is how the first mismatch ends the loop with rv already set.
  WalkAttributeTriples(templ->Value(), templ->Length(), [&](uint32_t type, const uint8_t* value, uint32_t n) {
    // The held copy keeps CK_ULONG values as 4 bytes; objects hold them as CK_ULONGs.
    uint8_t wide[sizeof(CK_ULONG)];
    size_t length = n;
    // Widening happens only for a ULONG-typed attribute held in exactly 4 bytes. For example, with
    // an 8-byte CK_ULONG, such an entry becomes 8 bytes in `wide`, so Equals compares it against
    // the object's 8-byte value. Entries of any other length are compared as held.
    if (IsUlongAttribute(type) && n == 4) {
      const CK_ULONG v = LoadTripleU32(value);
      std::memcpy(wide, &v, sizeof v);
      value = wide;
      length = sizeof wide;
    }
    const CAttribute* have = other->FindAttribute(type);
    if (have == nullptr || !have->Equals(value, length)) {
      rv = CKR_OBJECT_HANDLE_INVALID;
      return false;
    }
    return true;
  });
  return rv;
}

// Wraps a secret key by encrypting its CKA_VALUE with the wrapping key. The checks run in this
// order: the mechanism, both handles, the wrapper's CKA_WRAP, the target's CKA_EXTRACTABLE,
// CKA_WRAP_WITH_TRUSTED, the wrap template, and last the target's class.
CK_RV C_WrapKeyImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrapping_key,
                    CK_OBJECT_HANDLE key, unsigned char* wrapped_key, unsigned long* wrapped_key_len) {
  SessionSlot call;
  std::optional<CSlotLockGuard> lock;
  if (CK_RV rv = Begin(session, call, lock); rv != CKR_OK) return rv;
  if (!IsRsaWrapMechanism(mechanism)) return CKR_MECHANISM_INVALID;
  std::shared_ptr<Obj_base> wrapper = call.slot->GetObjectByHandle(wrapping_key);
  std::shared_ptr<Obj_base> target = call.slot->GetObjectByHandle(key);
  if (!wrapper || !target) return CKR_OBJECT_HANDLE_INVALID;
  const CAttribute* wrap = wrapper->FindAttribute(CKA_WRAP);
  // A missing CKA_WRAP answers as a bad handle, while one that is present but false answers
  // CKR_KEY_NOT_WRAPPABLE. CKA_EXTRACTABLE below is split the same way.
  if (wrap == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (!wrap->IsTrue()) return CKR_KEY_NOT_WRAPPABLE;
  const CAttribute* extractable = target->FindAttribute(CKA_EXTRACTABLE);
  if (extractable == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (!extractable->IsTrue()) return CKR_KEY_NOT_WRAPPABLE;
  const CAttribute* withTrusted = target->FindAttribute(CKA_WRAP_WITH_TRUSTED);
  // A key marked CKA_WRAP_WITH_TRUSTED leaves only under a wrapper whose CKA_TRUSTED is true. An
  // absent or false CKA_WRAP_WITH_TRUSTED sets no such limit.
  if (withTrusted != nullptr && withTrusted->IsTrue() && !wrapper->IsTrue(CKA_TRUSTED)) {
    return CKR_OBJECT_HANDLE_INVALID;
  }
  if (CK_RV rv = CheckKeyTemplate(wrapper.get(), target.get(), true); rv != CKR_OK) return rv;
  // Only secret keys are wrapped. Any other class answers CKR_ARGUMENTS_BAD, and this is reached
  // only after all the attribute checks above have passed.
  if (target->GetClass() != CKO_SECRET_KEY) return CKR_ARGUMENTS_BAD;
  const CAttribute* value = target->FindAttribute(CKA_VALUE);
  if (value == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  const SecureBytes bytes(value->Value(), value->Value() + value->Length());
  // CKR_OPERATION_ACTIVE is accepted along with CKR_OK. An encryption already active in the
  // session therefore goes on to Encrypt instead of ending the call.
  if (CK_RV rv = call.session->EncryptInit(mechanism, wrapping_key); rv != CKR_OK && rv != CKR_OPERATION_ACTIVE) {
    return rv;
  }
  // Encrypt's result is the call's result. It fills wrapped_key and wrapped_key_len from the key
  // value held in `bytes`.
  return call.session->Encrypt(bytes.data(), bytes.size(), wrapped_key, wrapped_key_len);
}

// Decrypts the wrapped bytes with the unwrapping key, creates an object from the caller's
// template, sets the plaintext as its CKA_VALUE, and then checks the unwrap template against it.
// The template must give CKA_CLASS as CKO_SECRET_KEY in exactly sizeof(CK_OBJECT_CLASS) bytes, or
// the call answers CKR_TEMPLATE_INCOMPLETE.
CK_RV C_UnwrapKeyImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrapping_key,
                      unsigned char* wrapped_key, unsigned long wrapped_key_len, CK_ATTRIBUTE_PTR templ,
                      unsigned long attribute_count, CK_OBJECT_HANDLE* key) {
  SessionSlot call;
  std::optional<CSlotLockGuard> lock;
  if (CK_RV rv = Begin(session, call, lock); rv != CKR_OK) return rv;
  if (!IsRsaWrapMechanism(mechanism)) return CKR_MECHANISM_INVALID;
  // A null template is let through only with a count of zero.
  if (key == nullptr || (templ == nullptr && attribute_count != 0)) return CKR_ARGUMENTS_BAD;
  CK_ATTRIBUTE classEntry{};
  if (!FindTemplateEntry(templ, attribute_count, CKA_CLASS, &classEntry) || classEntry.pValue == nullptr ||
      classEntry.ulValueLen != sizeof(CK_OBJECT_CLASS) ||
      *static_cast<const CK_OBJECT_CLASS*>(classEntry.pValue) != CKO_SECRET_KEY) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  if (CK_RV rv = call.session->DecryptInit(mechanism, unwrapping_key); rv != CKR_OK) return rv;
  CK_ULONG length = 0;
  // Decrypt runs twice. The first call, with a null output, learns a length. The second fills a
  // buffer of that size and rewrites `length`, and plain is cut to that second figure.
  if (CK_RV rv = call.session->Decrypt(wrapped_key, wrapped_key_len, nullptr, &length); rv != CKR_OK) return rv;
  SecureBytes plain(length);
  if (CK_RV rv = call.session->Decrypt(wrapped_key, wrapped_key_len, plain.data(), &length); rv != CKR_OK) return rv;
  plain.resize(length);
  CK_OBJECT_HANDLE created = 0;
  // The object is created before its value exists. CKA_VALUE is filled in afterwards by
  // SetNewValue.
  if (CK_RV rv = call.slot->CreateObject(templ, attribute_count, &created, session, call.session->IsReadWrite());
      rv != CKR_OK) {
    return rv;
  }
  std::shared_ptr<Obj_base> object = call.slot->GetObjectByHandle(created);
  std::shared_ptr<Obj_base> unwrapper = call.slot->GetObjectByHandle(unwrapping_key);
  // A created handle that does not resolve counts as CKR_GENERAL_ERROR, so the cleanup below still
  // runs.
  CK_RV rv = object ? SetNewValue(*call.slot, *object, plain.data(), plain.size()) : CKR_GENERAL_ERROR;
  // The unwrap template is checked against the finished object, value included. A mismatch is
  // therefore found only after creation and is undone below.
  if (rv == CKR_OK) rv = CheckKeyTemplate(unwrapper.get(), object.get(), false);
  if (rv != CKR_OK) {
    // Any failure after creation destroys the new object and sets *key to 0, so the caller gets no
    // handle. The destroy's own result is not checked.
    call.slot->DestroyObject(created, call.session->IsReadWrite());
    *key = 0;
    return rv;
  }
  *key = created;
  return CKR_OK;
}

// Derives a secret with CKM_DH_PKCS_DERIVE from a Diffie-Hellman private key and the other party's
// public value, which is passed as the mechanism parameter. The secret is stored as the CKA_VALUE
// of an object made from the caller's template.
CK_RV C_DeriveKeyImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE base_key,
                      CK_ATTRIBUTE_PTR templ, unsigned long attribute_count, CK_OBJECT_HANDLE* key) {
  SessionSlot call;
  std::optional<CSlotLockGuard> lock;
  if (CK_RV rv = Begin(session, call, lock); rv != CKR_OK) return rv;
  if (mechanism == nullptr || mechanism->mechanism != CKM_DH_PKCS_DERIVE) return CKR_MECHANISM_INVALID;
  if (mechanism->pParameter == nullptr || mechanism->ulParameterLen == 0 || key == nullptr) return CKR_ARGUMENTS_BAD;
  std::shared_ptr<Obj_base> base = call.slot->GetObjectByHandle(base_key);
  if (!base) return CKR_OBJECT_HANDLE_INVALID;
  // Only a Diffie-Hellman private key agrees: a public key's value is no secret, and a "secret"
  // worked out from it could be worked out by anyone.
  if (base->GetClass() != CKO_PRIVATE_KEY || base->GetUlong(CKA_KEY_TYPE) != CK_ULONG{CKK_DH}) {
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  const CAttribute* allowed = base->FindAttribute(CKA_DERIVE);
  // Only a CKA_DERIVE that is present and false refuses the derivation; a key without the
  // attribute may derive.
  if (allowed != nullptr && allowed->GetByte() == uint8_t{CK_FALSE}) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  SecureBytes secret;
  // Any failure of the agreement, whatever its own code, is reported as CKR_GENERAL_ERROR. Nothing
  // has been created yet, so there is nothing to undo.
  if (CDhKeyObject::Derive(*base, static_cast<const uint8_t*>(mechanism->pParameter), mechanism->ulParameterLen,
                           secret) != CKR_OK) {
    return CKR_GENERAL_ERROR;
  }
  CK_OBJECT_HANDLE created = 0;
  if (CK_RV rv = call.slot->CreateObject(templ, attribute_count, &created, session, call.session->IsReadWrite());
      rv != CKR_OK) {
    return rv;
  }
  std::shared_ptr<Obj_base> object = call.slot->GetObjectByHandle(created);
  // On failure the new object is destroyed, as in unwrapping, but here *key is left as the caller
  // passed it.
  const CK_RV rv = object ? SetNewValue(*call.slot, *object, secret.data(), secret.size()) : CKR_GENERAL_ERROR;
  if (rv != CKR_OK) {
    call.slot->DestroyObject(created, call.session->IsReadWrite());
    return rv;
  }
  *key = created;
  return CKR_OK;
}

}  // namespace r7k
