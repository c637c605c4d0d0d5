// The slot manager in one process: the shared table, the slot list, the waits, the slot-event
// messages and their checks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "pkcs11/slot.h"
#include "pkcs11/slot_events.h"
#include "pkcs11/slot_mgr.h"
#include "platform/bytes.h"
#include "platform/message_bus.h"
#include "runtime/notify_channel.h"
#include "runtime/shared_mem.h"
#include "support/test_support.h"
#include "platform/text.h"
#include "vtoken/engine/card_engine.h"
#include "vtoken/vtoken_server.h"
#include <future>

namespace r7k {
namespace {

using namespace std::chrono_literals;

// Records each broadcast event in a list instead of sending it, so the tests can check codes and
// values afterwards; the mutex guards the list because broadcasts may come from event-handler
// threads, and Sent hands back a copy so a test can read it while more events arrive.
class RecordingSlotMgr : public CSlotMgr {
 public:
  void BroadcastEvent(const SlotEventRecord& event) override {
    std::lock_guard guard(m_sentLock);
    m_sent.push_back(event);
  }
  std::vector<SlotEventRecord> Sent() {
    std::lock_guard guard(m_sentLock);
    return m_sent;
  }

 private:
  std::mutex m_sentLock;
  std::vector<SlotEventRecord> m_sent;
};

// Builds the monitor's arrival event for a HID token in the given slot, with the reader name the
// monitor gives that slot; Removal below differs only in the event kind.
device::MonitorEvent Arrival(uint32_t slot, const std::string& path) {
  return {slot, device::kMonitorArrival, 0, device::kKindHidToken, path, device::CDeviceMonitor::ReaderName(4, slot)};
}
device::MonitorEvent Removal(uint32_t slot, const std::string& path) {
  return {slot, device::kMonitorRemoval, 0, device::kKindHidToken, path, device::CDeviceMonitor::ReaderName(4, slot)};
}

// The buffer is always the full message size and zero past what BuildSlotEventMessage wrote, so a
// parse sees the whole message length.
std::vector<uint8_t> Message(const SlotEventRecord& r) {
  std::vector<uint8_t> m(kSlotEventMessageMax);
  BuildSlotEventMessage(r, m.data());
  return m;
}

class SlotMgrTest : public ::testing::Test {
 protected:
  test::ScopedRoot root_;
  test::ScopedEnv noReal_{"R7K_NO_REAL_DEVICES", "1"};
};

// Worked layout: an 8-byte header holding 1 and the record size, then the record, which is four
// 32-bit fields (slot 3 at offset 8, the last field, 4, at 20) and two NUL-terminated UTF-16
// strings. "/dev/abc" takes 9 units, 18 bytes, from offset 24; "R" and its NUL take 4 bytes from
// 42. That makes 16 + 18 + 4 = 38 for the record and 8 + 38 = 46 for the message.
TEST(SlotEventMessageTest, LayoutOfRecordAndMessage) {
  SlotEventRecord r{3, kSlotEventArrived, 7, 4, u"/dev/abc", u"R"};
  EXPECT_EQ(38u, SlotEventRecordSize(r));
  uint8_t m[kSlotEventMessageMax];
  ASSERT_EQ(46u, BuildSlotEventMessage(r, m));
  EXPECT_EQ(1u, platform::ByteReader::LoadU32Le(m));
  EXPECT_EQ(38u, platform::ByteReader::LoadU32Le(m + 4));
  EXPECT_EQ(3u, platform::ByteReader::LoadU32Le(m + 8));
  EXPECT_EQ(4u, platform::ByteReader::LoadU32Le(m + 20));
  EXPECT_EQ('/', m[24]);
  EXPECT_EQ(0, m[25]);
  EXPECT_EQ('R', m[42]);
  EXPECT_EQ(0, m[44] | m[45]);
  SlotEventRecord back;
  ASSERT_TRUE(ParseSlotEventMessage(m, sizeof m, back));
  EXPECT_EQ(r, back);
}

TEST(SlotEventMessageTest, MalformedMessagesAreRejected) {
  SlotEventRecord r{1, kSlotEventRemoved, 0, 4, u"p", u"n"};
  std::vector<uint8_t> m = Message(r);
  SlotEventRecord out;
  // Only the record-size field of a copy is rewritten, so each case below differs from a good
  // message in that one field.
  auto withSize = [&](uint32_t size) {
    std::vector<uint8_t> c = m;
    platform::StoreU32Le(c.data() + 4, size);
    return ParseSlotEventMessage(c.data(), c.size(), out);
  };
  // The good record is 16 + 4 + 4 = 24 bytes. With two empty strings the least possible is 20, so
  // 11 and 12 cannot hold even the fixed part.
  EXPECT_FALSE(withSize(11));
  EXPECT_FALSE(withSize(12));    // no room for the fixed part and two NULs
  EXPECT_FALSE(withSize(2041));  // past the message
  EXPECT_FALSE(withSize(0xFFFFFFFFu));
  // The reader name's NUL cut off by the size field: the string would run past the record.
  EXPECT_FALSE(withSize(22));
  // A path without any NUL filling the whole message.
  std::vector<uint8_t> full(kSlotEventMessageMax, 'x');
  platform::StoreU32Le(full.data(), 1);
  // The size 2040 claims every byte after the 8-byte header, and no NUL appears anywhere in it.
  platform::StoreU32Le(full.data() + 4, 2040);
  EXPECT_FALSE(ParseSlotEventMessage(full.data(), full.size(), out));
  // Seven bytes do not even hold the header.
  EXPECT_FALSE(ParseSlotEventMessage(m.data(), 7, out));
  // A record too big for one message is never built.
  SlotEventRecord big{1, 1, 0, 4, std::u16string(1100, u'a'), u"n"};
  // 1100 UTF-16 units take 2200 bytes for the path alone, more than the 2040 a message carries, so
  // the build writes nothing and returns 0.
  EXPECT_EQ(0u, BuildSlotEventMessage(big, m.data()));
}

TEST_F(SlotMgrTest, TripletNotifierSendsBeginThenOutcome) {
  RecordingSlotMgr mgr;
  CK_RV result = CKR_DEVICE_ERROR;
  {
    // The begin event goes out on construction. The outcome goes out at the end of scope and
    // follows *result: here CKR_DEVICE_ERROR picks the failure code, and in the second block
    // CKR_OK picks the success code.
    CSlotChangeNotifier n(2, kSlotEventKeyPairBegin, 0, &result, kSlotEventKeyPairOk, 0, kSlotEventKeyPairFailed, 0,
                          u"", u"", 0, &mgr);
    ASSERT_EQ(1u, mgr.Sent().size());
  }
  result = CKR_OK;
  {
    CSlotChangeNotifier n(2, kSlotEventCreateBegin, 3, &result, kSlotEventCreateOk, 3, kSlotEventCreateFailed, 3, u"",
                          u"", 0, &mgr);
  }
  { CSlotChangeNotifier n(2, kSlotEventPinChanged, 0, u"", u"", 0, &mgr); }
  std::vector<uint32_t> codes;
  for (const auto& e : mgr.Sent()) codes.push_back(e.code);
  // Key-pair begin and failed, create begin and ok, then the single PIN-changed event, which the
  // one-event constructor sends once.
  EXPECT_EQ((std::vector<uint32_t>{262, 264, 259, 260, 6}), codes);
}

TEST_F(SlotMgrTest, FailedAttachLeavesNoToken) {
  CSlot slot(5, u"QV2207 VCR 5", true);
  // A device that cannot be opened (kind 4) and an unknown kind give different errors, yet both
  // leave the slot without a token.
  EXPECT_EQ(CKR_DEVICE_ERROR, slot.Attach(u"/nonexistent/hid-x", 4));
  EXPECT_FALSE(slot.IsTokenPresent());
  EXPECT_EQ(CKR_HOST_MEMORY, slot.Attach(u"/nonexistent/hid-x", 99));
  EXPECT_FALSE(slot.IsTokenPresent());
  CK_SLOT_INFO info;
  slot.GetSlotInfo(info);
  // With no token, the slot info carries only the removable and hardware flags, and the
  // description is padded with spaces to 16 bytes.
  EXPECT_EQ(CK_FLAGS{CKF_REMOVABLE_DEVICE | CKF_HW_SLOT}, info.flags);
  EXPECT_EQ(0, std::memcmp(info.slotDescription, "QV2207 VCR 5    ", 16));
  EXPECT_EQ(0, std::memcmp(info.manufacturerID, "Halvorn ", 8));
}

TEST_F(SlotMgrTest, FirstProcessWritesTheTableAndEventsAreReportedBySlot) {
  RecordingSlotMgr mgr;
  ASSERT_EQ(CKR_OK, mgr.Init());
  EXPECT_TRUE(mgr.IsFirstProcess());
  CK_SLOT_ID slot = 0;
  // Before any device event nothing is pending, so a wait that must not block returns CKR_NO_EVENT
  // at once.
  EXPECT_EQ(CKR_NO_EVENT, mgr.WaitForSlotEvent(CKF_DONT_BLOCK, &slot));

  ASSERT_EQ(CKR_OK, CSlotMgr::OnDeviceEvent(Arrival(3, "/nonexistent/hid-3"), &mgr));
  ASSERT_EQ(CKR_OK, CSlotMgr::OnDeviceEvent(Removal(3, "/nonexistent/hid-3"), &mgr));
  ASSERT_EQ(CKR_OK, CSlotMgr::OnDeviceEvent(Arrival(1, "/nonexistent/hid-1"), &mgr));
  // Three events for two slots give two reports, and slot 1 comes before slot 3 although slot 3
  // changed first. The waits report slots with a pending change rather than replaying events in
  // order.
  EXPECT_EQ(CKR_OK, mgr.WaitForSlotEvent(CKF_DONT_BLOCK, &slot));
  EXPECT_EQ(1u, slot);
  EXPECT_EQ(CKR_OK, mgr.WaitForSlotEvent(CKF_DONT_BLOCK, &slot));
  EXPECT_EQ(3u, slot);
  EXPECT_EQ(CKR_NO_EVENT, mgr.WaitForSlotEvent(CKF_DONT_BLOCK, &slot));
  // Each device event is also broadcast once; the second one, slot 3's removal, carries 4 as
  // value2.
  ASSERT_EQ(3u, mgr.Sent().size());
  EXPECT_EQ(kSlotEventRemoved, mgr.Sent()[1].code);
  EXPECT_EQ(4u, mgr.Sent()[1].value2);

  // The list: both slots, none with a token (their devices never opened).
  CK_ULONG count = 1;
  CK_SLOT_ID ids[4];
  // Room for 1 is too small for two slots, and the call still writes back the count needed.
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, mgr.GetSlotList(CK_FALSE, ids, &count));
  EXPECT_EQ(2u, count);
  EXPECT_EQ(CKR_ARGUMENTS_BAD, mgr.GetSlotList(CK_FALSE, ids, nullptr));
  count = 4;
  ASSERT_EQ(CKR_OK, mgr.GetSlotList(CK_FALSE, ids, &count));
  ASSERT_EQ(2u, count);
  EXPECT_EQ(1u, ids[0]);
  EXPECT_EQ(3u, ids[1]);
  count = 4;
  // When only slots with a token are asked for and the list is null, the call returns just the
  // count, which is 0 here.
  ASSERT_EQ(CKR_OK, mgr.GetSlotList(CK_TRUE, nullptr, &count));
  EXPECT_EQ(0u, count);

