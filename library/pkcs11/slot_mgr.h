#pragma once
#include <atomic>
// The slot manager: the process's slots, kept in step with every other process of the library
// through the shared slot table and the slot events of the notification channel, and the source of
// C_GetSlotList and C_WaitForSlotEvent.
//
// Shared slot table ({GUID}_slotmgr, 4096 data bytes, little-endian): u32 ulTotalSlotCount, then
// at most 10 records of 380 bytes (SlotShmItem):
//   0x000 u32 slotId            0x004 u8 tokenPresent     0x005 u8 pad
//   0x006 u16 nextPubObjId      0x008 u16 nextPrvObjId    0x00A u8 userPinLen
//   0x00B u8[31] userPin        0x02A 2 bytes pad         0x02C u32 incUserPinCount
//   0x030 u32 lastAccess        0x034 char[64] slotName   0x074 char[260] accessPath
//   0x178 u32 ulReaderType
// Only slotId, tokenPresent, slotName, accessPath and ulReaderType carry anything; the rest are
// written as zero. Everything read from the table is checked: the count is clamped to 10, names
// end at the field's end, records with id 0 or a repeated id are skipped.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_monitor.h"
#include "pkcs11/slot.h"
#include "pkcs11/slot_events.h"
#include "runtime/named_objects.h"
#include "runtime/notify_channel.h"
#include "runtime/pkcs11_types.h"
#include "runtime/shared_mem.h"

namespace r7k {

// Layout of the shared slot table.
namespace slot_table {
inline constexpr uint32_t kDataSize = 4096;
inline constexpr uint32_t kRecordSize = 380;
inline constexpr uint32_t kMaxRecords = 10;
inline constexpr size_t kRecordsOffset = 4;
inline constexpr size_t kSlotId = 0x000;
inline constexpr size_t kTokenPresent = 0x004;
inline constexpr size_t kSlotName = 0x034;
inline constexpr size_t kSlotNameSize = 64;
inline constexpr size_t kAccessPath = 0x074;
inline constexpr size_t kAccessPathSize = 260;
inline constexpr size_t kReaderType = 0x178;
}  // namespace slot_table

inline constexpr char16_t kGlobalMutexSuffix[] = u"_global_mtx";
inline constexpr char16_t kProcessNotifySuffix[] = u"_process_notify";
inline constexpr char16_t kSlotTableSuffix[] = u"_slotmgr";

// At most this many unread events wait in the detailed queue; one more empties it.
inline constexpr size_t kSlotEventQueueMax = 500;

class CSlotMgr : public device::ISlotTable {
 public:
  CSlotMgr();
  ~CSlotMgr() override;
  CSlotMgr(const CSlotMgr&) = delete;
  CSlotMgr& operator=(const CSlotMgr&) = delete;

  // Joins the channel, opens the shared table, starts enumerating devices and builds the slots,
  // all under the global mutex. On failure everything done so far is undone and the mutex released,
  // so that a later call starts afresh.
  CK_RV Init();
  // Gives back what Init took (under the global mutex); a later Init starts afresh.
  void Uninit();
  CK_RV StartDeviceMonitor();
  void StopDeviceMonitor();
  // Stops and joins the monitor thread and leaves the channel (its threads joined).
  void StopThreads();

  void Reinitialize();
  void Finalize();
  bool IsFinalizing() const;

  bool HasSlotList() const { return true; }
  // Slots are never removed while the process runs: the pointers stay valid.
  CSlot* GetSlotById(CK_SLOT_ID id) const;
  CSlot* GetSlotByName(std::u16string_view readerName) const;
  CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
  void GetPresentSlots(std::vector<CSlot*>& out, bool onlyUsable) const;
  void RefreshPresentSlots();
  // The slots whose token is present and holds a key container of that name (the default
  // container for an empty name), for the provider's token selection.
  void GetSlotsCopy(std::vector<CSlot*>& out, const std::string& containerName) const;
  // Whether the shared table changed since this process last wrote or read it.
  bool OpenSharedTable();

  static CK_RV OnDeviceEvent(const device::MonitorEvent& event, void* mgr);
  // Slots waiting for their token (another process kept the device when they attached) try their
  // device again, without waiting; the monitor's thread calls this at every idle turn.
  void RetryWaitingSlots();
  static void OnMonitorIdle(void* mgr);
  static void OnChannelMessage(const uint8_t* message, void* mgr);
  // Sends the event to every other process of the channel (tests watch it here).
  virtual void BroadcastEvent(const SlotEventRecord& event);

  CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot);
  CK_RV WaitForSlotEventEx(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_ULONG_PTR code, CK_ULONG_PTR value);

  // ISlotTable: every valid record of the shared table.
  bool ReadSlotTable(std::vector<device::SlotTableRecord>& out) override;

  device::CDeviceMonitor& Monitor() { return m_monitor; }
  bool IsFirstProcess() const { return m_firstProcess.load(); }
  size_t QueuedEventCount() const;
  CNotifyChannel& Channel() { return m_channel; }

 private:
  struct TableRecord {
    uint32_t slotId = 0;
    bool tokenPresent = false;
    std::string slotName;
    std::string accessPath;
    uint32_t readerType = 0;
  };

  CK_RV InitLocked();
  void Shutdown();
  CK_RV BuildSlots();
  CK_RV HandleDeviceEvent(const device::MonitorEvent& event);
  void HandleChannelMessage(const SlotEventRecord& event);
  void RecordEvent(const SlotEventRecord& event, bool pending);

 public:
  // A slot of this process lost the token it showed without a removal from the devices (its device
  // did not open at the first call): the process's event waiters hear of a removal.
  void NoteTokenLost(CK_SLOT_ID slotId);

 private:
  // Inserts the slot unless its id is taken already; returns the slot of that id in the map.
  CSlot* InsertSlot(std::unique_ptr<CSlot> slot);

  // Under the table lock.
  uint32_t TableCount() const;
  bool ReadRecord(uint32_t index, TableRecord& out) const;
  void WriteRecord(uint32_t index, const TableRecord& record);
  int FindRecord(uint32_t slotId) const;

  mutable std::shared_mutex m_mapLock;
  std::map<uint32_t, std::unique_ptr<CSlot>> m_slots;
  device::CDeviceMonitor m_monitor;

  mutable std::mutex m_eventLock;  // everything of the waits below
  std::condition_variable m_pendingChanged;
  std::condition_variable m_queueChanged;
  bool m_pendingEvent = false;  // a C_WaitForSlotEvent came: pending slots are signalled
  bool m_queueEvent = false;    // a detailed wait came since the last overflow: the queue fills
  bool m_finalizing = false;
  uint64_t m_finalizeCount = 0;  // raised by every Finalize, so a waiter never misses one
  std::set<uint32_t> m_pendingSlots;
  std::deque<SlotEventRecord> m_queue;

  std::atomic<bool> m_firstProcess{false};
  CSharedMem m_table;
  std::atomic<uint32_t> m_lastCounter{0};
  CNotifyChannel m_channel;
  CNamedMutex m_globalMutex;
  std::atomic<bool> m_initialized{false};
};

}  // namespace r7k
