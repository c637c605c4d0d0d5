#include "pkcs11/slot.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>

#include "device/hid_token_device.h"
#include "device/storage_token_device.h"
#include "platform/lock_wait.h"
#include "platform/message_bus.h"
#include "platform/module.h"
#include "platform/text.h"
#include "runtime/strings.h"

namespace r7k {
namespace {

constexpr int kOpenRetries = 5;
// A slot waiting for its token tries its device at most this often.
constexpr std::chrono::milliseconds kAttachRetryPause{250};

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool RetriesOpen(uint32_t type) { return type == 3 || type == 4 || type == 11 || type == 13; }

// An attach that failed for a lock (the slot's, the device's, or the hold on the device that
// another process kept, or a lock object that could not be made in time) is tried again later.
bool WaitsForToken(CK_RV rv) { return rv == CKR_FUNCTION_FAILED || rv == CKR_CANT_LOCK; }

// Blank-padded UTF-8; a text too long for the field is cut at a character boundary.
void PadField(uint8_t* field, std::u16string_view text, size_t width) {
  std::memset(field, ' ', width);
  std::string utf8 = platform::Utf8(text);
  if (utf8.size() > width) {
    utf8.resize(width);
    while (!utf8.empty() && (static_cast<uint8_t>(utf8.back()) & 0xC0) == 0x80) utf8.pop_back();
    if (!utf8.empty() && (static_cast<uint8_t>(utf8.back()) & 0x80)) utf8.pop_back();
  }
  std::memcpy(field, utf8.data(), utf8.size());
}

// The card applications' names, in the order the detection tries them.
constexpr uint8_t kAid1[8] = {0xD2, 0x56, 0x00, 0x00, 0x01, 0x01, 0x02, 0x02};
constexpr uint8_t kAid2[16] = {0xA0, 0x00, 0x00, 0x00, 0x63, 'P', 'K', 'C', 'S', '-', '1', '5', 0, 0, 0, 0};
constexpr uint8_t kAid3[16] = {'Q', 'U', 'O', 'R', 'V', 'A', 'N', 'T', 'E', '-', 'Q', 'V', 'P', 'K', 0, 0};
constexpr uint8_t kAid4[16] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x86, 0x98, 0x07, 0x03, 0, 0, 0, 0, 0, 0, 0};
struct AidName {
  const uint8_t* bytes;
  size_t size;
};
constexpr AidName kAids[] = {
    {kAid1, sizeof kAid1}, {kAid2, sizeof kAid2}, {kAid3, sizeof kAid3}, {kAid4, sizeof kAid4}};
constexpr uint32_t kAidCount = sizeof kAids / sizeof kAids[0];

// The shared attach facts of a slot: the block's counter when they were written (valid while it
// has not moved since), then what was learnt, for the device path that follows.
constexpr uint32_t kFactsStamp = 0, kFactsGeneration = 4, kFactsAid = 8, kFactsCipher40 = 9, kFactsCipher42 = 10,
                   kFactsFirmware = 11, kFactsReaderType = 13, kFactsPathLength = 14, kFactsPath = 16,
                   kFactsPathMax = 512, kFactsSize = kFactsPath + kFactsPathMax;

std::atomic<CSlot::SessionCounter> g_sessionCounter{nullptr};
std::atomic<void (*)(uint32_t)> g_tokenRemoved{nullptr};
std::atomic<void (*)(uint32_t)> g_objectsRefreshed{nullptr};
std::atomic<bool (*)()> g_clearSslOnRemoval{nullptr};
std::atomic<void (*)(uint32_t)> g_tokenLost{nullptr};

}  // namespace

void CSlot::SetSessionCounter(SessionCounter counter) { g_sessionCounter.store(counter); }

void CSlot::SetContextHooks(const ContextHooks& hooks) {
  g_tokenRemoved.store(hooks.tokenRemoved);
  g_objectsRefreshed.store(hooks.objectsRefreshed);
  g_clearSslOnRemoval.store(hooks.clearSslOnRemoval);
  g_tokenLost.store(hooks.tokenLost);
}

