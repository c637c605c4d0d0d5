// APDU round trips through the HID transport against the virtual token process, beside raw
// 65-byte SOCK_SEQPACKET round trips to the same process carrying the same reports.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "device/hid_report.h"
#include "device/hid_token_device.h"
#include "platform/virtual_device_protocol.h"

extern char** environ;

namespace {
namespace vdev = r7k::platform::vdev;
using r7k::device::BuildHidReport;
using r7k::device::HidReportCount;
using r7k::device::kHidReportLength;

// One r7k-vtoken process with the echo engine for the whole run.
class TokenProcess {
 public:
  TokenProcess() {
    char tmpl[] = "/tmp/r7k-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    m_root = tmpl;
    setenv("R7K_ROOT", tmpl, 1);
    m_path = m_root + "/dev/hid-bench";
    std::string program = std::string(R7K_BINARY_DIR) + "/r7k-vtoken";
    std::vector<std::string> args = {program, "--engine", "echo", "--name", "bench", "--ignore-stdin"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
    for (int i = 0; i < 500 && m_pid > 0 && !std::filesystem::exists(m_path); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~TokenProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
  }
  bool ok() const { return m_pid > 0 && std::filesystem::exists(m_path); }
  const std::string& path() const { return m_path; }

 private:
  pid_t m_pid = -1;
  std::string m_root, m_path;
};

TokenProcess& Token() {
  static TokenProcess token;
  return token;
}

void BM_TransceiveRoundTrip(benchmark::State& state) {
  if (!Token().ok()) return state.SkipWithError("r7k-vtoken did not start");
  r7k::device::CHidTokenDevice dev(Token().path());
  if (dev.Open() != CKR_OK) return state.SkipWithError("open failed");
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> cmd(len, 0x5A), answer(8192);
  for (auto _ : state) {
    size_t answerLen = answer.size();
    if (dev.Transceive(cmd.data(), cmd.size(), answer.data(), answerLen, 5000) != CKR_OK ||
        answerLen != len + 2)
      return state.SkipWithError("exchange failed");
  }
  state.counters["apdus_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["reports_out_per_apdu"] = static_cast<double>(HidReportCount(len));
  state.counters["reports_in_per_apdu"] = static_cast<double>(HidReportCount(len + 2));
}

// The same reports by hand: no framing checks, no locking, no flush.
void BM_RawSeqpacketRoundTrip(benchmark::State& state) {
  if (!Token().ok()) return state.SkipWithError("r7k-vtoken did not start");
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  Token().path().copy(addr.sun_path, sizeof addr.sun_path - 1);
  uint8_t msg[vdev::kMaxMessage];
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return state.SkipWithError("connect failed");
  }
  msg[0] = vdev::kHello;
  send(fd, msg, 1, MSG_NOSIGNAL);
  recv(fd, msg, sizeof msg, 0);
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> cmd(len, 0x5A);
  const size_t outReports = HidReportCount(len), inReports = HidReportCount(len + 2);
  for (auto _ : state) {
    for (size_t i = 0; i < outReports; ++i) {
      msg[0] = vdev::kOutputReport;
      BuildHidReport(cmd.data(), len, i, msg + 1);
      send(fd, msg, 1 + kHidReportLength, MSG_NOSIGNAL);
    }
    for (size_t i = 0; i < inReports; ++i)
      if (recv(fd, msg, sizeof msg, 0) != 1 + static_cast<ssize_t>(kHidReportLength)) {
        close(fd);
        return state.SkipWithError("receive failed");
      }
  }
  close(fd);
  state.counters["apdus_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["reports_out_per_apdu"] = static_cast<double>(outReports);
  state.counters["reports_in_per_apdu"] = static_cast<double>(inReports);
}

// 5: a short command; 21: PIN verification; 200: a 2048-bit private-key operation; 256; 4096.
BENCHMARK(BM_TransceiveRoundTrip)->Arg(5)->Arg(21)->Arg(200)->Arg(256)->Arg(4096)->UseRealTime();
BENCHMARK(BM_RawSeqpacketRoundTrip)->Arg(5)->Arg(21)->Arg(200)->Arg(256)->Arg(4096)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
