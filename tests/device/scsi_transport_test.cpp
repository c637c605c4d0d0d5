// The CD-ROM token's transport: the request block, the answer handling, and exchanges with a
// virtual CD-ROM token in this process.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <functional>
#include <thread>
#include <mutex>
#include <vector>

#include "device/scsi_request.h"
#include "device/storage_token_device.h"
#include "platform/root.h"
#include "support/test_support.h"
#include "vtoken/vtoken_server.h"

using namespace r7k;
using namespace r7k::device;
using vtoken::Fault;
using vtoken::ServerOptions;
using vtoken::VTokenServer;
using Clock = std::chrono::steady_clock;

namespace {

// Reads four bytes little-endian. The top byte is widened before the 24-bit shift so it is not
// shifted as a signed int. Bytes 40 10 00 00 give 0x1040.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

TEST(ScsiRequestTest, SendAndReceiveBlocksHoldTheVendorCommandFieldByField) {
  const uint8_t cmd[5] = {0x80, 0xCA, 0x01, 0x02, 0x08};
  for (bool dataIn : {false, true}) {
    std::vector<uint8_t> b = BuildScsiRequest(dataIn, cmd, sizeof cmd, 10000);
    // The send block is 80 header bytes plus the 5 command bytes. The receive block is 80 plus the
    // 0x1040 bytes asked at offset 12: 80 + 4160 = 4240.
    ASSERT_EQ(dataIn ? 4240u : 85u, b.size());
    EXPECT_EQ(44, b[0] | (b[1] << 8));
    EXPECT_EQ(0, b[2]);
    EXPECT_EQ(0, b[3]);
    EXPECT_EQ(1, b[4]);
    EXPECT_EQ(0, b[5]);
    EXPECT_EQ(10, b[6]);
    EXPECT_EQ(24, b[7]);
    EXPECT_EQ(dataIn ? 1 : 0, b[8]);
    EXPECT_EQ(dataIn ? 0x1040u : 5u, U32(b, 12));
    EXPECT_EQ(10u, U32(b, 16));
    EXPECT_EQ(80u, U32(b, 20));
    EXPECT_EQ(48u, U32(b, 24));
    // These 16 bytes are identical in both directions and independent of the command.
    const std::vector<uint8_t> cdb(b.begin() + 28, b.begin() + 44);
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 'T', 'A', 'V', 'I', 'K', 0, 0, 0, 'U', 0, 0, 0, 0, 0, 0}), cdb);
    if (!dataIn) {
      EXPECT_EQ(std::vector<uint8_t>(cmd, cmd + 5), std::vector<uint8_t>(b.begin() + 80, b.end()));
    }
  }
}

// Milliseconds are truncated, not rounded: 999 gives 0 and 1000 gives 1.
TEST(ScsiRequestTest, TimeOutGoesInWholeSeconds) {
  const std::pair<uint32_t, uint32_t> cases[] = {{10000, 10}, {999, 0}, {1000, 1}, {240000, 240}, {0, 0}};
  for (auto [ms, sec] : cases) EXPECT_EQ(sec, U32(BuildScsiRequest(false, nullptr, 0, ms), 16)) << ms;
}

// A returned receive block with `answer` as its data and `claimed` as its length.
std::vector<uint8_t> Returned(const std::vector<uint8_t>& answer, uint32_t claimed) {
  // Starting from a real receive block keeps every header field as the transport writes it. The
  // answer goes in at offset 80 and `claimed` replaces the length at 12, so the two can disagree.
  std::vector<uint8_t> b = BuildScsiRequest(true, nullptr, 0, 1000);
  std::copy(answer.begin(), answer.end(), b.begin() + 80);
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(claimed >> (8 * i));
  return b;
}

