// The vendor function list through the built module in real processes around a virtual token
// process: a blank token initialised while another process watches, PIN information, the label,
// the idle time-out and its state, device information, raw commands, the erase, and the slot lock
// held across calls and given up by a holder that dies.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "module_processes.h"

namespace r7k {
namespace {

class BlankTokenProcesses : public test::ModuleProcesses {
 protected:
  const char* Preset() const override { return "blank"; }
};

TEST_F(BlankTokenProcesses, InitialisationThroughTheVendorListWhileAnotherProcessWatches) {
  test::Peer& a = StartPeer();
  test::Peer& b = StartPeer();
  ASSERT_TRUE(AskUntil(a, "slots present", "slots rv=0x0 1"));
  ASSERT_TRUE(AskUntil(b, "slots present", "slots rv=0x0 1"));
  EXPECT_EQ(Ask(b, "tokeninfo 1"), "tokeninfo rv=0xe1 label=");
  EXPECT_EQ(Ask(b, "open 1 ro"), "open rv=0xe1 session=0");
  // Start B's detailed event queue, then drain it.
  while (Ask(b, "auxevent").rfind("auxevent rv=0x0 ", 0) == 0) {
  }
  // A token without its application has no store to read or write: not recognised, nothing sent.
  EXPECT_EQ(Ask(b, "auxpin 1"), "auxpin rv=0xe1 so=0/0 user=0/0 flags=0x0");
  EXPECT_EQ(Ask(b, "auxlabel 1 Early"), "auxlabel rv=0xe1");
  EXPECT_EQ(Ask(a, "auxinit 9 Label 87654321 12345678"), "auxinit rv=0xe0");  // no such slot
  EXPECT_EQ(Ask(a, "auxinit 1 Label 87654321 1234567"), "auxinit rv=0xa2");
  ASSERT_EQ(Ask(a, "auxinit 1 Fresh 87654321 12345678"), "auxinit rv=0x0");
  // B heard the beginning and the success and took the token up again.
  EXPECT_TRUE(AskUntil(b, "auxevent", "auxevent rv=0x0 slot=1 code=265 value=0"));
  EXPECT_TRUE(AskUntil(b, "auxevent", "auxevent rv=0x0 slot=1 code=266 value=0"));
  EXPECT_TRUE(AskUntil(b, "tokeninfo 1", "tokeninfo rv=0x0 label=Fresh"));
  const std::string session = Open(b, "ro");
  EXPECT_EQ(Ask(b, "login " + session + " user 12345678"), "login rv=0x0");
  EXPECT_EQ(Ask(a, "tokeninfo 1"), "tokeninfo rv=0x0 label=Fresh");
}

// The command line's initialisation is the module's own for the device given: a running program that
// saw a blank token shows the new one at once, without a new plug.
TEST_F(BlankTokenProcesses, TheCommandLineInitialisationReachesRunningPrograms) {
  test::Peer& client = StartPeer();
  ASSERT_TRUE(AskUntil(client, "slots present", "slots rv=0x0 1"));
  EXPECT_EQ(Ask(client, "tokeninfo 1"), "tokeninfo rv=0xe1 label=");
  test::Peer tool("r7k-token", {"--device", devicePath_, "init", "Fresh", "87654321", "12345678"},
                  {"R7K_NO_REAL_DEVICES=1"});
  std::string line;
  EXPECT_TRUE(tool.Expect("init: ok", line, std::chrono::seconds(60)));
  EXPECT_EQ(tool.Wait(), 0);
  const auto done = std::chrono::steady_clock::now();
  EXPECT_TRUE(AskUntil(client, "tokeninfo 1", "tokeninfo rv=0x0 label=Fresh"));
  EXPECT_LT(std::chrono::steady_clock::now() - done, std::chrono::seconds(5));
  const std::string session = Open(client, "ro");
  EXPECT_EQ(Ask(client, "login " + session + " user 12345678"), "login rv=0x0");

  test::Peer help("r7k-token", {"--help"});
  EXPECT_TRUE(help.Expect("usage: r7k-token", line));
  EXPECT_EQ(help.Wait(), 0);
}

using AuxProcesses = test::ModuleProcesses;

TEST_F(AuxProcesses, PinInformationAndLabel) {
  test::Peer& p = StartPeer();
  ASSERT_TRUE(AskUntil(p, "slots present", "slots rv=0x0 1"));
  const std::string s = Open(p, "ro");
  for (int i = 0; i < 8; ++i) ASSERT_EQ(Ask(p, "login " + s + " user 11111111"), "login rv=0xa0");
  const std::string pin = Ask(p, "auxpin 1");
  EXPECT_EQ(pin.rfind("auxpin rv=0x0 so=10/10 user=10/2 flags=", 0), 0u) << pin;
  ASSERT_EQ(Ask(p, "login " + s + " user 12345678"), "login rv=0x0");
  EXPECT_EQ(Ask(p, "auxpin 7"), "auxpin rv=0x3 so=0/0 user=0/0 flags=0x0");
  EXPECT_EQ(Ask(p, "auxlabel 1 Renamed token"), "auxlabel rv=0x0");
  EXPECT_EQ(Ask(p, "tokeninfo 1"), "tokeninfo rv=0x0 label=Renamed token");
  EXPECT_EQ(Ask(p, "auxlabel 7 Other"), "auxlabel rv=0x3");
}

// Entries 5 to 9 and 15 with a token present, one process setting and another reading.
TEST_F(AuxProcesses, IdleDeviceAndRawEntriesWithATokenPresent) {
  test::Peer& p = StartPeer();
  test::Peer& q = StartPeer();
  ASSERT_TRUE(AskUntil(p, "slots present", "slots rv=0x0 1"));
  ASSERT_TRUE(AskUntil(q, "slots present", "slots rv=0x0 1"));
  while (Ask(q, "auxevent").rfind("auxevent rv=0x0 ", 0) == 0) {  // starts Q's detailed queue and drains it
  }
  const std::string serial = test::AnswerField(Ask(p, "auxdevinfo 1 0"), "serial");
  ASSERT_EQ(serial.size(), 16u);
  struct Step {
    test::Peer* peer;
    std::string command;
    std::string answer;
  } steps[] = {
      {&p, "auxidleget 1", "auxidleget rv=0x0 ms=0"},
      {&p, "auxidle 1 60000", "auxidle rv=0x0"},
      {&q, "auxidleget 1", "auxidleget rv=0x0 ms=60000"},  // the other process reads the token's value
      {&p, "auxidle 9 1000", "auxidle rv=0x3"},
      {&p, "auxidleget 9", "auxidleget rv=0x3 ms=0"},
      {&q, "auxidlestate 1", "auxidlestate rv=0x0 state=2"},  // nobody logged in: no timer
      {&q, "auxidlestate 9", "auxidlestate rv=0x3 state=0"},
      {&q, "auxdevinfo 1 0", "auxdevinfo rv=0x0 state=1 serial=" + serial + " store=0x0"},
      {&q, "auxdevinfo 1 1", "auxdevinfo rv=0x0 state=1 serial=" + serial + " store=0x20001"},
      {&q, "auxdevinfo 1 2", "auxdevinfo rv=0x0 state=0 serial=0000000000000000 store=0x20001"},
      {&q, "auxdevinfo 1 3", "auxdevinfo rv=0x7 state=0 serial=0000000000000000 store=0x0"},
      {&q, "auxdevinfo 9 0", "auxdevinfo rv=0x3 state=0 serial=0000000000000000 store=0x0"},
      // A raw command without the lock held: the token store's application selected by name.
      {&p, "auxapdu 1 00A404000E51554F5256414E54452D5156504B", "auxapdu rv=0x0 reply="},
      {&p, "auxwrite 9 00", "auxwrite rv=0x3"},
      {&p, "auxwrite 1 ", "auxwrite rv=0x7"},
  };
  for (const Step& s : steps) EXPECT_EQ(Ask(*s.peer, s.command), s.answer) << s.command;
  const std::string s = Open(q, "ro");
  ASSERT_EQ(Ask(q, "login " + s + " user 12345678"), "login rv=0x0");
  EXPECT_EQ(Ask(q, "auxidlestate 1"), "auxidlestate rv=0x0 state=0");  // Q's login runs its timer
  EXPECT_EQ(Ask(p, "auxidlestate 1"), "auxidlestate rv=0x0 state=2");  // logins are per process
  // The erase: the token keeps no application, and the other process hears it begin and succeed.
  ASSERT_EQ(Ask(p, "auxwrite 1 3132333435363738"), "auxwrite rv=0x0");
  EXPECT_TRUE(AskUntil(q, "auxevent", "auxevent rv=0x0 slot=1 code=271 value=0"));
  EXPECT_TRUE(AskUntil(q, "auxevent", "auxevent rv=0x0 slot=1 code=272 value=0"));
  EXPECT_EQ(Ask(p, "auxdevinfo 1 0"), "auxdevinfo rv=0x0 state=4 serial=" + serial + " store=0x0");
}

// The idle-state query asks without the slot lock: polled every 0.8 s with a time-out of 2 s it
// answers "running", then "passed" once the time-out went by without other calls, and it neither
// restarts the timer nor ends the login (which would make it answer "no timer"). The timer counts
// whole seconds, so only answers clear of the boundary are checked, whatever the machine's load.
TEST_F(AuxProcesses, IdleStateQueryChangesNeitherTheTimerNorTheLogin) {
  using Clock = std::chrono::steady_clock;
  test::Peer& p = StartPeer();
  ASSERT_TRUE(AskUntil(p, "slots present", "slots rv=0x0 1"));
  ASSERT_EQ(Ask(p, "auxidle 1 2000"), "auxidle rv=0x0");
  const std::string s = Open(p, "ro");
  const Clock::time_point before = Clock::now();
  ASSERT_EQ(Ask(p, "login " + s + " user 12345678"), "login rv=0x0");
  const Clock::time_point after = Clock::now();
  struct Poll {
    double startAfterLogin;  // seconds from the login's answer to the query's start
    double endSinceLogin;    // seconds from the login's start to the query's answer
    std::string answer;
  };
  std::vector<Poll> polls;
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  for (int i = 0; i < 40; ++i) {
    const Clock::time_point start = Clock::now();
    const std::string answer = Ask(p, "auxidlestate 1");
    polls.push_back({seconds(start - after), seconds(Clock::now() - before), answer});
    if (polls.back().startAfterLogin > 3.4) break;
    std::this_thread::sleep_until(start + std::chrono::milliseconds(800));
  }
  int passed = 0;
  bool seenPassed = false;
  for (const Poll& poll : polls) {
    SCOPED_TRACE(testing::Message() << "query at " << poll.startAfterLogin << " s");
    ASSERT_TRUE(poll.answer == "auxidlestate rv=0x0 state=0" || poll.answer == "auxidlestate rv=0x0 state=1")
        << poll.answer;
    const bool isPassed = poll.answer.back() == '1';
    if (poll.endSinceLogin < 2.0) {
      EXPECT_FALSE(isPassed);
    }
    if (poll.startAfterLogin > 3.0) {
      EXPECT_TRUE(isPassed);
    }
    EXPECT_FALSE(seenPassed && !isPassed) << "a query restarted the timer";
    seenPassed = seenPassed || isPassed;
    if (isPassed) ++passed;
  }
  EXPECT_GT(passed, 0);
  // The session still shows the login; the next call that takes the slot lock ends it, and the
  // timer goes with it.
  EXPECT_EQ(Ask(p, "state " + s), "state rv=0x0 state=1");
  EXPECT_EQ(Ask(p, "tokeninfo 1"), "tokeninfo rv=0x0 label=Virtual token");
  EXPECT_EQ(Ask(p, "state " + s), "state rv=0x0 state=0");
  EXPECT_EQ(Ask(p, "auxidlestate 1"), "auxidlestate rv=0x0 state=2");
}

TEST_F(AuxProcesses, ALockedTokenWaitsForItsHolderEvenOneThatDies) {
  test::Peer& holder = StartPeer();
  test::Peer& other = StartPeer();
  ASSERT_TRUE(AskUntil(holder, "slots present", "slots rv=0x0 1"));
  ASSERT_TRUE(AskUntil(other, "slots present", "slots rv=0x0 1"));
  ASSERT_EQ(Ask(holder, "auxlock 1"), "auxlock rv=0x0");
  // The holder's own calls go through: the token store's application selected by name, sent raw.
  const std::string select = "00A404000E51554F5256414E54452D5156504B";
  const std::string reply = Ask(holder, "auxapdu 1 " + select);
  EXPECT_EQ(reply.rfind("auxapdu rv=0x0 reply=", 0), 0u) << reply;
  EXPECT_EQ(Ask(holder, "auxapdu 9 " + select), "auxapdu rv=0xe0 reply=");
  // Another process waits for the lock...
  ASSERT_TRUE(other.Send("tokeninfo 1"));
  std::string line;
  EXPECT_FALSE(other.Expect("tokeninfo", line, std::chrono::milliseconds(500)));
  // ...until its holder is gone.
  holder.Kill(9);
  ASSERT_TRUE(other.Expect("tokeninfo", line, std::chrono::seconds(10)));
  EXPECT_EQ(line, "tokeninfo rv=0x0 label=Virtual token");
}

}  // namespace
}  // namespace r7k
