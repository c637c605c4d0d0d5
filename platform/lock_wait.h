#pragma once
// How long a wait for a lock that another process holds may last.
//
// The user's own locks (the process-shared robust mutexes: slot, device, tables) are waited for as
// long as their holder is alive and running: a holder that is busy with the token (an on-card key
// generation, a caller's long transaction) is simply slow. A wait behind a holder that is stopped
// (or cannot be seen) ends once the holder has been stopped for the lock limit. The hold on a
// device between users (a bare flock on the node or a lock file) has no holder to look at: its wait
// ends at the lock limit. A holder that dies lets go at once (the kernel drops its flocks, and a
// robust mutex reports its death).
#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/rc.h"

namespace r7k::platform {

// A point in time after which a wait gives up; nullopt waits without limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

inline Deadline DeadlineIn(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

// The limit of every wait for a lock held by another process.
inline constexpr std::chrono::milliseconds kLockWaitLimit{30000};

// The limit in force: kLockWaitLimit, unless R7K_LOCK_WAIT_MS (read once per process) or
// SetLockWaitLimit (tests) shortens it; a value that would not shorten it is not taken.
[[nodiscard]] std::chrono::milliseconds LockWaitLimit();
void SetLockWaitLimit(std::chrono::milliseconds limit);
// Now plus the limit in force, and never past the bound of the calling thread (ScopedWaitBound).
[[nodiscard]] Deadline LockDeadline();

// Bounds every lock wait of the calling thread for a scope, the waits behind live holders too: an
// operation that as a whole may wait at most so long (a start attaching its tokens), or not at all
// (a retry that a call makes on its way). Nested scopes keep the earliest bound.
class ScopedWaitBound {
 public:
  explicit ScopedWaitBound(std::chrono::steady_clock::time_point bound);
  ~ScopedWaitBound();
  ScopedWaitBound(const ScopedWaitBound&) = delete;
  ScopedWaitBound& operator=(const ScopedWaitBound&) = delete;

 private:
  Deadline m_previous;
};
// The bound of the calling thread; nullopt outside every ScopedWaitBound.
[[nodiscard]] Deadline CurrentWaitBound();

// Whether the thread or process `tid` exists and is not stopped (a stopped or traced process, or
// one that has exited, makes no progress).
[[nodiscard]] bool ThreadRuns(int tid);
// The same, for the thread that started at `startTime` (clock ticks after boot, 0: any): a thread id
// used again by a later thread does not count.
[[nodiscard]] bool ThreadRuns(int tid, uint64_t startTime);
// The start time of the thread `tid` of this PID namespace, 0 for the calling thread (0 when it
// cannot be read).
[[nodiscard]] uint64_t ThreadStartTime(int tid);

// The PID namespace of the calling process (the inode of /proc/self/ns/pid; 0 when unknown): ids of
// threads and processes are only looked at within it.
[[nodiscard]] uint64_t OwnPidNamespace();

// flock(`operation`: LOCK_EX or LOCK_SH) on `fd`, retried until the deadline. kOk when taken,
// kUnavailable when another holder kept it past the deadline, kLockFailure on any other error.
// It is tried without sleeping for a few microseconds first; then the pauses between tries double
// up to `longestPause`: a lock whose holds are a few file operations long is tried often, so that
// its waiter does not sleep long past the release.
[[nodiscard]] Rc FlockUntil(int fd, int operation, Deadline deadline,
                            std::chrono::microseconds longestPause = std::chrono::milliseconds(5));
// How many flocks FlockUntil has taken in this process (tests count the device holds of a call).
[[nodiscard]] uint64_t FlocksTaken();

}  // namespace r7k::platform
