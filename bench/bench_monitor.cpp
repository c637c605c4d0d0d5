// The device monitor's arrival latency (a virtual token plugged until the callback runs, median
// over 100 plugs) and APDU round trips per second through the CD-ROM transport beside the HID
// transport, both against virtual tokens served in this process.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/device_monitor.h"
#include "device/hid_token_device.h"
#include "device/storage_token_device.h"
#include "vtoken/echo_engine.h"
#include "vtoken/vtoken_server.h"

using namespace r7k;
using Clock = std::chrono::steady_clock;

namespace {

// A root of its own for the whole run, removed at exit.
class BenchRoot {
 public:
  // Makes a scratch folder and points R7K_ROOT at it for every server and device in the run, and
  // sets R7K_NO_REAL_DEVICES so only virtual tokens are used.
  BenchRoot() {
    char tmpl[] = "/tmp/r7k-bench-XXXXXX";
    if (mkdtemp(tmpl)) m_path = tmpl;
    setenv("R7K_ROOT", m_path.c_str(), 1);
    setenv("R7K_NO_REAL_DEVICES", "1", 1);
  }
  // The error code form keeps a failed removal from throwing at exit.
  ~BenchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }

 private:
  std::string m_path;
};

// The function-local static is built on the first call and removed at normal exit, after the
// benchmarks have run.
BenchRoot& Root() {
  static BenchRoot root;
  return root;
}

std::unique_ptr<vtoken::VTokenServer> Token(const char* name, bool cdrom) {
  // Calling Root() first sets the environment before the server starts and reads it.
  Root();
  vtoken::ServerOptions o;
  o.name = name;
  o.cdrom = cdrom;
  auto s = std::make_unique<vtoken::VTokenServer>(std::make_unique<vtoken::EchoEngine>(), o);
  if (!s->Start()) return nullptr;
  return s;
}

struct Waiter {
  std::mutex lock;
  std::condition_variable cv;
  uint32_t arrivals = 0, removals = 0;
  Clock::time_point lastArrival;
  // Stamps lastArrival inside the callback, so the measured latency ends when the callback runs,
  // not when the waiting thread wakes.
  static CK_RV Callback(const device::MonitorEvent& e, void* ctx) {
    auto* w = static_cast<Waiter*>(ctx);
    {
      std::lock_guard<std::mutex> g(w->lock);
      if (e.event == device::kMonitorArrival) {
        ++w->arrivals;
        w->lastArrival = Clock::now();
      } else {
        ++w->removals;
      }
    }
    // Notifies after the lock is released, so a woken waiter can take it at once.
    w->cv.notify_all();
    return CKR_OK;
  }
};

void BM_ArrivalToCallback(benchmark::State& state) {
  auto token = Token("plug", false);
  Waiter waiter;
  device::CDeviceMonitor monitor;
  if (!token || monitor.Start(&Waiter::Callback, &waiter) != CKR_OK || monitor.StartThread() != CKR_OK) {
    state.SkipWithError("no monitor");
    return;
  }
  while (!monitor.OwnsMonitor()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<double> micros;
  for (auto _ : state) {
    micros.clear();
    for (int i = 0; i < 100; ++i) {
      std::unique_lock<std::mutex> g(waiter.lock);
      // The counts from before this plug are what the wait predicates compare against; the lock is
      // released before Plug() so the callback can take it.
      const uint32_t before = waiter.arrivals, removedBefore = waiter.removals;
      g.unlock();
      const auto t0 = Clock::now();
      token->Plug();
      g.lock();
      // If no arrival is seen within 5 s, the row is skipped.
      if (!waiter.cv.wait_for(g, std::chrono::seconds(5), [&] { return waiter.arrivals > before; })) {
        state.SkipWithError("no arrival");
        return;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(waiter.lastArrival - t0).count());
      g.unlock();
      token->Unplug();
      g.lock();
      // Waits for the removal so that the next plug starts from an unplugged token; a timeout here
      // is not checked.
      waiter.cv.wait_for(g, std::chrono::seconds(5), [&] { return waiter.removals > removedBefore; });
    }
  }
  // With 100 plugs the median is micros[50] and p90 is micros[90].
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p90_us"] = micros[micros.size() * 9 / 10];
  monitor.Stop();
}
BENCHMARK(BM_ArrivalToCallback)->Iterations(1)->Unit(benchmark::kMillisecond);

template <class Device>
void RoundTrips(benchmark::State& state, bool cdrom) {
  auto token = Token(cdrom ? "scsi" : "hid", cdrom);
  if (!token || !token->Plug()) {
    state.SkipWithError("no token");
    return;
  }
  Device device(token->DevicePath());
  if (device.Open() != CKR_OK) {
    state.SkipWithError("cannot open");
    return;
  }
  // The answer buffer is larger than the command; len is reset to its full size before every
  // exchange.
  const uint8_t apdu[5] = {0x80, 0xCA, 0x01, 0x00, 0x08};
  uint8_t answer[4102];
  for (auto _ : state) {
    size_t len = sizeof answer;
    if (device.Transceive(apdu, sizeof apdu, answer, len, 3000) != CKR_OK) {
      state.SkipWithError("exchange failed");
      return;
    }
  }
  // Items per iteration give the round trips per second.
  state.SetItemsProcessed(state.iterations());
}
void BM_ApduRoundTrip_Hid(benchmark::State& state) { RoundTrips<device::CHidTokenDevice>(state, false); }
void BM_ApduRoundTrip_Scsi(benchmark::State& state) { RoundTrips<device::CStorageTokenDevice>(state, true); }
// Real time is used because the exchange waits on the transport rather than on this thread's
// processor.
BENCHMARK(BM_ApduRoundTrip_Hid)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApduRoundTrip_Scsi)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
