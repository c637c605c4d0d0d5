/*
 * Turns slot event records into fixed-size channel messages and parses them back, and broadcasts
 * events for a scope. BuildSlotEventMessage writes an 8-byte header (code, record size) and then
 * the record. ParseSlotEventMessage checks the size field against the message before reading the
 * strings, which it bounds by that size. CSlotChangeNotifier sends its begin event from the
 * constructor and, for a triplet, an outcome event from the destructor. It sends through its slot
 * manager, or else through the process-wide sender kept in g_sender.
 */
#include "pkcs11/slot_events.h"

#include <atomic>
#include <cstring>

#include "pkcs11/slot_mgr.h"
#include "platform/bytes.h"

namespace r7k {
namespace {

// Atomic, so SetSlotEventSender and Send may run on different threads without a lock.
std::atomic<SlotEventSender> g_sender{nullptr};

uint32_t LoadU32(const uint8_t* p) { return platform::ByteReader::LoadU32Le(p); }

// Writes each code unit low byte first, then a two-byte NUL; the caller needs 2 (n + 1) bytes
// free, and p ends past the NUL.
void PutString(uint8_t*& p, const std::u16string& s) {
  for (char16_t c : s) {
    p[0] = static_cast<uint8_t>(c & 0xFF);
    p[1] = static_cast<uint8_t>(c >> 8);
    p += 2;
  }
  p[0] = p[1] = 0;
  p += 2;
}

// A NUL-terminated UTF-16 string starting at `offset` that must end before `end`; the offset moves
// past the NUL.
bool GetString(const uint8_t* record, size_t& offset, size_t end, std::u16string& out) {
  out.clear();
  // Stops with false when no NUL comes before end, which includes a single odd trailing byte.
  while (offset + 2 <= end) {
    char16_t c = static_cast<char16_t>(record[offset] | (record[offset + 1] << 8));
    offset += 2;
    if (c == 0) return true;
    out.push_back(c);
  }
  return false;
}

}  // namespace

void SetSlotEventSender(SlotEventSender sender) { g_sender.store(sender); }

size_t SlotEventRecordSize(const SlotEventRecord& record) {
  // A path of 3 units and a reader name of 2 give 2 × 5 + 20 = 30 bytes; the 20 is the fixed 16
  // bytes plus two NULs.
  return 2 * (record.devicePath.size() + record.readerName.size()) + kSlotEventRecordMin;
}

size_t BuildSlotEventMessage(const SlotEventRecord& record, uint8_t* out) {
  std::memset(out, 0, kSlotEventMessageMax);
  // Checked before adding, so that huge strings cannot wrap the sum.
  if (record.devicePath.size() > kSlotEventMessageMax || record.readerName.size() > kSlotEventMessageMax) return 0;
  const size_t size = SlotEventRecordSize(record);
  // The record may be at most 2040 bytes, so the two strings together may hold at most 1010 code
  // units.
  if (size + kSlotEventHeader > kSlotEventMessageMax) return 0;
  platform::StoreU32Le(out, record.code);
  platform::StoreU32Le(out + 4, static_cast<uint32_t>(size));
  uint8_t* p = out + kSlotEventHeader;
  platform::StoreU32Le(p, record.slotId);
  platform::StoreU32Le(p + 4, record.code);
  platform::StoreU32Le(p + 8, record.value);
  platform::StoreU32Le(p + 12, record.value2);
  p += kSlotEventRecordFixed;
  PutString(p, record.devicePath);
  PutString(p, record.readerName);
  // The bytes after this length stay zero from the memset.
  return size + kSlotEventHeader;
}

bool ParseSlotEventMessage(const uint8_t* message, size_t length, SlotEventRecord& out) {
  if (!message) return false;
  // Clamping means bytes past kSlotEventMessageMax are never read, whatever length says.
  if (length > kSlotEventMessageMax) length = kSlotEventMessageMax;
  if (length < kSlotEventHeader) return false;
  const uint32_t size = LoadU32(message + 4);
  if (size <= 11) return false;
  // Since length is at least the header, the subtraction cannot wrap; the record must end inside
  // the message.
  if (size < kSlotEventRecordMin || size > length - kSlotEventHeader) return false;
  const uint8_t* record = message + kSlotEventHeader;
  SlotEventRecord r;
  r.slotId = LoadU32(record);
  r.code = LoadU32(record + 4);
  r.value = LoadU32(record + 8);
  r.value2 = LoadU32(record + 12);
  size_t offset = kSlotEventRecordFixed;
  // Strings are bounded by the record size, not the message length, so they cannot run into the
  // padding.
  if (!GetString(record, offset, size, r.devicePath)) return false;
  if (!GetString(record, offset, size, r.readerName)) return false;
  // out is written only when parsing succeeds.
  out = std::move(r);
  return true;
}

// A single event has no result pointer, so the destructor sends nothing.
CSlotChangeNotifier::CSlotChangeNotifier(uint32_t slotId, uint32_t code, uint32_t value, std::u16string devicePath,
                                         std::u16string readerName, uint32_t value2, CSlotMgr* mgr)
    : CSlotChangeNotifier(slotId, code, value, nullptr, 0, 0, 0, 0, std::move(devicePath), std::move(readerName),
                          value2, mgr) {}

CSlotChangeNotifier::CSlotChangeNotifier(uint32_t slotId, uint32_t beginCode, uint32_t beginValue, const CK_RV* result,
                                         uint32_t successCode, uint32_t successValue, uint32_t failureCode,
                                         uint32_t failureValue, std::u16string devicePath, std::u16string readerName,
                                         uint32_t value2, CSlotMgr* mgr)
    : m_slotId(slotId),
      m_code(beginCode),
      m_value(beginValue),
      m_devicePath(std::move(devicePath)),
      m_readerName(std::move(readerName)),
      m_value2(value2),
      m_result(result),
      m_successCode(successCode),
      m_successValue(successValue),
      m_failureCode(failureCode),
      m_failureValue(failureValue),
      m_mgr(mgr) {
  Send(m_code, m_value);
}

CSlotChangeNotifier::~CSlotChangeNotifier() {
  if (!m_result) return;
  try {
    // *m_result is read at destruction, so the pointed-to CK_RV must outlive the notifier and hold
    // the operation's final status by then.
    if (*m_result == CKR_OK) Send(m_successCode, m_successValue);
    else Send(m_failureCode, m_failureValue);
  } catch (...) {
    // A notifier ends on every path out of an operation; it never throws out of it.
  }
}

void CSlotChangeNotifier::Send(uint32_t code, uint32_t value) {
  // Every event from one notifier carries the same slot, value2, path and reader name; only the
  // code and value change.
  const SlotEventRecord event{m_slotId, code, value, m_value2, m_devicePath, m_readerName};
  // A slot manager given to the notifier takes precedence over the installed sender.
  if (m_mgr != nullptr) {
    m_mgr->BroadcastEvent(event);
  } else if (SlotEventSender sender = g_sender.load()) {
    sender(event);
  }
}

}  // namespace r7k
