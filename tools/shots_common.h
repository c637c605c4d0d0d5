#pragma once
// What the screenshot programs share: a widget's picture framed with a plain title bar, as a window
// manager would frame it, and the saving of each picture into the output folder.
#include <QColor>
#include <QDir>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QWidget>

#include <algorithm>
#include <cstdio>

namespace r7k::shots {

inline QImage Framed(QWidget& w) {
  // In the widget's own pixels: at a device pixel ratio above 1 the frame grows with it.
  const QImage client = w.grab().toImage();
  const qreal dpr = client.devicePixelRatio();
  const int width = qRound(client.width() / dpr), height = qRound(client.height() / dpr);
  QFont f = QGuiApplication::font();
  f.setBold(true);
  const int bar = std::max(24, QFontMetrics(f).height() + 8), border = 1;
  QImage img(qRound((width + 2 * border) * dpr), qRound((height + bar + border) * dpr), QImage::Format_RGB32);
  img.setDevicePixelRatio(dpr);
  img.fill(QColor(60, 60, 60));
  QPainter p(&img);
  p.fillRect(QRect(border, border, width, bar - border), QColor(52, 101, 164));
  p.setPen(Qt::white);
  p.setFont(f);
  p.drawText(QRect(border + 8, border, width - 16, bar - border), Qt::AlignVCenter | Qt::AlignLeft, w.windowTitle());
  p.drawImage(QPoint(border, bar), client);
  return img;
}

// Writes `name`.png into the folder and prints its path; counts a failure in `failures`.
inline void Save(const QString& folder, const QImage& img, const char* name, int& failures) {
  const QString path = QDir(folder).filePath(QString::fromLatin1(name) + ".png");
  if (!img.save(path)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    ++failures;
    return;
  }
  std::printf("%s\n", qPrintable(path));
}

// True when every sampled pixel (every third in both directions) has the first pixel's colour: a
// picture that shows nothing.
inline bool SingleColoured(const QImage& img) {
  const QRgb first = img.pixel(0, 0);
  for (int y = 0; y < img.height(); y += 3)
    for (int x = 0; x < img.width(); x += 3)
      if (img.pixel(x, y) != first) return false;
  return true;
}

}  // namespace r7k::shots
