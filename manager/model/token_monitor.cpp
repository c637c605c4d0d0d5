#include "manager/model/token_monitor.h"

#include <condition_variable>
#include <mutex>

#include "manager/model/slot_token.h"

namespace r7k::manager {

MonitorEvent PollSlotEvent(CK_FUNCTION_LIST* p11, CK_SLOT_ID current, CK_SLOT_ID selected, CK_SLOT_ID lastEvent) {
  MonitorEvent event;
  CK_SLOT_ID slot = 0;
  if (!p11 || p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) != CKR_OK) return event;
  event.slot = slot;
  event.onCurrentSlot = slot == current;
  CK_TOKEN_INFO token{};
  CK_RV rv;
  if (slot == current) {
    CK_SLOT_INFO info{};
    if (p11->C_GetSlotInfo(slot, &info) != CKR_OK) {
      event.kind = MonitorEvent::Kind::Again;
      return event;
    }
    rv = p11->C_GetTokenInfo(slot, &token);
    if (rv == CKR_OK) {
      event.kind = (info.flags & CKF_TOKEN_PRESENT) ? MonitorEvent::Kind::Arrival : MonitorEvent::Kind::Removal;
      return event;
    }
  } else {
    rv = p11->C_GetTokenInfo(slot, &token);
    if (rv == CKR_OK) {
      event.kind = MonitorEvent::Kind::Arrival;
      return event;
    }
  }
  // The token is not there. While no event has found a token yet, only the shown slot's removal
  // counts; afterwards only the removal of the token the last event found.
  bool counts = lastEvent == 0 ? slot == selected : slot == lastEvent;
  event.kind = rv == CKR_TOKEN_NOT_PRESENT && counts ? MonitorEvent::Kind::Removal : MonitorEvent::Kind::Ignored;
  return event;
}

TreeChange ApplyMonitorEvent(const MonitorEvent& event) {
  switch (event.kind) {
    case MonitorEvent::Kind::Arrival:
      g_lastEventSlot = event.slot;
      g_selectedSlot = event.slot;
      // The token there may be another one, or the same one initialised afresh by another program:
      // its facts are read again, and a login whose session the library ended went with the token
      // before (an arrival of the token already shown keeps it).
      CSlotTokenMap::Instance().TokenChanged(event.slot);
      g_currentSlot = event.slot;
      g_defaultPageShown = false;
      if (g_loggedIn && !SessionAlive(g_loginSession)) {
        g_loggedIn = false;
        g_loginSession = 0;
      }
      return TreeChange::WithToken;
    case MonitorEvent::Kind::Removal:
      g_defaultPageShown = false;
      // The login session went with the token.
      g_loggedIn = false;
      g_loginSession = 0;
      return TreeChange::NoToken;
    default: return TreeChange::None;
  }
}

bool TokenMonitor::Start(CK_FUNCTION_LIST* p11, Report report, std::chrono::milliseconds interval) {
  if (thread_.joinable() || !p11) return false;
  try {
    thread_ = std::jthread([p11, report = std::move(report), interval, polls = &polls_](std::stop_token stop) {
      std::mutex lock;
      std::condition_variable_any wake;
      while (!stop.stop_requested()) {
        MonitorEvent event = PollSlotEvent(p11, g_currentSlot, g_selectedSlot, g_lastEventSlot);
        if (event.kind == MonitorEvent::Kind::Again) continue;
        if (event.kind == MonitorEvent::Kind::Arrival || event.kind == MonitorEvent::Kind::Removal) report(event);
        polls->fetch_add(1);
        std::unique_lock guard(lock);
        wake.wait_for(guard, stop, interval, [] { return false; });
      }
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void TokenMonitor::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace r7k::manager
