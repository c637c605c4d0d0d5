#pragma once
// One reader slot of the PKCS#11 interface and the token in it: its slot information, the
// token-present and initialising flags, the per-slot lock shared by all processes, the token device
// while one is attached, and the slot's reaction to slot events of other processes.
#include <atomic>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/token_device.h"
#include "pkcs11/container_object.h"
#include "pkcs11/key_slot.h"
#include "pkcs11/object_map.h"
#include "pkcs11/slot_events.h"
#include "pkcs11/token_store.h"
#include "runtime/named_objects.h"
#include "runtime/pkcs11_types.h"

namespace r7k {

// Login states.
inline constexpr uint32_t kSlotStateNobody = 10;
inline constexpr uint32_t kSlotStateSo = 13;
inline constexpr uint32_t kSlotStateUser = 15;

// Where a login stands against the token's idle time-out; the vendor list reports these values.
enum class IdleState : uint32_t {
  kWithin = 0,     // logged in and used within the time-out
  kExpired = 1,    // past the time-out, or nobody logged in
  kNoTimeout = 2,  // no time-out applies
};

// Card application generations.
inline constexpr uint32_t kCardAppGen1 = 0x10000;
inline constexpr uint32_t kCardAppGen2 = 0x20000;
inline constexpr uint32_t kCardAppGen3 = 0x30000;

class CSlot : public device::ITokenDeviceOwner, public CObjectMap, public IKeySlot {
 public:
  CSlot(uint32_t slotId, std::u16string readerName, bool firstProcess);
  ~CSlot() override;
  CSlot(const CSlot&) = delete;
  CSlot& operator=(const CSlot&) = delete;

  // Also re-initialises a slot that lost its token (the device must be detached).
  void Init(uint32_t slotId, std::u16string readerName, bool firstProcess);
  // Opens the device of the path as the reader type says and finds its card application; a token
  // with the store application gets its token store, opened. The slot is present only when the
  // device opened. All of it waits at most one lock deadline: a device that another process keeps
  // that long (CKR_FUNCTION_FAILED) leaves the slot waiting for its token, and the next call on the
  // slot, the slot list and the device monitor try again (RetryAttach) without waiting.
  // Without `identify` a HID token that is there and free (nobody holds it) is not opened yet: the
  // slot shows it, and the first holder of the slot's lock opens and probes it and opens its store
  // (a start lists the slots without a word to the token).
  CK_RV Attach(const std::u16string& devicePath, uint32_t readerType, bool identify = true);
  // With `logout`, the token counts as gone at once (the store lets its caches go first); the
  // store is closed, the objects dropped, the device closed and dropped under the slot lock. While
  // another thread of the process holds the lock, that holder does it when it lets go; when the
  // lock cannot be had, the next holder of the process does it before anything else.
  void Detach(bool logout);
  // The device of a slot waiting for its token attached now: true when the token is present.
  // Waits for nothing (a slot lock or device held elsewhere leaves it for a later try).
  bool RetryAttach();
  bool IsWaitingForToken() const { return m_waitingForToken.load(); }

  // The per-slot lock, shared by the user's processes, waited for as long as its holder runs; with
  // a token it also begins a device transaction (the device lock, whose hold on the device waits
  // for the first exchange with the token). CKR_FUNCTION_FAILED when a stopped holder kept the lock
  // past the lock limit, or the device lock's code; nothing is held then.
  [[nodiscard]] CK_RV Lock();
  CK_RV Unlock();
  // The thread that holds the slot's lock now, in whichever of the user's processes (0: none, or
  // not known), for a message about who keeps a waiting call waiting.
  int LockHolderThread() const;

  void GetSlotInfo(CK_SLOT_INFO& out) const;
  CK_RV CheckTokenPresent();
  // Under the slot lock, before a write chooses anything: the caches and objects are the token's
  // as it is now, and stay so until the lock is let go (see CTokenStore::ConfirmImage).
  CK_RV ConfirmForWrite();
  // The token left: the slot counts as empty from now on (its device goes with Detach).
  // The token was removed: no token shows, and the user's processes probe the next one in full.
  void MarkTokenGone();
  CK_RV Logout();

