#pragma once
// Named events shared by processes, auto- or manual-reset, with waits on any or all of a set of
// events (no limit on their number) up to a deadline.
//
// An event is one 32-bit word in its object file: bit 0 is the state, the bits above count changes.
// Waits sleep on the words of their own events (futex, or futex_waitv for several), so a Set wakes
// only the waiters of that event. Where the kernel has no futex_waitv, or for more events than it
// takes at once, waits on several events sleep on the generation word of the root's event hub, which
// every Set bumps while such waiters exist. WaitAll takes all its events or none: it takes them under
// the hub's lock and gives back what it took when one of them was taken by someone else in between.
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "platform/kobj.h"
#include "platform/rc.h"

namespace r7k::platform {

class NamedEvent {
 public:
  NamedEvent() = default;
  ~NamedEvent() { Close(); }
  NamedEvent(NamedEvent&& other) noexcept
      : m_entry(std::exchange(other.m_entry, nullptr)), m_hub(std::exchange(other.m_hub, nullptr)) {}
  NamedEvent& operator=(NamedEvent&& other) noexcept;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // kOk: created with the given kind and state; kExisted: a handle to the live event of that name
  // (its kind and state unchanged).
  static std::pair<Rc, NamedEvent> Create(std::u16string_view name, bool manualReset, bool initialState);
  // kOk, or kAbsent when no live event has that name.
  static std::pair<Rc, NamedEvent> Open(std::u16string_view name);

  Rc Set();
  Rc Reset();
  bool ManualReset() const;
  void Close();
  explicit operator bool() const { return m_entry != nullptr; }

 private:
  friend struct EventAccess;
  kobj::Entry* m_entry = nullptr;
  kobj::Entry* m_hub = nullptr;
};

struct WaitResult {
  enum Kind { Signalled, TimedOut, Failed } kind = Failed;
  size_t index = 0;  // Signalled by WaitAny: the first signalled event in the list
};

// Returns when one of the events is signalled (taking it when it is auto-reset).
WaitResult WaitAny(std::span<NamedEvent* const> events, Deadline deadline = {});
// Returns when all the events are signalled at once, taking all the auto-reset ones together.
WaitResult WaitAll(std::span<NamedEvent* const> events, Deadline deadline = {});

}  // namespace r7k::platform
