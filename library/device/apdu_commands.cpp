/*
 * Turns the token's operations into command APDUs and their answers into PKCS#11 results. Each
 * command goes through SendApdu, which fetches an 8-byte challenge when secure messaging is asked
 * for, serialises with BuildApdu and exchanges through TransmitRaw and the IApduTransport. The
 * send path's own failures come back as the kSw codes, alongside the token's status words. Buffers
 * and commands that carry PINs, keys or cipher input are zeroed by ScopedWipe and SecretApdu when
 * they leave scope. Key files are addressed by an id one above their index, and PINs go to the
 * token as an MD5 digest.
 */
#include "device/apdu_commands.h"

#include <mbedtls/md5.h>
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/bytes.h"

namespace r7k {
namespace {

// Written into the caller's buffer before the format code is read, so a failed read leaves this
// pattern; EraseCard(true) writes it back to the token.
constexpr uint8_t kUnsetFormatCode[4] = {0xFF, 0xFF, 0xFF, 0xFF};
constexpr size_t kSelectAnswerCapacity = 100;
constexpr size_t kPublicKeyAnswerCapacity = 300;
constexpr size_t kKeyAnswerCapacity = 300;
constexpr size_t kProbeAnswerCapacity = 256;
constexpr size_t kCipherAnswerCapacity = 4128;
constexpr size_t kCipherBlock = 16;
constexpr size_t kCipherCommandSpan = 4080;  // key prefix and data of one cipher command
constexpr size_t kLongInputSplit = 64;       // RSA inputs from 256 bytes: first part rides with the MSE
// The size of each of the five CRT parts of a 2048-bit key, half of its 256-byte modulus.
constexpr size_t kCrtComponentLength = 128;

// Wipes a buffer when it goes out of scope.
class ScopedWipe {
 public:
  // Holds only the pointer. It is declared after the buffer it clears, so it runs while the buffer
  // is still alive.
  ScopedWipe(void* p, size_t n) : m_p(p), m_n(n) {}
  ~ScopedWipe() { mbedtls_platform_zeroize(m_p, m_n); }
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;

