/*
 * Turns the field height into circle geometry and tracks three values: the text, the caret index,
 * and m_position, which is the caret's slot among the visible circles. The slot is kept between
 * zero and both the visible count and the length. Keys, clicks and SetText move the index and the
 * slot together, and Circles and CaretX turn them into pixels.
 */
#include "ui/models/masked_field_model.h"

#include <algorithm>

namespace r7k::ui {

// Height 30, width 200: font height 20, diameter 16, step 18, visible (196)/18 = 10, circle y
// (30-16)/2 = 7. Heights below 15 count as 15.
MaskedMetrics MaskedFieldModel::ComputeMetrics(int left, int width, int height) {
  const int h = std::max(height, kMinHeight);
  MaskedMetrics m;
  m.fontHeight = h - 10;
  m.fontWidth = h - 14;
  m.diameter = h - 14;
  m.step = h - 12;
  m.visible = std::max(0, (width - 4) / m.step);
  m.firstX = left + 3;
  m.circleY = (h - m.diameter) / 2;
  return m;
}

void MaskedFieldModel::Layout(int left, int width, int height) {
  m_left = left;
  m_metrics = ComputeMetrics(left, width, height);
  m_laidOut = true;
  m_position = std::min(m_position, m_metrics.visible);
}

void MaskedFieldModel::SetText(std::u16string_view text, int caretIndex) {
  // A maximum of 0 means no limit.
  if (m_max > 0 && static_cast<int>(text.size()) > m_max) text = text.substr(0, m_max);
  m_text.Assign(text);
  const int length = Length();
  if (length == 0) {
    m_caret = m_position = 0;
  } else if (caretIndex > 0) {
    m_caret = std::min(caretIndex, length);
    m_position = std::min(m_caret, Visible());
  } else {
    m_caret = std::max(0, m_caret - m_position);
    m_caret = std::min(m_caret, length);
    m_position = 0;
  }
}

void MaskedFieldModel::Clear() {
  m_text.Clear();
  m_caret = m_position = 0;
}

void MaskedFieldModel::OnKey(char16_t ch, bool control) {
  const int visible = Visible();
  if (control) {
    switch (ch) {
      case kKeyBackspace:
        if (Length() > 0 && m_caret > 0) {
          m_text.Erase(static_cast<size_t>(m_caret - 1));
          --m_caret;
          m_position = std::min(m_caret, visible);
        }
        break;
      case kKeyEnd:
        m_caret = Length();
        m_position = std::min(Length(), visible);
        break;
      case kKeyHome: m_caret = m_position = 0; break;
      case kKeyLeft:
        if (m_caret <= 0) {
          m_caret = m_position = 0;
        } else {
          --m_caret;
          --m_position;
          // Moving left out of slot 0 goes back a page: with 10 visible and 15 characters, the
          // slot becomes min(9, 15) = 9.
          if (m_position < 0) m_position = std::min(m_position + visible, Length());
          m_position = std::max(m_position, 0);
        }
        break;
      case kKeyRight:
        // At the end, or one character before it, Right jumps to the end.
        if (m_caret + 1 >= Length()) {
          m_caret = Length();
          m_position = std::min(Length(), visible);
        } else {
          ++m_caret;
          m_position = std::min(m_position + 1, visible);
        }
        break;
      case kKeyDelete:
        // Delete keeps the caret index and resets the slot only at index 0.
        if (m_caret < Length()) {
          m_text.Erase(static_cast<size_t>(m_caret));
          if (m_caret == 0) m_position = 0;
        }
        break;
      default: break;
    }
    return;
  }
  // Once the maximum is reached, further characters are dropped.
  if (m_max > 0 && Length() >= m_max) return;
  if (m_caret >= Length()) {
    m_text.Insert(m_text.size(), ch);
    m_caret = Length();
    m_position = std::min(Length(), visible);
  } else {
    m_text.Insert(static_cast<size_t>(m_caret), ch);
    ++m_caret;
    m_position = std::min(m_position + 1, visible);
  }
}

void MaskedFieldModel::OnMouse(int x) {
  // Before any layout, the step of the minimum height (3) is used.
  const int s = m_metrics.step > 0 ? m_metrics.step : ComputeMetrics(0, 0, kMinHeight).step;
  const int length = Length();
  int caret;
  // Step 18, 4 characters: x 40 gives 2 with remainder 4 < 9, so caret 2; x 50 gives remainder 14
  // ≥ 9, so caret 3; any x beyond 74 gives 4.
  if (x > length * s + 2) {
    caret = length;
  } else {
    caret = std::max(0, x) / s;
    if (std::max(0, x) % s >= (s + 1) / 2) ++caret;
  }
  caret = std::min(caret, Visible());
  caret = std::min(caret, length);  // never past the end of the text
  m_caret = caret;
  m_position = std::min(caret, Visible());
}

std::vector<Circle> MaskedFieldModel::Circles() const {
  std::vector<Circle> out;
  const int n = std::min(Length(), Visible());
  // Only the visible circles are returned, starting at m_left rather than firstX.
  for (int i = 0; i < n; ++i) out.push_back({m_left + i * m_metrics.step, m_metrics.circleY, m_metrics.diameter});
  return out;
}

int MaskedFieldModel::CaretX() const {
  if (m_position == 0) return m_metrics.firstX;
  // Slot 2, step 18, firstX 3 gives 40.
  return m_position * m_metrics.step + m_metrics.firstX + 1;
}

}  // namespace r7k::ui
