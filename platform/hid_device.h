#pragma once
// The device seam: the transports above it run the same code for a real token (hidraw) and for the
// virtual token (a socket under the device folder of the root). The backend is chosen by path.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/lock_wait.h"
#include "platform/rc.h"

namespace r7k::platform {

// Every open device can be held against all other openers, of this user or of another: a flock on
// the device node for real devices (only users allowed to open the token can hold it), a lock file
// beside the socket for a virtual one. A hold ends with Release, with the handle, or with the death of
// its process. Hold: kOk; kUnavailable when another opener kept the device past the deadline;
// kLockFailure when the device cannot be held. Holding twice through one handle is harmless; two
// handles of one process exclude each other like two processes.
class DeviceHold {
 public:
  virtual ~DeviceHold() = default;
  virtual Rc Hold(Deadline deadline) = 0;
  virtual void Release() = 0;
};

// A HID report of the token: report id byte + 64 bytes, in both directions and both modes.
inline constexpr size_t kHidReportSize = 65;

enum class DeviceClass { kHid, kCdRom };

struct HidAttributes {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
};

// Report lengths including the report id byte (0 when the device has no report of that type).
struct HidReportLengths {
  uint16_t input = 0;
  uint16_t output = 0;
  uint16_t feature = 0;
};

// One open HID device. Results: kOk; kUnavailable = nothing arrived before the time-out (the device
// stays usable); kAbsent = the device is gone; kFailure = any other error; kBadArgument.
class HidHandle : public DeviceHold {
 public:
  virtual ~HidHandle() = default;
  // What the device told of itself when it was opened.
  Rc GetAttributes(HidAttributes& out) const {
    out = m_attr;
    return kOk;
  }
  Rc GetReportLengths(HidReportLengths& out) const {
    out = m_lengths;
    return kOk;
  }
  // Asks the device to queue `count` input reports; a device may refuse a count.
  virtual Rc SetInputBufferCount(uint32_t count) = 0;
  // The count a token's host asks for first (a device that talks through messages asks for it
  // already with the open, so that its answer comes with the open's own).
  static constexpr uint32_t kPreferredInputBuffers = 200;
  // Drops every input report queued so far.
  virtual Rc FlushInput() = 0;
  virtual Rc WriteOutputReport(const uint8_t* report) = 0;  // kHidReportSize bytes, [0] = 0
  // One input report (kHidReportSize bytes, [0] = report id) or kUnavailable after timeoutMs.
  virtual Rc ReadInputReport(uint8_t* report, int timeoutMs) = 0;
  virtual Rc SetFeature(const uint8_t* report, int timeoutMs) = 0;
  virtual Rc GetFeature(uint8_t* report, int timeoutMs) = 0;

 protected:
  HidAttributes m_attr;
  HidReportLengths m_lengths;
};

// What a device says of itself: the HID ids, or for a CD-ROM drive its SCSI identity in the form
// "cdrom&ven_<vendor>&prod_<product>&rev_<revision>" (lower case, inner spaces as '_').
struct DeviceIdentity {
  DeviceClass cls = DeviceClass::kHid;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  std::string scsiId;
};

// One open CD-ROM drive taking SCSI pass-through requests.
class ScsiHandle : public DeviceHold {
 public:
  virtual ~ScsiHandle() = default;
  // cdb of 10 bytes; len is the data length on entry and the received length on return
  // (dataIn: `data` holds len bytes of room). timeoutSec 0 = the system's default.
  // kOk: the device ran the request and answered `scsiStatus` (0 = good). kUnavailable: the request
  // never reached the device (busy, no resources), so sending it again cannot repeat a command.
  // kAbsent: the device is gone. kFailure: anything else, including a request that may have run.
  Rc PassThrough(const uint8_t* cdb, bool dataIn, uint8_t* data, uint32_t& len, uint32_t timeoutSec,
                 uint8_t& scsiStatus) {
    const uint32_t room = len;
    len = 0;
    scsiStatus = 0;
    if (!cdb || (room && !data)) return kBadArgument;
    return Transfer(cdb, dataIn, data, room, len, timeoutSec, scsiStatus);
  }

