#pragma once
// The token's HID framing: a message (command or answer APDU) travels in 65-byte reports
//   [0] report id 0 | [1..2] total length BE | [3..4] offset BE | [5..6] chunk length BE (<= 58)
//   | [7..64] chunk, zero-filled.
#include <cstddef>
#include <cstdint>

namespace r7k::device {

inline constexpr size_t kHidReportLength = 65;
inline constexpr size_t kHidChunkMax = 58;
inline constexpr size_t kHidMessageMax = 0xFFFF;

// Reports for a message of `length` bytes (0 for an empty message).
size_t HidReportCount(size_t length);

// Fills report number `index` of the message; false when the message cannot be framed or the
// index is past the last report.
bool BuildHidReport(const uint8_t* message, size_t length, size_t index, uint8_t* report);

struct HidReportHeader {
  uint16_t total = 0;
  uint16_t offset = 0;
  uint16_t length = 0;
};
HidReportHeader ReadHidReportHeader(const uint8_t* report);

// Puts an answer back together from its reports, into the caller's buffer. A report is accepted
// only when its total is the same as in the first report and fits the buffer, its chunk is at
// most 58 bytes and continues exactly where the received bytes end, and stays within the total.
// A report of total 0 before the first data report means "busy".
class HidReassembler {
 public:
  enum class Step { kBusy, kMore, kComplete, kBad };
  HidReassembler(uint8_t* answer, size_t capacity) : m_answer(answer), m_capacity(capacity) {}
  Step Add(const uint8_t* report);
  size_t Total() const { return m_total; }
  size_t Received() const { return m_received; }

 private:
  uint8_t* m_answer;
  size_t m_capacity;
  size_t m_total = 0;
  size_t m_received = 0;
  bool m_started = false;
};

}  // namespace r7k::device
