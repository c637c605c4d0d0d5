#include "device/device_monitor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "runtime/named_objects.h"
#include "runtime/os_info.h"

namespace r7k::device {
namespace {
using platform::DeviceClass;
using platform::DeviceEvent;
using platform::NamedMutex;

constexpr uint32_t kPbtQuerySuspend = 0;
constexpr uint32_t kPbtSuspend = 4;
constexpr uint32_t kPbtResumeCritical = 6;
constexpr uint32_t kPbtResumeSuspend = 7;
constexpr uint32_t kPbtResumeAutomatic = 0x12;

// Waiting for the start mutex: without the owner's marker to watch, a look every poll period;
// with it, a look at each close of the marker and, in case a wake-up got lost, every check period.
constexpr int kStartMutexPollMs = 100;
constexpr int kOwnerCheckMs = 1000;
constexpr int kWaitSliceMs = 1000;  // the resume clock is read at least this often
constexpr int kResumePauseMs = 100;
// The kernel announces a node before udev has given it its permissions.
constexpr int kIdentifyRetryMs = 1000;
constexpr int kIdentifyPauseMs = 100;
constexpr size_t kMaxNameFromPath = 64;

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool TableKind(uint32_t type) {
  return type == 1 || type == 3 || type == 4 || type == 6 || type == 11 || type == 13 || type == 16;
}

uint32_t StorageKind(uint8_t kind) { return kind == kKindStorageToken || kind == kKindStorageAutoToken ? kind : 0; }

bool Acquired(NamedMutex::Wait w) { return w == NamedMutex::Wait::Acquired || w == NamedMutex::Wait::Abandoned; }

}  // namespace

CDeviceMonitor::CDeviceMonitor() = default;

CDeviceMonitor::~CDeviceMonitor() { Stop(); }

std::string CDeviceMonitor::ReaderName(uint8_t kind, uint32_t slot) {
  const char* format = nullptr;
  switch (kind) {
    case 1: format = "QVRM41 VCR %u"; break;
    case 3: format = "QV2203KL VCR %u"; break;
    case 4:
    case 13: format = "QV2207 VCR %u"; break;
    case 6: format = "QV1805 VCR %u"; break;
    case 11: format = "VX410 VCR %u"; break;
    case 16: format = "V9RAUTO VCR %u"; break;
    default: return {};
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, format, slot);
  return buf;
}

bool CDeviceMonitor::CompatibleKinds(uint8_t freeKind, uint8_t newKind) {
  auto both = [&](uint8_t a, uint8_t b) { return (freeKind == a || freeKind == b) && (newKind == a || newKind == b); };
  return both(5, 9) || both(kKindHidToken, kKindStorageToken) || freeKind == newKind || freeKind == 0;
}

uint8_t CDeviceMonitor::DeviceKind(const std::string& path, int mode) const {
  if (mode != 1) return 0;
  const std::string lower = Lower(path);
  if (lower.find(kStorageTokenId) != std::string::npos) return kKindStorageToken;
  if (lower.find(kStorageAutoTokenId) != std::string::npos) return kKindStorageAutoToken;
  platform::DeviceIdentity id;
  if (platform::IdentifyDevice(path, id) != platform::kOk) return 0;
  if (id.cls == DeviceClass::kCdRom) {
    const std::string scsiId = Lower(id.scsiId);
    if (scsiId.find(kStorageTokenId) != std::string::npos) return kKindStorageToken;
    if (scsiId.find(kStorageAutoTokenId) != std::string::npos) return kKindStorageAutoToken;
    return 0;
  }
  return id.vendorId == 0x096E && id.productId == 0x0702 ? kKindHidToken : 0;
}

CK_RV CDeviceMonitor::Start(MonitorCallback callback, void* context) {
  m_callback = callback;
  m_context = context;
  if (!m_startMutex) {
    auto [rc, mutex] =
        NamedMutex::Create(GetSharedObjectPrefix() + std::u16string(kObjectNameBase) + kStartMutexSuffix, false);
    if (rc != platform::kOk && rc != platform::kExisted) return CKR_GENERAL_ERROR;
    m_startMutex = std::move(mutex);
  }
  // Once other processes have filled the shared table, this process's slots are built from it and
  // the monitor loads its readers from it again before it follows the devices: a count of the
  // devices here (a round trip to each, under the library's global mutex) would be thrown away.
  std::vector<SlotTableRecord> records;
  if (m_table && m_table->ReadSlotTable(records) && !records.empty() && LoadSlotTable() == 0) return CKR_OK;
  Enumerate(DeviceClass::kHid);
  Enumerate(DeviceClass::kCdRom);
  bool empty;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    empty = m_entries.empty();
  }
  if (empty) {
    ReaderEntry placeholder;
    placeholder.kind = kKindHidToken;
    placeholder.state = placeholder.stateCopy = kReaderFree;
    const int n = AllocateSlotNumber(placeholder);
    placeholder.slot = n > 0 ? static_cast<uint32_t>(n) : 1;
    placeholder.readerName = ReaderName(kKindHidToken, placeholder.slot);
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_entries.empty()) m_entries.push_back(std::move(placeholder));
  }
  return CKR_OK;
}

