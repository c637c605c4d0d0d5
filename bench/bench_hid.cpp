// APDU round trips through the HID transport against the virtual token process, beside raw
// 65-byte SOCK_SEQPACKET round trips to the same process carrying the same reports.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/echo_token.h"
#include "device/hid_report.h"
#include "device/hid_token_device.h"

namespace {
using r7k::bench::EchoToken;
using r7k::device::HidReportCount;

void BM_TransceiveRoundTrip(benchmark::State& state) {
  if (!EchoToken().ok()) return state.SkipWithError("r7k-vtoken did not start");
  r7k::device::CHidTokenDevice dev(EchoToken().path());
  if (dev.Open() != CKR_OK) return state.SkipWithError("open failed");
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> cmd(len, 0x5A), answer(8192);
  for (auto _ : state) {
    size_t answerLen = answer.size();
    if (dev.Transceive(cmd.data(), cmd.size(), answer.data(), answerLen, 5000) != CKR_OK || answerLen != len + 2)
      return state.SkipWithError("exchange failed");
  }
  state.counters["apdus_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["reports_out_per_apdu"] = static_cast<double>(HidReportCount(len));
  state.counters["reports_in_per_apdu"] = static_cast<double>(HidReportCount(len + 2));
}

// The same reports by hand: no framing checks, no locking, no flush.
void BM_RawSeqpacketRoundTrip(benchmark::State& state) {
  if (!EchoToken().ok()) return state.SkipWithError("r7k-vtoken did not start");
  r7k::bench::RawHidExchange raw(EchoToken().path());
  if (!raw.ok()) return state.SkipWithError("connect failed");
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> cmd(len, 0x5A);
  for (auto _ : state) {
    if (!raw.RoundTrip(cmd.data(), len)) return state.SkipWithError("receive failed");
  }
  state.counters["apdus_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["reports_out_per_apdu"] = static_cast<double>(HidReportCount(len));
  state.counters["reports_in_per_apdu"] = static_cast<double>(HidReportCount(len + 2));
}

// 5: a short command; 21: PIN verification; 200: a 2048-bit private-key operation; 256; 4096.
BENCHMARK(BM_TransceiveRoundTrip)->Arg(5)->Arg(21)->Arg(200)->Arg(256)->Arg(4096)->UseRealTime();
BENCHMARK(BM_RawSeqpacketRoundTrip)->Arg(5)->Arg(21)->Arg(200)->Arg(256)->Arg(4096)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