 protected:
  // PassThrough with its arguments checked: `room` bytes at `data` (none when room is 0); len and
  // scsiStatus are 0 on entry and set on kOk.
  virtual Rc Transfer(const uint8_t* cdb, bool dataIn, uint8_t* data, uint32_t room, uint32_t& len, uint32_t timeoutSec,
                      uint8_t& scsiStatus) = 0;
};

// A family of devices: real hidraw nodes or the virtual tokens of the root.
class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  virtual bool Owns(const std::string& path) const = 0;
  virtual std::vector<std::string> Enumerate(DeviceClass cls) const = 0;
  virtual Rc OpenHid(const std::string& path, std::unique_ptr<HidHandle>& out) const = 0;
  virtual Rc OpenScsi(const std::string& path, std::unique_ptr<ScsiHandle>& out) const { return kUnavailable; }
  // Whether the device is there, this user may open it and nobody holds it now, without a word
  // to the device; the hold is let go again at once.
  virtual Rc Check(const std::string& path) const {
    std::unique_ptr<HidHandle> h;
    Rc rc = OpenHid(path, h);
    if (rc != kOk) return rc;
    rc = h->Hold(std::chrono::steady_clock::now());
    if (rc == kOk) h->Release();
    return rc;
  }
  // Opens the device just long enough to read its identity.
  virtual Rc Identify(const std::string& path, DeviceIdentity& out) const {
    std::unique_ptr<HidHandle> h;
    HidAttributes attr;
    Rc rc = OpenHid(path, h);
    if (rc == kOk) rc = h->GetAttributes(attr);
    if (rc != kOk) return rc;
    out = DeviceIdentity{DeviceClass::kHid, attr.vendorId, attr.productId, {}};
    return kOk;
  }
};

// Device paths of a class over every backend (real ones hidden by R7K_NO_REAL_DEVICES=1).
std::vector<std::string> EnumerateDevices(DeviceClass cls);
// Opens a HID device by path with the backend that owns the path.
Rc OpenHidDevice(const std::string& path, std::unique_ptr<HidHandle>& out);
// Whether the HID device at `path` is there, may be opened and is free, saying nothing to it:
// kOk; kUnavailable when someone holds it now; kAbsent when nothing is there; another code else.
Rc CheckHidDevice(const std::string& path);
// Opens a CD-ROM drive for pass-through requests, by path.
Rc OpenScsiDevice(const std::string& path, std::unique_ptr<ScsiHandle>& out);
// The identity of the device at `path` (kAbsent when nothing answers there).
Rc IdentifyDevice(const std::string& path, DeviceIdentity& out);
// Why the device at `path` does not open, in words for a person: the path and the reason (nothing
// there, not a device of a known kind, refused, not a HID device...).
std::string OpenFailureReason(const std::string& path);
// Whether `path` is a real device node "/dev/" + `stem` + a number (/dev/hidraw3, /dev/sr0).
bool IsNumberedNode(const std::string& path, std::string_view stem);
// Builds the SCSI identity text from the drive's inquiry strings.
std::string ScsiIdentity(std::string_view vendor, std::string_view product, std::string_view revision);

// Report lengths from a HID report descriptor: per type, the largest report over the report ids
// in bytes plus the id byte. False for a malformed descriptor.
bool ParseHidReportLengths(const uint8_t* descriptor, size_t size, HidReportLengths& out, bool& numbered);

// The backends, for the registry and for tests.
const DeviceBackend& HidrawBackend();
const DeviceBackend& VirtualDeviceBackend();
const DeviceBackend& ScsiGenericBackend();  // real CD-ROM drives: /dev/sr*, /dev/sg*

}  // namespace r7k::platform
