#include <gtest/gtest.h>

#include <chrono>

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

}  // namespace
}  // namespace r7k::platform
