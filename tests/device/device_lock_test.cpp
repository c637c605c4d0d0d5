// The device lock between processes: the user's mutex of the device and the hold on the device
// itself. A wait for a holder ends at the lock deadline with CKR_FUNCTION_FAILED; a holder that dies
// lets go at once; processes that share no object area (as two users) still take turns.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "device/hid_token_device.h"
#include "device/test_apdu_support.h"
#include "platform/hid_device.h"
#include "platform/lock_wait.h"
#include "support/test_support.h"
#include "vtoken/vtoken_server.h"

using namespace r7k;
using device::CHidTokenDevice;
using test::Bytes;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Answers every command with 8 bytes and 90 00.
class EightBytes : public vtoken::CardEngine {
 public:
  bool SaveState(const std::string&) const override { return true; }
  std::vector<uint8_t> Process(const uint8_t*, size_t) override {
    Bytes out(8, 7);
    out.push_back(0x90);
    out.push_back(0x00);
    return out;
  }
  std::vector<uint8_t> Atr() const override { return {}; }
};

struct Token {
  Token() {
    server = std::make_unique<vtoken::VTokenServer>(std::make_unique<EightBytes>(), vtoken::ServerOptions{});
    EXPECT_TRUE(server->Start());
    EXPECT_TRUE(server->Plug());
  }
  std::string Path() const { return server->DevicePath(); }
  test::ScopedRoot root;  // first: the server takes its folder from it
  std::unique_ptr<vtoken::VTokenServer> server;
};

// Shortens the lock deadline of this process for a scope.
class ScopedLockWait {
 public:
  explicit ScopedLockWait(std::chrono::milliseconds limit) { platform::SetLockWaitLimit(limit); }
  ~ScopedLockWait() { platform::SetLockWaitLimit(platform::kLockWaitLimit); }
};

CK_RV Serial(CHidTokenDevice& dev) {
  uint8_t serial[8];
  return dev.GetSerialNumber(serial);
}

// A peer process that opened the token and holds its device lock.
struct Holder {
  explicit Holder(const std::string& path, const std::vector<std::string>& env = {})
      : peer((test::BinaryDir() / "r7k_hid_peer").string(), {}, env) {
    std::string line;
    EXPECT_TRUE(peer.Send("open " + path));
    EXPECT_TRUE(peer.Expect("ok open", line)) << line;
    EXPECT_TRUE(peer.Send("lock"));
    held = peer.Expect("ok lock", line);
    EXPECT_TRUE(held) << line;
  }
  void Unlock() {
    std::string line;
    ASSERT_TRUE(peer.Send("unlock"));
    ASSERT_TRUE(peer.Expect("ok unlock", line)) << line;
  }
  test::Peer peer;
  bool held = false;
};

}  // namespace

TEST(DeviceLock, AnotherProcessOfTheUserWaitsForTheHolderThenGoesOn) {
  Token token;
  CHidTokenDevice dev(token.Path());
  ASSERT_EQ(dev.Open(), CKR_OK);
  Holder holder(token.Path());
  ASSERT_TRUE(holder.held);
  auto waiting = std::async(std::launch::async, [&] { return Serial(dev); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  holder.Unlock();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), CKR_OK);
}

TEST(DeviceLock, AWaitEndsAtTheDeadlineWithFunctionFailed) {
  Token token;
  CHidTokenDevice dev(token.Path());
  ASSERT_EQ(dev.Open(), CKR_OK);
  Holder holder(token.Path());
  ASSERT_TRUE(holder.held);
  ScopedLockWait limit(400ms);
  for (int round = 0; round < 2; ++round) {  // a command, and a caller's own transaction
    const auto start = Clock::now();
    EXPECT_EQ(round == 0 ? Serial(dev) : dev.Lock(), CKR_FUNCTION_FAILED);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 400ms);
    EXPECT_LT(waited, 20s);
  }
  holder.Unlock();
  EXPECT_EQ(Serial(dev), CKR_OK);  // nothing was left held by the failed waits
  ASSERT_TRUE(holder.peer.Send("lock"));
  std::string line;
  EXPECT_TRUE(holder.peer.Expect("ok lock", line)) << line;
}

