// Cross-process latency of the notification channel: from Send to the handler of the last of N
// listener processes, beside a plain SOCK_SEQPACKET round trip between two processes measured in the
// same run. Counters: median_us and p99_us per message, msgs_per_s for back-to-back broadcasts.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "runtime/notify_channel.h"

using namespace r7k;

extern char** environ;

namespace {

// The benchmark and every listener open the channel under this same base name.
const char16_t kBase[] = u"{0DA2708E-5114-41b5-80D8-719B76E078FB}_process_notify";
// Bounds lastNs; the listener counts used, 1 and 4, stay under it.
constexpr int kMaxListeners = 8;

// CLOCK_MONOTONIC is shared by all processes on the machine, so times taken in a listener and in
// the benchmark subtract directly.
uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Sleeps only while word still equals seen; the kernel checks this atomically, so a change made
// between the caller's load and this call makes it return at once instead of missing the wake.
void FutexWait(std::atomic<uint32_t>& word, uint32_t seen) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT, seen, nullptr, nullptr, 0);
}
// Wakes every process waiting on word.
void FutexWake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, 0x7FFFFFFF, nullptr, nullptr, 0);
}

// Shared between the benchmark and its listener processes.
struct Board {
  // ready counts listeners that opened and registered; stop is set once, by ~Listeners, to release
  // them.
  std::atomic<uint32_t> ready{0};
  std::atomic<uint32_t> stop{0};
  std::atomic<uint32_t> handled{0};             // handler calls of all listeners together
  std::atomic<uint64_t> lastNs[kMaxListeners];  // when each listener's handler last ran
};

// The board lives in a memory file that the listener processes inherit: they are started as fresh
// programs (a process that has used named objects is not forked).
int g_boardFd = -1;
std::string g_self;

// MAP_SHARED over the memory file, so every process that maps g_boardFd sees the same Board;
// nullptr when mmap fails.
Board* MapBoard() {
  void* p = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED, g_boardFd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<Board*>(p);
}

struct ListenerArg {
  Board* board;
  int index;
};

// Stores the time before incrementing handled, so a waiter that sees the count reach its total
// also sees every listener's time for that message.
void OnMessage(const uint8_t*, void* user) {
  auto* a = static_cast<ListenerArg*>(user);
  a->board->lastNs[a->index].store(NowNs());
  a->board->handled.fetch_add(1);
  FutexWake(a->board->handled);
}

// Opens and registers its own channel, reports ready, sleeps until stop, then closes; the inner
// scope runs the channel's destructor before _exit, which skips destructors. Exit codes 10+rc and
// 20+rc tell which step failed.
[[noreturn]] void RunListener(Board* board, int index) {
  {
    ListenerArg arg{board, index};
    CNotifyChannel channel;
    channel.SetHandler(OnMessage, &arg);
    if (int rc = channel.Open(kBase); rc != 0) _exit(10 + rc);
    if (int rc = channel.Register(); rc != 0) _exit(20 + rc);
    board->ready.fetch_add(1);
    FutexWake(board->ready);
    while (board->stop.load() == 0) FutexWait(board->stop, 0);
    channel.Close();
  }
  _exit(0);
}

// N listener processes on the channel.
class Listeners {
 public:
  // Rebuilds the Board in place so counters left by an earlier benchmark on the same memory file
  // start at zero, then spawns n copies of this program in listener mode; the fd passes by number
  // because memfd_create without MFD_CLOEXEC leaves it open across exec.
  explicit Listeners(int n) : m_board(MapBoard()) {
    if (m_board) new (m_board) Board();
    for (int i = 0; i < n && m_board; ++i) {
      std::string fd = std::to_string(g_boardFd), index = std::to_string(i);
      char* argv[] = {g_self.data(), const_cast<char*>("--listener"), fd.data(), index.data(), nullptr};
      pid_t pid = -1;
      if (posix_spawn(&pid, g_self.c_str(), nullptr, nullptr, argv, environ) == 0) m_pids.push_back(pid);
    }
    // Polls every millisecond for up to 10 s; ok only when exactly n listeners reported ready.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_board && m_board->ready.load() < static_cast<uint32_t>(n) && std::chrono::steady_clock::now() < deadline)
      usleep(1000);
    m_ok = m_board && m_board->ready.load() == static_cast<uint32_t>(n);
    if (!m_ok) std::fprintf(stderr, "ready %u of %d\n", m_board ? m_board->ready.load() : 0u, n);
  }
  // Releases the listeners, reaps each one and reports any that did not exit with 0.
  ~Listeners() {
    if (m_board) {
      m_board->stop.store(1);
      FutexWake(m_board->stop);
    }
    for (pid_t pid : m_pids) {
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "listener ended with %d\n", status);
    }
    if (m_board) munmap(m_board, sizeof(Board));
  }
  bool ok() const { return m_ok; }
  Board& board() { return *m_board; }
  int count() const { return static_cast<int>(m_pids.size()); }

  // Waits until the handlers have run `total` times in all; false after 10 s.
  bool WaitHandled(uint32_t total) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each wait lasts at most 10 ms so the deadline is checked even if a wake is missed;
    // FUTEX_WAIT returns at once when handled has already moved past seen.
    for (uint32_t seen; (seen = m_board->handled.load()) < total;) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      timespec slice{0, 10000000};
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_board->handled), FUTEX_WAIT, seen, &slice, nullptr, 0);
    }
    return true;
  }

 private:
  Board* m_board;
  std::vector<pid_t> m_pids;
  bool m_ok = false;
};