  // The slot's reaction to a slot event (own removals and events from other processes).
  CK_RV OnReaderEvent(const SlotEventRecord& event);
  // Empties the TLS session caches of the host process's NSS, when it has NSS's SSL library loaded.
  static void ClearSslCaches();

  uint32_t GetSlotId() const override { return m_slotId; }
  std::u16string GetReaderName() const;
  std::u16string GetDevicePath() const;
  uint32_t GetReaderType() const { return m_readerType.load(); }
  bool IsTokenPresent() const { return m_present.load(); }
  // The device this process has open for the slot is still the node at `path`: a removal told by
  // another process (one that resumed after the token was swapped under it) is not this token's.
  bool HasOpenNodeAt(const std::u16string& path) const;
  // Counts the removals of the slot's token: the sessions opened before one are closed.
  uint64_t GetTokenGeneration() const { return m_tokenGeneration.load(); }
  bool IsInitialising() const { return m_initialising.load(); }
  uint32_t GetLoginState() const { return m_state.load(); }
  bool IsSoLoggedIn() const { return m_state.load() == kSlotStateSo; }
  bool IsUserLoggedIn() const override { return m_state.load() == kSlotStateUser; }
  uint64_t LockHold() const override { return m_lockHold; }
  // Under the slot lock.
  device::CTokenDevice* GetTokenDevice() const { return m_device.get(); }

  // Login, PINs and the idle time-out (slot_login.cpp). Under the slot lock.
  // CKU_SO, CKU_USER or CKU_CONTEXT_SPECIFIC (which verifies the user PIN and changes no state).
  CK_RV Login(CK_USER_TYPE userType, const uint8_t* pin, size_t length);
  CK_RV ChangePin(CK_USER_TYPE userType, const uint8_t* oldPin, size_t oldLength, const uint8_t* newPin,
                  size_t newLength);
  // C_InitToken: a recognised token's store emptied, its label set, the user PIN to be set by the SO.
  CK_RV InitToken(const uint8_t* soPin, size_t length, const uint8_t* label);
  // The vendor token initialisation: a token (blank or used) made anew from an initialisation record.
  CK_RV InitTokenEx(const uint8_t* record, size_t length);
  CK_RV TransmitApdu(const uint8_t* cmd, size_t n, uint8_t* out, size_t* outLen, uint8_t mode, const uint8_t* key,
                     uint8_t keyLen);
  void TouchIdleTimer();
  // Under the slot lock.
  IdleState CheckIdleTimeout();
  // Whether the idle timer has anything to do: armed, or a login it may have to arm for. Logged out
  // and disarmed, touching it would only disarm it again (and the limit it keeps is only read while
  // it is armed).
  bool IdleTimerInUse() const { return m_idleArmed.load() || m_state.load() != kSlotStateNobody; }
  // The same, less a login on a token without an idle time-out: nothing to check or restart then.
  bool IdleTimerRuns() const { return IdleTimerInUse() && IdleTimerRunsWhileInUse(); }
  bool IdleTimerRunsWhileInUse() const;
  // The same answer without the slot lock, from what the last holder of the lock left: asking
  // neither restarts the timer nor ends the login (the vendor list's idle-state query).
  IdleState PeekIdleState() const;
  // False while the token is being initialised (by this process or another).
  bool IsReady() const { return !m_initialising.load(); }
  // The clock of the idle time-out in seconds; it counts suspended time. Tests replace it.
  using IdleClock = int64_t (*)();
  static IdleClock SetIdleClock(IdleClock clock);
  // How many sessions this process has open on a slot. Whoever owns the session table installs the
  // count; until then (or after nullptr) a slot has none.
  using SessionCounter = uint32_t (*)(uint32_t slotId);
  static void SetSessionCounter(SessionCounter counter);
  // What the slots tell, and ask, the rest of the process: whoever builds the process-wide context
  // installs these; until then (or after nullptr) nobody is told and the setting is off.
  //   tokenRemoved      the slot's token left (the provider's contexts on it lose their container);
  //   objectsRefreshed  the slot's objects were brought up to date with the token (the provider's
  //                     contexts look their containers up again);
  //   clearSslOnRemoval whether a removal empties the host process's TLS session caches.
  struct ContextHooks {
    void (*tokenRemoved)(uint32_t slotId) = nullptr;
    void (*objectsRefreshed)(uint32_t slotId) = nullptr;
    bool (*clearSslOnRemoval)() = nullptr;
    // The token a start showed did not open at its first use: this process's slot event waiters hear
    // of its removal.
    void (*tokenLost)(uint32_t slotId) = nullptr;
  };
  static void SetContextHooks(const ContextHooks& hooks);

