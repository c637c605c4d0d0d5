// Login, logout, PIN changes, token initialisation and the idle time-out of a slot. The login state
// belongs to this process; other processes learn of PIN changes, a blocked PIN and wrong PINs from
// slot events and log themselves out.
#include <time.h>

#include <atomic>

#include "device/token_device.h"
#include "device/token_init.h"
#include "pkcs11/aux_interface.h"
#include "pkcs11/session_table.h"
#include "pkcs11/slot.h"
#include "platform/bytes.h"

namespace r7k {

namespace {

int64_t BootClockSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return ts.tv_sec;
}

std::atomic<CSlot::IdleClock> g_idleClock{&BootClockSeconds};

constexpr CK_FLAGS kSoPinStateBits = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;
constexpr CK_FLAGS kUserPinStateBits = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
constexpr CK_FLAGS kUserPinAllBits = kUserPinStateBits | CKF_USER_PIN_TO_BE_CHANGED;

// The token's commands that change a PIN, its counter or the PINs' existence: VERIFY, CHANGE
// REFERENCE DATA, RESET RETRY COUNTER, WRITE KEY (a PIN is a key of the key file), WRITE KEY BLOCK
// (the library's own PIN reset) and ERASE.
bool ChangesPinState(uint8_t ins) {
  switch (ins) {
    case 0x20:
    case 0x24:
    case 0x2C:
    case 0xF0:
    case 0xF4:
    case 0xEE: return true;
    default: return false;
  }
}

}  // namespace

CSlot::IdleClock CSlot::SetIdleClock(IdleClock clock) {
  return g_idleClock.exchange(clock ? clock : &BootClockSeconds);
}

namespace {

// Only the lock holder writes the timer, and every locked call of a logged-in slot touches it
// twice: a value that stays (the start moves once a second at most) is not written again.
template <typename T>
void StoreIfChanged(std::atomic<T>& field, T value) {
  if (field.load(std::memory_order_relaxed) != value) field.store(value);
}

}  // namespace

bool CSlot::IdleTimerRunsWhileInUse() const {
  const uint32_t ms = m_store && m_store->IsOpen() && m_device ? m_store->IdleTimeoutMs() : 0;
  return ms != 0 || m_idleArmed.load(std::memory_order_relaxed) || m_idleLimitMs.load(std::memory_order_relaxed) != 0;
}

void CSlot::TouchIdleTimer() {
  uint32_t ms = 0;
  const bool timed = m_store && m_store->IsOpen() && m_device && m_store->GetIdleTimeout(&ms) == CKR_OK;
  StoreIfChanged(m_idleLimitMs, timed ? ms : 0u);
  if (!m_store || !m_store->IsOpen()) return;
  if (m_state.load() == kSlotStateNobody) {
    StoreIfChanged(m_idleArmed, false);
    return;
  }
  if (ms == 0) return;
  StoreIfChanged(m_idleStart, g_idleClock.load()());
  StoreIfChanged(m_idleArmed, true);
}

namespace {

IdleState IdleStateOf(bool armed, uint32_t ms, uint32_t state, int64_t start) {
  if (!armed || ms == 0) return IdleState::kNoTimeout;
  if (state == kSlotStateNobody) return IdleState::kExpired;
  const int64_t elapsed = g_idleClock.load()() - start;
  return elapsed > static_cast<int64_t>(ms / 1000) ? IdleState::kExpired : IdleState::kWithin;
}

}  // namespace

IdleState CSlot::CheckIdleTimeout() {
  if (!m_store || !m_store->IsOpen() || !m_device) return IdleState::kNoTimeout;
  uint32_t ms = 0;
  if (m_store->GetIdleTimeout(&ms) != CKR_OK) return IdleState::kNoTimeout;
  return IdleStateOf(m_idleArmed.load(), ms, m_state.load(), m_idleStart.load());
}

IdleState CSlot::PeekIdleState() const {
  // The start is written before the armed flag: an armed timer never shows an older start.
  const bool armed = m_idleArmed.load();
  return IdleStateOf(armed, m_idleLimitMs.load(), m_state.load(), m_idleStart.load());
}

void CSlot::StorePinFlags(CK_RV rv, bool so) {
  if (!m_store || !m_store->IsOpen()) return;
  const uint32_t mask = static_cast<uint32_t>(so ? kSoPinStateBits : kUserPinStateBits);
  if (rv == CKR_OK) {
    m_store->SetPinState(0, mask);
  } else if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED) {
    // The token's answer replaces what was known: a PIN that locked is no longer on its final try.
    m_store->SetPinState(m_device->GetPinFlags(), mask);
  } else {
    m_store->ForgetPinState();  // no answer about the PIN: ask the token when the state is wanted
  }
}

