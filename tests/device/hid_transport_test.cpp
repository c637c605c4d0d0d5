// The HID transport against the virtual token in this process, in both exchange modes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "device/hid_token_device.h"
#include "platform/hid_device.h"
#include "support/test_support.h"
#include "vtoken/vtoken_server.h"

using namespace r7k;
using device::CHidTokenDevice;
using vtoken::Fault;
using vtoken::ServerOptions;
using vtoken::VTokenServer;
using Clock = std::chrono::steady_clock;

namespace {

using Script = std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)>;

// Echoes each command followed by 90 00 unless a test gives its own script.
class ScriptEngine : public vtoken::CardEngine {
 public:
  explicit ScriptEngine(Script script) : m_script(std::move(script)) {}
  bool SaveState(const std::string&) const override { return true; }
  // Copies the command. A set script decides the whole answer, status word included; otherwise the
  // command is echoed back with 90 00 appended.
  std::vector<uint8_t> Process(const uint8_t* apdu, size_t length) override {
    std::vector<uint8_t> cmd(apdu, apdu + length);
    if (m_script) return m_script(cmd);
    cmd.push_back(0x90);
    cmd.push_back(0x00);
    return cmd;
  }
  std::vector<uint8_t> Atr() const override { return {}; }

 private:
  Script m_script;
};

// The bytes vary with position (i * 7 + 3, wrapping in uint8_t), so a chunk placed at the wrong
// offset changes the answer that is compared against it.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

std::vector<uint8_t> WithSw(std::vector<uint8_t> v) {
  v.push_back(0x90);
  v.push_back(0x00);
  return v;
}

// Counts calls of ProbeCapabilities and skips the real probe, so tests can see whether Open
// reached it and how often.
class ProbeCounter : public CHidTokenDevice {
 public:
  using CHidTokenDevice::CHidTokenDevice;
  CK_RV ProbeCapabilities() override {
    ++probes;
    return CKR_OK;
  }
  int probes = 0;
};

struct Token {
  explicit Token(ServerOptions options = {}, Script script = {})
      : server(std::make_unique<ScriptEngine>(std::move(script)), options) {
    EXPECT_TRUE(server.Start());
    EXPECT_TRUE(server.Plug());
  }
  test::ScopedRoot root;  // constructed first: the server takes its folder from it
  VTokenServer server;
};

// answer starts at capacity bytes, and len carries that capacity in. After Transceive the vector
// is cut to the len it reports; the tests below expect it to be empty after every failure.
CK_RV Exchange(CHidTokenDevice& dev, const std::vector<uint8_t>& cmd, std::vector<uint8_t>& answer,
               size_t capacity = 8192, uint32_t timeoutMs = 3000) {
  answer.assign(capacity, 0);
  size_t len = capacity;
  CK_RV rv = dev.Transceive(cmd.data(), cmd.size(), answer.data(), len, timeoutMs);
  answer.resize(len);
  return rv;
}

}  // namespace

