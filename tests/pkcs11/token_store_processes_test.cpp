// The token store across real processes: store users (r7k_store_peer) against a virtual token
// process whose APDU log tells what each of them read. Changes travel through the shared caches;
// a writer killed in the middle of a write leaves the token, and every cache that outlives it,
// consistent.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace r7k {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class StoreProcessesTest : public ::testing::Test {
 protected:
  void StartToken() {
    log_ = (root_.path() / "apdu.log").string();
    token_ = std::make_unique<test::Peer>(
        "r7k-vtoken", std::vector<std::string>{"--preset", "personalised", "--name", "s", "--log", log_});
    std::string line;
    ASSERT_TRUE(token_->Expect("ready", line));
    path_ = line.substr(line.find(' ') + 1);
  }
  void TearDown() override {
    for (auto& p : users_) p->Kill(9);
    if (token_) token_->Send("quit");
  }

  // `root`: another area of the user's (its own named objects and caches) that sees the same device.
  test::Peer& StartUser(bool first, const std::string& root = {}) {
    std::vector<std::string> env{"R7K_NO_REAL_DEVICES=1"};
    if (!root.empty()) env.push_back("R7K_ROOT=" + root);
    users_.push_back(std::make_unique<test::Peer>(
        "r7k_store_peer", std::vector<std::string>{path_, "4", first ? "1" : "0"}, env));
    test::Peer& p = *users_.back();
    std::string line;
    EXPECT_TRUE(p.Expect("ready", line));
    EXPECT_EQ(Ask(p, "attach"), "attach rv=0x0");
    EXPECT_EQ(Ask(p, "login"), "login rv=0x0");
    return p;
  }

  // The objects as the process sees them once it has brought them up to date.
  static std::string Listed(test::Peer& p) {
    const std::string refreshed = Ask(p, "refresh");
    return refreshed == "refresh rv=0x0" ? Ask(p, "list") : refreshed;
  }
  static std::string Ask(test::Peer& p, const std::string& command) {
    std::string line;
    const std::string verb = command.substr(0, command.find(' '));
    if (!p.Send(command) || !p.Expect(verb, line)) return "no answer to " + command;
    return line;
  }
  std::string TokenCommand(const std::string& command) {
    std::string line;
    if (!token_->Send(command) || !token_->Expect("ok", line)) return "no answer";
    return line;
  }

  // The commands the token logged, as INS bytes.
  std::vector<int> Log() {
    std::vector<int> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      const size_t at = line.find("cmd=");
      if (at != std::string::npos && line.size() >= at + 8)
        out.push_back(std::stoi(line.substr(at + 6, 2), nullptr, 16));
    }
    return out;
  }
  int Reads(size_t from) {
    const auto log = Log();
    int n = 0;
    for (size_t i = from; i < log.size(); ++i) n += log[i] == 0xB0;
    return n;
  }
  bool WaitForLog(size_t count) {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      if (Log().size() >= count) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // "list N a b c" -> {a, b, c}
  static std::set<std::string> Objects(const std::string& list) {
    std::istringstream in(list);
    std::string word, count;
    in >> word >> count;
    std::set<std::string> out;
    while (in >> word) out.insert(word);
    return out;
  }
  static std::string Id(const std::string& entry) { return entry.substr(0, entry.find(':')); }

  // Every object now is as before or as after the write; none that existed before and after is lost.
  // `generated`: the objects the write makes differ every time (a generated key), and are compared
  // by id and class.
  static void Check(const std::set<std::string>& before, const std::set<std::string>& after,
                    const std::set<std::string>& now, const std::string& what, bool generated = false) {
    std::set<std::string> ids, oldIds, afterShapes;
    for (const auto& e : before) oldIds.insert(Id(e));
    auto shape = [&](const std::string& e) { return e.substr(0, e.rfind(':')); };
    for (const auto& e : after) afterShapes.insert(shape(e));
    for (const auto& e : now) {
      const bool made = generated && !oldIds.count(Id(e)) && afterShapes.count(shape(e));
      EXPECT_TRUE(before.count(e) || after.count(e) || made)
          << what << ": " << e << " is neither as before nor as after";
      EXPECT_TRUE(ids.insert(Id(e)).second) << what << ": id " << Id(e) << " twice";
    }
    for (const auto& e : before) {
      bool kept = false, inAfter = false;
      for (const auto& n : now) kept = kept || Id(n) == Id(e);
      for (const auto& a : after) inAfter = inAfter || Id(a) == Id(e);
      EXPECT_TRUE(kept || !inAfter) << what << ": " << e << " lost";
    }
  }

  // The write went through wholly or not at all: the objects are all as before, or all as after
  // (objects the write made are compared by id and class: a generated key differs every time).
  static bool AllOrNothing(const std::set<std::string>& before, const std::set<std::string>& after,
                           const std::set<std::string>& now) {
    if (now == before) return true;
    std::set<std::string> oldIds, expected, seen;
    for (const auto& e : before) oldIds.insert(Id(e));
    auto shape = [&](const std::string& e) { return oldIds.count(Id(e)) ? e : e.substr(0, e.rfind(':')); };
    for (const auto& e : after) expected.insert(shape(e));
    for (const auto& e : now) seen.insert(shape(e));
    return seen == expected;
  }
  static int KeyFile(const std::string& answer) {
    const size_t at = answer.find("key=");
    return at == std::string::npos ? -2 : std::stoi(answer.substr(at + 4));
  }

  test::ScopedRoot root_;
  test::ScopedEnv noDevices_{"R7K_NO_REAL_DEVICES", "1"};
  std::unique_ptr<test::Peer> token_;
  std::string path_, log_;
  std::vector<std::unique_ptr<test::Peer>> users_;
};

}  // namespace

