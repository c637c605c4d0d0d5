#pragma once
// What the provider asks of its user and its surroundings: the PIN prompt, the choice among
// several tokens, the GUID of a new container's name and the pause between polls of a reader.
// The module answers with its dialogs; tests install scripted answers.
#include <cstdint>
#include <functional>
#include <vector>

namespace r7k {

class CSlot;

struct CspPinAnswer {
  enum Result { kCancelled, kVerified, kFailed } result = kCancelled;
  uint32_t error = 0;  // the code a failed prompt stores
};

class ICspPrompts {
 public:
  virtual ~ICspPrompts() = default;
  // Runs while the caller does not hold the slot's lock; the prompt logs in by itself.
  virtual CspPinAnswer PromptForPin(uint32_t slotId) = 0;
  // The chosen slot's id in `chosen`; non-zero when nothing was chosen (cancel among them).
  virtual int SelectToken(const std::vector<CSlot*>& slots, uint32_t& chosen) = 0;
};

// The module's own: the dialogs of the plug-in (a process without a display gets "cancelled").
ICspPrompts& DialogCspPrompts();
// The prompts in use; tests install their own (null puts the module's back) and get the old ones.
ICspPrompts& CspPrompts();
ICspPrompts* SetCspPromptsForTesting(ICspPrompts* prompts);

// 16 bytes of a new GUID: Data1 (4 bytes), Data2 (2), Data3 (2) as numbers, then the 8 bytes of
// Data4. False when none can be made.
struct CspGuid {
  uint32_t data1 = 0;
  uint16_t data2 = 0, data3 = 0;
  uint8_t data4[8] = {};
};
using CspGuidSource = std::function<bool(CspGuid&)>;
bool MakeCspGuid(CspGuid& out);
CspGuidSource SetCspGuidSourceForTesting(CspGuidSource source);

// The pause between the polls for a reader name (one second).
using CspSleeper = std::function<void(int ms)>;
void CspSleep(int ms);
CspSleeper SetCspSleeperForTesting(CspSleeper sleeper);

}  // namespace r7k
