/*
 * Builds the on-screen keyboard as a flat list of keys. A row begins with an entry that has no
 * characters, and each width is in tenths of a unit; a negative width stretches the key to the
 * right edge. Layout turns the widths into rectangles, HitTest finds the key under a point, and
 * Press toggles shift or caps or translates the key for the masked field. The digit row can be
 * shuffled with an injected generator.
 */
#include "ui/models/soft_keyboard_model.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <sys/random.h>

namespace r7k::ui {

namespace {

// A row marker holds no characters and carries the row number where a key has its width.
void AddRow(std::vector<SoftKey>& keys, int row) { keys.push_back({0, 0, row}); }
// The two strings are walked together, so they must be the same length; each key is 10 wide.
void AddChars(std::vector<SoftKey>& keys, const char* normal, const char* shifted) {
  for (; *normal; ++normal, ++shifted)
    keys.push_back({static_cast<char16_t>(*normal), static_cast<char16_t>(*shifted), 10});
}

}  // namespace

SoftKeyboardModel::Generator SoftKeyboardModel::SystemGenerator() {
  return [](uint32_t n) -> uint32_t {
    if (n <= 1) return 0;
    // Rejection sampling: every value in [0, n) equally likely.
    const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
    for (;;) {
      uint32_t v = 0;
      if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
        std::abort();  // the kernel's random source does not fail for 4 bytes
      }
      if (v < limit) return v % n;
    }
  };
}

SoftKeyboardModel::SoftKeyboardModel(bool shuffle, Generator generator)
    : m_shuffle(shuffle), m_generator(std::move(generator)) {
  Build();
}

void SoftKeyboardModel::Build() {
  m_keys.clear();
  AddRow(m_keys, 0);
  m_keys.push_back({u'`', u'~', 10});
  if (m_shuffle) {
    std::u16string digits = u"0123456789";
    std::u16string symbols = u")!@#$%^&*(";
    while (!digits.empty()) {
      // Each digit is removed together with the symbol at the same index, so it keeps its
      // fixed-layout partner (1 with !, 0 with )).
      const uint32_t b = m_generator(static_cast<uint32_t>(digits.size())) % digits.size();
      m_keys.push_back({digits[b], symbols[b], 10});
      digits.erase(b, 1);
      symbols.erase(b, 1);
    }
  } else {
    AddChars(m_keys, "1234567890", "!@#$%^&*()");
  }
  AddChars(m_keys, "-=", "_+");
  // Special keys have no normal character and carry their code in the shifted slot.
  m_keys.push_back({0, kBackspace, -12});
  AddRow(m_keys, 1);
  AddChars(m_keys, "qwertyuiop[]\\", "QWERTYUIOP{}|");
  m_keys.push_back({0, kDel, -12});
  AddRow(m_keys, 2);
  m_keys.push_back({0, kCaps, 18});
  AddChars(m_keys, "asdfghjkl;'", "ASDFGHJKL:\"");
  m_keys.push_back({0, kHome, 12});
  m_keys.push_back({0, kEnd, -10});
  AddRow(m_keys, 3);
  m_keys.push_back({0, kShift, 25});
  AddChars(m_keys, "zxcvbnm,./", "ZXCVBNM<>?");
  m_keys.push_back({u' ', u' ', -10});
  // The rectangles are cleared, so a rebuild needs Layout again.
  m_laidOut = false;
  m_rects.assign(m_keys.size(), KeyRect{0, 0, 0, 0});
}

