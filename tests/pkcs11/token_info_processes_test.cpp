// C_GetTokenInfo's PIN-state flags through the built module in real processes around a virtual
// token process: right after another process's wrong PIN, PIN change and unblock, and after the
// token was used on another computer and plugged back; and the token is asked nothing for them
// while the library knows the state.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "module_processes.h"

namespace r7k {
namespace {

constexpr unsigned long kPinBits = 0x00FF0000;  // both PINs' state and to-be-changed bits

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
    const long before = Commands();
    EXPECT_EQ(Ask(a, "tokenflags 1"), Flags(base | step.bits));
    EXPECT_EQ(Commands(), before) << "A asked the token";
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
  const long before = Commands();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Ask(a, "tokenflags 1"), Flags(base | 0x890000));
  EXPECT_EQ(Commands(), before);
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
  const long before = Commands();
  EXPECT_EQ(Ask(a, "tokenflags 1"), Flags(base | 0x890000));
  EXPECT_EQ(Commands(), before);
}

}  // namespace
}  // namespace r7k
