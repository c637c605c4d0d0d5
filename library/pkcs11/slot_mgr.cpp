#include "pkcs11/slot_mgr.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "pkcs11/object_source.h"
#include "platform/bytes.h"
#include "platform/lock_wait.h"
#include "platform/root.h"
#include "platform/text.h"

namespace r7k {
namespace {

using namespace slot_table;

// The slot manager whose slots answer the objects' look-ups.
std::atomic<CSlotMgr*>& ResolverOwner() {
  static std::atomic<CSlotMgr*> owner{nullptr};
  return owner;
}

std::u16string ObjectName(const char16_t* suffix) { return std::u16string(kObjectNameBase) + suffix; }

// A NUL-terminated text in a fixed field; a field without NUL ends at the field's last byte, so
// at most size - 1 bytes are taken.
std::string ReadField(const uint8_t* field, size_t size) {
  size_t n = 0;
  while (n + 1 < size && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// Cut at a character boundary so that the stored text stays valid UTF-8 and leaves room for the NUL.
std::string FitField(std::string text, size_t size) {
  if (text.size() < size) return text;
  text.resize(size - 1);
  while (!text.empty() && (static_cast<uint8_t>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && (static_cast<uint8_t>(text.back()) & 0x80)) text.pop_back();
  return text;
}

}  // namespace

CSlotMgr::CSlotMgr() = default;

CSlotMgr::~CSlotMgr() {
  CSlotMgr* self = this;
  if (ResolverOwner().compare_exchange_strong(self, nullptr)) {
    SetObjectSourceResolver({});
    SetKeySlotResolver({});
  }
  StopThreads();
  const bool locked = m_globalMutex.IsOpen() && m_globalMutex.Lock() == 0;
  {
    std::unique_lock map(m_mapLock);
    for (auto& [id, slot] : m_slots) slot->Detach(true);
    m_slots.clear();
  }
  m_channel.Close();
  m_table.Close();
  if (locked) m_globalMutex.Unlock();
  m_globalMutex.Close();
}

CK_RV CSlotMgr::Init() {
  if (m_initialized) return CKR_OK;
  // The shared objects of every process live under the user's root; without it nothing works.
  if (!platform::EnsureDirectory(platform::CurrentRoots().kobj, 0700)) return CKR_GENERAL_ERROR;
  m_firstProcess = false;
  if (m_globalMutex.OpenOrCreate(ObjectName(kGlobalMutexSuffix)) != 0) return CKR_GENERAL_ERROR;
  if (m_globalMutex.Lock() != 0) {
    m_globalMutex.Close();
    return CKR_GENERAL_ERROR;
  }
  CK_RV rv = CKR_GENERAL_ERROR;
  try {
    rv = InitLocked();
  } catch (...) {
    rv = CKR_GENERAL_ERROR;
  }
  if (rv != CKR_OK) Shutdown();
  m_globalMutex.Unlock();
  if (rv == CKR_OK) m_initialized = true;
  else m_globalMutex.Close();
  return rv;
}

CK_RV CSlotMgr::InitLocked() {
  if (m_channel.Open(ObjectName(kProcessNotifySuffix)) != 0) return CKR_GENERAL_ERROR;
  uint32_t listeners = 0;
  if (m_channel.CountListeners(listeners) == 0 && listeners == 0) m_firstProcess = true;
  // The handler is in place before the first message can come; slots that a message creates and
  // slots built from the table below meet in the map, whoever comes first.
  // The table and the monitor's view of it are in place before the first message can come: the
  // handler reads the table from the listener's thread.
  if (m_table.Create(ObjectName(kSlotTableSuffix), kDataSize, m_firstProcess.load()) != 0) return CKR_GENERAL_ERROR;
  if (m_table.GetDataSize() < kRecordsOffset + kMaxRecords * kRecordSize) return CKR_GENERAL_ERROR;
  m_monitor.SetSlotTable(this);
  m_monitor.SetIdleHook(&CSlotMgr::OnMonitorIdle, this);
  m_channel.SetHandler(&CSlotMgr::OnChannelMessage, this);
  // Objects that load from the token find the other objects of their slot here.
  ResolverOwner() = this;
  SetObjectSourceResolver([this](uint32_t slotId) -> IObjectSource* { return GetSlotById(slotId); });
  SetKeySlotResolver([this](uint32_t slotId) -> IKeySlot* { return GetSlotById(slotId); });
  if (m_channel.Register() != 0) return CKR_GENERAL_ERROR;
  if (CK_RV rv = m_monitor.Start(&CSlotMgr::OnDeviceEvent, this); rv != CKR_OK) return rv;
  BuildSlots();
  return CKR_OK;
}

// Undoes a partial Init: leaves the channel (its threads joined), closes the table and detaches
// the slots that were built. The slot objects stay: other threads may hold them, and a later
// attempt attaches them again. Called with the global mutex held.
void CSlotMgr::Shutdown() {
  StopThreads();
  m_monitor.SetSlotTable(nullptr);
  m_channel.Close();
  {
    std::shared_lock map(m_mapLock);
    for (auto& [id, slot] : m_slots) slot->Detach(false);
  }
  m_table.Close();
  m_lastCounter = 0;
}

void CSlotMgr::Uninit() {
  if (!m_initialized) return;
  m_initialized = false;  // callers of the table stay away from here on
  // The threads are told to stop before this process waits for its turn at the global mutex, so
  // that they end meanwhile and the turn is not spent waiting for them (while the processes that
  // end together wait behind it). The channel first: a process that still counts among the
  // listeners still follows the devices.
  m_channel.BeginUnregister();
  m_monitor.BeginStop();
  const bool locked = m_globalMutex.Lock() == 0;
  Shutdown();
  if (locked) m_globalMutex.Unlock();
  m_globalMutex.Close();
}

CK_RV CSlotMgr::StartDeviceMonitor() { return m_monitor.StartThread(); }

void CSlotMgr::StopDeviceMonitor() { m_monitor.Stop(); }

void CSlotMgr::StopThreads() {
  // Every thread is told to stop before any is waited for, so that their ends overlap. The monitor
  // is joined before the channel is closed: an arrival or removal that it is handling still reaches
  // the other processes (sending needs none of this process's listening threads).
  m_monitor.BeginStop();
  m_channel.BeginUnregister();
  m_monitor.Stop();
  m_channel.Unregister();
}

void CSlotMgr::Reinitialize() {
  std::lock_guard lock(m_eventLock);
  m_finalizing = false;
}

void CSlotMgr::Finalize() {
  {
    std::lock_guard lock(m_eventLock);
    m_finalizing = true;
    ++m_finalizeCount;
  }
  // Every waiter, of both kinds, wakes and returns.
  m_pendingChanged.notify_all();
  m_queueChanged.notify_all();
}

bool CSlotMgr::IsFinalizing() const {
  std::lock_guard lock(m_eventLock);
  return m_finalizing;
}

CSlot* CSlotMgr::GetSlotById(CK_SLOT_ID id) const {
  if (id > 0xFFFFFFFFul) return nullptr;
  std::shared_lock map(m_mapLock);
  auto it = m_slots.find(static_cast<uint32_t>(id));
  return it == m_slots.end() ? nullptr : it->second.get();
}

CSlot* CSlotMgr::GetSlotByName(std::u16string_view readerName) const {
  std::shared_lock map(m_mapLock);
  for (const auto& [id, slot] : m_slots)
    if (slot->GetReaderName() == readerName) return slot.get();
  return nullptr;
}

CSlot* CSlotMgr::InsertSlot(std::unique_ptr<CSlot> slot) {
  std::unique_lock map(m_mapLock);
  auto [it, inserted] = m_slots.try_emplace(slot->GetSlotId(), nullptr);
  if (inserted) {
    it->second = std::move(slot);
  } else {
    map.unlock();
    slot->Detach(false);
  }
  return it->second.get();
}

CK_RV CSlotMgr::GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  // The table is opened and closed by Init; it is used only once Init is through.
  if (!m_initialized) return CKR_CANT_LOCK;
  RetryWaitingSlots();
  if (m_table.Lock() != 0) return CKR_CANT_LOCK;
  CNamedMutexHolder hold(&m_table.GetMutex());
  if (!count) return CKR_ARGUMENTS_BAD;
  std::vector<CK_SLOT_ID> ids;
  {
    std::shared_lock map(m_mapLock);
    ids.reserve(m_slots.size());
    for (const auto& [id, slot] : m_slots)
      if (!tokenPresent || slot->IsTokenPresent()) ids.push_back(id);
  }
  if (!list) {
    *count = ids.size();
    return CKR_OK;
  }
  if (*count < ids.size()) {
    *count = ids.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(ids.begin(), ids.end(), list);
  *count = ids.size();
  return CKR_OK;
}

void CSlotMgr::GetPresentSlots(std::vector<CSlot*>& out, bool onlyUsable) const {
  out.clear();
  std::shared_lock map(m_mapLock);
  for (const auto& [id, slot] : m_slots)
    if (!onlyUsable || slot->IsTokenPresent()) out.push_back(slot.get());
}

void CSlotMgr::GetSlotsCopy(std::vector<CSlot*>& out, const std::string& containerName) const {
  std::vector<CSlot*> present;
  GetPresentSlots(present, true);
  out.clear();
  for (CSlot* slot : present) {
    CSlotLockGuard guard(*slot);
    if (guard.Result() != CKR_OK || !slot->IsTokenPresent()) continue;
    if (slot->FindContainer(containerName)) out.push_back(slot);
  }
}

void CSlotMgr::RefreshPresentSlots() {
  std::vector<CSlot*> slots;
  GetPresentSlots(slots, false);
  for (CSlot* slot : slots) {
    CSlotLockGuard guard(*slot);
    if (guard.Result() == CKR_OK && slot->IsTokenPresent()) slot->CheckTokenPresent();
  }
}

bool CSlotMgr::OpenSharedTable() { return m_table.IsOpen() && m_table.GetCounter() != m_lastCounter.load(); }

uint32_t CSlotMgr::TableCount() const {
  const uint8_t* data = m_table.GetData();
  if (!data) return 0;
  return std::min(platform::ByteReader::LoadU32Le(data), kMaxRecords);
}

bool CSlotMgr::ReadRecord(uint32_t index, TableRecord& out) const {
  const uint8_t* data = m_table.GetData();
  if (!data || index >= kMaxRecords) return false;
  const uint8_t* r = data + kRecordsOffset + size_t{index} * kRecordSize;
  out.slotId = platform::ByteReader::LoadU32Le(r + kSlotId);
  out.tokenPresent = r[kTokenPresent] != 0;
  out.slotName = ReadField(r + kSlotName, kSlotNameSize);
  out.accessPath = ReadField(r + kAccessPath, kAccessPathSize);
  out.readerType = platform::ByteReader::LoadU32Le(r + kReaderType);
  return out.slotId != 0;
}

void CSlotMgr::WriteRecord(uint32_t index, const TableRecord& record) {
  uint8_t* data = m_table.GetData();
  if (!data || index >= kMaxRecords) return;
  uint8_t* r = data + kRecordsOffset + size_t{index} * kRecordSize;
  std::memset(r, 0, kRecordSize);
  platform::StoreU32Le(r + kSlotId, record.slotId);
  r[kTokenPresent] = record.tokenPresent ? 1 : 0;
  const std::string name = FitField(record.slotName, kSlotNameSize);
  std::memcpy(r + kSlotName, name.data(), name.size());
  if (record.tokenPresent && record.accessPath.size() < kAccessPathSize)
    std::memcpy(r + kAccessPath, record.accessPath.data(), record.accessPath.size());
  platform::StoreU32Le(r + kReaderType, record.readerType);
}

int CSlotMgr::FindRecord(uint32_t slotId) const {
  const uint32_t count = TableCount();
  for (uint32_t i = 0; i < count; ++i) {
    TableRecord r;
    if (ReadRecord(i, r) && r.slotId == slotId) return static_cast<int>(i);
  }
  return -1;
}

bool CSlotMgr::ReadSlotTable(std::vector<device::SlotTableRecord>& out) {
  out.clear();
  if (!m_table.IsOpen() || m_table.Lock() != 0) return false;
  CNamedMutexHolder hold(&m_table.GetMutex());
  const uint32_t count = TableCount();
  std::set<uint32_t> seen;
  for (uint32_t i = 0; i < count; ++i) {
    TableRecord r;
    if (!ReadRecord(i, r) || !seen.insert(r.slotId).second) continue;
    out.push_back({r.slotId, r.readerType, r.tokenPresent, r.slotName, r.accessPath});
  }
  m_lastCounter = m_table.GetCounter();
  return true;
}

CK_RV CSlotMgr::BuildSlots() {
  // The start waits at most one deadline for the tokens of all slots: a device that another process
  // keeps longer leaves its slot waiting for the token, attached by a later call or the monitor.
  platform::ScopedWaitBound bound(*platform::LockDeadline());
  if (m_table.Lock() != 0) return CKR_CANT_LOCK;
  CNamedMutexHolder hold(&m_table.GetMutex());
  uint8_t* data = m_table.GetData();
  if (!data) return CKR_CRYPTOKI_NOT_INITIALIZED;
  uint32_t count = TableCount();
  if (count == 0) {
    // Nobody has filled the table yet: this process's readers become its records.
    std::vector<device::ReaderEntry> readers;
    m_monitor.GetReaders(readers);
    for (const device::ReaderEntry& reader : readers) {
      if (count == kMaxRecords) break;
      if (reader.slot == 0) continue;
      TableRecord r;
      r.slotId = reader.slot;
      r.slotName = reader.readerName;
      r.readerType = reader.kind;
      r.tokenPresent = !reader.devicePath.empty() && reader.devicePath.size() < kAccessPathSize;
      if (r.tokenPresent) r.accessPath = reader.devicePath;
      WriteRecord(count++, r);
    }
    platform::StoreU32Le(data, count);
    m_lastCounter = m_table.MarkChanged();
  } else {
    m_lastCounter = m_table.GetCounter();
  }
  std::set<uint32_t> seen;
  for (uint32_t i = 0; i < count; ++i) {
    TableRecord r;
    if (!ReadRecord(i, r) || !seen.insert(r.slotId).second) continue;
    if (CSlot* existing = GetSlotById(r.slotId)) {
      // Kept from an earlier attempt or made by a message: attach it to the token it has now.
      if (r.tokenPresent && !existing->IsTokenPresent())
        existing->Attach(platform::Utf16(r.accessPath), r.readerType, false);
      continue;
    }
    auto slot = std::make_unique<CSlot>(r.slotId, platform::Utf16(r.slotName), m_firstProcess.load());
    // A slot whose device does not open stays in the map without a token (waiting for it when
    // another process kept the device). The token itself is asked nothing yet: the first call that
    // locks the slot probes it, so a start that only lists the slots costs the token no command.
    slot->Attach(r.tokenPresent ? platform::Utf16(r.accessPath) : std::u16string(), r.readerType, false);
    InsertSlot(std::move(slot));
  }
  return CKR_OK;
}

CK_RV CSlotMgr::OnDeviceEvent(const device::MonitorEvent& event, void* mgr) {
  if (!mgr) return CKR_ARGUMENTS_BAD;
  try {
    return static_cast<CSlotMgr*>(mgr)->HandleDeviceEvent(event);
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

CK_RV CSlotMgr::HandleDeviceEvent(const device::MonitorEvent& event) {
  m_firstProcess = true;
  const bool arrival = event.event == device::kMonitorArrival;
  if (!arrival && event.event != device::kMonitorRemoval) return CKR_ARGUMENTS_BAD;
  // A path that the table cannot hold would reach the other processes cut: refused.
  if (event.devicePath.size() >= kAccessPathSize) return CKR_GENERAL_ERROR;

  SlotEventRecord record{event.slot,
                         arrival ? kSlotEventArrived : kSlotEventRemoved,
                         0,
                         event.deviceKind,
                         platform::Utf16(event.devicePath),
                         platform::Utf16(event.readerName)};
  // Only the table, the present flag and the pending event change under the table's mutex, which
  // every process's C_GetSlotList takes; the token work (attach, detach, store) runs outside it, so
  // that it neither holds up the slot lists nor waits for a slot lock while holding the mutex.
  CSlot* slot = GetSlotById(event.slot);
  if (arrival) {
    {
      if (m_table.Lock() != 0) return CKR_CANT_LOCK;
      CNamedMutexHolder hold(&m_table.GetMutex());
      if (!m_table.GetData()) return CKR_CRYPTOKI_NOT_INITIALIZED;
      // The table has room for ten readers; an eleventh is refused rather than written past it.
      if (FindRecord(event.slot) < 0 && TableCount() >= kMaxRecords) return CKR_GENERAL_ERROR;
    }
    if (!slot) {
      auto created = std::make_unique<CSlot>(event.slot, record.readerName, true);
      created->Attach(record.devicePath, event.deviceKind);
      slot = InsertSlot(std::move(created));
    } else if (slot->IsTokenPresent()) {
      return CKR_OK;
    } else {
      slot->Init(event.slot, record.readerName, true);
      slot->Attach(record.devicePath, event.deviceKind);
    }
  }

  if (m_table.Lock() != 0) return CKR_CANT_LOCK;
  CNamedMutexHolder hold(&m_table.GetMutex());
  if (!m_table.GetData()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  int index = FindRecord(event.slot);
  const uint32_t count = TableCount();
  if (arrival) {
    if (index < 0) {
      if (count >= kMaxRecords) return CKR_GENERAL_ERROR;
      index = static_cast<int>(count);
      platform::StoreU32Le(m_table.GetData(), count + 1);
    }
    WriteRecord(static_cast<uint32_t>(index), {event.slot, true, event.readerName, event.devicePath, event.deviceKind});
  } else {
    if (index >= 0) {
      TableRecord r;
      ReadRecord(static_cast<uint32_t>(index), r);
      r.tokenPresent = false;
      r.accessPath.clear();
      WriteRecord(static_cast<uint32_t>(index), r);
    }
    if (slot) slot->MarkTokenGone();
  }
  m_lastCounter = m_table.MarkChanged();
  RecordEvent(record, true);
  hold.Release();
  if (!arrival && slot) {
    if (CK_RV rv = slot->OnReaderEvent(record); rv == CKR_TOKEN_NOT_RECOGNIZED) return rv;
    slot->Detach(true);
  }
  BroadcastEvent(record);
  return CKR_OK;
}

void CSlotMgr::RetryWaitingSlots() {
  std::vector<CSlot*> slots;
  GetPresentSlots(slots, false);
  for (CSlot* slot : slots) {
    if (!slot->IsWaitingForToken() || !slot->RetryAttach()) continue;
    // The token shows now: the waits of this process hear of it as of an arrival.
    RecordEvent(
        {slot->GetSlotId(), kSlotEventArrived, 0, slot->GetReaderType(), slot->GetDevicePath(), slot->GetReaderName()},
        true);
  }
}

void CSlotMgr::OnMonitorIdle(void* mgr) {
  try {
    static_cast<CSlotMgr*>(mgr)->RetryWaitingSlots();
  } catch (...) {
    // The monitor keeps running whatever one try did.
  }
}

void CSlotMgr::RecordEvent(const SlotEventRecord& event, bool pending) {
  {
    std::lock_guard lock(m_eventLock);
    if (m_queueEvent) {
      m_queue.push_back(event);
      if (m_queue.size() > kSlotEventQueueMax) {
        // Nobody reads the queue: it is dropped whole, and fills again after the next detailed wait.
        m_queue.clear();
        m_queueEvent = false;
      }
    }
    if (pending) m_pendingSlots.insert(event.slotId);
  }
  m_queueChanged.notify_all();
  if (pending) m_pendingChanged.notify_all();
}

void CSlotMgr::NoteTokenLost(CK_SLOT_ID slotId) {
  CSlot* slot = GetSlotById(slotId);
  if (slot == nullptr) return;
  SlotEventRecord event;
  event.slotId = static_cast<uint32_t>(slotId);
  event.code = kSlotEventRemoved;
  event.devicePath = slot->GetDevicePath();
  event.readerName = slot->GetReaderName();
  RecordEvent(event, true);
}

void CSlotMgr::BroadcastEvent(const SlotEventRecord& event) {
  if (!m_channel.IsRegistered()) return;
  uint8_t message[kSlotEventMessageMax];
  const size_t length = BuildSlotEventMessage(event, message);
  if (length == 0) return;
  m_channel.Send(0, message, length);
}

void CSlotMgr::OnChannelMessage(const uint8_t* message, void* mgr) {
  if (!message || !mgr) return;
  SlotEventRecord event;
  if (!ParseSlotEventMessage(message, CNotifyChannel::kMaxMessage, event)) return;
  try {
    static_cast<CSlotMgr*>(mgr)->HandleChannelMessage(event);
  } catch (...) {
    // The listener keeps running whatever one message did.
  }
}

void CSlotMgr::HandleChannelMessage(const SlotEventRecord& event) {
  // The token work (attach, detach, the slot's reaction) runs outside the table's mutex; under it
  // only the present flag and the pending event change, so that C_GetSlotList shows a change
  // together with its event, never before it, and a thread that holds a slot lock while it asks
  // for the slot list never waits for this handler.
  CSlot* slot = GetSlotById(event.slotId);
  if (event.code == kSlotEventArrived) {
    if (slot && slot->IsTokenPresent()) return;
    if (slot) {
      slot->Init(event.slotId, event.readerName, m_firstProcess.load());
      // A device that opened is a token here too, recognised or not; one that another process
      // keeps leaves the slot waiting for it.
      if (slot->Attach(event.devicePath, event.value2) != CKR_OK && !slot->IsTokenPresent()) {
        if (!slot->IsWaitingForToken()) slot->Detach(false);
        return;
      }
    } else {
      if (event.devicePath.empty()) {
        m_queueChanged.notify_all();
        return;
      }
      auto created = std::make_unique<CSlot>(event.slotId, event.readerName, m_firstProcess.load());
      if (created->Attach(event.devicePath, event.value2) != CKR_OK && !created->IsTokenPresent()) {
        if (created->IsWaitingForToken()) InsertSlot(std::move(created));
        else created->Detach(false);
        return;
      }
      slot = InsertSlot(std::move(created));
    }
    m_monitor.LoadSlotTable();
    CNamedMutexHolder hold(m_table.IsOpen() && m_table.Lock() == 0 ? &m_table.GetMutex() : nullptr);
    slot->OnReaderEvent(event);
    RecordEvent(event, true);
    return;
  }
  if (!slot) {
    m_queueChanged.notify_all();
    return;
  }
  if (event.code == kSlotEventRemoved) {
    // Told by a process that found the token gone from under it, while this one has the token now
    // in the slot open (plugged meanwhile under the same name): not this process's removal.
    if (slot->IsTokenPresent() && slot->HasOpenNodeAt(event.devicePath.empty() ? slot->GetDevicePath() : event.devicePath)) {
      return;
    }
    {
      CNamedMutexHolder hold(m_table.IsOpen() && m_table.Lock() == 0 ? &m_table.GetMutex() : nullptr);
      slot->MarkTokenGone();
      RecordEvent(event, true);
    }
    slot->OnReaderEvent(event);
    slot->Detach(true);
    m_lastCounter = m_table.GetCounter();
    return;
  }
  slot->OnReaderEvent(event);
  // An initialisation by another program is a new token in the slot for whoever waits for events.
  if (event.code != kSlotEventBusy) RecordEvent(event, event.code == kSlotEventAuxInitOk);
}

CK_RV CSlotMgr::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot) {
  std::unique_lock lock(m_eventLock);
  if (m_finalizing) return CKR_CRYPTOKI_NOT_INITIALIZED;
  m_pendingEvent = true;
  const uint64_t finalizeCount = m_finalizeCount;
  for (;;) {
    if (!m_pendingSlots.empty()) {
      auto first = m_pendingSlots.begin();
      if (slot) *slot = *first;
      m_pendingSlots.erase(first);
      return CKR_OK;
    }
    if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
    m_pendingChanged.wait(lock);
    if (m_finalizing || m_finalizeCount != finalizeCount) return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
}

CK_RV CSlotMgr::WaitForSlotEventEx(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_ULONG_PTR code, CK_ULONG_PTR value) {
  std::unique_lock lock(m_eventLock);
  if (m_finalizing) return CKR_CRYPTOKI_NOT_INITIALIZED;
  m_queueEvent = true;
  const uint64_t finalizeCount = m_finalizeCount;
  for (;;) {
    if (!m_queue.empty()) {
      const SlotEventRecord& front = m_queue.front();
      if (slot) *slot = front.slotId;
      if (code) *code = front.code;
      if (value) *value = front.value;
      m_queue.pop_front();
      return CKR_OK;
    }
    if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
    m_queueChanged.wait(lock);
    if (m_finalizing || m_finalizeCount != finalizeCount) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // An overflow while waiting dropped the queue; this wait keeps it filling.
    m_queueEvent = true;
  }
}

size_t CSlotMgr::QueuedEventCount() const {
  std::lock_guard lock(m_eventLock);
  return m_queue.size();
}

}  // namespace r7k
