// Creating, destroying and generating objects, and their attributes.
#include "module/library_context.h"
#include "pkcs11/impl.h"
#include "pkcs11/impl_call.h"
#include "pkcs11/session.h"
#include "pkcs11/session_table.h"
#include "pkcs11/slot.h"
#include "pkcs11/slot_mgr.h"

namespace r7k {

namespace {

bool Initialized(CLibraryContext& context) { return context.GetPkcs11State().IsInitialized(); }

// Gives true only for a CKA_TOKEN entry that is a one-byte CK_TRUE. A null value, another length
// or CK_FALSE counts as no request, and a null template gives false for any count.
bool TokenRequested(const CK_ATTRIBUTE* templ, CK_ULONG count) {
  if (templ == nullptr) return false;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (templ[i].type == CKA_TOKEN && templ[i].pValue != nullptr && templ[i].ulValueLen == 1 &&
        *static_cast<const CK_BBOOL*>(templ[i].pValue) == CK_TRUE) {
      return true;
    }
  }
  return false;
}

// Only the two user states count as logged in. CKS_RW_SO_FUNCTIONS does not, so an SO session
// cannot pass the private-object checks below.
bool IsLoggedInState(CK_STATE state) { return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS; }

// A CK_BBOOL entry with this value.
bool EntrySets(const CK_ATTRIBUTE& a, CK_BBOOL value) {
  // The entry must be exactly one byte equal to `value`; a CK_FALSE held in 4 bytes, for example,
  // does not match.
  return a.pValue != nullptr && a.ulValueLen == 1 && *static_cast<const CK_BBOOL*>(a.pValue) == value;
}

// The start of a call on one object: the library initialised, the caller's arguments usable, then
// the session's slot locked and its token checked.
CK_RV LockObjectCall(CK_SESSION_HANDLE session, bool argumentsOk, SessionSlot& call,
                     std::optional<CSlotLockGuard>& lock) {
  // The order sets which error wins. An uninitialised library answers before bad arguments, and
  // bad arguments answer before any session lookup or lock.
  if (!Initialized(GetLibraryContext())) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!argumentsOk) return CKR_ARGUMENTS_BAD;
  return LockSessionSlot(session, call, lock, true);
}

}  // namespace

CK_RV C_CreateObjectImpl(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, unsigned long count,
                         CK_OBJECT_HANDLE* object) {
  SessionSlot call;
  std::optional<CSlotLockGuard> lock;
  if (CK_RV rv = LockObjectCall(session, true, call, lock); rv != CKR_OK) return rv;
  // Every template check is left to the slot, which receives the session handle and its read-write
  // flag.
  return call.slot->CreateObject(templ, count, object, session, call.session->IsReadWrite());
}

CK_RV C_DestroyObjectImpl(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  SessionSlot call;
  std::optional<CSlotLockGuard> lock;
  if (CK_RV rv = LockObjectCall(session, true, call, lock); rv != CKR_OK) return rv;
  // ConfirmForWrite runs under the lock before the destroy. If it fails, the call ends with
  // nothing destroyed.
  if (CK_RV rv = call.slot->ConfirmForWrite(); rv != CKR_OK) return rv;
  return call.slot->DestroyObject(object, call.session->IsReadWrite());
}

CK_RV C_GetAttributeValueImpl(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                              unsigned long count) {
  SessionSlot call;
  std::optional<CSlotLockGuard> lock;
  // A null template is accepted only when count is zero.
  if (CK_RV rv = LockObjectCall(session, templ != nullptr || count == 0, call, lock); rv != CKR_OK) return rv;
  std::shared_ptr<Obj_base> obj = call.slot->GetObjectByHandle(object);
  if (!obj) return CKR_OBJECT_HANDLE_INVALID;
  const CK_STATE state = SessionState(call.session->IsReadWrite(), call.slot->GetLoginState());
  // An SO session is refused attribute reads outright. A public session can read only objects that
  // are not private.
  if (state == CKS_RW_SO_FUNCTIONS) return CKR_SESSION_HANDLE_INVALID;
  if (!IsLoggedInState(state) && obj->IsPrivate()) return CKR_USER_NOT_LOGGED_IN;
  return call.session->GetAttributeValue(object, templ, count);
}

