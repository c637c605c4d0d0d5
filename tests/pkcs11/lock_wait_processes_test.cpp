// Lock waits between real processes of one user (the deadline shortened to 2 s): a call waits for a
// holder that is busy with the token however long it takes, a stopped holder fails it at the
// deadline, and a process that starts while the token is held by another user's bare hold waits at
// most one deadline and shows the token as soon as the hold ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "pkcs11/module_processes.h"

namespace r7k {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 2s;

class LockWaitProcesses : public test::ModuleProcesses {
 protected:
  // A peer with the shortened deadline; `init` false leaves C_Initialize to the test.
  test::Peer& Start(bool init = true) {
    peers_.push_back(std::make_unique<test::Peer>(
        "r7k_p11_peer", std::vector<std::string>{test::ModulePath().string()},
        std::vector<std::string>{"R7K_NO_REAL_DEVICES=1",
                                 "R7K_LOCK_WAIT_MS=" + std::to_string(std::chrono::milliseconds(kDeadline).count())}));
    test::Peer& p = *peers_.back();
    std::string line;
    EXPECT_TRUE(p.Expect("ready", line));
    if (init) {
      EXPECT_EQ(Ask(p, "init"), "init rv=0x0");
    }
    return p;
  }
  static std::string AskLong(test::Peer& p, const std::string& command, std::chrono::seconds limit = 60s) {
    std::string line;
    if (!p.Send(command) || !p.Expect(command.substr(0, command.find(' ')), line, limit)) return "(no answer)";
    return line;
  }
  // The commands the token has received so far.
  long TokenCommands() {
    std::string line;
    if (!token_->Send("stats") || !token_->Expect("ok stats", line)) return -1;
    return std::stol(test::AnswerField(line, "commands"));
  }
  // The answer of C_WaitForSlotEvent without blocking.
  static std::string PendingEvent(test::Peer& p) {
    std::string line;
    if (!p.Send("waitnb") || !p.Expect("event", line)) return "(no answer)";
    return line;
  }
  std::string LoggedIn(test::Peer& p) {
    const std::string h = Open(p, "rw");
    const std::string login = Ask(p, "login " + h + " user 12345678");
    EXPECT_TRUE(login == "login rv=0x0" || login == "login rv=0x100") << login;
    return h;
  }
  // Another user's bare hold on the virtual token: a flock on its lock file. The descriptor.
  int HoldDevice() {
    const std::filesystem::path lockFile = root_.path() / "dev" / ".hid-t.lock";
    const int fd = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX), 0);
    return fd;
  }
  // Ends the hold, then waits for the slot to show the token again (the monitor's idle turns and
  // the calls on the slot attach it); how long that took.
  Clock::duration ReleaseAndAwaitToken(test::Peer& p, int fd) {
    flock(fd, LOCK_UN);
    close(fd);
    const auto released = Clock::now();
    std::string flags;
    while (Clock::now() - released < 20s) {
      flags = Field(Ask(p, "info 1"), "flags");
      if (flags == "0x7") break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(flags, "0x7");
    EXPECT_EQ(Ask(p, "slots present"), "slots rv=0x0 1");
    EXPECT_EQ(Ask(p, "tokeninfo 1").rfind("tokeninfo rv=0x0 ", 0), 0u);
    return Clock::now() - released;
  }
  // The field after `key=` in an answer.
  static std::string Field(const std::string& line, const std::string& key) {
    const size_t at = line.find(key + "=");
    if (at == std::string::npos) return {};
    const size_t from = at + key.size() + 1;
    return line.substr(from, line.find(' ', from) - from);
  }
};

