#pragma once
// Tells whether another process has ended, for waits that depend on a peer staying alive. Backed by a
// pidfd, which cannot be fooled by a re-used process id once taken.
#include <cstdint>
#include <optional>

#include "platform/kobj.h"

namespace r7k::platform {

class ProcessWatch {
 public:
  // nullopt when no such process exists (it has ended already) or it cannot be watched.
  static std::optional<ProcessWatch> Of(uint32_t pid);
  ~ProcessWatch();
  ProcessWatch(ProcessWatch&& other) noexcept;
  ProcessWatch& operator=(ProcessWatch&& other) noexcept;
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  bool Exited() const;
  // Waits until the process ends or the deadline passes; true when it ended.
  bool WaitExit(Deadline deadline) const;
  // Becomes readable when the process ends (for poll together with other descriptors).
  int fd() const { return m_fd; }
  uint32_t pid() const { return m_pid; }

 private:
  ProcessWatch(int fd, uint32_t pid) : m_fd(fd), m_pid(pid) {}
  int m_fd = -1;
  uint32_t m_pid = 0;
};

}  // namespace r7k::platform
