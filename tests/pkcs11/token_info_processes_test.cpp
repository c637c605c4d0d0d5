// C_GetTokenInfo's PIN-state flags through the built module in real processes around a virtual
// token process: right after another process's wrong PIN, PIN change and unblock, after an unblock
// whose answer was lost, after the token was used on another computer and plugged back, and after
// a PIN was locked by a program outside the module; and the token is asked at most one command a
// second for them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "module_processes.h"

namespace r7k {
namespace {

constexpr unsigned long kPinBits = 0x00FF0000;  // both PINs' state and to-be-changed bits
constexpr unsigned long kUserPinLocked = 0x00040000;

class TokenInfoProcesses : public test::ModuleProcesses {
 protected:
  // The commands the token has served so far.
  long Commands() {
    std::string line;
    if (!token_->Send("stats") || !token_->Expect("ok stats", line)) return -1;
    return std::stol(test::AnswerField(line, "commands"));
  }
  std::string TokenSays(const std::string& command) {
    std::string line;
    if (!token_->Send(command) ||
        !token_->Expect(command.substr(0, command.find(' ')) == "apdu" ? "ok apdu" : "ok", line))
      return "(no answer)";
    return line;
  }
  // The commands the token served since `before` (a count taken `seconds` ago) are at most one a
  // second (the periodic read of a retry counter) and one more.
  static void ExpectFewCommands(long before, long now, std::chrono::steady_clock::time_point since) {
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    EXPECT_LE(now - before, 1 + static_cast<long>(elapsed)) << "over " << elapsed << " s";
  }
  static std::string Flags(unsigned long flags) {
    char text[64];
    std::snprintf(text, sizeof text, "tokenflags rv=0x0 flags=0x%lx", flags);
    return text;
  }
};

TEST_F(TokenInfoProcesses, PinFlagsFollowOtherProcessesAndTheTokenIsNotAsked) {
  test::Peer& a = StartPeer();
  test::Peer& b = StartPeer();
  ASSERT_TRUE(AskUntil(a, "slots present", "slots rv=0x0 1"));
  ASSERT_TRUE(AskUntil(b, "slots present", "slots rv=0x0 1"));
  // The first request after the attach reads both retry counters; the later ones ask nothing.
  const std::string first = Ask(a, "tokenflags 1");
  ASSERT_EQ(first.rfind("tokenflags rv=0x0 flags=0x", 0), 0u) << first;
  const unsigned long base = std::stoul(test::AnswerField(first, "flags"), nullptr, 16) & ~kPinBits;
  const std::string s = Open(b, "rw");
  struct Step {
    std::string command;  // B's
    std::string answer;
    unsigned long bits;  // A's PIN bits right afterwards
  };
  std::vector<Step> steps = {
      {"tokenflags 1", "", 0x880000},  // as prepared: both PINs to be changed
      {"login " + s + " user 11111111", "login rv=0xa0", 0x890000},
      {"login " + s + " user 12345678", "login rv=0x0", 0x880000},
      {"setpin " + s + " 12345678 23456789", "setpin rv=0x0", 0x800000},
      {"logout " + s, "logout rv=0x0", 0x800000},
  };
  for (int i = 1; i <= 8; ++i) steps.push_back({"login " + s + " user 12345678", "login rv=0xa0", 0x810000});
  steps.push_back({"login " + s + " user 12345678", "login rv=0xa0", 0x830000});  // the final try
  steps.push_back({"login " + s + " user 12345678", "login rv=0xa0", 0x840000});  // locked, nothing else
  steps.push_back({"login " + s + " so 87654321", "login rv=0x0", 0x840000});
  steps.push_back({"initpin " + s + " 12345678", "initpin rv=0x0", 0x880000});  // the SO unblocks
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    const std::string answer = Ask(b, step.command);
    if (!step.answer.empty()) {
      EXPECT_EQ(answer, step.answer);
    }
    const auto since = std::chrono::steady_clock::now();
    const long before = Commands();
    EXPECT_EQ(Ask(a, "tokenflags 1"), Flags(base | step.bits));
    ExpectFewCommands(before, Commands(), since);
  }
  EXPECT_EQ(Ask(b, "logout " + s), "logout rv=0x0");

  // Used on another computer: two wrong user PINs there, then plugged back here.
  ASSERT_EQ(TokenSays("unplug"), "ok unplugged");
  ASSERT_TRUE(AskUntil(a, "slots present", "slots rv=0x0"));
  EXPECT_EQ(TokenSays("apdu 00A404000E51554F5256414E54452D5156504B"), "ok apdu 9000");
  const std::string wrongPin = "apdu 0020000010" + std::string(32, '0');
  EXPECT_EQ(TokenSays(wrongPin), "ok apdu 63C9");
  EXPECT_EQ(TokenSays(wrongPin), "ok apdu 63C8");
  ASSERT_EQ(TokenSays("plug").rfind("ok plugged", 0), 0u);
  EXPECT_TRUE(AskUntil(a, "tokenflags 1", Flags(base | 0x890000)));
  EXPECT_TRUE(AskUntil(b, "tokenflags 1", Flags(base | 0x890000)));
  const auto since = std::chrono::steady_clock::now();
  const long before = Commands();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Ask(a, "tokenflags 1"), Flags(base | 0x890000));
  ExpectFewCommands(before, Commands(), since);
}

