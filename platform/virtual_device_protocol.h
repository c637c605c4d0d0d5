#pragma once
// The message protocol between a virtual token and its hosts: one message per SOCK_SEQPACKET
// packet, an opcode byte and a payload with little-endian integers. End of file = device gone.
#include <cstdint>
#include <string>
#include <string_view>

namespace r7k::platform::vdev {

enum Opcode : uint8_t {
  kHello = 0x01,            // {} -> kHelloReply
  kSetInputBuffers = 0x02,  // {u32 count} -> kSetInputBuffersReply {u8 ok}
  kOutputReport = 0x03,     // {65 bytes}, no reply
  kSetFeature = 0x05,       // {65 bytes} -> kSetFeatureReply {u8 ok}
  kGetFeature = 0x06,       // {u8 report id} -> kGetFeatureReply {u8 ok, 65 bytes}
  kScsi = 0x07,             // {u8 dataIn, u32 timeoutSec, u8 cdb[10], u32 len, data (len bytes
                            //  when sending, none when receiving: len is then the room)}
  kHelloReply = 0x81,       // {u8 class, u16 vid, u16 pid, u16 in, u16 out, u16 feature,
                            //  char vendor[8], char product[16], char rev[4]}
  kSetInputBuffersReply = 0x82,
  kInputReport = 0x84,  // {65 bytes}, device to host, unsolicited
  kSetFeatureReply = 0x85,
  kGetFeatureReply = 0x86,
  kScsiReply = 0x87,  // {u8 result, u8 status, u8 sense[24], u32 len, data}; result
                      //  kScsiDone, or kScsiRefused when the request was not taken
};

enum DeviceClassCode : uint8_t { kClassHid = 1, kClassCdRom = 2 };

enum ScsiResult : uint8_t { kScsiRefused = 0, kScsiDone = 1 };
inline constexpr size_t kScsiCdbSize = 10;
inline constexpr size_t kScsiSenseSize = 24;
inline constexpr size_t kScsiRequestHeader = 1 + 1 + 4 + kScsiCdbSize + 4;
inline constexpr size_t kScsiReplyHeader = 1 + 1 + 1 + kScsiSenseSize + 4;

inline constexpr uint16_t kVendorId = 0x096E;
inline constexpr uint16_t kHidProductId = 0x0702;
inline constexpr size_t kHelloReplySize = 1 + 1 + 2 * 5 + 8 + 16 + 4;
inline constexpr size_t kMaxMessage = 8192;
// File name prefixes under the device folder; names starting with '.' are not yet devices.
inline constexpr const char* kHidPrefix = "hid-";
inline constexpr const char* kCdRomPrefix = "cdrom-";
// Beside a device's socket NAME, ".NAME.id" holds the device's HELLO reply, written before the
// socket shows and removed after it goes, so that telling what a device is needs no exchange.
inline constexpr const char* kIdentitySuffix = ".id";
// The device's lock file, ".NAME.lock" beside its socket: its flock stands for the device node's.
inline constexpr const char* kLockSuffix = ".lock";
// The hidden file ".NAME<suffix>" beside the device socket at `socketPath`.
inline std::string BesideSocket(std::string_view socketPath, std::string_view suffix) {
  const size_t slash = socketPath.rfind('/');
  const size_t name = slash == std::string_view::npos ? 0 : slash + 1;
  std::string out(socketPath.substr(0, name));
  out += '.';
  out += socketPath.substr(name);
  out += suffix;
  return out;
}

}  // namespace r7k::platform::vdev
