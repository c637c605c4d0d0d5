#pragma once
// The pass-through request of the CD-ROM token: an 80-byte header (the request structure, the
// 10-byte vendor command and 24 bytes of sense room) followed by the data, in one buffer that goes
// to the system and comes back with the status and the received length filled in.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/hid_device.h"

namespace r7k::device {

inline constexpr size_t kScsiHeaderSize = 80;
inline constexpr uint32_t kScsiReceiveLength = 0x1040;  // 4160: room asked for every answer
inline constexpr size_t kScsiCdbOffset = 28;
inline constexpr size_t kScsiSenseOffset = 48;
inline constexpr uint8_t kScsiCdbLength = 10;
inline constexpr uint8_t kScsiSenseLength = 24;
// The vendor command: operation 0xFF, "TAVIK", three zeros, "U". The same for both directions.
inline constexpr uint8_t kTokenCdb[kScsiCdbLength] = {0xFF, 0x54, 0x41, 0x56, 0x49, 0x4B, 0x00, 0x00, 0x00, 0x55};

// Field offsets of the header (little-endian numbers).
namespace scsi_field {
inline constexpr size_t kLength = 0;           // u16, 44
inline constexpr size_t kScsiStatus = 2;       // u8, set on return
inline constexpr size_t kPathId = 3;           // u8, 0
inline constexpr size_t kTargetId = 4;         // u8, 1
inline constexpr size_t kLun = 5;              // u8, 0
inline constexpr size_t kCdbLength = 6;        // u8, 10
inline constexpr size_t kSenseLength = 7;      // u8, 24
inline constexpr size_t kDataIn = 8;           // u8, 0 send / 1 receive
inline constexpr size_t kTransferLength = 12;  // u32
inline constexpr size_t kTimeOut = 16;         // u32, seconds
inline constexpr size_t kDataOffset = 20;      // u32, 80
inline constexpr size_t kSenseOffset = 24;     // u32, 48
}  // namespace scsi_field

// A send request carrying `length` bytes of command, or (dataIn) a receive request with room for
// kScsiReceiveLength bytes. The time-out goes in whole seconds, rounded down.
std::vector<uint8_t> BuildScsiRequest(bool dataIn, const uint8_t* data, size_t length, uint32_t timeoutMs);

// Hands the request to the device: the fields are read back from the block, checked, and the
// status and received length written into it. The device's result (see ScsiHandle); kBadArgument
// for a block that does not hold what its header claims.
platform::Rc IssueScsiRequest(platform::ScsiHandle& device, std::vector<uint8_t>& block);

// What a returned receive block asks of the transport.
enum class ScsiAnswer {
  kCopied,       // the answer is in the caller's buffer, answerLen its length
  kTooSmall,     // answerLen is the length needed; nothing copied
  kGetResponse,  // the answer was 61 xx: fetch with Le `le`
  kBad,          // the block contradicts itself (length beyond the data or the room asked)
};
// Takes the answer out of a returned receive block into `answer` (`answerLen` in: capacity).
ScsiAnswer ReadScsiAnswer(const uint8_t* block, size_t blockSize, uint8_t* answer, size_t& answerLen, uint8_t& le);

}  // namespace r7k::device
