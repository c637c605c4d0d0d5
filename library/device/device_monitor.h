#pragma once
// The device monitor: finds the tokens that are plugged in, gives each a reader number and a
// reader name, and tells its owner (the slot manager) of arrivals and removals. One process on the
// machine at a time follows the system's device notifications, on a thread of its own; the others
// wait for their turn on the start mutex and learn of changes through the slot manager.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device_notify.h"
#include "platform/named_mutex.h"
#include "runtime/pkcs11_types.h"
#include "runtime/worker_thread.h"

namespace r7k::device {

// Reader states.
inline constexpr uint32_t kReaderFree = 16;     // no device; the number stays reserved
inline constexpr uint32_t kReaderPresent = 32;  // a device is attached

// Device kinds found here (others only come from the shared slot table).
inline constexpr uint8_t kKindHidToken = 4;
inline constexpr uint8_t kKindStorageToken = 13;
inline constexpr uint8_t kKindStorageAutoToken = 16;

// CD-ROM identities of the storage tokens.
inline constexpr const char* kStorageTokenId = "cdrom&ven_usb&prod_token_swiftrun&rev_1.00";
inline constexpr const char* kStorageAutoTokenId = "cdrom&ven_usb&prod_token_5100auto&rev_1.00";

struct ReaderEntry {
  uint32_t slot = 0;
  uint8_t kind = 0;
  uint32_t state = 0;
  uint32_t stateCopy = 0;
  std::string readerName;
  std::string devicePath;  // empty while no device is attached
};

// Event codes of MonitorEvent.
inline constexpr uint32_t kMonitorArrival = 1;
inline constexpr uint32_t kMonitorRemoval = 2;

struct MonitorEvent {
  uint32_t slot = 0;
  uint32_t event = 0;
  uint32_t storageKind = 0;  // 13 or 16 for the CD-ROM kinds, else 0
  uint32_t deviceKind = 0;
  std::string devicePath;
  std::string readerName;
};

// Called once per arrival or removal, on the monitor's thread (or on the thread that runs a
// resume or the initial enumeration).
using MonitorCallback = CK_RV (*)(const MonitorEvent& event, void* context);

// One record of the shared slot table as the monitor needs it.
struct SlotTableRecord {
  uint32_t slot = 0;
  uint32_t readerType = 0;
  bool tokenPresent = false;
  std::string readerName;
  std::string devicePath;
};

// The shared slot table, kept by the slot manager; the monitor takes its reader numbers from it.
class ISlotTable {
 public:
  virtual ~ISlotTable() = default;
  // Every record, read under the table's lock; false when the table cannot be opened.
  virtual bool ReadSlotTable(std::vector<SlotTableRecord>& out) = 0;
};

class CDeviceMonitor {
 public:
  CDeviceMonitor();
  ~CDeviceMonitor();  // stops the thread
  CDeviceMonitor(const CDeviceMonitor&) = delete;
  CDeviceMonitor& operator=(const CDeviceMonitor&) = delete;

  // Without a table the monitor keeps its own numbering.
  void SetSlotTable(ISlotTable* table) { m_table = table; }
  // Called on the monitor's thread at least once a second while it runs (following the devices or
  // waiting for its turn): the slots retry what waits for a device (set before StartThread).
  using IdleHook = void (*)(void* context);
  void SetIdleHook(IdleHook hook, void* context) {
    m_idleHook = hook;
    m_idleContext = context;
  }

  // Keeps the callback, opens the start mutex and enumerates the present devices without telling
  // anyone; with none, adds a free placeholder reader. With a slot table that already has records,
  // takes the readers from it instead. 0, or CKR_GENERAL_ERROR.
  CK_RV Start(MonitorCallback callback, void* context);
  // Starts the monitor thread (without waiting for it to be scheduled). 0, or CKR_GENERAL_ERROR.
  // The thread waits
  // for its turn to follow the devices; once it has it, it opens the watch first and then compares
  // the devices present with the readers known, reporting the differences, so that a device that
  // came or went before the watch opened (during this start or an earlier owner's hand-over) is
  // reported all the same.
  CK_RV StartThread();
  // Stops and joins the thread; the start mutex passes to a waiting process.
  void Stop();
  // Tells the thread to stop without waiting for it; Stop then joins it.
  void BeginStop();

  void GetReaders(std::vector<ReaderEntry>& out) const;
  // Whether this process's thread follows the device notifications now.
  bool OwnsMonitor() const { return m_owner.load(); }

  // Mode 1: a device path as the system reports it (mode 2: a reader given by name).
  void OnArrival(const std::string& path, int mode, bool notify);
  void OnRemoval(const std::string& path, int mode);
  // The reader number for a new entry: -1 when the slot table cannot be read, 0 when all 255
  // numbers are taken.
  int AllocateSlotNumber(const ReaderEntry& entry);
  // Replaces the readers by the slot table's; -1 when it cannot be read; 0 without a table.
  int LoadSlotTable();
  uint8_t DeviceKind(const std::string& path, int mode) const;
  // Power notifications: 0 and 4 (suspend) arm, 7 and 0x12 (resume) run the resume once, 6 always.
  void OnPowerBroadcast(uint32_t code);
  // "Device nodes changed" (on systems of OS kind 8 only): every reader whose device no longer
  // opens is removed.
  void OnDevNodesChanged();

  // The reader name of a kind and number; empty for a kind without a name format.
  static std::string ReaderName(uint8_t kind, uint32_t slot);
  static bool CompatibleKinds(uint8_t freeKind, uint8_t newKind);

  static constexpr char16_t kStartMutexSuffix[] = u"qv_hid_monitor_start_mtx";
  static constexpr uint32_t kMaxSlot = 255;
  static constexpr size_t kMaxInterfaces = 128;  // per class and enumeration

 private:
  void Enumerate(platform::DeviceClass cls);
  void Fire(const MonitorEvent& event);
  unsigned Run(CWorkerThread& self);
  bool AcquireStartMutex();
  void Reconcile();
  bool IsPresent(const std::string& path) const;
  void Handle(const platform::DeviceEvent& event);
  void ResumeAll();
  void Idle() {
    if (m_idleHook) m_idleHook(m_idleContext);
  }

  mutable std::mutex m_lock;           // m_entries; never held across a callback or the slot table
  std::vector<ReaderEntry> m_entries;  // ascending slot numbers
  MonitorCallback m_callback = nullptr;
  void* m_context = nullptr;
  ISlotTable* m_table = nullptr;
  IdleHook m_idleHook = nullptr;
  void* m_idleContext = nullptr;
  platform::NamedMutex m_startMutex;
  platform::DeviceNotifier m_notifier;
  CWorkerThread m_thread;
  std::atomic<bool> m_owner{false};
  bool m_resumed = false;
};

}  // namespace r7k::device
