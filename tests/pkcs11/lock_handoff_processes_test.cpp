// The slot's lock is handed over between processes: a call that waits for it gets it before its
// holder takes it again. Counted, not timed: while one process signs in a loop, every poll of
// another process ends within a few of the signer's token commands.
#include <algorithm>
#include <chrono>
#include <string>

#include "pkcs11/module_processes.h"

namespace r7k {
namespace {

using namespace std::chrono_literals;

class LockHandoffProcesses : public test::ModuleProcesses {
 protected:
  long TokenCommands() {
    std::string line;
    if (!token_->Send("stats") || !token_->Expect("ok stats", line)) return -1;
    return std::stol(test::AnswerField(line, "commands"));
  }
  static std::string Field(const std::string& line, const std::string& key) {
    const size_t at = line.find(key + "=");
    if (at == std::string::npos) return {};
    const size_t from = at + key.size() + 1;
    return line.substr(from, line.find(' ', from) - from);
  }
};

TEST_F(LockHandoffProcesses, APollGetsInBetweenTheSignaturesOfABatch) {
  test::Peer& signer = StartPeer();
  test::Peer& poller = StartPeer();
  const std::string h = Open(signer, "rw");
  const std::string login = Ask(signer, "login " + h + " user 12345678");
  ASSERT_TRUE(login == "login rv=0x0" || login == "login rv=0x100") << login;
  std::string line;
  ASSERT_TRUE(signer.Send("genkey " + h + " 4b01"));
  ASSERT_TRUE(signer.Expect("genkey", line, 60s));
  ASSERT_EQ(line.rfind("genkey rv=0x0 ", 0), 0u) << line;
  const std::string key = Field(Ask(signer, "findkey " + h + " private 4b01"), "handle");
  ASSERT_FALSE(key.empty());
  ASSERT_EQ(Ask(poller, "tokeninfo 1").rfind("tokeninfo rv=0x0 ", 0), 0u);
  // The commands of one signature, alone.
  long before = TokenCommands();
  ASSERT_EQ(Ask(signer, "signmany " + h + " " + key + " 4 alone").rfind("signmany rv=0x0 ", 0), 0u);
  const long perSignature = std::max(1L, (TokenCommands() - before) / 4);

  before = TokenCommands();
  ASSERT_TRUE(token_->Send("latency 1"));
  ASSERT_TRUE(token_->Expect("ok latency", line));
  ASSERT_TRUE(signer.Send("signmany " + h + " " + key + " 400 batch"));
  // Once the batch has begun, each poll waits for the signature under way at most (and a second one
  // that slips in while the poll takes the lock in two steps); without a hand-off the signer takes
  // the lock back at once and a poll waits for many.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (TokenCommands() < before + 8 * perSignature && std::chrono::steady_clock::now() < deadline) {}
  long worst = 0;
  for (int i = 0; i < 12; ++i) {
    const long start = TokenCommands();
    ASSERT_EQ(Ask(poller, "tokeninfo 1").rfind("tokeninfo rv=0x0 ", 0), 0u);
    worst = std::max(worst, TokenCommands() - start);
  }
  EXPECT_LE(worst, 3 * perSignature + 2) << "commands of " << perSignature << " per signature";
  ASSERT_TRUE(signer.Expect("signmany", line, 120s));
  EXPECT_EQ(line.rfind("signmany rv=0x0 ", 0), 0u);
}

}  // namespace
}  // namespace r7k
