// The slot lock against teardown and a held device: a detach while another thread holds the lock
// is left to that holder (the device stays valid under it), and an attach that cannot hold the
// device leaves the slot waiting for its token until a later try attaches it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "device/token_device.h"
#include "pkcs11/slot.h"
#include "platform/hid_device.h"
#include "platform/lock_wait.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "vtoken/engine/card_engine.h"
#include "vtoken/vtoken_server.h"

namespace r7k {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Token {
  Token() {
    auto engine = vtoken::CardEngine::CreatePreset("personalised", {});
    EXPECT_TRUE(engine);
    server = std::make_unique<vtoken::VTokenServer>(std::move(engine), vtoken::ServerOptions{});
    EXPECT_TRUE(server->Start());
    EXPECT_TRUE(server->Plug());
  }
  ~Token() { server->Stop(); }
  std::u16string Path() const { return platform::Utf16(server->DevicePath()); }
  test::ScopedRoot root;
  test::ScopedEnv noReal{"R7K_NO_REAL_DEVICES", "1"};
  std::unique_ptr<vtoken::VTokenServer> server;
};

TEST(SlotLock, ADetachWhileAnotherThreadHoldsTheLockIsLeftToTheHolder) {
  Token token;
  CSlot slot(1, u"Virtual reader", true);
  ASSERT_EQ(slot.Attach(token.Path(), device::kDeviceKindHid), CKR_OK);
  std::promise<void> locked;
  std::atomic<bool> detached{false};
  auto holder = std::async(std::launch::async, [&] {
    EXPECT_EQ(slot.Lock(), CKR_OK);
    locked.set_value();
    // The device stays the holder's until it lets go, whatever a detach asked meanwhile.
    int served = 0;
    while (!detached.load()) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 20; ++i) {
      uint8_t serial[8];
      device::CTokenDevice* dev = slot.GetTokenDevice();
      if (dev != nullptr && dev->GetSerialNumber(serial) == CKR_OK) ++served;
    }
    slot.Unlock();
    return served;
  });
  locked.get_future().wait();
  const auto start = Clock::now();
  slot.Detach(true);
  EXPECT_LT(Clock::now() - start, 2s);  // it did not wait for the holder
  EXPECT_FALSE(slot.IsTokenPresent());  // the token counts as gone at once
  detached = true;
  ASSERT_EQ(holder.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(holder.get(), 20);
  CSlotLockGuard guard(slot);
  ASSERT_EQ(guard.Result(), CKR_OK);
  EXPECT_EQ(slot.GetTokenDevice(), nullptr);  // done by the holder when it let go
}

TEST(SlotLock, AnAttachThatCannotHoldTheDeviceWaitsForTheToken) {
  Token token;
  std::unique_ptr<platform::HidHandle> other;  // another user's hold on the device
  ASSERT_EQ(platform::OpenHidDevice(token.server->DevicePath(), other), platform::kOk);
  ASSERT_EQ(other->Hold(platform::DeadlineIn(1s)), platform::kOk);
  platform::SetLockWaitLimit(300ms);
  CSlot slot(1, u"Virtual reader", true);
  const auto start = Clock::now();
  EXPECT_EQ(slot.Attach(token.Path(), device::kDeviceKindHid), CKR_FUNCTION_FAILED);
  EXPECT_LT(Clock::now() - start, 300ms + 5s);  // one deadline, not one per wait
  EXPECT_FALSE(slot.IsTokenPresent());
  EXPECT_TRUE(slot.IsWaitingForToken());
  std::this_thread::sleep_for(300ms);
  const auto retry = Clock::now();
  EXPECT_FALSE(slot.RetryAttach());  // still held: a try that waits for nothing
  EXPECT_LT(Clock::now() - retry, 250ms);
  EXPECT_TRUE(slot.IsWaitingForToken());
  other->Release();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(slot.RetryAttach());
  EXPECT_TRUE(slot.IsTokenPresent());
  EXPECT_FALSE(slot.IsWaitingForToken());
  {
    CSlotLockGuard guard(slot);
    ASSERT_EQ(guard.Result(), CKR_OK);
    ASSERT_NE(slot.GetTokenDevice(), nullptr);
    uint8_t serial[8];
    EXPECT_EQ(slot.GetTokenDevice()->GetSerialNumber(serial), CKR_OK);
  }
  platform::SetLockWaitLimit(platform::kLockWaitLimit);
  slot.Detach(true);
  EXPECT_FALSE(slot.IsWaitingForToken());
}

}  // namespace
}  // namespace r7k
