// The plug-in's entry point: the table of plain C functions the library calls.
#include <unistd.h>

#include <cstring>
#include <string>

#include <QApplication>

#include "ui/change_pin_dialog.h"
#include "ui/gui_runtime.h"
#include "ui/secure_backdrop.h"
#include "ui/select_token_dialog.h"
#include "ui/test_seam.h"
#include "ui/ui_api.h"
#include "ui/ui_host.h"
#include "ui/verify_pin_dialog.h"

namespace r7k::ui {
namespace {

// Ready and Init keep their own copy of the host table for the life of the process, so the
// caller's struct need not outlive Init.
r7k_ui_host g_hostCopy{};

// Tries to bring the GUI up on every call. Only a failure is remembered, as the logged process id,
// so the reason is logged once per process, and once more in a forked child.
bool Ready() {
  std::string why;
  if (EnsureGui(why)) return true;
  static pid_t loggedIn = 0;  // once per process, a forked child included
  if (loggedIn != getpid()) {
    loggedIn = getpid();
    LogLine(("dialogs unavailable: " + why).c_str());
  }
  return false;
}

// Copies at most R7K_UI_TEXT_CAP - 1 units and sets the length, so a longer text is cut short.
// Units in the buffer past that length are left as they were.
void CopyOut(r7k_ui_secret& out, const SecretText& text) {
  const size_t n = std::min<size_t>(text.size(), R7K_UI_TEXT_CAP - 1);
  std::memcpy(out.text, text.View().data(), n * sizeof(char16_t));
  out.length = static_cast<uint32_t>(n);
}

int Init(const r7k_ui_host* host) {
  // A host table smaller than this build's struct is ignored, and any host set earlier stays in
  // use.
  if (host && host->size >= sizeof(r7k_ui_host)) {
    g_hostCopy = *host;
    SetHost(&g_hostCopy);
  }
  return Ready() ? 1 : 0;
}

// The dialog's events reach onEvent, with context, through the handler that Dispatch passes in.
// Any result other than OK is reported as a cancel.
int VerifyPin(const r7k_ui_pin_prompt* prompt, r7k_ui_event_fn onEvent, void* context) {
  if (!prompt || prompt->size < sizeof(r7k_ui_pin_prompt)) return R7K_UI_UNAVAILABLE;
  if (!Ready()) return R7K_UI_UNAVAILABLE;
  const PinPromptSettings settings = SettingsFrom(*prompt);
  return Dispatch(
      [&](const EventHandler& ask) {
        VerifyPinDialog dialog(settings, ask);
        dialog.onChildDialog = [](QDialog* child) { TestSeamAttach(child); };
        TestSeamAttach(&dialog);
        return dialog.exec() == R7K_UI_OK ? R7K_UI_OK : R7K_UI_CANCEL;
      },
      onEvent, context);
}

int PinAttempt(r7k_ui_attempt* attempt) {
  if (!attempt || attempt->size < sizeof(r7k_ui_attempt)) return R7K_UI_UNAVAILABLE;
  if (!Ready()) return R7K_UI_UNAVAILABLE;
  PinPromptSettings settings = SettingsFrom(attempt->prompt);
  settings.road = Road::kSecure;
  return Dispatch(
      [&](const EventHandler&) {
        SecureBackdrop backdrop;
        // The backdrop goes up before the dialog exists, and whether it succeeded is reported to
        // the caller as attempt->switched.
        const bool switched = backdrop.Switch();
        int result;
        {
          VerifyPinDialog dialog(settings, {});
          // The caller's PIN is clamped to the buffer's capacity, handed to the dialog, and wiped
          // from the caller's struct at once. On a cancel it stays wiped.
          dialog.SetInitialPin(std::u16string_view(reinterpret_cast<const char16_t*>(attempt->pin.text),
                                                   std::min<size_t>(attempt->pin.length, R7K_UI_TEXT_CAP)));
          WipeMemory(&attempt->pin, sizeof attempt->pin);
          // A child dialog opened from this one takes the keyboard and mouse grab while it shows.
          // When it finishes, the grab goes back to the PIN dialog.
          dialog.onChildDialog = [&backdrop, &dialog](QDialog* child) {
            TestSeamAttach(child);
            child->show();
            backdrop.HoldInput(child);  // the change dialog takes the input, and gives it back
            QObject::connect(child, &QDialog::finished, &dialog, [&backdrop, &dialog] { backdrop.HoldInput(&dialog); });
          };
          TestSeamAttach(&dialog);
          dialog.show();
          backdrop.HoldInput(&dialog);
          result = dialog.exec();
          // The input is released and the covering windows removed before the results are copied
          // out. The backdrop's destructor repeats this harmlessly.
          backdrop.Restore();
          // These flags are written on every outcome; the PIN fields are written only on OK.
          attempt->change = dialog.Changed() ? 1 : 0;
          attempt->switched = switched ? 1 : 0;
          if (result == R7K_UI_OK) {
            CopyOut(attempt->pin, dialog.ResultPin());
            CopyOut(attempt->new_pin, dialog.ResultNewPin());
          }
        }
        return result == R7K_UI_OK ? R7K_UI_OK : R7K_UI_CANCEL;
      },
      nullptr, nullptr);
}

int MessageBoxFn(const r7k_ui_char* text, size_t textLen, const r7k_ui_char* caption, size_t captionLen,
                 uint32_t style) {
  if (!Ready()) return R7K_UI_UNAVAILABLE;
  MessageRequest request{
      QString::fromUtf16(reinterpret_cast<const char16_t*>(text), text ? static_cast<qsizetype>(textLen) : 0),
      QString::fromUtf16(reinterpret_cast<const char16_t*>(caption), caption ? static_cast<qsizetype>(captionLen) : 0),
      style, nullptr};
  TestSeamActive();
  return Dispatch([&](const EventHandler&) { return ShowMessage(request); }, nullptr, nullptr);
}

int SelectToken(const r7k_ui_token_row* rows, size_t count, uint32_t* slotId) {
  // The slot is zeroed before anything else, so every failure and every cancel hand back 0.
  if (!slotId) return R7K_UI_UNAVAILABLE;
  *slotId = 0;
  if (!Ready()) return R7K_UI_UNAVAILABLE;
  std::vector<TokenRow> list = RowsFrom(rows, count);
  return Dispatch(
      [&](const EventHandler&) {
        SelectTokenDialog dialog(list);
        TestSeamAttach(&dialog);
        const int result = dialog.exec();
        *slotId = result == R7K_UI_OK ? dialog.ChosenSlot() : 0;
        return result == R7K_UI_OK ? R7K_UI_OK : R7K_UI_CANCEL;
      },
      nullptr, nullptr);
}

// The table is positional, so this order must match the fields of r7k_ui_api.
const r7k_ui_api g_api = {
    R7K_UI_API_VERSION, sizeof(r7k_ui_api), Init, VerifyPin, PinAttempt, MessageBoxFn, SelectToken,
};

}  // namespace
}  // namespace r7k::ui

// Only an exact version match gets the table; any other version gets null.
extern "C" __attribute__((visibility("default"))) const r7k_ui_api* r7k_ui_get_api(uint32_t version) {
  return version == R7K_UI_API_VERSION ? &r7k::ui::g_api : nullptr;
}