TEST(ScsiRequestTest, AnswersAreCheckedAgainstTheBlockAndTheCallersRoom) {
  struct Case {
    const char* what;
    std::vector<uint8_t> answer;
    uint32_t claimed;
    size_t capacity;
    ScsiAnswer result;
    size_t length;
    uint8_t le;
  } cases[] = {
      {"300 bytes into 256", std::vector<uint8_t>(300, 7), 300, 256, ScsiAnswer::kTooSmall, 300, 0},
      {"fits exactly", std::vector<uint8_t>(256, 7), 256, 256, ScsiAnswer::kCopied, 256, 0},
      {"61 00 asks 0x80", {0x61, 0x00}, 2, 256, ScsiAnswer::kGetResponse, 2, 0x80},
      {"61 10 asks 0x10", {0x61, 0x10}, 2, 256, ScsiAnswer::kGetResponse, 2, 0x10},
      {"61 xx inside a longer answer", {0x61, 0x00, 0x90}, 3, 256, ScsiAnswer::kCopied, 3, 0},
      {"61 00 into one byte", {0x61, 0x00}, 2, 1, ScsiAnswer::kTooSmall, 2, 0},
      {"length beyond the room asked", {}, 0x1041, 8192, ScsiAnswer::kBad, 8192, 0},
      {"empty answer", {}, 0, 16, ScsiAnswer::kCopied, 0, 0},
  };
  // A too-small buffer gets kTooSmall with len set to the full length. A bare 61 xx is
  // kGetResponse with le xx, where 00 becomes 0x80, but 61 xx followed by more bytes is plain
  // data. Room is checked first, so 61 00 into one byte is kTooSmall. A claimed 0x1041, past the
  // 0x1040 asked, is kBad with len left at the capacity.
  for (const Case& c : cases) {
    std::vector<uint8_t> block = Returned(c.answer, c.claimed);
    std::vector<uint8_t> out(c.capacity);
    // len carries the room in, and carries the answer length, or the length needed, out.
    size_t len = c.capacity;
    uint8_t le = 0;
    EXPECT_EQ(c.result, ReadScsiAnswer(block.data(), block.size(), out.data(), len, le)) << c.what;
    EXPECT_EQ(c.length, len) << c.what;
    EXPECT_EQ(c.le, le) << c.what;
  }
  // One byte short of the 80-byte head.
  std::vector<uint8_t> shortBlock(79);
  size_t len = 10;
  uint8_t le;
  uint8_t out[10];
  EXPECT_EQ(ScsiAnswer::kBad, ReadScsiAnswer(shortBlock.data(), shortBlock.size(), out, len, le));
}

using Script = std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)>;

// Answers by script (default: echo and 90 00) and keeps every command it ran.
class ScriptEngine : public vtoken::CardEngine {
 public:
  ScriptEngine(Script script, std::vector<std::vector<uint8_t>>* seen, std::mutex* lock)
      : m_script(std::move(script)), m_seen(seen), m_lock(lock) {}
  bool SaveState(const std::string&) const override { return true; }
  // The list is shared with the test thread, which reads it through Seen() while exchanges run, so
  // every append takes the fixture's mutex.
  std::vector<uint8_t> Process(const uint8_t* apdu, size_t length) override {
    std::vector<uint8_t> cmd(apdu, apdu + length);
    {
      std::lock_guard<std::mutex> g(*m_lock);
      m_seen->push_back(cmd);
    }
    // With the default echo, a 300-byte command comes back as 302 bytes.
    if (m_script) return m_script(cmd);
    cmd.push_back(0x90);
    cmd.push_back(0x00);
    return cmd;
  }
  std::vector<uint8_t> Atr() const override { return {}; }

 private:
  // Borrowed from the fixture, which must outlive the server holding this engine.
  Script m_script;
  std::vector<std::vector<uint8_t>>* m_seen;
  std::mutex* m_lock;
};

class StorageTokenTest : public ::testing::Test {
 protected:
  // The ASSERTs only return from Plug, not from the test.
  void Plug(Script script = {}, uint32_t answerLimit = 0) {
    ServerOptions o;
    o.name = "t";
    o.cdrom = true;
    o.answerLimit = answerLimit;
    m_server = std::make_unique<VTokenServer>(std::make_unique<ScriptEngine>(std::move(script), &m_seen, &m_lock), o);
    ASSERT_TRUE(m_server->Start());
    ASSERT_TRUE(m_server->Plug());
    m_device = std::make_unique<CStorageTokenDevice>(m_server->DevicePath());
    ASSERT_EQ(CKR_OK, m_device->Open());
    ForgetSeen();  // the capability probes of Open
  }
  void ForgetSeen() {
    std::lock_guard<std::mutex> g(m_lock);
    m_seen.clear();
  }
  // After a too-small buffer, len holds the length needed, which can exceed the capacity. So
  // answer is cut to min(len, capacity) and the raw value is kept: 300 bytes into 256 leaves 256
  // in answer and 300 in m_lastLen.
  CK_RV Exchange(const std::vector<uint8_t>& cmd, std::vector<uint8_t>& answer, size_t capacity = 4102,
                 uint32_t timeoutMs = 3000) {
    answer.assign(capacity, 0);
    size_t len = capacity;
    CK_RV rv = m_device->Transceive(cmd.data(), cmd.size(), answer.data(), len, timeoutMs);
    answer.resize(std::min(len, capacity));
    m_lastLen = len;
    return rv;
  }
  std::vector<std::vector<uint8_t>> Seen() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_seen;
  }

  // Declared first, so it is built before and destroyed after every other member.
  test::ScopedRoot m_root;
  std::mutex m_lock;
  std::vector<std::vector<uint8_t>> m_seen;
  // Declared after m_lock and m_seen, so it is destroyed while the list its engine points at still
  // exists; m_device goes before it.
  std::unique_ptr<VTokenServer> m_server;
  std::unique_ptr<CStorageTokenDevice> m_device;
  size_t m_lastLen = 0;
};

