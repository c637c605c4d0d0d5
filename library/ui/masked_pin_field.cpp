/*
 * Draws a PIN as filled circles inside a sunken two-pixel frame and passes keys, clicks and sizes
 * to the MaskedFieldModel it owns, which holds the text, the caret and the geometry. Each editing
 * method changes the model, schedules a repaint and emits changed(). The layout is taken from the
 * widget size on every resize, or at the first paint if no resize came first.
 */
#include "ui/masked_pin_field.h"

#include <QMouseEvent>
#include <QPainter>

namespace r7k::ui {

MaskedPinField::MaskedPinField(QWidget* parent) : QWidget(parent) {
  // Strong focus takes focus from both tab and click, and focusInEvent then puts the caret at the
  // end.
  setFocusPolicy(Qt::StrongFocus);
  // No input-method text is delivered; characters arrive only through OnKey.
  setAttribute(Qt::WA_InputMethodEnabled, false);
  setCursor(Qt::IBeamCursor);
  // A field that shows text on its base (the screenshot program's colour check).
  setProperty("r7kField", true);
}

int MaskedPinField::TypedLength() const { return m_model.Length(); }

void MaskedPinField::SetPin(std::u16string_view text, int caretIndex) {
  m_model.SetText(text, caretIndex);
  update();
  emit changed();
}

void MaskedPinField::ClearPin() {
  m_model.Clear();
  update();
  emit changed();
}

void MaskedPinField::OnKey(char16_t ch, bool control) {
  m_model.OnKey(ch, control);
  update();
  emit changed();
}

void MaskedPinField::SetCaretVisible(bool visible) {
  m_caretVisible = visible;
  update();
}

// Layout also clamps the caret slot to the new number of visible circles.
void MaskedPinField::resizeEvent(QResizeEvent*) { m_model.Layout(0, width(), height()); }

void MaskedPinField::paintEvent(QPaintEvent*) {
  // A paint that comes before any resize lays out the model itself.
  if (!m_model.LaidOut()) m_model.Layout(0, width(), height());
  QPainter p(this);
  const QRect r = rect();
  // The palette's field colours (base and text, a pair) inside a sunken frame of its shades.
  const QPalette& pal = palette();
  const QColor base = pal.color(QPalette::Base), text = pal.color(QPalette::Text);
  p.fillRect(r, base);
  p.setPen(pal.color(QPalette::Mid));
  p.drawLine(r.topLeft(), r.topRight());
  p.drawLine(r.topLeft(), r.bottomLeft());
  p.setPen(pal.color(QPalette::Light));
  p.drawLine(r.bottomLeft(), r.bottomRight());
  p.drawLine(r.topRight(), r.bottomRight());
  const QRect in = r.adjusted(1, 1, -1, -1);
  p.setPen(pal.color(QPalette::Dark));
  p.drawLine(in.topLeft(), in.topRight());
  p.drawLine(in.topLeft(), in.bottomLeft());
  p.setPen(pal.color(QPalette::Midlight));
  p.drawLine(in.bottomLeft(), in.bottomRight());
  p.drawLine(in.topRight(), in.bottomRight());

  // The circles are drawn without antialiasing, so their edges fall on whole pixels.
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(Qt::NoPen);
  p.setBrush(text);
  for (const Circle& c : m_model.Circles()) p.drawEllipse(c.x, c.y, c.diameter, c.diameter);

  const MaskedMetrics& m = m_model.Metrics();
  const int caretX = m_model.CaretX();
  // The caret is centred vertically: a height of 30 gives a font height of 20, so the line runs
  // from 5 to 24.
  const int top = (height() - m.fontHeight) / 2;
  // A hidden caret is still drawn, in the base colour, so it does not show against the fill.
  p.setPen(m_caretVisible ? text : base);
  p.drawLine(caretX, top, caretX, top + m.fontHeight - 1);
}

void MaskedPinField::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    // The model snaps the click to the nearest gap between circles.
    m_model.OnMouse(static_cast<int>(e->position().x()));
    update();
    emit clicked();
  }
  QWidget::mousePressEvent(e);
}

void MaskedPinField::focusInEvent(QFocusEvent* e) {
  // Getting focus puts the caret after the last character, as the End key does.
  m_model.OnKey(kKeyEnd, true);
  SetCaretVisible(true);
  QWidget::focusInEvent(e);
}

// Losing focus leaves the caret visibility as it was.
void MaskedPinField::focusOutEvent(QFocusEvent* e) { QWidget::focusOutEvent(e); }

}  // namespace r7k::ui
