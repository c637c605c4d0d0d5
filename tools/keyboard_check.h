#pragma once
// Finds key caps that the on-screen keyboard cuts, in its picture: the text of a key that fits leaves
// the face's outermost rows and columns (inside the key's frame) in the face's colour; a cap too wide
// or too tall for its key reaches them, or runs over into the next key.
#include <QHash>

#include <cmath>
#include <QImage>
#include <QString>
#include <QStringList>

#include "shots_checks.h"
#include "ui/soft_keyboard_widget.h"

namespace r7k::shots {

inline QString KeyName(const r7k::ui::SoftKey& key) {
  if (key.IsSpecial()) return QString::fromStdU16String(r7k::ui::SoftKeyboardModel::SpecialLabel(key.shifted));
  if (key.shifted == u' ') return QStringLiteral("Space");
  return QString(QChar(key.normal));
}

inline QStringList CutCaps(r7k::ui::SoftKeyboardWidget* keyboard) {
  QStringList out;
  if (!keyboard->isVisible()) return out;
  const QImage img = keyboard->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const qreal dpr = img.devicePixelRatio();
  const auto& keys = keyboard->Model().Keys();
  const auto& rects = keyboard->Model().Rects();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].IsBreak()) continue;
    // The face in device pixels: inside the frame's lines, which are wider above a ratio of 1.
    const int line = dpr > 1 ? static_cast<int>(std::ceil(dpr / 2)) : 0;
    const int x0 = static_cast<int>(std::ceil((rects[i].x0 + 1) * dpr)) + line;
    const int y0 = static_cast<int>(std::ceil((rects[i].y0 + 1) * dpr)) + line;
    const int x1 = static_cast<int>((rects[i].x1 - 1) * dpr) - 1 - line;
    const int y1 = static_cast<int>((rects[i].y1 - 1) * dpr) - 1 - line;
    if (x1 - x0 < 4 || y1 - y0 < 4 || x1 >= img.width() || y1 >= img.height()) {
      out << QStringLiteral("key \"%1\": no room").arg(KeyName(keys[i]));
      continue;
    }
    QHash<QRgb, int> counts;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) ++counts[img.pixel(x, y)];
    QRgb face = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
      if (it.value() > most) most = it.value(), face = it.key();
    bool touches = false;
    auto look = [&](int x, int y) {
      if (Contrast(QColor(img.pixel(x, y)), QColor(face)) >= kLeastContrast) touches = true;
    };
    for (int x = x0; x <= x1; ++x) look(x, y0), look(x, y1);
    for (int y = y0; y <= y1; ++y) look(x0, y), look(x1, y);
    if (touches)
      out << QStringLiteral("key \"%1\" (%2x%3): its cap reaches the key's edge")
                 .arg(KeyName(keys[i]))
                 .arg(rects[i].x1 - rects[i].x0)
                 .arg(rects[i].y1 - rects[i].y0);
  }
  return out;
}

}  // namespace r7k::shots
