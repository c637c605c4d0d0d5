#pragma once
// Real processes around the built module: a virtual token process and peers that load the module
// and run one PKCS#11 or vendor call per line (tools/peers/r7k_p11_peer.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace r7k::test {

class ModuleProcesses : public ::testing::Test {
 protected:
  // The token's preset; a test may start another before SetUp.
  virtual const char* Preset() const { return "personalised"; }
  void SetUp() override {
    token_ = std::make_unique<Peer>("r7k-vtoken", std::vector<std::string>{"--preset", Preset(), "--name", "t"});
    std::string line;
    ASSERT_TRUE(token_->Expect("ready", line));
    devicePath_ = line.substr(line.find(' ') + 1);
  }
  void TearDown() override {
    for (auto& p : peers_) p->Kill(9);
    if (token_) token_->Send("quit");
  }

  Peer& StartPeer() { return StartPeerWith({"R7K_NO_REAL_DEVICES=1"}); }
  Peer& StartPeerWith(const std::vector<std::string>& env) {
    peers_.push_back(std::make_unique<Peer>("r7k_p11_peer", std::vector<std::string>{ModulePath().string()}, env));
    Peer& p = *peers_.back();
    std::string line;
    EXPECT_TRUE(p.Expect("ready", line));
    EXPECT_EQ(Ask(p, "init"), "init rv=0x0");
    return p;
  }

  static std::string Ask(Peer& p, const std::string& command) {
    std::string line;
    if (!p.Send(command) || !p.Expect(command.substr(0, command.find(' ')), line)) return "(no answer)";
    return line;
  }
  // The session handle of an "open" answer.
  static std::string Open(Peer& p, const std::string& mode) {
    const std::string line = Ask(p, "open 1 " + mode);
    EXPECT_EQ(line.rfind("open rv=0x0 ", 0), 0u) << line;
    return line.substr(line.find("session=") + 8);
  }
  // Asks until the answer is `want`, for at most 10 s.
  static bool AskUntil(Peer& p, const std::string& command, const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
      line = Ask(p, command);
      if (line == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << command << " last answered: " << line;
    return false;
  }

  ScopedRoot root_;
  ScopedEnv noReal_{"R7K_NO_REAL_DEVICES", "1"};
  std::unique_ptr<Peer> token_;
  std::string devicePath_;  // the token's device
  std::vector<std::unique_ptr<Peer>> peers_;
};

}  // namespace r7k::test
