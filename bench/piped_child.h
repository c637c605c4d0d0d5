#pragma once
// A child process of a benchmark driven over its stdin and stdout, one line at a time: the spawn,
// the line I/O and the end that the benchmarks' peer and token processes share.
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

class PipedChild {
 public:
  // `args[0]` is the program; `env` comes before the benchmark's own environment. `endSignal` ends
  // the child when the object goes.
  PipedChild(std::vector<std::string> args, const std::vector<std::string>& env, int endSignal)
      : m_endSignal(endSignal) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> all(env);
    for (char** e = environ; *e != nullptr; ++e) all.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : all) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&m_pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }
  ~PipedChild() {
    if (m_pid > 0) {
      kill(m_pid, m_endSignal);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_in >= 0) close(m_in);
    if (m_out >= 0) close(m_out);
  }
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  bool running() const { return m_pid > 0; }
  bool Send(const std::string& command) {
    const std::string line = command + "\n";
    return write(m_in, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  // The next line (without '\n'); false after `timeoutMs` without one, or at the end of output.
  bool ReadLine(std::string& line, int timeoutMs) {
    for (;;) {
      const auto eol = m_buffer.find('\n');
      if (eol != std::string::npos) {
        line = m_buffer.substr(0, eol);
        m_buffer.erase(0, eol + 1);
        return true;
      }
      if (!Fill(timeoutMs)) return false;
    }
  }
  // Whether a whole line has come (without waiting).
  bool HasLine() {
    while (m_buffer.find('\n') == std::string::npos) {
      if (!Fill(0)) return false;
    }
    return true;
  }

 private:
  bool Fill(int timeoutMs) {
    pollfd p{m_out, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(m_out, buf, sizeof buf);
    if (n <= 0) return false;
    m_buffer.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  int m_endSignal;
  std::string m_buffer;
};

}  // namespace r7k::bench
