// The virtual-token backend: a device is a SOCK_SEQPACKET socket "hid-NAME" in the device folder.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <utility>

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

// The hold of a virtual device: a socket has no inode of its own to lock, so its openers meet on a
// lock file beside it (".hid-NAME.lock", a hidden name that is never taken for a device), made with
// the socket's permissions: whoever may talk to the token may hold it.
class LockFileHold {
 public:
  explicit LockFileHold(const std::string& devicePath)
      : m_device(devicePath), m_path(vdev::BesideSocket(devicePath, vdev::kLockSuffix)) {}
  ~LockFileHold() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Rc Hold(Deadline deadline) {
    if (m_fd < 0) {
      struct stat st {};
      const mode_t mode = ::stat(m_device.c_str(), &st) == 0 ? (st.st_mode & 0666) : 0600;
      m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
      // The socket's own mode whatever the umask: whoever may write to the token moves its change
      // mark, the file's times (see device_mark.h). Only the file's owner may set it.
      if (m_fd >= 0 && ::fstat(m_fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0666) != mode) {
        if (::fchmod(m_fd, mode) != 0) {
          // Kept as made: the others' writes then cannot move the mark, and only theirs.
        }
      }
      if (m_fd < 0) m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (m_fd < 0) return kLockFailure;
    }
    return FlockUntil(m_fd, LOCK_EX, deadline);
  }
  void Release() {
    if (m_fd >= 0) flock(m_fd, LOCK_UN);
  }

 private:
  std::string m_device, m_path;
  int m_fd = -1;
};

class VirtualHidHandle : public HidHandle {
 public:
  VirtualHidHandle(int fd, const std::string& path) : m_fd(fd), m_hold(path) {}
  ~VirtualHidHandle() override {
    if (m_fd >= 0) ::close(m_fd);
  }

  Rc Hold(Deadline deadline) override { return m_hold.Hold(deadline); }
  void Release() override { m_hold.Release(); }

  // HELLO, with the preferred input-buffer count asked right behind it: the device answers both
  // at once, and the count's answer waits for SetInputBufferCount.
  Rc Hello() {
    uint8_t req = vdev::kHello;
    std::vector<uint8_t> reply;
    Rc rc = Send(&req, 1);
    if (rc == kOk && SendInputBufferCount(kPreferredInputBuffers) == kOk) m_askedBuffers = kPreferredInputBuffers;
    if (rc == kOk) rc = AwaitReply(vdev::kHelloReply, reply, kControlTimeoutMs);
    if (rc != kOk) return rc;
    ByteReader r(reply.data() + 1, reply.size() - 1);
    uint8_t cls = 0;
    if (reply.size() < vdev::kHelloReplySize || !r.U8(cls) || !r.U16Le(m_attr.vendorId) || !r.U16Le(m_attr.productId) ||
        !r.U16Le(m_lengths.input) || !r.U16Le(m_lengths.output) || !r.U16Le(m_lengths.feature))
      return kFailure;
    return cls == vdev::kClassHid ? kOk : kUnavailable;
  }

