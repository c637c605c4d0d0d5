#pragma once
// The tool's log: every line in memory, the failure texts also kept apart for standard error.
#include <string>
#include <vector>

namespace r7k::nssreg {

struct PluginLog {
  std::vector<std::string> lines;
  std::vector<std::string> errors;

  void Info(std::string line) { lines.push_back(std::move(line)); }
  void Error(std::string line) {
    lines.push_back(line);
    errors.push_back(std::move(line));
  }
};

}  // namespace r7k::nssreg
