#pragma once
// The PIN prompt as the provider runs it: the road, the dialog (through the plug-in), and the
// verification on the calling thread between the dialog's events or attempts. What it needs of
// the token comes through IPinAuthority, which the provider implements over the slot.
#include <cstdint>
#include <functional>
#include <string_view>

#include "csp/pin_verdict.h"
#include "csp/ui_loader.h"

namespace r7k {

// One login or change of PIN on the token, done by the provider on the calling thread with the
// slot lock held.
struct PinLoginFacts {
  enum Kind { kNoSlot, kSoLoggedIn, kAnswered } kind = kAnswered;
  CK_RV rv = CKR_OK;
  bool tokenCheckFailed = false;  // rv 0, then the token check failed
  uint32_t triesLeft = 0;         // from the PIN information, byte 3
  bool pinInfoRemoved = false;    // the PIN-information read answered 0x30
  bool hasDevice = true;
};

class IPinAuthority {
 public:
  virtual ~IPinAuthority() = default;
  virtual bool SlotExists() = 0;
  // The token's PIN bounds; false when the slot is gone or its information is not loaded.
  virtual bool TokenBounds(uint32_t& minLen, uint32_t& maxLen) = 0;
  // The user is logged in on the slot (checked again once the prompt holds the prompt lock).
  virtual bool UserLoggedIn() = 0;
  // The PINs come as UTF-8, whatever the ANSI code page.
  virtual PinLoginFacts Login(std::string_view pinUtf8) = 0;
  virtual PinLoginFacts ChangePin(std::string_view oldUtf8, std::string_view newUtf8) = 0;
  // Slot events of a failed login (7 PIN locked, 9 wrong PIN).
  virtual void RaiseSlotEvent(uint32_t event) = 0;
};

struct PinPromptResult {
  // R7K_UI_CANCEL: cancelled by the user (the caller answers 0x8010006E); a prompt that ended on a
  // removed token or a blocked PIN answers R7K_UI_OK, not verified, with the failure's code.
  int dialogResult = R7K_UI_CANCEL;
  bool verified = false;
  uint32_t error = 0;  // the code for the caller's error slot when not verified
};

struct PinPromptOptions {
  PinRoadChoice road;
  uint32_t langId = 0;
  // The pause between attempts of the secure road (800 ms); tests inject their own.
  std::function<void(int ms)> sleeper;
};

class CPinPrompt {
 public:
  CPinPrompt(IPinAuthority& authority, CUiPlugin& ui, PinPromptOptions options);
  // Holds the prompt lock for the whole prompt: one prompt per process at a time.
  PinPromptResult Run();

  // The dialog's events on the plain road (also used by tests).
  void OnEvent(const r7k_ui_event& event, r7k_ui_verdict& verdict);

 private:
  PinPromptResult RunPlain();
  PinPromptResult RunSecure();
  // The verification of the dialog: true when the PIN was accepted; shows nothing itself.
  bool Check(const PinLoginFacts& facts, const LoginFailure** failure);

  IPinAuthority& m_authority;
  CUiPlugin& m_ui;
  PinPromptOptions m_options;
  bool m_removed = false;
  bool m_blocked = false;
  uint32_t m_error = 0;
  LoginFailure m_failure;
  uint32_t m_triesLeft = 0;
};

}  // namespace r7k
