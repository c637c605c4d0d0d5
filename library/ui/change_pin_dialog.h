#pragma once
// The change-PIN dialog: old, new and confirm PIN, each as an edit or as a masked field fed by
// the on-screen keyboard, and the strength of the new PIN.
#include <QTimer>

#include "ui/dialog_base.h"
#include "ui/models/pin_rules.h"
#include "ui/models/secret.h"

class QCheckBox;
class QPushButton;

namespace r7k::ui {

class MaskedPinField;
class SecurePinEdit;
class SoftKeyboardWidget;
class StrengthIndicator;

class ChangePinDialog : public TableDialog {
  Q_OBJECT
 public:
  ChangePinDialog(Road road, int tokenMin, int tokenMax, bool softKeyboard, bool keyboardAllowed, uint32_t langId,
                  QWidget* parent = nullptr);
  ~ChangePinDialog() override;

  const PinBounds& Bounds() const { return m_bounds; }
  const SecretText& OldPin() const { return m_old; }
  const SecretText& NewPin() const { return m_new; }
  bool KeyboardShown() const { return m_keyboardOn; }
  SoftKeyboardWidget* Keyboard() const { return m_keyboard; }
  // The masked field that the keyboard feeds (1089, 1090 or 1091).
  uint32_t FedField() const { return m_fed; }
  // The indicator shown, 0 for none.
  uint32_t ShownIndicator() const;

 private slots:
  void OnOk();
  void OnTick();
  void UpdateOk();
  void UpdateStrength();
  void OnKeyboardToggled(bool on);

 private:
  SecretText Field(int index) const;  // 0 old, 1 new, 2 confirm
  void Feed(uint32_t maskedId);
  void HideIndicators();

  Road m_road;
  PinBounds m_bounds;
  SecurePinEdit* m_edits[3] = {};
  MaskedPinField* m_masked[3] = {};
  StrengthIndicator* m_indicators[3] = {};  // Low, Mid, High
  QCheckBox* m_strengthCheck = nullptr;
  QCheckBox* m_keyboardCheck = nullptr;
  QPushButton* m_ok = nullptr;
  SoftKeyboardWidget* m_keyboard = nullptr;
  QTimer m_timer;
  bool m_keyboardOn = false;
  uint32_t m_fed = 1089;
  SecretText m_old, m_new;
};

}  // namespace r7k::ui
