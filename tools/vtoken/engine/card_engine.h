#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace r7k::vtoken {

// An RSA key as the card's key generator hands it over: every number big-endian, no sign byte.
struct RsaKeyMaterial {
  std::vector<uint8_t> n, e, d, p, q, dp, dq, qinv;
};

// How a preset card is made. The defaults give the card that the tests and the demo use.
struct PresetOptions {
  std::array<uint8_t, 8> serial{0x52, 0x37, 0x4B, 0x56, 0x00, 0x00, 0x00, 0x01};
  // Format code of an initialised token (the blank card carries FF FF FF FF from the factory).
  std::array<uint8_t, 4> formatCode{0x52, 0x37, 0x4B, 0x01};
  std::string userPin = "12345678";
  std::string soPin = "87654321";
  uint8_t userTries = 10;  // 1..15
  uint8_t soTries = 10;    // 1..15
  uint8_t containers = 4;  // 0..9 key-file pairs
  uint16_t publicAreaSize = 16384;
  uint16_t privateAreaSize = 8192;
  std::string label = "Virtual token";
};

// One exchange as the card saw it: the command as received, its data after secure messaging was
// removed (the plain data for commands without it), and the answer (data and SW1 SW2).
struct ApduLogEntry {
  std::vector<uint8_t> command;
  std::vector<uint8_t> plainData;
  std::vector<uint8_t> answer;
  uint16_t sw = 0;
};

// The card side of the virtual token: APDU in, APDU out. It holds the whole card state (file
// system, PINs, keys, secure messaging, device information) and saves it to a file.
class CardEngine {
 public:
  virtual ~CardEngine() = default;
  // "blank" (as shipped) or "personalised" (known SO and user PIN, empty object store); null for
  // an unknown preset or options out of range.
  static std::unique_ptr<CardEngine> CreatePreset(std::string_view preset);
  static std::unique_ptr<CardEngine> CreatePreset(std::string_view preset, const PresetOptions& options);
  // Null when the file cannot be read or is not a state file.
  static std::unique_ptr<CardEngine> LoadState(const std::string& path);
  virtual bool SaveState(const std::string& path) const = 0;
  // One command APDU; the answer is the response data followed by SW1 SW2. The raw reset command
  // 57 52 53 54 00 answers the 17 reset bytes without a status word.
  virtual std::vector<uint8_t> Process(const uint8_t* apdu, size_t length) = 0;
  // The token's answer to reset.
  virtual std::vector<uint8_t> Atr() const = 0;

  // Power cycle: the volatile state (selection, PIN states, challenge, key reference) is cleared.
  // The operations below have neutral defaults so that stand-in engines need not implement them.
  virtual void PowerReset() {}
  virtual std::array<uint8_t, 8> SerialNumber() const { return {}; }
  virtual void SetSerialNumber(const std::array<uint8_t, 8>&) {}

  // Test controls.
  // Called after every command with what the card saw; null switches the log off.
  virtual void SetApduLog(std::function<void(const ApduLogEntry&)>) {}
  // Replaces the card's RSA key generator (for instance with keys made once per test suite);
  // returning false makes the generation fail. Null restores the built-in generator.
  virtual void SetRsaKeySource(std::function<bool(unsigned bits, RsaKeyMaterial& key)>) {}
  // Replaces the card's random generator (GET CHALLENGE); null restores getrandom.
  virtual void SetRandomSource(std::function<void(uint8_t* out, size_t length)>) {}
  // The next `count` commands with this INS are answered with `sw` and not executed (count 0
  // removes the rule). With `skip`, that many commands with this INS are executed first, so that
  // the refusal lands on the (skip + 1)-th one from now.
  virtual void ForceStatus(uint8_t /*ins*/, uint16_t /*sw*/, unsigned /*count*/, unsigned /*skip*/ = 0) {}
  // Strict (default): user PIN for the private area, the private-key operation and key writing by
  // INS 46, SO PIN for resetting a PIN. Lenient: no PIN checks.
  virtual void SetStrict(bool) {}
  // Which of the two token ciphers (INS 40, INS 42) the card has; both by default.
  virtual void SetCipherCapabilities(bool /*ins40*/, bool /*ins42*/) {}
  // Total bytes available for elementary files (64 KiB by default).
  virtual void SetMemoryCapacity(uint32_t /*bytes*/) {}
  // Answers with data are given out through 61xx and GET RESPONSE in pieces of at most `chunk`
  // bytes (0: off, the default).
  virtual void SetGetResponseChunk(size_t /*chunk*/) {}
};

}  // namespace r7k::vtoken
