// The mechanism queries, opening and closing sessions, their information and the object search.
#include <optional>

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

// I; G(3); K: the work runs with the slot locked.
template <typename F>
CK_RV WithLockedSlot(CK_SLOT_ID slotId, F work) {
  CLibraryContext& context = GetLibraryContext();
  if (!Initialized(context)) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CSlot* slot = context.GetSlotMgr().GetSlotById(slotId);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  CSlotLockGuard lock(*slot);
  if (lock.Result() != CKR_OK) return lock.Result();
  return work(*slot, context);
}

}  // namespace

CK_RV C_GetMechanismListImpl(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE* mechanism_list, unsigned long* count) {
  // The device may be dropped by a removal at any moment; the slot lock keeps it while it is read.
  return WithLockedSlot(slot_id, [&](CSlot& slot, CLibraryContext&) {
    device::CTokenDevice* device = slot.GetTokenDevice();
    if (device == nullptr || !slot.IsTokenPresent()) return CKR_TOKEN_NOT_PRESENT;
    return device->GetMechanismList(mechanism_list, count);
  });
}

CK_RV C_GetMechanismInfoImpl(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  return WithLockedSlot(slot_id, [&](CSlot& slot, CLibraryContext&) {
    device::CTokenDevice* device = slot.GetTokenDevice();
    if (device == nullptr || !slot.IsTokenPresent()) return CKR_TOKEN_NOT_PRESENT;
    return device->GetMechanismInfo(type, info);
  });
}

CK_RV C_OpenSessionImpl(CK_SLOT_ID slot_id, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
  // Both argument checks come before the initialisation check, so a call missing
  // CKF_SERIAL_SESSION, or with a null handle pointer, answers CKR_ARGUMENTS_BAD even before
  // C_Initialize.
  if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_ARGUMENTS_BAD;
  if (session == nullptr) return CKR_ARGUMENTS_BAD;
  return WithLockedSlot(slot_id, [&](CSlot& slot, CLibraryContext& context) {
    if (CK_RV rv = slot.CheckTokenPresent(); rv != CKR_OK) return rv;
    // The token-present flag is cleared when the token's removal is recorded.
    if (!slot.IsTokenPresent()) return CKR_TOKEN_NOT_PRESENT;
    if (slot.GetTokenDevice() == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (slot.GetTokenStore() == nullptr || !slot.GetTokenStore()->IsOpen()) return CKR_TOKEN_NOT_RECOGNIZED;
    CSessionTable& table = context.GetSessionTable();
    // While the SO is logged in and this slot has read-write sessions, a new read-only session is
    // refused. With no read-write session open, it is allowed.
    if (slot.IsSoLoggedIn() && table.CountRwSessions(slot_id) != 0 && (flags & CKF_RW_SESSION) == 0) {
      return CKR_SESSION_READ_WRITE_SO_EXISTS;
    }
    const CK_RV rv = table.Open(slot_id, flags, session);
    if (rv == CKR_OK) {
      // The opened session is stamped with the slot's current token generation. If Find does not
      // return it, no stamp is set and the call still returns CKR_OK.
      if (auto opened = table.Find(*session)) opened->SetTokenGeneration(slot.GetTokenGeneration());
    }
    return rv;
  });
}

CK_RV C_CloseSessionImpl(CK_SESSION_HANDLE session) {
  CLibraryContext& context = GetLibraryContext();
  if (!Initialized(context)) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // Closing takes no slot lock and leaves the work to the session table.
  return context.GetSessionTable().Close(session);
}

CK_RV C_CloseAllSessionsImpl(CK_SLOT_ID slot_id) {
  return WithLockedSlot(slot_id,
                        [&](CSlot&, CLibraryContext& context) { return context.GetSessionTable().CloseAll(slot_id); });
}

CK_RV C_GetSessionInfoImpl(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  // A session whose token left is gone, whether or not a call has reached the token since.
  SessionSlot found;
  if (CK_RV rv = FindSessionSlot(session, found, CKR_TOKEN_NOT_PRESENT); rv != CKR_OK) return rv;
  CSession* s = found.session;
  CSlot* slot = found.slot;
  info->slotID = s->GetSlotId();
  // The state combines the session's read-write flag with the slot's login state at the time of
  // the call. ulDeviceError is always 0.
  info->state = SessionState(s->IsReadWrite(), slot->GetLoginState());
  info->flags = CKF_SERIAL_SESSION | (s->IsReadWrite() ? CKF_RW_SESSION : 0);
  info->ulDeviceError = 0;
  return CKR_OK;
}

CK_RV C_FindObjectsInitImpl(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, unsigned long count) {
  CLibraryContext& context = GetLibraryContext();
  if (!Initialized(context)) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionSlot found;
  std::optional<CSlotLockGuard> lock;
  if (CK_RV rv = LockSessionSlot(session, found, lock, true); rv != CKR_OK) return rv;
  return found.session->FindInit(templ, count);
}

CK_RV C_FindObjectsImpl(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* object, unsigned long max_object_count,
                        unsigned long* object_count) {
  CLibraryContext& context = GetLibraryContext();
  if (!Initialized(context)) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // With a nonzero maximum, both pointers are required. With a maximum of zero and either pointer
  // null, the call returns CKR_OK without looking up the session.
  if (max_object_count != 0 && (object == nullptr || object_count == nullptr)) return CKR_ARGUMENTS_BAD;
  if (max_object_count == 0 && (object == nullptr || object_count == nullptr)) return CKR_OK;
  SessionSlot found;
  std::optional<CSlotLockGuard> lock;
  if (CK_RV rv = LockSessionSlot(session, found, lock, false); rv != CKR_OK) return rv;
  return found.session->FindObjects(object, max_object_count, object_count);
}

CK_RV C_FindObjectsFinalImpl(CK_SESSION_HANDLE session) {
  CLibraryContext& context = GetLibraryContext();
  if (!Initialized(context)) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionSlot found;
  // Finalising the search takes no slot lock.
  if (CK_RV rv = FindSessionSlot(session, found); rv != CKR_OK) return rv;
  return found.session->FindFinal();
}

}  // namespace r7k