TEST(DeviceLock, AHolderThatDiesLetsGoAtOnce) {
  Token token;
  CHidTokenDevice dev(token.Path());
  ASSERT_EQ(dev.Open(), CKR_OK);
  Holder holder(token.Path());
  ASSERT_TRUE(holder.held);
  auto waiting = std::async(std::launch::async, [&] {
    const auto start = Clock::now();
    const CK_RV rv = Serial(dev);
    return std::make_pair(rv, Clock::now() - start);
  });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  const auto killed = Clock::now();
  holder.peer.Kill();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto [rv, waited] = waiting.get();
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_LT(Clock::now() - killed, 10s);  // long before the 30 s deadline
  (void)waited;
}

// Processes with separate object areas (as two users have) share no mutex: the hold on the device
// keeps them apart, both ways, and ends at the deadline like any wait.
TEST(DeviceLock, ProcessesWithoutACommonAreaStillTakeTurns) {
  Token token;
  test::ScopedRoot otherRoot;  // the peer's own area; the token stays in the first root
  const std::string otherArea = "R7K_ROOT=" + otherRoot.path().string();
  test::ScopedEnv back("R7K_ROOT", token.root.path().c_str());
  CHidTokenDevice dev(token.Path());
  ASSERT_EQ(dev.Open(), CKR_OK);
  Holder holder(token.Path(), {otherArea, "R7K_LOCK_WAIT_MS=400"});
  ASSERT_TRUE(holder.held);
  {
    ScopedLockWait limit(400ms);
    EXPECT_EQ(Serial(dev), CKR_FUNCTION_FAILED);
  }
  holder.Unlock();
  EXPECT_EQ(Serial(dev), CKR_OK);
  ASSERT_EQ(dev.Lock(), CKR_OK);
  std::string line;
  ASSERT_TRUE(holder.peer.Send("lock"));
  EXPECT_TRUE(holder.peer.Expect("error lock " + std::to_string(CKR_FUNCTION_FAILED), line, 20s)) << line;
  EXPECT_EQ(dev.Unlock(), CKR_OK);
  ASSERT_TRUE(holder.peer.Send("lock"));
  EXPECT_TRUE(holder.peer.Expect("ok lock", line)) << line;
}

// Two handles of one process exclude each other like two processes: a device held through a bare
// handle keeps the token device's commands waiting until the deadline, and its release lets them go.
TEST(DeviceLock, AHeldHandleKeepsTheTokenDeviceOff) {
  Token token;
  CHidTokenDevice dev(token.Path());
  ASSERT_EQ(dev.Open(), CKR_OK);
  std::unique_ptr<platform::HidHandle> other;
  ASSERT_EQ(platform::OpenHidDevice(token.Path(), other), platform::kOk);
  ASSERT_EQ(other->Hold(platform::DeadlineIn(1s)), platform::kOk);
  {
    ScopedLockWait limit(300ms);
    EXPECT_EQ(Serial(dev), CKR_FUNCTION_FAILED);
    ASSERT_EQ(dev.Lock(), CKR_FUNCTION_FAILED);
  }
  other->Release();
  EXPECT_EQ(Serial(dev), CKR_OK);
  // And the other way: the device lock holds the device, not only the user's mutex.
  ASSERT_EQ(dev.Lock(), CKR_OK);
  EXPECT_EQ(other->Hold(platform::DeadlineIn(100ms)), platform::kUnavailable);
  EXPECT_EQ(dev.Unlock(), CKR_OK);
  EXPECT_EQ(other->Hold(platform::DeadlineIn(1s)), platform::kOk);
  other->Release();
}
