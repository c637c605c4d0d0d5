// The PIN-state bits of the token information: kept in the shared header, set from the answers of
// this library's PIN commands, read from the token's retry counters when nobody knows them, and
// read again now and then, so that a PIN used outside the user's processes (another user, another
// program, another computer) shows in every process within about two seconds.
//
// The PIN clock, a small shared block beside the caches (kObjectNameBase + "_<slot id hex>_3",
// little-endian): u64 the monotonic time in ms of the last read of a retry counter (0: the state is
// unknown, the next request reads both counters at once), u8 the PIN whose counter the next periodic
// read takes (0 user, 1 SO), u8 1 when the last read failed (both counters are read again a second
// later). It is read and written under the slot lock, so that the user's processes together read
// at most one counter a second, failures included.
#include <time.h>

#include <atomic>
#include <cstring>

#include "device/apdu.h"
#include "device/apdu_commands.h"
#include "pkcs11/token_store.h"
#include "platform/bytes.h"
#include "runtime/worker_thread.h"

namespace r7k {

using namespace store_layout;

namespace {

constexpr uint32_t kUserPinState = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
constexpr uint32_t kSoPinState = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;
constexpr uint32_t kPinClockSize = 16;
constexpr size_t kPinClockTime = 0;
constexpr size_t kPinClockNext = 8;
constexpr size_t kPinClockFailed = 9;

// The device's reading of a retry byte, the same for a counter read here.
struct RetryByte : device::CTokenDevice {
  using CTokenDevice::PinFlagsFromRetryByte;
};

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::atomic<CTokenStore::PinClock> g_pinClock{&MonotonicMs};

}  // namespace

CTokenStore::PinClock CTokenStore::SetPinClock(PinClock clock) {
  return g_pinClock.exchange(clock ? clock : &MonotonicMs);
}

bool CTokenStore::OpenPinClock() {
  if (m_pinClock.IsOpen()) return m_pinClock.GetDataSize() >= kPinClockSize;
  if (m_pinClock.Create(CacheName(m_host.GetSlotId(), 3), kPinClockSize, false) != 0) return false;
  if (m_pinClock.GetDataSize() >= kPinClockSize) return true;
  m_pinClock.Close();
  return false;
}

void CTokenStore::StampPinClock(int64_t when, uint8_t next, bool failed) {
  if (!OpenPinClock() || m_pinClock.Lock() != 0) return;
  CNamedMutexHolder holder(&m_pinClock.GetMutex());
  StoreU64Le(m_pinClock.GetData() + kPinClockTime, static_cast<uint64_t>(when));
  m_pinClock.GetData()[kPinClockNext] = next;
  m_pinClock.GetData()[kPinClockFailed] = failed ? 1 : 0;
  m_pinClock.MarkChanged();
  m_pinClock.Replicate(false);
}

void CTokenStore::ForgetPinState() {
  m_pinStateKnown = false;
  StampPinClock(0, 0, true);  // every process reads both counters at its next request
}

CK_RV CTokenStore::SetPinState(uint32_t bits, uint32_t mask) {
  mask &= kUserPinState | kSoPinState;
  const uint32_t header = platform::ByteReader::LoadU32Le(m_header + kFlags);
  const uint32_t flags = (header & ~mask) | (bits & mask);
  return flags == header ? CKR_OK : SetTokenFlags(flags);
}

CK_RV CTokenStore::ReadPinState() {
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;
  if (!IsOpen()) return CKR_TOKEN_NOT_RECOGNIZED;
  device::TokenPinInfo pin;
  // A failed read leaves the state unknown: a request a second later asks again.
  if (CK_RV rv = m_device->GetPinInfo(&pin); rv != CKR_OK) {
    m_pinStateKnown = false;
    StampPinClock(g_pinClock.load()(), 0, true);
    return rv;
  }
  m_pinStateKnown = true;
  StampPinClock(g_pinClock.load()(), 0, false);
  return SetPinState(pin.flags, kUserPinState | kSoPinState);
}

CK_RV CTokenStore::ReadOnePinState(bool so) {
  // GET INFO of the PIN's retry byte (the high nibble the tries allowed, the low one those left),
  // in the raw form: an empty Lc, then Le.
  const uint8_t command[6] = {0x80, 0xFC, 0x04, so ? kSoPinId : kUserPinId, 0x00, 0x01};
  uint8_t answer[258] = {};
  size_t length = sizeof answer;
  const CK_RV rv = m_device->TransmitApdu(command, sizeof command, answer, &length, kSmNone, nullptr, 0);
  if (rv != CKR_OK || length < 1) {
    m_pinStateKnown = false;
    StampPinClock(g_pinClock.load()(), 0, true);
    return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
  }
  StampPinClock(g_pinClock.load()(), so ? 0 : 1, false);
  const uint32_t mask = so ? kSoPinState : kUserPinState;
  const uint32_t header = platform::ByteReader::LoadU32Le(m_header + kFlags);
  return SetPinState(RetryByte::PinFlagsFromRetryByte(header & ~mask, answer[0], so), mask);
}

void CTokenStore::RefreshPinState() {
  if (!m_device || !IsOpen()) return;
  int64_t last = 0;
  uint8_t next = 0;
  bool failed = false;
  if (OpenPinClock() && m_pinClock.Lock() == 0) {
    CNamedMutexHolder holder(&m_pinClock.GetMutex());
    last = static_cast<int64_t>(LoadU64Le(m_pinClock.GetData() + kPinClockTime));
    next = m_pinClock.GetData()[kPinClockNext];
    failed = m_pinClock.GetData()[kPinClockFailed] != 0;
  } else {
    if (!m_pinStateKnown) ReadPinState();  // without the clock only what this process knows counts
    return;
  }
  // At once when the state is unknown (this process's first request, or an outcome nobody knows);
  // else one counter a second, the two PINs in turn, so that each is at most about two seconds old.
  if (last == 0 || (!m_pinStateKnown && !failed)) {
    ReadPinState();
  } else if (g_pinClock.load()() - last < kPinStateMaxAgeMs) {
    return;
  } else if (failed || !m_pinStateKnown) {
    ReadPinState();
  } else {
    ReadOnePinState(next != 0);
  }
}

}  // namespace r7k
