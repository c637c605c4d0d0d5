#pragma once
#include <condition_variable>
#include <mutex>
#include <vector>

#include "pkcs11/pkcs11_types.h"

namespace r7k {

// The slot manager: the process's slots and their events. For now it has no slots; it keeps the
// finalising mark that wakes threads waiting for slot events.
class CSlotMgr {
 public:
  CK_RV Init();
  CK_RV StartDeviceMonitor();
  void StopThreads();
  // Clears the finalising mark (C_Initialize).
  void Reinitialize();
  // Sets the finalising mark and wakes every waiting thread (C_Finalize).
  void Finalize();
  bool IsFinalizing() const;

  bool HasSlotList() const { return true; }
  CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
  CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot);

 private:
  mutable std::mutex m_waitLock;
  std::condition_variable m_waitCv;
  bool m_finalizing = false;
};

}  // namespace r7k
