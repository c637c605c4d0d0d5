/*
 * Checks the soft keyboard model: its key table with row breaks, the layout that maps keys to
 * rectangles and points back to keys, key presses under Shift and Caps, special key labels and the
 * shuffled digit row. A Generator supplies the shuffle's picks. A scripted one makes the row
 * predictable, and the default one must leave std::rand untouched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>

#include "ui/models/soft_keyboard_model.h"

namespace r7k::ui {
namespace {

// Returns the queued picks in order, each taken modulo n, and 0 once the queue is empty. The
// mutable lambda owns its copy of the deque, so each call uses up one pick.
SoftKeyboardModel::Generator Scripted(std::deque<uint32_t> picks) {
  return [picks](uint32_t n) mutable {
    const uint32_t v = picks.empty() ? 0 : picks.front();
    if (!picks.empty()) picks.pop_front();
    return v % n;
  };
}

TEST(SoftKeyboardModel, TableRowsAndLayout) {
  SoftKeyboardModel kb(false);
  ASSERT_EQ(kb.Keys().size(), 58u);
  // Entry 0 is a break, so row is 0 before any key is summed; stretched keys have negative widths,
  // hence abs.
  int rowSums[4] = {}, row = -1, breaks = 0;
  for (const SoftKey& k : kb.Keys()) {
    if (k.IsBreak()) {
      // A break's width holds its row number, 0 to 3.
      EXPECT_EQ(k.width, ++row);
      ++breaks;
    } else {
      rowSums[row] += std::abs(k.width);
    }
  }
  EXPECT_EQ(breaks, 4);
  EXPECT_EQ(rowSums[0], 142);
  EXPECT_EQ(rowSums[1], 142);
  EXPECT_EQ(rowSums[2], 150);
  EXPECT_EQ(rowSums[3], 135);

  // The keyboard spans x 10 to 610 and y 20 to 180, and 160 high over 4 rows gives a row height of
  // 40.
  kb.Layout(10, 20, 600, 160);
  EXPECT_DOUBLE_EQ(kb.Unit(), 40.0);  // width / 15
  EXPECT_EQ(kb.RowHeight(), 40);
  // Every key's centre hits that key; stretched keys end at the right edge.
  for (size_t i = 0; i < kb.Keys().size(); ++i) {
    if (kb.Keys()[i].IsBreak()) continue;
    const KeyRect& r = kb.Rects()[i];
    EXPECT_EQ(kb.HitTest(r.CentreX(), r.CentreY()), static_cast<int>(i)) << "key " << i;
    if (kb.Keys()[i].width < 0) {
      EXPECT_EQ(r.x1, 610) << "key " << i;
    }
  }
  EXPECT_EQ(kb.HitTest(9, 30), -1);     // left of the keyboard
  EXPECT_EQ(kb.HitTest(300, 19), -1);   // above it
  EXPECT_EQ(kb.HitTest(300, 181), -1);  // below it
  // Row 3 ends with the space bar stretched to the edge; row 0 has the gap-free Backspace.
  const KeyRect& first = kb.Rects()[1];
  EXPECT_EQ(first.x0, 10);
  EXPECT_EQ(first.y0, 20);
  EXPECT_EQ(first.x1, 50);
}

TEST(SoftKeyboardModel, NothingLaidOutForZeroSize) {
  SoftKeyboardModel kb(false);
  kb.Layout(0, 0, 0, 100);
  EXPECT_FALSE(kb.LaidOut());
  EXPECT_EQ(kb.HitTest(0, 0), -1);
}

TEST(SoftKeyboardModel, Translation) {
  struct Case {
    bool caps, shift;
    char16_t key;  // the unshifted character, or a special code with special=true
    bool special;
    KeyOutput expected;
  } cases[] = {
      {false, false, u'a', false, {true, u'a', false}},  {true, false, u'a', false, {true, u'A', false}},
      {false, true, u'a', false, {true, u'A', false}},   {true, true, u'a', false, {true, u'a', false}},
      {false, false, u'1', false, {true, u'1', false}},  {true, false, u'1', false, {true, u'1', false}},
      {false, true, u'1', false, {true, u'!', false}},   {true, true, u';', false, {true, u':', false}},
      {false, false, kBackspace, true, {true, 8, true}}, {false, false, kHome, true, {true, 36, true}},
      {true, true, kEnd, true, {true, 35, true}},        {false, false, kDel, true, {true, 46, true}},
  };
  for (const Case& c : cases) {
    // A fresh model per row, so no Shift or Caps from an earlier row carries over.
    SoftKeyboardModel kb(false);
    const auto& keys = kb.Keys();
    // Special keys are found by their code in shifted, the others by their normal character.
    auto find = [&](char16_t code, bool special) {
      for (size_t i = 0; i < keys.size(); ++i)
        if (special ? (keys[i].IsSpecial() && keys[i].shifted == code)
                    : (!keys[i].IsSpecial() && keys[i].normal == code))
          return static_cast<int>(i);
      return -1;
    };
    if (c.caps) kb.Press(find(kCaps, true));
    if (c.shift) kb.Press(find(kShift, true));
    const KeyOutput out = kb.Press(find(c.key, c.special));
    EXPECT_EQ(out.produced, c.expected.produced) << "key " << static_cast<int>(c.key);
    EXPECT_EQ(out.ch, c.expected.ch) << "key " << static_cast<int>(c.key) << " caps " << c.caps << " shift " << c.shift;
    EXPECT_EQ(out.control, c.expected.control) << "key " << static_cast<int>(c.key);
    EXPECT_EQ(kb.Shift(), c.shift);  // Shift and Caps stay set
    EXPECT_EQ(kb.Caps(), c.caps);
  }
}

TEST(SoftKeyboardModel, Labels) {
  // Codes 112 to 123 label F1 to F12; an unknown code such as 7 gets #ERR#.
  EXPECT_EQ(SoftKeyboardModel::SpecialLabel(112), u"F1");
  EXPECT_EQ(SoftKeyboardModel::SpecialLabel(123), u"F12");
  EXPECT_EQ(SoftKeyboardModel::SpecialLabel(7), u"#ERR#");
  EXPECT_EQ(SoftKeyboardModel::SpecialLabel(kBackspace), u"<-Bspc");
}

TEST(SoftKeyboardModel, ShuffledDigitRow) {
  // Picks 9, 0, 0, ... from "0123456789": 9 first, then 0, 1, ...
  SoftKeyboardModel scripted(true, Scripted({9, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(scripted.DigitRow(), u"9012345678");
  // Pick 9 of 0-9 gives 9, then pick 8 of the remaining 0-8 gives 8, and so on down to 0.
  SoftKeyboardModel reversed(true, Scripted({9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(reversed.DigitRow(), u"9876543210");

  const std::u16string symbols = u")!@#$%^&*(";
  for (int round = 0; round < 20; ++round) {
    SoftKeyboardModel kb;  // the system's random source
    std::u16string digits = kb.DigitRow();
    ASSERT_EQ(digits.size(), 10u);
    for (const SoftKey& k : kb.Keys())
      if (k.normal >= u'0' && k.normal <= u'9') {
        // The shifted symbol follows the digit wherever it lands: 0 pairs with ) and 1 with !.
        EXPECT_EQ(k.shifted, symbols[k.normal - u'0']);
      }
    std::sort(digits.begin(), digits.end());
    EXPECT_EQ(digits, u"0123456789");
  }
}

TEST(SoftKeyboardModel, ShuffleDoesNotTouchTheCRandomSequence) {
  // Reseeding with 1 and reading three values before and after building a model shows that the
  // default source draws nothing from std::rand.
  std::srand(1);
  const int expected[3] = {std::rand(), std::rand(), std::rand()};
  std::srand(1);
  SoftKeyboardModel kb;
  kb.Build();
  for (int e : expected) EXPECT_EQ(std::rand(), e);
}

}  // namespace
}  // namespace r7k::ui
