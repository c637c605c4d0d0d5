#pragma once
// The device seam: the transports above it run the same code for a real token (hidraw) and for the
// virtual token (a socket under the device folder of the root). The backend is chosen by path.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/rc.h"

namespace r7k::platform {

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
class HidHandle {
 public:
  virtual ~HidHandle() = default;
  virtual Rc GetAttributes(HidAttributes& out) = 0;
  virtual Rc GetReportLengths(HidReportLengths& out) = 0;
  // Asks the device to queue `count` input reports; a device may refuse a count.
  virtual Rc SetInputBufferCount(uint32_t count) = 0;
  // Drops every input report queued so far.
  virtual Rc FlushInput() = 0;
  virtual Rc WriteOutputReport(const uint8_t* report) = 0;  // kHidReportSize bytes, [0] = 0
  // One input report (kHidReportSize bytes, [0] = report id) or kUnavailable after timeoutMs.
  virtual Rc ReadInputReport(uint8_t* report, int timeoutMs) = 0;
  virtual Rc SetFeature(const uint8_t* report, int timeoutMs) = 0;
  virtual Rc GetFeature(uint8_t* report, int timeoutMs) = 0;
};

// Kept for the CD-ROM tokens: a SCSI pass-through handle joins the seam beside the HID handle.
class ScsiHandle {
 public:
  virtual ~ScsiHandle() = default;
  // cdb of 10 bytes; len is the data length on entry and the received length on return.
  virtual Rc PassThrough(const uint8_t* cdb, bool dataIn, uint8_t* data, uint32_t& len,
                         uint32_t timeoutSec, uint8_t& scsiStatus) = 0;
};

// A family of devices: real hidraw nodes or the virtual tokens of the root.
class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  virtual bool Owns(const std::string& path) const = 0;
  virtual std::vector<std::string> Enumerate(DeviceClass cls) const = 0;
  virtual Rc OpenHid(const std::string& path, std::unique_ptr<HidHandle>& out) const = 0;
  virtual Rc OpenScsi(const std::string& path, std::unique_ptr<ScsiHandle>& out) const {
    return kUnavailable;
  }
};

// Device paths of a class over every backend (real ones hidden by R7K_NO_REAL_DEVICES=1).
std::vector<std::string> EnumerateDevices(DeviceClass cls);
// Opens a HID device by path with the backend that owns the path.
Rc OpenHidDevice(const std::string& path, std::unique_ptr<HidHandle>& out);

// Report lengths from a HID report descriptor: per type, the largest report over the report ids
// in bytes plus the id byte. False for a malformed descriptor.
bool ParseHidReportLengths(const uint8_t* descriptor, size_t size, HidReportLengths& out,
                           bool& numbered);

// The backends, for the registry and for tests.
const DeviceBackend& HidrawBackend();
const DeviceBackend& VirtualDeviceBackend();

}  // namespace r7k::platform
