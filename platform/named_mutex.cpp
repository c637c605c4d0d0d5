#include "platform/named_mutex.h"

#include "platform/lock_wait.h"

#include <pthread.h>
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
constexpr size_t kMutexFileSize = kHolderOffset + 16;

pthread_mutex_t* MutexOf(kobj::Entry* e) { return reinterpret_cast<pthread_mutex_t*>(e->base + kobj::kMutexOffset); }
uint64_t* HolderOf(kobj::Entry* e) { return reinterpret_cast<uint64_t*>(e->base + kHolderOffset); }

uint64_t OwnPidNamespace() {
  static const uint64_t ns = [] {
    struct stat st {};
    return stat("/proc/self/ns/pid", &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
  }();
  return ns;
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

NamedMutex::Wait NoteHolder(kobj::Entry* e, NamedMutex::Wait w) {
  if (w == NamedMutex::Wait::Acquired || w == NamedMutex::Wait::Abandoned) WriteHolder(e->base);
  return w;
}

bool InitMutex(uint8_t* base, size_t size) {
  pthread_mutexattr_t a;
  if (pthread_mutexattr_init(&a) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(base + kobj::kMutexOffset), &a) == 0;
  pthread_mutexattr_destroy(&a);
  if (ok) __atomic_store_n(reinterpret_cast<uint32_t*>(base), kMutexMagic, __ATOMIC_RELEASE);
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
    WriteHolder(base);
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

NamedMutex::Wait NamedMutex::LockUntil(Deadline deadline) {
  pthread_mutex_t* m = MutexOf(m_entry);
  if (!deadline) return FromLockResult(m, pthread_mutex_lock(m));
  int r = pthread_mutex_trylock(m);
  if (r != EBUSY) return FromLockResult(m, r);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
  if (ns <= 0) return Wait::TimedOut;
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  do {
    r = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &ts);
  } while (r == EINTR);
  return FromLockResult(m, r);
}

NamedMutex::Wait NamedMutex::LockWhileOwnerRuns() {
  if (!m_entry) return Wait::Failed;
  // A free mutex is taken at once, whatever bound the thread waits under (a wait until a bound
  // tries it first too).
  pthread_mutex_t* m = MutexOf(m_entry);
  const int r = pthread_mutex_trylock(m);
  if (r != EBUSY) return NoteHolder(m_entry, FromLockResult(m, r));
  if (const Deadline bound = CurrentWaitBound()) return Lock(bound);
  // In slices: after each one the owner is looked at, and only the time it spends stopped (or out
  // of sight) counts against the limit.
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kSlice{200};
  auto stalledSince = Clock::now();
  for (;;) {
    const auto limit = LockWaitLimit();
    const auto now = Clock::now();
    if (now - stalledSince >= limit) return Wait::TimedOut;
    const auto until = std::min(now + kSlice, stalledSince + limit);
    const Wait w = Lock(Deadline(until));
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
  return NoteHolder(m_entry, FromLockResult(m, pthread_mutex_trylock(m)));
}

Rc NamedMutex::Unlock() {
  if (!m_entry) return kLockFailure;
  return pthread_mutex_unlock(MutexOf(m_entry)) == 0 ? kOk : kFailure;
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