CK_RV C_SetAttributeValueImpl(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                              unsigned long count) {
  SessionSlot call;
  std::optional<CSlotLockGuard> lock;
  if (CK_RV rv = LockObjectCall(session, templ != nullptr || count == 0, call, lock); rv != CKR_OK) return rv;
  // The change applies to the object as the token holds it now, whoever wrote it last.
  if (CK_RV rv = call.slot->ConfirmForWrite(); rv != CKR_OK) return rv;
  const CK_STATE state = SessionState(call.session->IsReadWrite(), call.slot->GetLoginState());
  if (state == CKS_RW_SO_FUNCTIONS) return CKR_SESSION_HANDLE_INVALID;
  std::shared_ptr<Obj_base> obj = call.slot->GetObjectByHandle(object);
  if (!obj) return CKR_OBJECT_HANDLE_INVALID;
  const CAttribute* modifiable = obj->FindAttribute(CKA_MODIFIABLE);
  // Only a one-byte CKA_MODIFIABLE that is false blocks the change; an absent attribute, or one of
  // another length, lets it go on.
  if (modifiable != nullptr && modifiable->Length() == 1 && !modifiable->IsTrue()) return CKR_ATTRIBUTE_READ_ONLY;
  // A token object needs a read-write session, a private object needs a logged-in user, and then
  // the object must carry CKA_CLASS.
  if (obj->IsTokenObject() && !call.session->IsReadWrite()) return CKR_SESSION_READ_ONLY;
  if (obj->IsPrivate() && !IsLoggedInState(state)) return CKR_USER_NOT_LOGGED_IN;
  if (!obj->HasAttribute(CKA_CLASS)) return CKR_OBJECT_HANDLE_INVALID;
  const CAttribute* sensitive = obj->FindAttribute(CKA_SENSITIVE);
  const CAttribute* extractable = obj->FindAttribute(CKA_EXTRACTABLE);
  const bool isCertificate = obj->GetClass() == CKO_CERTIFICATE;
  // Every entry is checked before SetAttributeValue runs, so one refused entry stops the whole
  // template here. A true CKA_SENSITIVE cannot be set to false, and a false CKA_EXTRACTABLE cannot
  // be set to true. A certificate's value, type, issuer, serial number and subject cannot be set
  // at all.
  for (unsigned long i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = templ[i];
    if (a.type == CKA_SENSITIVE && sensitive != nullptr && sensitive->IsTrue() && EntrySets(a, CK_FALSE)) {
      return CKR_ATTRIBUTE_READ_ONLY;
    }
    if (a.type == CKA_EXTRACTABLE && extractable != nullptr && extractable->Length() == 1 && !extractable->IsTrue() &&
        EntrySets(a, CK_TRUE)) {
      return CKR_ATTRIBUTE_READ_ONLY;
    }
    if (isCertificate && (a.type == CKA_VALUE || a.type == CKA_CERTIFICATE_TYPE || a.type == CKA_ISSUER ||
                          a.type == CKA_SERIAL_NUMBER || a.type == CKA_SUBJECT)) {
      return CKR_ATTRIBUTE_READ_ONLY;
    }
  }
  return call.session->SetAttributeValue(object, templ, count);
}

CK_RV C_GenerateKeyImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR templ,
                        unsigned long count, CK_OBJECT_HANDLE* key) {
  SessionSlot call;
  std::optional<CSlotLockGuard> lock;
  // No initialisation check happens here, and LockSessionSlot is called with false. Everything
  // else is left to the slot's GenerateKey.
  if (CK_RV rv = LockSessionSlot(session, call, lock, false); rv != CKR_OK) return rv;
  return call.slot->GenerateKey(mechanism, templ, count, key, session, call.session->IsReadWrite());
}

CK_RV C_GenerateKeyPairImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR public_key_template,
                            unsigned long public_key_attribute_count, CK_ATTRIBUTE_PTR private_key_template,
                            unsigned long private_key_attribute_count, CK_OBJECT_HANDLE* public_key,
                            CK_OBJECT_HANDLE* private_key) {
  CLibraryContext& context = GetLibraryContext();
  if (!Initialized(context)) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionSlot found;
  // The session is found without the slot lock. Token keys in a read-only session and a missing
  // user login are both refused before the lock is taken.
  if (CK_RV rv = FindSessionSlot(session, found); rv != CKR_OK) return rv;
  // Holding this shared_ptr keeps the session object alive for the rest of the call.
  const std::shared_ptr<CSession> s = found.hold;
  if (!s->IsReadWrite() && (TokenRequested(public_key_template, public_key_attribute_count) ||
                            TokenRequested(private_key_template, private_key_attribute_count))) {
    return CKR_SESSION_READ_ONLY;
  }
  CSlot* slot = context.GetSlotMgr().GetSlotById(s->GetSlotId());
  // The slot is looked up again by the session's slot id, and a slot that is not found answers as
  // an invalid session handle.
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (!slot->IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  CSlotLockGuard lock(*slot);
  if (lock.Result() != CKR_OK) return lock.Result();
  // Token presence is checked only once the lock is held, right before generation.
  if (CK_RV rv = slot->CheckTokenPresent(); rv != CKR_OK) return rv;
  return slot->GenerateKeyPair(mechanism, public_key_template, public_key_attribute_count, private_key_template,
                               private_key_attribute_count, public_key, private_key, session, s->IsReadWrite());
}

}  // namespace r7k
