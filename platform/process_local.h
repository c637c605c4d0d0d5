#pragma once
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

namespace r7k::platform {

// The calling process's id without a system call each time (kept, and forgotten in a child made by
// fork).
pid_t CurrentPid();

// One object per process, made on first use and never destroyed, so that it can still be used
// while the process exits (the library's unload hook runs after thread-local and static objects
// may already be gone). A forked child gets a fresh one: the parent's may be half-changed by a
// thread that does not exist in the child. The parent's copy is left alone there.
template <class T>
class ProcessLocal {
 public:
  T& Get() {
    const pid_t pid = CurrentPid();
    Slot* current = m_slot.load(std::memory_order_acquire);
    if (current && current->pid == pid) return current->value;
    Slot* fresh = new Slot{pid};
    if (m_slot.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return fresh->value;
    delete fresh;  // another thread of this process made it first
    return current->value;
  }

  // The object of the current process if it was made; null otherwise (also in a forked child
  // before its first Get).
  T* Current() {
    Slot* current = m_slot.load(std::memory_order_acquire);
    return current && current->pid == CurrentPid() ? &current->value : nullptr;
  }

  // Destroys the current process's object, for owners that do end before the process (tests).
  void Release() {
    Slot* current = m_slot.load(std::memory_order_acquire);
    if (current && current->pid == CurrentPid() && m_slot.compare_exchange_strong(current, nullptr)) delete current;
  }

 private:
  struct Slot {
    pid_t pid;
    T value{};
  };
  std::atomic<Slot*> m_slot{nullptr};
};

}  // namespace r7k::platform
