/*
 * Turns settings and a failed login's facts into the prompt's decisions without touching the
 * token. ChoosePinRoad picks the road, and ClassifyLoginFailure maps a PKCS#11 result to a
 * LoginFailure record. MakeVerdict turns that record into the verdict the dialog carries out. It
 * takes its texts from the language file through LoginFailureText and LoginFailureCaption, with
 * the built-in English as the fallback.
 */
#include "csp/pin_verdict.h"

#include <algorithm>
#include <string>

#include "runtime/lang_file.h"

namespace r7k {

PinRoadChoice ChoosePinRoad(bool secureDesktopSetting, bool softKeyboardSetting, const COsInfo& os) {
  PinRoadChoice c;
  // On these systems the default record is returned: not secure, no soft keyboard, and
  // keyboardAllowed cleared, whatever the two settings say.
  if (os.IsWin9x() || os.IsNt4()) {
    c.keyboardAllowed = false;
    return c;
  }
  c.secure = secureDesktopSetting;
  c.softKeyboard = softKeyboardSetting;
  return c;
}

LoginFailure ClassifyLoginFailure(CK_RV rv, uint32_t triesLeft, bool pinInfoRemoved, bool hasDevice) {
  LoginFailure f;
  auto removed = [&] {
    f.messageId = 20007;
    f.builtIn = u"The token has been removed!";
    f.removed = true;
    f.error = capi::SCARD_W_REMOVED_CARD;
  };
  auto blocked = [&] {
    f.messageId = 20002;
    f.builtIn = u"USBKEY PIN has been blocked!";
    f.blocked = true;
    f.error = capi::SCARD_W_CARD_NOT_AUTHENTICATED;
    f.slotEvent = kSlotEventPinLocked;
  };
  switch (rv) {
    case CKR_PIN_INCORRECT:
      // A wrong PIN with tries left shows the count and puts the focus on field 1000. With none
      // left, a PIN-information read that answered 0x30 counts as a removed token; otherwise the
      // PIN counts as blocked.
      if (triesLeft > 0) {
        f.messageId = 20003;
        f.builtIn = u"User Pin is Wrong! Retry times :";
        f.withTries = true;
        f.error = capi::SCARD_W_CARD_NOT_AUTHENTICATED;
        f.slotEvent = kSlotEventWrongPin;
        f.focusId = 1000;
      } else if (pinInfoRemoved) {
        removed();
      } else {
        blocked();
      }
      break;
    case CKR_PIN_INVALID:
      f.messageId = 20005;
      f.builtIn = u"The initial password has invalid charactors, please check and reinput!";
      f.error = capi::SCARD_E_INVALID_CHV;
      break;
    case CKR_PIN_LEN_RANGE:
      f.messageId = 20006;
      f.builtIn = u"The initial password's length is out of range, please check and reinput!";
      f.error = capi::SCARD_E_INVALID_CHV;
      break;
    case CKR_PIN_LOCKED: blocked(); break;
    default:
      // Any other result counts as a removal only when the slot has no device. Otherwise the
      // generic message is shown, and since neither removed nor blocked is set, MakeVerdict sets
      // no end for it.
      if (!hasDevice) {
        removed();
      } else {
        f.messageId = 20008;
        f.builtIn = u"Some unknown error has occured\uFF0Cplease retry or cancel!";
        f.error = capi::SCARD_W_REMOVED_CARD;
      }
      break;
  }
  return f;
}

std::u16string LoginFailureText(const LoginFailure& f, uint32_t triesLeft) {
  std::u16string text = CLangFile::Instance().GetString(f.messageId, f.builtIn);
  if (f.withTries) {
    text += u' ';
    // The count is appended digit by digit as ASCII widened to UTF-16, so 3 tries left gives the
    // message text, a blank and "3".
    for (char c : std::to_string(triesLeft)) text += static_cast<char16_t>(c);
    if (text.size() > 259) text.resize(259);  // the message's buffer of 260 characters
  }
  return text;
}

std::u16string LoginFailureCaption() { return CLangFile::Instance().GetString(20001, u"Initial Password Verfication"); }

void SetUiText(r7k_ui_text& out, std::u16string_view text) {
  // One place is kept back, so at most R7K_UI_TEXT_CAP - 1 characters are copied; length records
  // the count and no terminator is written here.
  const size_t n = std::min<size_t>(text.size(), R7K_UI_TEXT_CAP - 1);
  std::copy_n(text.data(), n, reinterpret_cast<char16_t*>(out.text));
  out.length = static_cast<uint32_t>(n);
}

r7k_ui_verdict MakeVerdict(uint32_t eventKind, bool verified, const LoginFailure* failure, uint32_t triesLeft) {
  r7k_ui_verdict v{};
  v.verified = verified ? 1 : 0;
  if (verified) {
    v.end = R7K_UI_OK;
    return v;
  }
  if (!failure) return v;  // failed without a message (security officer logged in, no slot)
  if (failure->messageId) {
    v.message_id = failure->messageId;
    v.message_style = kLoginFailureStyle;
    SetUiText(v.message, LoginFailureText(*failure, triesLeft));
    SetUiText(v.caption, LoginFailureCaption());
  }
  // The focus is copied even when there is no message id, so a wrong PIN always carries field
  // 1000.
  v.focus_id = failure->focusId;
  // Only removal and blocking set an end: a change answers OK so the caller reads verified false,
  // and a login answers cancel. Every other failure leaves end at the zero it got from v{}.
  if (failure->removed || failure->blocked) v.end = eventKind == R7K_UI_EVENT_CHANGE ? R7K_UI_OK : R7K_UI_CANCEL;
  return v;
}

}  // namespace r7k
