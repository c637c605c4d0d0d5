// The service manager stand-in: the record's byte form, the host's command-line splitting, and the
// start of services whose programs misbehave.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/process_start.h"
#include "platform/service_manager.h"
#include "support/test_support.h"

namespace r7k::platform {
namespace {
namespace fs = std::filesystem;

// The sample sets every part of a record, and its three start arguments include an empty one and
// one with a space inside.
ServiceRecord Sample() {
  ServiceRecord r;
  r.config = {"Svc", "The service", 0x110, 3, 0, "/bin/prog \"a b\",entry"};
  r.status = {kServiceRunning, kServiceAcceptStop, 0, 0};
  r.pid = 4242;
  r.startPending = true;
  r.startArgs = {"-s", "", "x y"};
  return r;
}

// The parser needs the exact byte count. A round trip gives the same bytes, and every shorter
// prefix, down to zero bytes, is refused, as is one extra byte.
TEST(ServiceRecordBytes, RoundTripAndEveryDamageRefused) {
  const auto bytes = SerializeServiceRecord(Sample());
  ServiceRecord back;
  ASSERT_TRUE(ParseServiceRecord(bytes.data(), bytes.size(), back));
  EXPECT_EQ(SerializeServiceRecord(back), bytes);
  EXPECT_EQ(back.startArgs, Sample().startArgs);
  // Every truncation and a trailing byte are refused.
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(ParseServiceRecord(bytes.data(), n, back)) << n;
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(ParseServiceRecord(longer.data(), longer.size(), back));
  // Serializing writes each damaged record as it is, so the refusals below come from the parser's
  // own checks.
  struct Case {
    const char* what;
    void (*damage)(ServiceRecord&);
  } cases[] = {
      {"empty name", [](ServiceRecord& r) { r.config.name.clear(); }},
      {"name with a slash", [](ServiceRecord& r) { r.config.name = "a/b"; }},
      {"state 0", [](ServiceRecord& r) { r.status.state = 0; }},
      {"state 8", [](ServiceRecord& r) { r.status.state = 8; }},
      {"start type 5", [](ServiceRecord& r) { r.config.startType = 5; }},
      {"NUL in an argument", [](ServiceRecord& r) { r.startArgs[0] = std::string("a\0b", 3); }},
  };
  for (const auto& c : cases) {
    ServiceRecord r = Sample();
    c.damage(r);
    const auto damaged = SerializeServiceRecord(r);
    EXPECT_FALSE(ParseServiceRecord(damaged.data(), damaged.size(), back)) << c.what;
  }
  auto badPending = bytes;
  // The pending flag sits right before the argument count.
  const size_t flag = bytes.size() - (4 + 3 * 4 + 2 + 3) - 1;
  ASSERT_EQ(badPending[flag], 1);
  // The flag byte holds 1 here; the value 2 is refused.
  badPending[flag] = 2;
  EXPECT_FALSE(ParseServiceRecord(badPending.data(), badPending.size(), back));
}

// Whitespace separates words, quotes group words and are dropped, a comma stays inside its word,
// an empty quote pair gives an empty word, and an unterminated quote runs to the end of the line.
TEST(ServiceCommandLine, SplitsAsTheHostDid) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"\"/a b/prog\" x", {"/a b/prog", "x"}},
      {"\"/a b/lib.so\",eb_service", {"/a b/lib.so,eb_service"}},
      {"x\"\"y \"\"", {"xy", ""}},
      {"\"unterminated arg", {"unterminated arg"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
}

class ServiceStarts : public ::testing::Test {
 protected:
  // Each call opens a new manager, so the checks go through the records stored under root_ rather
  // than through one object's memory.
  ServiceManager Manager() { return *ServiceManager::OpenAll(); }
  void Create(const std::string& command) {
    ServiceConfig c{"Probe", "Probe", 0x10, 3, 0, command};
    ASSERT_EQ(Manager().Create(c), kOk);
    // A second Create with the same configuration answers kExisted.
    EXPECT_EQ(Manager().Create(c), kExisted);
  }
  ServiceRecord Record() {
    ServiceRecord r;
    // Reading "probe" finds the service created as "Probe", so names match without regard to case.
    EXPECT_EQ(Manager().Read("probe", r), kOk);
    return r;
  }
  test::ScopedRoot root_;
};

TEST_F(ServiceStarts, ProgramThatEndsWithoutReportingLeavesTheServiceStopped) {
  Create("/bin/true");
  // /bin/true exits without reporting, so Start fails well before its deadline and the record is
  // reset: stopped, not pending, no arguments kept.
  EXPECT_EQ(Manager().Start("Probe", {"-s"}, std::chrono::seconds(20)), kFailure);
  ServiceRecord r = Record();
  EXPECT_EQ(r.status.state, kServiceStopped);
  EXPECT_FALSE(r.startPending);
  EXPECT_TRUE(r.startArgs.empty());
}

TEST_F(ServiceStarts, MissingProgramAndUnknownService) {
  Create((root_.path() / "no-such-program").string());
  EXPECT_EQ(Manager().Start("Probe", {}), kFailure);
  EXPECT_EQ(Record().status.state, kServiceStopped);
  EXPECT_EQ(Manager().Start("Other", {}), kAbsent);
  EXPECT_EQ(Manager().Delete("Other"), kAbsent);
}

TEST_F(ServiceStarts, SlowServiceTimesOutAndIsNotStartedTwice) {
  Create("/bin/sleep 3");
  const auto start = std::chrono::steady_clock::now();
  // The 200 ms deadline ends the wait while sleep still runs. The service stays start pending, and
  // a second Start answers kExisted instead of launching the program again.
  EXPECT_EQ(Manager().Start("Probe", {}, std::chrono::milliseconds(200)), kUnavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(Record().status.state, kServiceStartPending);
  EXPECT_EQ(Manager().Start("Probe", {}, std::chrono::milliseconds(200)), kExisted);
}

TEST_F(ServiceStarts, CorruptRecordIsAFailureNotAService) {
  Create("/bin/true");
  fs::path file;
  // Probe's record is the only ".service" file; once it is overwritten, Read and Start answer
  // kFailure rather than kAbsent.
  for (auto& e : fs::directory_iterator(root_.path() / "services"))
    if (e.path().extension() == ".service") file = e.path();
  std::ofstream(file, std::ios::trunc) << "garbage";
  ServiceRecord r;
  EXPECT_EQ(Manager().Read("Probe", r), kFailure);
  EXPECT_EQ(Manager().Start("Probe", {}), kFailure);
}

}  // namespace
}  // namespace r7k::platform
