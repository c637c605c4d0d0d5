// The device monitor in this process, against virtual HID and CD-ROM tokens.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "../runtime/os_facts_fake.h"
#include "device/device_monitor.h"
#include "platform/device_notify.h"
#include "platform/root.h"
#include "platform/virtual_device_protocol.h"
#include "support/test_support.h"
#include "vtoken/echo_engine.h"
#include "vtoken/vtoken_server.h"

using namespace r7k;
using namespace r7k::device;
using platform::DeviceClass;
using platform::DeviceEvent;
using vtoken::CdRomModel;
using vtoken::ServerOptions;
using vtoken::VTokenServer;

namespace {

// Collects the monitor's events for the tests. Callback appends under the mutex and wakes every
// waiter. WaitFor blocks until at least count events exist or the timeout passes, and says which
// happened. Events hands back a copy, so a test can read while the monitor thread may still be
// appending.
struct Recorder {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<MonitorEvent> events;

  // Static so it fits the monitor's plain function pointer. The Recorder comes back through ctx,
  // the pointer given to Start.
  static CK_RV Callback(const MonitorEvent& e, void* ctx) {
    auto* self = static_cast<Recorder*>(ctx);
    {
      std::lock_guard<std::mutex> g(self->lock);
      self->events.push_back(e);
    }
    self->cv.notify_all();
    return CKR_OK;
  }
  bool WaitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> g(lock);
    // The predicate also covers events recorded before the wait began and any spurious wakeup.
    return cv.wait_for(g, timeout, [&] { return events.size() >= count; });
  }
  std::vector<MonitorEvent> Events() {
    std::lock_guard<std::mutex> g(lock);
    return events;
  }
};

// Starts a virtual token with the echo engine but leaves it unplugged, and each test plugs what it
// needs. A CD-ROM built with CdRomModel::kAuto shows up below as kind 16, while the default model
// shows up as kind 13.
std::unique_ptr<VTokenServer> MakeToken(const std::string& name, bool cdrom = false,
                                        CdRomModel model = CdRomModel::kSwiftRun) {
  ServerOptions o;
  o.name = name;
  o.cdrom = cdrom;
  o.cdromModel = model;
  auto s = std::make_unique<VTokenServer>(std::make_unique<vtoken::EchoEngine>(), o);
  EXPECT_TRUE(s->Start());
  return s;
}

// Members are built in declaration order and destroyed in reverse. So the root and
// R7K_NO_REAL_DEVICES are in place before m_monitor exists, and m_monitor is destroyed before the
// recorder its callback writes to.
class MonitorTest : public ::testing::Test {
 protected:
  test::ScopedRoot m_root;
  test::ScopedEnv m_noReal{"R7K_NO_REAL_DEVICES", "1"};
  Recorder m_rec;
  CDeviceMonitor m_monitor;

  std::vector<ReaderEntry> Readers() {
    std::vector<ReaderEntry> r;
    m_monitor.GetReaders(r);
    return r;
  }
};

// A slot table of the test's making.
class FakeTable : public ISlotTable {
 public:
  // ReadSlotTable copies out records whatever this says and then returns it, so false stands for a
  // table that cannot be read.
  bool available = true;
  std::vector<SlotTableRecord> records;
  bool ReadSlotTable(std::vector<SlotTableRecord>& out) override {
    out = records;
    return available;
  }
};

