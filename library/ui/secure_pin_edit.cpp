/*
 * A QLineEdit with password echo that refuses paste, copy, cut, undo, redo, Esc, middle clicks and
 * drops. event() claims the paste, Esc, undo and redo keys at the shortcut stage, so they reach
 * keyPressEvent as key presses. There they are accepted and dropped instead of going to the base
 * class or the dialog. focusInEvent emits focusEntered after the base handling.
 */
#include "ui/secure_pin_edit.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMouseEvent>

namespace r7k::ui {

SecurePinEdit::SecurePinEdit(QWidget* parent) : QLineEdit(parent) {
  setEchoMode(QLineEdit::Password);
  setContextMenuPolicy(Qt::NoContextMenu);
  setAcceptDrops(false);
  setDragEnabled(false);
  setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
}

SecretText SecurePinEdit::Pin() const {
  const QString text = QLineEdit::text();
  // The view spans text.size() UTF-16 units of the edit's current text.
  return SecretText(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size())));
}

void SecurePinEdit::SetPin(std::u16string_view pin) {
  setText(QString::fromUtf16(pin.data(), static_cast<qsizetype>(pin.size())));
}

void SecurePinEdit::ClearPin() {
  // setText drops the undo history along with the text.
  setText(QString());
}

static bool IsPaste(QKeyEvent* e) {
  return e->matches(QKeySequence::Paste) || (e->key() == Qt::Key_Insert && (e->modifiers() & Qt::ShiftModifier));
}

bool SecurePinEdit::event(QEvent* e) {
  if (e->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(e);
    if (IsPaste(key) || key->key() == Qt::Key_Escape || key->matches(QKeySequence::Undo) ||
        key->matches(QKeySequence::Redo)) {
      e->accept();  // ours: no shortcut elsewhere acts on it
      return true;
    }
  }
  return QLineEdit::event(e);
}

void SecurePinEdit::keyPressEvent(QKeyEvent* e) {
  if (IsPaste(e) || e->key() == Qt::Key_Escape || e->matches(QKeySequence::Undo) || e->matches(QKeySequence::Redo) ||
      e->matches(QKeySequence::Copy) || e->matches(QKeySequence::Cut)) {
    // The event is accepted and not passed on, so the base class does not act on it and the dialog
    // never sees Esc.
    e->accept();
    return;
  }
  QLineEdit::keyPressEvent(e);
}

void SecurePinEdit::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::MiddleButton) {
    // The press is swallowed along with the release, so the base class sees neither half of a
    // middle click.
    e->accept();
    return;
  }
  QLineEdit::mousePressEvent(e);
}

void SecurePinEdit::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::MiddleButton) {  // the selection paste of X11
    e->accept();
    return;
  }
  QLineEdit::mouseReleaseEvent(e);
}

// Drops are ignored here as well as turned off in the constructor, so a drag is never accepted.
void SecurePinEdit::dragEnterEvent(QDragEnterEvent* e) { e->ignore(); }
void SecurePinEdit::dropEvent(QDropEvent* e) { e->ignore(); }

void SecurePinEdit::focusInEvent(QFocusEvent* e) {
  QLineEdit::focusInEvent(e);
  emit focusEntered();
}

}  // namespace r7k::ui
