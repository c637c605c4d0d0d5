// Which backend a device path belongs to: decided by what the node is and where the device folder
// lies, never by a "/dev/" prefix, so that a root below /dev/shm keeps its virtual tokens.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "device/device_monitor.h"
#include "platform/hid_device.h"
#include "platform/root.h"
#include "support/test_support.h"
#include "vtoken/echo_engine.h"
#include "vtoken/vtoken_server.h"

using namespace r7k;
namespace fs = std::filesystem;

namespace {

// A root of the test's own below /dev/shm, removed at the end.
class ShmRoot {
 public:
  ShmRoot() {
    char tmpl[] = "/dev/shm/r7k-test-XXXXXX";
    if (mkdtemp(tmpl)) m_path = tmpl;
    setenv("R7K_ROOT", m_path.c_str(), 1);
  }
  ~ShmRoot() {
    // R7K_ROOT stays set: a thread of the module that still runs would otherwise make the user's own
    // area; whatever it makes again here goes when the process ends.
    std::error_code ec;
    if (!m_path.empty()) fs::remove_all(m_path, ec);
    test::RemoveWhenProcessEnds(m_path);
  }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// A bound Unix socket, listening or not.
class BoundSocket {
 public:
  explicit BoundSocket(const std::string& path) : m_path(path) {
    m_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), addr.sun_path);
    EXPECT_EQ(0, ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) << path;
  }
  ~BoundSocket() {
    ::close(m_fd);
    ::unlink(m_path.c_str());
  }

 private:
  std::string m_path;
  int m_fd = -1;
};

enum class Owner { kNone, kVirtual, kHidraw, kScsi };

Owner OwnerOf(const std::string& path) {
  if (platform::VirtualDeviceBackend().Owns(path)) return Owner::kVirtual;
  if (platform::HidrawBackend().Owns(path)) return Owner::kHidraw;
  if (platform::ScsiGenericBackend().Owns(path)) return Owner::kScsi;
  return Owner::kNone;
}

TEST(DevicePaths, TheNodeAndTheDeviceFolderDecideTheBackend) {
  ShmRoot root;
  ASSERT_FALSE(root.path().empty());
  const std::string dir = platform::CurrentRoots().devices.string();
  ASSERT_TRUE(platform::EnsureDirectory(dir, 0700));
  const std::string other = root.path() + "/elsewhere";
  ASSERT_TRUE(platform::EnsureDirectory(other, 0700));
  BoundSocket inFolder(dir + "/hid-a");
  BoundSocket outside(other + "/cdrom-b");
  std::ofstream(other + "/hid-file") << "x";
  struct Case {
    std::string path;
    Owner owner;
  } cases[] = {
      {dir + "/hid-a", Owner::kVirtual},
      {dir + "/hid-gone", Owner::kVirtual},  // a removal names a socket that is no longer there
      {dir + "/cdrom-gone", Owner::kVirtual},
      {other + "/cdrom-b", Owner::kVirtual},  // a socket anywhere
      {other + "/hid-file", Owner::kNone},    // a plain file outside the folder
      {other + "/hid-gone", Owner::kNone},
      {dir + "/other-name", Owner::kNone},
      {"/dev/hidraw0", Owner::kHidraw},
      {"/dev/hidraw17", Owner::kHidraw},
      {"/dev/sr0", Owner::kScsi},
      {"/dev/sg3", Owner::kScsi},
      {"/dev/hidraw", Owner::kNone},
      {"/dev/hidraw1x", Owner::kNone},
      {"/dev/shm/hidraw1", Owner::kNone},
      {"/dev/shm", Owner::kNone},
      {"/dev/srx", Owner::kNone},
      {"/dev/sg1/dev/hid-x", Owner::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(c.owner, OwnerOf(c.path)) << c.path;
}

TEST(DevicePaths, AFailedOpenNamesThePathAndTheReason) {
  ShmRoot root;
  const std::string dir = platform::CurrentRoots().devices.string();
  ASSERT_TRUE(platform::EnsureDirectory(dir, 0700));
  BoundSocket deaf(dir + "/hid-deaf");  // bound, never listening
  std::ofstream(dir + "/hid-file") << "x";
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir + "/hid-deaf", "nobody serves this socket"},
      {dir + "/hid-file", "not a token device"},
      {dir + "/hid-missing", "No such file or directory (virtual tokens are looked for in " + dir + ")"},
      {"/dev/null", "not a token device"},
  };
  for (const Case& c : cases) {
    const std::string text = platform::OpenFailureReason(c.path);
    EXPECT_NE(std::string::npos, text.find(c.path)) << text;
    EXPECT_NE(std::string::npos, text.find(c.reason)) << text;
  }
}

// The monitor finds and follows a virtual token whose folder lies below /dev/shm.
TEST(DevicePaths, TheMonitorSeesTokensOfARootBelowDevShm) {
  ShmRoot root;
  test::ScopedEnv noReal("R7K_NO_REAL_DEVICES", "1");
  auto make = [](const char* name) {
    vtoken::ServerOptions o;
    o.name = name;
    auto s = std::make_unique<vtoken::VTokenServer>(std::make_unique<vtoken::EchoEngine>(), o);
    EXPECT_TRUE(s->Start());
    return s;
  };
  auto first = make("a");
  auto second = make("b");
  ASSERT_TRUE(first->Plug());
  ASSERT_EQ(0u, first->DevicePath().rfind("/dev/shm/", 0));
  device::CDeviceMonitor monitor;
  struct Seen {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::string> arrivals;
  } seen;
  auto callback = [](const device::MonitorEvent& e, void* ctx) -> CK_RV {
    auto* s = static_cast<Seen*>(ctx);
    std::lock_guard g(s->lock);
    if (e.event == device::kMonitorArrival) s->arrivals.push_back(e.devicePath);
    s->cv.notify_all();
    return CKR_OK;
  };
  ASSERT_EQ(CKR_OK, monitor.Start(callback, &seen));
  std::vector<device::ReaderEntry> readers;
  monitor.GetReaders(readers);
  ASSERT_EQ(1u, readers.size());
  EXPECT_EQ(device::kReaderPresent, readers[0].state);
  EXPECT_EQ(first->DevicePath(), readers[0].devicePath);
  ASSERT_EQ(CKR_OK, monitor.StartThread());
  ASSERT_TRUE(second->Plug());
  std::unique_lock g(seen.lock);
  ASSERT_TRUE(seen.cv.wait_for(g, std::chrono::seconds(5), [&] { return !seen.arrivals.empty(); }));
  EXPECT_EQ(second->DevicePath(), seen.arrivals.back());
  g.unlock();
  monitor.Stop();
}

}  // namespace
