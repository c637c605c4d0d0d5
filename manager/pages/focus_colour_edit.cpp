#include "pages/focus_colour_edit.h"

#include <QPalette>

namespace r7k::manager {

CFocusColourEdit::CFocusColourEdit(QWidget* parent) : QLineEdit(parent) { SetColour(kNoFocusColour); }

void CFocusColourEdit::SetColour(const QColor& colour) {
  QPalette p = palette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
    p.setColor(group, QPalette::Base, colour);
  setPalette(p);
  update();
}

QColor CFocusColourEdit::colour() const { return palette().color(QPalette::Active, QPalette::Base); }

void CFocusColourEdit::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  SetColour(kFocusColour);
  emit focusGained();
}

void CFocusColourEdit::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  SetColour(kNoFocusColour);
  emit focusLost();
}

}  // namespace r7k::manager
