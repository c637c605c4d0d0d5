/*
 * Lays out, issues and reads back the one-buffer pass-through request of the storage token.
 * BuildScsiRequest fills the header. IssueScsiRequest re-reads and checks that header, runs the
 * command through the device handle, and writes the status and the received length back into the
 * same buffer. ReadScsiAnswer then validates that length and copies the answer out.
 */
#include "device/scsi_request.h"

#include <algorithm>

#include "platform/bytes.h"

namespace r7k::device {
namespace {
using platform::Rc;

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t GetU32(const uint8_t* p) { return platform::ByteReader::LoadU32Le(p); }
}  // namespace

std::vector<uint8_t> BuildScsiRequest(bool dataIn, const uint8_t* data, size_t length, uint32_t timeoutMs) {
  // A receive always asks for kScsiReceiveLength bytes of room, whatever `length` says; a send
  // carries exactly `length` bytes.
  const size_t dataSize = dataIn ? kScsiReceiveLength : length;
  std::vector<uint8_t> block(kScsiHeaderSize + dataSize, 0);
  uint8_t* h = block.data();
  PutU16(h + scsi_field::kLength, 44);
  h[scsi_field::kScsiStatus] = 0;
  h[scsi_field::kPathId] = 0;
  h[scsi_field::kTargetId] = 1;
  h[scsi_field::kLun] = 0;
  h[scsi_field::kCdbLength] = kScsiCdbLength;
  h[scsi_field::kSenseLength] = kScsiSenseLength;
  h[scsi_field::kDataIn] = dataIn ? 1 : 0;
  platform::StoreU32Le(h + scsi_field::kTransferLength, static_cast<uint32_t>(dataSize));
  // Whole seconds, rounded down: 2500 ms becomes 2, and anything under 1000 ms becomes 0.
  platform::StoreU32Le(h + scsi_field::kTimeOut, timeoutMs / 1000);
  platform::StoreU32Le(h + scsi_field::kDataOffset, kScsiHeaderSize);
  platform::StoreU32Le(h + scsi_field::kSenseOffset, kScsiSenseOffset);
  std::copy(kTokenCdb, kTokenCdb + kScsiCdbLength, h + kScsiCdbOffset);
  if (!dataIn && length) std::copy(data, data + length, h + kScsiHeaderSize);
  return block;
}

Rc IssueScsiRequest(platform::ScsiHandle& device, std::vector<uint8_t>& block) {
  if (block.size() < kScsiHeaderSize) return platform::kBadArgument;
  uint8_t* h = block.data();
  const uint32_t length = GetU32(h + scsi_field::kTransferLength);
  // The block must hold the data its header claims, so the device is never given a data area past
  // the vector's end.
  if (h[scsi_field::kCdbLength] != kScsiCdbLength || GetU32(h + scsi_field::kDataOffset) != kScsiHeaderSize ||
      length > block.size() - kScsiHeaderSize)
    return platform::kBadArgument;
  const bool dataIn = h[scsi_field::kDataIn] != 0;
  uint32_t len = length;
  uint8_t status = 0;
  Rc rc = device.PassThrough(h + kScsiCdbOffset, dataIn, h + kScsiHeaderSize, len, GetU32(h + scsi_field::kTimeOut),
                             status);
  h[scsi_field::kScsiStatus] = status;
  // For a receive the stored length is capped at the room asked, so ReadScsiAnswer never sees more
  // than the block holds; a send keeps its original length.
  platform::StoreU32Le(h + scsi_field::kTransferLength, dataIn ? std::min(len, length) : length);
  if (rc == platform::kOk && status != 0) return platform::kFailure;  // ran, and the device refused it
  return rc;
}

ScsiAnswer ReadScsiAnswer(const uint8_t* block, size_t blockSize, uint8_t* answer, size_t& answerLen, uint8_t& le) {
  const size_t capacity = answerLen;
  le = 0;
  if (!block || blockSize < kScsiHeaderSize) return ScsiAnswer::kBad;
  const uint32_t length = GetU32(block + scsi_field::kTransferLength);
  // kBad also covers a length beyond kScsiReceiveLength, since BuildScsiRequest never asks for
  // more.
  if (length > blockSize - kScsiHeaderSize || length > kScsiReceiveLength) return ScsiAnswer::kBad;
  if (length > capacity) {
    answerLen = length;
    return ScsiAnswer::kTooSmall;
  }
  if (length && !answer) return ScsiAnswer::kBad;
  const uint8_t* data = block + kScsiHeaderSize;
  std::copy(data, data + length, answer);
  answerLen = length;
  // Only a two-byte answer 61 xx counts: 61 10 gives le 0x10, and 61 00 gives 0x80. The bytes are
  // copied out either way.
  if (length == 2 && data[0] == 0x61) {
    le = data[1] ? data[1] : 0x80;
    return ScsiAnswer::kGetResponse;
  }
  return ScsiAnswer::kCopied;
}

}  // namespace r7k::device