// A raw PIN command through the vendor list reaches every process's flags at once.
TEST_F(TokenInfoProcesses, ARawVerifyUpdatesEveryProcess) {
  test::Peer& a = StartPeer();
  test::Peer& b = StartPeer();
  ASSERT_TRUE(AskUntil(a, "slots present", "slots rv=0x0 1"));
  ASSERT_TRUE(AskUntil(b, "slots present", "slots rv=0x0 1"));
  const std::string first = Ask(a, "tokenflags 1");
  const unsigned long base = std::stoul(test::AnswerField(first, "flags"), nullptr, 16) & ~kPinBits;
  EXPECT_EQ(Ask(b, "auxapdu 1 00A404000E51554F5256414E54452D5156504B"), "auxapdu rv=0x0 reply=");
  // A wrong PIN: the raw transmission answers any refusal as a device error.
  EXPECT_EQ(Ask(b, "auxapdu 1 0020000010" + std::string(32, '0')), "auxapdu rv=0x30 reply=");
  const auto since = std::chrono::steady_clock::now();
  const long before = Commands();
  EXPECT_EQ(Ask(a, "tokenflags 1"), Flags(base | 0x890000));
  ExpectFewCommands(before, Commands(), since);
}

// An unblock that ran on the token but whose answer was lost: every process asks the token again
// and shows the PIN unlocked, and the new PIN logs in.
TEST_F(TokenInfoProcesses, AnUnblockWhoseAnswerIsLostLeavesNoProcessLocked) {
  test::Peer& a = StartPeer();
  test::Peer& b = StartPeer();
  ASSERT_TRUE(AskUntil(a, "slots present", "slots rv=0x0 1"));
  ASSERT_TRUE(AskUntil(b, "slots present", "slots rv=0x0 1"));
  const std::string s = Open(b, "rw");
  for (int i = 0; i < 10; ++i) Ask(b, "login " + s + " user 11111111");
  const std::string first = Ask(a, "tokenflags 1");
  ASSERT_NE(std::stoul(test::AnswerField(first, "flags"), nullptr, 16) & kUserPinLocked, 0u) << first;
  ASSERT_EQ(Ask(b, "login " + s + " so 87654321"), "login rv=0x0");
  // The unblock reads the user PIN's counter, asks for a challenge, then writes the new PIN under
  // secure messaging: that last answer never comes.
  ASSERT_EQ(TokenSays("fault drop 1 2"), "ok fault drop");
  EXPECT_NE(Ask(b, "initpin " + s + " 23456789"), "initpin rv=0x0");
  for (test::Peer* p : {&a, &b}) {
    const std::string line = Ask(*p, "tokenflags 1");
    ASSERT_EQ(line.rfind("tokenflags rv=0x0 flags=0x", 0), 0u) << line;
    EXPECT_EQ(std::stoul(test::AnswerField(line, "flags"), nullptr, 16) & kUserPinLocked, 0u) << line;
  }
  EXPECT_EQ(Ask(b, "logout " + s), "logout rv=0x0");
  EXPECT_EQ(Ask(b, "login " + s + " user 23456789"), "login rv=0x0");
}

// A program outside the module (here r7k-token, as another user's process would) locks the user
// PIN and unblocks it: a warm process's C_GetTokenInfo shows each within 2 s.
TEST_F(TokenInfoProcesses, APinLockedOutsideTheModuleShowsWithinTwoSeconds) {
  test::Peer& a = StartPeer();
  ASSERT_TRUE(AskUntil(a, "slots present", "slots rv=0x0 1"));
  const std::string first = Ask(a, "tokenflags 1");
  ASSERT_EQ(first.rfind("tokenflags rv=0x0 flags=0x", 0), 0u) << first;
  ASSERT_EQ(std::stoul(test::AnswerField(first, "flags"), nullptr, 16) & kUserPinLocked, 0u);
  for (int i = 0; i < 10; ++i) {
    test::Peer verify("r7k-token", {"verify", "user", "11111111"});
    ASSERT_NE(verify.Wait(std::chrono::seconds(20)), -1);
  }
  // Shown once a read of the user PIN's counter comes: at most two periods after the lock.
  const auto locked = std::chrono::steady_clock::now();
  std::string line;
  while (std::chrono::steady_clock::now() - locked < std::chrono::milliseconds(2500)) {
    line = Ask(a, "tokenflags 1");
    if (line.rfind("tokenflags rv=0x0 flags=0x", 0) == 0 &&
        (std::stoul(test::AnswerField(line, "flags"), nullptr, 16) & kUserPinLocked) != 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto shown = std::chrono::steady_clock::now() - locked;
  EXPECT_NE(std::stoul(test::AnswerField(line, "flags"), nullptr, 16) & kUserPinLocked, 0u) << line;
  EXPECT_LE(shown, std::chrono::milliseconds(2100));
}

// A loop of C_GetTokenInfo asks the token at most about one command a second.
TEST_F(TokenInfoProcesses, ALoopOfTokenInfoSendsAboutOneCommandASecond) {
  test::Peer& a = StartPeer();
  test::Peer& b = StartPeer();
  ASSERT_TRUE(AskUntil(a, "slots present", "slots rv=0x0 1"));
  ASSERT_TRUE(AskUntil(b, "slots present", "slots rv=0x0 1"));
  Ask(a, "tokenflags 1");  // both counters, once after the attach
  Ask(b, "tokenflags 1");
  const long before = Commands();
  const auto start = std::chrono::steady_clock::now();
  int calls = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
    EXPECT_EQ(Ask(calls % 2 ? a : b, "tokenflags 1").rfind("tokenflags rv=0x0 ", 0), 0u);
    ++calls;
  }
  const long sent = Commands() - before;
  EXPECT_GT(calls, 20);
  EXPECT_LE(sent, 4) << calls << " calls in two processes";
  EXPECT_GE(sent, 1) << "the counters were never read again";
}

}  // namespace
}  // namespace r7k
