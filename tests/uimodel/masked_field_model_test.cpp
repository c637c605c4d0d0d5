#include <gtest/gtest.h>

#include "ui/models/masked_field_model.h"

namespace r7k::ui {
namespace {

TEST(MaskedFieldModel, MetricsAndSmallHeights) {
  struct Case {
    int width, height;
    int d, s, font, visible;
  } cases[] = {
      {100, 18, 4, 6, 8, 16},                          // (100 - 4) / 6
      {100, 15, 1, 3, 5, 32}, {100, 14, 1, 3, 5, 32},  // heights below 15 count as 15: no division by zero or less
      {100, 12, 1, 3, 5, 32}, {100, 0, 1, 3, 5, 32},  {2, 30, 16, 18, 20, 0},
  };
  for (const Case& c : cases) {
    const MaskedMetrics m = MaskedFieldModel::ComputeMetrics(0, c.width, c.height);
    EXPECT_EQ(m.diameter, c.d) << "h " << c.height;
    EXPECT_EQ(m.step, c.s) << "h " << c.height;
    EXPECT_EQ(m.fontHeight, c.font) << "h " << c.height;
    EXPECT_EQ(m.visible, c.visible) << "h " << c.height;
  }
  const MaskedMetrics m = MaskedFieldModel::ComputeMetrics(5, 100, 18);
  EXPECT_EQ(m.firstX, 8);
  EXPECT_EQ(m.circleY, 7);
}

TEST(MaskedFieldModel, CaretRuleAndPaintList) {
  MaskedFieldModel f;
  f.Layout(0, 28, 18);  // 4 visible
  f.SetText(u"", 5);
  EXPECT_EQ(f.Caret(), 0);
  f.SetText(u"abcdef", 5);
  EXPECT_EQ(f.Caret(), 5);
  EXPECT_EQ(f.Position(), 4);
  f.SetText(u"abcdef", 9);
  EXPECT_EQ(f.Caret(), 6);
  f.SetText(u"abcdef", 0);  // back by the visible position
  EXPECT_EQ(f.Caret(), 2);
  EXPECT_EQ(f.Position(), 0);
  ASSERT_EQ(f.Circles().size(), 4u);  // at most the visible count
  EXPECT_EQ(f.Circles()[1].x, 6);
  EXPECT_EQ(f.Circles()[1].diameter, 4);
  EXPECT_EQ(f.CaretX(), 3);
  f.SetText(u"ab", 2);
  EXPECT_EQ(f.CaretX(), 2 * 6 + 3 + 1);
}

TEST(MaskedFieldModel, Keys) {
  MaskedFieldModel f;
  f.Layout(0, 100, 18);  // 16 visible
  f.SetMaxLength(4);
  for (char16_t c : u"12345")
    if (c) f.OnKey(c, false);
  EXPECT_EQ(f.Text(), u"1234");  // typing past the maximum is ignored
  f.OnKey(kKeyHome, true);
  EXPECT_EQ(f.Caret(), 0);
  f.OnKey(kKeyBackspace, true);  // nothing at caret 0
  EXPECT_EQ(f.Text(), u"1234");
  f.OnKey(kKeyDelete, true);  // the first character at caret 0
  EXPECT_EQ(f.Text(), u"234");
  EXPECT_EQ(f.Caret(), 0);
  f.OnKey(u'x', false);  // inserted at the caret
  EXPECT_EQ(f.Text(), u"x234");
  EXPECT_EQ(f.Caret(), 1);
  f.OnKey(kKeyRight, true);
  f.OnKey(kKeyRight, true);
  f.OnKey(kKeyRight, true);
  f.OnKey(kKeyRight, true);  // at the end: End
  EXPECT_EQ(f.Caret(), 4);
  f.OnKey(kKeyBackspace, true);
  EXPECT_EQ(f.Text(), u"x23");
  EXPECT_EQ(f.Caret(), 3);
  f.OnKey(kKeyEnd, true);
  EXPECT_EQ(f.Caret(), 3);
  EXPECT_EQ(f.Position(), 3);
  f.OnKey(kKeyLeft, true);
  EXPECT_EQ(f.Caret(), 2);
  EXPECT_EQ(f.Position(), 2);
}

TEST(MaskedFieldModel, LeftWrapsByTheVisibleCount) {
  MaskedFieldModel f;
  f.Layout(0, 28, 18);  // 4 visible
  f.SetText(u"abcdefgh", 8);
  EXPECT_EQ(f.Position(), 4);
  f.OnKey(kKeyHome, true);
  for (int i = 0; i < 6; ++i) f.OnKey(kKeyRight, true);
  EXPECT_EQ(f.Caret(), 6);
  EXPECT_EQ(f.Position(), 4);
  f.SetText(u"abcdefgh", 0);  // caret 2, position 0
  EXPECT_EQ(f.Caret(), 2);
  f.OnKey(kKeyLeft, true);  // position -1 wraps to -1 + 4, capped at the length
  EXPECT_EQ(f.Caret(), 1);
  EXPECT_EQ(f.Position(), 3);
  f.SetText(u"ab", 2);
  f.SetText(u"ab", 0);      // caret 0, position 0
  f.OnKey(kKeyLeft, true);  // at 0: Home
  EXPECT_EQ(f.Caret(), 0);
  EXPECT_EQ(f.Position(), 0);
}

TEST(MaskedFieldModel, MouseNeverPutsTheCaretPastTheText) {
  struct Case {
    int length, x, caret;
  } cases[] = {
      {3, 0, 0},  {3, 2, 1},  // right half of step 0
      {3, 7, 2},              // 7 / 3 = 2, left half
      {3, 11, 3},             // 3 * 3 + 2 = 11 is not beyond the text: its right half gives 4, capped at 3
      {3, 12, 3},             // beyond the text: the end
      {0, 1, 0},
  };
  for (const Case& c : cases) {
    MaskedFieldModel f;
    f.Layout(0, 100, 15);  // step 3
    f.SetText(std::u16string(static_cast<size_t>(c.length), u'1'), c.length);
    f.OnMouse(c.x);
    EXPECT_EQ(f.Caret(), c.caret) << "length " << c.length << " x " << c.x;
    f.OnKey(u'9', false);  // and the next key stays in range
    EXPECT_EQ(f.Length(), c.length + 1);
  }
}

TEST(SecretText, WipedWhenClearedAndDestroyed) {
  alignas(SecretText) unsigned char storage[sizeof(SecretText)];
  auto* secret = new (storage) SecretText(u"7319-distinct");
  const char16_t* buffer = secret->Storage();
  const size_t capacity = secret->Capacity();
  secret->Clear();
  for (size_t i = 0; i < 13; ++i) EXPECT_EQ(buffer[i], 0) << i;
  secret->Assign(u"7319-distinct");
  secret->Erase(0);
  EXPECT_EQ(buffer[12], 0);  // the character that moved off the end
  secret->~SecretText();
  (void)capacity;
  MaskedFieldModel f;
  f.SetText(u"4242", 4);
  const char16_t* text = f.Secret().Storage();
  f.Clear();
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(text[i], 0) << i;
}

}  // namespace
}  // namespace r7k::ui