  // The table as another process reads it: record 1 is slot 3, removed: no token, no path.
  CSharedMem table;
  ASSERT_EQ(0, table.Open(std::u16string(kObjectNameBase) + u"_slotmgr", false));
  const uint8_t* d = table.GetData();
  EXPECT_EQ(2u, platform::ByteReader::LoadU32Le(d));
  // After the 4-byte count, each record is 380 bytes: the slot id at 0, a token-present byte at 4,
  // the reader name at 0x34, and a 260-byte path at 0x74 running up to 0x178, where a 32-bit field
  // ends the record (0x178 + 4 = 380).
  const uint8_t* r1 = d + 4 + 380;
  EXPECT_EQ(3u, platform::ByteReader::LoadU32Le(r1));
  EXPECT_EQ(0, r1[4]);
  EXPECT_STREQ("QV2207 VCR 3", reinterpret_cast<const char*>(r1 + 0x34));
  // A removed slot's path is zeroed over its whole length.
  for (size_t i = 0; i < 260; ++i) ASSERT_EQ(0, r1[0x74 + i]);
  EXPECT_EQ(4u, platform::ByteReader::LoadU32Le(r1 + 0x178));
  const uint8_t* r0 = d + 4;
  EXPECT_EQ(1u, platform::ByteReader::LoadU32Le(r0));
  EXPECT_EQ(1, r0[4]);
  EXPECT_STREQ("/nonexistent/hid-1", reinterpret_cast<const char*>(r0 + 0x74));
  // The table's counter grows on each write, which lets another process tell that the table
  // changed; slot 1's removal raises it and clears that path.
  const uint32_t counter = table.GetCounter();
  ASSERT_EQ(CKR_OK, CSlotMgr::OnDeviceEvent(Removal(1, "/nonexistent/hid-1"), &mgr));
  EXPECT_GT(table.GetCounter(), counter);
  EXPECT_EQ(0, r0[0x74]);
}

TEST_F(SlotMgrTest, TableReadsAreBoundedAndAnEleventhSlotIsRefused) {
  RecordingSlotMgr mgr;
  ASSERT_EQ(CKR_OK, mgr.Init());
  for (uint32_t id = 2; id <= 10; ++id)
    ASSERT_EQ(CKR_OK, CSlotMgr::OnDeviceEvent(Arrival(id, "/nonexistent/" + std::to_string(id)), &mgr));
  // The list below counts ten slots after these arrivals, so the table is full, and slot 11 is
  // refused and never created.
  EXPECT_EQ(CKR_GENERAL_ERROR, CSlotMgr::OnDeviceEvent(Arrival(11, "/nonexistent/11"), &mgr));
  EXPECT_EQ(nullptr, mgr.GetSlotById(11));
  CK_ULONG count = 0;
  ASSERT_EQ(CKR_OK, mgr.GetSlotList(CK_FALSE, nullptr, &count));
  EXPECT_EQ(10u, count);

  // Forged contents: a count far beyond the table, a name without NUL, a repeated id.
  CSharedMem table;
  ASSERT_EQ(0, table.Open(std::u16string(kObjectNameBase) + u"_slotmgr", false));
  uint8_t* d = table.GetData();
  // Three forgeries follow: a count of 100000, a 64-byte reader name in record 0 with no NUL, and
  // record 1's id set to 1.
  platform::StoreU32Le(d, 100000);
  std::memset(d + 4 + 0x34, 'A', 64);
  platform::StoreU32Le(d + 4 + 380, 1);
  std::vector<device::SlotTableRecord> records;
  // The read stays within the table: the name is cut to 63 bytes, and the ten records come back as
  // nine once the repeated id is dropped.
  ASSERT_TRUE(mgr.ReadSlotTable(records));
  ASSERT_EQ(9u, records.size());
  EXPECT_EQ(std::string(63, 'A'), records[0].readerName);
}

TEST_F(SlotMgrTest, DetailedQueueStartsWithTheFirstWaitAndOverflowsAt501) {
  RecordingSlotMgr mgr;
  ASSERT_EQ(CKR_OK, mgr.Init());
  const std::vector<uint8_t> destroyed = Message({1, kSlotEventObjectDestroyed, 0, 0, u"", u""});
  // A message that arrives before the first WaitForSlotEventEx is not queued, so that first call
  // finds nothing.
  CSlotMgr::OnChannelMessage(destroyed.data(), &mgr);
  CK_SLOT_ID slot;
  CK_ULONG code = 0, value = 0;
  EXPECT_EQ(CKR_NO_EVENT, mgr.WaitForSlotEventEx(CKF_DONT_BLOCK, &slot, &code, &value));
  // Once a detailed wait has run, messages are queued. 500 fit, and the 501st empties the whole
  // queue rather than dropping a single entry.
  for (int i = 0; i < 500; ++i) CSlotMgr::OnChannelMessage(destroyed.data(), &mgr);
  EXPECT_EQ(500u, mgr.QueuedEventCount());
  CSlotMgr::OnChannelMessage(destroyed.data(), &mgr);
  EXPECT_EQ(0u, mgr.QueuedEventCount());
  CSlotMgr::OnChannelMessage(destroyed.data(), &mgr);
  EXPECT_EQ(CKR_NO_EVENT, mgr.WaitForSlotEventEx(CKF_DONT_BLOCK, &slot, &code, &value));
  // The PIN-changed event comes back from the queue with slot 1, code 6 and value 5.
  CSlotMgr::OnChannelMessage(Message({1, kSlotEventPinChanged, 5, 0, u"", u""}).data(), &mgr);
  ASSERT_EQ(CKR_OK, mgr.WaitForSlotEventEx(CKF_DONT_BLOCK, &slot, &code, &value));
  EXPECT_EQ(1u, slot);
  EXPECT_EQ(6u, code);
  EXPECT_EQ(5u, value);

  // Busy is neither queued nor pending; an unknown slot's event is not queued.
  CSlotMgr::OnChannelMessage(Message({1, kSlotEventBusy, 0, 0, u"", u""}).data(), &mgr);
  // The manager has no slot 9, so that event is dropped. Neither this message nor the busy one
  // leaves anything pending for the plain wait.
  CSlotMgr::OnChannelMessage(Message({9, kSlotEventObjectCreated, 0, 0, u"", u""}).data(), &mgr);
  EXPECT_EQ(0u, mgr.QueuedEventCount());
  EXPECT_EQ(CKR_NO_EVENT, mgr.WaitForSlotEvent(CKF_DONT_BLOCK, &slot));
}

TEST_F(SlotMgrTest, FinalizeWakesEveryWaiter) {
  RecordingSlotMgr mgr;
  ASSERT_EQ(CKR_OK, mgr.Init());
  // Three plain and two detailed waits; flag 0 lets each of them block.
  std::vector<std::future<CK_RV>> waits;
  for (int i = 0; i < 3; ++i)
    waits.push_back(std::async(std::launch::async, [&] {
      CK_SLOT_ID s;
      return mgr.WaitForSlotEvent(0, &s);
    }));
  for (int i = 0; i < 2; ++i)
    waits.push_back(std::async(std::launch::async, [&] {
      CK_SLOT_ID s;
      CK_ULONG c, v;
      return mgr.WaitForSlotEventEx(0, &s, &c, &v);
    }));
  // The pause lets the waiters reach their blocking waits before Finalize runs.
  std::this_thread::sleep_for(100ms);
  mgr.Finalize();
  for (auto& w : waits) {
    ASSERT_EQ(std::future_status::ready, w.wait_for(5s));
    // Each woken wait returns CKR_CRYPTOKI_NOT_INITIALIZED. After Finalize even a non-blocking
    // wait returns it, until Reinitialize.
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, w.get());
  }
  CK_SLOT_ID s;
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, mgr.WaitForSlotEvent(CKF_DONT_BLOCK, &s));
  mgr.Reinitialize();
  EXPECT_EQ(CKR_NO_EVENT, mgr.WaitForSlotEvent(CKF_DONT_BLOCK, &s));
}

