#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "platform/process_local.h"

namespace r7k::platform {
namespace {
std::atomic<pid_t> g_pid{0};
void ForgetPid() { g_pid.store(0, std::memory_order_relaxed); }
}  // namespace

pid_t CurrentPid() {
  const pid_t cached = g_pid.load(std::memory_order_relaxed);
  if (cached != 0) return cached;
  // A child made by fork forgets the parent's number before it runs anything else.
  [[maybe_unused]] static const int registered = pthread_atfork(nullptr, nullptr, ForgetPid);
  const pid_t pid = ::getpid();
  g_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

}  // namespace r7k::platform
