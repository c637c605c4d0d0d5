// A token unplugged and plugged again and again while a client process runs token operations from
// several threads: every call that fails answers a code that says the token went away, never
// CKR_DEVICE_ERROR or another code of a broken token.
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "pkcs11/module_processes.h"

namespace r7k {
namespace {

using namespace std::chrono_literals;

class RemovalProcessesTest : public test::ModuleProcesses {};

// "churn rounds=N errors=C_Sign:0x32:5,C_OpenSession:0xe0:7" -> {{"C_Sign", 0x32}: 5, ...}
std::map<std::pair<std::string, unsigned long>, int> Errors(const std::string& line) {
  std::map<std::pair<std::string, unsigned long>, int> out;
  const size_t at = line.find("errors=");
  if (at == std::string::npos) return out;
  std::istringstream in(line.substr(at + 7));
  std::string item;
  while (std::getline(in, item, ',')) {
    const size_t first = item.find(':'), second = item.rfind(':');
    if (first == std::string::npos || first == second) continue;
    out[{item.substr(0, first), std::stoul(item.substr(first + 1, second - first - 1), nullptr, 16)}] =
        std::stoi(item.substr(second + 1));
  }
  return out;
}

}  // namespace

TEST_F(RemovalProcessesTest, CallsFailingWhileTheTokenFlapsAnswerOnlyRemovalCodes) {
  test::Peer& client = StartPeer();
  // A key to sign with, so that the rounds reach the private-key operation.
  const std::string h = Open(client, "rw");
  ASSERT_EQ(Ask(client, "login " + h + " user 12345678"), "login rv=0x0");
  std::string line;
  ASSERT_TRUE(client.Send("genkey " + h + " 5a01") && client.Expect("genkey", line, 120s));
  ASSERT_EQ(line.rfind("genkey rv=0x0 ", 0), 0u) << line;
  ASSERT_EQ(Ask(client, "close " + h), "close rv=0x0");

  constexpr int kMs = 8000;
  ASSERT_TRUE(client.Send("churn 1 " + std::to_string(kMs) + " 3 12345678"));
  // Unplugged and plugged at uneven moments, so that the removal lands inside every kind of call.
  std::mt19937 random(7);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMs - 1500);
  int flaps = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 120));
    ASSERT_TRUE(token_->Send("unplug") && token_->Expect("ok", line)) << line;
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 60));
    ASSERT_TRUE(token_->Send("plug") && token_->Expect("ok", line)) << line;
    ++flaps;
  }
  ASSERT_TRUE(client.Expect("churn", line, 60s));
  const auto errors = Errors(line);
  // The token away: no token in the slot, the device gone under the call, or the session that the
  // removal closed.
  const std::set<unsigned long> removal = {CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT, CKR_SESSION_HANDLE_INVALID,
                                           CKR_SESSION_CLOSED};
  int total = 0;
  for (const auto& [call, n] : errors) {
    total += n;
    EXPECT_TRUE(removal.count(call.second))
        << call.first << " answered 0x" << std::hex << call.second << std::dec << " " << n << " times";
  }
  std::printf("%d flaps, %s\n", flaps, line.c_str());
  EXPECT_GT(total, 0) << "the flapping never reached a call: " << line;
}

// A session of a token that left is gone for every call, also for those that never reach the token
// (its information, a search), once the removal was seen, and stays gone when a token comes back.
TEST_F(RemovalProcessesTest, ASessionOfATokenThatLeftIsInvalidForEveryCall) {
  test::Peer& p = StartPeer();
  const std::string h = Open(p, "ro");
  ASSERT_EQ(Ask(p, "state " + h).rfind("state rv=0x0 ", 0), 0u);
  std::string line;
  ASSERT_TRUE(token_->Send("unplug") && token_->Expect("ok unplugged", line));
  ASSERT_TRUE(AskUntil(p, "slots present", "slots rv=0x0"));
  ASSERT_TRUE(token_->Send("plug") && token_->Expect("ok plugged", line));
  ASSERT_TRUE(AskUntil(p, "slots present", "slots rv=0x0 1"));
  EXPECT_EQ(Ask(p, "state " + h), "state rv=0xb3 state=0");  // CKR_SESSION_HANDLE_INVALID
  EXPECT_EQ(Ask(p, "find " + h), "find rv=0xb3 count=0");
}

}  // namespace r7k