void CDeviceMonitor::Enumerate(DeviceClass cls) {
  std::vector<std::string> paths = platform::EnumerateDevices(cls);
  if (paths.size() > kMaxInterfaces) paths.resize(kMaxInterfaces);
  for (const std::string& p : paths) OnArrival(p, 1, false);
}

void CDeviceMonitor::GetReaders(std::vector<ReaderEntry>& out) const {
  std::lock_guard<std::mutex> guard(m_lock);
  out = m_entries;
}

int CDeviceMonitor::LoadSlotTable() {
  if (!m_table) return 0;
  std::vector<SlotTableRecord> records;
  if (!m_table->ReadSlotTable(records)) return -1;
  // Nobody has filled the table yet (the first process, enumerating its devices before the table
  // is built from them): the readers numbered so far stand, or every device would get number 1
  // and only the last one would be seen.
  if (records.empty()) return 0;
  std::vector<ReaderEntry> entries;
  for (const SlotTableRecord& r : records) {
    if (!TableKind(r.readerType)) continue;
    ReaderEntry e;
    e.slot = r.slot;
    e.kind = static_cast<uint8_t>(r.readerType);
    e.readerName = r.readerName;
    // A record without a device is a free reader: its number waits for the same or a compatible
    // device instead of counting as taken by a present one.
    const bool present = r.tokenPresent && !r.devicePath.empty();
    e.state = e.stateCopy = present ? kReaderPresent : kReaderFree;
    if (present) e.devicePath = r.devicePath;
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(), [](const ReaderEntry& a, const ReaderEntry& b) { return a.slot < b.slot; });
  std::lock_guard<std::mutex> guard(m_lock);
  m_entries = std::move(entries);
  return 0;
}

int CDeviceMonitor::AllocateSlotNumber(const ReaderEntry& entry) {
  const int loaded = LoadSlotTable();
  if (loaded < 0) return loaded;
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_entries.empty()) return 1;
  if (!entry.devicePath.empty())
    for (const ReaderEntry& e : m_entries)
      if (e.devicePath == entry.devicePath) return static_cast<int>(e.slot);
  // A free reader keeps its number for the next device of a compatible kind.
  for (const ReaderEntry& e : m_entries)
    if (e.state == kReaderFree && e.devicePath.empty() && CompatibleKinds(e.kind, entry.kind))
      return static_cast<int>(e.slot);
  std::set<uint32_t> used;
  for (const ReaderEntry& e : m_entries) used.insert(e.slot);
  for (uint32_t n = 1; n <= kMaxSlot; ++n)
    if (!used.count(n)) return static_cast<int>(n);
  return 0;
}

void CDeviceMonitor::Fire(const MonitorEvent& event) {
  if (m_callback) m_callback(event, m_context);
}

void CDeviceMonitor::OnArrival(const std::string& path, int mode, bool notify) {
  const uint8_t kind = DeviceKind(path, mode);
  if (kind == 0) return;
  ReaderEntry entry;
  entry.devicePath = path;
  entry.kind = kind;
  entry.state = entry.stateCopy = kReaderPresent;
  const int number = AllocateSlotNumber(entry);
  // No table to take a number from, or every number taken: the device gets no reader.
  if (number <= 0) return;
  entry.slot = static_cast<uint32_t>(number);
  if (mode == 2) {
    entry.readerName = path;
  } else if (kind > 16) {
    return;
  } else {
    entry.readerName = ReaderName(kind, entry.slot);
    if (entry.readerName.empty()) {
      if (path.size() > kMaxNameFromPath) return;
      entry.readerName = path;
    }
  }
  if (notify) Fire({entry.slot, kMonitorArrival, StorageKind(kind), kind, entry.devicePath, entry.readerName});
  std::lock_guard<std::mutex> guard(m_lock);
  auto it =
      std::find_if(m_entries.begin(), m_entries.end(), [&](const ReaderEntry& e) { return e.slot >= entry.slot; });
  if (it != m_entries.end() && it->slot == entry.slot) *it = std::move(entry);
  else m_entries.insert(it, std::move(entry));
}