uint32_t CSlot::OpenSessions(uint32_t slotId) {
  SessionCounter counter = g_sessionCounter.load();
  return counter != nullptr ? counter(slotId) : 0;
}

CSlot::CSlot(uint32_t slotId, std::u16string readerName, bool firstProcess) : CObjectMap(slotId), m_slotId(slotId) {
  Init(slotId, std::move(readerName), firstProcess);
}

CSlot::~CSlot() {
  // The map owner detaches first; a device left here is closed without its lock.
  DropStore(false);
  if (m_device) m_device->Close();
}

std::u16string CSlot::SlotMutexName(uint32_t slotId) {
  return std::u16string(kObjectNameBase) + u"_slot_" + platform::Utf16(std::to_string(slotId)) + u"_mtx";
}

void CSlot::Init(uint32_t, std::u16string readerName, bool firstProcess) {
  // The id of a slot never changes: the map is keyed by it.
  m_present = false;
  m_waitingForToken = false;
  m_initialising = false;
  m_state = kSlotStateNobody;
  m_firstProcess = firstProcess;
  std::lock_guard guard(m_textLock);
  m_readerName = std::move(readerName);
  std::memset(&m_info, 0, sizeof m_info);
  PadField(m_info.slotDescription, m_readerName, sizeof m_info.slotDescription);
  PadField(m_info.manufacturerID, u"Halvorn", sizeof m_info.manufacturerID);
  m_info.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
  m_info.hardwareVersion = {1, 0};
  m_info.firmwareVersion = {1, 0};
}

std::u16string CSlot::GetReaderName() const {
  std::lock_guard guard(m_textLock);
  return m_readerName;
}

std::u16string CSlot::GetDevicePath() const {
  std::lock_guard guard(m_textLock);
  return m_devicePath;
}

void CSlot::GetSlotInfo(CK_SLOT_INFO& out) const {
  {
    std::lock_guard guard(m_textLock);
    out = m_info;
  }
  if (m_present.load()) out.flags |= CKF_TOKEN_PRESENT;
  else out.flags &= ~CK_FLAGS{CKF_TOKEN_PRESENT};
}

std::unique_ptr<device::CTokenDevice> CSlot::CreateDevice(const std::string& path, uint32_t readerType) {
  switch (readerType) {
    case device::kDeviceKindHid: return std::make_unique<device::CHidTokenDevice>(path, this);
    case device::kDeviceKindStorage: return std::make_unique<device::CStorageTokenDevice>(path, this);
    default: return nullptr;
  }
}

CK_RV CSlot::Attach(const std::u16string& devicePath, uint32_t readerType, bool identify) {
  {
    std::lock_guard guard(m_textLock);
    m_devicePath = devicePath;
  }
  m_readerType = readerType;
  m_present = false;
  m_initialising = true;
  if (CK_RV rv = EnsureMutex(); rv != CKR_OK) return rv;
  // A start (a look at a HID device) never waits for the slot lock. When a process of the user holds
  // it (a long key generation, the vendor list's token lock, another start that waits for the token)
  // the token is in use: it shows, and the first call that needs it attaches it, waiting for the
  // holder as any call does.
  const bool look = !identify && readerType == device::kDeviceKindHid && !devicePath.empty();
  if (look && m_mutex->TryLock() != 0) {
    m_waitingForToken = false;
    if (platform::CheckHidDevice(platform::Utf8(devicePath)) == platform::kAbsent) return CKR_DEVICE_ERROR;
    m_identifyPending = true;
    m_present = true;
    return CKR_OK;
  }
  // The whole attach waits at most one deadline (less when the caller bounds its waits).
  platform::ScopedWaitBound bound(*platform::LockDeadline());
  CK_RV rv = CKR_FUNCTION_FAILED;
  if (look || m_mutex->Lock() == 0) {  // a look took the lock above
    if (++m_lockDepth == 1) RunPendingWork();
    rv = AttachLocked(readerType, identify, m_firstProcess.load());
    Unlock();
  }
  m_waitingForToken = WaitsForToken(rv) && !m_present.load() && !devicePath.empty();
  return rv;
}

