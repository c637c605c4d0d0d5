// Slots across real processes: each peer loads the built module; a virtual token process is
// plugged and unplugged while they run.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace r7k {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Fixture with one virtual token process, started unplugged, so each peer begins with slot 1
// listed but empty. Peers started through StartPeer live in peers_ until TearDown.
class SlotProcessesTest : public ::testing::Test {
 protected:
  // SetUp blocks until the token process prints "ready", so no peer is started before the token
  // has announced itself; the ASSERT ends the test if it never does.
  void SetUp() override {
    token_ = std::make_unique<test::Peer>(
        "r7k-vtoken", std::vector<std::string>{"--preset", "personalised", "--name", "t", "--unplugged"});
    std::string line;
    ASSERT_TRUE(token_->Expect("ready", line));
  }
  // Peers are killed with signal 9 rather than finalized, so teardown does not wait on a peer that
  // sits in a blocking wait; only then is the token told to quit.
  void TearDown() override {
    for (auto& p : peers_) p->Kill(9);
    if (token_) token_->Send("quit");
  }

  test::Peer& StartPeer() {
    // Each peer loads the built module with R7K_NO_REAL_DEVICES=1, so only virtual tokens are
    // seen. The returned reference stays valid as more peers are pushed, because the vector moves
    // the unique_ptrs, not the Peer objects.
    peers_.push_back(std::make_unique<test::Peer>("r7k_p11_peer", std::vector<std::string>{test::ModulePath().string()},
                                                  std::vector<std::string>{"R7K_NO_REAL_DEVICES=1"}));
    test::Peer& p = *peers_.back();
    std::string line;
    // EXPECT rather than ASSERT: gtest's ASSERT macros return void and cannot be used in a
    // function that returns a reference.
    EXPECT_TRUE(p.Expect("ready", line));
    EXPECT_TRUE(Ask(p, "init", "init", line));
    EXPECT_EQ("init rv=0x0", line);
    return p;
  }

  static bool Ask(test::Peer& p, const std::string& command, const std::string& prefix, std::string& line) {
    return p.Send(command) && p.Expect(prefix, line);
  }

