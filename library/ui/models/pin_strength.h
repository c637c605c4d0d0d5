#pragma once
#include <cstddef>

namespace r7k::ui {

// Strength of a PIN from the classes of its characters and its length: -1 low, 0 medium, 1 high.
int RatePinStrength(const char16_t* text, int count);

// Indicator colours, by rating (-1, 0, 1).
struct Rgb {
  int r, g, b;
};
Rgb StrengthColour(int rating);

}  // namespace r7k::ui