CK_RV CSlot::Login(CK_USER_TYPE userType, const uint8_t* pin, size_t length) {
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;  // the token went since the session began
  if (!m_store || !m_store->IsOpen()) return CKR_TOKEN_NOT_RECOGNIZED;
  if (userType != CKU_SO && userType != CKU_USER && userType != CKU_CONTEXT_SPECIFIC) return CKR_ARGUMENTS_BAD;
  if (pin == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
  // The limits come from the header: a PIN of a wrong length is refused before the token is asked.
  CK_TOKEN_INFO info{};
  if (!m_store->GetCachedTokenInfo(info)) return CKR_TOKEN_NOT_RECOGNIZED;
  if (length > info.ulMaxPinLen || length < info.ulMinPinLen) return CKR_PIN_LEN_RANGE;
  const bool so = userType == CKU_SO;
  const CK_RV rv = m_device->VerifyPin(true, so ? CKU_SO : CKU_USER, pin, length);
  StorePinFlags(rv, so);
  if (rv != CKR_OK) return rv;
  if (so) {
    m_state = kSlotStateSo;
    TouchIdleTimer();
    return CKR_OK;
  }
  // The user is logged in only once the private objects can be read.
  if (CK_RV open = m_store->OpenCache(false); open != CKR_OK) return open;
  if (userType == CKU_USER) {
    m_state = kSlotStateUser;
    TouchIdleTimer();
  }
  return CKR_OK;
}

CK_RV CSlot::ChangePin(CK_USER_TYPE userType, const uint8_t* oldPin, size_t oldLength, const uint8_t* newPin,
                       size_t newLength) {
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;  // the token went since the session began
  if (!m_store || !m_store->IsOpen()) return CKR_TOKEN_NOT_RECOGNIZED;
  CK_TOKEN_INFO info{};
  if (!m_store->GetCachedTokenInfo(info)) return CKR_TOKEN_NOT_RECOGNIZED;
  if (userType > CKU_CONTEXT_SPECIFIC) return CKR_ARGUMENTS_BAD;
  if ((oldPin == nullptr && oldLength != 0) || (newPin == nullptr && newLength != 0)) return CKR_ARGUMENTS_BAD;
  for (size_t n : {oldLength, newLength}) {
    if (n < info.ulMinPinLen || n > info.ulMaxPinLen) return CKR_PIN_LEN_RANGE;
  }
  const uint32_t type = userType == CKU_SO ? CKU_SO : CKU_USER;
  if (CK_RV rv = m_device->ChangePin(type, oldPin, oldLength, newPin, newLength); rv != CKR_OK) {
    StorePinFlags(rv, type == CKU_SO);  // a wrong old PIN counts down like a wrong login
    return rv;
  }
  BroadcastStoreEvent(kSlotEventPinChanged, 0);
  const uint32_t header = platform::ByteReader::LoadU32Le(m_store->Header() + store_layout::kFlags);
  m_store->SetTokenFlags((header & ~static_cast<uint32_t>(kUserPinAllBits)) |
                         static_cast<uint32_t>(CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED));
  return Login(userType, newPin, newLength);
}

CK_RV CSlot::InitToken(const uint8_t* soPin, size_t length, const uint8_t* label) {
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;
  // A blank token has no store to empty: it is made usable by the vendor initialisation.
  if (!m_store || !m_store->IsOpen()) return CKR_TOKEN_NOT_RECOGNIZED;
  if (OpenSessions(m_slotId) != 0) return CKR_SESSION_EXISTS;
  // Either way a PIN changed or an SO PIN was tried: the token is asked for the state next time.
  const CK_RV rv = m_store->Reinitialise(soPin, length, label);
  m_store->ForgetPinState();
  if (rv != CKR_OK) return rv;
  ClearObjects();
  m_initialising = false;
  Logout();
  // The user's other programs take the emptied token up as after the vendor initialisation.
  BroadcastStoreEvent(kSlotEventAuxInitOk, 0);
  return CKR_OK;
}

CK_RV CSlot::InitTokenEx(const uint8_t* data, size_t length) {
  if (!m_device || !m_present.load()) return CKR_TOKEN_NOT_PRESENT;
  if (OpenSessions(m_slotId) != 0) return CKR_SESSION_EXISTS;
  TokenInitRecord record;
  if (CK_RV rv = UnpackInitRecord(data, length, record); rv != CKR_OK) return rv;
  for (const std::string* pin : {&record.soPin, &record.userPin}) {
    if (pin->size() < device::kMinPinLength || pin->size() > device::kMaxPinLength) return CKR_PIN_LEN_RANGE;
  }
  if (!m_store) {
    const uint32_t type = record.storeType == 0 ? kTokenStoreType : record.storeType;
    if ((type >> 16) != 2) return CKR_ARGUMENTS_BAD;
    m_store = std::make_unique<CTokenStore>(*this, m_device.get(), true);
  }
  const CK_RV rv = m_store->InitToken(record);
  if (rv != CKR_OK) return rv;
  m_store->ForgetPinState();  // both PINs are new
  ClearObjects();
  m_cardApplication = kCardAppGen2;
  m_initialising = false;
  Logout();
  return CKR_OK;
}

CK_RV CSlot::TransmitApdu(const uint8_t* cmd, size_t n, uint8_t* out, size_t* outLen, uint8_t mode, const uint8_t* key,
                          uint8_t keyLen) {
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;
  const CK_RV rv = m_device->TransmitApdu(cmd, n, out, outLen, mode, key, keyLen);
  // A raw command that may have changed a PIN or its counter (whatever it answered, or if its
  // answer was lost): the token's counters go into the shared PIN state at once, for every process.
  if (cmd != nullptr && n >= 2 && ChangesPinState(cmd[1]) && m_store && m_store->IsOpen()) {
    m_store->ForgetPinState();
    m_store->ReadPinState();
  }
  return rv;
}

}  // namespace r7k