  // IKeySlot: the key-file indexes of the token's keys. Under the slot lock.
  device::CTokenDevice* GetTokenDevice() override { return m_device.get(); }
  CK_RV FindRsaKeyIndex(const uint8_t* modulus, size_t length, uint8_t* index) override;
  CK_RV FindEcKeyIndex(const uint8_t* id, size_t length, uint8_t* index) override;
  // The lowest key file of the kind that no token key uses (CKR_DEVICE_MEMORY when none is free).
  CK_RV AllocateKeyIndex(int kind, uint8_t* index) override;
  // IObjectSource: a search refreshes the store first.
  CK_RV RefreshObjects() override { return CheckTokenPresent(); }
  uint32_t GetCardApplication() const { return m_cardApplication.load(); }
  // Under the slot lock; null when the token is not recognised.
  CTokenStore* GetTokenStore() const { return m_store.get(); }

  // ITokenDeviceOwner, answered from the token store (zero without one).
  uint32_t GetRsaKeyFileCount() override;
  bool GetTokenInfo(CK_TOKEN_INFO& info) override;
  uint32_t GetStoreType() override;
  uint32_t DetectCardApplication(uint32_t readerType) override;

  // The shared name of a slot's mutex, without prefix.
  static std::u16string SlotMutexName(uint32_t slotId);

  // --- Objects, key generation and key containers (slot_objects.cpp, slot_containers.cpp).
  // Under the slot lock. `session` is the handle of the calling session: a session object it
  // creates goes when that session closes. `readWrite` is the calling session's write flag.
  CK_RV CreateObject(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* handle, CK_SESSION_HANDLE session,
                     bool readWrite);
  CK_RV DestroyObject(CK_OBJECT_HANDLE handle, bool readWrite);
  CK_RV GenerateKey(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* handle,
                    CK_SESSION_HANDLE session, bool readWrite);
  CK_RV GenerateKeyPair(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* publicTempl, CK_ULONG publicCount,
                        const CK_ATTRIBUTE* privateTempl, CK_ULONG privateCount, CK_OBJECT_HANDLE* publicHandle,
                        CK_OBJECT_HANDLE* privateHandle, CK_SESSION_HANDLE session, bool readWrite);
  // Gives the object its handle (a token object its id from the store, a session object the next
  // session-object handle) and inserts it; false on failure.
  bool AddObject(const std::shared_ptr<Obj_base>& object);
  using CObjectMap::AddObject;
  // Writes a token object's record (not flushed).
  CK_RV WriteObject(Obj_base& object);
  CK_RV WriteObjectBack(Obj_base& object) override;
  // Drops the session objects that the session created (the session closed).
  void DestroySessionObjects(CK_SESSION_HANDLE session);
  // The same for a caller that could not get the slot lock: the next holder of the process does it
  // before anything else, and so does a logout of a slot left without sessions.
  void DestroySessionObjectsLater(CK_SESSION_HANDLE session);
  void LogoutWhenIdleLater();
  // A closed session of the slot, let go by the outermost holder of the lock: the calls that found
  // it before it closed use it under that lock without holding it themselves (see CSessionTable).
  void ReleaseWhenUnlocked(std::shared_ptr<void> closed);
  // Key containers. Names are single-byte text; an empty name in FindContainer asks for the
  // default container.
  CK_RV CreateContainer(const std::string& name, std::shared_ptr<CContainerObject>& out);
  CK_RV DeleteContainer(const std::shared_ptr<CContainerObject>& container);
  std::shared_ptr<CContainerObject> FindContainerObject(CK_OBJECT_HANDLE handle);
  std::shared_ptr<CContainerObject> FindContainer(const std::string& name);
  bool ContainerExists(const std::string& name);
  void EnumContainers(std::map<std::string, std::shared_ptr<CContainerObject>>& out);
  // The computer's DNS domain, upper-case (empty when none is known); read once.
  static std::string ComputerDnsDomain();
  static void SetComputerDnsDomainForTesting(const std::string& domain);

