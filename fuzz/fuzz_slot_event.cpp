// Slot-event messages as another process (or anyone who can write the channel) sends them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pkcs11/slot_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The listener always hands over a whole, zero-filled message area.
  std::vector<uint8_t> message(r7k::kSlotEventMessageMax, 0);
  std::memcpy(message.data(), data, size < message.size() ? size : message.size());
  r7k::SlotEventRecord record;
  if (r7k::ParseSlotEventMessage(message.data(), message.size(), record)) {
    std::vector<uint8_t> again(r7k::kSlotEventMessageMax);
    const size_t length = r7k::BuildSlotEventMessage(record, again.data());
    r7k::SlotEventRecord back;
    if (length == 0 || !r7k::ParseSlotEventMessage(again.data(), length, back) || !(back == record)) __builtin_trap();
  }
  return 0;
}