  Rc SetInputBufferCount(uint32_t count) override {
    std::vector<uint8_t> reply;
    const uint32_t asked = std::exchange(m_askedBuffers, 0);
    if (asked != 0) {
      // The answer to the count asked with the open comes first, whatever count is set now.
      Rc rc = AwaitReply(vdev::kSetInputBuffersReply, reply, kControlTimeoutMs);
      if (rc != kOk) return rc;
      if (asked == count) return reply.size() >= 2 && reply[1] == 1 ? kOk : kFailure;
    }
    Rc rc = SendInputBufferCount(count);
    if (rc == kOk) rc = AwaitReply(vdev::kSetInputBuffersReply, reply, kControlTimeoutMs);
    if (rc != kOk) return rc;
    return reply.size() >= 2 && reply[1] == 1 ? kOk : kFailure;
  }
  Rc FlushInput() override {
    if (std::exchange(m_askedBuffers, 0) != 0) {
      // Only input reports may be dropped: the count's answer is read first.
      std::vector<uint8_t> reply;
      if (Rc rc = AwaitReply(vdev::kSetInputBuffersReply, reply, kControlTimeoutMs); rc == kAbsent) return rc;
    }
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
  Rc SendInputBufferCount(uint32_t count) {
    ByteWriter w;
    w.U8(vdev::kSetInputBuffers);
    w.U32Le(count);
    return Send(w.Data().data(), w.Data().size());
  }
  // Sends a request and waits for its reply; input reports seen meanwhile are kept in order.
  Rc Request(const uint8_t* msg, size_t size, uint8_t replyCode, std::vector<uint8_t>& reply, int timeoutMs) {
    Rc rc = Send(msg, size);
    if (rc != kOk) return rc;
    return AwaitReply(replyCode, reply, timeoutMs);
  }
  Rc AwaitReply(uint8_t replyCode, std::vector<uint8_t>& reply, int timeoutMs) {
    Rc rc = kOk;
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
  LockFileHold m_hold;
  std::deque<Report> m_queued;
  uint32_t m_askedBuffers = 0;  // a count asked with the open whose answer is still to be read
};

// What HELLO tells of a device.
struct HelloInfo {
  uint8_t cls = 0;
  DeviceIdentity identity;
};

bool ParseHello(const std::vector<uint8_t>& reply, HelloInfo& out) {
  if (reply.size() < vdev::kHelloReplySize || reply[0] != vdev::kHelloReply) return false;
  ByteReader r(reply.data() + 1, reply.size() - 1);
  uint16_t lengths[3];
  char vendor[8], product[16], rev[4];
  if (!r.U8(out.cls) || !r.U16Le(out.identity.vendorId) || !r.U16Le(out.identity.productId) || !r.U16Le(lengths[0]) ||
      !r.U16Le(lengths[1]) || !r.U16Le(lengths[2]) || !r.Bytes(reinterpret_cast<uint8_t*>(vendor), sizeof vendor) ||
      !r.Bytes(reinterpret_cast<uint8_t*>(product), sizeof product) ||
      !r.Bytes(reinterpret_cast<uint8_t*>(rev), sizeof rev))
    return false;
  if (out.cls == vdev::kClassCdRom) {
    out.identity.cls = DeviceClass::kCdRom;
    out.identity.scsiId = ScsiIdentity(std::string_view(vendor, sizeof vendor),
                                       std::string_view(product, sizeof product), std::string_view(rev, sizeof rev));
  } else {
    out.identity.cls = DeviceClass::kHid;
  }
  return true;
}

// Connects to the device socket at `path`: the descriptor, or -1 with the result in rc.
int ConnectDevice(const std::string& path, Rc& rc) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  rc = kBadArgument;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
  std::copy(path.begin(), path.end(), addr.sun_path);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  rc = kFailure;
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    rc = errno == ENOENT || errno == ECONNREFUSED ? kAbsent : kFailure;
    ::close(fd);
    return -1;
  }
  rc = kOk;
  return fd;
}

// A request and its reply on a connection that carries nothing unsolicited (CD-ROM, identify).
// kUnavailable when the send would block (nothing went out); kFailure when the reply does not come.
Rc Roundtrip(int fd, const uint8_t* msg, size_t size, uint8_t replyCode, std::vector<uint8_t>& reply,
             Clock::time_point deadline, bool& delivered) {
  delivered = false;
  for (;;) {
    ssize_t n = ::send(fd, msg, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(size)) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) return kUnavailable;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) return kAbsent;
    return kFailure;
  }
  delivered = true;
  reply.resize(vdev::kMaxMessage);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return kFailure;
    reply.resize(vdev::kMaxMessage);
    ssize_t n = ::recv(fd, reply.data(), reply.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return n == 0 || errno == ECONNRESET ? kAbsent : kFailure;
    reply.resize(static_cast<size_t>(n));
    if (reply[0] == replyCode) return kOk;
  }
}

Rc Hello(int fd, HelloInfo& info) {
  const uint8_t req = vdev::kHello;
  std::vector<uint8_t> reply;
  bool delivered;
  Rc rc = Roundtrip(fd, &req, 1, vdev::kHelloReply, reply, Clock::now() + std::chrono::milliseconds(kControlTimeoutMs),
                    delivered);
  if (rc == kUnavailable) rc = kFailure;
  if (rc != kOk) return rc;
  return ParseHello(reply, info) ? kOk : kFailure;
}

class VirtualScsiHandle : public ScsiHandle {
 public:
  VirtualScsiHandle(int fd, const std::string& path) : m_fd(fd), m_hold(path) {}
  ~VirtualScsiHandle() override { ::close(m_fd); }

