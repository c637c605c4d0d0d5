#pragma once
// How long a wait for a lock that another process holds may last. A holder can be stopped, hung or
// hostile; no wait of ours outlasts this limit, so a caller gets an error instead of a hang. A holder
// that dies lets go at once (the kernel drops its flocks, and a robust mutex reports its death).
#include <chrono>
#include <optional>

#include "platform/rc.h"

namespace r7k::platform {

// A point in time after which a wait gives up; nullopt waits without limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

inline Deadline DeadlineIn(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

// The limit of every wait for a lock held by another process.
inline constexpr std::chrono::milliseconds kLockWaitLimit{30000};

// The limit in force: kLockWaitLimit, unless R7K_LOCK_WAIT_MS (read once per process) or
// SetLockWaitLimit (tests) gives another.
std::chrono::milliseconds LockWaitLimit();
void SetLockWaitLimit(std::chrono::milliseconds limit);
// Now plus the limit in force.
Deadline LockDeadline();

// flock(`operation`: LOCK_EX or LOCK_SH) on `fd`, retried until the deadline. kOk when taken,
// kUnavailable when another holder kept it past the deadline, kLockFailure on any other error.
Rc FlockUntil(int fd, int operation, Deadline deadline);

}  // namespace r7k::platform
