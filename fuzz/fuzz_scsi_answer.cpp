// The CD-ROM token's answer handling: input = u16 capacity (BE), u8 flags, then what the drive
// returns (the data of a receive request; flag bit 0 makes the drive claim a length of its own,
// taken from the next 4 bytes).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/scsi_request.h"

using namespace r7k::device;
using r7k::platform::Rc;

namespace {

// A drive that answers every request with the fuzz input.
class InputDrive : public r7k::platform::ScsiHandle {
 public:
  InputDrive(const uint8_t* data, size_t size, bool claim, uint32_t claimed)
      : m_data(data), m_size(size), m_claim(claim), m_claimed(claimed) {}
  Rc Hold(r7k::platform::Deadline) override { return r7k::platform::kOk; }  // nobody else opens it
  void Release() override {}

 protected:
  Rc Transfer(const uint8_t*, bool dataIn, uint8_t* data, uint32_t room, uint32_t& len, uint32_t, uint8_t&) override {
    if (!dataIn) return r7k::platform::kOk;
    const size_t n = m_size < room ? m_size : room;
    if (n) std::memcpy(data, m_data, n);
    len = m_claim ? m_claimed : static_cast<uint32_t>(n);
    return r7k::platform::kOk;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  bool m_claim;
  uint32_t m_claimed;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t capacity = static_cast<size_t>((data[0] << 8) | data[1]) % 8193;
  const bool claim = data[2] & 1;
  data += 3;
  size -= 3;
  uint32_t claimed = 0;
  if (claim) {
    if (size < 4) return 0;
    claimed = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
    data += 4;
    size -= 4;
  }
  InputDrive drive(data, size, claim, claimed);
  std::vector<uint8_t> block = BuildScsiRequest(true, nullptr, 0, 10000);
  if (IssueScsiRequest(drive, block) != r7k::platform::kOk) return 0;
  // Exactly the capacity, so that AddressSanitizer sees any write past it.
  std::vector<uint8_t> answer(capacity);
  size_t len = capacity;
  uint8_t le = 0;
  ScsiAnswer a = ReadScsiAnswer(block.data(), block.size(), answer.data(), len, le);
  if (a == ScsiAnswer::kCopied && len > capacity) __builtin_trap();
  if (a == ScsiAnswer::kGetResponse && (len != 2 || le == 0)) __builtin_trap();
  if (a == ScsiAnswer::kTooSmall && len <= capacity) __builtin_trap();
  return 0;
}