CK_RV CSlot::EnsureMutex() {
  std::lock_guard guard(m_mutexLock);
  if (!m_mutex) {
    auto mutex = std::make_unique<CNamedMutex>();
    if (mutex->OpenOrCreate(SlotMutexName(m_slotId)) != 0) return CKR_CANT_LOCK;
    m_mutex = std::move(mutex);
    m_mutexMade.store(m_mutex.get(), std::memory_order_release);
  }
  return CKR_OK;
}

bool CSlot::RetryAttach() {
  if (!m_waitingForToken.load()) return m_present.load();
  platform::ScopedWaitBound quick(std::chrono::steady_clock::now());
  if (LockSlot(true) == CKR_OK) Unlock();  // the lock's first holder tries the device
  return m_present.load();
}

void CSlot::RetryAttachLocked() {
  const int64_t now = SteadyNowNs();
  if (now - m_lastAttachTry.load() < std::chrono::nanoseconds(kAttachRetryPause).count()) return;
  m_lastAttachTry = now;
  platform::ScopedWaitBound quick(std::chrono::steady_clock::now());
  m_initialising = true;
  const CK_RV rv = AttachLocked(m_readerType.load(), true, m_firstProcess.load());
  m_waitingForToken = WaitsForToken(rv) && !m_present.load();
}

bool CSlot::HasOpenNodeAt(const std::u16string& path) const {
  const uint64_t inode = m_openNodeInode.load();
  if (inode == 0 || path.empty()) return false;
  platform::DeviceMark node;
  return platform::ReadDeviceMark(platform::Utf8(path), node) == platform::kOk && node.inode == inode &&
         node.device == m_openNodeDevice.load();
}

void CSlot::DropStore(bool release) {
  if (m_store) {
    if (release) m_store->Release();
    m_store->Close();
    m_store.reset();
  }
  ClearObjects();
}

CK_RV CSlot::AttachLocked(uint32_t readerType, bool identify, bool resetShared) {
  m_identifyPending = false;
  if (m_device && m_device->HasVanished()) {
    // The token went away and is attached again before its removal was seen: its login is lost,
    // and the sessions opened with it go as after a removal.
    m_state = kSlotStateNobody;
    ++m_tokenGeneration;
    WithdrawAttachFacts();
  }
  DropStore(true);
  if (m_device) {
    if (m_deviceLocked) m_device->Unlock();
    m_deviceLocked = false;
    // A device that cannot be closed now is tried again later.
    if (m_device->Close() != CKR_OK) return CKR_FUNCTION_FAILED;
    m_device.reset();
    m_openNodeInode = 0;
  }
  const std::u16string path = GetDevicePath();
  if (path.empty()) return CKR_TOKEN_NOT_PRESENT;
  const std::string devicePath = platform::Utf8(path);
  if (!identify && readerType == device::kDeviceKindHid) {
    // Only whether the device is there, may be opened and is free: nothing is said to the token.
    switch (platform::CheckHidDevice(devicePath)) {
      case platform::kOk:
        m_present = true;
        m_identifyPending = true;
        return CKR_OK;
      case platform::kAbsent: return CKR_DEVICE_ERROR;
      default:
        // Another user holds the token now (or the look failed): it is attached at once, waiting
        // for the hold as an attach always did, so that the slot shows no token while a long
        // hold lasts.
        break;
    }
  }
  AttachFacts facts;
  bool factsFailed = false;
  if (ReadAttachFacts(devicePath, readerType, facts, resetShared)) {
    const CK_RV rv = OpenAttached(devicePath, readerType, &facts, factsFailed, resetShared);
    if (!factsFailed) return rv;
    // Not the application the facts name: this token is probed like an unknown one.
    WithdrawAttachFacts();
  }
  return OpenAttached(devicePath, readerType, nullptr, factsFailed, resetShared);
}

