#pragma once
// A peer process for a benchmark: tools/peers/r7k_p11_peer with the built module, driven over its
// stdin and stdout one command per line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace r7k::bench {

// A peer process that loads the module and runs one command per line.
class PeerProcess {
 public:
  PeerProcess() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = std::string(R7K_BINARY_DIR) + "/r7k_p11_peer";
    std::string module = std::string(R7K_BINARY_DIR) + "/libr7kcsp11.so";
    char* argv[] = {program.data(), module.data(), nullptr};
    std::vector<std::string> env{"R7K_NO_REAL_DEVICES=1"};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
    std::string line;
    m_ok = m_pid > 0 && Expect("ready", line);
  }
  ~PeerProcess() {
    if (m_in >= 0) close(m_in);
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
  }
  bool ok() const { return m_ok; }
  bool Send(const std::string& command) {
    const std::string line = command + "\n";
    return write(m_in, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  // The next line starting with `prefix` (60 s at most).
  bool Expect(const std::string& prefix, std::string& line) {
    for (;;) {
      const auto eol = m_buffer.find('\n');
      if (eol != std::string::npos) {
        line = m_buffer.substr(0, eol);
        m_buffer.erase(0, eol + 1);
        if (line.rfind(prefix, 0) == 0) return true;
        continue;
      }
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return false;
      char buf[4096];
      const ssize_t n = read(m_out, buf, sizeof buf);
      if (n <= 0) return false;
      m_buffer.append(buf, static_cast<size_t>(n));
    }
  }
  // Whether a whole line has come (without waiting).
  bool HasLine() {
    for (;;) {
      if (m_buffer.find('\n') != std::string::npos) return true;
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return false;
      char buf[4096];
      const ssize_t n = read(m_out, buf, sizeof buf);
      if (n <= 0) return false;
      m_buffer.append(buf, static_cast<size_t>(n));
    }
  }
  std::string Ask(const std::string& command) {
    std::string line;
    return Send(command) && Expect(command.substr(0, command.find(' ')), line) ? line : "";
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  bool m_ok = false;
  std::string m_buffer;
};

}  // namespace r7k::bench
