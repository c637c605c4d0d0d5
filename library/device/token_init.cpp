/*
 * Builds a fresh file system on a token through one ordered command sequence run under the
 * device's lock. RunTokenInitialisation first validates the parameters with CheckTokenInitParams.
 * It then erases the card, writes the format code and reads the raw reset answer. Next it creates
 * the master file, the answer-to-reset file, the application directory and its key file, the
 * per-container key records, the default keys and both PIN records. Sequence MACs each file or key
 * command and maps any status but 9000 to CKR_DEVICE_ERROR. Only the default store type goes on to
 * the three index files and the token-information header, and the first failure ends the run.
 */
#include "device/token_init.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <vector>

#include "device/apdu.h"
#include "device/apdu_commands.h"
#include "device/token_device.h"

namespace r7k::device {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kRawReset[] = {0x57, 0x52, 0x53, 0x54, 0x00};
constexpr size_t kRawResetAnswerMax = 32;
constexpr uint8_t kMfHeader[] = {0x3F, 0x00, 0x04, 0x10, 0x00, 0x50, 0xC0, 0xC0, 0x10};
constexpr char kMfName[] = "1PAY.SYS.DDF01";
constexpr uint8_t kAtrFileAttributes[] = {0x2F, 0x01, 0x00, 0x0F, 0x00, 0x80, 0x00, 0xC0, 0xC0, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00};
constexpr uint8_t kKeyFileData[] = {0xFF, 0xFD, 0x09, 0xBD, 0x15, 0x80, 0x00, 0x10, 0x10, 0x10,
                                    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00};
constexpr uint8_t kIndexAttributes[] = {0x00, 0x00, 0x00, 0x10, 0x10, 0x10, 0x10, 0x10,
                                        0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00};
constexpr uint8_t kPrivateIndexAttributes[] = {0x00, 0x00, 0x00, 0x34, 0x34, 0x10, 0x10, 0x10,
                                               0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00};
constexpr uint8_t kPrivateKeyFileHeader[] = {0x04, 0x0A, 0x22, 0x34, 0x04, 0x34, 0x40, 0x00, 0x00, 0x45,
                                             0x04, 0x01, 0x00, 0x01, 0x00, 0xE9, 0x82, 0x04, 0x00};
constexpr uint8_t kPublicKeyFileHeader[] = {0x01, 0x0A, 0x2A, 0x10, 0x04, 0x10, 0x40, 0x00, 0x00, 0x45,
                                            0x04, 0x01, 0x00, 0x01, 0x00, 0x4E, 0x82, 0x01, 0x00};
constexpr uint8_t kKey00Header[] = {0x00, 0x10, 0x03, 0x10, 0x10, 0xC0, 0x01, 0x00, 0x00};
constexpr uint8_t kKey0AHeader[] = {0x00, 0x10, 0x30, 0x10, 0x10, 0x34, 0x01, 0x00, 0x00};
constexpr uint8_t kKey0BHeader[] = {0x00, 0x20, 0x31, 0x10, 0x10, 0x34, 0x01, 0x00, 0x00};
constexpr uint8_t kUserPinHeader[] = {0x00, 0x10, 0x8B, 0x10, 0x04, 0x38, 0x01, 0x00, 0x00};  // byte 7: tries
constexpr uint8_t kSoPinHeader[] = {0x00, 0x10, 0x8B, 0x10, 0x08, 0xC0, 0x01, 0x00, 0x00};
constexpr size_t kDirectoryBase = 166;
constexpr size_t kDirectoryPerContainer = 1048;

// The application directory's name by the high half of the store type; empty for an unknown one.
Bytes DirectoryName(uint32_t storeType) {
  Bytes name;
  switch (storeType >> 16) {
    case 1: name = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x86, 0x98, 0x07, 0x03}; break;
    case 2:
      name.assign(reinterpret_cast<const uint8_t*>("QUORVANTE-QVPK"),
                  reinterpret_cast<const uint8_t*>("QUORVANTE-QVPK") + 14);
      break;
    case 3:
      name = {0xA0, 0x00, 0x00, 0x00, 0x63};
      for (char c : std::string("PKCS-15")) name.push_back(static_cast<uint8_t>(c));
      break;
    // An empty result is what CheckTokenInitParams rejects, so RunTokenInitialisation can read 16
    // bytes of the name it gets.
    default: return {};
  }
  // The names are 9, 14 and 12 bytes long, so this only pads with zeros: the 9-byte name gets
  // seven.
  name.resize(16, 0);
  return name;
}