TEST_F(StoreProcessesTest, ChangesReachTheOtherProcessThroughTheCaches) {
  StartToken();
  test::Peer& a = StartUser(true);
  test::Peer& b = StartUser(false);
  ASSERT_EQ(Ask(a, "data 0 300 7"), "data rv=0x0 id=1");
  ASSERT_EQ(Ask(a, "cert NAME 1500 9"), "cert rv=0x0 id=2");
  size_t mark = Log().size();
  ASSERT_EQ(Ask(b, "refresh"), "refresh rv=0x0");
  EXPECT_EQ(Reads(mark), 0) << "the new objects come from the caches";
  const std::string listA = Ask(a, "list");
  EXPECT_EQ(Ask(b, "list"), listA);

  // An object that B still holds outlives its destruction by A, and no longer resolves.
  ASSERT_EQ(Ask(b, "hold 1"), "hold ok");
  const std::string heldBefore = Ask(b, "held");
  ASSERT_EQ(Ask(a, "destroy 1"), "destroy rv=0x0");
  ASSERT_EQ(Ask(b, "refresh"), "refresh rv=0x0");
  EXPECT_EQ(Objects(Ask(b, "list")).size(), 2u);
  std::string heldAfter = heldBefore;
  heldAfter.replace(heldAfter.find("inmap=1"), 7, "inmap=0");
  EXPECT_EQ(Ask(b, "held"), heldAfter);

  // A label changed by A is in B's next token information.
  ASSERT_EQ(Ask(a, "label Changed by A"), "label rv=0x0");
  EXPECT_EQ(Ask(b, "info"), "info rv=0x0 label=Changed by A");
  // Nothing changed: a refresh costs no command at all.
  mark = Log().size();
  ASSERT_EQ(Ask(b, "refresh"), "refresh rv=0x0");
  EXPECT_EQ(Log().size(), mark);
}