void CSlot::FinishAttachLocked() {
  m_identifyPending = false;
  if (!m_present.load()) return;
  platform::ScopedWaitBound bound(*platform::LockDeadline());
  m_initialising = true;
  // The first process of the user resets what is shared, as its start would have; whatever is shared
  // is confirmed against the token anyway before it is trusted. The token shows meanwhile; it goes
  // only when its device does not open after all.
  const CK_RV rv = AttachLocked(m_readerType.load(), true, m_firstProcess.load());
  if (!m_device && m_present.exchange(false)) {
    // Shown by the start, gone now: a removal like any other for whoever waits for slot events.
    if (auto lost = g_tokenLost.load()) lost(m_slotId);
  }
  m_waitingForToken = WaitsForToken(rv) && !m_present.load();
}

CK_RV CSlot::OpenAttached(const std::string& path, uint32_t readerType, const AttachFacts* facts, bool& factsFailed,
                          bool resetShared) {
  factsFailed = false;
  std::unique_ptr<device::CTokenDevice> dev;
  try {
    dev = CreateDevice(path, readerType);
  } catch (const std::bad_alloc&) {
    dev.reset();
  }
  // The token counts as present only once its device opened: a slot whose device could not be
  // made or opened shows no token.
  if (!dev) return CKR_HOST_MEMORY;
  // The device lock first: the open probes the token, and the probe's hold on the device then
  // lasts until the card application is known (one wait for all of it).
  if (const CK_RV lockRv = dev->Lock(); lockRv != CKR_OK) return lockRv;
  if (facts) dev->UseKnownOpenFacts(facts->open);
  CK_RV rv = dev->Open();
  for (int i = 0; rv == CKR_DEVICE_ERROR && RetriesOpen(readerType) && i < kOpenRetries; ++i) {
    if (facts) dev->UseKnownOpenFacts(facts->open);
    rv = dev->Open();
  }
  if (rv != CKR_OK) {
    dev->Unlock();
    return rv == CKR_FUNCTION_FAILED ? rv : CKR_DEVICE_ERROR;
  }
  m_device = std::move(dev);
  m_present = true;
  if (platform::DeviceMark node; m_device->ReadChangeMark(node)) {
    m_openNodeDevice = node.device;
    m_openNodeInode = node.inode;
  }
  uint32_t generation = 0;
  if (facts) {
    // The user's processes know the application: selecting it is the only question, and its
    // exchange takes the hold on the device that the probe took otherwise.
    const AidName& aid = kAids[facts->aid - 1];
    if (const CK_RV selected = m_device->SelectByName(aid.bytes, aid.size); selected != CKR_OK) {
      m_device->Unlock();
      m_present = false;
      if (m_device->Close() != CKR_OK) return CKR_FUNCTION_FAILED;  // closed by the next attach
      m_device.reset();
      // A hold on the device that was refused (another user's, past the deadline) says nothing of
      // the application: the facts stay for the user's other processes.
      factsFailed = !WaitsForToken(selected);
      return CKR_FUNCTION_FAILED;
    }
    generation = facts->generation;
    m_detectedAid = facts->aid;
  } else {
    generation = DetectCardApplication(readerType);
  }
  m_cardApplication = generation;
  CK_RV rv2 = CKR_TOKEN_NOT_RECOGNIZED;
  if (generation == kCardAppGen2) {
    auto store =
        std::unique_ptr<CTokenStore>(new (std::nothrow) CTokenStore(*this, m_device.get(), resetShared));
    rv2 = store ? store->Open() : CKR_HOST_MEMORY;
    if (facts && store && store->TokenReplaced()) {
      // The shared facts were learnt on another token under the same device (its caches are this
      // token's now): this one is probed like an unknown one.
      store.reset();
      m_device->Unlock();
      m_present = false;
      if (m_device->Close() != CKR_OK) return CKR_FUNCTION_FAILED;
      m_device.reset();
      factsFailed = true;
      return CKR_FUNCTION_FAILED;
    }
    if (rv2 == CKR_OK) m_store = std::move(store);
  }
  if (rv2 == CKR_OK && !facts) {
    AttachFacts learnt;
    learnt.generation = generation;
    learnt.aid = m_detectedAid;
    if (learnt.aid != 0 && m_device->GetProbedOpenFacts(learnt.open)) WriteAttachFacts(path, readerType, learnt);
  }
  m_device->Unlock();
  if (rv2 != CKR_OK) return rv2;
  m_initialising = false;
  return CKR_OK;
}

