#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "csp/csp_registry.h"
#include "pkcs11/pkcs11_state.h"
#include "platform/process_local.h"
#include "pkcs11/session_table.h"
#include "pkcs11/slot_mgr.h"
#include "runtime/crit_section.h"
#include "runtime/ini_file.h"

namespace r7k {

// Settings from "r7kcfg.ini".
struct LibrarySettings {
  int32_t lang_id = 0;
  bool close_SSL_if_removed = false;
  bool key_extension_sig = false;
  int32_t timeout = 0;
  int32_t save_log = 0;
  int32_t slot_count_limit = 0;
  bool soft_keyboard_mdwr = false;
  bool sec_desktop_mdwr = false;
};

// The process-wide state of the token library, built by the first call that needs it.
class CLibraryContext {
 public:
  CLibraryContext();
  virtual ~CLibraryContext();

  bool Initialize();
  bool ReadConfig();
  void SetDefaultConfig();
  // Stops the library's own threads (device monitor, channel listener).
  void StopThreads();

  CPkcs11State& GetPkcs11State() { return m_pkcs11State; }
  CSlotMgr& GetSlotMgr() { return m_slotMgr; }
  CSessionTable& GetSessionTable() { return m_sessionTable; }
  CCspContextRegistry& GetCspContextRegistry() { return m_cspRegistry; }

  bool IsShuttingDown() const { return m_shuttingDown.load(); }
  void SetShuttingDown() { m_shuttingDown.store(true); }

  const LibrarySettings& Settings() const { return m_settings; }
  int32_t GetLangId() const { return m_settings.lang_id; }
  bool GetCloseSslIfRemoved() const { return m_settings.close_SSL_if_removed; }
  bool KeyExtensionSigEnabled() const { return m_settings.key_extension_sig; }
  bool SoftKeyboardEnabled() const { return m_settings.soft_keyboard_mdwr; }
  bool SecureDesktopEnabled() const { return m_settings.sec_desktop_mdwr; }
  int32_t GetSlotCountLimit() const { return m_settings.slot_count_limit; }

  // How many times Initialize has run (tests).
  int InitializeRuns() const { return m_initializeRuns; }

 private:
  CPkcs11State m_pkcs11State;
  CSlotMgr m_slotMgr;
  CSessionTable m_sessionTable;
  CCspContextRegistry m_cspRegistry;
  std::atomic<bool> m_shuttingDown{false};
  CIniFile m_ini;
  const CIniSection* m_section = nullptr;
  LibrarySettings m_settings;
  int m_initializeRuns = 0;
};

// Builds the context on first use and (re)runs its initialisation until one succeeds. Tests make
// their own holders; the library has one that lives until the process ends.
class CLibraryContextHolder {
 public:
  CLibraryContextHolder() = default;
  ~CLibraryContextHolder();
  CLibraryContextHolder(const CLibraryContextHolder&) = delete;
  CLibraryContextHolder& operator=(const CLibraryContextHolder&) = delete;
  CLibraryContext& Get();
  // Both answer for the calling process only: after a fork the parent's context does not count.
  bool InitStarted();
  CLibraryContext* Existing();

 private:
  // The construction lock, the context and the initialised flag of one process. A child made by
  // fork gets a record of its own in one step: the parent's context (whose threads did not come
  // along) and its lock (which another thread of the parent may have held) are never touched there.
  struct Record {
    CCritSection lock;
    std::atomic<CLibraryContext*> context{nullptr};
    std::atomic<bool> initialized{false};
    std::atomic<bool> ready{false};  // initialised and through: calls take no lock to reach it
  };
  platform::ProcessLocal<Record> m_record;
};

CLibraryContext& GetLibraryContext();
// True once an initialisation of the process's context has started and not failed.
bool LibraryContextInitStarted();
// The process's context if it was built, else null; builds nothing.
CLibraryContext* ExistingLibraryContext();

// The settings file's path from the install directory.
std::string SettingsFilePath(std::u16string installDir);

}  // namespace r7k
