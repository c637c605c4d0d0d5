// Answer reassembly from token reports: input = u16 capacity (BE) followed by 65-byte reports.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/hid_report.h"

using r7k::device::HidReassembler;
using r7k::device::kHidReportLength;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t capacity = static_cast<size_t>((data[0] << 8) | data[1]) % 8193;
  data += 2;
  size -= 2;
  // Exactly the capacity, so that AddressSanitizer sees any write past it.
  std::vector<uint8_t> answer(capacity);
  HidReassembler r(answer.data(), capacity);
  uint8_t report[kHidReportLength];
  while (size > 0) {
    const size_t n = size < kHidReportLength ? size : kHidReportLength;
    std::memset(report, 0, sizeof report);
    std::memcpy(report, data, n);
    data += n;
    size -= n;
    HidReassembler::Step step = r.Add(report);
    if (step == HidReassembler::Step::kBad) break;
    if (step == HidReassembler::Step::kComplete) {
      if (r.Total() > capacity || r.Received() != r.Total()) __builtin_trap();
      break;
    }
    if (r.Received() > r.Total()) __builtin_trap();
  }
  return 0;
}
