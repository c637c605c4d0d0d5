#pragma once
#include <mutex>

namespace r7k {

// A re-entrant in-process lock: the same thread may take it again.
class CCritSection {
 public:
  void Lock() { m_mutex.lock(); }
  bool TryLock() { return m_mutex.try_lock(); }
  void Unlock() { m_mutex.unlock(); }

 private:
  std::recursive_mutex m_mutex;
};

// Holds a critical section for its scope.
class CAutoLock {
 public:
  explicit CAutoLock(CCritSection& cs) : m_cs(cs) { m_cs.Lock(); }
  ~CAutoLock() { m_cs.Unlock(); }
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  CCritSection& m_cs;
};

}  // namespace r7k
