// Start-up of the module in fresh processes beside SoftHSM2 started the same way in the same run:
// each start is one r7k_start_probe process (dlopen, C_GetFunctionList, C_Initialize, the first
// C_GetSlotList of slots with a token, C_Finalize, exit), with one personalised virtual token plugged
// (no report latency) under a root in /dev/shm (as the user's runtime folder is a memory file system)
// and SoftHSM2 holding one initialised token. The starts run in batches of the two modules taking
// turns, 4 at a time (parallel:4) and then one at a time (parallel:1, a plain loop of fresh
// processes), 1,000 starts each unless --starts=N says otherwise; --module=PATH starts another build
// of the module in our place (an earlier one, to compare), --root-in=DIR makes the root in DIR
// instead of /dev/shm, --unplugged starts with the token out (the library's own start, without the
// token's exchanges).
//
// Counters (milliseconds): *_median, *_p99 and *_max of the start (to the end of C_Initialize),
// *_list_median and *_list_max to the end of the first slot list, *_over_100ms the starts (to the
// first slot list) that took longer than 100 ms, median_ratio and list_median_ratio ours over
// SoftHSM2's, and ours_missed the starts whose first slot list did not show the token;
// *_process_median and *_process_max the whole life of a start's process (spawn to reaped);
// *_exit_median and *_exit_p99 from the call of C_Finalize until the process was reaped (the unload
// hooks and the kernel's tear-down included), exit_median_ratio ours over SoftHSM2's;
// *_switches_median the context switches of a start's process (voluntary and involuntary, all its
// threads); ours_token_commands the token's commands per start (each one a wait for the token
// process, so a context switch at least); load the machine's load average over the run.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <p11-kit/pkcs11.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/references.h"
#include "bench/vtoken_process.h"

extern char** environ;

namespace {

int g_starts = 1000;
std::string g_module = std::string(R7K_BINARY_DIR) + "/libr7kcsp11.so";
std::string g_rootParent = "/dev/shm";
bool g_unplugged = false;
constexpr double kOutlierMs = 100.0;
constexpr auto kProbeLimit = std::chrono::seconds(30);
const char* kSoftHsm = r7k::bench::kSoftHsmModule;

struct Sample {
  double startMs = 0, listMs = 0, lifeMs = 0, exitMs = 0;
  long switches = 0;
  unsigned long slots = 0;
  bool ok = false;
};

// One probe process: its output pipe, a pidfd that turns readable when it has exited, and what is
// known of it so far.
struct Probe {
  pid_t pid = -1;
  int out = -1;
  int pidfd = -1;
  std::chrono::steady_clock::time_point spawned, reaped;
  std::string text;
  int status = 0;
  rusage usage{};
  bool reapedOk = false;
};

long long MonotonicUs(std::chrono::steady_clock::time_point t) {
  // steady_clock is CLOCK_MONOTONIC, the probe's clock.
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

Probe Spawn(const std::string& module) {
  Probe p;
  p.spawned = std::chrono::steady_clock::now();
  int pipeFd[2];
  if (pipe2(pipeFd, O_CLOEXEC) != 0) return p;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFd[1], 1);
  const std::string program = std::string(R7K_BINARY_DIR) + "/bench/r7k_start_probe";
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(module.c_str()), nullptr};
  if (posix_spawn(&p.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) p.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFd[1]);
  p.out = pipeFd[0];
  // An exited child stays a zombie until it is reaped, so the pidfd is valid even when it has ended.
  if (p.pid > 0) p.pidfd = static_cast<int>(syscall(SYS_pidfd_open, p.pid, 0));
  return p;
}

void Reap(Probe& p, int flags) {
  if (p.pid <= 0 || p.reapedOk) return;
  if (wait4(p.pid, &p.status, flags, &p.usage) == p.pid) {
    p.reaped = std::chrono::steady_clock::now();
    p.reapedOk = true;
  }
}

// Follows the probes of one batch at once: each is reaped the moment it has exited (so the time from
// its C_Finalize to its end is not stretched by another probe of the batch); a probe that has not
// ended within the limit is killed and counts as failed.
void Follow(std::vector<Probe>& probes) {
  const auto deadline = std::chrono::steady_clock::now() + kProbeLimit;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<std::pair<Probe*, bool>> owners;  // the probe and whether the fd is its pidfd
    for (Probe& p : probes) {
      if (p.out >= 0) {
        fds.push_back({p.out, POLLIN, 0});
        owners.push_back({&p, false});
      }
      if (p.pid > 0 && !p.reapedOk && p.pidfd >= 0) {
        fds.push_back({p.pidfd, POLLIN, 0});
        owners.push_back({&p, true});
      }
    }
    if (fds.empty()) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Probe& p = *owners[i].first;
      if (owners[i].second) {
        Reap(p, 0);
        continue;
      }
      char buf[256];
      const ssize_t n = read(p.out, buf, sizeof buf);
      if (n > 0) {
        p.text.append(buf, static_cast<size_t>(n));
      } else {
        close(p.out);
        p.out = -1;
      }
    }
  }
  for (Probe& p : probes) {
    if (p.out >= 0) close(p.out);
    p.out = -1;
    if (p.pid > 0 && !p.reapedOk) {
      // Without a pidfd a probe is reaped here, once its output has ended (it is exiting then); one
      // that is still running at the limit is killed and counts as failed.
      const bool late = p.pidfd >= 0 || std::chrono::steady_clock::now() >= deadline;
      if (late) kill(p.pid, SIGKILL);
      Reap(p, 0);
      if (late) p.status = -1;
    }
    if (p.pidfd >= 0) close(p.pidfd);
    p.pidfd = -1;
  }
}

