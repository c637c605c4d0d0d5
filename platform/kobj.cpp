#include "platform/kobj.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "platform/process_local.h"
#include "platform/root.h"
#include "platform/session.h"
#include "platform/text.h"

namespace r7k::platform::kobj {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxFileName = 200;

// The table belongs to one process: a child made by fork starts a table of its own (see TheTable).
struct Table {
  explicit Table(pid_t owner) : pid(owner) {}
  const pid_t pid;
  std::mutex lock;
  std::unordered_map<std::string, Entry*> entries;
  std::vector<Entry*> orphans;  // no handles left, but a thread of ours owns the mutex inside
  std::set<std::string> checkedFolders;
};

// A forked child inherits its parent's table: descriptors that share the parent's open file
// descriptions (and so the parent's flocks), mappings, counts of the parent's handles, and maybe a
// table lock that one of the parent's threads held at the fork. None of it is the child's. The child
// forgets the inherited table and starts an empty one, found out lazily by the process id on the next
// use of the table; nothing runs at the fork itself.
//
// The inherited descriptors are closed without unlocking anything: a flock belongs to the open file
// description, so an explicit unlock would drop the parent's hold, while a close drops only the
// child's reference to it. The inherited mappings stay (handle objects copied from the parent may
// still point at them) and the inherited entries are never freed; releasing one does nothing.
void ForgetInherited(Table& old) {
  // A table lock held at the fork means the table may be half-changed: leave it as it is (its
  // descriptors are close-on-exec and hold nothing once the parent unlocks or closes its own).
  if (!old.lock.try_lock()) return;
  for (auto& [path, e] : old.entries) {
    if (e->fd >= 0) ::close(e->fd);
    e->fd = -1;
  }
  // The old lock stays taken: nothing may use the old table again.
}

Table& TheTable() {
  static std::atomic<Table*> current{nullptr};  // tables are never destroyed: handles may outlive them
  const pid_t me = CurrentPid();
  Table* t = current.load(std::memory_order_acquire);
  for (;;) {
    if (t && t->pid == me) return *t;
    auto* fresh = new Table(me);
    if (current.compare_exchange_strong(t, fresh, std::memory_order_acq_rel)) {
      if (t) ForgetInherited(*t);
      return *fresh;
    }
    delete fresh;  // another thread of this process got there first; `t` is its table
  }
}

bool StartsWith(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

const char* Extension(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Mutex: return ".mtx";
    case ObjectKind::Event: return ".evt";
    case ObjectKind::Section: return ".shm";
    case ObjectKind::EventHub: return "";
  }
  return "";
}

std::string Escape(std::u16string_view name) {
  bool ascii = std::all_of(name.begin(), name.end(), [](char16_t c) { return c < 0x80; });
  std::string utf8 = ascii ? std::string(name.begin(), name.end()) : Utf8(name);
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                 c == '{' || c == '}' || (c == '.' && i != 0);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  if (out.size() > kMaxFileName) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a over the whole escaped name
    for (unsigned char c : out) h = (h ^ c) * 1099511628211ull;
    char tail[18];
    snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
    out.resize(kMaxFileName - 17);
    out += tail;
  }
  return out;
}

// An area must be a real folder of this user, closed to everybody else. The device folder lies inside
// the user's area, which is checked with it.
bool CheckFolder(const fs::path& dir, Scope scope) {
  Table& t = TheTable();
  if (t.checkedFolders.count(dir.string())) return true;
  if (scope == Scope::Device && !CheckFolder(dir.parent_path(), Scope::User)) return false;
  if (!EnsureDirectory(dir, 0700)) return false;
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return false;
  t.checkedFolders.insert(dir.string());
  return true;
}

