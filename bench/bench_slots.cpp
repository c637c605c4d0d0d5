// Slot list and slot information calls per second (they never touch the token), and the time from
// a plug until C_WaitForSlotEvent returns in a process that does not own the device monitor.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Starts a virtual token process and a peer process that loads the module first, then loads the
// same module here. p11 stays null if dlopen or C_GetFunctionList fails, and then each benchmark
// skips.
struct Env {
  std::string root;
  FILE* token = nullptr;
  FILE* owner = nullptr;
  CK_FUNCTION_LIST_PTR p11 = nullptr;

  Env() {
    char dir[] = "/tmp/r7k-bench-XXXXXX";
    root = ::mkdtemp(dir);
    ::setenv("R7K_ROOT", root.c_str(), 1);
    ::setenv("R7K_NO_REAL_DEVICES", "1", 1);
    const std::string bin = R7K_BINARY_DIR;
    // Opened for writing, so Token() commands reach the token process's standard input. Its output
    // is discarded.
    token = ::popen((bin + "/r7k-vtoken --preset personalised --name b >/dev/null").c_str(), "w");
    // Another process loads the module first and so owns the device monitor.
    owner = ::popen((bin + "/r7k_p11_peer " + bin + "/libr7kcsp11.so >/dev/null").c_str(), "w");
    std::fputs("init\n", owner);
    std::fflush(owner);
    // Gives the peer time to initialise before this process loads the module. Nothing checks that
    // it did.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    void* module = ::dlopen((bin + "/libr7kcsp11.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    auto get = module ? reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList")) : nullptr;
    if (get) get(&p11);
    if (p11) p11->C_Initialize(nullptr);
  }
  ~Env() {
    // pclose closes the pipe and waits for the child to exit.
    if (token) ::pclose(token);
    if (owner) ::pclose(owner);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  void Token(const char* command) {
    // One command per line, flushed so the token process sees it at once.
    std::fputs(command, token);
    std::fputc('\n', token);
    std::fflush(token);
  }
};

Env& Shared() {
  // A function-local static, so unlike a heap singleton its destructor runs at exit and removes
  // the root.
  static Env env;
  return env;
}

void BM_SlotListAndInfo(benchmark::State& state) {
  Env& env = Shared();
  if (!env.p11) {
    state.SkipWithError("module not loaded");
    return;
  }
  for (auto _ : state) {
    CK_SLOT_ID ids[16];
    CK_ULONG count = 16;
    // count is in/out: at most 16 ids come back, and count becomes the number returned.
    env.p11->C_GetSlotList(CK_TRUE, ids, &count);
    CK_SLOT_INFO info;
    for (CK_ULONG i = 0; i < count; ++i) env.p11->C_GetSlotInfo(ids[i], &info);
    benchmark::DoNotOptimize(info);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SlotListAndInfo);

void BM_PlugToWaitForSlotEvent(benchmark::State& state) {
  Env& env = Shared();
  if (!env.p11) {
    state.SkipWithError("module not loaded");
    return;
  }
  CK_SLOT_ID slot;
  // Drains events already pending: with CKF_DONT_BLOCK, each call returns CKR_OK until none
  // remain.
  while (env.p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) {
  }
  std::vector<double> latencies;
  for (auto _ : state) {
    env.Token("unplug");
    // Waiting for the removal event outside the timed span means the timed wait below returns on
    // the plug.
    env.p11->C_WaitForSlotEvent(0, &slot, nullptr);
    const auto start = Clock::now();
    env.Token("plug");
    env.p11->C_WaitForSlotEvent(0, &slot, nullptr);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    latencies.push_back(seconds);
    // Manual time makes the reported time only the span from plug to the event's return.
    state.SetIterationTime(seconds);
  }
  std::sort(latencies.begin(), latencies.end());
  // Upper median of the sorted latencies: with 100 iterations, latencies[50].
  if (!latencies.empty()) state.counters["median_ms"] = latencies[latencies.size() / 2] * 1000;
}
BENCHMARK(BM_PlugToWaitForSlotEvent)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