std::u16string CSlot::AttachFactsName() const {
  return std::u16string(kObjectNameBase) + u"_slot_" + platform::Utf16(std::to_string(m_slotId)) + u"_attach";
}

bool CSlot::OpenAttachFactsBlock(bool resetShared) {
  if (m_attachFacts.IsOpen()) return m_attachFacts.GetDataSize() >= kFactsSize;
  // The first process raises the counter: facts from before it are not trusted.
  if (m_attachFacts.Create(AttachFactsName(), kFactsSize, resetShared) != 0) return false;
  if (m_attachFacts.GetDataSize() >= kFactsSize) return true;
  m_attachFacts.Close();
  return false;
}

bool CSlot::ReadAttachFacts(const std::string& path, uint32_t readerType, AttachFacts& facts, bool resetShared) {
  if (readerType != device::kDeviceKindHid || path.size() > kFactsPathMax) return false;
  if (!OpenAttachFactsBlock(resetShared) || m_attachFacts.Lock() != 0) return false;
  CNamedMutexHolder holder(&m_attachFacts.GetMutex());
  const uint8_t* data = m_attachFacts.GetData();
  uint32_t stamp = 0;
  std::memcpy(&stamp, data + kFactsStamp, sizeof stamp);
  if (stamp == 0 || stamp != m_attachFacts.GetCounter()) return false;
  uint16_t pathLength = 0;
  std::memcpy(&pathLength, data + kFactsPathLength, sizeof pathLength);
  if (data[kFactsReaderType] != readerType || pathLength != path.size() ||
      std::memcmp(data + kFactsPath, path.data(), path.size()) != 0)
    return false;
  std::memcpy(&facts.generation, data + kFactsGeneration, sizeof facts.generation);
  facts.aid = data[kFactsAid];
  if (facts.aid == 0 || facts.aid > kAidCount || facts.generation == 0) return false;
  facts.open.cipher40 = data[kFactsCipher40] != 0;
  facts.open.cipher42 = data[kFactsCipher42] != 0;
  std::memcpy(facts.open.firmware, data + kFactsFirmware, sizeof facts.open.firmware);
  return true;
}

void CSlot::WriteAttachFacts(const std::string& path, uint32_t readerType, const AttachFacts& facts) {
  if (readerType != device::kDeviceKindHid || path.size() > kFactsPathMax) return;
  if (!OpenAttachFactsBlock(false) || m_attachFacts.Lock() != 0) return;
  CNamedMutexHolder holder(&m_attachFacts.GetMutex());
  uint8_t* data = m_attachFacts.GetData();
  const uint32_t stamp = m_attachFacts.MarkChanged();
  std::memcpy(data + kFactsGeneration, &facts.generation, sizeof facts.generation);
  data[kFactsAid] = static_cast<uint8_t>(facts.aid);
  data[kFactsCipher40] = facts.open.cipher40 ? 1 : 0;
  data[kFactsCipher42] = facts.open.cipher42 ? 1 : 0;
  std::memcpy(data + kFactsFirmware, facts.open.firmware, sizeof facts.open.firmware);
  data[kFactsReaderType] = static_cast<uint8_t>(readerType);
  const uint16_t pathLength = static_cast<uint16_t>(path.size());
  std::memcpy(data + kFactsPathLength, &pathLength, sizeof pathLength);
  std::memcpy(data + kFactsPath, path.data(), path.size());
  std::memcpy(data + kFactsStamp, &stamp, sizeof stamp);
}