// Concatenates the (pointer, length) parts in the order given; each length must fit within what
// its pointer holds.
Bytes Cat(std::initializer_list<std::pair<const uint8_t*, size_t>> parts) {
  Bytes out;
  for (const auto& [p, n] : parts) out.insert(out.end(), p, p + n);
  return out;
}

// Wipes a buffer that carried keys or PINs when it goes.
struct WipedBytes {
  Bytes bytes;
  ~WipedBytes() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// Sends one file or key command at a time through the device it borrows; every call ends in Mac,
// and only the master-file creation uses a key other than kMfKey.
class Sequence {
 public:
  explicit Sequence(CTokenDevice& device) : m_device(device) {}

  // One command under the MAC of `key`; anything but 9000 is a device error.
  CK_RV Mac(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, const uint8_t* key, uint8_t keyLength) {
    CApdu apdu(0x84, ins, p1, p2, static_cast<uint32_t>(data.size()), data.data(), 0);
    size_t answerLength = 0;
    const uint16_t sw = m_device.SendApdu(apdu, nullptr, &answerLength, key, keyLength, kSmMac, kCommandTimeoutMs);
    // Wiped after sending because the command data can carry keys and encoded PINs.
    apdu.Wipe();
    return sw == 0x9000 ? CKR_OK : CKR_DEVICE_ERROR;
  }
  CK_RV WithMfKey(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data) {
    return Mac(ins, p1, p2, data, kMfKey, sizeof kMfKey);
  }
  CK_RV CreateFile(uint8_t p1, const Bytes& data) { return WithMfKey(0xE0, p1, 0x00, data); }
  CK_RV CreateIndexFile(uint16_t fid, uint32_t size, const uint8_t* attributes) {
    // Both values go in big-endian: fid 0x1234 and size 474 (0x01DA) give 12 34 01 DA; a size
    // above 0xFFFF would lose its high bits, which CheckTokenInitParams rules out for the area
    // sizes.
    const uint8_t head[] = {uint8_t(fid >> 8), uint8_t(fid), uint8_t(size >> 8), uint8_t(size)};
    return CreateFile(0x02, Cat({{head, 4}, {attributes, 15}}));
  }
  // The key id goes into P2; the same command writes the container records, the application keys
  // and the PIN records.
  CK_RV WriteKey(uint8_t kid, const Bytes& data) { return WithMfKey(0xF0, 0x00, kid, data); }

 private:
  CTokenDevice& m_device;
};

// Holds the device's lock for the whole sequence.
class DeviceLock {
 public:
  // The lock is attempted at construction and its result kept for the caller to check.
  explicit DeviceLock(CTokenDevice& device) : m_device(device), m_rv(device.Lock()) {}
  ~DeviceLock() {
    // Unlocks only if Lock succeeded, so a failed lock is never released.
    if (m_rv == CKR_OK) m_device.Unlock();
  }
  CK_RV Result() const { return m_rv; }

 private:
  CTokenDevice& m_device;
  CK_RV m_rv;
};

}  // namespace

TokenInitParams::~TokenInitParams() {
  if (!soPin.empty()) OPENSSL_cleanse(soPin.data(), soPin.size());
  if (!userPin.empty()) OPENSSL_cleanse(userPin.data(), userPin.size());
}

CK_RV CheckTokenInitParams(const TokenInitParams& p) {
  for (const std::string* pin : {&p.soPin, &p.userPin}) {
    // Both PINs share the 8 to 12 range; a 7-character PIN gives CKR_PIN_LEN_RANGE before any
    // other check.
    if (pin->size() < kMinPinLength || pin->size() > kMaxPinLength) return CKR_PIN_LEN_RANGE;
  }
  // Tries must fit one nibble because RunTokenInitialisation repeats them into both halves of a
  // byte.
  if (p.soMaxTries < 1 || p.soMaxTries > kMaxPinTries || p.userMaxTries < 1 || p.userMaxTries > kMaxPinTries) {
    return CKR_ARGUMENTS_BAD;
  }
  if (p.containers > kMaxInitContainers) return CKR_ARGUMENTS_BAD;
  for (uint32_t size : {p.publicAreaSize, p.privateAreaSize}) {
    if (size < 1 || size > 0xFFFF) return CKR_ARGUMENTS_BAD;
  }
  // 0 stands for kStoreTypeDefault; RunTokenInitialisation repeats the same mapping.
  const uint32_t storeType = p.storeType == 0 ? kStoreTypeDefault : p.storeType;
  if (DirectoryName(storeType).empty()) return CKR_ARGUMENTS_BAD;
  return CKR_OK;
}