// Sorts the samples and takes the middle one and the 99th percentile: with 3000 samples, indices
// 1500 and 2970. min keeps the index in range for small runs, so one sample gives index 0.
void Report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Send to the handler of the last listener, one message at a time.
void BM_ChannelBroadcastLatency(benchmark::State& state) {
  // range(0) listeners are started first; the benchmark then opens and registers on the channel
  // itself.
  Listeners listeners(static_cast<int>(state.range(0)));
  CNotifyChannel channel;
  if (!listeners.ok() || channel.Open(kBase) != 0 || channel.Register() != 0) {
    state.SkipWithError("the listeners did not start");
    return;
  }
  std::vector<double> us, sendUs;
  uint8_t message[16] = {1, 2, 3};
  uint32_t total = 0;
  for (auto _ : state) {
    // Each iteration sends one message and waits until every listener has handled it, so total
    // grows by the listener count per send.
    uint64_t t0 = NowNs();
    if (channel.Send(0, message, sizeof message) != 0) {
      state.SkipWithError("send failed");
      break;
    }
    // send_median_us comes from this: the time spent inside Send alone.
    sendUs.push_back(static_cast<double>(NowNs() - t0) / 1000.0);
    total += static_cast<uint32_t>(listeners.count());
    if (!listeners.WaitHandled(total)) {
      state.SkipWithError("a listener missed a message");
      break;
    }
    uint64_t last = 0;
    for (int i = 0; i < listeners.count(); ++i) last = std::max(last, listeners.board().lastNs[i].load());
    // The latency runs from before Send to the latest handler time over all listeners and goes to
    // the manual timer, so the reported time is the broadcast, not the wait loop.
    double elapsed = static_cast<double>(last - t0) / 1000.0;
    us.push_back(elapsed);
    state.SetIterationTime(elapsed / 1e6);
  }
  Report(state, us);
  std::sort(sendUs.begin(), sendUs.end());
  if (!sendUs.empty()) state.counters["send_median_us"] = sendUs[sendUs.size() / 2];
  channel.Close();
}
BENCHMARK(BM_ChannelBroadcastLatency)->Arg(1)->Arg(4)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

// Back-to-back broadcasts: each Send waits only until every listener has copied the previous message.
void BM_ChannelBroadcastThroughput(benchmark::State& state) {
  Listeners listeners(static_cast<int>(state.range(0)));
  CNotifyChannel channel;
  if (!listeners.ok() || channel.Open(kBase) != 0 || channel.Register() != 0) {
    state.SkipWithError("the listeners did not start");
    return;
  }
  constexpr uint32_t kBatch = 1000;
  uint8_t message[16] = {4, 5, 6};
  uint32_t total = 0;
  for (auto _ : state) {
    // 1000 sends, then one wait for kBatch times the listener count: with 4 listeners, 4000
    // handler calls per iteration.
    for (uint32_t i = 0; i < kBatch; ++i) channel.Send(0, message, sizeof message);
    total += kBatch * static_cast<uint32_t>(listeners.count());
    if (!listeners.WaitHandled(total)) {
      state.SkipWithError("a listener missed a message");
      break;
    }
  }
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
  channel.Close();
}
BENCHMARK(BM_ChannelBroadcastThroughput)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);

// The yardstick: a 65-byte SOCK_SEQPACKET round trip to an echoing process.
void BM_SeqpacketRoundTrip(benchmark::State& state) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  // The child echoes each packet back until recv returns 0, which happens once the parent closes
  // sv[0].
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    char buf[128];
    for (ssize_t n; (n = recv(sv[1], buf, sizeof buf, 0)) > 0;)
      if (send(sv[1], buf, static_cast<size_t>(n), 0) != n) break;
    _exit(0);
  }
  close(sv[1]);
  std::vector<double> us;
  char buf[128] = {7, 8, 9};
  for (auto _ : state) {
    uint64_t t0 = NowNs();
    // SOCK_SEQPACKET keeps message boundaries, so one recv returns the whole 65-byte echo.
    if (send(sv[0], buf, 65, 0) != 65 || recv(sv[0], buf, sizeof buf, 0) != 65) {
      state.SkipWithError("echo failed");
      break;
    }
    double elapsed = static_cast<double>(NowNs() - t0) / 1000.0;
    us.push_back(elapsed);
    state.SetIterationTime(elapsed / 1e6);
  }
  // Closing sv[0] ends the child's loop, so waitpid can reap it.
  close(sv[0]);
  waitpid(pid, nullptr, 0);
  Report(state, us);
}
BENCHMARK(BM_SeqpacketRoundTrip)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // A spawned listener arrives here with the fd and its index; it maps the board and never
  // returns.
  if (argc == 4 && std::string(argv[1]) == "--listener") {
    g_boardFd = std::atoi(argv[2]);
    Board* board = MapBoard();
    if (!board) return 1;
    RunListener(board, std::atoi(argv[3]));
  }
  // The absolute path of this executable, which Listeners spawns.
  g_self = std::filesystem::canonical("/proc/self/exe").string();
  // The memory file is sized to one Board and shared by all benchmarks of the run.
  g_boardFd = memfd_create("r7k-bench-board", 0);
  if (g_boardFd < 0 || ftruncate(g_boardFd, sizeof(Board)) != 0) return 1;
  // A root of its own, so that the run touches nothing else.
  std::string tmpl = (std::filesystem::temp_directory_path() / "r7k-bench-XXXXXX").string();
  std::vector<char> dir(tmpl.begin(), tmpl.end());
  dir.push_back('\0');
  if (!mkdtemp(dir.data())) return 1;
  // Set before any benchmark runs so the spawned listeners inherit it through environ; the folder
  // is removed after Shutdown.
  setenv("R7K_ROOT", dir.data(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir.data(), ec);
  return 0;
}