// Exclusive flock of the area's ".lock" for the life of the object. Only the user's own processes
// can reach it; still, a holder that hangs makes the wait give up at the lock deadline. Its holds
// are a few file operations long: a waiter looks again every 100 microseconds at most (processes
// that start together meet here).
class AreaLock {
 public:
  static constexpr std::chrono::microseconds kAreaLockPause{100};
  explicit AreaLock(const fs::path& file) {
    m_fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0) return;
    struct stat st {};
    if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        ((st.st_mode & 077) != 0 && fchmod(m_fd, 0600) != 0) || FlockUntil(m_fd, LOCK_EX, LockDeadline(), kAreaLockPause) != kOk) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~AreaLock() {
    if (m_fd < 0) return;
    // Unlock explicitly: a child forked meanwhile shares this open file description, and a close
    // alone would leave the lock held for as long as the child keeps its copy.
    flock(m_fd, LOCK_UN);
    ::close(m_fd);
  }
  bool ok() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// The two object areas of the current root. Computing the roots builds several paths, so the result
// is kept for as long as R7K_ROOT stays the same; without it the user's area is the process's one
// answer (UserArea), which never changes.
struct Areas {
  std::string kobj, devices;
};

Areas CurrentAreas() {
  struct Cache {
    std::mutex lock;
    std::string key;
    Areas areas;
  };
  static ProcessLocal<Cache> cache;
  std::string now = GetEnv("R7K_ROOT");
  Cache& c = cache.Get();
  std::lock_guard<std::mutex> guard(c.lock);
  if (c.areas.kobj.empty() || now != c.key) {
    Roots r = CurrentRoots();
    c.areas = {r.kobj.string(), r.deviceLocks.string()};
    c.key = std::move(now);
  }
  return c.areas;
}

fs::path AreaLockFile(Scope scope) {
  const Areas a = CurrentAreas();
  return (scope == Scope::Device ? a.devices : a.kobj) + "/.lock";
}

// Gives an empty file `size` zero bytes that really take room, before it is mapped. A file only
// grown by ftruncate is sparse: on a full file system (tmpfs most of all) the first store into its
// mapping would then kill the process with SIGBUS. A full file system is told on standard error and
// answered with kFull.
Rc GiveSpace(int fd, size_t size, const fs::path& path) {
  int err;
  do {
    err = posix_fallocate(fd, 0, static_cast<off_t>(size));
  } while (err == EINTR);
  if (err == EOPNOTSUPP || err == EINVAL) {
    // A file system without fallocate: the zeros are written instead.
    static const char zeros[4096] = {};
    err = 0;
    for (size_t done = 0; done < size && err == 0;) {
      const ssize_t n = ::pwrite(fd, zeros, std::min(sizeof zeros, size - done), static_cast<off_t>(done));
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        err = errno;
      } else if (n == 0) {
        err = EIO;
      }
    }
  }
  if (err == 0) return kOk;
  std::fprintf(stderr, "r7k: no room for the shared object %s (%zu bytes): %s\n", path.c_str(), size,
               std::strerror(err));
  return err == ENOSPC || err == EDQUOT || err == EFBIG ? kFull : kFailure;
}

// Does a thread of this process own the robust mutex inside the entry?
bool OwnedHere(const Entry* e) {
  if (e->kind != ObjectKind::Mutex || e->size < kMutexOffset + sizeof(pthread_mutex_t)) return false;
  auto* m = reinterpret_cast<const pthread_mutex_t*>(e->base + kMutexOffset);
  int owner = __atomic_load_n(&m->__data.__owner, __ATOMIC_ACQUIRE);
  if (owner <= 0) return false;
  if (owner == getpid()) return true;
  return access(("/proc/self/task/" + std::to_string(owner)).c_str(), F_OK) == 0;
}

