/*
 * Builds the name prefixes and access modes of the library's shared kernel objects from the
 * process's OS information, and wraps named events and mutexes in the library's numeric result
 * codes. The event helpers return owning handles. CNamedMutex holds one mutex handle, got through
 * Create, Open or OpenOrCreate, and counts the locks taken through Lock and TryLock. Close
 * releases the locks the calling thread still holds, and the destructor calls it.
 */
#include "runtime/named_objects.h"

#include <chrono>

#include "platform/session.h"
#include "platform/text.h"

namespace r7k {

using platform::NamedMutex;

std::u16string GetGlobalObjectPrefix() {
  const COsInfo& os = COsInfo::Process();
  if (os.IsWin9x()) return u"";
  if (os.IsRemoteSession()) return u"remote_";
  return u"Global\\";
}

std::u16string GetSessionObjectPrefix() {
  const COsInfo& os = COsInfo::Process();
  // The session id appears in decimal: session 2 gives "Session\2\".
  if (os.IsVistaOrLater()) return u"Session\\" + platform::Utf16(std::to_string(platform::CurrentSessionId())) + u"\\";
  return os.IsWin9x() ? u"" : u"Global\\";
}

std::u16string GetSharedObjectPrefix() { return COsInfo::Process().IsWin9x() ? u"" : u"Global\\"; }

const CSharedObjectSecurity& CSharedObjectSecurity::Instance() {
  static const CSharedObjectSecurity instance;
  return instance;
}

const CSharedObjectAccess* CSharedObjectSecurity::Attributes() const {
  return COsInfo::Process().IsWin9x() ? nullptr : &kUserAccess;
}

const CSharedObjectAccess* CSharedObjectSecurity::DeviceAttributes() const {
  return COsInfo::Process().IsWin9x() ? nullptr : &kDeviceAccess;
}

EventHandle CreateNamedEvent(bool manualReset, bool initialState, std::u16string_view name) {
  if (name.empty()) return nullptr;
  auto [rc, ev] =
      platform::NamedEvent::Create(GetSharedObjectPrefix() + std::u16string(name), manualReset, initialState);
  if (!ev) return nullptr;
  return std::make_unique<platform::NamedEvent>(std::move(ev));
}

EventHandle OpenNamedEvent(std::u16string_view name) {
  if (name.empty()) return nullptr;
  auto [rc, ev] = platform::NamedEvent::Open(GetSharedObjectPrefix() + std::u16string(name));
  if (!ev) return nullptr;
  return std::make_unique<platform::NamedEvent>(std::move(ev));
}

int CloseHandleChecked(EventHandle& handle) {
  handle.reset();
  // Always returns 0: dropping the handle reports no failure.
  return 0;
}

int SetEventChecked(platform::NamedEvent* handle) {
  // A null or invalid handle gives 5, the same as a failed set.
  if (!handle || !*handle) return 5;
  return handle->Set() == platform::kOk ? 0 : 5;
}

CNamedMutex::CNamedMutex() = default;

CNamedMutex::~CNamedMutex() { Close(); }

int CNamedMutex::Create(std::u16string_view name) {
  // A handle already held is kept and counts as success, whatever name is passed.
  if (m_mutex) return 0;
  auto [rc, m] = NamedMutex::Create(GetSharedObjectPrefix() + std::u16string(name), false);
  if (rc == platform::kExisted) return 1;  // the handle to the existing one goes with `m`
  if (rc != platform::kOk) return 5;
  m_mutex = std::move(m);
  m_createdByMe = true;
  return 0;
}

int CNamedMutex::Open(std::u16string_view name) {
  if (m_mutex) return 0;
  auto [rc, m] = NamedMutex::Open(GetSharedObjectPrefix() + std::u16string(name));
  if (rc == platform::kAbsent) return 2;
  if (rc != platform::kOk) return 5;
  m_mutex = std::move(m);
  m_createdByMe = false;
  return 0;
}

int CNamedMutex::OpenOrCreate(std::u16string_view name) {
  if (m_mutex) return 0;
  auto [rc, m] = NamedMutex::Create(GetSharedObjectPrefix() + std::u16string(name), false);
  if (rc != platform::kOk && rc != platform::kExisted) return 5;
  m_mutex = std::move(m);
  // Creating and opening both keep the handle; only the flag tells them apart.
  m_createdByMe = rc == platform::kOk;
  return 0;
}

int CNamedMutex::Taken(NamedMutex::Wait w) {
  // Timeouts and errors give 5 and leave the lock count unchanged.
  if (w != NamedMutex::Wait::Acquired && w != NamedMutex::Wait::Abandoned) return 5;
  m_abandoned = w == NamedMutex::Wait::Abandoned;
  ++m_locks;
  return 0;
}

int CNamedMutex::Lock() {
  if (!m_mutex) return 4;
  return Taken(m_mutex.LockWhileOwnerRuns());
}

int CNamedMutex::TryLock() {
  if (!m_mutex) return 4;
  return Taken(m_mutex.Lock(platform::DeadlineIn(std::chrono::milliseconds(1))));
}

int CNamedMutex::Unlock() {
  if (!m_mutex) return 4;
  // Ownership is checked first, so a thread that does not own the mutex cannot lower m_locks.
  if (!m_mutex.HeldByCaller()) return 5;
  if (m_locks > 0) --m_locks;
  return m_mutex.Unlock() == platform::kOk ? 0 : 5;
}

int CNamedMutex::Close() {
  if (!m_mutex) return 0;
  // Only locks the calling thread still owns are released; the count is then cleared whatever
  // remains, because the handle is closed anyway.
  while (m_locks > 0 && m_mutex.HeldByCaller()) {
    --m_locks;
    m_mutex.Unlock();
  }
  m_locks = 0;
  m_mutex.Close();
  m_createdByMe = false;
  return 0;
}

std::u16string DeviceMutexName(std::u16string_view devicePath) {
  // Example: "a\b\c" becomes "aRbRc" before the prefix. Paths longer than 256 characters that
  // share the same start map to the same mutex.
  std::u16string name(devicePath.substr(0, 256));
  for (auto& c : name)
    if (c == u'\\') c = u'R';
  return GetSharedObjectPrefix() + name;
}

NamedMutex CreateDeviceMutex(bool initialOwner, std::u16string_view devicePath) {
  // The result code is dropped: a mutex that already existed is returned open, and a failure gives
  // the invalid handle.
  auto [rc, m] = NamedMutex::Create(DeviceMutexName(devicePath), initialOwner, platform::Scope::Device);
  return std::move(m);
}

}  // namespace r7k
