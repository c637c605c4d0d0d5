// Sessions and logins through the built module in real processes around a virtual token process:
// the login rules of the function list as one table, and what one process's PIN failures and PIN
// changes do to the logins of another.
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

class LoginProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = std::make_unique<test::Peer>("r7k-vtoken", std::vector<std::string>{"--preset", "personalised", "--name", "t"});
    std::string line;
    ASSERT_TRUE(token_->Expect("ready", line));
  }
  void TearDown() override {
    for (auto& p : peers_) p->Kill(9);
    if (token_) token_->Send("quit");
  }

  test::Peer& StartPeer() {
    peers_.push_back(std::make_unique<test::Peer>("r7k_p11_peer", std::vector<std::string>{test::ModulePath().string()},
                                                  std::vector<std::string>{"R7K_NO_REAL_DEVICES=1"}));
    test::Peer& p = *peers_.back();
    std::string line;
    EXPECT_TRUE(p.Expect("ready", line));
    EXPECT_EQ(Ask(p, "init"), "init rv=0x0");
    return p;
  }

  static std::string Ask(test::Peer& p, const std::string& command) {
    std::string line;
    if (!p.Send(command) || !p.Expect(command.substr(0, command.find(' ')), line)) return "(no answer)";
    return line;
  }
  // The session handle of an "open" answer.
  static std::string Open(test::Peer& p, const std::string& mode) {
    const std::string line = Ask(p, "open 1 " + mode);
    EXPECT_EQ(line.rfind("open rv=0x0 ", 0), 0u) << line;
    return line.substr(line.find("session=") + 8);
  }
  // Asks until the answer is `want`, for at most 10 s.
  static bool AskUntil(test::Peer& p, const std::string& command, const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
      line = Ask(p, command);
      if (line == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << command << " last answered: " << line;
    return false;
  }

  test::ScopedRoot root_;
  test::ScopedEnv noReal_{"R7K_NO_REAL_DEVICES", "1"};
  std::unique_ptr<test::Peer> token_;
  std::vector<std::unique_ptr<test::Peer>> peers_;
};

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
