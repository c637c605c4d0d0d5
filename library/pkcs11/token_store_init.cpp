// Initialisation of a token's store: the caches of every process let go, a new token-information
// header, the device's initialisation sequence, and fresh caches read from the new token.
#include <chrono>
#include <cstring>
#include <thread>

#include "device/token_init.h"
#include "pkcs11/aux_interface.h"
#include "pkcs11/token_store.h"
#include "platform/bytes.h"

namespace r7k {

using namespace store_layout;

namespace {

constexpr int kReconnectTries = 31;
constexpr auto kReconnectPause = std::chrono::milliseconds(100);
constexpr uint32_t kInitialFlags = 0x0088040C;  // both PINs to be changed, initialised, login required
constexpr char kModelWithoutDevice[] = "Brisca R7K";

void Pad(uint8_t* field, size_t width, const char* text, size_t length) {
  std::memset(field, ' ', width);
  std::memcpy(field, text, length < width ? length : width);
}

}  // namespace

CK_RV CTokenStore::Reconnect() {
  for (uint32_t n = 0; n < 3; ++n) {
    m_cache[n].Close();
    const std::u16string name = CacheName(m_host.GetSlotId(), n);
    for (int tries = 0;; ++tries) {
      // A block that still opens is held by another process that has not let go yet.
      CSharedMem probe;
      if (probe.Open(name, false) != 0) break;
      probe.Close();
      if (tries + 1 >= kReconnectTries) return CKR_CANT_LOCK;
      std::this_thread::sleep_for(kReconnectPause);
    }
  }
  return CKR_OK;
}

CK_RV CTokenStore::InitToken(const TokenInitRecord& record) {
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;
  if (record.version < kInitRecordVersion || record.label.size() > kLabelSize) return CKR_ARGUMENTS_BAD;
  device::TokenInitParams params;
  params.soPin = record.soPin;
  params.userPin = record.userPin;
  params.soMaxTries = record.soTries;
  params.userMaxTries = record.userTries;
  params.containers = record.containers;
  params.publicAreaSize = record.publicAreaSize;
  params.privateAreaSize = record.privateAreaSize;
  params.storeType = record.storeType;
  // Nothing is let go or erased for parameters the token would refuse.
  if (CK_RV rv = device::CheckTokenInitParams(params); rv != CKR_OK) return rv;
  if (CK_RV rv = Reconnect(); rv != CKR_OK) return rv;
  Close();

  uint8_t header[kHeaderSize] = {};
  std::memcpy(header, "QVFS", 4);
  header[4] = 1;
  std::memcpy(header + 6, device::kDefaultFormatCode, 4);
  Pad(header + kLabel, kLabelSize, record.label.data(), record.label.size());
  char model[kModelSize + 1] = {};
  size_t modelLength = sizeof model;
  if (m_device->GetModelName(model, &modelLength) == CKR_OK) {
    Pad(header + kModel, kModelSize, model, strnlen(model, kModelSize));
  } else {
    Pad(header + kModel, kModelSize, kModelWithoutDevice, sizeof kModelWithoutDevice - 1);
  }
  platform::StoreU32Le(header + kMaxPin, device::kMaxPinLength);
  platform::StoreU32Le(header + kMinPin, device::kMinPinLength);
  platform::StoreU32Le(header + kPublicSize, record.publicAreaSize);
  platform::StoreU32Le(header + kPrivateSize, record.privateAreaSize);
  header[94] = kPublicEntries;
  header[95] = kPrivateEntries;
  header[kRecordByte20] = record.containers;
  header[kRecordByte21] = record.flagByte;
  platform::StoreU32Le(header + kIdleTimeout, record.idleTimeoutMs);
  header[kHardwareVersion] = 1;
  header[kFirmwareVersion] = 1;
  // A serial number that cannot be read leaves the field zero; the initialisation goes on.
  uint8_t serial[8];
  if (m_device->GetSerialNumber(serial) == CKR_OK) {
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < 8; ++i) {
      header[kSerial + 2 * i] = static_cast<uint8_t>(kHex[serial[i] >> 4]);
      header[kSerial + 2 * i + 1] = static_cast<uint8_t>(kHex[serial[i] & 0x0F]);
    }
  }
  platform::StoreU32Le(header + kFlags, kInitialFlags);

  if (CK_RV rv = m_device->InitToken(params, header); rv != CKR_OK) return rv;
  // The caches start afresh from the new token; the private one opens only after a login.
  const CK_RV rv = OpenPublicCache(true);
  if (rv == CKR_OK) OpenPrivateCache();
  return rv;
}

}  // namespace r7k
