#include "platform/named_mutex.h"

#include "platform/lock_wait.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace r7k::platform {

namespace {

constexpr uint32_t kMutexMagic = 0x584D4B52;  // "RKMX"
// After the mutex, who holds it beyond the thread id the mutex keeps (an id means nothing in another
// PID namespace, and may have been reused): u64 the holder's PID namespace (the inode of its
// /proc/self/ns/pid), u64 its thread's start time (clock ticks after boot). Each holder writes them
// once it has the mutex.
constexpr size_t kHolderOffset = (kobj::kMutexOffset + sizeof(pthread_mutex_t) + 7) & ~size_t{7};
// Then the hand-off between a holder that lets go and the threads that wait (all u32 unless said):
//   +0  gen       raised by the first acquisition after a hand-off began; a futex word
//   +4  handoff   gen + 1 when the last holder let go while threads waited (0xffffffff: none)
//   +8  yielder   thread id of that holder
//   +12 count     waiter entries in use
//   +16 yielderNs u64 the PID namespace of that holder
//   +24 kMaxWaiters entries of 24 bytes: u32 thread id (0: free), u32 zero, u64 PID namespace,
//       u64 thread start time
// A holder that lets go while others wait does not take the mutex again before one of them has had
// it: its next lock waits until gen moves on, as long as a waiter it can see runs. A waiter that is
// stopped, dead or out of sight is not waited for.
constexpr size_t kFairOffset = kHolderOffset + 16;
constexpr size_t kWaiterOffset = kFairOffset + 24;
constexpr uint32_t kMaxWaiters = 32;
constexpr size_t kWaiterSize = 24;
constexpr size_t kMutexFileSize = kWaiterOffset + kMaxWaiters * kWaiterSize;

pthread_mutex_t* MutexOf(kobj::Entry* e) { return reinterpret_cast<pthread_mutex_t*>(e->base + kobj::kMutexOffset); }
uint64_t* HolderOf(kobj::Entry* e) { return reinterpret_cast<uint64_t*>(e->base + kHolderOffset); }

struct Fair {
  uint32_t* gen;
  uint32_t* handoff;
  uint32_t* yielder;
  uint32_t* count;
  uint64_t* yielderNs;
  uint8_t* waiters;
};
Fair FairOf(uint8_t* base) {
  uint8_t* f = base + kFairOffset;
  return {reinterpret_cast<uint32_t*>(f), reinterpret_cast<uint32_t*>(f + 4), reinterpret_cast<uint32_t*>(f + 8),
          reinterpret_cast<uint32_t*>(f + 12), reinterpret_cast<uint64_t*>(f + 16), base + kWaiterOffset};
}
uint32_t* WaiterTid(const Fair& f, uint32_t i) { return reinterpret_cast<uint32_t*>(f.waiters + i * kWaiterSize); }
uint64_t* WaiterId(const Fair& f, uint32_t i) { return reinterpret_cast<uint64_t*>(f.waiters + i * kWaiterSize + 8); }

long Futex(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

uint64_t OwnThreadStart() {
  thread_local pid_t tid = 0;
  thread_local uint64_t start = 0;
  const pid_t me = kobj::ThreadId();
  if (tid != me) {
    tid = me;
    start = ThreadStartTime(0);
  }
  return start;
}

// Called by a thread that has just taken the mutex of the object mapped at `base`.
void WriteHolder(uint8_t* base) {
  auto* holder = reinterpret_cast<uint64_t*>(base + kHolderOffset);
  __atomic_store_n(holder, OwnPidNamespace(), __ATOMIC_RELAXED);
  __atomic_store_n(holder + 1, OwnThreadStart(), __ATOMIC_RELAXED);
}

// Called by a thread that has just taken the mutex: when this is no recursive take and a holder let
// the mutex go to waiters, the hand-off has happened: the generation moves on and that holder wakes.
void NoteAcquired(uint8_t* base) {
  const pthread_mutex_t* m = reinterpret_cast<const pthread_mutex_t*>(base + kobj::kMutexOffset);
  if (m->__data.__count > 1) return;
  WriteHolder(base);
  // Only a hand-off that is waited for moves the generation on: a lock nobody let go to others
  // stores nothing more.
  const Fair f = FairOf(base);
  const uint32_t gen = __atomic_load_n(f.gen, __ATOMIC_RELAXED);
  if (__atomic_load_n(f.handoff, __ATOMIC_ACQUIRE) != gen + 1) return;
  __atomic_store_n(f.gen, gen + 1, __ATOMIC_RELEASE);
  Futex(f.gen, FUTEX_WAKE, INT32_MAX, nullptr);
}

NamedMutex::Wait NoteHolder(kobj::Entry* e, NamedMutex::Wait w) {
  if (w == NamedMutex::Wait::Acquired || w == NamedMutex::Wait::Abandoned) NoteAcquired(e->base);
  return w;
}

// Whether a waiter other than the calling thread runs; entries of threads that have ended are freed
// on the way.
bool OtherWaiterRuns(uint8_t* base) {
  const Fair f = FairOf(base);
  const uint32_t me = static_cast<uint32_t>(kobj::ThreadId());
  bool runs = false;
  for (uint32_t i = 0; i < kMaxWaiters && !runs; ++i) {
    uint32_t tid = __atomic_load_n(WaiterTid(f, i), __ATOMIC_ACQUIRE);
    if (tid == 0 || tid == me) continue;
    const uint64_t ns = __atomic_load_n(WaiterId(f, i), __ATOMIC_RELAXED);
    const uint64_t start = __atomic_load_n(WaiterId(f, i) + 1, __ATOMIC_RELAXED);
    if (ns != OwnPidNamespace() || start == 0) continue;  // out of sight, or still being written
    if (ThreadRuns(static_cast<int>(tid), start)) {
      runs = true;
    } else if (ThreadStartTime(static_cast<int>(tid)) != start &&
               __atomic_compare_exchange_n(WaiterTid(f, i), &tid, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
      __atomic_fetch_sub(f.count, 1, __ATOMIC_RELEASE);  // it ended while it waited
    }
  }
  return runs;
}

// A thread's entry among the waiters for the time it waits; none when all are taken (it then waits
// without a claim to the hand-off).
class WaiterEntry {
 public:
  explicit WaiterEntry(uint8_t* base) : m_fair(FairOf(base)), m_tid(static_cast<uint32_t>(kobj::ThreadId())) {
    for (uint32_t i = 0; i < kMaxWaiters; ++i) {
      uint32_t expected = 0;
      if (!__atomic_compare_exchange_n(WaiterTid(m_fair, i), &expected, m_tid, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_RELAXED)) {
        continue;
      }
      __atomic_store_n(WaiterId(m_fair, i), OwnPidNamespace(), __ATOMIC_RELAXED);
      __atomic_store_n(WaiterId(m_fair, i) + 1, OwnThreadStart(), __ATOMIC_RELEASE);
      __atomic_fetch_add(m_fair.count, 1, __ATOMIC_ACQ_REL);
      m_index = i;
      return;
    }
  }
  ~WaiterEntry() {
    if (m_index == kMaxWaiters) return;
    uint32_t expected = m_tid;
    if (__atomic_compare_exchange_n(WaiterTid(m_fair, m_index), &expected, 0u, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED)) {
      __atomic_store_n(WaiterId(m_fair, m_index) + 1, uint64_t{0}, __ATOMIC_RELAXED);
      __atomic_fetch_sub(m_fair.count, 1, __ATOMIC_RELEASE);
    }
    // A holder that waits for the hand-off looks again at who still waits.
    Futex(m_fair.gen, FUTEX_WAKE, INT32_MAX, nullptr);
  }
  WaiterEntry(const WaiterEntry&) = delete;
  WaiterEntry& operator=(const WaiterEntry&) = delete;

 private:
  Fair m_fair;
  uint32_t m_tid;
  uint32_t m_index = kMaxWaiters;
};

// Whether a holder let the mutex go to waiters that have not had it yet (two loads: the common case
// of a lock nobody waits for costs nothing more).
bool HandOffPending(uint8_t* base) {
  const Fair f = FairOf(base);
  return __atomic_load_n(f.handoff, __ATOMIC_ACQUIRE) == __atomic_load_n(f.gen, __ATOMIC_ACQUIRE) + 1;
}

// The calling thread let the mutex go while others waited: until one of them has had it (or none of
// them runs any more, or the deadline passes), it does not take it again. False at the deadline.
bool AwaitHandOff(uint8_t* base, const Deadline& deadline) {
  const Fair f = FairOf(base);
  const uint32_t me = static_cast<uint32_t>(kobj::ThreadId());
  // How often a waiter that stopped meanwhile is looked for; the hand-off itself wakes the wait.
  constexpr auto kLook = std::chrono::milliseconds(20);
  for (;;) {
    const uint32_t gen = __atomic_load_n(f.gen, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(f.handoff, __ATOMIC_RELAXED) != gen + 1 || __atomic_load_n(f.yielder, __ATOMIC_RELAXED) != me ||
        __atomic_load_n(f.yielderNs, __ATOMIC_RELAXED) != OwnPidNamespace() ||
        __atomic_load_n(f.count, __ATOMIC_ACQUIRE) == 0 || !OtherWaiterRuns(base)) {
      return true;
    }
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kLook);
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
    const timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    Futex(f.gen, FUTEX_WAIT, gen, &ts);
  }
}

bool InitMutex(uint8_t* base, size_t size) {
  pthread_mutexattr_t a;
  if (pthread_mutexattr_init(&a) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(base + kobj::kMutexOffset), &a) == 0;
  pthread_mutexattr_destroy(&a);
  if (ok) {
    __atomic_store_n(FairOf(base).handoff, 0xffffffffu, __ATOMIC_RELAXED);
    __atomic_store_n(reinterpret_cast<uint32_t*>(base), kMutexMagic, __ATOMIC_RELEASE);
  }
  return ok;
}

bool CheckMutex(const uint8_t* base, size_t size) {
  return size >= kMutexFileSize &&
         __atomic_load_n(reinterpret_cast<const uint32_t*>(base), __ATOMIC_ACQUIRE) == kMutexMagic;
}

NamedMutex::Wait FromLockResult(pthread_mutex_t* m, int r) {
  switch (r) {
    case 0: return NamedMutex::Wait::Acquired;
    case EOWNERDEAD:
      // The previous owner died holding it: repair and keep it.
      return pthread_mutex_consistent(m) == 0 ? NamedMutex::Wait::Abandoned : NamedMutex::Wait::Failed;
    case ETIMEDOUT:
    case EBUSY: return NamedMutex::Wait::TimedOut;
    default: return NamedMutex::Wait::Failed;
  }
}

}  // namespace

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    Close();
    m_entry = std::exchange(other.m_entry, nullptr);
  }
  return *this;
}

