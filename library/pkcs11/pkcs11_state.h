#pragma once
#include <atomic>
#include <mutex>

#include "runtime/pkcs11_types.h"

namespace r7k {

// The library-wide PKCS#11 state that C_Initialize and C_Finalize count up and down.
class CPkcs11State {
 public:
  virtual ~CPkcs11State() = default;

  // Creates the state lock; 0 on success.
  int CreateLock();
  std::mutex& Lock() { return m_lock; }

  bool IsInitialized() const { return m_initCount.load() > 0; }
  int32_t InitCount() const { return m_initCount.load(); }
  void SetInitCount(int32_t v) { m_initCount.store(v); }

  bool m_mayCreateThreads = true;
  bool m_osLocking = true;
  CK_CREATEMUTEX m_createMutex = nullptr;
  CK_DESTROYMUTEX m_destroyMutex = nullptr;
  CK_LOCKMUTEX m_lockMutex = nullptr;
  CK_UNLOCKMUTEX m_unlockMutex = nullptr;

 private:
  std::atomic<int32_t> m_initCount{0};
  std::mutex m_lock;
};

}  // namespace r7k