void CDeviceMonitor::OnRemoval(const std::string& path, int mode) {
  if (mode != 1 || path.empty()) return;
  MonitorEvent event;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it =
        std::find_if(m_entries.begin(), m_entries.end(), [&](const ReaderEntry& e) { return e.devicePath == path; });
    if (it == m_entries.end()) return;
    event = {it->slot, kMonitorRemoval, StorageKind(it->kind), it->kind, it->devicePath, it->readerName};
  }
  Fire(event);
  std::lock_guard<std::mutex> guard(m_lock);
  for (ReaderEntry& e : m_entries)
    if (e.slot == event.slot && e.devicePath == path) {
      e.devicePath.clear();
      e.state = e.stateCopy = kReaderFree;
    }
}

void CDeviceMonitor::OnPowerBroadcast(uint32_t code) {
  switch (code) {
    case kPbtQuerySuspend:
    case kPbtSuspend: m_resumed = false; return;
    case kPbtResumeSuspend:
    case kPbtResumeAutomatic:
      if (m_resumed) return;
      m_resumed = true;
      [[fallthrough]];
    case kPbtResumeCritical: ResumeAll(); return;
    default: return;
  }
}

// Every present reader is reported removed, then every device found afresh is reported as a new
// arrival. A device keeps its number: its reader keeps the path until the enumeration is done.
void CDeviceMonitor::ResumeAll() {
  std::vector<MonitorEvent> removed;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (ReaderEntry& e : m_entries)
      if (e.state == kReaderPresent) {
        removed.push_back({e.slot, kMonitorRemoval, StorageKind(e.kind), e.kind, e.devicePath, e.readerName});
        e.state = e.stateCopy = kReaderFree;
      }
  }
  for (const MonitorEvent& ev : removed) Fire(ev);
  m_notifier.Sleep(kResumePauseMs);
  std::vector<std::string> paths = platform::EnumerateDevices(DeviceClass::kHid);
  std::vector<std::string> more = platform::EnumerateDevices(DeviceClass::kCdRom);
  if (paths.size() > kMaxInterfaces) paths.resize(kMaxInterfaces);
  if (more.size() > kMaxInterfaces) more.resize(kMaxInterfaces);
  paths.insert(paths.end(), more.begin(), more.end());
  for (const std::string& p : paths) OnArrival(p, 1, true);
  {
    // Readers whose device did not come back are free.
    std::lock_guard<std::mutex> guard(m_lock);
    for (ReaderEntry& e : m_entries)
      if (e.state == kReaderFree) e.devicePath.clear();
  }
  m_notifier.Sleep(kResumePauseMs);
}

void CDeviceMonitor::OnDevNodesChanged() {
  if (COsInfo::Process().GetKind() != kOsWin2000) return;
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const ReaderEntry& e : m_entries)
      if (!e.devicePath.empty()) paths.push_back(e.devicePath);
  }
  for (const std::string& p : paths) {
    platform::DeviceIdentity id;
    if (platform::IdentifyDevice(p, id) != platform::kOk) OnRemoval(p, 1);
  }
}

CK_RV CDeviceMonitor::StartThread() {
  if (!m_startMutex) return CKR_GENERAL_ERROR;
  if (m_thread.IsAlive()) return CKR_OK;
  m_notifier.Reset();
  if (m_thread.Start([this](CWorkerThread& self, void*) { return Run(self); },
                     [this](CWorkerThread&, void*) {
                       m_notifier.Cancel();
                       return true;
                     },
                     nullptr) != 0)
    return CKR_GENERAL_ERROR;
  // Nobody waits for the thread to be scheduled: it has nothing to give the caller (on a busy
  // machine that wait alone took milliseconds).
  return CKR_OK;
}

void CDeviceMonitor::BeginStop() { m_notifier.Cancel(); }

void CDeviceMonitor::Stop() {
  // The notifier's wake-up reaches the thread wherever it waits, and a thread that has not taken
  // its first step yet leaves at that step: it is not waited for to start before it is stopped.
  m_notifier.Cancel();
  m_thread.StopAndJoin();
  m_notifier.Reset();
}

