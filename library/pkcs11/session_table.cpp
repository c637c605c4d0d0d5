#include "pkcs11/session_table.h"

#include <new>
#include <vector>

#include "pkcs11/slot.h"

namespace r7k {

CSessionTable::CSessionTable() = default;

CSessionTable::~CSessionTable() = default;

void CSessionTable::SetSlotFinder(SlotFinder finder) { m_findSlot = std::move(finder); }

CSlot* CSessionTable::FindSlot(CK_SLOT_ID slotId) const { return m_findSlot ? m_findSlot(slotId) : nullptr; }

CK_RV CSessionTable::Open(CK_SLOT_ID slotId, CK_FLAGS flags, CK_SESSION_HANDLE* handle) {
  if (handle == nullptr) return CKR_ARGUMENTS_BAD;
  std::shared_ptr<CSession> session;
  try {
    session = std::make_shared<CPkcs11Session>(slotId, (flags & CKF_RW_SESSION) != 0);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  std::lock_guard<std::mutex> guard(m_lock);
  // Handles stay within 32 bits (the width the provider and the manager keep them in).
  while (m_next == 0 || m_sessions.count(m_next) != 0) m_next = (m_next + 1) & 0xFFFFFFFFUL;
  const CK_SESSION_HANDLE h = m_next;
  m_next = (m_next + 1) & 0xFFFFFFFFUL;
  try {
    m_sessions.emplace(h, std::move(session));
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  *handle = h;
  return CKR_OK;
}

std::shared_ptr<CSession> CSessionTable::Find(CK_SESSION_HANDLE handle) const {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_sessions.find(handle);
  return it != m_sessions.end() ? it->second : nullptr;
}

bool CSessionTable::Borrow(CK_SESSION_HANDLE handle, Borrowed& out) const {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_sessions.find(handle);
  if (it == m_sessions.end()) return false;
  out.session = it->second.get();
  out.slotId = out.session->GetSlotId();
  out.cachedSlot = out.session->GetCachedSlot();
  out.closes = m_closes.load(std::memory_order_relaxed);
  return true;
}

void CSessionTable::HandOver(std::shared_ptr<CSession> closed) {
  CSlot* slot = FindSlot(closed->GetSlotId());
  // Without a slot no call can have borrowed it: it goes here.
  if (slot != nullptr) slot->ReleaseWhenUnlocked(std::move(closed));
}

CK_RV CSessionTable::Close(CK_SESSION_HANDLE handle) {
  std::shared_ptr<CSession> closed;
  bool last = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(handle);
    if (it == m_sessions.end()) return CKR_SESSION_HANDLE_INVALID;
    closed = std::move(it->second);
    m_sessions.erase(it);
    m_closes.fetch_add(1, std::memory_order_release);
    last = true;
    for (const auto& [h, s] : m_sessions) {
      if (s->GetSlotId() == closed->GetSlotId()) {
        last = false;
        break;
      }
    }
  }
  // The session goes once its last user lets go, and no sooner than the slot's lock is let go (the
  // steps below take it); the logout runs outside the table's lock.
  const CK_SLOT_ID slotId = closed->GetSlotId();
  HandOver(std::move(closed));
  DropSessionObjects(slotId, handle);
  return last ? LogoutSlot(slotId) : CKR_OK;
}

CK_RV CSessionTable::CloseAll(CK_SLOT_ID slotId) {
  std::vector<std::shared_ptr<CSession>> closed;
  std::vector<CK_SESSION_HANDLE> handles;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
      if (it->second->GetSlotId() == slotId) {
        handles.push_back(it->first);
        closed.push_back(std::move(it->second));
        it = m_sessions.erase(it);
        m_closes.fetch_add(1, std::memory_order_release);
      } else {
        ++it;
      }
    }
  }
  for (std::shared_ptr<CSession>& session : closed) HandOver(std::move(session));
  for (CK_SESSION_HANDLE h : handles) DropSessionObjects(slotId, h);
  return LogoutSlot(slotId);
}

uint32_t CSessionTable::CountSessions(CK_SLOT_ID slotId) const {
  std::lock_guard<std::mutex> guard(m_lock);
  uint32_t n = 0;
  for (const auto& [h, s] : m_sessions) n += s->GetSlotId() == slotId;
  return n;
}

uint32_t CSessionTable::CountRwSessions(CK_SLOT_ID slotId) const {
  std::lock_guard<std::mutex> guard(m_lock);
  uint32_t n = 0;
  for (const auto& [h, s] : m_sessions) n += s->GetSlotId() == slotId && s->IsReadWrite();
  return n;
}

bool CSessionTable::HasReadOnlySession(CK_SLOT_ID slotId) const {
  std::lock_guard<std::mutex> guard(m_lock);
  for (const auto& [h, s] : m_sessions) {
    if (s->GetSlotId() == slotId && !s->IsReadWrite()) return true;
  }
  return false;
}

void CSessionTable::DropSessionObjects(CK_SLOT_ID slotId, CK_SESSION_HANDLE handle) {
  CSlot* slot = FindSlot(slotId);
  if (slot == nullptr) return;
  CSlotLockGuard lock(*slot);
  // Without the lock the objects go with the next holder of the process, before anything else.
  if (lock.Result() != CKR_OK) return slot->DestroySessionObjectsLater(handle);
  slot->DestroySessionObjects(handle);
}

CK_RV CSessionTable::LogoutSlot(CK_SLOT_ID slotId) {
  CSlot* slot = FindSlot(slotId);
  if (slot == nullptr) return CKR_GENERAL_ERROR;
  // The login state is the slot's, shared with operations that hold its lock.
  CSlotLockGuard lock(*slot);
  if (lock.Result() != CKR_OK) {
    // The session is closed; the logout is left to the next holder of the lock in the process,
    // who does it before anything else unless a session was opened meanwhile.
    slot->LogoutWhenIdleLater();
    return CKR_OK;
  }
  // A session opened (and perhaps logged in) since the last one closed keeps the login.
  if (CountSessions(slotId) != 0) return CKR_OK;
  return slot->Logout();
}

}  // namespace r7k
