#include "pkcs11/impl_call.h"

#include "module/library_context.h"
#include "pkcs11/session_table.h"
#include "pkcs11/slot_mgr.h"

namespace r7k {

namespace {

// The token of the session was removed since it was opened: the session went with it.
bool CloseIfTokenRemoved(CK_SESSION_HANDLE handle, SessionSlot& out) {
  const uint64_t generation = out.session->GetTokenGeneration();
  if (generation == CSession::kAnyToken || generation == out.slot->GetTokenGeneration()) return false;
  GetLibraryContext().GetSessionTable().Close(handle);
  return true;
}

}  // namespace

CK_RV FindSessionSlot(CK_SESSION_HANDLE handle, SessionSlot& out, CK_RV unknownSlot) {
  // A session exists only in a process whose context was built: a call with a handle never builds
  // one (and so takes no construction lock on its way).
  CLibraryContext* context = ExistingLibraryContext();
  if (context == nullptr) return CKR_SESSION_HANDLE_INVALID;
  out.hold = context->GetSessionTable().Find(handle);
  out.session = out.hold.get();
  if (!out.session) return CKR_SESSION_HANDLE_INVALID;
  const CK_SLOT_ID slotId = out.session->GetSlotId();
  out.slot = out.session->GetCachedSlot();
  if (out.slot == nullptr || out.slot->GetSlotId() != slotId) {
    out.slot = context->GetSlotMgr().GetSlotById(slotId);
    if (out.slot == nullptr) return unknownSlot;
    out.session->SetCachedSlot(out.slot);
  }
  if (CloseIfTokenRemoved(handle, out)) {
    out = {};
    return CKR_SESSION_HANDLE_INVALID;
  }
  return CKR_OK;
}

CK_RV LockSessionSlot(CK_SESSION_HANDLE handle, SessionSlot& out, std::optional<CSlotLockGuard>& lock,
                      bool checkToken) {
  CLibraryContext* context = ExistingLibraryContext();
  if (context == nullptr) return CKR_SESSION_HANDLE_INVALID;
  // The session is borrowed, not held: it stays while this call holds its slot's lock, unless a
  // session closed before the lock was had (then it is found again, held).
  CSessionTable& table = context->GetSessionTable();
  CSessionTable::Borrowed borrowed;
  if (!table.Borrow(handle, borrowed)) return CKR_SESSION_HANDLE_INVALID;
  CSlot* slot = borrowed.cachedSlot;
  if (slot == nullptr || slot->GetSlotId() != borrowed.slotId) {
    slot = context->GetSlotMgr().GetSlotById(borrowed.slotId);
    if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  }
  lock.emplace(*slot);
  if (lock->Result() != CKR_OK) return lock->Result();
  if (table.NoneClosedSince(borrowed.closes)) {
    out = {borrowed.session, slot, nullptr};
    if (borrowed.cachedSlot != slot) out.session->SetCachedSlot(slot);
  } else {
    lock.reset();
    if (CK_RV rv = FindSessionSlot(handle, out); rv != CKR_OK) return rv;
    lock.emplace(*out.slot);
    if (lock->Result() != CKR_OK) return lock->Result();
  }
  // A removal handled while this call waited for the lock closed the session too.
  if (CloseIfTokenRemoved(handle, out)) return CKR_SESSION_HANDLE_INVALID;
  return checkToken ? out.slot->CheckTokenPresent() : CKR_OK;
}

}  // namespace r7k