// An empty path, a missing device file and a server plugged without cdrom each fail Open; the last
// still answers its kind and model name.
TEST_F(StorageTokenTest, OpenNeedsAPresentCdRomDrive) {
  test::ScopedRoot root;
  CStorageTokenDevice empty("");
  EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, empty.Open());
  CStorageTokenDevice missing((platform::CurrentRoots().devices / "cdrom-none").string());
  EXPECT_EQ(CKR_DEVICE_ERROR, missing.Open());
  ServerOptions o;
  o.name = "hid";
  VTokenServer hid(std::make_unique<ScriptEngine>(Script{}, &m_seen, &m_lock), o);
  ASSERT_TRUE(hid.Start() && hid.Plug());
  CStorageTokenDevice wrongClass(hid.DevicePath());
  EXPECT_EQ(CKR_DEVICE_ERROR, wrongClass.Open());
  EXPECT_EQ(13u, wrongClass.GetDeviceKind());
  char name[32];
  size_t len = sizeof name;
  ASSERT_EQ(CKR_OK, wrongClass.GetModelName(name, &len));
  // Compared by the length written back.
  EXPECT_EQ("Tavik2207Auto", std::string(name, len));
}

TEST_F(StorageTokenTest, CommandGoesOutAndItsAnswerComesBack) {
  Plug();
  std::vector<uint8_t> cmd(300);
  for (size_t i = 0; i < cmd.size(); ++i) cmd[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> answer;
  ASSERT_EQ(CKR_OK, Exchange(cmd, answer));
  std::vector<uint8_t> expected = cmd;
  expected.push_back(0x90);
  expected.push_back(0x00);
  EXPECT_EQ(expected, answer);
  ASSERT_EQ(1u, Seen().size());
  EXPECT_EQ(cmd, Seen()[0]);
}

// Even with no buffer, the needed 300 is written back, so a size query learns it.
TEST_F(StorageTokenTest, ShortBufferGetsTheLengthNeeded) {
  Plug([](const std::vector<uint8_t>&) { return std::vector<uint8_t>(300, 0x41); });
  std::vector<uint8_t> answer;
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, Exchange({0x00, 0xB0, 0, 0, 0}, answer, 256));
  EXPECT_EQ(300u, m_lastLen);
  size_t len = 0;
  const uint8_t cmd[4] = {0, 0xB0, 0, 0};
  EXPECT_EQ(CKR_ARGUMENTS_BAD, m_device->Transceive(cmd, sizeof cmd, nullptr, len, 1000));
  EXPECT_EQ(300u, len);
}

// The bare 61 00 must become GET RESPONSE with le 0x80, the mapping ReadScsiAnswer applies, and
// only the second answer reaches the caller.
TEST_F(StorageTokenTest, AnswerPendingIsFetchedWithGetResponse) {
  Plug([](const std::vector<uint8_t>& cmd) -> std::vector<uint8_t> {
    if (cmd.size() == 5 && cmd[1] == 0xC0) return {0xAA, 0xBB, 0x90, 0x00};
    return {0x61, 0x00};
  });
  std::vector<uint8_t> answer;
  ASSERT_EQ(CKR_OK, Exchange({0x80, 0x10, 0, 0}, answer));
  EXPECT_EQ((std::vector<uint8_t>{0xAA, 0xBB, 0x90, 0x00}), answer);
  auto seen = Seen();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0xC0, 0x00, 0x00, 0x80}), seen[1]);
}

TEST_F(StorageTokenTest, LongAnswersHeldBackByTheTokenArriveWhole) {
  Plug(
      [](const std::vector<uint8_t>&) {
        std::vector<uint8_t> a(200);
        for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 3);
        a.push_back(0x90);
        a.push_back(0x00);
        return a;
      },
      16);
  std::vector<uint8_t> answer;
  ASSERT_EQ(CKR_OK, Exchange({0x80, 0x20, 0, 0}, answer));
  ASSERT_EQ(202u, answer.size());
  // 199 * 3 = 597, which wraps to 85.
  EXPECT_EQ(3 * 199 % 256, answer[199]);
  EXPECT_EQ(1u, Seen().size());  // the front-end answered GET RESPONSE itself
}