// Unmaps the entry and gives up this process's hold; removes the file when nobody holds it anymore.
void Drop(Entry* e) {
  if (e->base) munmap(e->base, e->size);
  {
    AreaLock area(e->lockFile);
    flock(e->fd, LOCK_UN);
    if (area.ok() && flock(e->fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(e->path.c_str());
      flock(e->fd, LOCK_UN);  // see ~AreaLock
    }
    ::close(e->fd);
  }
  delete e;
}

// Orphans whose mutex is no longer owned here can go now. Called with the table lock held.
void SweepOrphans(Table& t) {
  for (size_t i = 0; i < t.orphans.size();) {
    Entry* e = t.orphans[i];
    if (e->refs == 0 && !OwnedHere(e)) {
      t.orphans.erase(t.orphans.begin() + static_cast<long>(i));
      t.entries.erase(e->path);
      Drop(e);
    } else if (e->refs > 0) {
      t.orphans.erase(t.orphans.begin() + static_cast<long>(i));  // in use again
    } else {
      ++i;
    }
  }
}

}  // namespace

std::string AreaFile(Scope scope, const char* leaf) {
  const Areas a = CurrentAreas();
  return (scope == Scope::Device ? a.devices : a.kobj) + "/" + leaf;
}

fs::path SessionFolder(uint32_t id) { return CurrentAreas().kobj + "/Session/" + std::to_string(id); }

bool EarlierLayoutInUse() {
  if (LayoutFolderName().empty()) return false;  // a test playing such a build
  const fs::path folder = fs::path(CurrentAreas().kobj).parent_path() / "Global";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;  // no build before the layout folder ever ran here
  bool held = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // Every holder keeps a shared flock on the file: one that cannot be had exclusively is held.
    const int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
      held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    }
    ::close(fd);  // drops the flock if it was had
    if (held) break;
  }
  ::closedir(dir);
  return held;
}

namespace {
// The file of an object as a string; empty when the name is unusable.
std::string ObjectFile(std::u16string_view name, ObjectKind kind, Scope scope) {
  const Areas areas = CurrentAreas();
  std::string dir;
  std::u16string_view rest = name;
  if (scope == Scope::Device) {
    if (StartsWith(rest, u"Global\\")) rest.remove_prefix(7);
    dir = areas.devices;
  } else if (StartsWith(rest, u"Global\\")) {
    rest.remove_prefix(7);
    dir = areas.kobj + "/Global";
  } else if (StartsWith(rest, u"Local\\")) {
    rest.remove_prefix(6);
    dir = areas.kobj + "/Session/" + std::to_string(CurrentSessionId());
  } else if (StartsWith(rest, u"Session\\")) {
    rest.remove_prefix(8);
    size_t i = 0;
    uint64_t id = 0;
    while (i < rest.size() && rest[i] >= u'0' && rest[i] <= u'9' && i < 10) id = id * 10 + (rest[i++] - u'0');
    if (i == 0 || i >= rest.size() || rest[i] != u'\\' || id > 0xFFFFFFFFu) return {};
    rest.remove_prefix(i + 1);
    dir = areas.kobj + "/Session/" + std::to_string(id);
  } else {
    uint32_t own = CurrentSessionId();
    dir = own == 0 ? areas.kobj + "/Global" : areas.kobj + "/Session/" + std::to_string(own);
  }
  if (rest.empty()) return {};
  return dir + "/" + Escape(rest) + Extension(kind);
}
}  // namespace

fs::path ObjectPath(std::u16string_view name, ObjectKind kind, Scope scope) { return ObjectFile(name, kind, scope); }

std::pair<Rc, Entry*> Acquire(std::u16string_view name, ObjectKind kind, Scope scope, Mode mode, size_t createSize,
                              const Init& init, const Check& check) {
  std::string path = ObjectFile(name, kind, scope);
  if (path.empty()) return {kBadArgument, nullptr};
  if (mode == Mode::Create && createSize == 0) return {kBadArgument, nullptr};
  {
    // Fast path: a handle to an object this process holds already.
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    if (auto it = t.entries.find(path); it != t.entries.end()) {
      ++it->second->refs;
      return {mode == Mode::Create ? kExisted : kOk, it->second};
    }
  }
  return AcquirePath(path, AreaLockFile(scope), kind, scope, mode, createSize, init, check);
}

