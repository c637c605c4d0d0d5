// The slot's lock between processes: a process that polls C_GetTokenInfo beside another that signs
// with a token key in a loop (a batch job), at 1 ms per HID report.
//
// BM_PollBesideSigner: the signer first signs kSigns times alone (the reference: one signature's
// time), then again while the poller asks for the token information every kPollPause. Counters:
// `signature_ms` (alone), `poll_median_over_signature` and `poll_max_over_signature` (how long a
// poll took beside the signer, over one signature; goals 2 and 4), `signer_rate_ratio` (the signer's
// rate beside the poller over its rate alone; goal 0.95 or more), `polls`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/peer_process.h"
#include "bench/vtoken_process.h"

namespace {

using r7k::bench::PeerProcess;
using Clock = std::chrono::steady_clock;

constexpr int kSigns = 60;
constexpr auto kPollPause = std::chrono::milliseconds(5);

std::string Field(const std::string& line, const std::string& name) {
  const size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

struct Setup {
  Setup() {
    if (!token.ok()) {
      error = "no virtual token";
      return;
    }
    if (!signer.ok() || signer.Ask("init") != "init rv=0x0" || !poller.ok() || poller.Ask("init") != "init rv=0x0") {
      error = "peer did not start";
      return;
    }
    session = Field(signer.Ask("open 1 rw"), "session");
    const std::string login = signer.Ask("login " + session + " user 12345678");
    if (login != "login rv=0x0" && login != "login rv=0x100") {
      error = "signer login failed";
      return;
    }
    if (signer.Ask("genkey " + session + " b1b1").rfind("genkey rv=0x0 ", 0) != 0) {
      error = "no token key";
      return;
    }
    key = Field(signer.Ask("findkey " + session + " private b1b1"), "handle");
    if (key.empty() || key == "0") error = "the signer does not see its key";
    if (poller.Ask("tokeninfo 1").rfind("tokeninfo rv=0x0 ", 0) != 0) error = "the poller sees no token";
    if (!token.SetLatency(1)) error = "latency not set";
  }
  r7k::bench::TokenProcess token;  // first: it sets the root the peers inherit
  PeerProcess signer, poller;
  std::string session, key, error;
};

Setup& Get() {
  static Setup setup;
  return setup;
}

bool SignAll(Setup& s) {
  return s.signer.Send("signmany " + s.session + " " + s.key + " " + std::to_string(kSigns) + " batch");
}

bool Signed(Setup& s) {
  std::string line;
  return s.signer.Expect("signmany", line) && line.rfind("signmany rv=0x0 ", 0) == 0;
}

void BM_PollBesideSigner(benchmark::State& state) {
  Setup& s = Get();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::vector<double> polls;
  double alone = 0, beside = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!SignAll(s) || !Signed(s)) return state.SkipWithError("the signer failed alone");
    alone += std::chrono::duration<double>(Clock::now() - start).count();

    start = Clock::now();
    if (!SignAll(s)) return state.SkipWithError("the signer did not start");
    while (!s.signer.HasLine()) {
      const auto asked = Clock::now();
      if (s.poller.Ask("tokeninfo 1").rfind("tokeninfo rv=0x0 ", 0) != 0) return state.SkipWithError("a poll failed");
      if (s.signer.HasLine()) break;  // the last poll may have overlapped the signer's end
      polls.push_back(std::chrono::duration<double>(Clock::now() - asked).count());
      std::this_thread::sleep_for(kPollPause);
    }
    if (!Signed(s)) return state.SkipWithError("the signer failed beside the poller");
    beside += std::chrono::duration<double>(Clock::now() - start).count();
  }
  if (polls.empty()) return state.SkipWithError("no poll ran beside the signer");
  std::sort(polls.begin(), polls.end());
  const double signature = alone / (static_cast<double>(state.iterations()) * kSigns);
  state.counters["signature_ms"] = signature * 1e3;
  state.counters["poll_median_over_signature"] = polls[polls.size() / 2] / signature;
  state.counters["poll_max_over_signature"] = polls.back() / signature;
  state.counters["signer_rate_ratio"] = alone / beside;
  state.counters["polls"] = static_cast<double>(polls.size());
}

}  // namespace

BENCHMARK(BM_PollBesideSigner)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