Sample Summary(const Probe& p) {
  Sample s;
  long long startUs = 0, listUs = 0, loadUs = 0, finalizeAtUs = 0;
  if (p.reapedOk && p.status >= 0 && WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0 &&
      std::sscanf(p.text.c_str(), "%lld %lld %lu %lld %lld", &startUs, &listUs, &s.slots, &loadUs, &finalizeAtUs) ==
          5) {
    s.ok = true;
    s.startMs = static_cast<double>(startUs) / 1000.0;
    s.listMs = static_cast<double>(listUs) / 1000.0;
    s.lifeMs = std::chrono::duration<double, std::milli>(p.reaped - p.spawned).count();
    s.exitMs = static_cast<double>(MonotonicUs(p.reaped) - finalizeAtUs) / 1000.0;
    s.switches = p.usage.ru_nvcsw + p.usage.ru_nivcsw;
  } else {
    std::fprintf(stderr, "probe failed (status %d): %s\n", p.status, p.text.c_str());
  }
  return s;
}

// `count` starts of a module at once.
void RunBatch(const std::string& module, int count, std::vector<Sample>& out) {
  std::vector<Probe> probes;
  for (int i = 0; i < count; ++i) probes.push_back(Spawn(module));
  Follow(probes);
  for (const Probe& p : probes) out.push_back(Summary(p));
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

struct Figures {
  double median = 0, p99 = 0, max = 0, listMedian = 0, listMax = 0, lifeMedian = 0, lifeMax = 0;
  double exitMedian = 0, exitP99 = 0, switchesMedian = 0, switchesMean = 0;
  int over = 0, failed = 0, missed = 0;
};

Figures Summarise(const std::vector<Sample>& samples) {
  Figures f;
  std::vector<double> start, list, life, exit, switches;
  for (const Sample& s : samples) {
    if (!s.ok) {
      ++f.failed;
      continue;
    }
    start.push_back(s.startMs);
    list.push_back(s.listMs);
    life.push_back(s.lifeMs);
    exit.push_back(s.exitMs);
    switches.push_back(static_cast<double>(s.switches));
    f.switchesMean += static_cast<double>(s.switches);
    if (s.listMs > kOutlierMs) ++f.over;
    if (s.slots == 0) ++f.missed;
  }
  f.median = Quantile(start, 0.5);
  f.p99 = Quantile(start, 0.99);
  f.max = Quantile(start, 1.0);
  f.listMedian = Quantile(list, 0.5);
  f.listMax = Quantile(list, 1.0);
  f.lifeMedian = Quantile(life, 0.5);
  f.lifeMax = Quantile(life, 1.0);
  f.exitMedian = Quantile(exit, 0.5);
  f.exitP99 = Quantile(exit, 0.99);
  f.switchesMedian = Quantile(switches, 0.5);
  if (!switches.empty()) f.switchesMean /= static_cast<double>(switches.size());
  return f;
}

double LoadAverage() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// SoftHSM2 with one initialised token in a scratch folder of its own.
bool PrepareSoftHsm(const std::string& dir) {
  r7k::bench::ConfigureSoftHsm(dir);
  void* handle = dlopen(kSoftHsm, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return false;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR p11 = nullptr;
  if (!getList || getList(&p11) != CKR_OK || p11->C_Initialize(nullptr) != CKR_OK) return false;
  const bool ok = r7k::bench::InitSoftHsmToken(p11);
  p11->C_Finalize(nullptr);
  return ok;
}

void BM_Startup(benchmark::State& state) {
  const int parallel = static_cast<int>(state.range(0));
  // The root (which the module reads) on a memory file system, as the user's runtime folder is.
  r7k::bench::TokenProcess token(false, g_rootParent);
  if (!token.ok()) return state.SkipWithError("no virtual token");
  if (g_unplugged && !token.Unplug()) return state.SkipWithError("the token did not go");
  const std::string dir = std::filesystem::temp_directory_path() / ("r7k-softhsm-" + std::to_string(getpid()));
  if (!PrepareSoftHsm(dir)) return state.SkipWithError("SoftHSM2 missing");
  const std::string& ours = g_module;
  std::vector<Sample> oursSamples, softSamples;
  r7k::bench::Stats before{}, after{};
  token.Read(before);
  const double loadBefore = LoadAverage();
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    for (int done = 0; done < g_starts; done += parallel) {
      const int n = std::min(parallel, g_starts - done);
      RunBatch(ours, n, oursSamples);
      RunBatch(kSoftHsm, n, softSamples);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
  const double loadAfter = LoadAverage();
  token.Read(after);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  const Figures o = Summarise(oursSamples), s = Summarise(softSamples);
  const double tokenCommands = g_starts > 0 ? (after.commands - before.commands) / g_starts : 0;
  state.counters["ours_median"] = o.median;
  state.counters["ours_p99"] = o.p99;
  state.counters["ours_max"] = o.max;
  state.counters["ours_list_median"] = o.listMedian;
  state.counters["ours_list_max"] = o.listMax;
  state.counters["ours_over_100ms"] = o.over;
  state.counters["ours_failed"] = o.failed;
  state.counters["ours_missed"] = o.missed;
  state.counters["ours_process_median"] = o.lifeMedian;
  state.counters["ours_process_max"] = o.lifeMax;
  state.counters["ours_exit_median"] = o.exitMedian;
  state.counters["ours_exit_p99"] = o.exitP99;
  state.counters["ours_switches_median"] = o.switchesMedian;
  state.counters["ours_token_commands"] = tokenCommands;
  state.counters["softhsm_median"] = s.median;
  state.counters["softhsm_p99"] = s.p99;
  state.counters["softhsm_max"] = s.max;
  state.counters["softhsm_list_median"] = s.listMedian;
  state.counters["softhsm_list_max"] = s.listMax;
  state.counters["softhsm_over_100ms"] = s.over;
  state.counters["softhsm_failed"] = s.failed;
  state.counters["softhsm_process_median"] = s.lifeMedian;
  state.counters["softhsm_process_max"] = s.lifeMax;
  state.counters["softhsm_exit_median"] = s.exitMedian;
  state.counters["softhsm_exit_p99"] = s.exitP99;
  state.counters["softhsm_switches_median"] = s.switchesMedian;
  state.counters["median_ratio"] = s.median > 0 ? o.median / s.median : 0;
  state.counters["list_median_ratio"] = s.listMedian > 0 ? o.listMedian / s.listMedian : 0;
  state.counters["exit_median_ratio"] = s.exitMedian > 0 ? o.exitMedian / s.exitMedian : 0;
  state.counters["load"] = (loadBefore + loadAfter) / 2;
  std::fprintf(stderr,
               "starts: %d each, %d at a time; load average %.1f at the start, %.1f at the end\n"
               "  ours:     median %.2f ms, p99 %.2f, max %.2f; first slot list median %.2f, max %.2f; "
               "over 100 ms %d; failed %d; token missed %d; whole process median %.2f, max %.2f; "
               "C_Finalize to reaped median %.2f, p99 %.2f; context switches median %.0f, mean %.1f; "
               "token commands per start %.1f\n"
               "  SoftHSM2: median %.2f ms, p99 %.2f, max %.2f; first slot list median %.2f, max %.2f; "
               "over 100 ms %d; failed %d; whole process median %.2f, max %.2f; "
               "C_Finalize to reaped median %.2f, p99 %.2f; context switches median %.0f, mean %.1f\n"
               "  median ratio %.2f (to the first slot list %.2f); C_Finalize to reaped %.2f\n",
               g_starts, parallel, loadBefore, loadAfter, o.median, o.p99, o.max, o.listMedian, o.listMax, o.over,
               o.failed, o.missed, o.lifeMedian, o.lifeMax, o.exitMedian, o.exitP99, o.switchesMedian, o.switchesMean,
               tokenCommands, s.median, s.p99, s.max, s.listMedian, s.listMax, s.over, s.failed, s.lifeMedian,
               s.lifeMax, s.exitMedian, s.exitP99, s.switchesMedian, s.switchesMean,
               s.median > 0 ? o.median / s.median : 0, s.listMedian > 0 ? o.listMedian / s.listMedian : 0,
               s.exitMedian > 0 ? o.exitMedian / s.exitMedian : 0);
}
// 4 at a time, as several programs start together at a login; 1 at a time, as a plain loop of
// fresh processes does.
BENCHMARK(BM_Startup)->ArgName("parallel")->Arg(4)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--starts=", 9) == 0) g_starts = std::max(1, std::atoi(argv[i] + 9));
    else if (std::strncmp(argv[i], "--module=", 9) == 0) g_module = argv[i] + 9;
    else if (std::strncmp(argv[i], "--root-in=", 10) == 0) g_rootParent = argv[i] + 10;
    else if (std::strcmp(argv[i], "--unplugged") == 0) g_unplugged = true;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
