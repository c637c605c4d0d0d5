/*
 * Lists processes by walking /proc and sorts them by pid. Each all-digit entry is a pid; its real
 * uid comes from the status file, and its name from the first NUL-terminated word of cmdline.
 * KillProcess sends SIGKILL.
 */
#include "platform/process_list.h"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace r7k::platform {
namespace fs = std::filesystem;

std::string ProgramBaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // A path without a slash is returned whole; a trailing slash gives an empty name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

bool ReadRealUid(const fs::path& dir, uid_t& uid) {
  std::ifstream status(dir / "status");
  std::string line;
  while (std::getline(status, line)) {
    // The Uid line lists the real, effective, saved and filesystem ids in that order, so the first
    // number read is the real one.
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long value = 0;
    if (!(fields >> value)) return false;
    uid = static_cast<uid_t>(value);
    return true;
  }
  return false;
}

}  // namespace

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator("/proc", ec)) {
    std::string base = item.path().filename().string();
    pid_t pid = 0;
    auto [end, err] = std::from_chars(base.data(), base.data() + base.size(), pid);
    // Skips entries such as "self" or "12a" that are not wholly a positive number.
    if (err != std::errc() || end != base.data() + base.size() || pid <= 0) continue;
    ProcessEntry entry;
    entry.pid = pid;
    if (!ReadRealUid(item.path(), entry.uid)) continue;  // gone meanwhile
    std::ifstream cmdline(item.path() / "cmdline", std::ios::binary);
    std::string argv0;
    // An empty or unreadable cmdline leaves argv0 empty, so the name is empty.
    std::getline(cmdline, argv0, '\0');
    entry.name = ProgramBaseName(argv0);
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

// Non-positive pids are refused, because kill with 0 or -1 would signal a process group or every
// process.
bool KillProcess(pid_t pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

}  // namespace r7k::platform
