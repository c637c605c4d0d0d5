// The virtual-token backend: a device is a SOCK_SEQPACKET socket "hid-NAME" in the device folder.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>

#include "platform/bytes.h"
#include "platform/hid_device.h"
#include "platform/root.h"
#include "platform/virtual_device_protocol.h"

namespace r7k::platform {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Report = std::array<uint8_t, kHidReportSize>;

// Control requests (attributes, feature reports, buffer counts) are answered at once by a live
// device; this bounds the wait when the caller gives no time-out of its own.
constexpr int kControlTimeoutMs = 5000;

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

class VirtualHidHandle : public HidHandle {
 public:
  explicit VirtualHidHandle(int fd) : m_fd(fd) {}
  ~VirtualHidHandle() override {
    if (m_fd >= 0) ::close(m_fd);
  }

  Rc Hello() {
    uint8_t req = vdev::kHello;
    std::vector<uint8_t> reply;
    Rc rc = Request(&req, 1, vdev::kHelloReply, reply, kControlTimeoutMs);
    if (rc != kOk) return rc;
    ByteReader r(reply.data() + 1, reply.size() - 1);
    uint8_t cls = 0;
    if (reply.size() < vdev::kHelloReplySize || !r.U8(cls) || !r.U16Le(m_attr.vendorId) ||
        !r.U16Le(m_attr.productId) || !r.U16Le(m_lengths.input) || !r.U16Le(m_lengths.output) ||
        !r.U16Le(m_lengths.feature))
      return kFailure;
    return cls == vdev::kClassHid ? kOk : kUnavailable;
  }