void CSlot::WithdrawAttachFacts() {
  // A block of its own: the slot's may be in use by the thread that holds the slot lock. Raising
  // the counter (creating the block raises it too) is what withdraws the facts.
  CSharedMem block;
  if (block.Create(AttachFactsName(), kFactsSize, true) != 0 || block.Lock() != 0) return;
  CNamedMutexHolder holder(&block.GetMutex());
  block.MarkChanged();
}

void CSlot::MarkTokenGone() {
  m_present = false;
  WithdrawAttachFacts();
}

uint32_t CSlot::DetectCardApplication(uint32_t readerType) {
  device::CTokenDevice* dev = m_device.get();
  m_detectedAid = 0;
  if (!dev) return 0;
  if (dev->SelectByName(kAid1, sizeof kAid1) == CKR_OK) return m_detectedAid = 1, kCardAppGen3;
  if (dev->SelectByName(kAid2, sizeof kAid2) == CKR_OK) return m_detectedAid = 2, kCardAppGen3;
  if (dev->SelectByName(kAid3, sizeof kAid3) == CKR_OK) return m_detectedAid = 3, kCardAppGen2;
  if (dev->SelectByName(kAid4, sizeof kAid4) != CKR_OK) return 0;
  m_detectedAid = 4;
  if (readerType != 1 && readerType != 6) return kCardAppGen1;
  uint32_t size = 0;
  if (dev->SelectFile(0xA001, &size) != CKR_OK) return 0;
  uint8_t head[5] = {};
  if (dev->ReadBinary(0, head, sizeof head) != CKR_OK) return 0;
  return std::memcmp(head, "NFS", 3) == 0 ? kCardAppGen1 : kCardAppGen2;
}

bool CSlot::GetTokenInfo(CK_TOKEN_INFO& info) {
  std::memset(&info, 0, sizeof info);
  // The store's information as last built: the device asks while it talks to the token.
  return m_store && m_store->GetCachedTokenInfo(info);
}

uint32_t CSlot::GetRsaKeyFileCount() { return m_store && m_store->IsOpen() ? m_store->GetRecordByte20() : 0; }

uint32_t CSlot::GetStoreType() { return m_store ? m_store->GetStoreType() : 0; }

void CSlot::Detach(bool logout) {
  m_waitingForToken = false;
  if (logout) {
    m_present = false;
    ++m_tokenGeneration;
    // The provider's contexts on this token lose their container until the token comes back.
    if (auto tokenRemoved = g_tokenRemoved.load()) tokenRemoved(m_slotId);
  }
  m_pending.fetch_or(kPendingDetach | (logout ? kPendingDetachLogout : 0));
  CNamedMutex* mutex = m_mutexMade.load(std::memory_order_acquire);
  if (mutex == nullptr) {
    // Never locked, so never attached: nothing but the objects to drop.
    m_pending.fetch_and(~(kPendingDetach | kPendingDetachLogout));
    DetachLocked(logout);
    return;
  }
  // The caller holds the lock: now.
  if (mutex->HeldByCaller()) {
    RunPendingWork();
    return;
  }
  // Another thread of the process holds the lock (a long key generation, the vendor list's token
  // lock): it detaches when it lets go, unless it let go just now.
  if (mutex->HeldByThisProcess()) {
    if (mutex->TryLock() != 0) return;
    if (++m_lockDepth == 1) RunPendingWork();
    Unlock();
    return;
  }
  // Otherwise the lock is waited for like by any call; its first holder does the detach (this
  // thread, or the next holder of the process when the wait ends without the lock).
  if (LockSlot(false) == CKR_OK) Unlock();
}

bool CSlot::DetachLocked(bool logout) {
  m_identifyPending = false;
  DropStore(logout);
  m_state = kSlotStateNobody;
  if (m_device) {
    if (m_deviceLocked) m_device->Unlock();
    m_deviceLocked = false;
    if (m_device->Close() != CKR_OK) return false;
    m_device.reset();
    m_openNodeInode = 0;
  }
  return true;
}

