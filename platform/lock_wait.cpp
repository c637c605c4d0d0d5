#include "platform/lock_wait.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/root.h"

namespace r7k::platform {
namespace {

// How long FlockUntil tries a taken lock before its first sleep.
constexpr auto kFlockSpin = std::chrono::microseconds(30);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

using std::chrono::milliseconds;

// Only a value that shortens the wait is taken.
long long Shortening(long long ms) { return ms > 0 && ms < kLockWaitLimit.count() ? ms : kLockWaitLimit.count(); }

std::atomic<long long>& LimitMs() {
  static std::atomic<long long> limit{[] {
    const std::string text = GetEnv("R7K_LOCK_WAIT_MS");
    char* end = nullptr;
    const long long ms = text.empty() ? -1 : std::strtoll(text.c_str(), &end, 10);
    return end && *end == '\0' ? Shortening(ms) : static_cast<long long>(kLockWaitLimit.count());
  }()};
  return limit;
}

thread_local Deadline t_bound;

std::atomic<uint64_t> g_flocksTaken{0};

}  // namespace

milliseconds LockWaitLimit() { return milliseconds(LimitMs().load(std::memory_order_relaxed)); }

void SetLockWaitLimit(milliseconds limit) { LimitMs().store(Shortening(limit.count()), std::memory_order_relaxed); }

Deadline LockDeadline() {
  const auto deadline = std::chrono::steady_clock::now() + LockWaitLimit();
  return t_bound ? std::min(deadline, *t_bound) : deadline;
}

ScopedWaitBound::ScopedWaitBound(std::chrono::steady_clock::time_point bound) : m_previous(t_bound) {
  t_bound = m_previous ? std::min(*m_previous, bound) : bound;
}

ScopedWaitBound::~ScopedWaitBound() { t_bound = m_previous; }

Deadline CurrentWaitBound() { return t_bound; }

namespace {

// The fields of /proc/<tid>/stat after the command name: [0] the state, [19] the start time.
// tid 0: the calling thread.
bool ReadThreadStat(int tid, char* state, uint64_t* startTime) {
  if (tid < 0) return false;
  char path[64];
  if (tid == 0) std::snprintf(path, sizeof path, "/proc/thread-self/stat");
  else std::snprintf(path, sizeof path, "/proc/%d/stat", tid);
  FILE* f = std::fopen(path, "re");
  if (!f) return false;
  char text[1024];
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  // "pid (comm) S ...": the fields follow the last parenthesis (a name may hold one itself).
  const char* close = std::strrchr(text, ')');
  if (!close || close[1] != ' ' || close[2] == '\0') return false;
  *state = close[2];
  const char* p = close + 2;
  for (int field = 0; field < 19 && p; ++field) {
    p = std::strchr(p, ' ');
    if (p) ++p;
  }
  *startTime = p ? std::strtoull(p, nullptr, 10) : 0;
  return true;
}

}  // namespace

bool ThreadRuns(int tid) { return ThreadRuns(tid, 0); }

bool ThreadRuns(int tid, uint64_t startTime) {
  if (tid <= 0) return false;
  char state = 0;
  uint64_t started = 0;
  if (!ReadThreadStat(tid, &state, &started)) return false;
  if (startTime != 0 && started != startTime) return false;
  return state != 'T' && state != 't' && state != 'Z' && state != 'X' && state != 'x';
}

uint64_t OwnPidNamespace() {
  static const uint64_t ns = [] {
    struct stat st {};
    return stat("/proc/self/ns/pid", &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
  }();
  return ns;
}

uint64_t ThreadStartTime(int tid) {
  char state = 0;
  uint64_t started = 0;
  return ReadThreadStat(tid, &state, &started) ? started : 0;
}

Rc FlockUntil(int fd, int operation, Deadline deadline, std::chrono::microseconds longestPause) {
  // flock has no time-out of its own: poll, quickly at first (most holds are short), then every few
  // milliseconds. A holder that lets go is seen within one pause. The first microseconds are spent
  // trying without sleeping: a hold of a few file operations by a holder that runs ends within
  // them, and a sleep costs the waiter a context switch and its turn on the processor.
  auto pause = std::min(std::chrono::microseconds(50), longestPause);
  std::optional<std::chrono::steady_clock::time_point> spinUntil;  // from the first refusal on
  for (;;) {
    if (flock(fd, operation | LOCK_NB) == 0) {
      g_flocksTaken.fetch_add(1, std::memory_order_relaxed);
      return kOk;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return kLockFailure;
    const auto now = std::chrono::steady_clock::now();
    if (!spinUntil) spinUntil = now + kFlockSpin;
    if (now < *spinUntil && (!deadline || now < *deadline)) {
      for (int i = 0; i < 64; ++i) CpuRelax();
      continue;
    }
    if (deadline && now >= *deadline) return kUnavailable;
    auto sleep = std::chrono::duration_cast<std::chrono::steady_clock::duration>(pause);
    if (deadline) sleep = std::min(sleep, *deadline - now);
    std::this_thread::sleep_for(sleep);
    pause = std::min(pause * 2, longestPause);
  }
}

uint64_t FlocksTaken() { return g_flocksTaken.load(std::memory_order_relaxed); }

}  // namespace r7k::platform
