// The device lock between processes: the user's mutex of the device and the hold on the device
// itself, which the first exchange of a transaction takes. A wait behind a holder of the user that
// runs goes on past the lock deadline; behind a stopped holder, or another user's bare hold on the
// device, it ends at the deadline with CKR_FUNCTION_FAILED; a holder that dies lets go at once;
// processes that share no object area (as two users) still take turns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

// The user's own holder is waited for while it runs, past the deadline (it is busy with the token);
// a stopped holder ends the wait at the deadline, and while it stays stopped the process's next wait
// behind it (a caller's own transaction) ends at once.
TEST(DeviceLock, AWaitOutlastsTheDeadlineBehindARunningHolderAndEndsAtItBehindAStoppedOne) {
  Token token;
  CHidTokenDevice dev(token.Path());
  ASSERT_EQ(dev.Open(), CKR_OK);
  Holder holder(token.Path());
  ASSERT_TRUE(holder.held);
  ScopedLockWait limit(400ms);
  auto waiting = std::async(std::launch::async, [&] { return Serial(dev); });
  EXPECT_EQ(waiting.wait_for(1500ms), std::future_status::timeout);  // well past the deadline
  holder.Unlock();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), CKR_OK);

  std::string line;
  ASSERT_TRUE(holder.peer.Send("lock"));
  ASSERT_TRUE(holder.peer.Expect("ok lock", line)) << line;
  ASSERT_EQ(kill(holder.peer.pid(), SIGSTOP), 0);
  const auto start = Clock::now();
  EXPECT_EQ(Serial(dev), CKR_FUNCTION_FAILED);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 400ms);
  EXPECT_LT(waited, 20s);
  {
    // Still stopped: the caller's own transaction fails without waiting for it again, however long
    // the deadline.
    ScopedLockWait longer(60s);
    auto again = std::async(std::launch::async, [&] { return dev.Lock(); });
    ASSERT_EQ(again.wait_for(20s), std::future_status::ready) << "the stopped holder was waited for again";
    EXPECT_EQ(again.get(), CKR_FUNCTION_FAILED);
  }
  ASSERT_EQ(kill(holder.peer.pid(), SIGCONT), 0);
  holder.Unlock();
  EXPECT_EQ(Serial(dev), CKR_OK);  // nothing was left held by the failed waits
  ASSERT_TRUE(holder.peer.Send("lock"));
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
  EXPECT_GE(waited, 150ms);               // it did wait for the holder ...
  EXPECT_LT(Clock::now() - killed, 10s);  // ... and went on long before the 30 s deadline
}

// Processes with separate object areas (as two users have) share no mutex: the hold on the device
// that an exchange takes keeps them apart, both ways, and ends at the deadline like any wait.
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
  EXPECT_EQ(Serial(dev), CKR_OK);  // the transaction holds the device from here to its Unlock
  std::string line;
  ASSERT_TRUE(holder.peer.Send("lock"));
  EXPECT_TRUE(holder.peer.Expect("error lock " + std::to_string(CKR_FUNCTION_FAILED), line, 20s)) << line;
  EXPECT_EQ(dev.Unlock(), CKR_OK);
  ASSERT_TRUE(holder.peer.Send("lock"));
  EXPECT_TRUE(holder.peer.Expect("ok lock", line)) << line;
}

// A bare flock on the device's lock file, by a process of another user that shares nothing else
// with this one, ends a command's wait at the deadline however long it is held; a process that is
// not root holds it as itself.
TEST(DeviceLock, ABareHoldOfAnotherUserEndsTheWaitAtTheDeadline) {
  Token token;
  CHidTokenDevice dev(token.Path());
  ASSERT_EQ(dev.Open(), CKR_OK);
  const std::filesystem::path socket(token.Path());
  const std::string lockFile = (socket.parent_path() / ("." + socket.filename().string() + ".lock")).string();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) _exit(2);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    if (flock(fd, LOCK_EX) != 0) _exit(4);
    const char byte = geteuid() == 0 ? 'r' : 'u';
    if (write(ready[1], &byte, 1) != 1) _exit(5);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  pollfd pfd{ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 10000), 1);
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  {
    ScopedLockWait limit(400ms);
    const auto start = Clock::now();
    EXPECT_EQ(Serial(dev), CKR_FUNCTION_FAILED);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 400ms);
    EXPECT_LT(waited, 20s);
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(Serial(dev), CKR_OK);
}

