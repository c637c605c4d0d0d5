#include "pkcs11/slot_mgr.h"

#include "platform/root.h"

namespace r7k {

CK_RV CSlotMgr::Init() {
  // The shared objects of every process live under the user's root; without it nothing works.
  if (!platform::EnsureDirectory(platform::CurrentRoots().kobj, 0700)) return CKR_GENERAL_ERROR;
  return CKR_OK;
}

CK_RV CSlotMgr::StartDeviceMonitor() { return CKR_OK; }

void CSlotMgr::StopThreads() {}

void CSlotMgr::Reinitialize() {
  std::lock_guard lock(m_waitLock);
  m_finalizing = false;
}

void CSlotMgr::Finalize() {
  {
    std::lock_guard lock(m_waitLock);
    m_finalizing = true;
  }
  m_waitCv.notify_all();
}

bool CSlotMgr::IsFinalizing() const {
  std::lock_guard lock(m_waitLock);
  return m_finalizing;
}

CK_RV CSlotMgr::GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR count) {
  if (!count) return CKR_ARGUMENTS_BAD;
  *count = 0;
  return CKR_OK;
}

CK_RV CSlotMgr::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR) {
  if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
  std::unique_lock lock(m_waitLock);
  m_waitCv.wait(lock, [this] { return m_finalizing; });
  return CKR_CRYPTOKI_NOT_INITIALIZED;
}

}  // namespace r7k
