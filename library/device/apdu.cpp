/*
 * Serialises and parses command APDUs and maps the status words of PIN commands. BuildApdu checks
 * the command and the secure-messaging arguments and writes the four header bytes. It then hands
 * the rest to BuildPlain (mode 0), BuildMac (mode 1) or BuildEncryptMac (mode 2); the two secure
 * modes end with a 4-byte MAC from AppendMac. CApdu keeps its data in a vector that Set and
 * SetData zero before replacing.
 */
#include "device/apdu.h"

#include <mbedtls/platform_util.h>

#include <cstring>

#include "runtime/des.h"

namespace r7k {

void CApdu::Set(uint32_t cla, uint32_t ins, uint32_t p1, uint32_t p2, uint32_t lc, const uint8_t* data, uint32_t le) {
  // The old data is zeroed before it is replaced, so a secret is not left behind in released
  // memory.
  Wipe();
  m_cla = cla;
  m_ins = ins;
  m_p1 = p1;
  m_p2 = p2;
  m_lc = lc;
  m_le = le;
  m_data.clear();
  if (lc && data) m_data.assign(data, data + lc);
}

void CApdu::SetData(const uint8_t* p, size_t n) {
  Wipe();
  m_data.clear();
  if (p && n) m_data.assign(p, p + n);
  m_lc = static_cast<uint32_t>(m_data.size());
}

void CApdu::Wipe() {
  // Zeroes in place but keeps the size, so m_lc still matches the data afterwards.
  if (!m_data.empty()) mbedtls_platform_zeroize(m_data.data(), m_data.size());
}

namespace {

// Appends the MAC over the first `length` bytes of `buf` and returns the new length.
bool AppendMac(uint8_t* buf, size_t& length, const uint8_t* key, uint8_t keyLen, const uint8_t* challenge) {
  // An 8-byte key selects DesMac and a 16-byte key RetailMac. Either writes 4 bytes at buf +
  // length, which the caller's capacity check has already counted.
  bool ok = keyLen == 8 ? DesMac(key, challenge, buf, length, buf + length)
                        : RetailMac(key, challenge, buf, length, buf + length);
  if (!ok) return false;
  length += 4;
  return true;
}

CK_RV BuildPlain(const CApdu& apdu, uint8_t* buf, size_t& len) {
  if (apdu.m_lc > 0xFFFF || apdu.m_le > 0xFFFF) return CKR_ARGUMENTS_BAD;
  // Example: Lc 10 with Le 20 needs 4 + 1 + 10 + 1 = 16 bytes, and Lc 300 without Le needs 4 + 3 +
  // 300 = 307.
  size_t need =
      4 + (apdu.m_lc ? (apdu.m_lc < 256 ? 1 : 3) + apdu.m_lc : 0) + (apdu.m_le ? (apdu.m_le < 256 ? 1 : 3) : 0);
  // A header alone is sent as five bytes; BuildApdu zeroed the buffer, so the fifth byte is 0.
  if (!apdu.m_lc && !apdu.m_le) need = 5;
  if (need > len) return CKR_ARGUMENTS_BAD;
  size_t pos = 4;
  if (apdu.m_lc) {
    if (apdu.m_lc >= 256) {
      buf[pos++] = 0x00;
      buf[pos++] = static_cast<uint8_t>(apdu.m_lc >> 8);
    }
    buf[pos++] = static_cast<uint8_t>(apdu.m_lc);
    std::memcpy(buf + pos, apdu.m_data.data(), apdu.m_lc);
    pos += apdu.m_lc;
  }
  if (apdu.m_le) {
    if (apdu.m_le >= 256) {
      buf[pos++] = 0x00;
      buf[pos++] = static_cast<uint8_t>(apdu.m_le >> 8);
    }
    buf[pos++] = static_cast<uint8_t>(apdu.m_le);
  }
  len = need;  // neither Lc nor Le: header and a zero byte
  return CKR_OK;
}

CK_RV BuildMac(const CApdu& apdu, uint8_t* buf, size_t& len, const uint8_t* key, uint8_t keyLen,
               const uint8_t* challenge) {
  if (apdu.m_lc > kMaxSmMacLc) return CKR_ARGUMENTS_BAD;
  size_t total = 5 + apdu.m_lc + 4;
  if (total > len) return CKR_ARGUMENTS_BAD;
  // The Lc byte counts the MAC and is written before AppendMac runs over bytes 0 to 4 + Lc, so the
  // MAC covers the final Lc. Le is not serialised in this mode.
  buf[4] = static_cast<uint8_t>(apdu.m_lc + 4);
  if (apdu.m_lc) std::memcpy(buf + 5, apdu.m_data.data(), apdu.m_lc);
  size_t n = 5 + apdu.m_lc;
  if (!AppendMac(buf, n, key, keyLen, challenge)) return CKR_ARGUMENTS_BAD;
  len = n;
  return CKR_OK;
}

CK_RV BuildEncryptMac(const CApdu& apdu, uint8_t* buf, size_t& len, const uint8_t* key, uint8_t keyLen,
                      const uint8_t* challenge) {
  uint32_t lc = apdu.m_lc;
  if (lc > (keyLen == 8 ? kMaxSmEncryptLcDes : kMaxSmEncryptLc3Des)) return CKR_ARGUMENTS_BAD;
  // This is the length of the Lc byte and the data after ISO 9797-1 padding method 2, which always
  // adds at least one byte. For example, Lc 7 gives 8 plain bytes and 16 cipher bytes, and Lc 10
  // gives 11 and 16.
  size_t cipherLength = lc + 9 - ((lc + 1) % 8);
  size_t total = 5 + cipherLength + 4;
  if (total > len) return CKR_ARGUMENTS_BAD;
  // Plain text: the Lc byte and the data, always padded.
  uint8_t plain[kMaxTripleDesEcbInput + 8];
  size_t plainLength = 0;
  plain[plainLength++] = static_cast<uint8_t>(lc);
  if (lc) std::memcpy(plain + 1, apdu.m_data.data(), lc);
  plainLength += lc;
  PadIso9797M2(plain, plainLength);
  size_t done = keyLen == 8 ? DesEncryptEcb(buf + 5, plain, plainLength, key)
                            : TripleDesEncryptEcb(buf + 5, plain, plainLength, key);
  mbedtls_platform_zeroize(plain, sizeof plain);
  // A cipher result of any length other than the one checked against the capacity is refused.
  if (done != cipherLength) return CKR_ARGUMENTS_BAD;
  buf[4] = static_cast<uint8_t>(cipherLength + 4);
  size_t n = 5 + cipherLength;
  if (!AppendMac(buf, n, key, keyLen, challenge)) return CKR_ARGUMENTS_BAD;
  len = n;
  return CKR_OK;
}

}  // namespace

CK_RV BuildApdu(const CApdu& apdu, uint8_t* buf, size_t& len, const uint8_t* key, uint8_t keyLen,
                const uint8_t* challenge, uint8_t mode) {
  if (!buf) return CKR_ARGUMENTS_BAD;
  // The whole capacity is cleared before any check, so a refused command leaves zeros.
  std::memset(buf, 0, len);
  if (mode > kSmEncryptMac) return CKR_ARGUMENTS_BAD;
  if (mode != kSmNone && (!key || (keyLen != 8 && keyLen != 16) || !challenge)) return CKR_ARGUMENTS_BAD;
  if (apdu.m_data.size() != apdu.m_lc) return CKR_ARGUMENTS_BAD;
  if (len < 5) return CKR_ARGUMENTS_BAD;
  buf[0] = static_cast<uint8_t>(apdu.m_cla);
  buf[1] = static_cast<uint8_t>(apdu.m_ins);
  buf[2] = static_cast<uint8_t>(apdu.m_p1);
  buf[3] = static_cast<uint8_t>(apdu.m_p2);
  CK_RV rv = mode == kSmNone  ? BuildPlain(apdu, buf, len)
             : mode == kSmMac ? BuildMac(apdu, buf, len, key, keyLen, challenge)
                              : BuildEncryptMac(apdu, buf, len, key, keyLen, challenge);
  // len still holds the capacity on every failure path, so all of the buffer is zeroed again.
  if (rv != CKR_OK) mbedtls_platform_zeroize(buf, len);
  return rv;
}

bool ParseCommandApdu(const uint8_t* cmd, size_t length, CApdu& apdu) {
  if (!cmd || length < 4) return false;
  size_t dataStart = 4;
  uint32_t lc = 0;
  if (length == 5) {
    if (cmd[4] != 0x00) return false;
    dataStart = 5;
  } else if (length > 5) {
    lc = cmd[4];
    // A one-byte Lc allows at most 5 + Lc + 3 bytes, so a command longer than Lc + 10 is read as
    // extended.
    if (lc + 10 < length) {
      // Extended Lc: 00 hi lo.
      lc = (static_cast<uint32_t>(cmd[4]) << 8) | cmd[5];
      if (length <= lc + 10) return false;
      lc = (lc << 8) | cmd[6];
      dataStart = 7;
    } else {
      dataStart = 5;
    }
  }
  size_t dataEnd = dataStart + lc;
  if (length < dataEnd) return false;
  size_t tail = length - dataEnd;
  // More than three bytes after the data cannot be an Le.
  if (tail > 3) return false;
  uint32_t le = 0;
  for (size_t i = 0; i < tail; ++i) le = (le << 8) | cmd[dataEnd + i];
  apdu.Set(cmd[0], cmd[1], cmd[2], cmd[3], lc, lc ? cmd + dataStart : nullptr, le);
  return true;
}

CK_RV MapPinStatus(uint16_t sw, bool so, uint32_t& flags) {
  const uint32_t countLow = so ? CKF_SO_PIN_COUNT_LOW : CKF_USER_PIN_COUNT_LOW;
  const uint32_t finalTry = so ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY;
  const uint32_t locked = so ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED;
  const uint32_t all = countLow | finalTry | locked;
  // Success clears this PIN's three flags and leaves the other record's flags untouched.
  if (sw == kSwSuccess) {
    flags &= ~all;
    return CKR_OK;
  }
  if (sw == 0x6983) {
    flags = (flags & ~all) | locked;
    return CKR_PIN_LOCKED;
  }
  // 63Cx carries the tries left in x: 63C0 sets locked, 63C1 sets count-low and final-try, and
  // 63C2 and above set count-low only.
  if ((sw & 0xFFF0) == 0x63C0) {
    uint32_t remaining = sw & 0x0F;
    if (remaining == 0) flags = (flags & ~all) | locked;
    else if (remaining == 1) flags = (flags & ~all) | countLow | finalTry;
    else flags = (flags & ~all) | countLow;  // more than one try left: not the final one
    return CKR_PIN_INCORRECT;
  }
  // No answer at all (the token went away, or the command never reached it) says nothing of the PIN.
  if (sw == kSwTransportFailed || sw == kSwBuildFailed) return CKR_DEVICE_ERROR;
  // Any other status word counts as a wrong PIN and leaves the flags unchanged.
  return CKR_PIN_INCORRECT;
}

}  // namespace r7k
