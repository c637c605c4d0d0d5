// The virtual token's server in-process: at its end it stops answering before it saves the card,
// so that no host gets an answer the saved state lacks.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/virtual_device_protocol.h"
#include "support/test_support.h"
#include "vtoken/echo_engine.h"
#include "vtoken/vtoken_server.h"

namespace r7k::vtoken {
namespace {

namespace vdev = platform::vdev;

// An engine that runs a hook of the test while the card is saved.
class WatchedEngine : public EchoEngine {
 public:
  std::function<void()> onSave;
  bool SaveState(const std::string&) const override {
    if (onSave) onSave();
    return true;
  }
};

// A host's connection to the device socket, speaking the socket protocol itself.
class Host {
 public:
  explicit Host(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
  }
  ~Host() { Close(); }
  bool SendHello() const {
    const uint8_t hello = vdev::kHello;
    return fd_ >= 0 && ::send(fd_, &hello, 1, MSG_NOSIGNAL) == 1;
  }
  // The first byte of the next message within `ms`; -1 on time-out, end of file or an error.
  int Next(int ms) const {
    pollfd p{fd_, POLLIN, 0};
    uint8_t msg[vdev::kMaxMessage];
    if (fd_ < 0 || ::poll(&p, 1, ms) != 1) return -1;
    return ::recv(fd_, msg, sizeof msg, MSG_DONTWAIT) > 0 ? msg[0] : -1;
  }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

TEST(VtokenServer, StopsAnsweringBeforeItSavesTheCard) {
  test::ScopedRoot root;
  auto engine = std::make_unique<WatchedEngine>();
  WatchedEngine& watched = *engine;
  ServerOptions options;
  options.name = "end";
  VTokenServer server(std::move(engine), options);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.Plug());
  const std::string device = server.DevicePath();
  Host host(device);
  ASSERT_TRUE(host.SendHello());
  ASSERT_EQ(host.Next(5000), vdev::kHelloReply);  // connected and answered

  // While the card is saved, the host asks once more: the token must be gone by then, and the
  // question must stay unanswered.
  bool pluggedAtSave = true, shownAtSave = true, saved = false;
  watched.onSave = [&] {
    saved = true;
    pluggedAtSave = server.IsPlugged();
    shownAtSave = std::filesystem::exists(device);
    host.SendHello();
  };
  EXPECT_TRUE(server.StopAndSave((root.path() / "card.state").string()));
  ASSERT_TRUE(saved);
  EXPECT_FALSE(pluggedAtSave);
  EXPECT_FALSE(shownAtSave);
  EXPECT_EQ(host.Next(0), -1) << "the token answered after its card was saved";
}

}  // namespace
}  // namespace r7k::vtoken
