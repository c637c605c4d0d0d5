/*
 * Runs the PIN prompt with two entry paths: a plain edit, or a masked field worked by the
 * on-screen keyboard. CurrentPin reads whichever one is showing. On the plain road, each Login or
 * change becomes an r7k_ui_event handed synchronously to the handler, and the verdict decides the
 * message, the verified flag and whether the dialog ends. On the secure road, Login and change
 * only fill the result PINs and end the dialog for the caller to verify. A 200 ms timer refreshes
 * the Login button while the keyboard shows.
 */
#include "ui/verify_pin_dialog.h"

#include <QCheckBox>
#include <QPushButton>

#include "ui/change_pin_dialog.h"
#include "ui/masked_pin_field.h"
#include "ui/secure_pin_edit.h"
#include "ui/soft_keyboard_widget.h"
#include "ui/ui_host.h"

namespace r7k::ui {

namespace {
void CopySecret(r7k_ui_secret& out, std::u16string_view text) {
  // At most 260 units are copied, one short of the buffer, and longer PINs are cut.
  const size_t n = std::min<size_t>(text.size(), R7K_UI_TEXT_CAP - 1);
  for (size_t i = 0; i < n; ++i) out.text[i] = text[i];
  out.length = static_cast<uint32_t>(n);
}
QString FromText(const r7k_ui_text& t) {
  // Clamps a length beyond the buffer so the conversion never reads past it.
  return QString::fromUtf16(reinterpret_cast<const char16_t*>(t.text), std::min<qsizetype>(t.length, R7K_UI_TEXT_CAP));
}
}  // namespace

PinPromptSettings SettingsFrom(const r7k_ui_pin_prompt& p) {
  PinPromptSettings s;
  // Any road value other than secure counts as plain.
  s.road = p.road == R7K_UI_ROAD_SECURE ? Road::kSecure : Road::kPlain;
  s.min = static_cast<int>(p.min_len);
  s.max = static_cast<int>(p.max_len);
  s.softKeyboard = p.soft_keyboard != 0;
  s.keyboardAllowed = p.keyboard_allowed != 0;
  s.langId = p.lang_id;
  return s;
}

VerifyPinDialog::VerifyPinDialog(const PinPromptSettings& settings, EventHandler handler, QWidget* parent)
    : TableDialog(20001, parent), m_settings(settings), m_handler(std::move(handler)) {
  BuildControls();
  LocalizeWindow(this, 20001);
  m_edit = ControlAs<SecurePinEdit>(1000);
  m_masked = ControlAs<MaskedPinField>(2002);
  m_login = ControlAs<QPushButton>(2000);
  m_keyboardCheck = ControlAs<QCheckBox>(2003);
  m_bounds = VerifyBounds(settings.road, settings.min, settings.max);

  m_login->setEnabled(false);
  const int limit = VerifyEditLimit(settings.road, m_bounds);
  // A limit of 0 or less leaves the edit at QLineEdit's largest length.
  m_edit->setMaxLength(limit > 0 ? limit : 32767);
  m_masked->SetMaxLength(limit);

  bool keyboard = settings.softKeyboard;
  // When the keyboard is not allowed, the check box is hidden and the keyboard is forced off,
  // whatever softKeyboard asked for.
  if (!settings.keyboardAllowed) {
    keyboard = false;
    m_keyboardCheck->setEnabled(false);
    m_keyboardCheck->hide();
  }
  m_keyboardCheck->setChecked(keyboard);
  ShowKeyboard(keyboard, false);

  connect(m_login, &QPushButton::clicked, this, &VerifyPinDialog::OnLogin);
  connect(ControlAs<QPushButton>(2001), &QPushButton::clicked, this, [this] { Finish(R7K_UI_CANCEL); });
  connect(ControlAs<QPushButton>(2008), &QPushButton::clicked, this, &VerifyPinDialog::OnChangePin);
  connect(m_keyboardCheck, &QCheckBox::toggled, this, &VerifyPinDialog::OnKeyboardToggled);
  connect(m_edit, &QLineEdit::textChanged, this, &VerifyPinDialog::UpdateLogin);
  connect(m_masked, &MaskedPinField::changed, this, &VerifyPinDialog::UpdateLogin);
  connect(&m_timer, &QTimer::timeout, this, &VerifyPinDialog::OnTick);
  m_timer.start(200);
  if (!keyboard) m_edit->setFocus();
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
}

VerifyPinDialog::~VerifyPinDialog() { m_timer.stop(); }

void VerifyPinDialog::SetInitialPin(std::u16string_view pin) {
  // A PIN longer than a positive max is cut. For example, 14 units with max 12 keep the first 12.
  if (m_bounds.max > 0 && static_cast<int>(pin.size()) > m_bounds.max) pin = pin.substr(0, m_bounds.max);
  m_edit->SetPin(pin);
  m_masked->SetPin(pin, static_cast<int>(pin.size()));
  UpdateLogin();
}

SecretText VerifyPinDialog::CurrentPin() const { return m_keyboardOn ? m_masked->Pin() : m_edit->Pin(); }

void VerifyPinDialog::UpdateLogin() {
  m_login->setEnabled(!m_busy && LoginEnabled(m_settings.road, m_bounds, static_cast<int>(CurrentPin().size())));
}

void VerifyPinDialog::ShowKeyboard(bool on, bool moveText) {
  if (moveText) {
    if (on) {
      // Switching to the keyboard copies the edit's text into the masked field. Switching back
      // copies it out and puts the edit's cursor at the masked model's caret.
      const SecretText pin = m_edit->Pin();
      m_masked->SetPin(pin.View(), static_cast<int>(pin.size()));
    } else {
      const SecretText pin = m_masked->Pin();
      m_edit->SetPin(pin.View());
      m_edit->setCursorPosition(m_masked->Model().Caret());
    }
  }
  m_keyboardOn = on;
  const QSize base = BaseSize(), kb = KeyboardSize();
  if (on && !m_keyboard) {  // made when first shown: most prompts never show it
    m_keyboard = new SoftKeyboardWidget(this);
    m_keyboard->setFont(KeyboardFont());
    SetControlId(m_keyboard, 131);
    m_keyboard->Attach(m_masked);
  }
  if (on) {
    // The dialog grows by the keyboard's height and to the wider of the two widths, and the
    // keyboard sits below the base area.
    Resize(QSize(std::max(base.width(), kb.width()), base.height() + kb.height()));
    m_keyboard->setGeometry(0, base.height(), std::max(base.width(), kb.width()), kb.height());
    m_keyboard->show();
    m_masked->show();
    m_edit->hide();
  } else {
    if (m_keyboard) m_keyboard->hide();
    Resize(base);
    m_masked->hide();
    m_edit->show();
    m_edit->setFocus();
  }
  UpdateLogin();
}

void VerifyPinDialog::OnKeyboardToggled(bool on) {
  ShowKeyboard(on, true);
  if (on) m_login->setFocus();
}

void VerifyPinDialog::OnTick() {
  if (!m_keyboardOn) return;
  // Each tick moves focus off the masked field onto the check box and repaints the field.
  if (m_masked->hasFocus()) {
    m_keyboardCheck->setFocus();
    m_masked->update();
  }
  UpdateLogin();
}

void VerifyPinDialog::Finish(int result) {
  // The timer is stopped first so OnTick no longer fires for a finished dialog.
  m_timer.stop();
  done(result);
}

void VerifyPinDialog::ShowVerdictMessage(const r7k_ui_verdict& v) {
  if (!v.message_id && !v.message.length) return;
  ShowMessage({FromText(v.message), FromText(v.caption), v.message_style, this});
}

void VerifyPinDialog::AfterFailure() {
  m_edit->ClearPin();
  m_masked->ClearPin();
  if (m_keyboardOn) m_keyboardCheck->setFocus();
  else m_edit->setFocus();
  m_login->setEnabled(false);
}

void VerifyPinDialog::OnLogin() {
  if (m_busy) return;
  const SecretText pin = CurrentPin();
  const int length = static_cast<int>(pin.size());
  if (m_settings.road == Road::kSecure) {
    // Secure road: no event is sent. The PIN is kept in m_resultPin and the dialog ends OK.
    if (!LoginEnabled(Road::kSecure, m_bounds, length)) return;
    m_resultPin = pin;
    Finish(R7K_UI_OK);
    return;
  }
  // An out-of-range length sends no event: it gets a warning, both fields are emptied and Login is
  // disabled.
  if (length < m_bounds.min || length > m_bounds.max) {
    ShowMessage({Text(20004, QStringLiteral("The PIN length is out of range, please check and reinput!")),
                 Text(20001, QStringLiteral("PIN Verfication")), R7K_UI_MB_ICONWARNING, nullptr});
    m_edit->ClearPin();
    m_masked->ClearPin();
    m_login->setEnabled(false);
    return;
  }
  r7k_ui_event event{};
  event.kind = R7K_UI_EVENT_LOGIN;
  CopySecret(event.pin, pin.View());
  r7k_ui_verdict verdict{};
  m_busy = true;
  // The busy flag and the disabled dialog stop a second Login or change while the handler runs.
  // The event, PIN included, is wiped right after the handler returns.
  setEnabled(false);
  if (m_handler) m_handler(event, verdict);
  WipeMemory(&event, sizeof event);
  setEnabled(true);
  m_busy = false;
  ShowVerdictMessage(verdict);
  m_verified = verdict.verified != 0;
  if (m_verified) {
    Finish(verdict.end ? static_cast<int>(verdict.end) : R7K_UI_OK);
    return;
  }
  AfterFailure();
  // A failed verdict can still end the dialog. For example, end 2 cancels it once its message has
  // shown.
  if (verdict.focus_id == 1000 && !m_keyboardOn) m_edit->setFocus();
  if (verdict.end) Finish(static_cast<int>(verdict.end));
}

void VerifyPinDialog::OnChangePin() {
  if (m_busy) return;
  if (m_settings.road == Road::kSecure) {
    // The secure twin: keyboard off, the edit emptied, then the change dialog.
    const SecretText saved = CurrentPin();
    // Unchecking the box runs OnKeyboardToggled, which moves the masked text into the edit, and
    // the edit is then emptied. If the change is cancelled, the saved PIN goes back into
    // m_resultPin.
    m_keyboardCheck->setChecked(false);
    m_edit->ClearPin();
    ChangePinDialog change(Road::kSecure, m_bounds.min, m_bounds.max,
                           m_settings.softKeyboard && m_settings.keyboardAllowed, m_settings.keyboardAllowed,
                           m_settings.langId, this);
    if (onChildDialog) onChildDialog(&change);
    if (change.exec() == 1) {
      m_changed = true;
      m_resultPin = change.OldPin();
      m_resultNewPin = change.NewPin();
      Finish(R7K_UI_OK);
    } else {
      m_resultPin = saved;
    }
    return;
  }
  m_verified = false;
  // The change dialog reopens after each rejected change. The loop stops when the user cancels,
  // the verdict verifies, or the verdict sets an end code, which is used as the result, or OK when
  // it is 0.
  for (;;) {
    ChangePinDialog change(Road::kPlain, m_settings.min, m_settings.max,
                           m_settings.softKeyboard && m_settings.keyboardAllowed, m_settings.keyboardAllowed,
                           m_settings.langId, this);
    if (onChildDialog) onChildDialog(&change);
    if (change.exec() != 1) {
      update();
      return;
    }
    r7k_ui_event event{};
    event.kind = R7K_UI_EVENT_CHANGE;
    CopySecret(event.pin, change.OldPin().View());
    CopySecret(event.new_pin, change.NewPin().View());
    r7k_ui_verdict verdict{};
    m_busy = true;
    if (m_handler) m_handler(event, verdict);
    m_busy = false;
    WipeMemory(&event, sizeof event);
    ShowVerdictMessage(verdict);
    m_verified = verdict.verified != 0;
    if (m_verified || verdict.end) {
      Finish(verdict.end ? static_cast<int>(verdict.end) : R7K_UI_OK);
      return;
    }
  }
}

}  // namespace r7k::ui
