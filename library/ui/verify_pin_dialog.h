#pragma once
// The verify-PIN dialog. Plain road: it stays up for the whole prompt and hands each Login and
// each change of PIN to the library as an event, whose verdict it then carries out. Secure road:
// one attempt; it ends with the PIN (or a change) for the library to verify.
#include <functional>

#include <QTimer>

#include "ui/dialog_base.h"
#include "ui/models/pin_rules.h"
#include "ui/models/secret.h"
#include "ui/ui_api.h"

class QCheckBox;
class QPushButton;

namespace r7k::ui {

class MaskedPinField;
class SecurePinEdit;
class SoftKeyboardWidget;

struct PinPromptSettings {
  Road road = Road::kPlain;
  int min = 0;
  int max = 12;
  bool softKeyboard = false;
  bool keyboardAllowed = true;
  uint32_t langId = 0;
};

PinPromptSettings SettingsFrom(const r7k_ui_pin_prompt& prompt);

// The library's answer to an event; runs on the thread that asked for the prompt.
using EventHandler = std::function<void(const r7k_ui_event&, r7k_ui_verdict&)>;

class VerifyPinDialog : public TableDialog {
  Q_OBJECT
 public:
  VerifyPinDialog(const PinPromptSettings& settings, EventHandler handler, QWidget* parent = nullptr);
  ~VerifyPinDialog() override;

  // Secure road: the PIN text to start from.
  void SetInitialPin(std::u16string_view pin);
  // After the dialog ended (secure road): the PIN, or the old and new PIN of a change.
  const SecretText& ResultPin() const { return m_resultPin; }
  const SecretText& ResultNewPin() const { return m_resultNewPin; }
  bool Changed() const { return m_changed; }
  bool Verified() const { return m_verified; }

  bool KeyboardShown() const { return m_keyboardOn; }
  SoftKeyboardWidget* Keyboard() const { return m_keyboard; }
  const PinBounds& Bounds() const { return m_bounds; }
  // The settings the change dialog opened from here takes (tests replace the keyboard's sleeper).
  std::function<void(QDialog*)> onChildDialog;

 private slots:
  void OnLogin();
  void OnChangePin();
  void OnKeyboardToggled(bool on);
  void OnTick();
  void UpdateLogin();

 private:
  SecretText CurrentPin() const;
  void ShowKeyboard(bool on, bool moveText);
  void AfterFailure();
  void ShowVerdictMessage(const r7k_ui_verdict& verdict);
  void Finish(int result);

  PinPromptSettings m_settings;
  EventHandler m_handler;
  PinBounds m_bounds;
  SecurePinEdit* m_edit = nullptr;
  MaskedPinField* m_masked = nullptr;
  QPushButton* m_login = nullptr;
  QCheckBox* m_keyboardCheck = nullptr;
  SoftKeyboardWidget* m_keyboard = nullptr;
  QTimer m_timer;
  bool m_keyboardOn = false;
  bool m_verified = false;
  bool m_changed = false;
  bool m_busy = false;
  SecretText m_resultPin, m_resultNewPin;
};

}  // namespace r7k::ui
