// Real processes around the module: a token plugged while a process starts, or just after the
// process that followed the devices ended (by an orderly exit or killed), is seen within a second
// by the process that starts or takes over. (The full sweeps run in one process, in
// arrival_during_start_test.cpp; these few runs check the same with the module as clients load it.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "module_processes.h"
#include "platform/device_notify.h"
#include "platform/root.h"

namespace r7k {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

constexpr int kRuns = 24;
constexpr auto kSeenWithin = std::chrono::seconds(1);

class ArrivalProcessesTest : public test::ModuleProcesses {
 protected:
  void SetUp() override {
    test::ModuleProcesses::SetUp();
    ASSERT_TRUE(Unplug());
  }

  bool Plug() {
    std::string line;
    return token_->Send("plug") && token_->Expect("ok plugged", line);
  }
  bool Unplug() {
    std::string line;
    return token_->Send("unplug") && token_->Expect("ok unplugged", line);
  }

  // Whether the process holds the device watch: its owner marker is open for writing there (the
  // processes that wait for their turn hold it open for reading).
  static bool HoldsWatch(int pid) {
    const std::filesystem::path marker = platform::CurrentRoots().devices / platform::DeviceNotifier::kOwnerMarker;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
      if (std::filesystem::read_symlink(fd.path(), ec) != marker) continue;
      std::ifstream info(proc + "/fdinfo/" + fd.path().filename().string());
      std::string key;
      unsigned flags = 0;
      while (info >> key)
        if (key == "flags:" && info >> std::oct >> flags) break;
      if ((flags & O_ACCMODE) != O_RDONLY) return true;
    }
    return false;
  }
  static bool Await(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // The process lists the token's slot within a second of `pluggedAt`.
  static bool SeesToken(test::Peer& p, Clock::time_point pluggedAt) {
    return Await(std::chrono::duration_cast<std::chrono::milliseconds>(pluggedAt + kSeenWithin - Clock::now()),
                 [&] { return Ask(p, "slots present") == "slots rv=0x0 1"; });
  }
  // The plug moments: 0 to 3 ms after the start or the owner's end, in even steps.
  static microseconds Delay(int run) { return microseconds(3000 * run / (kRuns - 1)); }
};

TEST_F(ArrivalProcessesTest, ATokenPluggedWhileAProcessStartsIsSeen) {
  for (int run = 0; run < kRuns; ++run) {
    peers_.push_back(std::make_unique<test::Peer>("r7k_p11_peer", std::vector<std::string>{test::ModulePath().string()},
                                                  std::vector<std::string>{"R7K_NO_REAL_DEVICES=1"}));
    test::Peer& p = *peers_.back();
    std::string line;
    ASSERT_TRUE(p.Expect("ready", line));
    ASSERT_TRUE(p.Send("init"));
    std::this_thread::sleep_for(Delay(run));
    ASSERT_TRUE(Plug());
    const auto pluggedAt = Clock::now();
    ASSERT_TRUE(p.Expect("init", line));
    EXPECT_EQ("init rv=0x0", line);
    EXPECT_TRUE(SeesToken(p, pluggedAt)) << "plugged " << Delay(run).count() << " us after the start";
    ASSERT_TRUE(p.Send("exit"));
    EXPECT_EQ(0, p.Wait());
    peers_.pop_back();
    ASSERT_TRUE(Unplug());
  }
}

TEST_F(ArrivalProcessesTest, ATokenPluggedAsTheWatchChangesHandsIsSeen) {
  for (int run = 0; run < kRuns; ++run) {
    test::Peer& owner = StartPeer();
    ASSERT_TRUE(Await(std::chrono::seconds(10), [&] { return HoldsWatch(owner.pid()); }));
    test::Peer& successor = StartPeer();
    const bool kill = run % 2 == 1;
    if (kill) owner.Kill(9);
    else ASSERT_TRUE(owner.Send("exit"));
    std::this_thread::sleep_for(Delay(run));
    ASSERT_TRUE(Plug());
    const auto pluggedAt = Clock::now();
    EXPECT_TRUE(SeesToken(successor, pluggedAt))
        << "plugged " << Delay(run).count() << " us after the owner " << (kill ? "was killed" : "exited");
    // The token may have come while the owner still followed the devices (an exit takes a moment);
    // once the owner is gone the successor holds the watch.
    owner.Wait();
    EXPECT_TRUE(Await(std::chrono::seconds(10), [&] { return HoldsWatch(successor.pid()); }));
    ASSERT_TRUE(successor.Send("exit"));
    EXPECT_EQ(0, successor.Wait());
    peers_.clear();
    ASSERT_TRUE(Unplug());
  }
}

}  // namespace
}  // namespace r7k
