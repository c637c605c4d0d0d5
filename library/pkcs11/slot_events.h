#pragma once
// Slot events between the processes of the library: the record, its channel message, the event
// codes and the scoped broadcaster.
//
// Record (little-endian): u32 slot id, u32 code, u32 value, u32 value2, then the device path and
// the reader name, each UTF-16 with a terminating NUL; 2 (n1 + n2) + 20 bytes.
// Message (at most 2048 bytes, zero-filled): u32 code, u32 record size, record; sent with length
// record size + 8.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/pkcs11_types.h"

namespace r7k {

class CSlotMgr;

// Event codes.
inline constexpr uint32_t kSlotEventArrived = 1;
inline constexpr uint32_t kSlotEventRemoved = 2;
inline constexpr uint32_t kSlotEventObjectCreated = 3;
inline constexpr uint32_t kSlotEventObjectDestroyed = 4;
inline constexpr uint32_t kSlotEventPinChanged = 6;
inline constexpr uint32_t kSlotEventPinLocked = 7;
inline constexpr uint32_t kSlotEventWrongPin = 9;
inline constexpr uint32_t kSlotEventCreateBegin = 259;
inline constexpr uint32_t kSlotEventCreateOk = 260;
inline constexpr uint32_t kSlotEventCreateFailed = 261;
inline constexpr uint32_t kSlotEventKeyPairBegin = 262;
inline constexpr uint32_t kSlotEventKeyPairOk = 263;
inline constexpr uint32_t kSlotEventKeyPairFailed = 264;
inline constexpr uint32_t kSlotEventAuxInitBegin = 265;
inline constexpr uint32_t kSlotEventAuxInitOk = 266;
inline constexpr uint32_t kSlotEventAuxInitFailed = 267;
inline constexpr uint32_t kSlotEventInitTokenBegin = 268;
inline constexpr uint32_t kSlotEventInitTokenOk = 269;
inline constexpr uint32_t kSlotEventInitTokenFailed = 270;
inline constexpr uint32_t kSlotEventDeviceDataBegin = 271;
inline constexpr uint32_t kSlotEventDeviceDataOk = 272;
inline constexpr uint32_t kSlotEventDeviceDataFailed = 273;
inline constexpr uint32_t kSlotEventBusy = 274;

struct SlotEventRecord {
  uint32_t slotId = 0;
  uint32_t code = 0;
  uint32_t value = 0;
  uint32_t value2 = 0;
  std::u16string devicePath;
  std::u16string readerName;

  bool operator==(const SlotEventRecord&) const = default;
};

inline constexpr size_t kSlotEventMessageMax = 2048;
inline constexpr size_t kSlotEventHeader = 8;        // code and record size in front of the record
inline constexpr size_t kSlotEventRecordFixed = 16;  // the four u32 fields
inline constexpr size_t kSlotEventRecordMin = 20;    // the fixed part and two empty strings

// Size of the serialised record.
size_t SlotEventRecordSize(const SlotEventRecord& record);
// Writes the message into `out` (kSlotEventMessageMax bytes, zero-filled first) and returns the
// length to send (record size + 8); 0 when the record does not fit a message.
size_t BuildSlotEventMessage(const SlotEventRecord& record, uint8_t* out);
// Reads a message of `length` bytes (at most kSlotEventMessageMax are looked at). False, with
// nothing trusted, when the size field is 11 or less, the record does not lie inside the message,
// or a string has no NUL inside the record.
bool ParseSlotEventMessage(const uint8_t* message, size_t length, SlotEventRecord& out);

// How a notifier without a slot manager of its own sends an event to the other processes: whoever
// builds the process-wide context installs it; until then (or after nullptr) such events go nowhere.
using SlotEventSender = void (*)(const SlotEventRecord& event);
void SetSlotEventSender(SlotEventSender sender);

// Broadcasts slot events for its scope. With one event: sent at once. With a triplet: the begin
// event at once and, when the notifier ends, the success event when *result is 0 at that moment,
// else the failure event (a triplet without a result sends only its begin event). Events go
// through the slot manager given, or the installed sender.
class CSlotChangeNotifier {
 public:
  CSlotChangeNotifier(uint32_t slotId, uint32_t code, uint32_t value, std::u16string devicePath,
                      std::u16string readerName, uint32_t value2, CSlotMgr* mgr = nullptr);
  CSlotChangeNotifier(uint32_t slotId, uint32_t beginCode, uint32_t beginValue, const CK_RV* result,
                      uint32_t successCode, uint32_t successValue, uint32_t failureCode, uint32_t failureValue,
                      std::u16string devicePath, std::u16string readerName, uint32_t value2, CSlotMgr* mgr = nullptr);
  ~CSlotChangeNotifier();
  CSlotChangeNotifier(const CSlotChangeNotifier&) = delete;
  CSlotChangeNotifier& operator=(const CSlotChangeNotifier&) = delete;

 private:
  void Send(uint32_t code, uint32_t value);

  uint32_t m_slotId;
  uint32_t m_code;
  uint32_t m_value;
  std::u16string m_devicePath;
  std::u16string m_readerName;
  uint32_t m_value2;
  const CK_RV* m_result = nullptr;
  uint32_t m_successCode = 0;
  uint32_t m_successValue = 0;
  uint32_t m_failureCode = 0;
  uint32_t m_failureValue = 0;
  CSlotMgr* m_mgr;
};

}  // namespace r7k