// The writer is killed while the token holds back its answer to command k, for every k of each
// write: alone (its caches die with it, so the token itself is read back), and beside a bystander
// that holds the caches (which must not keep or publish the dead writer's unflushed state). Each
// write is then wholly there or not at all; a key pair that is not there leaves its key file and
// its container free, and the same pair can be generated again.
TEST_F(StoreProcessesTest, AWriterKilledAtAnyCommandLeavesTheTokenAndTheCachesConsistent) {
  struct Write {
    const char* name;
    std::string command;
  };
  const Write writes[] = {
      {"certificate with a new container", "cert NEW 1500 119"},
      {"record that grows and moves", "grow 1 700 153"},
      {"certificate destroyed with its container", "destroy 2"},
      {"label change", "label Another label"},
      {"key pair with a new container", "pair -"},
      {"key pair into the certificate's container", "pair KEPT"},
  };
  auto prepare = [&](test::Peer& w) {
    ASSERT_EQ(Ask(w, "data 0 200 16"), "data rv=0x0 id=1");
    ASSERT_EQ(Ask(w, "cert KEPT 600 32"), "cert rv=0x0 id=2");
    ASSERT_EQ(Ask(w, "data 1 80 48"), "data rv=0x0 id=32769");
    ASSERT_EQ(Ask(w, "data 0 50 64"), "data rv=0x0 id=4");
  };
  for (const Write& write : writes) {
    std::set<std::string> before, after;
    size_t commands = 0;
    int keyBefore = 0, keyAfter = 0;
    {
      StartToken();
      test::Peer& w = StartUser(true);
      prepare(w);
      before = Objects(Ask(w, "list"));
      keyBefore = KeyFile(Ask(w, "keyfile"));
      const size_t mark = Log().size();
      ASSERT_NE(Ask(w, write.command).find("rv=0x0"), std::string::npos) << write.name;
      commands = Log().size() - mark;
      after = Objects(Ask(w, "list"));
      keyAfter = KeyFile(Ask(w, "keyfile"));
      TearDown();
      users_.clear();
      token_.reset();
      std::filesystem::remove(log_);
    }
    for (bool bystander : {false, true}) {
      for (size_t k = 1; k <= commands; ++k) {
        const bool generated = write.command.rfind("pair", 0) == 0;
        const std::string what = std::string(write.name) + (bystander ? " beside a bystander" : " alone") +
                                 ", killed at command " + std::to_string(k) + " of " + std::to_string(commands);
        StartToken();
        test::Peer& w = StartUser(true);
        prepare(w);
        test::Peer* by = bystander ? &StartUser(false) : nullptr;
        if (by) {
          ASSERT_EQ(Ask(*by, "refresh"), "refresh rv=0x0") << what;
        }
        const size_t mark = Log().size();
        ASSERT_EQ(TokenCommand("fault delay 4000 1 " + std::to_string(k - 1)), "ok fault delay") << what;
        ASSERT_TRUE(w.Send(write.command));
        ASSERT_TRUE(WaitForLog(mark + k)) << what;
        w.Kill(9);
        w.Wait();
        ASSERT_EQ(TokenCommand("fault delay 0 0"), "ok fault delay") << what;
        if (by) {
          // The writer died holding the slot lock: the bystander reads the token back first.
          const size_t logged = Log().size();
          ASSERT_EQ(Ask(*by, "refresh"), "refresh rv=0x0") << what;
          EXPECT_GT(Reads(logged), 0) << what;
          Check(before, after, Objects(Ask(*by, "list")), what + " (bystander)", generated);
        }
        test::Peer& later = StartUser(false);
        ASSERT_EQ(Ask(later, "refresh"), "refresh rv=0x0") << what;
        const auto seen = Objects(Ask(later, "list"));
        Check(before, after, seen, what + " (later process)", generated);
        EXPECT_TRUE(AllOrNothing(before, after, seen)) << what << ": neither all as before nor all as after";
        const bool done = seen != before;
        EXPECT_EQ(KeyFile(Ask(later, "keyfile")), done ? keyAfter : keyBefore) << what;
        if (!done && generated) {
          const std::string again = Ask(later, write.command);
          EXPECT_NE(again.find("rv=0x0"), std::string::npos) << what << ": " << again;
          EXPECT_EQ(KeyFile(again), keyBefore) << what;
          const auto regenerated = Objects(Ask(later, "list"));
          EXPECT_TRUE(AllOrNothing(before, after, regenerated) && regenerated != before) << what;
          // Both halves go again, so that the fresh process below finds the store as the kill left it.
          for (const char* half : {"pub=", "priv="}) {
            std::istringstream in(again.substr(again.find(half) + std::strlen(half)));
            std::string id;
            in >> id;
            EXPECT_EQ(Ask(later, "destroy " + id), "destroy rv=0x0") << what;
          }
        }
        const std::string made = Ask(later, "data 0 30 90");
        ASSERT_NE(made.find("rv=0x0"), std::string::npos) << what;
        ASSERT_EQ(Ask(later, "destroy " + made.substr(made.find("id=") + 3)), "destroy rv=0x0") << what;
        if (by) {
          // Once every holder of the caches is gone, the token itself is read: it is intact too.
          for (auto& p : users_) {
            p->Kill(9);
            p->Wait();
          }
          users_.clear();
          test::Peer& fresh = StartUser(true);
          ASSERT_EQ(Ask(fresh, "refresh"), "refresh rv=0x0") << what;
          Check(before, after, Objects(Ask(fresh, "list")), what + " (fresh process)", generated);
        }
        TearDown();
        users_.clear();
        token_.reset();
        std::filesystem::remove(log_);
      }
    }
  }
}

