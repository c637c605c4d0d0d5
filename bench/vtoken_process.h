#pragma once
// A personalised virtual token in a process of its own for a benchmark run, with the token's
// counts of commands and reports.
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "piped_child.h"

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
    std::vector<std::string> args = {std::string(R7K_BINARY_DIR) + "/r7k-vtoken", "--preset", "personalised",
                                     "--name", "bench"};
    if (featureMode) args.push_back("--feature-mode");
    m_child = std::make_unique<PipedChild>(std::move(args), std::vector<std::string>{}, SIGTERM);
    std::string line;
    if (m_child->running() && m_child->ReadLine(line, 10000) && line.rfind("ready ", 0) == 0) m_path = line.substr(6);
  }
  ~TokenProcess() {
    m_child.reset();
    std::error_code ec;
    if (!m_root.empty()) std::filesystem::remove_all(m_root, ec);
  }
  bool ok() const { return !m_path.empty(); }
  const std::string& path() const { return m_path; }

  // Time the token adds to every report in both directions, as a real token's report interval does.
  bool SetLatency(uint32_t ms) { return Command("latency " + std::to_string(ms), "ok latency"); }

  // Takes the token out (its socket goes); the process stays for the counts.
  bool Unplug() { return Command("unplug", "ok unplugged"); }

  bool Read(Stats& s) {
    std::string line;
    if (!m_child || !m_child->Send("stats") || !m_child->ReadLine(line, 10000) || line.rfind("ok stats", 0) != 0) {
      return false;
    }
    auto field = [&](const char* name) {
      auto at = line.find(std::string(name) + "=");
      return at == std::string::npos ? 0.0 : std::stod(line.substr(at + std::strlen(name) + 1));
    };
    s = {field("commands"), field("reports_in"), field("reports_out")};
    return true;
  }

 private:
  bool Command(const std::string& command, const char* answer) {
    std::string line;
    return m_child && m_child->Send(command) && m_child->ReadLine(line, 10000) && line.rfind(answer, 0) == 0;
  }

  std::unique_ptr<PipedChild> m_child;
  std::string m_root, m_path;
};

}  // namespace r7k::bench