std::pair<Rc, NamedMutex> NamedMutex::Create(std::u16string_view name, bool initialOwner, Scope scope) {
  kobj::Init init = [initialOwner](uint8_t* base, size_t size) {
    if (!InitMutex(base, size)) return false;
    // Taken before any other process can see it.
    if (!initialOwner) return true;
    if (pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(base + kobj::kMutexOffset)) != 0) return false;
    NoteAcquired(base);
    return true;
  };
  auto [rc, e] = kobj::Acquire(name, ObjectKind::Mutex, scope, kobj::Mode::Create, kMutexFileSize, init, CheckMutex);
  return {rc, NamedMutex(e)};
}

std::pair<Rc, NamedMutex> NamedMutex::Open(std::u16string_view name, Scope scope) {
  auto [rc, e] = kobj::Acquire(name, ObjectKind::Mutex, scope, kobj::Mode::Open, 0, nullptr, CheckMutex);
  return {rc, NamedMutex(e)};
}

NamedMutex::Wait NamedMutex::Lock(Deadline deadline) {
  if (!m_entry) return Wait::Failed;
  return NoteHolder(m_entry, LockUntil(deadline));
}

namespace {

// The pthread wait itself, until the deadline (none: no limit).
NamedMutex::Wait TimedLock(pthread_mutex_t* m, const Deadline& deadline) {
  if (!deadline) return FromLockResult(m, pthread_mutex_lock(m));
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
  if (ns <= 0) return NamedMutex::Wait::TimedOut;
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  int r;
  do {
    r = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &ts);
  } while (r == EINTR);
  return FromLockResult(m, r);
}

}  // namespace

