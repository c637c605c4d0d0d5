#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace r7k::vtoken {

// The card side of the virtual token: APDU in, APDU out. It holds the whole card state (file
// system, PINs, keys, secure messaging, device information) and saves it to a file.
class CardEngine {
 public:
  virtual ~CardEngine() = default;
  // "blank" (as shipped) or "personalised" (known SO and user PIN, empty object store); null for
  // an unknown preset.
  static std::unique_ptr<CardEngine> CreatePreset(std::string_view preset);
  // Null when the file cannot be read or is not a state file.
  static std::unique_ptr<CardEngine> LoadState(const std::string& path);
  virtual bool SaveState(const std::string& path) const = 0;
  // One command APDU; the answer is the response data followed by SW1 SW2.
  virtual std::vector<uint8_t> Process(const uint8_t* apdu, size_t length) = 0;
  // The token's answer to reset.
  virtual std::vector<uint8_t> Atr() const = 0;
};

}  // namespace r7k::vtoken