TEST_F(SlotMgrTest, FailedInitReleasesTheGlobalMutexAndLeavesTheChannel) {
  // A block of the table's name but of another size makes the table open fail half-way.
  CSharedMem blocker;
  // A 100-byte block under the table's name, but of another size, makes Init fail after it has
  // taken the global mutex.
  ASSERT_EQ(0, blocker.Create(std::u16string(kObjectNameBase) + u"_slotmgr", 100, false));
  {
    RecordingSlotMgr mgr;
    EXPECT_EQ(CKR_GENERAL_ERROR, mgr.Init());
    EXPECT_FALSE(mgr.Channel().IsRegistered());
    // The global mutex is tried from another thread; a successful TryLock there shows that the
    // failed Init left it unlocked.
    auto other = std::async(std::launch::async, [] {
      CNamedMutex m;
      if (m.OpenOrCreate(std::u16string(kObjectNameBase) + u"_global_mtx") != 0) return false;
      const bool got = m.TryLock() == 0;
      if (got) m.Unlock();
      return got;
    });
    EXPECT_TRUE(other.get());
    blocker.Close();
    // With the blocker gone, the second Init succeeds and the channel has exactly one listener, so
    // the failed try left no registration of its own behind.
    EXPECT_EQ(CKR_OK, mgr.Init());
    EXPECT_TRUE(mgr.Channel().IsRegistered());
    uint32_t listeners = 0;
    EXPECT_EQ(0, mgr.Channel().CountListeners(listeners));
    EXPECT_EQ(1u, listeners);
  }
}

