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
  // The dialog's own client size from the table, and the keyboard's.
  QSize BaseSize() const { return m_baseSize; }
  QSize KeyboardSize() const;
  QWidget* Control(uint32_t id) const { return m_controls.value(id); }
  template <class T>
  T* ControlAs(uint32_t id) const {
    return qobject_cast<T*>(Control(id));
  }

 protected:
  // Creates every control of the table; masked fields, PIN edits and round indicators are ours.
  void BuildControls();

 private:
  DialogTable m_table;
  QSize m_baseSize;
  QHash<uint32_t, QWidget*> m_controls;
};

}  // namespace r7k::ui