  Rc Hold(Deadline deadline) override { return m_hold.Hold(deadline); }
  void Release() override { m_hold.Release(); }

  static constexpr uint32_t kDefaultTimeoutSec = 60;

 protected:
  Rc Transfer(const uint8_t* cdb, bool dataIn, uint8_t* data, uint32_t room, uint32_t& len, uint32_t timeoutSec,
              uint8_t& scsiStatus) override {
    if (!dataIn && room > vdev::kMaxMessage - vdev::kScsiRequestHeader) return kBadArgument;
    ByteWriter w;
    w.U8(vdev::kScsi);
    w.U8(dataIn ? 1 : 0);
    w.U32Le(timeoutSec);
    w.Bytes(cdb, vdev::kScsiCdbSize);
    w.U32Le(room);
    if (!dataIn) w.Bytes(data, room);
    // Like the kernel, a request without a time-out of its own gets a generous one.
    const auto limit = std::chrono::seconds(timeoutSec ? timeoutSec : kDefaultTimeoutSec);
    std::vector<uint8_t> reply;
    bool delivered = false;
    Rc rc = Roundtrip(m_fd, w.Data().data(), w.Data().size(), vdev::kScsiReply, reply, Clock::now() + limit, delivered);
    if (rc != kOk) return rc;
    ByteReader r(reply.data() + 1, reply.size() - 1);
    uint8_t result = 0, status = 0;
    uint32_t answered = 0;
    if (!r.U8(result) || !r.U8(status) || !r.Skip(vdev::kScsiSenseSize) || !r.U32Le(answered)) return kFailure;
    if (result == vdev::kScsiRefused) return kUnavailable;
    if (result != vdev::kScsiDone) return kFailure;
    scsiStatus = status;
    if (!dataIn) return kOk;
    // The answer must be exactly the data that follows and fit the room asked for.
    if (answered != r.Remaining() || answered > room) return kFailure;
    r.Bytes(data, answered);
    len = answered;
    return kOk;
  }

 private:
  int m_fd;
  LockFileHold m_hold;
};

bool HasPrefix(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

class VirtualBackend : public DeviceBackend {
 public:
  // A virtual token is a socket named hid-NAME or cdrom-NAME. One in the device folder is ours
  // whatever it is now (a removal names a socket that is gone); elsewhere the node must be a
  // socket. Where the folder lies does not matter: a root below /dev/ is as good as any.
  bool Owns(const std::string& path) const override {
    const fs::path p(path);
    const std::string name = p.filename().string();
    if (!HasPrefix(name, vdev::kHidPrefix) && !HasPrefix(name, vdev::kCdRomPrefix)) return false;
    if (p.parent_path() == CurrentRoots().devices) return true;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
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
    Rc rc;
    int fd = ConnectDevice(path, rc);
    if (fd < 0) return rc;
    auto handle = std::make_unique<VirtualHidHandle>(fd, path);
    rc = handle->Hello();
    if (rc != kOk) return rc;
    out = std::move(handle);
    return kOk;
  }
  Rc OpenScsi(const std::string& path, std::unique_ptr<ScsiHandle>& out) const override {
    Rc rc;
    int fd = ConnectDevice(path, rc);
    if (fd < 0) return rc;
    auto handle = std::make_unique<VirtualScsiHandle>(fd, path);
    HelloInfo info;
    rc = Hello(fd, info);
    if (rc != kOk) return rc;
    if (info.cls != vdev::kClassCdRom) return kUnavailable;
    out = std::move(handle);
    return kOk;
  }
  Rc Check(const std::string& path) const override {
    // The device answers the connection; the hold is its lock file's.
    Rc rc;
    const int fd = ConnectDevice(path, rc);
    if (fd < 0) return rc;
    ::close(fd);
    LockFileHold hold(path);
    rc = hold.Hold(Clock::now());
    if (rc == kOk) hold.Release();
    return rc;
  }
  Rc Identify(const std::string& path, DeviceIdentity& out) const override {
    Rc rc;
    int fd = ConnectDevice(path, rc);
    if (fd < 0) return rc;
    // The device answers the connection (it is there); what it is, it wrote beside its socket.
    // Without that file it is asked.
    HelloInfo info;
    rc = ReadIdentityFile(path, info) ? kOk : Hello(fd, info);
    ::close(fd);
    if (rc != kOk) return rc;
    out = info.identity;
    return kOk;
  }

 private:
  static bool ReadIdentityFile(const std::string& path, HelloInfo& info) {
    const std::string file = vdev::BesideSocket(path, vdev::kIdentitySuffix);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    std::vector<uint8_t> reply(vdev::kHelloReplySize + 1);
    const ssize_t n = ::read(fd, reply.data(), reply.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(vdev::kHelloReplySize)) return false;
    reply.resize(static_cast<size_t>(n));
    return ParseHello(reply, info);
  }
};

}  // namespace

