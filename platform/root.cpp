#include "platform/root.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/lock_wait.h"

namespace r7k::platform {
namespace fs = std::filesystem;

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

namespace {

// A real folder (not a link) of this user; tightened to 0700 when it is open to others.
bool OwnFolder(const fs::path& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return false;
  return (st.st_mode & 077) == 0 || chmod(dir.c_str(), 0700) == 0;
}

// Made 0700 when absent; true when it is this user's own folder then.
bool MakeOwnFolder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) ::chmod(dir.c_str(), 0700);
  return OwnFolder(dir);
}

void Refuse(const fs::path& usual, const std::string& why) {
  std::fprintf(stderr,
               "r7k: %s is not a private folder of this user and no other could be made (%s); set "
               "XDG_RUNTIME_DIR to a private folder of this user\n",
               usual.c_str(), why.c_str());
}

// The folder named by the record, when it is still this user's own.
fs::path Recorded(const fs::path& record) {
  std::error_code ec;
  fs::path target = fs::read_symlink(record, ec);
  return !ec && target.is_absolute() && OwnFolder(target) ? target : fs::path();
}

}  // namespace

fs::path ResolveUserArea(const fs::path& base, const fs::path& stateDir) {
  const std::string leaf = "r7k-" + std::to_string(getuid());
  const fs::path usual = base / leaf;
  if (MakeOwnFolder(usual)) return usual;
  // Somebody else holds the name. The record of our own folder lives where only we can write.
  if (stateDir.empty() || !stateDir.is_absolute()) {
    Refuse(usual, "no folder for the record: HOME is not set");
    return {};
  }
  if (!EnsureDirectory(stateDir.parent_path(), 0700) || !MakeOwnFolder(stateDir)) {
    Refuse(usual, stateDir.string() + " is not a private folder of this user");
    return {};
  }
  const fs::path record = stateDir / "runtime-area";
  if (fs::path known = Recorded(record); !known.empty()) return known;
  // Decided under a lock, so that all of the user's processes agree on one folder.
  const int fd = ::open((stateDir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || FlockUntil(fd, LOCK_EX, LockDeadline()) != kOk) {
    if (fd >= 0) ::close(fd);
    Refuse(usual, "the lock of " + stateDir.string() + " cannot be taken");
    return {};
  }
  fs::path area = Recorded(record);
  if (area.empty()) {
    std::string tmpl = (base / (leaf + ".XXXXXX")).string();
    std::string why;
    if (::mkdtemp(tmpl.data()) == nullptr) {
      why = "mkdtemp below " + base.string() + ": " + std::strerror(errno);
    } else {
      const fs::path made(tmpl);
      const std::string next = record.string() + ".new";
      ::unlink(next.c_str());
      if (::symlink(made.c_str(), next.c_str()) == 0 && ::rename(next.c_str(), record.c_str()) == 0) {
        area = made;
      } else {
        why = "the record " + record.string() + " cannot be written: " + std::strerror(errno);
        ::unlink(next.c_str());
        ::rmdir(made.c_str());
      }
    }
    if (area.empty()) Refuse(usual, why);
  }
  flock(fd, LOCK_UN);
  ::close(fd);
  return area;
}

namespace {

// The default user's area without a runtime folder, decided once per process and checked again on
// each use. A refusal is told once; the module's calls then fail on the folder that is not ours.
// The state is never destroyed: the module's threads may still ask while the process runs its exit
// handlers.
fs::path DefaultUserArea() {
  static std::mutex& lock = *new std::mutex;
  static fs::path& known = *new fs::path;
  static bool refused = false;
  const fs::path base = "/dev/shm";
  const fs::path usual = base / ("r7k-" + std::to_string(getuid()));
  if (OwnFolder(usual)) return usual;
  std::lock_guard<std::mutex> guard(lock);
  if (refused) return usual;
  if (!known.empty() && OwnFolder(known)) return known;
  std::string state = GetEnv("XDG_STATE_HOME");
  if (state.empty() || state[0] != '/') {
    const std::string home = GetEnv("HOME");
    state = home.empty() || home[0] != '/' ? std::string() : home + "/.local/state";
  }
  known = ResolveUserArea(base, state.empty() ? fs::path() : fs::path(state) / "r7k");
  refused = known.empty();
  return refused ? usual : known;
}

}  // namespace

Roots CurrentRoots() {
  Roots r;
  std::string root = GetEnv("R7K_ROOT");
  if (!root.empty()) {
    fs::path base(root);
    r.kobj = base / "kobj";
    r.deviceLocks = base / "kobj" / "Devices";
    r.hklm = base / "registry" / "HKLM";
    r.hkcu = base / "registry" / "HKCU";
    r.services = base / "services";
    r.devices = base / "dev";
    r.programFiles = base / "programfiles";
    return r;
  }
  std::string runtime = GetEnv("XDG_RUNTIME_DIR");
  if (!runtime.empty()) r.kobj = fs::path(runtime) / "r7k";
  else r.kobj = DefaultUserArea();
  r.deviceLocks = r.kobj / "Devices";
  r.hklm = "/etc/r7k";
  std::string config = GetEnv("XDG_CONFIG_HOME");
  if (config.empty()) config = GetEnv("HOME") + "/.config";
  r.hkcu = fs::path(config) / "r7k";
  r.services = "/var/lib/r7k";
  r.devices = r.kobj / "dev";
  // Empty: an install keeps its data beside its programs (install_layout.h).
  return r;
}

bool EnsureDirectory(const fs::path& dir, unsigned mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  if (dir.has_parent_path() && dir.parent_path() != dir) EnsureDirectory(dir.parent_path(), 0755);
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
  ::chmod(dir.c_str(), mode);
  return fs::is_directory(dir, ec);
}

}  // namespace r7k::platform
