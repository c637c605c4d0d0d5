/*
 * Watches a process through a pidfd, which poll reports as readable once the process ends. The
 * descriptor moves between objects and is closed by whichever one holds it last.
 */
#include "platform/process_watch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace r7k::platform {

std::optional<ProcessWatch> ProcessWatch::Of(uint32_t pid) {
  // Pid 0, and values beyond the positive pid_t range, are refused before the system call.
  if (pid == 0 || pid > 0x7FFFFFFFu) return std::nullopt;
  long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return std::nullopt;
  // pidfd_open gives a close-on-exec descriptor.
  return ProcessWatch(static_cast<int>(fd), pid);
}

ProcessWatch::~ProcessWatch() {
  if (m_fd >= 0) ::close(m_fd);
}

ProcessWatch::ProcessWatch(ProcessWatch&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_pid(std::exchange(other.m_pid, 0)) {}

ProcessWatch& ProcessWatch::operator=(ProcessWatch&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = std::exchange(other.m_fd, -1);
    m_pid = std::exchange(other.m_pid, 0);
  }
  return *this;
}

// A default time point lies in the past, so the poll gets a zero timeout and only checks.
bool ProcessWatch::Exited() const { return WaitExit(std::chrono::steady_clock::time_point{}); }

bool ProcessWatch::WaitExit(Deadline deadline) const {
  // A moved-from watch reports the process as ended.
  if (m_fd < 0) return true;
  for (;;) {
    int ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // Adds one millisecond so the wait never ends just short of the deadline, and caps the value
      // at 2^30 to fit an int; 2.5 ms left truncates to 2 and waits 3.
      ms = left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    pollfd p{m_fd, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) return false;
    // EINTR loops back and recomputes the time left; any other poll error reports the process as
    // not ended.
    if (errno != EINTR) return false;
  }
}

}  // namespace r7k::platform
