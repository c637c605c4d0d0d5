/*
 * Tests named events: how Create and Open treat an existing name, manual against auto reset, how
 * many waiters one Set releases, all-or-nothing WaitAll, waits over more events than a 64-handle
 * limit, and many threads racing for sets. Other processes are KobjPeer programs driven line by
 * line; a wait command first answers "waiting" once it has begun, and later answers with its
 * outcome. Each test gets its own ScopedRoot, so names never carry over between tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "kobj_peer.h"
#include "platform/named_event.h"

namespace r7k::platform {
namespace {

using test::KobjPeer;
using test::ScopedRoot;
using namespace std::chrono_literals;

// Puts one event in a one-element list so a test can use WaitAny, with the relative time-out
// turned into a deadline by DeadlineIn.
WaitResult WaitOne(NamedEvent& e, std::chrono::milliseconds ms) {
  NamedEvent* list[] = {&e};
  return WaitAny(list, DeadlineIn(ms));
}

TEST(NamedEvent, CreateOpenAndKinds) {
  ScopedRoot root;
  // Before any Create, the name names nothing, so Open reports kAbsent and makes no object.
  EXPECT_EQ(NamedEvent::Open(u"Global\\e").first, kAbsent);
  auto [rc, manual] = NamedEvent::Create(u"Global\\e", true, false);
  ASSERT_EQ(rc, kOk);
  // The second Create asks for an auto, set event, but gets kExisted and the first event's manual
  // kind and unset state, which the next two checks confirm.
  auto [rc2, again] = NamedEvent::Create(u"Global\\e", false, true);  // kind and state stay
  EXPECT_EQ(rc2, kExisted);
  EXPECT_TRUE(again.ManualReset());
  EXPECT_EQ(WaitOne(again, 0ms).kind, WaitResult::TimedOut);
  ASSERT_EQ(manual.Set(), kOk);
  EXPECT_EQ(WaitOne(again, 0ms).kind, WaitResult::Signalled);
  EXPECT_EQ(WaitOne(again, 0ms).kind, WaitResult::Signalled);  // manual: stays set
  manual.Reset();
  // After Reset, even a 10 ms wait finds nothing to take.
  EXPECT_EQ(WaitOne(again, 10ms).kind, WaitResult::TimedOut);

  // Created already set, so the first zero-time wait succeeds and consumes the signal.
  auto [rc3, autoEv] = NamedEvent::Create(u"Global\\a", false, true);
  ASSERT_EQ(rc3, kOk);
  EXPECT_EQ(WaitOne(autoEv, 0ms).kind, WaitResult::Signalled);
  EXPECT_EQ(WaitOne(autoEv, 0ms).kind, WaitResult::TimedOut);  // auto: taken by the wait
  // An empty list is refused with Failed rather than waiting for the time-out.
  EXPECT_EQ(WaitAny({}, DeadlineIn(0ms)).kind, WaitResult::Failed);
}

// Waits of two peers on one event; returns how many were released by one Set.
int Released(bool manual) {
  // Both peers block on the same event with 1500 ms time-outs; an auto event wakes one of them and
  // the other times out, while a manual event wakes both. Either answer is accepted per peer and
  // only the total is returned.
  auto [rc, e] = NamedEvent::Create(u"Global\\wake", manual, false);
  EXPECT_EQ(rc, kOk);
  KobjPeer a, b;
  EXPECT_TRUE(a.ready() && b.ready());
  EXPECT_EQ(a.Ask("event_open Global\\wake"), "rc 0");
  EXPECT_EQ(b.Ask("event_open Global\\wake"), "rc 0");
  // Send and Answer are split so both peers are waiting at once before Set; each "waiting" answer
  // shows its wait began first.
  a.Send("wait_any 1500 Global\\wake");
  b.Send("wait_any 1500 Global\\wake");
  EXPECT_EQ(a.Answer(), "waiting");
  EXPECT_EQ(b.Answer(), "waiting");
  std::this_thread::sleep_for(100ms);
  e.Set();
  int released = 0;
  for (KobjPeer* p : {&a, &b}) {
    std::string answer = p->Answer();
    EXPECT_TRUE(answer == "wait signalled 0" || answer == "wait timedout") << answer;
    // The bool adds 1 for each peer that was woken.
    released += answer == "wait signalled 0";
  }
  return released;
}

TEST(NamedEvent, AutoResetReleasesExactlyOneWaiter) {
  ScopedRoot root;
  EXPECT_EQ(Released(false), 1);
}

TEST(NamedEvent, ManualResetReleasesEveryWaiter) {
  ScopedRoot root;
  EXPECT_EQ(Released(true), 2);
}

TEST(NamedEvent, WaitAllTakesAllOrNothing) {
  ScopedRoot root;
  auto [r1, e1] = NamedEvent::Create(u"Global\\e1", false, false);
  auto [r2, e2] = NamedEvent::Create(u"Global\\e2", false, false);
  auto [r3, m3] = NamedEvent::Create(u"Global\\m3", true, true);
  ASSERT_TRUE(e1 && e2 && m3);
  KobjPeer all, any;
  ASSERT_TRUE(all.ready() && any.ready());
  for (const char* n : {"Global\\e1", "Global\\e2", "Global\\m3"})
    ASSERT_EQ(all.Ask(std::string("event_open ") + n), "rc 0");
  ASSERT_EQ(any.Ask("event_open Global\\e1"), "rc 0");

  // m3 is manual and already set, so only e1 and e2 still matter to this wait.
  all.Send("wait_all 10000 Global\\e1 Global\\e2 Global\\m3");
  ASSERT_EQ(all.Answer(), "waiting");
  // e1 alone does not satisfy the WaitAll, and it is not held back from another waiter.
  e1.Set();
  ASSERT_EQ(any.Ask("wait_any 5000 Global\\e1"), "waiting");
  EXPECT_EQ(any.Answer(), "wait signalled 0");
  e2.Set();
  // e2 is set but e1 went to the other peer, so no answer arrives within 200 ms; Answer gives ""
  // on a time-out.
  EXPECT_EQ(all.Answer(200ms), "");  // still waiting: e1 was taken
  e1.Set();
  EXPECT_EQ(all.Answer(), "wait signalled 0");
  // The auto-reset events were taken together; the manual one stays set.
  EXPECT_EQ(WaitOne(e1, 0ms).kind, WaitResult::TimedOut);
  EXPECT_EQ(WaitOne(e2, 0ms).kind, WaitResult::TimedOut);
  EXPECT_EQ(WaitOne(m3, 0ms).kind, WaitResult::Signalled);
  // A WaitAll that runs out takes nothing.
  e1.Set();
  EXPECT_EQ(all.Ask("wait_all 50 Global\\e1 Global\\e2"), "waiting");
  EXPECT_EQ(all.Answer(), "wait timedout");
  EXPECT_EQ(WaitOne(e1, 0ms).kind, WaitResult::Signalled);
}

TEST(NamedEvent, WaitsOnManyEventsAcrossProcesses) {
  ScopedRoot root;
  constexpr int kCount = 130;  // above any 64-handle limit
  std::vector<NamedEvent> events;
  std::vector<NamedEvent*> list;
  for (int i = 0; i < kCount; ++i) {
    // Each name ends in two letters, upper case from i % 26 and lower case from i / 26; with 130
    // events i / 26 runs 0 to 4, so every name differs.
    auto [rc, e] = NamedEvent::Create(
        u"Global\\many" + std::u16string(1, char16_t(u'A' + i % 26)) + std::u16string(1, char16_t(u'a' + i / 26)),
        false, false);
    ASSERT_EQ(rc, kOk);
    events.push_back(std::move(e));
  }
  for (auto& e : events) list.push_back(&e);
  KobjPeer peer;
  ASSERT_TRUE(peer.ready());
  ASSERT_EQ(peer.Ask("event_open Global\\manyXd"), "rc 0");  // index 23 + 26 * 3 = 101
  // Nothing is set yet, so the wait over all 130 times out.
  EXPECT_EQ(WaitAny(list, DeadlineIn(20ms)).kind, WaitResult::TimedOut);
  // The thread waits 50 ms so the main thread is already blocked in WaitAny when the peer sets the
  // event.
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(peer.Ask("event_set Global\\manyXd"), "rc 0");
  });
  WaitResult r = WaitAny(list, DeadlineIn(10s));
  setter.join();
  EXPECT_EQ(r.kind, WaitResult::Signalled);
  EXPECT_EQ(r.index, 101u);
  // WaitAll over all of them, the last one set from the peer.
  for (int i = 0; i < kCount; ++i)
    if (i != 101) events[i].Set();
  std::thread last([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(peer.Ask("event_set Global\\manyXd"), "rc 0");
  });
  EXPECT_EQ(WaitAll(list, DeadlineIn(10s)).kind, WaitResult::Signalled);
  last.join();
  // WaitAll consumed every auto-reset event, so none is left set.
  EXPECT_EQ(WaitAny(list, DeadlineIn(0ms)).kind, WaitResult::TimedOut);
}

TEST(NamedEvent, ConcurrentWaitersTakeEachSetOnce) {
  ScopedRoot root;
  // a is auto-reset and starts unset; b is manual and starts set.
  NamedEvent a = NamedEvent::Create(u"Global\\ca", false, false).second;
  NamedEvent b = NamedEvent::Create(u"Global\\cb", true, true).second;
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      NamedEvent* pair[] = {&a, &b};
      while (!done) {
        // Half of them need the manual event too, which the main thread keeps switching.
        WaitResult r = t % 2 ? WaitAll(pair, DeadlineIn(20ms)) : WaitAny(std::span(pair, 1), DeadlineIn(20ms));
        if (r.kind == WaitResult::Signalled) ++taken;
      }
    });
  }
  // Each round sets a once and waits up to 5 s for taken to reach i; every third round b is unset
  // while a is set, so WaitAll threads may miss that round. A set taken twice or never would leave
  // taken different from 1000.
  for (int i = 1; i <= 1000; ++i) {
    if (i % 3 == 0) b.Reset();
    a.Set();
    if (i % 3 == 0) b.Set();
    auto until = std::chrono::steady_clock::now() + 5s;
    while (taken.load() < i && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (taken.load() != i) break;
  }
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 1000);
}

}  // namespace
}  // namespace r7k::platform
