/*
 * Keeps one binary record file per service in the services folder, each read and written whole
 * while an flock on the folder's .lock file is held. Update is the read-change-write path used by
 * PrepareStart, the rollback in Start, RunServiceDispatcher and SetServiceStatus; Create and
 * Delete take the same lock themselves. Start marks the record start-pending and launches its
 * command line detached. It then polls the record until the launched process, inside
 * RunServiceDispatcher, claims the pending start and reports a status. The in-process set g_active
 * ties RegisterServiceControlHandler and SetServiceStatus to the names whose dispatcher runs in
 * this process.
 */
#include "platform/service_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/bytes.h"
#include "platform/process_start.h"
#include "platform/process_watch.h"
#include "platform/root.h"

namespace r7k::platform {
namespace fs = std::filesystem;

namespace {

// Every record file begins with these eight bytes, the NUL included; ParseServiceRecord rejects
// anything else.
constexpr char kMagic[8] = {'R', '7', 'K', 'S', 'V', 'C', '1', '\0'};
// The same bounds are checked on the input of Create and PrepareStart and again when parsing, so a
// stored record parses back.
constexpr uint32_t kMaxText = 32768;  // longest name, command line or argument
constexpr uint32_t kMaxArgs = 1024;

// Little-endian, matching the U32Le reads in ParseServiceRecord.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutText(std::vector<uint8_t>& out, const std::string& s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}
// The length is checked against the remaining bytes before allocating, so a forged length cannot
// make a huge string; an embedded NUL fails the read.
bool GetText(ByteReader& r, std::string& s) {
  uint32_t n = 0;
  if (!r.U32Le(n) || n > kMaxText || n > r.Remaining()) return false;
  s.assign(n, '\0');
  if (!r.Bytes(reinterpret_cast<uint8_t*>(s.data()), n)) return false;
  return s.find('\0') == std::string::npos;
}

// ASCII-only folding: bytes of 0x80 and above stay as they are, so names that differ only in
// non-ASCII case are different services.
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// 1 to 256 bytes, with no control characters and no slash or backslash, so a name cannot step out
// of the services folder.
bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == '/' || c == '\\') return false;
  return true;
}

// One file per service; the name is folded and escaped into the file name.
fs::path RecordPath(const std::string& name) {
  std::string file;
  for (unsigned char c : name) {
    char f = Fold(static_cast<char>(c));
    // '%' and '.' are escaped so that no file name can be "." or "..", start with a dot like
    // ".lock", or clash with an escape: "My.Svc" gives "my%2Esvc.service".
    if (f == '%' || f == '.' || c >= 0x80) {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", c);
      file += esc;
    } else {
      file += f;
    }
  }
  // CurrentRoots is read on each call, so a changed R7K_ROOT applies at once.
  return CurrentRoots().services / (file + ".service");
}

