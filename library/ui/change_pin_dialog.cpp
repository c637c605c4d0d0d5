/*
 * Shows dialog 140 with three PIN rows (old, new, confirm), each built twice: a SecurePinEdit and
 * a MaskedPinField fed by the on-screen keyboard, only one set visible at a time. Field reads
 * whichever set is visible, and every change re-runs UpdateOk (length rules from ChangeOkEnabled)
 * and, for the new-PIN row, UpdateStrength. In keyboard mode a 200 ms timer pulls focus out of the
 * masked fields and points the keyboard at the one that had it. OnOk hands the lengths and the
 * match to CheckChangeOk, acts on its outcome and, on acceptance, stores the PINs and closes with
 * 1; Cancel closes with 2.
 */
#include "ui/change_pin_dialog.h"

#include <QCheckBox>
#include <QPushButton>

#include "ui/masked_pin_field.h"
#include "ui/models/pin_strength.h"
#include "ui/secure_pin_edit.h"
#include "ui/soft_keyboard_widget.h"
#include "ui/strength_indicator.h"
#include "ui/ui_host.h"

namespace r7k::ui {

namespace {
// Index i pairs the same row across these three arrays: 0 old, 1 new, 2 confirm.
constexpr uint32_t kEditIds[3] = {1017, 1029, 1030};
constexpr uint32_t kMaskedIds[3] = {1089, 1090, 1091};
constexpr uint32_t kIndicatorIds[3] = {1092, 1093, 1094};
}  // namespace

ChangePinDialog::ChangePinDialog(Road road, int tokenMin, int tokenMax, bool softKeyboard, bool keyboardAllowed,
                                 uint32_t langId, QWidget* parent)
    : TableDialog(140, parent), m_road(road), m_bounds(ChangeBounds(road, tokenMin, tokenMax)) {
  BuildControls();
  LocalizeWindow(this, 140);
  for (int i = 0; i < 3; ++i) {
    m_edits[i] = ControlAs<SecurePinEdit>(kEditIds[i]);
    m_masked[i] = ControlAs<MaskedPinField>(kMaskedIds[i]);
    m_indicators[i] = ControlAs<StrengthIndicator>(kIndicatorIds[i]);
    m_edits[i]->setMaxLength(m_bounds.max);
    m_masked[i]->SetMaxLength(m_bounds.max);
    // Indicator i gets the colour of rating i - 1, matching the rating + 1 index used in
    // UpdateStrength.
    const Rgb c = StrengthColour(i - 1);
    m_indicators[i]->SetColour(QColor(c.r, c.g, c.b));
    m_indicators[i]->SetLanguageId(langId);
    m_indicators[i]->hide();
    connect(m_edits[i], &QLineEdit::textChanged, this, &ChangePinDialog::UpdateOk);
    connect(m_masked[i], &MaskedPinField::changed, this, &ChangePinDialog::UpdateOk);
    // Focusing an edit still records the matching masked id, so the fed row follows the user when
    // the keyboard is switched on.
    connect(m_edits[i], &SecurePinEdit::focusEntered, this, [this, i] { m_fed = kMaskedIds[i]; });
    connect(m_masked[i], &MaskedPinField::clicked, this, [this, i] { Feed(kMaskedIds[i]); });
  }
  // Only the new PIN is rated.
  connect(m_edits[1], &QLineEdit::textChanged, this, &ChangePinDialog::UpdateStrength);
  connect(m_masked[1], &MaskedPinField::changed, this, &ChangePinDialog::UpdateStrength);
  m_strengthCheck = ControlAs<QCheckBox>(1096);
  m_keyboardCheck = ControlAs<QCheckBox>(1101);
  m_ok = ControlAs<QPushButton>(1);

  m_keyboard = new SoftKeyboardWidget(this);
  m_keyboard->setFont(KeyboardFont());
  SetControlId(m_keyboard, 131);
  m_keyboard->hide();

  // The keyboard starts on only when it is both asked for and allowed; when not allowed, the user
  // cannot turn it on either.
  bool keyboard = softKeyboard && keyboardAllowed;
  if (!keyboardAllowed) {
    m_keyboardCheck->setEnabled(false);
    m_keyboardCheck->hide();
  }
  m_keyboardCheck->setChecked(keyboard);
  // Called directly because the toggled connection is made further down; this lays out the dialog
  // and sets the visible fields.
  OnKeyboardToggled(keyboard);
  // Forced off after OnKeyboardToggled's own UpdateOk, whatever that decided.
  m_ok->setEnabled(false);

  connect(m_ok, &QPushButton::clicked, this, &ChangePinDialog::OnOk);
  connect(ControlAs<QPushButton>(2), &QPushButton::clicked, this, [this] { done(2); });
  connect(m_strengthCheck, &QCheckBox::toggled, this, &ChangePinDialog::UpdateStrength);
  connect(m_keyboardCheck, &QCheckBox::toggled, this, &ChangePinDialog::OnKeyboardToggled);
  connect(&m_timer, &QTimer::timeout, this, &ChangePinDialog::OnTick);
  m_timer.start(200);
}

ChangePinDialog::~ChangePinDialog() { m_timer.stop(); }

// Text typed into the hidden set is ignored, and switching modes does not carry it across.
SecretText ChangePinDialog::Field(int i) const { return m_keyboardOn ? m_masked[i]->Pin() : m_edits[i]->Pin(); }

// Only the fed field shows a caret and receives keyboard input; an id matching no row hides every
// caret and attaches nothing.
void ChangePinDialog::Feed(uint32_t maskedId) {
  m_fed = maskedId;
  for (int i = 0; i < 3; ++i) {
    m_masked[i]->SetCaretVisible(kMaskedIds[i] == maskedId);
    if (kMaskedIds[i] == maskedId) m_keyboard->Attach(m_masked[i]);
  }
}

void ChangePinDialog::OnKeyboardToggled(bool on) {
  m_keyboardOn = on;
  // The dialog takes the wider of the two widths and both heights, with the keyboard below the
  // base area; e.g. base 300×200 and keyboard 400×150 give 400×350, keyboard at (0, 200, 400,
  // 150).
  const QSize base = BaseSize(), kb = KeyboardSize();
  for (int i = 0; i < 3; ++i) {
    m_masked[i]->setVisible(on);
    m_edits[i]->setVisible(!on);
  }
  if (on) {
    Resize(QSize(std::max(base.width(), kb.width()), base.height() + kb.height()));
    m_keyboard->setGeometry(0, base.height(), std::max(base.width(), kb.width()), kb.height());
    m_keyboard->show();
    Feed(1089);
    m_masked[0]->setFocus();
  } else {
    m_keyboard->hide();
    Resize(base);
    m_edits[0]->setFocus();
  }
  // Both are re-run because Field now reads the other set of controls.
  UpdateOk();
  UpdateStrength();
}

void ChangePinDialog::UpdateOk() {
  const int o = static_cast<int>(Field(0).size()), n = static_cast<int>(Field(1).size()),
            c = static_cast<int>(Field(2).size());
  m_ok->setEnabled(ChangeOkEnabled(m_road, m_bounds, o, n, c));
}

void ChangePinDialog::HideIndicators() {
  for (StrengthIndicator* i : m_indicators) i->hide();
}

uint32_t ChangePinDialog::ShownIndicator() const {
  for (int i = 0; i < 3; ++i)
    if (!m_indicators[i]->isHidden()) return kIndicatorIds[i];
  return 0;
}

void ChangePinDialog::UpdateStrength() {
  // Everything is hidden first, so at most one indicator shows, and none when the check is off or
  // the new PIN is empty.
  HideIndicators();
  if (!m_strengthCheck->isChecked()) return;
  const SecretText pin = Field(1);
  if (pin.empty()) return;
  const int rating = RatePinStrength(pin.View().data(), static_cast<int>(pin.size()));
  m_indicators[rating + 1]->show();
}

// Focus never stays in a masked field: it moves to the strength check and the keyboard is fed that
// field. UpdateOk is polled here as well.
void ChangePinDialog::OnTick() {
  if (!m_keyboardOn) return;
  for (int i = 0; i < 3; ++i) {
    if (m_masked[i]->hasFocus()) {
      m_strengthCheck->setFocus();
      Feed(kMaskedIds[i]);
    }
  }
  UpdateOk();
}

void ChangePinDialog::OnOk() {
  const SecretText oldPin = Field(0), newPin = Field(1), confirm = Field(2);
  // Only lengths and whether new and confirm are equal reach the check; it decides the outcome and
  // the control to focus.
  const ChangeOkOutcome outcome = CheckChangeOk(m_road, m_keyboardOn, m_bounds, static_cast<int>(oldPin.size()),
                                                static_cast<int>(newPin.size()), newPin.View() == confirm.View());
  const bool secure = m_road == Road::kSecure;
  switch (outcome.kind) {
    case ChangeOkOutcome::kLengthMessage: {
      // Each %d is replaced in turn, min then max: with bounds 4 and 16 the text becomes "Please
      // input 4 - 16 bytes user PIN". A translation with fewer %d leaves the extra values out.
      QString formatted = Text(20011, QStringLiteral("Please input %d - %d bytes user PIN"));
      for (int value : {m_bounds.min, m_bounds.max}) {
        const qsizetype at = formatted.indexOf(QStringLiteral("%d"));
        if (at >= 0) formatted.replace(at, 2, QString::number(value));
      }
      ShowMessage({formatted, QString(), R7K_UI_MB_ICONINFORMATION, this});
      if (outcome.focusId) Control(outcome.focusId)->setFocus();
      return;
    }
    case ChangeOkOutcome::kMismatch: {
      // Outside the secure road both new-PIN rows are cleared and, in keyboard mode, the keyboard
      // goes back to the new-PIN field; on the secure road only the message, with its caption, is
      // shown.
      if (!secure) {
        if (m_keyboardOn) {
          m_masked[1]->ClearPin();
          m_masked[2]->ClearPin();
          Feed(1090);
        } else {
          m_edits[1]->ClearPin();
          m_edits[2]->ClearPin();
        }
        if (outcome.disableOk) m_ok->setEnabled(false);
        if (outcome.focusId) Control(outcome.focusId)->setFocus();
        HideIndicators();
        ShowMessage({Text(20009, QStringLiteral("The new PINs are not identical. Please check")), QString(),
                     R7K_UI_MB_ICONINFORMATION, this});
      } else {
        ShowMessage({Text(20009, QStringLiteral("The new PINs are not identical. Please check.")),
                     Text(140, QStringLiteral("Change User PIN")), R7K_UI_MB_ICONINFORMATION, this});
      }
      return;
    }
    case ChangeOkOutcome::kAccept:
      // Copied before done(1) so OldPin and NewPin hold the values after the dialog returns; the
      // timer is stopped so OnTick does not run during the close.
      m_old = oldPin;
      m_new = newPin;
      m_timer.stop();
      done(1);
      return;
  }
}

}  // namespace r7k::ui
