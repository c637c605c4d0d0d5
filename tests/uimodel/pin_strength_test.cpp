#include <gtest/gtest.h>

#include <string>

#include "ui/models/pin_strength.h"

namespace r7k::ui {
namespace {

int Rate(const std::u16string& s) { return RatePinStrength(s.data(), static_cast<int>(s.size())); }

TEST(RatePinStrength, ExamplesAndClassThresholds) {
  struct Case {
    std::u16string pin;
    int expected;
  } cases[] = {
      // The worked examples.
      {u"aB3$", 1},
      {u"abcdefgh", -1},
      {u"abc12def34", 0},
      {u"12345678901234567", 0},
      {u"a#1", -1},
      {u"", -1},
      // One class: 0 above 16, else -1.
      {std::u16string(16, u'a'), -1},
      {std::u16string(17, u'a'), 0},
      {std::u16string(17, u'Z'), 0},
      // Symbols alone and two letter/digit classes: 1 above 16, else 0.
      {std::u16string(16, u'!'), 0},
      {std::u16string(17, u'!'), 1},
      {u"1a1a", 0},
      {u"1A1A1A1A1A1A1A1A", 0},
      {u"1A1A1A1A1A1A1A1A1", 1},
      {u"aAaAaAaAaAaAaAaAa", 1},
      // A symbol with one other class: 1 above 8, else 0.
      {u"!1!1!1!1", 0},
      {u"!1!1!1!1!", 1},
      {u"!a!a!a!a!", 1},
      {u"!A!A", 0},
      // Symbol, upper and lower: 1 above 4, else 0.
      {u"!aA!", 0},
      {u"!aA!a", 1},
      // Three classes with a digit, and all four: 1 from 4 characters.
      {u"!1A!", 1},
      {u"1aA1", 1},
      {u"!1a!", 1},
      // Characters outside the classes count for the length only.
      {u"\u00e9\u00e9\u00e9\u00e9", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Rate(c.pin), c.expected) << "PIN of length " << c.pin.size() << " starting "
                                       << static_cast<int>(c.pin.empty() ? 0 : c.pin[0]);
}

TEST(RatePinStrength, Colours) {
  EXPECT_EQ(StrengthColour(-1).r, 255);
  EXPECT_EQ(StrengthColour(0).g, 192);
  EXPECT_EQ(StrengthColour(0).r, 192);
  EXPECT_EQ(StrengthColour(1).g, 255);
  EXPECT_EQ(StrengthColour(1).r, 0);
}

}  // namespace
}  // namespace r7k::ui