// Every read-modify-write of a record holds the services folder's lock.
class FolderLock {
 public:
  // Waits without a deadline for as long as another holder keeps the lock, retrying after signals;
  // the lock ends when the descriptor is closed in the destructor.
  FolderLock() {
    fd_ = ::open((CurrentRoots().services / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// kBadArgument for an invalid name, kAbsent when the file cannot be opened, and kFailure when it
// does not parse or names another service than the one asked for.
Rc Load(const std::string& name, ServiceRecord& out) {
  if (!ValidName(name)) return kBadArgument;
  std::ifstream in(RecordPath(name), std::ios::binary);
  if (!in) return kAbsent;
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!ParseServiceRecord(data.data(), data.size(), out) || !SameName(out.config.name, name)) return kFailure;
  return kOk;
}

// The whole file is replaced through ReplaceFileAtomically, and any false result becomes kFailure.
Rc Store(const ServiceRecord& record) {
  return ReplaceFileAtomically(RecordPath(record.config.name), SerializeServiceRecord(record)) ? kOk : kFailure;
}

// Reads, changes and writes a record under the lock.
template <typename F>
Rc Update(const std::string& name, F&& change) {
  FolderLock lock;
  if (!lock.held()) return kLockFailure;
  ServiceRecord r;
  if (Rc rc = Load(name, r); rc != kOk) return rc;
  // Any result other than kOk from `change` ends the update without writing, and that result is
  // returned.
  if (Rc rc = change(r); rc != kOk) return rc;
  return Store(r);
}

// Guards g_active, which only this process sees; other processes learn of a dispatcher only
// through the pid in the record.
std::mutex g_activeMutex;
std::set<std::string> g_active;  // names whose dispatcher runs in this process (folded)

std::string Folded(std::string s) {
  for (auto& c : s) c = Fold(c);
  return s;
}

}  // namespace

// The field order must match ParseServiceRecord exactly; startPending is a single byte, 0 or 1.
std::vector<uint8_t> SerializeServiceRecord(const ServiceRecord& r) {
  std::vector<uint8_t> out(kMagic, kMagic + 8);
  PutText(out, r.config.name);
  PutText(out, r.config.displayName);
  PutU32(out, r.config.type);
  PutU32(out, r.config.startType);
  PutU32(out, r.config.errorControl);
  PutText(out, r.config.commandLine);
  PutU32(out, r.status.state);
  PutU32(out, r.status.controlsAccepted);
  PutU32(out, r.status.exitCode);
  PutU32(out, r.status.specificExitCode);
  PutU32(out, r.pid);
  out.push_back(r.startPending ? 1 : 0);
  PutU32(out, static_cast<uint32_t>(r.startArgs.size()));
  for (const auto& a : r.startArgs) PutText(out, a);
  return out;
}

bool ParseServiceRecord(const uint8_t* data, size_t size, ServiceRecord& out) {
  // `out` is reset first and the record is built in `rec`, so after a failure the caller holds a
  // default record, never a partial one.
  out = ServiceRecord{};
  ByteReader r(data, size);
  uint8_t magic[8];
  if (!r.Bytes(magic, 8) || std::memcmp(magic, kMagic, 8) != 0) return false;
  ServiceRecord rec;
  if (!GetText(r, rec.config.name) || !ValidName(rec.config.name)) return false;
  if (!GetText(r, rec.config.displayName)) return false;
  if (!r.U32Le(rec.config.type) || !r.U32Le(rec.config.startType) || !r.U32Le(rec.config.errorControl)) return false;
  // startType must be at most 4, errorControl at most 3 and state from kServiceStopped to 7; type
  // is not checked.
  if (rec.config.startType > 4 || rec.config.errorControl > 3) return false;
  if (!GetText(r, rec.config.commandLine)) return false;
  if (!r.U32Le(rec.status.state) || rec.status.state < kServiceStopped || rec.status.state > 7) return false;
  if (!r.U32Le(rec.status.controlsAccepted) || !r.U32Le(rec.status.exitCode) || !r.U32Le(rec.status.specificExitCode) ||
      !r.U32Le(rec.pid))
    return false;
  uint8_t pending = 0;
  uint32_t count = 0;
  if (!r.U8(pending) || pending > 1) return false;
  rec.startPending = pending == 1;
  if (!r.U32Le(count) || count > kMaxArgs) return false;
  for (uint32_t i = 0; i < count; ++i) {
    std::string a;
    if (!GetText(r, a)) return false;
    rec.startArgs.push_back(std::move(a));
  }
  // Trailing bytes make the whole record invalid.
  if (r.Remaining() != 0) return false;
  out = std::move(rec);
  return true;
}

std::optional<ServiceManager> ServiceManager::OpenAll() {
  const fs::path dir = CurrentRoots().services;
  // The services folder is made if needed and must allow writing and searching, since every change
  // creates files in it.
  if (!EnsureDirectory(dir, 0755) || ::access(dir.c_str(), W_OK | X_OK) != 0) return std::nullopt;
  return ServiceManager();
}

// The existence check and Store happen under one lock, so of two concurrent creators only one
// succeeds and the other gets kExisted; "Svc" and "svc" share a file and therefore collide.
Rc ServiceManager::Create(const ServiceConfig& config) {
  if (!ValidName(config.name) || config.displayName.size() > kMaxText || config.commandLine.size() > kMaxText ||
      config.commandLine.find('\0') != std::string::npos)
    return kBadArgument;
  FolderLock lock;
  if (!lock.held()) return kLockFailure;
  std::error_code ec;
  if (fs::exists(RecordPath(config.name), ec)) return kExisted;
  ServiceRecord r;
  r.config = config;
  return Store(r);
}

// Checked without the lock, so the answer may already be stale when it is returned.
bool ServiceManager::Exists(const std::string& name) const {
  std::error_code ec;
  return ValidName(name) && fs::exists(RecordPath(name), ec);
}

// Reads even when the lock could not be taken.
Rc ServiceManager::Read(const std::string& name, ServiceRecord& out) const {
  FolderLock lock;
  return Load(name, out);
}

Rc ServiceManager::Delete(const std::string& name) {
  if (!ValidName(name)) return kBadArgument;
  FolderLock lock;
  if (!lock.held()) return kLockFailure;
  std::error_code ec;
  // remove returning false with no error means there was no file, hence kAbsent.
  if (!fs::remove(RecordPath(name), ec)) return ec ? kFailure : kAbsent;
  return kOk;
}

// Succeeds only from stopped with no start pending, otherwise kExisted; it clears the pid and
// stores the arguments for the dispatcher to claim.
Rc ServiceManager::PrepareStart(const std::string& name, const std::vector<std::string>& args) {
  if (args.size() > kMaxArgs) return kBadArgument;
  for (const auto& a : args)
    if (a.size() > kMaxText || a.find('\0') != std::string::npos) return kBadArgument;
  return Update(name, [&](ServiceRecord& r) {
    if (r.status.state != kServiceStopped || r.startPending) return kExisted;
    r.startPending = true;
    r.startArgs = args;
    r.pid = 0;
    r.status = ServiceStatus{kServiceStartPending, 0, 0, 0};
    return kOk;
  });
}

Rc ServiceManager::Start(const std::string& name, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout) {
  ServiceRecord r;
  // This read only supplies the command line; PrepareStart checks the state again under the lock.
  if (Rc rc = Read(name, r); rc != kOk) return rc;
  if (Rc rc = PrepareStart(name, args); rc != kOk) return rc;
  // The start did not happen: the record goes back to stopped.
  auto abandon = [&] {
    Update(name, [](ServiceRecord& rec) {
      if (rec.status.state == kServiceStartPending) {
        rec.status = ServiceStatus{};
        rec.startPending = false;
        rec.startArgs.clear();
      }
      return kOk;
    });
    return kFailure;
  };
  DetachedStart s;
  s.argv = SplitCommandLine(r.config.commandLine);
  s.newSession = true;
  pid_t pid = -1;
  if (s.argv.empty() || !StartDetached(s, &pid)) return abandon();
  auto watch = ProcessWatch::Of(static_cast<uint32_t>(pid));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Exit is sampled before the record is read, so everything a quick service wrote before it
    // exited is seen and it is not abandoned by mistake; a missing watch counts as exited.
    const bool ended = !watch || watch->Exited();
    // Right after PrepareStart the state is start-pending, so either running or stopped means the
    // service itself reported.
    if (Read(name, r) == kOk && (r.status.state == kServiceRunning || r.status.state == kServiceStopped)) return kOk;
    if (ended) return abandon();
    // On timeout the record stays start-pending and kUnavailable is returned; the record is polled
    // every 5 ms until then.
    if (std::chrono::steady_clock::now() >= deadline) return kUnavailable;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Claims the pending start, with kAbsent when none is pending, and records this pid; `main`
// receives the name first and then the start arguments: "svc" started with {"-v"} gives {"svc",
// "-v"}.
Rc RunServiceDispatcher(const std::string& name, const std::function<void(std::vector<std::string>)>& main) {
  std::vector<std::string> args{name};
  Rc rc = Update(name, [&](ServiceRecord& r) {
    if (!r.startPending) return kAbsent;
    r.startPending = false;
    r.pid = static_cast<uint32_t>(::getpid());
    for (auto& a : r.startArgs) args.push_back(std::move(a));
    r.startArgs.clear();
    return kOk;
  });
  if (rc != kOk) return rc;
  {
    std::lock_guard<std::mutex> g(g_activeMutex);
    g_active.insert(Folded(name));
  }
  // The dispatcher blocks until `main` returns, so the name stays in g_active for the whole run,
  // and the by-reference capture of `args` outlives the thread.
  std::thread worker([&] { main(args); });
  worker.join();
  std::lock_guard<std::mutex> g(g_activeMutex);
  g_active.erase(Folded(name));
  return kOk;
}

std::optional<ServiceStatusHandle> RegisterServiceControlHandler(const std::string& name,
                                                                 std::function<void(uint32_t)> handler) {
  std::lock_guard<std::mutex> g(g_activeMutex);
  // nullopt when the handler is empty or no dispatcher for the name (folded) runs in this process.
  if (!handler || !g_active.count(Folded(name))) return std::nullopt;
  return ServiceStatusHandle{name};
}

Rc SetServiceStatus(const ServiceStatusHandle& handle, const ServiceStatus& status) {
  {
    std::lock_guard<std::mutex> g(g_activeMutex);
    // Only a dispatcher running in this process may report; the state range matches the one
    // ParseServiceRecord accepts, so the written record stays readable.
    if (!g_active.count(Folded(handle.name))) return kBadArgument;
  }
  if (status.state < kServiceStopped || status.state > 7) return kBadArgument;
  return Update(handle.name, [&](ServiceRecord& r) {
    r.status = status;
    return kOk;
  });
}

}  // namespace r7k::platform