TEST(HidTransport, FramingAndGetResponseTable) {
  struct Case {
    const char* what;
    bool featureMode;
    size_t commandLength;
    uint32_t answerLimit;
    uint32_t busyReports;
    bool corrupt;
    size_t capacity;
    CK_RV rv;
    uint64_t reportsIn;  // reports the token received, GET RESPONSE included
    std::vector<uint8_t> (*expected)(const std::vector<uint8_t>&);
  };
  auto echo = [](const std::vector<uint8_t>& c) { return WithSw(c); };
  auto none = [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; };
  // A command takes ceil(n / 58) reports, so 59 bytes need 2, 200 need 4 and 4096 need 71, since
  // 70 × 58 = 4060. With answerLimit set the token answers with 61 xx (after 200 data bytes in the
  // feature case), and the single GET RESPONSE that fetches the rest adds one report: 1 + 1 = 2,
  // and 4 + 1 = 5 for 216 bytes. Capacity 101 is one byte short of the 102-byte echo of 100 bytes.
  const std::vector<Case> cases = {
      {"0 bytes: nothing is sent, nothing comes back", false, 0, 0, 0, false, 8192, CKR_DEVICE_ERROR, 0, none},
      {"1 byte", false, 1, 0, 0, false, 8192, CKR_OK, 1, echo},
      {"58 bytes: one report", false, 58, 0, 0, false, 8192, CKR_OK, 1, echo},
      {"59 bytes: two reports", false, 59, 0, 0, false, 8192, CKR_OK, 2, echo},
      {"200 bytes: four reports, answer over four", false, 200, 0, 0, false, 8192, CKR_OK, 4, echo},
      {"4096 bytes: answer over 71 reports", false, 4096, 0, 0, false, 8192, CKR_OK, 71, echo},
      {"feature mode, 200 bytes", true, 200, 0, 0, false, 8192, CKR_OK, 4, echo},
      {"feature mode, 4096 bytes", true, 4096, 0, 0, false, 8192, CKR_OK, 71, echo},
      {"report mode: 61 xx alone fetches the answer", false, 30, 16, 0, false, 8192, CKR_OK, 2, echo},
      {"feature mode: 200 data bytes then 61 10 append the fetched answer", true, 216, 200, 0, false, 8192, CKR_OK, 5,
       echo},
      {"busy reports before the answer, report mode", false, 20, 0, 3, false, 8192, CKR_OK, 1, echo},
      {"busy reports before the answer, feature mode", true, 20, 0, 3, false, 8192, CKR_OK, 1, echo},
      {"answer chunk of 59 bytes", false, 20, 0, 0, true, 8192, CKR_DEVICE_ERROR, 1, none},
      {"answer chunk of 59 bytes, feature mode", true, 20, 0, 0, true, 8192, CKR_DEVICE_ERROR, 1, none},
      {"answer longer than the buffer", false, 100, 0, 0, false, 101, CKR_DEVICE_ERROR, 2, none},
      {"answer longer than the buffer, feature mode", true, 100, 0, 0, false, 101, CKR_DEVICE_ERROR, 2, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerOptions options;
    options.featureMode = c.featureMode;
    options.answerLimit = c.answerLimit;
    Token token(options);
    if (c.busyReports) token.server.InjectFault(Fault::kBusy, 1, c.busyReports);
    if (c.corrupt) token.server.InjectFault(Fault::kCorrupt, 1);
    ProbeCounter dev(token.server.DevicePath());
    ASSERT_EQ(dev.Open(), CKR_OK);
    // ReportMode must be the opposite of the token's featureMode, although the device is given
    // only the path, so Open itself has to find out the exchange mode.
    EXPECT_EQ(dev.ReportMode(), !c.featureMode);
    EXPECT_EQ(dev.ProductId(), 0x0702);
    const std::vector<uint8_t> cmd = Pattern(c.commandLength);
    std::vector<uint8_t> answer;
    // An empty command sends nothing and is expected to fail, so it gets 100 ms instead of 3000.
    EXPECT_EQ(Exchange(dev, cmd, answer, c.capacity, c.commandLength ? 3000 : 100), c.rv);
    EXPECT_EQ(answer, c.expected(cmd));
    // reportsIn counts what the token received, so it checks both how the command was chunked and
    // how many GET RESPONSEs were sent.
    EXPECT_EQ(token.server.Stats().reportsIn, c.reportsIn);
  }
}

TEST(HidTransport, ReportModeReturnsDataEndingIn61AsItIs) {
  // The answer ends in 61 10 yet comes back as it is, and commands equal to 1 shows that no GET
  // RESPONSE followed it in report mode.
  Token token({}, [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{1, 2, 3, 0x61, 0x10}; });
  ProbeCounter dev(token.server.DevicePath());
  ASSERT_EQ(dev.Open(), CKR_OK);
  std::vector<uint8_t> answer;
  ASSERT_EQ(Exchange(dev, {0x00, 0xB0, 0x00, 0x00, 0x03}, answer), CKR_OK);
  EXPECT_EQ(answer, (std::vector<uint8_t>{1, 2, 3, 0x61, 0x10}));
  EXPECT_EQ(token.server.Stats().commands, 1u);
}

TEST(HidTransport, GetResponseOf6100AsksFor128Bytes) {
  std::vector<uint8_t> seenLe;
  // Every command except GET RESPONSE (five bytes with INS C0) gets 61 00. The device must turn
  // that into a GET RESPONSE with Le 0x80, which is 128, and return the 128 fetched bytes followed
  // by 90 00.
  Token token({}, [&](const std::vector<uint8_t>& c) {
    if (c.size() == 5 && c[1] == 0xC0) {
      seenLe.push_back(c[4]);
      return WithSw(Pattern(c[4]));
    }
    return std::vector<uint8_t>{0x61, 0x00};
  });
  ProbeCounter dev(token.server.DevicePath());
  ASSERT_EQ(dev.Open(), CKR_OK);
  std::vector<uint8_t> answer;
  ASSERT_EQ(Exchange(dev, {0x00, 0x2A, 0x80, 0x86, 0x00}, answer), CKR_OK);
  EXPECT_EQ(seenLe, std::vector<uint8_t>{0x80});
  EXPECT_EQ(answer, WithSw(Pattern(0x80)));
}

TEST(HidTransport, EndlessGetResponseChainFails) {
  // Every answer, GET RESPONSE included, is 61 01, so the chain never ends. The device must give
  // up with an empty answer after at most kMaxGetResponseChain GET RESPONSEs beyond the first
  // command.
  Token token({}, [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{0x61, 0x01}; });
  ProbeCounter dev(token.server.DevicePath());
  ASSERT_EQ(dev.Open(), CKR_OK);
  std::vector<uint8_t> answer;
  EXPECT_EQ(Exchange(dev, {0x00, 0x84, 0x00, 0x00, 0x08}, answer), CKR_DEVICE_ERROR);
  EXPECT_TRUE(answer.empty());
  EXPECT_LE(token.server.Stats().commands, 1u + CHidTokenDevice::kMaxGetResponseChain);
}

TEST(HidTransport, TimeOutKeepsTheDeviceOpenAndTheLateAnswerIsFlushed) {
  Token token;
  // The injected delay makes the first answer miss the 100 ms timeout below, yet the device must
  // stay open afterwards.
  token.server.InjectFault(Fault::kDelay, 1, 300);
  ProbeCounter dev(token.server.DevicePath());
  ASSERT_EQ(dev.Open(), CKR_OK);
  std::vector<uint8_t> answer;
  const uint64_t sent = token.server.Stats().reportsOut;
  EXPECT_EQ(Exchange(dev, {1, 1, 1}, answer, 8192, 100), CKR_DEVICE_ERROR);
  EXPECT_TRUE(dev.IsOpen());
  // The late answer goes out now; the next exchange must flush it first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits up to 5 s for reportsOut to pass the count taken before the exchange, that is, for the
  // late answer to have gone out, so the next exchange really meets a stale report.
  while (token.server.Stats().reportsOut <= sent && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(token.server.Stats().reportsOut, sent);
  ASSERT_EQ(Exchange(dev, {2, 2}, answer), CKR_OK);
  // The answer must be the echo of {2, 2}, not the stale echo of {1, 1, 1}.
  EXPECT_EQ(answer, WithSw({2, 2}));
}

TEST(HidTransport, EndlessBusyReportsEndAtTheExchangeTimeOut) {
  for (bool feature : {false, true}) {
    SCOPED_TRACE(feature ? "feature mode" : "report mode");
    ServerOptions options;
    options.featureMode = feature;
    Token token(options);
    // Report mode: the answer comes after its busy reports, too late; feature mode: busy forever.
    token.server.InjectFault(Fault::kBusy, 1, feature ? 1000000 : 5);
    token.server.InjectFault(Fault::kDelay, 1, 2000);
    ProbeCounter dev(token.server.DevicePath());
    ASSERT_EQ(dev.Open(), CKR_OK);
    std::vector<uint8_t> answer;
    const auto start = Clock::now();
    // With a 200 ms timeout the call must fail well within 1000 ms in both modes, so busy reports
    // must not stretch the wait.
    EXPECT_EQ(Exchange(dev, {1, 2, 3}, answer, 8192, 200), CKR_DEVICE_ERROR);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  }
}

TEST(HidTransport, OpenFailsWhenEveryInputBufferCountIsRefused) {
  Token token;
  // With the token accepting only 1 input buffer, Open must fail before it reaches
  // ProbeCapabilities, which is why probes stays 0.
  token.server.SetInputBufferLimit(1);
  ProbeCounter dev(token.server.DevicePath());
  EXPECT_EQ(dev.Open(), CKR_DEVICE_ERROR);
  EXPECT_FALSE(dev.IsOpen());
  EXPECT_EQ(dev.probes, 0);
  // A later Open starts afresh; counts above 150 refused still leave enough.
  token.server.SetInputBufferLimit(150);
  EXPECT_EQ(dev.Open(), CKR_OK);
  EXPECT_EQ(dev.probes, 1);
  // A second Open of a device that is already open returns CKR_OK without probing again.
  EXPECT_EQ(dev.Open(), CKR_OK);
  EXPECT_EQ(dev.probes, 1);
}

TEST(HidTransport, OpenWithoutPathOrDevice) {
  test::ScopedRoot root;
  // An empty path means no token, CKR_TOKEN_NOT_PRESENT. A path where no socket exists is a device
  // error, and so is Transceive on that never-opened device.
  CHidTokenDevice none("");
  EXPECT_EQ(none.Open(), CKR_TOKEN_NOT_PRESENT);
  CHidTokenDevice absent((root.path() / "dev" / "hid-absent").string());
  EXPECT_EQ(absent.Open(), CKR_DEVICE_ERROR);
  std::vector<uint8_t> answer;
  EXPECT_EQ(Exchange(absent, {1}, answer), CKR_DEVICE_ERROR);
}

// A virtual token tells what it is through the file it writes beside its socket; without that
// file, or with a damaged one, it is asked, and the answer is the same. Unplugged it is absent.
TEST(HidTransport, AVirtualTokenIsIdentifiedWithOrWithoutItsIdentityFile) {
  Token token;
  const std::filesystem::path socket(token.server.DevicePath());
  // The identity file sits beside the socket under a hidden name: a dot, then the socket's file
  // name, then .id.
  const std::filesystem::path file = socket.parent_path() / ("." + socket.filename().string() + ".id");
  ASSERT_TRUE(std::filesystem::exists(file));
  const std::function<void()> damage[] = {
      [] {},
      [&] { std::filesystem::resize_file(file, 3); },
      [&] { std::filesystem::remove(file); },
  };
  // The changes build on each other: first unchanged, then cut to 3 bytes, then removed. Each time
  // IdentifyDevice must report the same class, vendor id and product id.
  for (const auto& change : damage) {
    change();
    platform::DeviceIdentity id;
    ASSERT_EQ(platform::IdentifyDevice(socket.string(), id), platform::kOk);
    EXPECT_EQ(id.cls, platform::DeviceClass::kHid);
    EXPECT_EQ(id.vendorId, 0x096E);
    EXPECT_EQ(id.productId, 0x0702);
  }
  // A plug writes the file afresh, an unplug takes it away with the socket.
  ASSERT_TRUE(token.server.Unplug());
  ASSERT_TRUE(token.server.Plug());
  // After Plug the file is whole again, at 40 bytes.
  EXPECT_EQ(std::filesystem::file_size(file), 40u);
  ASSERT_TRUE(token.server.Unplug());
  platform::DeviceIdentity id;
  EXPECT_EQ(platform::IdentifyDevice(socket.string(), id), platform::kAbsent);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(HidTransport, TokenVanishingMidExchangeFailsAtOnceAndOpensAgainAfterReplug) {
  Token token;
  ProbeCounter dev(token.server.DevicePath());
  ASSERT_EQ(dev.Open(), CKR_OK);
  // The token disappears during the next exchange. The call must fail in under 2 s although it may
  // wait up to 5 s, and it must leave the device closed.
  token.server.InjectFault(Fault::kVanish, 1);
  std::vector<uint8_t> answer;
  const auto start = Clock::now();
  EXPECT_EQ(Exchange(dev, Pattern(100), answer, 8192, 5000), CKR_DEVICE_ERROR);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_FALSE(dev.IsOpen());
  // Open keeps failing until the token is plugged back in.
  EXPECT_EQ(dev.Open(), CKR_DEVICE_ERROR);
  ASSERT_TRUE(token.server.Plug());
  ASSERT_EQ(dev.Open(), CKR_OK);
  ASSERT_EQ(Exchange(dev, {9, 9}, answer), CKR_OK);
  EXPECT_EQ(answer, WithSw({9, 9}));
}

TEST(HidTransport, ThreadsSharingADeviceGetTheirOwnAnswers) {
  Token token;
  ProbeCounter dev(token.server.DevicePath());
  ASSERT_EQ(dev.Open(), CKR_OK);
  // Each thread sends 50 commands of 100 to 149 bytes, filled with its own id byte, so any answer
  // that crossed over between threads fails the comparison with that thread's own echo.
  auto worker = [&](uint8_t id) {
    for (int i = 0; i < 50; ++i) {
      std::vector<uint8_t> cmd(100 + i, id), answer;
      if (Exchange(dev, cmd, answer) != CKR_OK || answer != WithSw(cmd)) return false;
    }
    return true;
  };
  auto a = std::async(std::launch::async, worker, 0xA1);
  auto b = std::async(std::launch::async, worker, 0xB2);
  ASSERT_EQ(a.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}
