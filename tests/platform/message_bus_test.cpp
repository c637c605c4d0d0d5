#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/message_bus.h"
#include "support/test_support.h"

namespace r7k::platform {
namespace {

using namespace std::chrono_literals;

TEST(MessageBus, EveryListenerOfAProcessHearsABroadcastAndClosingOneLeavesTheOthers) {
  test::ScopedRoot root;
  const uint32_t message = RegisterWindowMessage(u"vaultclient-token-removed");
  EXPECT_EQ(message, RegisterWindowMessage(u"vaultclient-token-removed"));
  EXPECT_GE(message, 0xC000u);
  MessageBusListener first, second;
  ASSERT_EQ(first.Open(), kOk);
  ASSERT_EQ(second.Open(), kOk);
  EXPECT_EQ(BroadcastMessage(message, 1, 2), 2);
  BusMessage got;
  for (MessageBusListener* l : {&first, &second}) {
    ASSERT_EQ(l->Receive(got, 5s), kOk);
    EXPECT_EQ(got.message, message);
    EXPECT_EQ(got.wParam, 1u);
    EXPECT_EQ(got.lParam, 2u);
  }
  first.Close();
  EXPECT_EQ(BroadcastMessage(message, 3, 4), 1);
  ASSERT_EQ(second.Receive(got, 5s), kOk);
  EXPECT_EQ(got.wParam, 3u);
  EXPECT_EQ(second.Receive(got, 50ms), kAbsent);
}

// A thread that waits for the next message leaves as soon as it is interrupted, not at the end of
// its time-out, and so does every later wait; a message that is already there is still delivered.
TEST(MessageBus, InterruptWakesTheWaitingReceiveAndEveryLaterWait) {
  test::ScopedRoot root;
  const uint32_t message = RegisterWindowMessage(u"vaultclient-token-removed");
  MessageBusListener listener;
  ASSERT_EQ(listener.Open(), kOk);
  auto waiting = std::async(std::launch::async, [&] {
    BusMessage got;
    return listener.Receive(got, 60s);
  });
  std::this_thread::sleep_for(20ms);  // usually waiting by now; either way the answer is the same
  listener.Interrupt();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), kUnavailable);
  BusMessage got;
  EXPECT_EQ(listener.Receive(got, 60s), kUnavailable);
  EXPECT_EQ(BroadcastMessage(message, 5, 6), 1);
  ASSERT_EQ(listener.Receive(got, 60s), kOk);
  EXPECT_EQ(got.wParam, 5u);
}

}  // namespace
}  // namespace r7k::platform
