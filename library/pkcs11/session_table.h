#pragma once
// The sessions that the applications of this process opened, by handle. Sessions are per process:
// other processes never see them, and a forked child starts with none (the table lives in the
// library context, which a child builds afresh).
//
// Handles come from a counter: never 0, never the handle of a session still open. Closing the last
// session of a slot logs the slot out. The session objects a session created go when it closes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "pkcs11/session.h"
#include "runtime/pkcs11_types.h"

namespace r7k {

class CSlot;

class CSessionTable {
 public:
  CSessionTable();
  virtual ~CSessionTable();
  CSessionTable(const CSessionTable&) = delete;
  CSessionTable& operator=(const CSessionTable&) = delete;

  void Init() {}
  // How the table finds the slot of an id (for the logout and the session objects of a closed
  // session); whoever owns the table installs it. Without one no slot is found.
  using SlotFinder = std::function<CSlot*(CK_SLOT_ID slotId)>;
  void SetSlotFinder(SlotFinder finder);

  // A new session of the slot; read-write when `flags` has CKF_RW_SESSION.
  CK_RV Open(CK_SLOT_ID slotId, CK_FLAGS flags, CK_SESSION_HANDLE* handle);
  // The session of a handle, held for the caller (a concurrent close does not free it); null when
  // the handle is not open.
  std::shared_ptr<CSession> Find(CK_SESSION_HANDLE handle) const;
  // The session of a handle without a hold on it, for a caller about to take its slot's lock: a
  // closed session is let go only by the outermost holder of its slot's lock, so the session found
  // here stays while the caller holds that lock, provided no session closed between this look and
  // the lock (NoneClosedSince). Saves the two atomic updates of a hold on every call. What the
  // caller needs of the session before the lock is read here, under the table's lock.
  struct Borrowed {
    CSession* session = nullptr;
    CK_SLOT_ID slotId = 0;
    CSlot* cachedSlot = nullptr;
    uint64_t closes = 0;
  };
  bool Borrow(CK_SESSION_HANDLE handle, Borrowed& out) const;
  bool NoneClosedSince(uint64_t closes) const { return m_closes.load(std::memory_order_acquire) == closes; }
  // CKR_SESSION_HANDLE_INVALID for a handle that is not open. When it was the slot's last
  // session, the slot is logged out and that result answered.
  CK_RV Close(CK_SESSION_HANDLE handle);
  // Closes every session of the slot and logs the slot out (also when it had none).
  CK_RV CloseAll(CK_SLOT_ID slotId);
  uint32_t CountSessions(CK_SLOT_ID slotId) const;
  uint32_t CountRwSessions(CK_SLOT_ID slotId) const;
  bool HasReadOnlySession(CK_SLOT_ID slotId) const;

 protected:
  // Logs the slot out under its lock; CKR_GENERAL_ERROR for a slot the process does not know.
  virtual CK_RV LogoutSlot(CK_SLOT_ID slotId);
  // Destroys the session objects that the closed session created, under the slot's lock.
  virtual void DropSessionObjects(CK_SLOT_ID slotId, CK_SESSION_HANDLE handle);

 private:
  CSlot* FindSlot(CK_SLOT_ID slotId) const;
  // Hands a closed session to its slot, whose outermost lock holder lets it go (see Borrow).
  void HandOver(std::shared_ptr<CSession> closed);

  mutable std::mutex m_lock;
  std::atomic<uint64_t> m_closes{0};  // sessions closed so far; raised under m_lock
  std::map<CK_SESSION_HANDLE, std::shared_ptr<CSession>> m_sessions;
  SlotFinder m_findSlot;  // set before the first session opens
  CK_SESSION_HANDLE m_next = 1;
};

}  // namespace r7k
