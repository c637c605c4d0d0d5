// Named kernel objects against what they are built on, measured side by side in one run:
// - uncontended lock+unlock of a named mutex against a bare robust process-shared pthread mutex;
// - cross-process event set-to-wake latency (median, 99th percentile) against a 65-byte
//   SOCK_SEQPACKET round trip between two processes;
// - open of a named object that another process holds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/references.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/shared_section.h"
#include "runtime/named_objects.h"

// Passed to posix_spawn so that children inherit this process's environment, including R7K_ROOT.
extern char** environ;

using namespace r7k::platform;
using Clock = std::chrono::steady_clock;

namespace {

// Both processes read the same monotonic clock, so the child can subtract the parent's timestamp
// directly.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Re-executes this same binary, and main dispatches on args[1]. dup2 onto descriptor 3 clears
// close-on-exec there, so the passed socket survives exec. The result is -1 if spawning fails.
pid_t Spawn(const std::vector<std::string>& args, int keepFd = -1) {
  // A mutable copy, because argv needs non-const char pointers.
  std::vector<std::string> store = args;
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (keepFd >= 0) posix_spawn_file_actions_adddup2(&fa, keepFd, 3);
  pid_t pid = -1;
  posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// waitpid after SIGTERM collects the child so no zombie is left.
void Reap(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Child: answers every "ping" with "pong" and records when it woke.
int EventEcho() {
  auto [a, ping] = NamedEvent::Open(u"Global\\ping");
  auto [b, pong] = NamedEvent::Open(u"Global\\pong");
  auto [c, stamps] = SharedSection::Open(u"Global\\stamps");
  // The parent creates these objects before it spawns this child, so a missing object means setup
  // failed.
  if (!ping || !pong || !stamps) return 1;
  // Slot 0 holds the parent's send time; slot 1 holds the wake delay the child measured.
  auto* slots = reinterpret_cast<int64_t*>(stamps.Bytes().data());
  NamedEvent* list[] = {&ping};
  for (;;) {
    if (WaitAny(list, DeadlineIn(std::chrono::seconds(30))).kind != WaitResult::Signalled) return 0;
    // Written before pong.Set, so the value is in place when the parent wakes and reads it.
    slots[1] = NowNs() - slots[0];
    pong.Set();
  }
}

// Child: echoes seqpacket messages on descriptor 3.
int SocketEcho() {
  char buf[128];
  for (;;) {
    // SOCK_SEQPACKET keeps message boundaries, so each recv returns one 65-byte report. A return
    // of 0 means the parent closed its end.
    ssize_t n = recv(3, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    send(3, buf, static_cast<size_t>(n), 0);
  }
}

// Child: holds a named mutex until killed.
int Holder() {
  // Creates a mutex and an event under one name and ignores the results, then signals ready and
  // sleeps until SIGTERM.
  auto [rc, m] = NamedMutex::Create(u"Global\\held", false);
  auto [rc2, e] = NamedEvent::Create(u"Global\\held", false, false);
  auto [rc3, ready] = NamedEvent::Open(u"Global\\ready");
  ready.Set();
  pause();
  return 0;
}

// Sorts, then takes index size/2 for the median and min(size-1, size*99/100) for p99; 20000
// samples give indices 10000 and 19800.
void Percentiles(benchmark::State& state, std::vector<int64_t>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["median_us"] = ns[ns.size() / 2] / 1000.0;
  state.counters["p99_us"] = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000.0;
}

void BM_BareRobustMutex(benchmark::State& state) {
  r7k::bench::BareRobustMutex mutex;
  for (auto _ : state) {
    pthread_mutex_lock(mutex.m);
    pthread_mutex_unlock(mutex.m);
  }
}
BENCHMARK(BM_BareRobustMutex);

void BM_NamedMutex(benchmark::State& state) {
  auto [rc, m] = NamedMutex::Create(u"Global\\bench", false);
  for (auto _ : state) {
    if (m.Lock() != NamedMutex::Wait::Acquired) state.SkipWithError("lock");
    m.Unlock();
  }
}
BENCHMARK(BM_NamedMutex);

void BM_CNamedMutex(benchmark::State& state) {
  r7k::CNamedMutex m;
  m.OpenOrCreate(u"bench_c");
  for (auto _ : state) {
    if (m.Lock() != 0) state.SkipWithError("lock");
    m.Unlock();
  }
}
BENCHMARK(BM_CNamedMutex);

void BM_EventSetToWake(benchmark::State& state) {
  auto [a, ping] = NamedEvent::Create(u"Global\\ping", false, false);
  auto [b, pong] = NamedEvent::Create(u"Global\\pong", false, false);
  auto [c, stamps] = SharedSection::Create(u"Global\\stamps", 64);
  // volatile forces a fresh read of slots[1] after each wake, since the child writes it. The
  // 64-byte section holds both slots.
  auto* slots = reinterpret_cast<volatile int64_t*>(stamps.Bytes().data());
  // Spawned only after all three objects exist, so the child's Opens find them.
  pid_t child = Spawn({"bench_kobj", "--event-echo"});
  NamedEvent* list[] = {&pong};
  std::vector<int64_t> wake, roundTrip;
  for (auto _ : state) {
    int64_t t0 = NowNs();
    slots[0] = t0;
    ping.Set();
    if (WaitAny(list, DeadlineIn(std::chrono::seconds(5))).kind != WaitResult::Signalled) {
      state.SkipWithError("no answer");
      break;
    }
    roundTrip.push_back(NowNs() - t0);
    wake.push_back(static_cast<int64_t>(slots[1]));
  }
  Percentiles(state, wake);
  std::sort(roundTrip.begin(), roundTrip.end());
  if (!roundTrip.empty()) state.counters["roundtrip_median_us"] = roundTrip[roundTrip.size() / 2] / 1000.0;
  Reap(child);
}
// Fixed at 20000 iterations so the percentiles rest on a known sample. Real time is used because
// the waits block, and CPU time would leave them out.
BENCHMARK(BM_EventSetToWake)->Iterations(20000)->UseRealTime();

void BM_SeqpacketRoundTrip(benchmark::State& state) {
  int sv[2];
  // The child gets sv[1] as descriptor 3. The parent then closes its own copy, so closing sv[0]
  // later ends the child's recv loop.
  socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv);
  pid_t child = Spawn({"bench_kobj", "--socket-echo"}, sv[1]);
  close(sv[1]);
  char msg[65] = {1}, buf[128];
  std::vector<int64_t> ns;
  for (auto _ : state) {
    int64_t t0 = NowNs();
    send(sv[0], msg, sizeof msg, 0);
    if (recv(sv[0], buf, sizeof buf, 0) != 65) {
      state.SkipWithError("no answer");
      break;
    }
    ns.push_back(NowNs() - t0);
  }
  Percentiles(state, ns);
  close(sv[0]);
  Reap(child);
}
BENCHMARK(BM_SeqpacketRoundTrip)->Iterations(20000)->UseRealTime();

// Open and close of objects held by another process: the full path (area lock, flock, mmap).
void BM_OpenHeldByAnotherProcess(benchmark::State& state) {
  // Created before spawning, because the holder only opens ready and would find nothing otherwise.
  auto [r, ready] = NamedEvent::Create(u"Global\\ready", false, false);
  pid_t child = Spawn({"bench_kobj", "--holder"});
  NamedEvent* list[] = {&ready};
  if (WaitAny(list, DeadlineIn(std::chrono::seconds(5))).kind != WaitResult::Signalled)
    state.SkipWithError("no holder");
  for (auto _ : state) {
    // m is destroyed at the end of each iteration, so every iteration times one open and one
    // close.
    auto [rc, m] = NamedMutex::Open(u"Global\\held");
    if (rc != kOk) {
      state.SkipWithError("open failed");
      break;
    }
  }
  Reap(child);
}
BENCHMARK(BM_OpenHeldByAnotherProcess);

// Open of an object this process already holds: the per-process table.
void BM_OpenHeldInProcess(benchmark::State& state) {
  // keep stays held for the whole benchmark, so each Open finds the object in this process.
  auto [r, keep] = NamedMutex::Create(u"Global\\mine", false);
  for (auto _ : state) {
    auto [rc, m] = NamedMutex::Open(u"Global\\mine");
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_OpenHeldInProcess);

}  // namespace

int main(int argc, char** argv) {
  // Child roles are dispatched before the temporary root is made, so children use the parent's
  // R7K_ROOT.
  if (argc > 1 && std::strcmp(argv[1], "--event-echo") == 0) return EventEcho();
  if (argc > 1 && std::strcmp(argv[1], "--socket-echo") == 0) return SocketEcho();
  if (argc > 1 && std::strcmp(argv[1], "--holder") == 0) return Holder();
  // mkdtemp replaces XXXXXX with a unique directory name. Exporting it before the benchmarks run
  // also passes it to every spawned child.
  char root[] = "/dev/shm/r7k-bench-XXXXXX";
  if (!mkdtemp(root)) return 1;
  setenv("R7K_ROOT", root, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing at exit.
  std::filesystem::remove_all(root, ec);
  return 0;
}