void CSlot::DestroySessionObjectsLater(CK_SESSION_HANDLE session) {
  {
    std::lock_guard guard(m_pendingLock);
    m_pendingSessions.push_back(session);
  }
  m_pending.fetch_or(kPendingSessionObjects);
}

void CSlot::LogoutWhenIdleLater() { m_pending.fetch_or(kPendingLogoutIfIdle); }

void CSlot::ReleaseWhenUnlocked(std::shared_ptr<void> closed) {
  {
    std::lock_guard guard(m_pendingLock);
    m_released.push_back(std::move(closed));
  }
  m_pending.fetch_or(kPendingRelease);
}

void CSlot::RunPendingWork() {
  if (m_pending.load() == 0) return;
  const uint32_t work = m_pending.exchange(0);
  if (work & kPendingSessionObjects) {
    std::vector<CK_SESSION_HANDLE> sessions;
    {
      std::lock_guard guard(m_pendingLock);
      sessions.swap(m_pendingSessions);
    }
    for (CK_SESSION_HANDLE session : sessions) DestroySessionObjects(session);
  }
  if (work & kPendingDetach) {
    const bool logout = (work & kPendingDetachLogout) != 0;
    if (!DetachLocked(logout)) m_pending.fetch_or(kPendingDetach | (logout ? kPendingDetachLogout : 0));
  }
  if ((work & kPendingLogout) || ((work & kPendingLogoutIfIdle) && OpenSessions(m_slotId) == 0)) Logout();
  if (work & kPendingRelease) {
    std::vector<std::shared_ptr<void>> released;
    {
      std::lock_guard guard(m_pendingLock);
      released.swap(m_released);
    }
  }
}

CK_RV CSlot::Lock() { return LockSlot(true); }

int CSlot::LockHolderThread() const {
  const CNamedMutex* mutex = m_mutexMade.load(std::memory_order_acquire);
  return mutex ? mutex->OwnerThread() : 0;
}

CK_RV CSlot::LockSlot(bool withDevice) {
  CNamedMutex* mutex = m_mutexMade.load(std::memory_order_acquire);
  if (mutex == nullptr) return CKR_CANT_LOCK;
  if (mutex->Lock() != 0) return CKR_FUNCTION_FAILED;
  // The device transaction is re-entrant like the slot lock: the outermost lock of the holder
  // begins it and the matching unlock ends it. A device that another process keeps past the
  // deadline fails the call at its first exchange with the token, rather than every command of it
  // after another wait.
  // A call on a slot whose device went away fails because of that, whatever code it fails with.
  if (m_device && m_device->HasVanished()) device::NoteDeviceRemoved();
  if (++m_lockDepth == 1) {
    // What callers without the lock left to its holder comes first; then a slot waiting for its
    // token tries its device again.
    RunPendingWork();
    if (withDevice && m_waitingForToken.load()) RetryAttachLocked();
    if (m_identifyPending) FinishAttachLocked();
  }
  if (m_lockDepth == 1 && withDevice && m_present.load() && m_device) {
    if (const CK_RV rv = m_device->Lock(); rv != CKR_OK) {
      --m_lockDepth;
      mutex->Unlock();
      return rv;
    }
    m_deviceLocked = true;
  }
  // A holder that died inside its operation may have left the shared caches ahead of the token:
  // read them back before anything else.
  if (m_lockDepth == 1 && mutex->WasAbandoned() && m_store) m_store->RecoverFromToken();
  // A login left unused past the token's idle time-out ends before the operation runs. Logged out
  // with the timer disarmed there is nothing to end or to restart.
  if (m_lockDepth == 1 && m_present.load() && IdleTimerRuns()) {
    if (CheckIdleTimeout() == IdleState::kExpired) {
      Logout();
    } else {
      TouchIdleTimer();
    }
  }
  return CKR_OK;
}

