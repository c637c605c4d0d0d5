/*
 * Holds the token operations that need no transport: a per-thread removal note, the cached card
 * type, firmware version and PIN flags, the mechanism table, the answer-to-reset and the
 * device-information record. Every cached field is read and written under m_stateLock, so a pair
 * or a table is never seen half-changed. GetDeviceInfo reaches the token through virtual
 * operations of the derived classes and through the owner. EraseToken decides from that record
 * whether to call SelectAndErase.
 */
#include "device/token_device.h"

#include <cstring>

#include "platform/bytes.h"

namespace r7k::device {
namespace {

// Header of the answer-to-reset: TS, T0 (15 historical bytes), then "kVd" and the card's bytes.
constexpr uint8_t kAtrTemplate[kAtrLength] = {0x3B, 0x0F, 0x00, 0x6B, 0x56, 0x64, 0x05, 0x00, 0x03,
                                              0x05, 0x71, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// Template index that receives the hardware version in GetAtr.
constexpr size_t kAtrVersionByte = 7;
// First of the three template bytes overwritten by bytes 1 to 3 of kDefaultFormatCode.
constexpr size_t kAtrFormatCodeBytes = 11;

constexpr uint8_t kDeviceInfoVersion = 1;
// Values GetDeviceInfo writes to the state byte; EraseToken skips the erase on
// kStateNoApplication.
constexpr uint8_t kStateApplication = 1;
constexpr uint8_t kStateNoApplication = 4;
// Reader type passed to the owner's DetectCardApplication.
constexpr uint32_t kDetectReaderType = 5;

}  // namespace

namespace {
// Per thread, so a removal seen during one thread's call is never reported by another thread's
// call.
thread_local bool t_deviceRemoved = false;
}  // namespace

void NoteDeviceRemoved() { t_deviceRemoved = true; }

// Read and clear in one step: a second call without a new note returns false.
bool TakeDeviceRemoved() {
  const bool removed = t_deviceRemoved;
  t_deviceRemoved = false;
  return removed;
}

CTokenDevice::CTokenDevice(ITokenDeviceOwner* owner, std::string devicePath)
    : m_owner(owner), m_devicePath(std::move(devicePath)) {}

CTokenDevice::~CTokenDevice() = default;

// Both key mappings forward to the free functions of the same name in r7k.
CK_RV CTokenDevice::KeyIndexToId(uint8_t index, uint8_t& id) { return r7k::KeyIndexToId(index, id); }

CK_RV CTokenDevice::KeyIdToIndex(uint8_t id, uint8_t& index) { return r7k::KeyIdToIndex(id, index); }

// Null is refused before the lock; both bytes change under the lock, so GetCardType never mixes an
// old and a new byte.
CK_RV CTokenDevice::SetCardType(const uint8_t type[2]) {
  if (!type) return CKR_ARGUMENTS_BAD;
  std::lock_guard<std::mutex> g(m_stateLock);
  m_cardType[0] = type[0];
  m_cardType[1] = type[1];
  return CKR_OK;
}

void CTokenDevice::GetCardType(uint8_t type[2]) const {
  std::lock_guard<std::mutex> g(m_stateLock);
  type[0] = m_cardType[0];
  type[1] = m_cardType[1];
}

void CTokenDevice::GetCachedFirmwareVersion(uint8_t version[2]) const {
  std::lock_guard<std::mutex> g(m_stateLock);
  version[0] = m_firmwareVersion[0];
  version[1] = m_firmwareVersion[1];
}

void CTokenDevice::SetCachedFirmwareVersion(const uint8_t version[2]) {
  std::lock_guard<std::mutex> g(m_stateLock);
  m_firmwareVersion[0] = version[0];
  m_firmwareVersion[1] = version[1];
}

// A null output buffer returns 0 without calling the encoder.
size_t CTokenDevice::EncodePin(uint8_t out[16], const uint8_t* pin, size_t length) {
  if (!out) return 0;
  return r7k::EncodePin(out, pin, length);
}

CK_RV CTokenDevice::Unused09() { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenDevice::Unused47() { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenDevice::Unused53() { return CKR_OK; }
CK_RV CTokenDevice::Unused55() { return CKR_OK; }

// No EC key files, matching the EC operations below, which all answer CKR_FUNCTION_NOT_SUPPORTED.
uint32_t CTokenDevice::GetEcKeyFileCount() { return 0; }

CK_RV CTokenDevice::GenerateEcKeyPair(uint8_t, uint8_t*, size_t*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenDevice::WriteEcPrivateKey(uint8_t, const uint8_t*, size_t) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenDevice::WriteEcPublicKey(uint8_t, const uint8_t*, size_t) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenDevice::ReadEcPublicKey(uint8_t, uint8_t*, size_t*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenDevice::EcSign(uint8_t, const uint8_t*, size_t, uint8_t*, size_t*) { return CKR_FUNCTION_NOT_SUPPORTED; }

// ---------------------------------------------------------------------------------------------
// Mechanisms

void CTokenDevice::AddMechanism(CK_MECHANISM_TYPE type, CK_ULONG minKeySize, CK_ULONG maxKeySize, CK_FLAGS flags) {
  std::lock_guard<std::mutex> g(m_stateLock);
  // Assignment through operator[]: a second row for the same type replaces the first, so the table
  // holds one row per type.
  m_mechanisms[type] = CK_MECHANISM_INFO{minKeySize, maxKeySize, flags};
}

void CTokenDevice::AddBaseMechanisms() {
  struct Row {
    CK_MECHANISM_TYPE type;
    CK_ULONG min, max;
    CK_FLAGS flags;
  };
  static constexpr Row kRows[] = {
      {CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 2048, 0x10001},
      {CKM_RSA_PKCS, 512, 2048, 0x67b01},
      {CKM_MD2_RSA_PKCS, 512, 2048, 0x2801},
      {CKM_MD5_RSA_PKCS, 512, 2048, 0x2801},
      {CKM_SHA1_RSA_PKCS, 512, 2048, 0x2801},
      {CKM_RSA_X_509, 512, 2048, 0x67b01},
      {CKM_MD2, 0, 0, 0x400},
      {CKM_MD5, 0, 0, 0x400},
      {CKM_SHA_1, 0, 0, 0x400},
      {CKM_RC4, 8, 2048, 0x300},
      {CKM_RC2_ECB, 8, 1024, 0x60300},
      {CKM_RC2_CBC, 8, 1024, 0x60300},
      {CKM_DES_ECB, 8, 8, 0x60300},
      {CKM_DES_CBC, 8, 8, 0x60300},
      {CKM_DES3_ECB, 24, 24, 0x60300},
      {CKM_DES3_CBC, 24, 24, 0x60300},
      {CKM_DES_OFB64, 8, 24, 0x300},
      {CKM_DES_OFB8, 8, 24, 0x300},
      {CKM_DES_CFB64, 8, 24, 0x300},
      {CKM_DES_CFB8, 8, 24, 0x300},
      {CKM_SHA224, 0, 0, 0x400},
      {CKM_SHA256, 0, 0, 0x400},
      {CKM_SHA384, 0, 0, 0x400},
      {CKM_SHA512, 0, 0, 0x400},
      {CKM_RC4_KEY_GEN, 8, 2048, 0x8000},
      {CKM_RC2_KEY_GEN, 8, 1024, 0x8000},
      {CKM_DES_KEY_GEN, 56, 56, 0x8000},
      {CKM_DES3_KEY_GEN, 112, 112, 0x8000},
      {CKM_GENERIC_SECRET_KEY_GEN, 8, 2048, 0x8000},
  };
  for (const Row& r : kRows) AddMechanism(r.type, r.min, r.max, r.flags);
}

void CTokenDevice::AddCipherMechanisms(uint8_t ins) {
  struct Rows {
    CK_MECHANISM_TYPE keyGen, cbc, ecb, cbcPad;
    CK_ULONG keySize;
  };
  static constexpr Rows kIns40 = {0x80000021UL, kMechToken16Cbc, kMechToken16Ecb, 0x80000025UL, 16};
  static constexpr Rows kIns42 = {0x80000029UL, kMechToken32Cbc, kMechToken32Ecb, 0x8000002CUL, 32};
  // Any instruction other than 0x42 gets the INS 40 rows, with 16-byte keys for the cipher rows.
  const Rows& r = ins == 0x42 ? kIns42 : kIns40;
  AddMechanism(r.keyGen, 128, 128, CKF_HW | CKF_GENERATE_KEY_PAIR);
  for (CK_MECHANISM_TYPE type : {r.cbc, r.ecb, r.cbcPad}) AddMechanism(type, r.keySize, r.keySize, 0x60301);
}

CK_RV CTokenDevice::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  if (!count) return CKR_ARGUMENTS_BAD;
  std::lock_guard<std::mutex> g(m_stateLock);
  // *count gets the table size before list or capacity are looked at, so both the null-list query
  // and CKR_BUFFER_TOO_SMALL report the size needed.
  const CK_ULONG rows = m_mechanisms.size();
  const CK_ULONG capacity = *count;
  *count = rows;
  if (!list) return CKR_OK;
  if (capacity < rows) return CKR_BUFFER_TOO_SMALL;
  // std::map order: the types come out ascending.
  for (const auto& [type, info] : m_mechanisms) *list++ = type;
  return CKR_OK;
}

CK_RV CTokenDevice::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  std::lock_guard<std::mutex> g(m_stateLock);
  auto it = m_mechanisms.find(type);
  // A type never added gives CKR_MECHANISM_INVALID and leaves *info untouched.
  if (it == m_mechanisms.end()) return CKR_MECHANISM_INVALID;
  *info = it->second;
  return CKR_OK;
}

bool CTokenDevice::HasHardwareMechanism(CK_MECHANISM_TYPE type) const {
  std::lock_guard<std::mutex> g(m_stateLock);
  auto it = m_mechanisms.find(type);
  return it != m_mechanisms.end() && (it->second.flags & CKF_HW) != 0;
}

// ---------------------------------------------------------------------------------------------
// Answer-to-reset

void CTokenDevice::ClearAtrCache() {
  std::lock_guard<std::mutex> g(m_stateLock);
  std::memset(m_atr, 0, sizeof m_atr);
  m_atrLength = kAtrAreaSize;
  m_atrValid = false;
}

CK_RV CTokenDevice::GetAtr(uint8_t* atr, size_t* length) {
  if (!atr || !length) return CKR_ARGUMENTS_BAD;
  // Checked before the cache, so a short buffer gets 17 back even when nothing is cached yet.
  if (*length < kAtrLength) {
    *length = kAtrLength;
    return CKR_BUFFER_TOO_SMALL;
  }
  {
    std::lock_guard<std::mutex> g(m_stateLock);
    if (m_atrValid) {
      std::memcpy(atr, m_atr, kAtrLength);
      *length = kAtrLength;
      return CKR_OK;
    }
  }
  // Built outside the state lock: the owner may reach back into the device.
  CK_TOKEN_INFO info{};
  // Without an owner, or when the owner has no store, the information is reset to zeros, so the
  // version byte comes out 0.
  if (!m_owner || !m_owner->GetTokenInfo(info)) info = CK_TOKEN_INFO{};
  uint8_t built[kAtrLength];
  std::memcpy(built, kAtrTemplate, sizeof built);
  // Only the low nibble of the major version survives the shift: major 2 gives 0x20, and major
  // 0x12 also gives 0x20.
  built[kAtrVersionByte] = static_cast<uint8_t>(info.hardwareVersion.major << 4);
  std::memcpy(built + kAtrFormatCodeBytes, kDefaultFormatCode + 1, 3);
  {
    std::lock_guard<std::mutex> g(m_stateLock);
    // Another thread may have cached an ATR while this one built; the cached one is kept and
    // returned, so all callers see the same bytes.
    if (!m_atrValid) {
      std::memcpy(m_atr, built, sizeof built);
      m_atrLength = kAtrLength;
      m_atrValid = true;
    }
    std::memcpy(atr, m_atr, kAtrLength);
  }
  *length = kAtrLength;
  return CKR_OK;
}

// ---------------------------------------------------------------------------------------------
// PIN state

uint32_t CTokenDevice::GetPinFlags() {
  std::lock_guard<std::mutex> g(m_stateLock);
  return m_pinFlags;
}

void CTokenDevice::SetPinFlags(uint32_t flags) {
  std::lock_guard<std::mutex> g(m_stateLock);
  m_pinFlags = flags;
}

// The flags follow the retry byte alone: a bit left from an earlier state (locked before another
// process reset the PIN, a final try before the counter was refilled) must not survive it.
uint32_t CTokenDevice::PinFlagsFromRetryByte(uint32_t flags, uint8_t retryByte, bool so) {
  // For the user side (so false): 0x50 gives locked alone, 0x55 clears all three, 0x51 sets final
  // try and clears locked, and 0x53 sets count low. The SO bits pass through unchanged.
  const uint32_t locked = so ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED;
  const uint32_t finalTry = so ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY;
  const uint32_t countLow = so ? CKF_SO_PIN_COUNT_LOW : CKF_USER_PIN_COUNT_LOW;
  const uint32_t mask = locked | finalTry | countLow;
  const unsigned maxTries = retryByte >> 4;
  const unsigned remaining = retryByte & 0x0F;
  // Order matters: zero remaining wins even when the maximum is 0, and a full counter of one
  // (0x11) clears the bits rather than setting final try.
  if (remaining == 0) return (flags & ~mask) | locked;
  if (remaining == maxTries) return flags & ~mask;
  if (remaining == 1) return (flags & ~locked) | finalTry;
  return (flags & ~(locked | finalTry)) | countLow;
}

// ---------------------------------------------------------------------------------------------
// Device information and erase

CK_RV CTokenDevice::GetDeviceInfo(uint8_t* record) {
  namespace f = device_info;
  // The caller must set the version byte to 1 and the mode to 0, 1 or 2 before the call.
  if (!record || record[f::kVersion] != kDeviceInfoVersion) return CKR_ARGUMENTS_BAD;
  const uint8_t mode = record[f::kMode];
  if (mode > 2) return CKR_ARGUMENTS_BAD;
  const uint32_t storeType = m_owner ? m_owner->GetStoreType() : 0;
  // Mode 2 wipes the whole record, its version and mode bytes included, and writes only the store
  // type (0 without an owner).
  if (mode == 2) {
    std::memset(record, 0, kDeviceInfoSize);
    platform::StoreU32Le(record + f::kStoreType, storeType);
    return CKR_OK;
  }
  // Modes 0 and 1 keep the version and mode bytes and zero the rest; a failure below returns with
  // the fields written so far and the rest still zero.
  std::memset(record + f::kState, 0, kDeviceInfoSize - f::kState);
  if (mode == 1) platform::StoreU32Le(record + f::kStoreType, storeType);

  size_t atrLength = kAtrAreaSize;
  CK_RV rv = GetAtr(record + f::kAtr, &atrLength);
  if (rv != CKR_OK) return rv;
  platform::StoreU32Le(record + f::kAtrLength, static_cast<uint32_t>(atrLength));
  if ((rv = GetSerialNumber(record + f::kSerial)) != CKR_OK) return rv;
  platform::StoreU32Le(record + f::kSerialLength, 8);
  // The firmware read answers a refusing token's status word; it leaves this record as a device error.
  if (GetFirmwareVersion(record + f::kFirmware) != CKR_OK) return CKR_DEVICE_ERROR;

  uint8_t data[5] = {};
  size_t len = sizeof data;
  // The answer is parsed only on success with 4 or 5 bytes; any other outcome leaves counter 0xFF
  // and value 0xFFFFFFFF.
  const uint16_t sw = SendApdu(CApdu(0x80, 0xEA, 0x00, 0x02, 0, nullptr, sizeof data), data, &len, nullptr, 0, kSmNone,
                               kCommandTimeoutMs);
  uint8_t counter = 0xFF;
  uint32_t value = 0xFFFFFFFF;
  if (sw == kSwSuccess && (len == 5 || len == 4)) {
    platform::ByteReader r(data, len);
    // Five bytes are a counter, then a big-endian value (02 00 00 01 00 gives counter 2, value
    // 256); four bytes give counter 0 and the value.
    if (len == 5) r.U8(counter);
    else counter = 0;
    r.U32Be(value);
  }
  record[f::kCounter] = counter;
  platform::StoreU32Le(record + f::kDeviceValue, value);
  const bool application = m_owner && m_owner->DetectCardApplication(kDetectReaderType) != 0;
  record[f::kState] = application ? kStateApplication : kStateNoApplication;
  return CKR_OK;
}

CK_RV CTokenDevice::EraseToken(const uint8_t* pin, size_t length) {
  uint8_t record[kDeviceInfoSize] = {};
  record[device_info::kVersion] = kDeviceInfoVersion;
  record[device_info::kMode] = 1;
  // Mode 1, so the store type is filled too; any error of the record, a firmware read failure
  // included, stops the erase.
  CK_RV rv = GetDeviceInfo(record);
  if (rv != CKR_OK) return rv;
  if (record[device_info::kState] == kStateNoApplication) return CKR_OK;
  // The erase is authenticated by the card's own key; the PIN is not needed by the token.
  return SelectAndErase();
}

}  // namespace r7k::device
