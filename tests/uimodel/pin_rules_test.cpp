/*
 * Table-driven checks of the PIN rule functions. They take a Road (plain or secure) and PIN
 * lengths, and return length bounds, whether the login and change OK buttons are on, and what
 * pressing OK on the change form leads to. No state is kept, so each row stands alone.
 */
#include <gtest/gtest.h>

#include "ui/models/pin_rules.h"

namespace r7k::ui {
namespace {

TEST(PinRules, Bounds) {
  struct Case {
    Road road;
    int min, max;
    PinBounds expected;
  } change[] = {
      {Road::kPlain, 0, 64, {2, 32}},   {Road::kSecure, 0, 64, {2, 32}}, {Road::kPlain, 8, 4, {8, 9}},
      {Road::kSecure, 8, 4, {8, 9}},    {Road::kPlain, 8, 8, {8, 8}},    {Road::kSecure, 8, 8, {8, 9}},
      {Road::kPlain, 40, 64, {40, 41}}, {Road::kPlain, 4, 12, {4, 12}},
  };
  // The rows give the change rules: a minimum of 0 becomes 2 and the maximum is capped at 32. A
  // maximum below the minimum becomes minimum + 1, so 40/64 is capped to 32, which is below 40,
  // giving 41. On the secure road an equal maximum also becomes minimum + 1.
  for (const Case& c : change) {
    const PinBounds b = ChangeBounds(c.road, c.min, c.max);
    EXPECT_EQ(b.min, c.expected.min) << c.min << "/" << c.max;
    EXPECT_EQ(b.max, c.expected.max) << c.min << "/" << c.max << " road " << static_cast<int>(c.road);
  }
  EXPECT_EQ(VerifyBounds(Road::kSecure, 8, 12).max, 12);
  EXPECT_EQ(VerifyBounds(Road::kSecure, 12, 12).max, 13);
  EXPECT_EQ(VerifyBounds(Road::kPlain, 12, 12).max, 12);
  // The plain edit limit is 12 for bounds {4, 64}, while the secure road keeps the maximum, 20.
  EXPECT_EQ(VerifyEditLimit(Road::kPlain, {4, 64}), 12);
  EXPECT_EQ(VerifyEditLimit(Road::kSecure, {4, 20}), 20);
}

TEST(PinRules, LoginAndOkEnabling) {
  const PinBounds b{4, 8};
  struct Case {
    Road road;
    int length;
    bool login;
  } login[] = {
      {Road::kPlain, 3, false},  {Road::kPlain, 4, true},  {Road::kPlain, 8, true},  {Road::kPlain, 9, false},
      {Road::kSecure, 3, false}, {Road::kSecure, 4, true}, {Road::kSecure, 9, true},  // no upper test
  };
  // Plain login needs the length within both bounds, but secure login checks only the minimum, so
  // a length of 9 passes.
  for (const Case& c : login)
    EXPECT_EQ(LoginEnabled(c.road, b, c.length), c.login)
        << "road " << static_cast<int>(c.road) << " length " << c.length;
  EXPECT_TRUE(LoginEnabled(Road::kSecure, {0, 12}, 0));

  struct OkCase {
    Road road;
    int o, n, c;
    bool ok;
  } ok[] = {
      {Road::kPlain, 4, 4, 4, true},   {Road::kPlain, 0, 4, 4, false},  {Road::kPlain, 4, 9, 9, false},
      {Road::kPlain, 4, 5, 4, false},  {Road::kPlain, 3, 4, 4, false},  {Road::kSecure, 4, 9, 4, true},
      {Road::kSecure, 3, 9, 9, false}, {Road::kSecure, 4, 4, 3, false},
  };
  // Plain OK needs all three lengths (old, new, confirmation) in bounds and new equal to
  // confirmation. Secure OK only needs each length at least the minimum, so 4/9/4 passes.
  for (const OkCase& c : ok)
    EXPECT_EQ(ChangeOkEnabled(c.road, b, c.o, c.n, c.c), c.ok)
        << "road " << static_cast<int>(c.road) << " " << c.o << "/" << c.n << "/" << c.c;
  EXPECT_TRUE(ChangeOkEnabled(Road::kSecure, {0, 8}, 0, 0, 0));
}

TEST(PinRules, ChangeOk) {
  const PinBounds b{4, 8};
  using K = ChangeOkOutcome;
  struct Case {
    Road road;
    bool keyboard;
    int o, n;
    bool same;
    K::Kind kind;
    uint32_t focus;
    bool disable;
  } cases[] = {
      {Road::kPlain, true, 9, 4, true, K::kLengthMessage, 0, false},
      {Road::kPlain, true, 4, 3, true, K::kLengthMessage, 0, false},
      {Road::kPlain, true, 4, 4, false, K::kMismatch, 1090, false},
      {Road::kPlain, true, 4, 4, true, K::kAccept, 0, false},
      {Road::kPlain, false, 3, 4, true, K::kLengthMessage, 1017, false},
      {Road::kPlain, false, 4, 3, true, K::kLengthMessage, 1029, false},
      {Road::kPlain, false, 4, 4, false, K::kMismatch, 1029, true},
      {Road::kPlain, false, 9, 4, true, K::kAccept, 0, false},  // only the minimum is checked here
      {Road::kSecure, false, 1, 1, false, K::kMismatch, 0, false},
      {Road::kSecure, true, 1, 1, true, K::kAccept, 0, false},
  };
  // With the keyboard, length faults give a message with no focus and a mismatch focuses 1090.
  // Without it, the faults focus 1017 or 1029 and only a mismatch disables OK. The secure road
  // looks only at same.
  for (const Case& c : cases) {
    const ChangeOkOutcome out = CheckChangeOk(c.road, c.keyboard, b, c.o, c.n, c.same);
    EXPECT_EQ(out.kind, c.kind) << "row " << (&c - cases);
    EXPECT_EQ(out.focusId, c.focus) << "row " << (&c - cases);
    EXPECT_EQ(out.disableOk, c.disable) << "row " << (&c - cases);
  }
}

}  // namespace
}  // namespace r7k::ui