  // Asks until the answer equals `want`, for at most 10 s.
  static bool AskUntil(test::Peer& p, const std::string& command, const std::string& want) {
    const auto deadline = Clock::now() + 10s;
    std::string line;
    while (Clock::now() < deadline) {
      // The awaited prefix is the command's first word, e.g. "slots present" waits for a line
      // starting with "slots". The loop stops at once if the peer stops answering.
      if (!Ask(p, command, command.substr(0, command.find(' ')), line)) return false;
      if (line == want) return true;
      // With a 20 ms pause, the 10 s deadline allows at most about 500 polls.
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << command << " last answered: " << line;
    return false;
  }

  void Plug(bool in) {
    std::string line;
    ASSERT_TRUE(token_->Send(in ? "plug" : "unplug"));
    ASSERT_TRUE(token_->Expect("ok", line));
  }

  // root_ and noReal_ are declared before token_ and peers_, so they are built before the
  // processes start and destroyed after them.
  test::ScopedRoot root_;
  test::ScopedEnv noReal_{"R7K_NO_REAL_DEVICES", "1"};
  std::unique_ptr<test::Peer> token_;
  std::vector<std::unique_ptr<test::Peer>> peers_;
};

// Three peers check the whole cycle. Before the plug, each sees slot 1 and no pending event. After
// the plug, each sees it present. After the unplug, the slot is still listed with other flags, and
// the arrival and removal make one event, then none.
TEST_F(SlotProcessesTest, PlugAppearsInEveryProcessAndUnplugLeavesAnEmptySlot) {
  for (int i = 0; i < 3; ++i) StartPeer();
  std::string line;
  for (auto& p : peers_) {
    ASSERT_TRUE(Ask(*p, "slots", "slots", line));
    EXPECT_EQ("slots rv=0x0 1", line);
    ASSERT_TRUE(Ask(*p, "waitnb", "event", line));
    EXPECT_EQ("event rv=0x8 slot=0", line);
  }
  Plug(true);
  for (auto& p : peers_) {
    // Polled, because each process learns of the plug on its own time.
    ASSERT_TRUE(AskUntil(*p, "slots present", "slots rv=0x0 1"));
    ASSERT_TRUE(Ask(*p, "info 1", "info", line));
    EXPECT_EQ("info rv=0x0 flags=0x7 desc=QV2207 VCR 1", line);
  }
  Plug(false);
  for (auto& p : peers_) {
    ASSERT_TRUE(AskUntil(*p, "slots present", "slots rv=0x0"));
    // Without "present", the list still holds slot 1 after the unplug.
    ASSERT_TRUE(Ask(*p, "slots", "slots", line));
    EXPECT_EQ("slots rv=0x0 1", line);
    ASSERT_TRUE(Ask(*p, "info 1", "info", line));
    EXPECT_EQ("info rv=0x0 flags=0x6 desc=QV2207 VCR 1", line);
    // Arrival and removal of one slot are reported once, then nothing.
    ASSERT_TRUE(Ask(*p, "waitnb", "event", line));
    EXPECT_EQ("event rv=0x0 slot=1", line);
    ASSERT_TRUE(Ask(*p, "waitnb", "event", line));
    EXPECT_EQ("event rv=0x8 slot=0", line);
  }
}

TEST_F(SlotProcessesTest, AProcessStartedLaterTakesTheSlotsFromTheSharedTable) {
  test::Peer& first = StartPeer();
  Plug(true);
  ASSERT_TRUE(AskUntil(first, "slots present", "slots rv=0x0 1"));
  // The newcomer was not running when the token arrived: it finds it in the shared slot table.
  test::Peer& later = StartPeer();
  std::string line;
  ASSERT_TRUE(AskUntil(later, "slots present", "slots rv=0x0 1"));
  // Info is polled too, not asked once.
  ASSERT_TRUE(AskUntil(later, "info 1", "info rv=0x0 flags=0x7 desc=QV2207 VCR 1"));
  Plug(false);
  ASSERT_TRUE(AskUntil(later, "slots present", "slots rv=0x0"));
  // The newcomer never saw the arrival as an event, yet it still gets the removal on slot 1.
  ASSERT_TRUE(Ask(later, "waitnb", "event", line));
  EXPECT_EQ("event rv=0x0 slot=1", line);
}

TEST_F(SlotProcessesTest, ACdRomTokenIsASlotLikeAnyOther) {
  test::Peer& p = StartPeer();
  // A second token process started with --cdrom. The fixture's token stays unplugged, so slot 1
  // can only be this drive. It is sent "quit" before it goes out of scope, which empties the slot
  // again.
  test::Peer drive("r7k-vtoken", {"--preset", "personalised", "--name", "d", "--cdrom"});
  std::string line;
  ASSERT_TRUE(drive.Expect("ready", line));
  ASSERT_TRUE(AskUntil(p, "slots present", "slots rv=0x0 1"));
  ASSERT_TRUE(Ask(p, "info 1", "info", line));
  EXPECT_EQ("info rv=0x0 flags=0x7 desc=QV2207 VCR 1", line);
  drive.Send("quit");
  ASSERT_TRUE(AskUntil(p, "slots present", "slots rv=0x0"));
}

TEST_F(SlotProcessesTest, AProcessDyingWithTheSlotTableLockedBlocksNobody) {
  test::Peer& owner = StartPeer();
  test::Peer locker("r7k_kobj_peer");
  std::string line;
  const std::string table = "Global\\{0DA2708E-5114-41b5-80D8-719B76E078FB}_slotmgr_mtx";
  ASSERT_TRUE(locker.Send("mutex_open " + table) && locker.Expect("rc", line));
  ASSERT_EQ("rc 0", line);
  ASSERT_TRUE(locker.Send("mutex_lock " + table) && locker.Expect("lock", line));
  ASSERT_EQ("lock acquired", line);
  // Killed while holding the lock, and waited for so the process is surely gone before the plug.
  locker.Kill(9);
  locker.Wait();
  // The table's lock was abandoned: the next user takes it over and the table stays usable.
  Plug(true);
  ASSERT_TRUE(AskUntil(owner, "slots present", "slots rv=0x0 1"));
  test::Peer& later = StartPeer();
  ASSERT_TRUE(AskUntil(later, "slots present", "slots rv=0x0 1"));
}

TEST_F(SlotProcessesTest, BlockedWaitWakesOnAPlugSeenByAnotherProcess) {
  // A second peer is running, so the plug is also seen by another process while the waiter blocks.
  StartPeer();
  test::Peer& waiter = StartPeer();
  std::string line;
  ASSERT_TRUE(waiter.Send("wait"));
  // No line within 300 ms shows that the wait blocks.
  EXPECT_FALSE(waiter.ReadLine(line, 300ms)) << line;
  Plug(true);
  ASSERT_TRUE(waiter.Expect("event", line));
  EXPECT_EQ("event rv=0x0 slot=1", line);
}

TEST_F(SlotProcessesTest, FinalizeWakesEveryBlockedWaiter) {
  test::Peer& p = StartPeer();
  std::string line;
  // Three background waits. Finalize must wake all of them and answer itself, in any order, so the
  // loop counts both kinds of line. It ends when all are seen, or after 5 s without a line.
  ASSERT_TRUE(Ask(p, "waitbg 3", "started", line));
  EXPECT_FALSE(p.ReadLine(line, 300ms)) << line;
  ASSERT_TRUE(p.Send("finalize"));
  int woken = 0;
  bool finalized = false;
  while ((woken < 3 || !finalized) && p.ReadLine(line, 5s)) {
    if (line == "bgevent rv=0x190 slot=0") ++woken;
    else if (line == "finalize rv=0x0") finalized = true;
    else ADD_FAILURE() << line;
  }
  EXPECT_EQ(3, woken);
  EXPECT_TRUE(finalized);
  // The module can be initialised again, and no wake-up from the finalize is left as a pending
  // event.
  ASSERT_TRUE(Ask(p, "init", "init", line));
  EXPECT_EQ("init rv=0x0", line);
  ASSERT_TRUE(Ask(p, "waitnb", "event", line));
  EXPECT_EQ("event rv=0x8 slot=0", line);
}

TEST_F(SlotProcessesTest, EventsKeepFlowingWhenTheMonitorOwnerIsKilled) {
  // The first process owns the device monitor: its thread started before the others existed.
  test::Peer& owner = StartPeer();
  StartPeer();
  StartPeer();
  owner.Kill(9);
  owner.Wait();
  // A successor takes the monitor within its polling period and starts following devices.
  std::this_thread::sleep_for(1s);
  Plug(true);
  // The loops start at 1 to skip the killed owner at peers_[0].
  for (size_t i = 1; i < peers_.size(); ++i) ASSERT_TRUE(AskUntil(*peers_[i], "slots present", "slots rv=0x0 1"));
  Plug(false);
  for (size_t i = 1; i < peers_.size(); ++i) ASSERT_TRUE(AskUntil(*peers_[i], "slots present", "slots rv=0x0"));
  std::string line;
  for (size_t i = 1; i < peers_.size(); ++i) {
    ASSERT_TRUE(Ask(*peers_[i], "waitnb", "event", line));
    EXPECT_EQ("event rv=0x0 slot=1", line);
  }
}

}  // namespace
}  // namespace r7k