 private:
  std::shared_ptr<CContainerObject> DefaultContainer();
  CK_RV GenerateRsaPair(const std::shared_ptr<Obj_base>& pub, const std::shared_ptr<Obj_base>& priv, bool readWrite);
  CK_RV GenerateRsaOnToken(Obj_base& pub, Obj_base& priv);
  CK_RV GenerateEcPair(const std::shared_ptr<Obj_base>& pub, const std::shared_ptr<Obj_base>& priv, bool readWrite);
  CK_RV GenerateDhPair(const std::shared_ptr<Obj_base>& pub, const std::shared_ptr<Obj_base>& priv);
  // The steps of GenerateKeyPair once both keys are made: checked and placed in the slot, then written
  // to the token as a whole (on failure neither half is left behind); RemoveKeyPair takes them out again.
  CK_RV AddKeyPair(const std::shared_ptr<Obj_base>& pub, const std::shared_ptr<Obj_base>& priv,
                   CK_SESSION_HANDLE session, bool readWrite);
  CK_RV StoreKeyPair(const std::shared_ptr<Obj_base>& pub, const std::shared_ptr<Obj_base>& priv);
  void RemoveKeyPair(const std::shared_ptr<Obj_base>& pub, const std::shared_ptr<Obj_base>& priv);
  // Session-object handles only grow: a handle is never given twice while the slot lives.
  uint32_t m_nextSessionHandle = 0x60000001;

 public:
 protected:
  std::u16string EventDevicePath() const override { return GetDevicePath(); }
  std::u16string EventReaderName() const override { return GetReaderName(); }
  // Makes the device object for a reader type; null for a type without one. Tests replace it.
  virtual std::unique_ptr<device::CTokenDevice> CreateDevice(const std::string& path, uint32_t readerType);

 private:
  static uint32_t OpenSessions(uint32_t slotId);
  // Without `identify` a HID token that is there and free is only noted: the slot shows it and the
  // first holder of the lock attaches it (FinishAttachLocked). `resetShared`: this process starts
  // the user's shared facts and caches afresh (the first process, an arrival).
  CK_RV AttachLocked(uint32_t readerType, bool identify, bool resetShared);
  void FinishAttachLocked();
  CK_RV EnsureMutex();
  // What the user's processes learnt of the attached token when one of them probed it: the card
  // application (and the name that selected it) and the device's open facts.
  struct AttachFacts {
    uint32_t generation = 0;
    uint32_t aid = 0;  // 1-based, in the order the detection tries them
    device::CTokenDevice::OpenFacts open;
  };
  // Opens the device and the token store; with `facts` the device is not probed and the card
  // application is only selected. `factsFailed`: the token did not select the known application.
  CK_RV OpenAttached(const std::string& path, uint32_t readerType, const AttachFacts* facts, bool& factsFailed,
                     bool resetShared);
  // The shared facts, valid only for the same device and when no process reset or withdrew them
  // since they were written (the first process, an arrival or a removal does).
  bool ReadAttachFacts(const std::string& path, uint32_t readerType, AttachFacts& facts, bool resetShared);
  void WriteAttachFacts(const std::string& path, uint32_t readerType, const AttachFacts& facts);
  // Any thread: the facts are not used again until a process probes the token afresh.
  void WithdrawAttachFacts();
  std::u16string AttachFactsName() const;
  bool OpenAttachFactsBlock(bool resetShared);
  // The PIN-state bits of the PIN just verified or changed, as the token answered (`rv`).
  void StorePinFlags(CK_RV rv, bool so);
  // Lock, with or without the device transaction (closing a device needs none).
  [[nodiscard]] CK_RV LockSlot(bool withDevice);
  void DropStore(bool release);
  // Under the slot lock: the work that callers without the lock left to its holder.
  void RunPendingWork();
  // False when the device could not be closed (it stays, and so does the detach to do).
  bool DetachLocked(bool logout);
  void RetryAttachLocked();
  // The work left to the next holder of the lock (bits), and the sessions whose objects go then.
  static constexpr uint32_t kPendingDetach = 1, kPendingDetachLogout = 2, kPendingLogout = 4, kPendingLogoutIfIdle = 8,
                            kPendingSessionObjects = 16, kPendingRelease = 32;
  std::atomic<uint32_t> m_pending{0};
  std::mutex m_pendingLock;  // m_pendingSessions, m_released
  std::vector<CK_SESSION_HANDLE> m_pendingSessions;
  std::vector<std::shared_ptr<void>> m_released;
  // The device did not attach because another process kept it: the next calls try again.
  std::atomic<bool> m_waitingForToken{false};
  // The token shows but is not attached yet (FinishAttachLocked); under the slot lock.
  std::atomic<bool> m_identifyPending{false};  // set by a start that did not take the lock
  std::atomic<int64_t> m_lastAttachTry{0};  // steady clock, ns; tries are spaced

