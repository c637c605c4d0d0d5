/*
 * Loads the dialog plug-in on first use and routes every dialog through it. Api resolves the
 * plug-in once under m_loadLock, checks its interface table and calls its init with the host
 * callbacks. Each dialog call takes m_promptMutex, gets the table from Api, and folds an
 * unavailable plug-in into the answer its caller expects. The host callbacks give the plug-in
 * texts from the language file and the library's current settings.
 */
#include "csp/ui_loader.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "module/library_context.h"
#include "platform/environment.h"
#include "platform/module.h"
#include "runtime/lang_file.h"

namespace r7k {

namespace {

std::mutex g_lock;

size_t HostGetString(void*, uint32_t id, const r7k_ui_char* builtIn, size_t builtInLen, r7k_ui_char* out, size_t cap) {
  // A null builtIn is taken as an empty fallback, whatever builtInLen says.
  const std::u16string_view fallback(reinterpret_cast<const char16_t*>(builtIn), builtIn ? builtInLen : 0);
  const std::u16string text = CLangFile::Instance().GetString(id, fallback);
  // Copies at most cap characters and writes no terminator. The full length is returned, so the
  // plug-in can tell when its buffer was too short.
  if (out && cap) std::memcpy(out, text.data(), std::min(cap, text.size()) * sizeof(char16_t));
  return text.size();
}

int32_t HostGetSetting(void*, uint32_t which) {
  const CLibraryContext* context = ExistingLibraryContext();
  // Without a library context every setting reads as 0.
  if (!context) return 0;
  switch (which) {
    case R7K_UI_SETTING_LANG_ID: return context->GetLangId();
    case R7K_UI_SETTING_SOFT_KEYBOARD: return context->SoftKeyboardEnabled() ? 1 : 0;
    case R7K_UI_SETTING_SECURE_DESKTOP: return context->SecureDesktopEnabled() ? 1 : 0;
    default: return 0;
  }
}

void HostLog(void*, const char* line) {
  if (line) std::fprintf(stderr, "r7k: %s\n", line);
}

// The fields in order are the record's size, a null context pointer, and the three callbacks,
// which ignore their context argument.
const r7k_ui_host g_host = {sizeof(r7k_ui_host), nullptr, HostGetString, HostGetSetting, HostLog};

}  // namespace

const r7k_ui_host& UiHostCallbacks() { return g_host; }

CUiPlugin& CUiPlugin::Instance() {
  static CUiPlugin* instance = new CUiPlugin;  // lives as long as the plug-in it loaded
  return *instance;
}

std::string CUiPlugin::PluginPath() {
  // A non-empty R7K_UI_PLUGIN wins. Otherwise the folder of the module holding UiHostCallbacks is
  // used, or "." when its path has no slash.
  if (std::string path = platform::GetEnv("R7K_UI_PLUGIN"); !path.empty()) return path;
  std::string module = platform::ModulePathOf(reinterpret_cast<const void*>(&UiHostCallbacks));
  const size_t slash = module.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : module.substr(0, slash);
  return dir + "/" R7K_UI_PLUGIN_FILE;
}

void CUiPlugin::ReportUnavailable(const std::string& why) {
  std::lock_guard<std::mutex> lock(g_lock);
  // The process id is stored rather than a flag, so a child forked after the parent logged still
  // logs once itself.
  if (m_loggedIn == getpid()) return;  // once per process, a forked child included
  m_loggedIn = getpid();
  std::fprintf(stderr, "r7k: PIN and token dialogs unavailable (%s); the prompt answers cancelled\n", why.c_str());
}

const r7k_ui_api* CUiPlugin::Api() {
  // Held for the whole first load, so that a second caller waits for its outcome.
  std::lock_guard<std::mutex> load(m_loadLock);
  if (m_tried) return m_api;
  // Set before loading, so a failed load is not retried: later calls get the cached null at once.
  m_tried = true;
  const std::string path = PluginPath();
  // Kept mapped for good: the plug-in may run a UI thread of its own until the process ends.
  m_plugin = platform::Module(path, platform::kModuleKeepLoaded);
  if (!m_plugin.loaded()) {
    ReportUnavailable("no dialog plug-in could be loaded: " + m_plugin.error());
    return nullptr;
  }
  auto get = reinterpret_cast<r7k_ui_get_api_fn>(m_plugin.Symbol(R7K_UI_ENTRY_NAME));
  const r7k_ui_api* api = get ? get(R7K_UI_API_VERSION) : nullptr;
  // The table must carry the version asked for and be at least as large as the structure this
  // library knows, and it must have init.
  if (!api || api->version != R7K_UI_API_VERSION || api->size < sizeof(r7k_ui_api) || !api->init) {
    ReportUnavailable("the dialog plug-in speaks another interface version");
    return nullptr;
  }
  // The plug-in decides here whether it can serve this process; it may start its UI thread.
  if (api->init(&g_host) != 1) {
    ReportUnavailable("the dialog plug-in cannot serve this process");
    return nullptr;
  }
  m_api = api;
  return m_api;
}

int CUiPlugin::VerifyPin(const r7k_ui_pin_prompt& prompt, r7k_ui_event_fn onEvent, void* context) {
  std::lock_guard<std::recursive_mutex> oneAtATime(m_promptMutex);
  const r7k_ui_api* api = Api();
  if (!api) return R7K_UI_CANCEL;
  // Any answer other than OK, unavailable included, reaches the caller as cancel.
  const int result = api->verify_pin(&prompt, onEvent, context);
  if (result == R7K_UI_UNAVAILABLE) {
    ReportUnavailable("the dialog could not be shown");
    return R7K_UI_CANCEL;
  }
  return result == R7K_UI_OK ? R7K_UI_OK : R7K_UI_CANCEL;
}

int CUiPlugin::PinAttempt(r7k_ui_attempt& attempt) {
  std::lock_guard<std::recursive_mutex> oneAtATime(m_promptMutex);
  const r7k_ui_api* api = Api();
  if (!api) return R7K_UI_CANCEL;
  const int result = api->pin_attempt(&attempt);
  if (result == R7K_UI_UNAVAILABLE) {
    ReportUnavailable("the dialog could not be shown");
    return R7K_UI_CANCEL;
  }
  return result == R7K_UI_OK ? R7K_UI_OK : R7K_UI_CANCEL;
}

int CUiPlugin::MessageBox(std::u16string_view text, std::u16string_view caption, uint32_t style) {
  std::lock_guard<std::recursive_mutex> oneAtATime(m_promptMutex);
  const r7k_ui_api* api = Api();
  // Unlike the PIN calls, a message box reports a missing plug-in as R7K_UI_UNAVAILABLE rather
  // than cancel.
  if (!api) return R7K_UI_UNAVAILABLE;
  return api->message_box(reinterpret_cast<const r7k_ui_char*>(text.data()), text.size(),
                          reinterpret_cast<const r7k_ui_char*>(caption.data()), caption.size(), style);
}

int CUiPlugin::SelectToken(const r7k_ui_token_row* rows, size_t count, uint32_t* slotId) {
  // Zeroed before anything else, so an answer that does not set it leaves slot 0.
  if (slotId) *slotId = 0;
  std::lock_guard<std::recursive_mutex> oneAtATime(m_promptMutex);
  const r7k_ui_api* api = Api();
  if (!api) return R7K_UI_UNAVAILABLE;
  const int result = api->select_token(rows, count, slotId);
  if (result == R7K_UI_UNAVAILABLE) ReportUnavailable("the dialog could not be shown");
  return result;
}

}  // namespace r7k
