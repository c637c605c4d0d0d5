// The virtual token as its own process, reached through the device seam.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "device/hid_token_device.h"
#include "platform/hid_device.h"
#include "support/test_support.h"

using namespace r7k;
using device::CHidTokenDevice;
using Clock = std::chrono::steady_clock;

namespace {

// The transport alone: no capability probes at open, so that the token sees only the test's commands.
class TransportDevice : public CHidTokenDevice {
 public:
  using CHidTokenDevice::CHidTokenDevice;
  // Skips the probes that Open would send, so the echo engine and the stats count see only the
  // test's commands.
  CK_RV ProbeCapabilities() override { return CKR_OK; }
};

std::string Program() { return (test::BinaryDir() / "r7k-vtoken").string(); }

// Starts the token and waits until its device is in place.
bool StartToken(test::Peer& peer, std::string& path) {
  std::string line;
  if (!peer.started() || !peer.Expect("ready ", line)) return false;
  // Drops the six characters of "ready " and keeps the device path that follows.
  path = line.substr(6);
  return std::filesystem::exists(path);
}

bool Command(test::Peer& peer, const std::string& command) {
  std::string line;
  // The rfind check requires the reply line to actually start with "ok".
  return peer.Send(command) && peer.Expect("ok", line) && line.rfind("ok", 0) == 0;
}

CK_RV Exchange(CHidTokenDevice& dev, const std::vector<uint8_t>& cmd, std::vector<uint8_t>& answer,
               uint32_t timeoutMs = 3000) {
  // Allows up to 8192 bytes of answer. Transceive reports the actual length through len, which
  // then trims the vector.
  answer.assign(8192, 0);
  size_t len = answer.size();
  CK_RV rv = dev.Transceive(cmd.data(), cmd.size(), answer.data(), len, timeoutMs);
  answer.resize(len);
  return rv;
}

// The echo engine returns the command followed by the status 90 00.
std::vector<uint8_t> WithSw(std::vector<uint8_t> v) {
  v.push_back(0x90);
  v.push_back(0x00);
  return v;
}

}  // namespace

TEST(VtokenProcess, ArrivesAsADeviceAndAnswersThroughTheTransport) {
  test::ScopedRoot root;
  // Set for the enumeration check below, which must list the token's path and nothing else.
  test::ScopedEnv noReal("R7K_NO_REAL_DEVICES", "1");
  const std::string log = (root.path() / "apdu.log").string();
  test::Peer token(Program(), {"--engine", "echo", "--name", "one", "--log", log});
  std::string path;
  ASSERT_TRUE(StartToken(token, path));
  EXPECT_EQ(platform::EnumerateDevices(platform::DeviceClass::kHid), std::vector<std::string>{path});

  TransportDevice dev(path);
  ASSERT_EQ(dev.Open(), CKR_OK);
  EXPECT_TRUE(dev.ReportMode());
  std::vector<uint8_t> cmd(256, 0x42), answer;
  ASSERT_EQ(Exchange(dev, cmd, answer), CKR_OK);
  EXPECT_EQ(answer, WithSw(cmd));

  std::string line;
  ASSERT_TRUE(token.Send("stats"));
  ASSERT_TRUE(token.Expect("ok stats", line));
  // The one 256-byte command travelled as 5 reports in each direction.
  EXPECT_EQ(line, "ok stats commands=1 reports_in=5 reports_out=5");

  ASSERT_TRUE(token.Send("quit"));
  EXPECT_EQ(token.Wait(), 0);
  // Quitting removes the device path.
  EXPECT_FALSE(std::filesystem::exists(path));
  std::ifstream in(log);
  std::string entry;
  ASSERT_TRUE(std::getline(in, entry));
  std::string hex;
  for (int i = 0; i < 256; ++i) hex += "42";
  // The log entry holds the command as hex with no separators: 256 repetitions of 42, followed by
  // a space.
  EXPECT_NE(entry.find("cmd=" + hex + " "), std::string::npos);
  EXPECT_NE(entry.find("sw=9000"), std::string::npos);
}

