#pragma once
// Drives the named-object peer program: one command, one answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace r7k::test {

class KobjPeer {
 public:
  explicit KobjPeer(const std::vector<std::string>& env = {}) : m_peer("r7k_kobj_peer", {}, env) {
    signal(SIGPIPE, SIG_IGN);  // a command to a peer that has ended must fail, not end the test
    std::string line;
    m_ready = m_peer.started() && m_peer.Expect("ready", line);
  }
  bool ready() const { return m_ready; }
  int pid() const { return m_peer.pid(); }
  // Sends a command and returns its answer ("" on time-out).
  std::string Ask(const std::string& command, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Send(command);
    return Answer(timeout);
  }
  void Send(const std::string& command) { m_peer.Send(command); }
  std::string Answer(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string line;
    return m_peer.ReadLine(line, timeout) ? line : std::string();
  }
  void Kill() {
    m_peer.Kill(9);
    m_peer.Wait();
  }
  int Exit() {
    m_peer.Send("exit");
    return m_peer.Wait();
  }

 private:
  Peer m_peer;
  bool m_ready = false;
};

}  // namespace r7k::test
