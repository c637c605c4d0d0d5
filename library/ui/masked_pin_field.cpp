#include "ui/masked_pin_field.h"

#include <QMouseEvent>
#include <QPainter>

namespace r7k::ui {

MaskedPinField::MaskedPinField(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled, false);
  setCursor(Qt::IBeamCursor);
}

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

void MaskedPinField::resizeEvent(QResizeEvent*) { m_model.Layout(0, width(), height()); }

void MaskedPinField::paintEvent(QPaintEvent*) {
  if (!m_model.LaidOut()) m_model.Layout(0, width(), height());
  QPainter p(this);
  const QRect r = rect();
  // Sunken frame: grey and white outside, grey and light grey one pixel inside.
  const QColor grey(150, 150, 150), light(220, 220, 220);
  p.fillRect(r, Qt::white);
  p.setPen(grey);
  p.drawLine(r.topLeft(), r.topRight());
  p.drawLine(r.topLeft(), r.bottomLeft());
  p.setPen(Qt::white);
  p.drawLine(r.bottomLeft(), r.bottomRight());
  p.drawLine(r.topRight(), r.bottomRight());
  const QRect in = r.adjusted(1, 1, -1, -1);
  p.setPen(grey);
  p.drawLine(in.topLeft(), in.topRight());
  p.drawLine(in.topLeft(), in.bottomLeft());
  p.setPen(light);
  p.drawLine(in.bottomLeft(), in.bottomRight());
  p.drawLine(in.topRight(), in.bottomRight());

  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  for (const Circle& c : m_model.Circles()) p.drawEllipse(c.x, c.y, c.diameter, c.diameter);

  const MaskedMetrics& m = m_model.Metrics();
  const int caretX = m_model.CaretX();
  const int top = (height() - m.fontHeight) / 2;
  p.setPen(m_caretVisible ? Qt::black : Qt::white);
  p.drawLine(caretX, top, caretX, top + m.fontHeight - 1);
}

void MaskedPinField::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    m_model.OnMouse(static_cast<int>(e->position().x()));
    update();
    emit clicked();
  }
  QWidget::mousePressEvent(e);
}

void MaskedPinField::focusInEvent(QFocusEvent* e) {
  m_model.OnKey(kKeyEnd, true);
  SetCaretVisible(true);
  QWidget::focusInEvent(e);
}

void MaskedPinField::focusOutEvent(QFocusEvent* e) { QWidget::focusOutEvent(e); }

}  // namespace r7k::ui