// Refused sends are repeated after waits, so success comes no sooner than 790 ms, and the card
// runs the command once.
TEST_F(StorageTokenTest, SendIsRepeatedOnlyWhileTheDriveRefusesIt) {
  Plug();
  std::vector<uint8_t> answer;
  auto t0 = Clock::now();
  m_server->InjectFault(Fault::kBusy, 1, 4);
  ASSERT_EQ(CKR_OK, Exchange({0x80, 0x30, 0, 0}, answer));
  const auto waited = Clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(790));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  EXPECT_EQ(1u, Seen().size());

  // This injection outlasts the repeats: the exchange fails, the card is not reached and the drive
  // is not closed.
  m_server->InjectFault(Fault::kBusy, 1, 5);
  EXPECT_EQ(CKR_DEVICE_ERROR, Exchange({0x80, 0x31, 0, 0}, answer));
  EXPECT_EQ(1u, Seen().size());  // never reached the card
  EXPECT_TRUE(m_device->IsDriveOpen());

  // The token ran the command but its reply was lost: it is not sent a second time.
  m_server->InjectFault(Fault::kDrop, 1);
  t0 = Clock::now();
  EXPECT_EQ(CKR_DEVICE_ERROR, Exchange({0x80, 0x32, 0, 0}, answer, 4102, 1000));
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1900));
  EXPECT_EQ(2u, Seen().size());
  ASSERT_EQ(CKR_OK, Exchange({0x80, 0x33, 0, 0}, answer));
  EXPECT_EQ(3u, Seen().size());
}

TEST_F(StorageTokenTest, ContradictoryAnswerAndVanishedDriveFail) {
  Plug();
  std::vector<uint8_t> answer;
  m_server->InjectFault(Fault::kCorrupt, 5);  // every receive claims one byte more than it holds
  // The claimed length disagrees with the data, so the exchange fails although the card ran the
  // command.
  EXPECT_EQ(CKR_DEVICE_ERROR, Exchange({0x80, 0x40, 0, 0}, answer));
  EXPECT_EQ(1u, Seen().size());
  m_server->InjectFault(Fault::kVanish, 1);
  EXPECT_EQ(CKR_DEVICE_ERROR, Exchange({0x80, 0x41, 0, 0}, answer));
  // The vanished drive leaves the handle closed, and the next exchange fails too.
  EXPECT_FALSE(m_device->IsDriveOpen());
  EXPECT_EQ(CKR_DEVICE_ERROR, Exchange({0x80, 0x42, 0, 0}, answer));
}

TEST_F(StorageTokenTest, DeviceMutexSerialisesTwoHandlesOnOneDrive) {
  Plug();
  CStorageTokenDevice other(m_server->DevicePath());
  ASSERT_EQ(CKR_OK, other.Open());
  ForgetSeen();
  // other's exchange must wait for this device lock even on a separate handle and thread.
  ASSERT_EQ(CKR_OK, m_device->Lock());
  std::atomic<bool> done{false};
  std::thread t([&] {
    std::vector<uint8_t> cmd{0x80, 0x50, 0, 0};
    uint8_t answer[64];
    size_t len = sizeof answer;
    EXPECT_EQ(CKR_OK, other.Transceive(cmd.data(), cmd.size(), answer, len, 2000));
    done = true;
  });
  // The sleep only gives the thread time to go wrong; done still false and nothing sent show it is
  // waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(Seen().empty());
  ASSERT_EQ(CKR_OK, m_device->Unlock());
  t.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(1u, Seen().size());
}

}  // namespace

namespace {

TEST_F(StorageTokenTest, AHeldDriveKeepsCommandsOffUntilTheDeadline) {
  Plug();
  std::unique_ptr<platform::ScsiHandle> other;  // another opener of the drive
  ASSERT_EQ(platform::kOk, platform::OpenScsiDevice(m_server->DevicePath(), other));
  ASSERT_EQ(platform::kOk, other->Hold(platform::DeadlineIn(std::chrono::seconds(1))));
  std::vector<uint8_t> answer;
  // The wait is cut below the one-second hold, so the exchange gives up first, after at least 300
  // ms, with CKR_FUNCTION_FAILED. It is set back afterwards so later code gets kLockWaitLimit.
  platform::SetLockWaitLimit(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  EXPECT_EQ(CKR_FUNCTION_FAILED, Exchange({0x80, 0x50, 0, 0}, answer));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  platform::SetLockWaitLimit(platform::kLockWaitLimit);
  EXPECT_TRUE(Seen().empty());
  other->Release();
  EXPECT_EQ(CKR_OK, Exchange({0x80, 0x50, 0, 0}, answer));
  // The device lock holds the drive itself from its first exchange on.
  ASSERT_EQ(CKR_OK, m_device->Lock());
  EXPECT_EQ(CKR_OK, Exchange({0x80, 0x50, 0, 0}, answer));
  // While this lock is held, the other opener cannot hold the drive within 100 ms.
  EXPECT_EQ(platform::kUnavailable, other->Hold(platform::DeadlineIn(std::chrono::milliseconds(100))));
  EXPECT_EQ(CKR_OK, m_device->Unlock());
  EXPECT_EQ(platform::kOk, other->Hold(platform::DeadlineIn(std::chrono::seconds(1))));
}

}  // namespace
