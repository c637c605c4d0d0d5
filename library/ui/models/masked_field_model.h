#pragma once
// The state and geometry of the masked PIN field: one black circle per character, a caret among
// the visible circles. Pure: the widget paints what this computes and feeds it keys and clicks.
#include <vector>

#include "ui/models/secret.h"

namespace r7k::ui {

// Control codes of OnKey (with the control flag set).
inline constexpr char16_t kKeyBackspace = 8, kKeyEnd = 35, kKeyHome = 36, kKeyLeft = 37, kKeyRight = 39,
                          kKeyDelete = 46;

struct MaskedMetrics {
  int fontHeight = 0;
  int fontWidth = 0;
  int diameter = 0;  // d
  int step = 0;      // s
  int visible = 16;
  int firstX = 0;
  int circleY = 0;
};

struct Circle {
  int x, y, diameter;
};

class MaskedFieldModel {
 public:
  // Heights below this give no room for a circle.
  static constexpr int kMinHeight = 15;
  static MaskedMetrics ComputeMetrics(int left, int width, int height);

  void SetMaxLength(int max) { m_max = max < 0 ? 0 : max; }
  int MaxLength() const { return m_max; }

  // The text, cut to the maximum length, with the caret placed by the caret rule.
  void SetText(std::u16string_view text, int caretIndex);
  void Clear();
  std::u16string_view Text() const { return m_text.View(); }
  const SecretText& Secret() const { return m_text; }
  int Length() const { return static_cast<int>(m_text.size()); }
  int Caret() const { return m_caret; }
  int Position() const { return m_position; }

  // Computed once, at the first paint; until then 16 characters count as visible.
  void Layout(int left, int width, int height);
  bool LaidOut() const { return m_laidOut; }
  const MaskedMetrics& Metrics() const { return m_metrics; }
  int Visible() const { return m_metrics.visible; }

  void OnKey(char16_t ch, bool control);
  void OnMouse(int x);

  std::vector<Circle> Circles() const;
  int CaretX() const;

 private:
  int Clamp(int v, int lo, int hi) const { return v < lo ? lo : (v > hi ? hi : v); }

  SecretText m_text;
  int m_caret = 0;
  int m_position = 0;
  int m_max = 0;
  int m_left = 0;
  bool m_laidOut = false;
  MaskedMetrics m_metrics;
};

}  // namespace r7k::ui
