#pragma once
// A named mutex shared by processes: a process-shared, robust, recursive pthread mutex in a named
// object file. A mutex whose owner died is made consistent and handed to the next locker, who is told
// that it was abandoned; it counts as acquired.
#include <string_view>
#include <utility>

#include "platform/kobj.h"
#include "platform/rc.h"

namespace r7k::platform {

class NamedMutex {
 public:
  enum class Wait { Acquired, Abandoned, TimedOut, Failed };

  NamedMutex() = default;
  ~NamedMutex() { Close(); }
  NamedMutex(NamedMutex&& other) noexcept : m_entry(std::exchange(other.m_entry, nullptr)) {}
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // kOk: created (owned by the caller when `initialOwner`); kExisted: a handle to the live mutex of
  // that name (not locked; `initialOwner` only applies to a new mutex). Other codes: no handle.
  static std::pair<Rc, NamedMutex> Create(std::u16string_view name, bool initialOwner, Scope scope = Scope::User);
  // kOk, or kAbsent when no live mutex has that name.
  static std::pair<Rc, NamedMutex> Open(std::u16string_view name, Scope scope = Scope::User);

  // Waits until the deadline (none: no limit). Acquired and Abandoned both leave the caller owning it.
  [[nodiscard]] Wait Lock(Deadline deadline = {});
  [[nodiscard]] Wait TryLock();
  // The wait for the user's own lock: as long as the owner is alive and running (it is busy, not
  // hung), however long that takes; TimedOut once the owner has been stopped, or out of sight, for
  // the lock limit. An owner this process already waited the limit for, still stopped, is not
  // waited for again: TimedOut at once. The bound of the calling thread (ScopedWaitBound) still ends it.
  [[nodiscard]] Wait LockWhileOwnerRuns();
  // The thread id of the owner now (0: none, or not known).
  [[nodiscard]] int OwnerThread() const;
  // Whether the owner is a thread this process can see (its PID namespace, the same thread that
  // took the mutex) and it runs.
  [[nodiscard]] bool OwnerRuns() const;
  // Whether a thread of the calling process owns the mutex now.
  [[nodiscard]] bool HeldByThisProcess() const;
  // kFailure when the calling thread does not own it.
  Rc Unlock();
  // Whether the calling thread owns the mutex now.
  bool HeldByCaller() const;
  // Drops the handle (a mutex the caller still owns stays owned; see kobj::Release).
  void Close();

  explicit operator bool() const { return m_entry != nullptr; }

 private:
  explicit NamedMutex(kobj::Entry* e) : m_entry(e) {}
  Wait LockUntil(Deadline deadline);
  // Whether the owner is a thread this process can see that exists but does not run (stopped).
  bool OwnerSeenStopped() const;
  kobj::Entry* m_entry = nullptr;
};

}  // namespace r7k::platform