NamedMutex::Wait NamedMutex::LockUntil(Deadline deadline) {
  pthread_mutex_t* m = MutexOf(m_entry);
  if (HandOffPending(m_entry->base) && !HeldByCaller() && !AwaitHandOff(m_entry->base, deadline)) return Wait::TimedOut;
  const int r = pthread_mutex_trylock(m);
  if (r != EBUSY) return FromLockResult(m, r);
  WaiterEntry waiting(m_entry->base);
  return TimedLock(m, deadline);
}

NamedMutex::Wait NamedMutex::LockWhileOwnerRuns() {
  if (!m_entry) return Wait::Failed;
  // A free mutex is taken at once, whatever bound the thread waits under (a wait until a bound
  // tries it first too), unless this thread let it go to waiters that have not had it yet.
  pthread_mutex_t* m = MutexOf(m_entry);
  const Deadline bound = CurrentWaitBound();
  if (bound) return Lock(bound);
  if (HandOffPending(m_entry->base) && !HeldByCaller() && !AwaitHandOff(m_entry->base, LockDeadline())) {
    return Wait::TimedOut;
  }
  const int r = pthread_mutex_trylock(m);
  if (r != EBUSY) return NoteHolder(m_entry, FromLockResult(m, r));
  // An owner this process already waited the whole limit for, and still stopped: every call behind
  // it would otherwise wait the limit again (a process stopped while it held a lock for a moment
  // would cost each of them that long). The owner is known here by its thread id and that thread's
  // start time as /proc tells it now: what the holder wrote beside the mutex may still be its
  // predecessor's when it was stopped just after it took the mutex.
  if (const uint64_t stalled = m_entry->stalledOwner.load(std::memory_order_relaxed);
      stalled != 0 && stalled == static_cast<uint64_t>(OwnerThread()) && OwnerSeenStopped() &&
      ThreadStartTime(static_cast<int>(stalled)) == m_entry->stalledOwnerStart.load(std::memory_order_relaxed)) {
    return Wait::TimedOut;
  }
  WaiterEntry waiting(m_entry->base);
  // In slices: after each one the owner is looked at, and only the time it spends stopped (or out
  // of sight) counts against the limit. The slices only pace those looks: a holder that lets go or
  // dies wakes the wait at once.
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kSlice{200};
  auto stalledSince = Clock::now();
  for (;;) {
    const auto limit = LockWaitLimit();
    const auto now = Clock::now();
    if (now - stalledSince >= limit) {
      if (const int tid = OwnerThread(); tid > 0 && OwnerSeenStopped()) {
        m_entry->stalledOwnerStart.store(ThreadStartTime(tid), std::memory_order_relaxed);
        m_entry->stalledOwner.store(static_cast<uint64_t>(tid), std::memory_order_relaxed);
      }
      return Wait::TimedOut;
    }
    const auto until = std::min(now + kSlice, stalledSince + limit);
    const Wait w = NoteHolder(m_entry, TimedLock(m, Deadline(until)));
    if (w != Wait::TimedOut) return w;
    if (OwnerRuns()) stalledSince = Clock::now();
  }
}

