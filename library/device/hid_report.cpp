/*
 * Frames a message into 65-byte HID reports and rebuilds an answer from them. BuildHidReport fills
 * one report per index, each repeating the total length beside its own offset and chunk size.
 * HidReassembler reads those headers in arrival order and copies each chunk into the caller's
 * buffer until the total is reached.
 */
#include "device/hid_report.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes.h"

namespace r7k::device {

// Ceiling division by 58: 100 bytes give (100 + 57) / 58 = 2 reports, and 0 bytes give none, so an
// empty message cannot be framed.
size_t HidReportCount(size_t length) { return (length + kHidChunkMax - 1) / kHidChunkMax; }

bool BuildHidReport(const uint8_t* message, size_t length, size_t index, uint8_t* report) {
  if (!report || length > kHidMessageMax || (length && !message) || index >= HidReportCount(length)) return false;
  // Example: index 1 of a 100-byte message has offset 58 and chunk min(58, 42) = 42. report[0]
  // stays 0 from the memset.
  const size_t offset = index * kHidChunkMax;
  const size_t chunk = std::min(kHidChunkMax, length - offset);
  std::memset(report, 0, kHidReportLength);
  report[1] = static_cast<uint8_t>(length >> 8);
  report[2] = static_cast<uint8_t>(length);
  report[3] = static_cast<uint8_t>(offset >> 8);
  report[4] = static_cast<uint8_t>(offset);
  report[5] = static_cast<uint8_t>(chunk >> 8);
  report[6] = static_cast<uint8_t>(chunk);
  std::memcpy(report + 7, message + offset, chunk);
  return true;
}

HidReportHeader ReadHidReportHeader(const uint8_t* report) {
  HidReportHeader h;
  platform::ByteReader r(report + 1, 6);
  r.U16Be(h.total);
  r.U16Be(h.offset);
  r.U16Be(h.length);
  return h;
}

HidReassembler::Step HidReassembler::Add(const uint8_t* report) {
  const HidReportHeader h = ReadHidReportHeader(report);
  if (!m_started) {
    // Busy reports leave the reassembler unstarted. Once it has started, a total of 0 no longer
    // matches and the report is bad.
    if (h.total == 0) return Step::kBusy;
    if (h.total > m_capacity) return Step::kBad;
    m_total = h.total;
    m_started = true;
  }
  if (h.total != m_total || h.length == 0 || h.length > kHidChunkMax || h.offset != m_received ||
      static_cast<size_t>(h.offset) + h.length > m_total)
    return Step::kBad;
  std::memcpy(m_answer + h.offset, report + 7, h.length);
  m_received += h.length;
  return m_received == m_total ? Step::kComplete : Step::kMore;
}

}  // namespace r7k::device
