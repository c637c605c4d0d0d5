#pragma once
// A personalised virtual token in a process of its own for a benchmark run, with the token's
// counts of commands and reports.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace r7k::bench {

struct Stats {
  double commands = 0, reportsIn = 0, reportsOut = 0;
};

// One r7k-vtoken process (personalised preset) under a root of its own, driven over its stdin and
// stdout. The root stays the benchmark's R7K_ROOT for the whole run; it is made in `parent` (a
// memory file system such as /dev/shm stands for the user's runtime folder of a real session).
class TokenProcess {
 public:
  explicit TokenProcess(bool featureMode = false, const std::string& parent = "/tmp") {
    std::string tmpl = parent + "/r7k-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) return;
    m_root = tmpl;
    setenv("R7K_ROOT", tmpl.c_str(), 1);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = std::string(R7K_BINARY_DIR) + "/r7k-vtoken";
    std::vector<std::string> args = {program, "--preset", "personalised", "--name", "bench"};
    if (featureMode) args.push_back("--feature-mode");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
    std::string line;
    if (m_pid > 0 && ReadLine(line) && line.rfind("ready ", 0) == 0) m_path = line.substr(6);
  }
  ~TokenProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_in >= 0) close(m_in);
    if (m_out >= 0) close(m_out);
    std::error_code ec;
    if (!m_root.empty()) std::filesystem::remove_all(m_root, ec);
  }
  bool ok() const { return !m_path.empty(); }
  const std::string& path() const { return m_path; }

  // Time the token adds to every report in both directions, as a real token's report interval does.
  bool SetLatency(uint32_t ms) {
    const std::string cmd = "latency " + std::to_string(ms) + "\n";
    if (write(m_in, cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size())) return false;
    std::string line;
    return ReadLine(line) && line.rfind("ok latency", 0) == 0;
  }

  // Takes the token out (its socket goes); the process stays for the counts.
  bool Unplug() {
    const char cmd[] = "unplug\n";
    if (write(m_in, cmd, sizeof cmd - 1) != static_cast<ssize_t>(sizeof cmd - 1)) return false;
    std::string line;
    return ReadLine(line) && line.rfind("ok unplugged", 0) == 0;
  }

  bool Read(Stats& s) {
    const char cmd[] = "stats\n";
    if (write(m_in, cmd, sizeof cmd - 1) != static_cast<ssize_t>(sizeof cmd - 1)) return false;
    std::string line;
    if (!ReadLine(line) || line.rfind("ok stats", 0) != 0) return false;
    auto field = [&](const char* name) {
      auto at = line.find(std::string(name) + "=");
      return at == std::string::npos ? 0.0 : std::stod(line.substr(at + std::strlen(name) + 1));
    };
    s = {field("commands"), field("reports_in"), field("reports_out")};
    return true;
  }

 private:
  bool ReadLine(std::string& line) {
    for (;;) {
      auto eol = m_buffer.find('\n');
      if (eol != std::string::npos) {
        line = m_buffer.substr(0, eol);
        m_buffer.erase(0, eol + 1);
        return true;
      }
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
      char buf[256];
      ssize_t n = read(m_out, buf, sizeof buf);
      if (n <= 0) return false;
      m_buffer.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  std::string m_root, m_path, m_buffer;
};

}  // namespace r7k::bench
