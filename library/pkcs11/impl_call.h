#pragma once
// How the functions of the list find the session of a handle and its slot, and take the slot's
// lock for the rest of a call.
#include <p11-kit/pkcs11.h>

#include <memory>
#include <optional>

#include "pkcs11/session.h"
#include "pkcs11/slot.h"

namespace r7k {

struct SessionSlot {
  CSession* session = nullptr;
  CSlot* slot = nullptr;
  // The hold on the session of a call that does not keep its slot locked (FindSessionSlot); a call
  // under the slot's lock needs none (see CSessionTable::Borrow).
  std::shared_ptr<CSession> hold;
};

// The session of `handle` and its slot; `unknownSlot` answers a session whose slot is gone.
CK_RV FindSessionSlot(CK_SESSION_HANDLE handle, SessionSlot& out, CK_RV unknownSlot = CKR_SESSION_HANDLE_INVALID);

// The same, then the slot locked into `lock` and, with `checkToken`, the token checked (and its
// objects refreshed).
CK_RV LockSessionSlot(CK_SESSION_HANDLE handle, SessionSlot& out, std::optional<CSlotLockGuard>& lock, bool checkToken);

}  // namespace r7k
