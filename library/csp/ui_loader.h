#pragma once
// The library's side of its dialog plug-in: loaded from the module's own folder on the first
// prompt or token selection, never earlier, and never unloaded. When no plug-in can serve (none
// found, another interface version, no display, a host whose Qt cannot serve), every prompt
// answers "cancelled"; that is logged once per process.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/module.h"
#include "ui/ui_api.h"

namespace r7k {

class CUiPlugin {
 public:
  static CUiPlugin& Instance();

  // The plug-in's table once it has loaded and said it can serve; null otherwise.
  const r7k_ui_api* Api();
  bool LoadTried() const { return m_tried; }

  // The plug-in's file: R7K_UI_PLUGIN when set (tests), else libr7kcsp11-ui.so beside the module.
  static std::string PluginPath();

  // The calls of the provider. Unavailable answers as the user's cancel: R7K_UI_CANCEL.
  int VerifyPin(const r7k_ui_pin_prompt& prompt, r7k_ui_event_fn onEvent, void* context);
  int PinAttempt(r7k_ui_attempt& attempt);
  int MessageBox(std::u16string_view text, std::u16string_view caption, uint32_t style);
  // R7K_UI_OK with *slotId, R7K_UI_CANCEL, or R7K_UI_UNAVAILABLE.
  int SelectToken(const r7k_ui_token_row* rows, size_t count, uint32_t* slotId);

  // One prompt per process at a time: a caller holds this for its whole prompt (all attempts of
  // the secure road); each call below takes it too.
  std::recursive_mutex& PromptMutex() { return m_promptMutex; }

  // Logs "dialogs unavailable" once per process.
  void ReportUnavailable(const std::string& why);

 private:
  CUiPlugin() = default;
  std::mutex m_loadLock;
  bool m_tried = false;
  int m_loggedIn = 0;  // the process that logged "unavailable"
  platform::Module m_plugin;  // never closed: the instance lives as long as the process
  const r7k_ui_api* m_api = nullptr;
  std::recursive_mutex m_promptMutex;
};

// The host callbacks the plug-in uses: texts from the language file, the library's settings.
const r7k_ui_host& UiHostCallbacks();

}  // namespace r7k