// The card executes a command but its answer is lost (each case waits for the command time-out).
TEST_F(StoreProcessesTest, ALostAnswerDuringAWriteLeavesTheTokenConsistent) {
  for (int k : {2, 4}) {
    const std::string what = "answer lost at command " + std::to_string(k);
    StartToken();
    test::Peer& w = StartUser(true);
    ASSERT_EQ(Ask(w, "data 0 200 16"), "data rv=0x0 id=1");
    const auto before = Objects(Ask(w, "list"));
    ASSERT_EQ(TokenCommand("fault drop 1 " + std::to_string(k - 1)), "ok fault drop") << what;
    std::string line;
    ASSERT_TRUE(w.Send("cert NEW 1500 7"));
    ASSERT_TRUE(w.Expect("cert", line, 60s)) << what;
    const auto now = Objects(Ask(w, "list"));
    test::Peer& later = StartUser(false);
    ASSERT_EQ(Ask(later, "refresh"), "refresh rv=0x0") << what;
    const auto seen = Objects(Ask(later, "list"));
    // Whatever the writer answered, the other process sees a consistent store holding the old object.
    for (const auto& e : before) EXPECT_TRUE(seen.count(e)) << what << ": " << e << " lost";
    if (line.find("rv=0x0") != std::string::npos) {
      EXPECT_EQ(seen, now) << what;
    }
    const std::string made = Ask(later, "data 0 30 90");
    ASSERT_NE(made.find("rv=0x0"), std::string::npos) << what;
    TearDown();
    users_.clear();
    token_.reset();
    std::filesystem::remove(log_);
  }
}

// Another token comes under the same device name while a process that read the first one is stopped
// (its shared caches and facts stay). The next process lists the new token's own objects, its write
// lands whole, and a process of a fresh area reads the token as the writer left it.
TEST_F(StoreProcessesTest, ATokenSwappedBesideAStoppedProcessIsReadFromTheToken) {
  StartToken();
  test::Peer& a = StartUser(true);
  ASSERT_EQ(Ask(a, "data 0 300 7"), "data rv=0x0 id=1");
  ASSERT_EQ(Ask(a, "data 1 80 8"), "data rv=0x0 id=32769");
  ASSERT_EQ(Ask(a, "label Token Y"), "label rv=0x0");
  a.Kill(SIGSTOP);
  ASSERT_TRUE(token_->Send("quit"));
  ASSERT_EQ(token_->Wait(), 0);
  StartToken();  // a fresh token under the same name

  const std::string truth = Listed(StartUser(true, (root_.path() / "fresh1").string()));
  test::Peer& b = StartUser(false);
  EXPECT_EQ(Listed(b), truth);
  EXPECT_EQ(Ask(b, "info").rfind("info rv=0x0 label=", 0), 0u);
  EXPECT_EQ(Ask(b, "info").find("Token Y"), std::string::npos);
  const std::string made = Ask(b, "data 0 60 9");
  ASSERT_EQ(made.rfind("data rv=0x0 id=", 0), 0u) << made;

  test::Peer& later = StartUser(true, (root_.path() / "fresh2").string());
  std::set<std::string> expected = Objects(truth);
  auto seen = Objects(Listed(later));
  EXPECT_EQ(seen.size(), expected.size() + 1);
  for (const auto& e : expected) EXPECT_TRUE(seen.count(e)) << e << " lost";
  EXPECT_EQ(Objects(Listed(b)), seen);
  a.Kill(SIGCONT);
}

// Two processes of the user whose areas differ (a folder removed under one of them, a sandbox) write
// to one token in turn: each write is built on what the token holds, so nothing is lost.
TEST_F(StoreProcessesTest, TwoWritersInTwoAreasLoseNothing) {
  StartToken();
  test::Peer& a = StartUser(true);
  test::Peer& b = StartUser(true, (root_.path() / "other").string());
  const size_t before = Objects(Listed(a)).size();
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Ask(a, "data 0 40 " + std::to_string(i)).rfind("data rv=0x0 ", 0), 0u) << i;
    ASSERT_EQ(Ask(b, "data 0 40 " + std::to_string(100 + i)).rfind("data rv=0x0 ", 0), 0u) << i;
  }
  test::Peer& fresh = StartUser(true, (root_.path() / "fresh").string());
  const auto seen = Objects(Listed(fresh));
  EXPECT_EQ(seen.size(), before + 20);
  std::set<std::string> ids;
  for (const auto& e : seen) EXPECT_TRUE(ids.insert(Id(e)).second) << "id " << Id(e) << " twice";
}

}  // namespace r7k