const DeviceBackend& VirtualDeviceBackend() {
  static const VirtualBackend backend;
  return backend;
}

namespace {
const DeviceBackend* BackendOf(const std::string& path) {
  for (const DeviceBackend* b : {&VirtualDeviceBackend(), &HidrawBackend(), &ScsiGenericBackend()})
    if (b->Owns(path)) return b;
  return nullptr;
}
}  // namespace

std::vector<std::string> EnumerateDevices(DeviceClass cls) {
  std::vector<std::string> out;
  for (const DeviceBackend* b : {&HidrawBackend(), &ScsiGenericBackend(), &VirtualDeviceBackend()}) {
    std::vector<std::string> more = b->Enumerate(cls);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

Rc OpenHidDevice(const std::string& path, std::unique_ptr<HidHandle>& out) {
  out.reset();
  const DeviceBackend* b = BackendOf(path);
  return b ? b->OpenHid(path, out) : kAbsent;
}

Rc CheckHidDevice(const std::string& path) {
  const DeviceBackend* b = BackendOf(path);
  return b ? b->Check(path) : kAbsent;
}

Rc OpenScsiDevice(const std::string& path, std::unique_ptr<ScsiHandle>& out) {
  out.reset();
  const DeviceBackend* b = BackendOf(path);
  return b ? b->OpenScsi(path, out) : kAbsent;
}

Rc IdentifyDevice(const std::string& path, DeviceIdentity& out) {
  const DeviceBackend* b = BackendOf(path);
  return b ? b->Identify(path, out) : kAbsent;
}

bool IsNumberedNode(const std::string& path, std::string_view stem) {
  const std::string_view dev = "/dev/";
  const std::string_view p(path);
  if (p.size() <= dev.size() + stem.size() || p.substr(0, dev.size()) != dev ||
      p.substr(dev.size(), stem.size()) != stem)
    return false;
  const std::string_view number = p.substr(dev.size() + stem.size());
  return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string OpenFailureReason(const std::string& path) {
  const std::string where = "the device " + path + ": ";
  const DeviceBackend* b = BackendOf(path);
  const bool isVirtual = b == &VirtualDeviceBackend();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    return where + std::strerror(err) +
           (err == ENOENT && (isVirtual || !b)
                ? " (virtual tokens are looked for in " + CurrentRoots().devices.string() + ")"
                : "");
  }
  if (!b || (isVirtual && !S_ISSOCK(st.st_mode)))
    return where + "not a token device (a virtual token is a socket named " + vdev::kHidPrefix + "NAME or " +
           vdev::kCdRomPrefix + "NAME, a real one /dev/hidrawN)";
  std::unique_ptr<HidHandle> handle;
  errno = 0;
  const Rc rc = b->OpenHid(path, handle);
  const int err = errno;
  switch (rc) {
    case kOk: return where + "opens now (it was busy or away a moment ago)";
    case kUnavailable: return where + "not a HID token (a CD-ROM token or another kind of device)";
    case kBadArgument: return where + "the path is too long for a socket";
    case kAbsent:
      if (isVirtual) return where + "nobody serves this socket (its virtual token has ended)";
      return where + (err ? std::strerror(err) : "the device is gone");
    default: return where + (err ? std::strerror(err) : "the device does not answer as a token");
  }
}

std::string ScsiIdentity(std::string_view vendor, std::string_view product, std::string_view revision) {
  auto part = [](std::string_view text) {
    size_t end = text.find('\0');
    if (end != std::string_view::npos) text = text.substr(0, end);
    const size_t first = text.find_first_not_of(" \t\n");
    if (first == std::string_view::npos) return std::string();
    text = text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
    std::string out;
    for (char c : text) {
      if (c == ' ') c = '_';
      else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out.push_back(c);
    }
    return out;
  };
  return "cdrom&ven_" + part(vendor) + "&prod_" + part(product) + "&rev_" + part(revision);
}

}  // namespace r7k::platform
