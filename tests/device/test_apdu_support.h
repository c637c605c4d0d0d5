/*
 * Test helpers for the command layer. Hex, ToHex, Cat and Sequence build and print byte strings.
 * ScriptedTransport stands in for the device transport: each Transceive takes the next scripted
 * exchange and checks the command when one is given. Only once the script is used up does it
 * answer GET CHALLENGE with kChallenge, or pass the command to the responder, failing the test
 * otherwise; it records every command and time-out. The DES functions rebuild secure messaging
 * from the library's primitives: RefSecureCommand pads, encrypts and MACs with the challenge as
 * IV, and OpenSecureCommand checks and strips the same.
 */
#pragma once
// Helpers of the command-layer tests: a scripted transport and an independent secure-messaging
// reference built on the cipher library's DES.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <cctype>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "device/apdu.h"

namespace r7k::test {

using Bytes = std::vector<uint8_t>;

// Every non-hex character is skipped, so "0a:1B" gives 0A 1B; an odd last digit is dropped.
inline Bytes Hex(const std::string& s) {
  Bytes out;
  std::string digits;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Uppercase and space-separated, so failed comparisons print readable bytes.
inline std::string ToHex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Values wrap at 256: Sequence(3, 0xFF) is FF 00 01.
inline Bytes Sequence(size_t n, uint8_t start = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

inline const Bytes kChallenge = {1, 2, 3, 4, 5, 6, 7, 8};
inline const Bytes kGetChallenge = {0x00, 0x84, 0x00, 0x00, 0x08};

// A transport playing a script of exchanges; commands beyond the script go to a responder. Every
// command is recorded. GET CHALLENGE is answered with `kChallenge` unless the script says
// otherwise.
class ScriptedTransport : public IApduTransport {
 public:
  struct Exchange {
    Bytes expected;  // empty: any command
    Bytes answer;
    // A non-OK rv is returned without any answer.
    CK_RV rv = CKR_OK;
  };
  void Expect(Bytes command, Bytes answer) { m_script.push_back({std::move(command), std::move(answer)}); }
  void Fail() { m_script.push_back({{}, {}, CKR_DEVICE_ERROR}); }
  // Answers every unscripted command (GET CHALLENGE excepted).
  void Respond(std::function<Bytes(const Bytes&)> responder) { m_responder = std::move(responder); }
  void RespondAlways(Bytes answer) {
    m_responder = [answer](const Bytes&) { return answer; };
  }

  // The expected command is checked with EXPECT, so a mismatch is reported but its scripted answer
  // is still returned; answerLen is only written on success.
  CK_RV Transceive(const uint8_t* cmd, size_t cmdLen, uint8_t* answer, size_t& answerLen, uint32_t timeoutMs) override {
    Bytes command(cmd, cmd + cmdLen);
    m_sent.push_back(command);
    m_timeouts.push_back(timeoutMs);
    Exchange e;
    if (!m_script.empty()) {
      e = m_script.front();
      m_script.pop_front();
      if (!e.expected.empty()) {
        EXPECT_EQ(ToHex(command), ToHex(e.expected));
      }
    } else if (command == kGetChallenge && m_autoChallenge) {
      e.answer = Cat({kChallenge, {0x90, 0x00}});
    } else if (m_responder) {
      e.answer = m_responder(command);
    } else {
      ADD_FAILURE() << "unexpected command " << ToHex(command);
      return CKR_DEVICE_ERROR;
    }
    if (e.rv != CKR_OK) return e.rv;
    if (e.answer.size() > answerLen) {
      ADD_FAILURE() << "answer larger than the capacity";
      return CKR_DEVICE_ERROR;
    }
    // Skipping memcpy for an empty answer lets a null answer buffer through.
    if (!e.answer.empty()) std::memcpy(answer, e.answer.data(), e.answer.size());
    answerLen = e.answer.size();
    return CKR_OK;
  }

  // Commands sent, without the GET CHALLENGE exchanges.
  std::vector<Bytes> Commands() const {
    std::vector<Bytes> out;
    // Scripted GET CHALLENGE exchanges are left out too.
    for (const auto& c : m_sent)
      if (c != kGetChallenge) out.push_back(c);
    return out;
  }
  bool ScriptDone() const { return m_script.empty(); }

  std::vector<Bytes> m_sent;
  std::vector<uint32_t> m_timeouts;
  bool m_autoChallenge = true;

 private:
  std::deque<Exchange> m_script;
  std::function<Bytes(const Bytes&)> m_responder;
};

// --- independent secure-messaging reference ---

inline DES_key_schedule DesSchedule(const uint8_t* key) {
  DES_cblock k;
  std::memcpy(k, key, 8);
  DES_key_schedule ks;
  // The unchecked setter takes the key bits as given, with no parity check.
  DES_set_key_unchecked(&k, &ks);
  return ks;
}

// The 0x80 is always added, so an 8-byte input becomes 16 bytes and an empty one becomes 8.
inline Bytes PadM2(Bytes b) {
  b.push_back(0x80);
  while (b.size() % 8) b.push_back(0);
  return b;
}

inline Bytes RefEcb(const Bytes& key, const Bytes& in, bool encrypt) {
  Bytes out(in.size());
  DES_key_schedule k1 = DesSchedule(key.data());
  // A 16-byte key runs two-key triple DES as k1 k2 k1 and an 8-byte key runs single DES; the input
  // length must be a multiple of 8.
  DES_key_schedule k2 = key.size() == 16 ? DesSchedule(key.data() + 8) : k1;
  for (size_t i = 0; i < in.size(); i += 8) {
    auto* src = reinterpret_cast<DES_cblock*>(const_cast<uint8_t*>(in.data() + i));
    auto* dst = reinterpret_cast<DES_cblock*>(out.data() + i);
    if (key.size() == 8) DES_ecb_encrypt(src, dst, &k1, encrypt ? DES_ENCRYPT : DES_DECRYPT);
    else DES_ecb3_encrypt(src, dst, &k1, &k2, &k1, encrypt ? DES_ENCRYPT : DES_DECRYPT);
  }
  return out;
}

// CBC over the padded data with k1 from the given IV; for a 16-byte key the last block is then
// decrypted with k2 and encrypted with k1, and its first 4 bytes are the MAC.
inline Bytes RefMac(const Bytes& key, const Bytes& iv, const Bytes& data) {
  Bytes padded = PadM2(data);
  DES_key_schedule k1 = DesSchedule(key.data());
  DES_cblock chain;
  std::memcpy(chain, iv.data(), 8);
  Bytes cbc(padded.size());
  DES_ncbc_encrypt(padded.data(), cbc.data(), static_cast<long>(padded.size()), &k1, &chain, DES_ENCRYPT);
  DES_cblock last;
  std::memcpy(last, cbc.data() + cbc.size() - 8, 8);
  if (key.size() == 16) {
    DES_key_schedule k2 = DesSchedule(key.data() + 8);
    DES_ecb_encrypt(&last, &last, &k2, DES_DECRYPT);
    DES_ecb_encrypt(&last, &last, &k1, DES_ENCRYPT);
  }
  return Bytes(last, last + 4);
}

// The command a token expects for header + data under secure-messaging mode 1 or 2.
inline Bytes RefSecureCommand(const Bytes& header, const Bytes& data, const Bytes& key, uint8_t mode,
                              const Bytes& challenge = kChallenge) {
  Bytes body = data;
  // Mode 2 encrypts a length byte plus the data, padded: 3 data bytes become 4, padded to 8, so Lc
  // is 8 + 4 = 12.
  if (mode == 2) {
    Bytes plain = {static_cast<uint8_t>(data.size())};
    plain.insert(plain.end(), data.begin(), data.end());
    body = RefEcb(key, PadM2(plain), true);
  }
  Bytes cmd = header;
  cmd.push_back(static_cast<uint8_t>(body.size() + 4));
  cmd.insert(cmd.end(), body.begin(), body.end());
  // The MAC covers header, Lc and body, chained from the challenge.
  Bytes mac = RefMac(key, challenge, cmd);
  cmd.insert(cmd.end(), mac.begin(), mac.end());
  return cmd;
}

// Checks the MAC of a mode-2 command and returns its payload (after the length byte); fails the
// test when anything is off.
inline Bytes OpenSecureCommand(const Bytes& cmd, const Bytes& key, const Bytes& challenge = kChallenge) {
  // The offsets below take a 4-byte header plus Lc, so 9 bytes is header, Lc and MAC with no body.
  if (cmd.size() < 9) {
    ADD_FAILURE() << "short command";
    return {};
  }
  Bytes macInput(cmd.begin(), cmd.end() - 4);
  EXPECT_EQ(ToHex(RefMac(key, challenge, macInput)), ToHex(Bytes(cmd.end() - 4, cmd.end())));
  Bytes ct(cmd.begin() + 5, cmd.end() - 4);
  Bytes plain = RefEcb(key, ct, false);
  while (!plain.empty() && plain.back() == 0x00) plain.pop_back();
  if (plain.empty() || plain.back() != 0x80) {
    ADD_FAILURE() << "bad padding";
    return {};
  }
  plain.pop_back();
  // The leading byte must count the payload that follows it.
  EXPECT_EQ(plain.size(), static_cast<size_t>(plain[0]) + 1);
  return Bytes(plain.begin() + 1, plain.end());
}

}  // namespace r7k::test
