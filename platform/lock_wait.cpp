#include "platform/lock_wait.h"

#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/root.h"

namespace r7k::platform {
namespace {

using std::chrono::milliseconds;

std::atomic<long long>& LimitMs() {
  static std::atomic<long long> limit{[] {
    const std::string text = GetEnv("R7K_LOCK_WAIT_MS");
    char* end = nullptr;
    const long long ms = text.empty() ? -1 : std::strtoll(text.c_str(), &end, 10);
    return ms > 0 && end && *end == '\0' ? ms : static_cast<long long>(kLockWaitLimit.count());
  }()};
  return limit;
}

}  // namespace

milliseconds LockWaitLimit() { return milliseconds(LimitMs().load(std::memory_order_relaxed)); }

void SetLockWaitLimit(milliseconds limit) {
  LimitMs().store(limit.count() > 0 ? limit.count() : kLockWaitLimit.count(), std::memory_order_relaxed);
}

Deadline LockDeadline() { return std::chrono::steady_clock::now() + LockWaitLimit(); }

Rc FlockUntil(int fd, int operation, Deadline deadline) {
  // flock has no time-out of its own: poll, quickly at first (most holds are short), then every few
  // milliseconds. A holder that lets go is seen within one pause.
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    if (flock(fd, operation | LOCK_NB) == 0) return kOk;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return kLockFailure;
    const auto now = std::chrono::steady_clock::now();
    if (deadline && now >= *deadline) return kUnavailable;
    auto sleep = std::chrono::duration_cast<std::chrono::steady_clock::duration>(pause);
    if (deadline) sleep = std::min(sleep, *deadline - now);
    std::this_thread::sleep_for(sleep);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

}  // namespace r7k::platform
