/*
 * Declares the widget half of the masked PIN field. All of the text, caret and geometry stay in
 * the owned model, and the r7kFieldLength property exposes the typed count to Qt.
 */
#pragma once
// The masked PIN field: a circle in the text colour for each character, fed by the on-screen keyboard.
#include <QWidget>

#include "ui/models/masked_field_model.h"

namespace r7k::ui {

class MaskedPinField : public QWidget {
  Q_OBJECT
  Q_PROPERTY(int r7kFieldLength READ TypedLength)
 public:
  explicit MaskedPinField(QWidget* parent = nullptr);

  MaskedFieldModel& Model() { return m_model; }
  const MaskedFieldModel& Model() const { return m_model; }
  // Returns a copy, which SecretText's destructor wipes.
  SecretText Pin() const { return m_model.Secret(); }
  void SetPin(std::u16string_view text, int caretIndex);
  void ClearPin();
  void SetMaxLength(int max) { m_model.SetMaxLength(max); }
  void OnKey(char16_t ch, bool control);
  void SetCaretVisible(bool visible);
  int TypedLength() const;
  bool CaretVisible() const { return m_caretVisible; }

 signals:
  // Emitted after every edit, including a clear.
  void changed();
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  MaskedFieldModel m_model;
  // Starts hidden; focusInEvent turns it on.
  bool m_caretVisible = false;
};

}  // namespace r7k::ui
