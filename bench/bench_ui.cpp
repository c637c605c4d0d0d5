// The cost of a PIN prompt through the dialog plug-in, offscreen: the first prompt of a process
// without Qt (plug-in load, UI thread, application object, dialog shown and answered by the test
// seam) and a warm prompt, beside a bare QDialog shown and closed on the same GUI thread. The
// resident memory before and after the first prompt is reported with the first prompt.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <QCoreApplication>
#include <QDialog>
#include <QTimer>

#include "csp/ui_loader.h"

namespace {

using namespace r7k;

double ResidentMiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

int Prompt() {
  r7k_ui_pin_prompt prompt{sizeof prompt, R7K_UI_ROAD_PLAIN, 4, 12, 0, 1, 0};
  return CUiPlugin::Instance().VerifyPin(prompt, nullptr, nullptr);
}

void BM_FirstPrompt(benchmark::State& state) {
  const double before = ResidentMiB();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int r = Prompt();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (r != R7K_UI_CANCEL) state.SkipWithError("the first prompt did not come back cancelled");
  }
  state.counters["rss_before_MiB"] = before;
  state.counters["rss_after_MiB"] = ResidentMiB();
}
BENCHMARK(BM_FirstPrompt)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WarmPrompt(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Prompt());
}
BENCHMARK(BM_WarmPrompt)->Unit(benchmark::kMillisecond);

// The reference: a bare dialog shown and closed on the plug-in's GUI thread, waited for from here.
void BM_BareDialog(benchmark::State& state) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) {
    state.SkipWithError("no GUI thread");
    return;
  }
  for (auto _ : state) {
    QMetaObject::invokeMethod(
        app,
        [] {
          QDialog dialog;
          QTimer::singleShot(0, &dialog, [&dialog] { dialog.done(2); });
          dialog.exec();
        },
        Qt::BlockingQueuedConnection);
  }
}
BENCHMARK(BM_BareDialog)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("R7K_UI_TEST_ACTIONS", "cancel", 1);  // the test seam answers every dialog at once
  setenv("R7K_NO_REAL_DEVICES", "1", 1);
  setenv("R7K_UI_PLUGIN", R7K_BINARY_DIR "/" R7K_UI_PLUGIN_FILE, 1);  // this program lives in bench/
  const std::filesystem::path runtime =
      std::filesystem::temp_directory_path() / ("r7k-bench-ui-" + std::to_string(getpid()));
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(runtime);
  return 0;
}