TEST_F(SlotMgrTest, RemovalBroadcastsTheWindowMessage) {
  platform::MessageBusListener bus;
  ASSERT_EQ(platform::kOk, bus.Open());
  RecordingSlotMgr mgr;
  ASSERT_EQ(CKR_OK, mgr.Init());
  ASSERT_EQ(CKR_OK, CSlotMgr::OnDeviceEvent(Arrival(2, "/nonexistent/2"), &mgr));
  ASSERT_EQ(CKR_OK, CSlotMgr::OnDeviceEvent(Removal(2, "/nonexistent/2"), &mgr));
  platform::BusMessage m;
  ASSERT_EQ(platform::kOk, bus.Receive(m, 5s));
  // The id is the one registered under that name, and registered message ids start at 0xC000; both
  // parameters are zero.
  EXPECT_EQ(platform::RegisterWindowMessage(u"vaultclient-token-removed"), m.message);
  EXPECT_GE(m.message, 0xC000u);
  EXPECT_EQ(0u, m.wParam);
  EXPECT_EQ(0u, m.lParam);
}

}  // namespace
}  // namespace r7k

namespace r7k {
namespace {

// A thread that holds a slot's lock may ask for the slot list while another process's unplug and
// plug of that token are being handled here: the handler does its token work outside the table's
// mutex, so neither waits for the other for good.
TEST_F(SlotMgrTest, ASlotLockHolderGetsTheSlotListWhileTheTokenComesAndGoes) {
  auto engine = vtoken::CardEngine::CreatePreset("personalised");
  vtoken::VTokenServer server(std::move(engine), vtoken::ServerOptions{});
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.Plug());
  RecordingSlotMgr mgr;
  ASSERT_EQ(CKR_OK, mgr.Init());
  const std::u16string path = platform::Utf16(server.DevicePath());
  const std::u16string reader = platform::Utf16(device::CDeviceMonitor::ReaderName(4, 1));
  const SlotEventRecord arrival{1, kSlotEventArrived, 0, device::kDeviceKindHid, path, reader};
  const SlotEventRecord removal{1, kSlotEventRemoved, 0, device::kDeviceKindHid, path, reader};
  // The arrival comes as a channel message, as if from another process, and handling it attaches
  // the served device to slot 1.
  CSlotMgr::OnChannelMessage(Message(arrival).data(), &mgr);
  CSlot* slot = mgr.GetSlotById(1);
  ASSERT_NE(slot, nullptr);
  ASSERT_TRUE(slot->IsTokenPresent());

