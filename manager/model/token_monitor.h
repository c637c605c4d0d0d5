#pragma once
// The token monitor: a thread that polls the library for slot events without blocking and reports
// what it found (a token arrived on a slot, the shown token left) to the GUI thread, which alone
// applies it to the map, the slot ids, the login values and the tree.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>

#include "runtime/pkcs11_types.h"

namespace r7k::manager {

inline constexpr std::chrono::milliseconds kMonitorPollInterval{500};

struct MonitorEvent {
  enum class Kind {
    NoEvent,  // no event (or the poll failed): wait, poll again
    Again,    // an event whose slot cannot be read now: poll again at once
    Ignored,  // an event that changes nothing
    Arrival,  // a token is there on `slot`
    Removal,  // the shown token is gone
  };
  Kind kind = Kind::NoEvent;
  CK_SLOT_ID slot = 0;
  bool onCurrentSlot = false;
};

// One poll: C_WaitForSlotEvent without blocking, then the slot's facts. `current`, `selected` and
// `lastEvent` are the slot ids as the GUI thread last set them.
MonitorEvent PollSlotEvent(CK_FUNCTION_LIST* p11, CK_SLOT_ID current, CK_SLOT_ID selected, CK_SLOT_ID lastEvent);

// What the tree becomes after an event.
enum class TreeChange { None, WithToken, NoToken };

// Applies an event on the GUI thread: slot ids, the map (a new slot's object), the default-page flag
// and, on removal, the login values. Returns how the tree changes.
TreeChange ApplyMonitorEvent(const MonitorEvent& event);

// The polling thread. `report` runs on the monitor thread for every Arrival and Removal; it must
// hand the event over without waiting for the GUI thread, which may be joining this thread.
class TokenMonitor {
 public:
  using Report = std::function<void(const MonitorEvent&)>;
  TokenMonitor() = default;
  ~TokenMonitor() { Stop(); }
  TokenMonitor(const TokenMonitor&) = delete;
  TokenMonitor& operator=(const TokenMonitor&) = delete;

  // False when the thread cannot be started.
  bool Start(CK_FUNCTION_LIST* p11, Report report, std::chrono::milliseconds interval = kMonitorPollInterval);
  // Asks the thread to stop and joins it; nothing when it never started.
  void Stop();
  bool running() const { return thread_.joinable(); }
  // Polls finished so far (each one reported before it counts): lets a caller wait for the monitor
  // to have looked at the slots again.
  uint64_t polls() const { return polls_.load(); }

 private:
  std::atomic<uint64_t> polls_{0};
  std::jthread thread_;
};

}  // namespace r7k::manager
