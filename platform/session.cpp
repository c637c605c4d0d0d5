#include "platform/session.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>

#include "platform/root.h"

namespace r7k::platform {
namespace fs = std::filesystem;

namespace {
bool ParseId(const std::string& text, uint32_t& id) {
  if (text.empty() || text.size() > 10) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  return ec == std::errc() && p == text.data() + text.size();
}
}  // namespace

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

uint32_t CurrentSessionId() {
  uint32_t id = 1;
  std::string v = GetEnv("R7K_SESSION");
  if (!v.empty() && !ParseId(v, id)) id = 1;
  return id;
}

std::vector<uint32_t> EnumerateSessions() {
  std::vector<uint32_t> out{CurrentSessionId()};
  std::error_code ec;
  fs::path dir = CurrentRoots().kobj / "Session";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    uint32_t id;
    if (!it->is_directory(ec) || !ParseId(it->path().filename().string(), id)) continue;
    if (fs::is_empty(it->path(), ec) || ec) continue;
    out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace r7k::platform
