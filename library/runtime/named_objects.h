#pragma once
// Names of the library's shared kernel objects, who may use them, and the small wrappers over named
// mutexes and events.
#include <memory>
#include <string>
#include <string_view>

#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "runtime/os_info.h"

namespace r7k {

// Every shared object's name starts with this text; users add their suffixes.
inline constexpr char16_t kObjectNameBase[] = u"{0DA2708E-5114-41b5-80D8-719B76E078FB}";

// The global prefix as the system answers it: "" on the 9x family, "remote_" in a remote session,
// else "Global\\".
std::u16string GetGlobalObjectPrefix();
// The prefix of file mappings: from Vista on "Session\\<own id>\\"; before it "" on the 9x family,
// else "Global\\".
std::u16string GetSessionObjectPrefix();
// The prefix that mutexes, events and device mutexes really take: "" on the 9x family, else
// "Global\\", also in a remote session. A "remote_" name would live in the remote session's own
// namespace, so processes of the same user in a remote and a local session would not exclude each
// other on a token or on the shared blocks.
std::u16string GetSharedObjectPrefix();

// Who may open the shared objects. The shared state holds PINs and private token objects, so it is
// private to the user: folders 0700 and files 0600. Device mutexes carry no data and serialise every
// exchange with a token whoever makes it: one machine-wide sticky folder, files 0666.
struct CSharedObjectAccess {
  unsigned folderMode;
  unsigned fileMode;
};

class CSharedObjectSecurity {
 public:
  static const CSharedObjectSecurity& Instance();
  // The access of named objects; null on the 9x family (no attributes, the platform default applies).
  const CSharedObjectAccess* Attributes() const;
  const CSharedObjectAccess* DeviceAttributes() const;

  static constexpr CSharedObjectAccess kUserAccess{0700, 0600};
  static constexpr CSharedObjectAccess kDeviceAccess{01777, 0666};
};

// Named events. A null handle stands for "no event" (empty name or failure).
using EventHandle = std::unique_ptr<platform::NamedEvent>;
// Creates the event, or opens it when it exists (then its kind and state are left as they are).
EventHandle CreateNamedEvent(bool manualReset, bool initialState, std::u16string_view name);
EventHandle OpenNamedEvent(std::u16string_view name);
// 0, or 5 on failure; a null handle gives 0.
int CloseHandleChecked(EventHandle& handle);
int SetEventChecked(platform::NamedEvent* handle);

// A named mutex with the library's result codes: 0 success, 1 already existed, 2 absent, 4 no handle,
// 5 failure.
class CNamedMutex {
 public:
  CNamedMutex();
  virtual ~CNamedMutex();
  CNamedMutex(const CNamedMutex&) = delete;
  CNamedMutex& operator=(const CNamedMutex&) = delete;

  // Creates the mutex; when it existed already the handle is dropped and the result is 1.
  int Create(std::u16string_view name);
  // Opens an existing mutex: 0 (also when a handle is held already), or 2 when absent.
  int Open(std::u16string_view name);
  // Opens the mutex, creating it when it does not exist, in one step that no other process can
  // race: 0 or 5.
  int OpenOrCreate(std::u16string_view name);
  // Waits as long as the owner runs, and the lock limit behind an owner that is stopped
  // (platform/lock_wait.h); acquired or abandoned: 0, else 5.
  [[nodiscard]] int Lock();
  // Waits 1 ms; acquired or abandoned: 0, else 5.
  [[nodiscard]] int TryLock();
  // 0; 5 when the calling thread does not own it.
  int Unlock();
  // Whether the calling thread, or any thread of the calling process, owns the mutex now.
  bool HeldByCaller() const { return m_mutex.HeldByCaller(); }
  bool HeldByThisProcess() const { return m_mutex.HeldByThisProcess(); }
  // The thread id of the owner now (0: none, or not known).
  int OwnerThread() const { return m_mutex.OwnerThread(); }
  // Releases the locks that this object took and drops the handle.
  int Close();

  bool IsOpen() const { return static_cast<bool>(m_mutex); }
  bool CreatedByMe() const { return m_createdByMe; }
  // Whether the last lock taken through this object found the mutex abandoned by a dead owner.
  bool WasAbandoned() const { return m_abandoned; }
  const COsInfo& OsInfo() const { return m_osInfo; }

 private:
  int Taken(platform::NamedMutex::Wait w);

  platform::NamedMutex m_mutex;
  COsInfo m_osInfo;
  bool m_createdByMe = false;
  bool m_abandoned = false;
  int m_locks = 0;  // locks taken through this object; changed only by the owner of the mutex
};

// The name of the mutex that guards one token device: the first 256 characters of the path with
// every backslash replaced by 'R', after the shared prefix.
std::u16string DeviceMutexName(std::u16string_view devicePath);
// The mutex of a token device (recursive, in the user's own area), created or opened; `initialOwner`
// takes a new mutex at once. An invalid handle on failure.
platform::NamedMutex CreateDeviceMutex(bool initialOwner, std::u16string_view devicePath);

}  // namespace r7k
