/*
 * Pure functions of the road, the bounds and the text lengths, which the PIN dialogs use to size
 * their edits, enable their buttons and decide what OK does. The plain road checks both ends of
 * the bounds; the secure road checks only the minimum.
 */
#include "ui/models/pin_rules.h"

#include <algorithm>

namespace r7k::ui {

PinBounds VerifyBounds(Road road, int min, int max) {
  PinBounds b{min, max};
  // Secure with 8 and 8 gives 8 and 9; a minimum of 0 leaves the maximum alone.
  if (road == Road::kSecure && b.min > 0 && b.min >= b.max) b.max = b.min + 1;
  return b;
}

int VerifyEditLimit(Road road, const PinBounds& bounds) {
  // Plain is limited to 12 whatever the bounds; secure uses its maximum, or 0 when there is none.
  if (road == Road::kPlain) return 12;
  return bounds.max > 0 ? bounds.max : 0;
}

bool LoginEnabled(Road road, const PinBounds& bounds, int length) {
  if (road == Road::kPlain) return length >= bounds.min && length <= bounds.max;
  // Secure with no minimum enables Login for any length, empty included.
  return bounds.min <= 0 || length >= bounds.min;
}

PinBounds ChangeBounds(Road road, int tokenMin, int tokenMax) {
  // Token 0 and 40 gives 2 and 32. A token with 6 and 6 stays 6 and 6 on the plain road but
  // becomes 6 and 7 on the secure one.
  PinBounds b{tokenMin == 0 ? 2 : tokenMin, std::min(tokenMax, 32)};
  if (road == Road::kPlain ? b.max < b.min : b.max <= b.min) b.max = b.min + 1;
  return b;
}

bool ChangeOkEnabled(Road road, const PinBounds& b, int oldLength, int newLength, int confirmLength) {
  if (road == Road::kSecure) return b.min <= 0 || (oldLength >= b.min && newLength >= b.min && confirmLength >= b.min);
  auto in = [&](int n) { return n >= b.min && n <= b.max; };
  // The plain road also needs the confirmation to be as long as the new PIN.
  return oldLength > 0 && newLength > 0 && confirmLength > 0 && in(oldLength) && in(newLength) &&
         confirmLength == newLength;
}

ChangeOkOutcome CheckChangeOk(Road road, bool keyboard, const PinBounds& b, int oldLength, int newLength,
                              bool newEqualsConfirm) {
  using K = ChangeOkOutcome;
  if (road == Road::kSecure) return newEqualsConfirm ? ChangeOkOutcome{} : ChangeOkOutcome{K::kMismatch, 0, false};
  if (keyboard) {
    // With the keyboard, the old PIN must fit both bounds, but the new one only the minimum.
    // Without it, each refusal carries a focus id, and a mismatch also disables OK.
    if (oldLength < b.min || oldLength > b.max) return {K::kLengthMessage, 0, false};
    if (newLength < b.min) return {K::kLengthMessage, 0, false};
    if (!newEqualsConfirm) return {K::kMismatch, 1090, false};
    return {};
  }
  if (oldLength < b.min) return {K::kLengthMessage, 1017, false};
  if (newLength < b.min) return {K::kLengthMessage, 1029, false};
  if (!newEqualsConfirm) return {K::kMismatch, 1029, true};
  return {};
}

}  // namespace r7k::ui
