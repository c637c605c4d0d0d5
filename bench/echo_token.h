#pragma once
// A virtual token process with the echo engine for a benchmark run, and raw 65-byte report
// exchanges with it: the reference that library overheads are measured against.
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
#include "platform/virtual_device_protocol.h"

extern char** environ;

namespace r7k::bench {
namespace vdev = r7k::platform::vdev;

// One r7k-vtoken process with the echo engine for the whole run; `latencyMs` is added to every
// report in both directions.
class EchoTokenProcess {
 public:
  explicit EchoTokenProcess(uint32_t latencyMs = 0) {
    char tmpl[] = "/tmp/r7k-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    m_root = tmpl;
    setenv("R7K_ROOT", tmpl, 1);
    m_path = m_root + "/dev/hid-bench";
    std::string program = std::string(R7K_BINARY_DIR) + "/r7k-vtoken";
    std::vector<std::string> args = {program, "--engine", "echo", "--name", "bench", "--ignore-stdin"};
    if (latencyMs != 0) args.insert(args.end(), {"--latency", std::to_string(latencyMs)});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
    for (int i = 0; i < 500 && m_pid > 0 && !std::filesystem::exists(m_path); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~EchoTokenProcess() {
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

inline EchoTokenProcess& EchoToken() {
  static EchoTokenProcess token;
  return token;
}

// A connection that sends a command as output reports and reads the echo's input reports by hand:
// no framing checks, no locking, no flush.
class RawHidExchange {
 public:
  explicit RawHidExchange(const std::string& path) {
    m_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(m_fd);
      m_fd = -1;
      return;
    }
    uint8_t msg[vdev::kMaxMessage];
    msg[0] = vdev::kHello;
    send(m_fd, msg, 1, MSG_NOSIGNAL);
    recv(m_fd, msg, sizeof msg, 0);
  }
  ~RawHidExchange() {
    if (m_fd >= 0) close(m_fd);
  }
  bool ok() const { return m_fd >= 0; }
  // One command of `len` bytes out, its echo (len + 2 bytes) back.
  bool RoundTrip(const uint8_t* cmd, size_t len) {
    uint8_t msg[vdev::kMaxMessage];
    const size_t outReports = device::HidReportCount(len), inReports = device::HidReportCount(len + 2);
    for (size_t i = 0; i < outReports; ++i) {
      msg[0] = vdev::kOutputReport;
      device::BuildHidReport(cmd, len, i, msg + 1);
      send(m_fd, msg, 1 + device::kHidReportLength, MSG_NOSIGNAL);
    }
    for (size_t i = 0; i < inReports; ++i)
      if (recv(m_fd, msg, sizeof msg, 0) != 1 + static_cast<ssize_t>(device::kHidReportLength)) return false;
    return true;
  }

 private:
  int m_fd = -1;
};

}  // namespace r7k::bench
