// A token that arrives while the device watch changes hands is seen all the same: plugged (its
// socket renamed into the device folder) D microseconds after a start or an owner's hand-over
// began, D swept over the whole start or hand-over, it shows within a second, every time. One
// process does all the starts: the slot manager as the library starts it, and two device monitors
// handing the watch over from one to the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/device_monitor.h"
#include "pkcs11/slot_mgr.h"
#include "support/test_support.h"
#include "vtoken/engine/card_engine.h"
#include "vtoken/echo_engine.h"
#include "vtoken/vtoken_server.h"

namespace r7k {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr int kRuns = 300;
constexpr auto kSeenWithin = std::chrono::seconds(1);

// Plugs the token at a given moment, from a thread of its own.
class Plugger {
 public:
  Plugger(vtoken::VTokenServer& token, Clock::time_point at)
      : m_thread([this, &token, at] {
          std::this_thread::sleep_until(at);
          m_ok = token.Plug();
          m_pluggedAt = Clock::now();
        }) {}
  // Waits for the plug; its moment.
  Clock::time_point Join() {
    m_thread.join();
    return m_pluggedAt;
  }
  bool ok() const { return m_ok; }

 private:
  bool m_ok = false;
  Clock::time_point m_pluggedAt;
  std::thread m_thread;
};

// Waits until `seen` holds, looking every 200 microseconds, until the deadline.
template <typename Pred>
bool SeenBy(Clock::time_point deadline, Pred seen) {
  while (!seen()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(microseconds(200));
  }
  return true;
}

// The moments to plug at: from the start's beginning to half again its usual length.
std::vector<microseconds> Sweep(microseconds usual) {
  std::vector<microseconds> out;
  const auto span = usual * 3 / 2;
  for (int i = 0; i < kRuns; ++i) out.push_back(span * i / (kRuns - 1));
  return out;
}

microseconds Median(std::vector<microseconds> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class ArrivalDuringStartTest : public ::testing::Test {
 protected:
  test::ScopedRoot root_;
  test::ScopedEnv noReal_{"R7K_NO_REAL_DEVICES", "1"};
};

// No other process listens here: the slot events are not sent to anyone, so that a run ends as soon
// as its token is seen (the sending is the channel's business, tested on its own).
class QuietSlotMgr : public CSlotMgr {
 public:
  void BroadcastEvent(const SlotEventRecord&) override {}
};

size_t PresentSlots(CSlotMgr& mgr) {
  CK_ULONG count = 0;
  return mgr.GetSlotList(CK_TRUE, nullptr, &count) == CKR_OK ? count : 0;
}

// The library's start: the slot manager's Init and its device monitor, until the monitor follows
// the devices (its watch is open). The token is plugged at every point of that span.
TEST_F(ArrivalDuringStartTest, ATokenPluggedAtAnyPointOfTheStartIsSeen) {
  vtoken::VTokenServer token(vtoken::CardEngine::CreatePreset("personalised"), vtoken::ServerOptions{});
  ASSERT_TRUE(token.Start());

  auto start = [](CSlotMgr& mgr) {
    ASSERT_EQ(CKR_OK, mgr.Init());
    ASSERT_EQ(CKR_OK, mgr.StartDeviceMonitor());
  };
  std::vector<microseconds> spans;
  for (int i = 0; i < 10; ++i) {
    QuietSlotMgr mgr;
    const auto begin = Clock::now();
    start(mgr);
    ASSERT_TRUE(SeenBy(Clock::now() + std::chrono::seconds(5), [&] { return mgr.Monitor().OwnsMonitor(); }));
    spans.push_back(std::chrono::duration_cast<microseconds>(Clock::now() - begin));
  }
  const microseconds usual = Median(spans);

  std::vector<long long> missed;
  for (microseconds d : Sweep(usual)) {
    auto mgr = std::make_unique<QuietSlotMgr>();
    const auto begin = Clock::now();
    Plugger plug(token, begin + d);
    start(*mgr);
    const auto pluggedAt = plug.Join();
    ASSERT_TRUE(plug.ok());
    if (!SeenBy(pluggedAt + kSeenWithin, [&] { return PresentSlots(*mgr) == 1; })) missed.push_back(d.count());
    mgr.reset();
    ASSERT_TRUE(token.Unplug());
  }
  EXPECT_TRUE(missed.empty()) << missed.size() << " of " << kRuns << " starts (usually " << usual.count()
                              << " us) missed the token, the first plugged " << missed.front() << " us in";
}

// The hand-over: the owner of the watch stops while another monitor waits for its turn; the token
// is plugged at every point of the hand-over and the successor reports it.
TEST_F(ArrivalDuringStartTest, ATokenPluggedAtAnyPointOfAHandOverIsReported) {
  vtoken::ServerOptions options;
  options.name = "h";
  vtoken::VTokenServer token(std::make_unique<vtoken::EchoEngine>(), options);
  ASSERT_TRUE(token.Start());

  struct Arrivals {
    std::mutex lock;
    std::vector<std::string> paths;
    static CK_RV Callback(const device::MonitorEvent& e, void* ctx) {
      auto* self = static_cast<Arrivals*>(ctx);
      std::lock_guard g(self->lock);
      if (e.event == device::kMonitorArrival) self->paths.push_back(e.devicePath);
      return CKR_OK;
    }
    bool Has(const std::string& path) {
      std::lock_guard g(lock);
      return std::find(paths.begin(), paths.end(), path) != paths.end();
    }
  };
  // One monitor of the chain: each takes the watch over from the one before.
  struct Member {
    Arrivals seen;  // outlives the monitor that reports to it
    device::CDeviceMonitor monitor;
    bool Begin() { return monitor.Start(&Arrivals::Callback, &seen) == CKR_OK && monitor.StartThread() == CKR_OK; }
  };
  auto owns = [](Member& m) {
    return SeenBy(Clock::now() + std::chrono::seconds(5), [&] { return m.monitor.OwnsMonitor(); });
  };
  auto current = std::make_unique<Member>();
  ASSERT_TRUE(current->Begin());
  ASSERT_TRUE(owns(*current));

  std::vector<microseconds> spans;
  for (int i = 0; i < 15; ++i) {
    auto next = std::make_unique<Member>();
    ASSERT_TRUE(next->Begin());
    std::this_thread::sleep_for(milliseconds(2));  // the successor is waiting for its turn by now
    const auto begin = Clock::now();
    current->monitor.Stop();
    ASSERT_TRUE(owns(*next));
    spans.push_back(std::chrono::duration_cast<microseconds>(Clock::now() - begin));
    current = std::move(next);
  }
  const microseconds usual = Median(spans);

  std::vector<long long> missed;
  for (microseconds d : Sweep(usual)) {
    auto next = std::make_unique<Member>();
    ASSERT_TRUE(next->Begin());
    std::this_thread::sleep_for(milliseconds(2));
    const auto begin = Clock::now();
    Plugger plug(token, begin + d);
    current->monitor.Stop();
    const auto pluggedAt = plug.Join();
    ASSERT_TRUE(plug.ok());
    if (!SeenBy(pluggedAt + kSeenWithin, [&] { return next->seen.Has(token.DevicePath()); }))
      missed.push_back(d.count());
    ASSERT_TRUE(token.Unplug());
    current = std::move(next);
  }
  current.reset();
  EXPECT_TRUE(missed.empty()) << missed.size() << " of " << kRuns << " hand-overs (usually " << usual.count()
                              << " us) missed the token, the first plugged " << missed.front() << " us in";
}

}  // namespace
}  // namespace r7k
