/*
 * Converts the fixed 88-byte token initialisation record between its byte layout and
 * TokenInitRecord, and wipes the record's PINs when it is destroyed. Both directions use the
 * init_record offsets, with the version big-endian and the four 32-bit fields little-endian.
 */
#include "pkcs11/aux_interface.h"

#include <openssl/crypto.h>

#include <cstring>

#include "platform/bytes.h"

namespace r7k {

namespace {

// OPENSSL_cleanse overwrites the PIN bytes in place instead of only dropping them.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

TokenInitRecord::~TokenInitRecord() {
  Wipe(soPin);
  Wipe(userPin);
}

bool PackInitRecord(const TokenInitRecord& r, uint8_t* out) {
  using namespace init_record;
  // Only the text lengths are checked here; the numeric ranges in the layout are left to the
  // initialisation.
  if (out == nullptr || r.label.size() > kLabelSize || r.soPin.size() > kPinSize || r.userPin.size() > kPinSize) {
    return false;
  }
  // Zeroing the whole record first supplies the zero padding of the label and PIN fields.
  std::memset(out, 0, kInitRecordSize);
  // The version is written high byte first, so 0x0101 becomes 01 01.
  out[kVersion] = static_cast<uint8_t>(r.version >> 8);
  out[kVersion + 1] = static_cast<uint8_t>(r.version);
  std::memcpy(out + kLabel, r.label.data(), r.label.size());
  out[kContainers] = r.containers;
  out[kFlagByte] = r.flagByte;
  platform::StoreU32Le(out + kPublicAreaSize, r.publicAreaSize);
  platform::StoreU32Le(out + kPrivateAreaSize, r.privateAreaSize);
  platform::StoreU32Le(out + kIdleTimeout, r.idleTimeoutMs);
  platform::StoreU32Le(out + kStoreType, r.storeType);
  out[kSoTries] = r.soTries;
  out[kUserTries] = r.userTries;
  out[kSoPinLength] = static_cast<uint8_t>(r.soPin.size());
  out[kUserPinLength] = static_cast<uint8_t>(r.userPin.size());
  std::memcpy(out + kSoPin, r.soPin.data(), r.soPin.size());
  std::memcpy(out + kUserPin, r.userPin.data(), r.userPin.size());
  return true;
}

CK_RV UnpackInitRecord(const uint8_t* data, size_t length, TokenInitRecord& r) {
  using namespace init_record;
  if (data == nullptr || length < kInitRecordSize) return CKR_ARGUMENTS_BAD;
  const uint16_t version = static_cast<uint16_t>((data[kVersion] << 8) | data[kVersion + 1]);
  if (version < kInitRecordVersion) return CKR_ARGUMENTS_BAD;
  // Bounding each PIN length by its 16-byte field keeps the assigns below inside the record.
  if (data[kSoPinLength] > kPinSize || data[kUserPinLength] > kPinSize) return CKR_ARGUMENTS_BAD;
  r.version = version;
  size_t labelLength = 0;
  while (labelLength < kLabelSize && data[kLabel + labelLength] != 0) ++labelLength;
  r.label.assign(reinterpret_cast<const char*>(data + kLabel), labelLength);
  r.containers = data[kContainers];
  r.flagByte = data[kFlagByte];
  r.publicAreaSize = platform::ByteReader::LoadU32Le(data + kPublicAreaSize);
  r.privateAreaSize = platform::ByteReader::LoadU32Le(data + kPrivateAreaSize);
  r.idleTimeoutMs = platform::ByteReader::LoadU32Le(data + kIdleTimeout);
  r.storeType = platform::ByteReader::LoadU32Le(data + kStoreType);
  r.soTries = data[kSoTries];
  r.userTries = data[kUserTries];
  // Any PINs already in the destination are wiped before they are replaced.
  Wipe(r.soPin);
  Wipe(r.userPin);
  r.soPin.assign(reinterpret_cast<const char*>(data + kSoPin), data[kSoPinLength]);
  r.userPin.assign(reinterpret_cast<const char*>(data + kUserPin), data[kUserPinLength]);
  return CKR_OK;
}

}  // namespace r7k