// An on-card key generation that keeps the token busy three times the deadline in one process does
// not fail a signature that waits for the slot in another.
TEST_F(LockWaitProcesses, ASignatureWaitsForASlowKeyGenerationPastTheDeadline) {
  test::Peer& generator = Start();
  test::Peer& signer = Start();
  const std::string g = LoggedIn(generator);
  ASSERT_EQ(AskLong(generator, "genkey " + g + " 5a01").rfind("genkey rv=0x0 ", 0), 0u);
  const std::string s = LoggedIn(signer);
  const std::string key = Field(Ask(signer, "findkey " + s + " private 5a01"), "handle");
  ASSERT_FALSE(key.empty());
  ASSERT_NE(key, "0");
  ASSERT_EQ(Ask(signer, "signinit " + s + " " + key), "signinit rv=0x0");

  std::string line;
  ASSERT_TRUE(token_->Send("fault delay 6000"));  // the next command answers 6 s late
  ASSERT_TRUE(token_->Expect("ok fault", line)) << line;
  const long before = TokenCommands();
  ASSERT_TRUE(generator.Send("genkey " + g + " 5a02"));
  // Once the token has the generation's first command, the generation holds the slot and waits for
  // the token's late answer.
  const auto deadline = Clock::now() + 20s;
  while (TokenCommands() == before && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_GT(TokenCommands(), before) << "the generation never reached the token";
  const auto start = Clock::now();
  const std::string signed_ = AskLong(signer, "sign " + s + " text");
  const auto waited = Clock::now() - start;
  EXPECT_EQ(signed_.rfind("sign rv=0x0 ", 0), 0u) << signed_;
  EXPECT_GT(waited, kDeadline + 1s);  // it waited past the deadline, behind the generation
  ASSERT_TRUE(generator.Expect("genkey", line, 60s));
  EXPECT_EQ(line.rfind("genkey rv=0x0 ", 0), 0u) << line;
}

// A holder that is stopped (SIGSTOP) with the slot locked fails the others' calls at the deadline;
// once it runs again and lets go, they go on.
TEST_F(LockWaitProcesses, AStoppedHolderFailsTheWaitAtTheDeadline) {
  test::Peer& holder = Start();
  test::Peer& other = Start();
  ASSERT_EQ(Ask(other, "tokeninfo 1").rfind("tokeninfo rv=0x0 ", 0), 0u);
  ASSERT_EQ(Ask(holder, "auxlock 1"), "auxlock rv=0x0");
  ASSERT_EQ(kill(holder.pid(), SIGSTOP), 0);
  const auto start = Clock::now();
  const std::string info = AskLong(other, "tokeninfo 1");
  const auto waited = Clock::now() - start;
  ASSERT_EQ(kill(holder.pid(), SIGCONT), 0);
  EXPECT_EQ(info.rfind("tokeninfo rv=0x6 ", 0), 0u) << info;  // CKR_FUNCTION_FAILED
  EXPECT_GE(waited, kDeadline);
  EXPECT_LT(waited, kDeadline + 15s);
  EXPECT_EQ(Ask(holder, "auxunlock 1"), "auxunlock rv=0x0");
  EXPECT_EQ(Ask(other, "tokeninfo 1").rfind("tokeninfo rv=0x0 ", 0), 0u);
}

// Another user's bare hold on the device across a process's start: C_Initialize waits at most one
// deadline, the slot shows no token while the hold lasts (four deadlines), and the token shows
// within moments of the hold's end, without any call to make it.
TEST_F(LockWaitProcesses, AStartDuringALongHoldShowsTheTokenWhenTheHoldEnds) {
  const int fd = HoldDevice();
  test::Peer& late = Start(false);
  auto start = Clock::now();
  EXPECT_EQ(AskLong(late, "init"), "init rv=0x0");
  const auto initWait = Clock::now() - start;
  EXPECT_LT(initWait, kDeadline + 3s);  // one deadline, not one per wait
  EXPECT_EQ(Ask(late, "slots present"), "slots rv=0x0");
  EXPECT_EQ(Field(Ask(late, "info 1"), "flags"), "0x6");  // removable, hardware; no token
  std::this_thread::sleep_for(4 * kDeadline - initWait);
  EXPECT_EQ(Ask(late, "slots present"), "slots rv=0x0");                   // still held: still no token
  EXPECT_EQ(Ask(late, "tokeninfo 1").rfind("tokeninfo rv=0xe0 ", 0), 0u);  // CKR_TOKEN_NOT_PRESENT
  EXPECT_LT(ReleaseAndAwaitToken(late, fd), 2500ms);
}

// A start lists the token without asking it anything; when another user holds the device from
// then on, the first call on the token waits at most one deadline, the token then shows as absent
// (not as a token that fails), and it shows again within moments of the hold's end.
TEST_F(LockWaitProcesses, AHoldThatBeginsAfterTheStartHidesTheTokenFromTheFirstCall) {
  test::Peer& late = Start();
  EXPECT_EQ(Ask(late, "slots present"), "slots rv=0x0 1");
  EXPECT_EQ(PendingEvent(late), "event rv=0x8 slot=0");  // CKR_NO_EVENT
  const int fd = HoldDevice();
  const auto start = Clock::now();
  const std::string info = AskLong(late, "tokeninfo 1");
  EXPECT_LT(Clock::now() - start, kDeadline + 3s);
  EXPECT_EQ(info.rfind("tokeninfo rv=0xe0 ", 0), 0u) << info;  // CKR_TOKEN_NOT_PRESENT
  EXPECT_EQ(Ask(late, "slots present"), "slots rv=0x0");
  // The token it showed left the slot: an event says so, as for any removal.
  EXPECT_EQ(PendingEvent(late), "event rv=0x0 slot=1");
  EXPECT_EQ(Field(Ask(late, "info 1"), "flags"), "0x6");
  EXPECT_LT(ReleaseAndAwaitToken(late, fd), 20s);
}

// A process of the user stopped while it listens (Ctrl-Z) keeps the first message sent to it: the
// object writes of another process still end, each within the deadline, and the stopped one sees the
// objects once it goes on.
TEST_F(LockWaitProcesses, ObjectWritesBesideAStoppedProcessEnd) {
  test::Peer& stopped = Start();
  const std::string watching = Open(stopped, "ro");
  test::Peer& writer = Start();
  const std::string h = LoggedIn(writer);
  ASSERT_EQ(kill(stopped.pid(), SIGSTOP), 0);
  const auto begin = Clock::now();
  for (const char* label : {"first", "second", "third"}) {
    const std::string made = AskLong(writer, "mkdata " + h + " " + label);
    EXPECT_EQ(made.rfind("mkdata rv=0x0 ", 0), 0u) << made;
  }
  // At most one deadline in all: a peer found stopped is not waited for again while it stays so.
  EXPECT_LT(Clock::now() - begin, 2 * kDeadline + 5s);
  ASSERT_EQ(kill(stopped.pid(), SIGCONT), 0);
  const std::string labels = Ask(stopped, "labels " + watching);
  for (const char* label : {"first", "second", "third"}) EXPECT_NE(labels.find(label), std::string::npos) << labels;
}

}  // namespace
}  // namespace r7k