CK_RV CSlot::Unlock() {
  if (!m_mutex || m_lockDepth == 0) return CKR_MUTEX_NOT_LOCKED;
  if (m_lockDepth == 1) {
    if (IdleTimerRuns()) TouchIdleTimer();
    RunPendingWork();
  }
  const bool outermost = --m_lockDepth == 0;
  if (outermost) ++m_lockHold;  // what the hold confirmed with the token is not known to hold after it
  if (outermost && m_deviceLocked) {
    if (m_device) m_device->Unlock();
    m_deviceLocked = false;
  }
  const CK_RV rv = m_mutex->Unlock() == 0 ? CKR_OK : CKR_MUTEX_NOT_LOCKED;
  // Work left while this holder was letting go is done by whoever takes the lock next; when nobody
  // waits for it, by this thread at once.
  if (rv == CKR_OK && outermost && m_pending.load() != 0 && m_mutex->TryLock() == 0) {
    ++m_lockDepth;
    RunPendingWork();
    --m_lockDepth;
    ++m_lockHold;
    m_mutex->Unlock();
  }
  return rv;
}

CK_RV CSlot::CheckTokenPresent() {
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;
  // A store that could not be read must not look complete to the calls that check the token first.
  const CK_RV rv = m_store ? m_store->Refresh() : CKR_OK;
  // The provider's contexts on this token look their containers up again in the objects as read.
  if (auto objectsRefreshed = g_objectsRefreshed.load()) objectsRefreshed(m_slotId);
  return rv;
}

CK_RV CSlot::ConfirmForWrite() {
  if (!m_device || !m_store || !m_store->IsOpen()) return CKR_OK;  // the write reports what is missing
  const CK_RV rv = m_store->ConfirmImage();
  if (auto objectsRefreshed = g_objectsRefreshed.load()) objectsRefreshed(m_slotId);
  return rv;
}

CK_RV CSlot::Logout() {
  m_state = kSlotStateNobody;
  if (m_store) m_store->OnLogout();
  TouchIdleTimer();  // disarms it
  return CKR_OK;
}

CK_RV CSlot::OnReaderEvent(const SlotEventRecord& event) {
  switch (event.code) {
    case kSlotEventArrived: m_present = true; return CKR_OK;
    case kSlotEventRemoved: {
      m_present = false;
      platform::BroadcastMessage(platform::RegisterWindowMessage(u"vaultclient-token-removed"), 0, 0);
      const bool locked = Lock() == CKR_OK;
      auto clearSsl = g_clearSslOnRemoval.load();
      if (clearSsl != nullptr && clearSsl()) ClearSslCaches();
      if (locked) Unlock();
      return CKR_OK;
    }
    case kSlotEventPinChanged:
    case kSlotEventPinLocked:
    case kSlotEventWrongPin: {
      // The login state is shared with the operations that hold the slot lock: without it, the
      // logout is left to the next holder, who does it before anything else.
      CSlotLockGuard lock(*this);
      if (lock.Result() != CKR_OK) {
        m_pending.fetch_or(kPendingLogout);
        return CKR_OK;
      }
      return Logout();
    }
    case kSlotEventAuxInitBegin:
    case kSlotEventBusy:
      // Another process rebuilds the token and holds the slot lock meanwhile, so no operation of
      // this process is inside the store: let go of the caches, so that the initialising process
      // can start them afresh, and count the token as unrecognised until it is done.
      if (m_device) {
        m_state = kSlotStateNobody;
        m_initialising = true;
        if (m_store) m_store->Release();
      }
      return CKR_OK;
    case kSlotEventAuxInitOk: {
      // Another program initialised the token: its sessions, login and objects here belonged to
      // the token as it was, and go as at a removal.
      m_initialising = false;
      WithdrawAttachFacts();  // the token was formatted afresh
      Detach(true);
      Attach(GetDevicePath(), m_readerType.load());
      return CKR_OK;
    }
    default: return CKR_OK;
  }
}

void CSlot::ClearSslCaches() {
  // Only an NSS that the host process loaded (and so initialised) itself is touched.
  platform::Module ssl = platform::Module::IfLoaded("libssl3.so");
  using ClearFn = void (*)();
  if (auto fn = reinterpret_cast<ClearFn>(ssl.Symbol("SSL_ClearSessionCache"))) fn();
}

}  // namespace r7k