CK_RV RunTokenInitialisation(CTokenDevice& device, const TokenInitParams& params, const uint8_t* header) {
  if (header == nullptr) return CKR_ARGUMENTS_BAD;
  if (CK_RV rv = CheckTokenInitParams(params); rv != CKR_OK) return rv;
  const uint32_t storeType = params.storeType == 0 ? kStoreTypeDefault : params.storeType;
  // Every early return below releases the lock through the DeviceLock destructor.
  DeviceLock lock(device);
  if (lock.Result() != CKR_OK) return lock.Result();
  Sequence seq(device);

  if (CK_RV rv = device.EraseCard(false); rv != CKR_OK) return rv;
  if (CK_RV rv = device.WriteFormatCode(kDefaultFormatCode); rv != CKR_OK) return rv;

  // The reset answer goes into the answer-to-reset file with the format code in bytes 11 to 13.
  uint8_t answer[kRawResetAnswerMax] = {};
  size_t answerLength = sizeof answer;
  if (CK_RV rv = device.Transceive(kRawReset, sizeof kRawReset, answer, answerLength, kCommandTimeoutMs);
      rv != CKR_OK) {
    return rv;
  }
  // Accepts 14 to 17 bytes: 14 so that bytes 11 to 13 exist, and 2 + 19 - 4 = 17 as the upper
  // bound.
  if (answerLength < 14 || answerLength > 2 + sizeof kAtrFileAttributes - 4) return CKR_DEVICE_ERROR;
  std::memcpy(answer + 11, kDefaultFormatCode + 1, 3);

  uint8_t mfName[16] = {};
  // kMfName has 14 characters plus its terminator; copying 14 leaves the last two of the 16 bytes
  // zero.
  std::memcpy(mfName, kMfName, sizeof kMfName - 1);
  // The master file is made under kBlankTokenKey, and its data carries kMfKey, which every later
  // Sequence command is MACed with, so this step must come first.
  if (CK_RV rv = seq.Mac(0xE0, 0x00, 0x00, Cat({{kMfHeader, 9}, {mfName, 16}, {kMfKey, 16}}), kBlankTokenKey,
                         sizeof kBlankTokenKey);
      rv != CKR_OK) {
    return rv;
  }
  if (CK_RV rv = seq.CreateFile(0x02, Bytes(std::begin(kAtrFileAttributes), std::end(kAtrFileAttributes)));
      rv != CKR_OK) {
    return rv;
  }
  // Writes the reset answer without its first two bytes; a 14-byte answer puts 12 bytes at offset
  // 0.
  if (CK_RV rv = device.UpdateBinary(0, answer + 2, answerLength - 2); rv != CKR_OK) return rv;

  // With 4 containers, 4*1048+166 = 4358 = 0x1106, stored as 0x11, 0x06; nine containers give
  // 9598, still within 16 bits.
  const size_t directorySize = params.containers * kDirectoryPerContainer + kDirectoryBase;
  const uint8_t dfHeader[] = {0x20, 0x01, 0x06, 0x01, uint8_t(directorySize >> 8), uint8_t(directorySize),
                              0xC0, 0xC0, 0x10};
  const Bytes dfName = DirectoryName(storeType);
  if (CK_RV rv = seq.CreateFile(0x01, Cat({{dfHeader, 9}, {dfName.data(), 16}, {kMfKey, 16}})); rv != CKR_OK) {
    return rv;
  }
  if (CK_RV rv = seq.CreateFile(0x02, Bytes(std::begin(kKeyFileData), std::end(kKeyFileData))); rv != CKR_OK) {
    return rv;
  }
  // The count is at most nine, so the uint8_t counter cannot wrap.
  for (uint8_t i = 0; i < params.containers; ++i) {
    uint8_t kid = 0;
    if (CK_RV rv = device.KeyIndexToId(i, kid); rv != CKR_OK) return rv;
    // Each container gets two 19-byte records at the same key id, the private header first.
    for (const uint8_t* fileHeader : {kPrivateKeyFileHeader, kPublicKeyFileHeader}) {
      if (CK_RV rv = seq.WriteKey(kid, Bytes(fileHeader, fileHeader + 19)); rv != CKR_OK) return rv;
    }
  }
  {
    // The application-key records sit in WipedBytes so they are cleansed when the block ends, on
    // any return.
    WipedBytes key00{Cat({{kKey00Header, 9}, {kApplicationKey, 16}})};
    WipedBytes key0A{Cat({{kKey0AHeader, 9}, {kApplicationKey, 16}})};
    WipedBytes key0B{Cat({{kKey0BHeader, 9}, {kApplicationKey, 16}, {kMfKey, 16}})};
    if (CK_RV rv = seq.WriteKey(0x00, key00.bytes); rv != CKR_OK) return rv;
    if (CK_RV rv = seq.WriteKey(0x0A, key0A.bytes); rv != CKR_OK) return rv;
    if (CK_RV rv = seq.WriteKey(0x0B, key0B.bytes); rv != CKR_OK) return rv;
  }
  {
    uint8_t userHeader[9], soHeader[9];
    std::memcpy(userHeader, kUserPinHeader, 9);
    std::memcpy(soHeader, kSoPinHeader, 9);
    // Multiplying by 0x11 repeats the count in both nibbles: 10 tries give 0xAA, 15 give 0xFF.
    userHeader[7] = static_cast<uint8_t>(params.userMaxTries * 0x11);
    soHeader[7] = static_cast<uint8_t>(params.soMaxTries * 0x11);
    // EncodePin fills each 16-byte buffer; these buffers and the records built from them are
    // cleansed when the block ends.
    WipedBytes user{Bytes(16)}, so{Bytes(16)};
    device.EncodePin(user.bytes.data(), reinterpret_cast<const uint8_t*>(params.userPin.data()), params.userPin.size());
    device.EncodePin(so.bytes.data(), reinterpret_cast<const uint8_t*>(params.soPin.data()), params.soPin.size());
    WipedBytes userRecord{Cat({{userHeader, 9}, {user.bytes.data(), 16}})};
    WipedBytes soRecord{Cat({{soHeader, 9}, {so.bytes.data(), 16}})};
    if (CK_RV rv = seq.WriteKey(0x00, userRecord.bytes); rv != CKR_OK) return rv;
    if (CK_RV rv = seq.WriteKey(0x01, soRecord.bytes); rv != CKR_OK) return rv;
  }

  // Other store types stop here, after the keys and PINs are written: the four listed ones return
  // CKR_FUNCTION_NOT_SUPPORTED, any other CKR_GENERAL_ERROR.
  if (storeType != kStoreTypeDefault) {
    // The other layouts of the store are not built here.
    const bool known = storeType == 0x10001 || storeType == 0x10002 || storeType == 0x10003 || storeType == 0x30001;
    return known ? CKR_FUNCTION_NOT_SUPPORTED : CKR_GENERAL_ERROR;
  }
  const uint16_t indexFile = device.MapObjectType(0);
  if (CK_RV rv = seq.CreateIndexFile(indexFile, kIndexFileSize, kIndexAttributes); rv != CKR_OK) return rv;
  // Zero-fills all 474 bytes of the index file right after its creation.
  const Bytes zeros(kIndexFileSize, 0);
  if (CK_RV rv = device.UpdateBinary(0, zeros.data(), zeros.size()); rv != CKR_OK) return rv;
  if (CK_RV rv = seq.CreateIndexFile(device.MapObjectType(1), params.publicAreaSize, kIndexAttributes); rv != CKR_OK) {
    return rv;
  }
  if (CK_RV rv = seq.CreateIndexFile(device.MapObjectType(2), params.privateAreaSize, kPrivateIndexAttributes);
      rv != CKR_OK) {
    return rv;
  }
  // `header` must point to at least 114 bytes; the rest of the 474-byte file is zero.
  Bytes index(header, header + kTokenInfoHeaderSize);
  index.resize(kIndexFileSize, 0);
  // The format-code copy touched only bytes 11 to 13, so this is the device's own byte: 0x5A puts
  // 5 at 102 and 104 and 0x0A at 103 and 105.
  const uint8_t retries = answer[7];
  index[102] = index[104] = static_cast<uint8_t>(retries >> 4);
  index[103] = index[105] = static_cast<uint8_t>(retries & 0x0F);
  // Selected again because the two area files were created after the index file was zeroed.
  if (CK_RV rv = device.SelectFileById(indexFile); rv != CKR_OK) return rv;
  return device.UpdateBinary(0, index.data(), index.size());
}

}  // namespace r7k::device
