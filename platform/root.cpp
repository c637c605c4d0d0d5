#include "platform/root.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/lock_wait.h"
#include "platform/process_local.h"

namespace r7k::platform {
namespace fs = std::filesystem;

namespace {

// A real folder (not a link) of this user; tightened to 0700 when it is open to others.
bool OwnFolder(const fs::path& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  return (st.st_mode & 077) == 0 || chmod(dir.c_str(), 0700) == 0;
}

// Made 0700 when absent; true when it is this user's own folder then.
bool MakeOwnFolder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) ::chmod(dir.c_str(), 0700);
  return OwnFolder(dir);
}

// The folders above `dir`, made 0755 where missing; an existing folder may be reached through links.
bool EnsureParents(const fs::path& dir) {
  const fs::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return true;
  struct stat st {};
  if (::stat(parent.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  return EnsureDirectory(parent, 0755);
}

void Refuse(const fs::path& usual, const std::string& why) {
  std::fprintf(stderr,
               "r7k: %s is not a private folder of this user and no other could be made (%s); set "
               "XDG_STATE_HOME or HOME to a folder of this user\n",
               usual.c_str(), why.c_str());
}

// The folder named by the record, when it is still this user's own folder below `base`.
fs::path Recorded(const fs::path& record, const fs::path& base) {
  std::error_code ec;
  fs::path target = fs::read_symlink(record, ec);
  return !ec && target.is_absolute() && target.parent_path() == base && OwnFolder(target) ? target : fs::path();
}

// Exclusive flock of a file for the scope; a hung holder makes the wait give up at the lock deadline.
class FileLock {
 public:
  explicit FileLock(const fs::path& file) {
    m_fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd >= 0 && FlockUntil(m_fd, LOCK_EX, LockDeadline()) != kOk) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~FileLock() {
    if (m_fd < 0) return;
    flock(m_fd, LOCK_UN);  // a child forked meanwhile shares the open file description
    ::close(m_fd);
  }
  bool ok() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// A new private folder beside the usual name, recorded; empty with `why` set when that fails.
fs::path MakeRecordedFolder(const fs::path& base, const std::string& leaf, const fs::path& record, std::string& why) {
  std::string tmpl = (base / (leaf + ".XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    why = "mkdtemp below " + base.string() + ": " + std::strerror(errno);
    return {};
  }
  const fs::path made(tmpl);
  const std::string next = record.string() + ".new";
  ::unlink(next.c_str());
  if (::symlink(made.c_str(), next.c_str()) == 0 && ::rename(next.c_str(), record.c_str()) == 0) return made;
  why = "the record " + record.string() + " cannot be written: " + std::strerror(errno);
  ::unlink(next.c_str());
  ::rmdir(made.c_str());
  return {};
}

// A path without "." and ".." steps and without a trailing '/', for comparing folder names.
fs::path Normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (n.has_relative_path() && !n.has_filename()) n = n.parent_path();
  return n;
}

// R7K_ROOT as set (read on each call): a folder of the platform below it is made only once the
// root itself can be used (see EnsureDirectory).
struct RootOf {
  std::string text;  // as set, for the messages
  fs::path path;     // Normal
};

RootOf CurrentRootSetting() {
  RootOf r;
  r.text = GetEnv("R7K_ROOT");
  if (!r.text.empty()) r.path = Normal(r.text);
  return r;
}

// Whether the Normal path `dir` is the root or a folder below it, by name.
bool WithinRoot(const fs::path& dir, const fs::path& root) {
  auto i = dir.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++i) {
    if (i == dir.end() || *i != *r) return false;
  }
  return true;
}

// One line on standard error, once per process for each root and reason.
void RefuseRoot(const RootOf& root, const std::string& why) {
  static ProcessLocal<std::pair<std::mutex, std::set<std::string>>> told;
  auto& [lock, lines] = told.Get();
  const std::string line = "r7k: R7K_ROOT=" + root.text + " cannot be used: " + why + "\n";
  std::lock_guard<std::mutex> guard(lock);
  if (lines.insert(line).second) std::fputs(line.c_str(), stderr);
}

// The root as a folder to make others in: an absolute path, a folder already or made here alone
// (0755) in a folder that exists. No folder above it is ever made: a mistyped root fails with its
// reason instead of growing a tree from the top of the file system. False once RefuseRoot said why.
bool UsableRoot(const RootOf& root) {
  if (!root.path.is_absolute()) {
    RefuseRoot(root, "not an absolute path (it would name another folder in each program's working folder)");
    return false;
  }
  struct stat st {};
  if (::stat(root.path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    RefuseRoot(root, "it is not a folder");
    return false;
  }
  if (errno != ENOENT && errno != ENOTDIR) {
    RefuseRoot(root, std::strerror(errno));
    return false;
  }
  const fs::path parent = root.path.parent_path();
  if (::stat(parent.c_str(), &st) != 0) {
    RefuseRoot(root, parent.string() + (errno == ENOENT || errno == ENOTDIR
                                            ? " does not exist (only the root itself is made, in a folder that exists)"
                                            : ": " + std::string(std::strerror(errno))));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    RefuseRoot(root, parent.string() + " is not a folder");
    return false;
  }
  if (::mkdir(root.path.c_str(), 0755) == 0 ||
      (errno == EEXIST && ::stat(root.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    return true;
  }
  RefuseRoot(root, std::string("it cannot be made: ") + std::strerror(errno));
  return false;
}

}  // namespace

fs::path ResolveUserArea(const fs::path& base, const fs::path& stateDir) {
  const std::string leaf = "r7k-" + std::to_string(geteuid());
  const fs::path usual = base / leaf;
  const bool haveState =
      !stateDir.empty() && stateDir.is_absolute() && EnsureParents(stateDir) && MakeOwnFolder(stateDir);
  if (!haveState) {
    // No record can exist, so nobody of this user went elsewhere: the usual name or nothing.
    if (MakeOwnFolder(usual)) return usual;
    Refuse(usual, stateDir.empty() || !stateDir.is_absolute()
                      ? std::string("no folder for the record: HOME is not set")
                      : stateDir.string() + " is not a private folder of this user");
    return {};
  }
  // Decided under the lock, so that all of the user's processes agree on one folder: a process that
  // found the name taken and recorded a folder of its own, and one that comes after the name was let
  // go, meet in the recorded folder.
  FileLock lock(stateDir / ".lock");
  if (!lock.ok()) {
    Refuse(usual, "the lock of " + stateDir.string() + " cannot be taken");
    return {};
  }
  const fs::path record = stateDir / "runtime-area";
  if (fs::path known = Recorded(record, base); !known.empty()) return known;
  if (MakeOwnFolder(usual)) {
    ::unlink(record.c_str());  // a record of a folder that is gone (a restart) must not come back to life
    return usual;
  }
  std::string why;
  fs::path area = MakeRecordedFolder(base, leaf, record, why);
  if (area.empty()) Refuse(usual, why);
  return area;
}

UserAreaPlaces DefaultUserAreaPlaces() {
  UserAreaPlaces p;
  p.shmBase = "/dev/shm";
  fs::path state;
  if (const std::string xdg = GetEnv("XDG_STATE_HOME"); !xdg.empty() && xdg[0] == '/') {
    state = xdg;
  } else if (const fs::path home = HomeFolder(); !home.empty()) {
    state = home / ".local" / "state";
  }
  if (!state.empty()) p.stateDir = state / "r7k";
  return p;
}

fs::path DecideUserArea(const UserAreaPlaces& places) {
  // One place whatever the process's session: a process started before the user's login (cron, ssh
  // without a login session), the session's own, and one started after the logout removed the login
  // manager's runtime folder all meet there. XDG_RUNTIME_DIR is not looked at: it is set in some of
  // these processes and not in others, and its folder goes with the last logout.
  return ResolveUserArea(places.shmBase, places.stateDir);
}

const fs::path& UserArea() {
  // Published once and never destroyed: the module's threads may still ask while the process runs
  // its exit handlers, and a child made by fork keeps its parent's answer.
  struct Decided {
    uid_t uid;
    fs::path area;
  };
  static std::atomic<const Decided*> decided{nullptr};
  const uid_t me = geteuid();
  const Decided* d = decided.load(std::memory_order_acquire);
  if (d && d->uid == me) return d->area;
  static ProcessLocal<std::mutex> locks;
  std::lock_guard<std::mutex> guard(locks.Get());
  d = decided.load(std::memory_order_acquire);
  if (d && d->uid == me) return d->area;
  fs::path area = DecideUserArea(DefaultUserAreaPlaces());
  // Refused (told on standard error): the usual name, which every object call refuses as not ours.
  if (area.empty()) area = fs::path("/dev/shm") / ("r7k-" + std::to_string(me));
  d = new Decided{me, std::move(area)};
  decided.store(d, std::memory_order_release);
  return d->area;
}

std::string LayoutFolderName() {
  // A test plays a build of another layout with a folder of another name (never under raised
  // privileges: GetEnv answers nothing there).
  // "-": none, the objects in the area itself, where builds before the layout folder kept them.
  if (std::string other = GetEnv("R7K_TEST_LAYOUT_FOLDER"); !other.empty() && other.find('/') == std::string::npos &&
                                                             other != "." && other != "..") {
    return other == "-" ? std::string() : other;
  }
  return "layout-" + std::to_string(kSharedLayoutVersion);
}

namespace {
fs::path InLayoutFolder(const fs::path& area) {
  const std::string folder = LayoutFolderName();
  return folder.empty() ? area : area / folder;
}
}  // namespace

Roots CurrentRoots() {
  Roots r;
  std::string root = GetEnv("R7K_ROOT");
  if (!root.empty()) {
    fs::path base(root);
    r.kobj = InLayoutFolder(base / "kobj");
    r.deviceLocks = r.kobj / "Devices";
    r.hklm = base / "registry" / "HKLM";
    r.hkcu = base / "registry" / "HKCU";
    r.services = base / "services";
    r.devices = base / "dev";
    r.programFiles = base / "programfiles";
    return r;
  }
  r.kobj = InLayoutFolder(UserArea());
  r.deviceLocks = r.kobj / "Devices";
  r.hklm = "/etc/r7k";
  fs::path config;
  if (const std::string xdg = GetEnv("XDG_CONFIG_HOME"); !xdg.empty() && xdg[0] == '/') {
    config = xdg;
  } else {
    config = HomeFolder().string() + "/.config";
  }
  r.hkcu = config / "r7k";
  r.services = "/var/lib/r7k";
  r.devices = UserArea() / "dev";
  // Empty: an install keeps its data beside its programs (install_layout.h).
  return r;
}

bool EnsureDirectory(const fs::path& dir, unsigned mode) {
  // A folder below R7K_ROOT is made once the root can be used, and never a folder above the root. A
  // relative root is refused even where such a folder happens to exist.
  const RootOf root = CurrentRootSetting();
  const bool inRoot = !root.text.empty() && WithinRoot(Normal(dir), root.path);
  if (inRoot && !root.path.is_absolute()) return UsableRoot(root);
  struct stat st {};
  if (lstat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);  // a link is refused, never followed
  if (inRoot) {
    if (!UsableRoot(root)) return false;
    if (Normal(dir) == root.path) return true;
  }
  if (!EnsureParents(dir)) return false;
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Made by somebody else meanwhile: the same rule as above.
    if (errno == EEXIST && lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    if (inRoot && errno != EEXIST) RefuseRoot(root, dir.string() + " cannot be made: " + std::strerror(errno));
    return false;
  }
  // The mode is set on the folder itself, whatever the umask; if a link replaced it meanwhile the
  // open refuses it.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fchmod(fd, mode) == 0;
  ::close(fd);
  return ok;
}

}  // namespace r7k::platform
