// The vendor function list: its entries find the slot, hold its lock and hand the work to the
// slot, its store or its device; each answers CKR_GENERAL_ERROR rather than let an exception out.
#include <cstring>

#include "device/token_device.h"
#include "module/library_context.h"
#include "pkcs11/aux_interface.h"
#include "pkcs11/impl.h"
#include "pkcs11/slot.h"
#include "pkcs11/slot_events.h"
#include "pkcs11/slot_mgr.h"

namespace r7k {

namespace {

// Every exception from a body becomes CKR_GENERAL_ERROR, so none crosses the C interface; noexcept
// makes that binding.
template <typename F>
CK_RV Guard(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// This returns null when the id names no slot, and each caller maps that to its own return code.
CSlot* SlotOf(CK_SLOT_ID id) { return GetLibraryContext().GetSlotMgr().GetSlotById(id); }

// Both a device object and a present token are required.
bool HasToken(CSlot& slot) { return slot.GetTokenDevice() != nullptr && slot.IsTokenPresent(); }

CK_RV InitTokenEx(CK_SLOT_ID id, const uint8_t* record, CK_ULONG length) {
  return Guard([&]() -> CK_RV {
    CSlot* slot = SlotOf(id);
    // A missing slot is reported here as CKR_TOKEN_NOT_PRESENT, whereas WithDevice and WithStore
    // return CKR_SLOT_ID_INVALID.
    if (slot == nullptr) return CKR_TOKEN_NOT_PRESENT;
    CSlotLockGuard lock(*slot);
    if (lock.Result() != CKR_OK) return lock.Result();
    // rv starts as CKR_GENERAL_ERROR and the notifier is handed its address; the inner scope ends
    // the notifier only after rv holds the result, while the slot lock is still held.
    CK_RV rv = CKR_GENERAL_ERROR;
    {
      CSlotChangeNotifier notify(slot->GetSlotId(), kSlotEventAuxInitBegin, 0, &rv, kSlotEventAuxInitOk, 0,
                                 kSlotEventAuxInitFailed, 0, slot->GetDevicePath(), slot->GetReaderName(), 0);
      rv = slot->InitTokenEx(record, length);
    }
    return rv;
  });
}

// The device of a slot with a token, under the slot's lock.
template <typename F>
CK_RV WithDevice(CK_SLOT_ID id, F body) {
  return Guard([&]() -> CK_RV {
    CSlot* slot = SlotOf(id);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    CSlotLockGuard lock(*slot);
    if (lock.Result() != CKR_OK) return lock.Result();
    device::CTokenDevice* device = slot->GetTokenDevice();
    // Only a device object is required here; whether the token is present is left to the body.
    if (device == nullptr) return CKR_TOKEN_NOT_PRESENT;
    return body(*slot, *device);
  });
}

// The store of a slot with a recognised token, under the slot's lock; with `refresh`, the token's
// objects are brought up to date first.
template <typename F>
CK_RV WithStore(CK_SLOT_ID id, F body, bool refresh = false) {
  // The lookup and lock run outside Guard; only the body is wrapped.
  CSlot* slot = SlotOf(id);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  CSlotLockGuard lock(*slot);
  if (lock.Result() != CKR_OK) return lock.Result();
  // CheckTokenPresent runs before HasToken, so the presence check sees the state it has just
  // refreshed.
  if (refresh) slot->CheckTokenPresent();
  if (!HasToken(*slot)) return CKR_TOKEN_NOT_PRESENT;
  CTokenStore* store = slot->GetTokenStore();
  // A present token whose store is missing or not open counts as not recognised.
  if (store == nullptr || !store->IsOpen()) return CKR_TOKEN_NOT_RECOGNIZED;
  return Guard([&] { return body(*slot, *store); });
}

CK_RV SetTokenLabel(CK_SLOT_ID id, CK_ULONG, void*, CK_ULONG, const char* label) {
  if (label == nullptr) return CKR_ARGUMENTS_BAD;
  // Each header write starts from the header as the other processes left it.
  return WithStore(
      id, [&](CSlot&, CTokenStore& store) { return store.SetLabel(label); }, true);
}

CK_RV GetPinInfo(CK_SLOT_ID id, AuxPinInfo* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  return WithStore(
      id,
      [&](CSlot& slot, CTokenStore& store) {
        device::TokenPinInfo pin;
        const CK_RV rv = slot.GetTokenDevice()->GetPinInfo(&pin);
        // The counters just read are the freshest PIN state there is: every process gets it.
        if (rv == CKR_OK) store.SetPinState(pin.flags, 0xFFFFFFFFu);
        // The counters are copied even when GetPinInfo failed, and its rv is what the entry
        // returns.
        info->soMaxTries = pin.soMaxTries;
        info->soTriesLeft = pin.soRemainingTries;
        info->userMaxTries = pin.userMaxTries;
        info->userTriesLeft = pin.userRemainingTries;
        CK_TOKEN_INFO token{};
        // tokenFlags is 0 when the token information cannot be read.
        info->tokenFlags = store.GetTokenInfo(token) == CKR_OK ? static_cast<uint32_t>(token.flags) : 0;
        return rv;
      },
      true);
}

CK_RV WaitForSlotEventEx(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* code, CK_ULONG* value, void* reserved) {
  return Guard([&] { return WaitForSlotEventExImpl(flags, slot, code, value, reserved); });
}

CK_RV NotSupported() { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV SetIdleTimeout(CK_SLOT_ID id, CK_ULONG ms) {
  // A CK_ULONG wider than 32 bits is refused before it is narrowed for the store.
  if (ms > 0xFFFFFFFFUL) return CKR_ARGUMENTS_BAD;
  return WithStore(
      id,
      [&](CSlot&, CTokenStore& store) {
        const CK_RV rv = store.SetIdleTimeout(static_cast<uint32_t>(ms));
        // The directories are flushed only when the store accepted the new time-out.
        return rv == CKR_OK ? store.FlushDirectories() : rv;
      },
      true);
}

CK_RV GetIdleTimeout(CK_SLOT_ID id, CK_ULONG* ms) {
  if (ms == nullptr) return CKR_ARGUMENTS_BAD;
  return WithStore(
      id,
      [&](CSlot&, CTokenStore& store) {
        uint32_t value = 0;
        const CK_RV rv = store.GetIdleTimeout(&value);
        if (rv == CKR_OK) *ms = value;
        return rv;
      },
      true);
}

CK_RV GetIdleState(CK_SLOT_ID id, CK_BYTE request, uint8_t* buffer, CK_ULONG* length) {
  // request must be non-zero; apart from that, this code does not use it.
  if (request == 0 || length == nullptr) return CKR_ARGUMENTS_BAD;
  CSlot* slot = SlotOf(id);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  const CK_ULONG needed = 4;
  // The size query and the buffer-size check both come before the token check, so they answer even
  // with no token present.
  if (buffer == nullptr) {
    *length = needed;
    return CKR_OK;
  }
  if (*length < needed) {
    *length = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (!slot->IsTokenPresent()) return CKR_TOKEN_NOT_PRESENT;
  // No lock: taking it would end a login past its time-out and restart the timer, so that the
  // query would change what it reports.
  const uint32_t state = static_cast<uint32_t>(slot->PeekIdleState());
  // The 4-byte state is copied in host byte order.
  std::memcpy(buffer, &state, sizeof state);
  *length = needed;
  return CKR_OK;
}

CK_RV WriteDeviceData(CK_SLOT_ID id, const uint8_t* data, CK_ULONG length) {
  // A null or empty data block is refused before the slot is looked up.
  if (data == nullptr || length == 0) return CKR_ARGUMENTS_BAD;
  return WithDevice(id, [&](CSlot& slot, device::CTokenDevice& device) {
    CK_RV rv = CKR_GENERAL_ERROR;
    {
      CSlotChangeNotifier notify(slot.GetSlotId(), kSlotEventDeviceDataBegin, 0, &rv, kSlotEventDeviceDataOk, 0,
                                 kSlotEventDeviceDataFailed, 0, slot.GetDevicePath(), slot.GetReaderName(), 0);
      rv = device.EraseToken(data, length);
    }
    return rv;
  });
}

CK_RV GetDeviceInfo(CK_SLOT_ID id, uint8_t* record) {
  if (record == nullptr) return CKR_ARGUMENTS_BAD;
  return WithDevice(id, [&](CSlot&, device::CTokenDevice& device) { return device.GetDeviceInfo(record); });
}

CK_RV LockToken(CK_SLOT_ID id) {
  return Guard([&] {
    CSlot* slot = SlotOf(id);
    // Lock is called directly rather than through a guard object, so the lock stays held after
    // return until UnlockToken.
    return slot == nullptr ? CKR_TOKEN_NOT_PRESENT : slot->Lock();
  });
}

CK_RV UnlockToken(CK_SLOT_ID id) {
  return Guard([&] {
    CSlot* slot = SlotOf(id);
    if (slot == nullptr) return CKR_TOKEN_NOT_PRESENT;
    // For a known slot this always answers CKR_OK.
    slot->Unlock();
    return CKR_OK;
  });
}

CK_RV TransmitApdu(CK_SLOT_ID id, const uint8_t* command, CK_ULONG length, uint8_t* reply, CK_ULONG* replyLength,
                   CK_BYTE mode, const uint8_t* key, CK_BYTE keyLength) {
  return Guard([&]() -> CK_RV {
    CSlot* slot = SlotOf(id);
    if (slot == nullptr) return CKR_TOKEN_NOT_PRESENT;
    CSlotLockGuard lock(*slot);
    if (lock.Result() != CKR_OK) return lock.Result();
    // replyLength is checked only after the lock is taken; n carries it as a size_t and is written
    // back whatever rv is.
    if (replyLength == nullptr) return CKR_ARGUMENTS_BAD;
    size_t n = *replyLength;
    const CK_RV rv = slot->TransmitApdu(command, length, reply, &n, mode, key, keyLength);
    *replyLength = n;
    return rv;
  });
}

// The initialiser is positional, so entries follow the AuxFunctionList field order: entry 4 is
// NotSupported, and entries 10 to 13 and 17 to 19 are null.
constexpr AuxFunctionList kAuxList = {
    {1, 0},          &InitTokenEx,    &SetTokenLabel, &GetPinInfo,      &WaitForSlotEventEx, &NotSupported,
    &SetIdleTimeout, &GetIdleTimeout, &GetIdleState,  &WriteDeviceData, &GetDeviceInfo,      nullptr,
    nullptr,         nullptr,         nullptr,        &LockToken,       &TransmitApdu,       &UnlockToken,
    nullptr,         nullptr,         nullptr,
};

}  // namespace

CK_RV GetAuxFunctionListImpl(void** list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  *list = const_cast<AuxFunctionList*>(&kAuxList);
  return CKR_OK;
}

}  // namespace r7k