bool NamedMutex::OwnerRuns() const {
  const int owner = OwnerThread();
  if (owner <= 0) return false;
  // A holder in another PID namespace (a container or sandbox that shares the area) cannot be looked
  // at from here: unknown, so the limit applies. A thread id that now names another thread neither.
  const uint64_t* holder = HolderOf(m_entry);
  if (__atomic_load_n(holder, __ATOMIC_RELAXED) != OwnPidNamespace()) return false;
  return ThreadRuns(owner, __atomic_load_n(holder + 1, __ATOMIC_RELAXED));
}

bool NamedMutex::OwnerSeenStopped() const {
  // Only an owner this process can look at: one out of sight may be busy, and keeps its limit.
  const int owner = OwnerThread();
  if (owner <= 0 || __atomic_load_n(HolderOf(m_entry), __ATOMIC_RELAXED) != OwnPidNamespace()) return false;
  return ThreadStartTime(owner) != 0 && !ThreadRuns(owner);
}

int NamedMutex::OwnerThread() const {
  if (!m_entry) return 0;
  const pthread_mutex_t* m = reinterpret_cast<const pthread_mutex_t*>(m_entry->base + kobj::kMutexOffset);
  return __atomic_load_n(&m->__data.__owner, __ATOMIC_RELAXED);
}

bool NamedMutex::HeldByThisProcess() const {
  const int owner = OwnerThread();
  if (owner <= 0) return false;
  // The threads of a process are the entries of its task folder.
  struct stat st;
  return stat(("/proc/self/task/" + std::to_string(owner)).c_str(), &st) == 0;
}

NamedMutex::Wait NamedMutex::TryLock() {
  if (!m_entry) return Wait::Failed;
  pthread_mutex_t* m = MutexOf(m_entry);
  // Not before the waiters this thread let it go to.
  if (HandOffPending(m_entry->base) && !HeldByCaller() &&
      !AwaitHandOff(m_entry->base, Deadline(std::chrono::steady_clock::now()))) {
    return Wait::TimedOut;
  }
  return NoteHolder(m_entry, FromLockResult(m, pthread_mutex_trylock(m)));
}

Rc NamedMutex::Unlock() {
  if (!m_entry) return kLockFailure;
  pthread_mutex_t* m = MutexOf(m_entry);
  // The last unlock of a hold lets the waiters in before this thread takes the mutex again.
  const Fair f = FairOf(m_entry->base);
  if (__atomic_load_n(f.count, __ATOMIC_ACQUIRE) != 0 && m->__data.__count <= 1 && HeldByCaller()) {
    __atomic_store_n(f.yielder, static_cast<uint32_t>(kobj::ThreadId()), __ATOMIC_RELAXED);
    __atomic_store_n(f.yielderNs, OwnPidNamespace(), __ATOMIC_RELAXED);
    __atomic_store_n(f.handoff, __atomic_load_n(f.gen, __ATOMIC_RELAXED) + 1, __ATOMIC_RELEASE);
  }
  return pthread_mutex_unlock(m) == 0 ? kOk : kFailure;
}

bool NamedMutex::HeldByCaller() const {
  if (!m_entry) return false;
  const pthread_mutex_t* m = reinterpret_cast<const pthread_mutex_t*>(m_entry->base + kobj::kMutexOffset);
  return __atomic_load_n(&m->__data.__owner, __ATOMIC_RELAXED) == kobj::ThreadId();
}

void NamedMutex::Close() {
  if (m_entry) kobj::Release(std::exchange(m_entry, nullptr));
}

}  // namespace r7k::platform
