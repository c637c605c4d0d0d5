/*
 * Sets a bit for each ASCII class found in the PIN, then maps that set of classes, together with
 * the length, to a rating. Characters outside printable ASCII add no class.
 */
#include "ui/models/pin_strength.h"

namespace r7k::ui {

namespace {
constexpr int kSymbol = 1, kDigit = 2, kUpper = 4, kLower = 8;

int ClassOf(char16_t c) {
  // Space and ASCII punctuation count as symbols.
  if ((c >= 0x20 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E))
    return kSymbol;
  if (c >= 0x30 && c <= 0x39) return kDigit;
  if (c >= 0x41 && c <= 0x5A) return kUpper;
  if (c >= 0x61 && c <= 0x7A) return kLower;
  return 0;
}
}  // namespace

int RatePinStrength(const char16_t* text, int count) {
  if (count <= 0 || !text) return -1;
  int set = 0;
  for (int i = 0; i < count; ++i) set |= ClassOf(text[i]);
  // Under 4 characters, the rating is low whatever the classes.
  if (count < 4) return -1;
  switch (set) {
    case kSymbol:
    case kDigit | kUpper:
    case kDigit | kLower:
    // "abcd1234" has digits and lower case, is 8 long, and rates medium; the same two classes over
    // 17 characters rate high.
    case kUpper | kLower: return count > 16 ? 1 : 0;
    case kSymbol | kDigit:
    case kSymbol | kUpper:
    case kSymbol | kLower: return count > 8 ? 1 : 0;
    case kSymbol | kDigit | kUpper:
    case kSymbol | kDigit | kLower:
    case kDigit | kUpper | kLower:
    case kSymbol | kDigit | kUpper | kLower: return 1;
    case kSymbol | kUpper | kLower: return count > 4 ? 1 : 0;
    default:  // one class of digits or letters, or none
      // "123456" rates low; 17 digits rate medium.
      return count > 16 ? 0 : -1;
  }
}

// Red for low, dark yellow for medium, green for high.
Rgb StrengthColour(int rating) {
  if (rating < 0) return {255, 0, 0};
  if (rating == 0) return {192, 192, 0};
  return {0, 255, 0};
}

}  // namespace r7k::ui
