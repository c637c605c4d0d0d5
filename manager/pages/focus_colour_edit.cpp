/*
 * Colours line edits by state. EditLookColours picks a background and text pair for Rest, Focus or
 * Greyed from the theme. CFocusColourEdit applies that pair through its palette whenever focus
 * changes, and again when the application palette or style changes.
 */
#include "pages/focus_colour_edit.h"

#include <QApplication>
#include <QEvent>

namespace r7k::manager {

// Dark when the base is darker than the text: a black base with white text gives 0 < 255.
bool IsDarkTheme(const QPalette& theme) {
  return theme.color(QPalette::Active, QPalette::Base).lightness() <
         theme.color(QPalette::Active, QPalette::Text).lightness();
}

EditColours EditLookColours(const QPalette& theme, EditLook look) {
  const bool dark = IsDarkTheme(theme);
  switch (look) {
    case EditLook::Focus:
      // Focus uses fixed colours rather than theme ones, with a darker pair on a dark theme so the
      // text stays readable.
      return dark ? EditColours{QColor(0x5C, 0x52, 0x00), QColor(0xFF, 0xFF, 0xFF)}
                  : EditColours{kFocusColour, QColor(0x00, 0x00, 0x00)};
    case EditLook::Greyed:
      return {theme.color(QPalette::Active, QPalette::Window), theme.color(QPalette::Active, QPalette::WindowText)};
    case EditLook::Rest: break;
  }
  return {theme.color(QPalette::Active, QPalette::Base), theme.color(QPalette::Active, QPalette::Text)};
}

CFocusColourEdit::CFocusColourEdit(QWidget* parent) : QLineEdit(parent) { SetLook(EditLook::Rest); }

void CFocusColourEdit::SetLook(EditLook look) {
  look_ = look;
  // The theme: the application's palette for an edit, never this edit's own changes.
  const QPalette theme = QApplication::palette(this);
  const EditColours colours = EditLookColours(theme, look);
  QPalette p = theme;
  // Both the active and inactive groups get the pair, so the colour holds when the window loses
  // activation.
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::Base, colours.base);
    p.setColor(group, QPalette::Text, colours.text);
  }
  // A disabled edit keeps the theme's disabled pair unless it is greyed on purpose.
  if (look == EditLook::Greyed) {
    p.setColor(QPalette::Disabled, QPalette::Base, colours.base);
    p.setColor(QPalette::Disabled, QPalette::Text, theme.color(QPalette::Disabled, QPalette::WindowText));
  }
  // applying_ keeps changeEvent from reapplying the look while setPalette delivers its own change
  // events.
  applying_ = true;
  setPalette(p);
  applying_ = false;
  update();
}

QColor CFocusColourEdit::colour() const { return palette().color(QPalette::Active, QPalette::Base); }
QColor CFocusColourEdit::textColour() const { return palette().color(QPalette::Active, QPalette::Text); }

void CFocusColourEdit::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  SetLook(EditLook::Focus);
  emit focusGained();
}

void CFocusColourEdit::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  SetLook(EditLook::Rest);
  emit focusLost();
}

// Reapplies the current look against the new theme, so a focused or greyed edit keeps its state
// after a theme switch.
void CFocusColourEdit::changeEvent(QEvent* event) {
  QLineEdit::changeEvent(event);
  // The desktop's theme changed: the colours follow it.
  if (!applying_ && (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::StyleChange))
    SetLook(look_);
}

}  // namespace r7k::manager