  const uint32_t m_slotId;
  mutable std::mutex m_textLock;  // reader name, device path, slot information
  std::u16string m_readerName;
  std::u16string m_devicePath;
  CK_SLOT_INFO m_info{};
  std::atomic<uint32_t> m_readerType{0};
  std::atomic<uint32_t> m_cardApplication{0};
  std::atomic<bool> m_present{false};
  std::atomic<uint64_t> m_tokenGeneration{0};
  std::atomic<bool> m_initialising{false};
  std::atomic<uint32_t> m_state{kSlotStateNobody};
  std::atomic<bool> m_firstProcess{false};
  std::mutex m_mutexLock;  // creation of m_mutex
  std::unique_ptr<CNamedMutex> m_mutex;
  // m_mutex once made (it is never replaced): the lock of every call reads it without m_mutexLock.
  std::atomic<CNamedMutex*> m_mutexMade{nullptr};
  std::unique_ptr<device::CTokenDevice> m_device;  // under the slot lock
  // The identity of the node m_device opened (0: none), readable without the lock.
  std::atomic<uint64_t> m_openNodeDevice{0};
  std::atomic<uint64_t> m_openNodeInode{0};
  std::unique_ptr<CTokenStore> m_store;            // under the slot lock; uses m_device
  CSharedMem m_attachFacts;                        // under the slot lock
  uint32_t m_detectedAid = 0;                      // the last detection's application name, 1-based
  // The idle timer: written under the slot lock, read without it by PeekIdleState.
  std::atomic<bool> m_idleArmed{false};
  std::atomic<int64_t> m_idleStart{0};
  std::atomic<uint32_t> m_idleLimitMs{0};  // the time-out the last lock holder saw; 0 without store or device
  bool m_deviceLocked = false;             // a device transaction runs; under the slot lock
  int m_lockDepth = 0;                     // nested locks of the holder; under the slot lock
  uint64_t m_lockHold = 1;                 // raised as every outermost hold ends; under the slot lock
};

// Holds a slot's lock for a scope.
class CSlotLockGuard {
 public:
  explicit CSlotLockGuard(CSlot& slot) : m_slot(slot), m_rv(slot.Lock()) {}
  ~CSlotLockGuard() {
    if (m_rv == CKR_OK) m_slot.Unlock();
  }
  CSlotLockGuard(const CSlotLockGuard&) = delete;
  CSlotLockGuard& operator=(const CSlotLockGuard&) = delete;
  // Whether the lock is held: nothing that needs it may run otherwise.
  [[nodiscard]] CK_RV Result() const { return m_rv; }

 private:
  CSlot& m_slot;
  CK_RV m_rv;
};

}  // namespace r7k
