/*
 * Draws the manager's artwork in code: a gradient banner with rings and a bold title, a token
 * picture, a multi-size application icon, and the tree entries' icons. The banner size helpers
 * measure with the same enlarged font that BannerPixmap paints with, so the height and minimum
 * width they report fit the drawn title.
 */
#include "artwork.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

#include <algorithm>

namespace r7k::manager {

namespace {
constexpr int kBannerTextLeft = 16, kBannerOrnament = 110;  // the rings at the right end
constexpr int kBannerHeight = 55, kBannerTextMargin = 8;

// One and a half times the desktop's size.
QFont BannerFont() {
  QFont font = QApplication::font();
  if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * 1.5);
  else font.setPixelSize(font.pixelSize() * 3 / 2);
  font.setBold(true);
  return font;
}

// A transparent or filled canvas of `size` device-independent pixels at `ratio`.
QPixmap Canvas(QSize size, qreal ratio) {
  // Ratios below 1 become 1. The backing store is size times ratio, so 100×50 at ratio 2 is
  // 200×100 device pixels.
  ratio = std::max<qreal>(ratio, 1.0);
  QPixmap pixmap(size * ratio);
  pixmap.setDevicePixelRatio(ratio);
  // Returned unfilled. BannerPixmap paints every pixel and TokenPicture fills it white first.
  return pixmap;
}

void DrawManagerIcon(QPainter& p, qreal scale) {
  p.save();
  p.scale(scale, scale);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(40, 90, 150));
  p.drawRoundedRect(QRectF(4, 14, 32, 20), 5, 5);
  p.setBrush(QColor(190, 190, 195));
  p.drawRect(QRectF(36, 18, 8, 12));
  p.setBrush(QColor(255, 210, 80));
  p.drawEllipse(QPointF(13, 24), 4, 4);
  p.restore();
}
}  // namespace

// At least 55 pixels, or the font's line height plus 8 pixels above and below when that is taller.
int BannerHeight() { return std::max(kBannerHeight, QFontMetrics(BannerFont()).height() + 2 * kBannerTextMargin); }

int BannerMinimumWidth(const QString& title) {
  // Text inset plus title advance plus ring area. For example, a 300-pixel title needs 426 pixels.
  return kBannerTextLeft + QFontMetrics(BannerFont()).horizontalAdvance(title) + kBannerOrnament;
}

QPixmap BannerPixmap(QSize size, const QString& title, qreal ratio) {
  QPixmap pixmap = Canvas(size, ratio);
  QPainter p(&pixmap);
  QLinearGradient gradient(0, 0, size.width(), 0);
  gradient.setColorAt(0, QColor(24, 62, 110));
  gradient.setColorAt(1, QColor(74, 134, 200));
  p.fillRect(QRect(QPoint(0, 0), size), gradient);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(255, 255, 255, 90), 2));
  // Four rings centred 60 pixels from the right edge, with radii 12, 22, 32 and 42.
  for (int i = 0; i < 4; ++i) p.drawEllipse(QPoint(size.width() - 60, size.height() / 2), 12 + 10 * i, 12 + 10 * i);
  p.setFont(BannerFont());
  p.setPen(Qt::white);
  p.drawText(QRect(kBannerTextLeft, 0, size.width() - kBannerTextLeft, size.height()), Qt::AlignVCenter | Qt::AlignLeft,
             title);
  return pixmap;
}

QPixmap TokenPicture(QSize size, qreal ratio) {
  QPixmap pixmap = Canvas(size, ratio);
  pixmap.fill(Qt::white);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const double w = size.width(), h = size.height();
  const QRectF body(w * 0.22, h * 0.38, w * 0.5, h * 0.24);
  const QRectF plug(body.right(), body.center().y() - h * 0.07, w * 0.12, h * 0.14);
  p.setPen(QPen(QColor(90, 90, 90), 2));
  p.setBrush(QColor(200, 200, 205));
  p.drawRect(plug);
  QLinearGradient gradient(body.topLeft(), body.bottomLeft());
  gradient.setColorAt(0, QColor(60, 110, 170));
  gradient.setColorAt(1, QColor(25, 55, 100));
  p.setBrush(gradient);
  p.drawRoundedRect(body, h * 0.06, h * 0.06);
  p.setBrush(QColor(120, 220, 120));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPointF(body.left() + body.width() * 0.12, body.center().y()), h * 0.025, h * 0.025);
  QFont font = QApplication::font();
  // The caption is 7% of the picture height, never below 10 pixels.
  font.setPixelSize(std::max(10, int(h * 0.07)));
  font.setBold(true);
  p.setFont(font);
  p.setPen(Qt::white);
  p.drawText(body.adjusted(body.width() * 0.2, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("R7K"));
  return pixmap;
}

QIcon ManagerIcon() {
  QIcon icon;
  for (const int side : {16, 24, 32, 48, 64, 96, 128}) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    // The icon is drawn on a 48-unit grid, so side/48 scales it. For example, the 24-pixel size
    // uses 0.5.
    DrawManagerIcon(p, side / 48.0);
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

QIcon TreeIcon(int image) {
  QStyle* style = QApplication::style();
  switch (image) {
    case 0: return ManagerIcon();
    case 1: return style->standardIcon(QStyle::SP_DialogApplyButton);
    case 2: return style->standardIcon(QStyle::SP_FileDialogDetailedView);
    case 3: return style->standardIcon(QStyle::SP_DialogSaveButton);
    case 4: return style->standardIcon(QStyle::SP_DriveHDIcon);
    case 5: return style->standardIcon(QStyle::SP_FileDialogContentsView);
    case 6: return style->standardIcon(QStyle::SP_MessageBoxInformation);
  }
  // Any other image index gives a null icon.
  return {};
}

}  // namespace r7k::manager
