#pragma once
// The on-screen keyboard without drawing: the key table with its row breaks, the layout in
// pixels, the hit test, and the translation of a click into a character or a control key.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace r7k::ui {

struct SoftKey {
  char16_t normal;   // 0 for a special key
  char16_t shifted;  // or the special key's code; both 0: a row break
  int32_t width;     // tenths of the width unit; negative: stretched to the right edge; a break: the row
  bool IsBreak() const { return normal == 0 && shifted == 0; }
  bool IsSpecial() const { return normal == 0 && shifted != 0; }
};

enum SpecialKey : char16_t { kCaps = 1, kShift = 2, kBackspace = 3, kHome = 4, kEnd = 5, kDel = 6 };

struct KeyRect {
  int x0, y0, x1, y1;  // x1, y1 exclusive
  bool Contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
  int CentreX() const { return (x0 + x1) / 2; }
  int CentreY() const { return (y0 + y1) / 2; }
};

// What a click produced for the bound field.
struct KeyOutput {
  bool produced = false;
  char16_t ch = 0;
  bool control = false;
};

class SoftKeyboardModel {
 public:
  // Returns a number in [0, n). The default draws from the system's random source.
  using Generator = std::function<uint32_t(uint32_t n)>;
  static Generator SystemGenerator();

  explicit SoftKeyboardModel(bool shuffle = true, Generator generator = SystemGenerator());

  // The key table, the digit row shuffled when shuffling is on.
  void Build();
  const std::vector<SoftKey>& Keys() const { return m_keys; }

  // Width unit and row height for a keyboard of this size at (left, top).
  void Layout(int left, int top, int width, int height);
  bool LaidOut() const { return m_laidOut; }
  double Unit() const { return m_unit; }
  int RowHeight() const { return m_rowHeight; }
  // One rectangle per key of Keys() (row breaks get an empty one).
  const std::vector<KeyRect>& Rects() const { return m_rects; }
  // The index of the key under the point, or -1.
  int HitTest(int x, int y) const;

  // A click on key `index`: Shift and Caps toggle; other keys translate.
  KeyOutput Press(int index);
  KeyOutput Translate(const SoftKey& key) const;

  bool Shift() const { return m_shift; }
  bool Caps() const { return m_caps; }

  static std::u16string SpecialLabel(char16_t code);
  // The digits of the digit row in order (tests).
  std::u16string DigitRow() const;

 private:
  bool m_shuffle;
  Generator m_generator;
  std::vector<SoftKey> m_keys;
  std::vector<KeyRect> m_rects;
  bool m_laidOut = false;
  bool m_shift = false;
  bool m_caps = false;
  double m_unit = 0;
  int m_rowHeight = 0;
};

}  // namespace r7k::ui
