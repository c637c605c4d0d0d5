/*
 * Paints a round indicator: a disc of a chosen colour with a bold white caption centred on it,
 * clipped and masked to the largest circle that fits the widget. SetColour and SetLanguageId store
 * state and request a repaint, and paintEvent asks CaptionFont for the font each time.
 */
#include "ui/strength_indicator.h"

#include <QFontInfo>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>

namespace r7k::ui {

StrengthIndicator::StrengthIndicator(QWidget* parent) : QAbstractButton(parent) {
  // The colour starts as the palette's button colour, so an indicator never given a colour draws a
  // disc the same colour as its background.
  m_colour = palette().color(QPalette::Button);
  setFocusPolicy(Qt::NoFocus);
}

void StrengthIndicator::SetColour(const QColor& colour) {
  m_colour = colour;
  update();
}

void StrengthIndicator::SetLanguageId(uint32_t langId) {
  m_langId = langId;
  update();
}

QFont StrengthIndicator::CaptionFont() const {
  QFont f;
  if (m_langId == 1041)
    f.setFamilies(
        {"Noto Serif CJK JP", "Noto Sans CJK JP", "IPAMincho", "IPAGothic", "Times New Roman", "Liberation Serif"});
  else f.setFamilies({"Times New Roman", "Liberation Serif", "DejaVu Serif"});
  // A third larger than the dialog's text.
  const double points = font().pointSizeF() > 0 ? font().pointSizeF() : QFontInfo(font()).pointSizeF();
  // When the widget font is sized in pixels, pointSizeF is -1, so QFontInfo supplies the size. For
  // example, a 9-point font gives a 12-point caption.
  f.setPointSizeF(points * 4 / 3);
  f.setBold(true);
  return f;
}

static QRect CircleRect(const QRect& r) {
  // Centres a square with the shorter side: a 100×60 rectangle gives the 60×60 square starting 20
  // pixels in.
  const int d = std::min(r.width(), r.height());
  return QRect(r.left() + (r.width() - d) / 2, r.top() + (r.height() - d) / 2, d, d);
}

void StrengthIndicator::resizeEvent(QResizeEvent*) { setMask(QRegion(CircleRect(rect()), QRegion::Ellipse)); }

void StrengthIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect r = rect();
  p.fillRect(r, palette().color(QPalette::Button));
  if (isDown() && isEnabled()) {
    p.setPen(QPen(palette().color(QPalette::Highlight), 2));
    p.drawEllipse(r.adjusted(2, 2, -2, -2));
  }
  QPainterPath circle;
  circle.addEllipse(QRectF(CircleRect(r)));
  p.setClipPath(circle);
  p.fillRect(r, m_colour);
  p.setPen(Qt::white);
  p.setFont(CaptionFont());
  p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, text());
}

}  // namespace r7k::ui
