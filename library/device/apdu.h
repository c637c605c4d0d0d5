#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/pkcs11_types.h"

namespace r7k {

// Results of the send path: a real SW1 SW2 as the token answered, or one of these.
inline constexpr uint16_t kSwSuccess = 0x9000;
inline constexpr uint16_t kSwAnswerTooLong = 0xFFFD;    // the caller's answer buffer is too small
inline constexpr uint16_t kSwBuildFailed = 0xFFFE;      // the command could not be built
inline constexpr uint16_t kSwTransportFailed = 0xFFFF;  // transport failure, short answer, failed challenge

inline constexpr size_t kMaxCommandLength = 4102;  // a serialised command
inline constexpr size_t kMaxAnswerLength = 4102;   // an answer including SW1 SW2

// Secure-messaging modes.
inline constexpr uint8_t kSmNone = 0;
inline constexpr uint8_t kSmMac = 1;         // MAC over header, Lc and data
inline constexpr uint8_t kSmEncryptMac = 2;  // Lc byte and data enciphered, then MAC

// Largest Lc under secure messaging: the padded MAC input (header, Lc, data or cipher text) stays
// within 248 bytes, the padded plain text of mode 2 within the cipher's work area.
inline constexpr uint32_t kMaxSmMacLc = 243;
inline constexpr uint32_t kMaxSmEncryptLc3Des = 238;
inline constexpr uint32_t kMaxSmEncryptLcDes = 126;

// One command APDU. Only the low byte of CLA, INS, P1 and P2 is sent.
class CApdu {
 public:
  CApdu() = default;
  CApdu(uint32_t cla, uint32_t ins, uint32_t p1, uint32_t p2, uint32_t lc, const uint8_t* data, uint32_t le) {
    Set(cla, ins, p1, p2, lc, data, le);
  }
  // Copies Lc bytes of data (none when Lc is 0 or data is null; a command whose Lc then does not
  // match its data is refused when it is built).
  void Set(uint32_t cla, uint32_t ins, uint32_t p1, uint32_t p2, uint32_t lc, const uint8_t* data, uint32_t le);
  // Replaces the data; Lc follows it.
  void SetData(const uint8_t* p, size_t n);
  // Overwrites the data with zeros (for commands that carried secrets).
  void Wipe();

  uint32_t m_cla = 0;
  uint32_t m_ins = 0;
  uint32_t m_p1 = 0;
  uint32_t m_p2 = 0;
  uint32_t m_lc = 0;
  uint32_t m_le = 0;
  std::vector<uint8_t> m_data;
};

// Serialises `apdu` into `buf`. `len` holds the capacity on entry (all of it is zeroed) and the
// command length on return. 0, or CKR_ARGUMENTS_BAD 7 for a mode other than 0..2, a mode 1/2 key
// that is missing or not 8 or 16 bytes, an Lc that does not match the data or exceeds the limits of
// the mode, a length that does not fit the capacity, or a missing challenge under secure messaging.
CK_RV BuildApdu(const CApdu& apdu, uint8_t* buf, size_t& len, const uint8_t* key, uint8_t keyLen,
                const uint8_t* challenge, uint8_t mode);

// Parses a caller-built command (the auxiliary TransmitApdu): header only (4 bytes), header and a
// zero fifth byte, or header, Lc (one byte or 00 hi lo), data and 0..3 bytes of Le (big-endian).
// False for anything else.
bool ParseCommandApdu(const uint8_t* cmd, size_t length, CApdu& apdu);

// PIN state flags of the token (the PKCS#11 token flag bits).
inline constexpr uint32_t kUserPinFlagsMask = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
inline constexpr uint32_t kSoPinFlagsMask = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;

// Maps the status word of a PIN command (VERIFY, CHANGE) to its result and updates the flags of the
// user (`so` false) or SO PIN record. Other bits of `flags` are left alone.
CK_RV MapPinStatus(uint16_t sw, bool so, uint32_t& flags);

// The exchange below the command layer: one command out, one answer (data, SW1 SW2) back, with
// answer-pending status words already resolved. `answerLen` holds the capacity on entry and the
// answer length on return. 0 on success; any other value is a transport failure.
class IApduTransport {
 public:
  virtual ~IApduTransport() = default;
  virtual CK_RV Transceive(const uint8_t* cmd, size_t cmdLen, uint8_t* answer, size_t& answerLen,
                           uint32_t timeoutMs) = 0;
};

}  // namespace r7k
