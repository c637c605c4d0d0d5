// Sessions and logins through the built module in real processes around a virtual token process:
// the login rules of the function list as one table, and what one process's PIN failures and PIN
// changes do to the logins of another.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "module_processes.h"

namespace r7k {
namespace {

using namespace std::chrono_literals;

using LoginProcessesTest = test::ModuleProcesses;

// The function list's rules, in the order a client meets them.
TEST_F(LoginProcessesTest, LoginRulesOfTheFunctionList) {
  test::Peer& p = StartPeer();
  ASSERT_TRUE(AskUntil(p, "slots present", "slots rv=0x0 1"));
  const std::string ro = Open(p, "ro");
  struct Step {
    std::string command;
    std::string answer;
  } steps[] = {
      {"state " + ro, "state rv=0x0 state=0"},
      {"login " + ro + " so 87654321", "login rv=0xb7"},  // an SO login with a read-only session open
      {"login " + ro + " user 1234567", "login rv=0xa2"},
      {"login " + ro + " user 1234567890123", "login rv=0xa2"},
      {"login " + ro + " user 11111111", "login rv=0xa0"},
      {"login " + ro + " user 12345678", "login rv=0x0"},
      {"state " + ro, "state rv=0x0 state=1"},
      {"login " + ro + " user 12345678", "login rv=0x100"},
      {"find " + ro, "find rv=0x0 count=0"},
      {"setpin " + ro + " 12345678 23456789", "setpin rv=0xb5"},  // a read-only session
      {"logout " + ro, "logout rv=0x0"},
      {"logout " + ro, "logout rv=0x101"},
      {"close " + ro, "close rv=0x0"},
      {"close " + ro, "close rv=0xb3"},
      {"state " + ro, "state rv=0xb3 state=0"},
  };
  for (const Step& s : steps) EXPECT_EQ(Ask(p, s.command), s.answer) << s.command;

  const std::string rw = Open(p, "rw");
  const Step more[] = {
      {"login " + rw + " so 87654321", "login rv=0x0"},
      {"state " + rw, "state rv=0x0 state=4"},
      {"login " + rw + " user 12345678", "login rv=0x104"},
      {"setpin " + rw + " 87654321 1234567", "setpin rv=0xa2"},
      {"logout " + rw, "logout rv=0x0"},
      {"login " + rw + " user 12345678", "login rv=0x0"},
      {"setpin " + rw + " 12345678 123456789012", "setpin rv=0x0"},
      {"setpin " + rw + " 123456789012 12345678", "setpin rv=0x0"},
      {"state " + rw, "state rv=0x0 state=3"},
      {"close " + rw, "close rv=0x0"},
  };
  for (const Step& s : more) EXPECT_EQ(Ask(p, s.command), s.answer) << s.command;
  // Closing the last session logged the slot out: a new session starts without a login.
  const std::string again = Open(p, "ro");
  EXPECT_EQ(Ask(p, "state " + again), "state rv=0x0 state=0");
}

TEST_F(LoginProcessesTest, AnotherProcessesWrongPinOrPinChangeLogsOut) {
  test::Peer& a = StartPeer();
  test::Peer& b = StartPeer();
  ASSERT_TRUE(AskUntil(a, "slots present", "slots rv=0x0 1"));
  ASSERT_TRUE(AskUntil(b, "slots present", "slots rv=0x0 1"));
  const std::string sa = Open(a, "ro");
  const std::string sb = Open(b, "rw");
  ASSERT_EQ(Ask(a, "login " + sa + " user 12345678"), "login rv=0x0");
  // A login is per process.
  EXPECT_EQ(Ask(b, "state " + sb), "state rv=0x0 state=2");
  // A wrong PIN elsewhere logs A out.
  EXPECT_EQ(Ask(b, "login " + sb + " user 11111111"), "login rv=0xa0");
  EXPECT_TRUE(AskUntil(a, "state " + sa, "state rv=0x0 state=0"));
  // So does a PIN change.
  ASSERT_EQ(Ask(a, "login " + sa + " user 12345678"), "login rv=0x0");
  ASSERT_EQ(Ask(b, "login " + sb + " user 12345678"), "login rv=0x0");
  ASSERT_EQ(Ask(b, "setpin " + sb + " 12345678 23456789"), "setpin rv=0x0");
  EXPECT_TRUE(AskUntil(a, "state " + sa, "state rv=0x0 state=0"));
  EXPECT_EQ(Ask(a, "login " + sa + " user 23456789"), "login rv=0x0");
  ASSERT_EQ(Ask(b, "setpin " + sb + " 23456789 12345678"), "setpin rv=0x0");
}

}  // namespace
}  // namespace r7k

namespace r7k {
namespace {

using SessionLifeTest = test::ModuleProcesses;

// A session outlives C_Finalize (its information is still there), but not its token: once the token
// left, the session is gone for every call, also for those that never reach the token.
TEST_F(SessionLifeTest, SessionsOutliveFinalizeButNotTheirToken) {
  test::Peer& p = StartPeer();
  ASSERT_TRUE(AskUntil(p, "slots present", "slots rv=0x0 1"));
  const std::string s = Open(p, "rw");
  ASSERT_EQ(Ask(p, "login " + s + " user 12345678"), "login rv=0x0");
  std::string line;
  ASSERT_TRUE(token_->Send("unplug"));
  ASSERT_TRUE(token_->Expect("ok", line));
  EXPECT_TRUE(AskUntil(p, "state " + s, "state rv=0xb3 state=0"));  // CKR_SESSION_HANDLE_INVALID
  EXPECT_EQ(Ask(p, "find " + s), "find rv=0xb3 count=0");
  ASSERT_TRUE(token_->Send("plug"));
  ASSERT_TRUE(token_->Expect("ok", line));
  ASSERT_TRUE(AskUntil(p, "slots present", "slots rv=0x0 1"));
  EXPECT_EQ(Ask(p, "state " + s), "state rv=0xb3 state=0");
  const std::string t = Open(p, "ro");
  EXPECT_EQ(Ask(p, "finalize"), "finalize rv=0x0");
  EXPECT_EQ(Ask(p, "state " + t), "state rv=0x0 state=0");  // CKS_RO_PUBLIC_SESSION
  EXPECT_EQ(Ask(p, "open 1 ro"), "open rv=0x190 session=0");
}

}  // namespace
}  // namespace r7k