 private:
  void* m_p;
  size_t m_n;
};

// A command whose data may be secret: the data is wiped when the command goes out of scope.
struct SecretApdu : CApdu {
  using CApdu::CApdu;
  // Wipe zeroes the copied data before the vector releases it.
  ~SecretApdu() { Wipe(); }
};

void ReverseInto(uint8_t* dst, const uint8_t* src, size_t n) {
  // Reverses the byte order; dst and src must not overlap.
  for (size_t i = 0; i < n; ++i) dst[i] = src[n - 1 - i];
}

// Writes a big-endian number least significant byte first into exactly `width` bytes (zeros above
// it). False when the number, without its leading zero bytes, is wider.
bool PutLsbFirst(uint8_t* dst, size_t width, const KeyComponent& c) {
  // A null pointer with a non-zero length is refused, and a zero-length number writes width zeros.
  // Example: 00 01 02 into width 4 skips one zero byte and writes 02 01 00 00.
  if (!c.data && c.length) return false;
  size_t skip = 0;
  while (skip < c.length && c.data[skip] == 0) ++skip;
  size_t n = c.length - skip;
  if (n > width) return false;
  std::memset(dst, 0, width);
  ReverseInto(dst, c.data + skip, n);
  return true;
}

CK_RV ChunkFailure(bool last, uint16_t sw) {
  // On the last chunk only 9090 means the key may not be used; on an earlier chunk any status but
  // 9000 does. A 9000 with the wrong answer length is a general error either way.
  if (last) return sw == 0x9090 ? CKR_KEY_FUNCTION_NOT_PERMITTED : CKR_GENERAL_ERROR;
  return sw != kSwSuccess ? CKR_KEY_FUNCTION_NOT_PERMITTED : CKR_GENERAL_ERROR;
}

struct CipherShape {
  uint8_t cla;
  uint8_t ins;
  // The number of key bytes that precede the data in every command of this cipher.
  size_t prefix;
  bool cbc;
};

bool ShapeOf(CK_MECHANISM_TYPE mechanism, CipherShape& shape) {
  switch (mechanism) {
    // CLA C0 marks the CBC form and 00 the ECB form; INS 40 goes with 16 bytes of key and 42 with
    // 32.
    case kMechToken16Cbc: shape = {0xC0, 0x40, 16, true}; return true;
    case kMechToken16Ecb: shape = {0x00, 0x40, 16, false}; return true;
    case kMechToken32Cbc: shape = {0xC0, 0x42, 32, true}; return true;
    case kMechToken32Ecb: shape = {0x00, 0x42, 32, false}; return true;
    default: return false;
  }
}

uint8_t CipherP1(uint8_t kid, bool encrypt) {
  // Example: kid 3 encrypting gives 1 | 12 = 0x0D. Kid 0xFF keeps the low byte of 0x3FD, which is
  // 0xFD, or 0xFE when decrypting.
  return static_cast<uint8_t>((encrypt ? 1u : 2u) | (static_cast<unsigned>(kid) << 2));
}

}  // namespace

CK_RV KeyIndexToId(uint8_t index, uint8_t& id) {
  // Index 0 maps to id 1; a failure sets id to 0.
  if (index >= kKeyIndexCount) {
    id = 0;
    return CKR_GENERAL_ERROR;
  }
  id = static_cast<uint8_t>(index + 1);
  return CKR_OK;
}

CK_RV KeyIdToIndex(uint8_t id, uint8_t& index) {
  // The inverse of KeyIndexToId; a failure sets index to 0xFF.
  if (id < 1 || id > kKeyIndexCount) {
    index = 0xFF;
    return CKR_GENERAL_ERROR;
  }
  index = static_cast<uint8_t>(id - 1);
  return CKR_OK;
}

size_t EncodePin(uint8_t out[16], const uint8_t* pin, size_t length) {
  // A null PIN writes nothing and returns 0.
  if (!pin) return 0;
  // Takes the 16-byte MD5 digest of the PIN; a zero-length PIN still gets the digest of no data.
  mbedtls_md5_ret(pin, length, out);
  // Each 0xFF byte of the digest is sent as 0xFE.
  for (size_t i = 0; i < 16; ++i)
    if (out[i] == 0xFF) out[i] = 0xFE;
  return 16;
}

// ---------------------------------------------------------------------------------------------
// Send path

uint16_t CApduCommands::TransmitRaw(const uint8_t* cmd, size_t cmdLen, uint8_t* answer, size_t* answerLen,
                                    uint32_t timeoutMs) {
  if (!cmd || cmdLen == 0) return kSwTransportFailed;
  // The answer is first received into this local buffer, which is zeroed on return.
  uint8_t buf[kMaxAnswerLength];
  ScopedWipe wipe(buf, sizeof buf);
  size_t len = sizeof buf;
  if (m_transport.Transceive(cmd, cmdLen, buf, len, timeoutMs) != CKR_OK) return kSwTransportFailed;
  if (len < 2 || len > sizeof buf) return kSwTransportFailed;
  // SW1 SW2 are the last two bytes; only the bytes before them count as data.
  const uint16_t sw = static_cast<uint16_t>((buf[len - 2] << 8) | buf[len - 1]);
  const size_t dataLen = len - 2;
  if (answerLen) {
    if (answer) {
      // With a buffer, the capacity is read before it is overwritten. A short buffer gets the
      // needed length and kSwAnswerTooLong, and nothing is copied. A null answer with a length
      // pointer only reports the length, and a null length pointer discards the data.
      const size_t capacity = *answerLen;
      *answerLen = dataLen;
      if (capacity < dataLen) return kSwAnswerTooLong;
      if (dataLen) std::memcpy(answer, buf, dataLen);
    } else {
      *answerLen = dataLen;
    }
  }
  return sw;
}

uint16_t CApduCommands::SendApdu(const CApdu& apdu, uint8_t* answer, size_t* answerLen, const uint8_t* key,
                                 uint8_t keyLen, uint8_t mode, uint32_t timeoutMs) {
  uint8_t challenge[8] = {};
  ScopedWipe wipeChallenge(challenge, sizeof challenge);
  // A challenge is fetched only when key, keyLen and mode are all given. A secure mode without a
  // key passes the zero challenge on, and BuildApdu refuses the command.
  if (key && keyLen && mode) {
    static constexpr uint8_t kGetChallenge[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
    size_t len = sizeof challenge;
    // GET CHALLENGE asks for 8 bytes. Anything but 9000 with exactly 8 bytes fails the command
    // before it is built.
    if (TransmitRaw(kGetChallenge, sizeof kGetChallenge, challenge, &len, timeoutMs) != kSwSuccess ||
        len != sizeof challenge)
      return kSwTransportFailed;
  }
  uint8_t cmd[kMaxCommandLength];
  ScopedWipe wipeCmd(cmd, sizeof cmd);
  size_t cmdLen = sizeof cmd;
  // A refused build is kept apart from a transport failure, so callers can tell a bad argument
  // from a failed exchange.
  if (BuildApdu(apdu, cmd, cmdLen, key, keyLen, challenge, mode) != CKR_OK) return kSwBuildFailed;
  return TransmitRaw(cmd, cmdLen, answer, answerLen, timeoutMs);
}

// A plain command whose answer must carry exactly `expected` data bytes.
CK_RV CApduCommands::Simple(const CApdu& apdu, uint8_t* answer, size_t expected) {
  // The expected length is also the capacity: a longer answer fails as kSwAnswerTooLong and a
  // shorter one on the length check.
  size_t len = expected;
  uint16_t sw = SendApdu(apdu, answer, &len, nullptr, 0, kSmNone, kCommandTimeoutMs);
  return sw == kSwSuccess && len == expected ? CKR_OK : CKR_DEVICE_ERROR;
}

// ---------------------------------------------------------------------------------------------
// Files, random, information

CK_RV CApduCommands::GetRandom(uint8_t* buf, size_t n) {
  if (!buf && n) return CKR_ARGUMENTS_BAD;
  for (size_t done = 0; done < n;) {
    // GET CHALLENGE gives at most 8 bytes, so n = 20 takes commands of 8, 8 and 4. A failure
    // leaves the bytes already received in buf.
    const uint8_t count = static_cast<uint8_t>(std::min<size_t>(8, n - done));
    const uint8_t cmd[5] = {0x00, 0x84, 0x00, 0x00, count};
    size_t len = count;
    if (TransmitRaw(cmd, sizeof cmd, buf + done, &len, kCommandTimeoutMs) != kSwSuccess || len != count)
      return CKR_DEVICE_ERROR;
    done += count;
  }
  return CKR_OK;
}

CK_RV CApduCommands::SelectByName(const uint8_t* name, size_t length) {
  if ((!name && length) || length > 0xFF) return CKR_ARGUMENTS_BAD;
  // P1 04 selects by name. With Le 0, BuildPlain writes no Le byte.
  CApdu apdu(0x00, 0xA4, 0x04, 0x00, static_cast<uint32_t>(length), name, 0);
  // Any failure, transport or status, answers CKR_TOKEN_NOT_RECOGNIZED.
  return SendApdu(apdu, nullptr, nullptr, nullptr, 0, kSmNone, kCommandTimeoutMs) == kSwSuccess
             ? CKR_OK
             : CKR_TOKEN_NOT_RECOGNIZED;
}

CK_RV CApduCommands::SelectFile(uint16_t fid, uint32_t* size) {
  const uint8_t id[2] = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
  CApdu apdu(0x00, 0xA4, 0x00, 0x00, 2, id, 0);
  uint8_t answer[kSelectAnswerCapacity];
  size_t len = sizeof answer;
  if (SendApdu(apdu, answer, &len, nullptr, 0, kSmNone, kCommandTimeoutMs) != kSwSuccess || len < 2)
    return CKR_DEVICE_ERROR;
  // The size is read big-endian from the last two bytes of the answer, whatever comes before them.
  if (size) *size = static_cast<uint32_t>((answer[len - 2] << 8) | answer[len - 1]);
  return CKR_OK;
}

CK_RV CApduCommands::ReadBinary(uint32_t offset, uint8_t* buf, size_t n) {
  // The offset must fit in 16 bits and the range must end by 0x10000; offset 0xFF00, for example,
  // allows n up to 256.
  if ((!buf && n) || offset > 0xFFFF || n > 0x10000 - offset) return CKR_ARGUMENTS_BAD;
  for (size_t done = 0; done < n;) {
    const size_t chunk = std::min(ReadChunk(), n - done);
    const uint32_t at = offset + static_cast<uint32_t>(done);
    // P1 and P2 carry the offset's high and low byte, and each chunk must return exactly the bytes
    // it asked for.
    CApdu apdu(0x80, 0xB0, at >> 8, at & 0xFF, 0, nullptr, static_cast<uint32_t>(chunk));
    if (Simple(apdu, buf + done, chunk) != CKR_OK) return CKR_DEVICE_ERROR;
    done += chunk;
  }
  return CKR_OK;
}

CK_RV CApduCommands::UpdateBinary(uint32_t offset, const uint8_t* data, size_t n) {
  if ((!data && n) || offset > 0xFFFF || n > 0x10000 - offset) return CKR_ARGUMENTS_BAD;
  for (size_t done = 0; done < n;) {
    const size_t chunk = std::min(UpdateChunk(), n - done);
    const uint32_t at = offset + static_cast<uint32_t>(done);
    // A failed chunk returns at once and leaves the earlier chunks written.
    CApdu apdu(0x80, 0xD6, at >> 8, at & 0xFF, static_cast<uint32_t>(chunk), data + done, 0);
    if (SendApdu(apdu, nullptr, nullptr, nullptr, 0, kSmNone, kCommandTimeoutMs) != kSwSuccess) return CKR_DEVICE_ERROR;
    done += chunk;
  }
  return CKR_OK;
}

CK_RV CApduCommands::GetSerialNumber(uint8_t serial[8]) {
  if (!serial) return CKR_ARGUMENTS_BAD;
  return Simple(CApdu(0x80, 0xEA, 0x00, 0x00, 0, nullptr, 8), serial, 8);
}

CK_RV CApduCommands::ReadDeviceData(uint8_t data[5], size_t& length) {
  if (!data) return CKR_ARGUMENTS_BAD;
  // Up to 5 bytes are accepted; fewer is not an error, and length reports how many came.
  size_t len = 5;
  if (SendApdu(CApdu(0x80, 0xEA, 0x00, 0x02, 0, nullptr, 5), data, &len, nullptr, 0, kSmNone, kCommandTimeoutMs) !=
      kSwSuccess)
    return CKR_DEVICE_ERROR;
  length = len;
  return CKR_OK;
}

CK_RV CApduCommands::ReadFormatCode(uint8_t code[4]) {
  if (!code) return CKR_ARGUMENTS_BAD;
  // Preset before sending, so every failure leaves the unset pattern in code.
  std::memcpy(code, kUnsetFormatCode, 4);
  uint8_t answer[4];
  size_t len = sizeof answer;
  uint16_t sw =
      SendApdu(CApdu(0x80, 0xFC, 0x02, 0x00, 0, nullptr, 4), answer, &len, nullptr, 0, kSmNone, kCommandTimeoutMs);
  // A build failure means a bad argument; any other failure is a device error.
  if (sw == kSwBuildFailed) return CKR_ARGUMENTS_BAD;
  if (sw != kSwSuccess || len != sizeof answer) return CKR_DEVICE_ERROR;
  std::memcpy(code, answer, 4);
  return CKR_OK;
}

CK_RV CApduCommands::GetFirmwareVersion(uint8_t version[2]) {
  if (!version) return CKR_ARGUMENTS_BAD;
  uint8_t answer[17];
  size_t len = sizeof answer;
  uint16_t sw =
      SendApdu(CApdu(0x80, 0xFC, 0x03, 0x00, 0, nullptr, 17), answer, &len, nullptr, 0, kSmNone, kCommandTimeoutMs);
  // A status word other than 9000, or one of the send path's codes, is returned as the result as
  // it stands.
  if (sw != kSwSuccess) return sw;
  if (len != sizeof answer) return CKR_DEVICE_ERROR;
  // The version is bytes 7 and 8 of the 17-byte answer.
  version[0] = answer[7];
  version[1] = answer[8];
  return CKR_OK;
}

CK_RV CApduCommands::GetPinRetryByte(uint8_t kid, uint8_t& retryByte) {
  uint8_t b = 0;
  // P2 selects whose retry byte is read, and the answer must be exactly one byte.
  if (Simple(CApdu(0x80, 0xFC, 0x04, kid, 0, nullptr, 1), &b, 1) != CKR_OK) return CKR_DEVICE_ERROR;
  retryByte = b;
  return CKR_OK;
}

CK_RV CApduCommands::WriteVendorRecord(const uint8_t id[2], const uint8_t* data, size_t n) {
  if (!id || (!data && n) || n > 0xFF) return CKR_ARGUMENTS_BAD;
  std::vector<uint8_t> body;
  // The record is the 2-byte id, a 1-byte length and the data. For example, n = 255 gives Lc 258,
  // which BuildPlain writes in the three-byte form.
  body.reserve(n + 3);
  body.push_back(id[0]);
  body.push_back(id[1]);
  body.push_back(static_cast<uint8_t>(n));
  if (n) body.insert(body.end(), data, data + n);
  CApdu apdu(0x80, 0x52, 0x4D, 0x6B, static_cast<uint32_t>(body.size()), body.data(), 0);
  return SendApdu(apdu, nullptr, nullptr, nullptr, 0, kSmNone, kCommandTimeoutMs) == kSwSuccess ? CKR_OK
                                                                                                : CKR_DEVICE_ERROR;
}

// ---------------------------------------------------------------------------------------------
// Keys

CK_RV CApduCommands::ReadPublicKey(uint32_t keyFileCount, uint8_t index, uint8_t* exponent, size_t& exponentLen,
                                   uint8_t* modulus, size_t& modulusLen) {
  uint8_t kid = 0;
  // The index must be below both the number of key files and kKeyIndexCount.
  if (index >= keyFileCount || KeyIndexToId(index, kid) != CKR_OK) return CKR_ARGUMENTS_BAD;
  uint8_t answer[kPublicKeyAnswerCapacity];
  size_t len = sizeof answer;
  if (SendApdu(CApdu(0x80, 0xE6, 0x2A, kid, 0, nullptr, 0), answer, &len, nullptr, 0, kSmNone, kCommandTimeoutMs) !=
      kSwSuccess)
    return CKR_DEVICE_ERROR;
  // tag, e, exponent(e), tag, BER length, modulus; both numbers least significant byte first.
  platform::ByteReader r(answer, len);
  uint8_t tag = 0, e = 0, first = 0;
  // The exponent length e must be non-zero and must fit in what is left of the answer.
  if (!r.U8(tag) || !r.U8(e) || e == 0 || r.Remaining() < e) return CKR_DEVICE_ERROR;
  const uint8_t* exp = answer + r.Position();
  r.Skip(e);
  size_t m = 0;
  if (!r.U8(tag) || !r.U8(first)) return CKR_DEVICE_ERROR;
  // This is the BER length. A first byte below 0x81 is the length itself, 81 takes one more byte,
  // 82 takes a big-endian pair, and longer forms are refused.
  if (first < 0x81) {
    m = first;
  } else if (first == 0x81) {
    uint8_t b = 0;
    if (!r.U8(b)) return CKR_DEVICE_ERROR;
    m = b;
  } else if (first == 0x82) {
    uint16_t v = 0;
    if (!r.U16Be(v)) return CKR_DEVICE_ERROR;
    m = v;
  } else {
    return CKR_DEVICE_ERROR;
  }
  if (m == 0 || r.Remaining() < m) return CKR_DEVICE_ERROR;
  const uint8_t* mod = answer + r.Position();
  // A non-null buffer smaller than its number is too short. Both lengths are reported before that
  // check, so a call with null buffers learns the sizes.
  const bool shortExp = exponent && exponentLen < e;
  const bool shortMod = modulus && modulusLen < m;
  exponentLen = e;
  modulusLen = m;
  if (shortExp || shortMod) return CKR_BUFFER_TOO_SMALL;
  // The token sends both numbers least significant byte first, and they are returned big-endian.
  if (exponent) ReverseInto(exponent, exp, e);
  if (modulus) ReverseInto(modulus, mod, m);
  return CKR_OK;
}

CK_RV CApduCommands::ProbeCipher(uint8_t ins) {
  uint8_t answer[kProbeAnswerCapacity];
  size_t len = sizeof answer;
  uint16_t sw =
      SendApdu(CApdu(0x00, ins, 0x00, 0x00, 0, nullptr, 1), answer, &len, nullptr, 0, kSmNone, kCommandTimeoutMs);
  // Only 9000 with a single 0x00 byte counts as supported. A transport failure is a device error,
  // and every other answer is CKR_KEY_FUNCTION_NOT_PERMITTED.
  if (sw == kSwSuccess && len == 1 && answer[0] == 0x00) return CKR_OK;
  if (sw == kSwTransportFailed) return CKR_DEVICE_ERROR;
  return CKR_KEY_FUNCTION_NOT_PERMITTED;
}

CK_RV CApduCommands::VerifyPin(bool encode, uint32_t userType, const uint8_t* pin, size_t length, uint32_t& pinFlags) {
  if (!pin) return CKR_ARGUMENTS_BAD;
  // Any user type other than CKU_USER verifies the SO PIN.
  const bool so = userType != CKU_USER;
  uint8_t encoded[16];
  ScopedWipe wipe(encoded, sizeof encoded);
  SecretApdu apdu;
  if (encode) {
    // When encoded, the command carries the 16-byte digest whatever the PIN's length; when raw, it
    // carries the PIN itself, up to 255 bytes.
    EncodePin(encoded, pin, length);
    apdu.Set(0x00, 0x20, 0x00, so ? kSoPinId : kUserPinId, sizeof encoded, encoded, 0);
  } else {
    if (length > 0xFF) return CKR_ARGUMENTS_BAD;
    apdu.Set(0x00, 0x20, 0x00, so ? kSoPinId : kUserPinId, static_cast<uint32_t>(length), pin, 0);
  }
  uint16_t sw = SendApdu(apdu, nullptr, nullptr, nullptr, 0, kSmNone, kCommandTimeoutMs);
  // MapPinStatus also updates the caller's PIN flags. A transport or build failure gives
  // CKR_DEVICE_ERROR and leaves them unchanged.
  return MapPinStatus(sw, so, pinFlags);
}

CK_RV CApduCommands::ChangePin(uint32_t userType, const uint8_t* oldPin, size_t oldLength, const uint8_t* newPin,
                               size_t newLength, uint32_t& pinFlags) {
  if (!oldPin || !newPin) return CKR_ARGUMENTS_BAD;
  const bool so = userType != CKU_USER;
  uint8_t both[32];
  ScopedWipe wipe(both, sizeof both);
  // Always encoded: the data is the old PIN's digest followed by the new one's, 32 bytes in all.
  EncodePin(both, oldPin, oldLength);
  EncodePin(both + 16, newPin, newLength);
  SecretApdu apdu(0x00, 0x24, 0x00, so ? kSoPinId : kUserPinId, sizeof both, both, 0);
  uint16_t sw = SendApdu(apdu, nullptr, nullptr, nullptr, 0, kSmNone, kCommandTimeoutMs);
  return MapPinStatus(sw, so, pinFlags);
}

CK_RV CApduCommands::ManageSecurityEnvironment(uint8_t p1, const uint8_t* data, size_t n) {
  // P2 is B8 and P1 chooses what is set. A null data pointer with n > 0 leaves the command without
  // data; BuildApdu refuses it, and the result is CKR_DEVICE_ERROR.
  CApdu apdu(0x00, 0x22, p1, 0xB8, static_cast<uint32_t>(n), data, 0);
  return SendApdu(apdu, nullptr, nullptr, nullptr, 0, kSmNone, kCommandTimeoutMs) == kSwSuccess ? CKR_OK
                                                                                                : CKR_DEVICE_ERROR;
}

CK_RV CApduCommands::GenerateKeyPair(uint8_t index, uint32_t bits, uint8_t* out, size_t* outLen) {
  uint8_t kid = 0;
  if (KeyIndexToId(index, kid) != CKR_OK || bits > 0xFFFF || (out && !outLen)) return CKR_ARGUMENTS_BAD;
  // Selects key file kid as the target before generating.
  const uint8_t target[4] = {0x83, 0x02, kid, 0x2A};
  if (ManageSecurityEnvironment(0x01, target, sizeof target) != CKR_OK) return CKR_DEVICE_ERROR;
  // The key size goes big-endian in bits: 2048 is sent as 08 00.
  const uint8_t size[2] = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
  uint8_t answer[kKeyAnswerCapacity];
  size_t len = sizeof answer;
  // Sent with the longer key-generation timeout.
  if (SendApdu(CApdu(0x00, 0x46, 0x00, 0x00, 2, size, 0), answer, &len, nullptr, 0, kSmNone, kKeyGenerationTimeoutMs) !=
      kSwSuccess)
    return CKR_DEVICE_ERROR;
  // With a null out, only the answer's length is reported; a short out gets the length and
  // CKR_BUFFER_TOO_SMALL.
  if (outLen) {
    const size_t capacity = *outLen;
    *outLen = len;
    if (out) {
      if (capacity < len) return CKR_BUFFER_TOO_SMALL;
      if (len) std::memcpy(out, answer, len);
    }
  }
  return CKR_OK;
}

CK_RV CApduCommands::RsaPrivateOperation(uint32_t keyFileCount, uint8_t index, const uint8_t* in, size_t n,
                                         uint8_t* out, size_t* outLen) {
  uint8_t kid = 0;
  if (index >= keyFileCount || KeyIndexToId(index, kid) != CKR_OK) return CKR_ARGUMENTS_BAD;
  if (!in || n == 0 || !outLen || n > kMaxCommandLength) return CKR_ARGUMENTS_BAD;
  SecretApdu pso;
  // Below 256 bytes, the MSE carries only the key reference and the whole input goes in the PSO.
  if (n < 256) {
    const uint8_t mse[7] = {0x80, 0x01, 0x80, 0x83, 0x02, kid, 0x22};
    if (ManageSecurityEnvironment(0x41, mse, sizeof mse) != CKR_OK) return CKR_DEVICE_ERROR;
    pso.Set(0x00, 0x2A, 0x86, 0x80, static_cast<uint32_t>(n), in, 0);
  } else {
    // From 256 bytes, the first 64 input bytes ride in the MSE after tag 89 and length 64, and the
    // PSO carries the rest with Le 256. For example, n = 256 gives a PSO with Lc 192.
    uint8_t mse[9 + kLongInputSplit] = {0x80, 0x01, 0x80, 0x83, 0x02, kid, 0x22, 0x89, kLongInputSplit};
    ScopedWipe wipe(mse, sizeof mse);
    std::memcpy(mse + 9, in, kLongInputSplit);
    if (ManageSecurityEnvironment(0x41, mse, sizeof mse) != CKR_OK) return CKR_DEVICE_ERROR;
    pso.Set(0x00, 0x2A, 0x86, 0x80, static_cast<uint32_t>(n - kLongInputSplit), in + kLongInputSplit, 256);
  }
  uint8_t answer[kKeyAnswerCapacity];
  ScopedWipe wipe(answer, sizeof answer);
  size_t len = sizeof answer;
  if (SendApdu(pso, answer, &len, nullptr, 0, kSmNone, kCommandTimeoutMs) != kSwSuccess) return CKR_DEVICE_ERROR;
  // A null out reports the length only; the answer buffer is zeroed either way.
  const size_t capacity = *outLen;
  *outLen = len;
  if (out) {
    if (capacity < len) return CKR_BUFFER_TOO_SMALL;
    if (len) std::memcpy(out, answer, len);
  }
  return CKR_OK;
}

CK_RV CApduCommands::WriteKeyBlock(uint8_t kid, uint8_t p1, const uint8_t* data, size_t n) {
  if ((!data && n) || n > 0xFF) return CKR_ARGUMENTS_BAD;
  SecretApdu apdu(0x84, 0xF4, p1, kid, static_cast<uint32_t>(n), data, 0);
  // Every key block goes with CLA 84 under the application key, enciphered and with a MAC (mode
  // 2). A block above that mode's Lc limit is refused at build and returns CKR_DEVICE_ERROR.
  return SendApdu(apdu, nullptr, nullptr, kApplicationKey, sizeof kApplicationKey, kSmEncryptMac, kCommandTimeoutMs) ==
                 kSwSuccess
             ? CKR_OK
             : CKR_DEVICE_ERROR;
}

CK_RV CApduCommands::WriteRsaPublicLarge(uint8_t kid, const uint8_t* modulus, const uint8_t* exponent,
                                         size_t exponentLen) {
  uint8_t reversed[256];
  // Reads exactly 256 bytes of the modulus, a length the caller has already checked.
  ReverseInto(reversed, modulus, sizeof reversed);
  // The first 64 reversed bytes ride in the MSE that selects the key file.
  uint8_t first[6 + kLongInputSplit] = {0x83, 0x02, kid, 0x2A, 0x89, kLongInputSplit};
  std::memcpy(first + 6, reversed, kLongInputSplit);
  if (ManageSecurityEnvironment(0x01, first, sizeof first) != CKR_OK) return CKR_DEVICE_ERROR;
  // P1 0B takes the remaining 192 bytes of the modulus.
  CApdu rest(0x00, 0x46, 0x0B, 0x00, sizeof reversed - kLongInputSplit, reversed + kLongInputSplit, 0);
  if (SendApdu(rest, nullptr, nullptr, nullptr, 0, kSmNone, kCommandTimeoutMs) != kSwSuccess) return CKR_DEVICE_ERROR;
  const uint8_t target[4] = {0x83, 0x02, kid, 0x2A};
  // The target is selected again before the reversed exponent is sent with P1 0D.
  if (ManageSecurityEnvironment(0x01, target, sizeof target) != CKR_OK) return CKR_DEVICE_ERROR;
  std::vector<uint8_t> exp(exponentLen);
  ReverseInto(exp.data(), exponent, exponentLen);
  CApdu e(0x00, 0x46, 0x0D, 0x00, static_cast<uint32_t>(exponentLen), exp.data(), 0);
  return SendApdu(e, nullptr, nullptr, nullptr, 0, kSmNone, kCommandTimeoutMs) == kSwSuccess ? CKR_OK
                                                                                             : CKR_DEVICE_ERROR;
}

CK_RV CApduCommands::ImportRsaPublicKey(uint8_t index, const uint8_t* modulus, size_t modulusLen,
                                        const uint8_t* exponent, size_t exponentLen) {
  uint8_t kid = 0;
  // The exponent length travels in one byte, so at most 255 is accepted.
  if (KeyIndexToId(index, kid) != CKR_OK || !modulus || !exponent || exponentLen == 0 || exponentLen > 0xFF)
    return CKR_ARGUMENTS_BAD;
  // Moduli of 64 to 128 bytes go in one key block. Above 128, only 256 bytes is accepted, through
  // WriteRsaPublicLarge.
  if (modulusLen < 64 || modulusLen > 256) return CKR_KEY_SIZE_RANGE;
  if (modulusLen > 128) {
    if (modulusLen != 256) return CKR_ARGUMENTS_BAD;
    // A 256-byte modulus needs an exponent of at least 3 bytes, or a single byte of 3 or 7.
    if (!(exponentLen >= 3 || (exponentLen == 1 && (exponent[0] == 3 || exponent[0] == 7)))) return CKR_ARGUMENTS_BAD;
    return WriteRsaPublicLarge(kid, modulus, exponent, exponentLen);
  }
  std::vector<uint8_t> block;
  block.reserve(8 + exponentLen + modulusLen);
  // The block is 00 00 45 and the exponent length, then the exponent reversed, then 4E 82 00 and
  // the modulus length, then the modulus reversed. A 128-byte modulus with a 3-byte exponent gives
  // 4 + 3 + 4 + 128 = 139 bytes.
  block.insert(block.end(), {0x00, 0x00, 0x45, static_cast<uint8_t>(exponentLen)});
  block.insert(block.end(), exponent, exponent + exponentLen);
  std::reverse(block.end() - static_cast<ptrdiff_t>(exponentLen), block.end());
  block.insert(block.end(), {0x4E, 0x82, 0x00, static_cast<uint8_t>(modulusLen)});
  block.insert(block.end(), modulus, modulus + modulusLen);
  std::reverse(block.end() - static_cast<ptrdiff_t>(modulusLen), block.end());
  return WriteKeyBlock(kid, 0x2A, block.data(), block.size());
}

CK_RV CApduCommands::WriteRsaKey(uint8_t index, uint32_t bits, const RsaPrivateKeyComponents& key, bool writePublic) {
  if (bits < 512 || bits > 2048) return CKR_KEY_SIZE_RANGE;
  uint8_t kid = 0;
  if (KeyIndexToId(index, kid) != CKR_OK) return CKR_ARGUMENTS_BAD;
  // Sizes below 1032 bits take a single private-exponent block. Of the rest, only 2048 to 2055 are
  // accepted, through the five CRT parts.
  if ((bits & ~7u) < 1032) {
    // k is the private exponent's width in bytes; 1024 bits give 128.
    const size_t k = bits / 8;
    const KeyComponent& e = key.publicExponent;
    if (!e.data || e.length == 0 || e.length > 0xFF) return CKR_ARGUMENTS_BAD;
    std::vector<uint8_t> block(4 + e.length + 4 + k);
    ScopedWipe wipe(block.data(), block.size());
    size_t pos = 0;
    block[pos++] = 0x00;
    block[pos++] = 0x00;
    block[pos++] = 0x45;
    block[pos++] = static_cast<uint8_t>(e.length);
    std::memcpy(block.data() + pos, e.data, e.length);  // the exponent goes as given
    pos += e.length;
    block[pos++] = 0x44;
    block[pos++] = 0x82;
    block[pos++] = 0x00;
    block[pos++] = static_cast<uint8_t>(k);
    // The private exponent is zero-padded to k bytes, least significant byte first, and a wider
    // one is refused.
    if (!PutLsbFirst(block.data() + pos, k, key.privateExponent)) return CKR_ARGUMENTS_BAD;
    CK_RV rv = WriteKeyBlock(kid, 0x22, block.data(), block.size());
    if (rv != CKR_OK) return rv;
  } else {
    if (bits < 2048 || bits > 2055) return CKR_ARGUMENTS_BAD;
    const KeyComponent* parts[5] = {&key.prime1, &key.prime2, &key.exponent1, &key.exponent2, &key.coefficient};
    uint8_t components[5][kCrtComponentLength];
    ScopedWipe wipe(components, sizeof components);
    // Every part must be present and fit in 128 bytes before anything is sent.
    for (size_t i = 0; i < 5; ++i)
      if (!parts[i]->data || !PutLsbFirst(components[i], kCrtComponentLength, *parts[i])) return CKR_ARGUMENTS_BAD;
    // Tag 84 names the private key of kid, where the public imports use 83.
    const uint8_t target[4] = {0x84, 0x02, kid, 0x22};
    for (size_t i = 0; i < 5; ++i) {
      // The target is set again before each part. The parts go with P1 1 to 5 in the order prime1,
      // prime2, exponent1, exponent2, coefficient.
      if (ManageSecurityEnvironment(0x01, target, sizeof target) != CKR_OK) return CKR_DEVICE_ERROR;
      SecretApdu put(0x00, 0x46, i + 1, 0x00, kCrtComponentLength, components[i], 0);
      if (SendApdu(put, nullptr, nullptr, nullptr, 0, kSmNone, kCommandTimeoutMs) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    }
  }
  // The public half is written only after the private one has succeeded.
  if (!writePublic) return CKR_OK;
  return ImportRsaPublicKey(index, key.modulus.data, key.modulus.length, key.publicExponent.data,
                            key.publicExponent.length);
}

CK_RV CApduCommands::ResetUserPin(const uint8_t* pin, size_t length) {
  if (!pin) return CKR_ARGUMENTS_BAD;
  uint8_t retry = 0;
  // The first byte of the new record is derived from the current retry byte, so a failed read
  // stops the reset.
  if (GetPinRetryByte(kUserPinId, retry) != CKR_OK) return CKR_DEVICE_ERROR;
  uint8_t block[18];
  ScopedWipe wipe(block, sizeof block);
  // The high nibble is copied into both nibbles: a retry byte of 0x5A gives 0x55.
  block[0] = static_cast<uint8_t>((retry >> 4) * 0x11);
  block[1] = 0x00;
  // A zero byte and the new PIN's 16-byte digest follow, 18 bytes in all.
  EncodePin(block + 2, pin, length);
  return WriteKeyBlock(kUserPinId, 0x0B, block, sizeof block);
}

CK_RV CApduCommands::WriteSecretKey(uint8_t kid, const uint8_t* key, size_t n) {
  uint8_t p1 = 0;
  size_t expected = 0;
  // Id 0A takes a 16-byte key with P1 30 and id 0B a 32-byte key with P1 32. Any other id below
  // 0x11 is CKR_MECHANISM_INVALID, and any from 0x11 up is CKR_ARGUMENTS_BAD.
  if (kid == 0x0A) {
    p1 = 0x30;
    expected = 16;
  } else if (kid == 0x0B) {
    p1 = 0x32;
    expected = 32;
  } else {
    return kid >= 0x11 ? CKR_ARGUMENTS_BAD : CKR_MECHANISM_INVALID;
  }
  if (n != expected) return CKR_KEY_SIZE_RANGE;
  if (!key) return CKR_ARGUMENTS_BAD;
  uint8_t block[2 + 32] = {};
  ScopedWipe wipe(block, sizeof block);
  // Two zero bytes precede the key, so the block is 18 or 34 bytes.
  std::memcpy(block + 2, key, n);
  return WriteKeyBlock(kid, p1, block, 2 + n);
}

// ---------------------------------------------------------------------------------------------
// Format code and erase (MAC under the blank-token key)

CK_RV CApduCommands::WriteFormatCode(const uint8_t code[4]) {
  if (!code) return CKR_ARGUMENTS_BAD;
  // Sent under the blank-token key with a MAC (mode 1); the Le of 4 is not serialised in that
  // mode.
  uint16_t sw = SendApdu(CApdu(0x84, 0xEC, 0x02, 0x00, 4, code, 4), nullptr, nullptr, kBlankTokenKey,
                         sizeof kBlankTokenKey, kSmMac, kCommandTimeoutMs);
  if (sw == kSwSuccess) return CKR_OK;
  return sw == kSwBuildFailed ? CKR_ARGUMENTS_BAD : CKR_DEVICE_ERROR;
}

CK_RV CApduCommands::EraseCard(bool rewrite) {
  static constexpr uint8_t kMf[2] = {0x3F, 0x00};
  SelectFileById(0x3F00);  // only positions the card; an erase follows whatever it answers
  uint16_t sw = SendApdu(CApdu(0x84, 0xEE, 0x00, 0x00, 2, kMf, 2), nullptr, nullptr, kBlankTokenKey,
                         sizeof kBlankTokenKey, kSmMac, kCommandTimeoutMs);
  // A transport failure returns at once, without the rewrite.
  if (sw == kSwBuildFailed) return CKR_ARGUMENTS_BAD;
  if (sw == kSwTransportFailed) return CKR_DEVICE_ERROR;
  CK_RV rv = sw == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
  // Any other status still rewrites the unset format code. The erase's error, when there is one,
  // wins over the write's.
  if (rewrite) {
    CK_RV written = WriteFormatCode(kUnsetFormatCode);
    if (rv == CKR_OK) rv = written;
  }
  return rv;
}

CK_RV CApduCommands::SelectAndErase() {
  static constexpr uint8_t kMf[2] = {0x3F, 0x00};
  SelectFileById(0x3F00);
  uint16_t sw = SendApdu(CApdu(0x84, 0xEE, 0x00, 0x00, 2, kMf, 2), nullptr, nullptr, kBlankTokenKey,
                         sizeof kBlankTokenKey, kSmMac, kCommandTimeoutMs);
  // Every failure, build and transport included, is CKR_GENERAL_ERROR.
  return sw == kSwSuccess ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CApduCommands::TransmitApdu(const uint8_t* cmd, size_t n, uint8_t* out, size_t* outLen, uint8_t mode,
                                  const uint8_t* key, uint8_t keyLen) {
  if (!cmd || n < 4 || mode > kSmEncryptMac) return CKR_ARGUMENTS_BAD;
  // Only presence is checked here; a key length other than 8 or 16 is refused at build and answers
  // CKR_ARGUMENTS_BAD.
  if (mode != kSmNone && (!key || keyLen == 0)) return CKR_ARGUMENTS_BAD;
  SecretApdu apdu;
  // The caller's bytes are parsed and serialised again by BuildApdu. Under secure messaging the
  // token therefore receives a MAC over a fresh challenge and, in mode 2, enciphered data.
  if (!ParseCommandApdu(cmd, n, apdu)) return CKR_ARGUMENTS_BAD;
  uint16_t sw = SendApdu(apdu, out, outLen, key, keyLen, mode, kCommandTimeoutMs);
  if (sw == kSwSuccess) return CKR_OK;
  return sw == kSwBuildFailed ? CKR_ARGUMENTS_BAD : CKR_DEVICE_ERROR;
}

// ---------------------------------------------------------------------------------------------
// Token ciphers

CK_RV CApduCommands::CipherChunks(uint8_t cla, uint8_t ins, uint8_t p1, size_t k, const uint8_t* prefix,
                                  const uint8_t* data, uint8_t* out, size_t length, bool chain, bool encrypt,
                                  const uint8_t* iv) {
  // The largest chunk fills one 4080-byte span less the key prefix: 4064 data bytes with a 16-byte
  // prefix, 4048 with a 32-byte one, both whole blocks. P2 carries the chunk's block count, at
  // most 254.
  const size_t chunkMax = kCipherCommandSpan / kCipherBlock * kCipherBlock - k;
  std::vector<uint8_t> body(k + chunkMax);
  std::vector<uint8_t> answer(kCipherAnswerCapacity);
  ScopedWipe wipeBody(body.data(), body.size());
  ScopedWipe wipeAnswer(answer.data(), answer.size());
  // Chaining value for the first block of the next chunk: the IV first (zeros: none), then the
  // last cipher block of the previous chunk (its output when encrypting, its input when decrypting).
  uint8_t previous[kCipherBlock] = {};
  if (iv) std::memcpy(previous, iv, kCipherBlock);
  bool havePrevious = iv != nullptr;
  std::memcpy(body.data(), prefix, k);
  for (size_t done = 0; done < length;) {
    const size_t chunk = std::min(chunkMax, length - done);
    const bool last = done + chunk == length;
    std::memcpy(body.data() + k, data + done, chunk);
    // Only the first block of each chunk is combined with the carried value; the blocks after it
    // are left to the command.
    if (chain && encrypt && havePrevious)
      for (size_t i = 0; i < kCipherBlock; ++i) body[k + i] ^= previous[i];
    uint8_t nextPrevious[kCipherBlock];
    // Taken before out is written, so it survives when out and the input share memory.
    if (chain && !encrypt) std::memcpy(nextPrevious, data + done + chunk - kCipherBlock, kCipherBlock);
    SecretApdu apdu(cla, ins, p1, chunk / kCipherBlock, static_cast<uint32_t>(k + chunk), body.data(), 0);
    size_t len = answer.size();
    uint16_t sw = SendApdu(apdu, answer.data(), &len, nullptr, 0, kSmNone, kCommandTimeoutMs);
    // The answer must be exactly as long as the chunk that was sent.
    if (sw != kSwSuccess || len != chunk) return ChunkFailure(last, sw);
    if (chain && !encrypt && havePrevious)
      for (size_t i = 0; i < kCipherBlock; ++i) answer[i] ^= previous[i];
    if (chain) {
      std::memcpy(previous, encrypt ? answer.data() + chunk - kCipherBlock : nextPrevious, kCipherBlock);
      havePrevious = true;
    }
    // With a null out the results are discarded, but the chaining still runs.
    if (out) std::memcpy(out + done, answer.data(), chunk);
    done += chunk;
  }
  return CKR_OK;
}

CK_RV CApduCommands::SymmetricCipher(uint8_t kid, CK_MECHANISM_TYPE mechanism, const uint8_t* in, uint8_t* out,
                                     size_t inLen, bool encrypt) {
  CipherShape shape;
  if (!ShapeOf(mechanism, shape)) return CKR_MECHANISM_INVALID;
  // The input starts with the prefix's key bytes, and the rest must be whole blocks. An input of
  // the prefix alone sends nothing and succeeds.
  if (!in || inLen == 0 || inLen < shape.prefix || (inLen - shape.prefix) % kCipherBlock != 0) return CKR_ARGUMENTS_BAD;
  // No IV is given, so the first chunk is sent as it is; out receives inLen - prefix bytes.
  return CipherChunks(shape.cla, shape.ins, CipherP1(kid, encrypt), shape.prefix, in, in + shape.prefix, out,
                      inLen - shape.prefix, shape.cbc, encrypt, nullptr);
}

CK_RV CApduCommands::CipherWithKeyIv(CK_MECHANISM_TYPE mechanism, const uint8_t* key, size_t keyLen, const uint8_t* iv,
                                     size_t ivLen, const uint8_t* in, uint8_t* out, size_t length, bool encrypt) {
  CipherShape shape;
  if (!ShapeOf(mechanism, shape)) return CKR_MECHANISM_INVALID;
  // The key is passed apart from the data and must be exactly the prefix's size; a length of 0
  // sends nothing.
  if (!key || keyLen != shape.prefix || (!in && length) || length % kCipherBlock != 0) return CKR_ARGUMENTS_BAD;
  if (shape.cbc && (!iv || ivLen != kCipherBlock)) return CKR_ARGUMENTS_BAD;
  // Key id 0xFF goes in P1, and the IV is used only in CBC; an ECB call ignores it.
  return CipherChunks(shape.cla, shape.ins, CipherP1(0xFF, encrypt), shape.prefix, key, in, out, length, shape.cbc,
                      encrypt, shape.cbc ? iv : nullptr);
}

}  // namespace r7k