// A HID device that is not the token: HELLO answers other ids.
class ForeignHidDevice {
 public:
  // Listens on a sequenced-packet socket at path. On a thread, it answers the first message of one
  // connection with a HELLO reply of class HID carrying ids that are not the token's, then closes.
  // Later connections are never accepted.
  explicit ForeignHidDevice(const std::string& path) : m_path(path) {
    m_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), addr.sun_path);
    EXPECT_EQ(0, ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(0, ::listen(m_fd, 4));
    m_thread = std::thread([this] {
      int c = ::accept(m_fd, nullptr, nullptr);
      if (c < 0) return;
      uint8_t msg[64];
      if (::recv(c, msg, sizeof msg, 0) > 0) {
        std::vector<uint8_t> r(platform::vdev::kHelloReplySize, ' ');
        r[0] = platform::vdev::kHelloReply;
        r[1] = platform::vdev::kClassHid;
        // The ids go low byte first: 6E 09 is 0x096E.
        r[2] = 0x6E, r[3] = 0x09, r[4] = 0x99, r[5] = 0x09;  // vendor 0x096E, product 0x0999
        // Bytes 6 to 11 are zero, and the rest keep the space fill.
        for (int i = 6; i < 12; ++i) r[i] = 0;
        ::send(c, r.data(), r.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    });
  }
  // Shutting the listening socket down ends an accept that is still waiting, so the join does not
  // hang when no client came. The socket file is unlinked afterwards.
  ~ForeignHidDevice() {
    ::shutdown(m_fd, SHUT_RDWR);
    ::close(m_fd);
    m_thread.join();
    ::unlink(m_path.c_str());
  }

 private:
  std::string m_path;
  int m_fd = -1;
  std::thread m_thread;
};

TEST_F(MonitorTest, NoTokenAtStartLeavesOneFreePlaceholderReader) {
  ASSERT_EQ(CKR_OK, m_monitor.Start(&Recorder::Callback, &m_rec));
  auto readers = Readers();
  ASSERT_EQ(1u, readers.size());
  EXPECT_EQ(1u, readers[0].slot);
  EXPECT_EQ(kKindHidToken, readers[0].kind);
  EXPECT_EQ(kReaderFree, readers[0].state);
  EXPECT_EQ("QV2207 VCR 1", readers[0].readerName);
  EXPECT_TRUE(readers[0].devicePath.empty());
  EXPECT_TRUE(m_rec.Events().empty());
}

// Per the cases, DeviceKind gives 0 for a HID device answering other ids, for a missing path, and
// for mode 2 even on the token. A USBSTOR path is judged by the identity text it carries, in
// either case of letters.
TEST_F(MonitorTest, KindsFollowHidIdsAndCdRomIdentities) {
  auto hid = MakeToken("a");
  auto cd = MakeToken("b", true);
  auto cdAuto = MakeToken("c", true, CdRomModel::kAuto);
  ASSERT_TRUE(hid->Plug() && cd->Plug() && cdAuto->Plug());
  const std::string dir = platform::CurrentRoots().devices.string();
  ForeignHidDevice foreign(dir + "/hid-foreign");
  struct Case {
    std::string path;
    int mode;
    uint8_t kind;
  } cases[] = {
      {hid->DevicePath(), 1, kKindHidToken},
      {cd->DevicePath(), 1, kKindStorageToken},
      {cdAuto->DevicePath(), 1, kKindStorageAutoToken},
      {dir + "/hid-foreign", 1, 0},
      {hid->DevicePath(), 2, 0},
      {dir + "/hid-missing", 1, 0},
      // The identity in the path itself decides without opening anything.
      {"\\\\?\\USBSTOR#CdRom&Ven_USB&Prod_Token_SwiftRun&Rev_1.00#1", 1, kKindStorageToken},
      {"\\\\?\\usbstor#cdrom&ven_usb&prod_token_5100auto&rev_1.00#2", 1, kKindStorageAutoToken},
  };
  for (const Case& c : cases) EXPECT_EQ(c.kind, m_monitor.DeviceKind(c.path, c.mode)) << c.path;
}

// Tokens found by Start become readers without an event, and only later changes seen by the thread
// are reported, each once. Worked: the CD-ROM plugged afterwards arrives in slot 2 with deviceKind
// and storageKind 13. The HID token's removal names slot 1 with storageKind 0.
TEST_F(MonitorTest, EnumerationAtStartTellsNobodyAndLaterChangesTellOnce) {
  auto hid = MakeToken("a");
  auto cd = MakeToken("b", true);
  ASSERT_TRUE(hid->Plug());
  ASSERT_EQ(CKR_OK, m_monitor.Start(&Recorder::Callback, &m_rec));
  ASSERT_EQ(CKR_OK, m_monitor.StartThread());
  auto readers = Readers();
  ASSERT_EQ(1u, readers.size());
  EXPECT_EQ(kReaderPresent, readers[0].state);
  EXPECT_EQ(hid->DevicePath(), readers[0].devicePath);

  ASSERT_TRUE(cd->Plug());
  ASSERT_TRUE(m_rec.WaitFor(1));
  ASSERT_TRUE(hid->Unplug());
  ASSERT_TRUE(m_rec.WaitFor(2));
  // A removal for a path the monitor never saw must add no event. The sleep gives a stray event
  // time to show before Stop.
  m_monitor.OnRemoval(platform::CurrentRoots().devices.string() + "/hid-never", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  m_monitor.Stop();
  auto ev = m_rec.Events();
  ASSERT_EQ(2u, ev.size());
  EXPECT_EQ(kMonitorArrival, ev[0].event);
  EXPECT_EQ(2u, ev[0].slot);
  EXPECT_EQ(13u, ev[0].deviceKind);
  EXPECT_EQ(13u, ev[0].storageKind);
  EXPECT_EQ("QV2207 VCR 2", ev[0].readerName);
  EXPECT_EQ(cd->DevicePath(), ev[0].devicePath);
  EXPECT_EQ(kMonitorRemoval, ev[1].event);
  EXPECT_EQ(1u, ev[1].slot);
  EXPECT_EQ(4u, ev[1].deviceKind);
  EXPECT_EQ(0u, ev[1].storageKind);
  // The removed token's reader stays listed, free and under its old name.
  readers = Readers();
  ASSERT_EQ(2u, readers.size());
  EXPECT_EQ(1u, readers[0].slot);
  EXPECT_EQ("QV2207 VCR 1", readers[0].readerName);
  EXPECT_TRUE(readers[0].devicePath.empty());
  EXPECT_EQ(kReaderFree, readers[0].state);
}

// Traced through the steps, free numbers pass both ways between kind 4 and kind 13. Kind 16 never
// takes a free kind-4 number, and a kind-4 token passes over a free kind-16 number and gets a new
// one. hid2 is plugged after Start, but it is reported only when OnArrival is called for it.
TEST_F(MonitorTest, FreeReaderNumbersGoToCompatibleKinds) {
  auto hid = MakeToken("a");
  auto cd = MakeToken("b", true);
  auto cdAuto = MakeToken("c", true, CdRomModel::kAuto);
  auto hid2 = MakeToken("d");
  ASSERT_TRUE(hid->Plug() && cd->Plug() && cdAuto->Plug());
  ASSERT_EQ(CKR_OK, m_monitor.Start(&Recorder::Callback, &m_rec));  // a 1, b 2, c 3
  ASSERT_TRUE(hid2->Plug());
  struct Step {
    const char* what;
    VTokenServer* token;
    bool arrive;
    uint32_t slot;
  } steps[] = {
      {"the HID token leaves", hid.get(), false, 1},
      {"the kind-16 token leaves", cdAuto.get(), false, 3},
      {"the kind-16 token passes over the free kind-4 reader", cdAuto.get(), true, 3},
      {"the kind-13 token leaves", cd.get(), false, 2},
      {"a kind-13 token takes the number of a removed kind-4 reader", cd.get(), true, 1},
      {"the HID token takes the free kind-13 number", hid.get(), true, 2},
      {"the kind-16 token leaves again", cdAuto.get(), false, 3},
      {"a kind-4 token next to a free kind-16 reader gets a new number", hid2.get(), true, 4},
  };
  size_t expected = 0;
  for (const Step& s : steps) {
    // Each call's event is recorded by the time the call returns, so the count is checked at once.
    if (s.arrive) m_monitor.OnArrival(s.token->DevicePath(), 1, true);
    else m_monitor.OnRemoval(s.token->DevicePath(), 1);
    auto ev = m_rec.Events();
    ASSERT_EQ(++expected, ev.size()) << s.what;
    EXPECT_EQ(s.arrive ? kMonitorArrival : kMonitorRemoval, ev.back().event) << s.what;
    EXPECT_EQ(s.slot, ev.back().slot) << s.what;
  }
  auto readers = Readers();
  ASSERT_EQ(4u, readers.size());
  EXPECT_EQ("QV2207 VCR 1", readers[0].readerName);
  EXPECT_EQ(cd->DevicePath(), readers[0].devicePath);
  EXPECT_EQ("V9RAUTO VCR 3", readers[2].readerName);  // free, keeps its name
  EXPECT_EQ(kReaderFree, readers[2].state);
  EXPECT_TRUE(readers[2].devicePath.empty());
  EXPECT_EQ("QV2207 VCR 4", readers[3].readerName);
}

// Start loads 255 table records, each holding a number for another path, so the token gets none:
// AllocateSlotNumber returns 0, and no reader or event is added. When the table cannot be read,
// AllocateSlotNumber returns -1 and still nothing is reported.
TEST_F(MonitorTest, NoNumberMeansNoReaderAndNoEvent) {
  auto hid = MakeToken("a");
  ASSERT_TRUE(hid->Plug());
  FakeTable table;
  for (uint32_t n = 1; n <= 255; ++n)
    table.records.push_back({n, 4, true, "QV2207 VCR " + std::to_string(n), "/elsewhere/" + std::to_string(n)});
  m_monitor.SetSlotTable(&table);
  ReaderEntry probe;
  probe.kind = kKindHidToken;
  probe.devicePath = hid->DevicePath();
  EXPECT_EQ(0, m_monitor.AllocateSlotNumber(probe));
  m_monitor.OnArrival(hid->DevicePath(), 1, true);
  EXPECT_TRUE(m_rec.Events().empty());  // no callback was set, nor would it be called
  ASSERT_EQ(CKR_OK, m_monitor.Start(&Recorder::Callback, &m_rec));
  m_monitor.OnArrival(hid->DevicePath(), 1, true);
  EXPECT_TRUE(m_rec.Events().empty());
  // All 255 readers come from the table, and none was added for the token.
  EXPECT_EQ(255u, Readers().size());

  table.available = false;
  EXPECT_EQ(-1, m_monitor.AllocateSlotNumber(probe));
  m_monitor.OnArrival(hid->DevicePath(), 1, true);
  EXPECT_TRUE(m_rec.Events().empty());
}

// The first process finds its devices before the shared table is built from them: each device
// gets a number of its own.
TEST_F(MonitorTest, DevicesFoundBeforeTheTableIsFilledGetNumbersOfTheirOwn) {
  // An empty table leaves nothing to match, so Start numbers the two tokens 1 and 2 itself.
  auto a = MakeToken("a");
  auto b = MakeToken("b");
  ASSERT_TRUE(a->Plug() && b->Plug());
  FakeTable empty;
  m_monitor.SetSlotTable(&empty);
  ASSERT_EQ(CKR_OK, m_monitor.Start(&Recorder::Callback, &m_rec));
  auto readers = Readers();
  ASSERT_EQ(2u, readers.size());
  EXPECT_EQ(1u, readers[0].slot);
  EXPECT_EQ(2u, readers[1].slot);
  EXPECT_NE(readers[0].devicePath, readers[1].devicePath);
}

// Per the records, a present record loads as present even though its path names no device here. A
// record without a device loads as free, and the record of kind 99 is skipped.
TEST_F(MonitorTest, TableRecordsWithoutDeviceLoadAsFreeReaders) {
  auto hid = MakeToken("a");
  auto cd = MakeToken("b", true);
  ASSERT_TRUE(hid->Plug() && cd->Plug());
  FakeTable table;
  table.records = {{1, 4, true, "QV2207 VCR 1", "/elsewhere/1"},
                   {2, 4, false, "QV2207 VCR 2", ""},
                   {3, 13, true, "QV2207 VCR 3", cd->DevicePath()},
                   {4, 99, false, "other", ""}};
  m_monitor.SetSlotTable(&table);
  ASSERT_EQ(0, m_monitor.LoadSlotTable());
  auto readers = Readers();
  ASSERT_EQ(3u, readers.size());  // kind 99 is none of the monitor's
  EXPECT_EQ(kReaderPresent, readers[0].state);
  EXPECT_EQ(kReaderFree, readers[1].state);
  EXPECT_EQ(kReaderPresent, readers[2].state);
  ASSERT_EQ(CKR_OK, m_monitor.Start(&Recorder::Callback, &m_rec));
  m_monitor.OnArrival(hid->DevicePath(), 1, true);  // takes the free number 2
  m_monitor.OnArrival(cd->DevicePath(), 1, true);   // same path: 3
  auto ev = m_rec.Events();
  ASSERT_EQ(2u, ev.size());
  EXPECT_EQ(2u, ev[0].slot);
  EXPECT_EQ("QV2207 VCR 2", ev[0].readerName);
  EXPECT_EQ(3u, ev[1].slot);
}

// Each step pairs a power code with the number of events it must add. Four events means both
// tokens are removed and then arrive again at their own slots 1 and 2. A code listed with 0 must
// add nothing.
TEST_F(MonitorTest, ResumeReportsEachTokenGoneAndBackOncePerSuspend) {
  auto hid = MakeToken("a");
  auto cd = MakeToken("b", true);
  ASSERT_TRUE(hid->Plug() && cd->Plug());
  ASSERT_EQ(CKR_OK, m_monitor.Start(&Recorder::Callback, &m_rec));
  struct Step {
    uint32_t code;
    size_t newEvents;
  } steps[] = {{7, 4}, {0x12, 0}, {7, 0}, {4, 0}, {0x12, 4}, {0, 0}, {6, 4}, {6, 4}};
  size_t total = 0;
  for (const Step& s : steps) {
    m_monitor.OnPowerBroadcast(s.code);
    auto ev = m_rec.Events();
    ASSERT_EQ(total + s.newEvents, ev.size()) << "code " << s.code;
    if (s.newEvents == 4) {
      EXPECT_EQ(kMonitorRemoval, ev[total].event);
      EXPECT_EQ(kMonitorRemoval, ev[total + 1].event);
      EXPECT_EQ(kMonitorArrival, ev[total + 2].event);
      EXPECT_EQ(kMonitorArrival, ev[total + 3].event);
      EXPECT_EQ(1u, ev[total + 2].slot);
      EXPECT_EQ(2u, ev[total + 3].slot);
    }
    total = ev.size();
  }
  // A token gone during the suspend comes back as nothing, its reader free.
  ASSERT_TRUE(cd->Unplug());
  // With the CD-ROM token unplugged, code 6 adds three events. Afterwards only the HID token's
  // reader is present, and the CD-ROM's reader is free without a path.
  m_monitor.OnPowerBroadcast(6);
  auto ev = m_rec.Events();
  ASSERT_EQ(total + 3, ev.size());
  auto readers = Readers();
  ASSERT_EQ(2u, readers.size());
  EXPECT_EQ(kReaderPresent, readers[0].state);
  EXPECT_EQ(kReaderFree, readers[1].state);
  EXPECT_TRUE(readers[1].devicePath.empty());
}

// The resume signal here is a ".resume" file in the device folder followed by a ring of the bell.
// The thread then reports the token as gone and back in the same slot, and Stop gives up
// ownership.
TEST_F(MonitorTest, ResumeSignalledInTheDeviceFolderReachesTheThread) {
  auto hid = MakeToken("a");
  ASSERT_TRUE(hid->Plug());
  ASSERT_EQ(CKR_OK, m_monitor.Start(&Recorder::Callback, &m_rec));
  ASSERT_EQ(CKR_OK, m_monitor.StartThread());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Ownership is taken on the monitor's thread, so the test polls for up to 5 s before writing the
  // signal.
  while (!m_monitor.OwnsMonitor() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(m_monitor.OwnsMonitor());
  std::ofstream(platform::CurrentRoots().devices / ".resume") << "1";
  platform::DeviceNotifier::RingBell();
  ASSERT_TRUE(m_rec.WaitFor(2));
  auto ev = m_rec.Events();
  EXPECT_EQ(kMonitorRemoval, ev[0].event);
  EXPECT_EQ(kMonitorArrival, ev[1].event);
  EXPECT_EQ(ev[0].slot, ev[1].slot);
  m_monitor.Stop();
  EXPECT_FALSE(m_monitor.OwnsMonitor());
}

// On the current system OnDevNodesChanged does nothing. With the OS faked as NT 5.0, it removes
// only the reader whose device no longer opens, the unplugged CD-ROM in slot 2.
TEST_F(MonitorTest, NodesChangedRemovesReadersThatNoLongerOpenOnlyOnKind8) {
  auto hid = MakeToken("a");
  auto cd = MakeToken("b", true);
  ASSERT_TRUE(hid->Plug() && cd->Plug());
  ASSERT_EQ(CKR_OK, m_monitor.Start(&Recorder::Callback, &m_rec));
  ASSERT_TRUE(cd->Unplug());
  m_monitor.OnDevNodesChanged();  // a current system: not handled
  EXPECT_TRUE(m_rec.Events().empty());
  test::FakeOsFacts facts;
  facts.version = test::Record(platform::kPlatformNt, 5, 0);
  // ScopedOsFacts makes COsInfo::Process read the faked facts until the end of the test.
  test::ScopedOsFacts use(&facts);
  ASSERT_EQ(kOsWin2000, COsInfo::Process().GetKind());
  m_monitor.OnDevNodesChanged();
  auto ev = m_rec.Events();
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(kMonitorRemoval, ev[0].event);
  EXPECT_EQ(2u, ev[0].slot);
}

// Check reports a resume when the offset has grown by more than 1000 ms since the previous call.
// Worked: 900 to 1900 grows by exactly 1000 and does not count, while 1900 to 2901 grows by 1001
// and does. A repeat of 2901, or a fall to 59000, does not count.
TEST(ResumeDetectorTest, OnlyAGrowthBeyondASecondCounts) {
  using std::chrono::milliseconds;
  platform::ResumeDetector d;
  struct Case {
    milliseconds offset;
    bool resume;
  } cases[] = {{milliseconds(500), false},  {milliseconds(900), false},  {milliseconds(1900), false},
               {milliseconds(2901), true},  {milliseconds(2901), false}, {milliseconds(60000), true},
               {milliseconds(59000), false}};
  for (const Case& c : cases) EXPECT_EQ(c.resume, d.Check(c.offset)) << c.offset.count();
}

// The owner marker's hand-over between two notifiers of this process (each holds its own opens):
// a waiter wakes when the last holder lets go, whether it started waiting before the holder came or
// while the holder held it, not while a holder still holds it, and at once when it is cancelled.
TEST(OwnerMarkerTest, AWaiterWakesWhenTheLastHolderLetsGo) {
  using namespace std::chrono_literals;
  test::ScopedRoot root;
  struct Case {
    const char* name;
    bool watchFirst;  // the waiter opens its watch before the holder takes the marker
  } cases[] = {{"holder first", false}, {"waiter first", true}};
  for (const Case& c : cases) {
    platform::DeviceNotifier holder, second, waiter;
    if (c.watchFirst) {
      ASSERT_EQ(platform::kOk, waiter.WatchOwnerMarker()) << c.name;
    }
    holder.HoldOwnerMarker();
    second.HoldOwnerMarker();  // the next owner takes the marker before the last one has let go
    if (!c.watchFirst) {
      ASSERT_EQ(platform::kOk, waiter.WatchOwnerMarker()) << c.name;
    }
    auto woken = std::async(std::launch::async, [&] { return waiter.WaitOwnerChange(60000); });
    holder.DropOwnerMarker();
    EXPECT_EQ(std::future_status::timeout, woken.wait_for(100ms)) << c.name << ": woken while held";
    second.DropOwnerMarker();
    ASSERT_EQ(std::future_status::ready, woken.wait_for(10s)) << c.name;
    // A wake because the last holder let go returns true, while the cancel below makes the wait
    // return false.
    EXPECT_TRUE(woken.get()) << c.name;
    // Watched afresh, the marker that nobody holds keeps the waiter asleep until it is cancelled.
    ASSERT_EQ(platform::kOk, waiter.WatchOwnerMarker()) << c.name;
    auto cancelled = std::async(std::launch::async, [&] { return waiter.WaitOwnerChange(60000); });
    EXPECT_EQ(std::future_status::timeout, cancelled.wait_for(100ms)) << c.name << ": woken with no holder";
    waiter.Cancel();
    ASSERT_EQ(std::future_status::ready, cancelled.wait_for(10s)) << c.name;
    EXPECT_FALSE(cancelled.get()) << c.name;
  }
}

// The device folder as the notifier follows it: a ring is seen at once, a change made without one
// at the end of the wait it happened in, and a device plugged again under its name (a new socket)
// as gone and back. Names that are not devices (hidden ones, other files) are not reported.
TEST(DeviceFolderTest, ChangesAreSeenRungOrNot) {
  using namespace std::chrono_literals;
  test::ScopedRoot root;
  platform::DeviceNotifier notifier;
  ASSERT_EQ(platform::kOk, notifier.Open());
  const std::string dir = platform::CurrentRoots().devices.string();
  auto plug = [&](const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir + "/" + name;
    std::copy(path.begin(), path.end(), addr.sun_path);
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    return fd;
  };
  // Gathers events over as many Wait slices as needed, for up to 10 s, since one slice may end
  // with fewer than count events.
  auto waitFor = [&](size_t count, int sliceMs) {
    std::vector<DeviceEvent> all, events;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
      EXPECT_EQ(platform::kOk, notifier.Wait(events, sliceMs));
      all.insert(all.end(), events.begin(), events.end());
    }
    return all;
  };
  // Rung: the wait ends at once, before its slice.
  const int a = plug("hid-a");
  // A hidden name and a plain file are written before the ring. Getting exactly one event below
  // shows the notifier passed over both.
  std::ofstream(dir + "/.hid-b.tmp") << "";
  std::ofstream(dir + "/notes") << "";
  platform::DeviceNotifier::RingBell();
  const auto start = std::chrono::steady_clock::now();
  auto events = waitFor(1, 5000);
  // A 5000 ms slice that ends within 4 s shows the ring, not the end of the slice, ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(DeviceEvent::kArrival, events[0].kind);
  EXPECT_EQ(DeviceClass::kHid, events[0].cls);
  EXPECT_EQ(dir + "/hid-a", events[0].path);
  // Not rung: seen when the wait's slice ends.
  const int c = plug("cdrom-c");
  // With no ring, the 50 ms slices keep looking, and the new socket is found at the end of one of
  // them.
  events = waitFor(1, 50);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(DeviceEvent::kArrival, events[0].kind);
  EXPECT_EQ(DeviceClass::kCdRom, events[0].cls);
  // Unplugged and plugged again between two looks.
  ::close(a);
  ::unlink((dir + "/hid-a").c_str());
  // The old socket is gone and a new one is bound under the same name before the next look. The
  // notifier must report a removal and then an arrival of that one path.
  const int again = plug("hid-a");
  platform::DeviceNotifier::RingBell();
  events = waitFor(2, 5000);
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(DeviceEvent::kRemoval, events[0].kind);
  EXPECT_EQ(DeviceEvent::kArrival, events[1].kind);
  EXPECT_EQ(events[0].path, events[1].path);
  ::close(c);
  ::close(again);
}

// Ringing while followers come and go: a follower that lets go between the ring's open and its
// write never ends the ringing process (a virtual token) with SIGPIPE.
TEST(DeviceFolderTest, RingingWhileFollowersComeAndGoEndsNobody) {
  test::ScopedRoot root;
  const std::string bell = platform::CurrentRoots().devices.string() + "/" + platform::DeviceNotifier::kBell;
  {
    platform::DeviceNotifier first;
    ASSERT_EQ(platform::kOk, first.Open());  // makes the bell
  }
  std::atomic<bool> done{false};
  // The notifier of the block above is gone, so this thread is the only follower. It opens and
  // closes the bell without reading, as fast as it can, so some rings fall between its open and
  // its close. The 20000 rings only have to leave the process running.
  std::thread follower([&] {
    while (!done.load()) {
      const int fd = ::open(bell.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  });
  for (int i = 0; i < 20000; ++i) platform::DeviceNotifier::RingBell();
  done = true;
  follower.join();
  SUCCEED();  // still here
}

// A uevent message: the fields, each ended by a NUL.
std::string Uevent(std::initializer_list<const char*> fields) {
  std::string out;
  for (const char* f : fields) {
    out += f;
    out.push_back('\0');
  }
  return out;
}

// Per the cases, an added hidraw node, or a removed block node sr0, is a device at /dev/ plus
// DEVNAME. The disk sda is not a device, and neither is a change action, a DEVNAME leading out of
// /dev, a missing DEVNAME, or a message headed "libudev".
TEST(UeventTest, HidrawAndCdRomNodesAreDevices) {
  struct Case {
    std::string msg;
    bool device;
    DeviceEvent::Kind kind;
    DeviceClass cls;
    std::string path;
  } cases[] = {
      {Uevent({"add@/devices/x/hidraw/hidraw3", "ACTION=add", "SUBSYSTEM=hidraw", "DEVNAME=hidraw3"}), true,
       DeviceEvent::kArrival, DeviceClass::kHid, "/dev/hidraw3"},
      {Uevent({"remove@/devices/x/block/sr0", "ACTION=remove", "SUBSYSTEM=block", "DEVNAME=sr0"}), true,
       DeviceEvent::kRemoval, DeviceClass::kCdRom, "/dev/sr0"},
      {Uevent({"add@/devices/x/block/sda", "ACTION=add", "SUBSYSTEM=block", "DEVNAME=sda"}), false, {}, {}, ""},
      {Uevent({"change@/x", "ACTION=change", "SUBSYSTEM=hidraw", "DEVNAME=hidraw0"}), false, {}, {}, ""},
      {Uevent({"add@/x", "ACTION=add", "SUBSYSTEM=hidraw", "DEVNAME=../etc/x"}), false, {}, {}, ""},
      {Uevent({"add@/x", "ACTION=add", "SUBSYSTEM=hidraw"}), false, {}, {}, ""},
      {Uevent({"libudev", "ACTION=add", "SUBSYSTEM=hidraw", "DEVNAME=hidraw0"}), false, {}, {}, ""},
  };
  for (const Case& c : cases) {
    DeviceEvent e;
    ASSERT_EQ(c.device, platform::ParseUevent(reinterpret_cast<const uint8_t*>(c.msg.data()), c.msg.size(), e))
        << c.msg.substr(0, 20);
    if (!c.device) continue;
    EXPECT_EQ(c.kind, e.kind);
    EXPECT_EQ(c.cls, e.cls);
    EXPECT_EQ(c.path, e.path);
  }
}

}  // namespace
