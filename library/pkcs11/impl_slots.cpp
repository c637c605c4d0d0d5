// C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo and the slot-event waits.
#include <optional>

#include "module/library_context.h"
#include "pkcs11/impl.h"
#include "pkcs11/slot.h"
#include "pkcs11/slot_mgr.h"

namespace r7k {

namespace {

// The library initialised, then the slot of `slotId` locked into `guard`.
CK_RV LockSlotById(CK_SLOT_ID slotId, CSlot*& slot, std::optional<CSlotLockGuard>& guard) {
  // On success `slot` points at the slot and `guard` holds its lock until the caller returns. If
  // locking fails, `slot` is still set but the lock's code is returned.
  CLibraryContext& context = GetLibraryContext();
  if (!context.GetPkcs11State().IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  slot = context.GetSlotMgr().GetSlotById(slotId);
  if (!slot) return CKR_SLOT_ID_INVALID;
  guard.emplace(*slot);
  return guard->Result();
}

}  // namespace

CK_RV C_GetSlotListImpl(unsigned char token_present, CK_SLOT_ID* slot_list, unsigned long* count) {
  CLibraryContext& context = GetLibraryContext();
  if (!context.GetPkcs11State().IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // A slot manager without a slot list answers CKR_HOST_MEMORY instead of an empty list.
  if (!context.GetSlotMgr().HasSlotList()) return CKR_HOST_MEMORY;
  return context.GetSlotMgr().GetSlotList(token_present, slot_list, count);
}

CK_RV C_GetSlotInfoImpl(CK_SLOT_ID slot_id, CK_SLOT_INFO_PTR info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  CSlot* slot = nullptr;
  std::optional<CSlotLockGuard> guard;
  if (CK_RV rv = LockSlotById(slot_id, slot, guard); rv != CKR_OK) return rv;
  // GetSlotInfo gives no code, so the call reports CKR_OK whenever the lock was taken.
  slot->GetSlotInfo(*info);
  return CKR_OK;
}

CK_RV C_GetTokenInfoImpl(CK_SLOT_ID slot_id, CK_TOKEN_INFO_PTR info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  CSlot* slot = nullptr;
  std::optional<CSlotLockGuard> guard;
  if (CK_RV rv = LockSlotById(slot_id, slot, guard); rv != CKR_OK) return rv;
  if (!slot->GetTokenDevice()) return CKR_TOKEN_NOT_PRESENT;
  // The token-present flag is cleared when the token's removal is recorded.
  if (!slot->IsTokenPresent()) return CKR_TOKEN_NOT_PRESENT;
  // A slot in the middle of initialising answers CKR_TOKEN_NOT_RECOGNIZED before its token is
  // checked or its store read.
  if (slot->IsInitialising()) return CKR_TOKEN_NOT_RECOGNIZED;
  if (CK_RV rv = slot->CheckTokenPresent(); rv != CKR_OK) return rv;
  CTokenStore* store = slot->GetTokenStore();
  if (!store) return CKR_TOKEN_NOT_RECOGNIZED;
  return store->GetTokenInfo(*info);
}

CK_RV C_WaitForSlotEventImpl(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved) {
  // Arguments are checked before initialisation. reserved must be null, slot must be non-null, and
  // flags must be 0 or exactly CKF_DONT_BLOCK; any other bit, alone or combined with
  // CKF_DONT_BLOCK, is refused.
  if (reserved || !slot || (flags != 0 && flags != CKF_DONT_BLOCK)) return CKR_ARGUMENTS_BAD;
  CLibraryContext& context = GetLibraryContext();
  if (!context.GetPkcs11State().IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return context.GetSlotMgr().WaitForSlotEvent(flags, slot);
}

CK_RV WaitForSlotEventExImpl(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* event_code, CK_ULONG* event_value,
                             void* reserved) {
  // These are the same checks as in C_WaitForSlotEvent. event_code and event_value are passed on
  // to the slot manager without a null check here.
  if (reserved || !slot || (flags != 0 && flags != CKF_DONT_BLOCK)) return CKR_ARGUMENTS_BAD;
  CLibraryContext& context = GetLibraryContext();
  if (!context.GetPkcs11State().IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return context.GetSlotMgr().WaitForSlotEventEx(flags, slot, event_code, event_value);
}

}  // namespace r7k
