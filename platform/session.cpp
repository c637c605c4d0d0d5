#include "platform/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/kobj.h"
#include "platform/process_local.h"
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

std::vector<uint32_t> SessionFolders() {
  // Kept per process (a forked child starts its own) and never destroyed, so that it still serves
  // while the process exits.
  struct Cache {
    std::mutex lock;
    std::string dir;
    struct stat st {};
    bool valid = false;
    std::vector<uint32_t> ids;
  };
  static ProcessLocal<Cache> caches;
  std::string dir = kobj::AreaFile(Scope::User, "Session");
  Cache& cache = caches.Get();
  std::lock_guard<std::mutex> guard(cache.lock);
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    cache.valid = false;
    cache.ids.clear();
    return cache.ids;
  }
  auto same = [&st](const struct stat& a) {
    return a.st_dev == st.st_dev && a.st_ino == st.st_ino && a.st_nlink == st.st_nlink &&
           a.st_mtim.tv_sec == st.st_mtim.tv_sec && a.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == st.st_ctim.tv_sec && a.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
  };
  if (cache.valid && cache.dir == dir && same(cache.st)) return cache.ids;
  cache.ids.clear();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    uint32_t id;
    if (it->is_directory(ec) && ParseId(it->path().filename().string(), id)) cache.ids.push_back(id);
  }
  std::sort(cache.ids.begin(), cache.ids.end());
  cache.dir = std::move(dir);
  cache.st = st;
  // Folder times are coarse (a clock tick): a folder made in the tick of the last change might not
  // move the time. Trust the list only once that tick has passed; a folder made after the scan then
  // always changes it.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t age = (int64_t{now.tv_sec} - st.st_mtim.tv_sec) * 1000000000 + (now.tv_nsec - st.st_mtim.tv_nsec);
  cache.valid = age > 50'000'000;
  return cache.ids;
}

}  // namespace r7k::platform
