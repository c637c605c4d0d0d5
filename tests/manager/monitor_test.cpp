// The token monitor: its decision for each slot event, what the GUI thread applies, and the thread.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "fake_module_fixture.h"
#include "manager/model/token_monitor.h"

namespace r7k::test {
namespace {
using manager::MonitorEvent;
using Kind = manager::MonitorEvent::Kind;

// An event on the current slot is an arrival or a removal by the token's presence. On another slot
// a present token is an arrival, while an absent one is a removal only when that slot was the last
// event's or, before any event (last 0), when it is the selected slot; otherwise it is ignored.
TEST_F(FakeModuleTest, PollDecidesByTheEventsSlot) {
  struct Case {
    const char* name;
    CK_SLOT_ID eventSlot;  // 0: no event
    bool present;
    CK_SLOT_ID current, selected, lastEvent;
    Kind expect;
  };
  const Case cases[] = {
      {"no event", 0, true, 1, 1, 0, Kind::NoEvent},
      {"current slot, token there", 1, true, 1, 1, 0, Kind::Arrival},
      {"current slot, token gone", 1, false, 1, 1, 0, Kind::Removal},
      {"other slot, token there", 2, true, 1, 1, 1, Kind::Arrival},
      {"other slot gone, it was the last event's", 2, false, 1, 1, 2, Kind::Removal},
      {"other slot gone, another was the last event's", 2, false, 1, 1, 1, Kind::Ignored},
      // Before any event found a token, only the shown slot's removal counts.
      {"other slot gone, no event yet, not the shown slot", 2, false, 1, 1, 0, Kind::Ignored},
      {"other slot gone, no event yet, the shown slot", 2, false, 1, 2, 0, Kind::Removal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Use reloads the module and resets the manager's values, so each case starts with an empty
    // event queue and no scripts.
    Use("");
    fake_->SetSlots({{1, true}, {2, true}});
    if (c.eventSlot) {
      fake_->SetTokenPresent(c.eventSlot, c.present);
      fake_->QueueEvent(c.eventSlot);
    }
    Bind();
    MonitorEvent e = manager::PollSlotEvent(manager::P11(), c.current, c.selected, c.lastEvent);
    EXPECT_EQ(e.kind, c.expect);
    if (c.eventSlot) {
      EXPECT_EQ(e.slot, c.eventSlot);
    }
  }
}

// The first poll's event is on the current slot and its slot info fails, so it reports Again; the
// second's is on slot 2 and its token info fails with device removed, which is ignored even though
// slot 2 is selected and was the last event's.
TEST_F(FakeModuleTest, PollAsksAgainWhenTheCurrentSlotCannotBeReadAndIgnoresOtherFailures) {
  fake_->SetSlots({{1, true}, {2, true}});
  fake_->QueueEvent(1);
  fake_->QueueEvent(2);
  fake_->Script("C_GetSlotInfo", CKR_DEVICE_ERROR, 1);
  fake_->Script("C_GetTokenInfo", CKR_DEVICE_REMOVED, 1);
  Bind();
  EXPECT_EQ(manager::PollSlotEvent(manager::P11(), 1, 1, 0).kind, Kind::Again);
  EXPECT_EQ(manager::PollSlotEvent(manager::P11(), 1, 2, 2).kind, Kind::Ignored);
}

// An arrival makes slot 7 selected, current and the last event's, drops the default page and puts
// the slot in the map; a removal also forgets the login and its session, and an ignored event
// reports no tree change.
TEST_F(FakeModuleTest, ApplyingAnArrivalSelectsTheSlotAndARemovalForgetsTheLogin) {
  fake_->SetSlots({{1, true}, {7, true}});
  Bind();
  manager::g_currentSlot = 1;
  manager::g_defaultPageShown = true;
  MonitorEvent arrival{Kind::Arrival, 7, false};
  EXPECT_EQ(manager::ApplyMonitorEvent(arrival), manager::TreeChange::WithToken);
  EXPECT_EQ(manager::g_selectedSlot.load(), 7u);
  EXPECT_EQ(manager::g_currentSlot.load(), 7u);
  EXPECT_EQ(manager::g_lastEventSlot.load(), 7u);
  EXPECT_FALSE(manager::g_defaultPageShown);
  EXPECT_NE(manager::CSlotTokenMap::Instance().Find(7), nullptr);

  manager::g_loggedIn = true;
  manager::g_loginSession = 42;
  manager::g_defaultPageShown = true;
  EXPECT_EQ(manager::ApplyMonitorEvent({Kind::Removal, 7, true}), manager::TreeChange::NoToken);
  EXPECT_FALSE(manager::g_loggedIn);
  EXPECT_EQ(manager::g_loginSession, 0u);
  EXPECT_FALSE(manager::g_defaultPageShown);
  EXPECT_EQ(manager::ApplyMonitorEvent({Kind::Ignored, 7, true}), manager::TreeChange::None);
}

// The callback runs on the monitor's thread, so events are collected under a lock and the wait is
// bounded at ten seconds rather than hanging on a lost event.
TEST_F(FakeModuleTest, MonitorThreadReportsEventsAndStopsPromptly) {
  fake_->SetSlots({{1, true}});
  Bind();
  manager::g_currentSlot = 1;
  manager::g_selectedSlot = 1;
  std::mutex lock;
  std::condition_variable cv;
  std::vector<MonitorEvent> seen;
  manager::TokenMonitor monitor;
  ASSERT_TRUE(monitor.Start(
      manager::P11(),
      [&](const MonitorEvent& e) {
        std::lock_guard guard(lock);
        seen.push_back(e);
        cv.notify_all();
      },
      std::chrono::milliseconds(20)));
  fake_->SetTokenPresent(1, false);
  fake_->QueueEvent(1);
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(cv.wait_for(guard, std::chrono::seconds(10), [&] { return !seen.empty(); }));
    EXPECT_EQ(seen[0].kind, Kind::Removal);
  }
  // A stop request cuts the wait short, even with the full interval.
  manager::TokenMonitor slow;
  // With a one-hour interval, Stop returning within ten seconds shows that the stop request wakes
  // the thread instead of waiting the interval out.
  ASSERT_TRUE(slow.Start(
      manager::P11(), [](const MonitorEvent&) {}, std::chrono::hours(1)));
  auto before = std::chrono::steady_clock::now();
  slow.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_FALSE(slow.running());
  monitor.Stop();
}

}  // namespace
}  // namespace r7k::test
