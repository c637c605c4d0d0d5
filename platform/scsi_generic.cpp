// The real CD-ROM backend: SCSI drives (/dev/srN, listed in /sys/class/block) driven by SG_IO.
// The token's vendor command is not on the kernel's list of harmless commands, so sending it
// needs CAP_SYS_RAWIO.
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/hid_device.h"
#include "platform/root.h"

namespace r7k::platform {
namespace {
namespace fs = std::filesystem;

// Size of the sense buffer handed to SG_IO as mx_sb_len, so the kernel writes at most this many
// sense bytes into it.
constexpr uint8_t kSenseSize = 24;
// Host statuses meaning that the request was never handed to the device.
constexpr uint16_t kDidNoConnect = 0x01;
constexpr uint16_t kDidBusBusy = 0x02;
constexpr uint16_t kDidRequeue = 0x0D;
constexpr uint16_t kDidImmRetry = 0x0C;
constexpr uint16_t kDidTransportDisrupted = 0x0E;
// Transfer masks this bit out of driver_status, so a reply that only brings sense data is still
// judged by its SCSI status.
constexpr unsigned kDriverSense = 0x08;  // sense data came back: not a failure by itself

// Read on every Enumerate, OpenScsi and Identify call; only the exact value "1" hides the real
// drives.
bool RealDevicesHidden() { return GetEnv("R7K_NO_REAL_DEVICES") == "1"; }

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// One read of at most 256 bytes: a longer file is cut there, and a missing file gives an empty
// string because gcount is then 0.
std::string ReadSmallFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s;
  char buf[256];
  in.read(buf, sizeof buf);
  s.assign(buf, static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return s;
}

class SgHandle : public ScsiHandle {
 public:
  // Takes the descriptor from OpenScsi and closes it in the destructor.
  explicit SgHandle(int fd) : m_fd(fd) {}
  ~SgHandle() override { ::close(m_fd); }

  // A flock on the device node: every opener of the token shares its inode.
  Rc Hold(Deadline deadline) override { return FlockUntil(m_fd, LOCK_EX, deadline); }
  // Only unlocks; the descriptor stays open until the handle is destroyed.
  void Release() override { flock(m_fd, LOCK_UN); }

 protected:
  // `room` is both the buffer size and the requested transfer length; `len` is written only for
  // data-in, and `scsiStatus` only when kOk is returned.
  Rc Transfer(const uint8_t* cdb, bool dataIn, uint8_t* data, uint32_t room, uint32_t& len, uint32_t timeoutSec,
              uint8_t& scsiStatus) override {
    uint8_t command[10];
    // Exactly ten bytes are copied, so `cdb` must point at a ten-byte command block.
    std::copy(cdb, cdb + sizeof command, command);
    uint8_t sense[kSenseSize] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmd_len = sizeof command;
    io.cmdp = command;
    io.mx_sb_len = sizeof sense;
    io.sbp = sense;
    // A zero `room` means no data phase at all, whatever `dataIn` says.
    io.dxfer_direction = room == 0 ? SG_DXFER_NONE : dataIn ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
    io.dxfer_len = room;
    io.dxferp = data;
    // Seconds become milliseconds, saturating at UINT32_MAX instead of wrapping for very large
    // values.
    io.timeout = timeoutSec > UINT32_MAX / 1000 ? UINT32_MAX : timeoutSec * 1000;  // 0: default
    if (::ioctl(m_fd, SG_IO, &io) < 0) {
      // Passing conditions such as busy, out of memory or interrupted are kUnavailable, a vanished
      // node is kAbsent, and any other error is kFailure.
      if (errno == EAGAIN || errno == EBUSY || errno == ENOMEM || errno == EINTR) return kUnavailable;
      if (errno == ENODEV || errno == ENXIO || errno == ENOENT) return kAbsent;
      return kFailure;
    }
    if (io.host_status == kDidNoConnect) return kAbsent;
    if (io.host_status == kDidBusBusy || io.host_status == kDidRequeue || io.host_status == kDidImmRetry ||
        io.host_status == kDidTransportDisrupted)
      return kUnavailable;
    if (io.host_status != 0 || (io.driver_status & ~kDriverSense) != 0) return kFailure;
    scsiStatus = static_cast<uint8_t>(io.status);
    if (dataIn) {
      // The residue is clamped to 0..room, so `len` never underflows or exceeds the buffer: room
      // 2048 with resid 48 gives len 2000, and a negative resid gives len 2048.
      const int resid = std::clamp(io.resid, 0, static_cast<int>(std::min<uint32_t>(room, INT32_MAX)));
      len = room - static_cast<uint32_t>(resid);
    }
    return kOk;
  }

 private:
  int m_fd;
};

class ScsiGeneric : public DeviceBackend {
 public:
  // Claims both sr and sg node names, although Enumerate lists only sr drives.
  bool Owns(const std::string& path) const override { return IsNumberedNode(path, "sr") || IsNumberedNode(path, "sg"); }
  std::vector<std::string> Enumerate(DeviceClass cls) const override {
    std::vector<std::string> out;
    if (cls != DeviceClass::kCdRom || RealDevicesHidden()) return out;
    std::error_code ec;
    // With the error_code form, a missing sysfs folder gives an empty list instead of an
    // exception; the sort is by text, so /dev/sr10 comes before /dev/sr2.
    for (const auto& e : fs::directory_iterator("/sys/class/block", ec)) {
      std::string name = e.path().filename().string();
      if (StartsWith(name, "sr")) out.push_back("/dev/" + name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // This backend never opens HID devices.
  Rc OpenHid(const std::string&, std::unique_ptr<HidHandle>&) const override { return kUnavailable; }
  Rc OpenScsi(const std::string& path, std::unique_ptr<ScsiHandle>& out) const override {
    if (RealDevicesHidden()) return kAbsent;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT || errno == ENODEV || errno == ENXIO ? kAbsent : kFailure;
    out = std::make_unique<SgHandle>(fd);
    return kOk;
  }
  // The inquiry strings as sysfs keeps them.
  Rc Identify(const std::string& path, DeviceIdentity& out) const override {
    // The first five characters are taken as "/dev/": "/dev/sr0" gives "sr0" and so
    // /sys/class/block/sr0/device, while a path of five characters or fewer is absent.
    if (RealDevicesHidden() || path.size() <= 5) return kAbsent;
    const std::string name = path.substr(5);
    const fs::path device =
        (StartsWith(name, "sr") ? fs::path("/sys/class/block") : fs::path("/sys/class/scsi_generic")) / name / "device";
    std::error_code ec;
    if (!fs::exists(device, ec) || !fs::exists(path, ec)) return kAbsent;
    out = DeviceIdentity{};
    out.cls = DeviceClass::kCdRom;
    out.scsiId =
        ScsiIdentity(ReadSmallFile(device / "vendor"), ReadSmallFile(device / "model"), ReadSmallFile(device / "rev"));
    return kOk;
  }
};

}  // namespace

// One backend object, made on the first call by the thread-safe initialization of a function-local
// static.
const DeviceBackend& ScsiGenericBackend() {
  static const ScsiGeneric backend;
  return backend;
}

}  // namespace r7k::platform
