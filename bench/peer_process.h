#pragma once
// A peer process for a benchmark: tools/peers/r7k_p11_peer with the built module, driven over its
// stdin and stdout one command per line.
#include <string>

#include "piped_child.h"

namespace r7k::bench {

// A peer process that loads the module and runs one command per line.
class PeerProcess {
 public:
  PeerProcess()
      : m_child({std::string(R7K_BINARY_DIR) + "/r7k_p11_peer", std::string(R7K_BINARY_DIR) + "/libr7kcsp11.so"},
                {"R7K_NO_REAL_DEVICES=1"}, SIGKILL) {
    std::string line;
    m_ok = m_child.running() && Expect("ready", line);
  }
  bool ok() const { return m_ok; }
  bool Send(const std::string& command) { return m_child.Send(command); }
  // The next line starting with `prefix` (60 s at most).
  bool Expect(const std::string& prefix, std::string& line) {
    while (m_child.ReadLine(line, 60000)) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // Whether a whole line has come (without waiting).
  bool HasLine() { return m_child.HasLine(); }
  std::string Ask(const std::string& command) {
    std::string line;
    return Send(command) && Expect(command.substr(0, command.find(' ')), line) ? line : "";
  }

 private:
  PipedChild m_child;
  bool m_ok = false;
};

}  // namespace r7k::bench
