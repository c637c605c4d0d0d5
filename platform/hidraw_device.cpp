// The real-device backend: hidraw nodes (/dev/hidrawN, listed in /sys/class/hidraw).
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <utility>

#include "platform/hid_device.h"
#include "platform/root.h"

namespace r7k::platform {
namespace {
namespace fs = std::filesystem;

// Read anew on each call, so listing and opening follow the current environment.
bool RealDevicesHidden() { return GetEnv("R7K_NO_REAL_DEVICES") == "1"; }

class HidrawHandle : public HidHandle {
 public:
  // Owns fd from here on and closes it when destroyed; numbered tells whether reports carry an id
  // byte.
  HidrawHandle(int fd, HidAttributes attr, HidReportLengths lengths, bool numbered) : m_fd(fd), m_numbered(numbered) {
    m_attr = attr;
    m_lengths = lengths;
  }
  ~HidrawHandle() override { ::close(m_fd); }

  // A flock on the device node: every opener of the token shares its inode.
  Rc Hold(Deadline deadline) override { return FlockUntil(m_fd, LOCK_EX, deadline); }
  void Release() override { flock(m_fd, LOCK_UN); }
  // hidraw keeps a fixed ring of 64 reports per open file and has no setting for it; the
  // transport reads reports as they arrive, so any count is accepted.
  Rc SetInputBufferCount(uint32_t) override { return kOk; }
  // The descriptor is non-blocking: reading until EAGAIN drains every queued report, and a read of
  // 0 or another error goes to Gone.
  Rc FlushInput() override {
    uint8_t buf[kHidReportSize + 1];
    for (;;) {
      ssize_t n = ::read(m_fd, buf, sizeof buf);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kOk;
      return Gone();
    }
  }
  Rc WriteOutputReport(const uint8_t* report) override {
    if (!report) return kBadArgument;
    for (;;) {
      ssize_t n = ::write(m_fd, report, kHidReportSize);
      if (n == static_cast<ssize_t>(kHidReportSize)) return kOk;
      if (n < 0 && errno == EINTR) continue;
      // The queue is full: wait up to one second for room and write again; a poll time-out or
      // error is kFailure.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{m_fd, POLLOUT, 0};
        if (::poll(&p, 1, 1000) > 0) continue;
        return kFailure;
      }
      return n < 0 ? Gone() : kFailure;
    }
  }
  Rc ReadInputReport(uint8_t* report, int timeoutMs) override {
    if (!report) return kBadArgument;
    using Clock = std::chrono::steady_clock;
    // A negative time-out counts as 0: one poll with no wait.
    auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    uint8_t buf[kHidReportSize + 1];
    for (;;) {
      // Left is worked out again each round, so retries never stretch the wait: timeoutMs 50 with
      // an EINTR at 30 ms polls for 20 ms more.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{m_fd, POLLIN, 0};
      int r = ::poll(&p, 1, left < 0 ? 0 : static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return kFailure;
      if (r == 0) return kUnavailable;
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return Gone();
      ssize_t n = ::read(m_fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return Gone();
      // Unnumbered reports arrive without the id byte: put the 0 back to keep one layout.
      std::fill(report, report + kHidReportSize, 0);
      // At most kHidReportSize bytes reach report either way; a longer read is cut and a shorter
      // one leaves trailing zeros.
      if (m_numbered) std::copy(buf, buf + std::min<size_t>(static_cast<size_t>(n), kHidReportSize), report);
      else std::copy(buf, buf + std::min<size_t>(static_cast<size_t>(n), kHidReportSize - 1), report + 1);
      return kOk;
    }
  }
  Rc SetFeature(const uint8_t* report, int) override {
    if (!report) return kBadArgument;
    uint8_t buf[kHidReportSize];
    std::copy(report, report + kHidReportSize, buf);
    // Byte 0 becomes 0, so the report always goes out with report id 0.
    buf[0] = 0;
    if (::ioctl(m_fd, HIDIOCSFEATURE(kHidReportSize), buf) < 0) return Gone();
    return kOk;
  }
  Rc GetFeature(uint8_t* report, int) override {
    if (!report) return kBadArgument;
    uint8_t buf[kHidReportSize] = {};
    if (::ioctl(m_fd, HIDIOCGFEATURE(kHidReportSize), buf) < 0) return Gone();
    std::copy(buf, buf + kHidReportSize, report);
    return kOk;
  }

 private:
  // Judges errno of the failed call: ENODEV, ENXIO or EIO mean the device is gone, else kFailure.
  Rc Gone() const { return errno == ENODEV || errno == ENXIO || errno == EIO ? kAbsent : kFailure; }

  int m_fd;
  bool m_numbered;
};

class Hidraw : public DeviceBackend {
 public:
  bool Owns(const std::string& path) const override { return IsNumberedNode(path, "hidraw"); }
  std::vector<std::string> Enumerate(DeviceClass cls) const override {
    std::vector<std::string> out;
    if (cls != DeviceClass::kHid || RealDevicesHidden()) return out;
    std::error_code ec;
    // Each entry names its node, so hidraw3 gives /dev/hidraw3; an unreadable folder sets ec and
    // lists nothing.
    for (const auto& e : fs::directory_iterator("/sys/class/hidraw", ec))
      out.push_back("/dev/" + e.path().filename().string());
    // String order: /dev/hidraw10 sorts before /dev/hidraw2.
    std::sort(out.begin(), out.end());
    return out;
  }
  Rc OpenHid(const std::string& path, std::unique_ptr<HidHandle>& out) const override {
    if (RealDevicesHidden()) return kAbsent;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT || errno == ENODEV ? kAbsent : kFailure;
    hidraw_devinfo info{};
    int descSize = 0;
    hidraw_report_descriptor desc{};
    HidReportLengths lengths;
    bool numbered = false;
    // The size must fit the value array of hidraw_report_descriptor before HIDIOCGRDESC fills it.
    if (::ioctl(fd, HIDIOCGRAWINFO, &info) < 0 || ::ioctl(fd, HIDIOCGRDESCSIZE, &descSize) < 0 || descSize <= 0 ||
        descSize > HID_MAX_DESCRIPTOR_SIZE) {
      ::close(fd);
      return kFailure;
    }
    desc.size = static_cast<uint32_t>(descSize);
    if (::ioctl(fd, HIDIOCGRDESC, &desc) < 0 || !ParseHidReportLengths(desc.value, desc.size, lengths, numbered)) {
      ::close(fd);
      return kFailure;
    }
    HidAttributes attr{static_cast<uint16_t>(info.vendor), static_cast<uint16_t>(info.product)};
    out = std::make_unique<HidrawHandle>(fd, attr, lengths, numbered);
    return kOk;
  }
};

}  // namespace

const DeviceBackend& HidrawBackend() {
  static const Hidraw backend;
  return backend;
}

// Walks the short items, keeping the global report size, count and id, saved and restored by Push
// and Pop, and adds size times count bits to a running total per Input, Output or Feature and
// report id; each total then becomes whole bytes plus the id byte, and each type keeps its
// largest.
bool ParseHidReportLengths(const uint8_t* d, size_t size, HidReportLengths& out, bool& numbered) {
  struct Globals {
    uint32_t reportSize = 0, reportCount = 0, reportId = 0;
  };
  Globals g;
  std::vector<Globals> stack;
  // bits per (main item type 0 input / 1 output / 2 feature, report id)
  std::map<std::pair<int, uint32_t>, uint64_t> bits;
  numbered = false;
  size_t i = 0;
  while (i < size) {
    uint8_t prefix = d[i++];
    if (prefix == 0xFE) {  // long item: size, tag, data
      if (size - i < 2) return false;
      size_t len = d[i];
      i += 2;
      if (size - i < len) return false;
      i += len;
      continue;
    }
    // The prefix's low two bits give 0, 1, 2 or 4 data bytes, read little-endian into value.
    size_t len = prefix & 3;
    if (len == 3) len = 4;
    if (size - i < len) return false;
    uint32_t value = 0;
    for (size_t k = 0; k < len; ++k) value |= static_cast<uint32_t>(d[i + k]) << (8 * k);
    i += len;
    // Type 0 is a Main item, whose tags 8, 9 and 0xB are Input, Output and Feature; type 1 is
    // Global: Report Size, ID, Count, Push, Pop as tags 7 to 0xB.
    int type = (prefix >> 2) & 3, tag = prefix >> 4;
    if (type == 0) {
      int kind = tag == 8 ? 0 : tag == 9 ? 1 : tag == 0xB ? 2 : -1;
      if (kind >= 0) {
        uint64_t& b = bits[{kind, g.reportId}];
        b += static_cast<uint64_t>(g.reportSize) * g.reportCount;
        // b was at most 2^20 before and one item adds less than 2^64, so the sum cannot wrap
        // before this check.
        if (b > (1u << 20)) return false;
      }
    } else if (type == 1) {
      switch (tag) {
        case 7: g.reportSize = value; break;
        case 8:
          g.reportId = value;
          numbered = true;
          break;
        case 9: g.reportCount = value; break;
        case 0xA:
          // Push nests at most 64 deep; a Pop without Push fails.
          if (stack.size() >= 64) return false;
          stack.push_back(g);
          break;
        case 0xB:
          if (stack.empty()) return false;
          g = stack.back();
          stack.pop_back();
          break;
        default: break;
      }
    }
  }
  out = {};
  for (const auto& [key, b] : bits) {
    // Report Size 8 and Report Count 64 under one id give 512 bits, so (512+7)/8+1 = 65 bytes, the
    // kHidReportSize.
    uint16_t bytes = static_cast<uint16_t>((b + 7) / 8 + 1);
    uint16_t& slot = key.first == 0 ? out.input : key.first == 1 ? out.output : out.feature;
    slot = std::max(slot, bytes);
  }
  return true;
}

}  // namespace r7k::platform
