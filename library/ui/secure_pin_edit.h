#pragma once
// The PIN edit: password echo, nothing pasted or dropped into it, Esc kept from closing the
// dialog, input methods told that the text is hidden and sensitive. Its owner reads the PIN
// through Pin() only.
#include <QLineEdit>

#include "ui/models/secret.h"

namespace r7k::ui {

class SecurePinEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit SecurePinEdit(QWidget* parent = nullptr);
  SecretText Pin() const;
  void SetPin(std::u16string_view pin);
  void ClearPin();

 signals:
  void focusEntered();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  bool event(QEvent* event) override;
};

}  // namespace r7k::ui
