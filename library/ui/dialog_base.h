#pragma once
// Builds a dialog's controls from its layout table and places them in pixels.
#include <QDialog>

#include "ui/dialog_layout.h"

namespace r7k::ui {

class TableDialog : public QDialog {
  Q_OBJECT
 public:
  TableDialog(uint32_t dialogId, QWidget* parent);
  const DialogTable& Table() const { return m_table; }
  // The dialog's own client size from the table (wide enough for its title), and the keyboard's:
  // both at the desktop's font size, or smaller so that the dialog with its keyboard fits the screen.
  QSize BaseSize() const { return m_baseSize; }
  QSize KeyboardSize() const { return m_keyboardSize; }
  // The font of the keyboard's caps, at the dialog's scale.
  const QFont& KeyboardFont() const { return m_keyboardFont; }
  QWidget* Control(uint32_t id) const { return m_controls.value(id); }
  template <class T>
  T* ControlAs(uint32_t id) const {
    return qobject_cast<T*>(Control(id));
  }

 protected:
  // Creates every control of the table; masked fields, PIN edits and round indicators are ours.
  void BuildControls();
  // Gives the dialog `size` and, when it shows already, moves it as far as needed to keep it within
  // its screen (the keyboard makes it grow downwards and to the right).
  void Resize(QSize size);
  void changeEvent(QEvent* event) override;

 private:
  // Widens the dialog to show its title in full, within the screen.
  void FitTitle();

  DialogTable m_table;
  QSize m_baseSize, m_keyboardSize;
  QFont m_keyboardFont;
  QHash<uint32_t, QWidget*> m_controls;
};

}  // namespace r7k::ui