// Two handles of one process exclude each other like two processes: a device held through a bare
// handle keeps the token device's commands waiting until the deadline (once per transaction), and
// its release lets them go. The device lock alone holds nothing: its first exchange takes the hold.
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
    ASSERT_EQ(dev.Lock(), CKR_OK);
    EXPECT_EQ(Serial(dev), CKR_FUNCTION_FAILED);
    const auto start = Clock::now();
    EXPECT_EQ(Serial(dev), CKR_FUNCTION_FAILED);  // the same transaction does not wait again
    EXPECT_LT(Clock::now() - start, 250ms);
    EXPECT_EQ(dev.Unlock(), CKR_OK);
  }
  other->Release();
  EXPECT_EQ(Serial(dev), CKR_OK);
  ASSERT_EQ(dev.Lock(), CKR_OK);
  EXPECT_EQ(other->Hold(platform::DeadlineIn(100ms)), platform::kOk);  // no exchange yet: no hold
  other->Release();
  EXPECT_EQ(Serial(dev), CKR_OK);
  EXPECT_EQ(other->Hold(platform::DeadlineIn(100ms)), platform::kUnavailable);
  EXPECT_EQ(dev.Unlock(), CKR_OK);
  EXPECT_EQ(other->Hold(platform::DeadlineIn(1s)), platform::kOk);
  other->Release();
}

// Only an exchange with the token takes a flock: locking and unlocking the device takes none, a
// transaction of several commands takes one.
TEST(DeviceLock, OnlyAnExchangeTakesTheHoldOnTheDevice) {
  Token token;
  CHidTokenDevice dev(token.Path());
  ASSERT_EQ(dev.Open(), CKR_OK);
  const uint64_t before = platform::FlocksTaken();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(dev.Lock(), CKR_OK);
    ASSERT_EQ(dev.Unlock(), CKR_OK);
  }
  EXPECT_EQ(platform::FlocksTaken(), before);
  ASSERT_EQ(dev.Lock(), CKR_OK);
  EXPECT_EQ(Serial(dev), CKR_OK);
  EXPECT_EQ(Serial(dev), CKR_OK);
  EXPECT_EQ(dev.Unlock(), CKR_OK);
  EXPECT_EQ(platform::FlocksTaken(), before + 1);
}

// A look at the device (what a start does) tells whether it is there and free without waiting
// and without keeping a hold: a held device answers at once, a released one is free again, and an
// unplugged one is absent.
TEST(DeviceLock, ALookAtTheDeviceSeesAHoldAtOnceAndKeepsNone) {
  Token token;
  EXPECT_EQ(platform::CheckHidDevice(token.Path()), platform::kOk);
  std::unique_ptr<platform::HidHandle> other;
  ASSERT_EQ(platform::OpenHidDevice(token.Path(), other), platform::kOk);
  ASSERT_EQ(other->Hold(platform::DeadlineIn(1s)), platform::kOk);  // the look kept nothing
  const auto start = Clock::now();
  EXPECT_EQ(platform::CheckHidDevice(token.Path()), platform::kUnavailable);
  EXPECT_LT(Clock::now() - start, 1s);
  other->Release();
  EXPECT_EQ(platform::CheckHidDevice(token.Path()), platform::kOk);
  ASSERT_TRUE(token.server->Unplug());
  EXPECT_EQ(platform::CheckHidDevice(token.Path()), platform::kAbsent);
  EXPECT_EQ(platform::CheckHidDevice(""), platform::kAbsent);
}

// Lock waits take only values that shorten them.
TEST(LockWait, OnlyAShorterLimitIsTaken) {
  struct Row {
    std::chrono::milliseconds asked, taken;
  };
  for (const Row& r : {Row{400ms, 400ms}, Row{0ms, platform::kLockWaitLimit}, Row{-5ms, platform::kLockWaitLimit},
                       Row{platform::kLockWaitLimit * 10, platform::kLockWaitLimit}}) {
    platform::SetLockWaitLimit(r.asked);
    EXPECT_EQ(platform::LockWaitLimit(), r.taken) << r.asked.count();
  }
  platform::SetLockWaitLimit(platform::kLockWaitLimit);
}
