// What a process start asks the token: a start beside a running process of the user only selects
// the card application the others learnt; after a removal and after the last process, a start
// probes the token in full again.
#include <gtest/gtest.h>

#include <string>

#include "pkcs11/module_processes.h"
#include "support/test_support.h"

namespace r7k {
namespace {

class AttachProcesses : public test::ModuleProcesses {
 protected:
  // The commands the token has served so far.
  long Commands() {
    std::string line;
    if (!token_->Send("stats") || !token_->Expect("ok stats", line)) return -1;
    return std::stol(test::AnswerField(line, "commands"));
  }
  // The commands a peer's start (load, C_Initialize, first slot list with the token) sends.
  long StartCommands(test::Peer*& peer) {
    const long before = Commands();
    peer = &StartPeer();
    EXPECT_TRUE(AskUntil(*peer, "slots present", "slots rv=0x0 1"));
    return Commands() - before;
  }
};

// The probe of the device and the detection of the card application ask at least these.
constexpr long kFullProbe = 6;

TEST_F(AttachProcesses, AStartBesideARunningProcessOnlySelectsTheApplication) {
  test::Peer* a = nullptr;
  test::Peer* b = nullptr;
  EXPECT_GE(StartCommands(a), kFullProbe);
  EXPECT_EQ(StartCommands(b), 1);
  // The second process sees the token as the first does.
  EXPECT_EQ(Ask(*b, "tokeninfo 1"), Ask(*a, "tokeninfo 1"));
  EXPECT_EQ(Ask(*b, "tokenflags 1"), Ask(*a, "tokenflags 1"));
}

// A token that came back may be another one: the process that attaches it probes it in full,
// and a start beside it then needs the selection only.
TEST_F(AttachProcesses, ATokenThatComesBackIsProbedAgain) {
  test::Peer* a = nullptr;
  EXPECT_GE(StartCommands(a), kFullProbe);
  std::string line;
  ASSERT_TRUE(token_->Send("unplug") && token_->Expect("ok unplugged", line));
  ASSERT_TRUE(AskUntil(*a, "slots present", "slots rv=0x0"));
  const long before = Commands();
  ASSERT_TRUE(token_->Send("plug") && token_->Expect("ok plugged", line));
  ASSERT_TRUE(AskUntil(*a, "slots present", "slots rv=0x0 1"));
  EXPECT_GE(Commands() - before, kFullProbe);
  test::Peer* b = nullptr;
  EXPECT_EQ(StartCommands(b), 1);
  EXPECT_EQ(Ask(*b, "tokeninfo 1"), Ask(*a, "tokeninfo 1"));
}

// After the last process of the user ended, nothing vouches for the token: the next start probes.
TEST_F(AttachProcesses, AStartAfterTheLastProcessProbesTheToken) {
  test::Peer* a = nullptr;
  EXPECT_GE(StartCommands(a), kFullProbe);
  EXPECT_EQ(Ask(*a, "finalize"), "finalize rv=0x0");
  a->Kill(9);
  a->Wait();
  test::Peer* b = nullptr;
  EXPECT_GE(StartCommands(b), kFullProbe);
}

}  // namespace
}  // namespace r7k
