#include "module/library_context.h"

#include <unistd.h>

#include "platform/text.h"
#include "runtime/lang_file.h"

namespace r7k {

CLibraryContext::CLibraryContext() {
  // The slots reach the process-wide state only through what is installed here: they count their
  // open sessions in the table of whichever context the process holds, tell the provider's
  // contexts of removals and reloaded objects, and read the SSL setting.
  CSlot::SetSessionCounter([](uint32_t slotId) -> uint32_t {
    CLibraryContext* context = ExistingLibraryContext();
    return context != nullptr ? context->GetSessionTable().CountSessions(slotId) : 0;
  });
  CSlot::ContextHooks hooks;
  hooks.tokenRemoved = [](uint32_t slotId) {
    if (CLibraryContext* context = ExistingLibraryContext()) context->GetCspContextRegistry().OnTokenRemoved(slotId);
  };
  hooks.objectsRefreshed = [](uint32_t slotId) {
    if (CLibraryContext* context = ExistingLibraryContext())
      context->GetCspContextRegistry().ReattachContainers(slotId);
  };
  hooks.clearSslOnRemoval = []() {
    CLibraryContext* context = ExistingLibraryContext();
    return context != nullptr && context->GetCloseSslIfRemoved();
  };
  hooks.tokenLost = [](uint32_t slotId) {
    if (CLibraryContext* context = ExistingLibraryContext()) context->GetSlotMgr().NoteTokenLost(slotId);
  };
  CSlot::SetContextHooks(hooks);
  SetSlotEventSender([](const SlotEventRecord& event) {
    if (CLibraryContext* context = ExistingLibraryContext()) context->GetSlotMgr().BroadcastEvent(event);
  });
  // The session table finds its slots in this context's slot manager.
  m_sessionTable.SetSlotFinder([this](CK_SLOT_ID slotId) { return m_slotMgr.GetSlotById(slotId); });
}

CLibraryContext::~CLibraryContext() {
  StopThreads();
  m_ini.Clear();
}

void CLibraryContext::StopThreads() { m_slotMgr.StopThreads(); }

bool CLibraryContext::Initialize() {
  ++m_initializeRuns;
  if (m_pkcs11State.CreateLock() != 0) return false;
  if (!ReadConfig()) SetDefaultConfig();
  if (m_slotMgr.Init() != CKR_OK) return false;
  if (m_slotMgr.StartDeviceMonitor() != CKR_OK) {
    // The next attempt starts from scratch: the channel, the table and the slots are given back.
    m_slotMgr.Uninit();
    return false;
  }
  m_sessionTable.Init();
  m_cspRegistry.Init();
  return true;
}

std::string SettingsFilePath(std::u16string installDir) {
  if (installDir.empty() || installDir.back() != u'/') installDir.push_back(u'/');
  return platform::Utf8(installDir) + "r7kcfg.ini";
}

bool CLibraryContext::ReadConfig() {
  bool opened = false;
  std::u16string path = ReadInstallPath(kProductKey, opened);
  if (path.empty()) return false;
  std::u16string text;
  if (!ReadSettingsFile(SettingsFilePath(path), text, kSettingsFileMax, true)) return false;
  // A file that does not parse is no settings at all: nothing read before the bad line stays.
  if (!m_ini.ParseText(text)) {
    m_ini.Clear();
    return false;
  }
  if ((m_section = m_ini.GetSection(u"Others"))) {
    m_settings.save_log = m_ini.GetInt(m_section, u"save_log");
    int32_t limit = m_ini.GetInt(m_section, u"slot_count_limit");
    m_settings.slot_count_limit = limit == -1 ? 4 : limit;
  }
  if ((m_section = m_ini.GetSection(u"Applications"))) {
    m_settings.close_SSL_if_removed = m_ini.GetBool(m_section, u"close_SSL_if_removed");
    m_settings.key_extension_sig = m_ini.GetBool(m_section, u"key_extension_sig");
    m_settings.timeout = m_ini.GetInt(m_section, u"timeout");
  }
  if ((m_section = m_ini.GetSection(u"PIN"))) {
    m_settings.lang_id = m_ini.GetInt(m_section, u"lang_id");
    if (m_settings.lang_id > 0) CLangFile::Instance().SetLanguage(static_cast<uint32_t>(m_settings.lang_id));
    m_settings.soft_keyboard_mdwr = m_ini.GetBool(m_section, u"soft_keyboard_mdwr");
    m_settings.sec_desktop_mdwr = m_ini.GetBool(m_section, u"sec_desktop_mdwr");
  }
  m_section = nullptr;
  return true;
}

void CLibraryContext::SetDefaultConfig() {
  m_settings = LibrarySettings{};
  m_settings.key_extension_sig = true;
  m_settings.timeout = -1;
  m_settings.save_log = -1;
  m_settings.slot_count_limit = 4;
}

CLibraryContextHolder::~CLibraryContextHolder() {
  if (Record* record = m_record.Current()) delete record->context.load();
  m_record.Release();
}

bool CLibraryContextHolder::InitStarted() {
  Record* record = m_record.Current();
  return record && record->initialized.load();
}

CLibraryContext* CLibraryContextHolder::Existing() {
  Record* record = m_record.Current();
  return record ? record->context.load() : nullptr;
}

CLibraryContext& CLibraryContextHolder::Get() {
  Record& record = m_record.Get();
  // Once the context is built and initialised, every call reaches it without a lock: threads that
  // call at once do not queue here for the rest of the process's life.
  if (record.ready.load(std::memory_order_acquire)) return *record.context.load(std::memory_order_acquire);
  CAutoLock lock(record.lock);
  if (!record.context.load()) record.context.store(new CLibraryContext);
  CLibraryContext& context = *record.context.load();
  if (!record.initialized.load()) {
    // Set before Initialize runs, so that a call from inside the initialisation returns at once.
    record.initialized.store(true);
    bool ok = false;
    try {
      ok = context.Initialize();
    } catch (...) {
      ok = false;
    }
    if (!ok) record.initialized.store(false);
    else record.ready.store(true, std::memory_order_release);
  }
  return context;
}

namespace {
// Never destroyed: threads of the host process may call into the library while it exits.
CLibraryContextHolder& ProcessHolder() {
  static CLibraryContextHolder* holder = new CLibraryContextHolder;
  return *holder;
}
}  // namespace

CLibraryContext& GetLibraryContext() { return ProcessHolder().Get(); }
bool LibraryContextInitStarted() { return ProcessHolder().InitStarted(); }
CLibraryContext* ExistingLibraryContext() { return ProcessHolder().Existing(); }

}  // namespace r7k
