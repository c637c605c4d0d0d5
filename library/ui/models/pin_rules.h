#pragma once
// The rules of the PIN dialogs that differ between the two roads: which bounds apply, when Login
// and OK are enabled, and what OK of the change dialog does with the three texts.
#include <cstdint>

namespace r7k::ui {

enum class Road { kPlain, kSecure };

struct PinBounds {
  int min = 0;
  int max = 0;
};

// The verify dialog. Plain: the edit is limited to 12 and the token's bounds are checked at Login.
// Secure: the bounds given (8 and 12 until the token's are read); a minimum at or above the
// maximum moves the maximum to minimum + 1.
PinBounds VerifyBounds(Road road, int min, int max);
// The verify dialog's edit limit.
int VerifyEditLimit(Road road, const PinBounds& bounds);
bool LoginEnabled(Road road, const PinBounds& bounds, int length);

// The change dialog: a minimum of 0 counts as 2, the maximum is at most 32; a maximum below the
// minimum (secure: at or below) becomes minimum + 1.
PinBounds ChangeBounds(Road road, int tokenMin, int tokenMax);
bool ChangeOkEnabled(Road road, const PinBounds& bounds, int oldLength, int newLength, int confirmLength);

// What OK of the change dialog does.
struct ChangeOkOutcome {
  enum Kind { kAccept, kLengthMessage, kMismatch } kind = kAccept;
  uint32_t focusId = 0;  // 0: unchanged
  bool disableOk = false;
};
ChangeOkOutcome CheckChangeOk(Road road, bool keyboard, const PinBounds& bounds, int oldLength, int newLength,
                              bool newEqualsConfirm);

}  // namespace r7k::ui