unsigned CDeviceMonitor::Run(CWorkerThread& self) {
  self.MarkRunning();
  if (!AcquireStartMutex()) return m_notifier.Cancelled() ? 0 : 5;
  // The watch opens before the devices are counted: a device that arrives from here on is found by
  // the count, reported by the watch, or both (and then the watch's report finds its reader taken).
  if (m_notifier.Open() != platform::kOk) {
    m_startMutex.Unlock();
    return 5;
  }
  m_notifier.HoldOwnerMarker();
  m_owner = true;
  Reconcile();
  std::vector<DeviceEvent> events;
  while (m_notifier.Wait(events, kWaitSliceMs) == platform::kOk) {
    for (const DeviceEvent& e : events) {
      if (m_notifier.Cancelled()) break;
      Handle(e);
    }
    if (!m_notifier.Cancelled()) Idle();
  }
  m_owner = false;
  m_notifier.Close();
  m_startMutex.Unlock();
  // After the unlock: the close wakes the next process, whose first try then succeeds.
  m_notifier.DropOwnerMarker();
  return 0;
}

// Only one process follows the notifications; the others wait here until it is gone (also when
// it died holding the mutex), or until they are stopped. The mutex is tried first: the owner's
// marker is watched only once the mutex is found taken (and the mutex is tried again as soon as the
// watch is open, so that an owner that left in between is not waited for). A waiter sleeps until
// the owner's marker is closed; where the marker cannot be watched it looks again every poll
// period. Every wait ends at once when the monitor is stopped.
bool CDeviceMonitor::AcquireStartMutex() {
  bool watching = false;
  for (;;) {
    if (m_notifier.Cancelled()) break;
    const NamedMutex::Wait w = m_startMutex.TryLock();
    if (Acquired(w)) {
      m_notifier.UnwatchOwnerMarker();
      return true;
    }
    if (w == NamedMutex::Wait::Failed) break;
    if (!watching) {
      watching = m_notifier.WatchOwnerMarker() == platform::kOk;
      if (watching) continue;
      if (!m_notifier.Sleep(kStartMutexPollMs)) break;
    } else {
      if (!m_notifier.WaitOwnerChange(kOwnerCheckMs)) break;
      // The watch starts afresh for the next owner (or a marker that was replaced).
      watching = m_notifier.WatchOwnerMarker() == platform::kOk;
    }
    // Slots still waiting for a device another process held are tried again while we wait.
    if (!m_notifier.Cancelled()) Idle();
  }
  m_notifier.UnwatchOwnerMarker();
  return false;
}

bool CDeviceMonitor::IsPresent(const std::string& path) const {
  std::lock_guard<std::mutex> guard(m_lock);
  return std::any_of(m_entries.begin(), m_entries.end(),
                     [&](const ReaderEntry& e) { return e.state == kReaderPresent && e.devicePath == path; });
}

// The readers as the shared table has them (the previous owner's, or this process's own count at
// its start) against the devices present now: what changed meanwhile, unseen by anyone, is
// reported as removals and arrivals.
void CDeviceMonitor::Reconcile() {
  LoadSlotTable();
  std::vector<std::string> paths = platform::EnumerateDevices(DeviceClass::kHid);
  std::vector<std::string> more = platform::EnumerateDevices(DeviceClass::kCdRom);
  if (paths.size() > kMaxInterfaces) paths.resize(kMaxInterfaces);
  if (more.size() > kMaxInterfaces) more.resize(kMaxInterfaces);
  paths.insert(paths.end(), more.begin(), more.end());
  std::vector<std::string> gone;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const ReaderEntry& e : m_entries)
      if (e.state == kReaderPresent && !e.devicePath.empty() &&
          std::find(paths.begin(), paths.end(), e.devicePath) == paths.end())
        gone.push_back(e.devicePath);
  }
  for (const std::string& p : gone) OnRemoval(p, 1);
  for (const std::string& p : paths)
    if (!IsPresent(p)) OnArrival(p, 1, true);
}

void CDeviceMonitor::Handle(const DeviceEvent& event) {
  switch (event.kind) {
    case DeviceEvent::kArrival: {
      // Found already by the count when the watch opened.
      if (IsPresent(event.path)) return;
      // A real node may not open until udev has set it up; a virtual one opens at once.
      const bool real = !platform::VirtualDeviceBackend().Owns(event.path);
      for (int waited = 0; real && DeviceKind(event.path, 1) == 0 && waited < kIdentifyRetryMs;
           waited += kIdentifyPauseMs)
        if (!m_notifier.Sleep(kIdentifyPauseMs)) return;
      OnArrival(event.path, 1, true);
      return;
    }
    case DeviceEvent::kRemoval: OnRemoval(event.path, 1); return;
    case DeviceEvent::kNodesChanged: OnDevNodesChanged(); return;
    case DeviceEvent::kResume:
      // A resume seen here always follows a suspend that nobody announced.
      OnPowerBroadcast(kPbtSuspend);
      OnPowerBroadcast(kPbtResumeAutomatic);
      return;
  }
}

}  // namespace r7k::device
