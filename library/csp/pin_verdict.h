#pragma once
// The PIN prompt's decisions that need no token: which road a prompt takes, and what a failed
// login or change of PIN tells the user and the caller (message, flags, error code, slot event).
#include <cstdint>
#include <string>

#include "pkcs11/slot_events.h"
#include "platform/capi.h"
#include "runtime/os_info.h"
#include "runtime/pkcs11_types.h"
#include "ui/ui_api.h"

namespace r7k {

struct PinRoadChoice {
  bool secure = false;
  bool softKeyboard = false;
  bool keyboardAllowed = true;
};

// Secure when the setting is on and the system is not Windows 9x or NT 4; on those the plain road
// without the keyboard and without its check box.
PinRoadChoice ChoosePinRoad(bool secureDesktopSetting, bool softKeyboardSetting, const COsInfo& os);

struct LoginFailure {
  uint32_t messageId = 0;
  std::u16string builtIn;
  bool withTries = false;  // the text is followed by a blank and the tries left
  bool removed = false;
  bool blocked = false;
  uint32_t error = 0;
  uint32_t slotEvent = 0;  // 0: none
  uint32_t focusId = 0;
};

// A login or change of PIN that answered `rv` (not 0). `pinInfoRemoved`: the PIN-information read
// answered 0x30 (the device went away); `hasDevice`: the slot still has a token device.
LoginFailure ClassifyLoginFailure(CK_RV rv, uint32_t triesLeft, bool pinInfoRemoved, bool hasDevice);

// The message text in the user's language, with the tries left where the message takes them.
std::u16string LoginFailureText(const LoginFailure& failure, uint32_t triesLeft);
// The caption of these messages.
std::u16string LoginFailureCaption();
inline constexpr uint32_t kLoginFailureStyle = R7K_UI_MB_TOPMOST | R7K_UI_MB_ICONWARNING;

// Copies text into an interface text record (cut to its capacity).
void SetUiText(r7k_ui_text& out, std::u16string_view text);

// The verdict the plain road's dialog carries out after an event. A failed login that found the
// token removed or the PIN blocked ends the dialog as cancelled; a change that ends the change
// loop (verified, removed or blocked) ends it with OK, the caller reading `verified`.
r7k_ui_verdict MakeVerdict(uint32_t eventKind, bool verified, const LoginFailure* failure, uint32_t triesLeft);

}  // namespace r7k