  std::promise<void> locked, go;
  // The holder keeps slot 1's lock through the whole call to GetSlotList.
  auto holder = std::async(std::launch::async, [&] {
    CSlotLockGuard lock(*slot);
    locked.set_value();
    go.get_future().wait();
    std::this_thread::sleep_for(100ms);  // let the handler reach the slot lock
    CK_SLOT_ID ids[4];
    CK_ULONG count = 4;
    return mgr.GetSlotList(CK_FALSE, ids, &count);
  });
  ASSERT_EQ(locked.get_future().wait_for(10s), std::future_status::ready);
  // The handler replays another process's unplug and plug: each message makes the manager detach
  // or attach slot 1, and that work needs the slot lock the holder has.
  auto handler = std::async(std::launch::async, [&] {
    server.Unplug();
    CSlotMgr::OnChannelMessage(Message(removal).data(), &mgr);
    server.Plug();
    CSlotMgr::OnChannelMessage(Message(arrival).data(), &mgr);
  });
  go.set_value();
  // Both futures get a bounded wait. If either hangs, the test aborts, because the futures'
  // destructors would otherwise wait on the stuck threads forever.
  if (holder.wait_for(20s) != std::future_status::ready || handler.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the slot lock holder and the event handler wait for each other";
    std::abort();  // a deadlocked thread cannot be joined
  }
  EXPECT_EQ(holder.get(), CKR_OK);
  // Once both threads finish, slot 1 has its token back and a change pending for it.
  EXPECT_TRUE(slot->IsTokenPresent());
  CK_SLOT_ID id = 0;
  EXPECT_EQ(CKR_OK, mgr.WaitForSlotEvent(CKF_DONT_BLOCK, &id));
  EXPECT_EQ(id, 1u);
}

}  // namespace
}  // namespace r7k