std::pair<Rc, Entry*> AcquirePath(const fs::path& path, const fs::path& lockFile, ObjectKind kind, Scope scope,
                                  Mode mode, size_t createSize, const Init& init, const Check& check) {
  if (mode == Mode::Create && createSize == 0) return {kBadArgument, nullptr};
  Table& t = TheTable();
  std::lock_guard<std::mutex> guard(t.lock);
  if (!t.orphans.empty()) SweepOrphans(t);
  if (auto it = t.entries.find(path.string()); it != t.entries.end()) {
    ++it->second->refs;
    return {mode == Mode::Create ? kExisted : kOk, it->second};
  }
  if (!CheckFolder(lockFile.parent_path(), scope) || !CheckFolder(path.parent_path(), scope))
    return {kFailure, nullptr};
  AreaLock area(lockFile);
  if (!area.ok()) return {kLockFailure, nullptr};

  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (mode == Mode::Create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return {errno == ENOENT ? kAbsent : kFailure, nullptr};
  auto fail = [&](Rc rc) {
    ::close(fd);
    return std::pair<Rc, Entry*>{rc, nullptr};
  };
  struct stat st {};
  // Only the user's own files are objects: the area is closed to others, but a file that came in
  // some other way is never mapped.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return fail(kFailure);

  Rc rc = kOk;
  bool fresh = false;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds it: stale (its last holder died) or just made by us.
    if (mode == Mode::Open) {
      ::unlink(path.c_str());
      return fail(kAbsent);
    }
    if ((st.st_mode & 07777) != 0600) fchmod(fd, 0600);
    if (ftruncate(fd, 0) != 0) return fail(kFailure);
    if (const Rc given = GiveSpace(fd, createSize, path); given != kOk) {
      ::unlink(path.c_str());
      return fail(given);
    }
    fresh = true;
  } else if (errno == EWOULDBLOCK) {
    rc = mode == Mode::Create ? kExisted : kOk;
  } else {
    return fail(kLockFailure);
  }
  size_t size = fresh ? createSize : static_cast<size_t>(st.st_size);
  if (size == 0) return fail(kFailure);
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return fail(kFailure);
  auto* bytes = static_cast<uint8_t*>(base);
  bool good = fresh ? (!init || init(bytes, size)) : (!check || check(bytes, size));
  // Our hold: a shared flock. Converting from the exclusive one is not atomic, but every decision
  // about the object's life is taken under the area lock that we hold.
  if (!good || flock(fd, LOCK_SH | LOCK_NB) != 0) {
    munmap(base, size);
    if (fresh) ::unlink(path.c_str());
    return fail(kFailure);
  }
  auto* e = new Entry;
  e->pid = t.pid;
  e->path = path.string();
  e->lockFile = lockFile;
  e->kind = kind;
  e->scope = scope;
  e->fd = fd;
  e->base = bytes;
  e->size = size;
  e->refs = 1;
  t.entries.emplace(e->path, e);
  return {rc, e};
}

namespace {
// Bumped in a child right after a fork; the only work done at a fork.
std::atomic<unsigned> g_forks{0};
void MarkFork() { g_forks.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

pid_t ThreadId() {
  static const bool watching = pthread_atfork(nullptr, nullptr, MarkFork) == 0;
  thread_local unsigned seen = 0;
  thread_local pid_t tid = 0;
  unsigned forks = g_forks.load(std::memory_order_relaxed);
  if (tid == 0 || seen != forks || !watching) {
    tid = gettid();
    seen = forks;
  }
  return tid;
}

void Release(Entry* e) {
  if (!e) return;
  Table& t = TheTable();
  if (e->pid != t.pid) return;  // inherited from the parent: not held by this process
  std::lock_guard<std::mutex> guard(t.lock);
  if (--e->refs > 0) return;
  std::erase(t.orphans, e);
  if (OwnedHere(e)) {
    t.orphans.push_back(e);
    return;
  }
  t.entries.erase(e->path);
  Drop(e);
  if (!t.orphans.empty()) SweepOrphans(t);
}

}  // namespace r7k::platform::kobj
