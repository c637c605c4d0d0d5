#include "platform/named_event.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <optional>
#include <vector>

namespace r7k::platform {

namespace {

constexpr uint32_t kEventMagic = 0x56454B52;  // "RKEV"
constexpr uint32_t kHubMagic = 0x42484B52;    // "RKHB"

// Event file: u32 magic, u32 manual-reset flag, u32 word (bit 0 state, bits above a change count),
// u32 count of single-object sleepers on the word, u32 count of multi-object sleepers on the word.
// Hub file: u32 magic, u32 generation, u32 count of sleepers on the generation, then the robust mutex
// that WaitAll takes its events under.
constexpr size_t kEventSize = 32;
constexpr size_t kHubSize = kobj::kMutexOffset + sizeof(pthread_mutex_t);

using Word = std::atomic_ref<uint32_t>;

uint32_t& At(kobj::Entry* e, size_t offset) { return *reinterpret_cast<uint32_t*>(e->base + offset); }
Word State(kobj::Entry* e) { return Word(At(e, 8)); }
Word Sleepers(kobj::Entry* e) { return Word(At(e, 12)); }
Word MultiSleepers(kobj::Entry* e) { return Word(At(e, 16)); }
Word Generation(kobj::Entry* hub) { return Word(At(hub, 4)); }
Word HubSleepers(kobj::Entry* hub) { return Word(At(hub, 8)); }
pthread_mutex_t* HubMutex(kobj::Entry* hub) {
  return reinterpret_cast<pthread_mutex_t*>(hub->base + kobj::kMutexOffset);
}
bool IsManual(kobj::Entry* e) { return At(e, 4) != 0; }

long Futex(uint32_t* addr, int op, uint32_t val, const timespec* ts) {
  return syscall(SYS_futex, addr, op, val, ts, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// Sleeps while *addr == expected, until woken or the deadline (absolute, monotonic clock).
// The deadline as an absolute monotonic time for the kernel; null for no deadline.
const timespec* AbsoluteTime(const Deadline& deadline, timespec& ts) {
  if (!deadline) return nullptr;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
  if (ns < 0) ns = 0;
  ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  return &ts;
}

void FutexWait(uint32_t& word, uint32_t expected, const Deadline& deadline) {
  timespec ts{};
  Futex(&word, FUTEX_WAIT_BITSET, expected, AbsoluteTime(deadline, ts));
}

void FutexWake(uint32_t& word, int count) { Futex(&word, FUTEX_WAKE, static_cast<uint32_t>(count), nullptr); }

bool Expired(const Deadline& d) { return d && std::chrono::steady_clock::now() >= *d; }

// Waits on several words at once (futex_waitv): true when woken or a word differed from its value,
// false on time-out. Sets `unsupported` when the kernel lacks the call.
bool FutexWaitMany(std::vector<futex_waitv>& words, const Deadline& deadline, bool& unsupported) {
  timespec ts{};
  const timespec* pts = AbsoluteTime(deadline, ts);
  long r = syscall(SYS_futex_waitv, words.data(), static_cast<unsigned>(words.size()), 0u, pts, CLOCK_MONOTONIC);
  if (r < 0 && errno == ENOSYS) unsupported = true;
  return !(r < 0 && errno == ETIMEDOUT);
}

// Whether waits on several events can sleep on the events' own words; otherwise they sleep on the
// hub's generation, which every Set then bumps.
std::atomic<bool>& WaitManySupported() {
  static std::atomic<bool> supported = [] {
    long r = syscall(SYS_futex_waitv, nullptr, 0u, 0u, nullptr, CLOCK_MONOTONIC);
    return !(r < 0 && errno == ENOSYS);
  }();
  return supported;
}

// Tells sleepers that the event's word changed to signalled. Multi-object sleepers are all woken: one
// of them may not be able to take the event (WaitAll), and a single wake-up would then be lost.
void WakeFor(kobj::Entry* e, kobj::Entry* hub) {
  uint32_t single = Sleepers(e).load(), multi = MultiSleepers(e).load();
  if (single + multi > 0) FutexWake(At(e, 8), multi > 0 || IsManual(e) ? INT_MAX : 1);
  if (hub && HubSleepers(hub).load() > 0) {
    Generation(hub).fetch_add(1);
    FutexWake(At(hub, 4), INT_MAX);
  }
}

// Takes the event when it is signalled (auto-reset: clears it). Returns the word it took it from.
bool TryTake(kobj::Entry* e, uint32_t* takenFrom = nullptr) {
  Word w = State(e);
  uint32_t v = w.load();
  while (v & 1u) {
    if (IsManual(e)) return true;
    if (w.compare_exchange_weak(v, (v + 2u) & ~1u)) {
      if (takenFrom) *takenFrom = v;
      return true;
    }
  }
  return false;
}

bool InitEvent(uint8_t* base, bool manual, bool initial) {
  auto* w = reinterpret_cast<uint32_t*>(base);
  w[1] = manual ? 1u : 0u;
  w[2] = initial ? 1u : 0u;
  __atomic_store_n(&w[0], kEventMagic, __ATOMIC_RELEASE);
  return true;
}

bool CheckEvent(const uint8_t* base, size_t size) {
  return size >= kEventSize &&
         __atomic_load_n(reinterpret_cast<const uint32_t*>(base), __ATOMIC_ACQUIRE) == kEventMagic;
}

bool InitHub(uint8_t* base, size_t) {
  pthread_mutexattr_t a;
  if (pthread_mutexattr_init(&a) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(base + kobj::kMutexOffset), &a) == 0;
  pthread_mutexattr_destroy(&a);
  if (ok) __atomic_store_n(reinterpret_cast<uint32_t*>(base), kHubMagic, __ATOMIC_RELEASE);
  return ok;
}

bool CheckHub(const uint8_t* base, size_t size) {
  return size >= kHubSize && __atomic_load_n(reinterpret_cast<const uint32_t*>(base), __ATOMIC_ACQUIRE) == kHubMagic;
}

kobj::Entry* AcquireHub() {
  auto [rc, hub] =
      kobj::AcquirePath(kobj::AreaFile(Scope::User, ".events"), kobj::AreaFile(Scope::User, ".lock"),
                        ObjectKind::EventHub, Scope::User, kobj::Mode::Create, kHubSize, InitHub, CheckHub);
  return hub;
}

// Held for a few instructions by each taker; a holder that hangs fails the wait at the lock deadline.
bool LockHub(kobj::Entry* hub) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(LockDeadline()->time_since_epoch()).count();
  const timespec until{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  int r;
  do {
    r = pthread_mutex_clocklock(HubMutex(hub), CLOCK_MONOTONIC, &until);
  } while (r == EINTR);
  if (r == EOWNERDEAD) r = pthread_mutex_consistent(HubMutex(hub));
  return r == 0;
}

// Counts this thread as a sleeper on the hub's generation for its scope.
class HubSleeper {
 public:
  explicit HubSleeper(kobj::Entry* hub) : m_hub(hub) { HubSleepers(hub).fetch_add(1); }
  ~HubSleeper() { HubSleepers(m_hub).fetch_sub(1); }

 private:
  kobj::Entry* m_hub;
};

// A wait on several events: sleeps on the events' own words when it can, else on the hub.
class ManyWait {
 public:
  ManyWait(const std::vector<kobj::Entry*>& set, kobj::Entry* hub) : m_set(set), m_hub(hub) {
    if (set.size() <= FUTEX_WAITV_MAX && WaitManySupported()) {
      m_words.resize(set.size());
      for (size_t i = 0; i < set.size(); ++i) {
        m_words[i] = {0, reinterpret_cast<uintptr_t>(&At(set[i], 8)), FUTEX_32, 0};
        MultiSleepers(set[i]).fetch_add(1);
      }
    } else {
      m_hubSleeper.emplace(hub);
    }
  }
  ~ManyWait() {
    if (!m_hubSleeper)
      for (kobj::Entry* e : m_set) MultiSleepers(e).fetch_sub(1);
  }
  ManyWait(const ManyWait&) = delete;
  ManyWait& operator=(const ManyWait&) = delete;

  // Notes what the events look like now; Sleep returns early when anything changes after this.
  void Observe() {
    if (m_hubSleeper) {
      m_generation = Generation(m_hub).load();
      return;
    }
    for (size_t i = 0; i < m_set.size(); ++i) m_words[i].val = State(m_set[i]).load();
  }
  void Sleep(const Deadline& deadline) {
    if (m_hubSleeper) {
      FutexWait(At(m_hub, 4), m_generation, deadline);
      return;
    }
    bool unsupported = false;
    FutexWaitMany(m_words, deadline, unsupported);
    if (unsupported) {
      // Not reached once the probe has answered; sleep on the hub from now on.
      WaitManySupported() = false;
      for (kobj::Entry* e : m_set) MultiSleepers(e).fetch_sub(1);
      m_hubSleeper.emplace(m_hub);
    }
  }

 private:
  const std::vector<kobj::Entry*>& m_set;
  kobj::Entry* m_hub;
  std::vector<futex_waitv> m_words;
  std::optional<HubSleeper> m_hubSleeper;
  uint32_t m_generation = 0;
};

}  // namespace

struct EventAccess {
  static kobj::Entry* Entry(const NamedEvent* e) { return e ? e->m_entry : nullptr; }
  static kobj::Entry* Hub(const NamedEvent* e) { return e ? e->m_hub : nullptr; }
};

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
  if (this != &other) {
    Close();
    m_entry = std::exchange(other.m_entry, nullptr);
    m_hub = std::exchange(other.m_hub, nullptr);
  }
  return *this;
}

std::pair<Rc, NamedEvent> NamedEvent::Create(std::u16string_view name, bool manualReset, bool initialState) {
  NamedEvent ev;
  ev.m_hub = AcquireHub();
  if (!ev.m_hub) return {kFailure, NamedEvent()};
  auto [rc, e] = kobj::Acquire(
      name, ObjectKind::Event, Scope::User, kobj::Mode::Create, kEventSize,
      [&](uint8_t* base, size_t) { return InitEvent(base, manualReset, initialState); }, CheckEvent);
  ev.m_entry = e;
  if (!e) return {rc, NamedEvent()};
  return {rc, std::move(ev)};
}

std::pair<Rc, NamedEvent> NamedEvent::Open(std::u16string_view name) {
  NamedEvent ev;
  auto [rc, e] = kobj::Acquire(name, ObjectKind::Event, Scope::User, kobj::Mode::Open, 0, nullptr, CheckEvent);
  if (!e) return {rc, NamedEvent()};
  ev.m_entry = e;
  ev.m_hub = AcquireHub();
  if (!ev.m_hub) return {kFailure, NamedEvent()};
  return {kOk, std::move(ev)};
}

Rc NamedEvent::Set() {
  if (!m_entry) return kLockFailure;
  Word w = State(m_entry);
  uint32_t v = w.load();
  do {
    if (v & 1u) return kOk;  // already signalled
  } while (!w.compare_exchange_weak(v, (v + 2u) | 1u));
  WakeFor(m_entry, m_hub);
  return kOk;
}

Rc NamedEvent::Reset() {
  if (!m_entry) return kLockFailure;
  Word w = State(m_entry);
  uint32_t v = w.load();
  do {
    if (!(v & 1u)) return kOk;
  } while (!w.compare_exchange_weak(v, (v + 2u) & ~1u));
  return kOk;
}

bool NamedEvent::ManualReset() const { return m_entry && IsManual(m_entry); }

void NamedEvent::Close() {
  if (m_entry) kobj::Release(std::exchange(m_entry, nullptr));
  if (m_hub) kobj::Release(std::exchange(m_hub, nullptr));
}

WaitResult WaitAny(std::span<NamedEvent* const> events, Deadline deadline) {
  if (events.empty()) return {WaitResult::Failed, 0};
  for (NamedEvent* ev : events)
    if (!EventAccess::Entry(ev) || EventAccess::Hub(ev) != EventAccess::Hub(events[0])) return {WaitResult::Failed, 0};

  if (events.size() == 1) {
    kobj::Entry* e = EventAccess::Entry(events[0]);
    for (;;) {
      if (TryTake(e)) return {WaitResult::Signalled, 0};
      uint32_t v = State(e).load();
      if (v & 1u) continue;
      if (Expired(deadline)) return {WaitResult::TimedOut, 0};
      Sleepers(e).fetch_add(1);
      FutexWait(At(e, 8), v, deadline);
      Sleepers(e).fetch_sub(1);
    }
  }

  std::vector<kobj::Entry*> set;
  set.reserve(events.size());
  for (NamedEvent* ev : events) set.push_back(EventAccess::Entry(ev));
  ManyWait wait(set, EventAccess::Hub(events[0]));
  for (;;) {
    wait.Observe();
    for (size_t i = 0; i < set.size(); ++i)
      if (TryTake(set[i])) return {WaitResult::Signalled, i};
    if (Expired(deadline)) return {WaitResult::TimedOut, 0};
    wait.Sleep(deadline);
  }
}

WaitResult WaitAll(std::span<NamedEvent* const> events, Deadline deadline) {
  if (events.empty()) return {WaitResult::Failed, 0};
  std::vector<kobj::Entry*> set;
  set.reserve(events.size());
  for (NamedEvent* ev : events) {
    kobj::Entry* e = EventAccess::Entry(ev);
    if (!e || EventAccess::Hub(ev) != EventAccess::Hub(events[0])) return {WaitResult::Failed, 0};
    if (std::find(set.begin(), set.end(), e) == set.end()) set.push_back(e);
  }
  kobj::Entry* hub = EventAccess::Hub(events[0]);
  ManyWait wait(set, hub);
  std::vector<std::pair<kobj::Entry*, uint32_t>> taken;
  for (;;) {
    wait.Observe();
    bool all = std::all_of(set.begin(), set.end(), [](kobj::Entry* e) { return (State(e).load() & 1u) != 0; });
    bool got = false;
    if (all) {
      // WaitAll callers exclude each other here; single waiters may still take an event between our
      // check and our take, in which case everything taken so far is given back.
      if (!LockHub(hub)) return {WaitResult::Failed, 0};
      taken.clear();
      got = true;
      for (kobj::Entry* e : set) {
        uint32_t from = 0;
        if (!TryTake(e, &from)) {
          got = false;
          break;
        }
        if (!IsManual(e)) taken.emplace_back(e, from);
      }
      if (!got) {
        for (auto& [e, from] : taken) {
          // Give it back unless it changed since (a Set or Reset after our take wins).
          uint32_t expect = (from + 2u) & ~1u;
          if (State(e).compare_exchange_strong(expect, (from + 4u) | 1u)) WakeFor(e, hub);
        }
      }
      pthread_mutex_unlock(HubMutex(hub));
      if (got) return {WaitResult::Signalled, 0};
      continue;
    }
    if (Expired(deadline)) return {WaitResult::TimedOut, 0};
    wait.Sleep(deadline);
  }
}

}  // namespace r7k::platform