  Rc GetAttributes(HidAttributes& out) override {
    out = m_attr;
    return kOk;
  }
  Rc GetReportLengths(HidReportLengths& out) override {
    out = m_lengths;
    return kOk;
  }
  Rc SetInputBufferCount(uint32_t count) override {
    ByteWriter w;
    w.U8(vdev::kSetInputBuffers);
    w.U32Le(count);
    std::vector<uint8_t> reply;
    Rc rc = Request(w.Data().data(), w.Data().size(), vdev::kSetInputBuffersReply, reply,
                    kControlTimeoutMs);
    if (rc != kOk) return rc;
    return reply.size() >= 2 && reply[1] == 1 ? kOk : kFailure;
  }
  Rc FlushInput() override {
    m_queued.clear();
    uint8_t buf[vdev::kMaxMessage];
    for (;;) {
      ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;  // every queued message here is an unsolicited input report
      if (n == 0) return kAbsent;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? kOk : kAbsent;
    }
  }
  Rc WriteOutputReport(const uint8_t* report) override {
    if (!report) return kBadArgument;
    uint8_t msg[1 + kHidReportSize];
    msg[0] = vdev::kOutputReport;
    std::copy(report, report + kHidReportSize, msg + 1);
    return Send(msg, sizeof msg);
  }
  Rc ReadInputReport(uint8_t* report, int timeoutMs) override {
    if (!report) return kBadArgument;
    if (!m_queued.empty()) {
      std::copy(m_queued.front().begin(), m_queued.front().end(), report);
      m_queued.pop_front();
      return kOk;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    std::vector<uint8_t> msg;
    for (;;) {
      Rc rc = Receive(msg, deadline);
      if (rc != kOk) return rc;
      if (msg[0] == vdev::kInputReport && msg.size() == 1 + kHidReportSize) {
        std::copy(msg.begin() + 1, msg.end(), report);
        return kOk;
      }
      // A late reply to an abandoned request: not ours any more.
    }
  }
  Rc SetFeature(const uint8_t* report, int timeoutMs) override {
    if (!report) return kBadArgument;
    uint8_t msg[1 + kHidReportSize];
    msg[0] = vdev::kSetFeature;
    std::copy(report, report + kHidReportSize, msg + 1);
    std::vector<uint8_t> reply;
    Rc rc = Request(msg, sizeof msg, vdev::kSetFeatureReply, reply, timeoutMs);
    if (rc != kOk) return rc;
    return reply.size() >= 2 && reply[1] == 1 ? kOk : kFailure;
  }
  Rc GetFeature(uint8_t* report, int timeoutMs) override {
    if (!report) return kBadArgument;
    uint8_t msg[2] = {vdev::kGetFeature, 0};
    std::vector<uint8_t> reply;
    Rc rc = Request(msg, sizeof msg, vdev::kGetFeatureReply, reply, timeoutMs);
    if (rc != kOk) return rc;
    if (reply.size() != 2 + kHidReportSize || reply[1] != 1) return kFailure;
    std::copy(reply.begin() + 2, reply.end(), report);
    return kOk;
  }

 private:
  Rc Send(const uint8_t* msg, size_t size) {
    for (;;) {
      ssize_t n = ::send(m_fd, msg, size, MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(size)) return kOk;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) return kAbsent;
      return kFailure;
    }
  }
  // Next message before the deadline; kUnavailable at the deadline, kAbsent at end of file.
  Rc Receive(std::vector<uint8_t>& msg, Clock::time_point deadline) {
    msg.resize(vdev::kMaxMessage);
    for (;;) {
      pollfd p{m_fd, POLLIN, 0};
      int r = ::poll(&p, 1, RemainingMs(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return kFailure;
      if (r == 0) return kUnavailable;
      ssize_t n = ::recv(m_fd, msg.data(), msg.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return errno == ECONNRESET ? kAbsent : kFailure;
      if (n == 0) return kAbsent;
      msg.resize(static_cast<size_t>(n));
      return kOk;
    }
  }
  // Sends a request and waits for its reply; input reports seen meanwhile are kept in order.
  Rc Request(const uint8_t* msg, size_t size, uint8_t replyCode, std::vector<uint8_t>& reply,
             int timeoutMs) {
    Rc rc = Send(msg, size);
    if (rc != kOk) return rc;
    auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
      rc = Receive(reply, deadline);
      if (rc != kOk) return rc;
      if (reply[0] == replyCode) return kOk;
      if (reply[0] == vdev::kInputReport && reply.size() == 1 + kHidReportSize && m_queued.size() < 4096) {
        Report rep;
        std::copy(reply.begin() + 1, reply.end(), rep.begin());
        m_queued.push_back(rep);
      }
    }
  }

  int m_fd;
  HidAttributes m_attr;
  HidReportLengths m_lengths;
  std::deque<Report> m_queued;
};

bool HasPrefix(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

class VirtualBackend : public DeviceBackend {
 public:
  bool Owns(const std::string& path) const override {
    if (HasPrefix(path, "/dev/")) return false;
    std::string name = fs::path(path).filename().string();
    return HasPrefix(name, vdev::kHidPrefix) || HasPrefix(name, vdev::kCdRomPrefix);
  }
  std::vector<std::string> Enumerate(DeviceClass cls) const override {
    std::vector<std::string> out;
    std::error_code ec;
    const char* prefix = cls == DeviceClass::kHid ? vdev::kHidPrefix : vdev::kCdRomPrefix;
    for (const auto& e : fs::directory_iterator(CurrentRoots().devices, ec)) {
      std::string name = e.path().filename().string();
      if (HasPrefix(name, prefix) && e.is_socket(ec)) out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  Rc OpenHid(const std::string& path, std::unique_ptr<HidHandle>& out) const override {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return kBadArgument;
    std::copy(path.begin(), path.end(), addr.sun_path);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return kFailure;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Rc rc = errno == ENOENT || errno == ECONNREFUSED ? kAbsent : kFailure;
      ::close(fd);
      return rc;
    }
    auto handle = std::make_unique<VirtualHidHandle>(fd);
    Rc rc = handle->Hello();
    if (rc != kOk) return rc;
    out = std::move(handle);
    return kOk;
  }
};

}  // namespace

const DeviceBackend& VirtualDeviceBackend() {
  static const VirtualBackend backend;
  return backend;
}

std::vector<std::string> EnumerateDevices(DeviceClass cls) {
  std::vector<std::string> out = HidrawBackend().Enumerate(cls);
  std::vector<std::string> more = VirtualDeviceBackend().Enumerate(cls);
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

Rc OpenHidDevice(const std::string& path, std::unique_ptr<HidHandle>& out) {
  out.reset();
  for (const DeviceBackend* b : {&HidrawBackend(), &VirtualDeviceBackend()})
    if (b->Owns(path)) return b->OpenHid(path, out);
  return kAbsent;
}

}  // namespace r7k::platform
