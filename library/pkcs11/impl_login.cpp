// Login and logout, the PINs and C_InitToken. These work before C_Initialize (as the functions of
// this token library always have); they find the session and its slot, hold the slot's lock, apply
// the role rules of PKCS#11 and leave the work to the slot.
#include <optional>

#include "device/token_device.h"
#include "device/token_init.h"
#include "module/library_context.h"
#include "pkcs11/impl.h"
#include "pkcs11/impl_call.h"
#include "pkcs11/session.h"
#include "pkcs11/session_table.h"
#include "pkcs11/slot.h"
#include "pkcs11/slot_events.h"
#include "pkcs11/slot_mgr.h"
#include "platform/bytes.h"

namespace r7k {

namespace {

constexpr auto kUserPinBits = static_cast<uint32_t>(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY |
                                                    CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED);
constexpr auto kSoPinBits =
    static_cast<uint32_t>(CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED | CKF_SO_PIN_TO_BE_CHANGED);

CK_STATE StateOf(const SessionSlot& r) { return SessionState(r.session->IsReadWrite(), r.slot->GetLoginState()); }

// The start of a PIN call: the session's slot (an unknown slot answers CKR_SLOT_ID_INVALID), the
// session's state as the call found it, then the slot's lock.
CK_RV StartPinCall(CK_SESSION_HANDLE session, SessionSlot& r, CK_STATE& state, std::optional<CSlotLockGuard>& lock) {
  if (CK_RV rv = FindSessionSlot(session, r, CKR_SLOT_ID_INVALID); rv != CKR_OK) return rv;
  state = StateOf(r);
  lock.emplace(*r.slot);
  return lock->Result();
}

bool LengthInRange(unsigned long length) { return length >= device::kMinPinLength && length <= device::kMaxPinLength; }

uint32_t HeaderFlags(CTokenStore& store) {
  return platform::ByteReader::LoadU32Le(store.Header() + store_layout::kFlags);
}

}  // namespace

CK_RV C_InitTokenImpl(CK_SLOT_ID slot_id, unsigned char* pin, unsigned long pin_len, unsigned char* label) {
  if (pin == nullptr || pin_len == 0 || label == nullptr) return CKR_ARGUMENTS_BAD;
  CSlot* slot = GetLibraryContext().GetSlotMgr().GetSlotById(slot_id);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  CSlotLockGuard lock(*slot);
  if (lock.Result() != CKR_OK) return lock.Result();
  CK_RV rv = CKR_GENERAL_ERROR;
  {
    CSlotChangeNotifier notify(slot->GetSlotId(), kSlotEventInitTokenBegin, 0, &rv, kSlotEventInitTokenOk, 0,
                               kSlotEventInitTokenFailed, 0, slot->GetDevicePath(), slot->GetReaderName(), 0);
    rv = slot->InitToken(pin, pin_len, label);
  }
  return rv;
}

CK_RV C_InitPINImpl(CK_SESSION_HANDLE session, unsigned char* pin, unsigned long pin_len) {
  SessionSlot r;
  CK_STATE state = CKS_RO_PUBLIC_SESSION;
  std::optional<CSlotLockGuard> lock;
  if (CK_RV rv = StartPinCall(session, r, state, lock); rv != CKR_OK) return rv;
  CSlot& slot = *r.slot;
  device::CTokenDevice* device = slot.GetTokenDevice();
  if (device == nullptr || !slot.IsTokenPresent()) return CKR_TOKEN_NOT_PRESENT;
  slot.CheckTokenPresent();  // a refresh; its answer is not needed here
  CTokenStore* store = slot.GetTokenStore();
  if (store == nullptr || !store->IsOpen()) return CKR_TOKEN_NOT_RECOGNIZED;
  if (state != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
  if (pin == nullptr && pin_len != 0) return CKR_ARGUMENTS_BAD;
  // The user PIN the SO sets must be one that a login accepts.
  if (!LengthInRange(pin_len)) return CKR_PIN_LEN_RANGE;
  if (CK_RV rv = device->ResetUserPin(pin, pin_len); rv != CKR_OK) {
    // The reset may have run on the token although no answer came: every process asks the token.
    store->ForgetPinState();
    return rv;
  }
  const uint32_t flags = (HeaderFlags(*store) & ~static_cast<uint32_t>(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY |
                                                                       CKF_USER_PIN_LOCKED)) |
                         static_cast<uint32_t>(CKF_USER_PIN_TO_BE_CHANGED);
  const CK_RV rv = store->SetTokenFlags(flags);
  slot.BroadcastStoreEvent(kSlotEventPinChanged, 0);
  return rv;
}

CK_RV C_SetPINImpl(CK_SESSION_HANDLE session, unsigned char* old_pin, unsigned long old_len, unsigned char* new_pin,
                   unsigned long new_len) {
  SessionSlot r;
  CK_STATE state = CKS_RO_PUBLIC_SESSION;
  std::optional<CSlotLockGuard> lock;
  if (CK_RV rv = StartPinCall(session, r, state, lock); rv != CKR_OK) return rv;
  CSlot& slot = *r.slot;
  slot.CheckTokenPresent();
  CTokenStore* store = slot.GetTokenStore();
  device::CTokenDevice* device = slot.GetTokenDevice();
  if (device == nullptr) return CKR_TOKEN_NOT_PRESENT;
  if (store == nullptr || !store->IsOpen()) return CKR_TOKEN_NOT_RECOGNIZED;
  if (state == CKS_RO_PUBLIC_SESSION || state == CKS_RO_USER_FUNCTIONS) return CKR_SESSION_READ_ONLY;
  if ((old_pin == nullptr && old_len != 0) || (new_pin == nullptr && new_len != 0)) return CKR_ARGUMENTS_BAD;
  if (!LengthInRange(old_len) || !LengthInRange(new_len)) return CKR_PIN_LEN_RANGE;
  const bool so = state == CKS_RW_SO_FUNCTIONS;
  const CK_RV rv = device->ChangePin(so ? CKU_SO : CKU_USER, old_pin, old_len, new_pin, new_len);
  if (rv != CKR_OK) {
    // The PIN's state bits become the token's answer; without one (a refusal of another kind, a
    // lost answer) every process asks the token next time.
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED) {
      store->SetPinState(static_cast<uint32_t>(device->GetPinFlags()), so ? kSoPinBits : kUserPinBits);
    } else {
      store->ForgetPinState();
    }
    slot.Logout();
    return rv;
  }
  slot.BroadcastStoreEvent(kSlotEventPinChanged, 0);
  constexpr auto kSet = static_cast<uint32_t>(CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED);
  const uint32_t flags = so ? ((HeaderFlags(*store) & ~kSoPinBits) | kSet)
                            : ((HeaderFlags(*store) & ~kUserPinBits) | kSet | CKF_USER_PIN_INITIALIZED);
  return store->SetTokenFlags(flags);
}

CK_RV C_LoginImpl(CK_SESSION_HANDLE session, CK_USER_TYPE user_type, unsigned char* pin, unsigned long pin_len) {
  SessionSlot r;
  if (CK_RV rv = FindSessionSlot(session, r, CKR_SESSION_HANDLE_INVALID); rv != CKR_OK) return rv;
  CSlot& slot = *r.slot;
  if (slot.GetTokenDevice() == nullptr) return CKR_TOKEN_NOT_PRESENT;
  const CK_STATE state = StateOf(r);
  const bool userIn = state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
  bool contextSpecific = false;
  switch (user_type) {
    case CKU_SO:
      if (GetLibraryContext().GetSessionTable().HasReadOnlySession(slot.GetSlotId())) {
        return CKR_SESSION_READ_ONLY_EXISTS;
      }
      if (state == CKS_RW_SO_FUNCTIONS) return CKR_USER_ALREADY_LOGGED_IN;
      if (userIn) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
      break;
    case CKU_USER:
      if (state == CKS_RW_SO_FUNCTIONS) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
      if (userIn) return CKR_USER_ALREADY_LOGGED_IN;
      break;
    case CKU_CONTEXT_SPECIFIC: {
      if (!r.session->CanLoginContextSpecific()) return CKR_OPERATION_NOT_INITIALIZED;
      std::shared_ptr<Obj_base> key = r.session->GetOperationKey();
      if (!key || !key->IsTrue(CKA_PRIVATE)) {
        r.session->SetContextSpecificLogin(true);
        return CKR_OK;
      }
      contextSpecific = true;
      break;
    }
    default: return CKR_ARGUMENTS_BAD;
  }
  CSlotLockGuard lock(slot);
  if (lock.Result() != CKR_OK) return lock.Result();
  const CK_RV rv = slot.Login(user_type, pin, pin_len);
  if (rv == CKR_OK) {
    if (contextSpecific) r.session->SetContextSpecificLogin(true);
  } else if (rv == CKR_PIN_LOCKED) {
    slot.BroadcastStoreEvent(kSlotEventPinLocked, 0);
  } else if (rv == CKR_PIN_INCORRECT) {
    // Only a wrong PIN tells the others: a transport error is nobody's login failure.
    slot.BroadcastStoreEvent(kSlotEventWrongPin, 0);
  }
  return rv;
}

CK_RV C_LogoutImpl(CK_SESSION_HANDLE session) {
  SessionSlot r;
  if (CK_RV rv = FindSessionSlot(session, r, CKR_SESSION_HANDLE_INVALID); rv != CKR_OK) return rv;
  CSlotLockGuard lock(*r.slot);
  if (lock.Result() != CKR_OK) return lock.Result();
  const CK_STATE state = StateOf(r);
  if (state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION) return CKR_USER_NOT_LOGGED_IN;
  return r.slot->Logout();
}

}  // namespace r7k
