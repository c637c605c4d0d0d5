// Start-up of the module in fresh processes beside SoftHSM2 started the same way in the same run:
// each start is one r7k_start_probe process (dlopen, C_GetFunctionList, C_Initialize, the first
// C_GetSlotList of slots with a token, C_Finalize), with one personalised virtual token plugged (no
// report latency) under a root in /dev/shm (as the user's runtime folder is a memory file system)
// and SoftHSM2 holding one initialised token. The starts run 4 at a time, batches
// of the two modules taking turns, 1,000 starts each unless --starts=N says otherwise; --module=PATH
// starts another build of the module in our place (an earlier one, to compare), --root-in=DIR makes
// the root in DIR instead of /dev/shm.
//
// Counters (milliseconds): *_median, *_p99 and *_max of the start (to the end of C_Initialize),
// *_list_median and *_list_max to the end of the first slot list, *_over_100ms the starts (to the
// first slot list) that took longer than 100 ms, median_ratio ours over SoftHSM2's, and
// ours_missed the starts whose first slot list did not show the token; *_process_median and
// *_process_max the whole life of a start's process (spawn to exit, C_Finalize and unload included).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <p11-kit/pkcs11.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
constexpr int kParallel = 4;
constexpr double kOutlierMs = 100.0;
const char* kSoftHsm = r7k::bench::kSoftHsmModule;

struct Sample {
  double startMs = 0, listMs = 0, lifeMs = 0;
  unsigned long slots = 0;
  bool ok = false;
};

struct Probe {
  pid_t pid = -1;
  int out = -1;
  std::chrono::steady_clock::time_point spawned;
};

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
  return p;
}

// The probe's answer line; a probe that says nothing within 30 s is killed and counts as failed.
Sample Collect(Probe& p) {
  Sample s;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{p.out, POLLIN, 0};
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      kill(p.pid, SIGKILL);
      break;
    }
    char buf[256];
    const ssize_t n = read(p.out, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(p.out);
  int status = 0;
  waitpid(p.pid, &status, 0);
  s.lifeMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - p.spawned).count();
  long long startUs = 0, listUs = 0;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
      std::sscanf(text.c_str(), "%lld %lld %lu", &startUs, &listUs, &s.slots) == 3) {
    s.ok = true;
    s.startMs = static_cast<double>(startUs) / 1000.0;
    s.listMs = static_cast<double>(listUs) / 1000.0;
  } else {
    std::fprintf(stderr, "probe failed (status %d): %s\n", status, text.c_str());
  }
  return s;
}

// `count` starts of a module, `kParallel` at a time.
void RunBatch(const std::string& module, int count, std::vector<Sample>& out) {
  std::vector<Probe> probes;
  for (int i = 0; i < count; ++i) probes.push_back(Spawn(module));
  for (Probe& p : probes)
    if (p.pid > 0) out.push_back(Collect(p));
    else out.push_back({});
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

struct Figures {
  double median = 0, p99 = 0, max = 0, listMedian = 0, listMax = 0, lifeMedian = 0, lifeMax = 0;
  int over = 0, failed = 0, missed = 0;
};

Figures Summarise(const std::vector<Sample>& samples) {
  Figures f;
  std::vector<double> start, list, life;
  for (const Sample& s : samples) {
    if (!s.ok) {
      ++f.failed;
      continue;
    }
    start.push_back(s.startMs);
    list.push_back(s.listMs);
    life.push_back(s.lifeMs);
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
  return f;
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
  // The root (which the module reads) on a memory file system, as the user's runtime folder is.
  r7k::bench::TokenProcess token(false, g_rootParent);
  if (!token.ok()) return state.SkipWithError("no virtual token");
  const std::string dir = std::filesystem::temp_directory_path() / ("r7k-softhsm-" + std::to_string(getpid()));
  if (!PrepareSoftHsm(dir)) return state.SkipWithError("SoftHSM2 missing");
  const std::string& ours = g_module;
  std::vector<Sample> oursSamples, softSamples;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    for (int done = 0; done < g_starts; done += kParallel) {
      const int n = std::min(kParallel, g_starts - done);
      RunBatch(ours, n, oursSamples);
      RunBatch(kSoftHsm, n, softSamples);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  const Figures o = Summarise(oursSamples), s = Summarise(softSamples);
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
  state.counters["softhsm_process_median"] = s.lifeMedian;
  state.counters["softhsm_process_max"] = s.lifeMax;
  state.counters["softhsm_median"] = s.median;
  state.counters["softhsm_p99"] = s.p99;
  state.counters["softhsm_max"] = s.max;
  state.counters["softhsm_list_max"] = s.listMax;
  state.counters["softhsm_over_100ms"] = s.over;
  state.counters["softhsm_failed"] = s.failed;
  state.counters["median_ratio"] = s.median > 0 ? o.median / s.median : 0;
  std::fprintf(stderr,
               "starts: %d each, %d at a time\n"
               "  ours:     median %.2f ms, p99 %.2f, max %.2f; first slot list median %.2f, max %.2f; "
               "over 100 ms %d; failed %d; token missed %d; whole process median %.2f, max %.2f\n"
               "  SoftHSM2: median %.2f ms, p99 %.2f, max %.2f; first slot list max %.2f; over 100 ms %d; "
               "failed %d; whole process median %.2f, max %.2f\n"
               "  median ratio %.2f\n",
               g_starts, kParallel, o.median, o.p99, o.max, o.listMedian, o.listMax, o.over, o.failed, o.missed,
               o.lifeMedian, o.lifeMax, s.median, s.p99, s.max, s.listMax, s.over, s.failed, s.lifeMedian, s.lifeMax,
               s.median > 0 ? o.median / s.median : 0);
}
BENCHMARK(BM_Startup)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--starts=", 9) == 0) g_starts = std::max(1, std::atoi(argv[i] + 9));
    else if (std::strncmp(argv[i], "--module=", 9) == 0) g_module = argv[i] + 9;
    else if (std::strncmp(argv[i], "--root-in=", 10) == 0) g_rootParent = argv[i] + 10;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