void SoftKeyboardModel::Layout(int left, int top, int width, int height) {
  m_rects.assign(m_keys.size(), KeyRect{0, 0, 0, 0});
  m_laidOut = false;
  // The first pass finds the widest row as the sum of absolute widths; entries before the first
  // marker are not counted.
  int breaks = 0, widest = 0, current = 0;
  bool inRow = false;
  for (const SoftKey& k : m_keys) {
    if (k.IsBreak()) {
      if (inRow && current > widest) widest = current;
      ++breaks;
      inRow = true;
      current = 0;
    } else if (inRow) {
      current += std::abs(k.width);
    }
  }
  if (inRow && current > widest) widest = current;
  if (breaks == 0 || widest == 0 || width <= 0 || height <= 0) return;
  m_rowHeight = height / breaks;
  // Four rows at height 200 give 50 each. The widest row is the caps row, at 150, so width 600
  // gives a unit of 40 and a 10-wide key spans 40 pixels.
  m_unit = width / (widest * 0.1);
  double x = left;
  // It starts one row above the top because the first entry is a row marker.
  int y = top - m_rowHeight;
  for (size_t i = 0; i < m_keys.size(); ++i) {
    const SoftKey& k = m_keys[i];
    if (k.IsBreak()) {
      y += m_rowHeight;
      x = left;
      continue;
    }
    const double x1 = k.width < 0 ? left + width : x + std::abs(k.width) * m_unit / 10.0;
    m_rects[i] = {static_cast<int>(x), y, static_cast<int>(x1), y + m_rowHeight};
    x = x1;
  }
  m_laidOut = true;
}

int SoftKeyboardModel::HitTest(int x, int y) const {
  // Before any layout, no point hits a key.
  if (!m_laidOut) return -1;
  for (size_t i = 0; i < m_keys.size(); ++i)
    if (!m_keys[i].IsBreak() && m_rects[i].Contains(x, y)) return static_cast<int>(i);
  return -1;
}

KeyOutput SoftKeyboardModel::Translate(const SoftKey& key) const {
  KeyOutput out;
  if (key.IsBreak()) return out;
  if (!key.IsSpecial()) {
    bool shifted;
    // For letters, shift and caps cancel each other out; other keys follow shift only.
    if (key.normal >= u'a' && key.normal <= u'z') shifted = m_shift != m_caps;
    else shifted = m_shift;
    out.produced = true;
    out.ch = shifted ? key.shifted : key.normal;
    return out;
  }
  // These map to the masked model's control codes (8, 36, 35, 46); other specials produce nothing.
  switch (key.shifted) {
    case kBackspace: out = {true, 8, true}; break;
    case kHome: out = {true, 36, true}; break;
    case kEnd: out = {true, 35, true}; break;
    case kDel: out = {true, 46, true}; break;
    default: break;
  }
  return out;
}

KeyOutput SoftKeyboardModel::Press(int index) {
  if (index < 0 || static_cast<size_t>(index) >= m_keys.size()) return {};
  const SoftKey& key = m_keys[static_cast<size_t>(index)];
  // Shift is not released after a character; it stays on until pressed again.
  if (key.IsSpecial() && key.shifted == kShift) {
    m_shift = !m_shift;
    return {};
  }
  if (key.IsSpecial() && key.shifted == kCaps) {
    m_caps = !m_caps;
    return {};
  }
  return Translate(key);
}

std::u16string SoftKeyboardModel::SpecialLabel(char16_t code) {
  switch (code) {
    case kCaps: return u"Caps";
    case kShift: return u"Shift";
    case kBackspace: return u"<-Bspc";
    case kHome: return u"Home";
    case kEnd: return u"End";
    case kDel: return u"Del";
    default: break;
  }
  // Codes from 112 upward are labelled F1, F2 and so on.
  if (code >= 112) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "F%d", code - 111);
    std::u16string out;
    for (const char* p = buf; *p; ++p) out.push_back(static_cast<char16_t>(*p));
    return out;
  }
  return u"#ERR#";
}

// The digits in key order, which shows the shuffled order.
std::u16string SoftKeyboardModel::DigitRow() const {
  std::u16string out;
  for (const SoftKey& k : m_keys)
    if (k.normal >= u'0' && k.normal <= u'9') out.push_back(k.normal);
  return out;
}

}  // namespace r7k::ui
