// A process of the user that is stopped (Ctrl-Z) while it follows the token holds up nobody, under
// the full lock limit: every fresh process writes, deletes and fails a login beside it as quickly as
// beside a running one, a reader that runs is answered meanwhile, and the stopped process sees every
// change once it goes on.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "pkcs11/module_processes.h"

namespace r7k {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far below the lock limit (30 s): an operation that waits for the stopped process once fails it.
constexpr auto kQuick = 3s;

class StoppedPeerProcesses : public test::ModuleProcesses {
 protected:
  // The answer to `command` (at most twice kQuick) and how long it took.
  static std::string Timed(test::Peer& p, const std::string& command, Clock::duration& took) {
    const auto start = Clock::now();
    std::string line;
    if (!p.Send(command) || !p.Expect(command.substr(0, command.find(' ')), line, 2 * kQuick)) line = "(no answer)";
    took = Clock::now() - start;
    return line;
  }
  static std::string Handle(const std::string& line) {
    const size_t at = line.find("handle=");
    return at == std::string::npos ? "" : line.substr(at + 7, line.find(' ', at + 7) - at - 7);
  }
};

TEST_F(StoppedPeerProcesses, FreshProcessesWriteDeleteAndLogInBesideIt) {
  test::Peer& stopped = StartPeer();
  const std::string watching = Open(stopped, "ro");
  test::Peer& reader = StartPeer();
  const std::string readerSession = Open(reader, "ro");
  ASSERT_EQ(Ask(reader, "labels " + readerSession), "labels rv=0x0 ");
  ASSERT_TRUE(stopped.Stop());

  enum class Op { Write, Delete, WrongLogin };
  const struct {
    Op op;
    const char* label;
  } cases[] = {{Op::Write, "written"}, {Op::Delete, "deleted"}, {Op::WrongLogin, "nothing"},
               {Op::Write, "second"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::Peer& fresh = StartPeer();
    const std::string h = Open(fresh, "rw");
    Clock::duration took{};
    std::string answer;
    if (c.op == Op::WrongLogin) {
      answer = Timed(fresh, "login " + h + " user 00000000", took);
      EXPECT_EQ(answer, "login rv=0xa0");  // CKR_PIN_INCORRECT
      EXPECT_EQ(Ask(fresh, "login " + h + " user 12345678"), "login rv=0x0");  // the counter back to full
    } else {
      ASSERT_EQ(Ask(fresh, "login " + h + " user 12345678"), "login rv=0x0");
      answer = Timed(fresh, "mkdata " + h + " " + c.label, took);
      EXPECT_EQ(answer.rfind("mkdata rv=0x0 ", 0), 0u) << answer;
      if (c.op == Op::Delete) {
        const std::string object = Handle(answer);
        answer = Timed(fresh, "destroy " + h + " " + object, took);
        EXPECT_EQ(answer, "destroy rv=0x0");
      }
    }
    EXPECT_LT(took, kQuick);
    // The reader that runs is answered at once, with what was written.
    const std::string labels = Timed(reader, "labels " + readerSession, took);
    EXPECT_LT(took, kQuick);
    if (c.op == Op::Write) {
      EXPECT_NE(labels.find(c.label), std::string::npos) << labels;
    } else if (c.op == Op::Delete) {
      EXPECT_EQ(labels.find(c.label), std::string::npos) << labels;
    }
  }
  ASSERT_EQ(kill(stopped.pid(), SIGCONT), 0);
  EXPECT_EQ(Ask(stopped, "labels " + watching), "labels rv=0x0 second,written");
}

}  // namespace
}  // namespace r7k
