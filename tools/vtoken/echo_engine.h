#pragma once
// A card engine for transport tests and measurements: every command comes back as it was sent,
// followed by 90 00.
#include "vtoken/engine/card_engine.h"

namespace r7k::vtoken {

class EchoEngine : public CardEngine {
 public:
  bool SaveState(const std::string&) const override { return true; }
  std::vector<uint8_t> Process(const uint8_t* apdu, size_t length) override {
    std::vector<uint8_t> out(apdu, apdu + length);
    out.push_back(0x90);
    out.push_back(0x00);
    return out;
  }
  std::vector<uint8_t> Atr() const override { return {0x3B, 0x00}; }
};

}  // namespace r7k::vtoken