TEST(VtokenProcess, UnplugMidExchangeFailsCleanlyAndTheDeviceOpensAfterReplug) {
  test::ScopedRoot root;
  test::Peer token(Program(), {"--engine", "echo", "--name", "two"});
  std::string path;
  ASSERT_TRUE(StartToken(token, path));
  TransportDevice dev(path);
  ASSERT_EQ(dev.Open(), CKR_OK);

  // Unplugged while the answer is still being worked on.
  ASSERT_TRUE(Command(token, "fault delay 3000"));
  const auto start = Clock::now();
  auto exchange = std::async(std::launch::async, [&] {
    std::vector<uint8_t> answer;
    return Exchange(dev, {0x00, 0x84, 0x00, 0x00, 0x08}, answer, 10000);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(Command(token, "unplug"));
  ASSERT_EQ(exchange.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(exchange.get(), CKR_DEVICE_ERROR);
  // The error must arrive within 2000 ms, well before both the 3000 ms delay and the 10000 ms
  // timeout.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_FALSE(dev.IsOpen());
  // The device cannot be opened while it is unplugged.
  EXPECT_EQ(dev.Open(), CKR_DEVICE_ERROR);

  ASSERT_TRUE(Command(token, "plug"));
  ASSERT_EQ(dev.Open(), CKR_OK);
  std::vector<uint8_t> answer;
  ASSERT_EQ(Exchange(dev, {1, 2, 3}, answer), CKR_OK);
  EXPECT_EQ(answer, WithSw({1, 2, 3}));

  // Vanishing on its own once the command is in.
  ASSERT_TRUE(Command(token, "fault vanish"));
  // With the vanish fault set, the exchange fails with CKR_DEVICE_ERROR and the device no longer
  // reports as open.
  EXPECT_EQ(Exchange(dev, {4, 5, 6}, answer, 10000), CKR_DEVICE_ERROR);
  EXPECT_FALSE(dev.IsOpen());
  ASSERT_TRUE(Command(token, "replug"));
  EXPECT_EQ(dev.Open(), CKR_OK);
}

TEST(VtokenProcess, FaultsAndLatencyFromTheCommandLine) {
  test::ScopedRoot root;
  test::Peer token(Program(), {"--engine", "echo", "--name", "three", "--feature-mode", "--latency", "5"});
  std::string path;
  ASSERT_TRUE(StartToken(token, path));
  TransportDevice dev(path);
  // With the buffer count at 1, Open fails. At 200 it succeeds.
  ASSERT_TRUE(Command(token, "buffers 1"));
  EXPECT_EQ(dev.Open(), CKR_DEVICE_ERROR);
  ASSERT_TRUE(Command(token, "buffers 200"));
  ASSERT_EQ(dev.Open(), CKR_OK);
  // --feature-mode makes the device leave report mode.
  EXPECT_FALSE(dev.ReportMode());

  std::vector<uint8_t> cmd(200, 0x11), answer;
  auto start = Clock::now();
  ASSERT_EQ(Exchange(dev, cmd, answer), CKR_OK);
  EXPECT_EQ(answer, WithSw(cmd));
  // 200 bytes take 4 reports each way. That makes 8 reports at 5 ms latency each, so at least 40
  // ms.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(8 * 5));  // 4 reports each way

  ASSERT_TRUE(Command(token, "fault corrupt"));
  EXPECT_EQ(Exchange(dev, cmd, answer), CKR_DEVICE_ERROR);
  ASSERT_TRUE(Command(token, "fault drop"));
  start = Clock::now();
  // With dropped reports, the 300 ms timeout must end the exchange in well under 1500 ms.
  EXPECT_EQ(Exchange(dev, cmd, answer, 300), CKR_DEVICE_ERROR);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  ASSERT_TRUE(Command(token, "fault busy 20"));
  // A busy period of 20 still ends in a normal answer, and the device stays open.
  ASSERT_EQ(Exchange(dev, cmd, answer), CKR_OK);
  EXPECT_EQ(answer, WithSw(cmd));
  EXPECT_TRUE(dev.IsOpen());
}

TEST(VtokenProcess, RefusesAnUnknownPresetOrEngine) {
  test::ScopedRoot root;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--preset", "nonsense"}, {"--engine", "nonsense"}, {"--latency"}}) {
    test::Peer token(Program(), args);
    ASSERT_TRUE(token.started());
    EXPECT_NE(token.Wait(), 0);
  }
}
