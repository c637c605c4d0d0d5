// What a process start and its first call on the token ask the token: a start lists the slots
// without a word to the token; the first call that needs the token then only selects the card
// application when a running process of the user learnt it, and probes the token in full after a
// removal and after the last process.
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
  // The commands one request of a peer sends; the answer goes to `answer`.
  long RequestCommands(test::Peer& peer, const std::string& request, std::string& answer) {
    const long before = Commands();
    answer = Ask(peer, request);
    return Commands() - before;
  }
  // A start, then the first call that needs the token: the commands of that call.
  long FirstUseCommands(test::Peer*& peer, std::string& tokenInfo) {
    EXPECT_EQ(StartCommands(peer), 0);
    return RequestCommands(*peer, "tokeninfo 1", tokenInfo);
  }
};

// The probe of the device and the detection of the card application ask at least these.
constexpr long kFullProbe = 6;
// The selection of the known card application and the two PIN states that the first token
// information of every process reads from the token: the shared caches are confirmed by the
// device's change mark, without a word to the token.
constexpr long kSelectionOnly = 3;

TEST_F(AttachProcesses, AStartBesideARunningProcessOnlySelectsTheApplication) {
  test::Peer* a = nullptr;
  test::Peer* b = nullptr;
  std::string infoA, infoB;
  EXPECT_GE(FirstUseCommands(a, infoA), kFullProbe);
  EXPECT_EQ(infoA.rfind("tokeninfo rv=0x0 ", 0), 0u) << infoA;
  EXPECT_EQ(FirstUseCommands(b, infoB), kSelectionOnly);
  // The second process sees the token as the first does, and later calls ask nothing more.
  EXPECT_EQ(infoB, infoA);
  std::string again;
  EXPECT_EQ(RequestCommands(*b, "tokeninfo 1", again), 0);
  EXPECT_EQ(again, infoA);
  EXPECT_EQ(Ask(*b, "tokenflags 1"), Ask(*a, "tokenflags 1"));
}

// A token that came back may be another one: the process that attaches it probes it in full at
// once, and a process started beside it then needs the selection only.
TEST_F(AttachProcesses, ATokenThatComesBackIsProbedAgain) {
  test::Peer* a = nullptr;
  std::string infoA;
  EXPECT_GE(FirstUseCommands(a, infoA), kFullProbe);
  std::string line;
  ASSERT_TRUE(token_->Send("unplug") && token_->Expect("ok unplugged", line));
  ASSERT_TRUE(AskUntil(*a, "slots present", "slots rv=0x0"));
  const long before = Commands();
  ASSERT_TRUE(token_->Send("plug") && token_->Expect("ok plugged", line));
  ASSERT_TRUE(AskUntil(*a, "slots present", "slots rv=0x0 1"));
  EXPECT_GE(Commands() - before, kFullProbe);
  test::Peer* b = nullptr;
  std::string infoB;
  EXPECT_EQ(FirstUseCommands(b, infoB), kSelectionOnly);
  EXPECT_EQ(infoB, Ask(*a, "tokeninfo 1"));
}

// After the last process of the user ended, nothing vouches for the token: the next process
// probes it in full at its first call on the token.
TEST_F(AttachProcesses, AStartAfterTheLastProcessProbesTheToken) {
  test::Peer* a = nullptr;
  std::string info;
  EXPECT_GE(FirstUseCommands(a, info), kFullProbe);
  EXPECT_EQ(Ask(*a, "finalize"), "finalize rv=0x0");
  a->Kill(9);
  a->Wait();
  test::Peer* b = nullptr;
  EXPECT_GE(FirstUseCommands(b, info), kFullProbe);
}

// A process that only lists the slots and ends never asks the token anything, and leaves nothing
// behind that a later process would trust.
TEST_F(AttachProcesses, AProcessThatOnlyListsTheSlotsAsksTheTokenNothing) {
  test::Peer* a = nullptr;
  EXPECT_EQ(StartCommands(a), 0);
  EXPECT_EQ(Ask(*a, "finalize"), "finalize rv=0x0");
  a->Kill(9);
  a->Wait();
  test::Peer* b = nullptr;
  std::string info;
  EXPECT_GE(FirstUseCommands(b, info), kFullProbe);
  EXPECT_EQ(info.rfind("tokeninfo rv=0x0 ", 0), 0u) << info;
}

// A start beside a process of the user that holds the token (the vendor list's token lock, as a long
// key generation holds it) returns at once and shows the token; two such starts do not queue behind
// each other, and the token serves both once the holder lets go.
TEST_F(AttachProcesses, AStartBesideAHolderOfTheTokenDoesNotWaitForIt) {
  test::Peer& holder = StartPeer();
  ASSERT_EQ(Ask(holder, "auxlock 1"), "auxlock rv=0x0");
  std::vector<test::Peer*> starts;
  for (int i = 0; i < 2; ++i) {
    peers_.push_back(std::make_unique<test::Peer>("r7k_p11_peer", std::vector<std::string>{test::ModulePath().string()},
                                                  std::vector<std::string>{"R7K_NO_REAL_DEVICES=1"}));
    std::string line;
    ASSERT_TRUE(peers_.back()->Expect("ready", line));
    starts.push_back(peers_.back().get());
  }
  // Both start together; the lock's deadline is 30 s, a start costs milliseconds.
  const auto begin = std::chrono::steady_clock::now();
  for (test::Peer* p : starts) ASSERT_TRUE(p->Send("init"));
  for (test::Peer* p : starts) {
    std::string line;
    ASSERT_TRUE(p->Expect("init", line, std::chrono::seconds(40)));
    EXPECT_EQ(line, "init rv=0x0");
  }
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, std::chrono::seconds(5)) << "the starts waited for the holder";
  for (test::Peer* p : starts) EXPECT_EQ(Ask(*p, "slots present"), "slots rv=0x0 1");
  ASSERT_EQ(Ask(holder, "auxunlock 1"), "auxunlock rv=0x0");
  const std::string info = Ask(holder, "tokeninfo 1");
  ASSERT_EQ(info.rfind("tokeninfo rv=0x0 ", 0), 0u) << info;
  for (test::Peer* p : starts) EXPECT_EQ(Ask(*p, "tokeninfo 1"), info);
}

}  // namespace
}  // namespace r7k
