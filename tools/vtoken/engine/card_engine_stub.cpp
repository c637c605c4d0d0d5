// Stand-in until the card engine exists: refuses every command.
#include "vtoken/engine/card_engine.h"

namespace r7k::vtoken {
namespace {
// Keeps no state: saving fails, every command is answered 6D 00, and the reset answer is two
// bytes.
class StubEngine : public CardEngine {
 public:
  bool SaveState(const std::string&) const override { return false; }
  std::vector<uint8_t> Process(const uint8_t*, size_t) override { return {0x6D, 0x00}; }
  std::vector<uint8_t> Atr() const override { return {0x3B, 0x00}; }
};
}  // namespace

// Accepts only the two preset names and otherwise returns null, just as LoadState always does.
std::unique_ptr<CardEngine> CardEngine::CreatePreset(std::string_view preset) {
  if (preset != "blank" && preset != "personalised") return nullptr;
  return std::make_unique<StubEngine>();
}
std::unique_ptr<CardEngine> CardEngine::LoadState(const std::string&) { return nullptr; }
}  // namespace r7k::vtoken
